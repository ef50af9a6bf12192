#include "core/order_log.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/support/capture_stderr.h"
#include "testing/support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using core::Order;
using core::OrderLeg;
using core::OrderLogMessage;

Order sample_order() {
  return Order{
      .account = "ACC-1",
      .orderId = "101",
      .orderCode = "OC-101",
      .version = 3,
      .clientOrderId = "cli-7",
      .actionCode = "NEW",
      .legCount = 1,
      .type = "LIMIT",
      .instrument = "AAPL",
      .status = "WORKING",
      .finalStatus = false,
      .side = "BUY",
      .tif = "DAY",
      .legs = std::vector<OrderLeg>{OrderLeg{.instrument = "AAPL",
                                             .positionEffect = "OPENING",
                                             .price = 189.12,
                                             .legRatio = 1.0,
                                             .quantity = 100.0,
                                             .filledQuantity = 0.0,
                                             .remainingQuantity = 100.0,
                                             .averagePrice = std::nullopt}},
      .issueTime = "2026-12-15T14:30:00Z",
      .transactionTime = "2026-12-15T14:30:01Z",
      .orderChainId = "chain-9",
      .quantity = 100.0,
      .limitPrice = 189.12,
      .averagePrice = 1.5e-7,
      .filledQuantity = 0.0,
      .remainingQuantity = 100.0,
      .rejectReason = std::nullopt,
      .timeInForce = "GTC",
      .instruments = std::nullopt,
      .createdTime = 1765809000000,
      .modifiedTime = 1765809001000,
      .lastFillTime = 1765809002000,
  };
}

Order order(std::string id, std::optional<std::int64_t> version) {
  return Order{.orderId = std::move(id), .version = version};
}

constexpr std::string_view kSampleJson =
    R"({"account":"ACC-1","orderId":"101","orderCode":"OC-101","version":3,"clientOrderId":"cli-7",)"
    R"("actionCode":"NEW","legCount":1,"type":"LIMIT","instrument":"AAPL","status":"WORKING",)"
    R"("finalStatus":false,"side":"BUY","tif":"DAY","legs":[{"instrument":"AAPL","positionEffect":"OPENING",)"
    R"("price":189.12,"legRatio":1.0,"quantity":100.0,"filledQuantity":0.0,"remainingQuantity":100.0,)"
    R"("averagePrice":null}],"issueTime":"2026-12-15T14:30:00Z","transactionTime":"2026-12-15T14:30:01Z",)"
    R"("orderChainId":"chain-9","quantity":100.0,"limitPrice":189.12,"averagePrice":1.5e-7,)"
    R"("filledQuantity":0.0,"remainingQuantity":100.0,"rejectReason":null,"timeInForce":"GTC"})";

constexpr std::string_view kEmptyJson =
    R"({"account":null,"orderId":null,"orderCode":null,"version":null,"clientOrderId":null,"actionCode":null,)"
    R"("legCount":null,"type":null,"instrument":null,"status":null,"finalStatus":null,"side":null,"tif":null,)"
    R"("legs":null,"issueTime":null,"transactionTime":null,"orderChainId":null,"quantity":null,)"
    R"("limitPrice":null,"averagePrice":null,"filledQuantity":null,"remainingQuantity":null,)"
    R"("rejectReason":null,"timeInForce":null})";

TEST(OrderRawJson, FullOrderInFixedKeyOrderWithoutTheFourUnloggedFields) {
  EXPECT_EQ(core::order_raw_json(sample_order()), std::string(kSampleJson));
}

TEST(OrderRawJson, EveryAbsentValueIsNullAndNoKeyIsLeftOut) { EXPECT_EQ(core::order_raw_json(Order{}), std::string(kEmptyJson)); }

