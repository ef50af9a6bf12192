/*
 * Tests `ServerConnection` and its helpers against a fake TWS server (`fakes::TwsServer`). The
 * helpers under test are host/port splitting, lossy UTF-8 decoding and connection-time parsing.
 * `ConnectionTest` gives each test a fresh server, whose scripts are keyed by the index of the
 * accepted connection. `ServerConnection::open` connects, sends the prelude, reads the version
 * reply, sends StartApi and gathers metadata from the frames that follow. The tests cover each
 * time limit on those steps, the frame length and field-count limits, refusal of bad outgoing
 * fields, and how `stop_reads` makes later reads and writes fail. Frames pushed after the
 * handshake go through `server_.run`, sometimes from a second thread while the test blocks in
 * `read_frame`.
 */
#include "twslink/connection/server_connection.h"

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "twslink/connection/connection_time.h"
#include "twslink/connection/socket.h"
#include "twslink/connection/utf8.h"
#include "testing/fake_tws/tws_server.h"

namespace twslink {
namespace {

using namespace std::chrono_literals;
using fakes::Fields;

// Keeps the default timings except three: a 100 ms read timeout turns each quiet read into a quick
// WouldBlock, and the 3 s handshake and 2 s connect limits bound how long a failing test can hang.
Timing fast_timing() {
  Timing t;
  t.read_timeout = 100ms;
  t.handshake_timeout = 3s;
  t.connect_timeout = 2s;
  return t;
}

// Encodes n as a four-byte big-endian length prefix, most significant byte first: be32(5) gives 00
// 00 00 05, and be32(0xFFFFFFF0) gives FF FF FF F0.
std::string be32(std::uint32_t n) {
  std::string s(4, '\0');
  s[0] = static_cast<char>(n >> 24);
  s[1] = static_cast<char>(n >> 16);
  s[2] = static_cast<char>(n >> 8);
  s[3] = static_cast<char>(n);
  return s;
}

// Reads frames until one arrives (quiet periods are skipped), at most `limit`.
std::expected<ResponseMessage, ClientError> next_frame(ServerConnection& c, std::chrono::milliseconds limit = 3s) {
  // The deadline is checked only after a read returns, so the loop can overrun the limit by up to
  // one read timeout. Any frame, or any error other than WouldBlock, is returned at once.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto f = c.read_frame();
    if (f || io_kind(f.error()) != IoErrorKind::WouldBlock || std::chrono::steady_clock::now() > deadline) return f;
  }
}

// Splitting at the last colon lets a bracketed IPv6 host keep its own colons, and the brackets are
// removed. A missing colon is an address error, while an empty, non-numeric or out-of-range port
// such as 70000 is a port error.
TEST(HostPortTest, SplitsAtTheLastColon) {
  EXPECT_EQ(split_host_port("127.0.0.1:4002")->host, "127.0.0.1");
  EXPECT_EQ(split_host_port("127.0.0.1:4002")->port, "4002");
  EXPECT_EQ(split_host_port("[::1]:4002")->host, "::1");
  EXPECT_EQ(split_host_port("localhost:7497")->host, "localhost");
  EXPECT_EQ(split_host_port("").error().text(), "invalid socket address");
  EXPECT_EQ(split_host_port("host").error().text(), "invalid socket address");
  EXPECT_EQ(split_host_port("host:x").error().text(), "invalid port value");
  EXPECT_EQ(split_host_port("host:70000").error().text(), "invalid port value");
  EXPECT_EQ(split_host_port("host:").error().text(), "invalid port value");
}

TEST(Utf8LossyTest, OneReplacementPerInvalidSequence) {
  // The UTF-8 encoding of U+FFFD, the replacement character.
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"\xE4\xB8\xAD\xE5\x9B\xBD", "\xE4\xB8\xAD\xE5\x9B\xBD"},  // valid CJK
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC3", r},                                   // truncated 2-byte
      {"\xE4\xB8", r},                               // truncated 3-byte: one replacement
      {"\xE4\xB8" "x", r + "x"},
      {"\xF0\x9F\x98", r},                           // truncated 4-byte
      {"\xC0\xAF", r + r},                           // overlong: two invalid bytes
      {"\xED\xA0\x80", r + r + r},                   // surrogate
      {"\x80\x80", r + r},                           // lone continuations
      {"\xF4\x90\x80\x80", r + r + r + r},           // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},      // valid emoji
  };
  // The expectations show that a truncated but otherwise valid prefix collapses into one
  // replacement, while each byte that can never start or continue a valid sequence gets its own,
  // so the overlong and out-of-range cases yield one per byte.
  for (const auto& [in, want] : cases) EXPECT_EQ(utf8_lossy(in), want) << debug_quote(in);
}

