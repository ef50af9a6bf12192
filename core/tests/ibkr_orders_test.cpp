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
  fakes::Script script = script_at(176);
  for (auto& r : replies) script.on_message["16"].push_back(frame(std::move(r)));
  return script;
}

TEST(CollectOpenOrders, AStatusMergesOnlyIntoLaterOpenOrders) {
  struct Case {
    const char* name;
    std::vector<Fields> replies;
    std::vector<std::optional<double>> filled;  // one per order returned
    std::vector<std::string> statuses;
  };
  const Case cases[] = {
      {"order first",
       {open_order({.order_id = "1", .status = "PreSubmitted"}), order_status("1", "Filled", 100, 0, 150),
        open_order_end()},
       {std::nullopt},
       {"PENDING"}},
      {"status first",
       {order_status("1", "Filled", 100, 0, 150), open_order({.order_id = "1", .status = "PreSubmitted"}),
        open_order_end()},
       {100.0},
       {"FILLED"}},
      {"no de-duplication",
       {open_order({.order_id = "1"}), order_status("1", "Submitted", 40, 60, 150), open_order({.order_id = "1"}),
        open_order({.order_id = "2"}), open_order_end()},
       {std::nullopt, 40.0, std::nullopt},
       {"WORKING", "WORKING", "WORKING"}},
      {"end first", {open_order_end(), open_order({.order_id = "1"})}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::TwsServer server(snapshot_script(c.replies));
    auto client = connect_client(server);
    ASSERT_TRUE(client);
    const std::vector<Order> orders = collect_open_orders(*client);
    ASSERT_EQ(orders.size(), c.filled.size());
    for (std::size_t k = 0; k < orders.size(); ++k) {
      EXPECT_EQ(orders[k].filledQuantity, c.filled[k]) << k;
      EXPECT_EQ(orders[k].status, c.statuses[k]) << k;
      EXPECT_EQ(orders[k].instrument, "AAPL");
    }
    auto request = server.wait_for_request("16", 1s);
    ASSERT_TRUE(request);
    EXPECT_EQ(*request, (Fields{"16", "1"}));
  }
}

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
  const std::vector<Order> orders = collect_open_orders(*client);
  ASSERT_EQ(orders.size(), 1u);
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
  EXPECT_EQ(orders[0], want);
}

