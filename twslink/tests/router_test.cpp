// The router's routing table and its bus operations, driven step by step: the router is
// built over a real connection to the fake server but its threads are not started, so every
// routing and cleanup step happens on the test thread.
#include "twslink/transport/message_router.h"

#include <chrono>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "twslink/connection/server_connection.h"
#include "testing/fake_tws/tws_server.h"
#include "twslink/subscriptions/subscription.h"

namespace twslink {
namespace {

using namespace std::chrono_literals;
using fakes::Fields;

ResponseMessage msg(Fields f, std::int32_t server_version = 176) { return make_response(std::move(f), server_version); }

RequestMessage req(Fields f) { return RequestMessage(std::move(f)); }

Fields execution_data(std::string request_id, std::string order_id, std::string execution_id) {
  Fields f(16, "");
  f[0] = "11";
  f[1] = std::move(request_id);
  f[2] = std::move(order_id);
  f[14] = std::move(execution_id);
  return f;
}

// Everything queued in a stream right now.
std::vector<Reply> drain(ResponseStream& s) {
  std::vector<Reply> out;
  while (auto r = s.try_next()) out.push_back(std::move(*r));
  return out;
}

std::vector<std::string> kinds(const std::vector<Reply>& replies) {
  std::vector<std::string> out;
  for (const auto& r : replies) out.push_back(r ? r->fields.at(0) : std::string(debug_name(r.error().kind())));
  return out;
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Timing t;
    t.read_timeout = 100ms;
    t.handshake_timeout = 3s;
    auto c = ServerConnection::open(server_.address(), 1, t);
    ASSERT_TRUE(c.has_value()) << c.error().text();
    router_ = MessageRouter::create(std::move(*c));
  }
  void TearDown() override {
    if (router_) router_->shutdown_and_join();
  }

  // A stream on every channel that the routing table can reach.
  struct Open {
    std::map<std::int32_t, ResponseStream> requests;
    std::map<std::int32_t, ResponseStream> orders;
    std::map<OutgoingMessageId, ResponseStream> shared;
    std::optional<ResponseStream> order_update;
  };

  Open open_all(std::vector<std::int32_t> request_ids, std::vector<std::int32_t> order_ids, bool order_update) {
    Open o;
    for (auto id : request_ids) o.requests.emplace(id, router_->open_request_stream(id, req({"49", "1"})).value());
    for (auto id : order_ids) o.orders.emplace(id, router_->open_order_stream(id, req({"49", "1"})).value());
    for (const auto& entry : shared_channel_configuration())
      o.shared.emplace(entry.request, router_->open_shared_stream(entry.request, req({"49", "1"})).value());
    if (order_update) o.order_update.emplace(router_->open_order_update_stream().value());
    return o;
  }

  std::optional<CleanupSignal> drain_signal() { return router_->take_cleanup_signal(); }

  // Ends the reply of every list request still open (each opened channel with an end marker
  // waits for one), so that the next case's requests get the next replies.
  void end_open_lists() {
    for (const char* end : {"53", "62", "102"}) router_->route(msg({end, "1"}));
  }

