// What the IBKR stream tells the screen about the connection to TWS: a loss and a return as
// events, and the end of the stream once the reconnect attempts have run out.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/ibkr/connect.h"
#include "ibkr_gateway_support.h"
#include "ibkr_support.h"
#include "testing/fake_tws/tws_frames.h"
#include "testing/fake_tws/tws_server.h"
#include "testing/support/capture_stderr.h"

namespace {

using namespace gateway_test;
namespace tf = fakes::tws_frames;
using fakes::frame;

// A login on connection 0; every later connection refuses the handshake unless the test
// scripts it.
class IbkrConnectionWatch : public ::testing::Test {
 protected:
  void start(int max_reconnect_attempts, fakes::Script first = tf::login_script()) {
    fakes::Script refusing;
    refusing.on_prelude = {fakes::close()};
    server_.set_default_script(refusing);
    server_.set_script(0, std::move(first));
    auto timing = short_timing();
    timing.client.max_reconnect_attempts = max_reconnect_attempts;
    std::optional<std::expected<core::BrokerConnection, core::CoreError>> result;
    (void)fakes::capture_stderr([&] { result = core::ibkr::connect_ibkr(config_for(server_.address()), timing); });
    ASSERT_TRUE(result->has_value()) << core::to_text(result->error());
    connection_ = std::move(**result);
    auto started = connection_->start_stream();
    ASSERT_TRUE(started.has_value()) << core::to_text(started.error());
    started->thread.detach();
    events_ = std::move(started->events);
  }
  void TearDown() override {
    if (connection_) (void)fakes::capture_stderr([&] { connection_->broker->disconnect(); });
  }

  // The kinds of the connection events in arrival order, up to and including the first of
  // kind `until` (other events are passed over); stops early when the channel closes, and
  // gives up after a minute.
  std::vector<std::size_t> connection_events_until(std::size_t until) {
    ibkr_test::EventReader reader{*events_};
    std::vector<std::size_t> seen;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < give_up) {
      auto event = reader.next(std::chrono::minutes(1));
      if (!event) break;
      if (!std::holds_alternative<core::events::ConnectionLost>(*event) &&
          !std::holds_alternative<core::events::ConnectionRestored>(*event))
        continue;
      seen.push_back(event->index());
      if (event->index() == until) break;
    }
    closed_ = reader.disconnected;
    return seen;
  }

  static constexpr std::size_t kLost = core::StateEvent(core::events::ConnectionLost{}).index();
  static constexpr std::size_t kRestored = core::StateEvent(core::events::ConnectionRestored{}).index();

  fakes::TwsServer server_;
  std::optional<core::BrokerConnection> connection_;
  std::optional<quinvane::Receiver<core::StateEvent>> events_;
  bool closed_ = false;
};

TEST_F(IbkrConnectionWatch, ALostConnectionIsToldAndSoIsItsReturn) {
  // The first reconnect's handshake is refused, the second one succeeds.
  server_.set_script(2, tf::login_script());
  start(5);
  server_.close_connection();
  EXPECT_EQ(connection_events_until(kRestored), (std::vector<std::size_t>{kLost, kRestored}));
  EXPECT_FALSE(closed_);
  // It can be lost again, and is told again.
  server_.set_script(3, tf::login_script());
  server_.close_connection();
  EXPECT_EQ(connection_events_until(kRestored), (std::vector<std::size_t>{kLost, kRestored}));
  // Operations work on the restored connection.
  EXPECT_TRUE(connection_->broker->fetch_positions().has_value());
}

TEST_F(IbkrConnectionWatch, ARestoredConnectionShowsTheOrdersTheRestartedGatewayNoLongerLists) {
  // Before the restart TWS lists order 5 (and order 6 of another account); the restarted
  // gateway lists order 7 only.
  fakes::Script before = tf::login_script("DU123,DU456");
  before.on_message["16"] = {frame(tf::open_order({.order_id = "5"})),
                             frame(tf::open_order({.order_id = "6", .account = "DU456"})),
                             frame(tf::open_order_end())};
  fakes::Script after = tf::login_script("DU123,DU456");
  after.on_message["16"] = {frame(tf::open_order({.order_id = "7"})), frame(tf::open_order_end())};
  server_.set_script(1, after);
  start(5, before);
  ASSERT_EQ(connection_->state.orders.size(), 1u);
  server_.close_connection();
  EXPECT_EQ(connection_events_until(kRestored), (std::vector<std::size_t>{kLost, kRestored}));
  // Then the list of the current account, as a refresh gives it (the order stream's own
  // events carry one order each).
  ibkr_test::EventReader reader{*events_};
  std::optional<core::events::Orders> orders;
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!orders && std::chrono::steady_clock::now() < give_up) {
    auto event = reader.next(1s);
    if (!event) continue;
    if (auto* o = std::get_if<core::events::Orders>(&*event); o && o->orders.size() > 1) orders = *o;
  }
  ASSERT_TRUE(orders.has_value());
  EXPECT_EQ(orders->account_id, "DU123");
  std::vector<std::string> rows;
  for (const auto& o : orders->orders) rows.push_back(*o.orderId + " " + *o.status);
  EXPECT_EQ(rows, (std::vector<std::string>{"7 WORKING", "5 NOT OPEN"}));
}

TEST_F(IbkrConnectionWatch, AttemptsRunningOutEndTheStream) {
  start(2);
  (void)fakes::capture_stderr([&] {
    server_.close_connection();
    EXPECT_EQ(connection_events_until(kRestored), (std::vector<std::size_t>{kLost}));
  });
  EXPECT_TRUE(closed_);
  EXPECT_EQ(server_.connection_count(), 1 + 2);
}

}  // namespace
