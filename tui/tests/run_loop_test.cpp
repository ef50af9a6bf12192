#include "tui/run_loop.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "testing/support/capture_stderr.h"
#include "tui/draw.h"
#include "tui/handlers.h"
#include "tui_fixture.h"

namespace tui {
namespace {

using fakes::FakeBroker;

class RunLoopTest : public AppTest {
 protected:
  // A connection whose stream start hands its event sender to the test.
  core::BrokerConnection connection(std::shared_ptr<FakeBroker> broker, core::BrokerState state,
                                    std::optional<core::CoreError> stream_error = std::nullopt) {
    core::StartStream start([this, stream_error]() -> core::StartStream::Result {
      ++stream_starts_;
      if (stream_error) return std::unexpected(*stream_error);
      auto [tx, rx] = quinvane::make_channel<core::StateEvent>();
      events_ = std::move(tx);
      return core::StreamStart{std::move(rx), core::ThreadHandle{}};
    });
    return core::BrokerConnection{std::move(state), std::move(broker), std::move(start)};
  }

  // Puts one connection result where the run loop looks for it.
  void deliver(ConnectionResult result) {
    auto [tx, rx] = quinvane::make_channel<ConnectionResult>();
    ASSERT_TRUE(tx.send(std::move(result)));
    app_.connection_receiver = std::move(rx);
    app_.connecting = true;
  }

  static core::BrokerState state_with_account(std::string id, std::vector<core::Order> orders) {
    core::BrokerState s;
    s.accounts = {make_account(id), make_account("OTHER")};
    s.current_account = s.accounts[0];
    s.orders = std::move(orders);
    s.connection_status = "Connected";
    return s;
  }

  static std::vector<core::OrderLogMessage::Batch> batches(const std::vector<core::OrderLogMessage>& msgs) {
    std::vector<core::OrderLogMessage::Batch> out;
    for (const auto& m : msgs)
      if (const auto* b = std::get_if<core::OrderLogMessage::Batch>(&m.value)) out.push_back(*b);
    return out;
  }

  int stream_starts_ = 0;
  quinvane::Sender<core::StateEvent> events_;
};

TEST_F(RunLoopTest, ConnectionThreadThatDiesWithoutSending) {
  {
    auto [tx, rx] = quinvane::make_channel<ConnectionResult>();
    app_.connection_receiver = std::move(rx);
    app_.connecting = true;
    prepare_pass(app_);
    EXPECT_TRUE(app_.connecting);  // nothing yet: the thread still runs
    EXPECT_TRUE(app_.connection_receiver);
  }
  prepare_pass(app_);
  EXPECT_EQ(app_.status_message, "Connection thread died");
  EXPECT_FALSE(app_.connecting);
  EXPECT_FALSE(app_.connection_receiver);
}

TEST_F(RunLoopTest, FailedConnectShowsTheErrorAndStartsNoLogger) {
  open_debug_log((dir_ / "debug.log").string());
  deliver(std::unexpected(core::login_failed("bad password")));
  prepare_pass(app_);
  EXPECT_EQ(app_.status_message, "Connection failed: " + core::to_text(core::login_failed("bad password")));
  EXPECT_FALSE(app_.connecting);
  EXPECT_FALSE(app_.connection_receiver);
  EXPECT_TRUE(logger_inboxes_.empty());
  EXPECT_EQ(read_file(dir_ / "debug.log"),
            "connection failed: " + core::to_text(core::login_failed("bad password")) + "\n");
}

TEST_F(RunLoopTest, TakingAConnectionStartsStreamAndLoggerAndLogsTheOrdersSeenAtConnect) {
  open_debug_log((dir_ / "debug.log").string());
  auto broker = std::make_shared<FakeBroker>("dxtrade");
  auto state = state_with_account("A1", {make_order("C1", "AAPL", "2024-01-02T10:00:00Z")});
  const auto expected_state = state;
  deliver(connection(broker, state));
  prepare_pass(app_);

  EXPECT_EQ(stream_starts_, 1);
  EXPECT_EQ(app_.broker, broker);
  EXPECT_TRUE(app_.event_receiver);
  EXPECT_EQ(app_.broker_label, "dxtrade");
  EXPECT_EQ(app_.state, expected_state);
  EXPECT_EQ(app_.status_message, "Connected to dxtrade");
  EXPECT_FALSE(app_.connecting);
  EXPECT_FALSE(app_.connection_receiver);
  ASSERT_EQ(logger_paths_.size(), 1u);
  EXPECT_EQ(logger_paths_[0], dir_ / "home" / ".local" / "share" / "quinvane" / "orders.db");
  ASSERT_TRUE(app_.order_log_sender);
  // The versions that came with the connect reach the order log once.
  const auto logged = batches(drain_logger(0));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].account_id, "A1");
  EXPECT_EQ(logged[0].orders, expected_state.orders);
  EXPECT_EQ(app_.order_map.size(), 1u);
  EXPECT_EQ(read_file(dir_ / "debug.log"), "connected to dxtrade\n");

  prepare_pass(app_);
  EXPECT_TRUE(batches(drain_logger(0)).empty());
}

TEST_F(RunLoopTest, StreamFailureKeepsTheStateDropsTheBrokerAndStillStartsALogger) {
  auto broker = std::make_shared<FakeBroker>("dxtrade");
  deliver(connection(broker, state_with_account("A1", {}), core::websocket_error("closed")));
  prepare_pass(app_);
  EXPECT_EQ(app_.status_message, "Stream failed: " + core::to_text(core::websocket_error("closed")));
  EXPECT_FALSE(app_.broker);
  EXPECT_FALSE(app_.event_receiver);
  EXPECT_EQ(app_.state.current_account->id, "A1");
  EXPECT_EQ(logger_paths_.size(), 1u);
  EXPECT_EQ(broker.use_count(), 1);  // the connection's reference is gone
  // Not connected: c may be pressed again.
  handle_main_key(app_, KeyEvent::character('c'));
  EXPECT_TRUE(app_.connecting);
}

TEST_F(RunLoopTest, LoggerThatCannotStartLeavesOrdersUnloggedAndSaysSo) {
  open_debug_log((dir_ / "debug.log").string());
  app_.spawn_order_logger = [](std::filesystem::path, core::OrderLogReceiver, core::OrderLogFailureSender,
                                std::shared_ptr<core::OrderLoggerTally>) {
    return std::expected<void, std::string>(std::unexpected(std::string("Failed to spawn order-logger thread: no")));
  };
  deliver(connection(std::make_shared<FakeBroker>("dxtrade"), state_with_account("A1", {})));
  const std::string err = fakes::capture_stderr([&] { prepare_pass(app_); });
  EXPECT_FALSE(app_.order_log_sender);
  EXPECT_EQ(app_.status_message, "Order log unavailable: Failed to spawn order-logger thread: no");
  EXPECT_EQ(err, "[orderlog] Failed to spawn order-logger thread: no\n");
  EXPECT_EQ(read_file(dir_ / "debug.log"),
            "connected to dxtrade\norder logger failed: Failed to spawn order-logger thread: no\n");
}

TEST_F(RunLoopTest, OrderLogFailuresReachTheStatusLineAndTheDebugLog) {
  using Kind = core::OrderLogFailure::Kind;
  open_debug_log((dir_ / "debug.log").string());
  deliver(connection(std::make_shared<FakeBroker>("dxtrade"), state_with_account("A1", {})));
  prepare_pass(app_);
  ASSERT_EQ(logger_failures_.size(), 1u);
  ASSERT_TRUE(logger_failures_[0].send(core::OrderLogFailure{.kind = Kind::WriteFailed, .text = "database or disk is full"}));
  prepare_pass(app_);
  EXPECT_EQ(app_.status_message, "Order log write failed: database or disk is full");
  // The end of the backlog replaces the failure as the latest word.
  ASSERT_TRUE(logger_failures_[0].send(core::OrderLogFailure{
      .kind = Kind::KeptWritten, .text = "Wrote 20 kept order versions after failed writes", .count = 20}));
  prepare_pass(app_);
  EXPECT_EQ(app_.status_message, "Order log: wrote 20 kept versions");
  ASSERT_TRUE(logger_failures_[0].send(core::OrderLogFailure{
      .kind = Kind::KeptWritten, .text = "Wrote 1 kept order version after failed writes", .count = 1}));
  prepare_pass(app_);
  EXPECT_EQ(app_.status_message, "Order log: wrote 1 kept version");
  ASSERT_TRUE(logger_failures_[0].send(core::OrderLogFailure{.kind = Kind::Unavailable, .text = "Failed to open orders DB: x"}));
  prepare_pass(app_);
  EXPECT_EQ(app_.status_message, "Order log unavailable: Failed to open orders DB: x");
  prepare_pass(app_);  // reported once
  EXPECT_EQ(read_file(dir_ / "debug.log"),
            "connected to dxtrade\norder logger failed: database or disk is full\n"
            "order logger: Wrote 20 kept order versions after failed writes\n"
            "order logger: Wrote 1 kept order version after failed writes\n"
            "order logger failed: Failed to open orders DB: x\n");

  // A later logger reports on the same channel.
  app_.disconnect();
  deliver(connection(std::make_shared<FakeBroker>("dxtrade"), state_with_account("A1", {})));
  prepare_pass(app_);
  ASSERT_EQ(logger_failures_.size(), 2u);
  ASSERT_TRUE(logger_failures_[1].send(core::OrderLogFailure{.kind = Kind::Unavailable, .text = "again"}));
  prepare_pass(app_);
  EXPECT_EQ(app_.status_message, "Order log unavailable: again");
}

TEST_F(RunLoopTest, RealLoggerOnAnUnopenableDatabaseSaysSoOnTheStatusLineAndStandardError) {
  // A folder where the database file should be.
  std::filesystem::create_directories(dir_ / "home" / ".local" / "share" / "quinvane" / "orders.db");
  app_.spawn_order_logger = nullptr;
  deliver(connection(std::make_shared<FakeBroker>("dxtrade"), state_with_account("A1", {})));
  const std::string err = fakes::capture_stderr([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
      prepare_pass(app_);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (!app_.status_message.starts_with("Order log unavailable: ") && std::chrono::steady_clock::now() < end);
  });
  EXPECT_TRUE(app_.status_message.starts_with("Order log unavailable: Failed to open orders DB: ")) << app_.status_message;
  EXPECT_TRUE(err.starts_with("[orderlog] Failed to open orders DB: ")) << err;
  app_.disconnect();
}

// A switch ends once the state is on the account asked for: at once when it
// already was, else when the stream's event moves it.
TEST_F(RunLoopTest, AccountSwitchEndsWhenTheStateIsOnTheAccount) {
  deliver(connection(std::make_shared<FakeBroker>("dxtrade"), state_with_account("A1", {})));
  prepare_pass(app_);
  auto switch_to = [&](std::size_t row) {
    app_.mode = Mode::AccountSwitch;
    app_.account_selection = row;
    handle_popup_key(app_, KeyEvent::named(KeyCode::Enter));
  };
  switch_to(0);  // A1, the current one
  EXPECT_EQ(app_.status_message, "Switched to A1");
  prepare_pass(app_);
  EXPECT_EQ(app_.status_message, "Switched to A1");

  switch_to(1);
  EXPECT_EQ(app_.status_message, "Switching to OTHER");
  ASSERT_TRUE(events_.send(core::events::Tick{}));
  prepare_pass(app_);
  EXPECT_EQ(app_.status_message, "Switching to OTHER");  // the platform has not moved yet
  ASSERT_TRUE(events_.send(core::events::AccountSwitched{"OTHER"}));
  EXPECT_TRUE(prepare_pass(app_));
  EXPECT_EQ(app_.status_message, "Switched to OTHER");
  // Said once: a later message stays.
  app_.status_message = "Refreshed";
  prepare_pass(app_);
  EXPECT_EQ(app_.status_message, "Refreshed");
}

TEST_F(RunLoopTest, EventsAreLoggedAppliedAndMergedInOrder) {
  deliver(connection(std::make_shared<FakeBroker>("dxtrade"), state_with_account("A1", {})));
  prepare_pass(app_);
  drain_logger(0);
  auto o1 = make_order("C1", "AAPL", "2024-01-02T10:00:00Z");
  auto o2 = o1;
  o2.status = "FILLED";
  ASSERT_TRUE(events_.send(core::events::Orders{"A1", {o1}}));
  ASSERT_TRUE(events_.send(core::events::Tick{}));
  ASSERT_TRUE(events_.send(core::events::Orders{"A1", {}}));
  ASSERT_TRUE(events_.send(core::events::Orders{"A1", {o2}}));
  ASSERT_TRUE(events_.send(core::events::Positions{"A1", {make_position("AAPL", 5)}}));
  prepare_pass(app_);
  const auto logged = batches(drain_logger(0));
  ASSERT_EQ(logged.size(), 2u);  // the empty list sends nothing
  EXPECT_EQ(logged[0].orders, std::vector<core::Order>{o1});
  EXPECT_EQ(logged[1].orders, std::vector<core::Order>{o2});
  EXPECT_EQ(app_.order_map.at("C1").status, "FILLED");
  EXPECT_EQ(app_.state.positions.size(), 1u);

  // A closed event channel keeps the last state and the receiver.
  events_.reset();
  prepare_pass(app_);
  EXPECT_TRUE(app_.event_receiver);
  EXPECT_EQ(app_.order_map.size(), 1u);
}

