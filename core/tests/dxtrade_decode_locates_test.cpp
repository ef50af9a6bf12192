// Rejections, instruments, short locates, ladders and time and sales of the
// DXtrade stream, from message text to WsEvent and StateEvent.
#include <gtest/gtest.h>

#include "core/dxtrade/state_events.h"
#include "core/dxtrade/stream_readers.h"
#include "dxtrade_decode_support.h"
#include "testing/support/capture_stderr.h"

namespace core::dxtrade {
namespace {

// ---- order rejections --------------------------------------------------------------

std::string rejected(const std::string& parameters) {
  // Builds one TRADE_LOG notice with orderStatus REJECTED and splices the caller's fields into
  // parametersTO after a comma, so callers pass them with no leading comma:
  // rejected(R"("rejectReason":"r")") ends in ,"rejectReason":"r"}}.
  return R"({"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED",)" + parameters + "}}";
}

TEST(MessageRejections, RecordsAndOneLineEach) {
  struct Case {
    std::string notice;
    std::optional<OrderRejection> want;
  };
  // The id is orderKey when it is a string, even an empty one, else orderCode when that is a
  // string, else empty, so orderKey 5 with orderCode "C1" gives "C1". Symbol defaults to empty.
  // These give no rejection: a missing, empty or non-string rejectReason, a lowercase status or
  // category, a missing or non-object parametersTO, or a body that is not an object.
  const Case cases[] = {
      {rejected(R"("rejectReason":"No funds","symbol":"AAPL","orderKey":"K1","orderCode":"C1")"),
       OrderRejection{"K1", "AAPL", "No funds"}},
      {rejected(R"("rejectReason":"r","symbol":"A","orderCode":"C1")"), OrderRejection{"C1", "A", "r"}},
      {rejected(R"("rejectReason":"r","symbol":"A","orderKey":5,"orderCode":"C1")"), OrderRejection{"C1", "A", "r"}},
      {rejected(R"("rejectReason":"r","symbol":"A","orderKey":"","orderCode":"C1")"), OrderRejection{"", "A", "r"}},
      {rejected(R"("rejectReason":"r","orderKey":1,"orderCode":2)"), OrderRejection{"", "", "r"}},
      {rejected(R"("rejectReason":"a|b\nc","symbol":"X\nY")"), OrderRejection{"", "X\nY", "a|b\nc"}},
      {rejected(R"("symbol":"A")"), std::nullopt},
      {rejected(R"("rejectReason":"","symbol":"A")"), std::nullopt},
      {rejected(R"("rejectReason":5,"symbol":"A")"), std::nullopt},
      {R"({"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"rejected","rejectReason":"r"}})",
       std::nullopt},
      {R"({"messageCategory":"trade_log","parametersTO":{"orderStatus":"REJECTED","rejectReason":"r"}})",
       std::nullopt},
      {R"({"messageCategory":"TRADE_LOG","parametersTO":"x"})", std::nullopt},
      {R"({"messageCategory":"TRADE_LOG"})", std::nullopt},
      {R"("notice")", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const Case& c : cases) {
    WsEvent event;
    // The notice is wrapped in a list because the MESSAGE body is a list of notices. Only decoding
    // runs inside the capture, so the log lines checked below come from decode_one.
    const std::string err = fakes::capture_stderr([&] { event = decode_one("MESSAGE", "[" + c.notice + "]"); });
    if (!c.want) {
      EXPECT_TRUE(is_unhandled(event, "MESSAGE")) << c.notice;
      EXPECT_EQ(err, "") << c.notice;
      continue;
    }
    const auto events = to_state_events(event);
    ASSERT_EQ(events.size(), 1u) << c.notice;
    EXPECT_EQ(std::get<events::OrderRejection>(events[0]).rejection, *c.want) << c.notice;
    // Symbol and reason are printed raw, so the "X\nY" case expects a log line broken by its own
    // newlines.
    EXPECT_EQ(err, "[ws] ORDER REJECTED: symbol=" + c.want->symbol + " reason=" + c.want->reason + "\n");
  }
}

