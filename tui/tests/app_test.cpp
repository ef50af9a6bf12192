/*
 * Unit tests of App on the AppTest fixture, which provides app_, a fake broker and a credential
 * store. They cover how stream orders are merged and sorted, how order entry and hotkey prices are
 * taken from quotes and selections, and what a disconnect resets and what it keeps. They also test
 * parsing helpers, debug log paths and the New York day range.
 */
#include <date/tz.h>

#include <chrono>
#include <cmath>

#include "tui_fixture.h"

namespace tui {
namespace {

using namespace std::chrono;

// An orderChainId that is present but empty gives no key and does not fall back to orderId 99.
// Only a missing chain id does, as for by_id, and no_key has neither. Five orders thus leave two
// keys: "17", and "C1" holding v2 with its "FILLED" status.
TEST_F(AppTest, OrderMapKeysByChainIdElseOrderIdAndKeepsTheLatest) {
  core::Order empty_chain = make_order("", "AAPL", "2024-01-02T10:00:00Z");
  empty_chain.orderId = "99";
  core::Order by_id = make_order("", "MSFT", "2024-01-02T10:00:00Z");
  by_id.orderChainId.reset();
  by_id.orderId = "17";
  core::Order no_key = by_id;
  no_key.orderId.reset();
  core::Order v1 = make_order("C1", "IBM", "2024-01-02T10:00:00Z");
  core::Order v2 = v1;
  v2.status = "FILLED";
  app_.state.orders = {empty_chain, by_id, no_key, v1, v2};
  app_.merge_orders();
  ASSERT_EQ(app_.order_map.size(), 2u);
  EXPECT_EQ(app_.order_map.at("17").instrument, "MSFT");
  EXPECT_EQ(app_.order_map.at("C1").status, "FILLED");

  // Merging an empty order list removes nothing, so entries absent from the latest state stay in
  // the map.
  app_.state.orders.clear();
  app_.merge_orders();
  EXPECT_EQ(app_.order_map.size(), 2u);
}

TEST_F(AppTest, SortedOrdersAreNewestFirstByTransactionElseIssueTime) {
  core::Order issue_only = make_order("A", "X", "");
  issue_only.transactionTime.reset();
  issue_only.issueTime = "2024-01-02T10:00:00Z";
  core::Order later = make_order("B", "Y", "2024-01-02T11:00:00Z");
  core::Order none = make_order("C", "Z", "");
  none.transactionTime.reset();
  // later sorts by its transaction time, 11:00, and issue_only by its issue time, 10:00. none has
  // neither time and comes last, whatever its place in the input.
  app_.state.orders = {none, issue_only, later};
  app_.merge_orders();
  const auto sorted = app_.sorted_orders();
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0].orderChainId, "B");
  EXPECT_EQ(sorted[1].orderChainId, "A");
  EXPECT_EQ(sorted[2].orderChainId, "C");
}

TEST_F(AppTest, OpenOrderEntryTakesTheSelectedRowElseTheActiveSymbol) {
  // The comma expression runs the call and then reads the status. With no broker the mode stays
  // Main.
  EXPECT_EQ((app_.open_order_entry(Side::Buy), app_.status_message), "Not connected — press c to connect");
  EXPECT_EQ(app_.mode, Mode::Main);

  auto broker = connect_fake();
  app_.state.quotes["AAPL"] = core::Quote{.bid = std::nullopt, .ask = 10.0, .last = 9.5, .symbol = "AAPL"};
  app_.focused_table = FocusedTable::Orders;
  app_.active_symbol = "AAPL";
  app_.open_order_entry(Side::Sell);
  EXPECT_EQ(app_.mode, Mode::OrderEntry);
  EXPECT_EQ(app_.order_form.symbol, "AAPL");
  EXPECT_EQ(app_.order_form.focus, OrderField::Quantity);
  EXPECT_EQ(app_.order_form.side, Side::Sell);
  // A sell takes the bid; with none, the last price 9.5 is written with two decimals as "9.50".
  // The ask of 10.0 is not used.
  EXPECT_EQ(app_.order_form.price, "9.50");  // no bid: the last
  EXPECT_EQ(broker->calls_of<fakes::SubscribeQuotesCall>(),
            (std::vector<fakes::SubscribeQuotesCall>{{{"AAPL"}}}));

  // With positions focused and a row selected, the symbol comes from that row. MSFT has no quote,
  // so the price stays empty.
  app_.focused_table = FocusedTable::Positions;
  app_.state.positions = {make_position("MSFT", 5)};
  app_.positions_table.selected = 0;
  app_.open_order_entry(Side::Buy);
  EXPECT_EQ(app_.order_form.symbol, "MSFT");
  EXPECT_EQ(app_.order_form.price, "");

  // With no selected row and no active symbol, the form opens at its defaults and no quote
  // subscription is sent.
  app_.positions_table.selected.reset();
  app_.active_symbol.reset();
  broker->clear_calls();
  app_.open_order_entry(Side::Buy);
  EXPECT_EQ(app_.mode, Mode::OrderEntry);
  EXPECT_EQ(app_.order_form, OrderEntryForm{});
  EXPECT_TRUE(broker->calls().empty());
}

