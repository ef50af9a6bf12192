// Account, order, position, market-data, route and settings messages of the
// DXtrade stream, from message text to WsEvent and StateEvent.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/dxtrade/state_events.h"
#include "core/dxtrade/stream_readers.h"
#include "dxtrade_decode_support.h"

namespace core::dxtrade {
namespace {

// ---- accounts ----------------------------------------------------------------------

TEST(AccountsMessage, ReadsCurrentAndAvailableAccounts) {
  // The third argument is the envelope's account id as JSON. currentAccount keeps id, accountCode
  // and paperMoney and ignores its extra key. Available ids become text from numbers or strings
  // (12345, "ABC" and 1.5 give "12345", "ABC" and "1.5"), and a null id gives an empty one.
  // [7,"D7",true] reads id, accountCode and paperMoney by position.
  const WsEvent event = decode_one("ACCOUNTS", R"({
      "currentAccount": {"id": 12345, "accountCode": "D1", "paperMoney": true, "extra": {"x": [1]}},
      "availableAccounts": [
        {"id": 12345, "accountCode": "D1", "paperMoney": true, "cashType": "MARGIN",
         "tradeAssetTypes": ["STOCK", "OPTION"], "currency": "USD"},
        {"id": "ABC", "tradeAssetTypes": []},
        {"id": 1.5},
        {"id": null},
        [7, "D7", true]
      ]})", "99");
  ASSERT_TRUE(event.is<WsEvent::Accounts>());
  // is_accounts_message is true for this decoded Accounts event; the refused bodies below give
  // false.
  EXPECT_TRUE(is_accounts_message(event));
  const std::vector<StateEvent> events = to_state_events(event);
  // Current and available accounts arrive together as one Accounts state event.
  ASSERT_EQ(events.size(), 1u);
  const auto& accounts = std::get<events::Accounts>(events[0]);
  ASSERT_TRUE(accounts.current.has_value());
  EXPECT_EQ(*accounts.current, (Account{.id = "12345", .accountCode = "D1", .paperMoney = true}));
  const std::vector<Account> want = {
      {.id = "12345", .accountCode = "D1", .cashType = "MARGIN",
       .tradeAssetTypes = std::vector<std::string>{"STOCK", "OPTION"}, .currency = "USD", .paperMoney = true},
      {.id = "ABC", .tradeAssetTypes = std::vector<std::string>{}},
      {.id = "1.5"},
      {.id = ""},
      {.id = "7", .accountCode = "D7", .paperMoney = true},
  };
  EXPECT_EQ(accounts.accounts, want);
}

TEST(AccountsMessage, BodyForms) {
  struct Case {
    const char* body;
    bool handled;
    std::size_t available = 0;
    bool has_current = false;
  };
  // An object with a null currentAccount and an empty list, or with neither key, is handled. The
  // array form is [current, available list], so [null] gives nothing and the fourth case gives one
  // current and two available. Refused: an empty array, three items, a null or object account
  // list, a record with no id key (a null id is kept), a numeric accountCode, a string paperMoney,
  // a non-string asset type, a seven-item or empty array record, a numeric currentAccount and a
  // bare string.
  const Case cases[] = {
      {R"({"currentAccount":null,"availableAccounts":[]})", true},
      {R"({})", true},
      {R"([null])", true},
      {R"([{"id":1},[{"id":2},{"id":3}]])", true, 2, true},
      {R"([])", false},
      {R"([null,[],1])", false},
      {R"({"availableAccounts":null})", false},
      {R"({"availableAccounts":{}})", false},
      {R"({"availableAccounts":[{"accountCode":"NOID"}]})", false},
      {R"({"availableAccounts":[{"id":1},{"id":2,"accountCode":5}]})", false},
      {R"({"availableAccounts":[{"id":1,"paperMoney":"true"}]})", false},
      {R"({"availableAccounts":[{"id":1,"tradeAssetTypes":[1]}]})", false},
      {R"({"availableAccounts":[[1,"a",true,"c",[],"USD","x"]]})", false},
      {R"({"availableAccounts":[[]]})", false},
      {R"({"currentAccount":5})", false},
      {R"("x")", false},
  };
  for (const Case& c : cases) {
    const WsEvent event = decode_one("ACCOUNTS", c.body);
    // A refused body must be unhandled, must not count as an accounts message, and must be
    // reported as dropped.
    if (!c.handled) {
      EXPECT_TRUE(is_unhandled(event, "ACCOUNTS")) << c.body;
      EXPECT_FALSE(is_accounts_message(event)) << c.body;
      EXPECT_TRUE(says_dropped(event, "ACCOUNTS")) << c.body;
      continue;
    }
    const auto* accounts = event.get_if<WsEvent::Accounts>();
    ASSERT_NE(accounts, nullptr) << c.body;
    EXPECT_EQ(accounts->available.size(), c.available) << c.body;
    EXPECT_EQ(accounts->current.has_value(), c.has_current) << c.body;
  }
}

// Every body decodes to AccountSwitched with one state event. Only a string accountId in an object
// fills account_id; a number, null, non-object or other key gives "". The envelope's "ENVELOPE" is
// used in no case.
TEST(AccountSwitchedMessage, OnlyAStringIdCounts) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"accountId":"42"})", "42"}, {R"({"accountId":42})", ""},  {R"({"accountId":null})", ""},
      {R"(null)", ""},                 {R"(["42"])", ""},            {R"({"other":"42"})", ""},
  };
  for (const auto& [body, id] : cases) {
    const WsEvent event = decode_one("ACCOUNT_SWITCHED", body, "\"ENVELOPE\"");
    ASSERT_TRUE(event.is<WsEvent::AccountSwitched>()) << body;
    const auto events = to_state_events(event);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<events::AccountSwitched>(events[0]).account_id, id) << body;
  }
}

