// order-log-child: runs the order logger on a database file and logs rows of
// the fixed sequence (testing/order_log_child/order_log_rows.h), so that a test
// can kill it at a known point and read back what it had written.
//
//   order-log-child --db PATH [--report-fd FD] [--first I] [--rows N]
//                   [--hold-after K] [--then stop|close|wait]
//                   [--file-size-limit BYTES] [--default-file-size-signal]
//                   [--lift-limit-after-failure M] [--keep-limit N]
//                   [--pause-after K] [--more-on-input M]...
//
// Report lines, each in one write() to FD (default 1):
//   "written INDEX ROWID"  after the transaction of row INDEX committed, never before;
//   "failed TEXT"          each write failure the logger sent, once the logger ended
//                          (at once for the one a --more-on-input waits for);
//   "kept-written TEXT"    each end of a backlog the logger sent, likewise;
//   "unavailable TEXT"     the logger could not start;
//   "done"                 the logger ended and everything was reported.
// --hold-after K: after reporting its K-th row the logger thread waits, with
//   its batch committed and the rest of it unreported, until standard input closes (then the program exits with 3).
// --then: after the last batch send Stop (stop), drop the sender (close), or
//   leave the logger idle and wait for standard input to close (wait).
// --lift-limit-after-failure M: after the rows, wait for the logger's first
//   write failure, raise the file size limit to the hard limit and log M rows
//   more (the sequence goes on), before --then.
// --keep-limit N: the logger keeps at most N versions while writes fail.
// --pause-after K: after reporting its K-th row the logger thread waits,
//   in its hook, until the main thread has read one byte on standard
//   input (after the rows and a lift); the main thread then waits for the
//   logger's next report and reports it at once, before any --more-on-input.
// --more-on-input M: after the rows (and a lift), wait for one byte on
//   standard input, log M rows more (the sequence goes on), then wait for the
//   logger's next report (a failure or the end of a backlog) and report it at
//   once; each time the option is given, in order, before --then.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/order_log.h"
#include "testing/order_log_child/order_log_rows.h"

namespace {

struct Options {
  std::string db;
  int report_fd = 1;
  std::int64_t first = 0;
  std::int64_t rows = 0;
  std::optional<std::int64_t> hold_after;
  std::string then = "stop";
  std::optional<std::int64_t> file_size_limit;
  bool default_file_size_signal = false;
  std::optional<std::int64_t> lift_limit_after_failure;
  std::optional<std::int64_t> keep_limit;
  std::optional<std::int64_t> pause_after;
  std::vector<std::int64_t> more_on_input;
};

std::optional<std::int64_t> number(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--default-file-size-signal") {
      o.default_file_size_signal = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const std::string_view value = argv[++i];
    if (name == "--db") {
      o.db = value;
    } else if (name == "--then" && (value == "stop" || value == "close" || value == "wait")) {
      o.then = value;
    } else if (auto n = number(value); !n) {
      return std::nullopt;
    } else if (name == "--report-fd") {
      o.report_fd = static_cast<int>(*n);
    } else if (name == "--first") {
      o.first = *n;
    } else if (name == "--rows") {
      o.rows = *n;
    } else if (name == "--hold-after") {
      o.hold_after = *n;
    } else if (name == "--file-size-limit") {
      o.file_size_limit = *n;
    } else if (name == "--lift-limit-after-failure") {
      o.lift_limit_after_failure = *n;
    } else if (name == "--keep-limit") {
      o.keep_limit = *n;
    } else if (name == "--pause-after") {
      o.pause_after = *n;
    } else if (name == "--more-on-input") {
      o.more_on_input.push_back(*n);
    } else {
      return std::nullopt;
    }
  }
  if (o.db.empty()) return std::nullopt;
  return o;
}

// One write per line, so a kill never leaves half a line in the pipe.
void report(int fd, const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(4);  // the test is gone
    done += static_cast<std::size_t>(n);
  }
}

// Waits for the test to kill this process; if the test itself is gone
// (standard input closed), ends rather than stay behind.
[[noreturn]] void wait_for_kill() {
  char c;
  while (true) {
    const ssize_t n = read(0, &c, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) _exit(3);
  }
}

// Waits for one byte from the test; ends, as above, when the test is gone.
void wait_for_input() {
  char c;
  while (true) {
    const ssize_t n = read(0, &c, 1);
    if (n == 1) return;
    if (n == 0 || errno != EINTR) _exit(3);
  }
}

