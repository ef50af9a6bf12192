#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "core/dxtrade/connect.h"
#include "core/dxtrade/stream_thread.h"
#include "testing/dxtrade_fake/fake_platform.h"
#include "testing/support/capture_stderr.h"

namespace core::dxtrade {
namespace {

using fakes::DxTradeFake;
using fakes::FrameKind;
using fakes::StreamStep;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

std::string envelope(std::string_view type, std::string_view body) {
  return R"({"type":")" + std::string(type) + R"(","body":)" + std::string(body) + "}";
}

SessionTiming short_timing() {
  SessionTiming t;
  t.initial_read_timeout = 200ms;
  t.first_read_window = 100ms;
  t.second_read_window = 100ms;
  t.stream_read_timeout = 200ms;
  t.keepalive_interval = 600ms;
  t.refresh_interval = 1500ms;
  t.refresh_head_start = 300ms;
  t.refresh_request_timeout = 500ms;
  t.ws_close_wait = 300ms;
  return t;
}

// A platform, a connected stream and the context the thread takes.
struct Running {
  explicit Running(SessionTiming t = short_timing()) : timing(t) {}
  SessionTiming timing;
  DxTradeFake fake;
  SharedCookieJar jar = std::make_shared<CookieJar>();
  SharedAccountCell account = std::make_shared<AccountCell>();

  StreamThreadContext context() const {
    return {.base_url = fake.base_url(), .csrf_token = "csrf-1", .tracking_id = "track-1", .cookie_jar = jar,
            .current_account = account, .timing = timing};
  }
  StreamStart start() {
    auto connected = connect_stream(fake.base_url(), "", timing);
    EXPECT_TRUE(connected);
    return start_dxtrade_stream(std::move(connected->socket), context());
  }
  std::vector<fakes::ClientFrame> frames(FrameKind kind) const {
    std::vector<fakes::ClientFrame> out;
    for (auto& f : fake.client_frames()) {
      if (f.kind == kind) out.push_back(f);
    }
    return out;
  }
};

std::vector<StateEvent> receive_all(quinvane::Receiver<StateEvent>& events, std::chrono::milliseconds limit) {
  std::vector<StateEvent> out;
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto e = events.receive_for(50ms);
    if (e) {
      out.push_back(std::move(*e));
    } else if (e.error() == quinvane::RecvError::Disconnected) {
      break;
    }
  }
  return out;
}

// Polls `condition` until it holds, at most 10 s; gives its last answer.
template <class F>
bool eventually(F&& condition) {
  const auto end = Clock::now() + 10s;
  while (Clock::now() < end && !condition()) std::this_thread::sleep_for(5ms);
  return condition();
}

TEST(DxTradeStreamThread, SilentPlatformGetsTicksKeepalivesAndRefreshes) {
  Running r;
  r.jar->cookies = {{"JSESSIONID", "j1"}};
  r.fake.on("GET", "/api/users/settings", {.status = 200, .headers = {{"Set-Cookie", "fresh=1"}}, .body = "{}"});
  std::vector<StateEvent> events;
  double ran = 0;  // seconds from before the connect to the thread's end
  auto err = fakes::capture_stderr([&] {
    const auto start = Clock::now();
    auto stream = r.start();
    // Ten Ticks, three keepalives and two refreshes (due at 1.2 s and 2.7 s), however
    // late a busy machine brings them.
    const auto give_up = start + 30s;
    while ((events.size() < 10 || r.frames(FrameKind::Text).size() < 3 ||
            r.fake.requests_to("/api/users/settings").size() < 2) &&
           Clock::now() < give_up) {
      if (auto e = stream.events.receive_for(50ms)) events.push_back(std::move(*e));
    }
    stream.events = quinvane::Receiver<StateEvent>{};
    stream.thread.join();
    ran = std::chrono::duration<double>(Clock::now() - start).count();
  });
  // One Tick per 0.2 s read.
  EXPECT_GE(events.size(), 10u);
  for (const auto& e : events) EXPECT_TRUE(std::holds_alternative<events::Tick>(e));

  auto keepalives = r.frames(FrameKind::Text);
  ASSERT_GE(keepalives.size(), 3u);
  for (const auto& k : keepalives) EXPECT_EQ(k.payload, "X");
  for (std::size_t i = 1; i < keepalives.size(); ++i) {
    auto gap = std::chrono::duration<double>(keepalives[i].at - keepalives[i - 1].at).count();
    EXPECT_GT(gap, 0.55);
  }

  auto refreshes = r.fake.requests_to("/api/users/settings");
  ASSERT_GE(refreshes.size(), 2u);
  // The first at 1.2 s, then one per 1.5 s at most.
  EXPECT_LE(refreshes.size(), static_cast<std::size_t>((ran - 1.2) / 1.5) + 1) << ran;
  const auto& q = refreshes[0];
  EXPECT_EQ(q.method, "GET");
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : q.headers) headers.emplace_back(h.name, h.value);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Host", "127.0.0.1:" + std::to_string(r.fake.port())},
      {"User-Agent", std::string(kUserAgent)},
      {"Accept", "application/json"},
      {"X-Requested-With", "XMLHttpRequest"},
      {"X-CSRF-Token", "csrf-1"},
      {"X-Atmosphere-tracking-id", "track-1"},
      {"Cookie", "JSESSIONID=j1"},
      {"Sec-Fetch-Dest", "empty"},
      {"Sec-Fetch-Mode", "cors"},
      {"Sec-Fetch-Site", "same-origin"},
  };
  EXPECT_EQ(headers, want);
  // The second refresh carries the cookie the first one brought.
  EXPECT_EQ(refreshes[1].header("Cookie"), "JSESSIONID=j1; fresh=1");
  EXPECT_THAT(err, HasSubstr("] [ws] HTTP session refresh: 1 Set-Cookie headers merged\n"));
}