TEST(AccountMetricsMessage, ReadsFiguresWithTheMessageAccount) {
  // allMetrics gives the known numeric keys. A null leaves its field unset, and unknown keys like
  // note are skipped. The account id comes from the envelope. The array form [[1,2]] reads by
  // position as availableFunds, then openPl.
  const WsEvent event = decode_one(
      "ACCOUNT_METRICS", R"({"allMetrics":{"equity":1000,"openPl":-12.5,"settledFunds":null,"note":"x"}})", "1234");
  const auto events = to_state_events(event);
  ASSERT_EQ(events.size(), 1u);
  const auto& metrics = std::get<events::AccountMetrics>(events[0]);
  EXPECT_EQ(metrics.account_id, "1234");
  EXPECT_EQ(metrics.metrics, (core::AccountMetrics{.openPl = -12.5, .equity = 1000.0}));

  // Without accountId the id is present and empty.
  const auto no_account = to_state_events(decode_one("ACCOUNT_METRICS", R"([[1,2]])"));
  ASSERT_EQ(no_account.size(), 1u);
  EXPECT_EQ(std::get<events::AccountMetrics>(no_account[0]).account_id, "");
  EXPECT_EQ(std::get<events::AccountMetrics>(no_account[0]).metrics,
            (core::AccountMetrics{.availableFunds = 1.0, .openPl = 2.0}));
}

TEST(AccountMetricsMessage, RefusedBodies) {
  // Unlike summaries, metrics refuse numbers written as strings, even "NaN", and booleans. Also
  // refused: a missing or null allMetrics, an empty, null-item or two-item array, a 13-item metric
  // array, null and a bare number.
  for (const char* body : {R"({"allMetrics":{"equity":"1000"}})", R"({"allMetrics":{"equity":"NaN"}})",
                           R"({"allMetrics":{"equity":true}})", R"({})", R"({"allMetrics":null})", R"([])",
                           R"([null])", R"([{},{}])", R"([[1,2,3,4,5,6,7,8,9,10,11,12,13]])", R"(null)", R"(5)"}) {
    const WsEvent event = decode_one("ACCOUNT_METRICS", body, "1");
    EXPECT_TRUE(is_unhandled(event, "ACCOUNT_METRICS")) << body;
  }
  // An empty allMetrics object is still accepted.
  EXPECT_TRUE(decode_one("ACCOUNT_METRICS", R"({"allMetrics":{}})").is<WsEvent::AccountMetrics>());
}

// ---- orders ------------------------------------------------------------------------