TEST_F(AppTest, HotkeyPriceUsesTheSideElseLastPlusOffset) {
  app_.state.quotes["A"] = core::Quote{.bid = 10.0, .symbol = "A"};
  app_.state.quotes["B"] = core::Quote{.bid = 10.0, .ask = 10.2, .last = 10.1, .symbol = "B"};
  app_.state.quotes["C"] = core::Quote{.last = 7.0, .symbol = "C"};
  // A has no ask, so the buy case gives nothing. A's sell case reaches 10.05 from its bid of 10.0
  // plus the offset of 0.05. B's buy is its ask, 10.2. C has only a last price, so 7.0 with offset
  // -1.0 gives 6.0. D has no quote at all.
  EXPECT_EQ(hotkey_price(app_, "A", true, std::nullopt), std::nullopt);
  EXPECT_EQ(hotkey_price(app_, "A", false, 0.05), 10.05);
  EXPECT_EQ(hotkey_price(app_, "B", true, std::nullopt), 10.2);
  EXPECT_EQ(hotkey_price(app_, "C", true, -1.0), 6.0);
  EXPECT_EQ(hotkey_price(app_, "D", true, std::nullopt), std::nullopt);
}

TEST_F(AppTest, ConfigFormFromConfigReadsTheStoredLogin) {
  ASSERT_TRUE(store_->write_secret("quinvane", "username", "trader"));
  ASSERT_TRUE(store_->write_secret("quinvane", "password", "pw"));
  core::Config config;
  config.broker.broker_type = core::BrokerType::Ibkr;
  config.broker.base_url = "u";
  config.broker.client_id = -5;
  config.account.id = "ACC";
  config.tui.debug_log = "d.log";
  auto form = ConfigForm::from_config(config);
  EXPECT_EQ(form.username, "trader");
  EXPECT_EQ(form.password, "pw");
  // The numeric client id -5 becomes the text "-5".
  EXPECT_EQ(form.client_id, "-5");
  EXPECT_EQ(form.gateway, "");
  EXPECT_EQ(form.account, "ACC");
  EXPECT_EQ(form.debug_log, "d.log");
  EXPECT_EQ(form.broker_type, core::BrokerType::Ibkr);

  // One failed username read leaves both login fields empty, the password included.
  store_->fail_reads("username", core::CredentialError::no_storage_access("locked"));
  form = ConfigForm::from_config(config);
  EXPECT_EQ(form.username, "");
  EXPECT_EQ(form.password, "");
}

TEST_F(AppTest, DisconnectResetsTheConnectionButKeepsFocusSelectionAndForm) {
  auto broker = connect_fake();
  auto [tx, rx] = quinvane::make_channel<core::OrderLogMessage>();
  app_.order_log_sender = tx;
  app_.state.positions = {make_position("A", 1)};
  app_.order_map.insert_or_assign("k", make_order("k", "A", "t"));
  app_.positions_table = {.selected = 0, .offset = 3};
  app_.focused_table = FocusedTable::Orders;
  app_.account_selection = 2;
  app_.config_form.url = "kept";
  app_.mode = Mode::OrderEntry;
  app_.active_symbol = "A";
  app_.disconnect();
  EXPECT_EQ(broker->calls_of<fakes::DisconnectCall>().size(), 1u);
  EXPECT_FALSE(app_.broker);
  EXPECT_FALSE(app_.order_log_sender);
  // The logger's channel receives Stop as the sender is dropped.
  auto stop = rx.try_receive();
  ASSERT_TRUE(stop);
  EXPECT_TRUE(std::holds_alternative<core::OrderLogMessage::Stop>(stop->value));
  EXPECT_EQ(app_.state, core::BrokerState::make_new());
  EXPECT_TRUE(app_.order_map.empty());
  // Selections are reset, while focus, account choice and form contents survive the disconnect.
  EXPECT_EQ(app_.positions_table, TableSelection{});
  EXPECT_EQ(app_.focused_table, FocusedTable::Orders);
  EXPECT_EQ(app_.account_selection, 2u);
  EXPECT_EQ(app_.config_form.url, "kept");
  EXPECT_EQ(app_.mode, Mode::Main);
  EXPECT_FALSE(app_.active_symbol);
  EXPECT_EQ(app_.status_message, "Disconnected");
}