TEST(ConnectionTimeTest, ZoneNamesAndTimes) {
  struct Case {
    std::string text;
    std::optional<std::string> zone;
    std::optional<std::string> time;
  };
  // The zone is resolved separately from the date and time, so a malformed date or an impossible
  // day still yields a zone with no time. London shows the offset following the zone rules: +00:00
  // on 31 January, +01:00 on 1 July.
  const std::vector<Case> cases = {
      {"20250131 09:30:00 China Standard Time", "Asia/Shanghai", "2025-01-31T09:30:00+08:00"},
      {"20250131 09:30:00 中国标准时间", "Asia/Shanghai", "2025-01-31T09:30:00+08:00"},
      {"20250131 09:30:00 北京时间", "Asia/Shanghai", "2025-01-31T09:30:00+08:00"},
      {"20250131 09:30:00 \xEF\xBF\xBD\xEF\xBF\xBD", "Asia/Shanghai", "2025-01-31T09:30:00+08:00"},
      {"20250131 09:30:00 GMT Standard Time", "Europe/London", "2025-01-31T09:30:00+00:00"},
      {"20250131 09:30:00 Greenwich Mean Time", "Europe/London", "2025-01-31T09:30:00+00:00"},
      {"20250701 09:30:00 Greenwich Mean Time", "Europe/London", "2025-07-01T09:30:00+01:00"},
      {"20250131 09:30:00 America/New_York", "America/New_York", "2025-01-31T09:30:00-05:00"},
      {"20250131 09:30:00 Shanghai", "Asia/Shanghai", "2025-01-31T09:30:00+08:00"},  // contained
      {"20250131 09:30:00", std::nullopt, std::nullopt},                             // two pieces
      {"20250131 09:30:00 ", std::nullopt, std::nullopt},                            // empty zone name
      {"20250131 09:30:00 No Such Zone", std::nullopt, std::nullopt},
      {"2025013 09:30:00 Europe/London", "Europe/London", std::nullopt},             // bad date
      {"20250231 09:30:00 Europe/London", "Europe/London", std::nullopt},            // no such day
      {"20250131 9:30:00 Europe/London", "Europe/London", std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_connection_time(c.text);
    // Maps each result to an optional string so that a missing zone compares equal to the expected
    // nullopt.
    EXPECT_EQ(got.time_zone ? std::optional(got.time_zone->name) : std::nullopt, c.zone) << c.text;
    EXPECT_EQ(got.time ? std::optional(got.time->to_text()) : std::nullopt, c.time) << c.text;
  }
  EXPECT_EQ(find_time_zone(""), std::nullopt);
}

// Each test gets its own fake server, so connection index 0 is always the first connection that
// test opens.
class ConnectionTest : public ::testing::Test {
 protected:
  fakes::TwsServer server_;
};

TEST_F(ConnectionTest, HandshakeSendsThePreludeAndStartApi) {
  auto c = ServerConnection::open(server_.address(), 7, fast_timing());
  ASSERT_TRUE(c.has_value()) << c.error().text();
  // The prelude is "API\0", then a big-endian length of 9, then the 9-byte version range
  // "v100..200": 4 + 4 + 9 = 17 bytes.
  const std::string want = std::string("API\0", 4) + std::string("\0\0\0\x09", 4) + "v100..200";
  EXPECT_EQ(server_.prelude(0), want);
  EXPECT_EQ(server_.prelude(0).size(), 17u);
  // StartApi is message 71, version 2, client id 7 and an empty capabilities field.
  auto start = server_.wait_for_request("71", 2s);
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(*start, (Fields{"71", "2", "7", ""}));  // server version 176 is above 72
  // These values come from the fake server's default handshake reply and post-StartApi frames.
  const auto m = (*c)->metadata();
  EXPECT_EQ(m.server_version, 176);
  EXPECT_EQ(m.next_order_id, 1);
  EXPECT_EQ(m.managed_accounts, "DU123");
  EXPECT_EQ(m.client_id, 7);
  ASSERT_TRUE(m.time_zone.has_value());
  EXPECT_EQ(m.time_zone->name, "Europe/London");
  EXPECT_EQ((*c)->negotiated_server_version(), 176);
}

TEST_F(ConnectionTest, StartApiCarriesCapabilitiesAboveVersion72) {
  // The capabilities field is appended only when the server version is above 72: three fields at
  // 72, four at 73.
  EXPECT_EQ(encode_start_api(7, 72).fields(), (Fields{"71", "2", "7"}));
  EXPECT_EQ(encode_start_api(7, 73).fields(), (Fields{"71", "2", "7", ""}));
  fakes::Script old;
  // Makes the fake answer the prelude as a version-72 server, so the real handshake must send the
  // three-field StartApi.
  old.on_prelude = fakes::handshake_reply(72);
  server_.set_script(0, old);
  auto c = ServerConnection::open(server_.address(), 7, fast_timing());
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(server_.wait_for_request("71", 2s), (Fields{"71", "2", "7"}));
}

TEST_F(ConnectionTest, ConnectionTimeZones) {
  struct Case {
    std::string text;
    std::optional<std::string> zone;
    std::optional<std::string> time;
  };
  const std::vector<Case> cases = {
      {"20250131 09:30:00 China Standard Time", "Asia/Shanghai", "2025-01-31T09:30:00+08:00"},
      {"20250131 09:30:00 GMT Standard Time", "Europe/London", "2025-01-31T09:30:00+00:00"},
      {"20250131 09:30:00", std::nullopt, std::nullopt},
      {"20250131 09:30:00 ", std::nullopt, std::nullopt},
  };
  // Every case opens a new connection, so script k is set for connection index k before that open.
  for (std::size_t k = 0; k < cases.size(); ++k) {
    fakes::Script s;
    s.on_prelude = fakes::handshake_reply(176, cases[k].text);
    server_.set_script(static_cast<int>(k), s);
    auto c = ServerConnection::open(server_.address(), 1, fast_timing());
    ASSERT_TRUE(c.has_value()) << cases[k].text << ": " << c.error().text();
    const auto m = (*c)->metadata();
    EXPECT_EQ(m.time_zone ? std::optional(m.time_zone->name) : std::nullopt, cases[k].zone) << cases[k].text;
    EXPECT_EQ(m.connection_time ? std::optional(m.connection_time->to_text()) : std::nullopt, cases[k].time)
        << cases[k].text;
  }
}

TEST_F(ConnectionTest, HandshakeEndsAfter101FramesWithoutNextValidId) {
  fakes::Script s;
  s.on_start_api.clear();
  // 150 error notices ("4") and no NextValidId ("9"). The handshake gives up after 101 frames but
  // still succeeds, leaving next_order_id at 0 and the accounts empty.
  for (int k = 0; k < 150; ++k) s.on_start_api.push_back(fakes::frame({"4", "2", "-1", "2104", "farm OK"}));
  server_.set_script(0, s);
  auto c = ServerConnection::open(server_.address(), 1, fast_timing());
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ((*c)->metadata().next_order_id, 0);
  EXPECT_EQ((*c)->metadata().managed_accounts, "");
  // The 102nd frame was not read by the handshake: it is the next one the connection reads.
  int rest = 0;
  while (next_frame(**c, 500ms)) ++rest;
  // The loop stops at the first error, here the WouldBlock after 500 ms of silence, so exactly 49
  // frames remain.
  EXPECT_EQ(rest, 150 - 101);
}

TEST_F(ConnectionTest, LaterManagedAccountsReplaceEarlierOnes) {
  fakes::Script s;
  // Two managed-accounts frames (15) around an error notice; the later list overwrites the earlier
  // one rather than merging with it.
  s.on_start_api = {fakes::frame({"15", "1", "DU1"}), fakes::frame({"4", "2", "-1", "2104", "x"}),
                    fakes::frame({"15", "1", "DU1,DU2"}), fakes::frame({"9", "1", "42"})};
  server_.set_script(0, s);
  auto c = ServerConnection::open(server_.address(), 1, fast_timing());
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ((*c)->metadata().managed_accounts, "DU1,DU2");
  EXPECT_EQ((*c)->metadata().next_order_id, 42);
}

TEST_F(ConnectionTest, ServerClosingAfterThePreludeFailsTheOpen) {
  fakes::Script s;
  // Closing right after the prelude makes the version read hit end of file. The open fails with
  // that text, prefixed by a hint that the host may be rejected.
  s.on_prelude = {fakes::close()};
  server_.set_script(0, s);
  auto c = ServerConnection::open(server_.address(), 1, fast_timing());
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text(),
            "error occurred: The server may be rejecting connections from this host: failed to fill whole buffer");
}

