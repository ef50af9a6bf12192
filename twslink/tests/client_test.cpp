// TwsClient against the fake server, with the router's threads running: connect, the send
// helpers, subscriptions and their cancel messages, reconnect and shutdown.
#include "twslink/client.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fake_tws/tws_server.h"
#include "twslink/server_versions.h"
#include "twslink/subscriptions/subscription.h"
#include "twslink/transport/message_router.h"

namespace twslink {
namespace {

using namespace std::chrono_literals;
using fakes::Fields;

// Drives a live TwsClient against the scripted fake TWS server and checks what reaches the socket
// and what callers get back. Each ClientTest owns one fake server, scripts its replies per
// connection index, and connects a client with id 3 using these timings, which shorten the read,
// handshake, connect and cleanup waits and the reconnect back-off so that losses and retries
// finish within seconds. The client's threads deliver asynchronously, so checks either block on
// the server's wait helpers, poll through eventually, or send a marker frame through sync so that
// everything written before it is already logged. Calls that could hang run inside within. Tests
// that need a write stuck on a full socket build their own server with small buffers and stop its
// reading.
Timing fast_timing() {
  Timing t;
  t.read_timeout = 100ms;
  t.handshake_timeout = 3s;
  t.connect_timeout = 1s;
  t.cleanup_timeout = 100ms;
  t.backoff_unit = 50ms;
  t.backoff_cap = 200ms;
  t.max_reconnect_attempts = 5;
  return t;
}

// Runs `body` on its own thread; a body still running after `limit` ends the test program
// (a hang would otherwise stall the whole test run).
template <class F>
void within(std::chrono::milliseconds limit, F body, const char* what) {
  // The body runs on a separate thread so the caller can stop waiting after the limit even if the
  // body never returns.
  auto done = std::async(std::launch::async, std::move(body));
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "watchdog: %s did not return within %lld ms\n", what, static_cast<long long>(limit.count()));
    // The future from std::async blocks in its destructor until the task finishes, so returning or
    // throwing here would hang anyway; _Exit ends the process without running destructors.
    std::_Exit(1);
  }
  // get() rethrows anything the body threw, including gtest's own failures, onto the calling
  // thread.
  done.get();
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 3s) {
  // Polls every 10 ms until the deadline; with the default 3 s limit that is about 300 checks.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the deadline, so a condition that turns true during the final sleep still
  // counts.
  return pred();
}

// Turns a stream result into one string for comparisons: "nothing" when no reply came, the error
// kind's debug name for an error, otherwise the reply's first field, its message id.
std::string what(const std::optional<Reply>& r) {
  if (!r) return "nothing";
  if (!*r) return std::string(debug_name(r->error().kind()));
  // at(0) throws if a reply has no fields, which fails the test instead of reading past the end.
  return (*r)->fields.at(0);
}

RequestMessage req(Fields f) { return RequestMessage(std::move(f)); }

// Hands each response through undecoded, so tests can look at its raw fields.
DecodeResult<ResponseMessage> pass_through(ResponseMessage& m, const DecodeContext&) { return m; }

// Position items until PositionEnd.
DecodeResult<std::string> position_decoder(ResponseMessage& m, const DecodeContext&) {
  switch (m.message_type()) {
    // Field 4 counts the id as field 0: in {"61", "3", "DU1", "265598", "AAPL"} it is "AAPL". A
    // missing field gives an empty string rather than an error.
    case IncomingMessageId::Position: return m.text_at(4).value_or("");
    // DecodeEnd makes the subscription report a normal end of stream, which the positions test
    // checks through stream_ended.
    case IncomingMessageId::PositionEnd: return DecodeEnd{};
    default: return unexpected_message_text(m.message_type());
  }
}

class ClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<TwsClient> connect(const Timing& t = fast_timing()) {
    // Client id 3 here is why every StartApi frame below is {"71", "2", "3", ""}.
    auto c = TwsClient::connect(server_.address(), 3, t);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
    // Returns null on failure so callers can ASSERT_TRUE on the pointer; the EXPECT has already
    // recorded the error text.
    return c ? *c : nullptr;
  }
  // dynamic_cast on a reference throws std::bad_cast if the bus is not a MessageRouter, so
  // router-only checks fail loudly.
  static MessageRouter& router(TwsClient& c) { return dynamic_cast<MessageRouter&>(*c.bus()); }
  // Client frames with message id `id` seen so far (all connections).
  int count(std::string_view id) const {
    // Counts over the whole received log, so frames from earlier connections count too.
    int n = 0;
    for (const auto& f : server_.received())
      if (!f.empty() && f[0] == id) ++n;
    return n;
  }
  // Waits until the server has read a marker frame, so that everything sent before it is in the log.
  void sync(TwsClient& c) {
    // The static counter gives each marker a unique text, even across tests, so an older marker in
    // the log can never satisfy the wait.
    static int marker = 0;
    const std::string text = std::to_string(++marker);
    // The marker goes through the same write path as the frames before it, so once the server has
    // read it, those frames are logged as well.
    ASSERT_TRUE(c.send_message(req({"49", text})).has_value());
    ASSERT_TRUE(eventually([&] {
      for (const auto& f : server_.received())
        if (f.size() == 2 && f[0] == "49" && f[1] == text) return true;
      return false;
    }));
  }

  fakes::TwsServer server_;
};

