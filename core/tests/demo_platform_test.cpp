// The demo platform trades on what it is sent, and says so on its stream in
// the messages our decoders read: driven here through the DXtrade back end.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/dxtrade/connect.h"
#include "testing/dxtrade_fake/demo_platform.h"
#include "testing/dxtrade_fake/fake_platform.h"
#include "testing/support/capture_stderr.h"
#include "testing/support/memory_credential_store.h"

namespace core::dxtrade {
namespace {

using namespace std::chrono_literals;

SessionTiming short_timing() {
  SessionTiming t;
  t.initial_read_timeout = 200ms;
  t.first_read_window = 400ms;
  t.second_read_window = 150ms;
  t.switch_settle_sleep = 100ms;
  t.drain_duration = 200ms;
  t.drain_read_timeout = 50ms;
  t.route_write_wait = 50ms;
  t.stream_read_timeout = 200ms;
  t.ws_close_wait = 200ms;
  return t;
}

const Order* find_order(const OrderList& orders, const std::string& id) {
  for (const auto& o : orders)
    if (o.orderId == id) return &o;
  return nullptr;
}

std::optional<double> position_of(const std::vector<Position>& positions, const std::string& symbol) {
  for (const auto& p : positions)
    if (p.symbol == symbol) return p.quantity;
  return std::nullopt;
}

class DemoPlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<fakes::MemoryCredentialStore>();
    ASSERT_TRUE(store_->write_secret("quinvane", "username", "demo"));
    ASSERT_TRUE(store_->write_secret("quinvane", "password", "demo"));
    use_credential_store(store_);
    auto connection = connect();
    ASSERT_TRUE(connection);
    state_ = connection->state;
    broker_ = connection->broker;
    auto stream = connection->start_stream();
    ASSERT_TRUE(stream) << to_text(stream.error());
    events_ = std::move(stream->events);
    thread_ = std::move(stream->thread);
  }
  void TearDown() override {
    // The stream thread ends at its next send.
    events_ = quinvane::Receiver<StateEvent>{};
    if (thread_.joinable()) thread_.join();
    use_credential_store(nullptr);
  }

  std::optional<BrokerConnection> connect() {
    Config cfg;
    cfg.broker.base_url = platform_.base_url();
    std::expected<BrokerConnection, CoreError> result;
    fakes::capture_stderr([&] { result = connect_dxtrade(cfg, short_timing()); });
    if (!result) {
      ADD_FAILURE() << to_text(result.error());
      return std::nullopt;
    }
    return std::move(*result);
  }

  // Applies the stream's events to the state until `ready` holds of it; the
  // orders the events bring are kept in `seen_` too, latest version by id.
  bool apply_until(const std::function<bool(const BrokerState&)>& ready, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready(state_)) {
      if (std::chrono::steady_clock::now() >= end) return false;
      auto e = events_.receive_for(50ms);
      if (!e) continue;
      if (const auto* orders = std::get_if<events::Orders>(&*e))
        for (const auto& o : orders->orders) seen_[o.orderId.value_or("")] = o;
      apply_event(state_, std::move(*e));
    }
    return true;
  }

  bool seen_with(const std::string& id, const std::string& status) const {
    auto it = seen_.find(id);
    return it != seen_.end() && it->second.status == status;
  }

  // Applies the stream's events until the order with `id` came with `status`;
  // returns that version.
  std::optional<Order> wait_for_order(const std::string& id, const std::string& status,
                                      std::chrono::milliseconds limit = 5s) {
    if (!apply_until([&](const BrokerState&) { return seen_with(id, status); }, limit)) return std::nullopt;
    return seen_.at(id);
  }

  std::string place(const std::string& symbol, const std::string& side, const std::string& type, double quantity,
                    std::optional<double> limit = std::nullopt) {
    std::expected<std::string, CoreError> r;
    fakes::capture_stderr([&] {
      r = broker_->place_order(symbol, side, type, quantity, limit, std::nullopt, "DAY", std::nullopt, std::nullopt);
    });
    EXPECT_TRUE(r) << to_text(r.error());
    return r ? *r : std::string();
  }

  std::shared_ptr<fakes::MemoryCredentialStore> store_;
  fakes::DxTradeFake platform_;
  fakes::DemoAccount demo_{platform_};
  BrokerState state_;
  std::shared_ptr<Broker> broker_;
  quinvane::Receiver<StateEvent> events_;
  ThreadHandle thread_;
  std::map<std::string, Order> seen_;
};

