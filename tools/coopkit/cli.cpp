// Option parsing, input reading and message formatting for the coopkit tool.
#include "tools/coopkit/cli.h"

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "coopkit/portability.h"

namespace coopkit_cli {

namespace {

// getopt_long hands back this plus the option's index in the table for a long option, so that
// options without a short letter never clash with one.
constexpr int kLongBase = 256;

// Options without a short letter hold 0 and are passed over. The result points into vecSpecs, so
// it is valid only as long as that vector is; nullptr means that no option has the letter.
const COptionSpec* FindShort(const std::vector<COptionSpec>& vecSpecs, int nShort) {
    for (const COptionSpec& stSpec : vecSpecs) {
        if (stSpec.cShort != 0 && stSpec.cShort == nShort) return &stSpec;
    }
    return nullptr;
}

// How the user wrote the option: "--name" for a long one, "-c" for a short one.
std::string Spelling(const std::vector<COptionSpec>& vecSpecs, int nVal) {
    // For example, 257 is index 1 of the table and gives that option's long name, while 'c' lies
    // below the base and gives "-c".
    if (nVal >= kLongBase && nVal - kLongBase < static_cast<int>(vecSpecs.size())) {
        return std::string("--") + vecSpecs[static_cast<size_t>(nVal - kLongBase)].lpszName;
    }
    return std::string("-") + static_cast<char>(nVal);
}

}  // namespace

// Builds getopt_long's two tables from vecSpecs, then stores each option under its long name,
// whichever way it was written. It stops at the first error, with the reason in m_strError;
// options read before that stay in the map.
bool CArgs::Parse(int argc, char** argv, const std::vector<COptionSpec>& vecSpecs) {
    // The leading ':' makes a missing value come back as ':' rather than '?'.
    std::string strShort = ":";
    std::vector<struct option> vecLong;
    for (size_t i = 0; i < vecSpecs.size(); ++i) {
        const COptionSpec& stSpec = vecSpecs[i];
        // With a null flag pointer getopt_long returns the last member, so the return value alone
        // leads back to the entry in vecSpecs.
        vecLong.push_back({stSpec.lpszName, stSpec.bTakesValue ? required_argument : no_argument,
                           nullptr, kLongBase + static_cast<int>(i)});
        if (stSpec.cShort != 0) {
            // A ':' after a letter says that it takes a value: the bridge command's c, k and s
            // become ":c:k:s".
            strShort += stSpec.cShort;
            if (stSpec.bTakesValue) strShort += ':';
        }
    }
    // getopt_long finds the end of the table by this all-zero entry.
    vecLong.push_back({nullptr, 0, nullptr, 0});
    // getopt_long reorders the vector it is given; the caller's stays as it was.
    std::vector<char*> vecArgv(argv, argv + argc);
    vecArgv.push_back(nullptr);
    optind = 0;  // glibc: start afresh, the way a second parse in one process needs
    opterr = 0;  // the reasons are printed as this tool's usage errors
    for (int nTurn = 0; nTurn <= argc * 64; ++nTurn) {
        int nOpt = getopt_long(argc, vecArgv.data(), strShort.c_str(), vecLong.data(), nullptr);
        if (nOpt == -1) break;
        if (nOpt == ':') {
            m_strError = "option " + Spelling(vecSpecs, optopt) + " needs a value";
            return false;
        }
        if (nOpt == '?') {
            // A long option that was recognised but given a value it does not take, such as
            // "--stats=1", leaves its own code in optopt.
            if (optopt >= kLongBase) {
                m_strError = "option " + Spelling(vecSpecs, optopt) + " takes no value";
            } else if (optopt != 0) {
                m_strError = "unknown option " + Spelling(vecSpecs, optopt);
            } else {
                // An unknown or ambiguous long name leaves optopt at 0, so the text is taken from
                // the argument just passed, without its value: "--foo=3" is reported as "--foo".
                std::string strArg = vecArgv[optind - 1];
                m_strError = "unknown option " + strArg.substr(0, strArg.find('='));
            }
            return false;
        }
        const COptionSpec* pSpec = nOpt >= kLongBase
                                       ? &vecSpecs[static_cast<size_t>(nOpt - kLongBase)]
                                       : FindShort(vecSpecs, nOpt);
        if (pSpec == nullptr) {
            m_strError = "unknown option " + Spelling(vecSpecs, nOpt);
            return false;
        }
        // A repeated option overwrites the earlier value. A flag is stored as an empty string, so
        // its presence in the map is what Has tests.
        m_mapValues[pSpec->lpszName] = optarg != nullptr ? optarg : "";
    }
    // By now getopt_long has moved the plain arguments behind the options, in their original
    // order. That order exists in vecArgv, not in argv.
    for (int i = optind; i < argc; ++i) m_vecPositional.push_back(vecArgv[static_cast<size_t>(i)]);
    return true;
}

// The default stands in for an absent option; one given with an empty value returns that empty
// value.
std::string CArgs::Get(const std::string& strName, const std::string& strDefault) const {
    auto it = m_mapValues.find(strName);
    return it == m_mapValues.end() ? strDefault : it->second;
}

bool CArgs::GetInt(const std::string& strName, long long nMin, long long nMax, long long nDefault,
                   long long* pnValue) {
    auto it = m_mapValues.find(strName);
    // The default is handed back without a range check, so a caller can pass a value outside the
    // range to mean "not given".
    if (it == m_mapValues.end()) {
        *pnValue = nDefault;
        return true;
    }
    const char* lpszText = it->second.c_str();
    char* lpszEnd = nullptr;
    // strtoll reports overflow through errno but does not clear it on success.
    errno = 0;
    long long nValue = strtoll(lpszText, &lpszEnd, 10);
    // An empty value needs its own test, since strtoll would return 0 for it with nothing left
    // over. In "80x" the end pointer stops at 'x', so it is refused too. On failure *pnValue is
    // left unchanged.
    if (*lpszText == '\0' || *lpszEnd != '\0' || errno != 0 || nValue < nMin || nValue > nMax) {
        m_strError = "--" + strName + " must be a whole number from " + std::to_string(nMin) +
                     " to " + std::to_string(nMax) + ", not '" + it->second + "'";
        return false;
    }
    *pnValue = nValue;
    return true;
}

const CCommand& FindCommand(const char* lpszName) {
    for (const CCommand& stCmd : Commands()) {
        if (strcmp(stCmd.lpszName, lpszName) == 0) return stCmd;
    }
    // The function returns a reference, so a name without a match yields the first entry;
    // Commands() must not be empty.
    return Commands().front();
}

std::string IsoTimeNow() {
    struct timespec stNow;
    clock_gettime(CLOCK_REALTIME, &stNow);
    struct tm stTm;
    localtime_r(&stNow.tv_sec, &stTm);
    long lOffsetMin = stTm.tm_gmtoff / 60;
    // The sign is taken before the offset is made positive, so that it is printed once and
    // survives offsets under an hour. An offset of -12600 s is -210 minutes and prints as
    // "-03:30".
    char chSign = lOffsetMin < 0 ? '-' : '+';
    if (lOffsetMin < 0) lOffsetMin = -lOffsetMin;
    // Keeps the hours of the offset within two digits.
    lOffsetMin %= 24 * 60;
    char szTime[96];
    // tm_year counts from 1900 and tm_mon from 0, hence the additions. Milliseconds are cut, not
    // rounded, so they never reach 1000.
    snprintf(szTime, sizeof(szTime), "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld",
             stTm.tm_year + 1900, stTm.tm_mon + 1, stTm.tm_mday, stTm.tm_hour, stTm.tm_min,
             stTm.tm_sec, static_cast<int>(stNow.tv_nsec / 1000000), chSign, lOffsetMin / 60,
             lOffsetMin % 60);
    return szTime;
}

// The type is inserted without escaping, so it must not hold quotes, backslashes or control
// characters.
std::string JsonHead(const char* lpszType) {
    return std::string("{\"time\":\"") + IsoTimeNow() + "\",\"type\":\"" + lpszType + "\"";
}

std::string DayLogFile(const std::string& strDir) {
    STTimeInfo_ stNow;
    if (!G_TimeGet(&stNow)) return "";
    // Month and day are not padded with zeros, as in "2026-3-7.log". The result is empty when the
    // time cannot be read.
    return strDir + "/" + std::to_string(stNow.un16Year) + "-" + std::to_string(stNow.un8Month) +
           "-" + std::to_string(stNow.un8Day) + ".log";
}

int UsageError(const CCommand& stCmd, const std::string& strReason) {
    fprintf(stderr, "coopkit %s: %s\nsee 'coopkit %s --help'\n", stCmd.lpszName, strReason.c_str(),
            stCmd.lpszName);
    return kExitUsage;
}

int Failure(const char* lpszCmd, const std::string& strMessage) {
    fprintf(stderr, "coopkit %s: %s\n", lpszCmd, strMessage.c_str());
    return kExitFail;
}

// Compares whole arguments without parsing them, so "-h" is found even beside options that are
// wrong, but not inside a cluster such as "-sh".
bool WantsHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--") == 0) return false;
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) return true;
    }
    return false;
}