TEST(OrderRawJson, TextsAreEscapedAndNonFiniteNumbersAreNull) {
  Order o;
  o.rejectReason = "say \"no\"\\ \n\t\r\b\f \x01\x1f caf\xc3\xa9 /";
  o.quantity = std::numeric_limits<double>::quiet_NaN();
  o.limitPrice = std::numeric_limits<double>::infinity();
  o.legs = std::vector<OrderLeg>{OrderLeg{}, OrderLeg{.price = -std::numeric_limits<double>::infinity()}};
  auto json = core::order_raw_json(o);
  ASSERT_TRUE(json);
  EXPECT_THAT(*json, testing::HasSubstr(R"("rejectReason":"say \"no\"\\ \n\t\r\b\f \u0001\u001f café /")"));
  EXPECT_THAT(*json, testing::HasSubstr(R"("quantity":null,"limitPrice":null,)"));
  EXPECT_THAT(*json, testing::HasSubstr(
                         R"("legs":[{"instrument":null,"positionEffect":null,"price":null,"legRatio":null,)"
                         R"("quantity":null,"filledQuantity":null,"remainingQuantity":null,"averagePrice":null},)"
                         R"({"instrument":null,"positionEffect":null,"price":null,)"));
  EXPECT_THAT(*json, testing::HasSubstr(R"(null}],"issueTime")"));
}

TEST(OrderRawJson, EmptyLegListIsAnEmptyArray) {
  Order o;
  o.legs = std::vector<OrderLeg>{};
  EXPECT_THAT(core::order_raw_json(o).value_or(""), testing::HasSubstr(R"("legs":[],)"));
}

TEST(OrderRawJson, TextThatIsNotUtf8CannotBeWritten) {
  for (std::string bad : {"\xff", "ab\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"}) {
    Order o;
    o.instrument = bad;
    EXPECT_EQ(core::order_raw_json(o), std::nullopt) << testing::PrintToString(bad);
  }
}

TEST(OrderLogPath, HomeThenLocalShareQuinvane) {
  EXPECT_EQ(core::order_log_path("/home/trader"), fs::path("/home/trader/.local/share/quinvane/orders.db"));
  EXPECT_EQ(core::order_log_path(nullptr), fs::path("./.local/share/quinvane/orders.db"));
  EXPECT_EQ(core::order_log_path("/home/\xff"), fs::path("./.local/share/quinvane/orders.db"));
}

TEST(LogOrders, EmptyListSendsNothingAndOtherwiseOneBatchOfCopies) {
  auto [sender, receiver] = quinvane::make_channel<OrderLogMessage>();
  core::log_orders(sender, "ACC-1", {});
  EXPECT_EQ(receiver.try_receive().error(), quinvane::RecvError::Empty);

  std::vector<Order> orders{sample_order(), order("102", 1)};
  core::log_orders(sender, "ACC-2", orders);
  orders[0].orderId = "changed";
  auto message = receiver.try_receive();
  ASSERT_TRUE(message);
  auto* batch = std::get_if<OrderLogMessage::Batch>(&message->value);
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->account_id, "ACC-2");
  ASSERT_EQ(batch->orders.size(), 2u);
  EXPECT_EQ(batch->orders[0], sample_order());
  EXPECT_EQ(receiver.try_receive().error(), quinvane::RecvError::Empty);
}

TEST(LogOrders, SendToAFinishedLoggerIsIgnored) {
  auto [sender, receiver] = quinvane::make_channel<OrderLogMessage>();
  receiver.close();
  std::vector<Order> orders{order("1", 1)};
  core::log_orders(sender, "ACC", orders);  // must neither throw nor crash
  EXPECT_TRUE(sender.is_closed());
}

// A row read back from the database; every column as text ("NULL" for NULL),
// with the column's storage class.
struct Row {
  std::int64_t id = 0;
  std::map<std::string, std::string> value;
  std::map<std::string, std::string> type;
};

class Db {
 public:
  explicit Db(const fs::path& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << path;
  }
  ~Db() { sqlite3_close_v2(db_); }

  std::vector<Row> rows(const std::string& sql) {
    std::vector<Row> out;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
      Row row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        std::string name = sqlite3_column_name(stmt, i);
        auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        row.value[name] = text ? text : "NULL";
        switch (sqlite3_column_type(stmt, i)) {
          case SQLITE_INTEGER: row.type[name] = "integer"; break;
          case SQLITE_FLOAT: row.type[name] = "real"; break;
          case SQLITE_TEXT: row.type[name] = "text"; break;
          case SQLITE_NULL: row.type[name] = "null"; break;
          default: row.type[name] = "blob";
        }
        if (name == "id") row.id = sqlite3_column_int64(stmt, i);
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return out;
  }

