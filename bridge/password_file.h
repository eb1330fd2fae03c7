// Reads a broker password file: its first line, without the line end. Header only,
// so that the bridge, its probe and the fleet viewer share it without linking each
// other.
#ifndef COOPKIT_BRIDGE_PASSWORD_FILE_H_
#define COOPKIT_BRIDGE_PASSWORD_FILE_H_

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

namespace coopkit_bridge {

// False, with the reason in *pstrError, when the file cannot be read or its first
// line is empty.
inline bool ReadPasswordFile(const std::string& strPath, std::string* pstrPassword,
                             std::string* pstrError) {
    FILE* pFile = fopen(strPath.c_str(), "rb");
    if (pFile == nullptr) {
        *pstrError = "password file " + strPath + ": " + strerror(errno);
        return false;
    }
    char szLine[1024];
    size_t unLen = fread(szLine, 1, sizeof(szLine) - 1, pFile);
    fclose(pFile);
    szLine[unLen] = 0;
    std::string strPassword(szLine, strcspn(szLine, "\r\n"));
    if (strPassword.empty()) {
        *pstrError = "password file " + strPath + ": empty";
        return false;
    }
    *pstrPassword = strPassword;
    return true;
}

}  // namespace coopkit_bridge

#endif  // COOPKIT_BRIDGE_PASSWORD_FILE_H_