TEST_F(ClientTest, ConnectGivesIdsAndHandshakeValues) {
  fakes::Script s;
  // The prelude reply carries server version 176 and a connection time whose Windows-style zone
  // name the client maps to an IANA zone.
  s.on_prelude = fakes::handshake_reply(176, "20250131 09:30:00 China Standard Time");
  // Frame 9 hands out the next order id, 1000; frame 15 lists the managed accounts.
  s.on_start_api = {fakes::frame({"9", "1", "1000"}), fakes::frame({"15", "1", "DU1"})};
  server_.set_script(0, s);
  auto client = connect();
  ASSERT_TRUE(client);
  // Request ids are counted by the client from 9000, independent of the order ids TWS supplied.
  EXPECT_EQ(client->next_request_id(), 9000);
  EXPECT_EQ(client->next_request_id(), 9001);
  EXPECT_EQ(client->next_order_id(), 1000);
  EXPECT_EQ(client->next_order_id(), 1001);
  EXPECT_EQ(client->server_version(), 176);
  EXPECT_EQ(client->client_id(), 3);
  ASSERT_TRUE(client->time_zone().has_value());
  EXPECT_EQ(client->time_zone()->name, "Asia/Shanghai");
  // The connection time is read in the mapped zone, so 09:30 China Standard Time becomes an offset
  // of +08:00.
  EXPECT_EQ(client->connection_time()->to_text(), "2025-01-31T09:30:00+08:00");
  EXPECT_TRUE(client->is_connected());
}

TEST_F(ClientTest, WithoutNextValidIdOrderIdsStartAtZero) {
  fakes::Script s;
  s.on_start_api = {fakes::frame({"15", "1", "DU1"})};
  // The 100 notice frames come after the accounts and no frame 9 ever arrives; connect must still
  // return.
  for (int k = 0; k < 100; ++k) s.on_start_api.push_back(fakes::frame({"4", "2", "-1", "2104", "farm OK"}));
  server_.set_script(0, s);
  auto client = connect();
  ASSERT_TRUE(client);
  // With no next valid id from TWS, order ids start at 0.
  EXPECT_EQ(client->next_order_id(), 0);
}

TEST_F(ClientTest, ConnectFailures) {
  std::string address;
  {
    // The server is destroyed at the end of this scope, so its address has nobody listening and
    // the connect is refused.
    fakes::TwsServer gone;
    address = gone.address();
  }
  auto refused = TwsClient::connect(address, 1, fast_timing());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Connection refused");
}

TEST_F(ClientTest, ManagedAccountsKeepsTheNonEmptyPieces) {
  fakes::Script s;
  // The reply to request 17 contains empty pieces, from the doubled comma and the trailing comma.
  s.on_message["17"] = {fakes::frame({"15", "1", "DU1,,DU2,"})};
  server_.set_script(0, s);
  auto client = connect();
  ASSERT_TRUE(client);
  auto accounts = client->managed_accounts();
  ASSERT_TRUE(accounts.has_value()) << accounts.error().text();
  // Splitting "DU1,,DU2," on commas and dropping the empty pieces leaves exactly DU1 and DU2.
  EXPECT_EQ(*accounts, (std::vector<std::string>{"DU1", "DU2"}));
  EXPECT_EQ(server_.wait_for_request("17", 2s), (Fields{"17", "1"}));
}

TEST_F(ClientTest, ProfitAndLossCancelsOnceAndDeliversCancelledTwice) {
  auto client = connect();
  ASSERT_TRUE(client);
  const auto id = client->next_request_id();
  // The request id is also written into the frame itself, so the reply frame 94 below is routed by
  // 9000.
  auto stream = client->send_request(id, req({"92", std::to_string(id), "DU1", ""}));
  ASSERT_TRUE(stream.has_value());
  // The subscription keeps the bus so that it can later send its cancel message, here 93 with the
  // same id.
  Subscription<ResponseMessage> pnl(SubscriptionKind::ProfitAndLoss, std::move(*stream), client->bus(),
                                    client->server_version(), client->time_zone(), pass_through);
  EXPECT_EQ(pnl.request_id(), 9000);
  server_.send({"94", "9000", "1.5", "2.5", "3.5"});
  auto item = pnl.next();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->fields[0], "94");

  // The second cancel must not send a second cancel message; the count of 93 frames below proves
  // it.
  pnl.cancel();
  pnl.cancel();
  // One Cancelled from the bus, one through the stream's own sender.
  EXPECT_FALSE(pnl.try_next().has_value());
  EXPECT_EQ(pnl.error().value().text(), "Cancelled");
  EXPECT_FALSE(pnl.try_next().has_value());
  EXPECT_EQ(pnl.error().value().text(), "Cancelled");
  EXPECT_FALSE(pnl.try_next().has_value());
  EXPECT_FALSE(pnl.error().has_value());
  EXPECT_TRUE(pnl.cancelled());
  pnl.release();
  sync(*client);
  // sync flushes the write path first, so a stray second 93 would already be in the log before it
  // is counted.
  EXPECT_EQ(count("93"), 1);
  EXPECT_EQ(server_.wait_for_request("93", 1s), (Fields{"93", "9000"}));
  // After cancel and release, the router no longer holds a channel for 9000, so later replies for
  // it have no destination.
  EXPECT_FALSE(router(*client).has_request_channel(9000));
}