  std::string scalar(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? "<no row>" : r.front().value.begin()->second;
  }

 private:
  sqlite3* db_ = nullptr;
};

class OrderLoggerTest : public ::testing::Test {
 protected:
  // Runs the logger over the given messages; the channel is closed afterwards.
  std::expected<void, std::string> run(std::vector<OrderLogMessage> messages, const fs::path& path) {
    auto [sender, receiver] = quinvane::make_channel<OrderLogMessage>();
    for (auto& m : messages) EXPECT_TRUE(sender.send(std::move(m)));
    sender.reset();
    return core::order_logger_thread(path, std::move(receiver));
  }
  std::expected<void, std::string> run(std::vector<OrderLogMessage> messages) { return run(std::move(messages), path_); }

  static OrderLogMessage batch(std::string account, std::vector<Order> orders) {
    return {OrderLogMessage::Batch{std::move(account), std::move(orders)}};
  }
  static OrderLogMessage stop() { return {OrderLogMessage::Stop{}}; }

  const fakes::ScratchFolder dir_{"order-log-test"};
  const fs::path path_ = dir_ / "nested" / "folders" / "orders.db";
};

TEST_F(OrderLoggerTest, CreatesFoldersTableInWalModeAndWritesEveryColumn) {
  ASSERT_TRUE(run({batch("ACC-9", {sample_order()})}));
  Db db(path_);
  EXPECT_EQ(db.scalar("PRAGMA journal_mode"), "wal");

  std::string expected_schema(core::order_log_create_table_sql());
  expected_schema.erase(expected_schema.find("IF NOT EXISTS "), 14);
  expected_schema.pop_back();  // sqlite keeps the text without the closing ";"
  EXPECT_EQ(db.scalar("SELECT sql FROM sqlite_master WHERE name = 'orders'"), expected_schema);
  EXPECT_EQ(core::order_log_create_table_sql().size(), 819u);
  EXPECT_EQ(core::order_log_insert_sql().size(), 393u);

  auto rows = db.rows("SELECT * FROM orders");
  ASSERT_EQ(rows.size(), 1u);
  const std::map<std::string, std::pair<std::string, std::string>> want{
      {"account_id", {"ACC-9", "text"}},        {"order_id", {"101", "text"}},
      {"order_chain_id", {"chain-9", "text"}},  {"version", {"3", "integer"}},
      {"instrument", {"AAPL", "text"}},         {"side", {"BUY", "text"}},
      {"order_type", {"LIMIT", "text"}},        {"status", {"WORKING", "text"}},
      {"final_status", {"0", "integer"}},       {"quantity", {"100.0", "real"}},
      {"limit_price", {"189.12", "real"}},      {"average_price", {"1.5e-07", "real"}},
      {"filled_quantity", {"0.0", "real"}},     {"tif", {"DAY", "text"}},
      {"issue_time", {"2026-12-15T14:30:00Z", "text"}},
      {"transaction_time", {"2026-12-15T14:30:01Z", "text"}},
      {"raw_json", {std::string(kSampleJson), "text"}},
  };
  for (const auto& [column, value_type] : want) {
    EXPECT_EQ(rows[0].value[column], value_type.first) << column;
    EXPECT_EQ(rows[0].type[column], value_type.second) << column;
  }
  EXPECT_EQ(rows[0].type["logged_at"], "text");
  EXPECT_THAT(rows[0].value["logged_at"], testing::MatchesRegex(R"(20[0-9][0-9]-[01][0-9]-[0-3][0-9] [0-9:]{8})"));
}

// A HOME such as "file:home?mode=memory&x=" must give a file under that
// folder, not an SQLite URI for a database in memory.
TEST_F(OrderLoggerTest, APathThatLooksLikeAUriIsStillAFile) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_.path());
  const fs::path relative = core::order_log_path("file:home?mode=memory&x=");
  auto done = run({batch("ACC", {order("1", 1), order("2", 1)})}, relative);
  fs::current_path(before);
  ASSERT_TRUE(done) << done.error();
  const fs::path file = dir_.path() / relative;
  ASSERT_TRUE(fs::exists(file)) << file;
  EXPECT_EQ(Db(file).scalar("SELECT count(*) FROM orders"), "2");
}

