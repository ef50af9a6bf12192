// A TWS that leaves one list without its end marker (and answers every later request in
// full): the session must not freeze on it. The poll and `r` give up at their bound, the
// stalled connection is made again, and `d` ends everything whatever the workers wait for.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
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

// One session against the fake: connection 0 runs `first`, every later one `later`.
class UnfinishedLists : public ::testing::Test {
 protected:
  void start(fakes::Script first, fakes::Script later, core::ibkr::IbkrTiming timing = short_timing()) {
    server_.set_script(0, std::move(first));
    server_.set_default_script(std::move(later));
    std::optional<std::expected<core::BrokerConnection, core::CoreError>> result;
    (void)fakes::capture_stderr([&] { result = core::ibkr::connect_ibkr(config_for(server_.address()), timing); });
    ASSERT_TRUE(result->has_value()) << core::to_text(result->error());
    connection_ = std::move(**result);
    auto started = connection_->start_stream();
    ASSERT_TRUE(started.has_value()) << core::to_text(started.error());
    poller_ = std::move(started->thread);
    events_ = std::move(started->events);
  }
  void TearDown() override {
    if (connection_) (void)fakes::capture_stderr([&] { connection_->broker->disconnect(); });
    if (poller_.joinable()) poller_.detach();
  }

  // Events as the screen would take them, until `done` says so or ten seconds pass.
  template <class Done>
  std::vector<core::StateEvent> events_until(Done done) {
    ibkr_test::EventReader reader{*events_};
    std::vector<core::StateEvent> seen;
    const auto give_up = Clock::now() + 10s;
    while (Clock::now() < give_up && !reader.disconnected) {
      auto event = reader.next(200ms);
      if (!event) continue;
      seen.push_back(std::move(*event));
      if (done(seen.back())) break;
    }
    return seen;
  }

  static std::vector<std::string> symbols(const std::vector<core::Position>& positions) {
    std::vector<std::string> out;
    for (const auto& p : positions) out.push_back(p.symbol.value_or(""));
    return out;
  }

  fakes::TwsServer server_;
  std::optional<core::BrokerConnection> connection_;
  std::optional<quinvane::Receiver<core::StateEvent>> events_;
  core::ThreadHandle poller_;
};

template <class T>
std::ptrdiff_t first_index(const std::vector<core::StateEvent>& events) {
  auto it = std::find_if(events.begin(), events.end(), [](const auto& e) { return std::holds_alternative<T>(e); });
  return it == events.end() ? -1 : it - events.begin();
}

TEST_F(UnfinishedLists, APollWithoutItsEndIsSaidAndALaterPollBringsTheNewPositions) {
  // TWS answers the connect's list, leaves the first poll's unfinished, and after the
  // reconnect lists what it holds now.
  fakes::Script first = tf::login_script("DU123");
  first.answers_in_turn["61"] = {{frame(tf::position("DU123", 1, "AAPL", 100, 150)), frame(tf::position_end())},
                                 {frame(tf::position("DU123", 1, "AAPL", 100, 150))}};
  fakes::Script later = tf::login_script("DU123");
  later.on_message["61"] = {frame(tf::position("DU123", 2, "MSFT", 5, 300)), frame(tf::position_end())};
  start(first, later);
  ASSERT_EQ(symbols(connection_->state.positions), std::vector<std::string>{"AAPL"});

  const auto events = events_until([](const core::StateEvent& e) {
    const auto* p = std::get_if<core::events::Positions>(&e);
    return p && !p->positions.empty() && p->positions[0].symbol == "MSFT";
  });
  const auto failed = first_index<core::events::PositionsNotUpdated>(events);
  const auto lost = first_index<core::events::ConnectionLost>(events);
  const auto restored = first_index<core::events::ConnectionRestored>(events);
  ASSERT_GE(failed, 0) << "the failed poll was not said";
  EXPECT_EQ(std::get<core::events::PositionsNotUpdated>(events[static_cast<std::size_t>(failed)]).reason,
            "config error: RequestPositions timed out");
  ASSERT_GE(lost, 0) << "the stalled connection was not dropped";
  ASSERT_GT(restored, lost);
  ASSERT_FALSE(events.empty());
  const auto* now_held = std::get_if<core::events::Positions>(&events.back());
  ASSERT_NE(now_held, nullptr) << "no later poll brought the new positions";
  EXPECT_EQ(symbols(now_held->positions), std::vector<std::string>{"MSFT"});
  // Nothing but the failure came between the connect's list and the new one: the old list
  // was never sent again as if current.
  for (std::size_t k = 0; k + 1 < events.size(); ++k)
    EXPECT_FALSE(std::holds_alternative<core::events::Positions>(events[k])) << k;

  auto positions = connection_->broker->fetch_positions();
  ASSERT_TRUE(positions) << core::to_text(positions.error());
  EXPECT_EQ(symbols(positions->items), std::vector<std::string>{"MSFT"});
  EXPECT_TRUE(connection_->broker->fetch_orders().has_value());
  EXPECT_EQ(server_.connection_count(), 2);
}

