// The seventeen IBKR operations against the fake TWS: the frames they send, what they
// answer, and how they end their waits.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/ibkr/connect.h"
#include "core/state.h"
#include "ibkr_gateway_support.h"
#include "testing/fake_tws/tws_frames.h"
#include "testing/fake_tws/tws_server.h"
#include "testing/support/capture_stderr.h"
#include "twslink/contracts/contract.h"
#include "twslink/orders/order.h"
#include "twslink/orders/place_order.h"

namespace {

using namespace gateway_test;
namespace tf = fakes::tws_frames;
using fakes::frame;
using Clock = std::chrono::steady_clock;

// Fixture that starts a fake TWS, connects the real IBKR client to it and keeps the server, the
// connection, its broker and, once a stream starts, the stream's events. Each call to `connect`
// replaces the previous fake and connection, so tests that loop disconnect the old broker before
// connecting again.
class IbkrOperations : public ::testing::Test {
 protected:
  // Connects to a fake that answers with `script` (a login script by default). `socket_buffers`
  // above 0: the socket buffers on both sides are that small.
  void connect(fakes::Script script = tf::login_script("DU123,DU456"),
               core::ibkr::IbkrTiming timing = short_timing(), int socket_buffers = 0) {
    // The script is handed to the fake before the client connects, so the login answers are in
    // place for the connect's first frames.
    server_ = std::make_unique<fakes::TwsServer>(std::move(script));
    // Only a positive size shrinks the buffers; it is set on the fake's socket and the client's
    // send buffer alike, so a large frame fills both and blocks in send.
    if (socket_buffers > 0) {
      server_->set_socket_buffers(socket_buffers);
      timing.client.send_buffer_bytes = socket_buffers;
    }
    // Kept in an optional because it is assigned inside the lambda; `capture_stderr` keeps the
    // connect's log lines out of the test output.
    std::optional<std::expected<core::BrokerConnection, core::CoreError>> result;
    (void)fakes::capture_stderr([&] { result = core::ibkr::connect_ibkr(config_for(server_->address()), timing); });
    // The streamed text is only built on failure, so `error()` is only read when the result holds
    // an error. A failed ASSERT here returns from `connect` alone.
    ASSERT_TRUE(result->has_value()) << core::to_text(result->error());
    connection_ = std::move(**result);
    // The broker is held apart from `connection_` so `TearDown` can still disconnect after a test
    // resets the connection.
    broker_ = connection_->broker;
  }
  void TearDown() override {
    // `broker_` is only set by a successful connect; its log lines are swallowed like the
    // connect's.
    if (broker_) (void)fakes::capture_stderr([&] { broker_->disconnect(); });
  }

  // The PlaceOrder that the fake saw `occurrence`-th.
  fakes::Fields placed(int occurrence = 0) { return server_->wait_for_request("3", 2s, occurrence).value_or(fakes::Fields{}); }

  // Builds the fields a PlaceOrder should carry by running the same encoder over the default order
  // with the given changes and a plain stock contract. An encoding failure yields a one-field
  // sentinel, so the comparison fails instead of matching an empty request.
  static fakes::Fields expected_place_order(std::int32_t order_id, const std::string& symbol,
                                            twslink::OrderAction action, double quantity, const std::string& type,
                                            std::optional<double> limit, twslink::TimeInForce tif,
                                            const std::string& account) {
    twslink::TwsOrder order = twslink::default_tws_order();
    order.action = action;
    order.total_quantity = quantity;
    order.order_type = type;
    order.limit_price = limit;
    order.time_in_force = tif;
    order.account = account;
    // 176 is the server version the expected frame is encoded for, the same number
    // `with_cancel_answer` passes by default.
    auto message = twslink::encode_place_order(order_id, twslink::ContractBuilder::stock(symbol).build(), order, 176);
    return message ? message->fields() : fakes::Fields{"encoding failed"};
  }

  // Every order here is for AAPL with the same trailing arguments; only side, type, limit, time in
  // force and quantity (10 unless given) vary.
  std::expected<std::string, core::CoreError> place(std::string side, std::string type, std::optional<double> limit,
                                                    std::string tif = "DAY", double quantity = 10) {
    return broker_->place_order("AAPL", side, type, quantity, limit, 99.0, tif, std::string("OPENING"),
                                std::string("265598"));
  }

  // Starts the order stream; its events are applied to the connect's state by `apply_until`.
  void start_stream() {
    // An ASSERT failure here returns from `start_stream` only.
    auto started = connection_->start_stream();
    ASSERT_TRUE(started) << core::to_text(started.error());
    events_ = std::move(started->events);
    // The stream's thread is detached so the test never joins it; the disconnect in `TearDown` is
    // what ends its work.
    started->thread.detach();
  }
  // Applies events to the state until `done` holds for it, at most `limit`.
  bool apply_until(const std::function<bool(const core::BrokerState&)>& done, std::chrono::milliseconds limit = 5s) {
    // The deadline is fixed once, so each receive gets only the time that is left, and the whole
    // loop never runs past `limit`.
    const auto deadline = Clock::now() + limit;
    // `done` is checked before any receive, so a state that already holds returns true at once.
    while (!done(connection_->state)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return false;
      auto event = events_->receive_for(left);
      // No event within the time left also ends the wait with false.
      if (!event) return false;
      core::apply_event(connection_->state, std::move(*event));
    }
    return true;
  }