TEST_F(OrderLoggerTest, AbsentFieldsAreNullButTheAccountIdNeverIs) {
  ASSERT_TRUE(run({batch("", {Order{}}), batch("ACC", {Order{.finalStatus = true}})}));
  Db db(path_);
  auto rows = db.rows("SELECT * FROM orders ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& [column, type] : rows[0].type) {
    if (column == "id" || column == "logged_at" || column == "account_id" || column == "raw_json") continue;
    EXPECT_EQ(type, "null") << column;
  }
  EXPECT_EQ(rows[0].type["account_id"], "text");
  EXPECT_EQ(rows[0].value["account_id"], "");
  EXPECT_EQ(rows[0].value["raw_json"], std::string(kEmptyJson));
  EXPECT_EQ(rows[1].value["final_status"], "1");
  EXPECT_THAT(rows[1].value["raw_json"], testing::HasSubstr(R"("finalStatus":true,)"));
}

TEST_F(OrderLoggerTest, OneRowPerOrderIdAndVersionAndARepeatReplacesIt) {
  ASSERT_TRUE(run({batch("A", {order("7", 3)}), batch("A", {order("7", 4)})}));
  std::int64_t first_v4_id = 0;
  {
    Db db(path_);
    auto rows = db.rows("SELECT id, version FROM orders ORDER BY version");
    ASSERT_EQ(rows.size(), 2u);
    first_v4_id = rows[1].id;
  }
  ASSERT_TRUE(run({batch("B", {order("7", 4)})}));
  Db db(path_);
  auto rows = db.rows("SELECT id, version, account_id FROM orders ORDER BY version");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].value["version"], "3");
  EXPECT_EQ(rows[1].value["version"], "4");
  EXPECT_EQ(rows[1].value["account_id"], "B");
  EXPECT_GT(rows[1].id, first_v4_id);
}

TEST_F(OrderLoggerTest, OrdersWithoutVersionOrIdAddARowOnEveryWrite) {
  ASSERT_TRUE(run({batch("A", {order("7", std::nullopt), order("7", std::nullopt)}),
                   batch("A", {order("7", std::nullopt), Order{.version = 1}, Order{.version = 1}})}));
  Db db(path_);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM orders"), "5");
}

TEST_F(OrderLoggerTest, StopEndsTheLoopAfterWhatWasQueuedBeforeIt) {
  auto [sender, receiver] = quinvane::make_channel<OrderLogMessage>();
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(sender.send(batch("A", {order(std::to_string(i), 1)})));
  ASSERT_TRUE(sender.send(stop()));
  ASSERT_TRUE(sender.send(batch("A", {order("after-stop", 1)})));
  // The sender stays alive: only Stop can end this run.
  auto result = std::async(std::launch::async, [this, receiver = std::move(receiver)]() mutable {
    return core::order_logger_thread(path_, std::move(receiver));
  });
  if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    sender.reset();  // let the logger end so the test can report
    FAIL() << "Stop did not end the logger";
  }
  ASSERT_TRUE(result.get());
  Db db(path_);
  EXPECT_EQ(db.scalar("SELECT group_concat(order_id) FROM (SELECT order_id FROM orders ORDER BY id)"), "1,2,3");
}

TEST_F(OrderLoggerTest, AFailedInsertIsReportedAndTheRestOfItsBatchStillWritten) {
  ASSERT_TRUE(run({}));  // creates the table
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER refuse BEFORE INSERT ON orders WHEN NEW.order_id = 'bad' "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  auto [failure_sender, failures] = quinvane::make_channel<core::OrderLogFailure>();
  const std::string err = fakes::capture_stderr([&] {
    auto [sender, receiver] = quinvane::make_channel<OrderLogMessage>();
    ASSERT_TRUE(sender.send(batch("A", {order("a", 1), order("bad", 1), order("c", 1)})));
    ASSERT_TRUE(sender.send(batch("A", {order("d", 1)})));
    sender.reset();
    ASSERT_TRUE(core::order_logger_thread(path_, std::move(receiver), failure_sender));
  });
  Db db(path_);
  EXPECT_EQ(db.scalar("SELECT group_concat(order_id) FROM (SELECT order_id FROM orders ORDER BY id)"), "a,c,d");
  EXPECT_EQ(err, "[orderlog] Failed to write order bad version 1: refused\n");
  auto failure = failures.try_receive();
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, (core::OrderLogFailure{.kind = core::OrderLogFailure::Kind::WriteFailed, .text = "refused"}));
  EXPECT_FALSE(failures.try_receive());  // once
}

