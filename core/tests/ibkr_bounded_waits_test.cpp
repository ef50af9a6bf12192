// Every wait of an IBKR session on TWS has a bound, and the bound cuts only what has stopped:
// an account summary whose end never comes leaves the P&L figures moving, a list that keeps
// coming is delivered however long it takes, and a cancel a lost connection cut short is not
// taken for a confirmed one. Clocks are shortened (reply_wait 1 s); the ratios of a real TWS stay.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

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
using Clock = std::chrono::steady_clock;

// One session against a fresh fake (ending the one before): connection 0 runs `first`, every
// later one `later`.
class BoundedWaits : public ::testing::Test {
 protected:
  void start(fakes::Script first, fakes::Script later, core::ibkr::IbkrTiming timing = short_timing()) {
    stop();
    server_ = std::make_unique<fakes::TwsServer>();
    server_->set_script(0, std::move(first));
    server_->set_default_script(std::move(later));
    std::optional<std::expected<core::BrokerConnection, core::CoreError>> result;
    (void)fakes::capture_stderr([&] { result = core::ibkr::connect_ibkr(config_for(server_->address()), timing); });
    ASSERT_TRUE(result->has_value()) << core::to_text(result->error());
    connection_ = std::move(**result);
    auto started = connection_->start_stream();
    ASSERT_TRUE(started.has_value()) << core::to_text(started.error());
    poller_ = std::move(started->thread);
    events_ = std::move(started->events);
  }
  void stop() {
    if (connection_) (void)fakes::capture_stderr([&] { connection_->broker->disconnect(); });
    if (poller_.joinable()) poller_.detach();
    connection_.reset();
    events_.reset();
    server_.reset();
  }
  void TearDown() override { stop(); }

  // Events as the screen would take them, until `done` says so or `limit` passes.
  std::vector<core::StateEvent> events_until(const std::function<bool(const core::StateEvent&)>& done,
                                             std::chrono::milliseconds limit = 10s) {
    ibkr_test::EventReader reader{*events_};
    std::vector<core::StateEvent> seen;
    const auto give_up = Clock::now() + limit;
    while (Clock::now() < give_up && !reader.disconnected) {
      auto event = reader.next(100ms);
      if (!event) continue;
      seen.push_back(std::move(*event));
      if (done(seen.back())) break;
    }
    return seen;
  }
  std::vector<core::StateEvent> events_for(std::chrono::milliseconds limit) {
    return events_until([](const core::StateEvent&) { return false; }, limit);
  }

  // The request id of the session's PnL request on connection 0.
  std::string pnl_id() {
    auto request = server_->wait_for_request("92", 5s, 0, 0);
    EXPECT_TRUE(request);
    return request ? (*request)[1] : "";
  }

  std::unique_ptr<fakes::TwsServer> server_;
  std::optional<core::BrokerConnection> connection_;
  std::optional<quinvane::Receiver<core::StateEvent>> events_;
  core::ThreadHandle poller_;
};

template <class T>
std::size_t count_of(const std::vector<core::StateEvent>& events) {
  return static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(), [](const auto& e) { return std::holds_alternative<T>(e); }));
}

template <class T>
std::vector<T> all_of(const std::vector<core::StateEvent>& events) {
  std::vector<T> out;
  for (const auto& e : events)
    if (const auto* found = std::get_if<T>(&e)) out.push_back(*found);
  return out;
}

std::vector<fakes::Step> summary(const std::vector<std::pair<std::string, std::string>>& rows, bool end = true) {
  std::vector<fakes::Step> steps;
  for (const auto& [tag, value] : rows) steps.push_back(frame(tf::account_summary("$2", "DU123", tag, value)));
  if (end) steps.push_back(frame(tf::account_summary_end("$2")));
  return steps;
}

// ---- The account summary after a P&L update