  std::unique_ptr<fakes::TwsServer> server_;
  std::optional<core::BrokerConnection> connection_;
  std::shared_ptr<core::Broker> broker_;
  // Empty until `start_stream`; `apply_until` needs it set.
  std::optional<quinvane::Receiver<core::StateEvent>> events_;
};

// Resumes the fake's reading when it goes.
struct ResumeReading {
  // Held by reference; the fake must outlive the guard.
  fakes::TwsServer& server;
  // Runs on every exit from the scope, an ASSERT's early return included, so the fake is reading
  // again before the futures declared earlier are destroyed.
  ~ResumeReading() { server.resume_reading(); }
};

TEST_F(IbkrOperations, PlaceOrderSendsAStockOrderByExactTexts) {
  connect();
  using twslink::OrderAction;
  using twslink::TimeInForce;
  // The inputs as the screen sends them, and the action, order type, limit and time in force the
  // PlaceOrder must carry.
  struct Case {
    std::string side, type;
    std::optional<double> limit;
    std::string tif;
    OrderAction action;
    std::string wire_type;
    std::optional<double> wire_limit;
    TimeInForce wire_tif;
  } cases[] = {
      {"BUY", "LIMIT", 150.25, "DAY", OrderAction::Buy, "LMT", 150.25, TimeInForce::Day},
      {"SELL", "LIMIT", 151, "GTC", OrderAction::Sell, "LMT", 151, TimeInForce::Gtc},
      {"buy", "LIMIT", 1, "IOC", OrderAction::Sell, "LMT", 1, TimeInForce::Ioc},
      {"sell", "MARKET", 152, "GTD", OrderAction::Sell, "MKT", std::nullopt, TimeInForce::Day},
      {"BUY", "MARKET", std::nullopt, "day", OrderAction::Buy, "MKT", std::nullopt, TimeInForce::Day},
      {"BUY", "LIMIT", 2, "", OrderAction::Buy, "LMT", 2, TimeInForce::Day},
      {"BUY", "LIMIT", 2, "FOK", OrderAction::Buy, "LMT", 2, TimeInForce::Day},
  };
  // Order ids start at 100 and rise by one per submitted order, and `n` also picks the fake's n-th
  // PlaceOrder, so the seventh case expects id 106 in occurrence 6.
  int n = 0;
  // The cases fix the mapping: only exact "BUY" is Buy, so "buy" is a sell; a MARKET order drops
  // its limit (152 becomes none); exact "GTC" and "IOC" keep theirs, while "GTD", "day", "" and
  // "FOK" all go out as Day.
  for (const auto& c : cases) {
    const std::int32_t id = 100 + n;
    auto r = place(c.side, c.type, c.limit, c.tif);
    ASSERT_TRUE(r) << core::to_text(r.error());
    EXPECT_EQ(*r, "Order " + std::to_string(id) + " submitted");
    // DU123 is the first account of the login list, which orders use until a switch.
    EXPECT_EQ(placed(n), expected_place_order(id, "AAPL", c.action, 10, c.wire_type, c.wire_limit, c.wire_tif, "DU123"))
        << c.side << " " << c.type << " " << c.tif;
    ++n;
  }
}

// Validation errors come back before an order id is drawn, so the first valid order after three
// refusals is still 100.
TEST_F(IbkrOperations, RefusedOrdersTakeNoOrderIdAndComeBeforeTheClient) {
  connect();
  EXPECT_EQ(core::to_text(place("BUY", "LIMIT", std::nullopt).error()),
            "config error: Limit price required for LIMIT orders");
  EXPECT_EQ(core::to_text(place("BUY", "market", 1).error()), "config error: Unsupported order type: market");
  EXPECT_EQ(core::to_text(place("BUY", "STOP", 1).error()), "config error: Unsupported order type: STOP");
  ASSERT_EQ(*place("BUY", "LIMIT", 1), "Order 100 submitted");

  (void)fakes::capture_stderr([&] { broker_->disconnect(); });
  // After the disconnect the missing limit is still reported as a config error, while a valid
  // order reaches the client check and fails there.
  EXPECT_EQ(core::to_text(place("BUY", "LIMIT", std::nullopt).error()),
            "config error: Limit price required for LIMIT orders");
  EXPECT_EQ(core::to_text(place("BUY", "LIMIT", 1).error()), "config error: IBKR client disconnected");
}

// A login with one account whose fake answers every CancelOrder (message "4") with `answer`;
// `server_version` lets a test log in below 176.
fakes::Script with_cancel_answer(std::vector<fakes::Step> answer, int server_version = 176) {
  auto script = tf::login_script("DU123", server_version);
  script.on_message["4"] = std::move(answer);
  return script;
}

// A bound far above what a confirmed cancel takes, so a slow machine cannot mistake one for the other.
core::ibkr::IbkrTiming long_cancel_wait() {
  // Starts from the short timings and lengthens only the cancel bound.
  auto timing = short_timing();
  timing.cancel_wait = 60s;
  return timing;
}

TEST_F(IbkrOperations, CancelReadsTheIdStrictlyAndSendsIt) {
  connect(with_cancel_answer({frame(tf::order_status("$2", "Cancelled", 0, 10, 0))}), long_cancel_wait());
  // Each text is rejected whole: letters, empty, 2147483648 (one past the 32-bit maximum), a
  // decimal, bare or doubled signs, surrounding spaces and hex.
  for (const std::string bad : {"abc", "", "2147483648", "1.5", "+", "-", "++1", " 1", "1 ", "0x10"}) {
    auto r = broker_->cancel_order("DU123", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(core::to_text(r.error()), "config error: Invalid order ID: " + bad);
  }
  // None of the rejected ids produced a CancelOrder frame.
  EXPECT_EQ(server_->wait_for_request("4", 100ms), std::nullopt);

  const auto start = Clock::now();
  // A leading plus is accepted and dropped, and the account argument plays no part in the frame.
  EXPECT_EQ(*broker_->cancel_order("ignored", "+42"), "Order 42 cancelled");
  EXPECT_LT(Clock::now() - start, 30s);  // the Cancelled status ended the wait, not the bound
  // The frame is message id, version 1, the order id and a trailing empty field at server version
  // 176.
  EXPECT_EQ(server_->wait_for_request("4", 1s, 0), (fakes::Fields{"4", "1", "42", ""}));
  EXPECT_EQ(*broker_->cancel_order("ignored", "-1"), "Order -1 cancelled");
  EXPECT_EQ(server_->wait_for_request("4", 1s, 1), (fakes::Fields{"4", "1", "-1", ""}));
  // -2147483648 is the 32-bit minimum, so it parses while 2147483648 above does not.
  EXPECT_EQ(*broker_->cancel_order("ignored", "-2147483648"), "Order -2147483648 cancelled");
}

TEST_F(IbkrOperations, CancelWaitsPastPendingAndNoticesUntilCancelled) {
  // Each status ends the wait; every round connects afresh and disconnects at its end.
  for (const std::string done : {"Cancelled", "ApiCancelled"}) {
    connect(with_cancel_answer({frame(tf::order_status("$2", "PendingCancel", 0, 10, 0)),
                                frame(tf::error("$2", 202, "Order Canceled - reason:")), fakes::pause(300ms),
                                frame(tf::order_status("$2", done, 0, 10, 0))}),
            long_cancel_wait());
    const auto start = Clock::now();
    EXPECT_EQ(*broker_->cancel_order("DU123", "42"), "Order 42 cancelled");
    const auto took = Clock::now() - start;
    // 280 ms leaves a tick of slack under the 300 ms pause before the final status.
    EXPECT_GE(took, 280ms) << done;  // neither PendingCancel nor the 202 ended it
    EXPECT_LT(took, 30s) << done;
    (void)fakes::capture_stderr([&] { broker_->disconnect(); });
  }
}

// An Error for the order's id ends the cancel at once with a Refused error that carries TWS's code
// and text.
TEST_F(IbkrOperations, AnErrorForTheOrderRefusesTheCancelAtOnce) {
  struct Case {
    std::vector<fakes::Step> answer;
    std::string text;
  };
  // One Error alone, and one that follows a PendingCancel, which by itself does not end the wait.
  const Case cases[] = {
      {{frame(tf::error("$2", 10148, "OrderId 1000 that needs to be cancelled can not be cancelled"))},
       "TWS refused the cancel: [10148] OrderId 1000 that needs to be cancelled can not be cancelled"},
      {{frame(tf::order_status("$2", "PendingCancel", 0, 10, 0)),
        frame(tf::error("$2", 161, "Cancel attempted when order is not in a cancellable state."))},
       "TWS refused the cancel: [161] Cancel attempted when order is not in a cancellable state."},
  };
  for (const auto& c : cases) {
    // Far beyond the test's own patience: only the Error can end this wait in time.
    auto timing = short_timing();
    timing.cancel_wait = 60s;
    connect(with_cancel_answer(c.answer), timing);
    auto refused = broker_->cancel_order("DU123", "1000");
    ASSERT_FALSE(refused.has_value()) << c.text;
    // The kind is checked apart from the text, so callers can tell a refusal from a timeout or
    // disconnect.
    EXPECT_TRUE(refused.error().is<core::Refused>()) << c.text;
    EXPECT_EQ(core::to_text(refused.error()), c.text);
    // The order's channel was given up: a second cancel of the same order opens a new one.
    refused = broker_->cancel_order("DU123", "1000");
    ASSERT_FALSE(refused.has_value()) << c.text;
    EXPECT_EQ(core::to_text(refused.error()), c.text);
    (void)fakes::capture_stderr([&] { broker_->disconnect(); });
  }
}

TEST_F(IbkrOperations, ARefusedCancelCollectsTheOpenOrdersAgainSoTheRowTellsTheTruth) {
  // The connect's list holds order 1000; by the cancel TWS has forgotten it.
  auto script = with_cancel_answer(
      {frame(tf::error("$2", 10147, "OrderId 1000 that needs to be cancelled is not found."))});
  // The connect's open-orders request gets order 1000 and the end marker, so the state starts with
  // that order.
  script.answers_in_turn["16"] = {{frame(tf::open_order({.order_id = "1000"})), frame(tf::open_order_end())}};
  connect(script);
  ASSERT_EQ(connection_->state.orders.size(), 1u);
  // Right after the connect the order is listed as working.
  EXPECT_EQ(connection_->state.orders[0].status, "WORKING");
  // The events are read from `started` here, not through `events_`, so `apply_until` is not used.
  auto started = connection_->start_stream();
  ASSERT_TRUE(started.has_value());
  started->thread.detach();

  auto refused = broker_->cancel_order("DU123", "1000");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(core::to_text(refused.error()),
            "TWS refused the cancel: [10147] OrderId 1000 that needs to be cancelled is not found.");
  // The list came back without it: the row shows it is no longer open.
  std::optional<core::events::Orders> orders;
  // Waits up to ten seconds in one-second receives, skipping every event that is not an Orders
  // list.
  const auto give_up = Clock::now() + 10s;
  while (!orders && Clock::now() < give_up) {
    auto event = started->events.receive_for(1s);
    if (event && std::holds_alternative<core::events::Orders>(*event)) orders = std::get<core::events::Orders>(*event);
  }
  ASSERT_TRUE(orders.has_value());
  EXPECT_EQ(orders->account_id, "DU123");
  ASSERT_EQ(orders->orders.size(), 1u);
  EXPECT_EQ(orders->orders[0].orderId, "1000");
  // The row stays in the list but is marked as no longer open.
  EXPECT_EQ(orders->orders[0].status, "NOT OPEN");
}

TEST_F(IbkrOperations, CancelEndsAtTheBoundWhenTheOrderNeverCancels) {
  auto timing = short_timing();
  // 300 ms, far below the ten-second default the later bound check refers to.
  timing.cancel_wait = 300ms;
  connect(with_cancel_answer({frame(tf::order_status("$2", "PendingCancel", 0, 10, 0)),
                              frame(tf::error("$2", 202, "Order Canceled - reason:"))}),
          timing);
  const auto start = Clock::now();
  EXPECT_EQ(*broker_->cancel_order("DU123", "42"), "Order 42 cancelled");
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 280ms);  // the bound ended it (clocks differ by a tick)
  EXPECT_LT(took, 5s);     // this bound, not the 10 s default
  // The order's channel was given up: a second cancel of the same order opens a new one.
  EXPECT_EQ(*broker_->cancel_order("DU123", "42"), "Order 42 cancelled");
}

// The cancel must also end when another thread disconnects while it waits for a status that never
// comes.
TEST_F(IbkrOperations, ADisconnectFromAnotherThreadEndsTheCancelWait) {
  auto timing = short_timing();
  timing.cancel_wait = 60s;
  connect(with_cancel_answer({frame(tf::order_status("$2", "PendingCancel", 0, 10, 0))}), timing);
  std::thread other([&] {
    // An ASSERT here only returns from the lambda; the thread waits until the CancelOrder has
    // reached the fake.
    ASSERT_TRUE(server_->wait_for_request("4", 2s));
    // Gives the cancel time to enter its wait before the disconnect.
    std::this_thread::sleep_for(100ms);
    (void)fakes::capture_stderr([&] { broker_->disconnect(); });
  });
  const auto start = Clock::now();
  // A wait ended by the disconnect still reports the order as cancelled.
  EXPECT_EQ(*broker_->cancel_order("DU123", "42"), "Order 42 cancelled");
  EXPECT_LT(Clock::now() - start, 30s);  // the disconnect ended it, not the bound
  other.join();
}

// A TWS that stops reading and answering once the cancel came: the disconnect returns while it
// is still frozen, and so does the cancel's wait. The gate opens only after both were seen (the
// fake holds it a minute at most, the cancel would wait as long), so a disconnect that waited
// for TWS would not get there in the test's generous deadline.
TEST_F(IbkrOperations, ADisconnectReturnsWhileTwsIsFrozen) {
  auto timing = short_timing();
  timing.cancel_wait = 60s;
  // The fake's answer to the CancelOrder is to hold at the "frozen" gate.
  connect(with_cancel_answer({fakes::hold("frozen")}), timing);
  auto cancelled = std::async(std::launch::async, [&] { return broker_->cancel_order("DU123", "42"); });
  ASSERT_TRUE(server_->wait_for_request("4", 5s));
  std::this_thread::sleep_for(100ms);  // the cancel waits for its status meanwhile
  auto disconnected = std::async(std::launch::async, [&] {
    (void)fakes::capture_stderr([&] { broker_->disconnect(); });
  });
  // Both waits are measured while TWS is still frozen, before the gate opens.
  const bool disconnect_ended = disconnected.wait_for(20s) == std::future_status::ready;
  const bool cancel_ended = cancelled.wait_for(20s) == std::future_status::ready;
  // Opened before the expectations, so the fake is released even when one of them fails.
  server_->open_gate("frozen");
  EXPECT_TRUE(disconnect_ended) << "the disconnect waits for TWS";
  EXPECT_TRUE(cancel_ended) << "the cancel still waits for TWS";
  // The stream's start, never called here, holds the client until it goes.
  connection_.reset();
  // Connection 0 is this test's only one; it must be closed by the client's side once the
  // connection goes.
  EXPECT_TRUE(server_->wait_for_close(0, 5s)) << "TWS still sees the connection open";
}

TEST_F(IbkrOperations, CancelAtServerVersion130) {
  // Below 131 the status carries a version field before the order id.
  connect(with_cancel_answer({frame({"3", "6", "$2", "Cancelled", "0", "10", "0", "0", "0", "0", "0", ""})}, 130),
          long_cancel_wait());
  const auto start = Clock::now();
  EXPECT_EQ(*broker_->cancel_order("DU123", "42"), "Order 42 cancelled");
  EXPECT_LT(Clock::now() - start, 30s);
  // At server version 130 the CancelOrder has three fields, without the trailing empty one sent at
  // 176.
  EXPECT_EQ(server_->wait_for_request("4", 1s), (fakes::Fields{"4", "1", "42"}));
}

// Operations that answer without asking TWS, before or after the connect.
TEST_F(IbkrOperations, TheOperationsWithFixedAnswers) {
  connect();
  EXPECT_EQ(core::to_text(broker_->close_position("P1", "AAPL").error()),
            "config error: Use close_symbol_position for AAPL instead");
  EXPECT_EQ(broker_->broker_name(), "ibkr");
  EXPECT_TRUE(broker_->subscribe_quotes({"AAPL"}));
  EXPECT_TRUE(broker_->subscribe_depth({"AAPL"}, {"MSFT"}));
  EXPECT_TRUE(broker_->subscribe_time_and_sales({"AAPL"}, {}));
  EXPECT_TRUE(broker_->request_order_history(0, 1));
  for (const auto& r : {broker_->issue_short_locate("AAPL", 100), broker_->accept_short_locate("L1"),
                        broker_->decline_short_locate("L1")}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<core::HttpError>());
    EXPECT_EQ(r.error().get_if<core::HttpError>()->message, "Short locate not supported");
  }
  // None of them wrote a frame after the connect's last one.
  std::this_thread::sleep_for(100ms);
  // "92" is the last message id the connect's own frames leave at the fake, so a later frame would
  // change the last id.
  EXPECT_EQ(message_ids(*server_).back(), "92");
}