TEST_F(OrderLoggerTest, StartUpFailureOfTheThreadIsReportedOnceAsUnavailable) {
  fs::create_directories(dir_ / "a-folder");
  auto [failure_sender, failures] = quinvane::make_channel<core::OrderLogFailure>();
  auto [sender, receiver] = quinvane::make_channel<OrderLogMessage>();
  const std::string err = fakes::capture_stderr(
      [&] { core::order_logger_thread_entry(dir_ / "a-folder", std::move(receiver), failure_sender); });
  EXPECT_THAT(err, testing::StartsWith("[orderlog] Failed to open orders DB: "));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  auto failure = failures.try_receive();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, core::OrderLogFailure::Kind::Unavailable);
  EXPECT_THAT(failure->text, testing::StartsWith("Failed to open orders DB: "));
  EXPECT_EQ(err, "[orderlog] " + failure->text + "\n");
  EXPECT_FALSE(failures.try_receive());
  EXPECT_TRUE(sender.is_closed());  // the thread let go of its inbox
}

TEST_F(OrderLoggerTest, UnwritableRawJsonStoresEmptyTextAndTheRowStill) {
  ASSERT_TRUE(run({batch("A", {Order{.orderId = "x", .version = 1, .rejectReason = "\xff"}})}));
  Db db(path_);
  auto rows = db.rows("SELECT raw_json FROM orders");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].type["raw_json"], "text");
  EXPECT_EQ(rows[0].value["raw_json"], "");
}

TEST_F(OrderLoggerTest, StartUpFailuresEndTheThreadWithTheirText) {
  std::ofstream(dir_ / "blocker") << "not a folder";
  auto r = run({batch("A", {order("1", 1)})}, dir_ / "blocker" / "sub" / "orders.db");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), testing::StartsWith("Failed to create DB directory: "));
  EXPECT_FALSE(fs::exists(dir_ / "blocker" / "sub"));

  fs::create_directories(dir_ / "a-folder");
  r = run({}, dir_ / "a-folder");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), testing::StartsWith("Failed to open orders DB: "));

  r = run({}, dir_ / "bad-\xff" / "orders.db");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to open orders DB: path is not valid UTF-8");
  EXPECT_FALSE(fs::exists(dir_ / "bad-\xff" / "orders.db"));

  r = run({}, fs::path(std::string("with\0nul.db", 11)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to open orders DB: path holds a NUL character");

  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "taken.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (x); CREATE INDEX orders ON t (x);", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  r = run({}, dir_ / "taken.db");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to create orders table: there is already an index named orders");

  std::ofstream(dir_ / "garbage.db") << std::string(4096, 'x');
  r = run({}, dir_ / "garbage.db");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to set WAL mode: file is not a database");
}

int threads_named_order_logger() {
  int n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == "order-logger";
  }
  return n;
}