TEST_F(UnfinishedLists, AnOpenOrderListWithoutItsEndFailsOneRefreshAndTheNextOneBringsTheList) {
  fakes::Script first = tf::login_script("DU123");
  first.answers_in_turn["16"] = {{frame(tf::open_order({.order_id = "5"})), frame(tf::open_order_end())},
                                 {frame(tf::open_order({.order_id = "5"}))}};
  // Order 7 comes in the list only, never on its own.
  fakes::Script later = tf::login_script("DU123");
  later.on_message["16"] = {frame(tf::open_order({.order_id = "5"})), frame(tf::open_order({.order_id = "7"})),
                            frame(tf::open_order_end())};
  start(first, later);
  ASSERT_EQ(connection_->state.orders.size(), 1u);

  // The first refresh: positions, then the open orders TWS leaves unfinished.
  ASSERT_TRUE(connection_->broker->fetch_positions().has_value());
  const auto asked = Clock::now();
  auto stalled = connection_->broker->fetch_orders();
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(core::to_text(stalled.error()), "config error: RequestAllOpenOrders timed out");
  EXPECT_GE(Clock::now() - asked, 900ms);

  const auto events = events_until(
      [](const core::StateEvent& e) { return std::holds_alternative<core::events::ConnectionRestored>(e); });
  const auto lost = first_index<core::events::ConnectionLost>(events);
  ASSERT_GE(lost, 0) << "the stalled connection was not dropped";
  ASSERT_GT(first_index<core::events::ConnectionRestored>(events), lost);

  // A later refresh works on the new connection and lists what TWS lists.
  ASSERT_TRUE(connection_->broker->fetch_positions().has_value());
  auto orders = connection_->broker->fetch_orders();
  ASSERT_TRUE(orders.has_value()) << core::to_text(orders.error());
  std::vector<std::string> ids;
  for (const auto& o : orders->items) ids.push_back(o.orderId.value_or(""));
  EXPECT_EQ(ids, (std::vector<std::string>{"5", "7"}));
}

TEST_F(UnfinishedLists, DisconnectDuringAHungPollEndsTheWorkersAndTheConnection) {
  fakes::Script first = tf::login_script("DU123");
  first.answers_in_turn["61"] = {{frame(tf::position_end())}, {frame(tf::position("DU123", 1, "AAPL", 100, 150))}};
  // A bound far beyond the test's: only the disconnect can end the poll's wait.
  auto timing = short_timing();
  timing.reply_wait = 60s;
  start(first, tf::login_script("DU123"), timing);
  ASSERT_TRUE(server_.wait_for_request("61", 5s, 1));  // the poll's request
  std::this_thread::sleep_for(100ms);

  // Shared with the joiner, which may outlive the test when the thread never ends.
  auto joined = std::make_shared<std::promise<void>>();
  auto poller_ended = joined->get_future();
  bool closed = false;
  const std::string err = fakes::capture_stderr([&] {
    const auto pressed = Clock::now();
    connection_->broker->disconnect();
    closed = server_.wait_for_close(0, 2s);
    std::thread joiner([joined, poller = std::move(poller_)]() mutable {
      poller.join();
      joined->set_value();
    });
    if (poller_ended.wait_for(2s) == std::future_status::ready) {
      joiner.join();
    } else {
      ADD_FAILURE() << "the position polling thread did not end";
      joiner.detach();
    }
    // The detached workers have until two seconds after the key to say they ended.
    std::this_thread::sleep_until(pressed + 2s);
  });
  EXPECT_TRUE(closed) << "TWS still sees the connection open";
  for (const char* line : {"[ibkr] position polling thread exited\n", "[ibkr] order stream thread exited\n",
                           "[ibkr] P&L stream thread exited\n", "[ibkr] connection watch thread exited\n"})
    EXPECT_NE(err.find(line), std::string::npos) << line << "in:\n" << err;
  // The wait the disconnect ended is no failed poll to tell.
  while (auto event = events_->try_receive())
    EXPECT_FALSE(std::holds_alternative<core::events::PositionsNotUpdated>(*event));
  connection_.reset();
}

}  // namespace