// A symbol-search answer with three entries: a stock listing two derivative types, a cash pair
// with none and an empty description, and an entry of the unknown type WEIRD.
fakes::Fields symbol_samples_176() {
  return {"79", "$1", "3",
          "265598", "AAPL", "STK", "NASDAQ", "USD", "2", "OPT", "WAR", "Apple Inc", "",
          "12087792", "EUR", "CASH", "IDEALPRO", "USD", "0", "", "",
          "1", "X", "WEIRD", "", "USD", "0", "", "iss"};
}

// The type codes map to names (STK to Stock, CASH to ForexPair) and an unknown one is kept as
// Other with its code; the exchange comes out as SMART, not the listed NASDAQ.
TEST_F(IbkrOperations, SymbolSearchConvertsEveryEntry) {
  auto script = tf::login_script("DU123");
  script.on_message["81"] = {frame(symbol_samples_176())};
  connect(script);
  auto found = broker_->search_symbols("AAP");
  ASSERT_TRUE(found) << core::to_text(found.error());
  // Field 2 of the request is the search pattern as given.
  EXPECT_EQ(server_->wait_for_request("81", 1s)->at(2), "AAP");
  ASSERT_EQ(found->size(), 3u);
  EXPECT_EQ((*found)[0], (core::SymbolSearchResult{.id = "265598", .name = "AAPL", .description = "Apple Inc",
                                                   .type = "Stock", .exchange = "SMART", .tickSize = std::nullopt}));
  EXPECT_EQ((*found)[1].type, "ForexPair");
  EXPECT_EQ((*found)[1].description, std::nullopt);
  EXPECT_EQ((*found)[2].type, R"(Other("WEIRD"))");
}

