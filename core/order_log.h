// The local order log: every order version the front end sees goes into the
// SQLite database orders.db, written by the "order-logger" thread, which owns
// the connection. Nothing reads it back.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <expected>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "channel/channel.h"
#include "core/order_list.h"
#include "core/records.h"

namespace core {

class OrderLoggerTally;

struct OrderLogMessage {
  struct Batch {
    std::string account_id;
    OrderList orders;  // may share its records with the state's
  };
  // No more batches come: what was queued before it is written, and what
  // came after it is not read.
  struct Stop {};

  std::variant<Batch, Stop> value;
};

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
    // A sender's versions did not fit the queue in front of the logger;
    // `text` is what the trader reads, `count` how many were not written.
    QueueFull,
  };
  Kind kind = Kind::WriteFailed;
  std::string text;
  std::size_t count = 0;  // KeptWritten: how many kept versions went in; QueueFull: how many not written

  friend bool operator==(const OrderLogFailure&, const OrderLogFailure&) = default;
};
using OrderLogFailureSender = quinvane::Sender<OrderLogFailure>;
using OrderLogFailureReceiver = quinvane::Receiver<OrderLogFailure>;

// The sending end of a logger's channel, the one place every caller's
// versions pass through. It hands over no version identical (as the log
// writes it, under the same account) to the last one it handed over for
// that account, order and version, so that a refresh or a reconnect does
// not queue what the log already holds; it remembers one fingerprint per
// such key. With a tally, every version sent is counted on it, so that the
// quit knows how many the logger still holds; versions past the queue's
// room are counted as lost and said on `failures`.
class OrderLogSender {
 public:
  OrderLogSender() = default;
  // Counts nothing: for tools and tests that hold the logger's end themselves.
  OrderLogSender(quinvane::Sender<OrderLogMessage> channel);
  OrderLogSender(quinvane::Sender<OrderLogMessage> channel, std::shared_ptr<OrderLoggerTally> tally,
                 OrderLogFailureSender failures = {});

  // Fails, giving the message back, once the logger has let go of its channel.
  // Sent as it is, and not remembered.
  std::expected<void, OrderLogMessage> send(OrderLogMessage message) const;
  // How many of `versions` more the logger's queue has room for (all, without
  // a tally); the rest are counted on the tally as lost.
  std::size_t admit(std::size_t versions) const;
  // Versions a back end gave up before they could be sent: counted on the tally as lost.
  void lost(std::size_t versions) const;
  // The orders not handed over already, as one Batch, as far as the queue
  // has room; returns how many were not written for want of room. A failed
  // send (the logger has ended) is ignored.
  std::size_t hand_over(std::string_view account_id, std::span<const Order> orders) const;
  std::size_t hand_over(std::string_view account_id, const OrderList& orders) const;
  bool is_closed() const { return channel_.is_closed(); }
  void reset() {
    channel_.reset();
    tally_.reset();
    failures_.reset();
    handed_.reset();
  }

 private:
  struct Handed;
  template <class List>
  std::size_t hand_over_list(std::string_view account_id, const List& orders) const;

  quinvane::Sender<OrderLogMessage> channel_;
  std::shared_ptr<OrderLoggerTally> tally_;
  OrderLogFailureSender failures_;
  // Shared by the copies of one sender.
  std::shared_ptr<Handed> handed_;
};

// Called on the logger thread after an insert returned, with the row's id and
// the order (borrowed for the call); for callers that must know what is on disk.
using OrderLogWrittenHook = std::function<void(std::int64_t row_id, const Order& order)>;

// How many order versions may wait for a logger, on its channel and in its
// queue: with the versions it keeps after failed writes (kOrderLogKeepLimit)
// and at some 1-2 KB a version, a few hundred MB at most.
inline constexpr std::size_t kOrderLogQueueLimit = 100'000;

// Hands the orders over to the sender's logger (OrderLogSender::hand_over):
// nothing for an empty list or for versions handed over already. Past the
// room the sender's queue has left, the last orders are dropped, counted on
// its tally as lost and said on its failures; returns how many.
std::size_t log_orders(const OrderLogSender& sender, std::string_view account_id, std::span<const Order> orders);
// The same for a shared list, whose records the Batch shares rather than
// copies; a template, so that a vector or {} still finds the span.
template <std::same_as<OrderList> List>
std::size_t log_orders(const OrderLogSender& sender, std::string_view account_id, const List& orders) {
  return sender.hand_over(account_id, orders);
}

// $HOME/.local/share/quinvane/orders.db; "." stands for HOME when it is unset
// or not valid UTF-8.
std::filesystem::path order_log_path();
std::filesystem::path order_log_path(const char* home);

// How many order versions a logger keeps while its writes fail.
inline constexpr std::size_t kOrderLogKeepLimit = 100'000;
// How often a logger tries its kept versions again when nothing new comes.
inline constexpr std::chrono::milliseconds kOrderLogRetryEvery{3000};

struct OrderLoggerSettings {
  // Hears of failed writes and of the end of each backlog.
  OrderLogFailureSender failures;
  // Hears of each row that went in, in order, once its batch's transaction
  // committed and before the next transaction starts.
  OrderLogWrittenHook written;
  std::size_t keep_limit = kOrderLogKeepLimit;
  std::chrono::milliseconds retry_every = kOrderLogRetryEvery;
  // The logger's count in its process's OrderLoggers: when set, the logger
  // gives up no version of its own; it writes until all went in or the
  // tally is halted, which then counts what is left. Finished at the end.
  std::shared_ptr<OrderLoggerTally> tally;
};

// Opens (creating folders and file) the database and writes every batch until
// Stop or until every sender is gone, then what it still holds, each batch in
// one transaction. Returns the start-up failure's text.
// A write that fails for want of room or of the file (disk full, I/O error,
// files made unwritable, a writer holding the file past the busy timeout)
// rolls its transaction back and keeps all of its versions and every later
// one, in order; they are written first (in one transaction) at the next
// batch, or at the next retry when nothing comes for `retry_every`. Past
// `keep_limit` the oldest kept version is dropped and counted. A version the
// database refuses (a constraint) is lost on its own and the rest of its
// batch still written. The first failure of each run goes to standard
// error and on `failures`; so does the end of a backlog.
// Without a tally, the logger's end gives the kept versions a last try and
// says on standard error how many it could not write; with one, see
// OrderLoggerSettings::tally.
// The database is shared with other connections (WAL, with its index in
// orders.db-shm), which read while it writes; another writer holds it up for
// the busy timeout (5 s) at most. The log's files are checked before each
// write, and a file that cannot be written fails that write. The logger
// keeps the file open to its end; closing writes the WAL back into it.
std::expected<void, std::string> order_logger_thread(const std::filesystem::path& path, OrderLogReceiver receiver,
                                                     OrderLoggerSettings settings = {});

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
