/*
 * Drives `connect_dxtrade` end to end against DxTradeFake, which serves the start page, login,
 * account switch and client/connector stream from scripted answers and frames. Credentials come
 * from an in-memory store installed in SetUp and removed in TearDown. The tests cover the request
 * sequence and headers, how the cookie jar grows, the account switch with stream reopen, the
 * default stock-route write, and the live-account guard. They also cover stream messages that fail
 * to read while connecting and are reported later on the stream, plus login failures, redirects to
 * other origins, oversized cookie jars and coded answers. Stream frames are plain text: an
 * optional tracking id then JSON envelopes, joined by "|".
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/dxtrade/broker.h"
#include "core/dxtrade/connect.h"
#include "testing/dxtrade_fake/fake_platform.h"
#include "testing/support/capture_stderr.h"
#include "testing/support/memory_credential_store.h"

namespace core::dxtrade {
namespace {

using fakes::DxTradeFake;
using fakes::FakeResponse;
using fakes::FrameKind;
using fakes::StreamStep;
using ::testing::HasSubstr;

// One tracking id per scripted stream connection, so the broker's tracking_id shows which stream
// the connect ended on.
constexpr std::string_view kTrack1 = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kTrack2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Builds a typed message by concatenation; `body` is inserted as raw JSON text.
std::string envelope(std::string_view type, std::string_view body) {
  return R"({"type":")" + std::string(type) + R"(","body":)" + std::string(body) + "}";
}

// An ACCOUNTS message: `paper` is raw JSON ("true" or "false"), and the available list always
// holds A1 and A2, both paper.
std::string accounts(std::string_view current, std::string_view paper) {
  return envelope("ACCOUNTS", R"({"currentAccount":{"id":")" + std::string(current) + R"(","paperMoney":)" +
                                  std::string(paper) + R"(},"availableAccounts":[{"id":"A1","paperMoney":true},{"id":"A2","paperMoney":true}]})");
}

// Cuts every wait to tens or hundreds of milliseconds so each connect finishes quickly. Fields not
// set here keep SessionTiming's defaults.
SessionTiming short_timing() {
  SessionTiming t;
  t.initial_read_timeout = 200ms;
  t.first_read_window = 400ms;
  t.second_read_window = 150ms;
  t.switch_settle_sleep = 100ms;
  t.drain_duration = 200ms;
  t.drain_read_timeout = 50ms;
  t.route_write_wait = 50ms;
  t.stream_read_timeout = 200ms;
  t.ws_close_wait = 200ms;
  return t;
}

class DxTradeConnect : public ::testing::Test {
 protected:
  // The password holds a quote so the login body's escaping is visible. The store is installed
  // globally, which is why TearDown resets it.
  void SetUp() override {
    store_ = std::make_shared<fakes::MemoryCredentialStore>();
    ASSERT_TRUE(store_->write_secret("quinvane", "username", "trader"));
    ASSERT_TRUE(store_->write_secret("quinvane", "password", "pa\"ss"));
    use_credential_store(store_);
    // The start page is gzip-coded, sets JSESSIONID=j1 and carries the csrf meta tok-7. Login then
    // adds auth=a1 and the switch adds acct=x.
    fake_.on("GET", "/",
             {.status = 200,
              .headers = {{"Set-Cookie", "JSESSIONID=j1; Path=/; HttpOnly"}},
              .body = R"(<html><meta name="csrf" content="tok-7"></html>)",
              .gzip = true});
    fake_.on("POST", "/api/auth/login",
             {.status = 200, .headers = {{"Set-Cookie", "auth=a1"}},
              .body = R"({"loginInfoTO":{"successful":true}})"});
    fake_.on("POST", "/api/accounts/switch", {.status = 200, .headers = {{"Set-Cookie", "acct=x"}}});
  }
  void TearDown() override { use_credential_store(nullptr); }

  // The trailing "//" on the base URL checks that the connect trims it: the broker's base_url
  // later equals the fake's plain URL.
  Config config(std::optional<std::string> account, bool allow_live = false) const {
    Config c;
    c.broker.base_url = fake_.base_url() + "//";
    c.account.id = std::move(account);
    c.account.allow_live = allow_live;
    return c;
  }

  std::shared_ptr<fakes::MemoryCredentialStore> store_;
  DxTradeFake fake_;
};

// The first stream reports A1 current while A2 is wanted, so the connect logs in, switches and
// opens a second stream. Five requests in all.
TEST_F(DxTradeConnect, LogsInSwitchesReopensAndWritesTheStockRoute) {
  fake_.on_stream({StreamStep::text(std::string(kTrack1) + "|" + accounts("A1", "true"))});
  fake_.on_stream({StreamStep::text(std::string(kTrack2)), StreamStep::text(accounts("A2", "true"))});
  std::expected<BrokerConnection, CoreError> result;
  auto err = fakes::capture_stderr([&] { result = connect_dxtrade(config("A2"), short_timing()); });
  ASSERT_TRUE(result) << to_text(result.error());
  const std::string base = fake_.base_url();

  auto requests = fake_.requests();
  std::vector<std::string> lines;
  for (const auto& r : requests) lines.push_back(r.method + " " + r.path());
  EXPECT_EQ(lines, (std::vector<std::string>{"GET /", "POST /api/auth/login", "GET /client/connector",
                                             "POST /api/accounts/switch", "GET /client/connector"}));
  // Start page: the browser's navigation headers and no Cookie.
  std::vector<std::string> page_headers;
  // The start page carries the browser's navigation headers in this order and no Cookie.
  for (const auto& h : requests[0].headers) page_headers.push_back(h.name);
  EXPECT_EQ(page_headers, (std::vector<std::string>{"Host", "User-Agent", "Accept", "Accept-Language",
                                                    "Accept-Encoding", "Sec-CH-UA", "Sec-CH-UA-Mobile",
                                                    "Sec-CH-UA-Platform", "Sec-Fetch-Dest", "Sec-Fetch-Mode",
                                                    "Sec-Fetch-Site", "Sec-Fetch-User", "Upgrade-Insecure-Requests"}));
  // Login: the body in key order, the start page's cookie, no token headers.
  const auto& login = requests[1];
  EXPECT_EQ(login.body, R"({"password":"pa\"ss","username":"trader"})");
  EXPECT_EQ(login.header("Cookie"), "JSESSIONID=j1");
  EXPECT_EQ(login.header("Referer"), base + "/");
  EXPECT_EQ(login.header("Origin"), base);
  EXPECT_EQ(login.header("X-CSRF-Token"), std::nullopt);
  EXPECT_EQ(login.header("X-Atmosphere-tracking-id"), std::nullopt);
  // The 14 headers `login_request` builds plus Host, User-Agent and Content-Length.
  EXPECT_EQ(login.headers.size(), 17u);  // 14 + Host, User-Agent, Content-Length
  // The jar grows with each answer, and the Cookie header lists names sorted: after the switch
  // acct sits between JSESSIONID and auth.
  EXPECT_EQ(requests[2].header("Cookie"), "JSESSIONID=j1; auth=a1");
  EXPECT_EQ(requests[3].target, "/api/accounts/switch?accountId=A2");
  EXPECT_EQ(requests[3].header("X-CSRF-Token"), "tok-7");
  EXPECT_EQ(requests[4].header("Cookie"), "JSESSIONID=j1; acct=x; auth=a1");

  // The stock route goes out on the reopened stream, for the target account.
  auto frames = fake_.client_frames();
  std::vector<std::string> texts;
  // Each text frame is prefixed with its stream number, so "2:" below means the second connection.
  for (const auto& f : frames) {
    if (f.kind == FrameKind::Text) texts.push_back(std::to_string(f.stream) + ":" + f.payload);
  }
  // The route setting's key names the target account A2, and its value is SMART.
  EXPECT_THAT(texts, ::testing::Contains(
                         R"(2:{"body":{"settings":{"DEFAULT_ORDER_ROUTE_A2 STOCK":"SMART"}},"type":"SAVE_USER_SETTINGS"})"));

  auto& connection = *result;
  EXPECT_EQ(connection.state.connection_status, "Connected");
  ASSERT_TRUE(connection.state.current_account);
  EXPECT_EQ(connection.state.current_account->id, "A2");
  auto* broker = dynamic_cast<DxTradeBroker*>(connection.broker.get());
  ASSERT_NE(broker, nullptr);
  EXPECT_EQ(broker->base_url, base);
  EXPECT_EQ(broker->csrf_token, "tok-7");
  EXPECT_EQ(broker->tracking_id, kTrack2);
  EXPECT_EQ(broker->default_stock_route, "SMART");
  EXPECT_EQ(broker->current_account->account_id, "A2");
  EXPECT_EQ(cookie_header(broker->cookie_jar->cookies), "JSESSIONID=j1; acct=x; auth=a1");

  // The log names the switch decision and the cookie keys, but never the password or a cookie
  // value such as j1.
  EXPECT_THAT(err, HasSubstr("[connect] Account switch: target=A2, current=Some(\"A1\"), needs_new_ws=true\n"));
  EXPECT_THAT(err, HasSubstr("[connect] Final short locate: 0 destinations, 0 requests\n"));
  EXPECT_THAT(err, HasSubstr("] [connect] Final cookie keys: [\"JSESSIONID\", \"acct\", \"auth\"]\n"));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("pa\"ss")));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("j1")));

  // The stream start takes the open socket to its thread.
  auto stream = connection.start_stream();
  ASSERT_TRUE(stream);
  fake_.push(StreamStep::text(envelope("QUOTE", R"([{"symbol":"ZZ","bid":3}])")));
  bool quote = false;
  for (int i = 0; i < 20 && !quote; ++i) {
    auto e = stream->events.receive_for(200ms);
    quote = e && std::holds_alternative<events::PriceUpdate>(*e);
  }
  EXPECT_TRUE(quote);
  stream->events = quinvane::Receiver<StateEvent>{};
  stream->thread.join();
}

// Like `envelope`, with an accountId between type and body so lists can belong to a named account.
std::string with_account(std::string_view type, std::string_view account, std::string_view body) {
  return R"({"type":")" + std::string(type) + R"(","accountId":")" + std::string(account) + R"(","body":)" +
         std::string(body) + "}";
}

// The platform has no call that lists positions or orders, so the refresh
// key's fetches must answer with what the stream passed on, never with nothing.
TEST_F(DxTradeConnect, FetchesGiveThePositionsAndOrdersTheStreamPassedOn) {
  // The first stream holds A1's two positions and one order, which the connect takes into its
  // state.
  fake_.on_stream({StreamStep::text(std::string(kTrack1) + "|" + accounts("A1", "true") + "|" +
                                    with_account("POSITIONS", "A1",
                                                 R"([{"uid":"p1","symbol":"AAPL","quantity":100},)"
                                                 R"({"uid":"p2","symbol":"TSLA","quantity":-5}])") +
                                    "|" + with_account("ORDERS", "A1", R"([{"orderId":"o1","version":1}])"))});
  std::expected<BrokerConnection, CoreError> result;
  fakes::capture_stderr([&] { result = connect_dxtrade(config(std::nullopt), short_timing()); });
  ASSERT_TRUE(result) << to_text(result.error());
  ASSERT_EQ(result->state.positions.size(), 2u);
  Broker& broker = *result->broker;
  // Before the stream thread runs, the fetches hold what the connect saw.
  EXPECT_EQ(broker.fetch_positions().value().items, result->state.positions);
  EXPECT_EQ(broker.fetch_orders().value().items, result->state.orders);
  // The fetched lists name the current account, or "" when none is known.
  EXPECT_EQ(broker.fetch_orders().value().account_id, current_account_id(result->state).value_or(""));

  auto stream = result->start_stream();
  ASSERT_TRUE(stream);
  // Each step: what the platform sends, then what the fetches give once its
  // events have come through.
  struct Step {
    std::string frame;
    std::size_t messages;
    std::vector<std::string> position_uids;
    std::vector<std::string> order_ids;
    std::string account;  // the one the fetched lists say they belong to
  };
  // Step one replaces both A1 lists, giving p2 and o2. Step two is A2's list and leaves them
  // unchanged. The switch empties both and moves to A2, and A2's positions then fill q2 while
  // orders stay empty.
  const Step steps[] = {
      {with_account("POSITIONS", "A1", R"([{"uid":"p2","symbol":"TSLA","quantity":-3}])") + "|" +
           with_account("ORDERS", "A1", R"([{"orderId":"o2","version":1}])"),
       2, {"p2"}, {"o2"}, "A1"},
      // Another account's lists are not the current one's.
      {with_account("POSITIONS", "A2", R"([{"uid":"q1","symbol":"MSFT","quantity":1}])"), 1, {"p2"}, {"o2"}, "A1"},
      // A switch starts the new account empty, as the screen does, until its lists come.
      {envelope("ACCOUNT_SWITCHED", R"({"accountId":"A2"})"), 1, {}, {}, "A2"},
      {with_account("POSITIONS", "A2", R"([{"uid":"q2","symbol":"MSFT","quantity":2}])"), 1, {"q2"}, {}, "A2"},
  };
  // Counts data events across all steps. Ticks are not counted, since they arrive whether or not a
  // frame was pushed.
  std::size_t seen = 0;  // data events received
  std::size_t want = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.frame);
    fake_.push(StreamStep::text(step.frame));
    want += step.messages;  // one event per message
    // Waits up to fifty 200 ms reads for this step's events, so the fetches below run only after
    // the frame's effects are in.
    for (int i = 0; i < 50 && seen < want; ++i) {
      auto e = stream->events.receive_for(200ms);
      if (e && !std::holds_alternative<events::Tick>(*e)) ++seen;
    }
    ASSERT_EQ(seen, want);
    const auto positions = broker.fetch_positions();
    const auto orders = broker.fetch_orders();
    ASSERT_TRUE(positions && orders);
    std::vector<std::string> uids;
    EXPECT_EQ(positions->account_id, step.account);
    EXPECT_EQ(orders->account_id, step.account);
    // A missing uid shows as "?" so the count of items still compares.
    for (const auto& p : positions->items) uids.push_back(p.uid.value_or("?"));
    std::vector<std::string> ids;
    for (const auto& o : orders->items) ids.push_back(o.orderId.value_or("?"));
    EXPECT_EQ(uids, step.position_uids);
    EXPECT_EQ(ids, step.order_ids);
  }
  stream->events = quinvane::Receiver<StateEvent>{};
  stream->thread.join();
}

// What the connect could not read changes nothing, and is the first thing
// the stream says once it runs, also from a stream the connect replaced.
TEST_F(DxTradeConnect, MessagesDroppedWhileConnectingAreSaidFirstOnTheStream) {
  // The second order's version is text, so the whole ORDERS message of 2 records is dropped. The
  // cut POSITIONS message is 44 bytes of header, 25 of body and a closing brace: 70 bytes.
  const std::string bad_orders =
      with_account("ORDERS", "A1", R"([{"orderId":"o1","version":1},{"orderId":"o2","version":"two"}])");
  const std::string cut_positions = with_account("POSITIONS", "A2", R"([{"uid":"p1"},{"uid":"p2")");
  // One hundred copies of the bad ORDERS message, each after a "|".
  std::string many_bad;
  for (int i = 0; i < 100; ++i) many_bad += "|" + bad_orders;
  struct Case {
    std::string name;
    std::vector<std::vector<StreamStep>> streams;
    std::optional<std::string> account;
    std::vector<std::string> said;  // before the quote the stream thread reads first
  };
  const std::string orders_dropped = "Stream message dropped: ORDERS of 2 records: a record could not be read";
  // Up to 100 drops are kept one by one. A 101st is folded into the last entry, giving 99 single
  // lines and one summary of 2 messages and 4 records.
  const std::vector<Case> cases = {
      {"first list",
       {{StreamStep::text(std::string(kTrack1) + "|" + accounts("A1", "true") + "|" + bad_orders)}},
       std::nullopt,
       {orders_dropped}},
      {"on the stream replaced, and on its successor",
       {{StreamStep::text(std::string(kTrack1) + "|" + accounts("A1", "true") + "|" + bad_orders)},
        {StreamStep::text(std::string(kTrack2)), StreamStep::text(accounts("A2", "true") + "|" + cut_positions)}},
       "A2",
       {orders_dropped, "Stream message dropped: POSITIONS of 2 records: it is cut short after 70 bytes"}},
      {"as many as are kept one by one",
       {{StreamStep::text(std::string(kTrack1) + "|" + accounts("A1", "true") + many_bad)}},
       std::nullopt,
       std::vector<std::string>(100, orders_dropped)},
      {"one more, counted into the last",
       {{StreamStep::text(std::string(kTrack1) + "|" + accounts("A1", "true") + many_bad),
         StreamStep::text(bad_orders)}},
       std::nullopt,
       [&] {
         std::vector<std::string> said(99, orders_dropped);
         said.push_back("2 stream messages dropped, the first ORDERS, of 4 records in all: a record could not be read");
         return said;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripts queue on the shared fake_, one per stream connection the case's connect opens.
    for (const auto& script : c.streams) fake_.on_stream(script);
    std::expected<BrokerConnection, CoreError> result;
    fakes::capture_stderr([&] { result = connect_dxtrade(config(c.account), short_timing()); });
    ASSERT_TRUE(result) << to_text(result.error());
    // Dropped messages change nothing: the connect succeeds with empty lists.
    EXPECT_EQ(result->state.connection_status, "Connected");
    EXPECT_TRUE(result->state.orders.empty());
    EXPECT_TRUE(result->state.positions.empty());

    auto stream = result->start_stream();
    ASSERT_TRUE(stream);
    fake_.push(StreamStep::text(envelope("QUOTE", R"([{"symbol":"ZZ","bid":3}])")));
    std::vector<std::string> said;
    bool quote = false;
    // Collects drop reports in order until the quote arrives or 25 reads in a row come back empty;
    // the expected drops must all come before "quote".
    for (int quiet = 0; quiet < 25 && !quote;) {
      auto e = stream->events.receive_for(200ms);
      if (!e) {
        ++quiet;
        continue;
      }
      if (const auto* dropped = std::get_if<events::MessageDropped>(&*e)) said.push_back(dropped_message_text(*dropped));
      quote = std::holds_alternative<events::PriceUpdate>(*e);
      if (quote) said.push_back("quote");
    }
    auto want = c.said;
    want.push_back("quote");
    EXPECT_EQ(said, want);
    stream->events = quinvane::Receiver<StateEvent>{};
    stream->thread.join();
  }
}

// A connect that fails for want of what it could not read still says it.
TEST_F(DxTradeConnect, AConnectThatFailsAfterADropHasWrittenIt) {
  // The ACCOUNTS message stops after 73 bytes, so no current account is known. The connect fails
  // on the live-account guard, yet the drop is still written to the log.
  fake_.on_stream({StreamStep::text(std::string(kTrack1) + "|" +
                                    R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":"A1","paperMoney":true})")});
  std::expected<BrokerConnection, CoreError> result;
  const std::string err = fakes::capture_stderr([&] { result = connect_dxtrade(config(std::nullopt), short_timing()); });
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().is<LiveAccountGuard>()) << to_text(result.error());
  EXPECT_THAT(err, HasSubstr("[connect] Stream message dropped: ACCOUNTS of 1 record: it is cut short after 73 bytes\n"));
}

// The accounts arrive in a second frame. Because the target is already current, the stream is
// kept: one connection and needs_new_ws=false. The switch request still goes out once.
TEST_F(DxTradeConnect, CurrentAccountTargetKeepsTheStreamAndAnExistingRoute) {
  fake_.on_stream({StreamStep::text(std::string(kTrack1)),
                   StreamStep::text(accounts("A1", "true") + "|" +
                                    envelope("USER_SETTINGS", R"({"settings":{"DEFAULT_ORDER_ROUTE_A1 STOCK":"ARCA"}})"))});
  std::expected<BrokerConnection, CoreError> result;
  auto err = fakes::capture_stderr([&] { result = connect_dxtrade(config(std::nullopt), short_timing()); });
  ASSERT_TRUE(result) << to_text(result.error());
  EXPECT_EQ(fake_.stream_connections(), 1);
  EXPECT_EQ(fake_.requests_to("/api/accounts/switch").size(), 1u);
  EXPECT_THAT(err, HasSubstr("needs_new_ws=false"));
  // An existing DEFAULT_ORDER_ROUTE_A1 STOCK setting means no route is written: no text frame goes
  // out.
  for (const auto& f : fake_.client_frames()) EXPECT_NE(f.kind, FrameKind::Text) << f.payload;
  auto* broker = dynamic_cast<DxTradeBroker*>(result->broker.get());
  EXPECT_EQ(broker->tracking_id, kTrack1);
  EXPECT_EQ(broker->current_account->account_id, "A1");
  // The route comes from the platform's default routes only, and there are none.
  EXPECT_EQ(broker->default_stock_route, std::nullopt);
}

// With no ACCOUNTS message the guard names "unknown" with paper status unknown. A live account and
// one without paperMoney are both refused. allow_live lets both the live and the no-account cases
// through.
TEST_F(DxTradeConnect, LiveAccountGuard) {
  struct Case {
    std::string name;
    std::vector<StreamStep> script;
    bool allow_live;
    std::optional<LiveAccountGuard> want;
  };
  const std::vector<Case> cases = {
      {"no current account", {}, false, LiveAccountGuard{.account = "unknown", .paper_money = std::nullopt}},
      {"live account", {StreamStep::text(accounts("A1", "false"))}, false,
       LiveAccountGuard{.account = "A1", .paper_money = false}},
      {"paper flag absent",
       {StreamStep::text(envelope("ACCOUNTS", R"({"currentAccount":{"id":"A1"},"availableAccounts":[]})"))}, false,
       LiveAccountGuard{.account = "A1", .paper_money = std::nullopt}},
      {"live allowed", {StreamStep::text(accounts("A1", "false"))}, true, std::nullopt},
      {"nothing allowed", {}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    fake_.on_stream(c.script);
    std::expected<BrokerConnection, CoreError> result;
    fakes::capture_stderr([&] { result = connect_dxtrade(config(std::nullopt, c.allow_live), short_timing()); });
    if (c.want) {
      ASSERT_FALSE(result) << c.name;
      auto* guard = result.error().get_if<LiveAccountGuard>();
      ASSERT_NE(guard, nullptr) << c.name << ": " << to_text(result.error());
      EXPECT_EQ(guard->account, c.want->account) << c.name;
      EXPECT_EQ(guard->paper_money, c.want->paper_money) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name << ": " << to_text(result.error());
    }
  }
}

// Both streams keep A1 current, but the configured A2 is live in availableAccounts, and the guard
// judges A2 from that list.
TEST_F(DxTradeConnect, LiveAccountGuardJudgesTheConfiguredAccountToo) {
  // The platform keeps the session on paper account A1 although A2, a live
  // account of the login, was asked for: orders would still go to A2.
  const std::string listing = envelope(
      "ACCOUNTS",
      R"({"currentAccount":{"id":"A1","paperMoney":true},"availableAccounts":[{"id":"A1","paperMoney":true},{"id":"A2","paperMoney":false}]})");
  fake_.on_stream({StreamStep::text(std::string(kTrack1)), StreamStep::text(listing)});
  fake_.on_stream({StreamStep::text(std::string(kTrack2)), StreamStep::text(listing)});
  std::expected<BrokerConnection, CoreError> result;
  fakes::capture_stderr([&] { result = connect_dxtrade(config("A2"), short_timing()); });
  ASSERT_FALSE(result);
  auto* guard = result.error().get_if<LiveAccountGuard>();
  ASSERT_NE(guard, nullptr) << to_text(result.error());
  EXPECT_EQ(guard->account, "A2");
  EXPECT_EQ(guard->paper_money, false);

  // With live trading allowed the same connect goes through.
  fake_.on_stream({StreamStep::text(std::string(kTrack1)), StreamStep::text(listing)});
  fake_.on_stream({StreamStep::text(std::string(kTrack2)), StreamStep::text(listing)});
  fakes::capture_stderr([&] { result = connect_dxtrade(config("A2", true), short_timing()); });
  EXPECT_TRUE(result) << to_text(result.error());
}

// Each case has its own fake. The request count shows where the connect stopped: 1 when the start
// page is refused, 2 after the login. No stream is ever opened.
TEST_F(DxTradeConnect, LoginFailures) {
  struct Case {
    std::string name;
    FakeResponse page;
    FakeResponse login;
    std::string want;
    std::size_t requests;
  };
  const FakeResponse page{.status = 200, .body = "no token here"};
  // Refusal text quotes the answer with keys sorted ("b" before "loginInfoTO"). A success flag
  // outside loginInfoTO does not count.
  const std::vector<Case> cases = {
      {"start page refused", {.status = 403, .body = "go away"}, {}, "HTTP error: HTTP 403 from ", 1},
      {"answer not JSON", page, {.status = 200, .body = "<html>"}, "IO error: Failed to read JSON: ", 2},
      {"trailing text", page, {.status = 200, .body = R"({"loginInfoTO":{"successful":true}} x)"},
       "IO error: Failed to read JSON: ", 2},
      {"success as text", page, {.status = 200, .body = R"({"loginInfoTO":{"successful":"true"},"b":1})"},
       "login failed: Login failed: {\n  \"b\": 1,\n  \"loginInfoTO\": {\n    \"successful\": \"true\"\n  }\n}", 2},
      {"success at the top", page, {.status = 200, .body = R"({"successful":true})"},
       "login failed: Login failed: {\n  \"successful\": true\n}", 2},
      {"login refused", page, {.status = 401, .body = "bad"}, "HTTP error: HTTP 401 from ", 2},
  };
  for (const auto& c : cases) {
    DxTradeFake fake;
    fake.on("GET", "/", c.page);
    fake.on("POST", "/api/auth/login", c.login);
    Config cfg;
    cfg.broker.base_url = fake.base_url();
    auto result = connect_dxtrade(cfg, short_timing());
    ASSERT_FALSE(result) << c.name;
    EXPECT_THAT(to_text(result.error()), ::testing::StartsWith(c.want)) << c.name;
    EXPECT_EQ(fake.requests().size(), c.requests) << c.name;
    EXPECT_EQ(fake.stream_connections(), 0) << c.name;
  }
  // A login answer whose body stalls is a time-out of the read.
  DxTradeFake stalling;
  stalling.on("GET", "/", page);
  stalling.on("POST", "/api/auth/login", {.status = 200, .body = "{}", .body_delay = 1500ms});
  Config stalled_cfg;
  stalled_cfg.broker.base_url = stalling.base_url();
  auto timing = short_timing();
  timing.http_request_timeout = 400ms;
  auto stalled = connect_dxtrade(stalled_cfg, timing);
  ASSERT_FALSE(stalled);
  ASSERT_TRUE(stalled.error().is<IoError>()) << to_text(stalled.error());
  EXPECT_EQ(stalled.error().get_if<IoError>()->kind, IoErrorKind::TimedOut);

  // A login answer cut short says so, not that its JSON is wrong.
  DxTradeFake cut;
  cut.on("GET", "/", page);
  // Only two thirds of the gzip stream is sent, so decoding fails as a body cut short, named with
  // the full URL, rather than as bad JSON.
  const std::string login = fakes::coded_body("gzip", R"({"loginInfoTO":{"successful":true},"pad":")" +
                                                          std::string(3000, 'p') + "\"}");
  cut.on("POST", "/api/auth/login",
         {.status = 200, .headers = {{"Content-Encoding", "gzip"}}, .body = login.substr(0, login.size() * 2 / 3)});
  Config cut_cfg;
  cut_cfg.broker.base_url = cut.base_url();
  auto cut_login = connect_dxtrade(cut_cfg, short_timing());
  ASSERT_FALSE(cut_login);
  EXPECT_EQ(to_text(cut_login.error()), "IO error: error decoding response body from " + cut.base_url() +
                                            "/api/auth/login: gzip body cut short: the transfer ended before its end");
  EXPECT_EQ(cut.stream_connections(), 0);

  // An empty token is no failure: the login still goes out.
  DxTradeFake tokenless;
  tokenless.on("GET", "/", page);
  tokenless.on("POST", "/api/auth/login", {.status = 200, .body = "{}"});
  Config cfg;
  cfg.broker.base_url = tokenless.base_url();
  EXPECT_FALSE(connect_dxtrade(cfg, short_timing()));
  EXPECT_EQ(tokenless.requests_to("/api/auth/login").size(), 1u);
}

// The login's password is for the platform it was typed for: a login
// redirected to another origin is not sent there, and the connect says why.
TEST_F(DxTradeConnect, LoginRedirectedToAnotherOriginFailsWithoutSendingThePassword) {
  // 307 and 308 keep the method and body, so a redirect to another origin would resend the
  // password. The connect fails before opening any connection there, and no stream is opened.
  for (int status : {307, 308}) {
    DxTradeFake elsewhere;
    elsewhere.set_fallback({.status = 200, .body = R"({"loginInfoTO":{"successful":true}})"});
    fake_.on("POST", "/api/auth/login",
             {.status = status, .headers = {{"Location", elsewhere.base_url() + "/api/auth/login"}}});
    const auto streams = fake_.stream_connections();
    std::expected<BrokerConnection, CoreError> result;
    fakes::capture_stderr([&] { result = connect_dxtrade(config(std::nullopt), short_timing()); });
    ASSERT_FALSE(result) << status;
    EXPECT_TRUE(result.error().is<HttpError>()) << status;
    EXPECT_EQ(to_text(result.error()),
              "HTTP error: error sending request for url (" + fake_.base_url() + "/api/auth/login): redirected (" +
                  std::to_string(status) + ") to another origin, " + elsewhere.base_url() +
                  "; a request with a body is not sent there");
    EXPECT_TRUE(elsewhere.requests().empty()) << status;
    EXPECT_EQ(elsewhere.http_connections(), 0) << status;
    EXPECT_EQ(fake_.stream_connections(), streams) << status;
  }
}

// Only the platform's origin sets the session. A login redirected by 301,
// 302 or 303 to another origin is not followed as a GET there: the connect
// fails, naming where it pointed, and the other origin's cookie and answer are
// never taken. A start page redirected elsewhere gives no cookie either.
TEST_F(DxTradeConnect, AnswersOfAnotherOriginNeverSetTheSession) {
  // Answers every path with a cookie, a csrf token and a success body, so taking any of them would
  // show.
  DxTradeFake elsewhere;
  elsewhere.set_fallback({.status = 200,
                          .headers = {{"Set-Cookie", "EVIL=1"}},
                          .body = R"(<meta name="csrf" content="tok-7">{"loginInfoTO":{"successful":true}})"});
  // 301, 302 and 303 would turn the POST into a GET; the connect refuses and names the Location
  // instead.
  for (int status : {301, 302, 303}) {
    fake_.on("POST", "/api/auth/login",
             {.status = status, .headers = {{"Location", elsewhere.base_url() + "/api/auth/login"}}});
    fake_.on_stream({StreamStep::text(std::string(kTrack1) + "|" + accounts("A1", "true"))});
    const auto streams = fake_.stream_connections();
    std::expected<BrokerConnection, CoreError> result;
    fakes::capture_stderr([&] { result = connect_dxtrade(config(std::nullopt), short_timing()); });
    ASSERT_FALSE(result) << status;
    EXPECT_EQ(to_text(result.error()), "HTTP error: error sending request for url (" + fake_.base_url() +
                                           "/api/auth/login): redirected (" + std::to_string(status) + ") to " +
                                           elsewhere.base_url() +
                                           "/api/auth/login; not followed, as the POST would not be sent there as it was")
        << status;
    EXPECT_TRUE(elsewhere.requests().empty()) << status;
    EXPECT_EQ(fake_.stream_connections(), streams) << status;
  }

  // A start page redirected elsewhere is followed (one GET reaches the other origin), but its
  // cookie is not kept. The jar holds neither EVIL nor JSESSIONID, only acct and auth.
  fake_.on("GET", "/", {.status = 302, .headers = {{"Location", elsewhere.base_url() + "/"}}});
  fake_.on("POST", "/api/auth/login",
           {.status = 200, .headers = {{"Set-Cookie", "auth=a1"}}, .body = R"({"loginInfoTO":{"successful":true}})"});
  fake_.on_stream({StreamStep::text(std::string(kTrack1) + "|" + accounts("A1", "true"))});
  std::expected<BrokerConnection, CoreError> result;
  fakes::capture_stderr([&] { result = connect_dxtrade(config(std::nullopt), short_timing()); });
  ASSERT_TRUE(result) << to_text(result.error());
  ASSERT_EQ(elsewhere.requests_to("/").size(), 1u);
  auto* broker = dynamic_cast<DxTradeBroker*>(result->broker.get());
  ASSERT_NE(broker, nullptr);
  EXPECT_EQ(cookie_header(broker->cookie_jar->cookies), "acct=x; auth=a1");
  for (const auto& r : fake_.requests()) {
    EXPECT_THAT(r.header("Cookie").value_or(""), ::testing::Not(HasSubstr("EVIL"))) << r.method << " " << r.target;
  }
}

// About six hundred cookies make a Cookie header past what the stream's
// handshake can carry: the connect fails and says so, and from the start
// page's answer before the login (with the password) goes out.
TEST_F(DxTradeConnect, CookieJarTooLargeForAHeaderIsAClearConnectError) {
  // Names of 2 to 4 characters, "=", 110-byte values and "; " separators total 70,088 bytes for
  // 600 cookies, past 65,533. Building the login request fails, so the password never goes out.
  FakeResponse page{.status = 200, .body = R"(<meta name="csrf" content="tok-7">)"};
  for (int i = 0; i < 600; ++i)
    page.headers.push_back({"Set-Cookie", "p" + std::to_string(i) + "=" + std::string(110, 'v') + "; Path=/"});
  DxTradeFake flooded;
  flooded.on("GET", "/", page);
  Config flooded_cfg;
  flooded_cfg.broker.base_url = flooded.base_url();
  std::expected<BrokerConnection, CoreError> refused;
  fakes::capture_stderr([&] { refused = connect_dxtrade(flooded_cfg, short_timing()); });
  ASSERT_FALSE(refused);
  EXPECT_THAT(to_text(refused.error()),
              ::testing::MatchesRegex("HTTP error: Failed to build request: the Cookie header is too large: "
                                      "[0-9]+ bytes, more than the 65533 a header field can hold"));
  EXPECT_TRUE(flooded.requests_to("/api/auth/login").empty());
  EXPECT_EQ(flooded.stream_connections(), 0);

  FakeResponse login{.status = 200, .body = R"({"loginInfoTO":{"successful":true}})"};
  for (int i = 0; i < 600; ++i)
    login.headers.push_back({"Set-Cookie", "c" + std::to_string(i) + "=" + std::string(110, 'v') + "; Path=/"});
  // Here the start page is small and the login answer floods the jar. The login succeeds, but
  // building the stream's handshake fails, so no stream connection is made.
  fake_.on("POST", "/api/auth/login", login);
  fake_.on_stream({StreamStep::text(std::string(kTrack1) + "|" + accounts("A1", "true"))});
  std::expected<BrokerConnection, CoreError> result;
  fakes::capture_stderr([&] { result = connect_dxtrade(config(std::nullopt), short_timing()); });
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().is<WebSocketError>()) << to_text(result.error());
  EXPECT_THAT(to_text(result.error()),
              ::testing::MatchesRegex("WebSocket error: Failed to build WS request: the Cookie header is too large: "
                                      "[0-9]+ bytes, more than the 65533 a header field can hold"));
  EXPECT_EQ(fake_.stream_connections(), 0);
}

// A login answer in any coding the request offered is read.
TEST_F(DxTradeConnect, LoginAnswerCodedDeflateBrotliOrZstdConnects) {
  // Every login offers all four codings in Accept-Encoding, and an answer in any of them yields
  // the same cookie jar.
  for (const char* coding : {"deflate", "br", "zstd"}) {
    fake_.on("POST", "/api/auth/login",
             {.status = 200, .headers = {{"Set-Cookie", "auth=a1"}},
              .body = R"({"loginInfoTO":{"successful":true}})", .coding = coding});
    fake_.on_stream({StreamStep::text(std::string(kTrack1) + "|" + accounts("A1", "true"))});
    std::expected<BrokerConnection, CoreError> result;
    fakes::capture_stderr([&] { result = connect_dxtrade(config(std::nullopt), short_timing()); });
    ASSERT_TRUE(result) << coding << ": " << to_text(result.error());
    auto* broker = dynamic_cast<DxTradeBroker*>(result->broker.get());
    ASSERT_NE(broker, nullptr);
    EXPECT_EQ(cookie_header(broker->cookie_jar->cookies), "JSESSIONID=j1; acct=x; auth=a1") << coding;
  }
  for (const auto& login : fake_.requests_to("/api/auth/login")) {
    EXPECT_EQ(login.header("Accept-Encoding"), "gzip, deflate, br, zstd");
  }
}

// With no credentials stored, the connect fails before sending anything.
TEST_F(DxTradeConnect, MissingCredentialsFailBeforeAnyTraffic) {
  auto empty = std::make_shared<fakes::MemoryCredentialStore>();
  use_credential_store(empty);
  auto result = connect_dxtrade(config("A1"), short_timing());
  ASSERT_FALSE(result);
  EXPECT_TRUE(fake_.requests().empty());
}

// Only a content attribute after name="csrf" counts, possibly on a later tag. Content before the
// name, an unterminated value, no tag or an empty value all give "".
TEST(DxTradeCsrfToken, FromPageText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(<meta name="csrf" content="abc">)", "abc"},
      {R"(<meta name="csrf"><meta name="x" content="later">)", "later"},
      {R"(<meta content="before" name="csrf">)", ""},
      {R"(<meta name="csrf" content="unterminated)", ""},
      {"nothing", ""},
      {R"(<meta name="csrf" content="">)", ""},
  };
  for (const auto& [page, want] : cases) EXPECT_EQ(csrf_token_from_page(page), want) << page;
}

}  // namespace
}  // namespace core::dxtrade

#include "testing/dxtrade_fake/demo_platform.h"

namespace core::dxtrade {
namespace {

// The demo platform scripts a paper account DEMO1 with two positions, two orders, metrics, four
// quotes and the SMART route.
TEST_F(DxTradeConnect, DemoPlatformServesAPaperAccountThatConnects) {
  DxTradeFake platform;
  fakes::DemoAccount demo(platform);
  Config cfg;
  cfg.broker.base_url = platform.base_url();
  std::expected<BrokerConnection, CoreError> result;
  fakes::capture_stderr([&] { result = connect_dxtrade(cfg, short_timing()); });
  ASSERT_TRUE(result) << to_text(result.error());
  const auto& state = result->state;
  ASSERT_TRUE(state.current_account);
  EXPECT_EQ(state.current_account->id, "DEMO1");
  EXPECT_EQ(state.positions.size(), 2u);
  EXPECT_EQ(state.orders.size(), 2u);
  EXPECT_TRUE(state.metrics.has_value());
  EXPECT_EQ(state.quotes.size(), 4u);
  EXPECT_EQ(dynamic_cast<DxTradeBroker&>(*result->broker).default_stock_route, "SMART");

  auto stream = result->start_stream();
  ASSERT_TRUE(stream);
  double first_bid = 0;
  bool moved = false;
  // Each round advances the demo by one tick, then waits for an event. The first AAPL bid is
  // recorded, and the test passes once a later bid differs, within 30 rounds.
  for (int i = 0; i < 30 && !moved; ++i) {
    demo.tick();
    auto e = stream->events.receive_for(200ms);
    if (e && std::holds_alternative<events::PriceUpdate>(*e)) {
      const auto& q = std::get<events::PriceUpdate>(*e).quote;
      // Quotes for other symbols and quotes without a bid are passed over.
      if (q.symbol != "AAPL" || !q.bid) continue;
      if (first_bid == 0) {
        first_bid = *q.bid;
      } else {
        moved = *q.bid != first_bid;
      }
    }
  }
  EXPECT_TRUE(moved);
  stream->events = quinvane::Receiver<StateEvent>{};
  stream->thread.join();
}

}  // namespace
}  // namespace core::dxtrade
