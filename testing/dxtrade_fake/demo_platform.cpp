/*
 * Simulates a demo trading account on top of DxTradeFake. Model holds the account's orders,
 * positions and quotes behind one mutex. The DemoAccount constructor registers canned page and
 * login answers, and it routes order placing, cancelling, position closing, account switching and
 * history requests into the model. Each of those changes the state and pushes stream messages
 * through the platform. A new stream gets a snapshot from opening, and tick moves the quotes and
 * fills working limit orders that the new prices reach.
 */
#include "testing/dxtrade_fake/demo_platform.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fakes {
namespace {

using Json = nlohmann::ordered_json;

// One tradable name: its instrument id as the position rows report it, and the base price its
// quotes swing around.
struct Symbol {
  const char* name;
  const char* instrument_id;
  double price;
};

// This order fixes the order of the quote and position rows, and generated orders cycle through
// it: order i = 5 takes index 5 % 4 = 1, which is MSFT.
constexpr Symbol kSymbols[] = {
    {"AAPL", "1001", 189.40}, {"MSFT", "1002", 411.20}, {"NVDA", "1003", 121.75}, {"TSLA", "1004", 248.10}};
constexpr const char* kAccount = "DEMO1";

// Rounds to two decimals through the nearest hundredth, for example 189.404 becomes 18940.4, then
// 18940, then 189.40.
double cents(double x) { return std::round(x * 100.0) / 100.0; }

// ordered_json keeps insertion order, so the keys come out as type, then accountId, then body.
// Pass false for messages that carry no account, such as ACCOUNTS and QUOTE.
std::string envelope(std::string_view type, const Json& body, bool with_account = true) {
  Json message{{"type", type}};
  if (with_account) message["accountId"] = kAccount;
  message["body"] = body;
  return message.dump();
}

Json account_json() {
  return {{"id", kAccount},         {"accountCode", kAccount},         {"paperMoney", true},
          {"cashType", "MARGIN"},   {"tradeAssetTypes", {"STOCK"}},    {"currency", "USD"}};
}

// Wall-clock milliseconds since the epoch, used for order created, modified and fill times.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Any status but WORKING counts as final, so COMPLETED, CANCELED and REJECTED orders are neither
// filled nor cancelled again.
bool is_final(const std::string& status) { return status != "WORKING"; }

}  // namespace

// Every entry point that touches state takes mutex first. The helpers (move_quotes, send,
// find_order, fill, fill_price, arrive) take no lock and rely on a caller that holds it, or on the
// constructor.
struct DemoAccount::Model {
  struct Quote {
    double bid = 0;
    double ask = 0;
    double mark = 0;
  };

  struct Order {
    std::string id;
    std::string code;
    // Each change of status or fill raises the version by one.
    int version = 1;
    std::string type;
    std::string symbol;
    std::string side;
    std::string tif;
    std::string effect;
    std::string status = "WORKING";
    double quantity = 0;
    std::optional<double> limit;
    double filled = 0;
    std::optional<double> average;
    std::int64_t created = 0;
    std::int64_t modified = 0;
    std::optional<std::int64_t> last_fill;
    std::string reject_reason;
  };

  struct Position {
    double quantity = 0;
    double cost = 0;  // signed, as the platform reports it
  };

  DxTradeFake& platform;
  std::mutex mutex;
  std::vector<Order> orders;                    // the day's orders, oldest first
  std::map<std::string, Position> positions;    // by symbol
  std::map<std::string, Quote> quotes;          // the last quotes sent
  // The angle fed to the sine in move_quotes, which tick advances by 0.15 per call.
  double phase = 0;
  int placed = 0;  // numbers the orders this platform made
  int added = 0;   // numbers the orders add_orders made