// The number 5 and {"x":1} are skipped without refusing the message, and the three rejections are
// logged and kept in body order. The second has no symbol, hence "symbol= reason=r2".
TEST(MessageRejections, SeveralNoticesInBodyOrder) {
  WsEvent event;
  const std::string err = fakes::capture_stderr([&] {
    event = decode_one("MESSAGE", "[" + rejected(R"("rejectReason":"r1","symbol":"A")") + R"(,5,{"x":1},)" +
                                      rejected(R"("rejectReason":"r2")") + "," +
                                      rejected(R"("rejectReason":"r3","symbol":"C")") + "]");
  });
  EXPECT_EQ(err,
            "[ws] ORDER REJECTED: symbol=A reason=r1\n"
            "[ws] ORDER REJECTED: symbol= reason=r2\n"
            "[ws] ORDER REJECTED: symbol=C reason=r3\n");
  const auto* rejections = event.get_if<WsEvent::OrderRejections>();
  ASSERT_NE(rejections, nullptr);
  EXPECT_EQ(rejections->rejections.size(), 3u);
  EXPECT_EQ(to_state_events(event).size(), 3u);
  // A list with no rejection, an object or null leaves MESSAGE unhandled and silent, so an
  // accepted message needs at least one rejection.
  for (const char* body : {"[]", "{}", "null"}) {
    const std::string quiet = fakes::capture_stderr([&] { event = decode_one("MESSAGE", body); });
    EXPECT_TRUE(is_unhandled(event, "MESSAGE")) << body;
    EXPECT_EQ(quiet, "") << body;
  }
}

// ---- instruments -------------------------------------------------------------------

TEST(InstrumentsMessage, ReadsInstruments) {
  // An id that is a number, string or boolean becomes text (3401 and true give "3401" and "true"),
  // and a null id stays empty. Unknown keys such as exchange, and a null open, are ignored. The
  // array [7,"MSFT"] is read as id, then symbol.
  const auto events = to_state_events(decode_one("INSTRUMENTS", R"([
      {"id":3401,"symbol":"AAPL","currencyPrecision":2,"multiplier":100,"open":null,"exchange":{"x":1},
       "additionalFields":{"a":"1"}},
      {"id":"3401","additionalFields":{}},
      {"id":true},
      {"id":null,"symbol":"S"},
      [7,"MSFT"]])"));
  ASSERT_EQ(events.size(), 1u);
  // multiplier 100 reads as 100.0. An empty additionalFields object stays a present, empty map,
  // unlike records without the key.
  const std::vector<Instrument> want = {
      {.id = "3401", .symbol = "AAPL", .currencyPrecision = 2, .multiplier = 100.0,
       .additionalFields = std::map<std::string, std::string>{{"a", "1"}}},
      {.id = "3401", .additionalFields = std::map<std::string, std::string>{}},
      {.id = "true"},
      {.symbol = "S"},
      {.id = "7", .symbol = "MSFT"},
  };
  EXPECT_EQ(std::get<events::Instruments>(events[0]).instruments, want);
  // An empty list is still handled, as one Instruments event with no records.
  const auto empty = to_state_events(decode_one("INSTRUMENTS", "[]"));
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_TRUE(std::get<events::Instruments>(empty[0]).instruments.empty());
}

TEST(InstrumentsMessage, RefusedBodies) {
  // One bad record, such as the third here, refuses the message. currencyPrecision must be an
  // in-range JSON integer, so 2.5, 2.0 and 3000000000 (past the 32-bit signed maximum) fail. Also
  // refused: numbers or booleans written as strings, open given as 1, non-string additionalFields
  // values, an 18-item array record, a null record and a body that is not a list.
  for (const char* body :
       {R"({"symbol":"AAPL"})", R"([{"currencyPrecision":2.5}])", R"([{"currencyPrecision":2.0}])",
        R"([{"currencyPrecision":3000000000}])", R"([{"currencyPrecision":"2"}])", R"([{"multiplier":"100"}])",
        R"([{"open":"true"}])", R"([{"open":1}])", R"([{"additionalFields":{"a":1}}])",
        R"([{"additionalFields":{"a":null}}])", R"([[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18]])",
        R"([{"symbol":"A"},{"symbol":"B"},{"type":5}])", R"([null])"}) {
    EXPECT_TRUE(is_unhandled(decode_one("INSTRUMENTS", body), "INSTRUMENTS")) << body;
  }
}

// ---- short locates -----------------------------------------------------------------