TEST(DxTradeStreamThread, MessagesBecomeEventsInOrderAndPingsArePonged) {
  Running r;
  const std::string accounts = envelope("ACCOUNTS", R"({"currentAccount":{"id":"A1"},"availableAccounts":[{"id":"A1"}]})");
  const std::string quotes = envelope("QUOTE", R"([{"symbol":"AAA","bid":1.5},{"symbol":"BBB","ask":2.5}])");
  r.fake.on_stream({StreamStep::pause(300ms), StreamStep::text("7c9e6679-7425-40de-944b-e07fc1f90ae7"),
                    StreamStep::text(accounts + "|" + quotes), StreamStep::ping("abc")});
  auto stream = r.start();
  std::vector<StateEvent> data;
  const auto deadline = Clock::now() + 2s;
  while (data.size() < 3 && Clock::now() < deadline) {
    auto e = stream.events.receive_for(100ms);
    if (e && !std::holds_alternative<events::Tick>(*e)) data.push_back(std::move(*e));
  }
  ASSERT_EQ(data.size(), 3u);
  ASSERT_TRUE(std::holds_alternative<events::Accounts>(data[0]));
  EXPECT_EQ(std::get<events::Accounts>(data[0]).current->id, "A1");
  ASSERT_TRUE(std::holds_alternative<events::PriceUpdate>(data[1]));
  EXPECT_EQ(std::get<events::PriceUpdate>(data[1]).quote.symbol, "AAA");
  ASSERT_TRUE(std::holds_alternative<events::PriceUpdate>(data[2]));
  EXPECT_EQ(std::get<events::PriceUpdate>(data[2]).quote.symbol, "BBB");

  ASSERT_TRUE(r.fake.wait_until([&] { return !r.frames(FrameKind::Pong).empty(); }, 2s));
  for (const auto& p : r.frames(FrameKind::Pong)) EXPECT_EQ(p.payload, "abc");
  // The tracking id of a frame changes nothing the thread sends.
  r.fake.on("GET", "/api/users/settings", {.status = 204});
  ASSERT_TRUE(r.fake.wait_until([&] { return !r.fake.requests_to("/api/users/settings").empty(); }, 3s));
  EXPECT_EQ(r.fake.requests_to("/api/users/settings")[0].header("X-Atmosphere-tracking-id"), "track-1");
  stream.events = quinvane::Receiver<StateEvent>{};
  stream.thread.join();
}

