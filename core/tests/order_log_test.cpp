/*
 * Tests for the order log, which turns orders into fixed-key JSON, derives the database path from
 * a home folder, queues copies of orders on a channel with log_orders, and writes them with
 * order_logger_thread into an SQLite table in WAL mode. The fixture's run pre-fills a channel,
 * drops its sender and runs the logger on the calling thread, so the call returns once the queue
 * is drained. Db and Connection open their own SQLite connections to the same file: Db to read
 * back rows and storage classes, Connection to hold a write transaction that makes the logger's
 * writes fail as locked. Failure reports arrive on a second channel and are polled with bounded
 * waits. The OrderLoggers tests drive tallies by hand to check what the quit counts as written,
 * being written or not written.
 */
#include "core/order_log.h"

#include "core/order_loggers.h"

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

// Every field is set, one leg included; the last four fields have no key in kSampleJson, and
// averagePrice 1.5e-7 checks that tiny values keep exponent form.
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

// Only the id and version are set, so every other column of its row is null; the pair is the key
// that the replace tests rely on.
Order order(std::string id, std::optional<std::int64_t> version) {
  return Order{.orderId = std::move(id), .version = version};
}

// The exact text expected for sample_order: keys in a fixed order, whole doubles keep ".0"
// (100.0), absent optionals are null, and instruments, createdTime, modifiedTime and lastFillTime
// have no key at all.
constexpr std::string_view kSampleJson =
    R"({"account":"ACC-1","orderId":"101","orderCode":"OC-101","version":3,"clientOrderId":"cli-7",)"
    R"("actionCode":"NEW","legCount":1,"type":"LIMIT","instrument":"AAPL","status":"WORKING",)"
    R"("finalStatus":false,"side":"BUY","tif":"DAY","legs":[{"instrument":"AAPL","positionEffect":"OPENING",)"
    R"("price":189.12,"legRatio":1.0,"quantity":100.0,"filledQuantity":0.0,"remainingQuantity":100.0,)"
    R"("averagePrice":null}],"issueTime":"2026-12-15T14:30:00Z","transactionTime":"2026-12-15T14:30:01Z",)"
    R"("orderChainId":"chain-9","quantity":100.0,"limitPrice":189.12,"averagePrice":1.5e-7,)"
    R"("filledQuantity":0.0,"remainingQuantity":100.0,"rejectReason":null,"timeInForce":"GTC"})";

// The text for a default Order: every key is present with null, legs included, which differs from
// the "[]" written for an empty but present leg list.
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
  // Two legs: a default one and one whose price is negative infinity; both must render with null
  // in the fields that hold no finite value.
  o.legs = std::vector<OrderLeg>{OrderLeg{}, OrderLeg{.price = -std::numeric_limits<double>::infinity()}};
  auto json = core::order_raw_json(o);
  ASSERT_TRUE(json);
  EXPECT_THAT(*json, testing::HasSubstr(R"("rejectReason":"say \"no\"\\ \n\t\r\b\f \u0001\u001f café /")"));
  EXPECT_THAT(*json, testing::HasSubstr(R"("quantity":null,"limitPrice":null,)"));
  EXPECT_THAT(*json, testing::HasSubstr(
                         R"("legs":[{"instrument":null,"positionEffect":null,"price":null,"legRatio":null,)"
                         R"("quantity":null,"filledQuantity":null,"remainingQuantity":null,"averagePrice":null},)"
                         R"({"instrument":null,"positionEffect":null,"price":null,)"));
  // The second leg ends with a null averagePrice and the array closes right before issueTime, so
  // leg objects are written in full and in order.
  EXPECT_THAT(*json, testing::HasSubstr(R"(null}],"issueTime")"));
}

TEST(OrderRawJson, EmptyLegListIsAnEmptyArray) {
  Order o;
  o.legs = std::vector<OrderLeg>{};
  EXPECT_THAT(core::order_raw_json(o).value_or(""), testing::HasSubstr(R"("legs":[],)"));
}

TEST(OrderRawJson, TextThatIsNotUtf8CannotBeWritten) {
  // Each of these byte strings is refused as UTF-8; order_raw_json then gives nullopt rather than
  // a partial string, which the logger stores as empty raw_json.
  for (std::string bad : {"\xff", "ab\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"}) {
    Order o;
    o.instrument = bad;
    EXPECT_EQ(core::order_raw_json(o), std::nullopt) << testing::PrintToString(bad);
  }
}

TEST(OrderLogPath, HomeThenLocalShareQuinvane) {
  // The given home folder is the root; a null home or one that is not UTF-8 falls back to ".",
  // which gives a path relative to the working folder.
  EXPECT_EQ(core::order_log_path("/home/trader"), fs::path("/home/trader/.local/share/quinvane/orders.db"));
  EXPECT_EQ(core::order_log_path(nullptr), fs::path("./.local/share/quinvane/orders.db"));
  EXPECT_EQ(core::order_log_path("/home/\xff"), fs::path("./.local/share/quinvane/orders.db"));
}