TEST(CollectOpenOrders, AnUnreadableReplyOrALostClientEndsWithWhatItHas) {
  {
    Fields cut = open_order({.order_id = "2"});
    cut.resize(20);
    fakes::TwsServer server(snapshot_script({open_order({.order_id = "1"}), cut, open_order({.order_id = "3"}),
                                             open_order_end()}));
    auto client = connect_client(server);
    ASSERT_TRUE(client);
    const auto orders = collect_open_orders(*client);
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0].orderId, "1");
  }
  {
    fakes::TwsServer server(snapshot_script({open_order({.order_id = "1"}), open_order({.order_id = "2"})}));
    twslink::Timing timing = quick_timing();
    timing.max_reconnect_attempts = -1;
    auto client = connect_client(server, timing);
    ASSERT_TRUE(client);
    std::thread closer([&] {
      if (server.wait_for_request("16", 2s)) {
        std::this_thread::sleep_for(150ms);
        server.close_connection();
      }
    });
    const auto orders = collect_open_orders(*client);
    closer.join();
    ASSERT_EQ(orders.size(), 2u);
    // The shut-down client cannot write: the failure line and an empty list.
    std::vector<Order> after;
    const std::string err = fakes::capture_stderr([&] { after = collect_open_orders(*client); });
    EXPECT_TRUE(after.empty());
    EXPECT_TRUE(err.starts_with("[ibkr] failed to fetch open orders: ")) << err;
    EXPECT_TRUE(err.ends_with("\n")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

TEST(CollectOpenOrders, TheBoundedFormGivesUpAtItsDeadline) {
  fakes::TwsServer server(snapshot_script({open_order({.order_id = "1"})}));  // no end
  auto client = connect_client(server);
  ASSERT_TRUE(client);
  // A time-out, not the one order read so far.
  auto result = collect_open_orders_until(*client, std::chrono::steady_clock::now() + 300ms);
  EXPECT_FALSE(result.has_value());
}

// ---- The order stream thread

struct StreamFixture {
  StreamFixture() : server(script_at(176)) {}

  bool start() {
    client = connect_client(server);
    if (!client) return false;
    auto updates = client->order_update_stream();
    if (!updates) {
      ADD_FAILURE() << updates.error().text();
      return false;
    }
    IbkrTiming timing;
    timing.order_stream_pause = 20ms;
    broker = std::make_shared<IbkrBroker>(flag, client, "DU123", timing);
    auto [sender, receiver] = quinvane::make_channel<StateEvent>();
    events = std::move(receiver);
    thread = std::thread([updates = std::move(*updates), b = broker, sender = std::move(sender), f = flag]() mutable {
      order_stream_thread(std::move(updates), std::move(b), std::move(sender), std::move(f));
    });
    return true;
  }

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
    EXPECT_FALSE(reader.next(200ms));
    f.server.send(open_order({.order_id = "5", .status = "PreSubmitted"}));
    auto first = reader.next();
    const Order* working = only_order(first, "DU123");
    ASSERT_NE(working, nullptr);
    EXPECT_EQ(working->status, "WORKING");
    EXPECT_EQ(working->filledQuantity, 40.0);
    EXPECT_EQ(working->averagePrice, std::nullopt);

    // Notices, executions and commission reports: accepted, no event.
    f.server.send(error("-1", 2104, "Market data farm connection is OK"));
    f.server.send(error("5", 202, "Order Canceled - reason:"));
    f.server.send({"59", "1", "0001f4e8.67890abc.01.01", "1.0", "USD", "", "", ""});
    EXPECT_FALSE(reader.next(200ms));

    f.broker->set_current_account("DU456");
    f.server.send(order_status("5", "Filled", 100, 0, 150.25));
    auto second = reader.next();
    const Order* filled = only_order(second, "DU456");  // the account current when handled
    ASSERT_NE(filled, nullptr);
    EXPECT_EQ(filled->status, "FILLED");
    EXPECT_EQ(filled->averagePrice, 150.25);
    EXPECT_EQ(filled->remainingQuantity, 0.0);
    EXPECT_EQ(filled->account, "DU123");  // the order's own account stays

    // An unreadable OpenOrder is dropped; the stream goes on.
    Fields broken = open_order({.order_id = "6"});
    broken.resize(20);
    f.server.send(broken);
    f.server.send(open_order({.order_id = "7"}));
    auto third = reader.next();
    const Order* seventh = only_order(third, "DU456");
    ASSERT_NE(seventh, nullptr);
    EXPECT_EQ(seventh->orderId, "7");

    f.flag->store(true);
    EXPECT_TRUE(reader.wait_disconnected());
  });
  EXPECT_EQ(err, "[ibkr] order stream thread exited\n");
}

TEST(OrderStream, AGoneReceiverEndsTheThreadOnlyAtAnEvent) {
  StreamFixture f;
  std::string err = fakes::capture_stderr([&] {
    ASSERT_TRUE(f.start());
    f.events.close();
    f.server.send(error("-1", 2104, "farm OK"));
    f.server.send(order_status("9", "Submitted", 0, 1, 0));  // unseen order: no event
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(f.broker.use_count() > 1);  // still running, holding its reference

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
    EXPECT_FALSE(reader.next(300ms));
    EXPECT_FALSE(reader.disconnected);
    f.flag->store(true);
    EXPECT_TRUE(reader.wait_disconnected(2s));
  });
  EXPECT_EQ(err, "[ibkr] order stream thread exited\n");
}

}  // namespace
}  // namespace core::ibkr