bool ReadInput(const std::string& strPath, std::string* pstrData, std::string* pstrError) {
    bool bStdin = strPath.empty() || strPath == "-";
    FILE* pFile = bStdin ? stdin : fopen(strPath.c_str(), "rb");
    if (pFile == nullptr) {
        *pstrError = "cannot open " + strPath + ": " + strerror(errno);
        return false;
    }
    // Earlier content is dropped. If reading fails midway, the bytes read so far stay in
    // *pstrData, so callers must look at the result first.
    pstrData->clear();
    char szChunk[65536];
    size_t unRead;
    while ((unRead = fread(szChunk, 1, sizeof(szChunk), pFile)) > 0) {
        pstrData->append(szChunk, unRead);
    }
    // fread returns 0 both at the end of the file and on an error, and ferror tells them apart. It
    // must be asked before fclose ends the stream.
    bool bOk = !ferror(pFile);
    if (!bOk) *pstrError = "cannot read " + (bStdin ? std::string("standard input") : strPath);
    // Standard input was not opened here, so it stays open.
    if (!bStdin) fclose(pFile);
    return bOk;
}

namespace {

int HexDigit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

void AppendHex(std::string* pstrOut, const unsigned char* pData, unsigned int unLen) {
    static const char kDigits[] = "0123456789abcdef";
    for (unsigned int i = 0; i < unLen; ++i) {
        // The high four bits come first, so the byte 0x68 gives "68".
        pstrOut->push_back(kDigits[pData[i] >> 4]);
        pstrOut->push_back(kDigits[pData[i] & 15]);
    }
}

// Quotes text for both the plain and the JSON form (JSON escapes are a superset
// of what a reader of the plain form needs).
void AppendQuoted(std::string* pstrOut, const unsigned char* pData, unsigned int unLen) {
    // Escapes just the quote, the backslash and TAB. Other control characters would make the JSON
    // invalid, so callers check the bytes with IsPrintableUtf8 first.
    pstrOut->push_back('"');
    for (unsigned int i = 0; i < unLen; ++i) {
        char ch = static_cast<char>(pData[i]);
        switch (ch) {
            case '"':
                *pstrOut += "\\\"";
                break;
            case '\\':
                *pstrOut += "\\\\";
                break;
            case '\t':
                *pstrOut += "\\t";
                break;
            default:
                pstrOut->push_back(ch);
        }
    }
    pstrOut->push_back('"');
}

}  // namespace