TEST_F(DemoPlatform, CancelMovesTheWorkingOrderToCanceled) {
  ASSERT_EQ(find_order(state_.orders, "O-1")->status, "WORKING");
  ASSERT_TRUE(broker_->cancel_order("DEMO1", "O-1"));
  const auto cancelled = wait_for_order("O-1", "CANCELED");
  ASSERT_TRUE(cancelled) << "no CANCELED version of O-1 came";
  EXPECT_EQ(cancelled->finalStatus, true);
  EXPECT_EQ(cancelled->version, 2);
  EXPECT_EQ(cancelled->remainingQuantity, 0.0);
  ASSERT_TRUE(cancelled->transactionTime.has_value());
}

// Market orders fill at once at the quote, buys at the ask and sells at the
// bid, and each fill moves (opens, adds to, closes, turns) its position.
TEST_F(DemoPlatform, MarketOrdersFillAtTheQuoteAndMoveThePosition) {
  struct Trade {
    const char* symbol;
    const char* side;
    double quantity;
    std::optional<double> position_after;  // absent: no position left
  };
  const Trade trades[] = {
      {"AAPL", "BUY", 5, 105},    {"TSLA", "SELL", 5, -25}, {"TSLA", "BUY", 30, 5},
      {"AAPL", "SELL", 105, {}},  {"NVDA", "SELL", 3, -3},
  };
  int n = 0;
  for (const auto& t : trades) {
    SCOPED_TRACE(fmt::format("{} {} {}", t.side, t.quantity, t.symbol));
    const std::string id = fmt::format("D-{}", ++n);
    EXPECT_EQ(place(t.symbol, t.side, "MARKET", t.quantity), fmt::format(R"({{"orderId":"{}"}})", id));
    const auto order = wait_for_order(id, "COMPLETED");
    ASSERT_TRUE(order) << "no fill of " << id;
    const Quote& quote = state_.quotes.at(t.symbol);
    EXPECT_EQ(order->averagePrice, std::string(t.side) == "BUY" ? quote.ask : quote.bid);
    EXPECT_EQ(order->filledQuantity, t.quantity);
    EXPECT_EQ(order->side, t.side);
    EXPECT_EQ(order->type, "MARKET");
    EXPECT_EQ(order->finalStatus, true);
    EXPECT_TRUE(apply_until([&](const BrokerState& s) { return position_of(s.positions, t.symbol) == t.position_after; }))
        << "position of " << t.symbol << ": " << position_of(state_.positions, t.symbol).value_or(0);
  }
}

// A limit order fills as soon as the quote reaches its price, on arrival or
// at a later tick, buys at the ask and sells at the bid.
TEST_F(DemoPlatform, LimitOrdersFillWhenTheQuoteReachesTheirPrice) {
  const Quote nvda = state_.quotes.at("NVDA");
  const double buy_limit = *nvda.bid;   // under the ask: waits for the price to fall
  const double sell_limit = *nvda.ask;  // over the bid: waits for it to rise
  place("NVDA", "BUY", "LIMIT", 2, buy_limit);
  place("NVDA", "SELL", "LIMIT", 3, sell_limit);
  place("MSFT", "BUY", "LIMIT", 4, 1000.0);  // over the ask: fills on arrival
  place("MSFT", "BUY", "LIMIT", 5, 1.0);     // never
  const auto at_once = wait_for_order("D-3", "COMPLETED");
  ASSERT_TRUE(at_once);
  EXPECT_EQ(at_once->averagePrice, state_.quotes.at("MSFT").ask);
  ASSERT_TRUE(wait_for_order("D-4", "WORKING"));
  EXPECT_TRUE(seen_with("D-1", "WORKING"));
  EXPECT_TRUE(seen_with("D-2", "WORKING"));
  EXPECT_TRUE(apply_until([](const BrokerState& s) { return position_of(s.positions, "MSFT") == 4.0; }));

  // The quotes swing through a whole round within 60 ticks.
  for (int i = 0; i < 60 && !(seen_with("D-1", "COMPLETED") && seen_with("D-2", "COMPLETED")); ++i) {
    demo_.tick();
    apply_until([&](const BrokerState&) { return seen_with("D-1", "COMPLETED") && seen_with("D-2", "COMPLETED"); },
                100ms);
  }
  ASSERT_TRUE(seen_with("D-1", "COMPLETED"));
  ASSERT_TRUE(seen_with("D-2", "COMPLETED"));
  EXPECT_LE(*seen_.at("D-1").averagePrice, buy_limit);
  EXPECT_GE(*seen_.at("D-2").averagePrice, sell_limit);
  EXPECT_EQ(seen_.at("D-1").filledQuantity, 2.0);
  EXPECT_TRUE(apply_until([](const BrokerState& s) { return position_of(s.positions, "NVDA") == -1.0; }));
  EXPECT_TRUE(seen_with("D-4", "WORKING"));
  ASSERT_TRUE(broker_->request_order_history(0, 0));
  EXPECT_TRUE(apply_until([](const BrokerState& s) { return s.orders.size() == 6; }));
  EXPECT_EQ(find_order(state_.orders, "D-4")->status, "WORKING");
  EXPECT_EQ(find_order(state_.orders, "O-1")->status, "WORKING");  // 405 is under MSFT's lowest ask
}

