// Test helper: a fresh temporary directory, removed with its contents afterwards.
#ifndef COOPKIT_TESTING_TEMP_DIR_H_
#define COOPKIT_TESTING_TEMP_DIR_H_

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace coopkit_testing {

// Creates a directory on construction and deletes it on destruction; copying is disabled so that
// two objects never remove the same tree.
class TempDir {
  public:
    TempDir() {
        const char* lpszBase = getenv("TMPDIR");
        std::string strTemplate =
            std::string(lpszBase && *lpszBase ? lpszBase : "/tmp") + "/coopkit-test-XXXXXX";
        // mkdtemp overwrites the X's in strTemplate's own buffer, and the result points there.
        char* lpszMade = mkdtemp(strTemplate.data());
        m_strPath = lpszMade != nullptr ? lpszMade : "";
    }
    ~TempDir() {
        std::error_code ec;
        // Empty means creation failed; ec keeps filesystem errors from throwing out of the
        // destructor.
        if (!m_strPath.empty()) std::filesystem::remove_all(m_strPath, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_strPath; }

  private:
    std::string m_strPath;
};

}  // namespace coopkit_testing

#endif  // COOPKIT_TESTING_TEMP_DIR_H_
