/*
 * Keeps a count of order versions for each logger thread and starts those threads. All counts sit
 * under one mutex shared by every tally, so the quit can wait on them and then count them at one
 * moment. Senders call sent/unsent/lost, and the logger calls begin_write, end_write, taken and
 * finish. OrderLoggers::finish waits on the condition variable that finish signals, then halts any
 * logger still running under the same lock. After that, begin_write refuses, and the unwritten
 * count cannot change.
 */
#include "core/order_loggers.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"

namespace core {

// One mutex for every tally of the process's loggers, so that the quit
// counts them all at one moment; the loggers it knows, gone once neither
// their thread nor their sender holds them (and so finished).
struct OrderLoggerTally::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::weak_ptr<OrderLoggerTally>> loggers;
  std::size_t lost = 0;
};

void OrderLoggerTally::sent(std::size_t versions) {
  std::lock_guard lock(shared_->mutex);
  sent_ += versions;
  queued_ += versions;
}

void OrderLoggerTally::unsent(std::size_t versions) {
  std::lock_guard lock(shared_->mutex);
  sent_ -= versions;
  queued_ -= versions;
}

std::size_t OrderLoggerTally::queue_room(std::size_t limit) const {
  std::lock_guard lock(shared_->mutex);
  // Room left under the limit, clamped at zero: limit 100 with 30 queued gives 70, and 120 queued
  // gives 0, never a wrapped value.
  return queued_ < limit ? limit - queued_ : 0;
}

void OrderLoggerTally::taken(std::size_t versions) {
  std::lock_guard lock(shared_->mutex);
  // Clamped so that taking more than is queued leaves 0 rather than wrapping: 3 queued and 5 taken
  // gives 0.
  queued_ -= std::min(versions, queued_);
}

void OrderLoggerTally::lost(std::size_t versions) {
  std::lock_guard lock(shared_->mutex);
  shared_->lost += versions;
}

bool OrderLoggerTally::begin_write(std::size_t versions) {
  std::lock_guard lock(shared_->mutex);
  // Checked under the shared mutex, the same lock OrderLoggers::finish holds while it sets
  // halted_, so no write can begin once the quit has counted.
  if (halted_) return false;
  writing_ = versions;
  return true;
}

void OrderLoggerTally::end_write(std::size_t settled) {
  std::lock_guard lock(shared_->mutex);
  writing_ = 0;
  settled_ += settled;
}

void OrderLoggerTally::finish() {
  {
    std::lock_guard lock(shared_->mutex);
    finished_ = true;
    writing_ = 0;
  }
  // The notify comes after the lock is released; wait_until re-checks its predicate under the
  // lock, so a wake-up cannot be missed.
  shared_->changed.notify_all();
}

OrderLoggers::OrderLoggers() : shared_(std::make_shared<OrderLoggerTally::Shared>()) {}

std::shared_ptr<OrderLoggerTally> OrderLoggers::add() {
  auto tally = std::make_shared<OrderLoggerTally>(shared_);
  std::lock_guard lock(shared_->mutex);
  // Entries whose tally has expired or finished are dropped here, so the list grows only with
  // loggers that are still live.
  std::erase_if(shared_->loggers, [](const auto& known) {
    auto logger = known.lock();
    return !logger || logger->finished_;
  });
  shared_->loggers.push_back(tally);
  return tally;
}

OrderLoggers::Left OrderLoggers::finish(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(shared_->mutex);
  const auto all_finished = [&] {
    return std::ranges::all_of(shared_->loggers, [](const auto& known) {
      auto logger = known.lock();
      return !logger || logger->finished_;
    });
  };
  // Returns when every known logger has finished or the deadline passes; either way the lock is
  // held again, so the counts below form one snapshot.
  shared_->changed.wait_until(lock, until, all_finished);
  // Lost versions are counted whatever became of their logger, finished ones included.
  Left left{.not_written = shared_->lost};
  for (const auto& known : shared_->loggers) {
    auto logger = known.lock();
    if (!logger || logger->finished_) continue;
    // Setting this under the mutex makes every later begin_write return false, so the versions
    // counted here stay unwritten.
    logger->halted_ = true;
    ++left.writing;
    // Example: with 10 sent, 4 settled and a write of 3 under way, holds is 6, being is 3 and
    // not_written gains 3. With a write of 8, being is 6 and not_written gains 0.
    std::size_t holds = logger->sent_ > logger->settled_ ? logger->sent_ - logger->settled_ : 0;
    const std::size_t being = std::min(logger->writing_, holds);
    left.being_written += being;
    holds -= being;
    left.not_written += holds;
  }
  return left;
}

void order_logger_thread_entry(std::filesystem::path path, OrderLogReceiver receiver, OrderLoggerSettings settings) {
  // Copied before settings is moved into order_logger_thread, so a start-up failure can still be
  // reported.
  const OrderLogFailureSender failures = settings.failures;
  if (auto r = order_logger_thread(path, std::move(receiver), std::move(settings)); !r) {
    write_stderr(fmt::format("[orderlog] {}\n", r.error()));
    (void)failures.send(OrderLogFailure{.kind = OrderLogFailure::Kind::Unavailable, .text = r.error()});
  }
}

std::expected<void, std::string> spawn_order_logger(std::filesystem::path path, OrderLogReceiver receiver,
                                                    OrderLogFailureSender failures,
                                                    std::shared_ptr<OrderLoggerTally> tally) {
  // std::thread throws std::system_error when it cannot start a thread; that error is turned into
  // the returned message.
  try {
    std::thread worker([path = std::move(path), receiver = std::move(receiver),
                        settings = OrderLoggerSettings{.failures = std::move(failures), .tally = tally}]() mutable {
#ifdef _WIN32
      SetThreadDescription(GetCurrentThread(), L"order-logger");
#else
      pthread_setname_np(pthread_self(), "order-logger");
#endif
      order_logger_thread_entry(std::move(path), std::move(receiver), std::move(settings));
    });
    // Detached, so nothing joins the thread; the quit follows it only through its tally.
    worker.detach();
    return {};
  } catch (const std::system_error& e) {
    // No thread will write: the quit has nothing to wait for.
    if (tally) tally->finish();
    return std::unexpected(fmt::format("Failed to spawn order-logger thread: {}", e.code().message()));
  }
}

}  // namespace core