std::vector<Order> orders_of(std::string_view body, std::string_view account_id = {}) {
  // A non-Orders result is recorded as a failure and an empty list is returned, so the caller's
  // size check fails cleanly instead of dereferencing null.
  const WsEvent event = decode_one("ORDERS", body, account_id);
  const auto* orders = event.get_if<WsEvent::Orders>();
  EXPECT_NE(orders, nullptr) << body;
  return orders ? orders->orders : std::vector<Order>{};
}

TEST(OrdersMessage, MessageAccountId) {
  // The envelope account JSON is kept as its text. Null and nothing give "", 1234.0 stays "1234.0"
  // rather than becoming 1234, the string "D-1" loses its quotes, and [1] stays "[1]".
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"null", ""}, {"1234", "1234"}, {"1234.0", "1234.0"}, {R"("D-1")", "D-1"}, {"[1]", "[1]"},
  };
  for (const auto& [account_json, text] : cases) {
    const auto events = to_state_events(decode_one("ORDERS", "[]", account_json));
    ASSERT_EQ(events.size(), 1u) << account_json;
    const auto& orders = std::get<events::Orders>(events[0]);
    EXPECT_EQ(orders.account_id, text) << account_json;
    EXPECT_TRUE(orders.orders.empty());
  }
}

TEST(OrdersMessage, ReadsFieldsAndLegs) {
  // Ids such as orderId 12345 and orderChainId 77 become text. averagePrice null and
  // filledQuantity "NaN" leave their fields unset, and instruments is kept as raw JSON. The leg
  // keeps instrument, positionEffect, price and legRatio (1 read as 1.0). tif DAY and timeInForce
  // GTC stay apart, and the repeated side resolves to the last value, SELL.
  const auto orders = orders_of(R"([{
      "account": "D1", "orderId": 12345, "orderCode": "C1", "version": 3, "clientOrderId": "cl",
      "actionCode": "NEW", "legCount": 1, "type": "LIMIT", "instrument": "AAPL", "status": "WORKING",
      "finalStatus": false, "side": "BUY", "tif": "DAY",
      "legs": [{"instrument": "AAPL", "positionEffect": "OPENING", "price": 189.5, "legRatio": 1,
                "quantity": "10", "unknown": {"deep": [1]}}],
      "issueTime": "t1", "transactionTime": "t2", "orderChainId": 77, "quantity": 10, "limitPrice": 189.5,
      "averagePrice": null, "filledQuantity": "NaN", "remainingQuantity": 10, "rejectReason": "",
      "timeInForce": "GTC", "instruments": {"AAPL": {"id": 1}}, "createdTime": 1, "modifiedTime": 2,
      "lastFillTime": 3, "side": "SELL"}])",
                                "1");
  ASSERT_EQ(orders.size(), 1u);
  const Order want{
      .account = "D1", .orderId = "12345", .orderCode = "C1", .version = 3, .clientOrderId = "cl",
      .actionCode = "NEW", .legCount = 1, .type = "LIMIT", .instrument = "AAPL", .status = "WORKING",
      .finalStatus = false, .side = "SELL", .tif = "DAY",
      .legs = std::vector<OrderLeg>{{.instrument = "AAPL", .positionEffect = "OPENING", .price = 189.5,
                                     .legRatio = 1.0}},
      .issueTime = "t1", .transactionTime = "t2", .orderChainId = "77", .quantity = 10.0, .limitPrice = 189.5,
      .remainingQuantity = 10.0, .rejectReason = "", .timeInForce = "GTC",
      .instruments = JsonValue(R"({"AAPL":{"id":1}})"), .createdTime = 1, .modifiedTime = 2, .lastFillTime = 3};
  EXPECT_EQ(orders[0], want);
}