// Separators, spaces or colons, may stand between pairs but not inside one: "68:65 6c" gives
// "hel", while "6 8" and "686" fail. Empty text succeeds with no bytes. After a failure *pstrBytes
// may hold the pairs already read.
bool ParseHex(const std::string& strHex, std::string* pstrBytes) {
    pstrBytes->clear();
    size_t i = 0;
    while (i < strHex.size()) {
        if (strHex[i] == ' ' || strHex[i] == ':') {
            ++i;
            continue;
        }
        if (i + 1 >= strHex.size()) return false;
        int nHigh = HexDigit(strHex[i]), nLow = HexDigit(strHex[i + 1]);
        if (nHigh < 0 || nLow < 0) return false;
        pstrBytes->push_back(static_cast<char>(nHigh * 16 + nLow));
        i += 2;
    }
    return true;
}

// Decodes one character per turn and checks its value as well as its byte pattern. With unLen 0 it
// returns true without touching pData, so a null pointer is allowed then.
bool IsPrintableUtf8(const unsigned char* pData, unsigned int unLen) {
    unsigned int i = 0;
    while (i < unLen) {
        unsigned char ch = pData[i];
        if (ch < 0x80) {
            if ((ch < 0x20 && ch != '\t') || ch == 0x7f) return false;
            ++i;
            continue;
        }
        unsigned int unMore;
        unsigned int unCode;
        // The lead byte's top bits tell how many bytes follow, and its remaining bits start the
        // code.
        if ((ch & 0xe0) == 0xc0) {
            unMore = 1;
            unCode = ch & 0x1f;
        } else if ((ch & 0xf0) == 0xe0) {
            unMore = 2;
            unCode = ch & 0x0f;
        } else if ((ch & 0xf8) == 0xf0) {
            unMore = 3;
            unCode = ch & 0x07;
        } else {
            // A continuation byte without a lead, or a byte from 0xf8 up, cannot start a
            // character.
            return false;
        }
        if (unLen - i <= unMore) return false;  // sequence cut off by the end
        for (unsigned int k = 1; k <= unMore; ++k) {
            if ((pData[i + k] & 0xc0) != 0x80) return false;
            // Each further byte adds six bits: e2 82 ac builds 0x2, then 0x82, then 0x20ac.
            unCode = (unCode << 6) | (pData[i + k] & 0x3f);
        }
        // The smallest code that needs that many further bytes; a lower one was written longer
        // than necessary. For example, c0 af decodes to 0x2f, below 0x80, and is refused. Slot 0
        // is never read, as unMore is at least 1.
        static const unsigned int kMinCode[] = {0, 0x80, 0x800, 0x10000};
        if (unCode < kMinCode[unMore] || unCode > 0x10ffff ||
            (unCode >= 0xd800 && unCode <= 0xdfff)) {
            return false;
        }
        i += unMore + 1;
    }
    return true;
}