TEST_F(ClientTest, ReleasingWithoutCancelSendsTheCancelMessage) {
  auto client = connect();
  ASSERT_TRUE(client);
  {
    auto stream = client->send_request(9002, req({"92", "9002", "DU1", ""}));
    ASSERT_TRUE(stream.has_value());
    Subscription<ResponseMessage> pnl(SubscriptionKind::ProfitAndLoss, std::move(*stream), client->bus(),
                                      client->server_version(), client->time_zone(), pass_through);
    // The moved-from subscription must own nothing; otherwise two releases would send two 93
    // frames, which the count below rules out.
    Subscription<ResponseMessage> moved = std::move(pnl);  // released once, by the new owner
  }
  // Leaving the scope without calling cancel still sends exactly one cancel for 9002.
  EXPECT_EQ(server_.wait_for_request("93", 2s), (Fields{"93", "9002"}));
  // The cleanup thread forgets the channel.
  EXPECT_TRUE(eventually([&] { return !router(*client).has_request_channel(9002); }));
  sync(*client);
  EXPECT_EQ(count("93"), 1);
}

TEST_F(ClientTest, PositionsEndStillSendsCancelPositions) {
  fakes::Script s;
  // Frame 61 is answered by one position and then an end frame, 62, which the decoder turns into
  // DecodeEnd.
  s.on_message["61"] = {fakes::frame({"61", "3", "DU1", "265598", "AAPL"}), fakes::frame({"62", "1"})};
  server_.set_script(0, s);
  auto client = connect();
  ASSERT_TRUE(client);
  {
    // The positions list is a shared channel keyed by message kind, not by request id.
    auto stream = client->send_shared_request(OutgoingMessageId::RequestPositions,
                                              encode_bare_request(OutgoingMessageId::RequestPositions));
    ASSERT_TRUE(stream.has_value());
    Subscription<std::string> positions(SubscriptionKind::Positions, std::move(*stream), client->bus(),
                                        client->server_version(), client->time_zone(), position_decoder);
    EXPECT_EQ(positions.next(), "AAPL");
    EXPECT_EQ(positions.next(), std::nullopt);
    EXPECT_TRUE(positions.stream_ended());
    EXPECT_FALSE(positions.error().has_value());
  }
  // Even after the stream ended normally, destroying the subscription sends the cancel-positions
  // frame {"64", "1"}.
  EXPECT_EQ(server_.wait_for_request("64", 2s), (Fields{"64", "1"}));
}

TEST_F(ClientTest, KindsWithoutCancelMessageWriteNothing) {
  auto client = connect();
  ASSERT_TRUE(client);
  {
    // The open-orders kind has no cancel message, so cancel only marks the subscription as
    // cancelled.
    auto stream = client->send_shared_request(OutgoingMessageId::RequestAllOpenOrders, req({"16"}));
    ASSERT_TRUE(stream.has_value());
    Subscription<ResponseMessage> orders(SubscriptionKind::AllOpenOrders, std::move(*stream), client->bus(),
                                         client->server_version(), client->time_zone(), pass_through);
    orders.cancel();
    EXPECT_TRUE(orders.cancelled());
  }
  {
    // A cancel-order stream is keyed by order id 42 and sends nothing when it goes away.
    auto stream = client->bus()->open_order_stream(42, req({"4", "42"}));
    ASSERT_TRUE(stream.has_value());
    Subscription<ResponseMessage> cancel(SubscriptionKind::CancelOrder, std::move(*stream), client->bus(),
                                         client->server_version(), client->time_zone(), pass_through);
  }
  // A profit-and-loss kind without a request id cannot build its cancel message: nothing is sent.
  EXPECT_EQ(encode_cancel_pnl(std::nullopt).error().text(), "error occurred: Request ID required");
  EXPECT_EQ(encode_cancel_account_summary(std::nullopt).error().text(), "error occurred: Request ID required");
  {
    auto stream = client->send_shared_request(OutgoingMessageId::RequestManagedAccounts, req({"17", "1"}));
    ASSERT_TRUE(stream.has_value());
    // The kind says profit and loss, but the shared stream has no request id, so the cancel cannot
    // be encoded and nothing is written.
    Subscription<ResponseMessage> odd(SubscriptionKind::ProfitAndLoss, std::move(*stream), client->bus(),
                                      client->server_version(), client->time_zone(), pass_through);
  }
  sync(*client);
  std::vector<std::string> ids;
  for (const auto& f : server_.received()) ids.push_back(f.at(0));
  // Only the handshake's StartApi, the three requests and the sync marker, in that order: none of
  // the three subscriptions wrote a cancel frame.
  EXPECT_EQ(ids, (std::vector<std::string>{"71", "16", "4", "17", "49"}));
  EXPECT_EQ(encode_cancel_account_summary(9004).value().fields(), (Fields{"63", "1", "9004"}));
  EXPECT_EQ(encode_cancel_positions().fields(), (Fields{"64", "1"}));
}