TEST(OrdersMessage, FillInRules) {
  // Side follows quantity only when side is absent: -5 gives SELL, 0 and -0.0 give BUY, and a
  // string quantity gives neither. A missing tif copies timeInForce. issueTime formats
  // createdTime: 1500 gives 00:00:01Z, while int64 max gives "". transactionTime, unless given,
  // formats lastFillTime before modifiedTime, so 0 and 60000 give 00:01:00Z.
  struct Case {
    const char* order;
    const char* account_id;
    Order want;
  };
  // A missing account takes the envelope id, but a given "" is kept. A missing instrument takes
  // the first key of an instruments object in byte order, uppercase before lowercase:
  // {"MSFT","AAPL"} gives AAPL and {"aapl","MSFT"} gives MSFT. An empty object or an array gives
  // no instrument, and a given instrument is never replaced.
  const Case cases[] = {
      {R"({})", "7", Order{.account = "7"}},
      {R"({})", "", Order{}},
      {R"({"account":""})", "7", Order{.account = ""}},
      {R"({"instruments":{"MSFT":1,"AAPL":2}})", "",
       Order{.instrument = "AAPL", .instruments = JsonValue(R"({"AAPL":2,"MSFT":1})")}},
      {R"({"instruments":{"aapl":1,"MSFT":2}})", "",
       Order{.instrument = "MSFT", .instruments = JsonValue(R"({"MSFT":2,"aapl":1})")}},
      {R"({"instruments":{"a\"b":1}})", "", Order{.instrument = "a\"b", .instruments = JsonValue(R"({"a\"b":1})")}},
      {R"({"instruments":{}})", "", Order{.instruments = JsonValue("{}")}},
      {R"({"instruments":["AAPL"]})", "", Order{.instruments = JsonValue(R"(["AAPL"])")}},
      {R"({"instrument":"X","instruments":{"A":1}})", "", Order{.instrument = "X", .instruments = JsonValue(R"({"A":1})")}},
      {R"({"quantity":-5})", "", Order{.side = "SELL", .quantity = -5.0}},
      {R"({"quantity":0})", "", Order{.side = "BUY", .quantity = 0.0}},
      {R"({"quantity":-0.0})", "", Order{.side = "BUY", .quantity = -0.0}},
      {R"({"quantity":"5"})", "", Order{}},
      {R"({"quantity":-5,"side":"BUY"})", "", Order{.side = "BUY", .quantity = -5.0}},
      {R"({"timeInForce":"GTC"})", "", Order{.tif = "GTC", .timeInForce = "GTC"}},
      {R"({"tif":"DAY","timeInForce":"GTC"})", "", Order{.tif = "DAY", .timeInForce = "GTC"}},
      {R"({"createdTime":1500})", "", Order{.issueTime = "1970-01-01T00:00:01Z", .createdTime = 1500}},
      {R"({"createdTime":9223372036854775807})", "",
       Order{.issueTime = "", .createdTime = std::numeric_limits<std::int64_t>::max()}},
      {R"({"modifiedTime":0})", "", Order{.transactionTime = "1970-01-01T00:00:00Z", .modifiedTime = 0}},
      {R"({"modifiedTime":0,"lastFillTime":60000})", "",
       Order{.transactionTime = "1970-01-01T00:01:00Z", .modifiedTime = 0, .lastFillTime = 60000}},
      {R"({"transactionTime":"given","lastFillTime":60000})", "",
       Order{.transactionTime = "given", .lastFillTime = 60000}},
      // Array form before the fill-in: account, orderId, orderCode.
      {R"(["A",5,"C"])", "7", Order{.account = "A", .orderId = "5", .orderCode = "C"}},
      {R"({"orderId":true,"orderChainId":"x"})", "", Order{.orderId = "true", .orderChainId = "x"}},
      // A key given twice: the last value is read.
      {R"({"side":"BUY","quantity":1,"side":"SELL"})", "", Order{.side = "SELL", .quantity = 1.0}},
  };
  for (const Case& c : cases) {
    const std::string body = std::string("[") + c.order + "]";
    // An empty account text means the envelope has no account id; any other text is passed as raw
    // JSON, so "7" is a number.
    const std::string account = *c.account_id ? c.account_id : "";
    const auto orders = orders_of(body, account);
    ASSERT_EQ(orders.size(), 1u) << body;
    EXPECT_EQ(orders[0], c.want) << body;
  }
}