TEST_F(DemoPlatform, CloseSendsAClosingMarketOrderThatFills) {
  ASSERT_EQ(position_of(state_.positions, "TSLA"), -20.0);
  ASSERT_TRUE(broker_->close_position("PC-TSLA", "TSLA"));
  const auto close = wait_for_order("D-1", "COMPLETED");
  ASSERT_TRUE(close);
  EXPECT_EQ(close->side, "BUY");
  EXPECT_EQ(close->quantity, 20.0);
  EXPECT_EQ(close->instrument, "TSLA");
  ASSERT_EQ(close->legs.value_or(std::vector<OrderLeg>{}).size(), 1u);
  EXPECT_EQ((*close->legs)[0].positionEffect, "CLOSING");
  EXPECT_EQ(close->averagePrice, state_.quotes.at("TSLA").ask);
  EXPECT_TRUE(apply_until([](const BrokerState& s) { return !position_of(s.positions, "TSLA").has_value(); }));
  EXPECT_EQ(position_of(state_.positions, "AAPL"), 100.0);
}

// What changed reaches an account switch, a history request and a stream
// that opens later, as it stands then.
TEST_F(DemoPlatform, ASwitchTheHistoryAndAnotherStreamBringTheCurrentAccount) {
  ASSERT_TRUE(broker_->cancel_order("DEMO1", "O-1"));
  place("AAPL", "BUY", "MARKET", 5);
  place("TSLA", "BUY", "LIMIT", 1, 1.0);
  ASSERT_TRUE(wait_for_order("D-2", "WORKING"));
  ASSERT_TRUE(apply_until([](const BrokerState& s) { return position_of(s.positions, "AAPL") == 105.0; }));

  const auto check = [](const BrokerState& s) {
    ASSERT_EQ(s.orders.size(), 4u);
    EXPECT_EQ(find_order(s.orders, "O-1")->status, "CANCELED");
    EXPECT_EQ(find_order(s.orders, "O-2")->status, "COMPLETED");
    EXPECT_EQ(find_order(s.orders, "D-1")->status, "COMPLETED");
    EXPECT_EQ(find_order(s.orders, "D-2")->status, "WORKING");
    EXPECT_EQ(position_of(s.positions, "AAPL"), 105.0);
    EXPECT_EQ(position_of(s.positions, "TSLA"), -20.0);
  };
  {
    SCOPED_TRACE("an account switch");
    apply_event(state_, events::Orders{"DEMO1", {}});
    apply_event(state_, events::Positions{"DEMO1", {}});
    ASSERT_TRUE(broker_->switch_account("DEMO1"));
    ASSERT_TRUE(apply_until([](const BrokerState& s) { return s.orders.size() == 4 && s.positions.size() == 2; }));
    check(state_);
  }
  {
    SCOPED_TRACE("the history");
    apply_event(state_, events::Orders{"DEMO1", {}});
    ASSERT_TRUE(broker_->request_order_history(0, 0));
    ASSERT_TRUE(apply_until([](const BrokerState& s) { return s.orders.size() == 4; }));
    check(state_);
  }
  {
    // Last: the platform speaks on its latest stream only.
    SCOPED_TRACE("a second connect");
    auto again = connect();
    ASSERT_TRUE(again);
    check(again->state);
  }
}

}  // namespace
}  // namespace core::dxtrade