TEST_F(RunLoopTest, EveryOrdersEventOfAPassReachesTheOrderMap) {
  deliver(connection(std::make_shared<FakeBroker>("ibkr"), state_with_account("A1", {})));
  prepare_pass(app_);
  // One order per event, as the IBKR order stream sends them, two in one pass.
  ASSERT_TRUE(events_.send(core::events::Orders{"A1", {make_order("C1", "AAPL", "t1")}}));
  ASSERT_TRUE(events_.send(core::events::Orders{"A1", {make_order("C2", "MSFT", "t2")}}));
  ASSERT_TRUE(events_.send(core::events::Orders{"A1", {make_order("C1", "AAPL", "t1", "FILLED")}}));
  prepare_pass(app_);
  ASSERT_EQ(app_.order_map.size(), 2u);
  EXPECT_EQ(app_.order_map.at("C1").status, "FILLED");
  EXPECT_EQ(app_.order_map.at("C2").status, "WORKING");
}

TEST_F(RunLoopTest, StoppedPnlUpdatesAreSaid) {
  open_debug_log((dir_ / "debug.log").string());
  deliver(connection(std::make_shared<FakeBroker>("ibkr"), state_with_account("A1", {})));
  prepare_pass(app_);
  ASSERT_TRUE(events_.send(core::events::PnlStopped{"[321] Error validating request"}));
  EXPECT_TRUE(prepare_pass(app_));
  EXPECT_EQ(app_.status_message, "P&L updates stopped: [321] Error validating request");
  EXPECT_NE(read_file(dir_ / "debug.log").find("P&L updates stopped: [321] Error validating request\n"),
            std::string::npos);
}

TEST_F(RunLoopTest, AFailedPositionPollIsSaidAndTheTableKept) {
  open_debug_log((dir_ / "debug.log").string());
  deliver(connection(std::make_shared<FakeBroker>("ibkr"), state_with_account("A1", {})));
  prepare_pass(app_);
  ASSERT_TRUE(events_.send(core::events::Positions{"A1", {make_position("AAPL", 5)}}));
  ASSERT_TRUE(events_.send(core::events::PositionsNotUpdated{"config error: RequestPositions timed out"}));
  EXPECT_TRUE(prepare_pass(app_));
  EXPECT_EQ(app_.status_message, "Positions not updated: config error: RequestPositions timed out");
  ASSERT_EQ(app_.state.positions.size(), 1u);
  EXPECT_EQ(app_.state.positions[0].symbol, "AAPL");
  EXPECT_NE(read_file(dir_ / "debug.log").find("positions not updated: config error: RequestPositions timed out\n"),
            std::string::npos);

  // While reconnecting every poll fails: the status line keeps saying why.
  ASSERT_TRUE(events_.send(core::events::ConnectionLost{}));
  ASSERT_TRUE(events_.send(core::events::PositionsNotUpdated{"config error: Failed to fetch positions: NotConnected"}));
  EXPECT_TRUE(prepare_pass(app_));
  EXPECT_EQ(app_.status_message, kConnectionLostMessage);
  EXPECT_NE(read_file(dir_ / "debug.log").find("positions not updated: config error: Failed to fetch positions: "
                                                "NotConnected\n"),
            std::string::npos);
  ASSERT_TRUE(events_.send(core::events::ConnectionRestored{}));
  ASSERT_TRUE(events_.send(core::events::PositionsNotUpdated{"config error: RequestPositions timed out"}));
  EXPECT_TRUE(prepare_pass(app_));
  EXPECT_EQ(app_.status_message, "Positions not updated: config error: RequestPositions timed out");
}

TEST_F(RunLoopTest, AReconnectTheBackEndStartedKeepsItsReasonAndWhatTheKeySaid) {
  using Lost = core::events::ConnectionLost;
  struct Case {
    const char* name;
    // What the key does (nothing for a poll), with the broker's answers scripted.
    std::function<void(FakeBroker&)> key;
    std::vector<core::StateEvent> events;  // what the back end sent meanwhile
    std::string status;
  };
  const Case cases[] = {
      {"a poll gave its list up",
       nullptr,
       {core::events::PositionsNotUpdated{"config error: RequestPositions timed out"},
        Lost{.reason = "RequestPositions timed out"}},
       "Reconnecting: RequestPositions timed out"},
      {"the loss came before the poll's failure",
       nullptr,
       {Lost{.reason = "RequestPositions timed out"},
        core::events::PositionsNotUpdated{"config error: RequestPositions timed out"}},
       "Reconnecting: RequestPositions timed out"},
      {"r gave the open orders up",
       [this](FakeBroker& broker) {
         broker.fetch_orders_script.queued.push_back(
             std::unexpected(core::config_error("RequestAllOpenOrders timed out")));
         (void)dispatch_input(app_, KeyEvent::character('r'));
       },
       {Lost{.reason = "RequestAllOpenOrders timed out", .by_call = true}},
       "Refresh error: config error: RequestAllOpenOrders timed out — reconnecting"},
      {"a switch gave the new account's positions up",
       [this](FakeBroker&) {
         app_.mode = Mode::AccountSwitch;
         app_.account_selection = 1;
         (void)dispatch_input(app_, KeyEvent::named(KeyCode::Enter));
       },
       {core::events::AccountSwitched{"OTHER"}, Lost{.reason = "RequestPositions timed out", .by_call = true}},
       "Switched to OTHER — Reconnecting: RequestPositions timed out"},
      {"TWS went away", nullptr, {Lost{}}, std::string(kConnectionLostMessage)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_.disconnect();
    auto broker = std::make_shared<FakeBroker>("ibkr");
    deliver(connection(broker, state_with_account("A1", {})));
    prepare_pass(app_);
    app_.status_message = "Order 3 submitted";  // an older outcome, no longer news
    for (auto& e : c.events) ASSERT_TRUE(events_.send(core::StateEvent(e)));
    if (c.key) c.key(*broker);
    EXPECT_TRUE(prepare_pass(app_));
    EXPECT_EQ(app_.status_message, c.status);
    EXPECT_TRUE(app_.state.reconnecting);
    // The restore says so as before.
    ASSERT_TRUE(events_.send(core::events::ConnectionRestored{}));
    prepare_pass(app_);
    EXPECT_EQ(app_.status_message, kConnectionRestoredMessage);
  }
}

TEST_F(RunLoopTest, AccountFiguresNotUpdatedAreSaidUnlessReconnecting) {
  open_debug_log((dir_ / "debug.log").string());
  deliver(connection(std::make_shared<FakeBroker>("ibkr"), state_with_account("A1", {})));
  prepare_pass(app_);
  ASSERT_TRUE(events_.send(core::events::AccountFiguresNotUpdated{"config error: RequestAccountSummary timed out"}));
  EXPECT_TRUE(prepare_pass(app_));
  EXPECT_EQ(app_.status_message, "Account figures not updated: config error: RequestAccountSummary timed out");
  EXPECT_NE(read_file(dir_ / "debug.log").find("account figures not updated: config error: RequestAccountSummary "
                                                "timed out\n"),
            std::string::npos);
  ASSERT_TRUE(events_.send(core::events::ConnectionLost{}));
  ASSERT_TRUE(
      events_.send(core::events::AccountFiguresNotUpdated{"config error: Failed to fetch account figures: Shutdown"}));
  prepare_pass(app_);
  EXPECT_EQ(app_.status_message, kConnectionLostMessage);
}

TEST_F(RunLoopTest, APlatformThatStopsAnsweringAndAnswersAgainIsSaid) {
  open_debug_log((dir_ / "debug.log").string());
  deliver(connection(std::make_shared<FakeBroker>("dxtrade"), state_with_account("A1", {})));
  prepare_pass(app_);
  ASSERT_TRUE(events_.send(core::events::PlatformSilent{"Timeout was reached"}));
  EXPECT_TRUE(prepare_pass(app_));
  EXPECT_EQ(app_.status_message, "Platform does not answer: Timeout was reached");
  ASSERT_TRUE(events_.send(core::events::PlatformAnswering{}));
  EXPECT_TRUE(prepare_pass(app_));
  EXPECT_EQ(app_.status_message, "Platform answers again");
  EXPECT_NE(read_file(dir_ / "debug.log").find("platform does not answer: Timeout was reached\nplatform answers again\n"),
            std::string::npos);
}

TEST_F(RunLoopTest, EndedStreamIsShownOnceAndKeepsTheLastState) {
  open_debug_log((dir_ / "debug.log").string());
  auto broker = std::make_shared<FakeBroker>("dxtrade");
  deliver(connection(broker, state_with_account("A1", {})));
  prepare_pass(app_);
  EXPECT_FALSE(app_.stream_ended);
  // What came before the end is still applied.
  ASSERT_TRUE(events_.send(core::events::Positions{"A1", {make_position("AAPL", 5)}}));
  events_.reset();
  prepare_pass(app_);
  EXPECT_TRUE(app_.stream_ended);
  EXPECT_EQ(app_.status_message, "Stream ended — press d, then c to reconnect");
  EXPECT_EQ(app_.state.positions.size(), 1u);
  EXPECT_EQ(app_.broker, broker);  // nothing reconnects or disconnects by itself
  EXPECT_EQ(read_file(dir_ / "debug.log"), "connected to dxtrade\nstream ended\n");

  // Later messages are not overwritten pass after pass.
  app_.status_message = "Closing AAPL";
  prepare_pass(app_);
  EXPECT_EQ(app_.status_message, "Closing AAPL");

  app_.disconnect();
  EXPECT_FALSE(app_.stream_ended);
  deliver(connection(broker, state_with_account("A1", {})));
  prepare_pass(app_);
  EXPECT_FALSE(app_.stream_ended);
  EXPECT_EQ(app_.status_message, "Connected to dxtrade");
}

// A stream ended by a read that failed says why, whether its channel closes
// in the same pass as the reason or a pass later.
TEST_F(RunLoopTest, AStreamEndedByAFailedReadSaysWhy) {
  const std::string said =
      "Stream ended: The WebSocket message exceeded the locally configured limit — press d, then c to reconnect";
  for (const bool same_pass : {true, false}) {
    SCOPED_TRACE(same_pass ? "closed in the same pass" : "closed a pass later");
    open_debug_log((dir_ / "debug.log").string());
    deliver(connection(std::make_shared<FakeBroker>("dxtrade"), state_with_account("A1", {})));
    prepare_pass(app_);
    ASSERT_TRUE(events_.send(
        core::events::StreamFailed{"The WebSocket message exceeded the locally configured limit"}));
    if (same_pass) events_.reset();
    EXPECT_TRUE(prepare_pass(app_));
    EXPECT_TRUE(app_.stream_ended);
    EXPECT_EQ(app_.status_message, said);
    events_.reset();
    prepare_pass(app_);
    EXPECT_EQ(app_.status_message, said);
    EXPECT_EQ(read_file(dir_ / "debug.log"),
              "connected to dxtrade\nstream ended: The WebSocket message exceeded the locally configured limit\n");
    close_debug_log();
    std::filesystem::remove(dir_ / "debug.log");
    app_.disconnect();
  }
}

TEST_F(RunLoopTest, ALostConnectionIsShownUntilItIsBackOrTheStreamEnds) {
  auto broker = std::make_shared<FakeBroker>("ibkr");
  deliver(connection(broker, state_with_account("A1", {})));
  prepare_pass(app_);
  ASSERT_TRUE(events_.send(core::events::Positions{"A1", {make_position("AAPL", 5)}}));
  ASSERT_TRUE(events_.send(core::events::ConnectionLost{}));
  prepare_pass(app_);
  EXPECT_TRUE(app_.state.reconnecting);
  EXPECT_EQ(app_.status_message, "TWS connection lost — reconnecting");
  EXPECT_EQ(app_.state.positions.size(), 1u);  // kept, but no longer shown as live

  ASSERT_TRUE(events_.send(core::events::ConnectionRestored{}));
  prepare_pass(app_);
  EXPECT_FALSE(app_.state.reconnecting);
  EXPECT_EQ(app_.status_message, "TWS connection restored");

  // Lost again, and the attempts run out: the end of the stream is the last word.
  ASSERT_TRUE(events_.send(core::events::ConnectionLost{}));
  events_.reset();
  prepare_pass(app_);
  EXPECT_TRUE(app_.stream_ended);
  EXPECT_EQ(app_.status_message, "Stream ended — press d, then c to reconnect");

  app_.disconnect();
  EXPECT_FALSE(app_.state.reconnecting);
}

TEST_F(RunLoopTest, ClosedChannelWithoutABrokerShowsNothing) {
  auto [tx, rx] = quinvane::make_channel<core::StateEvent>();
  app_.event_receiver = std::move(rx);
  tx.reset();
  prepare_pass(app_);
  EXPECT_FALSE(app_.stream_ended);
  EXPECT_EQ(app_.status_message, "");
}

TEST_F(RunLoopTest, PlatformAccountChangeEmptiesTheOrderMap) {
  deliver(connection(std::make_shared<FakeBroker>("dxtrade"), state_with_account("A1", {})));
  prepare_pass(app_);
  ASSERT_TRUE(events_.send(core::events::Orders{"A1", {make_order("OLD", "AAPL", "t1")}}));
  prepare_pass(app_);
  ASSERT_EQ(app_.order_map.count("OLD"), 1u);

  // The platform moves the session on its own; the new account's orders follow.
  ASSERT_TRUE(events_.send(core::events::AccountSwitched{"OTHER"}));
  ASSERT_TRUE(events_.send(core::events::Orders{"OTHER", {make_order("NEW", "MSFT", "t2")}}));
  prepare_pass(app_);
  EXPECT_EQ(app_.order_map.count("OLD"), 0u);
  EXPECT_EQ(app_.order_map.count("NEW"), 1u);

  ASSERT_TRUE(events_.send(core::events::Accounts{make_account("A1"), {make_account("A1"), make_account("OTHER")}}));
  prepare_pass(app_);
  EXPECT_TRUE(app_.order_map.empty());
}

TEST_F(RunLoopTest, SelectionsStayInsideTheirLists) {
  app_.state.positions = {make_position("A", 1), make_position("B", 1), make_position("C", 1)};
  app_.positions_table = {.selected = 2, .offset = 2};
  app_.state.accounts = {make_account("X"), make_account("Y")};
  app_.account_selection = 5;
  app_.state.positions.pop_back();
  prepare_pass(app_);
  EXPECT_EQ(app_.positions_table.selected, 1u);
  EXPECT_EQ(app_.account_selection, 1u);
  app_.state.positions.clear();
  prepare_pass(app_);
  EXPECT_EQ(app_.positions_table, TableSelection{});
  app_.state.accounts.clear();
  app_.account_selection = 4;
  prepare_pass(app_);
  EXPECT_EQ(app_.account_selection, 4u);

  app_.order_map.insert_or_assign("1", make_order("1", "A", "t"));
  app_.orders_table.selected = 3;
  prepare_pass(app_);
  EXPECT_EQ(app_.orders_table.selected, 0u);
}

TEST_F(RunLoopTest, ActiveSymbolFollowsTheSelectionAndSubscribesOncePerChange) {
  open_debug_log((dir_ / "debug.log").string());
  auto broker = connect_fake();
  app_.state.positions = {make_position("AAPL", 1), make_position("AAPL", 2), make_position("MSFT", 1)};
  app_.positions_table.selected = 0;
  prepare_pass(app_);
  app_.positions_table.selected = 1;
  prepare_pass(app_);
  prepare_pass(app_);
  EXPECT_EQ(app_.active_symbol, "AAPL");
  app_.positions_table.selected = 2;
  prepare_pass(app_);
  EXPECT_EQ(app_.active_symbol, "MSFT");
  // An empty table keeps the symbol and subscribes nothing.
  app_.state.positions.clear();
  prepare_pass(app_);
  EXPECT_EQ(app_.active_symbol, "MSFT");
  EXPECT_EQ(broker->calls_of<fakes::SubscribeQuotesCall>(),
            (std::vector<fakes::SubscribeQuotesCall>{{{"AAPL"}}, {{"MSFT"}}}));
  EXPECT_EQ(read_file(dir_ / "debug.log"), "active symbol → AAPL\nactive symbol → MSFT\n");

  // The orders table gives the symbol of its row in newest-first order.
  app_.state.current_account = make_account("A");
  app_.state.orders = {make_order("1", "IBM", "2024-01-01T00:00:00Z"), make_order("2", "TSLA", "2024-01-02T00:00:00Z")};
  app_.focused_table = FocusedTable::Orders;
  app_.orders_table.selected = 0;
  prepare_pass(app_);
  EXPECT_EQ(app_.active_symbol, "TSLA");
}

TEST_F(RunLoopTest, TwoConnectionsInARowEachGetTheirLogger) {
  deliver(connection(std::make_shared<FakeBroker>("dxtrade"), state_with_account("A1", {})));
  prepare_pass(app_);
  handle_main_key(app_, KeyEvent::character('d'));
  EXPECT_EQ(app_.status_message, "Disconnected");
  deliver(connection(std::make_shared<FakeBroker>("dxtrade"), state_with_account("A2", {})));
  prepare_pass(app_);
  ASSERT_EQ(logger_inboxes_.size(), 2u);
  const auto first = drain_logger(0);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<core::OrderLogMessage::Stop>(first[0].value));
  EXPECT_TRUE(app_.order_log_sender);
}