  // Seeds two positions, a working MSFT buy limit and a completed NVDA sell. The extra orders get
  // fixed created times of 1,700,000,000,000 + i ms, so they do not depend on the clock.
  Model(DxTradeFake& p, int extra_orders) : platform(p) {
    const std::int64_t now = now_ms();
    move_quotes();
    // Cost is quantity times average price: 100 AAPL at 188.50 gives 18850. The TSLA short carries
    // a negative quantity and cost.
    positions["AAPL"] = {100, 18850.0};
    positions["TSLA"] = {-20, -5010.0};
    // The MSFT ask never falls below about 411.20 × 0.996 + 0.01 = 409.56, so this 405 buy limit
    // stays working.
    orders.push_back({.id = "O-1", .code = "C-1", .type = "LIMIT", .symbol = "MSFT", .side = "BUY", .tif = "DAY",
                      .effect = "OPENING", .quantity = 50, .limit = 405.0, .created = now - 1'800'000,
                      .modified = now - 1'800'000});
    orders.push_back({.id = "O-2", .code = "C-2", .version = 3, .type = "LIMIT", .symbol = "NVDA", .side = "SELL",
                      .tif = "DAY", .effect = "OPENING", .status = "COMPLETED", .quantity = 10, .limit = 122.5,
                      .filled = 10, .average = 122.5, .created = now - 3'000'000, .modified = now - 2'700'000,
                      .last_fill = now - 2'700'000});
    // The limit is 90% of the base price, for example AAPL 170.46, which is far under any ask the
    // quotes reach, so these orders stay working.
    for (int i = 0; i < extra_orders; ++i) {
      const Symbol& symbol = kSymbols[static_cast<std::size_t>(i) % std::size(kSymbols)];
      const std::int64_t at = 1'700'000'000'000 + i;
      orders.push_back({.id = fmt::format("X-{}", i), .code = fmt::format("XC-{}", i), .type = "LIMIT",
                        .symbol = symbol.name, .side = "BUY", .tif = "DAY", .effect = "OPENING", .quantity = 1,
                        .limit = cents(symbol.price * 0.9), .created = at, .modified = at});
    }
  }

  // mid = price × (1 + 0.004 sin(phase + i)), so each symbol swings ±0.4% on its own offset, and
  // bid and ask sit one cent either side. Example: AAPL at phase 0 gives mid 189.40, bid 189.39,
  // ask 189.41.
  void move_quotes() {
    for (std::size_t i = 0; i < std::size(kSymbols); ++i) {
      const double mid = kSymbols[i].price * (1.0 + 0.004 * std::sin(phase + static_cast<double>(i)));
      quotes[kSymbols[i].name] = {cents(mid - 0.01), cents(mid + 0.01), cents(mid)};
    }
  }

  Json quotes_json() const {
    Json rows = Json::array();
    for (const Symbol& s : kSymbols) {
      const Quote& q = quotes.at(s.name);
      rows.push_back({{"symbol", s.name}, {"bid", q.bid}, {"ask", q.ask}, {"markPrice", q.mark}});
    }
    return rows;
  }

  // remainingQuantity is 0 once the order is final, whatever was filled. A cancelled 50-lot with 0
  // filled reports 0 remaining. The same value is copied into the top-level field.
  static Json order_json(const Order& o) {
    Json leg{{"instrument", o.symbol}, {"positionEffect", o.effect}, {"quantity", o.quantity},
             {"filledQuantity", o.filled}, {"remainingQuantity", is_final(o.status) ? 0.0 : o.quantity - o.filled}};
    if (o.average) leg["averagePrice"] = *o.average;
    Json j{{"account", kAccount},
           {"orderId", o.id},
           {"orderCode", o.code},
           {"version", o.version},
           {"type", o.type},
           {"instrument", o.symbol},
           {"status", o.status},
           {"finalStatus", is_final(o.status)},
           {"side", o.side},
           {"tif", o.tif},
           {"legs", Json::array({leg})},
           {"orderChainId", o.id},
           {"quantity", o.quantity}};
    if (o.limit) j["limitPrice"] = *o.limit;
    if (o.average) j["averagePrice"] = *o.average;
    j["filledQuantity"] = o.filled;
    j["remainingQuantity"] = leg["remainingQuantity"];
    if (!o.reject_reason.empty()) j["rejectReason"] = o.reject_reason;
    j["createdTime"] = o.created;
    j["modifiedTime"] = o.modified;
    if (o.last_fill) j["lastFillTime"] = *o.last_fill;
    return j;
  }

  Json orders_json() const {
    Json rows = Json::array();
    for (const Order& o : orders) rows.push_back(order_json(o));
    return rows;
  }

  // The platform lists every open position of the account in each message.
  Json positions_json() const {
    Json rows = Json::array();
    for (const Symbol& s : kSymbols) {
      auto it = positions.find(s.name);
      if (it == positions.end()) continue;
      rows.push_back({{"uid", fmt::format("P-{}", s.name)},
                      {"accountId", kAccount},
                      {"positionKey",
                       {{"instrumentId", s.instrument_id}, {"positionCode", fmt::format("PC-{}", s.name)}}},
                      {"symbol", s.name},
                      {"quantity", it->second.quantity},
                      {"cost", cents(it->second.cost)},
                      {"openCost", cents(it->second.cost)}});
    }
    return rows;
  }