TEST_F(IbkrOperations, SymbolSearchFailuresAndTheBound) {
  auto script = tf::login_script("DU123");
  // The fake answers the search with error 321, which must come back as a config error wrapping an
  // unexpected error.
  script.on_message["81"] = {frame(tf::error("$1", 321, "Error validating request"))};
  connect(script);
  auto r = broker_->search_symbols("AAP");
  ASSERT_FALSE(r);
  const std::string text = core::to_text(r.error());
  EXPECT_TRUE(text.starts_with("config error: Symbol search failed: ")) << text;
  EXPECT_NE(text.find("unexpected error: "), std::string::npos) << text;

  (void)fakes::capture_stderr([&] { broker_->disconnect(); });
  // A login script with no answer for the search, so only the bound ends it.
  auto silent = tf::login_script("DU123");
  connect(silent);
  const auto start = Clock::now();
  r = broker_->search_symbols("AAP");
  ASSERT_FALSE(r);
  EXPECT_EQ(core::to_text(r.error()), "config error: RequestMatchingSymbols timed out");
  // The timeout must not come early: at least 900 ms passed before the error.
  EXPECT_GE(Clock::now() - start, 900ms);
}

// ContractData of a server at 176 for AAPL, with the three fields the instrument reads.
fakes::Fields contract_data_176(const std::string& min_tick, const std::string& multiplier, const std::string& hours) {
  // `$2` stands where the reply carries the request's id, as in the other answers.
  return {"10", "$2",
          "AAPL", "STK", "",
          "0", "", "SMART", "USD", "AAPL", "NMS", "NMS", "265598", min_tick,
          multiplier, "LMT", "SMART",
          "1", "0", "APPLE INC", "NASDAQ",
          "", "Technology", "Computers", "Hardware", "US/Eastern", hours, "",
          "", "",
          "0",
          "1", "AAPL", "STK", "26", "", "COMMON",
          "1", "0.5", "100"};
}

