#include "testing/dxtrade_fake/demo_platform.h"

#include <fmt/format.h>

#include <cmath>
#include <iterator>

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
  platform_.set_fallback({.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = "{}"});
  keep_scripts_ready();
}

void DemoAccount::keep_scripts_ready() {
  // Every connect (and reconnect) gets the opening messages.
  while (scripted_ < platform_.stream_connections() + 2) platform_.on_stream(opening_script(++scripted_, extra_orders_));
}

void DemoAccount::tick() {
  keep_scripts_ready();
  phase_ += 0.15;
  if (platform_.stream_connections() > 0) platform_.push(StreamStep::text(envelope("QUOTE", quotes_body(phase_))));
}

}  // namespace fakes
