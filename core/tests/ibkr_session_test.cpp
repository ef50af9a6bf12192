// A whole IBKR session against the fake TWS: what the connect, the order stream, the refresh
// and the P&L thread hand the screen when copies come late, when the login has several
// accounts, and when an order is known only from a snapshot.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ibkr/connect.h"
#include "core/state.h"
#include "ibkr_gateway_support.h"
#include "testing/fake_tws/tws_frames.h"
#include "testing/fake_tws/tws_server.h"
#include "testing/support/capture_stderr.h"

namespace {

using namespace gateway_test;
namespace tf = fakes::tws_frames;
using fakes::frame;
using Clock = std::chrono::steady_clock;

class IbkrSession : public ::testing::Test {
 protected:
  void connect(fakes::Script script, const core::ibkr::IbkrTiming& timing = short_timing()) {
    server_ = std::make_unique<fakes::TwsServer>(std::move(script));
    std::optional<std::expected<core::BrokerConnection, core::CoreError>> result;
    (void)fakes::capture_stderr([&] { result = core::ibkr::connect_ibkr(config_for(server_->address()), timing); });
    ASSERT_TRUE(result->has_value()) << core::to_text(result->error());
    connection_ = std::move(**result);
    broker_ = connection_->broker;
  }

  void start_stream() {
    auto started = connection_->start_stream();
    ASSERT_TRUE(started) << core::to_text(started.error());
    events_ = std::move(started->events);
    started->thread.detach();
  }

  void TearDown() override {
    if (broker_) (void)fakes::capture_stderr([&] { broker_->disconnect(); });
  }

  // The next event of kind T that `wanted` accepts, skipping every other event. Nothing
  // within `limit`.
  template <class T>
  std::optional<T> next_of(const std::function<bool(const T&)>& wanted, std::chrono::milliseconds limit = 5s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto event = events_->receive_for(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!event) return std::nullopt;
      auto* found = std::get_if<T>(&*event);
      if (found != nullptr && wanted(*found)) return std::move(*found);
    }
    return std::nullopt;
  }

  // The next Orders event whose one order has `id`: its account id and order.
  std::optional<core::events::Orders> orders_of(const std::string& id, std::chrono::milliseconds limit = 5s) {
    return next_of<core::events::Orders>(
        [&](const core::events::Orders& e) {
          EXPECT_EQ(e.orders.size(), 1u);
          return !e.orders.empty() && e.orders[0].orderId == id;
        },
        limit);
  }

  std::unique_ptr<fakes::TwsServer> server_;
  std::optional<core::BrokerConnection> connection_;
  std::shared_ptr<core::Broker> broker_;
  std::optional<quinvane::Receiver<core::StateEvent>> events_;
};

// Over a fetched list or the state's shared one.
template <class Orders>
std::optional<std::string> status_of(const Orders& orders, const std::string& id) {
  for (const auto& order : orders)
    if (order.orderId == id) return order.status;
  return std::nullopt;
}

TEST_F(IbkrSession, ARefreshAfterACancelKeepsTheOrderCancelled) {
  auto script = tf::login_script("DU123");
  // TWS confirms the cancel on the order's own channel, never on the open-order channel.
  script.on_message["4"] = {frame(tf::order_status("$2", "Cancelled", 0, 100, 0))};
  connect(script);
  start_stream();
  // TWS reports the working order on its own, outside any list.
  server_->run({frame(tf::open_order({.order_id = "1000"})), frame(tf::order_status("1000", "Submitted", 0, 100, 0))});
  auto working = orders_of("1000");
  ASSERT_TRUE(working);
  EXPECT_EQ(working->orders[0].status, "WORKING");
  ASSERT_TRUE(orders_of("1000"));  // the status's event

  ASSERT_EQ(*broker_->cancel_order("DU123", "1000"), "Order 1000 cancelled");
  auto cancelled = orders_of("1000");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->orders[0].status, "CANCELLED");

  // The refresh gets TWS's list only, which holds no cancelled order: the copies that came
  // before it was asked for are not part of it and cannot bring the working order back.
  auto orders = broker_->fetch_orders();
  ASSERT_TRUE(orders) << core::to_text(orders.error());
  EXPECT_EQ(status_of(orders->items, "1000"), std::nullopt);
  // Nor does the stream send an older version afterwards.
  if (auto later = orders_of("1000", 300ms)) {
    EXPECT_EQ(later->orders[0].status, "CANCELLED");
  }
}