TEST_F(BoundedWaits, ASummaryWithoutItsEndLeavesTheLastFiguresAndLaterUpdatesShowTheirs) {
  fakes::Script first = tf::login_script("DU123");
  first.answers_in_turn["62"] = {
      summary({{"BuyingPower", "1000"}, {"TotalCashValue", "500"}}),             // the connect's
      summary({{"BuyingPower", "1100"}, {"TotalCashValue", "550"}}, /*end=*/false),  // never ends
      summary({{"BuyingPower", "1200"}, {"TotalCashValue", "600"}}),
  };
  // A wait long enough that both later updates surely come while the summary is owed.
  auto timing = short_timing();
  timing.reply_wait = 5s;
  start(first, tf::login_script("DU123"), timing);
  const std::string id = pnl_id();
  // Two more updates come while the first one's summary is still owed: the newest is shown.
  server_->send(tf::pnl(id, 10, 1, 2));
  ASSERT_TRUE(server_->wait_for_request("62", 5s, 1));
  server_->send(tf::pnl(id, 20, 3, 4));
  server_->send(tf::pnl(id, 30, 5, 6));

  const auto events = events_until([](const core::StateEvent& e) {
    const auto* m = std::get_if<core::events::AccountMetrics>(&e);
    return m && m->metrics.dayNetPl >= 20.0;
  }, 20s);
  const auto figures = all_of<core::events::AccountMetrics>(events);
  ASSERT_EQ(figures.size(), 2u) << "the update after the unended summary was not shown";
  // The first update's own figures, over the account figures of the connect.
  EXPECT_EQ(figures[0].metrics.dayNetPl, 10.0);
  EXPECT_EQ(figures[0].metrics.openPl, 1.0);
  EXPECT_EQ(figures[0].metrics.stockBuyingPower, 1000.0);
  EXPECT_EQ(figures[0].metrics.cashWithoutLoan, 500.0);
  EXPECT_EQ(figures[1].metrics.dayNetPl, 30.0);
  EXPECT_EQ(figures[1].metrics.openPl, 5.0);
  EXPECT_EQ(figures[1].metrics.stockBuyingPower, 1200.0);
  EXPECT_EQ(figures[1].metrics.cashWithoutLoan, 600.0);
  // Said once, between the two.
  const auto said = all_of<core::events::AccountFiguresNotUpdated>(events);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].reason, "config error: RequestAccountSummary timed out");
  const auto at = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return std::holds_alternative<core::events::AccountFiguresNotUpdated>(e);
  });
  ASSERT_NE(at, events.begin());
  EXPECT_TRUE(std::holds_alternative<core::events::AccountMetrics>(*(at - 1)));
  // The summary given up was cancelled; its own request id cost no reconnect.
  auto stalled = server_->wait_for_request("62", 1s, 1);
  ASSERT_TRUE(stalled);
  bool cancelled = false;
  for (const auto& f : server_->received(0)) cancelled = cancelled || f == fakes::Fields{"63", "1", (*stalled)[2]};
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(count_of<core::events::ConnectionLost>(events), 0u);
  EXPECT_EQ(server_->connection_count(), 1);
}

TEST_F(BoundedWaits, ASummaryCutByALostConnectionLeavesTheFiguresShownBefore) {
  fakes::Script first = tf::login_script("DU123");
  std::vector<fakes::Step> cut = summary({{"NetLiquidation", "2100"}}, /*end=*/false);
  cut.push_back(fakes::close());
  first.answers_in_turn["62"] = {
      summary({{"NetLiquidation", "2000"}, {"BuyingPower", "1000"}, {"TotalCashValue", "500"}}), cut};
  start(first, tf::login_script("DU123"));
  server_->send(tf::pnl(pnl_id(), 10, 1, 2));

  const auto events = events_until(
      [](const core::StateEvent& e) { return std::holds_alternative<core::events::AccountMetrics>(e); });
  const auto figures = all_of<core::events::AccountMetrics>(events);
  ASSERT_EQ(figures.size(), 1u);
  EXPECT_EQ(figures[0].metrics.dayNetPl, 10.0);
  EXPECT_EQ(figures[0].metrics.netLiquidation, 2000.0);  // not the row of the summary cut short
  EXPECT_EQ(figures[0].metrics.stockBuyingPower, 1000.0);
  EXPECT_EQ(figures[0].metrics.cashWithoutLoan, 500.0);
  const auto said = events_until([](const core::StateEvent& e) {
    return std::holds_alternative<core::events::AccountFiguresNotUpdated>(e);
  });
  const auto reasons = all_of<core::events::AccountFiguresNotUpdated>(said);
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_TRUE(reasons[0].reason.starts_with("config error: Failed to fetch account figures: ")) << reasons[0].reason;
}