TEST(SentOrderId, TakesTheOrderIdOfEitherBackEndsAnswerAndNothingElse) {
  struct Case {
    std::string answer;
    std::optional<std::string> id;
  };
  // Either a JSON object whose orderId is a non-empty string or an integer, or the exact text
  // "Order N submitted", yields an id. Key order does not matter. Arrays, fractions, null, broken
  // JSON and extra words all give nothing.
  const std::vector<Case> cases{
      {R"({"orderId":"90020","updateOrderId":"1"})", "90020"},
      {R"({"updateOrderId":"1","orderId":"90020"})", "90020"},
      {R"({"orderId":90021})", "90021"},
      {"Order 17 submitted", "17"},
      {"Order 0 submitted", "0"},
      {R"({"orderId":""})", std::nullopt},
      {R"({"orderId":1.5})", std::nullopt},
      {R"({"orderId":null})", std::nullopt},
      {R"({"orderId":["1"]})", std::nullopt},
      {R"({"order":"1"})", std::nullopt},
      {R"([{"orderId":"1"}])", std::nullopt},
      {R"({"orderId":"1")", std::nullopt},
      {"Order  submitted", std::nullopt},
      {"Order 1 2 submitted", std::nullopt},
      {"Order 17 submitted.", std::nullopt},
      {"ok", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sent_order_id(c.answer), c.id) << c.answer;
}

TEST_F(AppTest, DebugLogExpandsHomeAndCreatesFolders) {
  // Written before any log is opened, the line is dropped.
  debug_log("dropped while closed\n");
  open_debug_log("~/logs/a.log");
  debug_log("one\n");
  EXPECT_EQ(read_file(dir_ / "home" / "logs" / "a.log"), "one\n");

  ::unsetenv("HOME");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  open_debug_log("~/logs/b.log");
  debug_log("two\n");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(read_file(dir_ / "logs" / "b.log"), "two\n");

  // A path that cannot be opened keeps the file that was open.
  open_debug_log((dir_ / "logs" / "b.log" / "not-a-folder" / "c.log").string());
  debug_log("three\n");
  EXPECT_EQ(read_file(dir_ / "logs" / "b.log"), "two\nthree\n");
}

TEST(EasternDay, StartsAtNewYorkMidnightAlsoOnClockChangeDays) {
  struct Case {
    const char* utc_now;
    const char* want_from;
  };
  const Case cases[] = {
      {"2024-07-01 15:30:00", "2024-07-01 04:00:00"},  // summer time
      {"2024-01-15 03:00:00", "2024-01-14 05:00:00"},  // still the 14th in New York
      {"2024-03-10 12:00:00", "2024-03-10 05:00:00"},  // clocks go forward at 02:00
      {"2024-11-03 12:00:00", "2024-11-03 04:00:00"},  // clocks go back at 02:00
  };
  for (const auto& c : cases) {
    std::istringstream now_in(c.utc_now), from_in(c.want_from);
    date::sys_seconds now, from;
    now_in >> date::parse("%Y-%m-%d %H:%M:%S", now);
    from_in >> date::parse("%Y-%m-%d %H:%M:%S", from);
    // Now is 250 ms past a whole second. The range must end at exactly that millisecond. It must
    // start at New York midnight in UTC: 04:00 under summer time, 05:00 under winter time, and the
    // earlier date when New York is still on the previous day.
    const auto [got_from, got_to] = eastern_day_range_ms(now + milliseconds(250));
    EXPECT_EQ(got_from, duration_cast<milliseconds>(from.time_since_epoch()).count()) << c.utc_now;
    EXPECT_EQ(got_to, duration_cast<milliseconds>(now.time_since_epoch()).count() + 250) << c.utc_now;
  }
}

TEST(Numbers, TwoDecimals) {
  EXPECT_EQ(two_decimals(1234.567), "1234.57");
  // The sign is kept, and a half is padded to two decimals.
  EXPECT_EQ(two_decimals(-0.5), "-0.50");
}

}  // namespace
}  // namespace tui