// Only the first ContractData is used; the second, with other tick, multiplier and hours, must not
// change the result.
TEST_F(IbkrOperations, InstrumentFromTheFirstContractDetails) {
  struct Case {
    std::string min_tick, multiplier, hours;
    std::optional<double> increment, factor;
    std::optional<std::string> trading_hours;
  } cases[] = {
      {"0.01", "100", "A;B", 0.01, 100, "A; B"},
      {"0", "", "A", std::nullopt, std::nullopt, "A"},
      {"-1", "abc", "A", std::nullopt, std::nullopt, "A"},
  };
  for (const auto& c : cases) {
    auto script = tf::login_script("DU123");
    // The end marker (message "52") follows both contracts.
    script.on_message["9"] = {frame(contract_data_176(c.min_tick, c.multiplier, c.hours)),
                              frame(contract_data_176("5", "5", "other")), frame({"52", "1", "$2"})};
    connect(script);
    auto instrument = broker_->get_instrument("AAPL");
    ASSERT_TRUE(instrument) << core::to_text(instrument.error());
    core::Instrument want;
    want.id = "265598";
    want.symbol = "AAPL";
    want.description = "APPLE INC";  // the contract has none: the long name
    want.type = "Stock";
    want.currency = "USD";
    want.priceIncrement = c.increment;
    want.multiplier = c.factor;
    want.tradingHours = c.trading_hours;
    EXPECT_EQ(*instrument, want) << c.min_tick << " " << c.multiplier << " " << c.hours;
    const auto request = server_->wait_for_request("9", 1s);
    ASSERT_TRUE(request);
    // Field 4 of the request is the symbol looked up.
    EXPECT_EQ((*request)[4], "AAPL");
    (void)fakes::capture_stderr([&] { broker_->disconnect(); });
  }
}

