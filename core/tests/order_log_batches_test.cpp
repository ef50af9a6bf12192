// The order log under a day's load: batches written as transactions, lists
// handed over again (a refresh, a reconnect) queued only for what is new, and
// a drop past the queue's bound said by the sender for every caller.
#include "core/order_log.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/order_loggers.h"
#include "testing/support/capture_stderr.h"
#include "testing/support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using core::Order;
using core::OrderLogFailure;
using core::OrderLogMessage;

// A reader of orders.db, beside the logger's connection.
class Reader {
 public:
  explicit Reader(const fs::path& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << path;
  }
  ~Reader() { sqlite3_close_v2(db_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  std::string scalar(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string out = "<no row>";
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    if (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      out = text ? text : "NULL";
    }
    sqlite3_finalize(stmt);
    return out;
  }
  std::int64_t count() { return std::stoll(scalar("SELECT count(*) FROM orders")); }

 private:
  sqlite3* db_ = nullptr;
};

// Another writer on the file.
class Writer {
 public:
  explicit Writer(const fs::path& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK) << path; }
  ~Writer() { sqlite3_close_v2(db_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  std::string exec(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? "" : sqlite3_errmsg(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

// A version of a day's order: `n` orders a day, each with a few versions.
Order day_version(std::size_t order, std::int64_t version) {
  return Order{
      .account = "ACC-1",
      .orderId = fmt::format("D{}", order),
      .version = version,
      .type = "LIMIT",
      .instrument = order % 2 ? "AAPL" : "MSFT",
      .status = version == 5 ? "COMPLETED" : "WORKING",
      .finalStatus = version == 5,
      .side = order % 3 ? "BUY" : "SELL",
      .tif = "DAY",
      .issueTime = "2026-12-15T14:30:00Z",
      .transactionTime = fmt::format("2026-12-15T14:{:02}:00Z", version),
      .quantity = 100.0,
      .limitPrice = 189.0 + static_cast<double>(order % 100) * 0.01,
      .filledQuantity = version == 5 ? 100.0 : 0.0,
  };
}

// The connect's list of a day: 7,000 orders of 5 versions, fresh records
// each time, as each fetch makes them.
core::OrderList day_list() {
  std::vector<Order> orders;
  orders.reserve(35'000);
  for (std::size_t o = 0; o < 7'000; ++o) {
    for (std::int64_t v = 1; v <= 5; ++v) orders.push_back(day_version(o, v));
  }
  return core::OrderList(std::move(orders));
}

Order plain(std::string id, std::int64_t version) { return Order{.orderId = std::move(id), .version = version}; }

// Waits (bounded, so a fault fails instead of hanging) for a condition.
template <class F>
bool eventually(F condition, std::chrono::seconds within = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!condition() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

std::vector<OrderLogFailure> all_of(core::OrderLogFailureReceiver& failures) {
  std::vector<OrderLogFailure> out;
  while (auto f = failures.try_receive()) out.push_back(std::move(*f));
  return out;
}

// A counted logger as the terminal runs one: its sender, with the tally and
// the failure channel, and the thread, started when the test says.
class CountedLogger {
 public:
  explicit CountedLogger(fs::path path) : path_(std::move(path)) {
    auto [channel, receiver] = quinvane::make_channel<OrderLogMessage>();
    auto [failure_sender, failures] = quinvane::make_channel<OrderLogFailure>();
    receiver_ = std::move(receiver);
    failure_sender_ = failure_sender;
    failures_.emplace(std::move(failures));
    sender_ = core::OrderLogSender(std::move(channel), tally_, failure_sender);
  }
  ~CountedLogger() {
    sender_.reset();
    if (thread_.joinable()) thread_.join();
  }

  // Hears each row the logger wrote, on its thread.
  void start(core::OrderLogWrittenHook written = {}) {
    thread_ = std::thread([this, written = std::move(written), receiver = std::move(*receiver_)]() mutable {
      ended_ = core::order_logger_thread(path_, std::move(receiver),
                                         {.failures = failure_sender_, .written = std::move(written), .tally = tally_});
    });
  }
  // Stop, then waits for the logger's end; what the quit would then count.
  core::OrderLoggers::Left stop() {
    (void)sender_.send(OrderLogMessage{OrderLogMessage::Stop{}});
    sender_.reset();
    if (thread_.joinable()) thread_.join();
    EXPECT_TRUE(ended_) << ended_.error();
    return loggers_.finish(std::chrono::steady_clock::now());
  }

  const core::OrderLogSender& sender() const { return sender_; }
  core::OrderLoggerTally& tally() { return *tally_; }
  core::OrderLogFailureReceiver& failures() { return *failures_; }

 private:
  fs::path path_;
  core::OrderLoggers loggers_;
  std::shared_ptr<core::OrderLoggerTally> tally_ = loggers_.add();
  std::optional<core::OrderLogReceiver> receiver_;
  core::OrderLogFailureSender failure_sender_;
  std::optional<core::OrderLogFailureReceiver> failures_;
  core::OrderLogSender sender_;
  std::expected<void, std::string> ended_;
  std::thread thread_;
};

class OrderLogBatchesTest : public ::testing::Test {
 protected:
  const fakes::ScratchFolder dir_{"order-log-batches"};
  const fs::path path_ = dir_ / "orders.db";
};

// More versions than the queue holds go through one logger, a thousand a
// batch, each batch in one transaction: none is lost, and each row is heard
// only once its whole batch is in the file.
TEST_F(OrderLogBatchesTest, MoreThanTheQueueHoldsGoesInBatchByBatchAndNoneIsLost) {
  constexpr std::size_t kBatch = 1'000;
  constexpr std::size_t kVersions = core::kOrderLogQueueLimit + 20 * kBatch;
  CountedLogger logger(path_);
  std::size_t heard = 0;
  std::vector<std::string> seen_early;  // a batch's first row heard before the batch was whole
  std::optional<Reader> reader;
  logger.start([&](std::int64_t, const Order&) {
    if (heard++ % kBatch != 0) return;
    if (!reader) reader.emplace(path_);
    const std::int64_t in_file = reader->count();
    if (in_file < static_cast<std::int64_t>(heard - 1 + kBatch)) {
      seen_early.push_back(fmt::format("row {} heard with {} in the file", heard, in_file));
    }
  });
  std::size_t not_written = 0;
  for (std::size_t first = 0; first < kVersions; first += kBatch) {
    // The terminal sends as its events come; here no faster than the logger
    // takes them, so that every version has room.
    ASSERT_TRUE(eventually([&] { return logger.tally().queue_room(core::kOrderLogQueueLimit) >= kBatch; }))
        << "the logger took nothing in since version " << first;
    std::vector<Order> batch;
    for (std::size_t i = first; i < first + kBatch; ++i) batch.push_back(plain(std::to_string(i), 1));
    not_written += core::log_orders(logger.sender(), "A", batch);
  }
  const auto left = logger.stop();
  reader.reset();
  EXPECT_EQ(not_written, 0u);
  EXPECT_EQ(left.not_written, 0u);
  EXPECT_EQ(heard, kVersions);
  EXPECT_THAT(seen_early, testing::IsEmpty());
  Reader file(path_);
  EXPECT_EQ(file.count(), static_cast<std::int64_t>(kVersions));
  EXPECT_EQ(file.scalar("SELECT count(DISTINCT order_id) FROM orders"), std::to_string(kVersions));
  EXPECT_THAT(all_of(logger.failures()), testing::IsEmpty());
}

// The connect's list of a day, then the same list three more times, as
// three `r` fetch it: the log holds it once, nothing is said lost, and a
// version that changed afterwards still goes in.
TEST_F(OrderLogBatchesTest, ADayHandedOverFourTimesIsQueuedOnceAndAChangeStillGoes) {
  CountedLogger logger(path_);
  std::vector<std::string> heard;
  std::size_t not_written = 0;
  // The logger starts after the hand-overs, so that all of them wait in
  // its queue at once.
  for (int fetch = 0; fetch < 4; ++fetch) not_written += core::log_orders(logger.sender(), "ACC-1", day_list());
  logger.start([&](std::int64_t, const Order& o) { heard.push_back(*o.orderId + "/" + std::to_string(*o.version)); });
  Order changed = day_version(42, 5);
  changed.status = "CANCELED";
  std::vector<Order> refresh{day_version(41, 5), changed, day_version(43, 5)};
  not_written += core::log_orders(logger.sender(), "ACC-1", refresh);
  const auto left = logger.stop();

  EXPECT_EQ(not_written, 0u);
  EXPECT_EQ(left.not_written, 0u);
  EXPECT_EQ(left.being_written, 0u);
  EXPECT_THAT(all_of(logger.failures()), testing::IsEmpty());
  ASSERT_EQ(heard.size(), 35'001u);
  EXPECT_EQ(heard.front(), "D0/1");
  EXPECT_EQ(heard[35'000], "D42/5");
  Reader file(path_);
  EXPECT_EQ(file.count(), 35'000);
  EXPECT_EQ(file.scalar("SELECT count(*) FROM (SELECT DISTINCT order_id, version FROM orders)"), "35000");
  EXPECT_EQ(file.scalar("SELECT status FROM orders WHERE order_id = 'D42' AND version = 5"), "CANCELED");
  EXPECT_EQ(file.scalar("SELECT status FROM orders WHERE order_id = 'D41' AND version = 5"), "COMPLETED");
}

// What a sender hands over of a list, after it has handed over `first`.
TEST(OrderLogSender, HandsOverOnlyVersionsTheLogDoesNotHoldYet) {
  const Order base = day_version(1, 2);
  const auto with = [&](auto change) {
    Order o = base;
    change(o);
    return o;
  };
  struct Case {
    const char* name;
    std::string account;
    Order first;
    Order again;
    bool sent;
  };
  const Order no_id = with([](Order& o) { o.orderId.reset(); });
  const Case cases[] = {
      {"the same version", "ACC-1", base, base, false},
      {"the same, a field the log leaves out changed", "ACC-1", base, with([](Order& o) { o.modifiedTime = 17; }),
       false},
      {"the status changed", "ACC-1", base, with([](Order& o) { o.status = "CANCELED"; }), true},
      {"a fill", "ACC-1", base, with([](Order& o) { o.filledQuantity = 50.0; }), true},
      {"the next version", "ACC-1", base, with([](Order& o) { o.version = 3; }), true},
      {"another account", "ACC-2", base, base, true},
      // Nothing tells two such versions apart.
      {"the same without an id", "ACC-1", no_id, no_id, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [channel, receiver] = quinvane::make_channel<OrderLogMessage>();
    const core::OrderLogSender sender(std::move(channel));
    core::log_orders(sender, "ACC-1", std::vector<Order>{c.first});
    ASSERT_TRUE(receiver.try_receive());
    core::log_orders(sender, c.account, std::vector<Order>{c.again});
    auto next = receiver.try_receive();
    EXPECT_EQ(next.has_value(), c.sent);
    if (next) {
      const auto& batch = std::get<OrderLogMessage::Batch>(next->value);
      EXPECT_EQ(batch.account_id, c.account);
      EXPECT_EQ(batch.orders, std::vector<Order>{c.again});
    }
  }
}

// Of a list, only what is new goes, in the list's order; the same record
// again (a stream's list shares the state's) goes no more than a copy.
TEST(OrderLogSender, OfAListOnlyTheNewVersionsGoInOrder) {
  auto [channel, receiver] = quinvane::make_channel<OrderLogMessage>();
  const core::OrderLogSender sender(std::move(channel));
  core::OrderList list{plain("a", 1), plain("b", 1), plain("c", 1)};
  core::log_orders(sender, "A", list);
  ASSERT_TRUE(receiver.try_receive());
  core::OrderList next = list;
  next.replace(1, plain("b", 2));
  next.push_back(plain("d", 1));
  core::log_orders(sender, "A", next);
  core::log_orders(sender, "A", next);
  auto message = receiver.try_receive();
  ASSERT_TRUE(message);
  EXPECT_EQ(std::get<OrderLogMessage::Batch>(message->value).orders,
            (std::vector<Order>{plain("b", 2), plain("d", 1)}));
  EXPECT_FALSE(receiver.try_receive());
}

// Versions that did not fit are not taken as handed over: the next list
// brings them again, and they go once there is room.
TEST(OrderLogSender, VersionsDroppedForWantOfRoomGoWithTheNextList) {
  core::OrderLoggers loggers;
  auto tally = loggers.add();
  auto [channel, receiver] = quinvane::make_channel<OrderLogMessage>();
  const core::OrderLogSender sender(std::move(channel), tally);
  tally->sent(core::kOrderLogQueueLimit - 1);  // what earlier lists left waiting
  const std::vector<Order> list{plain("a", 1), plain("b", 1), plain("c", 1)};
  EXPECT_EQ(core::log_orders(sender, "A", list), 2u);
  tally->taken(core::kOrderLogQueueLimit - 1);
  EXPECT_EQ(core::log_orders(sender, "A", list), 0u);
  std::vector<Order> sent;
  while (auto m = receiver.try_receive()) {
    for (const Order& o : std::get<OrderLogMessage::Batch>(m->value).orders) sent.push_back(o);
  }
  EXPECT_EQ(sent, list);
}

// Whichever caller hands versions over past the queue's bound, the sender
// says the drop once, in the trader's words, on the logger's failures.
TEST(OrderLogSender, ADropPastTheQueueIsSaidOnceWhicheverCallerSent) {
  struct Case {
    const char* name;
    std::function<std::size_t(const core::OrderLogSender&, std::vector<Order>)> send;
  };
  const Case cases[] = {
      {"a stream's or the connect's list",
       [](const core::OrderLogSender& s, std::vector<Order> o) {
         return core::log_orders(s, "A", core::OrderList(std::move(o)));
       }},
      {"a refresh's list", [](const core::OrderLogSender& s, std::vector<Order> o) { return core::log_orders(s, "A", o); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::OrderLoggers loggers;
    auto tally = loggers.add();
    auto [channel, receiver] = quinvane::make_channel<OrderLogMessage>();
    auto [failure_sender, failures] = quinvane::make_channel<OrderLogFailure>();
    const core::OrderLogSender sender(std::move(channel), tally, failure_sender);
    std::vector<Order> waiting;
    for (std::size_t i = 0; i + 1 < core::kOrderLogQueueLimit; ++i) waiting.push_back(plain(std::to_string(i), 1));
    EXPECT_EQ(c.send(sender, std::move(waiting)), 0u);
    EXPECT_FALSE(failures.try_receive()) << "one short of the bound";
    EXPECT_EQ(c.send(sender, {plain("x", 1), plain("y", 1), plain("z", 1)}), 2u);
    EXPECT_EQ(all_of(failures),
              (std::vector<OrderLogFailure>{{.kind = OrderLogFailure::Kind::QueueFull,
                                             .text = "Order log full: 2 order versions not written (100000 wait already)",
                                             .count = 2}}));
    // The queue's 100,000 and the 2 dropped.
    EXPECT_EQ(loggers.finish(std::chrono::steady_clock::now()).not_written, core::kOrderLogQueueLimit + 2);
  }
}

// A refusal inside a batch loses that version alone, however the database
// refuses it: the rest of its batch goes in, each row heard once its batch
// is whole in the file.
TEST_F(OrderLogBatchesTest, ARowTheDatabaseRefusesMidBatchIsLostAloneAndTheBatchStillCommits) {
  for (const char* raise : {"ABORT", "FAIL", "ROLLBACK"}) {
    SCOPED_TRACE(raise);
    const fs::path path = dir_ / fmt::format("refused-{}.db", raise);
    {
      auto [sender, receiver] = quinvane::make_channel<OrderLogMessage>();
      sender.reset();
      ASSERT_TRUE(core::order_logger_thread(path, std::move(receiver)));  // creates the table
      Writer w(path);
      ASSERT_EQ(w.exec(fmt::format("CREATE TRIGGER refuse BEFORE INSERT ON orders WHEN NEW.order_id = 'bad' "
                                   "BEGIN SELECT RAISE({}, 'refused'); END;",
                                   raise)
                           .c_str()),
                "");
    }
    auto [failure_sender, failures] = quinvane::make_channel<OrderLogFailure>();
    std::vector<std::string> heard;
    std::optional<Reader> reader;
    const std::string err = fakes::capture_stderr([&] {
      auto [sender, receiver] = quinvane::make_channel<OrderLogMessage>();
      ASSERT_TRUE(sender.send(OrderLogMessage{OrderLogMessage::Batch{
          "A", {plain("a", 1), plain("b", 1), plain("bad", 1), plain("c", 1)}}}));
      ASSERT_TRUE(sender.send(OrderLogMessage{OrderLogMessage::Batch{"A", {plain("d", 1)}}}));
      sender.reset();
      ASSERT_TRUE(core::order_logger_thread(path, std::move(receiver),
                                            {.failures = failure_sender,
                                             .written = [&](std::int64_t id, const Order& o) {
                                               if (!reader) reader.emplace(path);
                                               heard.push_back(fmt::format("{}#{}:{}", *o.orderId, id,
                                                                           reader->count()));
                                             }}));
    });
    reader.reset();
    Reader file(path);
    const std::string ids = file.scalar("SELECT group_concat(order_id || '#' || id) FROM (SELECT * FROM orders ORDER BY id)");
    EXPECT_EQ(ids, "a#1,b#2,c#3,d#4");
    EXPECT_EQ(heard, (std::vector<std::string>{"a#1:3", "b#2:3", "c#3:3", "d#4:4"}));
    EXPECT_EQ(err, "[orderlog] Failed to write order bad version 1: refused\n");
    EXPECT_EQ(all_of(failures),
              (std::vector<OrderLogFailure>{{.kind = OrderLogFailure::Kind::WriteFailed, .text = "refused"}}));
  }
}

// A batch that comes while writes fail is kept behind the failed one, and
// both go in, in order and once each, as one transaction before anything
// newer.
TEST_F(OrderLogBatchesTest, ABatchThatComesWhileWritesFailGoesInLaterInOrder) {
  {
    auto [sender, receiver] = quinvane::make_channel<OrderLogMessage>();
    sender.reset();
    ASSERT_TRUE(core::order_logger_thread(path_, std::move(receiver)));  // creates the table
  }
  std::optional<Writer> writer(std::in_place, path_);
  ASSERT_EQ(writer->exec("BEGIN IMMEDIATE"), "");
  CountedLogger logger(path_);
  // Both wait on the channel when the logger starts: each write waits out
  // the busy timeout and fails, the first said, the second kept behind it.
  core::log_orders(logger.sender(), "A", std::vector<Order>{plain("a", 1), plain("b", 1)});
  core::log_orders(logger.sender(), "A", std::vector<Order>{plain("c", 1), plain("d", 1), plain("e", 1)});
  std::vector<std::string> heard;
  std::optional<Reader> reader;
  std::string err;
  std::thread capture([&] {
    err = fakes::capture_stderr([&] {
      logger.start([&](std::int64_t, const Order& o) {
        if (!reader) reader.emplace(path_);
        heard.push_back(fmt::format("{}:{}", *o.orderId, reader->count()));
      });
      ASSERT_TRUE(eventually([&] { return logger.tally().queue_room(core::kOrderLogQueueLimit) == core::kOrderLogQueueLimit; }))
          << "the second batch was not taken";
      writer.reset();
      core::log_orders(logger.sender(), "A", std::vector<Order>{plain("f", 1)});
      const auto left = logger.stop();
      EXPECT_EQ(left.not_written, 0u);
    });
  });
  capture.join();
  reader.reset();

  Reader file(path_);
  EXPECT_EQ(file.scalar("SELECT group_concat(order_id) FROM (SELECT order_id FROM orders ORDER BY id)"), "a,b,c,d,e,f");
  EXPECT_EQ(heard, (std::vector<std::string>{"a:5", "b:5", "c:5", "d:5", "e:5", "f:6"}));
  EXPECT_EQ(all_of(logger.failures()),
            (std::vector<OrderLogFailure>{{.kind = OrderLogFailure::Kind::WriteFailed, .text = "database is locked"},
                                          {.kind = OrderLogFailure::Kind::KeptWritten,
                                           .text = "Wrote 5 kept order versions after failed writes",
                                           .count = 5}}));
  EXPECT_EQ(err,
            "[orderlog] Failed to write order a version 1: database is locked (kept with the versions after it, to "
            "write again)\n"
            "[orderlog] Wrote 5 kept order versions after failed writes\n");
}

}  // namespace
