/*
 * Tests HttpClient and the DXtrade helpers around it against DxTradeFake servers, which answer
 * with responses set up beforehand and record every request they receive. Most tests follow the
 * same steps. First they register answers with on, on_sequence or set_fallback. Then they build
 * headers with browser_headers from a base URL, CSRF token, tracking id and cookie jar, and send
 * through HttpClient::send. Last they check two things: the result or HttpCallError (its response,
 * description and sent_unanswered flag), and what requests(), requests_to and http_connections
 * report. Later tests cover cookie merging, error-body reading, and DxTradeBroker operations built
 * by make_broker over a shared CookieJar and AccountCell.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dxtrade/broker.h"
#include "core/dxtrade/cookies.h"
#include "core/dxtrade/http_client.h"
#include "core/dxtrade/requests.h"
#include "core/dxtrade/short_locate_operations.h"
#include "testing/dxtrade_fake/fake_platform.h"
#include "testing/support/capture_stderr.h"

namespace core::dxtrade {
namespace {

using fakes::DxTradeFake;
using fakes::FakeHeader;
using fakes::FakeResponse;
using ::testing::HasSubstr;

// Collects header names in the order they were recorded, so a test can compare the order and count
// of headers, not just their values.
std::vector<std::string> names_of(const std::vector<FakeHeader>& headers) {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(h.name);
  return out;
}

// A session whose cookie jar holds what a test puts in it.
struct Session {
  // Bundles the origin under test, an empty cookie jar and a client with default settings. Tests
  // fill jar.cookies themselves before calling browser_headers.
  explicit Session(std::string base) : base_url(std::move(base)) {}
  std::string base_url;
  CookieJar jar;
  HttpClient client;
};

TEST(DxTradeHttp, RestCallCarriesExactlyTheBrowserHeadersAndBody) {
  DxTradeFake fake;
  fake.on("POST", "/api/orders/single", {.status = 200, .body = "ok"});
  Session s(fake.base_url());
  s.jar.cookies = {{"JSESSIONID", "abc"}, {"dx", "1"}};
  // The token becomes X-CSRF-Token and the tracking id becomes X-Atmosphere-tracking-id. Origin
  // and Referer are derived from base_url.
  auto headers = browser_headers(s.base_url, "tok-1", "0f0e0d0c-0b0a-0908-0706-050403020100", s.jar);
  // The query string "?x=1" must reach the server unchanged as part of the request target.
  auto result = s.client.send({.method = "POST", .url = s.base_url + "/api/orders/single?x=1", .headers = headers,
                               .body = R"({"a":1})"});
  ASSERT_TRUE(result) << result.error().description;
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "ok");

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/orders/single?x=1");
  EXPECT_EQ(r.version, 11);
  EXPECT_EQ(r.body, R"({"a":1})");
  // Pins the exact order: the browser headers from browser_headers, then Cookie from the jar, then
  // Content-Length, which comes from the body. Host is first even though the test never supplies
  // it.
  EXPECT_EQ(names_of(r.headers),
            (std::vector<std::string>{"Host", "User-Agent", "Content-Type", "Accept", "Accept-Language",
                                      "Accept-Encoding", "X-Requested-With", "X-CSRF-Token",
                                      "X-Atmosphere-tracking-id", "Sec-CH-UA", "Sec-CH-UA-Mobile",
                                      "Sec-CH-UA-Platform", "Sec-Fetch-Dest", "Sec-Fetch-Mode", "Sec-Fetch-Site",
                                      "Origin", "Referer", "Cookie", "Content-Length"}));
  EXPECT_EQ(r.header("User-Agent"), std::string(kUserAgent));
  // Pinning the length as well as the value means an edited agent string fails here too, even if
  // kUserAgent and the check above change together.
  EXPECT_EQ(kUserAgent.size(), 101u);
  EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(fake.port()));
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(r.header("Accept-Encoding"), "gzip, deflate, br, zstd");
  EXPECT_EQ(r.header("X-CSRF-Token"), "tok-1");
  EXPECT_EQ(r.header("X-Atmosphere-tracking-id"), "0f0e0d0c-0b0a-0908-0706-050403020100");
  EXPECT_EQ(r.header("Sec-CH-UA"), R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")");
  // The client-hints value is pinned at 65 bytes, counting its embedded quotes.
  EXPECT_EQ(r.header("Sec-CH-UA").value().size(), 65u);
  EXPECT_EQ(r.header("Sec-CH-UA-Platform"), "\"Linux\"");
  EXPECT_EQ(r.header("Origin"), s.base_url);
  EXPECT_EQ(r.header("Referer"), s.base_url + "/");
  // Cookie joins the jar's entries as name=value pairs separated by "; ", in the map's order:
  // JSESSIONID before dx.
  EXPECT_EQ(r.header("Cookie"), "JSESSIONID=abc; dx=1");
  // The body {"a":1} is 7 bytes, so Content-Length is "7".
  EXPECT_EQ(r.header("Content-Length"), "7");
}

TEST(DxTradeHttp, EmptyCookieAndTokenAreStillSentAndNothingIsAdded) {
  DxTradeFake fake;
  fake.on("GET", "/api/users/settings", {.status = 200});
  fake.on("DELETE", "/api/orders/cancel", {.status = 200});
  fake.on("PUT", "/api/users/settings", {.status = 200});
  Session s(fake.base_url());
  // An empty token and tracking id, with an empty jar, still produce their headers with empty
  // values rather than dropping them.
  auto headers = browser_headers(s.base_url, "", "", s.jar);
  ASSERT_TRUE(s.client.send({.method = "GET", .url = s.base_url + "/api/users/settings", .headers = headers}));
  ASSERT_TRUE(s.client.send({.method = "DELETE", .url = s.base_url + "/api/orders/cancel", .headers = headers}));
  // A request without Accept or Content-Type gets none from the client.
  ASSERT_TRUE(s.client.send({.method = "PUT", .url = s.base_url + "/api/users/settings",
                             .headers = {{"X-CSRF-Token", "t"}}, .body = "{}"}));
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  // An empty jar yields a Cookie header whose value is empty, not a missing header.
  EXPECT_EQ(requests[0].header("Cookie"), "");
  EXPECT_EQ(requests[0].header("X-CSRF-Token"), "");
  EXPECT_EQ(requests[0].header("X-Atmosphere-tracking-id"), "");
  // A GET without a body gets no Content-Length at all.
  EXPECT_EQ(requests[0].header("Content-Length"), std::nullopt);
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[2].method, "PUT");
  // With caller headers of just X-CSRF-Token, the client adds only Host, User-Agent and the
  // Content-Length for "{}". It adds no Accept or Content-Type.
  EXPECT_EQ(names_of(requests[2].headers),
            (std::vector<std::string>{"Host", "User-Agent", "X-CSRF-Token", "Content-Length"}));
  // One pooled connection serves every call.
  EXPECT_EQ(fake.http_connections(), 1);
  // All three calls, with different methods, were served on the first connection the client
  // opened.
  for (const auto& r : requests) EXPECT_EQ(r.connection, 1);
}

TEST(DxTradeHttp, ControlBytesInHeaderValuesFailBeforeAnythingIsSent) {
  DxTradeFake fake;
  Session s(fake.base_url());
  // The four values are a CR LF pair that would start a new header line, a lone LF, DEL (0x7f) and
  // an embedded NUL. The NUL needs the length-taking constructor, or the string would end at it.
  for (std::string bad : {std::string("a\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\x7f"),
                          std::string("a\0b", 3)}) {
    // Only the cookie value is bad, so the error must name the Cookie header as built by
    // browser_headers.
    s.jar.cookies = {{"s", bad}};
    auto result = s.client.send(
        {.method = "GET", .url = s.base_url + "/x", .headers = browser_headers(s.base_url, "t", "", s.jar)});
    ASSERT_FALSE(result);
    // No response and sent_unanswered false together mean the request was rejected while it was
    // being built, before any byte left the client.
    EXPECT_FALSE(result.error().response);
    EXPECT_THAT(result.error().description, HasSubstr("Failed to build request: invalid value of header Cookie"));
    EXPECT_FALSE(result.error().sent_unanswered);
    // The description never repeats the value.
    EXPECT_THAT(result.error().description, ::testing::Not(HasSubstr("Evil")));
  }
  // A tab is allowed.
  s.jar.cookies = {{"s", "a\tb"}};
  fake.on("GET", "/x", {.status = 204});
  EXPECT_TRUE(s.client.send({.method = "GET", .url = s.base_url + "/x", .headers = browser_headers(s.base_url, "t", "", s.jar)}));
  // Exactly one request arrived: the tab-carrying one. None of the four rejected ones did.
  EXPECT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.http_connections(), 1);
}

TEST(DxTradeHttp, RedirectsAreFollowedAndOnlyTheLastAnswerCounts) {
  DxTradeFake fake;
  // The redirecting hop sets hop=1, and the final answer sets final=2.
  fake.on("GET", "/start", {.status = 302, .headers = {{"Location", "/next"}, {"Set-Cookie", "hop=1"}}});
  fake.on("GET", "/next", {.status = 200, .headers = {{"Set-Cookie", "final=2"}}, .body = "done"});
  Session s(fake.base_url());
  auto result = s.client.send({.method = "GET", .url = s.base_url + "/start"});
  ASSERT_TRUE(result) << result.error().description;
  EXPECT_EQ(result->body, "done");
  // The result reports the URL of the last hop, not the one that was asked for.
  EXPECT_EQ(result->url, s.base_url + "/next");
  // Only the final answer's headers are in the result. So merging them yields final=2 and never
  // hop=1 from the 302.
  merge_set_cookies(s.jar.cookies, result->headers);
  EXPECT_EQ(s.jar.cookies, (CookieMap{{"final", "2"}}));

  // Five hops are followed, the sixth is refused.
  for (int i = 0; i < 6; ++i) {
    // Builds the chain /r0 → /r1 → … → /r6, where each path up to /r5 answers 302 pointing at the
    // next one.
    fake.on("GET", "/r" + std::to_string(i), {.status = 302, .headers = {{"Location", "/r" + std::to_string(i + 1)}}});
  }
  fake.on("GET", "/r6", {.status = 200, .body = "six"});
  fake.on("GET", "/r5x", {.status = 200, .body = "five"});
  // Starting at /r0 takes six redirects to reach /r6, one more than allowed, so the call fails
  // with no response.
  auto too_many = s.client.send({.method = "GET", .url = s.base_url + "/r0"});
  ASSERT_FALSE(too_many);
  EXPECT_FALSE(too_many.error().response);
  EXPECT_THAT(too_many.error().description, HasSubstr("redirect"));
  // The refusal happens before /r6 is asked for: no request reaches it.
  EXPECT_TRUE(fake.requests_to("/r6").empty());
  // Starting at /r1 takes five redirects (r2, r3, r4, r5, r6), which is within the limit, so /r6's
  // body "six" comes back.
  auto five = s.client.send({.method = "GET", .url = s.base_url + "/r1"});
  ASSERT_TRUE(five) << five.error().description;
  EXPECT_EQ(five->body, "six");
}

// The session's token is for its own origin only, like its cookie: a hop to
// another port of the same host is another origin.
TEST(DxTradeHttp, SessionTokenAndCookieStayOnTheirOriginAcrossRedirects) {
  DxTradeFake home;
  DxTradeFake other;
  // A 307 from home's API path sends the GET to the other server, on a different port of the same
  // host.
  home.on("GET", "/api/instruments", {.status = 307, .headers = {{"Location", other.base_url() + "/landing"}}});
  other.on("GET", "/landing", {.status = 200, .body = "elsewhere"});
  home.on("POST", "/api/orders/moved", {.status = 307, .headers = {{"Location", "/api/orders/here"}}});
  home.on("POST", "/api/orders/here", {.status = 200, .body = "here"});
  // Away and back again: the origin is compared with the first one, hop by hop.
  home.on("GET", "/away", {.status = 302, .headers = {{"Location", other.base_url() + "/back"}}});
  other.on("GET", "/back", {.status = 302, .headers = {{"Location", home.base_url() + "/home"}}});
  home.on("GET", "/home", {.status = 200, .body = "home"});
  Session s(home.base_url());
  s.jar.cookies = {{"JSESSIONID", "secret"}};
  auto headers = browser_headers(s.base_url, "tok-1", "track-1", s.jar);
  // A header the caller adds itself is treated as a credential too, and must also be dropped on
  // another origin.
  headers.push_back({"Authorization", "Bearer b-1"});

  auto away = s.client.send({.method = "GET", .url = s.base_url + "/api/instruments", .headers = headers});
  ASSERT_TRUE(away) << away.error().description;
  EXPECT_EQ(away->body, "elsewhere");
  EXPECT_EQ(away->url, other.base_url() + "/landing");
  auto landed = other.requests_to("/landing");
  ASSERT_EQ(landed.size(), 1u);
  // On the other origin, Cookie, X-CSRF-Token, X-Atmosphere-tracking-id and Authorization are all
  // absent, not sent empty.
  EXPECT_EQ(landed[0].header("Cookie"), std::nullopt);
  EXPECT_EQ(landed[0].header("X-CSRF-Token"), std::nullopt);
  EXPECT_EQ(landed[0].header("X-Atmosphere-tracking-id"), std::nullopt);
  EXPECT_EQ(landed[0].header("Authorization"), std::nullopt);
  // Host is rebuilt for the hop's own port instead of being copied from the first request.
  EXPECT_EQ(landed[0].header("Host"), "127.0.0.1:" + std::to_string(other.port()));
  // Everything else of the request goes on.
  EXPECT_EQ(landed[0].method, "GET");
  EXPECT_EQ(landed[0].header("X-Requested-With"), "XMLHttpRequest");

  // A same-origin 307 keeps the method, the body and every session header, including the caller's
  // Authorization.
  auto here = s.client.send({.method = "POST", .url = s.base_url + "/api/orders/moved", .headers = headers,
                             .body = R"({"a":2})"});
  ASSERT_TRUE(here) << here.error().description;
  EXPECT_EQ(here->body, "here");
  auto kept = home.requests_to("/api/orders/here");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].header("Cookie"), "JSESSIONID=secret");
  EXPECT_EQ(kept[0].header("X-CSRF-Token"), "tok-1");
  EXPECT_EQ(kept[0].header("X-Atmosphere-tracking-id"), "track-1");
  EXPECT_EQ(kept[0].header("Authorization"), "Bearer b-1");
  EXPECT_EQ(kept[0].body, R"({"a":2})");

  // The request goes home → other → home. The session headers are dropped on the middle hop and
  // restored on the last, because each hop is compared with the first request's origin, not with
  // the hop before it.
  auto back = s.client.send({.method = "GET", .url = s.base_url + "/away", .headers = headers});
  ASSERT_TRUE(back) << back.error().description;
  EXPECT_EQ(back->body, "home");
  auto returned = home.requests_to("/home");
  ASSERT_EQ(returned.size(), 1u);
  EXPECT_EQ(returned[0].header("Cookie"), "JSESSIONID=secret");
  EXPECT_EQ(returned[0].header("X-CSRF-Token"), "tok-1");
  EXPECT_EQ(returned[0].header("X-Atmosphere-tracking-id"), "track-1");
  auto via = other.requests_to("/back");
  ASSERT_EQ(via.size(), 1u);
  // The middle hop on the other server carried none of the session's credentials.
  EXPECT_EQ(via[0].header("Cookie"), std::nullopt);
  EXPECT_EQ(via[0].header("X-CSRF-Token"), std::nullopt);
  EXPECT_EQ(via[0].header("X-Atmosphere-tracking-id"), std::nullopt);
  EXPECT_EQ(via[0].header("Authorization"), std::nullopt);
}

// What each redirect status makes of the next hop: 307 and 308 keep the
// method and the body; 301, 302 and 303 are followed by a GET or HEAD only.
// Anything else (an order POST, a cancel DELETE) is not turned into another
// request: the call fails, names the redirect and where it pointed, and the
// outcome is unknown, as the request went out.
TEST(DxTradeHttp, RedirectStatusDecidesMethodAndBodyOfTheNextHop) {
  // Each row gives a method, the redirect status its first request gets, and what the server
  // should then see at the Location.
  struct Case {
    const char* method;
    int status;
    const char* next_method;  // null: not followed
    const char* next_body;
  };
  // Rows with a null next_method are the method and status pairs the client refuses to turn into a
  // second request. For example, POST 302 would otherwise become a GET without its body.
  const std::vector<Case> cases{
      {"POST", 307, "POST", "{}"},   {"POST", 308, "POST", "{}"}, {"GET", 302, "GET", ""},
      {"GET", 301, "GET", ""},       {"GET", 303, "GET", ""},     {"GET", 307, "GET", ""},
      {"HEAD", 302, "HEAD", ""},     {"PUT", 307, "PUT", "{}"},   {"DELETE", 307, "DELETE", ""},
      {"POST", 301, nullptr, ""},    {"POST", 302, nullptr, ""},  {"POST", 303, nullptr, ""},
      {"PUT", 302, nullptr, ""},     {"PUT", 303, nullptr, ""},   {"DELETE", 302, nullptr, ""},
      {"DELETE", 303, nullptr, ""},  {"DELETE", 301, nullptr, ""},
  };
  DxTradeFake fake;
  // Every /toN path falls through to this answer, so any hop the client does follow lands
  // successfully.
  fake.set_fallback({.status = 200, .body = "landed"});
  HttpClient client;
  // A distinct /fromN and /toN per row keeps requests_to counting only this row's hop, even though
  // all rows share one server.
  int n = 0;
  for (const auto& c : cases) {
    const std::string label = std::string(c.method) + " " + std::to_string(c.status);
    const std::string from = "/from" + std::to_string(n);
    const std::string to = "/to" + std::to_string(n++);
    fake.on(c.method, from, {.status = c.status, .headers = {{"Location", to}}});
    std::optional<std::string> body;
    // Only POST and PUT carry a body. That is why the DELETE row expects an empty next body.
    if (std::string_view(c.method) == "POST" || std::string_view(c.method) == "PUT") body = "{}";
    auto result = client.send({.method = c.method, .url = fake.base_url() + from, .body = body});
    if (c.next_method == nullptr) {
      ASSERT_FALSE(result) << label;
      EXPECT_FALSE(result.error().response) << label;
      // The first request did go out, so the error says it was sent and unanswered even though
      // there is no response.
      EXPECT_TRUE(result.error().sent_unanswered) << label;
      // The description names the original URL, the status, the resolved absolute Location and the
      // method. For example, a POST to /from9 answered 301 reads "redirected (301) to <base>/to9;
      // not followed, as the POST would not be sent there as it was".
      EXPECT_EQ(result.error().description, "error sending request for url (" + fake.base_url() + from +
                                                "): redirected (" + std::to_string(c.status) + ") to " +
                                                fake.base_url() + to + "; not followed, as the " + c.method +
                                                " would not be sent there as it was")
          << label;
      EXPECT_TRUE(fake.requests_to(to).empty()) << label;
      continue;
    }
    ASSERT_TRUE(result) << label << ": " << result.error().description;
    // A HEAD answer carries no body, so only the other methods are checked for "landed".
    if (std::string_view(c.method) != "HEAD") {
      EXPECT_EQ(result->body, "landed") << label;
    }
    auto hops = fake.requests_to(to);
    ASSERT_EQ(hops.size(), 1u) << label;
    EXPECT_EQ(hops[0].method, c.next_method) << label;
    // The hop's body shows whether it was kept: "{}" after 307 or 308 for POST and PUT, empty
    // after a GET-style redirect.
    EXPECT_EQ(hops[0].body, c.next_body) << label;
  }
}

// A body (the login's password, an order) goes only to the origin it was sent
// to, and so does any request but a GET or HEAD (a cancel): a redirect that
// would carry it to another scheme, host or port fails the call before
// anything reaches there, as the answer there would not be the platform's. A
// GET's redirect is followed.
TEST(DxTradeHttp, RequestWithABodyIsNotRedirectedToAnotherOrigin) {
  DxTradeFake home;
  DxTradeFake other;
  // The port is kept as text so cases can reach home's own port under another host name or scheme.
  const std::string home_port = std::to_string(home.port());
  const std::string other_origin = "http://127.0.0.1:" + std::to_string(other.port());
  struct Case {
    const char* method;
    int status;
    std::string location;            // the path is added
    // A set value means the call must fail and name this origin. nullopt means the redirect must
    // be followed.
    std::optional<std::string> refused_origin;  // named in the failure; none: followed
  };
  const std::vector<Case> cases{
      {"POST", 307, other_origin, other_origin},
      {"POST", 308, other_origin, other_origin},
      {"PUT", 307, other_origin, other_origin},
      {"PUT", 308, other_origin, other_origin},
      {"POST", 307, "http://localhost:" + home_port, "http://localhost:" + home_port},
      {"POST", 308, "https://127.0.0.1:" + home_port, "https://127.0.0.1:" + home_port},
      {"POST", 307, "HTTP://127.0.0.1:" + home_port, std::nullopt},
      {"POST", 308, "", std::nullopt},
      {"GET", 303, other_origin, std::nullopt},
      {"GET", 307, other_origin, std::nullopt},
      {"DELETE", 308, other_origin, other_origin},
      {"DELETE", 307, other_origin, other_origin},
      {"DELETE", 307, "", std::nullopt},
  };
  home.set_fallback({.status = 200, .body = "home"});
  other.set_fallback({.status = 200, .body = "other"});
  HttpClient client;
  // From here on every call starts on the kept connection to home.
  ASSERT_TRUE(client.send({.method = "GET", .url = home.base_url() + "/warm"}));
  int n = 0;
  for (const auto& c : cases) {
    const std::string label = std::string(c.method) + " " + std::to_string(c.status) + " to " + c.location;
    const std::string from = "/from" + std::to_string(n);
    const std::string to = "/to" + std::to_string(n++);
    home.on(c.method, from, {.status = c.status, .headers = {{"Location", c.location + to}}});
    std::optional<std::string> body;
    if (std::string_view(c.method) == "POST" || std::string_view(c.method) == "PUT")
      body = R"({"password":"pw","username":"u"})";
    // The connection total on both servers before the call lets the refused cases show that no
    // socket was opened to the Location.
    const int connections = home.http_connections() + other.http_connections();
    auto result = client.send({.method = c.method, .url = home.base_url() + from, .body = body});
    if (c.refused_origin) {
      ASSERT_FALSE(result) << label;
      EXPECT_FALSE(result.error().response) << label;
      // The request went out to home: what home did with it is not known.
      EXPECT_TRUE(result.error().sent_unanswered) << label;
      // The last clause depends on the body. POST and PUT read "a request with a body is not sent
      // there", while a DELETE reads "a DELETE is not sent there".
      EXPECT_EQ(result.error().description,
                "error sending request for url (" + home.base_url() + from + "): redirected (" +
                    std::to_string(c.status) + ") to another origin, " + *c.refused_origin + "; " +
                    (body ? "a request with a body" : "a " + std::string(c.method)) + " is not sent there")
          << label;
      EXPECT_TRUE(home.requests_to(to).empty()) << label;
      EXPECT_TRUE(other.requests_to(to).empty()) << label;
      // Not even a connection was opened to where it pointed.
      EXPECT_EQ(home.http_connections() + other.http_connections(), connections) << label;
    } else {
      ASSERT_TRUE(result) << label << ": " << result.error().description;
      // A followed case lands on the other server only when its location is other_origin. Every
      // other followed case stays on home.
      auto& landed = c.location == other_origin ? other : home;
      auto hops = landed.requests_to(to);
      ASSERT_EQ(hops.size(), 1u) << label;
      EXPECT_EQ(hops[0].method, c.method) << label;
      // A followed POST arrives with the login-shaped body intact, and a followed GET arrives with
      // an empty one.
      EXPECT_EQ(hops[0].body, body.value_or("")) << label;
    }
  }
  // The client goes on working.
  EXPECT_TRUE(client.send({.method = "GET", .url = home.base_url() + "/after"}));
}

// A connection kept from an earlier call that breaks once the request is on
// it: libcurl would send the request again on a new one. A GET may go again;
// anything else may have been acted on and goes once.
TEST(DxTradeHttp, RequestLostOnAKeptConnectionIsSentAgainOnlyWhenItIsAGet) {
  for (const char* method : {"GET", "POST", "DELETE", "PUT"}) {
    DxTradeFake fake;
    fake.on("GET", "/warm", {.status = 200});
    // The first /lost request is met by a hang-up with no answer, and a second one would get 200
    // "again". So the request count shows whether the client retried.
    fake.on_sequence(method, "/lost", {{.hang_up = true}, {.status = 200, .body = "again"}});
    HttpClient client;
    // This warm-up makes /lost ride a kept connection, which is the case where a lost request can
    // be silently sent again.
    ASSERT_TRUE(client.send({.method = "GET", .url = fake.base_url() + "/warm"}));
    std::optional<std::string> body;
    // POST and PUT carry a body. GET and DELETE go without one.
    if (std::string_view(method) != "GET" && std::string_view(method) != "DELETE") body = "{}";
    auto result = client.send({.method = method, .url = fake.base_url() + "/lost", .body = body});
    if (std::string_view(method) == "GET") {
      ASSERT_TRUE(result) << result.error().description;
      EXPECT_EQ(result->body, "again");
      // The GET was sent twice, and its second answer is the result.
      EXPECT_EQ(fake.requests_to("/lost").size(), 2u);
    } else {
      ASSERT_FALSE(result) << method;
      EXPECT_FALSE(result.error().response) << method;
      // The request reached the server, so the error reports it as sent and unanswered rather than
      // as never delivered.
      EXPECT_TRUE(result.error().sent_unanswered) << method;
      // Said as what happened, not as the refused new connection.
      EXPECT_THAT(result.error().description,
                  HasSubstr("the connection was lost before an answer came; the request was not sent again"))
          << method;
      // The non-GET reached the server exactly once. The queued "again" answer was never used.
      EXPECT_EQ(fake.requests_to("/lost").size(), 1u) << method;
    }
    // The client goes on working.
    EXPECT_TRUE(client.send({.method = "GET", .url = fake.base_url() + "/warm"})) << method;
  }
}

// Every coding the browser headers offer is decoded, whether or not the
// request offered it; a body that does not decode cannot be read.
TEST(DxTradeHttp, EachOfferedCodingIsDecoded) {
  DxTradeFake fake;
  std::string page = "<meta name=\"csrf\" content=\"T\">";
  // The page grows with comma-separated numbers until it is at least 300,000 bytes, well past a
  // single read buffer.
  for (int i = 0; page.size() < 300'000; ++i) page += std::to_string(i * 7919 % 1000003) + ",";
  // x-gzip is checked as another name for gzip, and identity with no transform. The first case
  // sets gzip through the gzip flag, the rest through coding or an explicit Content-Encoding.
  const std::vector<std::pair<std::string, FakeResponse>> cases{
      {"gzip", {.status = 200, .body = page, .gzip = true}},
      {"x-gzip", {.status = 200, .headers = {{"Content-Encoding", "x-gzip"}}, .body = page, .gzip = true}},
      {"deflate", {.status = 200, .body = page, .coding = "deflate"}},
      {"br", {.status = 200, .body = page, .coding = "br"}},
      {"zstd", {.status = 200, .body = page, .coding = "zstd"}},
      {"identity", {.status = 200, .headers = {{"Content-Encoding", "identity"}}, .body = page}},
  };
  Session s(fake.base_url());
  for (const auto& [name, answer] : cases) {
    fake.on("GET", "/" + name, answer);
    // Each coding is fetched with browser_headers, which offer every coding, and with no headers
    // at all. The client must decode either way.
    for (bool offered : {true, false}) {
      const HeaderList headers = offered ? browser_headers(s.base_url, "t", "", s.jar) : HeaderList{};
      auto result = s.client.send({.method = "GET", .url = s.base_url + "/" + name, .headers = headers});
      ASSERT_TRUE(result) << name << ": " << result.error().description;
      EXPECT_EQ(result->body_error, std::nullopt) << name << " offered=" << offered;
      // EXPECT_TRUE on == keeps a failure message to the size rather than printing the whole 300
      // KB body.
      EXPECT_TRUE(result->body == page) << name << " offered=" << offered << ": " << result->body.size()
                                        << " bytes";
    }
  }
  const auto sent = fake.requests_to("/br");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Accept-Encoding"), "gzip, deflate, br, zstd");
  // The second /br request, sent with no caller headers, carried no Accept-Encoding, yet its br
  // body still decoded.
  EXPECT_EQ(sent[1].header("Accept-Encoding"), std::nullopt);

  fake.on("GET", "/badgz", {.status = 200, .headers = {{"Content-Encoding", "gzip"}}, .body = "not gzip"});
  fake.on("GET", "/badbr", {.status = 200, .headers = {{"Content-Encoding", "br"}}, .body = "\xff\xff not br"});
  // The three bodies are a gzip label over plain text, a br label over invalid bytes, and a coding
  // the client does not decode. Each leaves the call successful but the body unreadable.
  fake.on("GET", "/compress", {.status = 200, .headers = {{"Content-Encoding", "compress"}}, .body = "raw"});
  for (const char* path : {"/badgz", "/badbr", "/compress"}) {
    auto bad = s.client.send({.method = "GET", .url = s.base_url + path});
    ASSERT_TRUE(bad) << path;
    ASSERT_TRUE(bad->body_error) << path;
    EXPECT_EQ(bad->body_error->kind, IoErrorKind::InvalidData) << path;
    // text() refuses a body that has a body_error, and returns the IoError.
    auto text = bad->text();
    ASSERT_FALSE(text) << path;
    EXPECT_TRUE(text.error().is<IoError>()) << path;
  }
  // An error status with a br body still fails the call, and its response body is decoded before
  // it is returned.
  fake.on("GET", "/br500", {.status = 500, .body = "{\"message\":\"no\"}", .coding = "br"});
  auto err = s.client.send({.method = "GET", .url = s.base_url + "/br500"});
  ASSERT_FALSE(err);
  ASSERT_TRUE(err.error().response);
  EXPECT_EQ(err.error().response->body, "{\"message\":\"no\"}");
}

// A coded body is whole or unreadable: one cut short, with a Content-Length
// that matches what was sent, is an unreadable body that says it was cut, and
// so is an error answer's. gzip members and zstd frames in a row read whole.
TEST(DxTradeHttp, CodedBodyCutShortIsUnreadable) {
  DxTradeFake fake;
  std::string page = R"({"orderId":"O2","requestId":"gwt-uid-12",)";
  // A JSON page of at least 300,000 bytes, closed by "end":true, so any truncation of the decoded
  // text would be visible.
  for (int i = 0; page.size() < 300'000; ++i) page += "\"k" + std::to_string(i) + "\":" + std::to_string(i * 7919) + ",";
  page += R"("end":true})";
  HttpClient client;
  for (const char* coding : {"gzip", "deflate", "br", "zstd"}) {
    const std::string whole = fakes::coded_body(coding, page);
    for (int status : {200, 500}) {
      const std::string path = std::string("/cut-") + coding + std::to_string(status);
      // Serves only the first two thirds of the coded bytes, with a Content-Length that matches
      // what is sent. The transfer itself ends cleanly, and only the decoder can tell the body is
      // cut.
      fake.on("GET", path,
              {.status = status, .headers = {{"Content-Encoding", coding}}, .body = whole.substr(0, whole.size() * 2 / 3)});
      auto result = client.send({.method = "GET", .url = fake.base_url() + path});
      // A 200 arrives as the result and a 500 as the error's response. Either way the decoded
      // answer is checked the same way.
      const HttpResponse* answer = result ? &*result : result.error().response ? &*result.error().response : nullptr;
      ASSERT_NE(answer, nullptr) << path << ": " << result.error().description;
      ASSERT_TRUE(answer->body_error) << path << ": read " << answer->body.size() << " bytes";
      EXPECT_EQ(answer->body_error->kind, IoErrorKind::UnexpectedEof) << path;
      EXPECT_EQ(answer->body_error->message, "error decoding response body from " + fake.base_url() + path + ": " +
                                                 coding + " body cut short: the transfer ended before its end")
          << path;
      // A cut body yields no partial text: body is empty, not the decoded prefix.
      EXPECT_TRUE(answer->body.empty()) << path;
      if (status >= 400) {
        // For an error status, the failure() view carries no body once decoding failed.
        EXPECT_EQ(result.error().failure().body, std::nullopt) << path;
      }
    }
  }
  const std::string half = page.substr(0, page.size() / 2);
  const std::string rest = page.substr(page.size() / 2);
  // Two complete gzip members in a row must decode to half + rest, which is the whole page, not
  // just the first member.
  fake.on("GET", "/members",
          {.status = 200,
           .headers = {{"Content-Encoding", "gzip"}},
           .body = fakes::coded_body("gzip", half) + fakes::coded_body("gzip", rest)});
  fake.on("GET", "/frames",
          {.status = 200,
           .headers = {{"Content-Encoding", "zstd"}},
           .body = fakes::coded_body("zstd", half) + fakes::coded_body("zstd", rest)});
  for (const char* path : {"/members", "/frames"}) {
    auto result = client.send({.method = "GET", .url = fake.base_url() + path});
    ASSERT_TRUE(result) << path << ": " << result.error().description;
    EXPECT_EQ(result->body_error, std::nullopt) << path << ": " << result->body_error->message;
    EXPECT_TRUE(result->body == page) << path << ": " << result->body.size() << " bytes";
  }
  // A member cut inside, after a whole one, is cut as well.
  const std::string second = fakes::coded_body("gzip", rest);
  fake.on("GET", "/member-cut",
          {.status = 200,
           .headers = {{"Content-Encoding", "gzip"}},
           .body = fakes::coded_body("gzip", half) + second.substr(0, second.size() - 4)});
  auto cut = client.send({.method = "GET", .url = fake.base_url() + "/member-cut"});
  ASSERT_TRUE(cut) << cut.error().description;
  ASSERT_TRUE(cut->body_error);
  EXPECT_EQ(cut->body_error->kind, IoErrorKind::UnexpectedEof);
}

// Each coding is one more decoder, and the count is the peer's to choose:
// up to five are undone, one more makes the body unreadable, and so do the
// 500 of a 12 KB answer (a decoder per coding ran out of stack), whether it
// answers a GET or a POST sent once. The error names the codings.
TEST(DxTradeHttp, ContentCodingsAreUndoneUpToFive) {
  const std::string page = R"({"orderId":"O7","requestId":"gwt-uid-7"})";
  struct Case {
    std::vector<std::string> codings;
    std::string named;  // as the error names them; empty: read
  };
  // Up to five codings decode, and identity counts toward the five. Six gzips fail, and so does
  // identity followed by five gzips. The error lists at most six names, then "…".
  const std::vector<Case> cases{
      {{"gzip"}, ""},
      {{"gzip", "br", "zstd", "deflate"}, ""},
      {{"gzip", "gzip", "gzip", "gzip", "gzip"}, ""},
      {{"zstd", "deflate", "gzip", "br", "gzip"}, ""},
      {{"identity", "gzip", "gzip", "gzip", "gzip"}, ""},
      {{"gzip", "gzip", "gzip", "gzip", "gzip", "gzip"}, "gzip, gzip, gzip, gzip, gzip, gzip"},
      {{"identity", "gzip", "gzip", "gzip", "gzip", "gzip"}, "identity, gzip, gzip, gzip, gzip, gzip"},
      {{"br", "zstd", "deflate", "gzip", "br", "zstd", "gzip"}, "br, zstd, deflate, gzip, br, zstd, …"},
      {std::vector<std::string>(500, "gzip"), "gzip, gzip, gzip, gzip, gzip, gzip, …"},
  };
  DxTradeFake fake;
  HttpClient client;
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = "/coded" + std::to_string(n++);
    const std::string label = path + ": " + std::to_string(c.codings.size()) + " codings";
    // coded_in applies the listed codings to the page and labels the answer with them. The same
    // answer is served for GET and POST.
    fake.on("GET", path, fakes::coded_in({.status = 200, .body = page}, c.codings));
    fake.on("POST", path, fakes::coded_in({.status = 200, .body = page}, c.codings));
    for (const char* method : {"GET", "POST"}) {
      // The POST is sent with follow_redirects off, as a call that must go once would be. Decoding
      // limits apply to it all the same.
      auto result = client.send({.method = method, .url = fake.base_url() + path, .body = "{}",
                                 .follow_redirects = std::string_view(method) == "GET"});
      ASSERT_TRUE(result) << label << " " << method << ": " << result.error().description;
      if (c.named.empty()) {
        EXPECT_EQ(result->body_error, std::nullopt) << label << ": " << result->body_error->message;
        EXPECT_EQ(result->body, page) << label;
        continue;
      }
      ASSERT_TRUE(result->body_error) << label << ": read " << result->body;
      EXPECT_EQ(result->body_error->kind, IoErrorKind::InvalidData) << label;
      // For the seven-coding case the message reads "br, zstd, deflate, gzip, br, zstd, … body: 7
      // content codings, more than the 5 this client undoes".
      EXPECT_EQ(result->body_error->message, "error decoding response body from " + fake.base_url() + path + ": " +
                                                 c.named + " body: " + std::to_string(c.codings.size()) +
                                                 " content codings, more than the 5 this client undoes")
          << label;
      EXPECT_TRUE(result->body.empty()) << label;
    }
  }
  // The client goes on working.
  fake.on("GET", "/after", {.status = 200, .body = page, .coding = "gzip"});
  auto after = client.send({.method = "GET", .url = fake.base_url() + "/after"});
  ASSERT_TRUE(after) << after.error().description;
  EXPECT_EQ(after->body, page);
}

// A request that places, closes or cancels goes once: whatever 3xx answers
// it, with a Location or without, to its own path or elsewhere on its origin,
// is the call's answer and is followed nowhere. The same answers to a GET keep
// being followed.
TEST(DxTradeHttp, RequestSentOnceFollowsNoRedirect) {
  struct Case {
    int status;
    std::optional<std::string> location;
  };
  // Every 3xx from 300 to 308 is covered, plus a 302 with no Location, a 303 to "/", and a 307 to
  // another path on the same origin.
  const std::vector<Case> cases{
      {300, "/api/orders/single"}, {301, "/api/orders/single"}, {302, "/api/orders/single"},
      {302, std::nullopt},         {303, "/"},                  {304, "/api/orders/single"},
      {305, "/api/orders/single"}, {306, "/api/orders/single"}, {307, "/api/orders/single"},
      {307, "/elsewhere"},         {308, "/api/orders/single"},
  };
  DxTradeFake fake;
  HttpClient client;
  for (const char* method : {"POST", "DELETE"}) {
    for (const auto& c : cases) {
      const std::string label = std::string(method) + " " + std::to_string(c.status) + " to " + c.location.value_or("nowhere");
      // The 304 is given an empty body. Every other status carries a small HTML page.
      FakeResponse moved{.status = c.status, .body = c.status == 304 ? "" : "<html>moved</html>"};
      if (c.location) moved.headers.push_back({"Location", fake.base_url() + *c.location});
      // A second request to the same path would get orderId "second". So an extra send would show
      // up both in the request count and in the result.
      fake.on_sequence(method, "/api/orders/single", {moved, {.status = 200, .body = R"({"orderId":"second"})"}});
      // Any followed Location falls through to this answer, which would turn the result into a
      // 200.
      fake.set_fallback({.status = 200, .body = "landed"});
      const auto before = fake.requests().size();
      std::optional<std::string> body;
      if (std::string_view(method) == "POST") body = R"({"quantity":1})";
      // With follow_redirects off, the 3xx itself is the result: its status, and the URL that was
      // asked for.
      auto result = client.send({.method = method, .url = fake.base_url() + "/api/orders/single", .body = body,
                                 .follow_redirects = false});
      ASSERT_TRUE(result) << label << ": " << result.error().description;
      EXPECT_EQ(result->status, c.status) << label;
      EXPECT_EQ(result->url, fake.base_url() + "/api/orders/single") << label;
      // Exactly one request per call: neither a retry to the same path nor a hop elsewhere.
      EXPECT_EQ(fake.requests().size(), before + 1) << label;
    }
  }
  // A redirect whose body does not read is still the answer, not none.
  fake.on("POST", "/api/orders/single",
          fakes::coded_in({.status = 302, .headers = {{"Location", "/api/orders/single"}}, .body = "moved"},
                          std::vector<std::string>(6, "gzip")));
  auto unreadable = client.send({.method = "POST", .url = fake.base_url() + "/api/orders/single", .body = "{}",
                                 .follow_redirects = false});
  ASSERT_TRUE(unreadable) << unreadable.error().description;
  EXPECT_EQ(unreadable->status, 302);
  EXPECT_TRUE(unreadable->body_error);
  // The GET's rules stay: a 300 with a Location is followed, a 302 without one is its answer.
  fake.on("GET", "/page", {.status = 300, .headers = {{"Location", "/landing"}}});
  fake.on("GET", "/landing", {.status = 200, .body = "landed"});
  fake.on("GET", "/stays", {.status = 302, .body = "here"});
  auto followed = client.send({.method = "GET", .url = fake.base_url() + "/page"});
  ASSERT_TRUE(followed) << followed.error().description;
  EXPECT_EQ(followed->body, "landed");
  auto stays = client.send({.method = "GET", .url = fake.base_url() + "/stays"});
  ASSERT_TRUE(stays) << stays.error().description;
  EXPECT_EQ(stays->status, 302);
}

// A build whose HTTP library lacks a decoder does not offer its coding.
TEST(DxTradeHttp, AcceptEncodingOffersOnlyWhatCanBeDecoded) {
  const std::string browser = "gzip, deflate, br, zstd";
  struct Case {
    std::string offered;
    ContentDecoders have;
    std::string want;
  };
  // zlib covers gzip and deflate, brotli covers br, and zstd covers zstd. When nothing remains,
  // the result is "identity". For the mixed offer, "compress" and "*" are dropped, the extra space
  // goes, case and q-values stay, and the caller's identity is kept. An empty offer also becomes
  // "identity".
  const std::vector<Case> cases{
      {browser, {.zlib = true, .brotli = true, .zstd = true}, browser},
      {browser, {.zlib = true, .brotli = false, .zstd = true}, "gzip, deflate, zstd"},
      {browser, {.zlib = true, .brotli = true, .zstd = false}, "gzip, deflate, br"},
      {browser, {.zlib = false, .brotli = true, .zstd = false}, "br"},
      {browser, {}, "identity"},
      {"br;q=1.0, GZIP;q=0.5,  compress, *;q=0.1, identity", {.zlib = true, .brotli = true, .zstd = true},
       "br;q=1.0, GZIP;q=0.5, identity"},
      {"", {.zlib = true, .brotli = true, .zstd = true}, "identity"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodable_codings(c.offered, c.have), c.want)
        << c.offered << " zlib=" << c.have.zlib << " br=" << c.have.brotli << " zstd=" << c.have.zstd;
  }
  // This build decodes all four the browser offers.
  const auto here = available_decoders();
  EXPECT_TRUE(here.zlib && here.brotli && here.zstd);
}

// A decoded body is bounded: past the bound the call fails, as it does for an
// error answer or a redirect's, and the client goes on working.
TEST(DxTradeHttp, AnswerPastTheBoundFailsTheCall) {
  // 64 << 10 is 65536 bytes, the number quoted in the error text below.
  constexpr std::size_t bound = 64 << 10;
  DxTradeFake fake;
  // A body of exactly the bound is accepted. One byte more is refused.
  fake.on("GET", "/exact", {.status = 200, .body = std::string(bound, 'a')});
  fake.on("GET", "/over", {.status = 200, .body = std::string(bound + 1, 'a')});
  // A small gzip body that inflates to 8 MiB of zeros, so the bound must be checked on decoded
  // bytes, not on bytes received.
  fake.on("GET", "/bomb", {.status = 200, .headers = {{"Content-Encoding", "gzip"}}, .body = fakes::gzip_of_zeros(8 << 20)});
  // Plain zeros twice the bound, zstd-coded. This is refused only after decoding.
  fake.on("GET", "/zeros", {.status = 200, .body = std::string(bound * 2, '\0'), .coding = "zstd"});
  fake.on("POST", "/error", {.status = 500, .body = std::string(bound * 2, 'e')});
  // The redirect's own body exceeds the bound, so the call fails before the Location is followed.
  fake.on("GET", "/redirect",
          {.status = 302, .headers = {{"Location", "/exact"}}, .body = std::string(bound + 1, 'r')});
  HttpClient client({.max_answer_bytes = bound});
  auto exact = client.send({.method = "GET", .url = fake.base_url() + "/exact"});
  ASSERT_TRUE(exact) << exact.error().description;
  EXPECT_EQ(exact->body.size(), bound);
  for (const char* path : {"/over", "/bomb", "/zeros", "/error", "/redirect"}) {
    // /error is answered only for POST, so it is sent as POST. The other paths are sent as GET.
    const std::string method = std::string_view(path) == "/error" ? "POST" : "GET";
    const auto exact_before = fake.requests_to("/exact").size();
    auto result = client.send({.method = method, .url = fake.base_url() + path});
    ASSERT_FALSE(result) << path;
    EXPECT_FALSE(result.error().response) << path;
    // An answer started arriving, so an oversized one counts as sent and unanswered, with no
    // response kept.
    EXPECT_TRUE(result.error().sent_unanswered) << path;
    EXPECT_EQ(result.error().description, "error reading response body from " + fake.base_url() + path +
                                              ": answer too large (more than 65536 bytes)")
        << path;
    // A redirect whose own answer is too large is not followed.
    EXPECT_EQ(fake.requests_to("/exact").size(), exact_before) << path;
    // After each refusal the client still fetches /exact, so an abandoned transfer does not break
    // it.
    EXPECT_TRUE(client.send({.method = "GET", .url = fake.base_url() + "/exact"})) << path;
  }
  // Without settings, the bound is 64 << 20, which is 64 MiB.
  EXPECT_EQ(HttpClientSettings{}.max_answer_bytes, std::size_t{64} << 20);
}

TEST(DxTradeHttp, ErrorStatusKeepsStatusHeadersAndBody) {
  DxTradeFake fake;
  fake.on("POST", "/api/auth/login",
          {.status = 403, .headers = {{"Set-Cookie", "a=1; Path=/"}, {"Set-Cookie", "b=2"}}, .body = "denied"});
  Session s(fake.base_url());
  auto result = s.client.send({.method = "POST", .url = s.base_url + "/api/auth/login", .body = "{}"});
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().response);
  EXPECT_EQ(result.error().response->status, 403);
  EXPECT_EQ(count_set_cookies(result.error().response->headers), 2u);
  EXPECT_EQ(result.error().response->body, "denied");
  // to_text prefixes "HTTP error: " and quotes the body after the status and URL.
  EXPECT_EQ(to_text(result.error().error()),
            "HTTP error: HTTP 403 from " + s.base_url + "/api/auth/login: denied");
  EXPECT_THAT(result.error().description, HasSubstr("403"));

  // The error text quotes the head of a long answer, cut between characters.
  std::string long_body = "x";
  while (long_body.size() < 200'000) long_body += "\u00e9";
  fake.on("POST", "/api/auth/login", {.status = 400, .body = long_body});
  auto long_error = s.client.send({.method = "POST", .url = s.base_url + "/api/auth/login", .body = "{}"});
  ASSERT_FALSE(long_error);
  EXPECT_EQ(to_text(long_error.error().error()),
            "HTTP error: HTTP 400 from " + s.base_url + "/api/auth/login: " + long_body.substr(0, 1 + 499 * 2));
}

TEST(DxTradeHttp, TransportFailuresHaveNoAnswer) {
  unsigned short closed_port = 0;
  {
    DxTradeFake gone;
    // The server is destroyed at the end of this block, leaving a port that refuses connections.
    closed_port = gone.port();
  }
  HttpClient client;
  auto refused = client.send({.method = "GET", .url = "http://127.0.0.1:" + std::to_string(closed_port) + "/"});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().response);
  EXPECT_THAT(to_text(refused.error().error()), HasSubstr("HTTP error: error sending request for url"));
  // A refused connection sent nothing, so sent_unanswered is false.
  EXPECT_FALSE(refused.error().sent_unanswered);

  // An empty URL fails without a response.
  auto malformed = client.send({.method = "GET", .url = ""});
  ASSERT_FALSE(malformed);
  EXPECT_FALSE(malformed.error().response);

  DxTradeFake slow;
  // The answer waits 1500 ms, well past the 300 ms timeout below.
  slow.on("GET", "/slow", {.status = 200, .delay = 1500ms});
  HttpClient quick({.request_timeout = 300ms});
  auto timed_out = quick.send({.method = "GET", .url = slow.base_url() + "/slow"});
  ASSERT_FALSE(timed_out);
  EXPECT_FALSE(timed_out.error().response);
  EXPECT_THAT(timed_out.error().description, HasSubstr("timed out"));
  // A timeout after the request went out is reported as sent and unanswered.
  EXPECT_TRUE(timed_out.error().sent_unanswered);
}

TEST(DxTradeHttp, BodyThatStallsAfterTheHeadersIsATimedOutBodyRead) {
  DxTradeFake fake;
  fake.on("POST", "/api/auth/login",
          {.status = 200, .headers = {{"Set-Cookie", "s=1"}}, .body = "{}", .body_delay = 1500ms});
  fake.on("GET", "/err", {.status = 500, .body = "late", .body_delay = 1500ms});
  HttpClient quick({.request_timeout = 400ms});
  auto result = quick.send({.method = "POST", .url = fake.base_url() + "/api/auth/login", .body = "{}"});
  // The call succeeds because the headers arrived. The body read times out separately and is
  // reported as body_error TimedOut.
  ASSERT_TRUE(result) << result.error().description;
  EXPECT_EQ(count_set_cookies(result->headers), 1u);
  ASSERT_TRUE(result->body_error);
  EXPECT_EQ(result->body_error->kind, IoErrorKind::TimedOut);
  auto text = result->text();
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().is<IoError>());

  // For a 500 whose body stalls, the call fails with the response kept, but failure() has no body.
  auto failed = quick.send({.method = "GET", .url = fake.base_url() + "/err"});
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().response);
  EXPECT_EQ(failed.error().response->status, 500);
  EXPECT_EQ(failed.error().failure().body, std::nullopt);
}

TEST(DxTradeHttp, HttpsWithAnUntrustedCertificateIsRefusedBeforeAnyRequest) {
  DxTradeFake fake(fakes::make_self_signed_identity("127.0.0.1"));
  HttpClient client;
  auto result = client.send({.method = "GET", .url = fake.base_url() + "/"});
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().response);
  EXPECT_THAT(result.error().description, HasSubstr("self-signed certificate"));
  EXPECT_FALSE(result.error().sent_unanswered);
  // The handshake never completed and no request was recorded, so nothing of the request reached
  // the server.
  EXPECT_EQ(fake.tls_handshakes_completed(), 0);
  EXPECT_TRUE(fake.requests().empty());
}

TEST(DxTradeHttp, PercentEncodingOfQueryValues) {
  // Letters, digits and -_.~ pass through. Other bytes become % plus two upper-case hex digits: a
  // space is %20, not "+". The two UTF-8 bytes of "é" are encoded one by one, and an empty input
  // stays empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ABC-abc_0.9~", "ABC-abc_0.9~"},
      {"a b&c=d", "a%20b%26c%3Dd"},
      {"x/y?z#", "x%2Fy%3Fz%23"},
      {"+%", "%2B%25"},
      {"\xc3\xa9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(percent_encode(in), want) << in;
}

TEST(DxTradeCookies, MergeKeepsNameAndValueOnly) {
  struct Case {
    std::vector<std::string> set_cookies;
    CookieMap want;
  };
  // Attributes after ";" are dropped. A later cookie of the same name wins, and the value runs
  // from the first "=" on. Spaces around the name and value are trimmed, and a part without "="
  // adds nothing. An empty value is kept even with Max-Age=0. Names differing only in case stay
  // separate, and an empty name is kept.
  const std::vector<Case> cases = {
      {{"SESSION=abc; Path=/; HttpOnly"}, {{"SESSION", "abc"}}},
      {{"SESSION=abc", "SESSION=def"}, {{"SESSION", "def"}}},
      {{"a=b=c"}, {{"a", "b=c"}}},
      {{" a = b ;x"}, {{"a", "b"}}},
      {{"flag; Secure"}, {}},
      {{"x=; Max-Age=0"}, {{"x", ""}}},
      {{"Token=1", "token=2"}, {{"Token", "1"}, {"token", "2"}}},
      {{"=v"}, {{"", "v"}}},
  };
  for (const auto& c : cases) {
    HeaderList headers{{"Content-Type", "text/html"}};
    // The header name is given as "set-COOKIE", so merge_set_cookies must match it without regard
    // to case. The Content-Type entry must be skipped.
    for (const auto& v : c.set_cookies) headers.push_back({"set-COOKIE", v});
    CookieMap jar;
    merge_set_cookies(jar, headers);
    EXPECT_EQ(jar, c.want) << c.set_cookies.front();
  }
  CookieMap jar{{"keep", "1"}};
  // Max-Age=0 does not remove anything: x is added with an empty value next to keep.
  merge_set_cookies(jar, {{"Set-Cookie", "x=; Max-Age=0"}});
  EXPECT_EQ(cookie_header(jar), "keep=1; x=");
}

TEST(DxTradeCookies, CookieHeaderAndKeyLine) {
  CookieMap empty;
  EXPECT_EQ(cookie_header(empty), "");
  EXPECT_EQ(cookie_name_list(empty), "[\"\"]");
  // Two entries join as "a=1; b=2". The name list quotes each name and omits the values.
  CookieMap two{{"a", "1"}, {"b", "2"}};
  EXPECT_EQ(cookie_header(two), "a=1; b=2");
  EXPECT_EQ(cookie_name_list(two), "[\"a\", \"b\"]");
  // A quote and a backslash in a name are each escaped with a backslash inside the quoted list.
  EXPECT_EQ(cookie_name_list(CookieMap{{"q\"\\", "secret"}}), "[\"q\\\"\\\\\"]");

  auto line = fakes::capture_stderr([&] { log_cookie_keys(two); });
  // The line has a bracketed date and time, the [sls] tag, the quoted names, and len=8, which is
  // the length of "a=1; b=2".
  EXPECT_THAT(line, ::testing::MatchesRegex(R"(\[[0-9-]+ [0-9:.]+\] \[sls\] Cookie keys: \["a", "b"\] \(len=8\)
)"));
  // The log shows cookie names but no values.
  EXPECT_THAT(line, ::testing::Not(HasSubstr("=1")));
  auto empty_line = fakes::capture_stderr([&] { log_cookie_keys(empty); });
  EXPECT_THAT(empty_line, HasSubstr("[sls] Cookie keys: [\"\"] (len=0)\n"));
}

TEST(DxTradeErrorBodies, RejectionReasonTable) {
  // A non-empty message is preferred, and error is used when message is empty. A non-string error,
  // two empty fields, a JSON array, non-JSON text and trailing text after the object all give no
  // reason.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"message":"","error":"No shares"})", "REJECTED: No shares"},
      {R"({"message":"Denied","error":"x"})", "REJECTED: Denied"},
      {R"({"error":5})", std::nullopt},
      {R"({"message":"","error":""})", std::nullopt},
      {R"(["message"])", std::nullopt},
      {"not json", std::nullopt},
      {R"({"message":"a"} x)", std::nullopt},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(rejection_from_error_body(body), want) << body;
}

TEST(DxTradeErrorBodies, ErrorBodyIsReadLoggedShortAndItsCookiesKept) {
  DxTradeFake fake;
  // The 2000-byte body is longer than the 500 bytes the log line keeps.
  const std::string body(2000, 'e');
  fake.on("POST", "/api/shortlocate", {.status = 422, .headers = {{"Set-Cookie", "sl=9"}}, .body = body});
  Session s(fake.base_url());
  auto failed = s.client.send({.method = "POST", .url = s.base_url + "/api/shortlocate", .body = "{}"});
  ASSERT_FALSE(failed);
  std::string got;
  // read_http_error_body returns the whole body. It logs only the first 500 bytes, and it merges
  // the response's Set-Cookie into the jar passed in.
  auto line = fakes::capture_stderr([&] { got = read_http_error_body(failed.error(), s.jar); });
  EXPECT_EQ(got, body);
  EXPECT_THAT(line, HasSubstr("[sls] HTTP 422 response body: " + std::string(500, 'e') + "\n"));
  EXPECT_THAT(line, ::testing::Not(HasSubstr(std::string(501, 'e'))));
  EXPECT_EQ(s.jar.cookies, (CookieMap{{"sl", "9"}}));

  // An error with no response stands for a transport failure. The body read gives an empty string
  // and logs the description as a non-HTTP error.
  HttpCallError transport{.description = "connection refused"};
  auto transport_line = fakes::capture_stderr([&] { got = read_http_error_body(transport, s.jar); });
  EXPECT_EQ(got, "");
  EXPECT_THAT(transport_line, HasSubstr("[sls] Non-HTTP error (connection/timeout): connection refused\n"));
}

// The broker shares its jar and account cell, so tests can read cookies and the current account
// through broker->cookie_jar and broker->current_account after a call. Its token is "csrf-9" and
// its tracking id "track-1".
std::shared_ptr<DxTradeBroker> make_broker(const std::string& base, std::optional<std::string> account) {
  auto jar = std::make_shared<CookieJar>();
  auto cell = std::make_shared<AccountCell>();
  cell->account_id = std::move(account);
  return std::make_shared<DxTradeBroker>(base, "csrf-9", "track-1", std::nullopt, HttpClient{}, jar, cell,
                                         std::make_shared<StreamLists>(), false);
}

TEST(DxTradeAccountSwitch, ErrorStatusStillSwitchesAndTakesCookies) {
  DxTradeFake fake;
  fake.on("POST", "/api/accounts/switch",
          {.status = 400, .headers = {{"Set-Cookie", "sw=1"}}, .body = "bad account"});
  auto broker = make_broker(fake.base_url(), "OLD");
  broker->cookie_jar->cookies = {{"s", "1"}};
  std::expected<void, CoreError> result;
  // The account id carries a space, "&" and "=", so the query must encode them.
  auto err = fakes::capture_stderr([&] { result = broker->switch_account("X1 &y=2"); });
  ASSERT_TRUE(result);
  // A 400 is logged with the status, the account and the body, and the call still succeeds.
  EXPECT_EQ(err, "[auth] switch_account got 400 for account X1 &y=2: bad account\n");
  EXPECT_EQ(broker->current_account->account_id, "X1 &y=2");
  // The switch's Set-Cookie is merged into the existing jar, which keeps s=1 and adds sw=1.
  EXPECT_EQ(broker->cookie_jar->cookies, (CookieMap{{"s", "1"}, {"sw", "1"}}));
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  // "X1 &y=2" is encoded as X1%20%26y%3D2, so it stays one accountId value instead of adding a y
  // parameter.
  EXPECT_EQ(requests[0].target, "/api/accounts/switch?accountId=X1%20%26y%3D2");
  EXPECT_EQ(requests[0].body, "");
  // The same browser headers as a REST call, except that X-Atmosphere-tracking-id is not sent on a
  // switch.
  EXPECT_EQ(names_of(requests[0].headers),
            (std::vector<std::string>{"Host", "User-Agent", "Content-Type", "Accept", "Accept-Language",
                                      "Accept-Encoding", "X-Requested-With", "X-CSRF-Token", "Sec-CH-UA",
                                      "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform", "Sec-Fetch-Dest", "Sec-Fetch-Mode",
                                      "Sec-Fetch-Site", "Origin", "Referer", "Cookie", "Content-Length"}));
  EXPECT_EQ(requests[0].header("Cookie"), "s=1");
  EXPECT_EQ(requests[0].header("X-CSRF-Token"), "csrf-9");
}

TEST(DxTradeAccountSwitch, UnreachablePlatformFailsAndKeepsTheAccount) {
  unsigned short closed_port = 0;
  {
    DxTradeFake gone;
    closed_port = gone.port();
  }
  auto broker = make_broker("http://127.0.0.1:" + std::to_string(closed_port), std::nullopt);
  // The port is closed, so the switch fails with an HttpError and the account stays unset.
  auto result = broker->switch_account("A2");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<HttpError>());
  EXPECT_EQ(broker->current_account->account_id, std::nullopt);
  // The fetches answer at once without the network.
  EXPECT_EQ(broker->fetch_positions().value().items.size(), 0u);
  EXPECT_EQ(broker->fetch_orders().value().items.size(), 0u);
  EXPECT_EQ(broker->broker_name(), "dxtrade");
}

TEST(DxTradeBrokerOperations, EachOperationReachesThePlatformWithTheSessionHeaders) {
  DxTradeFake fake;
  // Every path answers 200 "{}", so each operation gets a successful, parseable answer.
  fake.set_fallback({.status = 200, .body = "{}"});
  auto broker = make_broker(fake.base_url(), "ACC1");
  broker->cookie_jar->cookies = {{"s", "1"}};
  // stderr is captured so the check after it can confirm that no log line contains the cookie
  // value.
  auto lines = fakes::capture_stderr([&] {
    // Placing an order produces two requests: a prospectiveMetrics POST, then the order POST
    // itself, as want_first shows.
    ASSERT_TRUE(broker->place_order("AAA", "BUY", "LIMIT", 10, 1.5, std::nullopt, "DAY", std::nullopt, std::nullopt));
    ASSERT_TRUE(broker->cancel_order("ACC1", "77"));
    ASSERT_TRUE(broker->close_position("P1", "AAA"));
    ASSERT_TRUE(broker->subscribe_quotes({"AAA"}));
    // Sent from the broker's own thread, so the next calls do not wait for them.
    ASSERT_TRUE(fake.wait_until([&] { return fake.requests_to("/api/marketdata").size() == 1; }, 10s));
    ASSERT_TRUE(broker->subscribe_depth({"AAA"}, {}));
    ASSERT_TRUE(broker->subscribe_time_and_sales({}, {"AAA"}));
    ASSERT_TRUE(broker->request_order_history(1, 2));
    (void)broker->search_symbols("AA");
    (void)broker->get_instrument("AAA");
    (void)broker->issue_short_locate("AAA", 100);
    (void)broker->accept_short_locate("L1");
    (void)broker->decline_short_locate("L2");
    broker->disconnect();
  });
  EXPECT_THAT(lines, ::testing::Not(HasSubstr("s=1")));

  std::vector<std::string> calls;
  for (const auto& r : fake.requests()) {
    calls.push_back(r.method + " " + r.path());
    // Every request the broker sent, including those after subscribing, carries the session's CSRF
    // token and cookie.
    EXPECT_EQ(r.header("X-CSRF-Token"), "csrf-9") << r.target;
    EXPECT_EQ(r.header("Cookie"), "s=1") << r.target;
  }
  const std::vector<std::string> want_first = {
      "POST /api/prospectiveMetrics/orders/single", "POST /api/orders/single", "DELETE /api/orders/cancel",
      "POST /api/positions/close", "PUT /api/instruments/subscribeInstrumentSymbols", "PUT /api/marketdata",
      "PUT /api/marketdepth", "PUT /api/timeandsale", "POST /api/orders/historyToOrders"};
  // Beyond the nine fixed calls, at least five more requests must follow, from the search,
  // instrument and short-locate operations. Their order is not pinned.
  ASSERT_GE(calls.size(), want_first.size() + 5);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + want_first.size()), want_first);
  // Request 1 is the order POST. It carries the tracking id, and its body names the account the
  // broker was made with.
  EXPECT_EQ(fake.requests()[1].header("X-Atmosphere-tracking-id"), "track-1");
  EXPECT_THAT(fake.requests()[1].body, HasSubstr(R"("accountId":"ACC1")"));
}

}  // namespace
}  // namespace core::dxtrade
