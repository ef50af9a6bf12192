#include "core/order_log_file.h"

#include <sqlite3.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/order_log.h"
#include "core/text.h"

namespace core {
namespace {

constexpr std::string_view kCreateTableSql =
    "CREATE TABLE IF NOT EXISTS orders (\n"
    "            id               INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            logged_at        TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "            account_id       TEXT,\n"
    "            order_id         TEXT,\n"
    "            order_chain_id   TEXT,\n"
    "            version          INTEGER,\n"
    "            instrument       TEXT,\n"
    "            side             TEXT,\n"
    "            order_type       TEXT,\n"
    "            status           TEXT,\n"
    "            final_status     INTEGER,\n"
    "            quantity         REAL,\n"
    "            limit_price      REAL,\n"
    "            average_price    REAL,\n"
    "            filled_quantity  REAL,\n"
    "            tif              TEXT,\n"
    "            issue_time       TEXT,\n"
    "            transaction_time TEXT,\n"
    "            raw_json         TEXT,\n"
    "            UNIQUE(order_id, version)\n"
    "        );";

constexpr int kBusyTimeoutMs = 5000;

std::string error_text(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

std::expected<void, std::string> exec(sqlite3* db, std::string_view sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string text = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return std::unexpected(std::move(text));
}

}  // namespace

std::string_view order_log_create_table_sql() { return kCreateTableSql; }

namespace detail {

std::expected<OrderLogFile, std::string> OrderLogFile::at(const std::filesystem::path& path) {
  if (auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(fmt::format("Failed to create DB directory: {}", ec.message()));
  }
  // SQLite takes UTF-8 names; POSIX paths are bytes, so check them.
#ifdef _WIN32
  const std::u8string wide = path.u8string();
  std::string name(reinterpret_cast<const char*>(wide.data()), wide.size());
#else
  std::string name = path.native();
#endif
  // The library may be built to take URI names whatever the open flags say;
  // only a name that begins with "file:" is one, and "./" keeps a relative
  // name from beginning so.
  if (path.is_relative()) name.insert(0, "./");
  if (name.find('\0') != std::string::npos) {
    return std::unexpected(std::string("Failed to open orders DB: path holds a NUL character"));
  }
  if (!is_valid_utf8(name)) return std::unexpected(std::string("Failed to open orders DB: path is not valid UTF-8"));
  return OrderLogFile(std::move(name));
}

OrderLogFile::OrderLogFile(OrderLogFile&& other) noexcept
    : name_(std::move(other.name_)),
      db_(std::exchange(other.db_, nullptr)),
      insert_(std::exchange(other.insert_, nullptr)),
      locked_out_(other.locked_out_) {}

std::expected<void, std::string> OrderLogFile::open() {
  if (db_) return {};
  // No URI names: a HOME beginning with "file:" would be read as options
  // (a database in memory, say) and the versions lost without a word.
  constexpr int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  std::string failure;
  if (sqlite3_open_v2(name_.c_str(), &db_, flags, nullptr) != SQLITE_OK ||
      sqlite3_busy_timeout(db_, kBusyTimeoutMs) != SQLITE_OK) {
    failure = fmt::format("Failed to open orders DB: {}", error_text(db_));
  } else if (auto r = exec(db_, "PRAGMA journal_mode=WAL;"); !r) {
    failure = fmt::format("Failed to set WAL mode: {}", r.error());
  } else if (auto t = exec(db_, kCreateTableSql); !t) {
    failure = fmt::format("Failed to create orders table: {}", t.error());
  }
  locked_out_ = false;
  if (!failure.empty()) {
    const int code = db_ ? sqlite3_errcode(db_) & 0xff : SQLITE_NOMEM;
    locked_out_ = code == SQLITE_BUSY || code == SQLITE_LOCKED;
    close();
    return std::unexpected(std::move(failure));
  }
  return {};
}

std::optional<std::string> OrderLogFile::unwritable() const {
#ifndef _WIN32
  // The index (-shm) is the file whose map faults; the other two are checked
  // as well, so that the failure names the file that turned unwritable.
  // A file not made yet is one SQLite makes, writable.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = name_ + suffix;
    if (::access(file.c_str(), W_OK) == 0 || errno == ENOENT) continue;
    const int err = errno;
    return fmt::format("{} is not writable: {}", std::filesystem::path(file).filename().string(),
                       std::strerror(err));
  }
#endif
  return std::nullopt;
}

std::expected<void, std::string> OrderLogFile::ready() {
  if (auto why = unwritable()) return std::unexpected(std::move(*why));
  return open();
}

std::expected<void, std::string> OrderLogFile::begin() {
  if (!db_) return std::unexpected(std::string("the database is not open"));
  return exec(db_, "BEGIN IMMEDIATE");
}

std::expected<void, std::string> OrderLogFile::commit() {
  if (!db_) return std::unexpected(std::string("the database is not open"));
  return exec(db_, "COMMIT");
}

void OrderLogFile::rollback() {
  if (in_transaction()) (void)exec(db_, "ROLLBACK");
}

bool OrderLogFile::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

std::expected<sqlite3_stmt*, std::string> OrderLogFile::insert_statement() {
  if (!db_) return std::unexpected(std::string("the database is not open"));
  if (!insert_) {
    const std::string_view sql = order_log_insert_sql();
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &insert_,
                           nullptr) != SQLITE_OK) {
      return std::unexpected(error_text(db_));
    }
  }
  return insert_;
}

void OrderLogFile::close() {
  sqlite3_finalize(insert_);
  insert_ = nullptr;
  if (!db_) return;
  // The checkpoint of a close stores into the index's map.
  if (unwritable()) (void)sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

std::mutex& OrderLogFile::write_turn() {
  static std::mutex m;
  return m;
}

}  // namespace detail
}  // namespace core