TEST_F(IbkrOperations, InstrumentLookupFailures) {
  auto script = tf::login_script("DU123");
  // No contract and an immediate end give "No contract found", not a timeout.
  script.on_message["9"] = {frame({"52", "1", "$2"})};  // ContractDataEnd at once
  connect(script);
  auto r = broker_->get_instrument("NOPE");
  ASSERT_FALSE(r);
  EXPECT_EQ(core::to_text(r.error()), "config error: No contract found for NOPE");

  (void)fakes::capture_stderr([&] { broker_->disconnect(); });
  // A fake that never answers message "9", so the bound ends the lookup.
  connect(tf::login_script("DU123"));
  r = broker_->get_instrument("AAPL");
  ASSERT_FALSE(r);
  EXPECT_EQ(core::to_text(r.error()), "config error: RequestContractData timed out");
}

TEST_F(IbkrOperations, FetchesReadTheCurrentAccountsPositionsAndOpenOrders) {
  auto script = tf::login_script("DU123,DU456");
  // Only the first request of each list is answered by the script; later ones are left to the
  // thread below.
  script.answer_limit = {{"61", 1}, {"16", 1}};  // the connect's; the refresh is answered below
  connect(script);
  // The thread waits for the second request of each kind, the one the fetch sends, and then plays
  // that answer.
  std::thread answer([&] {
    if (server_->wait_for_request("61", 2s, 1))
      server_->run({frame(tf::position("DU123", 1, "AAPL", -10, 25.5)), frame(tf::position("DU456", 2, "MSFT", 3, 300)),
                    frame(tf::position_end())});
    if (server_->wait_for_request("16", 2s, 1))
      server_->run({frame(tf::open_order({.order_id = "7", .account = "DU456"})),
                    frame(tf::open_order({.order_id = "8", .symbol = "MSFT"})), frame(tf::open_order_end())});
  });
  // The two fetches run in turn, each blocked until the thread has answered its request.
  auto positions = broker_->fetch_positions();
  auto orders = broker_->fetch_orders();
  answer.join();
  ASSERT_TRUE(positions) << core::to_text(positions.error());
  // DU456's position is dropped: only the current account's rows come back.
  EXPECT_EQ(positions->account_id, "DU123");
  ASSERT_EQ(positions->items.size(), 1u);
  EXPECT_EQ(positions->items[0].accountId, "DU123");
  EXPECT_EQ(positions->items[0].quantity, -10);
  // 255 is the size of the position times its average cost, 10 × 25.5, with the sign of the short
  // position not carried over.
  EXPECT_EQ(positions->items[0].cost, 255);
  ASSERT_TRUE(orders) << core::to_text(orders.error());
  EXPECT_EQ(orders->account_id, "DU123");
  ASSERT_EQ(orders->items.size(), 1u);  // TWS lists DU456's too
  // Order 7 belongs to DU456 and is filtered out; order 8 gives no account and is kept for DU123.
  EXPECT_EQ(orders->items[0].orderId, "8");
  EXPECT_EQ(orders->items[0].instrument, "MSFT");
}