TEST_F(ConnectionTest, BadNextValidIdFailsTheHandshake) {
  fakes::Script s;
  s.on_start_api = {fakes::frame({"9", "1", "x"})};
  server_.set_script(0, s);
  auto c = ServerConnection::open(server_.address(), 1, fast_timing());
  ASSERT_FALSE(c.has_value());
  // The index 3 is one past the bad field, which sits at index 2 of the NextValidId frame.
  EXPECT_EQ(c.error().text(), "parse error: 3 - x - invalid digit found in string");
}

TEST_F(ConnectionTest, HandshakeWaitsThroughQuietSeconds) {
  // The reply comes after several read time-outs: the handshake still succeeds.
  fakes::Script s;
  // Each pause spans several 100 ms read timeouts; the handshake keeps waiting through the
  // resulting WouldBlocks until its own 3 s limit.
  s.on_prelude = {fakes::pause(450ms), fakes::frame({"176", "20250131 09:30:00 GMT Standard Time"})};
  s.on_start_api = {fakes::pause(350ms), fakes::frame({"9", "1", "5"}), fakes::frame({"15", "1", "DU9"})};
  server_.set_script(0, s);
  auto c = ServerConnection::open(server_.address(), 1, fast_timing());
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ((*c)->metadata().next_order_id, 5);
}