  fakes::TwsServer server_;
  std::shared_ptr<MessageRouter> router_;
};

TEST(SharedChannelsTest, ConfigurationHasTwentyEntriesInOrder) {
  const auto& c = shared_channel_configuration();
  ASSERT_EQ(c.size(), 20u);
  EXPECT_EQ(c.front().request, OutgoingMessageId::RequestIds);
  EXPECT_EQ(c[5].request, OutgoingMessageId::RequestOpenOrders);
  EXPECT_EQ(c[6].request, OutgoingMessageId::RequestAllOpenOrders);
  EXPECT_EQ(c[7].request, OutgoingMessageId::RequestAutoOpenOrders);
  EXPECT_EQ(c.back().request, OutgoingMessageId::RequestWshEventData);
  int open_order_channels = 0;
  for (const auto& e : c)
    for (auto r : e.replies) open_order_channels += r == IncomingMessageId::OpenOrder;
  EXPECT_EQ(open_order_channels, 3);
}

TEST_F(RouterTest, RoutingTable) {
  using Out = OutgoingMessageId;
  struct Case {
    std::string name;
    std::vector<Fields> frames;
    std::vector<std::int32_t> request_ids;
    std::vector<std::int32_t> order_ids;
    // What each stream got, as the field 0 of each reply.
    std::map<std::int32_t, std::vector<std::string>> want_requests;
    std::map<std::int32_t, std::vector<std::string>> want_orders;
    std::map<Out, std::vector<std::string>> want_shared;
    std::vector<std::string> want_order_update;
  };
  const std::vector<Case> cases = {
      {"open order with its order channel", {{"5", "42", "265598", "AAPL"}}, {}, {42}, {}, {{42, {"5"}}}, {}, {"5"}},
      {"open order without order channel",
       {{"5", "43", "265598", "AAPL"}},
       {},
       {42},
       {},
       {{42, {}}},
       {{Out::RequestOpenOrders, {"5"}}, {Out::RequestAllOpenOrders, {"5"}}, {Out::RequestAutoOpenOrders, {"5"}}},
       {"5"}},
      {"order status with a bad order id", {{"3", "x", "Filled"}}, {}, {}, {}, {}, {}, {"3"}},
      {"open order end", {{"53", "1"}}, {}, {}, {}, {},
       {{Out::RequestOpenOrders, {"53"}}, {Out::RequestAllOpenOrders, {"53"}}, {Out::RequestAutoOpenOrders, {"53"}}},
       {}},
      {"execution then commission by request id",
       {execution_data("9003", "77", "E1"), {"59", "1", "E1", "1.25", "USD"}},
       {9003}, {}, {{9003, {"11", "59"}}}, {}, {}, {"11", "59"}},
      {"execution by order id first",
       {execution_data("9003", "77", "E2"), {"59", "1", "E2", "1.25", "USD"}},
       {9003}, {77}, {{9003, {}}}, {{77, {"11", "59"}}}, {}, {"11", "59"}},
      {"execution nobody waits for, commission unknown",
       {execution_data("9999", "88", "E3"), {"59", "1", "E3"}}, {}, {}, {}, {}, {}, {"11", "59"}},
      {"execution data end", {{"55", "1", "9003"}}, {9003}, {}, {{9003, {"55"}}}, {}, {}, {}},
      {"notice with request id -1", {{"4", "2", "-1", "2104", "Market data farm connection is OK"}}, {-1}, {-1},
       {{-1, {}}}, {{-1, {}}}, {}, {"4"}},
      {"notice by code", {{"4", "2", "9001", "2150", "x"}}, {9001}, {}, {{9001, {}}}, {}, {}, {"4"}},
      {"error for a request", {{"4", "2", "9001", "200", "No security definition"}}, {9001}, {},
       {{9001, {"4"}}}, {}, {}, {"4"}},
      {"error for an order id", {{"4", "2", "42", "201", "Order rejected"}}, {}, {42}, {}, {{42, {"4"}}}, {}, {"4"}},
      {"error with a bad id is a notice", {{"4", "2", "x", "200", "text"}}, {}, {}, {}, {}, {}, {"4"}},
      {"next valid id ignores the -1 channels", {{"9", "1", "17"}}, {-1}, {-1}, {{-1, {}}}, {{-1, {}}},
       {{Out::RequestIds, {"9"}}}, {}},
      {"managed accounts", {{"15", "1", "DU1"}}, {-1}, {}, {{-1, {}}}, {}, {{Out::RequestManagedAccounts, {"15"}}}, {}},
      {"positions", {{"61", "3", "DU1"}, {"62", "1"}}, {}, {}, {}, {},
       {{Out::RequestPositions, {"61", "62"}}}, {}},
      {"pnl for its request", {{"94", "9002", "1.5", "2.5", "3.5"}}, {9002}, {}, {{9002, {"94"}}}, {}, {}, {}},
      {"tick for an order-channel id", {{"1", "6", "42", "1", "150"}}, {}, {42}, {}, {{42, {"1"}}}, {}, {}},
      {"reply for an unknown id is dropped", {{"94", "5555", "1.5"}}, {9002}, {}, {{9002, {}}}, {}, {}, {}},
      {"unknown message type is dropped", {{"23", "1"}, {"word"}}, {}, {}, {}, {}, {}, {}},
      {"account value", {{"6", "2", "NetLiquidation", "100", "USD", "DU1"}}, {}, {}, {}, {},
       {{Out::RequestAccountData, {"6"}}}, {}},
  };
  for (const auto& c : cases) {
    auto o = open_all(c.request_ids, c.order_ids, true);
    for (const auto& f : c.frames) EXPECT_TRUE(router_->route(msg(f))) << c.name;
    for (auto& [id, s] : o.requests) {
      const auto want = c.want_requests.contains(id) ? c.want_requests.at(id) : std::vector<std::string>{};
      EXPECT_EQ(kinds(drain(s)), want) << c.name << ": request " << id;
    }
    for (auto& [id, s] : o.orders) {
      const auto want = c.want_orders.contains(id) ? c.want_orders.at(id) : std::vector<std::string>{};
      EXPECT_EQ(kinds(drain(s)), want) << c.name << ": order " << id;
    }
    for (auto& [type, s] : o.shared) {
      const auto want = c.want_shared.contains(type) ? c.want_shared.at(type) : std::vector<std::string>{};
      EXPECT_EQ(kinds(drain(s)), want) << c.name << ": shared " << debug_name(type);
    }
    EXPECT_EQ(kinds(drain(*o.order_update)), c.want_order_update) << c.name << ": order updates";
    // Release everything and let the cleanup step forget it before the next case.
    o.order_update->release();
    for (auto& [id, s] : o.requests) s.release();
    for (auto& [id, s] : o.orders) s.release();
    while (auto signal = drain_signal()) router_->handle_cleanup_signal(*signal);
    end_open_lists();
  }
}

// Below 131 (OrderStatus), 145 (OpenOrder) and 164 (ContractData) field 1 is the message
// version and the id comes one field later; a version "1" must not reach order 1.
TEST_F(RouterTest, IdsAreReadPastTheVersionFieldOfOlderServers) {
  struct Case {
    std::string name;
    std::int32_t server_version;
    Fields frame;
    std::string want;  // the one stream that gets it: "order N", "request N", "shared" or "none"
  };
  const std::vector<Case> cases = {
      {"order status at 130", 130, {"3", "1", "42", "Cancelled", "0", "100"}, "order 42"},
      {"order status at 131", 131, {"3", "42", "Cancelled", "0", "100"}, "order 42"},
      {"order status at 130 for an order without channel", 130, {"3", "1", "43", "Filled"}, "shared"},
      {"open order at 144", 144, {"5", "1", "42", "265598", "AAPL"}, "order 42"},
      {"open order at 145", 145, {"5", "42", "265598", "AAPL"}, "order 42"},
      {"open order at 144 for an order without channel", 144, {"5", "1", "43", "265598"}, "shared"},
      {"contract data at 163", 163, {"10", "8", "9000", "AAPL", "STK"}, "request 9000"},
      {"contract data at 164", 164, {"10", "9000", "AAPL", "STK"}, "request 9000"},
      {"contract data of message version 8 at 144", 144, {"10", "8", "9000", "AAPL"}, "request 9000"},
      // Message versions 1 and 2 carry no request id: nobody can be waiting for it.
      {"contract data of message version 2", 150, {"10", "2", "AAPL", "STK"}, "none"},
      {"contract data at 164 whose request id is 1", 164, {"10", "1", "AAPL"}, "request 1"},
  };
  for (const auto& c : cases) {
    std::map<std::string, ResponseStream> streams;
    for (std::int32_t id : {1, 8, 9000}) {
      streams.emplace("request " + std::to_string(id), router_->open_request_stream(id, req({"49", "1"})).value());
    }
    for (std::int32_t id : {1, 2, 6, 8, 42}) {
      streams.emplace("order " + std::to_string(id), router_->open_order_stream(id, req({"49", "1"})).value());
    }
    streams.emplace("shared", router_->open_shared_stream(OutgoingMessageId::RequestAllOpenOrders, req({"16", "1"})).value());
    EXPECT_TRUE(router_->route(msg(c.frame, c.server_version))) << c.name;
    for (auto& [name, stream] : streams) {
      const auto want = name == c.want ? std::vector<std::string>{c.frame[0]} : std::vector<std::string>{};
      EXPECT_EQ(kinds(drain(stream)), want) << c.name << ": " << name;
    }
    for (auto& [name, stream] : streams) stream.release();
    while (auto signal = drain_signal()) router_->handle_cleanup_signal(*signal);
    end_open_lists();
  }
}

// A shared channel that no request opened keeps nothing: a day of order traffic, notices and
// unrequested messages leaves every queue of the router empty. Once opened, a channel gets
// what is routed to it from then on.
TEST_F(RouterTest, SharedChannelsNobodyOpenedKeepNothing) {
  constexpr int kOrders = 4000;
  for (int order = 1; order <= kOrders; ++order) {
    const std::string id = std::to_string(order);
    EXPECT_TRUE(router_->route(msg({"5", id, "265598", "AAPL", "STK"})));
    for (const char* status : {"PreSubmitted", "Submitted", "Filled"}) {
      EXPECT_TRUE(router_->route(msg({"3", id, status, "0", "100"})));
    }
    EXPECT_TRUE(router_->route(msg(execution_data("-1", id, "E" + id))));
    EXPECT_TRUE(router_->route(msg({"59", "1", "E" + id, "1.25", "USD"})));
    if (order % 100 == 0) {
      EXPECT_TRUE(router_->route(msg({"53", "1"})));
      EXPECT_TRUE(router_->route(msg({"49", "1", "1700000000"})));
      EXPECT_TRUE(router_->route(msg({"14", "1", "7", "1", "bulletin", "NYSE"})));
      EXPECT_TRUE(router_->route(msg({"4", "2", "-1", "2104", "farm OK"})));
      EXPECT_TRUE(router_->route(msg({"6", "2", "NetLiquidation", "100", "USD", "DU1"})));
    }
  }
  for (const auto& entry : shared_channel_configuration()) {
    auto stream = router_->open_shared_stream(entry.request, req({"49", "1"})).value();
    EXPECT_EQ(kinds(drain(stream)), std::vector<std::string>{}) << debug_name(entry.request);
  }
  auto orders = router_->open_shared_stream(OutgoingMessageId::RequestAllOpenOrders, req({"16", "1"})).value();
  // The first list answers the request of the loop, whose reader is gone; the second is this one's.
  for (int reply = 0; reply < 2; ++reply) {
    router_->route(msg({"5", "7", "265598", "AAPL"}));
    router_->route(msg({"53", "1"}));
  }
  EXPECT_EQ(kinds(drain(orders)), (std::vector<std::string>{"5", "53"}));
}

TEST_F(RouterTest, ShutdownMarkerStopsRouting) {
  auto s = router_->open_request_stream(9000, req({"49", "1"})).value();
  EXPECT_FALSE(router_->route(msg({"-2"})));
  EXPECT_TRUE(router_->is_shutdown());
  EXPECT_EQ(kinds(drain(s)), std::vector<std::string>{"Shutdown"});
}

TEST_F(RouterTest, CancelLeavesOneCancelledAndForgetsTheId) {
  auto s = router_->open_request_stream(9000, req({"62", "1", "9000", "All", "NetLiquidation"})).value();
  ASSERT_TRUE(router_->has_request_channel(9000));
  ASSERT_TRUE(router_->cancel_request_stream(9000, req({"63", "1", "9000"})).has_value());
  EXPECT_FALSE(router_->has_request_channel(9000));
  EXPECT_EQ(kinds(drain(s)), std::vector<std::string>{"Cancelled"});
  ASSERT_TRUE(server_.wait_for_request("63", 2s).has_value());
  // A cancel for an id nobody registered still writes and succeeds.
  EXPECT_TRUE(router_->cancel_order_stream(1234, req({"4", "1234"})).has_value());
}

TEST_F(RouterTest, ReleaseSignalsAndCleanupForgets) {
  auto s = router_->open_request_stream(9000, req({"49", "1"})).value();
  s.release();
  s.release();  // idempotent
  auto signal = drain_signal();
  ASSERT_TRUE(signal.has_value());
  EXPECT_EQ(signal->kind, CleanupSignal::Kind::Request);
  EXPECT_EQ(signal->id, 9000);
  EXPECT_FALSE(drain_signal().has_value());  // one signal only
  router_->handle_cleanup_signal(*signal);
  EXPECT_FALSE(router_->has_request_channel(9000));

  auto shared = router_->open_shared_stream(OutgoingMessageId::RequestPositions, req({"61", "1"})).value();
  shared.release();
  EXPECT_FALSE(drain_signal().has_value());  // shared streams send none
}

TEST_F(RouterTest, StaleSignalLeavesTheNewerRegistration) {
  // The same order cancelled twice: two order streams under one id.
  auto first = router_->open_order_stream(7, req({"4", "7"})).value();
  auto second = router_->open_order_stream(7, req({"4", "7"})).value();
  first.release();
  router_->handle_cleanup_signal(drain_signal().value());
  ASSERT_TRUE(router_->has_order_channel(7));
  router_->route(msg({"3", "7", "Cancelled", "0", "100"}));
  EXPECT_EQ(kinds(drain(second)), std::vector<std::string>{"3"});
  second.release();
  router_->handle_cleanup_signal(drain_signal().value());
  EXPECT_FALSE(router_->has_order_channel(7));
}

TEST_F(RouterTest, FailedWriteRemovesItsRegistration) {
  auto refused = router_->open_request_stream(9000, req({"81", "9000", std::string("A\0B", 3)}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(ClientErrorKind::InvalidArgument));
  EXPECT_FALSE(router_->has_request_channel(9000));
  EXPECT_FALSE(router_->open_order_stream(5, req({"4", std::string("\0", 1)})).has_value());
  EXPECT_FALSE(router_->has_order_channel(5));
}

TEST_F(RouterTest, OrderUpdateStreamIsSingle) {
  auto first = router_->open_order_update_stream();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->try_next().has_value());  // empty: nothing at once
  auto again = router_->open_order_update_stream();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "AlreadySubscribed");
  first->release();
  // Until the cleanup step has run, the slot is still taken.
  EXPECT_FALSE(router_->open_order_update_stream().has_value());
  router_->handle_cleanup_signal(drain_signal().value());
  EXPECT_TRUE(router_->open_order_update_stream().has_value());
}

