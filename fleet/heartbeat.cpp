// Heartbeat parsing: a small strict JSON reader for the one object a bridge publishes.
// It keeps what the viewer shows, skips whatever else a newer bridge adds, and refuses
// anything that is not well-formed UTF-8 JSON within the size and depth bounds.
#include "fleet/heartbeat.h"

#include <string.h>

namespace coopkit_fleet {

namespace {

// Rows stand in the order of ECountKind_, because FindCount returns a row's index as the kind and
// CountInfo looks a row up by it. A new kind needs its row at the same position. A kind left
// without one would get a zeroed row, whose null lpszKey FindCount would then compare with a
// string.
const STCountInfo_ g_astCounts[COUNT_KINDS] = {
    {"published", "published_total", true, "MQTT data messages the bridge published."},
    {"receipts", "receipts_total", true, "Published frames a receiver confirmed by a receipt."},
    {"awaiting", "awaiting_frames", false, "Frames published and still without a receipt."},
    {"awaitingOldestSec", "awaiting_oldest_seconds", false,
     "Age of the oldest frame still without a receipt."},
    {"stored", "stored_total", true, "Messages committed to the store, both ways."},
    {"delivered", "delivered_total", true, "Messages delivered to local clients."},
    {"refused", "refused_total", true, "Messages the bridge refused locally."},
    {"rejected", "rejected_total", true, "Messages the broker refused."},
    {"duplicates", "duplicates_total", true, "Duplicate messages dropped."},
    {"expired", "expired_total", true, "Messages dropped when their time to live ran out."},
    {"gaps", "gaps_total", true, "Sequence gaps still open past the gap time-out."},
    {"corrupt", "corrupt_total", true, "Stored rows whose checksum failed."},
    {"outbox", "outbox_messages", false, "Messages held in the outbox now, to be published."},
    {"inbox", "inbox_messages", false,
     "Messages held in the inbox now, to be delivered to local clients."},
};

// SkipValue takes the depth of the value it reads, and a top-level field's value has depth 1. An
// unknown field may thus hold seven nested arrays around a number, which then sits at depth 8. An
// eighth array may be there only if it is empty, since its element would be at depth 9. This also
// bounds the recursion.
constexpr int kMaxDepth = 8;
// Applies to top-level keys. A longer one refuses the whole heartbeat, even though an unknown key
// of ordinary length is skipped.
constexpr size_t kMaxKeyBytes = 64;
// Decoding never makes a string longer than its JSON text, so within a heartbeat of accepted size
// this limit does not cut anything off. It merely satisfies ReadString's parameter.
constexpr size_t kMaxSkippedStringBytes = kMaxHeartbeatBytes;

// Reads one JSON text from a bounded buffer. Every method returns false on the first
// fault and leaves the reason in m_strError.
class CJsonReader {
  public:
    // Keeps bare pointers into the caller's buffer, which must outlive the reader. The text needs
    // no terminating zero, since reads are checked against m_pEnd.
    CJsonReader(const char* pData, size_t unLen) : m_p(pData), m_pEnd(pData + unLen) {}

    std::string m_strError;