TEST_F(ClientTest, OrderUpdateStreamCanBeReopenedAfterCleanup) {
  auto client = connect();
  ASSERT_TRUE(client);
  // The order update stream is exclusive: while it is held, a second open fails with
  // AlreadySubscribed.
  auto first = client->order_update_stream();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->try_next().has_value());
  EXPECT_EQ(client->order_update_stream().error().text(), "AlreadySubscribed");
  server_.send({"3", "42", "Submitted", "0", "100"});
  server_.send({"4", "2", "-1", "2104", "farm OK"});
  // Both frames, the order status and the notice with id -1, arrive on this stream, each in one
  // try_next.
  ASSERT_TRUE(eventually([&] { return first->try_next().has_value(); }));
  ASSERT_TRUE(eventually([&] { return first->try_next().has_value(); }));
  first->release();
  // Release alone does not free the slot; the router's cleanup thread does that later, hence the
  // polling.
  EXPECT_TRUE(eventually([&] { return client->order_update_stream().has_value(); }));
}

TEST_F(ClientTest, ReleasingTheLastReferenceWhileAStreamWaits) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto stream = client->send_request(client->next_request_id(), req({"62", "9000", "All", "NetLiquidation"}));
  ASSERT_TRUE(stream.has_value());
  std::optional<Reply> got;
  // The reader blocks in next, because TWS never answers request 62 here.
  std::thread reader([&] { got = stream->next(); });
  std::this_thread::sleep_for(100ms);
  // Resetting the last shared_ptr shuts the client down; the reset runs on within's thread so a
  // hang ends the program.
  within(5s, [&] { client.reset(); }, "releasing the client");
  reader.join();
  // The blocked next returns with a Shutdown error rather than staying blocked.
  EXPECT_EQ(what(got), "Shutdown");
}

TEST_F(ClientTest, SubscriptionOutlivingTheClientKeepsTheBusUntilReleased) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto stream = client->send_request(client->next_request_id(), req({"92", "9000", "DU1", ""}));
  ASSERT_TRUE(stream.has_value());
  std::optional<Subscription<ResponseMessage>> pnl;
  pnl.emplace(SubscriptionKind::ProfitAndLoss, std::move(*stream), client->bus(), client->server_version(),
              client->time_zone(), pass_through);
  // A weak_ptr lets the test see when the bus is destroyed without keeping it alive itself.
  std::weak_ptr<MessageBus> bus = client->bus();
  within(5s, [&] { client.reset(); }, "releasing the client before its subscription");
  // After the client is gone, the subscription's stream reports Shutdown.
  EXPECT_FALSE(pnl->next().has_value());
  EXPECT_EQ(pnl->error().value().text(), "Shutdown");
  // The router object stays for the subscription's cancel; releasing it lets go of the last copy.
  EXPECT_FALSE(bus.expired());
  // Destroying the subscription drops its copy of the bus; with no other copies left, the bus is
  // destroyed.
  pnl.reset();
  EXPECT_TRUE(bus.expired());
}

TEST_F(ClientTest, ReconnectResetsStreamsAndDropsLateReplies) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto request = client->send_request(9000, req({"62", "9000", "All", "NetLiquidation"}));
  auto shared = client->send_shared_request(OutgoingMessageId::RequestManagedAccounts, req({"17", "1"}));
  auto order = client->bus()->open_order_stream(42, req({"4", "42"}));
  ASSERT_TRUE(request && shared && order);
  // Dropping the connection ends every kind of open stream (request, order and shared) with
  // ConnectionReset.
  server_.close_connection();
  EXPECT_EQ(what(request->next_for(5s)), "ConnectionReset");
  EXPECT_EQ(what(order->next_for(1s)), "ConnectionReset");
  EXPECT_EQ(what(shared->next_for(1s)), "ConnectionReset");
  // Index 1 is the reconnect: the client makes a second connection without being asked.
  ASSERT_TRUE(server_.wait_for_connections(2, 2s));
  // The new handshake: prelude and StartApi on the second connection.
  EXPECT_EQ(server_.prelude(1).size(), 17u);
  EXPECT_EQ(server_.wait_for_request("71", 2s, 0, 1), (Fields{"71", "2", "3", ""}));
  EXPECT_TRUE(eventually([&] { return client->is_connected(); }));
  // Request channels do not survive a reconnect.
  EXPECT_FALSE(router(*client).has_request_channel(9000));
  // A late reply for the old id goes nowhere.
  server_.send({"63", "1", "9000", "DU1", "NetLiquidation", "100", "USD"});
  // With no channel for 9000, the late reply is dropped and the old stream times out empty.
  EXPECT_EQ(what(request->next_for(300ms)), "nothing");
  // The new connection works.
  auto again = client->send_request(9001, req({"62", "9001", "All", "NetLiquidation"}));
  ASSERT_TRUE(again.has_value());
  server_.send({"63", "1", "9001", "DU1", "NetLiquidation", "100", "USD"});
  EXPECT_EQ(what(again->next_for(3s)), "63");
}