TEST_F(RouterTest, SharedChannelKeepsRepliesForTheNextReader) {
  // A channel whose replies have no end marker: the next reader gets what is queued.
  router_->route(msg({"6", "2", "NetLiquidation", "100", "USD", "DU1"}));
  {
    auto s = router_->open_shared_stream(OutgoingMessageId::RequestAccountData, req({"6", "2", "1", "DU1"})).value();
    EXPECT_EQ(kinds(drain(s)), std::vector<std::string>{});  // nothing was kept before a request opened it
    router_->route(msg({"6", "2", "BuyingPower", "100", "USD", "DU1"}));
  }
  auto later = router_->open_shared_stream(OutgoingMessageId::RequestAccountData, req({"6", "2", "1", "DU1"})).value();
  EXPECT_EQ(kinds(drain(later)), std::vector<std::string>{"6"});
}

// The position rows of a stream, by symbol (field 4), and its errors by kind.
std::vector<std::string> rows(ResponseStream& s) {
  std::vector<std::string> out;
  for (const auto& r : drain(s)) {
    if (!r) out.push_back(std::string(debug_name(r.error().kind())));
    else out.push_back(r->fields.size() > 4 ? r->fields[4] : "end");
  }
  return out;
}

TEST_F(RouterTest, EachListRequestGetsItsOwnReplyOnly) {
  using Out = OutgoingMessageId;
  auto position = [&](std::string symbol) { router_->route(msg({"61", "3", "DU1", "1", std::move(symbol)})); };
  auto end = [&] { router_->route(msg({"62", "1"})); };
  auto open = [&] { return router_->open_shared_stream(Out::RequestPositions, req({"61", "1"})).value(); };

  position("BEFORE");  // no request waits: goes nowhere
  auto first = open();
  position("A1");
  EXPECT_EQ(rows(first), std::vector<std::string>{"A1"});
  // The first reader gives up half-way; the second asks while the first reply goes on.
  first.release();
  auto second = open();
  position("A2");
  end();
  EXPECT_EQ(rows(second), std::vector<std::string>{});
  position("B1");
  position("B2");
  end();
  position("AFTER");  // a late row once every request has its list
  EXPECT_EQ(rows(second), (std::vector<std::string>{"B1", "B2", "end"}));

  // A request that could not be written gets no reply: the next list is the next request's.
  auto refused = router_->open_shared_stream(Out::RequestPositions, req({"61", std::string("\0", 1)}));
  ASSERT_FALSE(refused.has_value());
  auto third = open();
  position("C1");
  end();
  EXPECT_EQ(rows(third), (std::vector<std::string>{"C1", "end"}));

  // Shutdown ends a request still waiting for its list.
  auto waiting = open();
  router_->shutdown_and_join();
  EXPECT_EQ(rows(waiting), std::vector<std::string>{"Shutdown"});
}