  // Fixed figures; no fill or quote move changes them.
  Json metrics_json() const {
    return {{"allMetrics",
             {{"availableFunds", 81250.0}, {"openPl", 412.5}, {"equity", 100412.5}, {"netLiquidation", 100412.5},
              {"stockBuyingPower", 325000.0}, {"settledFunds", 80000.0}, {"dayNetPl", 615.25}}}};
  }

  // The id text carries n zero-padded to twelve digits (n = 7 gives ...000000000007). The
  // snapshots follow in the fixed order below.
  std::vector<StreamStep> opening(int n) {
    std::lock_guard lock(mutex);
    return {
        StreamStep::text(fmt::format("0f8fad5b-d9cb-469f-a165-{:012d}", n)),
        StreamStep::text(envelope("ACCOUNTS", {{"currentAccount", account_json()},
                                               {"availableAccounts", Json::array({account_json()})}}, false)),
        StreamStep::text(envelope("ACCOUNT_METRICS", metrics_json())),
        StreamStep::text(envelope("POSITIONS", positions_json())),
        StreamStep::text(envelope("ORDERS", orders_json())),
        StreamStep::text(envelope("USER_SETTINGS", {{"settings", {{"DEFAULT_ORDER_ROUTE_DEMO1 STOCK", "SMART"}}}},
                                  false)),
        StreamStep::text(envelope("DIDE_DEFAULT_BROKERAGE_ROUTING",
                                  {{"defaultRoutes", {{kAccount, {{"STOCK", "SMART"}}}}}}, false)),
        StreamStep::text(envelope("QUOTE", quotes_json(), false)),
    };
  }

  // Takes no lock, so it must be called with mutex held.
  void send(std::string_view type, const Json& body) { platform.push(StreamStep::text(envelope(type, body))); }

  // The pointer is into the orders vector and is invalidated by the next push_back.
  Order* find_order(const std::string& id) {
    for (Order& o : orders)
      if (o.id == id) return &o;
    return nullptr;
  }

  // Fills the whole order at `price` and moves its position.
  void fill(Order& o, double price, std::int64_t now) {
    const double signed_quantity = o.side == "SELL" ? -o.quantity : o.quantity;
    Position& p = positions[o.symbol];
    const double after = p.quantity + signed_quantity;
    // Three cases. Adding to the same side sums cost. A partial close scales cost: long 100 at
    // 18850, selling 40 leaves 60 and 11310. Crossing or reaching zero resets: selling 150 at 190
    // leaves -50 and -9500.
    if (p.quantity == 0 || (p.quantity > 0) == (signed_quantity > 0)) {
      p.cost += signed_quantity * price;
    } else if ((after > 0) == (p.quantity > 0) && after != 0) {
      p.cost *= after / p.quantity;  // a part closed: the rest keeps its average cost
    } else {
      p.cost = after * price;  // closed, or turned to the other side at this price
    }
    p.quantity = after;
    // A flat position is removed so positions_json no longer lists it.
    if (p.quantity == 0) positions.erase(o.symbol);
    o.status = "COMPLETED";
    o.filled = o.quantity;
    o.average = price;
    o.last_fill = now;
    o.modified = now;
    ++o.version;
  }

  // Whether the quote lets the working order fill now, and at what price:
  // buys take the ask, sells the bid, limit orders only at their price or better.
  std::optional<double> fill_price(const Order& o) const {
    if (is_final(o.status)) return std::nullopt;
    auto q = quotes.find(o.symbol);
    if (q == quotes.end()) return std::nullopt;
    const bool sell = o.side == "SELL";
    const double price = sell ? q->second.bid : q->second.ask;
    if (o.type == "MARKET") return price;
    // Order types other than MARKET and LIMIT never fill here.
    if (o.type != "LIMIT" || !o.limit) return std::nullopt;
    if (sell ? price < *o.limit : price > *o.limit) return std::nullopt;
    return price;
  }