TEST(LogOrders, EmptyListSendsNothingAndOtherwiseOneBatchOfCopies) {
  auto [sender, receiver] = quinvane::make_channel<OrderLogMessage>();
  core::log_orders(sender, "ACC-1", {});
  // An empty order list puts nothing on the channel, so try_receive reports Empty.
  EXPECT_EQ(receiver.try_receive().error(), quinvane::RecvError::Empty);

  std::vector<Order> orders{sample_order(), order("102", 1)};
  core::log_orders(sender, "ACC-2", orders);
  // Changing the caller's vector after the call must not reach the queued batch, which shows
  // log_orders queued copies.
  orders[0].orderId = "changed";
  auto message = receiver.try_receive();
  ASSERT_TRUE(message);
  auto* batch = std::get_if<OrderLogMessage::Batch>(&message->value);
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->account_id, "ACC-2");
  ASSERT_EQ(batch->orders.size(), 2u);
  EXPECT_EQ(batch->orders[0], sample_order());
  // Both orders travel in one Batch message, not one message each.
  EXPECT_EQ(receiver.try_receive().error(), quinvane::RecvError::Empty);
}

TEST(LogOrders, SendToAFinishedLoggerIsIgnored) {
  auto [sender, receiver] = quinvane::make_channel<OrderLogMessage>();
  // Closing the receiver first makes the send inside log_orders fail, which it has to absorb.
  receiver.close();
  std::vector<Order> orders{order("1", 1)};
  core::log_orders(sender, "ACC", orders);  // must neither throw nor crash
  EXPECT_TRUE(sender.is_closed());
}

// A row read back from the database; every column as text ("NULL" for NULL),
// with the column's storage class.
struct Row {
  // Filled only from a column named "id"; stays 0 when the query does not select it.
  std::int64_t id = 0;
  std::map<std::string, std::string> value;
  std::map<std::string, std::string> type;
};

class Db {
 public:
  // Read-only, so inspecting the file never takes a write lock that would hold the logger up and
  // never changes the data.
  explicit Db(const fs::path& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << path;
  }
  ~Db() { sqlite3_close_v2(db_); }

  // Reads every column through sqlite3_column_text, so numbers come back in SQLite's own text
  // form; a null text pointer means SQL NULL and is stored as "NULL".
  std::vector<Row> rows(const std::string& sql) {
    std::vector<Row> out;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    // A failed prepare leaves stmt null, so the loop is skipped and the result is empty.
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

  // Row values sit in a map keyed by column name, so begin() is the alphabetically first column;
  // use it for one-column queries. Aggregates such as count(*) always give a row, while a query
  // with no rows gives "<no row>".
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
    // Dropping the only sender closes the channel; the logger runs on this thread, so without it
    // order_logger_thread would wait forever for more messages.
    sender.reset();
    return core::order_logger_thread(path, std::move(receiver));
  }
  std::expected<void, std::string> run(std::vector<OrderLogMessage> messages) { return run(std::move(messages), path_); }

  static OrderLogMessage batch(std::string account, std::vector<Order> orders) {
    return {OrderLogMessage::Batch{std::move(account), std::move(orders)}};
  }
  static OrderLogMessage stop() { return {OrderLogMessage::Stop{}}; }

  const fakes::ScratchFolder dir_{"order-log-test"};
  // Two folders that do not exist yet, so the first run has to create them.
  const fs::path path_ = dir_ / "nested" / "folders" / "orders.db";
};

TEST_F(OrderLoggerTest, CreatesFoldersTableInWalModeAndWritesEveryColumn) {
  ASSERT_TRUE(run({batch("ACC-9", {sample_order()})}));
  Db db(path_);
  // The journal mode is kept in the file, so a fresh connection reports "wal" after the logger set
  // it.
  EXPECT_EQ(db.scalar("PRAGMA journal_mode"), "wal");

  std::string expected_schema(core::order_log_create_table_sql());
  // "IF NOT EXISTS " is 14 characters with its trailing space; the stored schema is expected to be
  // the create statement without that clause.
  expected_schema.erase(expected_schema.find("IF NOT EXISTS "), 14);
  expected_schema.pop_back();  // sqlite keeps the text without the closing ";"
  EXPECT_EQ(db.scalar("SELECT sql FROM sqlite_master WHERE name = 'orders'"), expected_schema);
  // Pins the length of both statement texts so that any change to either shows up here.
  EXPECT_EQ(core::order_log_create_table_sql().size(), 819u);
  EXPECT_EQ(core::order_log_insert_sql().size(), 393u);

  auto rows = db.rows("SELECT * FROM orders");
  ASSERT_EQ(rows.size(), 1u);
  // Text form and storage class of each column: doubles come back through SQLite's conversion
  // (1.5e-7 as "1.5e-07", 100.0 as "100.0"), and false is stored as integer 0.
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
  // Only the shape "YYYY-MM-DD HH:MM:SS" is checked, since the value is the time of the write.
  EXPECT_THAT(rows[0].value["logged_at"], testing::MatchesRegex(R"(20[0-9][0-9]-[01][0-9]-[0-3][0-9] [0-9:]{8})"));
}

