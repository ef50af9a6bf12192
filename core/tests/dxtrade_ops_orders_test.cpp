/*
 * Covers the order side of the DxTrade client in three layers. First, request ids: version 4 UUIDs
 * and gwt-uid numbers drawn from them. Second, the exact text of order and close bodies and of the
 * pre-check log line. Third, the operations against the fake platform: placing an order posts a
 * pre-check and then the order with the same bytes, and a failed pre-check is only logged. Cancel
 * and close turn error statuses into an HttpError. A request that went out but got no readable
 * answer becomes NoAnswer, is never sent twice, and no redirect is followed. The last test builds
 * the session view from a broker object.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/dxtrade/broker.h"
#include "core/dxtrade/order_operations.h"
#include "core/dxtrade/uuid.h"
#include "dxtrade_ops_support.h"
#include "testing/support/capture_stderr.h"

namespace {

using namespace core::dxtrade;
using dxops_test::kTracking;
using fakes::FakeResponse;

// ---- request ids ---------------------------------------------------------------

TEST(DxTradeUuid, VersionAndVariantBitsAndText) {
  // With every byte at 0xFF, the version nibble is still forced to 4 and the variant bits to 10,
  // giving 4fff and bfff. All zeros gives 4000 and 8000.
  std::array<std::uint8_t, 16> raw;
  raw.fill(0xFF);
  const Uuid ones = uuid_v4_from_bytes(raw);
  EXPECT_EQ(uuid_text(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  raw.fill(0x00);
  EXPECT_EQ(uuid_text(uuid_v4_from_bytes(raw)), "00000000-0000-4000-8000-000000000000");

  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const Uuid a = new_uuid_v4();
  const Uuid b = new_uuid_v4();
  EXPECT_TRUE(std::regex_match(uuid_text(a), v4)) << uuid_text(a);
  // Two fresh UUIDs must differ, so each one is drawn anew rather than reused.
  EXPECT_NE(a, b);
}

TEST(DxTradeUuid, RequestIdNumberIsTheWholeValueModulo9000Plus1000) {
  auto from_hex = [](std::string_view hex) {
    Uuid u;
    // The hex text is read two digits per byte, with the first pair as byte 0.
    for (std::size_t i = 0; i < 16; ++i) u.bytes[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return u;
  };
  struct Case {
    const char* hex;
    int number;
  } cases[] = {
      {"00000000000000000000000000000000", 1000},
      {"00000000000000000000000000000001", 1001},
      {"00000000000000000000000000002327", 9999},  // 8999
      {"00000000000000000000000000002328", 1000},  // 9000
      {"ffffffffffffffffffffffffffffffff", 8455},
      {"0123456789abcdef0123456789abcdef", 5215},
  };
  // The whole value is taken modulo 9000 and 1000 is added. 0x2327 is 8999 and gives 9999. 0x2328
  // is 9000 and wraps to 1000.
  for (const auto& c : cases) EXPECT_EQ(request_id_number(from_hex(c.hex)), c.number) << c.hex;

  const std::regex form("gwt-uid-[1-9][0-9]{3}-tail");
  // Every fresh id holds four digits from 1000 to 9999 and then the given tail.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(std::regex_match(new_request_id("tail"), form));
}

// ---- the order body ------------------------------------------------------------

TEST(DxTradeOrderBody, WorkedOrders) {
  const std::optional<std::string> route = "ROUTE1";
  PlaceOrderArgs limit_buy{.symbol = "XYZ", .side = "BUY", .order_type = "LIMIT", .quantity = 100,
                           .limit_price = 150.25, .time_in_force = "DAY"};
  // Members come out in alphabetical order with no spaces. additionalParameters carries the route.
  EXPECT_EQ(order_body(limit_buy, "ACC1", "gwt-uid-1234-T", route),
            R"({"accountId":"ACC1","additionalParameters":{"DXBRO_ROUTING":"ROUTE1"},)"
            R"("legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"XYZ"}],"limitPrice":150.25,)"
            R"("orderSide":"BUY","orderType":"LIMIT","quantity":100,"requestId":"gwt-uid-1234-T","timeInForce":"DAY"})");

  PlaceOrderArgs market_sell{.symbol = "XYZ", .side = "SELL", .order_type = "MARKET", .quantity = 100,
                             .limit_price = 99.0, .time_in_force = "GTC"};
  // A MARKET order drops the limit price it was given, and a SELL sends its quantity negated.
  EXPECT_EQ(order_body(market_sell, "ACC1", "r", route),
            R"({"accountId":"ACC1","additionalParameters":{"DXBRO_ROUTING":"ROUTE1"},)"
            R"("legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"XYZ"}],)"
            R"("orderSide":"SELL","orderType":"MARKET","quantity":-100,"requestId":"r","timeInForce":"GTC"})");

  // No account and no route; a symbol that needs escaping.
  PlaceOrderArgs bare{.symbol = R"(A"B\C)", .side = "BUY", .order_type = "MARKET", .quantity = 1,
                      .time_in_force = "DAY"};
  // An empty account is still written as "". With no route, additionalParameters is left out
  // entirely. The symbol's quote and backslash are escaped.
  EXPECT_EQ(order_body(bare, "", "r", std::nullopt),
            R"({"accountId":"","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"A\"B\\C"}],)"
            R"("orderSide":"BUY","orderType":"MARKET","quantity":1,"requestId":"r","timeInForce":"DAY"})");
}

// The members the rules change, one case per line.
TEST(DxTradeOrderBody, PricesQuantitiesLegs) {
  struct Case {
    const char* name;
    PlaceOrderArgs args;
    // An empty optional means the member must be missing from the body. Otherwise it holds the
    // member's compact JSON text.
    std::optional<std::string> limit, stop, quantity, instrument, effect;  // compact JSON or absent
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The cases show the rules. A limit price goes out only for LIMIT and STOP_LIMIT, and a stop
  // price only for STOP_LIMIT and STOP_MARKET. The type and the side are matched exactly, so
  // "limit" and "sell" count as neither. The quantity takes its magnitude, negated for SELL. A NaN
  // becomes null, and values beyond int64 clamp to its limits. A zero is written as 0.0 or -0.0.
  const Case cases[] = {
      {"limit whole price", {.side = "BUY", .order_type = "LIMIT", .quantity = 5, .limit_price = 150.0}, "150.0", {}, "5", {}, {}},
      {"limit without price", {.side = "BUY", .order_type = "LIMIT", .quantity = 5}, {}, {}, "5", {}, {}},
      {"limit with stop given", {.side = "BUY", .order_type = "LIMIT", .quantity = 5, .limit_price = 1.5, .stop_price = 1.0}, "1.5", {}, "5", {}, {}},
      {"stop limit both", {.side = "BUY", .order_type = "STOP_LIMIT", .quantity = 5, .limit_price = 10.5, .stop_price = 10.25}, "10.5", "10.25", "5", {}, {}},
      {"stop market", {.side = "BUY", .order_type = "STOP_MARKET", .quantity = 5, .limit_price = 3.0, .stop_price = 2.0}, {}, "2.0", "5", {}, {}},
      {"price not finite", {.side = "BUY", .order_type = "LIMIT", .quantity = 5, .limit_price = nan}, "null", {}, "5", {}, {}},
      {"type compared exactly", {.side = "BUY", .order_type = "limit", .quantity = 5, .limit_price = 1.0}, {}, {}, "5", {}, {}},
      {"sell", {.side = "SELL", .order_type = "MARKET", .quantity = 100}, {}, {}, "-100", {}, {}},
      {"sell of a negative", {.side = "SELL", .order_type = "MARKET", .quantity = -100}, {}, {}, "-100", {}, {}},
      {"lower-case sell", {.side = "sell", .order_type = "MARKET", .quantity = 100}, {}, {}, "100", {}, {}},
      {"buy of a negative", {.side = "BUY", .order_type = "MARKET", .quantity = -7}, {}, {}, "7", {}, {}},
      {"fraction", {.side = "BUY", .order_type = "MARKET", .quantity = 2.5}, {}, {}, "2.5", {}, {}},
      {"sold fraction", {.side = "SELL", .order_type = "MARKET", .quantity = 0.5}, {}, {}, "-0.5", {}, {}},
      {"zero buy", {.side = "BUY", .order_type = "MARKET", .quantity = 0}, {}, {}, "0.0", {}, {}},
      {"zero sell", {.side = "SELL", .order_type = "MARKET", .quantity = 0}, {}, {}, "-0.0", {}, {}},
      {"beyond int64", {.side = "BUY", .order_type = "MARKET", .quantity = 1e30}, {}, {}, "9223372036854775807", {}, {}},
      {"beyond int64 sold", {.side = "SELL", .order_type = "MARKET", .quantity = 1e30}, {}, {}, "-9223372036854775808", {}, {}},
      {"quantity not a number", {.side = "BUY", .order_type = "MARKET", .quantity = nan}, {}, {}, "null", {}, {}},
      {"instrument id", {.side = "BUY", .order_type = "MARKET", .quantity = 1, .instrument_id = "12345"}, {}, {}, "1", "12345", {}},
      {"instrument id plus", {.side = "BUY", .order_type = "MARKET", .quantity = 1, .instrument_id = "+7"}, {}, {}, "1", "7", {}},
      {"instrument id minus", {.side = "BUY", .order_type = "MARKET", .quantity = 1, .instrument_id = "-3"}, {}, {}, "1", "-3", {}},
      {"instrument id letters", {.side = "BUY", .order_type = "MARKET", .quantity = 1, .instrument_id = "12a"}, {}, {}, "1", {}, {}},
      {"instrument id empty", {.side = "BUY", .order_type = "MARKET", .quantity = 1, .instrument_id = ""}, {}, {}, "1", {}, {}},
      {"instrument id too big", {.side = "BUY", .order_type = "MARKET", .quantity = 1, .instrument_id = "9223372036854775808"}, {}, {}, "1", {}, {}},
      {"effect given", {.side = "BUY", .order_type = "MARKET", .quantity = 1, .position_effect = "CLOSING"}, {}, {}, "1", {}, "\"CLOSING\""},
      {"effect empty", {.side = "BUY", .order_type = "MARKET", .quantity = 1, .position_effect = ""}, {}, {}, "1", {}, "\"\""},
  };
  // Every case is built with the same account and request id, and with no route.
  for (const auto& c : cases) {
    const std::string body = order_body(c.args, "A", "r", std::nullopt);
    auto find = [&](const std::string& key) -> std::optional<std::string> {
      // Members are unique and every value here is a scalar: cut the text of the value.
      const std::string needle = "\"" + key + "\":";
      auto at = body.find(needle);
      if (at == std::string::npos) return std::nullopt;
      at += needle.size();
      auto end = body.find_first_of(",}", at);
      // For a string value, the cut runs to the closing quote and keeps it. None of the values
      // here hold an escaped quote.
      if (body[at] == '"') end = body.find('"', at + 1) + 1;
      return body.substr(at, end - at);
    };
    EXPECT_EQ(find("limitPrice"), c.limit) << c.name << ": " << body;
    EXPECT_EQ(find("stopPrice"), c.stop) << c.name << ": " << body;
    EXPECT_EQ(find("quantity"), c.quantity) << c.name << ": " << body;
    EXPECT_EQ(find("instrumentId"), c.instrument) << c.name << ": " << body;
    // Without a given effect, the leg must say OPENING.
    EXPECT_EQ(find("positionEffect"), c.effect.value_or("\"OPENING\"")) << c.name << ": " << body;
  }
}

TEST(DxTradeOrderBody, InstrumentIdReading) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> id;
  } cases[] = {
      {"0", 0}, {"12345", 12345}, {"+7", 7}, {"-7", -7}, {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()}, {"9223372036854775808", {}},
      {"", {}}, {"+", {}}, {"-", {}}, {"+-5", {}}, {"++5", {}}, {" 5", {}}, {"5 ", {}}, {"0x10", {}}, {"1.0", {}},
  };
  // Accepted: an optional single sign followed by decimal digits that fit int64, so both limits
  // are read. Rejected: an empty text, a lone sign, two signs, spaces, hex, a decimal point, and
  // one past the maximum.
  for (const auto& c : cases) EXPECT_EQ(parse_instrument_id(c.text), c.id) << '"' << c.text << '"';
}

TEST(DxTradeOrderBody, PreCheckLines) {
  const std::string long_body(600, 'z');
  struct Case {
    std::string body;
    std::string line;
  } cases[] = {
      {R"({"resultingBP":1234.5,"estimatedBPEffect":-12.345678,"metrics":{"potentialDayTrader":true}})",
       "[order] pre-check: resultingBP=1234.50, estimatedBPEffect=-12.3457, PDT=true"},
      {R"({"resultingBP":7})", "[order] pre-check: resultingBP=7.00, estimatedBPEffect=0.0000, PDT=false"},
      {R"({"resultingBP":1,"estimatedBPEffect":"2","metrics":{"potentialDayTrader":"yes"}})",
       "[order] pre-check: resultingBP=1.00, estimatedBPEffect=0.0000, PDT=false"},
      {"{}", "[order] pre-check response: {}"},
      {R"({"resultingBP":"1.5"})", R"([order] pre-check response: {"resultingBP":"1.5"})"},
      {"[1,2]", "[order] pre-check response: [1,2]"},
      {"not json", "[order] pre-check response: not json"},
      {"", "[order] pre-check response: "},
      {long_body, "[order] pre-check response: " + std::string(500, 'z')},
  };
  // When resultingBP is a number, the line is a summary. BP is shown with 2 decimals and the
  // effect with 4: 1234.5 gives 1234.50 and -12.345678 gives -12.3457. An effect that is missing
  // or not a number shows 0.0000, and a PDT that is not a boolean shows false. Otherwise the raw
  // body is logged, cut to its first 500 characters.
  for (const auto& c : cases) EXPECT_EQ(pre_check_line(c.body), c.line) << c.body;
}

TEST(DxTradeCloseBody, DeclaredOrderAndAbsentAccount) {
  ClosePositionRequest with_account{.positionKey = {.accountId = "ACC1", .positionCode = "PC-1", .symbol = "XYZ"},
                                    .requestId = "gwt-uid-1000-x"};
  // positionKey keeps the order accountId, positionCode, symbol rather than any sorting.
  EXPECT_EQ(to_json_text(with_account),
            R"({"positionKey":{"accountId":"ACC1","positionCode":"PC-1","symbol":"XYZ"},"requestId":"gwt-uid-1000-x"})");
  ClosePositionRequest without{.positionKey = {.positionCode = "", .symbol = "X\"Y"}, .requestId = "r"};
  // An absent account drops accountId, while an empty positionCode is still written as "".
  EXPECT_EQ(to_json_text(without), R"({"positionKey":{"positionCode":"","symbol":"X\"Y"},"requestId":"r"})");
}

// ---- against the fake platform ---------------------------------------------------

class DxTradeOrderOps : public dxops_test::SessionTest {};

TEST_F(DxTradeOrderOps, PlaceOrderSendsPreCheckThenOrderWithTheSameBytes) {
  // The space in the account id checks that the id is copied into the JSON as it stands.
  set_account("ACC 1");
  route = "XNAS";
  fake.on("POST", "/api/prospectiveMetrics/orders/single",
          FakeResponse{.body = R"({"resultingBP":2500.126,"estimatedBPEffect":-15.02,"metrics":{"potentialDayTrader":false}})"});
  fake.on("POST", "/api/orders/single",
          FakeResponse{.headers = {{"Set-Cookie", "late=1"}}, .body = R"({"orderId":"77"})"});

  std::expected<std::string, core::CoreError> result;
  const std::string err = fakes::capture_stderr([&] {
    result = place_dxtrade_order(session(), PlaceOrderArgs{.symbol = "XYZ", .side = "BUY", .order_type = "LIMIT",
                                                           .quantity = 100, .limit_price = 150.25,
                                                           .time_in_force = "DAY"});
  });
  ASSERT_TRUE(result.has_value()) << core::to_text(result.error());
  EXPECT_EQ(*result, R"({"orderId":"77"})");

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& pre = requests[0];
  const auto& order = requests[1];
  EXPECT_EQ(pre.method, "POST");
  EXPECT_EQ(pre.target, "/api/prospectiveMetrics/orders/single");
  EXPECT_EQ(order.method, "POST");
  EXPECT_EQ(order.target, "/api/orders/single");
  EXPECT_EQ(sent_headers(pre), browser_headers_expected());
  EXPECT_EQ(sent_headers(order), browser_headers_expected());
  // The pre-check and the order share one request id, so their bodies are byte for byte the same.
  EXPECT_EQ(pre.body, order.body);

  const auto body = nlohmann::json::parse(order.body);
  const std::string request_id = body.at("requestId").get<std::string>();
  EXPECT_TRUE(std::regex_match(request_id, std::regex(std::string("gwt-uid-[1-9][0-9]{3}-") + kTracking))) << request_id;
  // Rebuilding the body with the sent id shows that place_dxtrade_order uses order_body with the
  // session's account and route.
  EXPECT_EQ(order.body, order_body(PlaceOrderArgs{.symbol = "XYZ", .side = "BUY", .order_type = "LIMIT", .quantity = 100,
                                                  .limit_price = 150.25, .time_in_force = "DAY"},
                                   "ACC 1", request_id, std::optional<std::string>("XNAS")));
  EXPECT_NE(order.body.find(R"("additionalParameters":{"DXBRO_ROUTING":"XNAS"})"), std::string::npos);

  // The log order is payload, pre-check POST, summary, order POST. The summary rounds 2500.126 to
  // 2500.13 and shows -15.02 as -15.0200.
  EXPECT_EQ(err, "[order] payload: " + order.body + "\n" +
                     "[order] POST " + base_url + "/api/prospectiveMetrics/orders/single (pre-check)\n" +
                     "[order] pre-check: resultingBP=2500.13, estimatedBPEffect=-15.0200, PDT=false\n" +
                     "[order] POST " + base_url + "/api/orders/single (order)\n");
  // Answers of order calls leave the jar alone.
  EXPECT_EQ(jar.cookies.count("late"), 0u);
}

// A failing pre-check is only logged with "(continuing)". The order is still sent, and its body is
// the result.
TEST_F(DxTradeOrderOps, PreCheckFailuresAreOnlyWritten) {
  // An error status.
  fake.on("POST", "/api/prospectiveMetrics/orders/single", FakeResponse{.status = 500, .body = "boom"});
  fake.on("POST", "/api/orders/single", FakeResponse{.body = "placed"});
  std::expected<std::string, core::CoreError> result;
  std::string err = fakes::capture_stderr([&] {
    result = place_dxtrade_order(session(), {.symbol = "XYZ", .side = "SELL", .order_type = "MARKET", .quantity = 3,
                                             .time_in_force = "GTC"});
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "placed");
  EXPECT_NE(err.find("[order] pre-check failed (continuing): HTTP status 500 for url (" + base_url +
                     "/api/prospectiveMetrics/orders/single)\n[order] POST "),
            std::string::npos)
      << err;
  EXPECT_EQ(fake.requests_to("/api/orders/single").size(), 1u);
}

TEST_F(DxTradeOrderOps, PreCheckTimeOutStillSendsTheOrder) {
  // The client is replaced before session() is called, so the 1 s limit applies to both requests
  // of this placement.
  client = HttpClient(HttpClientSettings{.request_timeout = std::chrono::milliseconds(1000)});
  fake.on("POST", "/api/prospectiveMetrics/orders/single", FakeResponse{.body = "{}", .delay = std::chrono::milliseconds(3000)});
  fake.on("POST", "/api/orders/single", FakeResponse{.body = "placed"});
  std::expected<std::string, core::CoreError> result;
  std::string err = fakes::capture_stderr([&] {
    result = place_dxtrade_order(session(), {.symbol = "XYZ", .side = "BUY", .order_type = "MARKET", .quantity = 3,
                                             .time_in_force = "DAY"});
  });
  ASSERT_TRUE(result.has_value()) << core::to_text(result.error());
  EXPECT_EQ(*result, "placed");
  EXPECT_NE(err.find("[order] pre-check failed (continuing): error sending request for url (" + base_url +
                     "/api/prospectiveMetrics/orders/single)"),
            std::string::npos)
      << err;
}

TEST_F(DxTradeOrderOps, PreCheckWithoutResultingBpWritesTheBody) {
  fake.on("POST", "/api/prospectiveMetrics/orders/single", FakeResponse{.body = "{}"});
  fake.on("POST", "/api/orders/single", FakeResponse{.body = "ok"});
  const std::string err = fakes::capture_stderr([&] {
    (void)place_dxtrade_order(session(), {.symbol = "X", .side = "BUY", .order_type = "MARKET", .quantity = 1,
                                          .time_in_force = "DAY"});
  });
  // The {} answer has no resultingBP, so its raw text is logged between the pre-check POST line
  // and the order POST line.
  EXPECT_NE(err.find("\n[order] pre-check response: {}\n[order] POST "), std::string::npos) << err;
}

TEST_F(DxTradeOrderOps, OrderFailuresBecomeHttpErrors) {
  fake.on("POST", "/api/prospectiveMetrics/orders/single", FakeResponse{.body = "{}"});
  fake.on("POST", "/api/orders/single", FakeResponse{.status = 400, .body = R"({"error":"bad qty"})"});
  std::expected<std::string, core::CoreError> result;
  (void)fakes::capture_stderr([&] {
    result = place_dxtrade_order(session(), {.symbol = "X", .side = "BUY", .order_type = "MARKET", .quantity = 0,
                                             .time_in_force = "DAY"});
  });
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(result.error().is<core::HttpError>());
  // The error text is "HTTP", the status, the full URL and then the answer body.
  EXPECT_EQ(result.error().get_if<core::HttpError>()->message,
            "HTTP 400 from " + base_url + "/api/orders/single: {\"error\":\"bad qty\"}");

  // Nobody listening: both calls fail at the transport.
  const std::string dead = dead_base_url();
  auto s = session();
  s.base_url = dead;
  std::string err = fakes::capture_stderr([&] {
    result = place_dxtrade_order(s, {.symbol = "X", .side = "BUY", .order_type = "MARKET", .quantity = 1,
                                     .time_in_force = "DAY"});
  });
  ASSERT_FALSE(result.has_value());
  // With no listener, the order's error starts with the transport message for its own URL. The
  // pre-check failed the same way and was logged.
  EXPECT_EQ(result.error().get_if<core::HttpError>()->message.rfind(
                "error sending request for url (" + dead + "/api/orders/single)", 0),
            0u)
      << core::to_text(result.error());
  EXPECT_NE(err.find("[order] pre-check failed (continuing): error sending request for url (" + dead), std::string::npos)
      << err;
}

TEST_F(DxTradeOrderOps, CancelOrderDeletesWithEncodedQuery) {
  fake.on("DELETE", "/api/orders/cancel", FakeResponse{.body = "cancelled"});
  // The space, &, =, / and the UTF-8 bytes of é in the values must all be percent-encoded.
  auto result = cancel_dxtrade_order(session(), "ACC 1", "a&b=c/é");
  ASSERT_TRUE(result.has_value()) << core::to_text(result.error());
  EXPECT_EQ(*result, "cancelled");
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "DELETE");
  // Each value is encoded on its own, so a & or = inside the order chain id cannot split the
  // query.
  EXPECT_EQ(requests[0].target, "/api/orders/cancel?accountId=ACC%201&orderChainId=a%26b%3Dc%2F%C3%A9");
  EXPECT_EQ(requests[0].body, "");
  // The DELETE carries no body: Content-Length is either absent or 0.
  EXPECT_FALSE(requests[0].header("Content-Length").has_value() && *requests[0].header("Content-Length") != "0");
  EXPECT_EQ(sent_headers(requests[0]), browser_headers_expected());

  fake.on("DELETE", "/api/orders/cancel", FakeResponse{.status = 404, .body = "no such order"});
  result = cancel_dxtrade_order(session(), "A", "9");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().get_if<core::HttpError>()->message,
            "HTTP 404 from " + base_url + "/api/orders/cancel?accountId=A&orderChainId=9: no such order");
}

TEST_F(DxTradeOrderOps, ClosePositionPostsTheRecordWithAUuidRequestId) {
  fake.on("POST", "/api/positions/close", FakeResponse{.body = "closing"});
  set_account("ACC1");
  auto result = close_dxtrade_position(session(), "PC-9", "XYZ");
  ASSERT_TRUE(result.has_value()) << core::to_text(result.error());
  EXPECT_EQ(*result, "closing");
  set_account(std::nullopt);
  // With no account set, the close still goes out; its body then lacks accountId.
  ASSERT_TRUE(close_dxtrade_position(session(), "", "XYZ").has_value());

  const auto requests = fake.requests_to("/api/positions/close");
  ASSERT_EQ(requests.size(), 2u);
  // The requestId is gwt-uid-, a four-digit number, a dash and a fresh version 4 UUID, so each
  // close gets its own id.
  const std::regex id("gwt-uid-[1-9][0-9]{3}-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::vector<std::string> ids;
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/positions/close");
    EXPECT_EQ(sent_headers(r), browser_headers_expected());
    ids.push_back(nlohmann::json::parse(r.body).at("requestId").get<std::string>());
    EXPECT_TRUE(std::regex_match(ids.back(), id)) << ids.back();
  }
  EXPECT_EQ(requests[0].body,
            R"({"positionKey":{"accountId":"ACC1","positionCode":"PC-9","symbol":"XYZ"},"requestId":")" + ids[0] + "\"}");
  EXPECT_EQ(requests[1].body, R"({"positionKey":{"positionCode":"","symbol":"XYZ"},"requestId":")" + ids[1] + "\"}");
  // Two closes of the same kind still carry different ids.
  EXPECT_NE(ids[0], ids[1]);

  fake.on("POST", "/api/positions/close", FakeResponse{.status = 409, .body = "nothing to close"});
  result = close_dxtrade_position(session(), "PC-9", "XYZ");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().get_if<core::HttpError>()->message,
            "HTTP 409 from " + base_url + "/api/positions/close: nothing to close");
}

// An order, a cancel or a close that went out and got no answer may have
// been carried out on the platform: the error says that the outcome is not
// known. One that never went out keeps its transport error.
TEST_F(DxTradeOrderOps, SentRequestsWithoutAnAnswerHaveAnUnknownOutcome) {
  using namespace std::chrono_literals;
  // The 400 ms limit lets the 3 s stalls fail fast. Each of the three operations is run against
  // each of the three faults.
  client = HttpClient(HttpClientSettings{.request_timeout = 400ms});
  set_account("ACC1");
  fake.on("POST", "/api/prospectiveMetrics/orders/single", FakeResponse{.body = "{}"});
  struct Operation {
    const char* name;
    const char* method;
    const char* path;
    std::function<std::expected<std::string, core::CoreError>(const RestSession&)> call;
  };
  const std::vector<Operation> operations{
      {"order", "POST", "/api/orders/single",
       [](const RestSession& s) {
         return place_dxtrade_order(s, {.symbol = "AAPL", .side = "BUY", .order_type = "LIMIT", .quantity = 10,
                                        .limit_price = 150.0, .time_in_force = "DAY"});
       }},
      {"cancel", "DELETE", "/api/orders/cancel", [](const RestSession& s) { return cancel_dxtrade_order(s, "ACC1", "77"); }},
      {"close", "POST", "/api/positions/close", [](const RestSession& s) { return close_dxtrade_position(s, "P1", "AAPL"); }},
  };
  struct Fault {
    const char* name;
    FakeResponse answer;
  };
  const std::vector<Fault> faults{
      {"answer stalls", {.body = R"({"orderId":"1"})", .delay = 3000ms}},
      {"body stalls after the headers", {.body = R"({"orderId":"1"})", .body_delay = 3000ms}},
      {"connection dropped unanswered", {.hang_up = true}},
  };
  for (const auto& op : operations) {
    for (const auto& fault : faults) {
      // Each pass registers its own fault for the route, replacing the one before.
      fake.on(op.method, op.path, fault.answer);
      // Requests pile up across passes, so the check counts only what this pass added.
      const auto before = fake.requests_to(op.path).size();
      std::expected<std::string, core::CoreError> result;
      (void)fakes::capture_stderr([&] { result = op.call(session()); });
      ASSERT_FALSE(result.has_value()) << op.name << ", " << fault.name;
      EXPECT_TRUE(result.error().is<core::NoAnswer>()) << op.name << ", " << fault.name << ": "
                                                      << core::to_text(result.error());
      EXPECT_TRUE(core::to_text(result.error()).starts_with("no answer from the platform: "))
          << op.name << ", " << fault.name << ": " << core::to_text(result.error());
      // Sent once: nothing on the way may send it again behind the trader's back.
      EXPECT_EQ(fake.requests_to(op.path).size(), before + 1) << op.name << ", " << fault.name;
    }
  }

  // Nothing listening: nothing was sent, and the error stays what it was.
  auto dead = session();
  const std::string dead_url = dead_base_url();
  dead.base_url = dead_url;
  for (const auto& op : operations) {
    std::expected<std::string, core::CoreError> result;
    (void)fakes::capture_stderr([&] { result = op.call(dead); });
    ASSERT_FALSE(result.has_value()) << op.name;
    ASSERT_TRUE(result.error().is<core::HttpError>()) << op.name << ": " << core::to_text(result.error());
    // A request that never left keeps the transport error with the "HTTP error: " prefix, not
    // NoAnswer.
    EXPECT_TRUE(core::to_text(result.error()).starts_with("HTTP error: error sending request for url (" + dead_url))
        << op.name << ": " << core::to_text(result.error());
  }
  // An answer that came, even an error status, is an answer.
  fake.on("DELETE", "/api/orders/cancel", FakeResponse{.status = 404, .body = "no such order"});
  // A 404 is an answer, so the result is a plain HttpError rather than NoAnswer.
  auto refused = cancel_dxtrade_order(session(), "ACC1", "77");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<core::HttpError>()) << core::to_text(refused.error());
}

// Once an order, a cancel or a close went out, an answer that cannot be read
// as its own (any 3xx, with a Location or without, an answer cut inside its
// head, a body too large, in an unknown coding or in too many, cut short
// however it was framed, or not text) may hide that it was carried out: the
// outcome is unknown, it says what came back, and no redirect is followed.
TEST_F(DxTradeOrderOps, SentRequestsWhoseAnswerCannotBeReadHaveAnUnknownOutcome) {
  // Answers are capped at 64 KiB, 65536 bytes, which the gzip bomb below exceeds once it is
  // inflated.
  client = HttpClient(HttpClientSettings{.max_answer_bytes = 64 << 10});
  set_account("ACC1");
  fake.on("POST", "/api/prospectiveMetrics/orders/single", FakeResponse{.body = "{}"});
  // Any path with no registered answer gets a 200 HTML page. A followed redirect would therefore
  // succeed, and it would add a request the count below catches.
  fake.set_fallback({.status = 200, .body = "<html><head><title>Start</title></head></html>"});
  const std::string placed = R"({"orderId":"O2","requestId":"gwt-uid-12"})";
  // The padding makes the gzip stream long enough that cutting it to a fraction leaves a partial
  // stream.
  const std::string gzipped = fakes::coded_body("gzip", placed + std::string(4000, ' '));
  // A second fake on another origin answers with a placement. Its request list must stay empty,
  // showing no cross-origin redirect was followed.
  fakes::DxTradeFake elsewhere;
  elsewhere.set_fallback({.status = 200, .body = placed});
  struct Operation {
    const char* name;
    const char* method;
    const char* path;
    std::size_t requests;  // the order goes after its pre-check
    std::function<std::expected<std::string, core::CoreError>(const RestSession&)> call;
  };
  const std::vector<Operation> operations{
      {"order", "POST", "/api/orders/single", 2,
       [](const RestSession& s) {
         return place_dxtrade_order(s, {.symbol = "XYZ", .side = "BUY", .order_type = "LIMIT", .quantity = 1,
                                        .limit_price = 150.30, .time_in_force = "DAY"});
       }},
      {"cancel", "DELETE", "/api/orders/cancel", 1, [](const RestSession& s) { return cancel_dxtrade_order(s, "ACC1", "77"); }},
      {"close", "POST", "/api/positions/close", 1, [](const RestSession& s) { return close_dxtrade_position(s, "P1", "XYZ"); }},
  };
  struct Fault {
    const char* name;
    FakeResponse answer;
    std::string came;  // what the error says came back
    std::string says;  // what the description holds
  };
  const std::string unreadable = "answer unreadable: ";
  const std::string moved = "<html>moved</html>";
  auto redirect = [&](int status, const std::string& to) {
    // A 304 is given an empty body; every other redirect carries the small HTML page.
    return FakeResponse{.status = status, .headers = {{"Location", to}}, .body = status == 304 ? "" : moved};
  };
  const std::vector<Fault> faults{
      {"302 to the start page", redirect(302, "/"), "HTTP 302 from the platform: ", " with a redirect to /, not"},
      {"302 without a Location", {.status = 302, .body = moved}, "HTTP 302 from the platform: ",
       " answered it with no redirect to follow"},
      {"301 elsewhere", redirect(301, "/maintenance"), "HTTP 301 from the platform: ", " to /maintenance, not"},
      {"303", redirect(303, "/"), "HTTP 303 from the platform: ", " with a redirect to /, not followed"},
      {"300 to itself", redirect(300, "/api/orders/single"), "HTTP 300 from the platform: ", "/api/orders/single, not"},
      {"304 to itself", redirect(304, "/api/orders/single"), "HTTP 304 from the platform: ", "/api/orders/single, not"},
      {"305 to itself", redirect(305, "/api/orders/single"), "HTTP 305 from the platform: ", "/api/orders/single, not"},
      {"306 to itself", redirect(306, "/api/orders/single"), "HTTP 306 from the platform: ", "/api/orders/single, not"},
      {"307 to its own origin", redirect(307, base_url + "/api/orders/single"), "HTTP 307 from the platform: ",
       " to " + base_url + "/api/orders/single, not followed"},
      {"307 to another origin", redirect(307, elsewhere.base_url() + "/api/orders"), "HTTP 307 from the platform: ",
       " to " + elsewhere.base_url() + "/api/orders, not followed"},
      {"308 to another origin", redirect(308, elsewhere.base_url() + "/api/orders"), "HTTP 308 from the platform: ",
       " to " + elsewhere.base_url() + "/api/orders, not followed"},
      {"302 in 6 codings", fakes::coded_in(redirect(302, "/"), std::vector<std::string>(6, "gzip")),
       "HTTP 302 from the platform: ", " with a redirect to /, not followed"},
      {"gzip bomb", {.status = 200, .headers = {{"Content-Encoding", "gzip"}}, .body = fakes::gzip_of_zeros(8 << 20)},
       unreadable, "answer too large (more than 65536 bytes)"},
      {"unknown coding", {.status = 200, .headers = {{"Content-Encoding", "compress"}}, .body = placed}, unreadable,
       "unknown content coding compress"},
      {"500 codings", fakes::coded_in({.status = 200, .body = placed}, std::vector<std::string>(500, "gzip")),
       unreadable, "gzip, gzip, gzip, gzip, gzip, gzip, … body: 500 content codings, more than the 5 this client undoes"},
      {"6 codings", fakes::coded_in({.status = 200, .body = placed}, std::vector<std::string>(6, "gzip")), unreadable,
       "6 content codings, more than the 5"},
      {"gzip cut short",
       {.status = 200, .headers = {{"Content-Encoding", "gzip"}}, .body = gzipped.substr(0, gzipped.size() * 2 / 3)},
       unreadable, "gzip body cut short"},
      {"not text", {.status = 200, .body = std::string("\xff\xfe", 2)}, unreadable, "stream did not contain valid UTF-8"},
      {"cut inside the head", {.raw = "HTTP/1.1 200 OK\r\nContent-Le"}, "no answer from the platform: ",
       "the connection closed before the answer's headers ended"},
      {"gzip of no byte", {.status = 200, .headers = {{"Content-Encoding", "gzip"}}}, unreadable, "gzip body cut short"},
      {"gzip cut short, no Content-Length",
       {.raw = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nConnection: close\r\n\r\n" +
               gzipped.substr(0, gzipped.size() / 2)},
       unreadable, "gzip body cut short"},
      {"chunks cut short",
       {.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + placed},
       unreadable, "error reading response body from"},
  };

  for (const auto& op : operations) {
    for (const auto& fault : faults) {
      fake.on(op.method, op.path, fault.answer);
      const auto before = fake.requests_to(op.path).size();
      // The total across all paths before the call, used below to show that only the operation's
      // own requests were added.
      const auto pages = fake.requests().size();
      std::expected<std::string, core::CoreError> result;
      (void)fakes::capture_stderr([&] { result = op.call(session()); });
      // Success here means the client treated an unreadable answer as the operation's own answer.
      if (result.has_value()) {
        ADD_FAILURE() << op.name << ", " << fault.name << " taken as an answer: " << *result;
        continue;
      }
      EXPECT_TRUE(result.error().is<core::NoAnswer>()) << op.name << ", " << fault.name << ": "
                                                      << core::to_text(result.error());
      EXPECT_TRUE(core::to_text(result.error()).starts_with(fault.came))
          << op.name << ", " << fault.name << ": " << core::to_text(result.error());
      EXPECT_THAT(core::to_text(result.error()), ::testing::HasSubstr(fault.says)) << op.name << ", " << fault.name;
      // The operation's path got exactly one request: no retry.
      EXPECT_EQ(fake.requests_to(op.path).size(), before + 1) << op.name << ", " << fault.name;
      // Nothing else was asked of the platform: no GET followed the redirect.
      EXPECT_EQ(fake.requests().size(), pages + op.requests) << op.name << ", " << fault.name;
    }
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

// The pre-check carries the order's bytes: a redirect of it to the order's
// path would place the order before the order itself goes.
TEST_F(DxTradeOrderOps, PreCheckRedirectedToTheOrderPathPlacesNothing) {
  set_account("ACC1");
  fake.on("POST", "/api/orders/single", FakeResponse{.body = R"({"orderId":"O1"})"});
  // Whatever the status, the pre-check redirect is not followed. The pre-check counts as failed
  // and is logged, and the order then goes out once.
  for (int status : {300, 302, 307, 308}) {
    fake.on("POST", "/api/prospectiveMetrics/orders/single",
            FakeResponse{.status = status, .headers = {{"Location", "/api/orders/single"}}});
    const auto before = fake.requests_to("/api/orders/single").size();
    std::expected<std::string, core::CoreError> result;
    (void)fakes::capture_stderr([&] {
      result = place_dxtrade_order(session(), {.symbol = "XYZ", .side = "BUY", .order_type = "LIMIT", .quantity = 1,
                                               .limit_price = 150.30, .time_in_force = "DAY"});
    });
    ASSERT_TRUE(result.has_value()) << status << ": " << core::to_text(result.error());
    EXPECT_EQ(*result, R"({"orderId":"O1"})") << status;
    // Exactly one new order request shows the redirect did not place a second order.
    EXPECT_EQ(fake.requests_to("/api/orders/single").size(), before + 1) << status;
  }
}

TEST_F(DxTradeOrderOps, BrokerSessionViewCarriesItsFields) {
  // The broker owns its jar and account cell through shared pointers, and rest_session reads both
  // when it builds the view.
  auto broker_jar = std::make_shared<CookieJar>();
  broker_jar->cookies = {{"k", "v"}};
  auto broker_account = std::make_shared<AccountCell>();
  broker_account->account_id = "B-7";
  DxTradeBroker broker(base_url, "broker-csrf", "broker-trk", "EDGX", HttpClient{}, broker_jar, broker_account,
                       std::make_shared<StreamLists>(), false);
  fake.on("POST", "/api/orders/single", FakeResponse{.body = "ok"});

  (void)fakes::capture_stderr([&] {
    ASSERT_TRUE(place_dxtrade_order(rest_session(broker), {.symbol = "X", .side = "BUY", .order_type = "MARKET",
                                                            .quantity = 1, .time_in_force = "DAY"})
                    .has_value());
  });
  const auto sent = fake.requests_to("/api/orders/single");
  ASSERT_EQ(sent.size(), 1u);
  const auto body = nlohmann::json::parse(sent[0].body);
  // Account, route, CSRF token, tracking id and cookies all come from the broker, not from the
  // fixture.
  EXPECT_EQ(body.at("accountId"), "B-7");
  EXPECT_EQ(body.at("additionalParameters").at("DXBRO_ROUTING"), "EDGX");
  EXPECT_TRUE(body.at("requestId").get<std::string>().ends_with("-broker-trk"));
  EXPECT_EQ(sent[0].header("X-CSRF-Token"), "broker-csrf");
  EXPECT_EQ(sent[0].header("X-Atmosphere-tracking-id"), "broker-trk");
  // The jar's single cookie k=v goes out as the Cookie header.
  EXPECT_EQ(sent[0].header("Cookie"), "k=v");
}

}  // namespace