TEST(ShortLocateDestinations, Bodies) {
  // An object gives its destinationCodes, ignoring other keys, and a missing key gives an empty
  // list. An array gives its first item, and [] gives an empty list. A null list, a non-string
  // code, a second array item or a null body is refused and reported as dropped.
  const std::pair<const char*, std::optional<std::vector<std::string>>> cases[] = {
      {R"({"destinationCodes":["LOC1","LOC2"],"x":1})", std::vector<std::string>{"LOC1", "LOC2"}},
      {R"({})", std::vector<std::string>{}},
      {R"([])", std::vector<std::string>{}},
      {R"([["A"]])", std::vector<std::string>{"A"}},
      {R"({"destinationCodes":null})", std::nullopt},
      {R"({"destinationCodes":["A",1]})", std::nullopt},
      {R"([["A"],1])", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& [body, want] : cases) {
    const WsEvent event = decode_one("SHORT_LOCATE_DESTINATIONS", body);
    if (!want) {
      EXPECT_TRUE(says_dropped(event, "SHORT_LOCATE_DESTINATIONS")) << body;
      continue;
    }
    const auto events = to_state_events(event);
    ASSERT_EQ(events.size(), 1u) << body;
    EXPECT_EQ(std::get<events::ShortLocateDestinations>(events[0]).destinations, *want) << body;
  }
}

// std::get throws on any state event that is not a ShortLocateUpdate, which fails the calling
// test.
std::vector<ShortLocateRequest> locate_updates(const WsEvent& event) {
  std::vector<ShortLocateRequest> out;
  for (const StateEvent& e : to_state_events(event)) out.push_back(std::get<events::ShortLocateUpdate>(e).request);
  return out;
}

// States match case-sensitively. LOCATE_OFFER_RECEIVED gives Quoted, LOCATE_OFFER_ACCEPTED and
// LOCATE_FILLED give Accepted, REJECTED gives Failed and EXPIRED gives Expired. PRICE_INQUIRED,
// DECLINED and locate_filled leave the default status.
TEST(ShortLocateOrders, RecordsToRequests) {
  struct Case {
    const char* record;
    ShortLocateRequest want;
  };
  // orderId becomes its integer text, sign kept. createdTime is epoch milliseconds shown to the
  // second, so 1500 gives 00:00:01Z, and a missing or negative value falls back to kDecodeNowText.
  // provider fills destination. An offer appears only when offerQuantity is above zero: offerPrice
  // is the rate, totalPrice the cost, and expiresIn is read as an epoch time, so 60000 gives
  // 00:01:00Z and 0 gives empty. By position, the array record gives id 5, createdTime 60000,
  // state EXPIRED, symbol S and requestedQuantity 10.
  const Case cases[] = {
      {R"({"orderId":42})", {.id = "42", .created_at = kDecodeNowText}},
      {R"({"orderId":-7,"createdTime":1500,"symbol":"XYZ","provider":"P1","requestedQuantity":300,"state":"PRICE_INQUIRED"})",
       {.id = "-7", .symbol = "XYZ", .destination = "P1", .created_at = "1970-01-01T00:00:01Z",
        .requested_quantity = 300}},
      {R"({"orderId":1,"createdTime":-1,"state":"LOCATE_OFFER_RECEIVED","offerQuantity":300,"offerPrice":0.02,
           "totalPrice":6,"expiresIn":60000,"fillPrice":0.5,"filledQuantity":0,"rejectReason":null,"accountId":"A",
           "accountCode":"C"})",
       {.id = "1", .created_at = kDecodeNowText,
        .offer = ShortLocateOffer{.expires_at = "1970-01-01T00:01:00Z", .quantity = 300, .rate = 0.02, .total_cost = 6},
        .status = ShortLocateStatus::Quoted}},
      {R"({"orderId":1,"offerQuantity":300,"offerPrice":0.02,"totalPrice":6,"expiresIn":0})",
       {.id = "1", .created_at = kDecodeNowText,
        .offer = ShortLocateOffer{.expires_at = "", .quantity = 300, .rate = 0.02, .total_cost = 6}}},
      {R"({"orderId":1,"offerQuantity":0,"offerPrice":0.02,"totalPrice":6})", {.id = "1", .created_at = kDecodeNowText}},
      {R"({"orderId":1,"state":"LOCATE_OFFER_ACCEPTED"})",
       {.id = "1", .created_at = kDecodeNowText, .status = ShortLocateStatus::Accepted}},
      {R"({"orderId":1,"state":"LOCATE_FILLED"})",
       {.id = "1", .created_at = kDecodeNowText, .status = ShortLocateStatus::Accepted}},
      {R"({"orderId":1,"state":"locate_filled"})", {.id = "1", .created_at = kDecodeNowText}},
      {R"({"orderId":1,"state":"REJECTED"})",
       {.id = "1", .created_at = kDecodeNowText, .status = ShortLocateStatus::Failed}},
      {R"({"orderId":1,"state":"EXPIRED"})",
       {.id = "1", .created_at = kDecodeNowText, .status = ShortLocateStatus::Expired}},
      {R"({"orderId":1,"state":"DECLINED"})", {.id = "1", .created_at = kDecodeNowText}},
      {R"([5,"acc","code",60000,"EXPIRED","S",10])",
       {.id = "5", .symbol = "S", .created_at = "1970-01-01T00:01:00Z", .requested_quantity = 10,
        .status = ShortLocateStatus::Expired}},
  };
  for (const Case& c : cases) {
    const auto requests = locate_updates(decode_one("SHORT_LOCATE_ORDER", std::string("[") + c.record + "]"));
    ASSERT_EQ(requests.size(), 1u) << c.record;
    EXPECT_EQ(requests[0], c.want) << c.record;
  }
  // Two records with the same id give two updates, in order.
  const auto twice = locate_updates(decode_one("SHORT_LOCATE_ORDER", R"([{"orderId":1},{"orderId":1,"symbol":"B"}])"));
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(twice[1].symbol, "B");
  // An empty list still decodes as ShortLocateOrders, yet gives no state events.
  EXPECT_TRUE(to_state_events(decode_one("SHORT_LOCATE_ORDER", "[]")).empty());
  EXPECT_TRUE(decode_one("SHORT_LOCATE_ORDER", "[]").is<WsEvent::ShortLocateOrders>());
}