TEST(OrdersMessage, OneBadOrderLosesTheMessage) {
  // One bad order refuses the message and is reported as dropped. Bad bodies: a non-list body, a
  // numeric status in the second order, version 3.0 or 2^63 (one past the int64 maximum), a string
  // legCount or finalStatus, a numeric issueTime or leg instrument, object legs, a nine-item leg
  // array, a 29-item order array, and null or number orders.
  for (const char* body :
       {R"({"orders":[]})", R"(null)", R"("[]")", R"([{}, {"status":5}])", R"([{"version":3.0}])",
        R"([{"legCount":"1"}])", R"([{"finalStatus":"true"}])", R"([{"issueTime":1}])",
        R"([{"legs":[{"instrument":1}]}])", R"([{"legs":{}}])", R"([{"legs":[[1,2,3,4,5,6,7,8,9]]}])",
        R"([[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29]])", R"([null])",
        R"([5])", R"([{"version":9223372036854775808}])"}) {
    const WsEvent event = decode_one("ORDERS", body, "1");
    EXPECT_TRUE(is_unhandled(event, "ORDERS")) << body;
    EXPECT_TRUE(says_dropped(event, "ORDERS")) << body;
  }
  // Keys outside the table never fail, whatever they hold.
  EXPECT_EQ(orders_of(R"([{"Status":5,"x":{"version":3.0}}])").size(), 1u);
}

// ---- positions ---------------------------------------------------------------------

TEST(PositionsMessage, ReadsPositionsUnchanged) {
  // The account id comes from the envelope string "D1" without quotes, while each record's
  // accountId stays as given ("other"). positionKey comes as an object, with a numeric
  // instrumentId read as text, or as [instrumentId, positionCode]. takeProfit is kept as raw JSON
  // even when it is a string. stopLoss null, a null positionKey and unknown keys leave fields
  // unset.
  const WsEvent event = decode_one("POSITIONS", R"([
      {"uid":"u1","accountId":"other","positionKey":{"instrumentId":42,"positionCode":"P1"},"quantity":100,
       "cost":12.5,"time":5,"takeProfit":{"price":1},"stopLoss":null,"symbol":"AAPL","x":[1]},
      {"positionKey":["42","P2"],"takeProfit":"t"},
      {"positionKey":null},
      {}])",
                                   "\"D1\"");
  const auto events = to_state_events(event);
  ASSERT_EQ(events.size(), 1u);
  const auto& positions = std::get<events::Positions>(events[0]);
  EXPECT_EQ(positions.account_id, "D1");
  const std::vector<Position> want = {
      {.uid = "u1", .accountId = "other", .positionKey = PositionKey{.instrumentId = "42", .positionCode = "P1"},
       .quantity = 100.0, .cost = 12.5, .time = 5, .takeProfit = JsonValue(R"({"price":1})"), .symbol = "AAPL"},
      {.positionKey = PositionKey{.instrumentId = "42", .positionCode = "P2"}, .takeProfit = JsonValue(R"("t")")},
      {},
      {},
  };
  EXPECT_EQ(positions.positions, want);
}

TEST(PositionsMessage, RefusedBodies) {
  // Refused: a non-list body, quantity as a string or boolean, time 5.0, a three-item or string
  // positionKey, a numeric positionCode, a bad uid in the second record, and a 15-item array
  // record.
  for (const char* body : {R"({})", R"(null)", R"([{"quantity":"100"}])", R"([{"quantity":true}])",
                           R"([{"time":5.0}])", R"([{"positionKey":[1,"a",3]}])", R"([{"positionKey":"k"}])",
                           R"([{"positionKey":{"positionCode":5}}])", R"([{}, {"uid":5}])",
                           R"([[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]])"}) {
    EXPECT_TRUE(is_unhandled(decode_one("POSITIONS", body), "POSITIONS")) << body;
  }
  // An empty list is handled and keeps the envelope account id.
  const auto empty = to_state_events(decode_one("POSITIONS", "[]", "3"));
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(std::get<events::Positions>(empty[0]).account_id, "3");
}

// ---- quotes, trades, summaries -----------------------------------------------------

std::vector<Quote> price_updates(const WsEvent& event) {
  // std::get throws on any state event that is not a PriceUpdate, which fails the test.
  std::vector<Quote> quotes;
  for (const StateEvent& e : to_state_events(event)) quotes.push_back(std::get<events::PriceUpdate>(e).quote);
  return quotes;
}