TEST_F(ClientTest, AFrameStoppedHalfWayIsALostConnection) {
  Timing t = fast_timing();
  t.frame_timeout = 200ms;
  // frame_timeout is how long the client waits for a frame to finish once it has started arriving;
  // here 200 ms.
  auto client = connect(t);
  ASSERT_TRUE(client);
  auto request = client->send_request(9000, req({"62", "9000", "All", "NetLiquidation"}));
  ASSERT_TRUE(request.has_value());
  // The first connection holds its socket open with half a frame in it.
  const std::string bytes = length_prefixed(encode_fields({"63", "1", "9000", "DU1", "NetLiquidation", "100", "USD"}));
  // Only the first half of the reply is written and the socket stays open, so only the frame
  // timeout can detect the stall.
  server_.run({fakes::raw(bytes.substr(0, bytes.size() / 2))});
  EXPECT_EQ(what(request->next_for(std::chrono::minutes(1))), "ConnectionReset");
  ASSERT_TRUE(server_.wait_for_connections(2, std::chrono::minutes(1)));
  EXPECT_EQ(server_.wait_for_request("71", 3s, 0, 1), (Fields{"71", "2", "3", ""}));
  EXPECT_TRUE(eventually([&] { return client->is_connected(); }));
}

TEST_F(ClientTest, WritesDuringTheReconnectBackOffFail) {
  Timing t = fast_timing();
  // A two-minute back-off keeps the client disconnected for the rest of the test.
  t.backoff_unit = std::chrono::minutes(2);
  t.backoff_cap = std::chrono::minutes(5);
  auto client = connect(t);
  ASSERT_TRUE(client);
  server_.close_connection();
  ASSERT_TRUE(eventually([&] { return !client->is_connected(); }));
  // The old socket is gone: a frame written now reaches nobody, so the caller must learn it.
  auto sent = client->send_message(req({"49", "lost"}));
  // The write fails at once with ConnectionReset instead of being queued for the next connection.
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().text(), "ConnectionReset");
  auto opened = client->send_request(9005, req({"62", "9005", "All", "NetLiquidation"}));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text(), "ConnectionReset");
  // A send_request whose write failed leaves no channel registered for its id.
  EXPECT_FALSE(router(*client).has_request_channel(9005));
  // Shutdown must interrupt the back-off sleep instead of waiting it out.
  within(5s, [&] { client.reset(); }, "shutdown during the reconnect back-off");
}

TEST_F(ClientTest, NothingIsWrittenBeforeTheHandshakeOfAReconnect) {
  // The second connection answers the prelude only when the test says so.
  fakes::Script waiting;
  // An empty prelude reply leaves the second connection waiting in the handshake until the test
  // sends the reply itself.
  waiting.on_prelude = {};
  server_.set_script(1, waiting);
  auto client = connect();
  ASSERT_TRUE(client);
  server_.close_connection();
  // Once connection 1 has received the prelude, the client is inside the reconnect handshake.
  ASSERT_TRUE(eventually([&] { return !server_.prelude(1).empty(); }));
  // The router is inside the new handshake: other threads' frames must not reach the new socket.
  auto sent = client->send_message(req({"49", "during the handshake"}));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().text(), "ConnectionReset");
  auto opened = client->send_request(9005, req({"62", "9005", "All", "NetLiquidation"}));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text(), "ConnectionReset");
  EXPECT_FALSE(router(*client).has_request_channel(9005));
  // The test's own handshake reply, server version 176 and a time, lets the reconnect finish.
  server_.send({"176", "20250131 09:30:00 GMT Standard Time"});
  ASSERT_TRUE(server_.wait_for_request("71", 3s, 0, 1).has_value());
  ASSERT_TRUE(eventually([&] { return client->is_connected(); }));  // the handshake is done
  sync(*client);  // writes go through again
  const auto frames = server_.received(1);
  ASSERT_FALSE(frames.empty());
  // StartApi is the first frame on the new socket; the writes rejected during the handshake never
  // appear after it.
  EXPECT_EQ(frames.front(), (Fields{"71", "2", "3", ""}));
  for (const auto& f : frames) EXPECT_NE(f.at(0), "62");
  for (const auto& f : frames) EXPECT_NE(f, (Fields{"49", "during the handshake"}));
}

TEST_F(ClientTest, FailedHandshakeDuringReconnectIsOneMoreAttempt) {
  fakes::Script refusing;
  // A script that closes the connection on the prelude makes that reconnect attempt fail during
  // the handshake.
  refusing.on_prelude = {fakes::close()};
  server_.set_script(1, refusing);
  server_.set_script(2, refusing);
  auto client = connect();
  ASSERT_TRUE(client);
  auto request = client->send_request(9000, req({"62", "9000", "All", "NetLiquidation"}));
  ASSERT_TRUE(request.has_value());
  server_.close_connection();
  EXPECT_EQ(what(request->next_for(5s)), "ConnectionReset");
  // Four connections: the first one, which the test dropped, two whose scripts close on the
  // prelude, and a third reconnect that completes the handshake.
  EXPECT_EQ(server_.connection_count(), 4);
  EXPECT_TRUE(eventually([&] { return client->is_connected(); }));
}