// Waits (bounded, so a fault fails instead of hanging) for a condition.
template <class F>
bool eventually(F condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// A reader that keeps orders.db open (a shell left on it) when the logger
// starts holds the writes up: they fail as locked and are kept, and go in
// once the reader lets go. The session's versions are never given up.
TEST_F(OrderLoggerTest, AReaderHoldingTheFileAtStartHoldsTheWritesUpAndLosesNothing) {
  ASSERT_TRUE(run({batch("A", {order("a", 1)})}));
  std::optional<Db> reader(std::in_place, path_);
  ASSERT_EQ(reader->scalar("SELECT count(*) FROM orders"), "1");

  auto [failure_sender, failures] = quinvane::make_channel<core::OrderLogFailure>();
  auto [sender, receiver] = quinvane::make_channel<OrderLogMessage>();
  std::expected<void, std::string> ended;
  std::string err;
  std::thread logger([&, receiver = std::move(receiver)]() mutable {
    err = fakes::capture_stderr([&] { ended = core::order_logger_thread(path_, std::move(receiver), failure_sender); });
  });
  EXPECT_TRUE(sender.send(batch("A", {order("b", 1)})));  // the thread is joined below
  std::vector<core::OrderLogFailure> said;
  const auto hear = [&] {
    while (auto f = failures.try_receive()) said.push_back(std::move(*f));
    return !said.empty();
  };
  const bool heard = eventually(hear);
  reader.reset();
  EXPECT_TRUE(sender.send(batch("A", {order("c", 1)})));  // the thread is joined below
  sender.reset();
  logger.join();
  ASSERT_TRUE(heard);

  ASSERT_TRUE(ended) << ended.error();
  (void)hear();
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0].kind, core::OrderLogFailure::Kind::WriteFailed);
  EXPECT_THAT(said[0].text, testing::HasSubstr("database is locked"));
  EXPECT_EQ(said[1].kind, core::OrderLogFailure::Kind::KeptWritten);
  EXPECT_EQ(said[1].count, 1u);
  Db db(path_);
  EXPECT_EQ(db.scalar("SELECT group_concat(order_id) FROM (SELECT order_id FROM orders ORDER BY id)"), "a,b,c");
  EXPECT_THAT(err, testing::HasSubstr("database is locked"));
}

TEST_F(OrderLoggerTest, SpawnedThreadIsNamedOrderLoggerAndEndsOnStop) {
  ASSERT_EQ(threads_named_order_logger(), 0);
  auto [sender, receiver] = quinvane::make_channel<OrderLogMessage>();
  ASSERT_TRUE(core::spawn_order_logger(path_, std::move(receiver)));
  std::vector<Order> orders{order("1", 1), order("2", 1)};
  core::log_orders(sender, "A", orders);
  EXPECT_TRUE(eventually([] { return threads_named_order_logger() == 1; }));
  ASSERT_TRUE(sender.send(stop()));
  // The thread drops its receiver when it ends, with the sender still alive.
  EXPECT_TRUE(eventually([&] { return sender.is_closed(); }));
  EXPECT_TRUE(eventually([] { return threads_named_order_logger() == 0; }));
  Db db(path_);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM orders"), "2");
}

TEST_F(OrderLoggerTest, SpawnedThreadEndsWhenItsLastSenderIsDropped) {
  ASSERT_EQ(threads_named_order_logger(), 0);
  auto [sender, receiver] = quinvane::make_channel<OrderLogMessage>();
  ASSERT_TRUE(core::spawn_order_logger(path_, std::move(receiver)));
  std::vector<Order> orders{order("1", 1)};
  core::log_orders(sender, "A", orders);
  ASSERT_TRUE(eventually([] { return threads_named_order_logger() == 1; }));
  sender.reset();
  EXPECT_TRUE(eventually([] { return threads_named_order_logger() == 0; }));
  Db db(path_);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM orders"), "1");
}