TEST(QuoteMessage, RowsBecomePriceUpdatesInOrder) {
  // Rows without a string symbol, missing or null, are skipped, not refused. markPrice fills last
  // and date fills time. ["IBM",1.5,1.6] reads symbol, bid and ask. A repeated symbol gives a
  // second update rather than merging.
  const WsEvent event = decode_one("QUOTE", R"([
      {"symbol":"AAPL","bid":189.5},
      {"bid":1},
      {"symbol":null,"ask":2},
      {"symbol":"MSFT","bid":2,"ask":3.5,"markPrice":190.25,"date":1700,"x":"y"},
      ["IBM",1.5,1.6],
      {"symbol":"AAPL","ask":190}])",
                                   "1");
  ASSERT_TRUE(event.is<WsEvent::Quotes>());
  const std::vector<Quote> want = {
      {.bid = 189.5, .symbol = "AAPL"},
      {.bid = 2.0, .ask = 3.5, .last = 190.25, .time = 1700, .symbol = "MSFT"},
      {.bid = 1.5, .ask = 1.6, .symbol = "IBM"},
      {.ask = 190.0, .symbol = "AAPL"},
  };
  EXPECT_EQ(price_updates(event), want);
  EXPECT_TRUE(to_state_events(decode_one("QUOTE", "[]")).empty());
}

TEST(TradeMessage, RowsCarryLastTimeAndVolume) {
  // Trades fill last, time and volume, leaving quantity and lastDirection out of the quote. The
  // array ["MSFT",1,2,3,4,5] gives last 1, volume 2 and time 4, and a row without a symbol is
  // skipped.
  const WsEvent event =
      decode_one("TRADE", R"([{"symbol":"AAPL","last":410.1,"volume":300,"quantity":100,"time":5,"lastDirection":1},
                              ["MSFT",1,2,3,4,5],{"last":1}])");
  ASSERT_TRUE(event.is<WsEvent::Trades>());
  const std::vector<Quote> want = {
      {.last = 410.1, .time = 5, .volume = 300, .symbol = "AAPL"},
      {.last = 1.0, .time = 4, .volume = 2, .symbol = "MSFT"},
  };
  EXPECT_EQ(price_updates(event), want);
}

TEST(MarketDataMessages, RefusedRowsLoseTheMessage) {
  // QUOTE refuses numbers written as strings, even "NaN"; SUMMARY takes strings but refuses "high"
  // and " 1" with its leading space. Whole-number fields refuse 1700.0, 300.0 and 1.5, TRADE
  // refuses a string lastDirection, and array rows of 6, 7 and 9 items are too long for QUOTE,
  // TRADE and SUMMARY. A numeric symbol, a string row and object bodies are refused too.
  const std::pair<const char*, const char*> cases[] = {
      {"QUOTE", R"({})"},
      {"QUOTE", R"(null)"},
      {"QUOTE", R"([{"symbol":"A","bid":"1"}])"},
      {"QUOTE", R"([{"symbol":"A","bid":"NaN"}])"},
      {"QUOTE", R"([{"symbol":"A","date":1700.0}])"},
      {"QUOTE", R"([{"symbol":1}])"},
      {"QUOTE", R"([["A",1,2,3,4,5]])"},
      {"QUOTE", R"([{"symbol":"A"},"row"])"},
      {"TRADE", R"([{"symbol":"A","volume":300.0}])"},
      {"TRADE", R"([{"symbol":"A","lastDirection":"UP"}])"},
      {"TRADE", R"([["A",1,2,3,4,5,6]])"},
      {"SUMMARY", R"([{"symbol":"A","dayHigh":"high"}])"},
      {"SUMMARY", R"([{"symbol":"A","dayLow":" 1"}])"},
      {"SUMMARY", R"([{"symbol":"A","openInterest":1.5}])"},
      {"SUMMARY", R"([["A",1,2,3,4,5,6,7,8]])"},
      {"SUMMARY", R"({})"},
  };
  for (const auto& [type, body] : cases) {
    const WsEvent event = decode_one(type, body);
    EXPECT_TRUE(is_unhandled(event, type)) << type << " " << body;
    EXPECT_TRUE(says_dropped(event, type)) << type << " " << body;
  }
}