std::string FormatMessage(unsigned int unSrc, unsigned int unMsgId, const void* pData,
                          unsigned int unLen, bool bJson) {
    const auto* pBytes = static_cast<const unsigned char*>(pData);
    // A null payload is treated as empty, so the line shows a length of 0 and an empty text.
    if (pBytes == nullptr) unLen = 0;
    bool bText = IsPrintableUtf8(pBytes, unLen);
    std::string strLine;
    if (bJson) {
        // The hex label opens its own quote, which is closed after the digits, while AppendQuoted
        // writes both quotes of a text.
        strLine = JsonHead("message") + ",\"from\":" + std::to_string(unSrc) +
                  ",\"msg\":" + std::to_string(unMsgId) + ",\"len\":" + std::to_string(unLen) +
                  (bText ? ",\"text\":" : ",\"hex\":\"");
    } else {
        strLine = "from=" + std::to_string(unSrc) + " msg=" + std::to_string(unMsgId) +
                  " len=" + std::to_string(unLen) + (bText ? " text=" : " hex=");
    }
    if (bText) {
        AppendQuoted(&strLine, pBytes, unLen);
    } else {
        AppendHex(&strLine, pBytes, unLen);
        if (bJson) strLine.push_back('"');
    }
    if (bJson) strLine.push_back('}');
    return strLine;
}

std::string FormatPreview(const void* pData, unsigned int unLen, unsigned int unMaxBytes,
                          bool bJson) {
    const auto* pBytes = static_cast<const unsigned char*>(pData);
    if (pBytes == nullptr) unLen = 0;
    const unsigned int unShown = unLen < unMaxBytes ? unLen : unMaxBytes;
    // Text is cut before a character that would not fit whole (at most 3 bytes back).
    unsigned int unText = unShown;
    // Steps back while the first byte left out continues a character. With 61 c3 a9 and a limit of
    // 2, that byte is a9, so the text shrinks to 61. The test against unLen prevents a read past
    // the end and leaves an uncut payload as it is.
    while (unText > 0 && unShown - unText < 3 && unText < unLen &&
           (pBytes[unText] & 0xc0) == 0x80) {
        --unText;
    }
    // If stepping back leaves nothing of a payload that is not empty, the preview turns to hex.
    // Only the bytes to be shown are checked, not those behind the cut.
    const bool bText = (unText > 0 || unLen == 0) && IsPrintableUtf8(pBytes, unText);
    // Hex can stop inside a character, so it shows the full unShown bytes and not the shortened
    // text length.
    const bool bCut = (bText ? unText : unShown) < unLen;
    std::string strOut = bJson ? (bText ? "\"text\":" : "\"hex\":\"") : (bText ? "text=" : "hex=");
    if (bText) {
        AppendQuoted(&strOut, pBytes, unText);
    } else {
        AppendHex(&strOut, pBytes, unShown);
        if (bJson) strOut.push_back('"');
    }
    // The JSON form is a run of members without braces, which the caller puts into its own object.
    if (bCut) strOut += bJson ? ",\"cut\":true" : "...";
    return strOut;
}

}  // namespace coopkit_cli
