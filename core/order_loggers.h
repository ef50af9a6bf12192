// The order loggers of a process, as the quit must see them whole: each
// logger's count of the versions handed to it and of those it settled, and
// the threads they run on.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "core/order_log.h"

namespace core {

class OrderLoggers;

// One logger's count. The front end's sends add to it (through the logger's
// OrderLogSender), the logger's writes settle it, and the quit halts it.
// Any thread may use it.
class OrderLoggerTally {
 public:
  // What the tallies of one OrderLoggers share.
  struct Shared;
  explicit OrderLoggerTally(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // The sending side: versions put on the logger's channel, and taken back
  // when the send failed.
  void sent(std::size_t versions);
  void unsent(std::size_t versions);
  // Versions given up before any logger took them (a bound, a hand-over cut
  // short): the quit counts them among those not written, whatever became of
  // this logger.
  void lost(std::size_t versions);
  // How many more versions fit in the queue in front of the logger, of `limit`.
  std::size_t queue_room(std::size_t limit) const;

  // The logger's side. False once halted: the logger must then write
  // nothing more. Otherwise a write of `versions` (one transaction) is under
  // way until end_write; `settled` of them went in or were refused (and then
  // said on their own).
  bool begin_write(std::size_t versions = 1);
  void end_write(std::size_t settled);
  // A batch left the queue: written, or kept to be written again.
  void taken(std::size_t versions);
  // The logger has ended and writes nothing more.
  void finish();

 private:
  friend class OrderLoggers;
  std::shared_ptr<Shared> shared_;
  std::size_t sent_ = 0;
  std::size_t settled_ = 0;
  std::size_t queued_ = 0;  // sent and not yet taken from the queue
  std::size_t writing_ = 0;  // versions of the write under way
  bool finished_ = false;
  bool halted_ = false;
};

// Knows every logger the process started and what each still holds.
class OrderLoggers {
 public:
  OrderLoggers();

  // The tally of a logger about to start; from now on `finish` waits for it.
  std::shared_ptr<OrderLoggerTally> add();

  struct Left {
    std::size_t writing = 0;        // loggers that had not finished
    std::size_t not_written = 0;    // versions they hold, the writes under way aside
    std::size_t being_written = 0;  // versions of writes under way: they may still go in
  };
  // Waits until every logger has finished or `until` has passed; then halts
  // the others (none begins a write after it, so the count stays true) and
  // counts what they leave.
  Left finish(std::chrono::steady_clock::time_point until);

 private:
  std::shared_ptr<OrderLoggerTally::Shared> shared_;
};

// Thread body: `order_logger_thread`; a start-up failure goes to standard
// error and, as Unavailable, on the settings' failures.
void order_logger_thread_entry(std::filesystem::path path, OrderLogReceiver receiver,
                               OrderLoggerSettings settings = {});

// Starts a detached thread named "order-logger" running
// `order_logger_thread_entry` with `failures` and `tally`.
// Failure: "Failed to spawn order-logger thread: {}".
std::expected<void, std::string> spawn_order_logger(std::filesystem::path path, OrderLogReceiver receiver,
                                                    OrderLogFailureSender failures = {},
                                                    std::shared_ptr<OrderLoggerTally> tally = {});

}  // namespace core