TEST_F(IbkrOperations, FetchesEndAtTheBoundWhenTwsStaysSilent) {
  struct Case {
    std::string message_id;
    std::function<std::optional<core::CoreError>(core::Broker&)> fetch;
    std::string error;
  };
  const Case cases[] = {
      {"61", [](core::Broker& b) { auto r = b.fetch_positions(); return r ? std::nullopt : std::optional(r.error()); },
       "config error: RequestPositions timed out"},
      {"16", [](core::Broker& b) { auto r = b.fetch_orders(); return r ? std::nullopt : std::optional(r.error()); },
       "config error: RequestAllOpenOrders timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message_id);
    auto script = tf::login_script("DU123");
    // The connect's request is answered, the fetch's never is, so only the bound ends it.
    script.answer_limit = {{c.message_id, 1}};  // the connect's request only
    connect(script);
    const auto start = Clock::now();
    const auto error = c.fetch(*broker_);
    ASSERT_TRUE(error);
    EXPECT_EQ(core::to_text(*error), c.error);
    // At least 900 ms passed before the timeout was reported.
    EXPECT_GE(Clock::now() - start, 900ms);
    // The list still owes its end: the connection is made again.
    EXPECT_TRUE(server_->wait_for_connections(2, 5s));
    (void)fakes::capture_stderr([&] { broker_->disconnect(); });
  }
}

TEST_F(IbkrOperations, SwitchAccountTellsTheScreenAndMovesTheNextOrder) {
  connect();
  // The stream must run here so the switch can reach the screen as an event.
  auto started = connection_->start_stream();
  ASSERT_TRUE(started) << core::to_text(started.error());
  ASSERT_TRUE(broker_->switch_account("DU999"));  // not listed: no guard here
  bool switched = false;
  const auto end = Clock::now() + 2s;
  // Polls for up to two seconds in 100 ms receives, skipping any other event kind.
  while (!switched && Clock::now() < end) {
    auto e = started->events.receive_for(100ms);
    if (!e) continue;
    if (const auto* s = std::get_if<core::events::AccountSwitched>(&*e)) {
      EXPECT_EQ(s->account_id, "DU999");
      switched = true;
    }
  }
  EXPECT_TRUE(switched);
  ASSERT_TRUE(place("BUY", "LIMIT", 1));
  // The first order after the switch still takes id 100 but carries the new account.
  EXPECT_EQ(placed(), expected_place_order(100, "AAPL", twslink::OrderAction::Buy, 10, "LMT", 1,
                                           twslink::TimeInForce::Day, "DU999"));
  // The switch itself placed nothing.
  EXPECT_EQ(server_->wait_for_request("3", 100ms, 1), std::nullopt);
}

// Without a started stream the switch reports success and still moves the next order to the new
// account.
TEST_F(IbkrOperations, ASwitchBeforeTheStreamStartedSendsNothingAndStillSwitches) {
  connect();
  EXPECT_TRUE(broker_->switch_account("DU456"));
  ASSERT_TRUE(place("SELL", "MARKET", std::nullopt));
  EXPECT_EQ(placed(), expected_place_order(100, "AAPL", twslink::OrderAction::Sell, 10, "MKT", std::nullopt,
                                           twslink::TimeInForce::Day, "DU456"));
}

TEST_F(IbkrOperations, DisconnectTwiceThenEveryOperation) {
  connect();
  const std::string first = fakes::capture_stderr([&] { broker_->disconnect(); });
  // The first disconnect drops the client.
  EXPECT_EQ(first,
            "[ibkr] disconnect: setting shutdown flag\n[ibkr] disconnect: client dropped, subscriptions will unblock\n");
  const std::string second = fakes::capture_stderr([&] { broker_->disconnect(); });
  // The second finds the client gone and still returns.
  EXPECT_EQ(second, "[ibkr] disconnect: setting shutdown flag\n[ibkr] disconnect: client already gone\n");

  const std::string gone = "config error: IBKR client disconnected";
  // Everything below runs after the disconnect and must print nothing.
  std::string printed = fakes::capture_stderr([&] {
    EXPECT_EQ(core::to_text(place("BUY", "LIMIT", 1).error()), gone);
    EXPECT_EQ(core::to_text(broker_->cancel_order("DU123", "42").error()), gone);
    // The id is parsed before the client is checked, so a bad id still reports itself.
    EXPECT_EQ(core::to_text(broker_->cancel_order("DU123", "x").error()), "config error: Invalid order ID: x");
    EXPECT_EQ(core::to_text(broker_->search_symbols("A").error()), gone);
    EXPECT_EQ(core::to_text(broker_->get_instrument("A").error()), gone);
    EXPECT_EQ(core::to_text(broker_->fetch_positions().error()), gone);
    EXPECT_EQ(core::to_text(broker_->fetch_orders().error()), gone);
    EXPECT_EQ(core::to_text(broker_->close_position("", "A").error()),
              "config error: Use close_symbol_position for A instead");
    // The switch still succeeds after the disconnect.
    EXPECT_TRUE(broker_->switch_account("DU456"));
    EXPECT_TRUE(broker_->subscribe_quotes({}));
    EXPECT_EQ(broker_->broker_name(), "ibkr");
    EXPECT_EQ(core::to_text(broker_->issue_short_locate("A", 1).error()), "HTTP error: Short locate not supported");
  });
  EXPECT_EQ(printed, "");
}

// TWS stops reading; an order for a symbol far longer than the socket buffers hold (kept small
// on both sides) waits in send. The disconnect ends it at once with the client's own error, and
// an order waiting behind it too; TWS sees no byte after the frame the stop cut.
TEST_F(IbkrOperations, ADisconnectEndsAnOrderBlockedOnATwsThatStoppedReading) {
  // 256 KiB in the symbol alone, far beyond the 4096-byte buffers set on both sides.
  const std::string symbol(256 * 1024, 'A');
  // One round with a lone blocked order, one with a second order queued behind it.
  for (const bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "a second order behind it" : "one order");
    connect(tf::login_script("DU123,DU456"), short_timing(), 4096);
    std::future<std::expected<std::string, core::CoreError>> blocked, behind;
    // Declared after the futures: whatever ends the test, TWS reads again before they wait.
    ResumeReading resume{*server_};
    // The fake stops reading before the order is sent, so its frame fills the buffers and stalls.
    server_->stop_reading();
    blocked = std::async(std::launch::async, [&] {
      // Called directly because `place` always sends AAPL.
      return broker_->place_order(symbol, "BUY", "LIMIT", 10, 1.5, std::nullopt, "DAY", std::nullopt, std::nullopt);
    });
    // Still running after 300 ms shows the send is stuck, not finished.
    ASSERT_EQ(blocked.wait_for(300ms), std::future_status::timeout) << "the order did not block";
    if (queued) {
      // An ordinary AAPL order that must wait behind the stuck one.
      behind = std::async(std::launch::async, [&] { return place("BUY", "LIMIT", 1); });
      ASSERT_EQ(behind.wait_for(100ms), std::future_status::timeout);
    }
    auto disconnected = std::async(std::launch::async, [&] {
      (void)fakes::capture_stderr([&] { broker_->disconnect(); });
    });
    // All three are measured before the fake reads again, so only the disconnect can have ended
    // them.
    const bool disconnect_ended = disconnected.wait_for(5s) == std::future_status::ready;
    const bool blocked_ended = blocked.wait_for(5s) == std::future_status::ready;
    const bool behind_ended = !queued || behind.wait_for(5s) == std::future_status::ready;
    // Reading resumes before any ASSERT can leave the loop; the guard covers earlier exits.
    server_->resume_reading();
    ASSERT_TRUE(disconnect_ended);
    ASSERT_TRUE(blocked_ended) << "the order still waits for TWS";
    ASSERT_TRUE(behind_ended) << "the order behind it still waits for TWS";
    auto first = blocked.get();
    ASSERT_FALSE(first.has_value());
    // Both orders report the client's own Shutdown error, not a send failure.
    EXPECT_EQ(core::to_text(first.error()), "config error: Failed to place order: Shutdown");
    if (queued) {
      auto second = behind.get();
      ASSERT_FALSE(second.has_value());
      EXPECT_EQ(core::to_text(second.error()), "config error: Failed to place order: Shutdown");
    }
    // Dropping the connection lets the client close its socket.
    connection_.reset();
    ASSERT_TRUE(server_->wait_for_close(0, 5s)) << "the client still holds the connection";
    // No complete PlaceOrder frame reached the fake.
    for (const auto& id : message_ids(*server_)) EXPECT_NE(id, "3") << "an order reached TWS";
    // The frame the blocked order would have sent, as order 100 for DU123.
    const auto fields = expected_place_order(100, symbol, twslink::OrderAction::Buy, 10, "LMT", 1.5,
                                             twslink::TimeInForce::Day, "DU123");
    const std::string frame = twslink::length_prefixed(twslink::encode_fields(fields));
    // The bytes the fake got after its last whole frame must be a non-empty strict prefix of that
    // frame, so the send stopped mid-frame and the queued order added nothing after it.
    const std::string tail = server_->unframed(0);
    EXPECT_FALSE(tail.empty());
    EXPECT_LT(tail.size(), frame.size());
    EXPECT_TRUE(frame.starts_with(tail)) << "bytes after the cut frame";
  }
}

