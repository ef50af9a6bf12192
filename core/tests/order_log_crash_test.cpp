// The order log as a crash leaves it: order-log-child logs the fixed row
// sequence, the test kills it with SIGKILL after a number of reported rows
// (or lets a file size limit stop its writes), then reads the file through
// SQLite and restarts the child on it.
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/order_log.h"
#include "testing/order_log_child/order_log_rows.h"
#include "testing/support/scratch_folder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// What the child said on its report pipe.
struct Reports {
  std::vector<std::int64_t> written;  // row indices, in the order reported
  std::map<std::int64_t, std::int64_t> row_id;  // index -> row id the insert gave
  std::vector<std::string> failed;
  std::vector<std::string> kept_written;
  std::vector<std::string> other;  // anything else (an unavailable logger, a bad line)
  bool done = false;
};

// A running order-log-child: reports on a pipe, standard input on a pipe the
// test holds (its end closing tells a held child to go), stderr to a file.
class Child {
 public:
  Child(const std::vector<std::string>& args, const fs::path& stderr_path) {
    int report[2];
    int input[2];
    if (pipe2(report, O_CLOEXEC) != 0 || pipe2(input, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2: " << errno;
      return;
    }
    std::vector<std::string> argv_text{QUINVANE_ORDER_LOG_CHILD, "--report-fd", "3"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, report[1], 3);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child starts with SIGXFSZ at its default, whatever this process does with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    const int rc = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close(report[1]);
    close(input[0]);
    report_ = report[0];
    input_ = input[1];
    if (rc != 0) {
      ADD_FAILURE() << "posix_spawn " << argv[0] << ": " << rc;
      pid_ = -1;
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait_exit();
    }
    if (report_ >= 0) close(report_);
    if (input_ >= 0) close(input_);
  }

  // Reads reports until `rows` rows were reported in all, or until the pipe
  // ends (then returns false). A child that goes silent fails the test rather
  // than hanging it.
  bool read_until(std::size_t rows) {
    while (reports.written.size() < rows) {
      if (!read_more()) return false;
    }
    return true;
  }
  // The same until `reports` hold `count` failure reports, of either kind.
  bool read_until_failures(std::size_t count) {
    while (reports.failed.size() + reports.kept_written.size() < count) {
      if (!read_more()) return false;
    }
    return true;
  }
  void read_to_end() {
    while (read_more()) {
    }
  }

  void kill_now() { ASSERT_EQ(kill(pid_, SIGKILL), 0); }
  // One byte on standard input: a child given --more-on-input goes on.
  void go_on() { ASSERT_EQ(write(input_, "+", 1), 1); }

  // The wait status, once the child has ended.
  int wait_exit() {
    if (input_ >= 0) close(std::exchange(input_, -1));
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

  Reports reports;

 private:
  bool read_more() {
    pollfd p{.fd = report_, .events = POLLIN};
    const int ready = poll(&p, 1, 120'000);
    if (ready == 0) {
      ADD_FAILURE() << "order-log-child reported nothing for two minutes";
      return false;
    }
    char buf[4096];
    const ssize_t n = read(report_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending_.find('\n')) != std::string::npos; pending_.erase(0, end + 1)) {
      take(pending_.substr(0, end));
    }
    return true;
  }
  void take(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    std::int64_t index = -1;
    std::int64_t row_id = -1;
    if (word == "written" && in >> index >> row_id) {
      reports.written.push_back(index);
      reports.row_id[index] = row_id;
    } else if (word == "failed") {
      reports.failed.push_back(line.substr(7));
    } else if (word == "kept-written") {
      reports.kept_written.push_back(line.substr(13));
    } else if (line == "done") {
      reports.done = true;
    } else {
      reports.other.push_back(line);
    }
  }

  pid_t pid_ = -1;
  int report_ = -1;
  int input_ = -1;
  std::string pending_;
};

std::string wait_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return fmt::format("status {}", status);
}

// One column read back, or the value it should hold.
using Cell = std::variant<std::monostate, std::int64_t, double, std::string>;

std::string cell_text(const Cell& c) {
  struct {
    std::string operator()(std::monostate) const { return "NULL"; }
    std::string operator()(std::int64_t v) const { return fmt::format("integer {}", v); }
    std::string operator()(double v) const { return fmt::format("real {}", v); }
    std::string operator()(const std::string& v) const { return fmt::format("text '{}'", v); }
  } visit;
  return std::visit(visit, c);
}

Cell text(const std::optional<std::string>& v) { return v ? Cell(*v) : Cell(); }
Cell real(const std::optional<double>& v) { return v ? Cell(*v) : Cell(); }

// The stored columns, in table order, as row `index` of the sequence must give them.
std::vector<std::pair<std::string, Cell>> expected_columns(std::int64_t index) {
  const fakes::OrderLogRow row = fakes::order_log_row(index);
  const core::Order& o = row.order;
  return {
      {"account_id", row.account_id},
      {"order_id", text(o.orderId)},
      {"order_chain_id", text(o.orderChainId)},
      {"version", o.version ? Cell(*o.version) : Cell()},
      {"instrument", text(o.instrument)},
      {"side", text(o.side)},
      {"order_type", text(o.type)},
      {"status", text(o.status)},
      {"final_status", o.finalStatus ? Cell(std::int64_t{*o.finalStatus ? 1 : 0}) : Cell()},
      {"quantity", real(o.quantity)},
      {"limit_price", real(o.limitPrice)},
      {"average_price", real(o.averagePrice)},
      {"filled_quantity", real(o.filledQuantity)},
      {"tif", text(o.tif)},
      {"issue_time", text(o.issueTime)},
      {"transaction_time", text(o.transactionTime)},
      {"raw_json", core::order_raw_json(o).value_or("<cannot be written>")},
  };
}

struct StoredRow {
  std::int64_t id = 0;
  std::vector<std::pair<std::string, Cell>> columns;
};

// A read-only look at the file: it leaves the -wal and -shm files as they are,
// so a restart after it still finds what the kill left.
class Reader {
 public:
  explicit Reader(const fs::path& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << path;
  }
  ~Reader() { sqlite3_close_v2(db_); }