TEST_F(ConnectionTest, SilentServerFailsAfterTheHandshakeLimit) {
  fakes::Script s;
  s.silent = true;
  server_.set_script(0, s);
  Timing t = fast_timing();
  // 400 ms against a server that never answers, so the failure must come from this limit.
  t.handshake_timeout = 400ms;
  const auto started = std::chrono::steady_clock::now();
  auto c = ServerConnection::open(server_.address(), 1, t);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(io_kind(c.error()), IoErrorKind::TimedOut);
  EXPECT_EQ(c.error().text(), "handshake timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // its 400 ms limit, far below the 30 s frame limit
}

// The handshake reply of the default script, as bytes on the wire.
std::string handshake_reply_bytes() {
  // The same bytes the default script sends as its version reply, so cases can cut it at chosen
  // points.
  return length_prefixed(encode_fields({"176", "20250131 09:30:00 GMT Standard Time"}));
}

TEST_F(ConnectionTest, HandshakeEndsAtItsLimitHoweverTheBytesCome) {
  const std::string reply = handshake_reply_bytes();
  struct Case {
    const char* what;
    std::vector<fakes::Step> on_prelude;
  };
  // The three cases cut the reply mid-payload, stop after 2 of the 4 length bytes, and trickle
  // every byte at 40 ms, which is under the 100 ms read timeout, so no single read ever times out.
  const Case cases[] = {
      // Half the reply, then the socket held (closed only when the fake gives up on it).
      {"half a reply, then nothing", {fakes::raw(reply.substr(0, reply.size() / 2)), fakes::pause(2s), fakes::close()}},
      {"half a length, then nothing", {fakes::raw(reply.substr(0, 2)), fakes::pause(2s), fakes::close()}},
      // Every byte within the read time-out of the one before, the whole far beyond the limit.
      {"one byte at a time", fakes::trickle(reply, 40ms)},
  };
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    fakes::Script s;
    s.on_prelude = cases[k].on_prelude;
    server_.set_script(static_cast<int>(k), s);
    Timing t = fast_timing();
    t.handshake_timeout = 300ms;
    t.frame_timeout = std::chrono::minutes(5);  // only the handshake's own limit may end it
    auto c = ServerConnection::open(server_.address(), 1, t);
    ASSERT_FALSE(c.has_value()) << cases[k].what;
    EXPECT_EQ(io_kind(c.error()), IoErrorKind::TimedOut) << cases[k].what;
    EXPECT_EQ(c.error().text(), "handshake timed out") << cases[k].what;
  }
}