  // A new order comes back working; then it fills at once where the quote
  // allows, and a market order that has no quote is refused.
  void arrive(Order o, std::int64_t now) {
    orders.push_back(std::move(o));
    Order& placed_order = orders.back();
    send("ORDERS", Json::array({order_json(placed_order)}));
    if (auto price = fill_price(placed_order)) {
      fill(placed_order, *price, now);
      send("ORDERS", Json::array({order_json(placed_order)}));
      send("POSITIONS", positions_json());
    } else if (placed_order.type == "MARKET") {
      placed_order.status = "REJECTED";
      placed_order.reject_reason = fmt::format("No market data for {}", placed_order.symbol);
      placed_order.modified = now;
      ++placed_order.version;
      send("ORDERS", Json::array({order_json(placed_order)}));
    }
  }

  FakeResponse place(const RecordedRequest& request) {
    // With exceptions off, a parse failure yields a discarded value, which is not an object, so a
    // body that is not valid JSON gets the 400.
    const Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object()) return {.status = 400, .headers = {{"Content-Type", "application/json"}},
                                   .body = R"({"message":"Malformed order"})"};
    const auto text = [](const Json& from, const char* key, const char* fallback) {
      auto v = from.find(key);
      return v != from.end() && v->is_string() ? v->get<std::string>() : std::string(fallback);
    };
    Json leg = Json::object();
    if (auto legs = body.find("legs"); legs != body.end() && legs->is_array() && !legs->empty() &&
                                       legs->front().is_object())
      leg = legs->front();
    std::lock_guard lock(mutex);
    const std::int64_t now = now_ms();
    // The braced list is evaluated left to right, so code sees the incremented counter: the third
    // order is D-3 with DC-3. A field that is missing or of the wrong kind takes its fallback.
    Order o{.id = fmt::format("D-{}", ++placed), .code = fmt::format("DC-{}", placed),
            .type = text(body, "orderType", "LIMIT"), .symbol = text(leg, "symbol", "?"),
            .side = text(body, "orderSide", "BUY"), .tif = text(body, "timeInForce", "DAY"),
            .effect = text(leg, "positionEffect", "OPENING"), .created = now, .modified = now};
    // A negative quantity is taken as its magnitude, and a missing one leaves 0.
    if (auto q = body.find("quantity"); q != body.end() && q->is_number()) o.quantity = std::abs(q->get<double>());
    if (auto l = body.find("limitPrice"); l != body.end() && l->is_number()) o.limit = l->get<double>();
    // The id is copied because o is moved into arrive.
    const std::string id = o.id;
    arrive(std::move(o), now);
    return {.status = 200, .headers = {{"Content-Type", "application/json"}},
            .body = fmt::format(R"({{"orderId":"{}"}})", id)};
  }

  void cancel(const RecordedRequest& request) {
    const std::string target = request.target;
    const auto at = target.find("orderChainId=");
    if (at == std::string::npos) return;
    // 13 is the length of "orderChainId=". When no '&' follows, the count is huge and substr takes
    // the rest. For example "?orderChainId=D-3&x=1" gives "D-3".
    const std::string id = target.substr(at + 13, target.find('&', at) - at - 13);
    std::lock_guard lock(mutex);
    Order* o = find_order(id);
    // An unknown or already final order is ignored, and the route still answers "{}".
    if (o == nullptr || is_final(o->status)) return;
    o->status = "CANCELED";
    o->modified = now_ms();
    ++o->version;
    send("ORDERS", Json::array({order_json(*o)}));
  }

  // The close of a position is a closing market order for all of it.
  void close(const RecordedRequest& request) {
    const Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("positionKey") || !body["positionKey"].is_object()) return;
    const Json& key = body["positionKey"];
    std::string symbol;
    // A code "PC-AAPL" gives "AAPL", the form positions_json writes. Without one, a symbol key is
    // used.
    if (auto code = key.find("positionCode"); code != key.end() && code->is_string() &&
                                              code->get<std::string>().starts_with("PC-"))
      symbol = code->get<std::string>().substr(3);
    else if (auto s = key.find("symbol"); s != key.end() && s->is_string())
      symbol = s->get<std::string>();
    std::lock_guard lock(mutex);
    auto p = positions.find(symbol);
    if (p == positions.end()) return;
    const std::int64_t now = now_ms();
    // A MARKET order on the opposite side for the full quantity. Listed positions all have quotes,
    // so arrive fills it at once.
    Order o{.id = fmt::format("D-{}", ++placed), .code = fmt::format("DC-{}", placed), .type = "MARKET",
            .symbol = symbol, .side = p->second.quantity > 0 ? "SELL" : "BUY", .tif = "DAY", .effect = "CLOSING",
            .quantity = std::abs(p->second.quantity), .created = now, .modified = now};
    arrive(std::move(o), now);
  }

  void switch_account(const RecordedRequest& request) {
    // Only a target naming accountId=DEMO1 triggers the replay. Any other target sends nothing.
    if (request.target.find("accountId=DEMO1") == std::string::npos) return;
    std::lock_guard lock(mutex);
    send("ACCOUNT_SWITCHED", {{"accountId", kAccount}});
    send("ACCOUNT_METRICS", metrics_json());
    send("POSITIONS", positions_json());
    send("ORDERS", orders_json());
  }

  void history() {
    std::lock_guard lock(mutex);
    send("ORDERS", orders_json());
  }

  void add_orders(int count) {
    std::lock_guard lock(mutex);
    const std::int64_t now = now_ms();
    Json rows = Json::array();
    for (int i = 0; i < count; ++i) {
      const Symbol& symbol = kSymbols[static_cast<std::size_t>(i) % std::size(kSymbols)];
      orders.push_back({.id = fmt::format("A-{}", ++added), .code = fmt::format("AC-{}", added), .type = "LIMIT",
                        .symbol = symbol.name, .side = "BUY", .tif = "DAY", .effect = "OPENING", .quantity = 1,
                        .limit = cents(symbol.price * 0.9), .created = now, .modified = now});
      rows.push_back(order_json(orders.back()));
    }
    send("ORDERS", rows);
  }

  // Quotes move whether or not a stream is open, and limit orders the new prices reach are filled
  // either way. Without a stream, no QUOTE, ORDERS or POSITIONS message is pushed for the change.
  void tick(bool with_quotes) {
    if (!with_quotes) return;
    std::lock_guard lock(mutex);
    phase += 0.15;
    move_quotes();
    const bool streaming = platform.stream_connections() > 0;
    if (streaming) platform.push(StreamStep::text(envelope("QUOTE", quotes_json(), false)));
    const std::int64_t now = now_ms();
    Json filled = Json::array();
    for (Order& o : orders) {
      // Market orders are settled in arrive, so only limit orders are checked here.
      if (o.type != "LIMIT") continue;
      if (auto price = fill_price(o)) {
        fill(o, *price, now);
        filled.push_back(order_json(o));
      }
    }
    if (filled.empty() || !streaming) return;
    send("ORDERS", filled);
    send("POSITIONS", positions_json());
  }
};