TEST(SummaryMessage, ReadsRowsButGivesNoPriceUpdates) {
  // SUMMARY fields are read from strings or numbers, NaN and infinities included, in object or
  // array form. The message is handled yet gives no state events.
  const WsEvent event = decode_one(
      "SUMMARY", R"([{"symbol":"A","dayHigh":"NaN","dayLow":"nan","dayOpen":"1e3","dayClosePrice":12,
                      "prevDayClose":"-inf","openInterest":5,"quantity":7},["B","Infinity"]])");
  ASSERT_TRUE(event.is<WsEvent::Summaries>());
  EXPECT_TRUE(to_state_events(event).empty());
}

TEST(ReadFloatOrNan, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* json;
    std::optional<std::optional<double>> want;  // outer none: refused
  };
  // Numbers pass as they are, and null, "NaN" and "nan" give an empty inner value. Any other
  // string must be wholly a signed decimal with optional leading or trailing dot and exponent, or
  // an infinity word. So "1e999" overflows to +inf, while padded, empty, hex, "1e" and "infinit"
  // strings are refused, as are booleans and containers.
  const Case cases[] = {
      {"null", std::optional<double>()},    {R"("NaN")", std::optional<double>()},
      {R"("nan")", std::optional<double>()}, {"12", 12.0},
      {"-0.5", -0.5},                        {R"("12.5")", 12.5},
      {R"("1e3")", 1000.0},                  {R"("+2.")", 2.0},
      {R"(".5E-1")", 0.05},                  {R"("Infinity")", inf},
      {R"("-inf")", -inf},                   {R"("1e999")", inf},
      {R"(" 1")", std::nullopt},             {R"("1 ")", std::nullopt},
      {R"("abc")", std::nullopt},            {R"("")", std::nullopt},
      {R"(".")", std::nullopt},              {R"("1e")", std::nullopt},
      {R"("0x10")", std::nullopt},           {R"("infinit")", std::nullopt},
      {"true", std::nullopt},                {"[]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_float_or_nan(nlohmann::json::parse(c.json)), c.want) << c.json;
  // Other spellings of nan are present NaN values.
  for (const char* text : {R"("NAN")", R"("-Nan")"}) {
    const auto value = read_float_or_nan(nlohmann::json::parse(text));
    // value && *value checks both layers before std::isnan, which is needed because NaN never
    // compares equal under EXPECT_EQ.
    ASSERT_TRUE(value && *value) << text;
    EXPECT_TRUE(std::isnan(**value)) << text;
  }
}

// ---- routes and settings -----------------------------------------------------------

TEST(DefaultRoutesMessage, ReadsTheRoutesMap) {
  // defaultRoutes maps an account id to asset types and routes. Keys are case-sensitive, so STOCK
  // and stock stay apart; an empty inner map is kept and version is ignored. The envelope id "5"
  // does not filter the map.
  const auto events = to_state_events(decode_one(
      "DIDE_DEFAULT_BROKERAGE_ROUTING",
      R"({"defaultRoutes":{"1234":{"STOCK":"ARCA","stock":"x"},"99":{}},"version":7})", "5"));
  ASSERT_EQ(events.size(), 1u);
  const RoutesMap want = {{"1234", {{"STOCK", "ARCA"}, {"stock", "x"}}}, {"99", {}}};
  EXPECT_EQ(std::get<events::DefaultRoutes>(events[0]).routes, want);

  // An array holding one empty object still gives one DefaultRoutes event with no routes.
  const auto empty = to_state_events(decode_one("DIDE_DEFAULT_BROKERAGE_ROUTING", R"([{}])"));
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_TRUE(std::get<events::DefaultRoutes>(empty[0]).routes.empty());
}

TEST(UserSettingsMessage, ReadsTheSettingsMap) {
  // Settings values must be strings; empty values and keys with spaces are kept, and version is
  // ignored. The array form [{"B":"2"}] holds the settings map itself.
  const auto events = to_state_events(
      decode_one("USER_SETTINGS", R"({"settings":{"A":"1","DEFAULT_ORDER_ROUTE_1 STOCK":""},"version":7})"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<events::UserSettings>(events[0]).settings,
            (SettingsMap{{"A", "1"}, {"DEFAULT_ORDER_ROUTE_1 STOCK", ""}}));
  const auto array_form = to_state_events(decode_one("USER_SETTINGS", R"([{"B":"2"}])"));
  ASSERT_EQ(array_form.size(), 1u);
  EXPECT_EQ(std::get<events::UserSettings>(array_form[0]).settings, (SettingsMap{{"B", "2"}}));
}

TEST(RoutesAndSettingsMessages, RefusedBodies) {
  // Refused routes: a non-string or non-object route, a null, missing or wrongly cased
  // defaultRoutes, an empty list, or null. Refused settings: a non-string or null value, a
  // settings array, no settings key, an empty or two-item list, or a bare string. Each is reported
  // as dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"DIDE_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{"1":{"STOCK":5}}})"},
      {"DIDE_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{"1":"ARCA"}})"},
      {"DIDE_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":null})"},
      {"DIDE_DEFAULT_BROKERAGE_ROUTING", R"({})"},
      {"DIDE_DEFAULT_BROKERAGE_ROUTING", R"({"DefaultRoutes":{}})"},
      {"DIDE_DEFAULT_BROKERAGE_ROUTING", R"([])"},
      {"DIDE_DEFAULT_BROKERAGE_ROUTING", R"(null)"},
      {"USER_SETTINGS", R"({"settings":{"A":"1","B":2}})"},
      {"USER_SETTINGS", R"({"settings":{"A":null}})"},
      {"USER_SETTINGS", R"({"settings":[]})"},
      {"USER_SETTINGS", R"({"version":7})"},
      {"USER_SETTINGS", R"([])"},
      {"USER_SETTINGS", R"([{},{}])"},
      {"USER_SETTINGS", R"("settings")"},
  };
  for (const auto& [type, body] : cases) {
    const WsEvent event = decode_one(type, body);
    EXPECT_TRUE(is_unhandled(event, type)) << type << " " << body;
    EXPECT_TRUE(says_dropped(event, type)) << type << " " << body;
  }
}