std::string report_line(const core::OrderLogFailure& failure) {
  return (failure.kind == core::OrderLogFailure::Kind::KeptWritten ? "kept-written " : "failed ") + failure.text;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fputs("usage: order-log-child --db PATH [--report-fd FD] [--first I] [--rows N] [--hold-after K]\n"
               "       [--then stop|close|wait] [--file-size-limit BYTES] [--default-file-size-signal]\n"
               "       [--lift-limit-after-failure M] [--keep-limit N] [--pause-after K] [--more-on-input M]...\n",
               stderr);
    return 2;
  }
  const Options& o = *options;

  if (o.default_file_size_signal) {
    signal(SIGXFSZ, SIG_DFL);
  } else {
    core::ignore_file_size_signal();
  }
  if (o.file_size_limit) {
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(*o.file_size_limit);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      std::perror("setrlimit");
      return 2;
    }
  }

  auto [sender, receiver] = quinvane::make_channel<core::OrderLogMessage>();
  auto [failure_sender, failures] = quinvane::make_channel<core::OrderLogFailure>();
  std::int64_t reported = 0;
  std::mutex pause_mutex;
  std::condition_variable pause_ended;
  bool paused = true;
  core::OrderLogWrittenHook written = [&](std::int64_t row_id, const core::Order& order) {
    const auto index = fakes::order_log_row_index(order);
    report(o.report_fd, fmt::format("written {} {}", index ? *index : -1, row_id));
    ++reported;
    if (o.hold_after && reported == *o.hold_after) wait_for_kill();
    if (o.pause_after && reported == *o.pause_after) {
      std::unique_lock lock(pause_mutex);
      pause_ended.wait(lock, [&] { return !paused; });
    }
  };
  std::optional<std::string> unavailable;

  auto send_rows = [&](std::int64_t first, std::int64_t count) {
    std::optional<core::OrderLogMessage::Batch> batch;
    for (std::int64_t i = first; i < first + count; ++i) {
      fakes::OrderLogRow row = fakes::order_log_row(i);
      if (batch && i % fakes::kOrderLogRowsPerBatch == 0) {
        (void)sender.send(core::OrderLogMessage{std::move(*batch)});
        batch.reset();
      }
      if (!batch) batch.emplace(core::OrderLogMessage::Batch{.account_id = std::move(row.account_id)});
      batch->orders.push_back(std::move(row.order));
    }
    if (batch) (void)sender.send(core::OrderLogMessage{std::move(*batch)});
  };
  // Started once the first rows wait on its channel, so that it does not
  // go idle between their batches.
  send_rows(o.first, o.rows);
  std::thread logger([&, receiver = std::move(receiver)]() mutable {
    auto r = core::order_logger_thread(
        o.db, std::move(receiver),
        {.failures = failure_sender,
         .written = written,
         .keep_limit = o.keep_limit ? static_cast<std::size_t>(*o.keep_limit) : core::kOrderLogKeepLimit});
    if (!r) unavailable = r.error();
  });

  std::vector<core::OrderLogFailure> heard;
  if (o.lift_limit_after_failure) {
    while (true) {
      auto failure = failures.receive();
      if (!failure) break;
      heard.push_back(*failure);
      if (failure->kind == core::OrderLogFailure::Kind::WriteFailed) break;
    }
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      std::perror("setrlimit");
      return 2;
    }
    send_rows(o.first + o.rows, *o.lift_limit_after_failure);
  }

  if (o.pause_after) {
    wait_for_input();
    {
      std::lock_guard lock(pause_mutex);
      paused = false;
    }
    pause_ended.notify_all();
    if (auto failure = failures.receive()) report(o.report_fd, report_line(*failure));
  }

  std::int64_t next = o.first + o.rows + o.lift_limit_after_failure.value_or(0);
  for (const std::int64_t more : o.more_on_input) {
    wait_for_input();
    send_rows(next, more);
    next += more;
    if (auto failure = failures.receive()) report(o.report_fd, report_line(*failure));
  }

  if (o.then == "wait") wait_for_kill();
  // Stop must end the logger on its own, with this sender still alive.
  if (o.then == "stop") (void)sender.send(core::OrderLogMessage{core::OrderLogMessage::Stop{}});
  if (o.then == "close") sender.reset();
  logger.join();

  if (unavailable) report(o.report_fd, "unavailable " + *unavailable);
  while (auto failure = failures.try_receive()) heard.push_back(std::move(*failure));
  for (const auto& failure : heard) report(o.report_fd, report_line(failure));
  report(o.report_fd, "done");
  return unavailable ? 1 : 0;
}