TEST_F(RunLoopTest, AStreamMessageDroppedIsSaidOnTheStatusLineAndInTheDebugLog) {
  deliver(connection(std::make_shared<FakeBroker>("dxtrade"), state_with_account("A1", {})));
  prepare_pass(app_);
  open_debug_log((dir_ / "debug.log").string());
  const struct {
    core::events::MessageDropped dropped;
    std::string said;
  } cases[] = {
      {{.type = "ORDERS", .records = 35'000, .reason = "a record could not be read"},
       "Stream message dropped: ORDERS of 35000 records: a record could not be read"},
      {{.type = "POSITIONS", .records = 1, .reason = "a record holds more than 1000000 values"},
       "Stream message dropped: POSITIONS of 1 record: a record holds more than 1000000 values"},
      {{.type = "ORDERS", .records = 7, .reason = "no room", .messages = 3},
       "3 stream messages dropped, the first ORDERS, of 7 records in all: no room"},
  };
  std::string log;
  for (const auto& c : cases) {
    ASSERT_TRUE(events_.send(c.dropped));
    prepare_pass(app_);
    EXPECT_EQ(app_.status_message, c.said);
    log += c.said + "\n";
  }
  EXPECT_EQ(read_file(dir_ / "debug.log"), log);
}

// The logger here takes nothing, so its queue fills: what does not fit is
// said at once and counted at the quit.
TEST_F(RunLoopTest, OrderVersionsPastTheOrderLogQueueAreSaidAtOnceAndCountedAtTheQuit) {
  deliver(connection(std::make_shared<FakeBroker>("dxtrade"), state_with_account("A1", {})));
  prepare_pass(app_);
  open_debug_log((dir_ / "debug.log").string());
  const auto versions = [](std::size_t count, std::size_t first) {
    std::vector<core::Order> orders;
    orders.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      orders.push_back(make_order("C1", "AAPL", "2024-01-02T10:00:00Z"));
      orders.back().version = static_cast<std::int64_t>(first + i);
    }
    return core::OrderList(std::move(orders));
  };
  // One short of the bound, then one to fill it, then two past it.
  ASSERT_TRUE(events_.send(core::events::Orders{"A1", versions(core::kOrderLogQueueLimit - 1, 0)}));
  prepare_pass(app_);
  EXPECT_EQ(app_.status_message, "Connected to dxtrade");
  ASSERT_TRUE(events_.send(core::events::Orders{"A1", versions(3, core::kOrderLogQueueLimit)}));
  prepare_pass(app_);
  const std::string said = "Order log full: 2 order versions not written (100000 wait already)";
  EXPECT_EQ(app_.status_message, said);
  EXPECT_EQ(read_file(dir_ / "debug.log"), said + "\n");

  std::size_t queued = 0;
  for (const auto& batch : batches(drain_logger(0))) queued += batch.orders.size();
  EXPECT_EQ(queued, core::kOrderLogQueueLimit);
  EXPECT_EQ(app_.order_loggers.finish(std::chrono::steady_clock::now()).not_written, 2u);
}

// A refresh's versions past the queue are said as the stream's are, once and
// in the same words, and not covered by its "Refreshed".
TEST_F(RunLoopTest, ARefreshPastTheOrderLogQueueSaysItsDropAsTheStreamDoes) {
  auto broker = std::make_shared<FakeBroker>("dxtrade");
  deliver(connection(broker, state_with_account("A1", {})));
  prepare_pass(app_);
  open_debug_log((dir_ / "debug.log").string());
  std::vector<core::Order> waiting;
  for (std::size_t i = 0; i + 1 < core::kOrderLogQueueLimit; ++i) {
    waiting.push_back(make_order("W", "AAPL", "2024-01-02T10:00:00Z"));
    waiting.back().version = static_cast<std::int64_t>(i);
  }
  ASSERT_TRUE(events_.send(core::events::Orders{"A1", core::OrderList(std::move(waiting))}));
  prepare_pass(app_);
  std::vector<core::Order> fetched;
  for (const char* id : {"R1", "R2", "R3"}) fetched.push_back(make_order(id, "AAPL", "2024-01-02T10:00:00Z"));
  broker->fetch_orders_script.queued.push_back(core::AccountList<core::Order>{"A1", fetched});
  (void)handle_main_key(app_, KeyEvent::character('r'));
  prepare_pass(app_);
  const std::string said = "Order log full: 2 order versions not written (100000 wait already)";
  EXPECT_EQ(app_.status_message, said);
  EXPECT_EQ(read_file(dir_ / "debug.log"), said + "\n");
  EXPECT_EQ(app_.order_loggers.finish(std::chrono::steady_clock::now()).not_written, 2u);
}

// What the back end hands over while its disconnect lets go reaches the order log, and what it
// gave up past its bound is counted among the versions the quit says were not written.
TEST_F(RunLoopTest, TheDisconnectLogsWhatTheBackEndHandsOverAndCountsWhatItGaveUp) {
  auto broker = std::make_shared<FakeBroker>("ibkr");
  deliver(connection(broker, state_with_account("A1", {})));
  prepare_pass(app_);
  (void)drain_logger(0);
  broker->during_disconnect = [&] {
    ASSERT_TRUE(events_.send(core::events::Orders{"A1", {make_order("C7", "AAPL", "2024-01-02T10:00:00Z")}}));
    ASSERT_TRUE(events_.send(core::events::OrderVersionsLost{.versions = 3}));
  };
  app_.disconnect();
  const auto logged = batches(drain_logger(0));
  ASSERT_EQ(logged.size(), 1u);
  ASSERT_EQ(logged[0].orders.size(), 1u);
  EXPECT_EQ(logged[0].orders[0].orderChainId, "C7");
  EXPECT_EQ(app_.order_loggers.finish(std::chrono::steady_clock::now()).not_written, 3u);
}

// A terminal that replays scripted events and keeps what it was shown.
class ScriptedTerminal : public Terminal {
 public:
  std::deque<std::expected<std::optional<InputEvent>, std::string>> script;
  std::vector<CellBuffer> frames;
  std::vector<std::chrono::milliseconds> waits;
  TerminalSize current{80, 24};
  bool restored = false;
  // Runs at the start of every wait with its number (from 1): what arrives
  // while the loop waits.
  std::function<void(std::size_t)> on_wait;

  TerminalSize size() override { return current; }
  std::expected<void, std::string> present(CellBuffer& buffer) override {
    frames.push_back(buffer);
    return {};
  }
  // Input that has arrived and not been read: a wait takes it before the script.
  // Typed from a broker call's thread too, while the loop reads it.
  void type(InputEvent event) {
    std::lock_guard lock(typed_mutex_);
    typed_.push_back({std::move(event), std::nullopt});
  }
  // The terminal takes the size when the loop reads the resize, as ncurses does.
  void resize(TerminalSize to) {
    std::lock_guard lock(typed_mutex_);
    typed_.push_back({InputEvent{ResizeEvent{}}, to});
  }
  std::size_t typed_count() {
    std::lock_guard lock(typed_mutex_);
    return typed_.size();
  }

  std::expected<std::optional<InputEvent>, std::string> wait_event(std::chrono::milliseconds timeout) override {
    waits.push_back(timeout);
    if (on_wait) on_wait(waits.size());
    if (auto next = take_pending_event()) return next;
    if (script.empty()) return std::unexpected(std::string("script ran out"));
    auto next = std::move(script.front());
    script.pop_front();
    return next;
  }
  // Only what was typed: the script is what the loop's own waits read.
  std::optional<InputEvent> take_pending_event() override {
    std::lock_guard lock(typed_mutex_);
    if (typed_.empty()) return std::nullopt;
    auto [next, size] = typed_.front();
    typed_.pop_front();
    if (size) current = *size;
    return next;
  }
  std::expected<void, std::string> restore() override {
    restored = true;
    return {};
  }

 private:
  std::mutex typed_mutex_;
  std::deque<std::pair<InputEvent, std::optional<TerminalSize>>> typed_;
};