TEST(DxTradeStreamThread, BusyPlatformGetsNoTickButKeepalives) {
  Running r;
  std::vector<StreamStep> script;
  for (int i = 0; i < 30; ++i) {
    script.push_back(StreamStep::pause(50ms));
    script.push_back(StreamStep::text(envelope("QUOTE", R"([{"symbol":"S","bid":)" + std::to_string(i) + "}]")));
  }
  r.fake.on_stream(script);
  auto stream = r.start();
  auto events = receive_all(stream.events, 1400ms);
  int ticks = 0, quotes = 0;
  for (const auto& e : events) {
    ticks += std::holds_alternative<events::Tick>(e);
    quotes += std::holds_alternative<events::PriceUpdate>(e);
  }
  EXPECT_EQ(ticks, 0);
  EXPECT_GE(quotes, 20);
  EXPECT_GE(r.frames(FrameKind::Text).size(), 1u);
  stream.events = quinvane::Receiver<StateEvent>{};
  stream.thread.join();
}

TEST(DxTradeStreamThread, PlatformCloseEndsTheThreadAndTheChannel) {
  Running r;
  r.fake.on_stream({StreamStep::pause(300ms), StreamStep::close()});
  std::vector<StateEvent> events;
  auto err = fakes::capture_stderr([&] {
    auto stream = r.start();
    events = receive_all(stream.events, 3s);
    EXPECT_EQ(stream.events.receive_for(10ms).error(), quinvane::RecvError::Disconnected);
    stream.thread.join();
  });
  EXPECT_EQ(err, "[ws] Server sent Close frame \u2014 stream ending\n");
  EXPECT_EQ(r.fake.stream_connections(), 1);
}

// A platform that counts Pongs sees one for each Ping.
TEST(DxTradeStreamThread, EachPingIsAnsweredOnce) {
  Running r;
  r.fake.on_stream({StreamStep::pause(300ms), StreamStep::ping("p1"), StreamStep::ping("p2"),
                    StreamStep::text(envelope("QUOTE", R"([{"symbol":"AAA","bid":1}])"))});
  auto stream = r.start();
  ASSERT_TRUE(r.fake.wait_until([&] { return r.frames(FrameKind::Pong).size() >= 2; }, 3s));
  // The thread answers a Ping before it reads on, so by its next keepalive
  // every answer it was going to give is on the wire.
  const auto pongs_seen = r.fake.client_frames().size();
  ASSERT_TRUE(r.fake.wait_until(
      [&] {
        const auto frames = r.fake.client_frames();
        for (std::size_t i = pongs_seen; i < frames.size(); ++i)
          if (frames[i].kind == FrameKind::Text) return true;
        return false;
      },
      3s));
  std::vector<std::string> payloads;
  for (const auto& p : r.frames(FrameKind::Pong)) payloads.push_back(p.payload);
  EXPECT_EQ(payloads, (std::vector<std::string>{"p1", "p2"}));
  stream.events = quinvane::Receiver<StateEvent>{};
  stream.thread.join();
}

// A platform that closes its TCP connection right behind its Close frame:
// the Close was read, so the stream ends as closed, not as a failure.
TEST(DxTradeStreamThread, CloseFrameFollowedByAResetStillReadsAsClose) {
  for (int round = 0; round < 3; ++round) {
    Running r;
    r.fake.on_stream({StreamStep::pause(300ms), StreamStep::close_and_drop()});
    auto err = fakes::capture_stderr([&] {
      auto stream = r.start();
      receive_all(stream.events, 3s);
      stream.thread.join();
    });
    EXPECT_EQ(err, "[ws] Server sent Close frame \u2014 stream ending\n") << "round " << round;
  }
}