DemoAccount::DemoAccount(DxTradeFake& platform, int extra_orders)
    : model_(std::make_shared<Model>(platform, extra_orders)) {
  platform.on("GET", "/",
              {.status = 200,
               .headers = {{"Content-Type", "text/html; charset=UTF-8"}, {"Set-Cookie", "JSESSIONID=demo; Path=/"}},
               .body = R"(<html><head><meta name="csrf" content="demo-token"></head><body>Demo</body></html>)"});
  platform.on("POST", "/api/auth/login",
              {.status = 200,
               .headers = {{"Content-Type", "application/json"}, {"Set-Cookie", "DXTFID=demo-session; Path=/"}},
               .body = R"({"loginInfoTO":{"successful":true}})"});
  // The reply shared by the routes whose handlers build no answer of their own.
  const FakeResponse ok{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = "{}"};
  // The platform's routes hold the model, so a request that comes after the
  // demo object is gone still finds it.
  auto model = model_;
  // The answer body carries the new order's id, such as {"orderId":"D-1"}.
  platform.on_request("POST", "/api/orders/single", [model](const RecordedRequest& r) { return model->place(r); });
  platform.on_request("DELETE", "/api/orders/cancel", [model, ok](const RecordedRequest& r) {
    model->cancel(r);
    return ok;
  });
  platform.on_request("POST", "/api/positions/close", [model, ok](const RecordedRequest& r) {
    model->close(r);
    return ok;
  });
  platform.on_request("POST", "/api/accounts/switch", [model, ok](const RecordedRequest& r) {
    model->switch_account(r);
    return ok;
  });
  platform.on_request("POST", "/api/orders/historyToOrders", [model, ok](const RecordedRequest&) {
    model->history();
    return ok;
  });
  // Any request no route matches is answered 200 with "{}".
  platform.set_fallback(ok);
  // Each new stream connection, with its number n, receives the snapshot from opening.
  platform.on_stream_open([model](int n) { return model->opening(n); });
}

void DemoAccount::tick(bool with_quotes) { model_->tick(with_quotes); }

void DemoAccount::add_orders(int count) { model_->add_orders(count); }

}  // namespace fakes