// ---- end to end --------------------------------------------------------------------

TEST(StreamDecoding, FrameToStateEvents) {
  // Several envelopes with their length prefixes, after the tracking id.
  const std::string frame =
      "0f8fad5b-d9cb-469f-a165-70867728950e|60|" +
      envelope("ACCOUNTS", R"({"currentAccount":{"id":1},"availableAccounts":[{"id":1},{"id":"2"}]})") + "|40|" +
      envelope("QUOTE", R"([{"symbol":"A","bid":1},{"symbol":"B","ask":2}])") + "|30|" +
      envelope("ORDERS", R"([{"quantity":-1}])", "1") + "|9|" + envelope("ORDERS", "{}");
  // Each of the four envelopes becomes one WsEvent in frame order, the refused ORDERS one
  // included, and the id that opens the frame comes back as tracking_id.
  StreamFrame decoded = decode_stream_frame(frame, kDecodeNow);
  EXPECT_EQ(decoded.tracking_id, "0f8fad5b-d9cb-469f-a165-70867728950e");
  ASSERT_EQ(decoded.events.size(), 4u);
  EXPECT_TRUE(is_accounts_message(decoded.events[0]));
  std::vector<StateEvent> all;
  for (WsEvent& event : decoded.events)
    for (StateEvent& e : to_state_events(std::move(event))) all.push_back(std::move(e));
  // Five state events come out: one Accounts, two price updates, one Orders and one
  // MessageDropped.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(std::get<events::Accounts>(all[0]).accounts.size(), 2u);
  EXPECT_EQ(std::get<events::PriceUpdate>(all[1]).quote.symbol, "A");
  EXPECT_EQ(std::get<events::PriceUpdate>(all[2]).quote.symbol, "B");
  const auto& orders = std::get<events::Orders>(all[3]);
  EXPECT_EQ(orders.account_id, "1");
  ASSERT_EQ(orders.orders.size(), 1u);
  // The order's quantity -1 fills side SELL, and the envelope account id "1" fills its account.
  EXPECT_EQ(orders.orders[0].side, "SELL");
  EXPECT_EQ(orders.orders[0].account, "1");
  // The body that is no list is dropped, and said.
  const auto& dropped = std::get<events::MessageDropped>(all[4]);
  EXPECT_EQ(dropped.type, "ORDERS");
  EXPECT_EQ(dropped.records, 1u);
}

}  // namespace
}  // namespace core::dxtrade