  // The first column of the first row as plain text.
  std::string scalar(const char* sql) {
    auto rows = query(sql);
    if (rows.empty() || rows[0].columns.empty()) return "<no row>";
    const Cell& c = rows[0].columns[0].second;
    if (const auto* v = std::get_if<std::string>(&c)) return *v;
    if (const auto* v = std::get_if<std::int64_t>(&c)) return std::to_string(*v);
    return cell_text(c);
  }

  std::vector<StoredRow> orders() {
    std::string sql = "SELECT id";
    for (const auto& [name, cell] : expected_columns(0)) sql += ", " + name;
    return query((sql + " FROM orders ORDER BY id").c_str(), true);
  }

 private:
  std::vector<StoredRow> query(const char* sql, bool first_is_id = false) {
    std::vector<StoredRow> out;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    int rc = SQLITE_ERROR;  // stays so when the statement failed to prepare
    while (stmt && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      StoredRow row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        Cell cell;
        switch (sqlite3_column_type(stmt, i)) {
          case SQLITE_INTEGER: cell = std::int64_t{sqlite3_column_int64(stmt, i)}; break;
          case SQLITE_FLOAT: cell = sqlite3_column_double(stmt, i); break;
          case SQLITE_TEXT:
            cell = std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                               static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
            break;
          case SQLITE_NULL: break;
          default: cell = std::string("<blob>");
        }
        if (first_is_id && i == 0) {
          row.id = sqlite3_column_int64(stmt, 0);
        } else {
          row.columns.emplace_back(sqlite3_column_name(stmt, i), std::move(cell));
        }
      }
      out.push_back(std::move(row));
    }
    EXPECT_TRUE(stmt && rc == SQLITE_DONE) << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
    return out;
  }

  sqlite3* db_ = nullptr;
};