TEST(DxTradeStreamThread, MessageAbove64MiBEndsTheStreamLikeAReadFailure) {
  Running r;
  r.fake.on_stream({StreamStep::pause(300ms), StreamStep::text(std::string((64u << 20) + 1, 'x')),
                    StreamStep::text(envelope("QUOTE", R"([{"symbol":"LATE","bid":1}])"))});
  std::vector<StateEvent> events;
  auto err = fakes::capture_stderr([&] {
    auto stream = r.start();
    events = receive_all(stream.events, 10s);
    stream.thread.join();
  });
  EXPECT_THAT(err, ::testing::EndsWith("[ws] Stream error (closing): The WebSocket message exceeded the locally "
                                       "configured limit\n"));
  // The reason comes last, before the channel closes (receive_all ends there).
  ASSERT_FALSE(events.empty());
  const auto* failed = std::get_if<events::StreamFailed>(&events.back());
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->reason, "The WebSocket message exceeded the locally configured limit");
  events.pop_back();
  // Nothing else of the stream's: Ticks, and the word that the unscripted refresh was refused.
  for (const auto& e : events)
    EXPECT_TRUE(std::holds_alternative<events::Tick>(e) || std::holds_alternative<events::PlatformSilent>(e));
}

TEST(DxTradeStreamThread, EndsSoonAfterTheReceiverIsDroppedAndSendsClose) {
  // Keepalive and refresh a minute away: the thread ends at its next send.
  SessionTiming timing = short_timing();
  timing.keepalive_interval = 60s;
  timing.refresh_interval = 60s;
  Running r{timing};
  auto stream = r.start();
  ASSERT_TRUE(stream.events.receive_for(1s));  // a Tick
  const auto dropped = Clock::now();
  stream.events = quinvane::Receiver<StateEvent>{};
  stream.thread.join();
  const double took = std::chrono::duration<double>(Clock::now() - dropped).count();
  EXPECT_LT(took, 30.0);  // one 0.2 s read and the 0.3 s Close wait, not a minute
  ASSERT_TRUE(r.fake.wait_until([&] { return !r.frames(FrameKind::Close).empty(); }, 1s));
  EXPECT_EQ(r.frames(FrameKind::Close)[0].payload, "");
}

// A disconnect's stop on a stream with messages behind it: what the thread
// read before the stop is on the channel, nothing is read after it, and the
// thread ends with its Close while the platform still has more to send.
TEST(DxTradeStreamThread, AStopEndsTheThreadAfterWhatItReadAndClosesTheChannel) {
  SessionTiming timing = short_timing();
  timing.keepalive_interval = 60s;
  timing.refresh_interval = 60s;
  Running r{timing};
  auto end = std::make_shared<StreamEnd>();
  auto connected = connect_stream(r.fake.base_url(), "", timing);
  ASSERT_TRUE(connected);
  auto context = r.context();
  context.end = end;
  auto stream = start_dxtrade_stream(std::move(connected->socket), std::move(context));
  r.fake.push(StreamStep::text(envelope("ACCOUNT_SWITCHED", R"({"accountId":"A1"})")));
  auto first = stream.events.receive_for(10s);
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<events::AccountSwitched>(*first));
  EXPECT_TRUE(end->stop_and_wait(Clock::now() + 60s));
  for (int i = 0; i < 3; ++i) r.fake.push(StreamStep::text(envelope("ACCOUNT_SWITCHED", R"({"accountId":"A2"})")));
  stream.thread.join();
  // Ticks aside, nothing came after the stop, and the channel is closed.
  for (const auto& e : receive_all(stream.events, 5s)) EXPECT_TRUE(std::holds_alternative<events::Tick>(e));
  EXPECT_EQ(stream.events.try_receive().error(), quinvane::RecvError::Disconnected);
  ASSERT_TRUE(r.fake.wait_until([&] { return !r.frames(FrameKind::Close).empty(); }, 5s));
}

