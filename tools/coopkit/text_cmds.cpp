// conv and base64: the library's own GBK and Base64 conversions on files or pipes.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "coopkit/coopkit.h"
#include "tools/coopkit/cli.h"
#include "tools/coopkit/commands.h"

namespace coopkit_cli {

// Turns a whole file or standard input into GBK, UTF-8, Base64 or raw bytes, using the library for
// the conversion and adding the checks that let the tool refuse bad input. Both commands go the
// same way: parse the options, read all input into memory, convert, and write the result in one
// go, so input that is refused leaves no partial output. conv works line by line to be able to
// name the line at fault, while base64 treats the input as one block. Buffers returned by the
// library are released here with free().
const char kConvUsage[] =
    "Usage: coopkit conv --from=ENC --to=ENC [OPTION]... [FILE]\n"
    "Convert text between GBK and UTF-8.\n"
    "\n"
    "  -f, --from=ENC   the encoding of the input: gbk or utf-8\n"
    "  -t, --to=ENC     the encoding of the output: utf-8 or gbk\n"
    "  -h, --help       display this help and exit\n"
    "      --version    output version information and exit\n"
    "\n"
    "Converts FILE (standard input when none is given or FILE is '-') to standard\n"
    "output, line by line. Fails, naming the line, on input that is not valid in its\n"
    "encoding or that holds a character the other encoding cannot take.\n"
    "\n"
    "Exit status: 0 on success, 1 on input it cannot convert or a file it cannot\n"
    "read, 2 on a usage error.\n";

const char kBase64Usage[] =
    "Usage: coopkit base64 [OPTION]... [FILE]\n"
    "Encode or decode Base64.\n"
    "\n"
    "  -d, --decode     decode Base64 text (line breaks and spaces allowed) into bytes\n"
    "  -w, --wrap=COLS  break encoded lines after COLS characters (0, the default:\n"
    "                   one line)\n"
    "  -h, --help       display this help and exit\n"
    "      --version    output version information and exit\n"
    "\n"
    "Reads FILE, or standard input when none is given or FILE is '-'.\n"
    "\n"
    "Exit status: 0 on success, 1 on text that is not Base64 or a file it cannot read,\n"
    "2 on a usage error.\n";

namespace {

// Takes the name by value and changes its own copy. "UTF8" becomes "utf8" and then "utf-8"; a name
// it does not know comes back in lower case for the caller to refuse.
std::string NormaliseEncoding(std::string strName) {
    // tolower is undefined for negative values other than EOF, which a plain char above 0x7f can
    // be; hence the cast to unsigned char.
    for (char& ch : strName) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    if (strName == "utf8") return "utf-8";
    if (strName == "cp936") return "gbk";
    return strName;
}

// Number of characters (sequence starts) in UTF-8 text.
size_t CountUtf8Chars(const char* lpszText) {
    // Continuation bytes have the form 10xxxxxx, and each other byte starts a character. The bytes
    // 61 E4 B8 AD hold two starts, 61 and E4, and so count as 2.
    size_t unCount = 0;
    for (const char* p = lpszText; *p; ++p)
        unCount += (static_cast<unsigned char>(*p) & 0xc0) != 0x80;
    return unCount;
}

// Byte offset of the first malformed spot in GBK text, or -1 when it is well formed.
long FindBadGbk(const std::string& strLine) {
    for (size_t i = 0; i < strLine.size(); ++i) {
        auto ch = static_cast<unsigned char>(strLine[i]);
        // Bytes below 0x81 other than NUL pass as single characters, 0x80 included. 0xff is
        // neither a single byte nor a lead byte.
        if (ch == 0 || ch == 0xff) return static_cast<long>(i);
        if (ch >= 0x81) {
            // A lead byte at the end of the line has lost its second half.
            if (i + 1 >= strLine.size()) return static_cast<long>(i);
            auto chTrail = static_cast<unsigned char>(strLine[i + 1]);
            // Reports the offset of the lead byte and not of the trail byte: D6 20 gives 0.
            if (chTrail < 0x40 || chTrail == 0x7f || chTrail == 0xff) return static_cast<long>(i);
            // Steps over the trail byte, which may itself be 0x81 or above and would otherwise be
            // taken for a new lead byte. In D6 D0 41 the next byte looked at is 41.
            ++i;
        }
    }
    return -1;
}

// Converts one line (no line break); false with a reason when it cannot be done whole.
bool ConvertLine(const std::string& strLine, bool bToGbk, std::string* pstrOut,
                 std::string* pstrWhy) {
    // The caller passes the same string for each line, so the text of the line before must not
    // remain in it.
    pstrOut->clear();
    if (strLine.empty()) return true;
    // The library functions take C strings, so a NUL would end the text early and drop the rest
    // without an error. The reasons set here are phrased to follow the word "line" in the caller's
    // message.
    if (memchr(strLine.data(), '\0', strLine.size()) != nullptr) {
        *pstrWhy = "holds a NUL byte";
        return false;
    }
    // The library allocates this buffer and each way out below frees it; free() accepts null if
    // nothing was allocated.
    char* lpszOut = nullptr;
    if (bToGbk) {
        if (!G_CharUtf8ToGbk(&lpszOut, strLine.c_str()) || lpszOut == nullptr) {
            free(lpszOut);
            *pstrWhy = "is not valid UTF-8 (or starts with a character beyond U+FFFF)";
            return false;
        }
        // The conversion ends at a character GBK cannot take: read it back and
        // compare the character counts to tell a whole line from a cut one.
        char* lpszBack = nullptr;
        // Stays 0 when nothing could be converted, which cannot equal the count of a valid line
        // that is not empty. So a line whose first character has no GBK form is refused as well.
        size_t unBack = 0;
        if (*lpszOut != '\0' && G_CharGbkToUtf8(lpszOut, &lpszBack) && lpszBack) {
            unBack = CountUtf8Chars(lpszBack);
        }
        free(lpszBack);
        // A line of three characters cut after the second reads back as 2 against 3 and is refused
        // instead of being written short.
        if (unBack != CountUtf8Chars(strLine.c_str())) {
            free(lpszOut);
            *pstrWhy = "holds a character that GBK cannot encode";
            return false;
        }
    } else {
        // Checks the bytes before converting, so the message can name the position, counted from 1
        // within the line.
        long nBad = FindBadGbk(strLine);
        if (nBad >= 0) {
            *pstrWhy = "is not valid GBK at byte " + std::to_string(nBad + 1);
            return false;
        }
        if (!G_CharGbkToUtf8(strLine.c_str(), &lpszOut) || lpszOut == nullptr) {
            free(lpszOut);
            *pstrWhy = "could not be converted";
            return false;
        }
    }
    *pstrOut = lpszOut;
    // The assignment above has copied the text, so the buffer can go.
    free(lpszOut);
    return true;
}

// Yields 0 to 63 for the standard alphabet and -1 for the rest. '=' is among the rest, so the
// caller has to deal with padding first.
int Base64Value(unsigned char ch) {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '+') return 62;
    if (ch == '/') return 63;
    return -1;
}

}  // namespace