// ---- Lists that keep coming, and lists that go silent

// `count` rows of `account` in `bursts` bursts `gap` apart, then PositionEnd unless `end` is false.
std::vector<fakes::Step> slow_positions(int count, int bursts, std::chrono::milliseconds gap, bool end = true,
                                        const std::string& account = "DU123") {
  std::vector<fakes::Step> steps;
  for (int k = 0; k < count; ++k) {
    if (k > 0 && k % (count / bursts) == 0) steps.push_back(fakes::pause(gap));
    steps.push_back(frame(tf::position(account, 1000 + k, "S" + std::to_string(k), 1, 10)));
  }
  if (end) steps.push_back(frame(tf::position_end()));
  return steps;
}

TEST_F(BoundedWaits, APollOfRowsThatKeepComingPastTheBoundIsDeliveredWithoutAReconnect) {
  // 2,000 rows over 2.5 s against a bound of 1 s (12 s against 10 s at TWS's pace).
  fakes::Script script = tf::login_script("DU123");
  script.answers_in_turn["61"] = {{frame(tf::position_end())}, slow_positions(2000, 25, 100ms)};
  start(script, script);
  const auto events = events_until([](const core::StateEvent& e) {
    const auto* p = std::get_if<core::events::Positions>(&e);
    return p && !p->positions.empty();
  });
  const auto lists = all_of<core::events::Positions>(events);
  ASSERT_FALSE(lists.empty()) << "the slow list was never delivered";
  EXPECT_EQ(lists.back().positions.size(), 2000u);
  EXPECT_EQ(count_of<core::events::PositionsNotUpdated>(events), 0u);
  EXPECT_EQ(count_of<core::events::ConnectionLost>(events), 0u);
  EXPECT_EQ(server_->connection_count(), 1);
}

TEST_F(BoundedWaits, AListThatGoesSilentAfterItsRowsStillReconnectsSayingWhy) {
  fakes::Script first = tf::login_script("DU123");
  // Rows for longer than the bound, then nothing: the bound counts from the last row.
  first.answers_in_turn["61"] = {{frame(tf::position_end())}, slow_positions(15, 15, 100ms, /*end=*/false)};
  start(first, tf::login_script("DU123"));
  const auto asked = Clock::now();
  ASSERT_TRUE(server_->wait_for_request("61", 5s, 1));
  const auto events = events_until(
      [](const core::StateEvent& e) { return std::holds_alternative<core::events::ConnectionRestored>(e); });
  const auto failed = all_of<core::events::PositionsNotUpdated>(events);
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0].reason, "config error: RequestPositions timed out");
  EXPECT_GE(Clock::now() - asked, 2300ms);  // 1.4 s of rows, then the bound
  const auto lost = all_of<core::events::ConnectionLost>(events);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].reason, "RequestPositions timed out");
  EXPECT_FALSE(lost[0].by_call);  // the poller's, not a key's
  EXPECT_EQ(count_of<core::events::ConnectionRestored>(events), 1u);
  EXPECT_EQ(server_->connection_count(), 2);
}

