#include "testing/dxtrade_fake/demo_platform.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <iterator>
#include <memory>

namespace fakes {
namespace {

std::string envelope(std::string_view type, std::string_view body, std::string_view account = {}) {
  std::string text = fmt::format(R"({{"type":"{}")", type);
  if (!account.empty()) text += fmt::format(R"(,"accountId":"{}")", account);
  return text + fmt::format(R"(,"body":{}}})", body);
}

struct Symbol {
  const char* name;
  double price;
};

constexpr Symbol kSymbols[] = {{"AAPL", 189.40}, {"MSFT", 411.20}, {"NVDA", 121.75}, {"TSLA", 248.10}};
constexpr std::string_view kAccount = "DEMO1";

std::string quotes_body(double phase) {
  std::string rows;
  for (std::size_t i = 0; i < std::size(kSymbols); ++i) {
    const double mid = kSymbols[i].price * (1.0 + 0.004 * std::sin(phase + static_cast<double>(i)));
    if (!rows.empty()) rows += ',';
    rows += fmt::format(R"({{"symbol":"{}","bid":{:.2f},"ask":{:.2f},"markPrice":{:.2f}}})", kSymbols[i].name,
                        mid - 0.01, mid + 0.01, mid);
  }
  return "[" + rows + "]";
}

std::string extra_orders_json(int count) {
  std::string rows;
  for (int i = 0; i < count; ++i) {
    const Symbol& symbol = kSymbols[static_cast<std::size_t>(i) % std::size(kSymbols)];
    rows += fmt::format(
        R"(,{{"account":"DEMO1","orderId":"X-{0}","orderCode":"XC-{0}","version":1,"type":"LIMIT","instrument":"{1}",)"
        R"("status":"WORKING","finalStatus":false,"side":"BUY","tif":"DAY","orderChainId":"X-{0}","quantity":1,)"
        R"("limitPrice":{2:.2f},"filledQuantity":0,"remainingQuantity":1,"createdTime":{3}}})",
        i, symbol.name, symbol.price * 0.9, 1700000000000 + i);
  }
  return rows;
}

std::vector<StreamStep> opening_script(int n, int extra_orders) {
  const std::string account_json =
      R"({"id":"DEMO1","accountCode":"DEMO1","paperMoney":true,"cashType":"MARGIN","tradeAssetTypes":["STOCK"],"currency":"USD"})";
  return {
      StreamStep::text(fmt::format("0f8fad5b-d9cb-469f-a165-{:012d}", n)),
      StreamStep::text(envelope("ACCOUNTS", fmt::format(R"({{"currentAccount":{},"availableAccounts":[{}]}})",
                                                        account_json, account_json))),
      StreamStep::text(envelope(
          "ACCOUNT_METRICS",
          R"({"allMetrics":{"availableFunds":81250.0,"openPl":412.5,"equity":100412.5,"netLiquidation":100412.5,"stockBuyingPower":325000.0,"settledFunds":80000.0,"dayNetPl":615.25}})",
          kAccount)),
      StreamStep::text(envelope(
          "POSITIONS",
          R"([{"uid":"P-AAPL","accountId":"DEMO1","positionKey":{"instrumentId":"1001","positionCode":"PC-AAPL"},"symbol":"AAPL","quantity":100,"cost":18850.0,"openCost":18850.0},)"
          R"({"uid":"P-TSLA","accountId":"DEMO1","positionKey":{"instrumentId":"1004","positionCode":"PC-TSLA"},"symbol":"TSLA","quantity":-20,"cost":-5010.0,"openCost":-5010.0}])",
          kAccount)),
      StreamStep::text(envelope(
          "ORDERS",
          R"([{"account":"DEMO1","orderId":"O-1","orderCode":"C-1","version":1,"type":"LIMIT","instrument":"MSFT","status":"WORKING","finalStatus":false,"side":"BUY","tif":"DAY","orderChainId":"O-1","quantity":50,"limitPrice":405.0,"filledQuantity":0,"remainingQuantity":50},)"
          R"({"account":"DEMO1","orderId":"O-2","orderCode":"C-2","version":3,"type":"LIMIT","instrument":"NVDA","status":"COMPLETED","finalStatus":true,"side":"SELL","tif":"DAY","orderChainId":"O-2","quantity":10,"limitPrice":122.5,"averagePrice":122.5,"filledQuantity":10,"remainingQuantity":0})" +
              extra_orders_json(extra_orders) + "]",
          kAccount)),
      StreamStep::text(envelope("USER_SETTINGS", R"({"settings":{"DEFAULT_ORDER_ROUTE_DEMO1 STOCK":"SMART"}})")),
      StreamStep::text(envelope("DIDE_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{"DEMO1":{"STOCK":"SMART"}}})")),
      StreamStep::text(envelope("QUOTE", quotes_body(0))),
  };
}


// A placed order comes back on the stream as a working order, as on a real
// platform, so the trader sees it arrive in the orders table.
std::string placed_order_json(const std::string& request_body, int n) {
  const auto body = nlohmann::json::parse(request_body, nullptr, false);
  if (!body.is_object()) return {};
  std::string symbol = "?";
  if (auto legs = body.find("legs"); legs != body.end() && legs->is_array() && !legs->empty() &&
                                     (*legs)[0].contains("symbol") && (*legs)[0]["symbol"].is_string())
    symbol = (*legs)[0]["symbol"].get<std::string>();
  const auto text = [&](const char* key, const char* fallback) {
    auto v = body.find(key);
    return v != body.end() && v->is_string() ? v->get<std::string>() : std::string(fallback);
  };
  const auto number = [&](const char* key) {
    auto v = body.find(key);
    return v != body.end() && v->is_number() ? v->get<double>() : 0.0;
  };
  const double quantity = std::abs(number("quantity"));
  return fmt::format(
      R"([{{"account":"DEMO1","orderId":"D-{0}","orderCode":"DC-{0}","version":1,"type":"{1}","instrument":"{2}",)"
      R"("status":"WORKING","finalStatus":false,"side":"{3}","tif":"{4}","orderChainId":"D-{0}","quantity":{5},)"
      R"("limitPrice":{6:.2f},"filledQuantity":0,"remainingQuantity":{5}}}])",
      n, text("orderType", "LIMIT"), symbol, text("orderSide", "BUY"), text("timeInForce", "DAY"), quantity,
      number("limitPrice"));
}

}  // namespace

DemoAccount::DemoAccount(DxTradeFake& platform, int extra_orders)
    : platform_(platform), extra_orders_(extra_orders) {
  platform_.on("GET", "/",
               {.status = 200,
                .headers = {{"Content-Type", "text/html; charset=UTF-8"}, {"Set-Cookie", "JSESSIONID=demo; Path=/"}},
                .body = R"(<html><head><meta name="csrf" content="demo-token"></head><body>Demo</body></html>)"});
  platform_.on("POST", "/api/auth/login",
               {.status = 200,
                .headers = {{"Content-Type", "application/json"}, {"Set-Cookie", "DXTFID=demo-session; Path=/"}},
                .body = R"({"loginInfoTO":{"successful":true}})"});
  auto placed = std::make_shared<std::atomic<int>>(0);
  platform_.on_request("POST", "/api/orders/single", [placed](const RecordedRequest&) {
    return FakeResponse{.status = 200,
                        .headers = {{"Content-Type", "application/json"}},
                        .body = fmt::format(R"({{"orderId":"D-{}"}})", ++*placed)};
  });
  platform_.set_fallback({.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = "{}"});
  keep_scripts_ready();
}

void DemoAccount::keep_scripts_ready() {
  // Every connect (and reconnect) gets the opening messages.
  while (scripted_ < platform_.stream_connections() + 2) platform_.on_stream(opening_script(++scripted_, extra_orders_));
}

void DemoAccount::tick(bool with_quotes) {
  keep_scripts_ready();
  phase_ += 0.15;
  if (platform_.stream_connections() == 0) return;
  const auto placed = platform_.requests_to("/api/orders/single");
  for (; echoed_ < static_cast<int>(placed.size()); ++echoed_) {
    const std::string order = placed_order_json(placed[static_cast<std::size_t>(echoed_)].body, echoed_ + 1);
    if (!order.empty()) platform_.push(StreamStep::text(envelope("ORDERS", order, kAccount)));
  }
  if (with_quotes) platform_.push(StreamStep::text(envelope("QUOTE", quotes_body(phase_))));
}

}  // namespace fakes