// A quiet stream sleeps until something is due: with the Tick, the
// keepalive, the refresh and the look after a stop all a minute away, it
// reads once in a second of quiet, and the stop still ends it at once.
TEST(DxTradeStreamThread, TheStopWakesAnIdleReadThatNothingElseWouldEnd) {
  SessionTiming timing = short_timing();
  timing.stream_read_timeout = 60s;
  timing.stop_check_interval = 60s;
  timing.keepalive_interval = 60s;
  timing.refresh_interval = 60s;
  timing.refresh_head_start = 0ms;
  Running r{timing};
  auto end = std::make_shared<StreamEnd>();
  auto reads = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto connected = connect_stream(r.fake.base_url(), "", timing);
  ASSERT_TRUE(connected);
  auto context = r.context();
  context.end = end;
  context.read_count = reads;
  auto stream = start_dxtrade_stream(std::move(connected->socket), std::move(context));
  ASSERT_TRUE(eventually([&] { return reads->load() >= 1; }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(reads->load(), 1u) << "an idle stream read again with nothing due";

  const auto began = Clock::now();
  EXPECT_TRUE(end->stop_and_wait(Clock::now() + 30s));
  EXPECT_LT(Clock::now() - began, 5s);
  stream.thread.join();
  EXPECT_EQ(stream.events.try_receive().error(), quinvane::RecvError::Disconnected);
  // Nothing was due: no Tick, keepalive or refresh came before the stop.
  EXPECT_TRUE(r.frames(FrameKind::Text).empty());
  EXPECT_TRUE(r.fake.requests_to("/api/users/settings").empty());
}

// The disconnect's side of the hand-over, one case at a time: it waits for a
// message being handed over past its time, gives up one that had only begun
// to arrive, and after giving up lets no message be handed over.
TEST(DxTradeStreamEnd, WaitsForAHandOverAndGivesUpTheRest) {
  const auto past = Clock::now() - 1s;
  {
    StreamEnd end;
    EXPECT_TRUE(end.keep_reading(false));
    EXPECT_TRUE(end.keep_reading(true));
    end.set_done();
    EXPECT_TRUE(end.stop_and_wait(past));
  }
  {
    // Nothing held at its time: given up, and so is a message that had begun.
    StreamEnd end;
    EXPECT_FALSE(end.stop_and_wait(past));
    EXPECT_FALSE(end.keep_reading(true));
    EXPECT_FALSE(end.keep_reading(false));
    EXPECT_FALSE(end.begin_hand_over());
  }
  {
    // A hand-over under way at its time: the wait lasts until it is over.
    StreamEnd end;
    ASSERT_TRUE(end.begin_hand_over());
    std::atomic<bool> handed{false};
    std::optional<bool> waited;
    bool handed_when_it_returned = false;
    std::thread waiter([&] {
      waited = end.stop_and_wait(past);
      handed_when_it_returned = handed;
    });
    ASSERT_TRUE(eventually([&] { return !end.keep_reading(false); }));
    std::this_thread::sleep_for(50ms);
    handed = true;
    end.end_hand_over();
    waiter.join();
    EXPECT_TRUE(handed_when_it_returned);
    EXPECT_EQ(waited, false);
    EXPECT_FALSE(end.begin_hand_over());
  }
  {
    // Before its time, a message that had begun is still read; a new one is not.
    StreamEnd end;
    std::optional<bool> waited;
    std::thread waiter([&] { waited = end.stop_and_wait(Clock::now() + 1h); });
    ASSERT_TRUE(eventually([&] { return !end.keep_reading(false); }));
    EXPECT_TRUE(end.keep_reading(true));
    EXPECT_TRUE(end.begin_hand_over());
    end.end_hand_over();
    end.set_done();
    waiter.join();
    EXPECT_EQ(waited, true);
  }
}

TEST(DxTradeStreamThread, RefreshOutcomes) {
  struct Case {
    std::string name;
    fakes::FakeResponse answer;
    std::string line;  // after the timestamp; empty: no line at all
    CookieMap jar;
    std::optional<std::string> failure;  // what the refresh returns
  };
  const std::vector<Case> cases = {
      {"401 with a cookie", {.status = 401, .headers = {{"Set-Cookie", "s=new; Path=/"}}},
       "[ws] HTTP session refresh FAILED: HTTP 401 (cookies updated: true)\n", {{"s", "new"}}, "HTTP 401"},
      {"401 without", {.status = 401}, "[ws] HTTP session refresh FAILED: HTTP 401 (cookies updated: false)\n",
       {{"s", "old"}}, "HTTP 401"},
      {"200 with two", {.status = 200, .headers = {{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}}, .body = "{}"},
       "[ws] HTTP session refresh: 2 Set-Cookie headers merged\n", {{"a", "1"}, {"b", "2"}, {"s", "old"}}},
      {"200 without", {.status = 200, .body = "{}"}, "", {{"s", "old"}}},
  };
  for (const auto& c : cases) {
    Running r;
    r.jar->cookies = {{"s", "old"}};
    r.fake.on("GET", "/api/users/settings", c.answer);
    std::optional<std::string> failure;
    auto err = fakes::capture_stderr([&] { failure = refresh_http_session(r.context()); });
    EXPECT_EQ(failure, c.failure) << c.name;
    if (c.line.empty()) {
      EXPECT_EQ(err, "") << c.name;
    } else {
      EXPECT_THAT(err, ::testing::MatchesRegex(R"(\[[0-9-]+ [0-9:.]+\] )" + std::string(".*")))
          << c.name;
      EXPECT_THAT(err, ::testing::EndsWith("] " + c.line)) << c.name;
    }
    EXPECT_EQ(r.jar->cookies, c.jar) << c.name;
  }

  Running slow;
  slow.fake.on("GET", "/api/users/settings", {.status = 200, .delay = 1500ms});
  std::optional<std::string> failure;
  auto err = fakes::capture_stderr([&] { failure = refresh_http_session(slow.context()); });
  EXPECT_THAT(err, HasSubstr("] [ws] HTTP session refresh FAILED: "));
  EXPECT_THAT(err, ::testing::EndsWith(" (connection/timeout error)\n"));
  ASSERT_TRUE(failure);
  EXPECT_THAT(err, HasSubstr("FAILED: " + *failure + " (connection/timeout error)"));
}

// The socket stays open while the refresh goes unanswered: the front end
// hears that the platform does not answer, and again once it does.
TEST(DxTradeStreamThread, UnansweredRefreshIsSentOnAndSoIsTheNextAnsweredOne) {
  Running r;
  r.fake.on("GET", "/api/users/settings", {.status = 200, .delay = 1500ms});
  std::optional<std::string> silent;
  bool answering = false;
  auto err = fakes::capture_stderr([&] {
    auto stream = r.start();
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline && !answering) {
      auto e = stream.events.receive_for(100ms);
      if (!e && e.error() == quinvane::RecvError::Disconnected) break;
      if (!e) continue;
      if (auto* s = std::get_if<events::PlatformSilent>(&*e)) {
        silent = s->reason;
        r.fake.on("GET", "/api/users/settings", {.status = 204});
      } else if (std::holds_alternative<events::PlatformAnswering>(*e)) {
        answering = silent.has_value();
      }
    }
    stream.events = quinvane::Receiver<StateEvent>{};
    stream.thread.join();
  });
  ASSERT_TRUE(silent) << err;
  EXPECT_THAT(err, HasSubstr("FAILED: " + *silent + " (connection/timeout error)"));
  EXPECT_TRUE(answering) << err;
}

// A platform that stops altogether, then comes back: the silence is said once
// however often the refresh is tried meanwhile, and its end within seconds of
// the return, by the next refresh or by the first frame the stream brings,
// not a whole refresh interval later.
TEST(DxTradeStreamThread, TheSilenceEndsSoonAfterThePlatformAnswersAgain) {
  struct Case {
    std::string name;
    bool stream_brings_data;
  };
  for (const auto& c : {Case{"the refresh answers", false}, Case{"the stream brings a quote", true}}) {
    SCOPED_TRACE(c.name);
    SessionTiming timing = short_timing();
    // The first refresh 0.5 s after the start, the next one a minute later.
    timing.refresh_interval = 60s;
    timing.refresh_head_start = 59500ms;
    timing.keepalive_interval = 60s;
    // Retried every 0.3 s while silent, unless only the stream may end the silence.
    timing.silent_refresh_interval = c.stream_brings_data ? 60s : 300ms;
    Running r{timing};
    r.fake.on("GET", "/api/users/settings", {.status = 204});
    std::vector<std::string> said;  // "silent" and "answering", in order
    bool quote_after_answering = false;
    auto err = fakes::capture_stderr([&] {
      // The refresh is held before the start, so that a slow test thread
      // cannot let the first one through before the platform stops.
      r.fake.hold({"/api/users/settings"});
      auto stream = r.start();
      r.fake.hold();
      const auto receive_until = [&](auto done, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (!done() && Clock::now() < deadline) {
          auto e = stream.events.receive_for(50ms);
          if (!e) continue;
          if (std::holds_alternative<events::PlatformSilent>(*e)) said.push_back("silent");
          if (std::holds_alternative<events::PlatformAnswering>(*e)) said.push_back("answering");
          if (std::holds_alternative<events::PriceUpdate>(*e)) quote_after_answering = !said.empty() && said.back() == "answering";
        }
      };
      receive_until([&] { return !said.empty(); }, 10s);
      // Frozen for a while longer: every retry fails the same way.
      receive_until([] { return false; }, 1500ms);
      r.fake.release();
      if (c.stream_brings_data) r.fake.push(StreamStep::text(envelope("QUOTE", R"([{"symbol":"AAA","bid":1}])")));
      // Within a few seconds, not the minute to the next refresh.
      receive_until([&] { return said.size() > 1 && (!c.stream_brings_data || quote_after_answering); }, 5s);
      stream.events = quinvane::Receiver<StateEvent>{};
      stream.thread.join();
    });
    EXPECT_EQ(said, (std::vector<std::string>{"silent", "answering"})) << err;
    if (c.stream_brings_data) EXPECT_TRUE(quote_after_answering);
    else EXPECT_GE(r.fake.requests_to("/api/users/settings").size(), 3u);  // one retry failed at least
  }
}

TEST(DxTradeStreamThread, TickAndKeepaliveOnTheRealClock) {
  Running r{SessionTiming{}};
  auto stream = r.start();
  const auto start = Clock::now();
  // The first Tick after one 5 s read; the wait ends halfway to 15 s, the
  // initial read timeout and the keepalive interval, the nearest wrong clocks.
  auto tick = stream.events.receive_for(10s);
  const double first_tick = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_TRUE(tick);
  EXPECT_TRUE(std::holds_alternative<events::Tick>(*tick));
  EXPECT_GT(first_tick, 4.5);
  // The keepalive after its 15 s, waited for up to 27 s from the start.
  ASSERT_TRUE(r.fake.wait_until([&] { return !r.frames(FrameKind::Text).empty(); }, 22s));
  const double keepalive = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(r.frames(FrameKind::Text)[0].payload, "X");
  EXPECT_GT(keepalive, 14.5);
  stream.events = quinvane::Receiver<StateEvent>{};
  stream.thread.join();
}

}  // namespace
}  // namespace core::dxtrade
