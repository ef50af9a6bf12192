/*
 * Tests collecting open orders and the order stream thread against a scripted fake TWS server.
 * `collect_open_orders` writes RequestAllOpenOrders ("16"), reads the scripted replies up to the
 * list's end, and merges them through an `OrderBook`. The bounded form,
 * `collect_open_orders_within`, goes through an `IbkrBroker` and fails once the list stays silent
 * for its bound. `StreamFixture` connects the client, opens its order-update stream, builds the
 * broker, and hands the stream, the broker, a channel sender and the shutdown flag to
 * `order_stream_thread`. Each test then reads the `StateEvent`s it sends.
 */
#include "core/ibkr/orders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "ibkr_support.h"
#include "testing/support/capture_stderr.h"

namespace core::ibkr {
namespace {

using namespace ibkr_test;
using fakes::frame;

// A server that answers RequestAllOpenOrders with `replies`.
fakes::Script snapshot_script(std::vector<Fields> replies) {
  // Every request "16" is answered with these frames in order. A script that leaves out
  // `open_order_end` gives a list that never ends.
  fakes::Script script = script_at(176);
  for (auto& r : replies) script.on_message["16"].push_back(frame(std::move(r)));
  return script;
}

// The copies of one order, in either order, yield a single entry. A status merges into its
// OpenOrder, and copies after the end are not read.
TEST(CollectOpenOrders, EachOrderOnceAtTheNewestVersionItsCopiesGive) {
  struct Case {
    const char* name;
    std::vector<Fields> replies;
    std::vector<std::string> ids;  // one per order returned
    std::vector<std::optional<double>> filled;
    std::vector<std::string> statuses;
  };
  // With no status for it, order 2 keeps no filled quantity (nullopt). "end first" returns
  // nothing, because the OpenOrder comes after the end. A status with no OpenOrder yields no
  // entry.
  const Case cases[] = {
      {"order first",
       {open_order({.order_id = "1", .status = "PreSubmitted"}), order_status("1", "Filled", 100, 0, 150),
        open_order_end()},
       {"1"},
       {100.0},
       {"FILLED"}},
      {"status first",
       {order_status("1", "Filled", 100, 0, 150), open_order({.order_id = "1", .status = "PreSubmitted"}),
        open_order_end()},
       {"1"},
       {100.0},
       {"FILLED"}},
      {"one entry per order",
       {open_order({.order_id = "1"}), order_status("1", "Submitted", 40, 60, 150), open_order({.order_id = "1"}),
        open_order({.order_id = "2"}), open_order_end()},
       {"1", "2"},
       {40.0, std::nullopt},
       {"WORKING", "WORKING"}},
      {"a status without its order", {order_status("3", "Submitted", 0, 1, 0), open_order_end()}, {}, {}, {}},
      {"end first", {open_order_end(), open_order({.order_id = "1"})}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::TwsServer server(snapshot_script(c.replies));
    auto client = connect_client(server);
    ASSERT_TRUE(client);
    // Each case gets a fresh book, so no case sees another's orders.
    OrderBook book;
    const auto orders = collect_open_orders(*client, book);
    ASSERT_TRUE(orders) << to_text(orders.error());
    ASSERT_EQ(orders->size(), c.ids.size());
    for (std::size_t k = 0; k < orders->size(); ++k) {
      EXPECT_EQ((*orders)[k].orderId, c.ids[k]) << k;
      EXPECT_EQ((*orders)[k].filledQuantity, c.filled[k]) << k;
      EXPECT_EQ((*orders)[k].status, c.statuses[k]) << k;
      EXPECT_EQ((*orders)[k].instrument, "AAPL");
    }
    // The request is checked after the collection, as the fields {"16", "1"}.
    auto request = server.wait_for_request("16", 1s);
    ASSERT_TRUE(request);
    EXPECT_EQ(*request, (Fields{"16", "1"}));
  }
}

// The status arrives before its OpenOrder, yet its fill (40), remaining (60) and average price
// (150.5) still merge in. The OpenOrder's action SSHORT is expected as SELL and STP LMT as
// STOP_LIMIT. PreSubmitted with a Submitted status is expected as WORKING, and the chain id as the
// order id.
TEST(CollectOpenOrders, FullRecordOfAnOpenOrderWithItsStatus) {
  fakes::TwsServer server(snapshot_script({order_status("42", "Submitted", 40, 60, 150.5),
                                           open_order({.order_id = "42",
                                                       .symbol = "MSFT",
                                                       .action = "SSHORT",
                                                       .quantity = 100,
                                                       .order_type = "STP LMT",
                                                       .limit_price = "150.25",
                                                       .time_in_force = "GTC",
                                                       .account = "DU123",
                                                       .status = "PreSubmitted"}),
                                           open_order_end()}));
  auto client = connect_client(server);
  ASSERT_TRUE(client);
  OrderBook book;
  const auto orders = collect_open_orders(*client, book);
  ASSERT_TRUE(orders) << to_text(orders.error());
  ASSERT_EQ(orders->size(), 1u);
  Order want;
  want.account = "DU123";
  want.orderId = "42";
  want.type = "STOP_LIMIT";
  want.instrument = "MSFT";
  want.status = "WORKING";
  want.side = "SELL";
  want.tif = "GTC";
  want.orderChainId = "42";
  want.quantity = 100;
  want.limitPrice = 150.25;
  want.averagePrice = 150.5;
  want.filledQuantity = 40;
  want.remainingQuantity = 60;
  want.timeInForce = "GTC";
  EXPECT_EQ((*orders)[0], want);
}

TEST(CollectOpenOrders, ASnapshotThatBreaksBeforeItsEndIsAFailureAndTakesNothing) {
  Fields cut = open_order({.order_id = "2"});
  // Cut to 20 fields, the frame can no longer be read as an OpenOrder.
  cut.resize(20);
  struct Case {
    const char* name;
    std::vector<fakes::Step> replies;
    int reconnects;  // -1: none, the client shuts down
    std::string error;  // after "Failed to fetch open orders: "
  };
  // An empty error means only the common prefix of the message is checked.
  const Case cases[] = {
      {"unreadable reply",
       {frame(open_order({.order_id = "1"})), frame(cut), frame(open_order({.order_id = "3"})), frame(open_order_end())},
       20,
       ""},
      {"lost connection, reconnected", {frame(open_order({.order_id = "1"})), fakes::close()}, 20, "ConnectionReset"},
      {"lost connection, given up", {frame(open_order({.order_id = "1"})), fakes::close()}, -1, "Shutdown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::Script script = script_at(176);
    script.on_message["16"] = c.replies;
    fakes::TwsServer server(script);
    twslink::Timing timing = quick_timing();
    timing.max_reconnect_attempts = c.reconnects;
    auto client = connect_client(server, timing);
    ASSERT_TRUE(client);
    OrderBook book;
    std::expected<std::vector<Order>, CoreError> orders;
    // The failure is also logged, so stderr is captured to check it is exactly one line.
    const std::string err = fakes::capture_stderr([&] { orders = collect_open_orders(*client, book); });
    ASSERT_FALSE(orders) << orders->size() << " orders";
    const std::string text = to_text(orders.error());
    EXPECT_TRUE(text.starts_with("config error: Failed to fetch open orders: " + c.error)) << text;
    EXPECT_TRUE(err.starts_with("[ibkr] failed to fetch open orders: " + c.error)) << err;
    // One newline means one log line per failed collection.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // Nothing of the broken snapshot went into the book: a status for order 1 finds no order.
    EXPECT_EQ(book.take(twslink::OrderStatusUpdate{.order_id = 1, .status = "Submitted"}), std::nullopt);
  }
}

// The server drops the socket and reconnecting is off. The loop waits up to 100 × 20 ms = 2 s for
// the client to notice the loss before the call is made.
TEST(CollectOpenOrders, AClientThatCannotWriteGivesTheFailureLine) {
  fakes::TwsServer server(snapshot_script({open_order_end()}));
  twslink::Timing timing = quick_timing();
  timing.max_reconnect_attempts = -1;
  auto client = connect_client(server, timing);
  ASSERT_TRUE(client);
  server.close_connection();
  for (int i = 0; i < 100 && client->is_connected(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(client->is_connected());
  OrderBook book;
  std::expected<std::vector<Order>, CoreError> orders;
  const std::string err = fakes::capture_stderr([&] { orders = collect_open_orders(*client, book); });
  ASSERT_FALSE(orders);
  EXPECT_EQ(to_text(orders.error()), "config error: Failed to fetch open orders: Shutdown");
  EXPECT_EQ(err, "[ibkr] failed to fetch open orders: Shutdown\n");
}

// Eight copies with seven 200 ms pauses take 1.4 s. That is longer than the 1 s bound, but no gap
// reaches it, so a bound on silence passes where a bound on total time would fail.
TEST(CollectOpenOrders, TheBoundedFormGivesUpOnlyOnceTheListIsSilent) {
  // Copies 200 ms apart for 1.4 s, under a silence bound of 1 s (room for a slow machine's
  // hiccups between two copies); then a list that never ends.
  std::vector<fakes::Step> slow;
  for (int k = 1; k <= 8; ++k) {
    if (k > 1) slow.push_back(fakes::pause(200ms));
    slow.push_back(frame(open_order({.order_id = std::to_string(k)})));
  }
  slow.push_back(frame(open_order_end()));
  // `answers_in_turn` answers the first request with `slow`. Later requests get this list with no
  // end, so the second, 300 ms call must time out.
  fakes::Script script = snapshot_script({open_order({.order_id = "1"})});  // no end
  script.answers_in_turn["16"] = {slow};
  fakes::TwsServer server(script);
  auto client = connect_client(server);
  ASSERT_TRUE(client);
  IbkrBroker broker(make_shutdown_flag(), client, "DU123");
  auto whole = collect_open_orders_within(broker, *client, 1s, /*by_call=*/true);
  ASSERT_TRUE(whole.has_value()) << to_text(whole.error());
  EXPECT_EQ(whole->size(), 8u);
  // A time-out, not the one order read so far; noted as a front-end call's drop.
  auto result = collect_open_orders_within(broker, *client, 300ms, /*by_call=*/true);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(to_text(result.error()), "config error: RequestAllOpenOrders timed out");
  // The timeout is noted on the broker with its text and `by_call` flag, and can be taken once.
  auto dropped = broker.take_drop();
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->text, "RequestAllOpenOrders timed out");
  EXPECT_TRUE(dropped->by_call);
}

// After a broken first snapshot, each later snapshot must list only order 9. That proves no
// leftover copy of the first reply leaked into it.
TEST(CollectOpenOrders, ASnapshotThatBrokeLeavesNothingForTheNext) {
  Fields cut = open_order({.order_id = "5"});
  cut.resize(20);
  struct Case {
    const char* name;
    std::vector<fakes::Step> first_reply;  // the rest of it comes after the first snapshot broke
    // Whether the connection is made again: a list still owing its end when its bound runs out
    // would leave the next snapshot answered by its rest.
    bool reconnects;
  };
  const Case cases[] = {
      {"timed out, its orders still coming",
       {frame(open_order({.order_id = "1"})), fakes::hold("rest"), frame(open_order({.order_id = "2"})),
        frame(order_status("2", "Submitted", 0, 100, 0)), frame(open_order_end())},
       true},
      {"an unreadable order",
       {frame(open_order({.order_id = "1"})), frame(cut), frame(open_order({.order_id = "2"})), frame(open_order_end())},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::Script script = snapshot_script({open_order({.order_id = "9"}), open_order_end()});
    // Only the first connection answers its first "16" with the case's reply. Any reconnection
    // uses the plain script, which lists order 9 and ends.
    fakes::Script first_connection = script;
    first_connection.answers_in_turn["16"] = {c.first_reply};
    fakes::TwsServer server(script);
    server.set_script(0, first_connection);
    auto client = connect_client(server);
    ASSERT_TRUE(client);
    // The notices are subscribed before the failing call, so the Lost and Restored notices it
    // causes cannot be missed.
    auto notices = client->connection_notices();
    ASSERT_TRUE(notices);
    IbkrBroker broker(make_shutdown_flag(), client, "DU123");
    std::expected<std::vector<Order>, CoreError> first;
    (void)fakes::capture_stderr([&] { first = collect_open_orders_within(broker, *client, 300ms); });
    ASSERT_FALSE(first.has_value());
    if (c.reconnects) {
      EXPECT_EQ(notices->receive_for(5s), twslink::ConnectionNotice::Lost);
      EXPECT_EQ(notices->receive_for(5s), twslink::ConnectionNotice::Restored);
    }
    EXPECT_EQ(server.connection_count(), c.reconnects ? 2 : 1);
    // The held rest of the first reply is released now. Had the timed-out list stayed on the same
    // connection, these copies would answer the next snapshot.
    server.open_gate("rest");
    // Two rounds show the second snapshot is also untouched by the first's leftovers.
    for (int later = 0; later < 2; ++later) {
      auto orders = collect_open_orders_within(broker, *client, 5s);
      ASSERT_TRUE(orders.has_value()) << to_text(orders.error());
      std::vector<std::string> ids;
      for (const auto& o : *orders) ids.push_back(*o.orderId);
      EXPECT_EQ(ids, std::vector<std::string>{"9"}) << later;
    }
  }
}

// ---- The order stream thread

struct StreamFixture {
  // The script has no replies for "16"; each test pushes frames itself with `server.send`.
  StreamFixture() : server(script_at(176)) {}

  // The update stream must be opened before the broker and thread exist; on failure the fixture
  // stops without a thread. `pause` becomes the broker's `order_stream_pause`.
  bool start(std::chrono::milliseconds pause = 20ms) {
    client = connect_client(server);
    if (!client) return false;
    auto updates = client->order_update_stream();
    if (!updates) {
      ADD_FAILURE() << updates.error().text();
      return false;
    }
    IbkrTiming timing;
    timing.order_stream_pause = pause;
    broker = std::make_shared<IbkrBroker>(flag, client, "DU123", timing);
    // The thread owns the only sender, so the receiver sees a disconnect once the thread has
    // ended.
    auto [sender, receiver] = quinvane::make_channel<StateEvent>();
    events = std::move(receiver);
    thread = std::thread([updates = std::move(*updates), b = broker, sender = std::move(sender), f = flag]() mutable {
      order_stream_thread(std::move(updates), std::move(b), std::move(sender), std::move(f));
    });
    return true;
  }

  // The flag is set before joining because the thread ends on the flag; a join without it could
  // wait forever.
  ~StreamFixture() {
    flag->store(true);
    if (thread.joinable()) thread.join();
  }

  fakes::TwsServer server;
  ShutdownFlag flag = make_shutdown_flag();
  std::shared_ptr<twslink::TwsClient> client;
  std::shared_ptr<IbkrBroker> broker;
  quinvane::Receiver<StateEvent> events;
  std::thread thread;
};

// Fails the test unless the event is an Orders event for `account` with exactly one order. Returns
// nullptr when there is no Orders event or the list is empty.
const Order* only_order(const std::optional<StateEvent>& event, const std::string& account) {
  const auto* orders = as<events::Orders>(event);
  if (orders == nullptr) {
    ADD_FAILURE() << "no Orders event";
    return nullptr;
  }
  EXPECT_EQ(orders->account_id, account);
  EXPECT_EQ(orders->orders.size(), 1u);
  return orders->orders.empty() ? nullptr : &orders->orders[0];
}

TEST(OrderStream, StatusesMergeIntoSeenOrdersAndNoticesGiveNothing) {
  StreamFixture f;
  std::string err = fakes::capture_stderr([&] {
    ASSERT_TRUE(f.start());
    ibkr_test::EventReader reader{f.events};

    // A status before its OpenOrder: nothing yet, but it is kept.
    f.server.send(order_status("5", "Submitted", 40, 60, 0));
    // A 200 ms silence shows the early status produced no event; the next event shows it was kept,
    // with its fill of 40.
    EXPECT_FALSE(reader.next(200ms));
    f.server.send(open_order({.order_id = "5", .status = "PreSubmitted"}));
    auto first = reader.next();
    const Order* working = only_order(first, "DU123");
    ASSERT_NE(working, nullptr);
    EXPECT_EQ(working->status, "WORKING");
    EXPECT_EQ(working->filledQuantity, 40.0);
    // The status's average price of 0 comes out as no average price.
    EXPECT_EQ(working->averagePrice, std::nullopt);

    // Notices, executions and commission reports: accepted, no event.
    f.server.send(error("-1", 2104, "Market data farm connection is OK"));
    f.server.send(error("5", 202, "Order Canceled - reason:"));
    // A commission report frame, which the stream accepts without an event.
    f.server.send({"59", "1", "0001f4e8.67890abc.01.01", "1.0", "USD", "", "", ""});
    EXPECT_FALSE(reader.next(200ms));

    // The current account is switched before the fill. The fill's event must still carry the
    // order's own account, DU123.
    f.broker->set_current_account("DU456");
    f.server.send(order_status("5", "Filled", 100, 0, 150.25));
    auto second = reader.next();
    const Order* filled = only_order(second, "DU123");  // the order's own account, not the current one
    ASSERT_NE(filled, nullptr);
    EXPECT_EQ(filled->status, "FILLED");
    EXPECT_EQ(filled->averagePrice, 150.25);
    EXPECT_EQ(filled->remainingQuantity, 0.0);
    EXPECT_EQ(filled->account, "DU123");

    // An unreadable OpenOrder is dropped; the stream goes on.
    Fields broken = open_order({.order_id = "6"});
    broken.resize(20);
    f.server.send(broken);
    // An OpenOrder with an empty account is reported under the current account, DU456 after the
    // switch. It arriving as the next event shows the broken frame before it was skipped.
    f.server.send(open_order({.order_id = "7", .account = ""}));
    auto third = reader.next();
    const Order* seventh = only_order(third, "DU456");  // an order that names no account: the current one's
    ASSERT_NE(seventh, nullptr);
    EXPECT_EQ(seventh->orderId, "7");

    // The flag ends the thread; its sender goes with it and the reader sees the disconnect.
    f.flag->store(true);
    EXPECT_TRUE(reader.wait_disconnected());
  });
  EXPECT_EQ(err, "[ibkr] order stream thread exited\n");
}

TEST(OrderStream, NoCopyTakesAnOrderBackToAnOlderVersion) {
  StreamFixture f;
  (void)fakes::capture_stderr([&] {
    ASSERT_TRUE(f.start());
    ibkr_test::EventReader reader{f.events};
    f.server.send(open_order({.order_id = "5"}));
    auto first = reader.next();
    const Order* working = only_order(first, "DU123");
    ASSERT_NE(working, nullptr);
    EXPECT_EQ(working->status, "WORKING");
    f.server.send(order_status("5", "Cancelled", 0, 100, 0));
    auto second = reader.next();
    const Order* cancelled = only_order(second, "DU123");
    ASSERT_NE(cancelled, nullptr);
    EXPECT_EQ(cancelled->status, "CANCELLED");

    // Late copies of the working order: nothing goes out.
    f.server.send(open_order({.order_id = "5", .status = "Submitted"}));
    f.server.send(order_status("5", "Submitted", 0, 100, 0));
    // A fill never goes back either.
    f.server.send(open_order({.order_id = "6"}));
    ASSERT_NE(only_order(reader.next(), "DU123"), nullptr);
    f.server.send(order_status("6", "Submitted", 50, 50, 150));
    auto third = reader.next();
    const Order* half = only_order(third, "DU123");
    ASSERT_NE(half, nullptr);
    EXPECT_EQ(half->orderId, "6");
    EXPECT_EQ(half->filledQuantity, 50.0);
    // A fill of 30 after 50 must be dropped. The next event being order 5's final copy shows it
    // was.
    f.server.send(order_status("6", "Submitted", 30, 70, 150));
    // The final copy of 5 is still taken; it is the next event, so nothing came in between.
    f.server.send(open_order({.order_id = "5", .status = "Cancelled"}));
    auto fourth = reader.next();
    const Order* again = only_order(fourth, "DU123");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->orderId, "5");
    EXPECT_EQ(again->status, "CANCELLED");
  });
}

// The pause is 30 s while the reader waits at most 10 s, so each event must go out as its update
// arrives, not after a pause.
TEST(OrderStream, AnUpdateIsTakenWhenItArrivesNotAfterAPause) {
  StreamFixture f;
  (void)fakes::capture_stderr([&] {
    // A pause far longer than the reader's patience: only a wait that ends with the data is in time.
    ASSERT_TRUE(f.start(30s));
    ibkr_test::EventReader reader{f.events};
    f.server.send(open_order({.order_id = "5"}));
    ASSERT_NE(only_order(reader.next(10s), "DU123"), nullptr);
    f.server.send(order_status("5", "Submitted", 10, 90, 150));
    auto event = reader.next(10s);
    const Order* update = only_order(event, "DU123");
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->filledQuantity, 10.0);
    // Ended by its next send, not by the flag it looks at only once per wait.
    f.events.close();
    f.server.send(open_order({.order_id = "6"}));
    f.thread.join();
  });
}

TEST(OrderStream, AGoneReceiverEndsTheThreadOnlyAtAnEvent) {
  StreamFixture f;
  std::string err = fakes::capture_stderr([&] {
    ASSERT_TRUE(f.start());
    f.events.close();
    f.server.send(error("-1", 2104, "farm OK"));
    // Neither the notice nor a status for an unseen order produces an event, so the closed
    // receiver is never tried and the thread keeps running.
    f.server.send(order_status("9", "Submitted", 0, 1, 0));  // unseen order: no event
    std::this_thread::sleep_for(200ms);
    // The running thread still holds its copy of the broker pointer, so the count stays above one.
    EXPECT_TRUE(f.broker.use_count() > 1);  // still running, holding its reference

    // An OpenOrder for 9 produces an event; its send to the closed receiver ends the thread.
    f.server.send(open_order({.order_id = "9"}));
    f.thread.join();
  });
  EXPECT_EQ(err, "[ibkr] order stream thread exited\n");
}

TEST(OrderStream, AClosedStreamKeepsTheThreadUntilTheFlag) {
  StreamFixture f;
  std::string err = fakes::capture_stderr([&] {
    ASSERT_TRUE(f.start());
    ibkr_test::EventReader reader{f.events};
    // The client shuts down: the stream closes, the thread keeps pausing.
    f.broker->take_client().reset();
    f.client.reset();
    // The closed stream alone neither sends an event nor ends the thread; only the flag does,
    // within 2 s.
    EXPECT_FALSE(reader.next(300ms));
    EXPECT_FALSE(reader.disconnected);
    f.flag->store(true);
    EXPECT_TRUE(reader.wait_disconnected(2s));
  });
  EXPECT_EQ(err, "[ibkr] order stream thread exited\n");
}

}  // namespace
}  // namespace core::ibkr
