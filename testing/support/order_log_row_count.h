// How many rows a test's orders.db holds, read as another program reads it:
// a connection of its own, read-only, beside the logger's.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <filesystem>
#include <optional>

namespace fakes {

// None when the file cannot be opened or its table read.
inline std::optional<std::size_t> order_log_row_count(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  std::optional<std::size_t> rows;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM orders", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
      rows = static_cast<std::size_t>(sqlite3_column_int64(statement, 0));
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return rows;
}

}  // namespace fakes