TEST_F(ClientTest, AllAttemptsFailingEndsInShutdown) {
  fakes::Script refusing;
  refusing.on_prelude = {fakes::close()};
  // Every connection uses the refusing script except index 0, which gets the default good one.
  server_.set_default_script(refusing);
  fakes::Script good;
  server_.set_script(0, good);
  Timing t = fast_timing();
  t.max_reconnect_attempts = 3;
  auto client = connect(t);
  ASSERT_TRUE(client);
  auto request = client->send_request(9000, req({"62", "9000", "All", "NetLiquidation"}));
  ASSERT_TRUE(request.has_value());
  server_.close_connection();
  EXPECT_EQ(what(request->next_for(5s)), "Shutdown");
  // The initial connection plus one per allowed attempt; all three attempts are refused, so the
  // client gives up and streams end with Shutdown instead of ConnectionReset.
  EXPECT_EQ(server_.connection_count(), 1 + 3);
  EXPECT_FALSE(client->is_connected());
  // A client that has given up rejects new requests with Shutdown.
  EXPECT_EQ(client->send_request(9001, req({"62", "9001"})).error().text(), "Shutdown");
  within(3s, [&] { client.reset(); }, "releasing a shut-down client");
}

// The notices in the order they came, until the router let go of its end.
std::vector<ConnectionNotice> notices_until_closed(quinvane::Receiver<ConnectionNotice>& notices) {
  std::vector<ConnectionNotice> seen;
  while (auto notice = notices.receive_for(std::chrono::minutes(1))) seen.push_back(*notice);
  return seen;
}

TEST_F(ClientTest, ConnectionNoticesFollowLossRestoreAndTheEnd) {
  using enum ConnectionNotice;
  fakes::Script refusing;
  refusing.on_prelude = {fakes::close()};
  fakes::Script good;
  // Connection 1 refuses the reconnect's handshake, 2 takes it, 3 and later refuse.
  server_.set_default_script(refusing);
  server_.set_script(0, good);
  server_.set_script(2, good);
  Timing t = fast_timing();
  // Trace: the first loss goes to attempt 1, refused by index 1, then to attempt 2, accepted by
  // index 2, giving Restored. The second loss goes to indexes 3 and 4, both refused, and with two
  // attempts used up the client sends Ended.
  t.max_reconnect_attempts = 2;
  auto client = connect(t);
  ASSERT_TRUE(client);
  auto notices = client->connection_notices();
  ASSERT_TRUE(notices.has_value());
  // The notice receiver can be taken only once; a second call gets nothing.
  EXPECT_FALSE(client->connection_notices().has_value());  // one holder only
  server_.close_connection();
  EXPECT_EQ(notices->receive_for(std::chrono::minutes(1)), Lost);
  EXPECT_EQ(notices->receive_for(std::chrono::minutes(1)), Restored);
  // Restored may be sent before the count is visible to the test, hence the polling for the third
  // connection.
  ASSERT_TRUE(eventually([&] { return server_.connection_count() == 3; }));
  EXPECT_TRUE(client->is_connected());
  // The restored connection drops too, and every attempt after it is refused.
  server_.close_connection();
  EXPECT_EQ(notices->receive_for(std::chrono::minutes(1)), Lost);
  EXPECT_EQ(notices->receive_for(std::chrono::minutes(1)), Ended);
  EXPECT_FALSE(client->is_connected());
  within(3s, [&] { client.reset(); }, "releasing a shut-down client");
  // After Ended and the release, no further notice arrives and the channel closes.
  EXPECT_EQ(notices_until_closed(*notices), std::vector<ConnectionNotice>{});
}

TEST_F(ClientTest, TheHoldersOwnShutdownSendsNoNotice) {
  Timing t = fast_timing();
  // The long back-off keeps the client asleep between Lost and any further attempt, so only the
  // holder's reset can end it.
  t.backoff_unit = std::chrono::minutes(2);
  t.backoff_cap = std::chrono::minutes(5);
  auto client = connect(t);
  ASSERT_TRUE(client);
  auto notices = client->connection_notices();
  ASSERT_TRUE(notices.has_value());
  server_.close_connection();
  EXPECT_EQ(notices->receive_for(std::chrono::minutes(1)), ConnectionNotice::Lost);
  within(5s, [&] { client.reset(); }, "shutdown during the reconnect back-off");
  // The shutdown the holder caused sends no Ended notice; the receiver just closes.
  EXPECT_EQ(notices_until_closed(*notices), std::vector<ConnectionNotice>{});
}

TEST_F(ClientTest, ShutdownDuringALongBackOffReturnsAtOnce) {
  Timing t = fast_timing();
  t.backoff_unit = std::chrono::minutes(2);
  t.backoff_cap = std::chrono::minutes(5);
  auto client = connect(t);
  ASSERT_TRUE(client);
  auto request = client->send_request(9000, req({"62", "9000", "All", "NetLiquidation"}));
  ASSERT_TRUE(request.has_value());
  server_.close_connection();
  ASSERT_TRUE(eventually([&] { return !client->is_connected(); }));
  within(5s, [&] { client.reset(); }, "shutdown during the reconnect back-off");
  // A stream left over from the lost connection reports Shutdown once the client is released.
  EXPECT_EQ(what(request->next_for(1s)), "Shutdown");
  // Shutdown came during the back-off, so no reconnect was ever tried.
  EXPECT_EQ(server_.connection_count(), 1);
}

// A stream's opening as its write's outcome.
std::expected<void, ClientError> outcome(const std::expected<ResponseStream, ClientError>& opened) {
  // Only whether the open succeeded counts here; the stream itself is dropped.
  if (!opened) return std::unexpected(opened.error());
  return {};
}