// A HOME such as "file:home?mode=memory&x=" must give a file under that
// folder, not an SQLite URI for a database in memory.
TEST_F(OrderLoggerTest, APathThatLooksLikeAUriIsStillAFile) {
  const fs::path before = fs::current_path();
  // The URI-like home becomes a relative path, which then resolves inside the scratch folder.
  fs::current_path(dir_.path());
  const fs::path relative = core::order_log_path("file:home?mode=memory&x=");
  auto done = run({batch("ACC", {order("1", 1), order("2", 1)})}, relative);
  // The working folder is restored before any ASSERT can return early, so later tests do not run
  // inside the scratch folder.
  fs::current_path(before);
  ASSERT_TRUE(done) << done.error();
  // The file must exist at that path taken literally; SQLite must not read the name as a URI for
  // an in-memory database.
  const fs::path file = dir_.path() / relative;
  ASSERT_TRUE(fs::exists(file)) << file;
  EXPECT_EQ(Db(file).scalar("SELECT count(*) FROM orders"), "2");
}

TEST_F(OrderLoggerTest, AbsentFieldsAreNullButTheAccountIdNeverIs) {
  // The first batch has an empty account and a default order; the second sets only finalStatus,
  // which must store as 1.
  ASSERT_TRUE(run({batch("", {Order{}}), batch("ACC", {Order{.finalStatus = true}})}));
  Db db(path_);
  auto rows = db.rows("SELECT * FROM orders ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& [column, type] : rows[0].type) {
    // These columns always get a value: id and logged_at from the write, account_id from the
    // batch, raw_json from the JSON text.
    if (column == "id" || column == "logged_at" || column == "account_id" || column == "raw_json") continue;
    EXPECT_EQ(type, "null") << column;
  }
  EXPECT_EQ(rows[0].type["account_id"], "text");
  // An empty account is stored as empty text, not as NULL.
  EXPECT_EQ(rows[0].value["account_id"], "");
  EXPECT_EQ(rows[0].value["raw_json"], std::string(kEmptyJson));
  EXPECT_EQ(rows[1].value["final_status"], "1");
  EXPECT_THAT(rows[1].value["raw_json"], testing::HasSubstr(R"("finalStatus":true,)"));
}

TEST_F(OrderLoggerTest, OneRowPerOrderIdAndVersionAndARepeatReplacesIt) {
  // Versions 3 and 4 of order 7 are two keys, so they make two rows.
  ASSERT_TRUE(run({batch("A", {order("7", 3)}), batch("A", {order("7", 4)})}));
  std::int64_t first_v4_id = 0;
  {
    Db db(path_);
    auto rows = db.rows("SELECT id, version FROM orders ORDER BY version");
    ASSERT_EQ(rows.size(), 2u);
    // Rows are sorted by version, so rows[1] is version 4.
    first_v4_id = rows[1].id;
  }
  // A second run writes the same key (7, 4), this time from account B.
  ASSERT_TRUE(run({batch("B", {order("7", 4)})}));
  Db db(path_);
  auto rows = db.rows("SELECT id, version, account_id FROM orders ORDER BY version");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].value["version"], "3");
  EXPECT_EQ(rows[1].value["version"], "4");
  EXPECT_EQ(rows[1].value["account_id"], "B");
  // The repeat leaves one row with a larger id and the new account, so the old row is gone and the
  // new one is inserted after everything else.
  EXPECT_GT(rows[1].id, first_v4_id);
}

TEST_F(OrderLoggerTest, OrdersWithoutVersionOrIdAddARowOnEveryWrite) {
  ASSERT_TRUE(run({batch("A", {order("7", std::nullopt), order("7", std::nullopt)}),
                   batch("A", {order("7", std::nullopt), Order{.version = 1}, Order{.version = 1}})}));
  Db db(path_);
  // 5 rows: three orders with no version and two with no id, none of which replaces another, even
  // within one batch.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM orders"), "5");
}

TEST_F(OrderLoggerTest, StopEndsTheLoopAfterWhatWasQueuedBeforeIt) {
  auto [sender, receiver] = quinvane::make_channel<OrderLogMessage>();
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(sender.send(batch("A", {order(std::to_string(i), 1)})));
  ASSERT_TRUE(sender.send(stop()));
  // Queued after Stop, so it must never be written.
  ASSERT_TRUE(sender.send(batch("A", {order("after-stop", 1)})));
  // The sender stays alive: only Stop can end this run.
  auto result = std::async(std::launch::async, [this, receiver = std::move(receiver)]() mutable {
    return core::order_logger_thread(path_, std::move(receiver));
  });
  // The future from std::async waits in its destructor for the task to end, so the sender has to
  // be dropped before FAIL returns or the test would hang.
  if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    sender.reset();  // let the logger end so the test can report
    FAIL() << "Stop did not end the logger";
  }
  ASSERT_TRUE(result.get());
  Db db(path_);
  // Only the three batches sent before Stop are in the file, in the order they were sent.
  EXPECT_EQ(db.scalar("SELECT group_concat(order_id) FROM (SELECT order_id FROM orders ORDER BY id)"), "1,2,3");
}

