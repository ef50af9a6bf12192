#include "core/ibkr/positions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/ibkr/threads.h"
#include "ibkr_support.h"
#include "testing/support/capture_stderr.h"

namespace core::ibkr {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using namespace ibkr_test;
using fakes::frame;

fakes::Script positions_script(std::vector<fakes::Step> replies) {
  fakes::Script script = script_at(176);
  script.on_message["61"] = std::move(replies);
  return script;
}

TEST(CollectPositions, KeepsNonZeroRowsOfTheAccountInReplyOrder) {
  fakes::TwsServer server(positions_script({
      frame(position("DU123", 42, "AAPL", 100, 150.5)),
      frame(position("DU999", 43, "MSFT", 5, 10)),   // another account
      frame(position("DU1234", 44, "IBM", 5, 10)),   // not byte-equal
      frame(position("DU123", 45, "TSLA", 0, 200)),  // flat
      frame(position("DU123", 46, "F", -10, 25.5)),  // short
      frame(position("DU123", 47, "NAN", kNaN, 1)),   // NaN is not 0
      frame(position_end()),
      frame(position("DU123", 48, "LATE", 1, 1)),  // after the end: not this collection's
  }));
  auto client = connect_client(server);
  ASSERT_TRUE(client);
  const auto collected = collect_positions(*client, "DU123");
  ASSERT_TRUE(collected) << to_text(collected.error());
  const std::vector<Position>& positions = *collected;
  ASSERT_EQ(positions.size(), 3u);

  Position aapl;
  aapl.uid = "DU123-42";
  aapl.accountId = "DU123";
  aapl.positionKey = PositionKey{.instrumentId = "42", .positionCode = "AAPL"};
  aapl.quantity = 100;
  aapl.cost = 15050;
  aapl.costBasis = 150.5;
  aapl.symbol = "AAPL";
  EXPECT_EQ(positions[0], aapl);

  EXPECT_EQ(positions[1].uid, "DU123-46");
  EXPECT_EQ(positions[1].quantity, -10.0);
  EXPECT_EQ(positions[1].cost, 255.0);
  EXPECT_EQ(positions[1].costBasis, 25.5);

  EXPECT_EQ(positions[2].symbol, "NAN");
  EXPECT_TRUE(std::isnan(*positions[2].quantity));

  // RequestPositions, then CancelPositions after the end.
  EXPECT_EQ(server.wait_for_request("61", 1s), (std::optional<Fields>{{"61", "1"}}));
  EXPECT_EQ(server.wait_for_request("64", 1s), (std::optional<Fields>{{"64", "1"}}));
}

TEST(CollectPositions, TwoCollectionsStartedTogetherEachGetTheWholeList) {
  // Rows come slowly, so unserialized collections would share them.
  fakes::TwsServer server(positions_script({
      frame(position("DU123", 1, "A", 1, 1)),
      fakes::pause(30ms),
      frame(position("DU123", 2, "B", 2, 1)),
      fakes::pause(30ms),
      frame(position("DU123", 3, "C", 3, 1)),
      frame(position_end()),
  }));
  auto client = connect_client(server);
  ASSERT_TRUE(client);
  IbkrBroker broker(make_shutdown_flag(), client, "DU123");
  std::expected<std::vector<Position>, CoreError> first;
  std::expected<std::vector<Position>, CoreError> second;
  std::thread other([&] { first = collect_positions(broker, *client, "DU123"); });
  second = collect_positions(broker, *client, "DU123");
  other.join();
  for (const auto* list : {&first, &second}) {
    ASSERT_TRUE(*list);
    ASSERT_EQ((*list)->size(), 3u);
    EXPECT_EQ((**list)[0].symbol, "A");
    EXPECT_EQ((**list)[2].symbol, "C");
  }
}

TEST(CollectPositions, TheBoundedFormCutsOnlyASilentListAndNeverCountsTheWaitForTheLock) {
  // Rows 200 ms apart for 1.4 s, under a silence bound of 1 s: longer than the bound, never
  // silent for it, with room for a slow machine's hiccups between two rows.
  std::vector<fakes::Step> slow;
  for (int k = 0; k < 8; ++k) {
    if (k > 0) slow.push_back(fakes::pause(200ms));
    slow.push_back(frame(position("DU123", k + 1, "S" + std::to_string(k), 1, 1)));
  }
  slow.push_back(frame(position_end()));
  fakes::Script script = positions_script(slow);
  script.answers_in_turn["61"] = {slow, {frame(position("DU123", 1, "A", 1, 1))}};  // the second never ends
  fakes::TwsServer server(script);
  auto client = connect_client(server);
  ASSERT_TRUE(client);
  auto notices = client->connection_notices();
  ASSERT_TRUE(notices);
  IbkrBroker broker(make_shutdown_flag(), client, "DU123");
  std::expected<std::vector<Position>, CoreError> waited;
  {
    // Another collection holds the lock for twice the bound: the wait for it is not counted.
    std::unique_lock held(broker.positions_mutex());
    std::thread waiter([&] { waited = collect_positions_within(broker, *client, "DU123", 1s); });
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(server.wait_for_request("61", 10ms));  // nothing was asked while waiting for the lock
    held.unlock();
    waiter.join();
  }
  ASSERT_TRUE(waited.has_value()) << to_text(waited.error());
  EXPECT_EQ(waited->size(), 8u);

  const auto asked = std::chrono::steady_clock::now();
  auto silent = collect_positions_within(broker, *client, "DU123", 300ms);
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(to_text(silent.error()), "config error: RequestPositions timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 280ms);
  EXPECT_TRUE(server.wait_for_request("64", 1s, 1));  // the request was released
  EXPECT_EQ(notices->receive_for(5s), twslink::ConnectionNotice::Lost);
  // The drop is noted for the loss to say why, as a worker's.
  auto dropped = broker.take_drop();
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->text, "RequestPositions timed out");
  EXPECT_FALSE(dropped->by_call);
  // The lock was let go.
  EXPECT_TRUE(broker.positions_mutex().try_lock());
  broker.positions_mutex().unlock();
}

TEST(CollectPositions, AClientThatCannotWriteGivesTheFailureLineAndNothing) {
  fakes::TwsServer server(positions_script({}));
  twslink::Timing timing = quick_timing();
  timing.max_reconnect_attempts = -1;
  auto client = connect_client(server, timing);
  ASSERT_TRUE(client);
  server.close_connection();
  // Wait until the client has seen the loss and shut its bus down.
  for (int i = 0; i < 100 && client->is_connected(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(client->is_connected());
  std::expected<std::vector<Position>, CoreError> positions;
  const std::string err = fakes::capture_stderr([&] { positions = collect_positions(*client, "DU123"); });
  ASSERT_FALSE(positions);
  EXPECT_EQ(to_text(positions.error()), "config error: Failed to fetch positions: Shutdown");
  EXPECT_EQ(err, "[ibkr] failed to fetch positions: Shutdown\n");
}

TEST(CollectPositions, AListThatBreaksBeforeItsEndIsAFailureNotAShorterList) {
  Fields cut = position("DU123", 43, "MSFT", 5, 1);
  cut.resize(6);
  struct Case {
    const char* name;
    std::vector<fakes::Step> replies;
    std::string error;  // after "Failed to fetch positions: "
  };
  const Case cases[] = {
      // The gateway drops the socket: the client reconnects and the collection gets the reset.
      {"lost connection", {frame(position("DU123", 42, "AAPL", 100, 1)), fakes::close()}, "ConnectionReset"},
      {"unreadable row", {frame(position("DU123", 42, "AAPL", 100, 1)), frame(cut), frame(position_end())}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::TwsServer server(positions_script(c.replies));
    auto client = connect_client(server);
    ASSERT_TRUE(client);
    std::expected<std::vector<Position>, CoreError> positions;
    const std::string err = fakes::capture_stderr([&] { positions = collect_positions(*client, "DU123"); });
    ASSERT_FALSE(positions) << positions->size() << " positions";
    const std::string text = to_text(positions.error());
    EXPECT_TRUE(text.starts_with("config error: Failed to fetch positions: " + c.error)) << text;
    EXPECT_TRUE(err.starts_with("[ibkr] failed to fetch positions: " + c.error)) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

TEST(CollectPositions, ACollectionThatBrokeLeavesNothingForTheNext) {
  Fields cut = position("DU123", 43, "CUT", 5, 1);
  cut.resize(6);
  struct Case {
    const char* name;
    std::vector<fakes::Step> first_reply;  // the rest of it comes after the first collection broke
    std::string error;
    // Whether the connection is made again: a list still owing its end when its bound runs out
    // would leave the next collection answered by its rest.
    bool reconnects;
  };
  const Case cases[] = {
      {"timed out, its rows still coming",
       {frame(position("DU123", 1, "A", 1, 1)), fakes::hold("rest"), frame(position("DU123", 2, "B", 1, 1)),
        frame(position("DU123", 3, "C", 1, 1)), frame(position_end())},
       "config error: RequestPositions timed out", true},
      {"an unreadable row",
       {frame(position("DU123", 1, "A", 1, 1)), frame(cut), frame(position("DU123", 3, "C", 1, 1)),
        frame(position_end())},
       "config error: Failed to fetch positions: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::Script script = positions_script({frame(position("DU123", 9, "X", 1, 1)), frame(position_end())});
    fakes::Script first_connection = script;
    first_connection.answers_in_turn["61"] = {c.first_reply};
    fakes::TwsServer server(script);
    server.set_script(0, first_connection);
    auto client = connect_client(server);
    ASSERT_TRUE(client);
    auto notices = client->connection_notices();
    ASSERT_TRUE(notices);
    IbkrBroker broker(make_shutdown_flag(), client, "DU123");
    std::expected<std::vector<Position>, CoreError> first;
    (void)fakes::capture_stderr(
        [&] { first = collect_positions_within(broker, *client, "DU123", 300ms); });
    ASSERT_FALSE(first.has_value());
    EXPECT_TRUE(to_text(first.error()).starts_with(c.error)) << to_text(first.error());
    if (c.reconnects) {
      EXPECT_EQ(notices->receive_for(5s), twslink::ConnectionNotice::Lost);
      EXPECT_EQ(notices->receive_for(5s), twslink::ConnectionNotice::Restored);
    }
    EXPECT_EQ(server.connection_count(), c.reconnects ? 2 : 1);
    server.open_gate("rest");
    // Each later collection gets the reply to its own request, whatever the first one left.
    for (int later = 0; later < 2; ++later) {
      auto positions = collect_positions_within(broker, *client, "DU123", 5s);
      ASSERT_TRUE(positions.has_value()) << to_text(positions.error());
      std::vector<std::string> symbols;
      for (const auto& p : *positions) symbols.push_back(*p.symbol);
      EXPECT_EQ(symbols, std::vector<std::string>{"X"}) << later;
    }
  }
}

// ---- The position polling thread

struct PollingFixture {
  explicit PollingFixture(fakes::Script script) : server(std::move(script)) {}

  bool start() {
    client = connect_client(server);
    if (!client) return false;
    auto updates = client->order_update_stream();
    auto pnl = client->pnl("DU123", "");
    if (!updates || !pnl) {
      ADD_FAILURE() << "streams did not open";
      return false;
    }
    auto request = server.wait_for_request("92", 2s);
    if (!request) return false;
    pnl_id = (*request)[1];
    IbkrTiming timing;
    timing.poll_flag_checks = 10;
    timing.poll_flag_step = 10ms;
    timing.order_stream_pause = 10ms;
    broker = std::make_shared<IbkrBroker>(flag, client, "DU123", timing);
    client.reset();  // the broker's slot holds the only reference
    auto [sender, receiver] = quinvane::make_channel<StateEvent>();
    events = std::move(receiver);
    thread = std::thread([sender = std::move(sender), updates = std::move(*updates), pnl = std::move(*pnl),
                          b = broker, f = flag]() mutable {
      position_polling_thread(std::move(sender), std::move(updates), std::move(pnl), "DU123", std::move(b),
                              std::move(f));
    });
    return true;
  }

  // What the disconnect does: the flag, then the client let go.
  void disconnect() {
    flag->store(true);
    broker->take_client().reset();
  }

  ~PollingFixture() {
    disconnect();
    if (thread.joinable()) thread.join();
  }

  fakes::TwsServer server;
  ShutdownFlag flag = make_shutdown_flag();
  std::shared_ptr<twslink::TwsClient> client;
  std::shared_ptr<IbkrBroker> broker;
  quinvane::Receiver<StateEvent> events;
  std::string pnl_id;
  std::thread thread;
};

fakes::Script polling_script() {
  fakes::Script script = positions_script({frame(position("DU123", 42, "AAPL", 100, 1)),
                                           frame(position("DU456", 43, "MSFT", 5, 1)), frame(position_end())});
  script.on_message["62"] = {frame(account_summary_end("$2"))};
  return script;
}

std::size_t count_lines(const std::string& text, const std::string& line) {
  std::size_t n = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

TEST(PositionPollingThread, PollsTheCurrentAccountStartsBothThreadsAndTheDisconnectEndsAllThree) {
  PollingFixture f(polling_script());
  std::string err = fakes::capture_stderr([&] {
    ASSERT_TRUE(f.start());
    ibkr_test::EventReader reader{f.events};
    auto event = reader.next();
    const auto* positions = as<events::Positions>(event);
    ASSERT_NE(positions, nullptr);
    EXPECT_EQ(positions->account_id, "DU123");
    ASSERT_EQ(positions->positions.size(), 1u);
    EXPECT_EQ(positions->positions[0].symbol, "AAPL");

    // A switch moves the next poll.
    f.broker->set_current_account("DU456");
    for (int i = 0; i < 3; ++i) {
      event = reader.next();
      positions = as<events::Positions>(event);
      ASSERT_NE(positions, nullptr);
      if (positions->account_id == "DU456") break;
    }
    EXPECT_EQ(positions->account_id, "DU456");
    ASSERT_EQ(positions->positions.size(), 1u);
    EXPECT_EQ(positions->positions[0].symbol, "MSFT");

    // Both children run: the order stream turns an OpenOrder into an event,
    // the P&L thread a PnL reply.
    f.server.send(open_order({.order_id = "3"}));
    f.server.send({"94", f.pnl_id, "1", "2", "3"});
    bool saw_orders = false;
    bool saw_metrics = false;
    for (int i = 0; i < 20 && !(saw_orders && saw_metrics); ++i) {
      auto e = reader.next();
      ASSERT_TRUE(e.has_value());
      saw_orders = saw_orders || as<events::Orders>(e) != nullptr;
      saw_metrics = saw_metrics || as<events::AccountMetrics>(e) != nullptr;
    }
    EXPECT_TRUE(saw_orders);
    EXPECT_TRUE(saw_metrics);

    f.disconnect();
    // Every sender gone: all three threads have ended.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!reader.disconnected && std::chrono::steady_clock::now() < deadline) reader.next(100ms);
    EXPECT_TRUE(reader.disconnected);
  });
  EXPECT_EQ(count_lines(err, "[ibkr] position polling thread exited\n"), 1u) << err;
  EXPECT_EQ(count_lines(err, "[ibkr] order stream thread exited\n"), 1u) << err;
  EXPECT_EQ(count_lines(err, "[ibkr] P&L stream thread exited\n"), 1u) << err;
  // The last client reference went with the threads: the socket is closed.
  EXPECT_TRUE(f.server.wait_for_close(0, 5s));
}

TEST(PositionPollingThread, APollThatBreaksIsSaidAndPollingGoesOn) {
  PollingFixture f(polling_script());
  // The first connection drops in the middle of the first poll's list, before the account's row.
  fakes::Script breaking = positions_script({frame(position("DU456", 43, "MSFT", 5, 1)), fakes::close()});
  f.server.set_script(0, breaking);
  std::string err = fakes::capture_stderr([&] {
    ASSERT_TRUE(f.start());
    ibkr_test::EventReader reader{f.events};
    std::optional<StateEvent> event = reader.next();
    // The screen is told the list it shows is not current, with the reason.
    const auto* failed = as<events::PositionsNotUpdated>(event);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->reason, "config error: Failed to fetch positions: ConnectionReset");
    while (event && as<events::Positions>(event) == nullptr) event = reader.next();
    // The first list the screen gets is a whole one, from the poll after the reconnect.
    const auto* positions = as<events::Positions>(event);
    ASSERT_NE(positions, nullptr);
    ASSERT_EQ(positions->positions.size(), 1u);
    EXPECT_EQ(positions->positions[0].symbol, "AAPL");
    EXPECT_EQ(f.server.connection_count(), 2);
  });
  EXPECT_EQ(count_lines(err, "[ibkr] failed to fetch positions: ConnectionReset\n"), 1u) << err;
}

TEST(PositionPollingThread, SendsEmptyListsAndEndsWhenTheSlotIsEmpty) {
  PollingFixture f(positions_script({frame(position_end())}));
  std::string err = fakes::capture_stderr([&] {
    ASSERT_TRUE(f.start());
    ibkr_test::EventReader reader{f.events};
    std::optional<StateEvent> event = reader.next();
    const auto* positions = as<events::Positions>(event);
    ASSERT_NE(positions, nullptr);
    EXPECT_TRUE(positions->positions.empty());

    // The slot emptied without the flag: the poller ends at its next poll.
    // Its children end by their own rules: the client shut down with the slot.
    f.broker->take_client().reset();
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (!reader.disconnected && std::chrono::steady_clock::now() < deadline) reader.next(100ms);
    // The order stream reads the flag only.
    EXPECT_FALSE(reader.disconnected);
    f.flag->store(true);
    EXPECT_TRUE(reader.wait_disconnected());
  });
  EXPECT_EQ(count_lines(err, "[ibkr] position polling thread exited\n"), 1u) << err;
}

// The threads started through `counted_thread` while they run, so that a test can wait
// for their end: a body and all it owns are gone before its count is given back.
struct RunningThreads {
  std::mutex mutex;
  std::condition_variable ended;
  int count = 0;
};
RunningThreads running_threads;

std::thread counted_thread(std::move_only_function<void()> body) {
  {
    std::lock_guard lock(running_threads.mutex);
    ++running_threads.count;
  }
  return std::thread([body = std::move(body)]() mutable {
    body();
    body = nullptr;
    std::lock_guard lock(running_threads.mutex);
    --running_threads.count;
    running_threads.ended.notify_all();
  });
}

TEST(PositionPollingThread, AGoneReceiverEndsThePollerAtItsNextSend) {
  PollingFixture f(positions_script({frame(position_end())}));
  std::string err = fakes::capture_stderr([&] {
    // Set while the poller may start its children, that is until it has been joined.
    struct Counted {
      Counted() { thread_creator = &counted_thread; }
      ~Counted() { thread_creator = &create_thread; }
    } counted;
    ASSERT_TRUE(f.start());
    f.events.close();
    f.thread.join();  // ends by itself, without the flag
    f.disconnect();
    // The children see the flag and the shutdown, and end.
    std::unique_lock lock(running_threads.mutex);
    EXPECT_TRUE(running_threads.ended.wait_for(lock, 20s, [] { return running_threads.count == 0; }))
        << running_threads.count << " still running";
  });
  EXPECT_EQ(count_lines(err, "[ibkr] position polling thread exited\n"), 1u) << err;
  EXPECT_EQ(count_lines(err, "[ibkr] order stream thread exited\n"), 1u) << err;
  EXPECT_EQ(count_lines(err, "[ibkr] P&L stream thread exited\n"), 1u) << err;
}

// A system that refuses every new thread.
std::thread refuse(std::move_only_function<void()>) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

TEST(PositionPollingThread, ChildrenTheSystemRefusesAreReportedAndReleasedAndPollingGoesOn) {
  PollingFixture f(polling_script());
  std::string err = fakes::capture_stderr([&] {
    thread_creator = &refuse;
    const bool started = f.start();
    ibkr_test::EventReader reader{f.events};
    std::optional<StateEvent> event;
    if (started) event = reader.next();
    thread_creator = &create_thread;
    ASSERT_TRUE(started);
    EXPECT_NE(as<events::Positions>(event), nullptr);
  });
  EXPECT_EQ(count_lines(err, "[ibkr] failed to start order stream thread: "), 1u) << err;
  EXPECT_EQ(count_lines(err, "[ibkr] failed to start P&L stream thread: "), 1u) << err;
  EXPECT_EQ(count_lines(err, "exited"), 0u) << err;  // no child ran
  // The P&L subscription was released with its cancel.
  EXPECT_EQ(f.server.wait_for_request("93", 2s), (std::optional<Fields>{{"93", f.pnl_id}}));
  // The order-update stream is free again: it can be opened anew.
  auto client = f.broker->active_client();
  ASSERT_TRUE(client.has_value());
  bool reopened = false;
  for (int i = 0; i < 50 && !reopened; ++i) {
    reopened = (*client)->order_update_stream().has_value();
    if (!reopened) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(reopened);
}

}  // namespace
}  // namespace core::ibkr