TEST_F(ConnectionTest, AFrameIncompleteForTooLongIsALostConnection) {
  // A frame long enough to be cut in half, or inside its 4-byte length.
  const std::string bytes = length_prefixed(encode_fields({"1", "2", "9001", "1", "150.25", "0", "AAPL", "x"}));
  struct Case {
    const char* what;
    std::vector<fakes::Step> steps;
  };
  const Case cases[] = {
      {"stopped half-way", {fakes::raw(bytes.substr(0, bytes.size() / 2)), fakes::pause(2s), fakes::close()}},
      {"stopped inside the length", {fakes::raw(bytes.substr(0, 3)), fakes::pause(2s), fakes::close()}},
      {"one byte at a time", fakes::trickle(bytes, 40ms)},
  };
  for (const auto& c : cases) {
    Timing t = fast_timing();
    t.frame_timeout = 300ms;
    auto connection = ServerConnection::open(server_.address(), 1, t);
    ASSERT_TRUE(connection.has_value()) << c.what << ": " << connection.error().text();
    // The frame is pushed from another thread after the open has finished, so the 300 ms frame
    // limit applies to an ordinary read rather than the handshake.
    std::thread writer([&] { server_.run(c.steps); });
    auto f = next_frame(**connection, std::chrono::minutes(1));
    ASSERT_FALSE(f.has_value()) << c.what;
    EXPECT_EQ(io_kind(f.error()), IoErrorKind::ConnectionAborted) << c.what;
    // A partial frame that stays incomplete past frame_timeout becomes ConnectionAborted, not
    // WouldBlock, so next_frame stops at once.
    EXPECT_EQ(f.error().text(), "frame incomplete after 300 ms") << c.what;
    // It stays lost until a new socket is in place.
    EXPECT_EQ(io_kind((*connection)->read_frame().error()), IoErrorKind::ConnectionAborted) << c.what;
    // The writer may still be in its 2 s pause before closing, so it must be joined before the
    // next case reuses the server.
    writer.join();
  }
}

TEST_F(ConnectionTest, AnAbandonedOpenClosesItsSocketAtOnce) {
  const std::string reply = handshake_reply_bytes();
  fakes::Script holding;
  // Sends only half the version reply and then holds the socket open.
  holding.on_prelude = {fakes::raw(reply.substr(0, reply.size() / 2))};
  // Used as the default script, so every connection this test makes gets it, including the second
  // open.
  server_.set_default_script(holding);
  Timing t = fast_timing();
  t.handshake_timeout = std::chrono::minutes(5);  // only the abandon may end it
  std::stop_source abandon;
  std::optional<std::expected<std::unique_ptr<ServerConnection>, ClientError>> result;
  // The open blocks in the handshake, so it runs on its own thread while the main thread requests
  // the stop.
  std::thread opening([&] { result = ServerConnection::open(server_.address(), 1, t, abandon.get_token()); });
  // Waiting for the prelude ensures the stop lands mid-handshake rather than before the connect.
  EXPECT_TRUE(server_.wait_for_prelude(0, std::chrono::minutes(1)));
  abandon.request_stop();
  opening.join();
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().text(), "connect was stopped");
  // The fake sees the socket closed even though its script never closes it.
  EXPECT_TRUE(server_.wait_for_close(0, std::chrono::minutes(1)));
  // Abandoned before it began: no connection at all is left open.
  auto never = ServerConnection::open(server_.address(), 1, t, abandon.get_token());
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error().text(), "connect was stopped");
}

TEST_F(ConnectionTest, RefusedConnection) {
  std::string address;
  {
    // The server is destroyed at the end of the block, so its address no longer accepts
    // connections.
    fakes::TwsServer gone;
    address = gone.address();
  }
  auto c = ServerConnection::open(address, 1, fast_timing());
  ASSERT_FALSE(c.has_value());
  // The text is the operating system's message for a refused connect.
  EXPECT_EQ(c.error().text(), "Connection refused");
  // "no-port" has no colon, so it fails in address splitting before any connect.
  EXPECT_EQ(ServerConnection::open("no-port", 1, fast_timing()).error().text(), "invalid socket address");
}

