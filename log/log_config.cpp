// The logger's configuration object and the interpretation of its three texts.
#include <string.h>

#include <string>

#include "coopkit/log.h"
#include "log/log_state.h"

CLogCfg::CLogCfg() : m_bLoadSuccess(false) {}

CLogCfg::~CLogCfg() {}

int CLogCfg::ReLoadConfig(const char* lpszPath) {
    m_bLoadSuccess = false;
    return LoadConfig(lpszPath);
}

bool CLogCfg::LoadSuccess() {
    return m_bLoadSuccess;
}

namespace {

int CopyIfSet(const std::string& strValue, std::string& strOut) {
    if (strValue.empty()) return 0;
    strOut = strValue;
    return 1;
}

struct STWordBit_ {
    const char* lpszWord;
    unsigned int unBit;
};

const STWordBit_ kLevelWords[] = {
    {"NORMAL", 0x1}, {"HIGH", 0x2}, {"HEAVY", 0x4}, {"ERROR", 0x8}, {"FATAL", 0x10}};
const STWordBit_ kOutputWords[] = {{"FILE", 0x1}, {"STDOUT", 0x2}, {"DLT", 0x4}, {"ONLINE", 0x8}};

constexpr int kMaxPieces = 100;

// Calls fnPiece(start, length) for each non-empty piece of strText between
// "|", from the left. Empty pieces are skipped but count towards the limit of
// kMaxPieces; the text after the last piece taken is ignored.
template <typename FnPiece>
void ForEachPiece(const std::string& strText, FnPiece fnPiece) {
    std::string::size_type unStart = 0;
    for (int nPiece = 0; nPiece < kMaxPieces; ++nPiece) {
        std::string::size_type unBar = strText.find('|', unStart);
        std::string::size_type unEnd = unBar == std::string::npos ? strText.size() : unBar;
        if (unEnd > unStart) fnPiece(strText.data() + unStart, unEnd - unStart);
        if (unBar == std::string::npos) return;
        unStart = unBar + 1;
    }
}

}  // namespace

int CLogCfg::GetOutputDst(std::string& strOut) {
    return CopyIfSet(m_strOutputDst, strOut);
}

int CLogCfg::GetPrintLevel(std::string& strOut) {
    return CopyIfSet(m_strPrintLevel, strOut);
}

int CLogCfg::GetLogPath(std::string& strOut) {
    return CopyIfSet(m_strLogPath, strOut);
}

// Level words are found anywhere in the text, without separators, so
// "HIGHERROR" names two levels.
int GetPrintLevelCfg(unsigned int& unMask) {
    std::string strLevel;
    if (!g_objLogCfg.GetPrintLevel(strLevel)) return 0;
    for (const STWordBit_& stWord : kLevelWords) {
        if (strLevel.find(stWord.lpszWord) != std::string::npos) unMask |= stWord.unBit;
    }
    if (strLevel.find("ALL") != std::string::npos) {
        unMask = 0xffff;
        return 1;
    }
    return unMask != 0 ? 1 : 0;
}

// Output words count only as whole pieces between "|". The pieces are those
// SplitString would collect; they are compared where they stand instead of
// being gathered in a set first.
int GetOutputModeCfg(unsigned int& unMode) {
    std::string strOutput;
    if (!g_objLogCfg.GetOutputDst(strOutput)) {
        unMode = 0x1 | 0x4;
        return 1;
    }
    ForEachPiece(strOutput, [&unMode](const char* lpszPiece, size_t unLength) {
        for (const STWordBit_& stWord : kOutputWords) {
            if (strlen(stWord.lpszWord) == unLength &&
                memcmp(stWord.lpszWord, lpszPiece, unLength) == 0) {
                unMode |= stWord.unBit;
            }
        }
    });
    return unMode != 0 ? 1 : 0;
}

// flatten: the set's operations are compiled into this function rather than
// emitted as separate copies of the standard library's templates, which would
// join the library's exported symbols.
__attribute__((flatten)) void SplitString(std::set<std::string>& setPieces, std::string strText) {
    ForEachPiece(strText, [&setPieces](const char* lpszPiece, size_t unLength) {
        setPieces.insert(std::string(lpszPiece, unLength));
    });
}

int LoadCfg() {
    if (!g_objLogCfg.LoadSuccess()) return 0;
    unsigned int unMode = 0;
    if (GetOutputModeCfg(unMode) == 1) g_unOutputMode = unMode;
    unsigned int unMask = 0;
    if (GetPrintLevelCfg(unMask) == 1) m_eType = unMask;
    return 1;
}