// Checks that the stored row is row `index` of the sequence, every column exact.
void expect_row(const StoredRow& stored, std::int64_t index) {
  const auto want = expected_columns(index);
  ASSERT_EQ(stored.columns.size(), want.size());
  for (std::size_t c = 0; c < want.size(); ++c) {
    EXPECT_EQ(stored.columns[c].second, want[c].second)
        << "row id " << stored.id << ", sequence row " << index << ", column " << want[c].first << ": stored "
        << cell_text(stored.columns[c].second) << ", want " << cell_text(want[c].second);
  }
  // raw_json is JSON that names the same order version.
  const auto* raw = std::get_if<std::string>(&stored.columns.back().second);
  ASSERT_NE(raw, nullptr);
  const auto json = nlohmann::json::parse(*raw, nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << *raw;
  const core::Order& o = fakes::order_log_row(index).order;
  EXPECT_EQ(json.value("orderId", ""), *o.orderId);
  EXPECT_EQ(json.value("version", std::int64_t{-1}), *o.version);
}

// The size of the file's pages, from its header.
std::uint64_t page_size(const fs::path& db) {
  std::ifstream in(db, std::ios::binary);
  unsigned char header[18] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  const std::uint64_t size = (std::uint64_t{header[16]} << 8) | header[17];
  return size == 1 ? 65536 : size;
}

fs::path sidecar(const fs::path& db, const char* suffix) { return fs::path(db.string() + suffix); }

std::vector<std::int64_t> indices(std::int64_t first, std::int64_t count) {
  std::vector<std::int64_t> out;
  for (std::int64_t i = first; i < first + count; ++i) out.push_back(i);
  return out;
}

class OrderLogCrashTest : public ::testing::Test {
 protected:

  std::vector<std::string> args(std::int64_t first, std::int64_t rows, const std::string& then) const {
    return {"--db", db_.string(), "--first", std::to_string(first), "--rows", std::to_string(rows), "--then", then};
  }

  // The file is sound and holds exactly the sequence rows `want`, in id order,
  // with the row ids the child reported for them.
  void expect_file(const std::vector<std::int64_t>& want, const std::map<std::int64_t, std::int64_t>& reported_ids) {
    Reader reader(db_);
    EXPECT_EQ(reader.scalar("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(reader.scalar("PRAGMA journal_mode"), "wal");
    const auto rows = reader.orders();
    ASSERT_EQ(rows.size(), want.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
      SCOPED_TRACE(fmt::format("stored row {} of {}", k + 1, rows.size()));
      expect_row(rows[k], want[k]);
      if (auto id = reported_ids.find(want[k]); id != reported_ids.end()) {
        EXPECT_EQ(rows[k].id, id->second);
      }
    }
  }

  std::string stderr_text() const {
    std::ifstream in(dir_ / "stderr.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  const fakes::ScratchFolder dir_{"order-log-crash"};
  const fs::path db_ = dir_ / "orders.db";
};

struct KillPoint {
  const char* name;
  std::int64_t rows;                       // rows the child sends
  std::optional<std::int64_t> hold_after;  // the logger waits after this many rows
  const char* then;                        // after the last batch
  std::size_t kill_after;                  // reported rows before the kill
  bool crosses_checkpoint;                 // the run must have checkpointed before the kill
  const char* restart_then;                // how the restarted child ends
};

void PrintTo(const KillPoint& point, std::ostream* out) { *out << point.name; }

// Held points know where the logger is when the signal lands; the others kill
// it while it writes, wherever it is.
const KillPoint kKillPoints[] = {
    {"IdleAfterItsLastBatch", 24, std::nullopt, "wait", 24, false, "stop"},
    {"HeldBetweenTwoBatches", 64, 16, "stop", 16, false, "close"},
    {"HeldInsideABatch", 64, 13, "stop", 13, false, "stop"},
    {"WritingPastAFewBatches", 400, std::nullopt, "stop", 203, false, "close"},
    {"WritingPastWalCheckpoints", 1200, std::nullopt, "stop", 1000, true, "stop"},
};

class OrderLogKillTest : public OrderLogCrashTest, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(OrderLogKillTest, EveryReportedRowSurvivesAndARestartAddsToTheSameFile) {
  const KillPoint& point = GetParam();
  Reports first_run;
  {
    auto a = args(0, point.rows, point.then);
    if (point.hold_after) a.insert(a.end(), {"--hold-after", std::to_string(*point.hold_after)});
    Child child(a, dir_ / "stderr.txt");
    ASSERT_TRUE(child.read_until(point.kill_after)) << stderr_text();
    child.kill_now();
    child.read_to_end();
    const int status = child.wait_exit();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << wait_text(status);
    first_run = child.reports;
  }
  EXPECT_THAT(first_run.failed, testing::IsEmpty());
  EXPECT_THAT(first_run.other, testing::IsEmpty());
  const auto reported = static_cast<std::int64_t>(first_run.written.size());
  ASSERT_EQ(first_run.written, indices(0, reported));  // in order, none twice
  if (point.hold_after) {
    EXPECT_EQ(reported, *point.hold_after);
  }

  // A held logger had the file open and left its WAL and index for SQLite
  // to recover.
  if (point.hold_after) {
    EXPECT_TRUE(fs::exists(sidecar(db_, "-wal")));
    EXPECT_TRUE(fs::exists(sidecar(db_, "-shm")));
  }
  if (point.crosses_checkpoint) {
    // Until a checkpoint copies pages back, the file holds only its first page.
    EXPECT_GT(fs::file_size(db_), page_size(db_)) << "no checkpoint ran before the kill";
  }

  // A row is reported once its whole batch is in: a held or idle logger
  // had the rest of that batch in and nothing more in flight. A writing one
  // may have committed one more batch than it lived to report, never more.
  std::int64_t stored = 0;
  {
    Reader reader(db_);
    stored = std::stoll(reader.scalar("SELECT count(*) FROM orders"));
  }
  constexpr std::int64_t kBatch = fakes::kOrderLogRowsPerBatch;
  const std::int64_t batch_end = std::min((reported + kBatch - 1) / kBatch * kBatch, point.rows);
  if (point.hold_after || std::string(point.then) == "wait") {
    EXPECT_EQ(stored, batch_end);
  } else if (reported == batch_end) {
    EXPECT_THAT(stored, testing::AnyOf(batch_end, std::min(batch_end + kBatch, point.rows)));
  } else {
    EXPECT_EQ(stored, batch_end);
  }
  expect_file(indices(0, stored), first_run.row_id);

  // The restart resends from the first unreported row, as the terminal would
  // resend what it never saw confirmed; that row replaces an earlier copy.
  constexpr std::int64_t kMore = 40;
  Child again(args(reported, kMore, point.restart_then), dir_ / "stderr.txt");
  again.read_to_end();
  const int status = again.wait_exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << wait_text(status) << "\n" << stderr_text();
  EXPECT_TRUE(again.reports.done);
  EXPECT_THAT(again.reports.failed, testing::IsEmpty());
  EXPECT_THAT(again.reports.other, testing::IsEmpty());
  ASSERT_EQ(again.reports.written, indices(reported, kMore));

  auto ids = first_run.row_id;
  for (const auto& [index, id] : again.reports.row_id) ids[index] = id;
  expect_file(indices(0, reported + kMore), ids);
  EXPECT_EQ(stderr_text(), "");
}

INSTANTIATE_TEST_SUITE_P(KilledWhen, OrderLogKillTest, ::testing::ValuesIn(kKillPoints),
                         [](const auto& info) { return std::string(info.param.name); });

struct FileSizeCase {
  const char* name;
  bool default_signal;
  std::optional<std::int64_t> keep_limit;
};

void PrintTo(const FileSizeCase& c, std::ostream* out) { *out << c.name; }

// The line the first failed write of a run gives, for sequence row `index`.
std::string kept_failure_line(std::int64_t index, const char* reason) {
  const core::Order& o = fakes::order_log_row(index).order;
  return fmt::format("[orderlog] Failed to write order {} version {}: {} (kept with the versions after it, to write again)\n",
                     *o.orderId, *o.version, reason);
}

class OrderLogFileSizeTest : public OrderLogCrashTest, public ::testing::WithParamInterface<FileSizeCase> {};

// Past a file size limit a write either kills the process (SIGXFSZ at its
// default) or fails (SIGXFSZ ignored, as the terminal's main has it).
TEST_P(OrderLogFileSizeTest, PastTheLimitTheWritesFailInsteadOfKillingTheProcess) {
  constexpr std::int64_t kRows = 64;
  auto a = args(0, kRows, "stop");
  a.insert(a.end(), {"--file-size-limit", std::to_string(128 * 1024)});
  if (GetParam().default_signal) a.push_back("--default-file-size-signal");
  if (GetParam().keep_limit) a.insert(a.end(), {"--keep-limit", std::to_string(*GetParam().keep_limit)});
  Child child(a, dir_ / "stderr.txt");
  child.read_to_end();
  const int status = child.wait_exit();
  const Reports& reports = child.reports;

  // Rows went in before the limit, and the limit was reached.
  ASSERT_FALSE(reports.written.empty()) << stderr_text();
  ASSERT_LT(static_cast<std::int64_t>(reports.written.size()), kRows);
  // Nothing is written past the first failure: what follows waits behind it.
  const auto written = static_cast<std::int64_t>(reports.written.size());
  EXPECT_EQ(reports.written, indices(0, written));

  if (GetParam().default_signal) {
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << wait_text(status);
    EXPECT_FALSE(reports.done);
    std::int64_t stored = 0;
    {
      Reader reader(db_);
      stored = std::stoll(reader.scalar("SELECT count(*) FROM orders"));
    }
    EXPECT_EQ(stored, written);
    expect_file(indices(0, stored), reports.row_id);
    return;
  }

  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << wait_text(status) << "\n" << stderr_text();
  EXPECT_TRUE(reports.done);
  EXPECT_THAT(reports.other, testing::IsEmpty());
  // One report for the whole run of failures, and none of a recovery.
  EXPECT_EQ(reports.failed, std::vector<std::string>{"disk I/O error"});
  EXPECT_THAT(reports.kept_written, testing::IsEmpty());
  // Every row not written is kept to the end, but for those past the keep
  // limit, and the count of both is said.
  const std::int64_t unwritten = kRows - written;
  const std::int64_t kept = GetParam().keep_limit ? std::min(*GetParam().keep_limit, unwritten) : unwritten;
  std::string want_stderr = kept_failure_line(written, "disk I/O error");
  if (kept < unwritten) {
    want_stderr += fmt::format("[orderlog] More than {} order versions kept: dropping the oldest\n", kept);
    want_stderr += fmt::format(
        "[orderlog] {} kept order versions were not written: disk I/O error; dropped the {} oldest past the limit "
        "of {}\n",
        kept, unwritten - kept, kept);
  } else {
    want_stderr += fmt::format("[orderlog] {} kept order versions were not written: disk I/O error\n", kept);
  }
  EXPECT_EQ(stderr_text(), want_stderr);
  expect_file(reports.written, reports.row_id);
}

INSTANTIATE_TEST_SUITE_P(Signal, OrderLogFileSizeTest,
                         ::testing::Values(FileSizeCase{"ignored", false, std::nullopt},
                                           FileSizeCase{"ignored_past_the_keep_limit", false, 4},
                                           FileSizeCase{"at_its_default", true, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// Writes that failed for want of room are written, before newer ones, once
// there is room again: the log loses nothing.
TEST_F(OrderLogCrashTest, KeptVersionsAreWrittenInOrderOnceTheLimitIsLifted) {
  constexpr std::int64_t kRows = 64;
  constexpr std::int64_t kMore = 16;
  auto a = args(0, kRows, "stop");
  a.insert(a.end(), {"--file-size-limit", std::to_string(128 * 1024), "--lift-limit-after-failure",
                     std::to_string(kMore)});
  Child child(a, dir_ / "stderr.txt");
  child.read_to_end();
  const int status = child.wait_exit();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << wait_text(status) << "\n" << stderr_text();
  const Reports& reports = child.reports;
  EXPECT_TRUE(reports.done);
  EXPECT_THAT(reports.other, testing::IsEmpty());
  // Every row, once, in sequence order.
  ASSERT_EQ(reports.written, indices(0, kRows + kMore)) << stderr_text();
  EXPECT_EQ(reports.failed, std::vector<std::string>{"disk I/O error"});
  ASSERT_EQ(reports.kept_written.size(), 1u);
  std::int64_t kept = -1;
  ASSERT_EQ(std::sscanf(reports.kept_written[0].c_str(), "Wrote %" SCNd64 " kept order versions after failed writes",
                        &kept),
            1)
      << reports.kept_written[0];
  // The row whose write failed first, as its line names it.
  const std::string err = stderr_text();
  std::int64_t first_failed = 0;
  while (first_failed < kRows && !err.starts_with(kept_failure_line(first_failed, "disk I/O error"))) ++first_failed;
  ASSERT_LT(first_failed, kRows) << err;
  // Kept: that row and the rest of the first run's batches the logger took
  // before the lift, whole batches from there on.
  EXPECT_GE(kept, 1);
  EXPECT_LE(first_failed + kept, kRows);
  EXPECT_EQ((first_failed + kept) % fakes::kOrderLogRowsPerBatch, 0);
  EXPECT_EQ(err, kept_failure_line(first_failed, "disk I/O error") +
                     fmt::format("[orderlog] Wrote {} kept order versions after failed writes\n", kept));
  expect_file(indices(0, kRows + kMore), reports.row_id);
}

// Waits (bounded, so a fault fails instead of hanging) for a condition.
template <class F>
bool eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// Sets or clears a file's immutable attribute; the errno of a failure, else 0.
int set_immutable(const fs::path& path, bool on) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  int flags = 0;
  int err = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    err = errno;
  } else {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) err = errno;
  }
  close(fd);
  return err;
}

// Files made immutable, writable again at `lift` or when the object goes, so
// that the scratch folder can be removed.
class Unwritable {
 public:
  Unwritable() = default;
  Unwritable(const Unwritable&) = delete;
  Unwritable& operator=(const Unwritable&) = delete;
  ~Unwritable() { lift(); }

  // None when done, else why not.
  std::optional<std::string> add(const fs::path& path) {
    if (const int err = set_immutable(path, true); err != 0) {
      return fmt::format("{}: {}", path.string(), std::strerror(err));
    }
    paths_.push_back(path);
    return std::nullopt;
  }
  void lift() {
    for (const auto& path : paths_) EXPECT_EQ(set_immutable(path, false), 0) << path;
    paths_.clear();
  }

 private:
  std::vector<fs::path> paths_;
};

// Why a file in `folder` cannot be made unwritable under a writer, or none:
// the attribute must take, and then refuse a write through a descriptor
// opened before (tmpfs takes the attribute and still writes).
std::optional<std::string> cannot_make_unwritable(const fs::path& folder) {
  const fs::path probe = folder / "immutable-probe";
  const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fmt::format("cannot create {}: {}", probe.string(), std::strerror(errno));
  std::optional<std::string> why;
  {
    Unwritable unwritable;
    why = unwritable.add(probe);
    if (!why && write(fd, "x", 1) == 1) why = "the file system of the temporary folder writes to an immutable file";
  }
  close(fd);
  std::error_code ignored;
  fs::remove(probe, ignored);
  if (why) return "cannot make a file unwritable here: " + *why;
  return std::nullopt;
}

struct UnwritableCase {
  const char* name;
  // Made unwritable with the logger inside its writes (a batch taken in and
  // not yet written); else while it waits for the next batch.
  bool inside_a_batch;
  bool writable_again;  // the files are made writable again before the Stop
  std::optional<std::int64_t> keep_limit;
  const char* reason;  // the database's, for the failed writes
};

void PrintTo(const UnwritableCase& c, std::ostream* out) { *out << c.name; }

class OrderLogUnwritableTest : public OrderLogCrashTest, public ::testing::WithParamInterface<UnwritableCase> {};

// The log's files turn unwritable under a running logger, as immutable files
// leave them: the writes fail and are said, the versions are kept as on a
// full disk, and the process lives on.
TEST_P(OrderLogUnwritableTest, WritesFailAndVersionsAreKeptInsteadOfABusError) {
  if (auto why = cannot_make_unwritable(dir_.path())) GTEST_SKIP() << *why;
  const UnwritableCase& c = GetParam();
  // Whole batches, so that the failure is heard after the rest of its batch
  // was taken up: none of it goes in after the files are writable again.
  constexpr std::int64_t kBatch = fakes::kOrderLogRowsPerBatch;
  constexpr std::int64_t kRows = 3 * kBatch;
  // Inside a batch: paused on the second batch's last row, with the third
  // taken in; its transaction is the write that fails.
  const std::int64_t written_before = c.inside_a_batch ? kRows - kBatch : kRows;
  const std::int64_t unwritten = kBatch;
  auto a = args(0, kRows, "stop");
  if (c.inside_a_batch) {
    a.insert(a.end(), {"--pause-after", std::to_string(written_before)});
  } else {
    a.insert(a.end(), {"--more-on-input", std::to_string(kBatch)});
  }
  if (c.writable_again) a.insert(a.end(), {"--more-on-input", std::to_string(kBatch)});
  if (c.keep_limit) a.insert(a.end(), {"--keep-limit", std::to_string(*c.keep_limit)});
  Child child(a, dir_ / "stderr.txt");
  ASSERT_TRUE(child.read_until(static_cast<std::size_t>(written_before))) << stderr_text();

  Unwritable unwritable;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path file = sidecar(db_, suffix);
    if (!fs::exists(file)) continue;
    if (auto failed = unwritable.add(file)) FAIL() << *failed;
  }
  child.go_on();
  ASSERT_TRUE(child.read_until_failures(1)) << stderr_text();
  if (c.writable_again) {
    unwritable.lift();
    child.go_on();
  }
  child.read_to_end();
  const int status = child.wait_exit();
  unwritable.lift();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << wait_text(status) << "\n" << stderr_text();
  const Reports& reports = child.reports;
  EXPECT_TRUE(reports.done);
  EXPECT_THAT(reports.other, testing::IsEmpty());
  EXPECT_EQ(reports.failed, std::vector<std::string>{c.reason});

  const std::int64_t kept = std::min(c.keep_limit.value_or(unwritten), unwritten);
  const std::int64_t dropped = unwritten - kept;
  const std::string dropped_text =
      dropped > 0 ? fmt::format("; dropped the {} oldest past the limit of {}", dropped, kept) : "";
  const std::string versions = fmt::format("{} kept order version{}", kept, kept == 1 ? "" : "s");
  std::string want_stderr = kept_failure_line(written_before, c.reason);
  if (dropped > 0) {
    want_stderr += fmt::format("[orderlog] More than {} order version{} kept: dropping the oldest\n", kept,
                               kept == 1 ? "" : "s");
  }
  auto want_written = indices(0, written_before);
  if (c.writable_again) {
    // The newest kept versions go in first, then the rows that came after.
    const std::int64_t end = written_before + unwritten + kBatch;
    for (std::int64_t i = written_before + dropped; i < end; ++i) want_written.push_back(i);
    const std::string text = fmt::format("Wrote {} after failed writes{}", versions, dropped_text);
    EXPECT_EQ(reports.kept_written, std::vector<std::string>{text});
    want_stderr += "[orderlog] " + text + "\n";
  } else {
    EXPECT_THAT(reports.kept_written, testing::IsEmpty());
    want_stderr += fmt::format("[orderlog] {} {} not written: {}{}\n", versions, kept == 1 ? "was" : "were",
                               c.reason, dropped_text);
  }
  EXPECT_EQ(reports.written, want_written);
  EXPECT_EQ(stderr_text(), want_stderr);
  expect_file(want_written, reports.row_id);
}

// The files are checked before each write, the database first.
constexpr const char* kUnwritable = "orders.db is not writable: Operation not permitted";

INSTANTIATE_TEST_SUITE_P(
    Files, OrderLogUnwritableTest,
    ::testing::Values(UnwritableCase{"inside_a_batch_to_the_end", true, false, std::nullopt, kUnwritable},
                      UnwritableCase{"inside_a_batch_to_the_end_keeping_one", true, false, 1, kUnwritable},
                      UnwritableCase{"inside_a_batch_then_writable", true, true, std::nullopt, kUnwritable},
                      UnwritableCase{"inside_a_batch_then_writable_keeping_one", true, true, 1, kUnwritable},
                      UnwritableCase{"between_batches_to_the_end", false, false, std::nullopt, kUnwritable},
                      UnwritableCase{"between_batches_then_writable_keeping_one", false, true, 1, kUnwritable}),
    [](const auto& info) { return std::string(info.param.name); });

// Whether a reader in this process can count the rows now, without waiting.
std::optional<std::int64_t> count_rows_now(const fs::path& db) {
  sqlite3* conn = nullptr;
  std::optional<std::int64_t> rows;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn, "SELECT count(*) FROM orders", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      rows = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close_v2(conn);
  return rows;
}

// An idle terminal (a logger with no orders to write, its file open) on the
// same file as a reader and a second terminal: the reader counts the rows
// while the idle one holds the file, and the second writes all its versions.
TEST_F(OrderLogCrashTest, AnIdleLoggerSharesTheFileWithAReaderAndASecondLogger) {
  Child idle(args(0, 0, "wait"), dir_ / "idle-stderr.txt");
  // Once the idle logger made the table, a reader reads beside it.
  ASSERT_TRUE(eventually([&] { return count_rows_now(db_) == 0; })) << "a reader could not read beside an idle logger";
  constexpr std::int64_t kRows = 10;
  Child second(args(0, kRows, "stop"), dir_ / "stderr.txt");
  second.read_to_end();
  const int status = second.wait_exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << wait_text(status) << "\n" << stderr_text();
  EXPECT_TRUE(second.reports.done);
  EXPECT_THAT(second.reports.failed, testing::IsEmpty());
  EXPECT_EQ(second.reports.written, indices(0, kRows));
  EXPECT_EQ(stderr_text(), "");
  EXPECT_EQ(count_rows_now(db_), kRows);  // the idle logger still holds the file
  expect_file(indices(0, kRows), second.reports.row_id);
}

// A sqlite3 shell left open on the file, idle after a read, while versions come.
TEST_F(OrderLogCrashTest, AnIdleSqliteShellOnTheFileHoldsNoWriteUp) {
  if (!fs::exists("/usr/bin/sqlite3")) GTEST_SKIP() << "no sqlite3 shell";
  {
    Child first(args(0, 1, "stop"), dir_ / "stderr.txt");  // makes the file
    first.read_to_end();
    ASSERT_EQ(first.wait_exit(), 0);
  }
  int input[2];
  int output[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  std::string shell = "/usr/bin/sqlite3";
  std::string file = db_.string();
  char* argv[] = {shell.data(), file.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(input[0]);
  close(output[1]);
  // The shell reads once and then idles with the file open.
  const std::string query = "SELECT count(*) FROM orders;\n";
  ASSERT_EQ(write(input[1], query.data(), query.size()), static_cast<ssize_t>(query.size()));
  char answer[64] = {};
  pollfd p{.fd = output[0], .events = POLLIN};
  ASSERT_EQ(poll(&p, 1, 20'000), 1);
  ASSERT_GT(read(output[0], answer, sizeof answer - 1), 0);
  EXPECT_EQ(std::string(answer), "1\n");

  constexpr std::int64_t kRows = 10;
  Child logger(args(1, kRows, "stop"), dir_ / "stderr.txt");
  logger.read_to_end();
  const int status = logger.wait_exit();
  close(input[1]);  // the shell ends at the end of its input
  int shell_status = 0;
  waitpid(pid, &shell_status, 0);
  close(output[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << wait_text(status) << "\n" << stderr_text();
  EXPECT_THAT(logger.reports.failed, testing::IsEmpty());
  EXPECT_EQ(logger.reports.written, indices(1, kRows));
  EXPECT_EQ(stderr_text(), "");
  Reader reader(db_);
  EXPECT_EQ(reader.scalar("SELECT count(*) FROM orders"), std::to_string(kRows + 1));
}

}  // namespace