TEST_F(ConnectionTest, FrameInPiecesAcrossAQuietPeriod) {
  auto c = ServerConnection::open(server_.address(), 1, fast_timing());
  ASSERT_TRUE(c.has_value()) << c.error().text();
  // 4 length bytes and a payload; substr(1, 5) carries the last 3 length bytes plus the first 2
  // payload bytes, and substr(6) carries the rest.
  const std::string bytes = length_prefixed(encode_fields({"1", "2", "9001", "1", "150.25"}));
  // First byte, a pause longer than the read time-out, the rest of the length, another
  // pause, then the payload.
  std::thread writer([&] {
    server_.run({fakes::raw(bytes.substr(0, 1)), fakes::pause(300ms), fakes::raw(bytes.substr(1, 5)),
                 fakes::pause(300ms), fakes::raw(bytes.substr(6))});
  });
  auto f = next_frame(**c);
  writer.join();
  ASSERT_TRUE(f.has_value()) << f.error().text();
  EXPECT_EQ(f->fields, (Fields{"1", "2", "9001", "1", "150.25"}));
  // A freshly read frame has its field cursor i at 0, and it carries the negotiated server
  // version.
  EXPECT_EQ(f->i, 0u);
  EXPECT_EQ(f->server_version, 176);
}

TEST_F(ConnectionTest, QuietReadIsWouldBlock) {
  auto c = ServerConnection::open(server_.address(), 1, fast_timing());
  ASSERT_TRUE(c.has_value());
  // Nothing was sent after the handshake, so the read ends at the 100 ms read timeout.
  auto f = (*c)->read_frame();
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(io_kind(f.error()), IoErrorKind::WouldBlock);
}

TEST_F(ConnectionTest, FramesAreSplitAndDecodedLossily) {
  auto c = ServerConnection::open(server_.address(), 1, fast_timing());
  ASSERT_TRUE(c.has_value());
  // Fields end at each NUL: "a\0\0b\0" gives a, empty, b. A zero length gives a frame with no
  // fields. The 0xFF in the third frame is replaced by U+FFFD.
  server_.run({fakes::raw(be32(5) + std::string("a\0\0b\0", 5)), fakes::raw(be32(0)),
               fakes::raw(be32(8) + std::string("10\0AB\xFFX\0", 8))});
  EXPECT_EQ(next_frame(**c)->fields, (Fields{"a", "", "b"}));
  EXPECT_EQ(next_frame(**c)->fields, Fields{});
  EXPECT_EQ(next_frame(**c)->fields, (Fields{"10", "AB\xEF\xBF\xBDX"}));
}

TEST_F(ConnectionTest, OversizedLengthIsRefusedWithoutAllocating) {
  auto c = ServerConnection::open(server_.address(), 1, fast_timing());
  ASSERT_TRUE(c.has_value());
  // The declared length is refused before any payload is read; only "xx" follows it on the wire.
  server_.run({fakes::raw(be32(0xFFFFFFF0u) + "xx")});
  auto f = next_frame(**c);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(io_kind(f.error()), IoErrorKind::ConnectionAborted);
  // The limit is 16 MiB (16777216 bytes).
  EXPECT_EQ(f.error().text(), "frame length 4294967280 exceeds the limit of 16777216 bytes");
}

TEST_F(ConnectionTest, FrameOfTooManyFieldsIsRefused) {
  auto c = ServerConnection::open(server_.address(), 1, fast_timing());
  ASSERT_TRUE(c.has_value());
  // One million NUL bytes is under the length limit, but it would split into a million empty
  // fields, over the 65536-field limit.
  server_.run({fakes::raw(be32(1'000'000) + std::string(1'000'000, '\0'))});
  auto f = next_frame(**c);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(io_kind(f.error()), IoErrorKind::ConnectionAborted);
  EXPECT_EQ(f.error().text(), "frame holds more than 65536 fields");
}

