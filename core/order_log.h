// The local order log: every order version the front end sees goes into the
// SQLite database orders.db, written by the "order-logger" thread, which owns
// the connection. Nothing reads it back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <concepts>
#include <memory>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "channel/channel.h"
#include "core/order_list.h"
#include "core/records.h"

namespace core {

// How a logger's last writes go after its Stop, for a caller that waits for
// them (the quit). The logger fills it in; any thread may wait or halt.
class OrderLogProgress {
 public:
  struct Outcome {
    bool finished = false;  // the logger has written all it will
    // Versions not written: once finished, those it gave up on; before that,
    // those still to write (none known until the logger took in the Stop).
    std::size_t not_written = 0;
    bool known = false;  // the logger has taken in the Stop
    // A write had begun and not returned. From `halt`, that version is not
    // counted in not_written: it may still go in.
    bool writing = false;
  };

  // Waits until the logger has finished or `until` has passed.
  Outcome wait_until(std::chrono::steady_clock::time_point until);
  // Tells the logger to begin no other write and says what is left unwritten;
  // once halted, no write starts, so the count stays true.
  Outcome halt();

  // The logger's side.
  void set_left(std::size_t versions);
  // False once halted: the logger must then write nothing more. Otherwise a
  // write is under way until `end_write` gives what is left after it.
  bool begin_write();
  void end_write(std::size_t left);
  void finish(std::size_t not_written);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Outcome outcome_;
  bool halted_ = false;
};

struct OrderLogMessage {
  struct Batch {
    std::string account_id;
    OrderList orders;  // may share its records with the state's
  };
  struct Stop {
    // When set, the logger says on it how its last writes go.
    std::shared_ptr<OrderLogProgress> progress;
  };

  std::variant<Batch, Stop> value;
};

using OrderLogSender = quinvane::Sender<OrderLogMessage>;
using OrderLogReceiver = quinvane::Receiver<OrderLogMessage>;

// What the logger tells the front end about its writes.
struct OrderLogFailure {
  enum class Kind {
    // A run of failed writes began; `text` is the database's reason. The
    // versions it could not write are kept to be written again.
    WriteFailed,
    // The database could not be opened: nothing at all will be written.
    Unavailable,
    // Writes work again and every kept version went in; `text` says how many
    // (and how many were dropped past the limit).
    KeptWritten,
  };
  Kind kind = Kind::WriteFailed;
  std::string text;
  std::size_t count = 0;  // KeptWritten: how many kept versions went in

  friend bool operator==(const OrderLogFailure&, const OrderLogFailure&) = default;
};
using OrderLogFailureSender = quinvane::Sender<OrderLogFailure>;
using OrderLogFailureReceiver = quinvane::Receiver<OrderLogFailure>;

// Called on the logger thread after an insert returned, with the row's id and
// the order (borrowed for the call); for callers that must know what is on disk.
using OrderLogWrittenHook = std::function<void(std::int64_t row_id, const Order& order)>;

// Copies the orders into one Batch and sends it; nothing for an empty list.
// A failed send (the logger has ended) is ignored.
void log_orders(const OrderLogSender& sender, std::string_view account_id, std::span<const Order> orders);
// The same for a shared list, whose records the Batch shares rather than
// copies; a template, so that a vector or {} still finds the span.
template <std::same_as<OrderList> List>
void log_orders(const OrderLogSender& sender, std::string_view account_id, const List& orders) {
  if (orders.empty()) return;
  (void)sender.send(OrderLogMessage{OrderLogMessage::Batch{.account_id = std::string(account_id), .orders = orders}});
}

// $HOME/.local/share/quinvane/orders.db; "." stands for HOME when it is unset
// or not valid UTF-8.
std::filesystem::path order_log_path();
std::filesystem::path order_log_path(const char* home);

// How many order versions a logger keeps while its writes fail.
inline constexpr std::size_t kOrderLogKeepLimit = 100'000;

// Opens (creating folders and file) the database and writes every batch until
// Stop or until every sender is gone. Returns the start-up failure's text.
// A write that fails for want of room or of the file (disk full, I/O error,
// locked) keeps that version and every later one, in order, and they are
// written first at the next batch; past `keep_limit` the oldest kept version
// is dropped and counted. A version the database refuses (a constraint) is
// lost on its own and the rest still written. The first failure of each run
// goes to standard error and on `failures`; so does the end of a backlog.
// `written`, when set, hears of each insert that succeeded, before the next
// one starts. Once the Stop's progress is halted, nothing more is written.
// While it writes, the database is the logger's alone (exclusive locking):
// its WAL index lives in this process's memory, not in a map of
// orders.db-shm, so a file that turns unwritable fails a write instead of
// killing the process. With nothing to write and none kept it lets go of
// the file, for others to read; a reopen that fails is a failed write, and
// so is a first open that finds the file held by another connection. The
// loggers of one process open it one after the other.
std::expected<void, std::string> order_logger_thread(const std::filesystem::path& path, OrderLogReceiver receiver,
                                                     const OrderLogFailureSender& failures = {},
                                                     const OrderLogWrittenHook& written = {},
                                                     std::size_t keep_limit = kOrderLogKeepLimit);

// Thread body: `order_logger_thread`; a start-up failure goes to standard
// error and, as Unavailable, on `failures`.
void order_logger_thread_entry(std::filesystem::path path, OrderLogReceiver receiver,
                               OrderLogFailureSender failures = {});

// Starts a detached thread named "order-logger" running `order_logger_thread_entry`.
// Failure: "Failed to spawn order-logger thread: {}".
std::expected<void, std::string> spawn_order_logger(std::filesystem::path path, OrderLogReceiver receiver,
                                                    OrderLogFailureSender failures = {});

// A file size limit (RLIMIT_FSIZE) kills a process with SIGXFSZ when a write
// would pass it; ignored, the write fails with EFBIG instead and the logger
// reports the insert as failed. The disposition is process-wide, so it is the
// program's main that calls this, at start-up.
void ignore_file_size_signal();

// The order as the compact JSON text of the raw_json column; none when it
// cannot be written (a text that is not valid UTF-8).
std::optional<std::string> order_raw_json(const Order& order);

// The database's fixed statements, for tools that write the same table.
std::string_view order_log_create_table_sql();
std::string_view order_log_insert_sql();

}  // namespace core
