/*
 * Exercises the settling step that follows a stream connect, against a scripted fake platform.
 * Each case builds a Settling fixture and opens a stream whose scripted frames fill its broker
 * state. It then calls settle_connect_account or settle_stock_route with a ConnectSession built
 * from the fixture's client, cookie jar, base URL and shortened timing. Checks read the resulting
 * stream state, the fake's recorded requests and client frames, and the captured stderr, whose
 * exact text pins the order of the switch, drain, reopen and merge steps.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dxtrade/connect.h"
#include "testing/dxtrade_fake/fake_platform.h"
#include "testing/support/capture_stderr.h"

namespace core::dxtrade {
namespace {

using fakes::DxTradeFake;
using fakes::FrameKind;
using fakes::StreamStep;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// The body is inserted unquoted, so it must already be JSON: envelope("X", "{}") gives
// {"type":"X","body":{}}.
std::string envelope(std::string_view type, std::string_view body) {
  return R"({"type":")" + std::string(type) + R"(","body":)" + std::string(body) + "}";
}

// An ACCOUNTS frame whose current account is the given id, with an empty list of available
// accounts.
std::string accounts(std::string_view current) {
  return envelope("ACCOUNTS", R"({"currentAccount":{"id":")" + std::string(current) +
                                  R"(","paperMoney":true},"availableAccounts":[]})");
}

// Each locate update carries its own id, which is how the cases tell the old stream's requests
// from the new one's.
std::string locate(std::string_view id) { return envelope("SHORT_LOCATE_UPDATE", R"({"id":")" + std::string(id) + R"(","symbol":"S"})"); }

// Keeps every wait under a second, so a settle that drains, sleeps and reopens ends quickly; a
// case that needs a longer drain overrides drain_duration.
SessionTiming short_timing() {
  SessionTiming t;
  t.initial_read_timeout = 200ms;
  t.first_read_window = 400ms;
  t.second_read_window = 200ms;
  t.switch_settle_sleep = 100ms;
  t.drain_duration = 600ms;
  t.drain_read_timeout = 50ms;
  t.route_write_wait = 50ms;
  t.ws_close_wait = 200ms;
  return t;
}

// fake is declared before base, so base_url() is read from a constructed fake; a case may still
// overwrite base or timing before calling session().
struct Settling {
  DxTradeFake fake;
  SessionTiming timing = short_timing();
  HttpClient client;
  CookieMap jar;
  std::string base = fake.base_url();
  // Built anew on each call, so a base or timing changed after open() still reaches the settle
  // call.
  ConnectSession session() { return {.http_client = client, .base_url = base, .csrf_token = "tok", .jar = jar, .timing = timing}; }
  StreamConnection open() {
    auto s = connect_stream(base, cookie_header(jar), timing);
    EXPECT_TRUE(s);
    return std::move(*s);
  }
};

TEST(DxTradeSettleAccount, ReopenCarriesShortLocateListsOnlyWhenTheNewOnesAreEmpty) {
  Settling t;
  // A 400 that sets a cookie: the refusal is only logged, the settle still succeeds, and the
  // cookie reaches the jar used for the reopen.
  t.fake.on("POST", "/api/accounts/switch", {.status = 400, .headers = {{"Set-Cookie", "sw=1"}}, .body = "nope"});
  // One text frame carrying three messages joined by "|": current account A1, three destinations
  // and one locate.
  t.fake.on_stream({StreamStep::text(accounts("A1") + "|" +
                                     envelope("SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":["D1","D2","D3"]})") +
                                     "|" + locate("L1"))});
  // Script for the reopened stream: a leading tracking id, then A2 with two locates and no
  // destinations.
  t.fake.on_stream({StreamStep::text("7c9e6679-7425-40de-944b-e07fc1f90ae7|" + accounts("A2") + "|" + locate("L2") +
                                     "|" + locate("L3"))});
  auto stream = t.open();
  ASSERT_EQ(stream.state.short_locate_destinations.size(), 3u);
  std::expected<void, CoreError> settled;
  auto err = fakes::capture_stderr([&] { settled = settle_connect_account("A2", stream, t.session()); });
  ASSERT_TRUE(settled) << to_text(settled.error());
  // The new handshake brought zero destinations, so the three saved before it are put back; its
  // two requests are not empty, so they replace the saved one, L2 first.
  EXPECT_EQ(stream.state.short_locate_destinations, (std::vector<std::string>{"D1", "D2", "D3"}));
  ASSERT_EQ(stream.state.short_locate_requests.size(), 2u);
  EXPECT_EQ(stream.state.short_locate_requests[0].id, "L2");
  EXPECT_EQ(stream.state.current_account->id, "A2");
  EXPECT_EQ(stream.tracking_id, "7c9e6679-7425-40de-944b-e07fc1f90ae7");
  // The reopened stream carries the cookie of the refused switch.
  auto upgrades = t.fake.requests_to("/client/connector");
  // The first connect and the reopen after the account changed.
  ASSERT_EQ(upgrades.size(), 2u);
  EXPECT_EQ(upgrades[1].header("Cookie"), "sw=1");
  // The first socket was closed before the second was opened.
  bool closed_first = false;
  // Stream 1 is the socket opened by open(); a client Close on it shows it was closed.
  for (const auto& f : t.fake.client_frames()) closed_first = closed_first || (f.stream == 1 && f.kind == FrameKind::Close);
  EXPECT_TRUE(closed_first);
  // The log order is the contract: switch plan, counts before and after the drain with the refused
  // switch between them, the save, the new handshake's counts and the merged result.
  EXPECT_EQ(err,
            "[connect] Account switch: target=A2, current=Some(\"A1\"), needs_new_ws=true\n"
            "[connect] Pre-drain short locate: 3 destinations, 1 requests\n"
            "[auth] switch_account got 400 for account A2: nope\n"
            "[connect] Post-drain short locate: 3 destinations, 1 requests\n"
            "[connect] Saved 3 destinations and 1 locates before new WS\n"
            "[connect] New WS handshake: 0 destinations, 2 requests\n"
            "[connect] Final short locate: 3 destinations, 2 requests\n");
}

TEST(DxTradeSettleAccount, DrainAppliesMessagesAndEndsOnClose) {
  Settling t;
  // Far longer than the test's 15 s bound, so only the scripted Close can end the drain early.
  t.timing.drain_duration = 30s;
  t.fake.on("POST", "/api/accounts/switch", {.status = 200});
  t.fake.on_stream({StreamStep::text(accounts("A1")), StreamStep::pause(300ms), StreamStep::text(locate("L9")),
                    StreamStep::close()});
  auto stream = t.open();
  const auto start = Clock::now();
  std::expected<void, CoreError> settled;
  fakes::capture_stderr([&] { settled = settle_connect_account("A1", stream, t.session()); });
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_TRUE(settled);
  ASSERT_EQ(stream.state.short_locate_requests.size(), 1u);
  EXPECT_EQ(stream.state.short_locate_requests[0].id, "L9");
  // Sleep 0.1 s, then the Close ends the 30 s drain early; no reopen.
  EXPECT_LT(took, 15.0);
  // The target equals the current account: the first socket is kept and nothing is reopened.
  EXPECT_EQ(t.fake.stream_connections(), 1);

  // With the stream gone, the stock-route setting falls back to REST.
  t.fake.on("PUT", "/api/users/settings", {.status = 500, .body = "down"});
  std::optional<std::string> route;
  auto err = fakes::capture_stderr([&] { route = settle_stock_route(stream, "A1", t.session()); });
  // SMART is returned even though the PUT failed; the failure shows only as the warning checked
  // below.
  EXPECT_EQ(route, "SMART");
  auto puts = t.fake.requests_to("/api/users/settings");
  ASSERT_EQ(puts.size(), 1u);
  // The setting key is DEFAULT_ORDER_ROUTE_, the account id, a space and STOCK.
  EXPECT_EQ(puts[0].body, R"({"settings":{"DEFAULT_ORDER_ROUTE_A1 STOCK":"SMART"}})");
  std::vector<std::string> names;
  for (const auto& h : puts[0].headers) names.push_back(h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "Content-Type", "X-CSRF-Token", "Cookie",
                                             "Content-Length"}));
  EXPECT_THAT(err, ::testing::StartsWith("[connect] WARNING: Could not set default stock route via REST: "));
  EXPECT_THAT(err, HasSubstr("500"));
}

// A switch POST that cannot connect comes back as an HttpError and ends the settle.
TEST(DxTradeSettleAccount, SwitchTransportFailureEndsTheStep) {
  Settling t;
  t.fake.on_stream({StreamStep::text(accounts("A1"))});
  auto stream = t.open();
  unsigned short closed_port = 0;
  {
    // A fake made only to take a free port; it is destroyed at the block's end, so the port is
    // closed by the time the switch runs.
    DxTradeFake gone;
    closed_port = gone.port();
  }
  // Only the session sees the closed address; the stream was already opened on the live fake.
  t.base = "http://127.0.0.1:" + std::to_string(closed_port);
  std::expected<void, CoreError> settled;
  fakes::capture_stderr([&] { settled = settle_connect_account("A2", stream, t.session()); });
  ASSERT_FALSE(settled);
  EXPECT_TRUE(settled.error().is<HttpError>());
}

TEST(DxTradeSettleRoute, RouteDecisions) {
  const std::string routes =
      envelope("DIDE_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{"A1":{"STOCK":"ARCA"},"A2":{"STOCK":"EDGX"}}})");
  struct Case {
    std::string name;
    std::string frame;
    std::optional<std::string> target;
    std::optional<std::string> want;
    std::optional<std::string> written;  // the setting message, when one is sent
  };
  // With no route anywhere SMART is returned and written for the target; the current account's
  // route is returned while the target's own route is written; an existing setting for the target
  // means nothing is returned or written; with no target the route is returned and nothing is
  // written.
  const std::vector<Case> cases = {
      {"no route anywhere", accounts("A1"), "A1", "SMART",
       R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_A1 STOCK":"SMART"}},"type":"SAVE_USER_SETTINGS"})"},
      {"the current account's route wins, the target's is written", accounts("A1") + "|" + routes, "A2", "ARCA",
       R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_A2 STOCK":"EDGX"}},"type":"SAVE_USER_SETTINGS"})"},
      {"setting present", accounts("A1") + "|" + envelope("USER_SETTINGS", R"({"settings":{"DEFAULT_ORDER_ROUTE_A1 STOCK":"X"}})"),
       "A1", std::nullopt, std::nullopt},
      {"no target", accounts("A1") + "|" + routes, std::nullopt, "ARCA", std::nullopt},
  };
  for (const auto& c : cases) {
    Settling t;
    t.fake.on_stream({StreamStep::text(c.frame)});
    auto stream = t.open();
    EXPECT_EQ(settle_stock_route(stream, c.target, t.session()), c.want) << c.name;
    std::vector<std::string> texts;
    // Waits for a frame only when one is expected; otherwise the condition holds at once.
    t.fake.wait_until([&] { return !c.written || !t.fake.client_frames().empty(); }, 1s);
    for (const auto& f : t.fake.client_frames()) {
      if (f.kind == FrameKind::Text) texts.push_back(f.payload);
    }
    if (c.written) {
      EXPECT_EQ(texts, std::vector<std::string>{*c.written}) << c.name;
    } else {
      EXPECT_TRUE(texts.empty()) << c.name;
    }
    // The stream is open in every case, so no route setting goes through REST.
    EXPECT_TRUE(t.fake.requests_to("/api/users/settings").empty()) << c.name;
  }
}

}  // namespace
}  // namespace core::dxtrade