// TWS turns an order down: the reason in an Error for the order's id, the Inactive status in
// its OpenOrder and OrderStatus, in any order. The state ends with the order REJECTED and the reason.
TEST_F(IbkrOperations, ARejectedOrderReachesTheStateWithTwsReason) {
  const fakes::Fields reason = tf::error("$1", 201, "Order rejected - reason:Insufficient buying power");
  const fakes::Fields inactive_order = tf::open_order({.order_id = "$1", .status = "Inactive"});
  const fakes::Fields inactive_status = tf::order_status("$1", "Inactive", 0, 10, 0);
  const fakes::Fields accepted = tf::open_order({.order_id = "$1", .status = "PreSubmitted"});
  // The reason before, between and after the two Inactive messages, and once after an accepted
  // PreSubmitted order.
  const std::vector<std::vector<fakes::Fields>> answers = {
      {reason, inactive_order, inactive_status},
      {inactive_order, reason, inactive_status},
      {inactive_order, inactive_status, reason},
      {accepted, reason, inactive_status},
  };
  for (std::size_t n = 0; n < answers.size(); ++n) {
    SCOPED_TRACE(n);
    auto script = tf::login_script("DU123,DU456");
    // Every answer is played back to the PlaceOrder (message "3").
    for (const auto& fields : answers[n]) script.on_message["3"].push_back(frame(fields));
    connect(std::move(script));
    start_stream();
    ASSERT_EQ(*place("BUY", "LIMIT", 150.25), "Order 100 submitted");
    // Looked up afresh each time, since applying events can change the list of orders.
    const auto order_100 = [](const core::BrokerState& state) -> const core::Order* {
      for (const auto& order : state.orders)
        if (order.orderId == "100") return &order;
      return nullptr;
    };
    // Done only when order 100 exists and has a reject reason, whichever message came last.
    const bool reached = apply_until([&](const core::BrokerState& state) {
      const core::Order* order = order_100(state);
      return order && order->rejectReason;
    });
    ASSERT_TRUE(reached) << "no rejected order with its reason";
    const core::Order* order = order_100(connection_->state);
    EXPECT_EQ(order->status, "REJECTED");
    // The "Order rejected - reason:" prefix of TWS's text is left off the stored reason.
    EXPECT_EQ(order->rejectReason, "Insufficient buying power");
    (void)fakes::capture_stderr([&] { broker_->disconnect(); });
  }
}

}  // namespace