TEST_F(OrderLoggerTest, AFailedInsertIsReportedAndTheRestOfItsBatchStillWritten) {
  ASSERT_TRUE(run({}));  // creates the table
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    // The trigger aborts only inserts whose order_id is 'bad', so just one version of the batch is
    // refused.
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
    // A later batch, to show that the refusal does not end the logger.
    ASSERT_TRUE(sender.send(batch("A", {order("d", 1)})));
    sender.reset();
    ASSERT_TRUE(core::order_logger_thread(path_, std::move(receiver), {.failures = failure_sender}));
  });
  Db db(path_);
  // a and c, from the same batch as the refused version, are still written, so one refused version
  // does not roll back its batch.
  EXPECT_EQ(db.scalar("SELECT group_concat(order_id) FROM (SELECT order_id FROM orders ORDER BY id)"), "a,c,d");
  // The stderr line gives the order id, the version and SQLite's error text.
  EXPECT_EQ(err, "[orderlog] Failed to write order bad version 1: refused\n");
  auto failure = failures.try_receive();
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, (core::OrderLogFailure{.kind = core::OrderLogFailure::Kind::WriteFailed, .text = "refused"}));
  EXPECT_FALSE(failures.try_receive());  // once
}

TEST_F(OrderLoggerTest, StartUpFailureOfTheThreadIsReportedOnceAsUnavailable) {
  // A folder where the database file should be makes the open fail.
  fs::create_directories(dir_ / "a-folder");
  auto [failure_sender, failures] = quinvane::make_channel<core::OrderLogFailure>();
  auto [sender, receiver] = quinvane::make_channel<OrderLogMessage>();
  // The thread's entry point reports its start-up failure itself, on stderr and on the failure
  // channel.
  const std::string err = fakes::capture_stderr(
      [&] { core::order_logger_thread_entry(dir_ / "a-folder", std::move(receiver), {.failures = failure_sender}); });
  EXPECT_THAT(err, testing::StartsWith("[orderlog] Failed to open orders DB: "));
  // Exactly one line is written for the whole failure.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  auto failure = failures.try_receive();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, core::OrderLogFailure::Kind::Unavailable);
  EXPECT_THAT(failure->text, testing::StartsWith("Failed to open orders DB: "));
  // The stderr line is "[orderlog] " followed by the same text the failure report carries.
  EXPECT_EQ(err, "[orderlog] " + failure->text + "\n");
  EXPECT_FALSE(failures.try_receive());
  EXPECT_TRUE(sender.is_closed());  // the thread let go of its inbox
}

TEST_F(OrderLoggerTest, UnwritableRawJsonStoresEmptyTextAndTheRowStill) {
  // A rejectReason that is not UTF-8 makes the JSON unwritable, but the row must still be stored.
  ASSERT_TRUE(run({batch("A", {Order{.orderId = "x", .version = 1, .rejectReason = "\xff"}})}));
  Db db(path_);
  auto rows = db.rows("SELECT raw_json FROM orders");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].type["raw_json"], "text");
  EXPECT_EQ(rows[0].value["raw_json"], "");
}

TEST_F(OrderLoggerTest, StartUpFailuresEndTheThreadWithTheirText) {
  // A regular file where a folder is needed makes creating the folders fail.
  std::ofstream(dir_ / "blocker") << "not a folder";
  auto r = run({batch("A", {order("1", 1)})}, dir_ / "blocker" / "sub" / "orders.db");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), testing::StartsWith("Failed to create DB directory: "));
  // No part of the folder chain is left behind.
  EXPECT_FALSE(fs::exists(dir_ / "blocker" / "sub"));

  fs::create_directories(dir_ / "a-folder");
  r = run({}, dir_ / "a-folder");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), testing::StartsWith("Failed to open orders DB: "));

  // A path that is not UTF-8 is refused before any file is created.
  r = run({}, dir_ / "bad-\xff" / "orders.db");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to open orders DB: path is not valid UTF-8");
  EXPECT_FALSE(fs::exists(dir_ / "bad-\xff" / "orders.db"));

  // 11 is the full length with the NUL ("with", NUL, "nul.db" = 4 + 1 + 6); building from the
  // literal alone would stop at the NUL.
  r = run({}, fs::path(std::string("with\0nul.db", 11)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to open orders DB: path holds a NUL character");

  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "taken.db").c_str(), &db), SQLITE_OK);
    // An index already holds the name orders, so creating the table fails with SQLite's own
    // message.
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (x); CREATE INDEX orders ON t (x);", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  r = run({}, dir_ / "taken.db");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to create orders table: there is already an index named orders");

  // 4096 bytes of 'x' are not an SQLite file; the error is expected from the WAL step, which is
  // the first statement that reads the file, before the table is created.
  std::ofstream(dir_ / "garbage.db") << std::string(4096, 'x');
  r = run({}, dir_ / "garbage.db");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to set WAL mode: file is not a database");
}