// Resumes the fake's reading when it goes.
struct ResumeReading {
  fakes::TwsServer& server;
  // Runs even when an ASSERT returns early, so a write stuck on the fake can always finish.
  ~ResumeReading() { server.resume_reading(); }
};

// A client on a fake whose socket buffers, and the client's, are small; the test makes the fake
// stop reading.
std::shared_ptr<TwsClient> connect_with_small_buffers(fakes::TwsServer& server, Timing t = fast_timing()) {
  // 4096-byte buffers on the server and client sides fill fast, so a 256 KiB write stalls once the
  // fake stops reading.
  server.set_socket_buffers(4096);
  t.send_buffer_bytes = 4096;
  auto connected = TwsClient::connect(server.address(), 3, t);
  EXPECT_TRUE(connected.has_value()) << (connected ? "" : connected.error().text());
  return connected ? *connected : nullptr;
}

// TWS stops reading: a large request fills the socket's buffers (kept small on both sides) and
// waits in send. The holder's shutdown, which the disconnect does, ends it at once with Shutdown;
// a request waiting behind it fails too, writing nothing; the frame cut part-way is the last
// thing on the socket, and the client's threads end.
TEST_F(ClientTest, TheShutdownEndsAWriteBlockedOnATwsThatStoppedReading) {
  // 256 KiB is far beyond the two 4096-byte buffers, so the write cannot finish while the server
  // is not reading.
  const std::string large(256 * 1024, 'x');
  struct Case {
    const char* request;
    Fields fields;
    std::expected<void, ClientError> (*send)(TwsClient&, const RequestMessage&);
  };
  const Case cases[] = {
      {"a message", {"49", large},
       [](TwsClient& c, const RequestMessage& m) { return c.send_message(m); }},
      {"a request with its own stream", {"62", "9000", "All", large},
       [](TwsClient& c, const RequestMessage& m) { return outcome(c.send_request(9000, m)); }},
      {"a request on a shared list channel", {"61", large},
       [](TwsClient& c, const RequestMessage& m) {
         return outcome(c.send_shared_request(OutgoingMessageId::RequestPositions, m));
       }},
  };
  for (const auto& c : cases) {
    // Three kinds of send times two, alone or with a second write queued behind it: six runs, each
    // on a fresh server.
    for (const bool queued : {false, true}) {
      SCOPED_TRACE(std::string(c.request) + (queued ? ", a second request behind it" : ""));
      // A server of its own for each run, so each run starts with connection index 0 and a clean
      // log.
      fakes::TwsServer server;
      auto client = connect_with_small_buffers(server);
      ASSERT_TRUE(client);
      const RequestMessage blocked_message(c.fields);
      std::future<std::expected<void, ClientError>> blocked, behind;
      // Declared after the futures, so that whatever ends the test, reading resumes before they
      // wait for their writes.
      ResumeReading resume{server};
      server.stop_reading();
      blocked = std::async(std::launch::async, [&] { return c.send(*client, blocked_message); });
      // Waiting 300 ms without a result shows that the write is stuck in send.
      ASSERT_EQ(blocked.wait_for(300ms), std::future_status::timeout) << "the write did not block";
      if (queued) {
        // The second write has to wait behind the first one, so it does not finish within 100 ms
        // either.
        behind = std::async(std::launch::async, [&] { return client->send_message(req({"49", "behind"})); });
        ASSERT_EQ(behind.wait_for(100ms), std::future_status::timeout);
      }
      within(5s, [&] { client->bus()->shutdown_and_join(); }, "the shutdown with a write blocked");
      // Both outcomes are read before any assertion, so resume_reading below always runs first.
      const bool ended = blocked.wait_for(5s) == std::future_status::ready;
      const bool behind_ended = !queued || behind.wait_for(5s) == std::future_status::ready;
      server.resume_reading();  // lets a write the shutdown missed finish, so the test can end
      ASSERT_TRUE(ended) << "the blocked write outlived the shutdown";
      ASSERT_TRUE(behind_ended) << "the write behind it outlived the shutdown";
      auto result = blocked.get();
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text(), "Shutdown");
      if (queued) {
        auto second = behind.get();
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().text(), "Shutdown");
      }
      EXPECT_FALSE(client->is_connected());
      within(5s, [&] { client.reset(); }, "releasing the client");
      ASSERT_TRUE(server.wait_for_close(0, 5s));
      // The handshake's StartApi only: neither the cut frame nor the one behind it completed.
      EXPECT_EQ(server.received(0), (std::vector<Fields>{{"71", "2", "3", ""}}));
      // The frame the blocked write would have produced, to compare with the bytes the server got.
      const std::string frame = length_prefixed(encode_message(blocked_message));
      const std::string tail = server.unframed(0);
      EXPECT_FALSE(tail.empty());
      // A non-empty tail that is shorter than the frame and starts the frame shows that the write
      // was cut part-way, and that nothing followed it on the socket.
      EXPECT_LT(tail.size(), frame.size());
      EXPECT_TRUE(frame.starts_with(tail)) << "bytes after the cut frame";
      // Shutdown does not trigger a reconnect.
      EXPECT_EQ(server.connection_count(), 1);
    }
  }
}