TEST_F(ConnectionTest, EndOfFileInsideAFrame) {
  auto c = ServerConnection::open(server_.address(), 1, fast_timing());
  ASSERT_TRUE(c.has_value());
  // Declares 10 bytes, sends 3, then closes, so the read hits end of file inside the frame.
  server_.run({fakes::raw(be32(10) + "abc"), fakes::close()});
  auto f = next_frame(**c);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(io_kind(f.error()), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(f.error().text(), "failed to fill whole buffer");
}

TEST_F(ConnectionTest, WriteFrameRefusesNulAndNan) {
  auto c = ServerConnection::open(server_.address(), 1, fast_timing());
  ASSERT_TRUE(c.has_value());
  // A NUL inside a field would split it into two fields on the wire, so write_frame refuses it;
  // field indices in the message count from 0.
  RequestMessage with_nul(Fields{"81", "9000", std::string("AA\0PL", 5)});
  auto refused = (*c)->write_frame(with_nul);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), R"(InvalidArgument: field 2 holds a NUL byte: "AA\0PL")");
  RequestMessage with_nan(Fields{"3", "1"});
  // A NaN pushed as a double is refused as field 2.
  with_nan.push_double(std::nan(""));
  EXPECT_EQ((*c)->write_frame(with_nan).error().text(), "InvalidArgument: field 2 is not a number (NaN)");
  // A good frame after the two refusals is still sent, which shows that a refused frame leaves the
  // connection usable.
  ASSERT_TRUE((*c)->write_frame(RequestMessage(Fields{"49", "1"})).has_value());
  ASSERT_TRUE(server_.wait_for_request("49", 2s).has_value());
  // Only StartApi and the good frame reached the server.
  EXPECT_EQ(server_.received(), (std::vector<Fields>{{"71", "2", "1", ""}, {"49", "1"}}));
}

TEST_F(ConnectionTest, StopReadsEndsAWaitAtOnce) {
  Timing t = fast_timing();
  // A 60 s read timeout, so only stop_reads can end the read quickly.
  t.read_timeout = 60s;
  auto c = ServerConnection::open(server_.address(), 1, t);
  ASSERT_TRUE(c.has_value());
  std::thread stopper([&] {
    // The delay lets the main thread start its blocking read before the stop.
    std::this_thread::sleep_for(100ms);
    (*c)->stop_reads();
  });
  const auto started = std::chrono::steady_clock::now();
  // Returns an error once the stop arrives rather than after the full read timeout.
  auto f = (*c)->read_frame();
  stopper.join();
  EXPECT_FALSE(f.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // the stop, not the 60 s read
  EXPECT_TRUE((*c)->reads_stopped());
}

// After the stop no writer puts a byte on the socket: a frame, the handshake (its prelude) and
// a reconnect all fail at once, and TWS sees only what came before the stop.
TEST(ConnectionStopTest, AfterTheStopEveryWriterFailsAtOnceAndWritesNothing) {
  struct Case {
    const char* writer;
    std::expected<void, ClientError> (*write)(ServerConnection&);
  };
  // Covers three ways to write: a plain frame, a fresh handshake (which starts with the prelude)
  // and replace_socket (which opens a new socket).
  const Case cases[] = {
      {"a frame", [](ServerConnection& c) { return c.write_frame(RequestMessage(Fields{"49", "after the stop"})); }},
      {"the handshake", [](ServerConnection& c) { return c.perform_handshake(); }},
      {"a reconnect", [](ServerConnection& c) { return c.replace_socket(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.writer);
    // A server per case, so connection index 0 and connection_count refer only to this case.
    fakes::TwsServer server;
    auto connection = ServerConnection::open(server.address(), 1, fast_timing());
    ASSERT_TRUE(connection.has_value()) << connection.error().text();
    // Waits for StartApi so the stop comes after a finished handshake.
    ASSERT_TRUE(server.wait_for_request("71", 2s).has_value());
    (*connection)->stop_reads();
    auto written = c.write(**connection);
    EXPECT_FALSE(written.has_value());
    // Guards error() so that a writer that wrongly succeeds fails the expectation above rather
    // than touching an empty error.
    if (!written) {
      EXPECT_EQ(written.error().text(), "Shutdown");
    }
    // Destroying the connection closes its socket, which the server must then observe.
    connection->reset();
    EXPECT_TRUE(server.wait_for_close(0, 5s));
    EXPECT_EQ(server.received(0), (std::vector<Fields>{{"71", "2", "1", ""}}));
    // No partial or unframed bytes reached the server after StartApi.
    EXPECT_EQ(server.unframed(0), "");
    // The reconnect case made no second connection.
    EXPECT_EQ(server.connection_count(), 1);
  }
}

}  // namespace
}  // namespace twslink