TEST_F(IbkrSession, OrdersOfAnotherAccountStayWithTheirAccount) {
  auto script = tf::login_script("DU111111,DU222222");
  script.on_message["16"] = {frame(tf::open_order({.order_id = "7", .account = "DU111111"})),
                             frame(tf::open_order({.order_id = "8", .symbol = "MSFT", .account = "DU222222"})),
                             frame(tf::open_order_end())};
  connect(script);
  ASSERT_EQ(connection_->state.orders.size(), 1u);  // the connect's picture is DU111111's
  EXPECT_EQ(connection_->state.orders[0].orderId, "7");

  ASSERT_TRUE(broker_->switch_account("DU222222"));
  start_stream();
  auto orders = broker_->fetch_orders();
  ASSERT_TRUE(orders) << core::to_text(orders.error());
  ASSERT_EQ(orders->items.size(), 1u);
  EXPECT_EQ(orders->items[0].orderId, "8");

  // Every version of DU111111's order is filed under DU111111 (the refresh's copies reach the
  // stream too): the state on DU222222 does not show it.
  server_->send(tf::order_status("7", "Filled", 100, 0, 150));
  std::optional<core::events::Orders> filled;
  do {
    filled = orders_of("7");
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->account_id, "DU111111");
  } while (filled->orders[0].status != "FILLED");
  core::BrokerState state = connection_->state;
  core::apply_event(state, core::events::AccountSwitched{"DU222222"});
  core::apply_event(state, core::events::Orders{*filled});
  EXPECT_TRUE(state.orders.empty());
}

TEST_F(IbkrSession, ASwitchShowsTheAccountsOrdersAndPositionsAtOnce) {
  auto script = tf::login_script("DU111111,DU222222");
  script.on_message["16"] = {frame(tf::open_order({.order_id = "7", .account = "DU111111"})),
                             frame(tf::open_order({.order_id = "8", .symbol = "MSFT", .account = "DU222222"})),
                             frame(tf::open_order_end())};
  script.on_message["61"] = {frame(tf::position("DU111111", 265598, "AAPL", 100, 150)),
                             frame(tf::position("DU222222", 272093, "MSFT", 5, 300)), frame(tf::position_end())};
  auto timing = short_timing();
  timing.poll_flag_checks = 1'000'000;  // no poll comes to help
  connect(script, timing);
  start_stream();
  core::BrokerState screen = connection_->state;
  // Away and back: each time the account's own working order and position.
  const struct {
    std::string account, order, symbol;
  } switches[] = {{"DU222222", "8", "MSFT"}, {"DU111111", "7", "AAPL"}};
  for (const auto& s : switches) {
    ASSERT_TRUE(broker_->switch_account(s.account));
    // What the screen holds once the switch has returned, before any poll or refresh.
    while (auto event = events_->try_receive()) core::apply_event(screen, std::move(*event));
    ASSERT_TRUE(screen.current_account) << s.account;
    EXPECT_EQ(screen.current_account->id, s.account);
    ASSERT_EQ(screen.orders.size(), 1u) << s.account;
    EXPECT_EQ(screen.orders[0].orderId, s.order);
    EXPECT_EQ(screen.orders[0].status, "WORKING");
    ASSERT_EQ(screen.positions.size(), 1u) << s.account;
    EXPECT_EQ(screen.positions[0].symbol, s.symbol);
  }
}

TEST_F(IbkrSession, AnOrderKnownFromTheConnectTakesItsStatusUpdates) {
  auto script = tf::login_script("DU123");
  script.on_message["16"] = {frame(tf::open_order({.order_id = "7"})), frame(tf::open_order_end())};
  connect(script);
  ASSERT_EQ(status_of(connection_->state.orders, "7"), "WORKING");
  start_stream();
  // A bare status, as TWS sends when the order changes: the stream never saw its OpenOrder.
  for (const auto& [tws, shown] : {std::pair{"PendingCancel", "PENDINGCANCEL"}, std::pair{"Cancelled", "CANCELLED"}}) {
    server_->send(tf::order_status("7", tws, 0, 100, 0));
    auto update = orders_of("7");
    ASSERT_TRUE(update) << tws;
    EXPECT_EQ(update->account_id, "DU123");
    EXPECT_EQ(update->orders[0].status, shown);
  }
}

TEST_F(IbkrSession, TheFiguresStayWithTheAccountOfTheProfitAndLossRequest) {
  auto script = tf::login_script("DU111111,DU222222");
  script.on_message["62"] = {frame(tf::account_summary("$2", "DU111111", "NetLiquidation", "1")),
                             frame(tf::account_summary("$2", "DU222222", "NetLiquidation", "2")),
                             frame(tf::account_summary_end("$2"))};
  connect(script);
  const auto request = server_->wait_for_request("92", 1s);
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)[2], "DU111111");
  // The trader switches before the P&L thread has run.
  ASSERT_TRUE(broker_->switch_account("DU222222"));
  start_stream();
  server_->send(tf::pnl((*request)[1], 5, 30.25, 1));
  auto metrics = next_of<core::events::AccountMetrics>([](const auto&) { return true; });
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->account_id, "DU111111");
  EXPECT_EQ(metrics->metrics.openPl, 30.25);
  EXPECT_EQ(metrics->metrics.netLiquidation, 1.0);  // the summary of the same account
}

}  // namespace