// A list given up while a write waits for a TWS that stopped reading: the drop it costs ends
// the connection at once, the write with it, and nothing waits for TWS; the shutdown after it
// ends too.
TEST_F(ClientTest, AListGivenUpWhileAWriteWaitsForTwsDropsTheConnectionAtOnce) {
  fakes::TwsServer server;
  auto client = connect_with_small_buffers(server);
  ASSERT_TRUE(client);
  // The open-orders request is written before reading stops, which the wait for frame 16 confirms.
  auto open_orders = client->all_open_orders();  // TWS never answers it
  ASSERT_TRUE(open_orders.has_value());
  ASSERT_TRUE(server.wait_for_request("16", 3s).has_value());
  const RequestMessage large(Fields{"49", std::string(256 * 1024, 'x')});
  std::future<std::expected<void, ClientError>> blocked;
  std::future<bool> given_up;
  std::future<void> shut_down;
  ResumeReading resume{server};
  server.stop_reading();
  blocked = std::async(std::launch::async, [&] { return client->send_message(large); });
  ASSERT_EQ(blocked.wait_for(300ms), std::future_status::timeout) << "the write did not block";
  // Giving up the list costs the connection; it must return without TWS reading anything.
  given_up = std::async(std::launch::async, [&] { return open_orders->give_up(); });
  const bool give_up_ended = given_up.wait_for(5s) == std::future_status::ready;
  const bool write_ended = blocked.wait_for(5s) == std::future_status::ready;
  // The shutdown comes only after the drop, and must still return promptly.
  shut_down = std::async(std::launch::async, [&] { client->bus()->shutdown_and_join(); });
  const bool shutdown_ended = shut_down.wait_for(5s) == std::future_status::ready;
  server.resume_reading();
  ASSERT_TRUE(give_up_ended) << "the drop waited for TWS";
  ASSERT_TRUE(write_ended) << "the write outlived the drop";
  ASSERT_TRUE(shutdown_ended);
  // give_up reports true, and the blocked write failed along with the connection.
  EXPECT_TRUE(given_up.get());
  EXPECT_FALSE(blocked.get().has_value());
  client.reset();
  ASSERT_TRUE(server.wait_for_close(0, 5s));
  const std::string frame = length_prefixed(encode_message(large));
  const std::string tail = server.unframed(0);
  EXPECT_FALSE(tail.empty());
  // The server's leftover bytes are the start of the large frame: it was cut, and nothing was
  // written after it.
  EXPECT_TRUE(frame.starts_with(tail)) << "bytes after the cut frame";
}

// TWS stops half-way through a frame and stops reading while a write waits: the connection
// counts as lost, the write fails instead of holding the reconnect back, and the connection
// is made again.
TEST_F(ClientTest, AWriteWaitingOnAStalledConnectionEndsWithItsLoss) {
  fakes::TwsServer server;
  Timing t = fast_timing();
  // The 200 ms frame timeout detects the stalled half frame while the write is still stuck.
  t.frame_timeout = 200ms;
  auto client = connect_with_small_buffers(server, t);
  ASSERT_TRUE(client);
  const RequestMessage large(Fields{"49", std::string(256 * 1024, 'x')});
  std::future<std::expected<void, ClientError>> blocked;
  ResumeReading resume{server};
  server.stop_reading();
  blocked = std::async(std::launch::async, [&] { return client->send_message(large); });
  ASSERT_EQ(blocked.wait_for(300ms), std::future_status::timeout) << "the write did not block";
  const std::string half = length_prefixed(encode_fields({"63", "1", "9000", "DU1", "NetLiquidation", "100", "USD"}));
  // The half frame comes while the client's write is blocked; the loss must end that write rather
  // than wait for it.
  server.run({fakes::raw(half.substr(0, half.size() / 2))});
  const bool write_ended = blocked.wait_for(5s) == std::future_status::ready;
  // Reading must resume because the new connection's handshake needs the server to read it.
  server.resume_reading();  // the new connection's handshake needs it
  ASSERT_TRUE(write_ended) << "the write held the reconnect back";
  EXPECT_FALSE(blocked.get().has_value());
  ASSERT_TRUE(server.wait_for_connections(2, 5s));
  EXPECT_TRUE(eventually([&] { return client->is_connected(); }, 5s));
  // The tail on connection 0 is a prefix of the large frame, so the cut write left no stray bytes.
  EXPECT_TRUE(length_prefixed(encode_message(large)).starts_with(server.unframed(0)));
}

TEST(BackoffTest, FibonacciCappedSleeps) {
  Timing t;
  std::vector<long long> seconds;
  // With the default Timing, count() is in milliseconds; dividing by 1000 gives whole seconds for
  // attempts 1 to 10.
  for (int k = 1; k <= 10; ++k) seconds.push_back(reconnect_backoff(t, k).count() / 1000);
  // Each sleep is the sum of the two before it, from 1 s and 2 s, until the sequence reaches 34 s
  // and is capped at 30 s.
  EXPECT_EQ(seconds, (std::vector<long long>{1, 2, 3, 5, 8, 13, 21, 30, 30, 30}));
  // Even attempt 1000 gives exactly the 30000 ms cap.
  EXPECT_EQ(reconnect_backoff(t, 1000).count(), 30000);
}

}  // namespace
}  // namespace twslink
