// The order log's SQLite file: the connection to orders.db that one logger
// thread owns, opened in WAL mode with the index shared with every other
// connection (a reader, another terminal), so that none of them locks the
// others out.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace core::detail {

class OrderLogFile {
 public:
  // Creates the missing folders above `path` and checks its name. Failure:
  // "Failed to create DB directory: {}" or "Failed to open orders DB: {}".
  static std::expected<OrderLogFile, std::string> at(const std::filesystem::path& path);

  OrderLogFile(OrderLogFile&& other) noexcept;
  OrderLogFile& operator=(OrderLogFile&&) = delete;
  OrderLogFile(const OrderLogFile&) = delete;
  OrderLogFile& operator=(const OrderLogFile&) = delete;
  ~OrderLogFile() { close(); }

  // Opens when closed; the failure's text names the step that failed.
  std::expected<void, std::string> open();
  // Ready for a write: the log's files are writable and the connection open.
  // The shared index is a map of orders.db-shm, and a store to a page of a
  // file made unwritable (immutable, say) is a bus error that ends the whole
  // process, where a write found unwritable first is a failure the logger
  // reports and outlives: so the files are checked before every write.
  std::expected<void, std::string> ready();
  // Lets go of the file: closing writes the WAL back into it, but not when
  // the files cannot be written, which would store into the map.
  void close();

  bool is_open() const { return db_ != nullptr; }
  sqlite3* db() const { return db_; }
  // One transaction: BEGIN IMMEDIATE takes the write lock at once (waiting
  // the busy timeout for another writer), so that no insert meets it.
  std::expected<void, std::string> begin();
  std::expected<void, std::string> commit();
  // Ends a transaction still open; one that a failure already rolled back
  // needs nothing.
  void rollback();
  bool in_transaction() const;
  // The insert, prepared on first use and kept until the file is closed.
  std::expected<sqlite3_stmt*, std::string> insert_statement();
  // The last open failed because another connection holds the file.
  bool locked_out() const { return locked_out_; }

  // Held for each write, so that the loggers of one process take turns
  // instead of finding each other's lock and sleeping in the busy handler.
  static std::mutex& write_turn();

 private:
  explicit OrderLogFile(std::string name) : name_(std::move(name)) {}
  // Why one of the log's files cannot be written, or none.
  std::optional<std::string> unwritable() const;

  std::string name_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  bool locked_out_ = false;
};

}  // namespace core::detail