// What a halt says and leaves, by where the logger was when it came.
TEST(OrderLogProgress, AHaltCountsWhatIsSurelyLeftAndNoWriteBeginsAfterIt) {
  using Outcome = core::OrderLogProgress::Outcome;
  struct Case {
    const char* name;
    std::function<void(core::OrderLogProgress&)> before;
    Outcome want;
  };
  const Case cases[] = {
      {"before the Stop was taken in", [](core::OrderLogProgress&) {}, Outcome{}},
      {"between two writes",
       [](core::OrderLogProgress& p) {
         p.set_left(5);
         ASSERT_TRUE(p.begin_write());
         p.end_write(4);
       },
       Outcome{.not_written = 4, .known = true}},
      // The version being written may still go in: it is not counted.
      {"inside a write",
       [](core::OrderLogProgress& p) {
         p.set_left(5);
         ASSERT_TRUE(p.begin_write());
       },
       Outcome{.not_written = 4, .known = true, .writing = true}},
      {"after it finished", [](core::OrderLogProgress& p) { p.finish(2); },
       Outcome{.finished = true, .not_written = 2, .known = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::OrderLogProgress progress;
    c.before(progress);
    const Outcome got = progress.halt();
    EXPECT_EQ(got.finished, c.want.finished);
    EXPECT_EQ(got.not_written, c.want.not_written);
    EXPECT_EQ(got.known, c.want.known);
    EXPECT_EQ(got.writing, c.want.writing);
    progress.set_left(3);
    EXPECT_FALSE(progress.begin_write());
  }
}

// A logger halted between two inserts writes nothing more and leaves the
// saying of what is left to the one that halted it.
TEST(OrderLogHalt, TheLoggerStopsAtOnceAndSaysNothingOfWhatItLeft) {
  const fakes::ScratchFolder dir("order-log-halt");
  const fs::path path = dir / "orders.db";
  auto progress = std::make_shared<core::OrderLogProgress>();
  auto [sender, receiver] = quinvane::make_channel<OrderLogMessage>();
  std::vector<Order> batch;
  for (int i = 0; i < 10; ++i) batch.push_back(order(std::to_string(i), 1));
  ASSERT_TRUE(sender.send(OrderLogMessage{OrderLogMessage::Batch{"A", {order("first", 1)}}}));
  ASSERT_TRUE(sender.send(OrderLogMessage{OrderLogMessage::Batch{"A", batch}}));
  ASSERT_TRUE(sender.send(OrderLogMessage{OrderLogMessage::Stop{progress}}));
  sender.reset();
  int inserted = 0;
  std::optional<core::OrderLogProgress::Outcome> at_halt;
  const std::string err = fakes::capture_stderr([&] {
    ASSERT_TRUE(core::order_logger_thread(path, std::move(receiver), {}, [&](std::int64_t, const Order&) {
      if (++inserted == 4) at_halt = progress->halt();
    }));
  });
  EXPECT_EQ(inserted, 4);
  ASSERT_TRUE(at_halt);
  EXPECT_FALSE(at_halt->finished);
  EXPECT_EQ(at_halt->not_written, 7u);
  EXPECT_FALSE(at_halt->writing);
  EXPECT_EQ(err, "");
  EXPECT_FALSE(progress->wait_until(std::chrono::steady_clock::now()).finished);
  Db db(path);
  EXPECT_EQ(db.scalar("SELECT group_concat(order_id) FROM (SELECT order_id FROM orders ORDER BY id)"), "first,0,1,2");
}

// A reconnect starts a logger while the one before still writes its queue:
// the new one waits its turn, past the busy timeout, instead of failing to open.
TEST(OrderLogTurns, ALoggerStartedWhileTheLastStillWritesWaitsForItAndLosesNothing) {
  const fakes::ScratchFolder dir("order-log-turns");
  const fs::path path = dir / "orders.db";
  std::promise<void> first_writes;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto [first_sender, first_receiver] = quinvane::make_channel<OrderLogMessage>();
  ASSERT_TRUE(first_sender.send(OrderLogMessage{OrderLogMessage::Batch{"A", {order("a1", 1), order("a2", 1)}}}));
  first_sender.reset();
  int first_inserts = 0;
  std::thread first([&, receiver = std::move(first_receiver)]() mutable {
    EXPECT_TRUE(core::order_logger_thread(path, std::move(receiver), {}, [&](std::int64_t, const Order&) {
      if (++first_inserts == 1) {
        first_writes.set_value();
        released.wait();
      }
    }));
  });
  first_writes.get_future().wait();

  auto [second_sender, second_receiver] = quinvane::make_channel<OrderLogMessage>();
  ASSERT_TRUE(second_sender.send(OrderLogMessage{OrderLogMessage::Batch{"B", {order("b1", 1)}}}));
  second_sender.reset();
  auto second = std::async(std::launch::async, [&path, receiver = std::move(second_receiver)]() mutable {
    return core::order_logger_thread(path, std::move(receiver));
  });
  // Longer than the 5 s the database waits for a lock.
  EXPECT_EQ(second.wait_for(std::chrono::seconds(6)), std::future_status::timeout);
  release.set_value();
  first.join();
  const auto opened = second.get();
  ASSERT_TRUE(opened) << opened.error();
  Db db(path);
  EXPECT_EQ(db.scalar("SELECT group_concat(order_id) FROM (SELECT order_id FROM orders ORDER BY id)"), "a1,a2,b1");
}

}  // namespace
