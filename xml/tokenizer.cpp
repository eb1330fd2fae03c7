// XML tokenizer: reads tokens in place from the NUL-terminated input of a parse.
#include <stdint.h>

#include <initializer_list>

#include "coopkit/xml.h"
#include "xml/tokenizer_internal.h"

namespace GNS_COMMSOCKET {
namespace xml_internal {

namespace {

// Byte classes, indexed by the byte as unsigned (plain char is unsigned on some targets).
enum : uint8_t {
    kWhite = 1,     // TAB, LF, CR, space
    kTextStop = 2,  // ends a text token: NUL, white space, "<", "=", ">", and "/" if ">" follows
};

struct STByteClasses_ {
    uint8_t un8Class[256];
    constexpr STByteClasses_() : un8Class() {
        un8Class[0] = kTextStop;
        for (unsigned char c : {'\t', '\n', '\r', ' '}) un8Class[c] = kWhite | kTextStop;
        for (unsigned char c : {'<', '=', '>', '/'}) un8Class[c] = kTextStop;
    }
};

constexpr STByteClasses_ m_stClasses;

inline uint8_t ClassOf(char c) {
    return m_stClasses.un8Class[static_cast<uint8_t>(c)];
}

inline int SkipWhite(const char* lpszXML, int nIndex) {
    while (ClassOf(lpszXML[nIndex]) & kWhite) nIndex++;
    return nIndex;
}

// Length of lpszOpen if the input at lpszAt begins with it, else 0.
inline int MatchDelimiter(const char* lpszAt, const char* lpszOpen) {
    int n = 0;
    while (lpszOpen[n] != '\0') {
        if (lpszAt[n] != lpszOpen[n]) return 0;
        n++;
    }
    return n;
}

}  // namespace

bool IsWhiteSpace(char c) {
    return (ClassOf(c) & kWhite) != 0;
}

THRD_TvkNextToken ReadToken(THRD_TvkXML* pXML, int* pnTokenLength, THRD_TvkTokenType* peType) {
    THRD_TvkNextToken stToken = {nullptr, nullptr};
    const char* lpszXML = pXML->lpszXML;
    const int nStart = SkipWhite(lpszXML, pXML->nIndex);
    const char* lpszAt = lpszXML + nStart;
    if (*lpszAt == '\0') {
        pXML->nIndex = nStart;
        *pnTokenLength = 0;
        *peType = XML_TOKEN_END;
        return stToken;
    }
    stToken.lpszToken = lpszAt;

    // Every delimiter in the table starts with "<"; other bytes need not be compared.
    if (*lpszAt == '<' && pXML->pClearTags != nullptr) {
        for (const THRD_TvkClearTag* pTag = pXML->pClearTags; pTag->lpszOpen != nullptr; pTag++) {
            const int nOpenLen = MatchDelimiter(lpszAt, pTag->lpszOpen);
            if (nOpenLen > 0) {
                stToken.pClearTag = pTag;
                pXML->nIndex = nStart + nOpenLen;
                *peType = XML_TOKEN_CLEAR;
                return stToken;
            }
        }
    }

    int nLen = 1;
    THRD_TvkTokenType eType = XML_TOKEN_TEXT;
    int nNext = -1;  // read position after the token, when it is not nStart + nLen
    switch (*lpszAt) {
        case '"':
        case '\'': {
            const char cQuote = *lpszAt;
            while (lpszAt[nLen] != cQuote) {
                if (lpszAt[nLen] == '\0') {
                    pXML->nIndex = nStart + nLen;
                    pXML->eError = XML_ERROR_UNMATCHED_QUOTE;
                    stToken.lpszToken = nullptr;
                    *pnTokenLength = 0;
                    *peType = XML_TOKEN_END;
                    return stToken;
                }
                nLen++;
            }
            nLen++;
            eType = XML_TOKEN_QUOTED;
            nNext = SkipWhite(lpszXML, nStart + nLen);
            break;
        }
        case '<':
            if (lpszAt[1] == '/') {
                eType = XML_TOKEN_END_TAG_START;
                nLen = 2;
            } else if (lpszAt[1] == '?') {
                eType = XML_TOKEN_DECLARATION;
                nLen = 2;
            } else {
                eType = XML_TOKEN_TAG_START;
            }
            break;
        case '=':
            eType = XML_TOKEN_EQUALS;
            break;
        case '>':
            eType = XML_TOKEN_TAG_CLOSE;
            break;
        case '/':
            if (lpszAt[1] == '>') {
                eType = XML_TOKEN_EMPTY_CLOSE;
                nLen = 2;
                break;
            }
            [[fallthrough]];
        default:
            // The first byte is taken whatever it is ("/" included); then run to a stop.
            for (;;) {
                const char c = lpszAt[nLen];
                if (!(ClassOf(c) & kTextStop) || (c == '/' && lpszAt[nLen + 1] != '>')) {
                    nLen++;
                    continue;
                }
                // White space ending the text is consumed but not part of it.
                if (ClassOf(c) & kWhite) nNext = nStart + nLen + 1;
                break;
            }
            break;
    }
    pXML->nIndex = nNext >= 0 ? nNext : nStart + nLen;
    *pnTokenLength = nLen;
    *peType = eType;
    return stToken;
}

}  // namespace xml_internal

char THRD_TvkGetNextChar(THRD_TvkXML* pXML) {
    const char c = pXML->lpszXML[pXML->nIndex];
    if (c != '\0') pXML->nIndex++;
    return c;
}

char THRD_TvkFindNonWhiteSpace(THRD_TvkXML* pXML) {
    char c;
    do {
        c = THRD_TvkGetNextChar(pXML);
    } while (xml_internal::IsWhiteSpace(c));
    return c;
}

THRD_TvkNextToken THRD_TvkGetNextToken(THRD_TvkXML* pXML, int* pnTokenLength,
                                       THRD_TvkTokenType* peType) {
    return xml_internal::ReadToken(pXML, pnTokenLength, peType);
}

void THRD_TvkFindEndOfText(const char* lpszText, int* pnLength) {
    int n = *pnLength;
    while (n > 0 && xml_internal::IsWhiteSpace(lpszText[n - 1])) n--;
    *pnLength = n;
}

void THRD_TvkCountLinesAndColumns(const char* lpszXML, int nUpto, THRD_TvkXMLResults* pResults) {
    int nLine = 1;
    int nColumn = 1;
    for (int i = 0; i < nUpto; i++) {
        if (lpszXML[i] == '\n') {
            nLine++;
            nColumn = 1;
        } else if (nColumn < INT32_MAX) {
            // The one column past a line of INT32_MAX bytes says the same as the last.
            nColumn++;
        }
    }
    pResults->nLine = nLine;
    pResults->nColumn = nColumn;
}

}  // namespace GNS_COMMSOCKET