TEST(ShortLocateOrders, RefusedBodies) {
  // One bad record refuses the message. orderId must be a JSON integer, so "42", 1.0 and a missing
  // id fail. Also refused: requestedQuantity 100.5, a null offerPrice or symbol, a numeric symbol
  // or rejectReason, an empty or 16-item array record, a bare number, an object body and null.
  for (const char* body :
       {R"({})", R"(null)", R"([{"orderId":"42"}])", R"([{}])", R"([[]])", R"([{"orderId":1},{"symbol":"A"}])",
        R"([{"orderId":1,"requestedQuantity":100.5}])", R"([{"orderId":1,"offerPrice":null}])",
        R"([{"orderId":1,"symbol":null}])", R"([{"orderId":1,"symbol":5}])", R"([{"orderId":1,"rejectReason":5}])",
        R"([{"orderId":1.0}])", R"([[1,"","",0,"","",0,0,0,0,0,0,"",0,null,1]])", R"([5])"}) {
    EXPECT_TRUE(is_unhandled(decode_one("SHORT_LOCATE_ORDER", body), "SHORT_LOCATE_ORDER")) << body;
  }
}

TEST(ShortLocateUpdates, BodiesToRequests) {
  // expiresAt text wins over expirationTime, which is read as an epoch time (60000 gives
  // 00:01:00Z). createdTime 0 gives the epoch, not the fallback. A status not spelled exactly, or
  // null, keeps the default. ["a",null,"S",5] gives id, symbol and requested quantity by position.
  struct Case {
    const char* body;
    ShortLocateRequest want;
  };
  // Worked total: 500 shares at 0.03 cost 500 × 0.03 = 15.0.
  const ShortLocateOffer offer500{.expires_at = "", .quantity = 500, .rate = 0.03, .total_cost = 15.0};
  // The id is "id" when it is a string, even an empty one, else requestId when id is null or
  // missing. Offer quantity is availableQuantity, else the requested quantity, which reads
  // requestedQuantity before quantity (10 beats 99). Rate reads ratePerShare before rate.
  // totalCost is used when given, else quantity × rate: 200 × 0.03 = 6.0, 10 × 0.04 = 0.4, and no
  // quantity gives 0.0. An offer needs a rate or availableQuantity, so totalCost with expiry alone
  // gives none.
  const Case cases[] = {
      {R"({"requestId":"r1","symbol":"XYZ","quantity":500,"status":"QUOTED","ratePerShare":0.03})",
       {.id = "r1", .symbol = "XYZ", .created_at = kDecodeNowText, .offer = offer500, .requested_quantity = 500,
        .status = ShortLocateStatus::Quoted}},
      {R"({"requestId":"r1","quantity":500,"availableQuantity":200,"ratePerShare":0.03})",
       {.id = "r1", .created_at = kDecodeNowText,
        .offer = ShortLocateOffer{.quantity = 200, .rate = 0.03, .total_cost = 6.0}, .requested_quantity = 500}},
      {R"({"requestId":"r1","quantity":500,"ratePerShare":0.03,"totalCost":7.5})",
       {.id = "r1", .created_at = kDecodeNowText,
        .offer = ShortLocateOffer{.quantity = 500, .rate = 0.03, .total_cost = 7.5}, .requested_quantity = 500}},
      {R"({"id":"a","rate":0.05,"ratePerShare":0.04,"requestedQuantity":10,"quantity":99})",
       {.id = "a", .created_at = kDecodeNowText,
        .offer = ShortLocateOffer{.quantity = 10, .rate = 0.04, .total_cost = 0.4}, .requested_quantity = 10}},
      {R"({"id":"a","rate":0.05})",
       {.id = "a", .created_at = kDecodeNowText, .offer = ShortLocateOffer{.rate = 0.05, .total_cost = 0.0}}},
      {R"({"id":"A","status":"FILLED"})", {.id = "A", .created_at = kDecodeNowText, .status = ShortLocateStatus::Accepted}},
      {R"({"id":"","requestId":"r"})", {.id = "", .created_at = kDecodeNowText}},
      {R"({"id":null,"requestId":"r2"})", {.id = "r2", .created_at = kDecodeNowText}},
      {R"({"id":"a","availableQuantity":1,"expiresAt":"whenever","expirationTime":0})",
       {.id = "a", .created_at = kDecodeNowText,
        .offer = ShortLocateOffer{.expires_at = "whenever", .quantity = 1, .total_cost = 0.0}}},
      {R"({"id":"a","availableQuantity":1,"expirationTime":60000})",
       {.id = "a", .created_at = kDecodeNowText,
        .offer = ShortLocateOffer{.expires_at = "1970-01-01T00:01:00Z", .quantity = 1, .total_cost = 0.0}}},
      {R"({"id":"a","totalCost":5,"expirationTime":60000,"expiresAt":"x"})", {.id = "a", .created_at = kDecodeNowText}},
      {R"({"id":"a","createdTime":0,"destination":"D","message":"m"})",
       {.id = "a", .destination = "D", .created_at = "1970-01-01T00:00:00Z"}},
      {R"({"id":"a","status":"Quoted"})", {.id = "a", .created_at = kDecodeNowText}},
      {R"({"id":"a","status":null})", {.id = "a", .created_at = kDecodeNowText}},
      {R"(["a",null,"S",5])", {.id = "a", .symbol = "S", .created_at = kDecodeNowText, .requested_quantity = 5}},
  };
  for (const Case& c : cases) {
    const auto requests = locate_updates(decode_one("SHORT_LOCATE_QUOTE", c.body));
    ASSERT_EQ(requests.size(), 1u) << c.body;
    EXPECT_EQ(requests[0], c.want) << c.body;
  }
}