// Settles the direction and the file before reading, then splits the input at line feeds and
// passes each line through ConvertLine. The first line that fails ends the command before anything
// is written.
int RunConv(int argc, char** argv) {
    const CCommand& stCmd = FindCommand("conv");
    CArgs args;
    if (!args.Parse(argc, argv, {{"from", true, 'f'}, {"to", true, 't'}}))
        return UsageError(stCmd, args.m_strError);
    if (!args.Has("from") || !args.Has("to"))
        return UsageError(stCmd, "--from and --to are required");
    // The normalised names are for comparing; the error message below quotes the user's own
    // spelling.
    std::string strFrom = NormaliseEncoding(args.Get("from"));
    std::string strTo = NormaliseEncoding(args.Get("to"));
    bool bToGbk;
    if (strFrom == "gbk" && strTo == "utf-8") {
        bToGbk = false;
    } else if (strFrom == "utf-8" && strTo == "gbk") {
        bToGbk = true;
    } else {
        return UsageError(stCmd, "converts gbk to utf-8 or utf-8 to gbk, not " + args.Get("from") +
                                     " to " + args.Get("to"));
    }
    if (args.m_vecPositional.size() > 1) return UsageError(stCmd, "at most one FILE");
    std::string strPath = args.m_vecPositional.empty() ? "" : args.m_vecPositional[0];
    std::string strInput, strError;
    if (!ReadInput(strPath, &strInput, &strError)) return Failure("conv", strError);

    std::string strOutput, strLine, strConverted, strWhy;
    size_t unStart = 0, unLineNo = 1;
    // Two GBK bytes often become three in UTF-8, hence half as much again. This just saves
    // reallocations; the string grows further if needed.
    strOutput.reserve(strInput.size() + strInput.size() / 2);
    // The <= lets the loop run once for empty input and once more after a final line feed. "a\n"
    // gives the line "a" and then an empty last line, so the output is "a\n" again.
    while (unStart <= strInput.size()) {
        // Splitting at the raw byte cannot cut a character in two: GBK trail bytes start at 0x40
        // and UTF-8 continuation bytes at 0x80, both above the line feed.
        size_t unEnd = strInput.find('\n', unStart);
        bool bLast = unEnd == std::string::npos;
        if (bLast) unEnd = strInput.size();
        strLine.assign(strInput, unStart, unEnd - unStart);
        // The carriage return of a CRLF line end is set aside and put back after the conversion,
        // so line ends keep their form.
        bool bCr = !strLine.empty() && strLine.back() == '\r';
        if (bCr) strLine.pop_back();
        if (!ConvertLine(strLine, bToGbk, &strConverted, &strWhy)) {
            return Failure("conv", (strPath.empty() ? std::string("<stdin>") : strPath) + ":" +
                                       std::to_string(unLineNo) + ": line " + strWhy);
        }
        strOutput += strConverted;
        if (bCr) strOutput += '\r';
        // Leaves before the line feed is added, so a last line that had none does not gain one.
        if (bLast) break;
        strOutput += '\n';
        unStart = unEnd + 1;
        ++unLineNo;
    }
    return WriteOutput(strOutput) ? kExitOk : Failure("conv", "cannot write the output");
}

