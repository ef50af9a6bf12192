/*
 * Checks the market data side of the DxTrade client. The text builders for subscription and
 * history requests must produce byte-exact output. The operations run against the fake platform
 * through the SessionTest fixture, which supplies the session, the fake, the cookie jar and the
 * expected headers. Subscriptions report success whatever the platform answers, even when nothing
 * is listening, and they write nothing to stderr. Only the order history request turns a bad
 * answer into an HttpError. None of these calls stores cookies that come back in an answer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/dxtrade/market_data_operations.h"
#include "dxtrade_ops_support.h"
#include "testing/support/capture_stderr.h"

namespace {

using namespace core::dxtrade;
using fakes::FakeResponse;

TEST(DxTradeMarketDataBodies, ExactBytes) {
  // An empty list still writes the member, as [].
  EXPECT_EQ(subscribe_instruments_body({}), R"({"instruments":[]})");
  EXPECT_EQ(subscribe_instruments_body({"XYZ", "ABC"}), R"({"instruments":["XYZ","ABC"]})");
  EXPECT_EQ(market_data_body({}), R"({"symbolsToAdd":[],"symbolsToRemove":[]})");
  EXPECT_EQ(market_data_body({"XYZ"}), R"({"symbolsToAdd":["XYZ"],"symbolsToRemove":[]})");
  // Pinning the length at 45 shows the body holds no whitespace beyond the expected text.
  EXPECT_EQ(market_data_body({"XYZ"}).size(), 45u);
  // Each symbol becomes two entries, ORDER then COMPOSITE_REGIONAL. Symbols keep the order they
  // were given in, for adds and removes alike.
  EXPECT_EQ(
      market_depth_body({"XYZ"}, {}),
      R"({"symbolsToAdd":[{"modelFilter":"ORDER","symbol":"XYZ"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"XYZ"}],"symbolsToRemove":[]})");
  EXPECT_EQ(
      market_depth_body({"A", "B"}, {"C"}),
      R"({"symbolsToAdd":[{"modelFilter":"ORDER","symbol":"A"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"A"},)"
      R"({"modelFilter":"ORDER","symbol":"B"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"B"}],)"
      R"("symbolsToRemove":[{"modelFilter":"ORDER","symbol":"C"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"C"}]})");
  EXPECT_EQ(time_and_sale_body({}, {"XYZ"}), R"({"symbolsToAdd":[],"symbolsToRemove":["XYZ"]})");
  // Symbols are not sorted: B stays ahead of A.
  EXPECT_EQ(time_and_sale_body({"B", "A"}, {}), R"({"symbolsToAdd":["B","A"],"symbolsToRemove":[]})");
  // Texts are escaped by the JSON rules, in every body.
  EXPECT_EQ(market_data_body({R"(A"B\C)"}), R"({"symbolsToAdd":["A\"B\\C"],"symbolsToRemove":[]})");
  EXPECT_EQ(
      market_depth_body({}, {R"(q")"}),
      R"({"symbolsToAdd":[],"symbolsToRemove":[{"modelFilter":"ORDER","symbol":"q\""},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"q\""}]})");

  // The from and to numbers are passed through as given, a negative one included.
  EXPECT_EQ(order_history_url("http://h", -5, 1700000000000),
            "http://h/api/orders/historyToOrders?from=-5&to=1700000000000");
}

class DxTradeMarketDataOps : public dxops_test::SessionTest {};

// The first PUT fails with 500, yet the second is still sent. The call succeeds and prints
// nothing.
TEST_F(DxTradeMarketDataOps, QuotesSendBothPutsEvenWhenTheFirstFails) {
  fake.on("PUT", "/api/instruments/subscribeInstrumentSymbols",
          FakeResponse{.status = 500, .headers = {{"Set-Cookie", "x=1"}}, .body = "down"});
  fake.on("PUT", "/api/marketdata", FakeResponse{.headers = {{"Set-Cookie", "y=2"}}, .body = "{}"});
  std::expected<void, core::CoreError> result;
  const std::string err = fakes::capture_stderr([&] { result = subscribe_dxtrade_quotes(session(), {"XYZ"}); });
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(err, "");

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/api/instruments/subscribeInstrumentSymbols");
  EXPECT_EQ(requests[0].body, R"({"instruments":["XYZ"]})");
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].target, "/api/marketdata");
  EXPECT_EQ(requests[1].body, R"({"symbolsToAdd":["XYZ"],"symbolsToRemove":[]})");
  // Every request carries the same browser-style header set that the fixture expects.
  for (const auto& r : requests) EXPECT_EQ(sent_headers(r), browser_headers_expected()) << r.target;
  // Their cookies are not taken.
  EXPECT_EQ(jar.cookies.size(), 2u);
}

// No answer is registered here, so all three calls meet the fake's 404.
TEST_F(DxTradeMarketDataOps, DepthTimeAndSalesAndHistory) {
  // The fake answers all three 404: the subscriptions still succeed, the history request fails.
  EXPECT_TRUE(subscribe_dxtrade_depth(session(), {"A", "B"}, {}).has_value());
  EXPECT_TRUE(subscribe_dxtrade_time_and_sales(session(), {}, {"XYZ"}).has_value());
  const auto history = request_dxtrade_order_history(session(), 1700000000000, 1700000000000);
  ASSERT_FALSE(history.has_value());
  EXPECT_TRUE(history.error().is<core::HttpError>());
  EXPECT_THAT(core::to_text(history.error()), ::testing::HasSubstr("HTTP 404"));

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/api/marketdepth");
  EXPECT_EQ(requests[0].body, market_depth_body({"A", "B"}, {}));
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].target, "/api/timeandsale");
  EXPECT_EQ(requests[1].body, R"({"symbolsToAdd":[],"symbolsToRemove":["XYZ"]})");
  EXPECT_EQ(requests[2].method, "POST");
  // History is a POST with its range in the query string. Its empty body is announced with
  // Content-Length 0.
  EXPECT_EQ(requests[2].target, "/api/orders/historyToOrders?from=1700000000000&to=1700000000000");
  EXPECT_EQ(requests[2].body, "");
  EXPECT_EQ(requests[2].header("Content-Length"), "0");
  for (const auto& r : requests) EXPECT_EQ(sent_headers(r), browser_headers_expected()) << r.target;
}

// A base URL with no listener makes every call fail at the transport. Only the history call
// reports that failure.
TEST_F(DxTradeMarketDataOps, UnreachablePlatformFailsOnlyTheHistoryRequestAndSaysNothing) {
  const std::string dead = dead_base_url();
  auto s = session();
  s.base_url = dead;
  std::expected<void, core::CoreError> history;
  const std::string err = fakes::capture_stderr([&] {
    EXPECT_TRUE(subscribe_dxtrade_quotes(s, {"XYZ"}).has_value());
    EXPECT_TRUE(subscribe_dxtrade_depth(s, {"XYZ"}, {"ABC"}).has_value());
    EXPECT_TRUE(subscribe_dxtrade_time_and_sales(s, {"XYZ"}, {}).has_value());
    history = request_dxtrade_order_history(s, 0, 1);
  });
  ASSERT_FALSE(history.has_value());
  EXPECT_TRUE(history.error().is<core::HttpError>());
  EXPECT_EQ(err, "");
  EXPECT_EQ(jar.cookies.size(), 2u);
}

// What the platform does with the history request decides what the caller hears.
TEST_F(DxTradeMarketDataOps, HistoryRequestOutcomes) {
  using namespace std::chrono_literals;
  // Each case pairs a scripted answer with the text the error must contain; no text means the call
  // must succeed.
  struct Case {
    const char* name;
    FakeResponse answer;
    std::optional<std::string> error_part;  // absent: success
  };
  const std::vector<Case> cases{
      {"answered", FakeResponse{.status = 200, .headers = {{"Set-Cookie", "h=1"}}, .body = "[]"}, std::nullopt},
      {"answered with no content", FakeResponse{.status = 204}, std::nullopt},
      {"refused", FakeResponse{.status = 503, .body = "busy"}, "HTTP 503 from " + base_url +
                                                                   "/api/orders/historyToOrders?from=5&to=9: busy"},
      {"hung up on the kept connection", FakeResponse{.hang_up = true},
       "the connection was lost before an answer came"},
      {"frozen past the time limit", FakeResponse{.delay = 2s}, "timed out"},
  };
  // A short limit stands for the client's 30 s, so a frozen platform fails in time.
  core::dxtrade::HttpClient quick({.request_timeout = 300ms, .connect_timeout = 300ms});
  // Registering the same route again replaces the earlier case's answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.on("POST", "/api/orders/historyToOrders", c.answer);
    // The session uses the 300 ms client, so the 2 s delay runs past the limit and ends as a
    // timeout.
    const auto result = request_dxtrade_order_history(session(quick), 5, 9);
    if (!c.error_part) {
      EXPECT_TRUE(result.has_value()) << core::to_text(result.error());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().is<core::HttpError>());
      EXPECT_THAT(core::to_text(result.error()), ::testing::HasSubstr(*c.error_part));
    }
    // The answer's cookies are not taken.
    EXPECT_EQ(jar.cookies.size(), 2u);
  }
}

}  // namespace
