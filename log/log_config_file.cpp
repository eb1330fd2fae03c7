// Reading the logger's configuration file and querying its three texts.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "coopkit/log.h"
#include "coopkit/portability.h"
#include "coopkit/xml.h"
#include "log/log_state.h"

using namespace GNS_COMMSOCKET;
using coopkit_log::kConfigBufferSize;
using coopkit_log::kConfigPathLimit;

namespace {

// Every node record begins with a string: an element's or attribute's name, a
// text's text, a clear section's opening marker.
const char* LeadingString(const THRD_TvkXMLNode* pNode) {
    if (pNode == nullptr || pNode->pRecord == nullptr) return nullptr;
    return *static_cast<const char* const*>(pNode->pRecord);
}

void QueryText(tagXMLElementOper& stOper, tagXMLElement& stDoc, const char* lpszElement,
               std::string& strField) {
    const char* lpszValue = LeadingString(stOper.FindTreeNode(&stDoc, "%r%t", "opt", lpszElement));
    if (lpszValue != nullptr) strField = lpszValue;
}

// Reads the whole file into szBuffer, which keeps its last byte as the NUL.
// Returns the number of bytes read.
int ReadAll(FILE* pFile, char* szBuffer) {
    int nRead = 0;
    // The buffer holds every file that passed the size test, so a full buffer
    // ends the loop too: a read of 0 bytes would never reach the end of file.
    while (!G_FileEof(pFile) && nRead < kConfigBufferSize - 1) {
        size_t unGot = fread(szBuffer + nRead, 1, kConfigBufferSize - 1 - nRead, pFile);
        nRead += static_cast<int>(unGot);
        if (ferror(pFile)) {
            if (errno != EINTR) {
                puts("LoadConfig 7");
                break;
            }
            clearerr(pFile);
        }
    }
    return nRead;
}

}  // namespace

int CLogCfg::LoadConfig(const char* lpszPath) {
    if (lpszPath == nullptr) {
        puts("LoadConfig 1");
        return 0;
    }
    puts(lpszPath);
    if (m_bLoadSuccess) {
        puts("LoadConfig 2");
        return 0;
    }
    if (strlen(lpszPath) >= static_cast<size_t>(kConfigPathLimit)) {
        puts("LoadConfig 3");
        return 0;
    }
    FILE* pFile = fopen(lpszPath, "rb");
    if (pFile == nullptr) {
        puts("LoadConfig 4");
        return 0;
    }

    tagXMLElementOper stOper;
    tagXMLElement stDoc;
    memset(&stOper, 0, sizeof(stOper));
    memset(&stDoc, 0, sizeof(stDoc));
    char* szBuffer = nullptr;
    int nSize = static_cast<int>(G_FileGetSize(pFile));
    if (nSize < 1 || nSize > kConfigBufferSize - 1) {
        printf("LoadConfig 5, %d\n", nSize);
    } else if ((szBuffer = static_cast<char*>(calloc(kConfigBufferSize, 1))) == nullptr) {
        puts("LoadConfig 6");
    } else if (ReadAll(pFile, szBuffer) != nSize) {
        puts("LoadConfig 8");
    } else if (Config_ImportXMLData(&stOper, &stDoc, szBuffer, static_cast<unsigned>(nSize),
                                    nullptr) == 0) {
        puts("LoadConfig 9");
    } else {
        QueryText(stOper, stDoc, "OutputMode", m_strOutputDst);
        QueryText(stOper, stDoc, "Level", m_strPrintLevel);
        QueryText(stOper, stDoc, "Path", m_strLogPath);
        m_bLoadSuccess = true;
    }

    fclose(pFile);
    free(szBuffer);
    THRD_ReleaseXmlFileAccessor(&stDoc);
    return 1;
}