    void SkipSpace() {
        while (m_p < m_pEnd && (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r')) ++m_p;
    }
    // Trailing white space counts as the end, so a heartbeat that closes with a newline is still
    // accepted.
    bool AtEnd() {
        SkipSpace();
        return m_p == m_pEnd;
    }
    // Moves past white space but not past c itself, so a caller can test for an empty object or
    // array and then consume the bracket with Expect.
    bool Peek(char c) {
        SkipSpace();
        return m_p < m_pEnd && *m_p == c;
    }
    bool Expect(char c) {
        if (!Peek(c)) return Fail(std::string("expected '") + c + "'");
        ++m_p;
        return true;
    }
    bool Fail(const std::string& strWhy) {
        // The first reason wins: a caller further up that also fails cannot replace the precise
        // cause. Code that wants to add context has to assign m_strError directly, as ReadCounts
        // and ParseHeartbeat do.
        if (m_strError.empty()) m_strError = strWhy;
        return false;
    }

    // Decodes a quoted string into UTF-8, with unMaxBytes counted after decoding. On failure
    // pstrOut may hold the part read so far. Escapes can put control characters, even a zero byte,
    // into the result, so its length must come from size().
    bool ReadString(std::string* pstrOut, size_t unMaxBytes) {
        if (!Expect('"')) return false;
        pstrOut->clear();
        while (true) {
            if (m_p >= m_pEnd) return Fail("unterminated string");
            // Plain char may be signed. Without the cast, bytes from 0x80 up could turn negative
            // and be taken for control characters.
            unsigned char c = static_cast<unsigned char>(*m_p);
            if (c == '"') {
                ++m_p;
                return true;
            }
            if (c < 0x20) return Fail("control character in string");
            if (c == '\\') {
                if (!ReadEscape(pstrOut)) return false;
            } else if (c < 0x80) {
                pstrOut->push_back(static_cast<char>(c));
                ++m_p;
            } else if (!CopyUtf8(pstrOut)) {
                return false;
            }
            // Tested after each character, so a string of exactly unMaxBytes passes and the buffer
            // overshoots by at most one character, four bytes, before the refusal.
            if (pstrOut->size() > unMaxBytes) return Fail("string too long");
        }
    }

    // A whole non-negative number without fraction or exponent.
    bool ReadUnsigned(uint64_t* pun64Out) {
        SkipSpace();
        const char* pStart = m_p;
        bool bWhole = true;
        if (!ScanNumber(&bWhole)) return false;
        // ScanNumber accepts any JSON number, so 1.0, 1e3 and -0 get this far and are refused
        // here. What remains is digits alone, which the loop below relies on.
        if (!bWhole || *pStart == '-') return Fail("expected a whole number >= 0");
        uint64_t un64 = 0;
        for (const char* p = pStart; p < m_p; ++p) {
            unsigned nDigit = static_cast<unsigned>(*p - '0');
            // Tests before multiplying, as un64 * 10 + nDigit would wrap silently. With
            // 1844674407370955161 read so far, a next digit 5 gives exactly UINT64_MAX and passes,
            // while a 6 lowers the bound to ...160 and is refused.
            if (un64 > (UINT64_MAX - nDigit) / 10) return Fail("number too large");
            un64 = un64 * 10 + nDigit;
        }
        *pun64Out = un64;
        return true;
    }

    // Checks the grammar of a value nobody keeps, by recursion with the depth raised by one for
    // each object or array. Strings go through ReadString, so bad escapes or bad UTF-8 in an
    // unknown field still refuse the heartbeat.
    bool SkipValue(int nDepth) {
        if (nDepth > kMaxDepth) return Fail("nested too deep");
        SkipSpace();
        if (m_p >= m_pEnd) return Fail("value expected");
        char c = *m_p;
        if (c == '"') {
            std::string strSkipped;
            return ReadString(&strSkipped, kMaxSkippedStringBytes);
        }
        if (c == '{') {
            ++m_p;
            // The empty object is handled first because the loop below demands a key. For the same
            // reason a comma before the closing brace is refused.
            if (Peek('}')) return Expect('}');
            do {
                std::string strKey;
                if (!ReadString(&strKey, kMaxSkippedStringBytes) || !Expect(':') ||
                    !SkipValue(nDepth + 1)) {
                    return false;
                }
            } while (TakeComma());
            return Expect('}');
        }
        if (c == '[') {
            ++m_p;
            if (Peek(']')) return Expect(']');
            do {
                if (!SkipValue(nDepth + 1)) return false;
            } while (TakeComma());
            return Expect(']');
        }
        // Ordinary misses here leave m_strError untouched, so ScanNumber can still report "bad
        // value" for something that is neither a word nor a number.
        if (TakeWord("true") || TakeWord("false") || TakeWord("null")) return true;
        bool bWhole;
        return ScanNumber(&bWhole);
    }

    bool TakeComma() {
        if (!Peek(',')) return false;
        ++m_p;
        return true;
    }
    // Compares just the letters and does not look at what follows. For "nullx" it takes "null",
    // and the leftover x then fails where a comma or closing bracket is due.
    bool TakeWord(const char* lpszWord) {
        SkipSpace();
        size_t unLen = strlen(lpszWord);
        if (static_cast<size_t>(m_pEnd - m_p) < unLen || memcmp(m_p, lpszWord, unLen) != 0) {
            return false;
        }
        m_p += unLen;
        return true;
    }

  private:
    // Next unread byte. It never passes m_pEnd, so the difference m_pEnd - m_p is the number of
    // bytes left and can be cast to size_t.
    const char* m_p;
    const char* m_pEnd;

    // JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    bool ScanNumber(bool* pbWhole) {
        // Works on a copy and moves m_p once the whole number is accepted, which lets ReadUnsigned
        // walk from its saved start up to m_p.
        const char* p = m_p;
        auto Digit = [&](const char* q) { return q < m_pEnd && *q >= '0' && *q <= '9'; };
        if (p < m_pEnd && *p == '-') ++p;
        if (!Digit(p)) return Fail("bad value");
        // A leading zero ends the integer part, as JSON demands. For 012 the scan stops after the
        // 0, and the caller then meets the 1 where it expects a comma or bracket.
        if (*p == '0') {
            ++p;
        } else {
            while (Digit(p)) ++p;
        }
        *pbWhole = true;
        if (p < m_pEnd && *p == '.') {
            ++p;
            if (!Digit(p)) return Fail("bad number");
            while (Digit(p)) ++p;
            *pbWhole = false;
        }
        if (p < m_pEnd && (*p == 'e' || *p == 'E')) {
            ++p;
            if (p < m_pEnd && (*p == '+' || *p == '-')) ++p;
            if (!Digit(p)) return Fail("bad number");
            while (Digit(p)) ++p;
            *pbWhole = false;
        }
        m_p = p;
        return true;
    }

    // Encodes one code point in the shortest form. ReadEscape has already refused lone surrogates,
    // so the output is valid UTF-8. For 0x20AC the third branch gives E2 82 AC.
    static void AppendUtf8(std::string* pstrOut, uint32_t unCode) {
        if (unCode < 0x80) {
            pstrOut->push_back(static_cast<char>(unCode));
        } else if (unCode < 0x800) {
            pstrOut->push_back(static_cast<char>(0xC0 | (unCode >> 6)));
            pstrOut->push_back(static_cast<char>(0x80 | (unCode & 0x3F)));
        } else if (unCode < 0x10000) {
            pstrOut->push_back(static_cast<char>(0xE0 | (unCode >> 12)));
            pstrOut->push_back(static_cast<char>(0x80 | ((unCode >> 6) & 0x3F)));
            pstrOut->push_back(static_cast<char>(0x80 | (unCode & 0x3F)));
        } else {
            pstrOut->push_back(static_cast<char>(0xF0 | (unCode >> 18)));
            pstrOut->push_back(static_cast<char>(0x80 | ((unCode >> 12) & 0x3F)));
            pstrOut->push_back(static_cast<char>(0x80 | ((unCode >> 6) & 0x3F)));
            pstrOut->push_back(static_cast<char>(0x80 | (unCode & 0x3F)));
        }
    }

    bool ReadHex4(uint32_t* punOut) {
        // The bound is checked once for all four digits, so the loop may index m_p freely. The
        // position advances after all four have proved to be hex.
        if (m_pEnd - m_p < 4) return Fail("bad \\u escape");
        uint32_t un = 0;
        for (int i = 0; i < 4; ++i) {
            char c = m_p[i];
            un <<= 4;
            if (c >= '0' && c <= '9') {
                un |= static_cast<uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                un |= static_cast<uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                un |= static_cast<uint32_t>(c - 'A' + 10);
            } else {
                return Fail("bad \\u escape");
            }
        }
        m_p += 4;
        *punOut = un;
        return true;
    }

    bool ReadEscape(std::string* pstrOut) {
        ++m_p;  // the backslash
        if (m_p >= m_pEnd) return Fail("unterminated string");
        char c = *m_p++;
        switch (c) {
            case '"':
            case '\\':
            case '/':
                pstrOut->push_back(c);
                return true;
            case 'b':
                pstrOut->push_back('\b');
                return true;
            case 'f':
                pstrOut->push_back('\f');
                return true;
            case 'n':
                pstrOut->push_back('\n');
                return true;
            case 'r':
                pstrOut->push_back('\r');
                return true;
            case 't':
                pstrOut->push_back('\t');
                return true;
            case 'u':
                break;
            default:
                return Fail("bad escape");
        }
        uint32_t unCode;
        if (!ReadHex4(&unCode)) return false;
        // A low half may come only after a high half, so one met first is an error.
        if (unCode >= 0xDC00 && unCode <= 0xDFFF) return Fail("lone surrogate");
        if (unCode >= 0xD800 && unCode <= 0xDBFF) {
            uint32_t unLow;
            if (m_pEnd - m_p < 2 || m_p[0] != '\\' || m_p[1] != 'u') return Fail("lone surrogate");
            m_p += 2;
            if (!ReadHex4(&unLow)) return false;
            if (unLow < 0xDC00 || unLow > 0xDFFF) return Fail("lone surrogate");
            unCode = 0x10000 + ((unCode - 0xD800) << 10) + (unLow - 0xDC00);
        }
        AppendUtf8(pstrOut, unCode);
        return true;
    }

    // One multi-byte UTF-8 sequence, checked for shortest form and range.
    bool CopyUtf8(std::string* pstrOut) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(m_p);
        const unsigned char* pEnd = reinterpret_cast<const unsigned char*>(m_pEnd);
        unsigned char c = p[0];
        int nMore;
        uint32_t unCode;
        // The lead byte sets the length and supplies the top bits. 0xC0 and 0xC1 could only start
        // overlong forms, 0xF5 and above lie beyond Unicode, and 0x80 to 0xBF are continuation
        // bytes without a lead, so all of these end in the refusal.
        if (c >= 0xC2 && c <= 0xDF) {
            nMore = 1;
            unCode = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            nMore = 2;
            unCode = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            nMore = 3;
            unCode = c & 0x07;
        } else {
            return Fail("invalid UTF-8");
        }
        // The sequence takes nMore + 1 bytes, lead included, hence <= rather than <.
        if (pEnd - p <= nMore) return Fail("invalid UTF-8");
        for (int i = 1; i <= nMore; ++i) {
            if ((p[i] & 0xC0) != 0x80) return Fail("invalid UTF-8");
            unCode = (unCode << 6) | (p[i] & 0x3F);
        }
        // Catches what the lead byte alone cannot show: E0 80 80 decodes to 0 and is overlong, ED
        // A0 80 is the surrogate 0xD800, and F4 90 80 80 is 0x110000, past the last code point.
        if ((nMore == 2 && unCode < 0x800) || (nMore == 3 && unCode < 0x10000) ||
            unCode > 0x10FFFF || (unCode >= 0xD800 && unCode <= 0xDFFF)) {
            return Fail("invalid UTF-8");
        }
        pstrOut->append(m_p, static_cast<size_t>(nMore + 1));
        m_p += nMore + 1;
        return true;
    }
};

// Returns the kind for a "counts" key, or -1 for an unknown one, which ReadCounts skips. The match
// is exact and case-sensitive.
int FindCount(const std::string& strKey) {
    for (int i = 0; i < COUNT_KINDS; ++i) {
        if (strKey == g_astCounts[i].lpszKey) return i;
    }
    return -1;
}

bool ReadCounts(CJsonReader* pReader, STHeartbeat_* pstBeat) {
    // A null counts as absent: bHasCounts stays false and the heartbeat is still accepted. An
    // empty object sets bHasCounts but no bit in unCountsPresent.
    if (pReader->TakeWord("null")) return true;
    if (!pReader->Expect('{')) return false;
    pstBeat->bHasCounts = true;
    if (pReader->Peek('}')) return pReader->Expect('}');
    do {
        std::string strKey;
        if (!pReader->ReadString(&strKey, kMaxSkippedStringBytes) || !pReader->Expect(':')) {
            return false;
        }
        int nKind = FindCount(strKey);
        if (nKind < 0) {
            // Starts at depth 2, since this value lies one level below the "counts" object.
            if (!pReader->SkipValue(2)) return false;
            // In a do-while, continue jumps to the condition, so TakeComma still runs and the next
            // key is read.
            continue;
        }
        if (!pReader->ReadUnsigned(&pstBeat->aun64Counts[nKind])) {
            // Names the count in the reason, as in "counts.stored: number too large". The colon
            // also tells ParseHeartbeat that a field name is already there.
            pReader->m_strError = "counts." + strKey + ": " + pReader->m_strError;
            return false;
        }
        // Tells a reported zero from a count the bridge did not send. COUNT_AWAITING, kind 2, sets
        // bit value 4. A repeated key overwrites the earlier number.
        pstBeat->unCountsPresent |= 1u << nKind;
    } while (pReader->TakeComma());
    return pReader->Expect('}');
}

// Reads the value of one top-level key into pstBeat, with the reader just past the colon. A false
// return refuses the whole heartbeat, so an overlong "version", "broker" or "reason" is not
// shortened but rejects it. A repeated key is checked again and its last value stays.
bool ReadField(CJsonReader* pReader, const std::string& strKey, const std::string& strDevice,
               STHeartbeat_* pstBeat, bool* pbHasState, bool* pbHasVersion) {
    std::string strValue;
    uint64_t un64 = 0;
    if (strKey == "v") {
        if (!pReader->ReadUnsigned(&un64)) return false;
        if (un64 != 1) return pReader->Fail("protocol version " + std::to_string(un64));
        *pbHasVersion = true;
    } else if (strKey == "device") {
        if (!pReader->ReadString(&strValue, kMaxSkippedStringBytes)) return false;
        // Checked when the key is there. A heartbeat without "device" passes, since ParseHeartbeat
        // requires just "v" and "state".
        if (strValue != strDevice) return pReader->Fail("device mismatch");
    } else if (strKey == "state") {
        if (!pReader->ReadString(&strValue, 16)) return false;
        if (strValue != "online" && strValue != "offline") return pReader->Fail("bad state");
        pstBeat->bOnline = strValue == "online";
        *pbHasState = true;
    } else if (strKey == "time") {
        if (!pReader->ReadString(&strValue, 64)) return false;
        // An unreadable time does not refuse the heartbeat. ParseIsoTimeMs leaves its output alone
        // on failure, so -1 is set here, which also clears the value of an earlier "time" key.
        if (!ParseIsoTimeMs(strValue, &pstBeat->n64TimeMs)) pstBeat->n64TimeMs = -1;
    } else if (strKey == "interval") {
        if (!pReader->ReadUnsigned(&un64)) return false;
        // The range check comes before the narrowing cast below, which would otherwise cut large
        // values to 32 bits.
        if (un64 < 1 || un64 > kMaxIntervalSec) return pReader->Fail("interval out of range");
        pstBeat->unIntervalSec = static_cast<uint32_t>(un64);
        pstBeat->bHasInterval = true;
    } else if (strKey == "uptime") {
        if (!pReader->ReadUnsigned(&pstBeat->un64UptimeSec)) return false;
        pstBeat->bHasUptime = true;
    } else if (strKey == "moves") {
        if (!pReader->ReadUnsigned(&pstBeat->un64Moves)) return false;
        pstBeat->bHasMoves = true;
    } else if (strKey == "version") {
        return pReader->ReadString(&pstBeat->strVersion, kMaxVersionBytes);
    } else if (strKey == "broker") {
        return pReader->ReadString(&pstBeat->strBroker, kMaxBrokerBytes);
    } else if (strKey == "reason") {
        return pReader->ReadString(&pstBeat->strReason, kMaxReasonBytes);
    } else if (strKey == "counts") {
        return ReadCounts(pReader, pstBeat);
    } else {
        return pReader->SkipValue(1);
    }
    return true;
}

bool IsDigits(const std::string& str, size_t unPos, size_t unCount) {
    // Returns false when the range runs past the end, so callers may ask about positions the
    // string does not have.
    if (unPos + unCount > str.size()) return false;
    for (size_t i = unPos; i < unPos + unCount; ++i) {
        if (str[i] < '0' || str[i] > '9') return false;
    }
    return true;
}

// Expects a range that IsDigits has accepted. With the two to four digits used here an int cannot
// overflow.
int Num(const std::string& str, size_t unPos, size_t unCount) {
    int n = 0;
    for (size_t i = unPos; i < unPos + unCount; ++i) n = n * 10 + (str[i] - '0');
    return n;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
    // January and February count to the year before, so the leap day falls at the end of a year
    // that starts in March.
    y -= m <= 2;
    // Rounds down for negative years too. January of year 0 becomes y = -1 here and must land in
    // era -1 with yoe 399, where plain division would give era 0.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 years, and 719468 those from 0000-03-01 to 1970-01-01.
    // For 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080, so 584388 + 135080 - 719468 =
    // 0.
    return era * 146097 + doe - 719468;
}

}  // namespace

const STCountInfo_& CountInfo(int nKind) {
    // No range check: nKind must be from 0 to COUNT_KINDS - 1. The reference is to a static table
    // and stays valid for the whole run.
    return g_astCounts[nKind];
}

bool IsValidDeviceName(const char* pName, size_t unLen) {
    if (unLen < 1 || unLen > 64) return false;
    for (size_t i = 0; i < unLen; ++i) {
        char c = pName[i];
        bool bOk = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '_' || c == '-';
        if (!bOk) return false;
    }
    return true;
}

bool DeviceFromTopic(const std::string& strTopic, const std::string& strPrefix,
                     std::string* pstrDevice) {
    static const char kSuffix[] = "/$state";
    const size_t unSuffix = sizeof(kSuffix) - 1;
    // Keeps the index into strTopic below in range and the length subtraction from wrapping. With
    // prefix "fleet", "fleet/a1/$state" has 15 characters against a minimum of 13, which leaves
    // the 2 of "a1".
    if (strTopic.size() < strPrefix.size() + 1 + unSuffix) return false;
    if (strTopic.compare(0, strPrefix.size(), strPrefix) != 0 ||
        strTopic[strPrefix.size()] != '/') {
        return false;
    }
    if (strTopic.compare(strTopic.size() - unSuffix, unSuffix, kSuffix) != 0) return false;
    const size_t unStart = strPrefix.size() + 1;
    const size_t unLen = strTopic.size() - unSuffix - unStart;
    // An empty name passes the length test above and is refused here, as is one with a slash,
    // meaning extra topic levels. pstrDevice is written only on success.
    if (!IsValidDeviceName(strTopic.data() + unStart, unLen)) return false;
    pstrDevice->assign(strTopic, unStart, unLen);
    return true;
}

bool ParseIsoTimeMs(const std::string& strTime, int64_t* pn64Ms) {
    // YYYY-MM-DDTHH:MM:SS
    if (!IsDigits(strTime, 0, 4) || strTime.size() < 19 || strTime[4] != '-' ||
        !IsDigits(strTime, 5, 2) || strTime[7] != '-' || !IsDigits(strTime, 8, 2) ||
        (strTime[10] != 'T' && strTime[10] != ' ') || !IsDigits(strTime, 11, 2) ||
        strTime[13] != ':' || !IsDigits(strTime, 14, 2) || strTime[16] != ':' ||
        !IsDigits(strTime, 17, 2)) {
        return false;
    }
    const int nYear = Num(strTime, 0, 4), nMonth = Num(strTime, 5, 2), nDay = Num(strTime, 8, 2);
    const int nHour = Num(strTime, 11, 2), nMin = Num(strTime, 14, 2), nSec = Num(strTime, 17, 2);
    // February has 29 here, and the leap-year test below takes that day back for common years.
    static const int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Second 60 is let through for leap seconds and simply runs on into the next minute: 23:59:60
    // gives the same result as 00:00:00 of the following day.
    if (nMonth < 1 || nMonth > 12 || nDay < 1 || nDay > kDays[nMonth - 1] || nHour > 23 ||
        nMin > 59 || nSec > 60) {
        return false;
    }
    const bool bLeap = (nYear % 4 == 0 && nYear % 100 != 0) || nYear % 400 == 0;
    if (nMonth == 2 && nDay == 29 && !bLeap) return false;
    size_t unPos = 19;
    int nMs = 0;
    if (unPos < strTime.size() && strTime[unPos] == '.') {
        ++unPos;
        size_t unDigits = 0;
        while (unPos < strTime.size() && strTime[unPos] >= '0' && strTime[unPos] <= '9') {
            // Digits past the third are read but dropped, not rounded: .1239 gives 123 ms.
            if (unDigits < 3) nMs = nMs * 10 + (strTime[unPos] - '0');
            ++unDigits;
            ++unPos;
        }
        if (unDigits == 0 || unDigits > 9) return false;
        // Scales short fractions up to milliseconds: .5 is read as 5 and becomes 500.
        for (size_t i = unDigits; i < 3; ++i) nMs *= 10;
    }
    int nOffsetMin = 0;
    if (unPos < strTime.size() && strTime[unPos] == 'Z') {
        ++unPos;
    } else if (unPos < strTime.size() && (strTime[unPos] == '+' || strTime[unPos] == '-')) {
        const int nSign = strTime[unPos] == '-' ? -1 : 1;
        if (!IsDigits(strTime, unPos + 1, 2)) return false;
        int nOffH = Num(strTime, unPos + 1, 2), nOffM = 0;
        unPos += 3;
        // The colon is optional, so +0200 is taken as well as +02:00.
        if (unPos < strTime.size() && strTime[unPos] == ':') ++unPos;
        if (!IsDigits(strTime, unPos, 2)) return false;
        nOffM = Num(strTime, unPos, 2);
        unPos += 2;
        if (nOffH > 23 || nOffM > 59) return false;
        nOffsetMin = nSign * (nOffH * 60 + nOffM);
    } else {
        return false;  // a time without a zone cannot be placed
    }
    // Anything after the zone, even a space, refuses the time.
    if (unPos != strTime.size()) return false;
    // The zone offset is subtracted to reach UTC: 12:00:00+02:00 becomes 10:00:00. DaysFromCivil
    // returns int64_t, which keeps the day product in 64 bits.
    int64_t n64Sec = DaysFromCivil(nYear, nMonth, nDay) * 86400 + nHour * 3600 + nMin * 60 + nSec -
                     static_cast<int64_t>(nOffsetMin) * 60;
    *pn64Ms = n64Sec * 1000 + nMs;
    return true;
}

bool ParseHeartbeat(const char* pData, size_t unLen, const std::string& strDevice,
                    STHeartbeat_* pstBeat, std::string* pstrReason) {
    *pstBeat = STHeartbeat_();
    if (unLen > kMaxHeartbeatBytes) {
        *pstrReason = "too large";
        return false;
    }
    // Bridges before the JSON heartbeat publish the bare state word (their will, too).
    if ((unLen == 6 && memcmp(pData, "online", 6) == 0) ||
        (unLen == 7 && memcmp(pData, "offline", 7) == 0)) {
        // The length alone tells the two words apart after the exact match above. A word with a
        // trailing newline does not match and goes on to the JSON reader, which refuses it.
        pstBeat->bOnline = unLen == 6;
        pstBeat->bLegacy = true;
        return true;
    }
    CJsonReader reader(pData, unLen);
    bool bHasState = false, bHasVersion = false;
    bool bOk = reader.Expect('{');
    if (bOk && reader.Peek('}')) {
        bOk = reader.Expect('}');
    } else if (bOk) {
        // Stops at the first failed field. Fields read before it are already in pstBeat, so the
        // caller must not use the result after a false return.
        do {
            std::string strKey;
            bOk = reader.ReadString(&strKey, kMaxKeyBytes) && reader.Expect(':') &&
                  ReadField(&reader, strKey, strDevice, pstBeat, &bHasState, &bHasVersion);
            // Puts the field's name before the reason, as in "interval: interval out of range". It
            // is left out when the reason already holds a colon, such as one from ReadCounts, and
            // for "v" and "device", whose own reasons say what is wrong.
            if (!bOk && strKey.size() > 0 && reader.m_strError.find(':') == std::string::npos &&
                strKey != "v" && strKey != "device") {
                reader.m_strError = strKey + ": " + reader.m_strError;
            }
        } while (bOk && reader.TakeComma());
        bOk = bOk && reader.Expect('}');
    }
    // AtEnd records no reason itself, so Fail is called here to supply one.
    if (bOk && !reader.AtEnd()) bOk = reader.Fail("text after the object");
    if (!bOk) {
        *pstrReason = "not a heartbeat: " + reader.m_strError;
        return false;
    }
    // The required keys are checked after the whole object has been read, because they may come in
    // any order.
    if (!bHasVersion) {
        *pstrReason = "not a heartbeat: no protocol version";
        return false;
    }
    if (!bHasState) {
        *pstrReason = "not a heartbeat: no state";
        return false;
    }
    return true;
}

}  // namespace coopkit_fleet
