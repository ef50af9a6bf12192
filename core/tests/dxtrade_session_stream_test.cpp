/*
 * Tests the connector URL, the WebSocket client and connect_stream against a scripted fake
 * platform that records every request and client frame. The WebSocket cases connect directly and
 * check handshake headers, redirects, TLS refusal, read time-outs, deadlines and stop tokens, the
 * close wait and the message-size limit. The connect_stream cases check the two read windows: the
 * first runs until an ACCOUNTS frame arrives or the window ends, and that frame opens a shorter
 * second window. Timing checks set the competing clocks far apart, so each bound can only be met
 * by the clock under test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/dxtrade/connect.h"
#include "core/dxtrade/websocket.h"
#include "testing/dxtrade_fake/fake_platform.h"

namespace core::dxtrade {
namespace {

using fakes::DxTradeFake;
using fakes::FrameKind;
using fakes::StreamStep;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Two distinct tracking ids, so the cases can tell which one the connect kept.
constexpr std::string_view kTrackA = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kTrackB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

std::string envelope(std::string_view type, std::string_view body) {
  return R"({"type":")" + std::string(type) + R"(","body":)" + std::string(body) + "}";
}

std::string accounts_frame() {
  return envelope("ACCOUNTS",
                  R"({"currentAccount":{"id":"A1","paperMoney":true},"availableAccounts":[{"id":"A1","paperMoney":true},{"id":"A2"}]})");
}

// The body is an array of one quote; to_string writes the bid with six decimals, so 0 becomes
// 0.000000.
std::string quote_frame(std::string_view symbol, double bid) {
  return envelope("QUOTE", R"([{"symbol":")" + std::string(symbol) + R"(","bid":)" + std::to_string(bid) + "}]");
}

// Short clocks: the same code, a tenth of the waiting.
SessionTiming short_timing() {
  // Only the windows, the initial read and the close wait are shortened; every other field keeps
  // its default.
  SessionTiming t;
  t.initial_read_timeout = 400ms;
  t.first_read_window = 1200ms;
  t.second_read_window = 300ms;
  t.ws_close_wait = 300ms;
  return t;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The https and http schemes become wss and ws, any path is kept before /client/connector, a ws or
// schemeless base is left as it is, and the fixed query follows; the host is the authority alone,
// port kept and path dropped.
TEST(DxTradeStreamUrl, UrlAndHostFromBaseUrl) {
  const std::string query =
      "?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript&X-Atmosphere-Transport=websocket"
      "&X-Atmosphere-TrackMessageSize=true&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true"
      "&sessionState=dx-new&guest-mode=false";
  struct Case {
    std::string base, url, host;
  };
  const std::vector<Case> cases = {
      {"https://trade.example", "wss://trade.example/client/connector" + query, "trade.example"},
      {"http://trade.example:8080", "ws://trade.example:8080/client/connector" + query, "trade.example:8080"},
      {"https://trade.example:8443/dx", "wss://trade.example:8443/dx/client/connector" + query, "trade.example:8443"},
      {"wss://already", "wss://already/client/connector" + query, "already"},
      {"trade.example/x", "trade.example/x/client/connector" + query, "trade.example"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stream_url(c.base), c.url) << c.base;
    EXPECT_EQ(host_of_base_url(c.base), c.host) << c.base;
  }
}

// Two handshakes, one with a cookie and one with an empty cookie, compared header by header.
TEST(DxTradeWebSocket, HandshakeSendsExactlyTheSessionHeaders) {
  DxTradeFake fake;
  fake.on_stream({StreamStep::close()});
  fake.on_stream({StreamStep::close()});
  const auto timing = short_timing();
  auto first = connect_stream(fake.base_url(), "JSESSIONID=abc; dx=1", timing);
  ASSERT_TRUE(first) << to_text(first.error());
  auto second = connect_stream(fake.base_url(), "", timing);
  ASSERT_TRUE(second) << to_text(second.error());

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  // The request target is the path and query that stream_url builds for the fake's own address.
  EXPECT_EQ("ws://127.0.0.1:" + std::to_string(fake.port()) + r.target, stream_url("ws://127.0.0.1:" + std::to_string(fake.port())));
  std::set<std::string> names;
  for (const auto& h : r.headers) names.insert(h.name);
  EXPECT_EQ(names, (std::set<std::string>{"Host", "Cookie", "Origin", "Connection", "Upgrade", "Sec-WebSocket-Version",
                                          "Sec-WebSocket-Key"}));
  // Seven headers in all, and seven distinct names above, so no header is sent twice.
  EXPECT_EQ(r.headers.size(), 7u);
  EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(fake.port()));
  EXPECT_EQ(r.header("Cookie"), "JSESSIONID=abc; dx=1");
  EXPECT_EQ(r.header("Origin"), fake.base_url());
  EXPECT_EQ(r.header("Connection"), "Upgrade");
  EXPECT_EQ(r.header("Upgrade"), "websocket");
  EXPECT_EQ(r.header("Sec-WebSocket-Version"), "13");
  // The empty Cookie is still sent; every handshake has a fresh key.
  EXPECT_EQ(requests[1].header("Cookie"), "");
  const auto key1 = r.header("Sec-WebSocket-Key").value();
  const auto key2 = requests[1].header("Sec-WebSocket-Key").value();
  // A key is 16 random bytes in base64, 24 characters ending in ==, as RFC 6455 requires.
  EXPECT_EQ(key1.size(), 24u);
  EXPECT_TRUE(key1.ends_with("=="));
  EXPECT_NE(key1, key2);
  // A Close right after the handshake still gives a connected state.
  EXPECT_EQ(first->state.connection_status, "Connected");
  EXPECT_EQ(first->tracking_id, "");
}

TEST(DxTradeWebSocket, BadHeaderValueFailsBeforeAnyTraffic) {
  DxTradeFake fake;
  // A CR LF pair and a DEL byte, each invalid in a header value.
  for (std::string cookie : {std::string("a=1\r\nX: y"), std::string("a=\x7f")}) {
    auto result = connect_stream(fake.base_url(), cookie, short_timing());
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().is<WebSocketError>());
    EXPECT_THAT(result.error().get_if<WebSocketError>()->message,
                ::testing::StartsWith("Failed to build WS request: invalid value of header Cookie"));
  }
  // A space in the authority fails while the request is being built.
  auto bad_url = connect_stream("http://127.0.0.1:1 2", "", short_timing());
  ASSERT_FALSE(bad_url);
  EXPECT_THAT(to_text(bad_url.error()), HasSubstr("Failed to build WS request:"));
  // Every failure came before any connection was opened.
  EXPECT_EQ(fake.http_connections(), 0);
}

TEST(DxTradeWebSocket, RefusedHandshakeAndUnsupportedScheme) {
  DxTradeFake fake;
  // An upgrade answered with anything but a switch fails the connect, with the status in the
  // error.
  fake.on("GET", "/client/connector", {.status = 401, .body = "no"});
  auto refused = connect_stream(fake.base_url(), "", short_timing());
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().is<WebSocketError>());
  EXPECT_THAT(to_text(refused.error()), HasSubstr("401"));

  auto ftp = connect_stream("ftp://127.0.0.1:" + std::to_string(fake.port()), "", short_timing());
  ASSERT_FALSE(ftp);
  EXPECT_THAT(to_text(ftp.error()), HasSubstr("scheme"));
  // The one request is the refused upgrade; the ftp base sent nothing.
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST(DxTradeWebSocket, RedirectsRecomputeHostAndKeepTheCookieOnItsOrigin) {
  DxTradeFake other;
  DxTradeFake fake;
  const std::string other_url = "ws://127.0.0.1:" + std::to_string(other.port());
  // A relative Location stays on the same fake, so both its query and the Cookie are kept.
  fake.on("GET", "/client/connector", {.status = 302, .headers = {{"Location", "/moved?x=1"}}});
  // An absolute Location to another port: the Host is recomputed from it, the Cookie is dropped,
  // and the Origin stays the first base URL.
  fake.on("GET", "/moved", {.status = 307, .headers = {{"Location", other_url + "/elsewhere"}}});
  other.on_stream({StreamStep::text(std::string(kTrackA)), StreamStep::close()});
  auto result = connect_stream(fake.base_url(), "s=1", short_timing());
  ASSERT_TRUE(result) << to_text(result.error());
  EXPECT_EQ(result->tracking_id, kTrackA);

  auto same = fake.requests_to("/moved");
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].target, "/moved?x=1");
  EXPECT_EQ(same[0].header("Cookie"), "s=1");
  auto moved = other.requests();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].target, "/elsewhere");
  EXPECT_EQ(moved[0].header("Host"), "127.0.0.1:" + std::to_string(other.port()));
  EXPECT_EQ(moved[0].header("Cookie"), std::nullopt);
  EXPECT_EQ(moved[0].header("Origin"), fake.base_url());

  // Three redirects are followed, a fourth is not.
  DxTradeFake loop;
  // It redirects to itself: the original request plus three followed redirects make four requests,
  // and the fourth answer ends the connect with too many redirects.
  loop.on("GET", "/client/connector", {.status = 302, .headers = {{"Location", "/client/connector"}}});
  auto looping = connect_stream(loop.base_url(), "", short_timing());
  ASSERT_FALSE(looping);
  EXPECT_THAT(to_text(looping.error()), HasSubstr("too many redirects"));
  EXPECT_EQ(loop.requests().size(), 4u);
}

TEST(DxTradeWebSocket, WssWithAnUntrustedCertificateIsRefusedBeforeTheUpgrade) {
  // The certificate is refused during the TLS handshake, so the fake sees no completed handshake
  // and no HTTP request.
  DxTradeFake fake(fakes::make_self_signed_identity("127.0.0.1"));
  auto result = connect_stream(fake.base_url(), "s=1", short_timing());
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().is<WebSocketError>());
  EXPECT_THAT(to_text(result.error()), HasSubstr("self-signed certificate"));
  EXPECT_EQ(fake.tls_handshakes_completed(), 0);
  EXPECT_TRUE(fake.requests().empty());
}

TEST(DxTradeWebSocket, ReadTimeoutLeavesTheStreamUsable) {
  DxTradeFake fake;
  fake.on_stream({StreamStep::pause(500ms), StreamStep::text("late"), StreamStep::ping("abc"),
                  StreamStep::binary("bin")});
  auto socket = WebSocket::connect({.url = "ws://127.0.0.1:" + std::to_string(fake.port()) + "/s",
                                    .host = "127.0.0.1:" + std::to_string(fake.port()),
                                    .cookie = "",
                                    .origin = fake.base_url()});
  ASSERT_TRUE(socket) << to_text(socket.error());
  // 100 ms reads against a 500 ms pause give four or five time-outs before the frame; at least
  // three are required to allow for a late start, and the loop gives up after 50.
  socket->set_read_timeout(100ms);
  int timeouts = 0;
  std::expected<WsMessage, WsReadError> m;
  do {
    m = socket->read();
    if (!m) {
      ASSERT_TRUE(m.error().timed_out) << m.error().description;
      EXPECT_EQ(m.error().description, "timed out");
      ++timeouts;
    }
  } while (!m && timeouts < 50);
  EXPECT_GE(timeouts, 3);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, WsFrameKind::Text);
  EXPECT_EQ(m->payload, "late");
  // Ping and Binary frames come back from read() as messages of their own.
  socket->set_read_timeout(2s);
  auto ping = socket->read();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->kind, WsFrameKind::Ping);
  EXPECT_EQ(ping->payload, "abc");
  auto bin = socket->read();
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->kind, WsFrameKind::Binary);
  EXPECT_EQ(bin->payload, "bin");
  ASSERT_TRUE(socket->send_text("hello"));
  ASSERT_TRUE(socket->send_pong("xyz"));
  ASSERT_TRUE(socket->send_close());
  ASSERT_TRUE(fake.wait_until(
      [&] {
        auto f = fake.client_frames();
        return !f.empty() && f.back().kind == FrameKind::Close;
      },
      2s));
  auto frames = fake.client_frames();
  // Pongs of the client's own (the automatic answer to the ping) may come first.
  std::vector<std::pair<FrameKind, std::string>> seen;
  for (const auto& f : frames) seen.emplace_back(f.kind, f.payload);
  // Contains rather than an exact sequence, since the automatic Pong may come before or between
  // these.
  EXPECT_THAT(seen, ::testing::Contains(std::pair{FrameKind::Text, std::string("hello")}));
  EXPECT_THAT(seen, ::testing::Contains(std::pair{FrameKind::Pong, std::string("xyz")}));
  EXPECT_EQ(seen.back().first, FrameKind::Close);
}

TEST(DxTradeWebSocket, ReadUntilEndsAtItsDeadlineAndTheLateFrameStaysForTheNextRead) {
  DxTradeFake fake;
  fake.on_stream({StreamStep::pause(2s), StreamStep::text("late")});
  auto socket = WebSocket::connect({.url = "ws://127.0.0.1:" + std::to_string(fake.port()) + "/s",
                                    .host = "127.0.0.1:" + std::to_string(fake.port()),
                                    .cookie = "",
                                    .origin = fake.base_url()});
  ASSERT_TRUE(socket) << to_text(socket.error());
  socket->set_read_timeout(10s);
  const auto start = Clock::now();
  // A 150 ms deadline set against a 10 s read timeout and a frame that arrives at 2 s.
  auto early = socket->read_until(start + 150ms);
  const double took = seconds_since(start);
  // Ended by its deadline: not by the frame, which comes at 2 s, nor by the 10 s read timeout.
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().timed_out);
  // 0.14 rather than 0.15 leaves room for clock granularity.
  EXPECT_GE(took, 0.14);
  // The read left pending gets the frame for the next reader.
  auto late = socket->read();
  ASSERT_TRUE(late) << late.error().description;
  EXPECT_EQ(late->kind, WsFrameKind::Text);
  EXPECT_EQ(late->payload, "late");
}

// A stop wakes a read that nothing else would end, asked for before the read
// or while it waits, and leaves the read pending: the frame that comes later
// is still there for the next read.
TEST(DxTradeWebSocket, AStopEndsAnIdleReadAndLeavesTheStreamUsable) {
  // Each round uses a fresh fake and socket; with before set the stop is requested first,
  // otherwise another thread requests it 0.2 s into the read.
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "stop asked for before the read" : "stop asked for during the read");
    DxTradeFake fake;
    // Unwoken, the read would end with this frame, not as a time-out.
    fake.on_stream({StreamStep::pause(5s), StreamStep::text("late")});
    auto socket = WebSocket::connect({.url = "ws://127.0.0.1:" + std::to_string(fake.port()) + "/s",
                                      .host = "127.0.0.1:" + std::to_string(fake.port()),
                                      .cookie = "",
                                      .origin = fake.base_url()});
    ASSERT_TRUE(socket) << to_text(socket.error());
    // Timeout and deadline both at 600 s leave the stop as the only thing that can end the read in
    // time.
    socket->set_read_timeout(600s);
    std::stop_source stop;
    if (before) stop.request_stop();
    std::thread stopper([&] {
      if (before) return;
      std::this_thread::sleep_for(200ms);
      stop.request_stop();
    });
    const auto start = Clock::now();
    auto woken = socket->read_until(start + 600s, stop.get_token());
    const double took = seconds_since(start);
    stopper.join();
    ASSERT_FALSE(woken);
    // A woken read fails as timed_out with receiving false.
    EXPECT_TRUE(woken.error().timed_out);
    EXPECT_FALSE(woken.error().receiving);
    if (!before) {
      // Only in the second round does the read last until the stop at 0.2 s; the bound keeps 10 ms
      // of slack.
      EXPECT_GE(took, 0.19);
    }
    // The frame scripted at 5 s still arrives on the same socket.
    auto late = socket->read();
    ASSERT_TRUE(late) << late.error().description;
    EXPECT_EQ(late->payload, "late");
  }
}

TEST(DxTradeWebSocket, OwnCloseWaitsOnlyBrieflyForAPeerThatNeverAnswers) {
  DxTradeFake fake;
  // A peer that never answers, so no Close comes back.
  fake.on_stream({StreamStep::deaf()});
  WsOptions options;
  options.close_wait = 300ms;
  options.write_timeout = 60s;  // far from the close wait, so the two cannot be taken for each other
  auto socket = WebSocket::connect({.url = "ws://127.0.0.1:" + std::to_string(fake.port()) + "/s",
                                    .host = "127.0.0.1",
                                    .cookie = "",
                                    .origin = fake.base_url()},
                                   options);
  ASSERT_TRUE(socket);
  ASSERT_TRUE(socket->send_text("last"));
  ASSERT_TRUE(fake.wait_until([&] { return !fake.client_frames().empty(); }, 2s));
  const auto start = Clock::now();
  (void)socket->send_close();
  const double took = seconds_since(start);
  // Above 0.25 s, so the 300 ms close wait was used; below 30 s, so the 60 s write timeout was
  // not.
  EXPECT_GT(took, 0.25);
  EXPECT_LT(took, 30.0);
  // After its own Close the socket's read fails, and not as a time-out.
  auto after = socket->read();
  ASSERT_FALSE(after);
  EXPECT_FALSE(after.error().timed_out);
}

TEST(DxTradeWebSocket, OversizedMessageEndsTheStream) {
  DxTradeFake fake;
  fake.on_stream({StreamStep::text(std::string(2000, 'x')), StreamStep::text("after")});
  WsOptions options;
  // A 1000-byte limit against a 2000-byte message.
  options.max_message_size = 1000;
  auto socket = WebSocket::connect({.url = "ws://127.0.0.1:" + std::to_string(fake.port()) + "/s",
                                    .host = "127.0.0.1",
                                    .cookie = "",
                                    .origin = fake.base_url()},
                                   options);
  ASSERT_TRUE(socket);
  socket->set_read_timeout(2s);
  auto m = socket->read();
  ASSERT_FALSE(m);
  EXPECT_FALSE(m.error().timed_out);
  EXPECT_THAT(m.error().description, HasSubstr("exceeded the locally configured limit"));
  // The stream is finished: the next scripted frame is never returned.
  auto next = socket->read();
  ASSERT_FALSE(next);
  EXPECT_FALSE(next.error().timed_out);
  // The default limit is 64 MiB.
  EXPECT_EQ(WsOptions{}.max_message_size, std::size_t{64} * 1024 * 1024);
}

TEST(DxTradeConnectStream, AccountsFrameOpensTheShortSecondWindow) {
  DxTradeFake fake;
  // The first window far longer than the second, so that the two cannot be taken for each other.
  auto timing = short_timing();
  // 30 s against 1 s, so the elapsed time shows which window ended the connect.
  timing.first_read_window = 30s;
  timing.second_read_window = 1s;
  // A quote and a second tracking id inside the second window, then after a pause
  // well past its end a steady flow, one frame per 100 ms.
  std::vector<StreamStep> script = {StreamStep::text(std::string(kTrackA)), StreamStep::pause(700ms),
                                    StreamStep::text(accounts_frame()),     StreamStep::pause(100ms),
                                    StreamStep::text(quote_frame("Q0", 0)), StreamStep::pause(100ms),
                                    StreamStep::text(std::string(kTrackB)), StreamStep::pause(3s)};
  // Starts at 2, so Q2 is the first quote after the long pause.
  for (int i = 2; i < 10; ++i) {
    script.push_back(StreamStep::pause(100ms));
    script.push_back(StreamStep::text(quote_frame("Q" + std::to_string(i), i)));
  }
  fake.on_stream(script);
  const auto start = Clock::now();
  auto result = connect_stream(fake.base_url(), "", timing);
  const double took = seconds_since(start);
  ASSERT_TRUE(result) << to_text(result.error());
  // 0.7 s to the accounts, then the 1 s second window, not the rest of the 30 s first one.
  EXPECT_GT(took, 1.65);
  EXPECT_LT(took, 15.0);
  EXPECT_EQ(result->state.connection_status, "Connected");
  ASSERT_TRUE(result->state.current_account);
  EXPECT_EQ(result->state.current_account->id, "A1");
  EXPECT_EQ(result->state.accounts.size(), 2u);
  // The tracking id held from the first window stays; the quote of the second window is
  // in, none of the flow after it.
  EXPECT_EQ(result->tracking_id, kTrackA);
  EXPECT_TRUE(result->state.quotes.contains("Q0"));
  EXPECT_FALSE(result->state.quotes.contains("Q2"));
}

TEST(DxTradeConnectStream, QuietPlatformAfterTheAccountsTakesOnlyTheSecondWindow) {
  DxTradeFake fake;
  // One frame and then silence: only the 0.3 s second window from short_timing can end the
  // connect.
  fake.on_stream({StreamStep::text(accounts_frame())});
  auto timing = short_timing();
  timing.first_read_window = 30s;
  // A 60 s read timeout, so a read that outlasted its window would show in the elapsed time.
  timing.initial_read_timeout = 60s;
  const auto start = Clock::now();
  auto result = connect_stream(fake.base_url(), "", timing);
  const double took = seconds_since(start);
  ASSERT_TRUE(result) << to_text(result.error());
  EXPECT_EQ(result->state.current_account->id, "A1");
  // The 0.3 s second window, not a 60 s read nor the rest of the 30 s first window.
  EXPECT_GT(took, 0.25);
  EXPECT_LT(took, 15.0);
}

TEST(DxTradeConnectStream, TrackingIdRulesOfTheTwoWindows) {
  struct Case {
    std::string name;
    std::vector<StreamStep> script;
    std::string want;
  };
  // The pieces of one frame are split on "|". In the first window a later id replaces an earlier
  // one; once the accounts have arrived, an id is taken only if none is held yet.
  const std::vector<Case> cases = {
      {"later id in the first window wins",
       {StreamStep::text(std::string(kTrackA)), StreamStep::text(std::string(kTrackB)),
        StreamStep::text(accounts_frame())},
       std::string(kTrackB)},
      {"id and accounts in one frame",
       {StreamStep::text(std::string(kTrackA) + "|120|" + accounts_frame())},
       std::string(kTrackA)},
      {"an id first seen in the second window is taken",
       {StreamStep::text(accounts_frame()), StreamStep::text(std::string(kTrackB))},
       std::string(kTrackB)},
      {"a second id in the second window is ignored",
       {StreamStep::text(std::string(kTrackA)), StreamStep::text(accounts_frame()),
        StreamStep::text(std::string(kTrackB))},
       std::string(kTrackA)},
  };
  for (const auto& c : cases) {
    DxTradeFake fake;
    fake.on_stream(c.script);
    auto result = connect_stream(fake.base_url(), "", short_timing());
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->tracking_id, c.want) << c.name;
    EXPECT_TRUE(result->state.current_account.has_value()) << c.name;
  }
}

TEST(DxTradeConnectStream, SilentPlatformEndsWithTheFirstWindowNotWithARead) {
  DxTradeFake fake;
  auto timing = short_timing();
  // A 0.5 s first window against a 60 s read timeout.
  timing.first_read_window = 500ms;
  timing.initial_read_timeout = 60s;
  const auto start = Clock::now();
  auto result = connect_stream(fake.base_url(), "", timing);
  const double took = seconds_since(start);
  ASSERT_TRUE(result);
  // The read inside the 0.5 s window ends with it, not after its own 60 s.
  EXPECT_GT(took, 0.45);
  EXPECT_LT(took, 30.0);
  // Nothing was read, so the state is a new one with only the connection status set.
  BrokerState want = BrokerState::make_new();
  want.connection_status = "Connected";
  EXPECT_EQ(result->state, want);
  EXPECT_EQ(result->tracking_id, "");
}

TEST(DxTradeConnectStream, SilentPlatformOnTheRealClock) {
  DxTradeFake fake;
  const auto start = Clock::now();
  // Default timing, so the test lasts at least the full first window.
  auto result = connect_stream(fake.base_url(), "", SessionTiming{});
  const double took = seconds_since(start);
  ASSERT_TRUE(result);
  // The 12 s first window lasts. That the window ends the read, not the read's
  // own 15 s, the short clocks above show with the two far apart.
  EXPECT_GT(took, 11.5);
  EXPECT_EQ(result->state.connection_status, "Connected");
}

}  // namespace
}  // namespace core::dxtrade