TEST(ShortLocateUpdates, StatusWordsAndTypes) {
  // Several words share a status and matching is case-sensitive. REJECTED gives Failed but
  // REJECTED_BY_USER gives Declined, and an empty or lowercase word falls back to Pending.
  const std::pair<const char*, ShortLocateStatus> statuses[] = {
      {"PENDING", ShortLocateStatus::Pending},   {"SUBMITTED", ShortLocateStatus::Pending},
      {"PROCESSING", ShortLocateStatus::Pending}, {"QUOTED", ShortLocateStatus::Quoted},
      {"OFFER", ShortLocateStatus::Quoted},       {"AVAILABLE", ShortLocateStatus::Quoted},
      {"ACCEPTED", ShortLocateStatus::Accepted},  {"FILLED", ShortLocateStatus::Accepted},
      {"CONFIRMED", ShortLocateStatus::Accepted}, {"DECLINED", ShortLocateStatus::Declined},
      {"REJECTED_BY_USER", ShortLocateStatus::Declined}, {"EXPIRED", ShortLocateStatus::Expired},
      {"TIMEOUT", ShortLocateStatus::Expired},    {"FAILED", ShortLocateStatus::Failed},
      {"REJECTED", ShortLocateStatus::Failed},    {"ERROR", ShortLocateStatus::Failed},
      {"", ShortLocateStatus::Pending},           {"failed", ShortLocateStatus::Pending},
  };
  // The four types share one reader, so each word must give the same status under each type.
  for (const char* type : {"SHORT_LOCATE_UPDATE", "SHORT_LOCATE_QUOTE", "SHORT_LOCATE_STATUS", "SHORT_LOCATE_REQUEST"}) {
    for (const auto& [word, status] : statuses) {
      const auto requests =
          locate_updates(decode_one(type, std::string(R"({"id":"x","status":")") + word + R"("})"));
      ASSERT_EQ(requests.size(), 1u) << type << " " << word;
      EXPECT_EQ(requests[0].status, status) << type << " " << word;
    }
  }
}

TEST(ShortLocateUpdates, RefusedBodies) {
  // An object needs a string id, or a requestId when id is null, so {}, a numeric id and a lone
  // null id fail. So do [], availableQuantity 10.5, a string rate or createdTime, a numeric
  // message, a 16-item array ending in a string, null and a bare string.
  for (const char* body : {R"({})", R"([])", R"({"id":17})", R"({"id":null})", R"({"id":"a","availableQuantity":10.5})",
                           R"({"id":"a","rate":"0.1"})", R"({"id":"a","createdTime":"1"})", R"({"id":"a","message":1})",
                           R"([null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,"x"])",
                           R"(null)", R"("a")"}) {
    EXPECT_TRUE(is_unhandled(decode_one("SHORT_LOCATE_STATUS", body), "SHORT_LOCATE_STATUS")) << body;
  }
}

// ---- ladders -----------------------------------------------------------------------

TEST(LadderMessage, OnlyOrderBooksBecomeLadders) {
  // Book symbols come as {symbol, modelFilter} or [symbol, filter]. Levels come as {price, size,
  // marketMakerTOs} objects, with extra keys ignored, or as [price, size] arrays. Market makers
  // give exchangeCode and size, and a missing size reads as 0.
  const WsEvent event = decode_one("LADDER", R"([
      {"orderBookSymbol":{"symbol":"AAPL","modelFilter":"COMPOSITE_REGIONAL"},"bids":[[1,1]]},
      {"orderBookSymbol":{"symbol":"AAPL","modelFilter":"ORDER"},
       "bids":[{"price":189.5,"size":300,"marketMakerTOs":[{"exchangeCode":"NSDQ","size":100},{"exchangeCode":"ARCA"}]},
               [190,5],[189.5,7]],
       "asks":[{"price":3,"size":1,"x":"y"}]},
      {"orderBookSymbol":["MSFT","order"]},
      {"orderBookSymbol":["MSFT","ORDER "]},
      {"orderBookSymbol":["IBM","ORDER"]}])");
  const auto* ladders = event.get_if<WsEvent::Ladders>();
  ASSERT_NE(ladders, nullptr);
  // All five books are decoded, whatever their filter.
  EXPECT_EQ(ladders->books.size(), 5u);
  const auto events = to_state_events(event);
  // Only books filtered exactly "ORDER" become state events, so COMPOSITE_REGIONAL, "order" and
  // "ORDER " give none, leaving AAPL and IBM.
  ASSERT_EQ(events.size(), 2u);
  // Levels keep body order, neither sorted nor merged, so 189.5 appears twice.
  const events::Ladder want{
      .symbol = "AAPL",
      .bids = {{.price = 189.5, .size = 300, .market_makers = {{"NSDQ", 100}, {"ARCA", 0}}},
               {.price = 190.0, .size = 5},
               {.price = 189.5, .size = 7}},
      .asks = {{.price = 3.0, .size = 1}},
  };
  EXPECT_EQ(std::get<events::Ladder>(events[0]), want);
  EXPECT_EQ(std::get<events::Ladder>(events[1]), (events::Ladder{.symbol = "IBM"}));
  EXPECT_TRUE(to_state_events(decode_one("LADDER", "[]")).empty());
}

