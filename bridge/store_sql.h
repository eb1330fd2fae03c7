// SQL helpers shared by the store's files: a scope that resets a kept statement, and
// column and binding conversions for the rows both boxes hold.
#ifndef COOPKIT_BRIDGE_STORE_SQL_H_
#define COOPKIT_BRIDGE_STORE_SQL_H_

#include <sqlite3.h>
#include <stdint.h>

#include <string>

namespace coopkit_bridge {
namespace store_sql {

// Resets a kept statement when the scope ends, so it holds no read lock.
class CStmtScope {
  public:
    explicit CStmtScope(sqlite3_stmt* pStmt) : m_pStmt(pStmt) {}
    ~CStmtScope() {
        if (m_pStmt != nullptr) {
            sqlite3_reset(m_pStmt);
            sqlite3_clear_bindings(m_pStmt);
        }
    }
    CStmtScope(const CStmtScope&) = delete;
    CStmtScope& operator=(const CStmtScope&) = delete;

  private:
    sqlite3_stmt* m_pStmt;
};

inline std::string ColumnText(sqlite3_stmt* pStmt, int nCol) {
    const unsigned char* pText = sqlite3_column_text(pStmt, nCol);
    return pText ? std::string(reinterpret_cast<const char*>(pText)) : std::string();
}

inline std::string ColumnBlob(sqlite3_stmt* pStmt, int nCol) {
    const void* pBlob = sqlite3_column_blob(pStmt, nCol);
    int nLen = sqlite3_column_bytes(pStmt, nCol);
    return pBlob && nLen > 0 ? std::string(static_cast<const char*>(pBlob), nLen) : std::string();
}

inline void BindBlob(sqlite3_stmt* pStmt, int nCol, const std::string& strData) {
    // An empty payload is stored as an empty blob, never as NULL.
    sqlite3_bind_blob(pStmt, nCol, strData.empty() ? "" : strData.data(),
                      static_cast<int>(strData.size()), SQLITE_STATIC);
}

inline void BindU64(sqlite3_stmt* pStmt, int nCol, uint64_t un64Value) {
    sqlite3_bind_int64(pStmt, nCol, static_cast<int64_t>(un64Value));
}

inline uint64_t ColumnU64(sqlite3_stmt* pStmt, int nCol) {
    return static_cast<uint64_t>(sqlite3_column_int64(pStmt, nCol));
}

// Steps a "DELETE ... RETURNING length(payload)" statement to its end, adding the rows
// it removed and their payload bytes; true when it ran to the end.
inline bool StepDelete(sqlite3_stmt* pStmt, uint64_t* pun64Rows, uint64_t* pun64Bytes) {
    int nRc;
    while ((nRc = sqlite3_step(pStmt)) == SQLITE_ROW) {
        ++*pun64Rows;
        *pun64Bytes += static_cast<uint64_t>(sqlite3_column_int64(pStmt, 0));
    }
    return nRc == SQLITE_DONE;
}

}  // namespace store_sql
}  // namespace coopkit_bridge

#endif  // COOPKIT_BRIDGE_STORE_SQL_H_