int RunBase64(int argc, char** argv) {
    const CCommand& stCmd = FindCommand("base64");
    CArgs args;
    if (!args.Parse(argc, argv, {{"decode", false, 'd'}, {"wrap", true, 'w'}}))
        return UsageError(stCmd, args.m_strError);
    long long nWrap = 0;
    if (!args.GetInt("wrap", 0, 1000000000, 0, &nWrap)) return UsageError(stCmd, args.m_strError);
    if (args.m_vecPositional.size() > 1) return UsageError(stCmd, "at most one FILE");
    std::string strPath = args.m_vecPositional.empty() ? "" : args.m_vecPositional[0];
    std::string strInput, strError;
    if (!ReadInput(strPath, &strInput, &strError)) return Failure("base64", strError);
    // Base64 grows the data by a third. The largest input let through, 1073741823 bytes, gives
    // 1431655764 characters, which still fits the int that receives the length.
    if (strInput.size() > 0x7fffffffu / 2) return Failure("base64", "input too large");

    if (!args.Has("decode")) {
        std::string strText;
        // Empty input skips the encoder and ends up as a single line feed.
        if (!strInput.empty()) {
            char* lpszText = nullptr;
            int nLen = 0;
            if (G_base64Encode(reinterpret_cast<const unsigned char*>(strInput.data()),
                               static_cast<uint32_t>(strInput.size()), &lpszText, &nLen) != 0) {
                return Failure("base64", "cannot encode (out of memory)");
            }
            strText.assign(lpszText, static_cast<size_t>(nLen));
            free(lpszText);
        }
        const auto unWrap = static_cast<size_t>(nWrap);
        std::string strOut;
        size_t unAt = 0;
        // The strict comparison leaves the last piece to the line after the loop, so no blank line
        // follows a full one. Eight characters at width 4 put one piece here and the other below.
        // Width 0 skips the loop and leaves the text whole.
        for (; unWrap > 0 && unAt + unWrap < strText.size(); unAt += unWrap) {
            strOut.append(strText, unAt, unWrap).push_back('\n');
        }
        strOut.append(strText, unAt, std::string::npos).push_back('\n');
        return WriteOutput(strOut) ? kExitOk : Failure("base64", "cannot write the output");
    }

    // The library decodes whatever it is given; the tool refuses text that is not Base64.
    std::string strText;
    // Positions in the messages below count the characters kept here, not the line breaks and
    // blanks dropped.
    for (char ch : strInput) {
        if (ch != '\n' && ch != '\r' && ch != ' ' && ch != '\t') strText += ch;
    }
    // Input that is empty or all white space decodes to no bytes and counts as success.
    if (strText.empty()) return kExitOk;
    size_t unPad = 0;
    for (size_t i = 0; i < strText.size(); ++i) {
        auto ch = static_cast<unsigned char>(strText[i]);
        // Allows '=' in the last two places, and in the last but one just when another '='
        // follows. "QQ==" passes; "QQ=A" is refused at position 3. Testing for the end first keeps
        // the index i + 1 within the text.
        bool bPadPlace =
            i + 2 >= strText.size() && (i + 1 == strText.size() || strText[i + 1] == '=');
        if (ch == '=' && bPadPlace) {
            ++unPad;
        } else if (Base64Value(ch) < 0 || unPad > 0) {
            return Failure("base64",
                           "invalid Base64 character at position " + std::to_string(i + 1));
        }
    }
    // Needed besides the loop, which accepts "QQ=": its padding is in a proper place, but the
    // length is 3.
    if (strText.size() % 4 != 0)
        return Failure("base64", "Base64 text length is not a multiple of 4");
    unsigned char* pBytes = nullptr;
    int nLen = 0;
    if (G_base64Decode(strText.data(), static_cast<uint32_t>(strText.size()), &pBytes, &nLen) !=
        0) {
        return Failure("base64", "cannot decode");
    }
    // Passes the length along, because decoded bytes may include NUL. The result is kept in a
    // variable so that the buffer is freed whether or not the write succeeded.
    bool bWritten =
        WriteOutput(std::string(reinterpret_cast<char*>(pBytes), static_cast<size_t>(nLen)));
    free(pBytes);
    return bWritten ? kExitOk : Failure("base64", "cannot write the output");
}

}  // namespace coopkit_cli