TEST_F(BoundedWaits, ARefreshOrSwitchDuringAPollWaitsForItAndGetsItsOwnList) {
  struct Case {
    const char* name;
    std::string account;  // whose positions the call shows
    std::function<void(core::Broker&)> call;
  };
  const Case cases[] = {
      {"refresh", "DU123",
       [](core::Broker& b) {
         auto positions = b.fetch_positions();
         ASSERT_TRUE(positions) << core::to_text(positions.error());
         EXPECT_EQ(positions->items.size(), 4u);
         auto orders = b.fetch_orders();
         EXPECT_TRUE(orders) << core::to_text(orders.error());
       }},
      {"switch", "DU456", [](core::Broker& b) { EXPECT_TRUE(b.switch_account("DU456")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each list takes 0.8 s, rows 100 ms apart, against a bound of 1 s (6 s against 10 s).
    std::vector<fakes::Step> list;
    for (int k = 0; k < 8; ++k) {
      if (k > 0) list.push_back(fakes::pause(100ms));
      list.push_back(frame(tf::position(k % 2 ? "DU456" : "DU123", 1000 + k, "S" + std::to_string(k), 1, 10)));
    }
    list.push_back(frame(tf::position_end()));
    fakes::Script script = tf::login_script("DU123,DU456");
    script.answers_in_turn["61"] = {{frame(tf::position_end())}, list, list};
    start(script, script);

    ASSERT_TRUE(server_->wait_for_request("61", 5s, 1));  // the poll's list has begun
    c.call(*connection_->broker);
    const auto events = events_for(1500ms);
    EXPECT_EQ(count_of<core::events::ConnectionLost>(events), 0u);
    EXPECT_EQ(count_of<core::events::PositionsNotUpdated>(events), 0u);
    EXPECT_EQ(server_->connection_count(), 1);
    bool shown = false;
    for (const auto& p : all_of<core::events::Positions>(events))
      shown = shown || (p.account_id == c.account && p.positions.size() == 4u);
    if (c.account == "DU456") {
      EXPECT_TRUE(shown) << "the switch showed no positions of the account";
    }
  }
}

TEST_F(BoundedWaits, ARefreshDuringTheRestoresOpenOrderListWaitsForItAndBothAreWhole) {
  // Copies 100 ms apart for 2.4 s, twice the bound of 1 s, on the restored connection.
  std::vector<fakes::Step> slow;
  for (int k = 1; k <= 25; ++k) {
    if (k > 1) slow.push_back(fakes::pause(100ms));
    slow.push_back(frame(tf::open_order({.order_id = std::to_string(k)})));
  }
  slow.push_back(frame(tf::open_order_end()));
  fakes::Script later = tf::login_script("DU123");
  later.answers_in_turn["16"] = {slow, slow};
  // The fake answers one frame at a time: a poll meanwhile would wait out the lists unanswered.
  auto timing = short_timing();
  timing.poll_flag_checks = 1000;
  start(tf::login_script("DU123"), later, timing);
  server_->close_connection();
  ASSERT_TRUE(server_->wait_for_request("16", 5s, 0, 1));  // the restore's list has begun

  auto refreshed = connection_->broker->fetch_orders();
  ASSERT_TRUE(refreshed.has_value()) << core::to_text(refreshed.error());
  EXPECT_EQ(refreshed->items.size(), 25u);
  const auto events = events_until([](const core::StateEvent& e) {
    const auto* o = std::get_if<core::events::Orders>(&e);
    return o && o->orders.size() == 25u;
  });
  EXPECT_EQ(all_of<core::events::ConnectionLost>(events).size(), 1u);  // TWS's, not a list's
  EXPECT_TRUE(std::ranges::any_of(all_of<core::events::Orders>(events),
                                  [](const core::events::Orders& o) { return o.orders.size() == 25u; }))
      << "the restore's list was not sent whole";
  EXPECT_EQ(server_->connection_count(), 2);
}

// ---- A cancel cut by a lost connection

TEST_F(BoundedWaits, ACancelWhoseConfirmationALostConnectionCutIsNotSaidToBeDone) {
  struct Case {
    const char* name;
    bool poll_stalls;  // the connection is dropped because a poll gave its list up, else TWS closes
  };
  for (const Case c : {Case{"TWS closes", false}, Case{"a poll gives its list up", true}}) {
    SCOPED_TRACE(c.name);
    fakes::Script first = tf::login_script("DU123");
    first.on_message["16"] = {frame(tf::open_order({.order_id = "5"})), frame(tf::open_order_end())};
    if (c.poll_stalls) first.answers_in_turn["61"] = {{frame(tf::position_end())}, {}};
    fakes::Script later = first;
    later.answers_in_turn.clear();
    auto timing = short_timing();
    timing.cancel_wait = 5s;
    start(first, later, timing);

    std::thread closer;
    if (!c.poll_stalls) {
      closer = std::thread([&] {
        if (!server_->wait_for_request("4", 5s)) return;
        std::this_thread::sleep_for(1s);
        server_->close_connection();
      });
    }
    const auto sent = Clock::now();
    auto cancelled = connection_->broker->cancel_order("DU123", "5");
    const auto took = Clock::now() - sent;
    if (closer.joinable()) closer.join();
    ASSERT_FALSE(cancelled.has_value()) << *cancelled;
    EXPECT_TRUE(cancelled.error().is<core::NoAnswer>());
    EXPECT_EQ(core::to_text(cancelled.error()),
              "Cancel of 5 sent; the connection was lost before TWS confirmed it");
    // The close comes 1 s after the cancel reached TWS. A stalled poll's bound
    // may have begun before the cancel was sent, so there it is the text that
    // shows the cancel waited for the loss.
    if (!c.poll_stalls) {
      EXPECT_GE(took, 900ms);
    }
    EXPECT_EQ(server_->connection_count(), 2);
    // The list after the restore: the order is as TWS holds it.
    const auto events = events_until([](const core::StateEvent& e) {
      const auto* o = std::get_if<core::events::Orders>(&e);
      return o && !o->orders.empty() && o->orders[0].orderId == "5";
    });
    const auto orders = all_of<core::events::Orders>(events);
    ASSERT_FALSE(orders.empty());
    EXPECT_EQ(orders.back().orders[0].status, "WORKING");
  }
}

TEST_F(BoundedWaits, ACancelIsDoneByWhatTWSSaidBeforeTheConnectionWent) {
  const std::string cut = "Cancel of 5 sent; the connection was lost before TWS confirmed it";
  struct Case {
    const char* name;
    std::vector<fakes::Step> answer;  // TWS's answer to the cancel
    bool stays_down;                  // no later connection gets through its handshake
    std::string outcome;
  };
  const Case cases[] = {
      {"the cancelled status, then the drop",
       {frame(tf::order_status("5", "Cancelled", 0, 1, 0)), fakes::close()}, false, "Order 5 cancelled"},
      {"the cancel notice, then the drop",
       {frame(tf::error("5", 202, "Order Canceled - reason:")), fakes::close()}, false, "Order 5 cancelled"},
      {"a pending cancel, then the drop",
       {frame(tf::order_status("5", "PendingCancel", 0, 1, 0)), fakes::close()}, false, cut},
      {"the drop, and the bound passes before a reconnect", {fakes::pause(200ms), fakes::close()}, true, cut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::Script first = tf::login_script("DU123");
    first.on_message["4"] = c.answer;
    fakes::Script later = tf::login_script("DU123");
    if (c.stays_down) later.on_prelude = {};
    start(first, later);
    auto cancelled = connection_->broker->cancel_order("DU123", "5");
    EXPECT_EQ(cancelled ? *cancelled : core::to_text(cancelled.error()), c.outcome);
    EXPECT_TRUE(server_->wait_for_connections(2, 5s));
  }
}

}  // namespace