TEST_F(RouterTest, ShutdownDeliversShutdownAndRefusesNewStreams) {
  auto request = router_->open_request_stream(9000, req({"49", "1"})).value();
  auto order = router_->open_order_stream(42, req({"49", "1"})).value();
  auto shared = router_->open_shared_stream(OutgoingMessageId::RequestManagedAccounts, req({"17", "1"})).value();
  router_->shutdown_and_join();
  router_->shutdown_and_join();  // idempotent
  EXPECT_EQ(kinds(drain(request)), std::vector<std::string>{"Shutdown"});
  EXPECT_EQ(kinds(drain(order)), std::vector<std::string>{"Shutdown"});
  EXPECT_EQ(kinds(drain(shared)), std::vector<std::string>{"Shutdown"});
  EXPECT_FALSE(router_->is_connected());
  // A stream opened now would wait for ever: refused instead.
  EXPECT_EQ(router_->open_request_stream(9001, req({"49", "1"})).error().text(), "Shutdown");
  EXPECT_EQ(router_->open_order_stream(43, req({"49", "1"})).error().text(), "Shutdown");
}

// With its reading thread: at the shutdown the order-update stream ends behind every frame the
// thread read, so that its reader takes them all and then knows that nothing more comes.
TEST(RouterThreads, AtTheShutdownTheOrderUpdateStreamEndsBehindEveryFrameRead) {
  fakes::TwsServer server;
  Timing t;
  t.read_timeout = 100ms;
  t.handshake_timeout = 3s;
  auto c = ServerConnection::open(server.address(), 1, t);
  ASSERT_TRUE(c.has_value()) << c.error().text();
  auto router = MessageRouter::start(std::move(*c));
  ASSERT_TRUE(router.has_value()) << router.error().text();
  auto updates = (*router)->open_order_update_stream();
  ASSERT_TRUE(updates.has_value());
  const std::uint64_t before = (*router)->frames_read();
  constexpr int kFrames = 200;
  for (int k = 1; k <= kFrames; ++k) server.send({"5", std::to_string(k)});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((*router)->frames_read() - before < kFrames && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ((*router)->frames_read() - before, static_cast<std::uint64_t>(kFrames));
  (*router)->shutdown_and_join();
  for (int k = 1; k <= kFrames; ++k) {
    auto reply = updates->receive_for(0ms);
    ASSERT_TRUE(reply.has_value() && reply->has_value()) << k;
    EXPECT_EQ((*reply)->fields.at(1), std::to_string(k));
  }
  auto end = updates->receive_for(1s);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error(), RecvError::Disconnected);
}

}  // namespace
}  // namespace twslink