TEST_F(RunLoopTest, RunAppRedrawsAfterEveryInputHandlesOneKeyPerPassAndQuits) {
  auto broker = connect_fake();
  ScriptedTerminal term;
  app_.refresh_ms = 250;
  term.script.push_back(std::optional<InputEvent>{});                    // nothing came
  term.script.push_back(std::optional<InputEvent>{ResizeEvent{}});       // dropped
  term.script.push_back(std::optional<InputEvent>{KeyEvent::named(KeyCode::Esc)});
  term.script.push_back(std::optional<InputEvent>{KeyEvent::character('q')});  // typed into the popup
  term.script.push_back(std::optional<InputEvent>{KeyEvent::named(KeyCode::Esc)});
  term.script.push_back(std::optional<InputEvent>{KeyEvent::character('q')});
  ASSERT_TRUE(run_app(app_, term));
  // The pass after the empty wait has nothing new to show; every input is
  // followed by a frame, the dropped resize too.
  EXPECT_EQ(term.frames.size(), 5u);
  EXPECT_EQ(term.waits.size(), 6u);
  EXPECT_EQ(term.waits.front(), std::chrono::milliseconds(250));
  EXPECT_TRUE(term.restored);
  EXPECT_TRUE(term.frames[0].row_text(0).starts_with(" dxtrade "));
  EXPECT_NE(term.frames[2].row_text(4).find(" Configuration "), std::string::npos);
  EXPECT_EQ(broker->calls_of<fakes::DisconnectCall>().size(), 1u);
  EXPECT_EQ(app_.status_message, "Disconnected");
}

TEST_F(RunLoopTest, RunAppRedrawsForEventsAndSizeButNotForQuietPassesOrTicks) {
  deliver(connection(std::make_shared<FakeBroker>("dxtrade"), state_with_account("A1", {})));
  ScriptedTerminal term;
  term.on_wait = [&](std::size_t n) {
    if (n == 2) {
      ASSERT_TRUE(events_.send(core::events::Tick{}));
    }
    if (n == 3) {
      ASSERT_TRUE(events_.send(core::events::Orders{"A1", {make_order("C1", "AAPL", "t")}}));
    }
    if (n == 4) term.current = TerminalSize{100, 30};
  };
  for (int i = 0; i < 5; ++i) term.script.push_back(std::optional<InputEvent>{});
  term.script.push_back(std::optional<InputEvent>{KeyEvent::character('q')});
  ASSERT_TRUE(run_app(app_, term));
  ASSERT_EQ(term.waits.size(), 6u);
  // Connected; (quiet, Tick: nothing); the order; the new size; nothing.
  ASSERT_EQ(term.frames.size(), 3u);
  auto shows = [](const CellBuffer& frame, std::string_view text) {
    for (const auto& row : frame.rows())
      if (row.find(text) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(shows(term.frames[0], "Connected to dxtrade"));
  EXPECT_TRUE(shows(term.frames[0], " Orders (0) "));
  EXPECT_TRUE(shows(term.frames[1], " Orders (1) "));
  EXPECT_EQ(term.frames[1].width(), 80);
  EXPECT_EQ(term.frames[2].width(), 100);
  EXPECT_EQ(term.frames[2].height(), 30);
  EXPECT_TRUE(shows(term.frames[2], " Orders (1) "));
}

TEST_F(RunLoopTest, OrderMapFollowsEveryChangeOfTheStateOrdersAndOfTheMapItself) {
  deliver(connection(std::make_shared<FakeBroker>("dxtrade"), state_with_account("A1", {make_order("C1", "AAPL", "t")})));
  EXPECT_TRUE(prepare_pass(app_));
  ASSERT_EQ(app_.order_map.size(), 1u);
  EXPECT_FALSE(prepare_pass(app_));  // nothing new

  // A rejection rewrites an order of the state in place.
  core::OrderRejection rejection;
  rejection.code = "C1";
  rejection.reason = "no funds";
  ASSERT_TRUE(events_.send(core::events::OrderRejection{rejection}));
  EXPECT_TRUE(prepare_pass(app_));
  EXPECT_EQ(app_.order_map.at("C1").rejectReason, "no funds");

  // Emptied by a key (as the account switch does): the state's orders come back.
  app_.order_map.clear();
  EXPECT_TRUE(prepare_pass(app_));
  EXPECT_EQ(app_.order_map.count("C1"), 1u);

  // Quotes leave the map alone, and are news for the screen only for a
  // symbol it shows: the active one, or the open order entry's.
  const auto revision = app_.order_map.revision();
  auto quote = [&](const char* symbol) {
    EXPECT_TRUE(events_.send(core::events::PriceUpdate{core::Quote{.bid = 1.0, .symbol = symbol}}));
    return prepare_pass(app_);
  };
  EXPECT_FALSE(quote("AAPL"));
  EXPECT_EQ(app_.state.quotes.at("AAPL").bid, 1.0);
  app_.active_symbol = "AAPL";
  EXPECT_TRUE(quote("AAPL"));
  EXPECT_FALSE(quote("MSFT"));
  app_.mode = Mode::OrderEntry;
  app_.order_form.symbol = "MSFT";
  EXPECT_TRUE(quote("MSFT"));
  app_.mode = Mode::Main;
  EXPECT_FALSE(quote("MSFT"));
  EXPECT_EQ(app_.order_map.revision(), revision);

  // The order list the selection reads follows a newer order at once.
  ASSERT_TRUE(events_.send(core::events::Orders{"A1", {make_order("C1", "AAPL", "2024-01-01T09:00:00Z"),
                                                      make_order("C2", "MSFT", "2024-01-01T10:00:00Z")}}));
  app_.focused_table = FocusedTable::Orders;
  app_.orders_table.selected = 0;
  EXPECT_TRUE(prepare_pass(app_));
  EXPECT_EQ(app_.active_symbol, "MSFT");
}

TEST_F(RunLoopTest, RunAppFollowsTheTerminalSizeAndReportsTerminalFailures) {
  ScriptedTerminal term;
  term.script.push_back(std::optional<InputEvent>{});
  term.script.push_back(std::unexpected(std::string("input failed")));
  auto first = run_app(app_, term);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "input failed");
  EXPECT_TRUE(term.restored);
  EXPECT_EQ(term.frames[0].width(), 80);
  EXPECT_EQ(term.frames[0].height(), 24);
}

// While a hotkey's order holds the loop, the trader presses k and the hotkey
// again at the screen he still sees. Past the bound both are dropped, so no
// order goes out for a row he never saw selected; after a quick call they run
// as they always did.
TEST_F(RunLoopTest, KeysTypedWhileABrokerCallHoldsTheLoopAreDroppedPastTheBound) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::milliseconds held;
    bool dropped;
  };
  const Case cases[] = {{0ms, false}, {kKeysHeldBound, false}, {kKeysHeldBound + 1ms, true}, {60s, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held.count());
    app_ = App::make(app_.config);
    auto broker = connect_fake();
    broker->place_order_script.otherwise = std::string("ok");
    app_.state.positions = {make_position("AAPL", 5), make_position("MSFT", 5)};
    app_.state.quotes["AAPL"] = core::Quote{.bid = 10.0, .ask = 10.2, .symbol = "AAPL"};
    app_.state.quotes["MSFT"] = core::Quote{.bid = 20.0, .ask = 20.4, .symbol = "MSFT"};
    app_.positions_table.selected = 0;
    ScriptedTerminal term;
    term.current = TerminalSize{200, 30};
    LoopFrame frame;
    auto now = std::chrono::steady_clock::time_point{};
    frame.clock = [&] { return now; };
    int orders = 0;
    bool wait_shown = false;
    broker->during_call = [&](const fakes::BrokerCall& call) {
      if (!std::holds_alternative<fakes::PlaceOrderCall>(call) || ++orders > 1) return;
      wait_shown = term.frames.back().row_text(29).starts_with(" Sending Buy AAPL ×1 @ 10.20… ");
      term.type(KeyEvent::character('k'));
      term.type(KeyEvent::character('!'));
      now += c.held;
    };
    term.script.push_back(std::optional<InputEvent>{KeyEvent::character('!')});
    for (int i = 0; i < 3; ++i) term.script.push_back(std::optional<InputEvent>{});
    for (int i = 0; i < 4; ++i) ASSERT_EQ(run_pass(app_, term, frame, 100ms), false);

    EXPECT_TRUE(wait_shown);
    EXPECT_EQ(term.typed_count(), 0u);
    const auto sent = broker->calls_of<fakes::PlaceOrderCall>();
    if (c.dropped) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].symbol, "AAPL");
      EXPECT_EQ(app_.positions_table.selected, 0u);
      EXPECT_EQ(app_.active_symbol, "AAPL");
      EXPECT_EQ(app_.status_message, "2 keys typed while waiting dropped — Buy AAPL ×1 @ 10.20 → ok");
    } else {
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_EQ(sent[1].symbol, "MSFT");
      EXPECT_EQ(app_.positions_table.selected, 1u);
      EXPECT_EQ(app_.status_message, "Buy MSFT ×1 @ 20.40 → ok");
    }
  }
}

// Every key that calls the broker shows, before the call, what the terminal
// waits for; its outcome names the keys dropped meanwhile, and a wait text
// never outlives its call.
TEST_F(RunLoopTest, EveryBlockingCallShowsWhatItWaitsForFirst) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::function<void(App&)> setup;
    KeyEvent key;
    std::string waiting;
    std::string status;      // the status line after the call
    std::string form_message;  // the order form's, where the outcome goes there
  };
  const std::string dropped = "1 key typed while waiting dropped — ";
  const auto order_form = [](Side side, OrderType type, std::string quantity) {
    return [=](App& app) {
      app.mode = Mode::OrderEntry;
      app.order_form = OrderEntryForm{.symbol = "AAPL", .quantity = quantity, .price = "191.20", .side = side,
                                      .order_type = type, .focus = OrderField::Price};
    };
  };
  const std::vector<Case> cases{
      {"hotkey close half", [](App&) {}, KeyEvent::character('C'), "Sending Close ½ AAPL ×12.5 @ 191.10…",
       dropped + "Close ½ AAPL ×12.5 @ 191.10 → ok", ""},
      {"hotkey close", [](App&) {}, KeyEvent::character('X'), "Sending Close AAPL…", dropped + "Closing AAPL", ""},
      {"x on a position", [](App&) {}, KeyEvent::character('x'), "Sending Close AAPL…", dropped + "Closing AAPL", ""},
      {"x on an order",
       [](App& app) {
         app.focused_table = FocusedTable::Orders;
         app.orders_table.selected = 0;
       },
       KeyEvent::character('x'), "Sending Cancel C1…", dropped + "Cancelling C1", ""},
      {"refresh", [](App&) {}, KeyEvent::character('r'), "Fetching positions and orders…", dropped + "Refreshed", ""},
      {"limit order from the form", order_form(Side::Buy, OrderType::Limit, "2"), KeyEvent::named(KeyCode::Enter),
       "Sending Buy AAPL ×2 @ 191.20…", "before", dropped + "Sent: ok"},
      {"market order from the form", order_form(Side::Sell, OrderType::Market, "1.5"),
       KeyEvent::named(KeyCode::Enter), "Sending Sell AAPL ×1.5 at market…", "before", dropped + "Sent: ok"},
      {"account switch",
       [](App& app) {
         app.mode = Mode::AccountSwitch;
         app.account_selection = 1;
       },
       KeyEvent::named(KeyCode::Enter), "Sending switch to B2…", dropped + "Switching to B2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_ = App::make(app_.config);
    auto broker = connect_fake();
    broker->place_order_script.otherwise = std::string("ok");
    app_.state.accounts = {make_account("A1"), make_account("B2")};
    app_.state.current_account = app_.state.accounts[0];
    app_.state.positions = {make_position("AAPL", 25, "U1")};
    app_.state.orders = {make_order("C1", "AAPL", "2024-01-02T10:00:00Z")};
    app_.state.quotes["AAPL"] = core::Quote{.bid = 191.10, .ask = 191.20, .symbol = "AAPL"};
    app_.positions_table.selected = 0;
    app_.status_message = "before";
    c.setup(app_);
    ScriptedTerminal term;
    term.current = TerminalSize{200, 30};
    LoopFrame frame;
    auto now = std::chrono::steady_clock::time_point{};
    frame.clock = [&] { return now; };
    std::optional<std::string> footer;
    std::size_t frames_at_call = 0;
    broker->during_call = [&](const fakes::BrokerCall& call) {
      if (std::holds_alternative<fakes::SubscribeQuotesCall>(call) || footer) return;
      footer = term.frames.back().row_text(29);
      frames_at_call = term.frames.size();
      term.type(KeyEvent::character('j'));
      now += 3s;
    };
    term.script.push_back(std::optional<InputEvent>{c.key});
    ASSERT_EQ(run_pass(app_, term, frame, 100ms), false);
    ASSERT_TRUE(footer);
    EXPECT_TRUE(footer->starts_with(" " + c.waiting + " ")) << *footer;
    // One frame before the key, one for the wait, however many calls the key makes.
    EXPECT_EQ(frames_at_call, 2u);
    EXPECT_EQ(term.frames.size(), 2u);
    EXPECT_EQ(term.typed_count(), 0u);
    EXPECT_EQ(app_.status_message, c.status);
    EXPECT_EQ(app_.order_form.message, c.form_message);
  }
}