// Counts the threads of this process named exactly "order-logger", read from each task's comm file
// in Linux's /proc; getline drops the trailing newline.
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
  // Polls every 5 ms for at most 20 s.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Checked once more after the deadline, so a condition that turns true at the last moment still
  // counts.
  return condition();
}

// Another connection to orders.db, for what a reader or another writer does
// to it meanwhile.
class Connection {
 public:
  // Opened for writing, unlike Db, so it can hold a write transaction against the logger.
  explicit Connection(const fs::path& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK) << path; }
  ~Connection() { sqlite3_close_v2(db_); }
  // The database's error text, or "" when the statement ran.
  std::string exec(const char* sql) {
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    // The message comes from this connection, so it describes the statement that just failed.
    return rc == SQLITE_OK ? "" : sqlite3_errmsg(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

// The next report of a logger, waited for (bounded).
std::optional<core::OrderLogFailure> next_failure(core::OrderLogFailureReceiver& failures) {
  // Stays nullopt when nothing arrives within the bounded wait.
  std::optional<core::OrderLogFailure> next;
  (void)eventually([&] {
    if (auto f = failures.try_receive()) next = std::move(*f);
    return next.has_value();
  });
  return next;
}

std::string order_ids(const fs::path& path) {
  // Ids in insert order, joined by commas; an empty table gives "NULL", since group_concat over no
  // rows is NULL.
  return Db(path).scalar("SELECT group_concat(order_id) FROM (SELECT order_id FROM orders ORDER BY id)");
}

// Only a writer holds the logger up: readers share the file with it. A
// writer inside its transaction when the logger starts makes the first
// writes fail as locked; they are kept and go in once it lets go.
TEST_F(OrderLoggerTest, AWriterHoldingTheFileAtStartHoldsTheWritesUpAndLosesNothing) {
  // Creates the table and row a before the writer takes the file.
  ASSERT_TRUE(run({batch("A", {order("a", 1)})}));
  std::optional<Connection> writer(std::in_place, path_);
  // BEGIN IMMEDIATE takes the write lock at once, without writing anything, so each write the
  // logger tries fails as locked until the transaction ends.
  ASSERT_EQ(writer->exec("BEGIN IMMEDIATE"), "");

  auto [failure_sender, failures] = quinvane::make_channel<core::OrderLogFailure>();
  auto [sender, receiver] = quinvane::make_channel<OrderLogMessage>();
  std::expected<void, std::string> ended;
  std::string err;
  std::thread logger([&, receiver = std::move(receiver)]() mutable {
    err = fakes::capture_stderr(
        [&] { ended = core::order_logger_thread(path_, std::move(receiver), {.failures = failure_sender}); });
  });
  // b meets the lock and is kept for a later try.
  EXPECT_TRUE(sender.send(batch("A", {order("b", 1)})));  // the thread is joined below
  std::vector<core::OrderLogFailure> said;
  const auto hear = [&] {
    while (auto f = failures.try_receive()) said.push_back(std::move(*f));
    return !said.empty();
  };
  // Waits for the first report, the WriteFailed caused by the lock.
  const bool heard = eventually(hear);
  // The logger holds nothing up itself: a reader reads while it waits.
  EXPECT_EQ(Db(path_).scalar("SELECT count(*) FROM orders"), "1");
  // Ends the transaction, which frees the file for the logger.
  writer.reset();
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
  // A count of 1: only b was kept; c went in once the file was free.
  EXPECT_EQ(said[1].count, 1u);
  EXPECT_EQ(order_ids(path_), "a,b,c");
  EXPECT_THAT(err, testing::HasSubstr("database is locked"));
}

// Kept versions are tried again on a timer: once the writer lets go they go
// in without waiting for another version.
TEST_F(OrderLoggerTest, KeptVersionsGoInOnceTheFileIsFreeWithoutANewBatch) {
  ASSERT_TRUE(run({}));  // creates the table
  std::optional<Connection> writer(std::in_place, path_);
  ASSERT_EQ(writer->exec("BEGIN IMMEDIATE"), "");
  auto [failure_sender, failures] = quinvane::make_channel<core::OrderLogFailure>();
  auto [sender, receiver] = quinvane::make_channel<OrderLogMessage>();
  std::string err;
  std::thread logger([&, receiver = std::move(receiver)]() mutable {
    err = fakes::capture_stderr([&] {
      EXPECT_TRUE(core::order_logger_thread(path_, std::move(receiver),
                                            {.failures = failure_sender, .retry_every = std::chrono::milliseconds(50)}));
    });
  });
  EXPECT_TRUE(sender.send(batch("A", {order("a", 1), order("b", 1)})));  // the thread is joined below
  const auto failed = next_failure(failures);
  writer.reset();
  const auto written = next_failure(failures);
  const std::string ids = order_ids(path_);  // read with the sender still alive
  sender.reset();
  logger.join();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind, core::OrderLogFailure::Kind::WriteFailed);
  ASSERT_TRUE(written) << "the kept versions were not tried again";
  // The text and the count agree: both versions a and b were kept and then written.
  EXPECT_EQ(*written, (core::OrderLogFailure{.kind = core::OrderLogFailure::Kind::KeptWritten,
                                            .text = "Wrote 2 kept order versions after failed writes",
                                            .count = 2}));
  EXPECT_EQ(ids, "a,b");
}

// A logger the process counts gives up nothing of its own: stopped while a
// writer holds it up (a disconnect), it writes its versions once the file is
// free, and the quit then finds nothing left.
TEST_F(OrderLoggerTest, ACountedLoggerStoppedWhileHeldUpWritesItsVersionsOnceFree) {
  ASSERT_TRUE(run({}));
  std::optional<Connection> writer(std::in_place, path_);
  ASSERT_EQ(writer->exec("BEGIN IMMEDIATE"), "");
  core::OrderLoggers loggers;
  auto tally = loggers.add();
  auto [failure_sender, failures] = quinvane::make_channel<core::OrderLogFailure>();
  auto [channel, receiver] = quinvane::make_channel<OrderLogMessage>();
  // The sender and the logger share one tally, so what is sent and what is written are counted in
  // one place.
  core::OrderLogSender sender(std::move(channel), tally);
  std::string err;
  std::thread logger([&, receiver = std::move(receiver)]() mutable {
    err = fakes::capture_stderr([&] {
      EXPECT_TRUE(core::order_logger_thread(
          path_, std::move(receiver),
          {.failures = failure_sender, .retry_every = std::chrono::milliseconds(50), .tally = tally}));
    });
  });
  // Three versions sent through the counted sender, while writes are locked.
  core::log_orders(sender, "A", std::vector<Order>{order("a", 1), order("b", 1), order("c", 1)});
  // Stop is queued right behind them, so the logger reaches it while it still holds all three.
  EXPECT_TRUE(sender.send(stop()));
  sender.reset();
  EXPECT_TRUE(next_failure(failures));
  // Held up past its Stop for longer than a write waits for the lock (5 s),
  // so that a last try at the Stop fails too: a logger that then gave its
  // versions up would leave them out of the file.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  writer.reset();
  // Waits up to 20 s for the logger to finish; writing 0 means it did, and not_written 0 means all
  // three went in.
  const auto left = loggers.finish(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  logger.join();
  EXPECT_EQ(left.writing, 0u);
  EXPECT_EQ(left.not_written, 0u);
  EXPECT_EQ(order_ids(path_), "a,b,c");
  // No "not written" report may appear, since nothing was given up.
  EXPECT_THAT(err, testing::Not(testing::HasSubstr("not written")));
}

TEST_F(OrderLoggerTest, SpawnedThreadIsNamedOrderLoggerAndEndsOnStop) {
  // No logger thread may be left over from an earlier test, or the counts below would be off.
  ASSERT_EQ(threads_named_order_logger(), 0);
  auto [sender, receiver] = quinvane::make_channel<OrderLogMessage>();
  // True when the thread was started.
  ASSERT_TRUE(core::spawn_order_logger(path_, std::move(receiver)));
  std::vector<Order> orders{order("1", 1), order("2", 1)};
  core::log_orders(sender, "A", orders);
  EXPECT_TRUE(eventually([] { return threads_named_order_logger() == 1; }));
  ASSERT_TRUE(sender.send(stop()));
  // The thread drops its receiver when it ends, with the sender still alive.
  EXPECT_TRUE(eventually([&] { return sender.is_closed(); }));
  // The named thread is gone after Stop.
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
  // Dropping the last sender closes the channel, which ends the thread once the queue is drained.
  sender.reset();
  EXPECT_TRUE(eventually([] { return threads_named_order_logger() == 0; }));
  Db db(path_);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM orders"), "1");
}

// What the quit counts, by where each logger was when it halted them: the
// versions sent and neither written nor refused, a write under way apart.
TEST(OrderLoggers, TheQuitCountsWhatEveryLoggerStillHoldsAndNoWriteBeginsAfterIt) {
  // One scenario: what the tally goes through before the quit, and the counts the quit must
  // report.
  struct Case {
    const char* name;
    std::function<void(core::OrderLoggerTally&)> before;
    core::OrderLoggers::Left want;
  };
  const Case cases[] = {
      {"nothing sent", [](core::OrderLoggerTally&) {}, {.writing = 1}},
      {"sent, none taken in yet", [](core::OrderLoggerTally& t) { t.sent(5); }, {.writing = 1, .not_written = 5}},
      {"between two writes",
       [](core::OrderLoggerTally& t) {
         // 5 sent, one written, one kept: the kept one still counts, so 5 - 1 = 4 are not written.
         t.sent(5);
         ASSERT_TRUE(t.begin_write());
         t.end_write(true);
         ASSERT_TRUE(t.begin_write());
         t.end_write(false);  // kept
       },
       {.writing = 1, .not_written = 4}},
      // The version being written may still go in: it is not counted.
      {"inside a write",
       [](core::OrderLoggerTally& t) {
         // 5 sent, one inside its write: that one counts as being written, leaving 4 not written.
         t.sent(5);
         ASSERT_TRUE(t.begin_write());
       },
       {.writing = 1, .not_written = 4, .being_written = 1}},
      // A batch's transaction: each of its versions may still go in.
      {"inside the write of a batch",
       [](core::OrderLoggerTally& t) {
         // begin_write(3) opens one write for three versions: 3 being written and 5 - 3 = 2 not
         // written.
         t.sent(5);
         ASSERT_TRUE(t.begin_write(3));
       },
       {.writing = 1, .not_written = 2, .being_written = 3}},
      {"after the write of a batch with a refused version",
       [](core::OrderLoggerTally& t) {
         t.sent(5);
         ASSERT_TRUE(t.begin_write(3));
         // After end_write(3) none of the batch's three counts anymore, leaving 5 - 3 = 2 not
         // written.
         t.end_write(3);
       },
       {.writing = 1, .not_written = 2}},
      {"a send that failed", [](core::OrderLoggerTally& t) {
         t.sent(5);
         // unsent takes back what sent added, so nothing is left.
         t.unsent(5);
       },
       {.writing = 1}},
      {"finished", [](core::OrderLoggerTally& t) {
         t.sent(5);
         // A finished logger counts nothing, neither as writing nor as not written.
         t.finish();
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::OrderLoggers loggers;
    auto tally = loggers.add();
    c.before(*tally);
    // A deadline of now, so finish does not wait; a logger that has not finished counts as
    // writing.
    const auto got = loggers.finish(std::chrono::steady_clock::now());
    EXPECT_EQ(got.writing, c.want.writing);
    EXPECT_EQ(got.not_written, c.want.not_written);
    EXPECT_EQ(got.being_written, c.want.being_written);
    if (c.want.writing > 0) {
      // After the quit, a logger that had not finished may not begin another write.
      EXPECT_FALSE(tally->begin_write());
    }
  }

  // Across loggers, those a disconnect stopped too; one that is gone is done.
  core::OrderLoggers loggers;
  auto stopped = loggers.add();
  stopped->sent(7);
  auto current = loggers.add();
  current->sent(3);
  ASSERT_TRUE(current->begin_write());
  (void)loggers.add();
  const auto got = loggers.finish(std::chrono::steady_clock::now());
  // writing 2 = stopped + current; not_written 9 = 7 + (3 - 1); being_written 1 is current's write
  // under way.
  EXPECT_EQ(got.writing, 2u);
  EXPECT_EQ(got.not_written, 9u);
  EXPECT_EQ(got.being_written, 1u);
}

// Versions given up before a logger took them count at the quit, also when
// every logger has finished or the tally that counted them is gone.
TEST(OrderLoggers, VersionsLostBeforeAnyLoggerCountAmongThoseNotWritten) {
  core::OrderLoggers loggers;
  {
    // This tally is destroyed at the end of the block, after it finished.
    auto gone = loggers.add();
    gone->lost(4);
    gone->finish();
  }
  auto finished = loggers.add();
  finished->sent(2);
  // Two writes ended without begin_write cover both versions that were sent.
  finished->end_write(true);
  finished->end_write(true);
  finished->lost(1);
  finished->finish();
  const auto got = loggers.finish(std::chrono::steady_clock::now());
  EXPECT_EQ(got.writing, 0u);
  // 5 = 4 lost by the destroyed tally + 1 lost by the finished one.
  EXPECT_EQ(got.not_written, 5u);
  EXPECT_EQ(got.being_written, 0u);
}

// The quit waits for a logger until it has finished, however many started
// before it.
TEST(OrderLoggers, TheQuitWaitsUntilTheLastLoggerFinishes) {
  core::OrderLoggers loggers;
  auto first = loggers.add();
  auto second = loggers.add();
  // Only second is still running, so the quit has to wait for it.
  first->finish();
  // Taken before the thread starts, which may begin its sleep at once.
  const auto started = std::chrono::steady_clock::now();
  std::thread late([second] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    second->finish();
  });
  // A 60 s bound; finish should return as soon as second finishes.
  const auto left = loggers.finish(started + std::chrono::seconds(60));
  const auto waited = std::chrono::steady_clock::now() - started;
  late.join();
  EXPECT_EQ(left.writing, 0u);
  // At least the 300 ms it took second to finish.
  EXPECT_GE(waited, std::chrono::milliseconds(300));
}

// A logger halted inside a batch's writes writes no later batch and leaves
// the saying of what is left to the quit that halted it; the rows of the
// batch it committed are each still heard.
TEST(OrderLogHalt, TheLoggerStopsAtOnceAndSaysNothingOfWhatItLeft) {
  const fakes::ScratchFolder dir("order-log-halt");
  const fs::path path = dir / "orders.db";
  core::OrderLoggers loggers;
  auto tally = loggers.add();
  auto [channel, receiver] = quinvane::make_channel<OrderLogMessage>();
  core::OrderLogSender sender(std::move(channel), tally);
  std::vector<Order> batch;
  for (int i = 0; i < 10; ++i) batch.push_back(order(std::to_string(i), 1));
  // A two-order batch, then a ten-order batch, then Stop.
  core::log_orders(sender, "A", std::vector<Order>{order("first", 1), order("second", 1)});
  core::log_orders(sender, "A", batch);
  ASSERT_TRUE(sender.send(OrderLogMessage{OrderLogMessage::Stop{}}));
  sender.reset();
  int inserted = 0;
  std::optional<core::OrderLoggers::Left> at_halt;
  const std::string err = fakes::capture_stderr([&] {
    ASSERT_TRUE(core::order_logger_thread(path, std::move(receiver),
                                          {.written =
                                               [&](std::int64_t, const Order&) {
                                                 // The first written callback halts every logger
                                                 // through the quit.
                                                 if (++inserted == 1)
                                                   at_halt = loggers.finish(std::chrono::steady_clock::now());
                                               },
                                           .tally = tally}));
  });
  // 2: the other row of the committed first batch is still reported, and the second batch is never
  // written.
  EXPECT_EQ(inserted, 2);
  ASSERT_TRUE(at_halt);
  EXPECT_EQ(at_halt->writing, 1u);
  // 10: the whole second batch, which the logger never took.
  EXPECT_EQ(at_halt->not_written, 10u);
  EXPECT_EQ(at_halt->being_written, 0u);
  // Empty stderr: the logger reports nothing about what it left; that count is the quit's to give.
  EXPECT_EQ(err, "");
  EXPECT_EQ(order_ids(path), "first,second");
}

// A reconnect starts a logger while the one before still writes its queue:
// the two share the file, and neither waits for the other to end.
TEST(OrderLogTurns, ALoggerStartedWhileTheLastStillWritesWritesAlongsideAndLosesNothing) {
  const fakes::ScratchFolder dir("order-log-turns");
  const fs::path path = dir / "orders.db";
  // first_writes signals that the first logger has written a1; the shared release future holds it
  // until the test lets go.
  std::promise<void> first_writes;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto [first_sender, first_receiver] = quinvane::make_channel<OrderLogMessage>();
  ASSERT_TRUE(first_sender.send(OrderLogMessage{OrderLogMessage::Batch{"A", {order("a1", 1)}}}));
  ASSERT_TRUE(first_sender.send(OrderLogMessage{OrderLogMessage::Batch{"A", {order("a2", 1)}}}));
  first_sender.reset();
  int first_inserts = 0;
  std::thread first([&, receiver = std::move(first_receiver)]() mutable {
    EXPECT_TRUE(core::order_logger_thread(path, std::move(receiver), {.written = [&](std::int64_t, const Order&) {
                                                                        // The first logger blocks inside its callback after
                                                                        // its first row, with a2 still in its queue.
                                                                        if (++first_inserts == 1) {
                                                                          first_writes.set_value();
                                                                          released.wait();
                                                                        }
                                                                      }}));
  });
  first_writes.get_future().wait();

  auto [second_sender, second_receiver] = quinvane::make_channel<OrderLogMessage>();
  ASSERT_TRUE(second_sender.send(OrderLogMessage{OrderLogMessage::Batch{"B", {order("b1", 1)}}}));
  second_sender.reset();
  // The second logger has to open the file and write b1 while the first is blocked.
  auto second = std::async(std::launch::async, [&path, receiver = std::move(second_receiver)]() mutable {
    return core::order_logger_thread(path, std::move(receiver));
  });
  // Bounded, so a second logger that waits for the first shows up as a failure rather than a hang.
  const bool second_ended_first = second.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  release.set_value();
  first.join();
  EXPECT_TRUE(second_ended_first) << "the second logger waited for the first";
  const auto opened = second.get();
  ASSERT_TRUE(opened) << opened.error();
  // b1 lands between a1 and a2, so the blocked first logger held no lock that the second had to
  // wait for.
  EXPECT_EQ(order_ids(path), "a1,b1,a2");
}

}  // namespace