TEST(LadderMessage, RefusedBooksLoseTheMessage) {
  // Each bad book follows this good one, showing that one bad book loses the whole message.
  const std::string good = R"({"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"}})";
  // Refused: a book with no orderBookSymbol, a symbol object missing a key, a null symbol, or a
  // symbol array with three items or a null filter. Also an array book with a null side, four
  // items or object asks; a one-number level, size 300.0 or a string price; a market maker with a
  // null size, no code or three items; a null market maker list; and a bare string.
  for (const std::string book :
       {R"({"bids":[]})", R"({"orderBookSymbol":{"symbol":"A"}})", R"({"orderBookSymbol":{"modelFilter":"ORDER"}})",
        R"({"orderBookSymbol":null})", R"({"orderBookSymbol":["A","ORDER","x"]})",
        R"({"orderBookSymbol":["A",null]})", R"([["A","ORDER"],null])", R"([["A","ORDER"],[],[],[]])",
        R"([["A","ORDER"],[[2.5]]])", R"([["A","ORDER"],[[2.5,300.0]]])", R"([["A","ORDER"],[["2.5",300]]])",
        R"([["A","ORDER"],[[2.5,300,[["X",null]]]]])", R"([["A","ORDER"],[[2.5,300,[[null]]]]])",
        R"([["A","ORDER"],[[2.5,300,[{"size":1}]]]])", R"([["A","ORDER"],[[2.5,300,[["X",1,2]]]]])",
        R"([["A","ORDER"],[[2.5,300,null]]])", R"([["A","ORDER"],[],{}])", R"("book")"}) {
    const std::string body = "[" + good + "," + book + "]";
    EXPECT_TRUE(is_unhandled(decode_one("LADDER", body), "LADDER")) << body;
  }
  for (const char* body : {"{}", "null", "5"}) EXPECT_TRUE(is_unhandled(decode_one("LADDER", body), "LADDER")) << body;
}