// The note of the keys dropped during a wait is drawn: ahead of a platform
// answer too long for the order form's line, and kept when the account switch
// it came with ends.
TEST_F(RunLoopTest, TheDroppedKeysNoteStaysInSight) {
  using namespace std::chrono_literals;
  const std::string note = "1 key typed while waiting dropped — ";
  const std::string reason(120, 'r');
  struct Case {
    const char* name;
    std::function<void(App&, fakes::FakeBroker&)> setup;
    std::string shown;  // a line of the frame after the key starts with it
  };
  const std::vector<Case> cases{
      {"a long answer in the order form",
       [&](App& app, fakes::FakeBroker& broker) {
         broker.place_order_script.queued.push_back(std::unexpected(core::http_error(reason)));
         app.mode = Mode::OrderEntry;
         app.order_form =
             OrderEntryForm{.symbol = "AAPL", .quantity = "1", .price = "191.20", .focus = OrderField::Price};
       },
       "│  " + note + "Error: " + core::to_text(core::http_error(reason)).substr(0, 20)},
      {"an account switch that has ended",
       [](App& app, fakes::FakeBroker&) {
         app.mode = Mode::AccountSwitch;
         app.account_selection = 1;
       },
       " " + note + "Switched to B2 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_ = App::make(app_.config);
    auto broker = connect_fake();
    app_.state.accounts = {make_account("A1"), make_account("B2")};
    app_.state.current_account = app_.state.accounts[0];
    c.setup(app_, *broker);
    ScriptedTerminal term;
    term.current = TerminalSize{100, 30};
    LoopFrame frame;
    auto now = std::chrono::steady_clock::time_point{};
    frame.clock = [&] { return now; };
    bool typed = false;
    broker->during_call = [&](const fakes::BrokerCall& call) {
      if (std::holds_alternative<fakes::SubscribeQuotesCall>(call) || typed) return;
      typed = true;
      term.type(KeyEvent::character('j'));
      now += 3s;
    };
    term.script.push_back(std::optional<InputEvent>{KeyEvent::named(KeyCode::Enter)});
    term.script.push_back(std::optional<InputEvent>{});
    ASSERT_EQ(run_pass(app_, term, frame, 100ms), false);
    // The platform's word that the switch is done comes before the next frame.
    if (app_.switching_to) app_.state.current_account = app_.state.accounts[1];
    ASSERT_EQ(run_pass(app_, term, frame, 100ms), false);
    std::string screen;
    for (const auto& row : term.frames.back().rows()) screen += row + "\n";
    EXPECT_NE(screen.find(c.shown), std::string::npos) << screen;
  }
}

// A broker call held until a disconnect lets it go, as an IBKR call behind a
// list that keeps coming is: only the disconnect ends it.
class HeldCall {
 public:
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool released() {
    std::lock_guard lock(mutex_);
    return released_;
  }
  // False when nothing let it go within `limit`.
  bool hold(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return released_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
};

// Waits, at most `limit`, until the loop has read every key typed.
bool keys_read(ScriptedTerminal& term, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (term.typed_count() > 0) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// While r waits on a call that never ends by itself, every kind of input is
// typed once: d (whatever the modifiers, as on the main screen) ends the wait
// and disconnects, q ends it and quits, every other key is dropped and
// counted once the call is done, and a resize is no key.
TEST_F(RunLoopTest, DAndQEndEveryWaitAndEveryOtherKeyIsDroppedAndCounted) {
  using namespace std::chrono_literals;
  enum class Then { Disconnects, Quits, Dropped, NoKey };
  struct Case {
    const char* name;
    InputEvent typed;
    Then then;
  };
  const auto ch = [](char32_t c, std::uint8_t mods = 0) { return InputEvent{KeyEvent::character(c, mods)}; };
  const auto named = [](KeyCode k, std::uint8_t mods = 0) { return InputEvent{KeyEvent::named(k, mods)}; };
  const std::vector<Case> cases{
      {"d", ch('d'), Then::Disconnects},
      {"Alt+d", ch('d', kAlt), Then::Disconnects},
      {"q", ch('q'), Then::Quits},
      {"Alt+q", ch('q', kAlt), Then::Quits},
      {"D", ch('D'), Then::Dropped},
      {"Q", ch('Q'), Then::Dropped},
      {"k", ch('k'), Then::Dropped},
      {"j", ch('j'), Then::Dropped},
      {"a", ch('a'), Then::Dropped},
      {"b", ch('b'), Then::Dropped},
      {"c", ch('c'), Then::Dropped},
      {"r", ch('r'), Then::Dropped},
      {"s", ch('s'), Then::Dropped},
      {"x", ch('x'), Then::Dropped},
      {"hotkey !", ch('!'), Then::Dropped},
      {"hotkey Alt+1", ch('1', kAlt), Then::Dropped},
      {"hotkey C", ch('C'), Then::Dropped},
      {"hotkey X", ch('X'), Then::Dropped},
      {"unbound z", ch('z'), Then::Dropped},
      {"digit", ch('5'), Then::Dropped},
      {"space", ch(' '), Then::Dropped},
      {"Up", named(KeyCode::Up), Then::Dropped},
      {"Down", named(KeyCode::Down), Then::Dropped},
      {"Left", named(KeyCode::Left), Then::Dropped},
      {"Right", named(KeyCode::Right), Then::Dropped},
      {"Tab", named(KeyCode::Tab), Then::Dropped},
      {"BackTab", named(KeyCode::Tab, kShift), Then::Dropped},
      {"Enter", named(KeyCode::Enter), Then::Dropped},
      {"Esc", named(KeyCode::Esc), Then::Dropped},
      {"Backspace", named(KeyCode::Backspace), Then::Dropped},
      {"Home", named(KeyCode::Home), Then::Dropped},
      {"End", named(KeyCode::End), Then::Dropped},
      {"PageUp", named(KeyCode::PageUp), Then::Dropped},
      {"PageDown", named(KeyCode::PageDown), Then::Dropped},
      {"Insert", named(KeyCode::Insert), Then::Dropped},
      {"Delete", named(KeyCode::Delete), Then::Dropped},
      {"F5", InputEvent{KeyEvent{KeyCode::F, 5, 0}}, Then::Dropped},
      {"a key without a name", named(KeyCode::Other), Then::Dropped},
      {"resize", InputEvent{ResizeEvent{}}, Then::NoKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_ = App::make(app_.config);
    auto broker = connect_fake();
    app_.state.accounts = {make_account("A1")};
    app_.state.current_account = app_.state.accounts[0];
    app_.state.positions = {make_position("AAPL", 25, "U1")};
    app_.state.quotes["AAPL"] = core::Quote{.bid = 191.10, .ask = 191.20, .symbol = "AAPL"};
    app_.positions_table.selected = 0;
    ScriptedTerminal term;
    LoopFrame frame;
    // Only the call's thread moves it, before the loop reads it again.
    auto now = std::chrono::steady_clock::time_point{};
    frame.clock = [&] { return now; };
    HeldCall held;
    bool held_to_the_end = false;
    bool read_during_call = false;
    const bool ends = c.then == Then::Disconnects || c.then == Then::Quits;
    broker->during_disconnect = [&] { held.release(); };
    broker->during_call = [&](const fakes::BrokerCall& call) {
      if (!std::holds_alternative<fakes::FetchPositionsCall>(call)) return;
      now += 3s;
      term.type(c.typed);
      if (ends) held_to_the_end = held.hold(60s);
      else read_during_call = keys_read(term, 60s);
    };
    term.script.push_back(std::optional<InputEvent>{KeyEvent::character('r')});
    const auto quit = run_pass(app_, term, frame, 100ms);
    ASSERT_TRUE(quit);
    EXPECT_EQ(*quit, c.then == Then::Quits);
    switch (c.then) {
      case Then::Disconnects:
        EXPECT_EQ(app_.status_message, "Disconnected");
        EXPECT_FALSE(app_.broker);
        EXPECT_EQ(broker->calls_of<fakes::DisconnectCall>().size(), 1u);
        break;
      case Then::Quits:
        // The quit's own disconnect comes after the pass: the key, not the call, ended the wait.
        EXPECT_FALSE(held.released());
        EXPECT_TRUE(broker->calls_of<fakes::DisconnectCall>().empty());
        app_.disconnect();
        break;
      case Then::Dropped:
        EXPECT_TRUE(read_during_call);
        EXPECT_EQ(app_.status_message, "1 key typed while waiting dropped — Refreshed");
        EXPECT_EQ(app_.broker, broker);
        break;
      case Then::NoKey:
        EXPECT_TRUE(read_during_call);
        EXPECT_EQ(app_.status_message, "Refreshed");
        break;
    }
    // The wait the key ended made no further call; the call it left ends with the disconnect.
    EXPECT_EQ(broker->calls_of<fakes::FetchOrdersCall>().size(), ends ? 0u : 1u);
    app_.left_calls = {};
    if (ends) {
      EXPECT_TRUE(held_to_the_end);
    }
    EXPECT_EQ(term.typed_count(), 0u);
    // Nothing typed is left to run on the next pass.
    EXPECT_TRUE(frame.typed.empty());
  }
}

// An order, a close or a cancel whose wait d or q ends may have reached the
// platform: d says so beside the disconnect, q once the terminal is back.
TEST_F(RunLoopTest, AnOrderCloseOrCancelWhoseWaitDOrQEndsSaysItsOutcomeIsUnknown) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::function<void(App&)> setup;
    KeyEvent key;
    std::string warning;
  };
  const std::vector<Case> cases{
      {"hotkey order", [](App&) {}, KeyEvent::character('!'),
       "Buy AAPL: no answer from the platform — the order may be working; check Orders"},
      {"hotkey close", [](App&) {}, KeyEvent::character('X'),
       "Close AAPL: no answer from the platform — the position may be closing; check Orders"},
      {"x on a position", [](App&) {}, KeyEvent::character('x'),
       "Close AAPL: no answer from the platform — the position may be closing; check Orders"},
      {"x on an order",
       [](App& app) {
         app.focused_table = FocusedTable::Orders;
         app.orders_table.selected = 0;
       },
       KeyEvent::character('x'), "Cancel C1: no answer from the platform — the order may be cancelled; check Orders"},
      {"order from the form",
       [](App& app) {
         app.mode = Mode::OrderEntry;
         app.order_form = OrderEntryForm{.symbol = "AAPL", .quantity = "2", .price = "191.20", .focus = OrderField::Price};
       },
       KeyEvent::named(KeyCode::Enter), "Buy AAPL: no answer from the platform — the order may be working; check Orders"},
  };
  for (const auto& c : cases) {
    for (const char32_t ender : {U'd', U'q'}) {
      SCOPED_TRACE(fmt::format("{}, then {}", c.name, ender == U'd' ? "d" : "q"));
      app_ = App::make(app_.config);
      auto broker = connect_fake();
      app_.state.accounts = {make_account("A1")};
      app_.state.current_account = app_.state.accounts[0];
      app_.state.positions = {make_position("AAPL", 25, "U1")};
      app_.state.orders = {make_order("C1", "AAPL", "2024-01-02T10:00:00Z")};
      app_.state.quotes["AAPL"] = core::Quote{.bid = 191.10, .ask = 191.20, .symbol = "AAPL"};
      app_.positions_table.selected = 0;
      c.setup(app_);
      ScriptedTerminal term;
      HeldCall held;
      broker->during_disconnect = [&] { held.release(); };
      broker->during_call = [&](const fakes::BrokerCall& call) {
        if (std::holds_alternative<fakes::SubscribeQuotesCall>(call)) return;
        term.type(KeyEvent::character(ender));
        EXPECT_TRUE(held.hold(60s));
      };
      term.script.push_back(std::optional<InputEvent>{c.key});
      if (ender == U'd') {
        term.script.push_back(std::optional<InputEvent>{KeyEvent::character('j')});
        LoopFrame frame;
        ASSERT_EQ(run_pass(app_, term, frame, 100ms), false);
        EXPECT_EQ(app_.status_message, c.warning + " · Disconnected");
        EXPECT_TRUE(app_.outcome_unknown);
        EXPECT_EQ(broker->calls_of<fakes::DisconnectCall>().size(), 1u);
        // The next key answers the warning, as after any unanswered call.
        ASSERT_EQ(run_pass(app_, term, frame, 100ms), false);
        EXPECT_EQ(app_.status_message, "Disconnected");
      } else {
        const std::string err = fakes::capture_stderr([&] { ASSERT_TRUE(run_app(app_, term)); });
        EXPECT_TRUE(term.restored);
        EXPECT_EQ(err, c.warning + "\n");
      }
      // The call the key left holds `held`: joined before it goes.
      app_.left_calls = {};
    }
  }
}

// An order whose wait d or q ended, and which the disconnect then kept from
// going out, is known not to be working: d says so beside the disconnect, q
// once the terminal is back. Its key and the form's Enter alike.
TEST_F(RunLoopTest, AnOrderTheDisconnectKeptFromGoingOutSaysItWasNotSent) {
  using namespace std::chrono_literals;
  const std::string said = "Buy AAPL: not sent — the disconnect ended its pre-check";
  const std::pair<const char*, KeyEvent> keys[] = {{"hotkey order", KeyEvent::character('!')},
                                                   {"order from the form", KeyEvent::named(KeyCode::Enter)}};
  for (const auto& [name, key] : keys) {
    for (const char32_t ender : {U'd', U'q'}) {
      SCOPED_TRACE(fmt::format("{}, then {}", name, ender == U'd' ? "d" : "q"));
      app_ = App::make(app_.config);
      auto broker = connect_fake();
      app_.state.accounts = {make_account("A1")};
      app_.state.current_account = app_.state.accounts[0];
      app_.state.positions = {make_position("AAPL", 25, "U1")};
      app_.state.quotes["AAPL"] = core::Quote{.bid = 191.10, .ask = 191.20, .symbol = "AAPL"};
      app_.positions_table.selected = 0;
      if (key.code == KeyCode::Enter) {
        app_.mode = Mode::OrderEntry;
        app_.order_form = OrderEntryForm{.symbol = "AAPL", .quantity = "2", .price = "191.20", .focus = OrderField::Price};
      }
      broker->place_order_script.queued.push_back(std::unexpected(core::not_sent("the disconnect ended its pre-check")));
      ScriptedTerminal term;
      HeldCall held;
      broker->during_disconnect = [&] { held.release(); };
      broker->during_call = [&](const fakes::BrokerCall& call) {
        if (std::holds_alternative<fakes::SubscribeQuotesCall>(call)) return;
        term.type(KeyEvent::character(ender));
        EXPECT_TRUE(held.hold(60s));
      };
      term.script.push_back(std::optional<InputEvent>{key});
      if (ender == U'd') {
        LoopFrame frame;
        ASSERT_EQ(run_pass(app_, term, frame, 100ms), false);
        EXPECT_EQ(app_.status_message, said + " · Disconnected");
      } else {
        const std::string err = fakes::capture_stderr([&] { ASSERT_TRUE(run_app(app_, term)); });
        EXPECT_EQ(err, said + "\n");
      }
      EXPECT_EQ(broker->calls_of<fakes::PlaceOrderCall>().size(), 1u);
      app_.left_calls = {};
    }
  }
}

// A terminal that says when the quit has sent the order logger its Stop:
// the quit restores the terminal after that.
class QuitSignallingTerminal : public ScriptedTerminal {
 public:
  std::function<void()> on_restore;
  std::expected<void, std::string> restore() override {
    if (on_restore) on_restore();
    return ScriptedTerminal::restore();
  }
};

// Real loggers on the test's HOME, each held after a number of inserts until
// the test lets them go, and joined by the fixture.
class QuitTest : public RunLoopTest {
 protected:
  void SetUp() override {
    RunLoopTest::SetUp();
    app_.spawn_order_logger = [this](std::filesystem::path path, core::OrderLogReceiver rx,
                                     core::OrderLogFailureSender failures,
                                     std::shared_ptr<core::OrderLoggerTally> tally) {
      const std::size_t index = loggers_.size();
      core::OrderLogWrittenHook written = [this, index](std::int64_t, const core::Order&) {
        std::unique_lock lock(mutex_);
        ++inserted_[index];
        if (index < hold_after_.size() && inserted_[index] == hold_after_[index]) {
          changed_.wait(lock, [&] { return released_; });
        }
        if (index < pause_.size()) {
          lock.unlock();
          std::this_thread::sleep_for(pause_[index]);
        }
      };
      loggers_.emplace_back([written, path = std::move(path), rx = std::move(rx), failures = std::move(failures),
                             tally = std::move(tally)]() mutable {
        EXPECT_TRUE(core::order_logger_thread(path, std::move(rx),
                                              {.failures = failures, .written = written, .tally = tally}));
      });
      return std::expected<void, std::string>{};
    };
  }
  void TearDown() override {
    release();
    for (auto& logger : loggers_) logger.join();
    RunLoopTest::TearDown();
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int inserted(std::size_t logger) {
    std::lock_guard lock(mutex_);
    return inserted_[logger];
  }
  static std::vector<core::Order> orders(int first, int count) {
    std::vector<core::Order> out;
    for (int i = first; i < first + count; ++i) out.push_back(core::Order{.orderId = "O" + std::to_string(i), .version = 1});
    return out;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::map<std::size_t, int> inserted_;
  std::vector<int> hold_after_;                     // by logger: inserts before it is held
  std::vector<std::chrono::milliseconds> pause_;    // by logger: a pause after each insert
  std::vector<std::thread> loggers_;
};

// The quit's wait runs out while loggers still have versions to write, the
// one a disconnect stopped too: the count on standard error is what they all
// in fact left unwritten, however long they go on after the count.
TEST_F(QuitTest, QuitPastTheWaitCountsWhatEveryLoggerLeftUnwritten) {
  // Each held inside the batch of its connect's list, with a stream's batch
  // behind it.
  hold_after_ = {2, 1};
  deliver(connection(std::make_shared<FakeBroker>("dxtrade"), state_with_account("A1", orders(0, 2))));
  ScriptedTerminal term;
  term.on_wait = [&](std::size_t n) {
    if (n == 1) {
      ASSERT_TRUE(events_.send(core::events::Orders{"A1", orders(2, 3)}));
    } else if (n == 3) {
      deliver(connection(std::make_shared<FakeBroker>("dxtrade"), state_with_account("A1", orders(5, 1))));
    } else if (n == 4) {
      ASSERT_TRUE(events_.send(core::events::Orders{"A1", orders(6, 3)}));
    }
  };
  term.script.push_back(std::optional<InputEvent>{});
  term.script.push_back(std::optional<InputEvent>{KeyEvent::character('d')});
  term.script.push_back(std::optional<InputEvent>{});
  term.script.push_back(std::optional<InputEvent>{});
  term.script.push_back(std::optional<InputEvent>{KeyEvent::character('q')});

  const auto quit_started = std::chrono::steady_clock::now();
  const std::string err = fakes::capture_stderr([&] { ASSERT_TRUE(run_app(app_, term)); });
  EXPECT_GE(std::chrono::steady_clock::now() - quit_started, kOrderLogQuitWait);
  ASSERT_EQ(loggers_.size(), 2u);
  release();
  for (auto& logger : loggers_) logger.join();
  loggers_.clear();

  EXPECT_EQ(inserted(0), 2);
  EXPECT_EQ(inserted(1), 1);
  EXPECT_EQ(err, fmt::format("[orderlog] Quit after waiting {} s for the order log: 6 order versions not written\n",
                             kOrderLogQuitWait.count()));
}

// A logger a disconnect stopped still writes its queue: the quit waits for it.
TEST_F(QuitTest, QuitWaitsForTheLoggerADisconnectStopped) {
  constexpr int kOrders = 5;
  pause_ = {std::chrono::milliseconds(100)};
  deliver(connection(std::make_shared<FakeBroker>("dxtrade"), state_with_account("A1", orders(0, kOrders))));
  ScriptedTerminal term;
  term.script.push_back(std::optional<InputEvent>{});
  term.script.push_back(std::optional<InputEvent>{KeyEvent::character('d')});
  term.script.push_back(std::optional<InputEvent>{KeyEvent::character('q')});
  const std::string err = fakes::capture_stderr([&] { ASSERT_TRUE(run_app(app_, term)); });
  EXPECT_EQ(inserted(0), kOrders);
  EXPECT_EQ(err, "");
}

// A terminal that fails ends the run as a quit does: the logger still writes
// what it holds, and the error comes after.
TEST_F(QuitTest, ATerminalFailureWaitsForTheLoggersAsTheQuitDoes) {
  constexpr int kOrders = 5;
  pause_ = {std::chrono::milliseconds(100)};
  deliver(connection(std::make_shared<FakeBroker>("dxtrade"), state_with_account("A1", orders(0, kOrders))));
  ScriptedTerminal term;
  term.script.push_back(std::optional<InputEvent>{});
  term.script.push_back(std::unexpected(std::string("input failed")));
  std::expected<void, std::string> ended;
  const std::string err = fakes::capture_stderr([&] { ended = run_app(app_, term); });
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "input failed");
  EXPECT_TRUE(term.restored);
  EXPECT_EQ(inserted(0), kOrders);
  EXPECT_EQ(err, "");
  app_.disconnect();  // a logger left running would never end
}

// The logger got one batch of A1 with only `order_id` in it, then its Stop.
void expect_one_order_then_stop(const std::vector<core::OrderLogMessage>& logged, const std::string& order_id) {
  ASSERT_EQ(logged.size(), 2u);
  const auto* batch = std::get_if<core::OrderLogMessage::Batch>(&logged[0].value);
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->account_id, "A1");
  ASSERT_EQ(batch->orders.size(), 1u);
  EXPECT_EQ(batch->orders[0].orderId, order_id);
  EXPECT_TRUE(std::holds_alternative<core::OrderLogMessage::Stop>(logged[1].value));
}

// What the stream delivered before the q is logged at the quit, ahead of the
// Stop, though no pass took it in.
TEST_F(RunLoopTest, TheQuitLogsTheOrdersTheStreamHadDelivered) {
  deliver(connection(std::make_shared<FakeBroker>("dxtrade"), state_with_account("A1", {})));
  ScriptedTerminal term;
  term.on_wait = [&](std::size_t n) {
    if (n != 2) return;
    ASSERT_TRUE(events_.send(core::events::Tick{}));
    ASSERT_TRUE(events_.send(core::events::Orders{"A1", {make_order("P1", "TSLA", "t")}}));
  };
  term.script.push_back(std::optional<InputEvent>{});
  term.script.push_back(std::optional<InputEvent>{KeyEvent::character('q')});
  ASSERT_TRUE(run_app(app_, term));
  ASSERT_EQ(logger_inboxes_.size(), 1u);
  expect_one_order_then_stop(drain_logger(0), "P1");
}

// A stream still delivers while the back end lets go (a frame it was reading
// at the key): what it delivered before it let go is logged ahead of the Stop,
// at q and at d alike.
TEST_F(RunLoopTest, OrdersDeliveredWhileTheBackEndLetsGoAreLogged) {
  for (const char key : {'q', 'd'}) {
    SCOPED_TRACE(std::string(1, key));
    const auto spawn = app_.spawn_order_logger;
    app_ = App::make(app_.config);
    app_.spawn_order_logger = spawn;
    logger_inboxes_.clear();
    auto broker = std::make_shared<FakeBroker>("dxtrade");
    broker->during_disconnect = [&] {
      ASSERT_TRUE(events_.send(core::events::Orders{"A1", {make_order("P2", "TSLA", "t")}}));
    };
    deliver(connection(broker, state_with_account("A1", {})));
    ScriptedTerminal term;
    term.script.push_back(std::optional<InputEvent>{});
    term.script.push_back(std::optional<InputEvent>{KeyEvent::character(key)});
    if (key == 'd') term.script.push_back(std::optional<InputEvent>{KeyEvent::character('q')});
    ASSERT_TRUE(run_app(app_, term));
    ASSERT_EQ(logger_inboxes_.size(), 1u);
    expect_one_order_then_stop(drain_logger(0), "P2");
  }
}

// A logger still inside a write when the wait runs out: that version may yet
// go in, so it is said apart and not counted as lost; the logger may begin
// no write after the count.
TEST_F(RunLoopTest, QuitPastTheWaitDoesNotCountAVersionStillBeingWritten) {
  std::promise<void> released;
  std::shared_future<void> release = released.get_future().share();
  std::optional<bool> began_after_release;
  std::thread logger;
  app_.spawn_order_logger = [&](std::filesystem::path, core::OrderLogReceiver rx, core::OrderLogFailureSender,
                                std::shared_ptr<core::OrderLoggerTally> tally) {
    logger = std::thread([&, release, rx = std::move(rx), tally = std::move(tally)]() mutable {
      while (auto message = rx.receive()) {
        if (!std::holds_alternative<core::OrderLogMessage::Stop>(message->value)) continue;
        // The connect's three versions taken in, the first of them being written.
        EXPECT_TRUE(tally->begin_write());
        release.wait();
        tally->end_write(true);
        began_after_release = tally->begin_write();
        return;
      }
    });
    return std::expected<void, std::string>{};
  };
  auto order = [](int i) { return core::Order{.orderId = "O" + std::to_string(i), .version = 1}; };
  deliver(connection(std::make_shared<FakeBroker>("dxtrade"), state_with_account("A1", {order(1), order(2), order(3)})));
  ScriptedTerminal term;
  term.script.push_back(std::optional<InputEvent>{});
  term.script.push_back(std::optional<InputEvent>{KeyEvent::character('q')});
  const std::string err = fakes::capture_stderr([&] { ASSERT_TRUE(run_app(app_, term)); });
  released.set_value();
  ASSERT_TRUE(logger.joinable());
  logger.join();
  EXPECT_EQ(err, fmt::format("[orderlog] Quit after waiting {} s for the order log: 2 order versions not written, "
                             "and 1 was still being written\n",
                             kOrderLogQuitWait.count()));
  EXPECT_EQ(began_after_release, false);
}

// A back end slow to let go holds d like any broker call: the screen says what
// it waits for, and the keys typed meanwhile are dropped past the bound.
TEST_F(RunLoopTest, DisconnectShowsItsWaitAndDropsTheKeysTypedDuringALongOne) {
  using namespace std::chrono_literals;
  for (const auto held : {kKeysHeldBound, kKeysHeldBound + 1ms}) {
    SCOPED_TRACE(held.count());
    app_ = App::make(app_.config);
    auto broker = connect_fake();
    broker->place_order_script.otherwise = std::string("ok");
    app_.state.positions = {make_position("AAPL", 5)};
    app_.state.quotes["AAPL"] = core::Quote{.bid = 10.0, .ask = 10.2, .symbol = "AAPL"};
    app_.positions_table.selected = 0;
    ScriptedTerminal term;
    term.current = TerminalSize{200, 30};
    LoopFrame frame;
    auto now = std::chrono::steady_clock::time_point{};
    frame.clock = [&] { return now; };
    std::optional<std::string> footer;
    broker->during_disconnect = [&] {
      footer = term.frames.back().row_text(29);
      // c and the hotkey: typed at a screen that still showed the session.
      term.type(KeyEvent::character('c'));
      term.type(KeyEvent::character('!'));
      now += held;
    };
    term.script.push_back(std::optional<InputEvent>{KeyEvent::character('d')});
    ASSERT_EQ(run_pass(app_, term, frame, 100ms), false);
    ASSERT_TRUE(footer);
    EXPECT_TRUE(footer->starts_with(" Disconnecting… ")) << *footer;
    if (held > kKeysHeldBound) {
      EXPECT_EQ(term.typed_count(), 0u);
      EXPECT_EQ(app_.status_message, "2 keys typed while waiting dropped — Disconnected");
    } else {
      EXPECT_EQ(term.typed_count(), 2u);
      EXPECT_EQ(app_.status_message, "Disconnected");
    }
    EXPECT_FALSE(app_.broker);
    EXPECT_TRUE(broker->calls_of<fakes::PlaceOrderCall>().empty());
  }
}

// An order left unanswered: the warning stays on the status line while the
// platform's silence and its end are said beside it, and the trader's next
// key hands the line back to the latest of them.
TEST_F(RunLoopTest, AWarningOfAnUnknownOutcomeStandsUntilTheNextKey) {
  auto broker = std::make_shared<FakeBroker>("dxtrade");
  deliver(connection(broker, state_with_account("A1", {})));
  prepare_pass(app_);
  app_.state.positions = {make_position("AAPL", 5)};
  app_.state.quotes["AAPL"] = core::Quote{.bid = 10.0, .ask = 10.2, .symbol = "AAPL"};
  app_.order_map.insert_or_assign("O1", make_order("O1", "AAPL", "2024-01-01T10:00:00Z", "WORKING"));
  app_.positions_table.selected = 0;
  app_.orders_table.selected = 0;
  prepare_pass(app_);
  const std::string warning = "Buy AAPL: no answer from the platform — the order may be working; check Orders";
  struct Case {
    std::string name;
    std::function<void()> unanswered;  // the call left unanswered
    FocusedTable table;
    char key;
    std::string warning;
  };
  const std::vector<Case> cases{
      {"hotkey order", [&] { broker->place_order_script.queued.push_back(std::unexpected(core::no_answer("timed out"))); },
       FocusedTable::Positions, '!', warning},
      {"x on a position",
       [&] { broker->close_position_script.queued.push_back(std::unexpected(core::no_answer("timed out"))); },
       FocusedTable::Positions, 'x', "Close AAPL: no answer from the platform — the position may be closing; check Orders"},
      {"x on an order",
       [&] { broker->cancel_order_script.queued.push_back(std::unexpected(core::no_answer("timed out"))); },
       FocusedTable::Orders, 'x', "Cancel O1: no answer from the platform — the order may be cancelled; check Orders"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.unanswered();
    app_.focused_table = c.table;
    handle_main_key(app_, KeyEvent::character(c.key));
    ASSERT_EQ(app_.status_message, c.warning);
    ASSERT_TRUE(events_.send(core::events::PlatformSilent{"Timeout was reached"}));
    prepare_pass(app_);
    EXPECT_EQ(app_.status_message, c.warning + " · Platform does not answer: Timeout was reached");
    ASSERT_TRUE(events_.send(core::events::PositionsNotUpdated{"busy"}));
    ASSERT_TRUE(events_.send(core::events::PlatformAnswering{}));
    prepare_pass(app_);
    EXPECT_EQ(app_.status_message, c.warning + " · Platform answers again");
    // j writes nothing of its own: the line says what the background said last.
    ASSERT_FALSE(dispatch_input(app_, KeyEvent::character('j')));
    EXPECT_EQ(app_.status_message, "Platform answers again");
    ASSERT_TRUE(events_.send(core::events::PlatformSilent{"Timeout was reached"}));
    prepare_pass(app_);
    EXPECT_EQ(app_.status_message, "Platform does not answer: Timeout was reached");
    ASSERT_TRUE(events_.send(core::events::PlatformAnswering{}));
    prepare_pass(app_);
  }
  // A warning nothing came beside stays as it was after the next key.
  broker->place_order_script.queued.push_back(std::unexpected(core::no_answer("timed out")));
  app_.focused_table = FocusedTable::Positions;
  app_.positions_table.selected = 0;
  prepare_pass(app_);
  handle_main_key(app_, KeyEvent::character('!'));
  ASSERT_TRUE(dispatch_input(app_, KeyEvent::character('q')));
  EXPECT_EQ(app_.status_message, warning);
  // An answered order is no unknown outcome: the background replaces its text as before.
  handle_main_key(app_, KeyEvent::character('!'));
  EXPECT_EQ(app_.status_message, "Buy AAPL ×1 @ 10.20 → ");
  ASSERT_TRUE(events_.send(core::events::PlatformSilent{"Timeout was reached"}));
  prepare_pass(app_);
  EXPECT_EQ(app_.status_message, "Platform does not answer: Timeout was reached");
}

// The back end lets go on the loop's own thread, so no key can end the
// disconnect's wait: q typed meanwhile quits once it is over, whatever made
// the disconnect, and is never said dropped; d asks for no more than it did.
TEST_F(RunLoopTest, QTypedDuringTheDisconnectsWaitQuitsOnceItEnds) {
  using namespace std::chrono_literals;
  const std::string unknown = "Buy AAPL: no answer from the platform — the order may be working; check Orders";
  struct Case {
    const char* name;
    char key;            // the key of the pass: d, or r or a hotkey order whose wait a d ends
    InputEvent during;   // typed while the back end lets go
    bool quits;
    std::string status;  // after the pass
    std::optional<std::string> said_after_quit;
  };
  const auto ch = [](char32_t c, std::uint8_t mods = 0) { return InputEvent{KeyEvent::character(c, mods)}; };
  const std::vector<Case> cases{
      {"q during the disconnect of d", 'd', ch('q'), true, "Disconnected", std::nullopt},
      {"Alt+q during the disconnect of d", 'd', ch('q', kAlt), true, "Disconnected", std::nullopt},
      {"d during a wait, then q during its disconnect", 'r', ch('q'), true, "Disconnected", std::nullopt},
      {"d during a wait, then Alt+q during its disconnect", 'r', ch('q', kAlt), true, "Disconnected", std::nullopt},
      {"d during an order's wait, then q during its disconnect", '!', ch('q'), true, unknown + " · Disconnected",
       unknown},
      {"d during the disconnect of d", 'd', ch('d'), false, "Disconnected", std::nullopt},
      {"Alt+d during the disconnect of d", 'd', ch('d', kAlt), false, "Disconnected", std::nullopt},
      {"j during the disconnect of d", 'd', ch('j'), false, "1 key typed while waiting dropped — Disconnected",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_ = App::make(app_.config);
    auto broker = connect_fake();
    app_.state.positions = {make_position("AAPL", 5)};
    app_.state.quotes["AAPL"] = core::Quote{.bid = 10.0, .ask = 10.2, .symbol = "AAPL"};
    app_.positions_table.selected = 0;
    app_.active_symbol = "AAPL";
    ScriptedTerminal term;
    LoopFrame frame;
    auto now = std::chrono::steady_clock::time_point{};
    frame.clock = [&] { return now; };
    HeldCall held;
    broker->during_call = [&](const fakes::BrokerCall& call) {
      if (!std::holds_alternative<fakes::FetchPositionsCall>(call) && !std::holds_alternative<fakes::PlaceOrderCall>(call))
        return;
      term.type(KeyEvent::character('d'));
      EXPECT_TRUE(held.hold(60s));
    };
    broker->during_disconnect = [&] {
      held.release();
      term.type(c.during);
      now += 3s;
    };
    term.script.push_back(std::optional<InputEvent>{KeyEvent::character(c.key)});
    const auto quit = run_pass(app_, term, frame, 100ms);
    ASSERT_TRUE(quit);
    EXPECT_EQ(*quit, c.quits);
    EXPECT_EQ(app_.status_message, c.status);
    EXPECT_FALSE(app_.broker);
    EXPECT_EQ(broker->calls_of<fakes::DisconnectCall>().size(), 1u);
    EXPECT_EQ(term.typed_count(), 0u);
    EXPECT_TRUE(frame.typed.empty());
    EXPECT_EQ(app_.said_after_quit, c.said_after_quit);
    app_.left_calls = {};
  }
}

// q typed while the quit's own disconnect lets go: the run ends all the same,
// with nothing said of it.
TEST_F(RunLoopTest, QTypedDuringTheQuitsDisconnectEndsTheRunAsAnyQuit) {
  auto broker = connect_fake();
  ScriptedTerminal term;
  broker->during_disconnect = [&] { term.type(KeyEvent::character('q')); };
  term.script.push_back(std::optional<InputEvent>{KeyEvent::character('q')});
  const std::string err = fakes::capture_stderr([&] { ASSERT_TRUE(run_app(app_, term)); });
  EXPECT_TRUE(term.restored);
  EXPECT_EQ(err, "");
  EXPECT_EQ(broker->calls_of<fakes::DisconnectCall>().size(), 1u);
  EXPECT_EQ(app_.status_message, "Disconnected");
}

// A quit signal while the back end lets go ends the run once the disconnect
// is over, as q does. The signal is the process's: noted in a child of its own.
TEST_F(RunLoopTest, AQuitSignalDuringTheDisconnectsWaitEndsTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        watch_quit_signals();
        auto broker = connect_fake();
        ScriptedTerminal term;
        broker->during_disconnect = [&] {
          (void)std::raise(SIGTERM);
          term.type(KeyEvent::character('j'));
        };
        // Nothing after the d: a run that went on would find its script ended.
        term.script.push_back(std::optional<InputEvent>{KeyEvent::character('d')});
        const auto ended = run_app(app_, term);
        const bool quit = ended && term.restored && quit_signal() == SIGTERM &&
                          broker->calls_of<fakes::DisconnectCall>().size() == 1;
        std::_Exit(quit ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The terminal resized twice while a key waits on the platform: the screen
// drawn once the answer is in is the one a fresh draw gives at the size the
// terminal ended at, and no resize passes for a key typed.
TEST_F(RunLoopTest, AResizeDuringAWaitLeavesAFreshDrawAtTheFinalSize) {
  using namespace std::chrono_literals;
  enum class During { Refresh, FormOrder, Disconnect };
  struct Case {
    const char* name;
    During during;
    TerminalSize final_size;
    std::string status;  // the status line the frame shows
  };
  const std::vector<Case> cases{
      {"r, back to the first size", During::Refresh, {200, 50}, "Refreshed"},
      {"r, to a new size", During::Refresh, {120, 45}, "Refreshed"},
      {"form order, back to the first size", During::FormOrder, {200, 50}, "before"},
      {"form order, to a new size", During::FormOrder, {120, 45}, "before"},
      {"disconnect, back to the first size", During::Disconnect, {200, 50}, "Disconnected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_ = App::make(app_.config);
    auto broker = connect_fake();
    broker->place_order_script.otherwise = std::string("ok");
    app_.state.accounts = {make_account("A1")};
    app_.state.current_account = app_.state.accounts[0];
    app_.state.positions = {make_position("AAPL", 25, "U1")};
    app_.state.orders = {make_order("C1", "AAPL", "2024-01-02T10:00:00Z")};
    app_.state.quotes["AAPL"] = core::Quote{.bid = 191.10, .ask = 191.20, .symbol = "AAPL"};
    app_.positions_table.selected = 0;
    app_.status_message = "before";
    KeyEvent key = KeyEvent::character('r');
    if (c.during == During::FormOrder) {
      app_.mode = Mode::OrderEntry;
      app_.order_form = OrderEntryForm{.symbol = "AAPL", .quantity = "2", .price = "191.20", .focus = OrderField::Price};
      key = KeyEvent::named(KeyCode::Enter);
    }
    if (c.during == During::Disconnect) key = KeyEvent::character('d');
    ScriptedTerminal term;
    term.current = TerminalSize{200, 50};
    LoopFrame frame;
    auto now = std::chrono::steady_clock::time_point{};
    frame.clock = [&] { return now; };
    bool resized = false;
    const auto resize_twice = [&] {
      resized = true;
      term.resize(TerminalSize{150, 40});
      term.resize(c.final_size);
      now += 3s;
    };
    bool read_during_call = false;
    broker->during_call = [&](const fakes::BrokerCall& call) {
      if (std::holds_alternative<fakes::SubscribeQuotesCall>(call) || resized) return;
      resize_twice();
      read_during_call = keys_read(term, 60s);
    };
    if (c.during == During::Disconnect) broker->during_disconnect = resize_twice;
    term.script.push_back(std::optional<InputEvent>{key});
    term.script.push_back(std::optional<InputEvent>{});
    ASSERT_EQ(run_pass(app_, term, frame, 100ms), false);
    ASSERT_EQ(run_pass(app_, term, frame, 100ms), false);
    ASSERT_TRUE(resized);
    if (c.during != During::Disconnect) {
      EXPECT_TRUE(read_during_call);
    }
    EXPECT_EQ(term.typed_count(), 0u);
    const CellBuffer& shown = term.frames.back();
    ASSERT_EQ(shown.width(), c.final_size.width);
    ASSERT_EQ(shown.height(), c.final_size.height);
    CellBuffer fresh(c.final_size.width, c.final_size.height);
    draw_ui(fresh, fresh.area(), app_);
    EXPECT_EQ(shown.rows(), fresh.rows());
    EXPECT_TRUE(shown.row_text(c.final_size.height - 1).starts_with(" " + c.status + " "))
        << shown.row_text(c.final_size.height - 1);
    if (c.during == During::FormOrder) {
      EXPECT_EQ(app_.order_form.message, "Sent: ok");
    }
  }
}

// Orders sent from this terminal that the platform takes and then rejects on
// the stream: the status line says which, with the platform's reason, once.
TEST_F(RunLoopTest, ARejectionOfAnOrderSentHereIsSaidOnceWithItsReason) {
  const std::string reason = "Insufficient buying power";
  const auto rejected = [](std::string id, std::optional<std::string> why) {
    auto o = make_order(id, "AAPL", "2024-01-02T10:00:01Z", "REJECTED");
    o.rejectReason = std::move(why);
    return o;
  };
  const auto notice = [](std::string code, std::string symbol, std::string why) {
    core::OrderRejection r;
    r.code = std::move(code);
    r.symbol = std::move(symbol);
    r.reason = std::move(why);
    return core::StateEvent{core::events::OrderRejection{r}};
  };
  auto working_with_code = make_order("90022", "AAPL", "2024-01-02T10:00:00Z");
  working_with_code.orderCode = "OC-7";
  enum class Send { Hotkey, Form, Close };
  struct Case {
    const char* name;
    Send send;
    std::string answer;  // the platform's answer to the order call
    std::vector<core::StateEvent> events;
    std::string said;
  };
  const std::vector<Case> cases{
      {"hotkey on DXtrade", Send::Hotkey, R"({"orderId":"90020","updateOrderId":"1"})",
       {core::events::Orders{"A1", {rejected("90020", reason)}}}, "Buy AAPL ×1 rejected: " + reason},
      {"form on IBKR", Send::Form, "Order 17 submitted", {core::events::Orders{"A1", {rejected("17", "Margin")}}},
       "Sell AAPL ×2 rejected: Margin"},
      {"close on DXtrade", Send::Close, R"({"orderId":"90023"})",
       {core::events::Orders{"A1", {rejected("90023", "No position")}}}, "Close AAPL rejected: No position"},
      {"notice by order id", Send::Hotkey, R"({"orderId":90021})", {notice("90021", "AAPL", "Market closed")},
       "Buy AAPL ×1 rejected: Market closed"},
      {"notice by order code", Send::Hotkey, R"({"orderId":"90022"})",
       {core::events::Orders{"A1", {working_with_code}}, notice("OC-7", "", "Price out of band")},
       "Buy AAPL ×1 rejected: Price out of band"},
      {"version then notice", Send::Form, R"({"orderId":"90024"})",
       {core::events::Orders{"A1", {rejected("90024", reason)}}, notice("90024", "AAPL", reason)},
       "Sell AAPL ×2 rejected: " + reason},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto spawn = app_.spawn_order_logger;
    app_ = App::make(app_.config);
    app_.spawn_order_logger = spawn;
    auto broker = std::make_shared<FakeBroker>("dxtrade");
    deliver(connection(broker, state_with_account("A1", {})));
    prepare_pass(app_);
    app_.state.positions = {make_position("AAPL", 5, "U1")};
    app_.state.quotes["AAPL"] = core::Quote{.bid = 191.10, .ask = 191.20, .symbol = "AAPL"};
    app_.positions_table.selected = 0;
    prepare_pass(app_);
    switch (c.send) {
      case Send::Hotkey:
        broker->place_order_script.otherwise = c.answer;
        ASSERT_FALSE(dispatch_input(app_, KeyEvent::character('!')));
        break;
      case Send::Form:
        broker->place_order_script.otherwise = c.answer;
        app_.mode = Mode::OrderEntry;
        app_.order_form = OrderEntryForm{
            .symbol = "AAPL", .quantity = "2", .price = "191.20", .side = Side::Sell, .focus = OrderField::Price};
        ASSERT_FALSE(dispatch_input(app_, KeyEvent::named(KeyCode::Enter)));
        break;
      case Send::Close:
        broker->close_position_script.otherwise = c.answer;
        ASSERT_FALSE(dispatch_input(app_, KeyEvent::character('x')));
        break;
    }
    for (const auto& e : c.events) ASSERT_TRUE(events_.send(e));
    prepare_pass(app_);
    EXPECT_EQ(app_.status_message, c.said);
    // Later versions, notices and passes say nothing more.
    app_.status_message = "later";
    for (const auto& e : c.events) ASSERT_TRUE(events_.send(e));
    prepare_pass(app_);
    prepare_pass(app_);
    EXPECT_EQ(app_.status_message, "later");
  }
}

// What the events taken in while r waits say (a rejection, a dropped message)
// stands beside its "Refreshed", not under it.
TEST_F(RunLoopTest, WhatTheEventsARefreshTakesInSayStandsBesideRefreshed) {
  auto broker = std::make_shared<FakeBroker>("dxtrade");
  deliver(connection(broker, state_with_account("A1", {})));
  prepare_pass(app_);
  app_.state.positions = {make_position("AAPL", 5, "U1")};
  app_.state.quotes["AAPL"] = core::Quote{.bid = 191.10, .ask = 191.20, .symbol = "AAPL"};
  app_.positions_table.selected = 0;
  prepare_pass(app_);
  broker->place_order_script.queued.push_back(std::string(R"({"orderId":"90040"})"));
  ASSERT_FALSE(dispatch_input(app_, KeyEvent::character('!')));

  auto rejected = make_order("90040", "AAPL", "2024-01-02T10:00:01Z", "REJECTED");
  rejected.rejectReason = "Insufficient buying power";
  ASSERT_TRUE(events_.send(core::events::Orders{"A1", {rejected}}));
  ASSERT_FALSE(dispatch_input(app_, KeyEvent::character('r')));
  EXPECT_EQ(app_.status_message, "Refreshed · Buy AAPL ×1 rejected: Insufficient buying power");

  ASSERT_TRUE(events_.send(core::events::MessageDropped{.type = "ORDERS", .records = 2, .reason = "a record could not be read"}));
  ASSERT_FALSE(dispatch_input(app_, KeyEvent::character('r')));
  EXPECT_EQ(app_.status_message,
            "Refreshed · Stream message dropped: ORDERS of 2 records: a record could not be read");

  // Nothing said meanwhile: the outcome alone.
  ASSERT_FALSE(dispatch_input(app_, KeyEvent::character('r')));
  EXPECT_EQ(app_.status_message, "Refreshed");
}

// Only an order this terminal sent on this connection is said rejected; a
// reason that comes after a rejection said without one completes it.
TEST_F(RunLoopTest, ARejectionIsSaidOnlyForAnOrderSentOnThisConnection) {
  const auto rejected = [](std::string id, std::optional<std::string> why) {
    auto o = make_order(id, "AAPL", "2024-01-02T10:00:01Z", "REJECTED");
    o.rejectReason = std::move(why);
    return o;
  };
  auto broker = std::make_shared<FakeBroker>("dxtrade");
  deliver(connection(broker, state_with_account("A1", {})));
  prepare_pass(app_);
  app_.state.positions = {make_position("AAPL", 5, "U1")};
  app_.state.quotes["AAPL"] = core::Quote{.bid = 191.10, .ask = 191.20, .symbol = "AAPL"};
  app_.positions_table.selected = 0;
  prepare_pass(app_);
  const auto sent_by_hotkey = [&](std::string answer) {
    broker->place_order_script.queued.push_back(std::move(answer));
    ASSERT_FALSE(dispatch_input(app_, KeyEvent::character('!')));
  };
  const auto arrives = [&](core::StateEvent event) {
    ASSERT_TRUE(events_.send(std::move(event)));
    prepare_pass(app_);
  };

  // Rejected elsewhere (another terminal, the platform's own screen): nothing said.
  app_.status_message = "before";
  core::OrderRejection other;
  other.code = "555";
  other.reason = "Insufficient buying power";
  ASSERT_TRUE(events_.send(core::events::Orders{"A1", {rejected("555", "Insufficient buying power")}}));
  arrives(core::events::OrderRejection{other});
  EXPECT_EQ(app_.status_message, "before");

  // An answer that names no order (none to match) leaves nothing to say either.
  sent_by_hotkey(std::string("accepted"));
  app_.status_message = "before";
  arrives(core::events::Orders{"A1", {rejected("accepted", "x")}});
  EXPECT_EQ(app_.status_message, "before");

  // Said bare, then completed by the notice's reason while it stands.
  sent_by_hotkey(std::string(R"({"orderId":"90030"})"));
  arrives(core::events::Orders{"A1", {rejected("90030", std::nullopt)}});
  EXPECT_EQ(app_.status_message, "Buy AAPL ×1 rejected");
  core::OrderRejection late;
  late.code = "90030";
  late.reason = "Insufficient buying power";
  arrives(core::events::OrderRejection{late});
  EXPECT_EQ(app_.status_message, "Buy AAPL ×1 rejected: Insufficient buying power");

  // Bare again, then the reason after the line moved on: the reason is not said on its own.
  sent_by_hotkey(std::string(R"({"orderId":"90031"})"));
  arrives(core::events::Orders{"A1", {rejected("90031", std::nullopt)}});
  EXPECT_EQ(app_.status_message, "Buy AAPL ×1 rejected");
  app_.status_message = "later";
  late.code = "90031";
  arrives(core::events::OrderRejection{late});
  EXPECT_EQ(app_.status_message, "later");

  // Sent on the connection before: the next one does not say it.
  sent_by_hotkey(std::string(R"({"orderId":"90032"})"));
  app_.disconnect();
  deliver(connection(broker, state_with_account("A1", {})));
  prepare_pass(app_);
  ASSERT_EQ(app_.status_message, "Connected to dxtrade");
  arrives(core::events::Orders{"A1", {rejected("90032", "Insufficient buying power")}});
  EXPECT_EQ(app_.status_message, "Connected to dxtrade");
}

// Loggers that end before the bound, leaving versions given up: the quit
// says the wait it made, not the bound it did not reach.
TEST_F(RunLoopTest, TheQuitSaysHowLongItWaitedForTheOrderLog) {
  using namespace std::chrono_literals;
  constexpr auto kLoggerEndsAfter = 300ms;
  std::thread logger;
  app_.spawn_order_logger = [&](std::filesystem::path, core::OrderLogReceiver rx, core::OrderLogFailureSender,
                                std::shared_ptr<core::OrderLoggerTally> tally) {
    logger = std::thread([rx = std::move(rx), tally = std::move(tally), kLoggerEndsAfter]() mutable {
      while (auto message = rx.receive()) {
        if (!std::holds_alternative<core::OrderLogMessage::Stop>(message->value)) continue;
        // Given up, as past the queue's bound: the quit counts them whatever the logger does.
        std::this_thread::sleep_for(kLoggerEndsAfter);
        tally->lost(2);
        tally->finish();
        return;
      }
    });
    return std::expected<void, std::string>{};
  };
  deliver(connection(std::make_shared<FakeBroker>("dxtrade"), state_with_account("A1", {})));
  ScriptedTerminal term;
  term.script.push_back(std::optional<InputEvent>{});
  term.script.push_back(std::optional<InputEvent>{KeyEvent::character('q')});
  const std::string err = fakes::capture_stderr([&] { ASSERT_TRUE(run_app(app_, term)); });
  ASSERT_TRUE(logger.joinable());
  logger.join();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(err, m,
                               std::regex(R"(\[orderlog\] Quit after waiting (\d+\.\d) s for the order log: )"
                                          R"(2 order versions not written\n)")))
      << err;
  EXPECT_GE(std::stod(m[1].str()), 0.3);
}

}  // namespace
}  // namespace tui