// ---- time and sales ----------------------------------------------------------------

TEST(TimeAndSaleMessage, OneEventPerPrintInOrder) {
  // Groups come as {symbol, list} or [symbol, prints], and prints as objects or [time,
  // exchangeCode, price, size]. A null exchangeCode reads as empty, size may be fractional, and a
  // group without a list holds no prints yet is still counted.
  const WsEvent event = decode_one("TIME_AND_SALE", R"([
      {"symbol":"AAPL","list":[{"time":1,"exchangeCode":"Q","price":3,"size":0.5,"type":"REG"},
                               {"time":2,"exchangeCode":null,"price":1.5,"size":100}]},
      {"symbol":"EMPTY"},
      ["MSFT",[[3,"N",2.5,10]]]])");
  const auto* groups = event.get_if<WsEvent::TimeAndSales>();
  ASSERT_NE(groups, nullptr);
  EXPECT_EQ(groups->groups.size(), 3u);
  std::vector<events::TimeAndSale> prints;
  // Each print gives one TimeAndSale, in group order and then print order.
  for (const StateEvent& e : to_state_events(event)) prints.push_back(std::get<events::TimeAndSale>(e));
  const std::vector<events::TimeAndSale> want = {
      {.symbol = "AAPL", .exchange_code = "Q", .time = 1, .price = 3.0, .size = 0.5},
      {.symbol = "AAPL", .exchange_code = "", .time = 2, .price = 1.5, .size = 100.0},
      {.symbol = "MSFT", .exchange_code = "N", .time = 3, .price = 2.5, .size = 10.0},
  };
  EXPECT_EQ(prints, want);
}

TEST(TimeAndSaleMessage, RefusedGroupsLoseTheMessage) {
  for (const std::string group :
       {R"({"list":[]})", R"({"symbol":"A","list":null})", R"({"symbol":null})", R"(["A",[],1])",
        R"(["A",[[1,"X",2]]])", R"(["A",[[1700.0,"X",2,1]]])", R"(["A",[{"time":1,"size":1}]])",
        R"(["A",[[1,"X",2,"1"]]])", R"(["A",[[1,"X",2,1,5]]])", R"(["A",[[1,5,2,1]]])",
        R"(["A",[[1,"X",2,1,"T",6]]])", R"(["A",{}])", R"(7)"}) {
    // One bad group after a good one refuses the message. Bad groups: a missing or null symbol, a
    // null or object list, a three-item group, a three- or six-item print, time 1700.0, a string
    // size, a numeric exchange code or fifth item, an object print with only time and size, or a
    // bare number.
    const std::string body = R"([{"symbol":"OK","list":[[1,"X",2,3]]},)" + group + "]";
    EXPECT_TRUE(is_unhandled(decode_one("TIME_AND_SALE", body), "TIME_AND_SALE")) << body;
  }
}

}  // namespace
}  // namespace core::dxtrade
