/*
 * Checks the pure conversions from what TWS sends into the core's own records: open orders and
 * status updates into table rows, error messages into order notices, status words, managed account
 * ids, security type codes and numeric ids. Two builders, open_order and status_update, give one
 * limit order and updates for the same order 7, and each test changes only the field it is about.
 * The loops run tables of input and expected output, and their failure messages name the input
 * that failed.
 */
#include "core/ibkr/conversions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace core::ibkr {
namespace {

using twslink::OrderAction;
using twslink::OrderData;
using twslink::OrderStatusUpdate;
using twslink::SecurityType;
using twslink::TimeInForce;

// A 100-share AAPL limit buy at 189.5, GTC, on account DU123, status PreSubmitted; the id goes
// into both order.order_id and data.order_id, so the row's order id and chain id agree. The aux
// price of 180 is set so the tests can show that it is not carried.
OrderData open_order(std::int32_t id = 7) {
  OrderData data;
  data.contract = twslink::default_contract();
  data.contract.symbol = "AAPL";
  data.order = twslink::default_tws_order();
  data.order.order_id = id;
  data.order.action = OrderAction::Buy;
  data.order.total_quantity = 100;
  data.order.order_type = "LMT";
  data.order.limit_price = 189.5;
  data.order.aux_price = 180.0;
  data.order.time_in_force = TimeInForce::Gtc;
  data.order.account = "DU123";
  data.order_state.status = "PreSubmitted";
  data.order_id = id;
  return data;
}

OrderStatusUpdate status_update(std::string status, double filled, double remaining, double average) {
  OrderStatusUpdate update;
  update.order_id = 7;
  update.status = std::move(status);
  update.filled = filled;
  update.remaining = remaining;
  update.average_fill_price = average;
  update.last_fill_price = 1.25;
  return update;
}

// With no update, PreSubmitted gives PENDING, LMT gives LIMIT, and GTC fills both tif and
// timeInForce.
TEST(OrderFromTws, OpenOrderAloneFillsEveryFieldOfTheTable) {
  Order want;
  want.account = "DU123";
  want.orderId = "7";
  want.type = "LIMIT";
  want.instrument = "AAPL";
  want.status = "PENDING";
  want.side = "BUY";
  want.tif = "GTC";
  want.orderChainId = "7";
  want.quantity = 100;
  want.limitPrice = 189.5;
  want.timeInForce = "GTC";
  // Everything else absent: no quantities without an update, the stop price not carried.
  EXPECT_EQ(order_from_tws(open_order(), std::nullopt), want);
}

// The open order says Submitted while the update says Filled, and the row takes FILLED, so the
// update's status wins.
TEST(OrderFromTws, StatusUpdateWinsAndBringsItsQuantities) {
  OrderData data = open_order();
  data.order_state.status = "Submitted";
  const Order filled = order_from_tws(data, status_update("Filled", 100, 0, 189.42));
  EXPECT_EQ(filled.status, "FILLED");
  EXPECT_EQ(filled.filledQuantity, 100.0);
  EXPECT_EQ(filled.remainingQuantity, 0.0);
  EXPECT_EQ(filled.averagePrice, 189.42);

  // The average fill price only above 0.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Zero, negative and NaN averages all give no price, and 1e-9 is kept below, so the rule is
  // strictly above 0 (NaN fails that comparison), not a threshold.
  for (double average : {0.0, -1.0, nan}) {
    const Order order = order_from_tws(data, status_update("Submitted", 0, 100, average));
    EXPECT_EQ(order.averagePrice, std::nullopt) << average;
    EXPECT_EQ(order.filledQuantity, 0.0);
    EXPECT_EQ(order.remainingQuantity, 100.0);
    EXPECT_EQ(order.status, "WORKING");
  }
  const Order tiny = order_from_tws(data, status_update("Submitted", 1, 99, 1e-9));
  EXPECT_EQ(tiny.averagePrice, 1e-9);
}

TEST(OrderFromTws, OrderTypesActionsAndTimesInForce) {
  // Only the exact TWS codes are renamed; lower case, empty and double-spaced codes pass through
  // unchanged.
  const std::pair<std::string, std::string> types[] = {
      {"MKT", "MARKET"}, {"LMT", "LIMIT"}, {"STP", "STOP"}, {"STP LMT", "STOP_LIMIT"},
      {"TRAIL", "TRAIL"}, {"mkt", "mkt"},   {"", ""},         {"STP  LMT", "STP  LMT"},
  };
  for (const auto& [tws, want] : types) {
    OrderData data = open_order();
    data.order.order_type = tws;
    EXPECT_EQ(order_from_tws(data, std::nullopt).type, want) << tws;
  }

  // Every kind of sell, short or long, becomes plain SELL.
  const std::pair<OrderAction, std::string> actions[] = {
      {OrderAction::Buy, "BUY"},
      {OrderAction::Sell, "SELL"},
      {OrderAction::SellShort, "SELL"},
      {OrderAction::SellLong, "SELL"},
  };
  for (const auto& [action, want] : actions) {
    OrderData data = open_order();
    data.order.action = action;
    EXPECT_EQ(order_from_tws(data, std::nullopt).side, want) << static_cast<int>(action);
  }

  // Only GTC, IOC and GTD keep their names; every other time in force becomes DAY, in both fields.
  const std::pair<TimeInForce, std::string> tifs[] = {
      {TimeInForce::Gtc, "GTC"}, {TimeInForce::Ioc, "IOC"}, {TimeInForce::Gtd, "GTD"}, {TimeInForce::Day, "DAY"},
      {TimeInForce::Opg, "DAY"}, {TimeInForce::Fok, "DAY"}, {TimeInForce::Dtc, "DAY"}, {TimeInForce::Auc, "DAY"},
  };
  for (const auto& [tif, want] : tifs) {
    OrderData data = open_order();
    data.order.time_in_force = tif;
    const Order order = order_from_tws(data, std::nullopt);
    EXPECT_EQ(order.tif, want) << static_cast<int>(tif);
    EXPECT_EQ(order.timeInForce, want) << static_cast<int>(tif);
  }
}

TEST(OrderFromTws, IdsMarketOrdersAndEmptyTexts) {
  // A negative id is written with its sign, and a market order with no limit price has no
  // limitPrice.
  OrderData data = open_order(-5);
  data.order.order_type = "MKT";
  data.order.limit_price = std::nullopt;
  data.order.account = "";
  data.order_state.status = "";
  const Order order = order_from_tws(data, std::nullopt);
  EXPECT_EQ(order.orderId, "-5");
  EXPECT_EQ(order.orderChainId, "-5");
  EXPECT_EQ(order.limitPrice, std::nullopt);
  // An empty account stays a present empty string rather than becoming absent; an empty status
  // maps to an empty status.
  EXPECT_EQ(order.account, "");  // present, empty
  EXPECT_EQ(order.status, "");
}

// The reason is an optional third argument, and it reaches the row only when the status in force
// (the update's if one came, else the open order's) is exactly "Inactive"; without the argument
// there is never a reason.
TEST(OrderFromTws, OnlyARejectedOrderCarriesTheReason) {
  const std::optional<std::string> reason = "Insufficient buying power";
  struct Case {
    std::string open_status;
    std::optional<std::string> update;  // the status update's word, if one came
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"Inactive", std::nullopt, reason},
      {"Submitted", "Inactive", reason},  // the update's status wins
      {"Inactive", "Submitted", std::nullopt},
      {"Submitted", std::nullopt, std::nullopt},
      {"PreSubmitted", "Filled", std::nullopt},
      {"Submitted", "Cancelled", std::nullopt},
      {"inactive", std::nullopt, std::nullopt},  // "INACTIVE", not REJECTED
  };
  for (const auto& c : cases) {
    OrderData data = open_order();
    data.order_state.status = c.open_status;
    std::optional<OrderStatusUpdate> update;
    // The update's quantities do not matter here, only its status word.
    if (c.update) update = status_update(*c.update, 0, 100, 0);
    EXPECT_EQ(order_from_tws(data, update, reason).rejectReason, c.want) << c.open_status << " " << c.update.value_or("-");
    EXPECT_EQ(order_from_tws(data, update).rejectReason, std::nullopt);
  }
}

// Fields are a decoded message with field 0 as the message id. An error ("4") gives the order id,
// code and text, and a version field comes before them below server version 194. The prefix "Order
// rejected - reason:" is cut and the rest trimmed, and if nothing is left the whole trimmed text
// is kept. A missing text gives "Unknown error". Warnings 2100 to 2169 inclusive, id -1, a
// non-numeric id, too few fields and a message that is not an error give no notice, while ids 0
// and 9001 still give one.
TEST(OrderNoticeOf, TheReasonTwsGivesInAnErrorForAnOrder) {
  struct Case {
    std::vector<std::string> fields;
    std::int32_t server_version;
    std::optional<OrderNotice> want;
  };
  const Case cases[] = {
      {{"4", "2", "5", "201", "Order rejected - reason:Insufficient buying power", ""}, 176,
       OrderNotice{5, "Insufficient buying power"}},
      // From server version 194 no version field, and the error time after the text.
      {{"4", "5", "201", "Order rejected - reason:No trading permissions", "", "1700000000000"}, 194,
       OrderNotice{5, "No trading permissions"}},
      {{"4", "2", "5", "201", "Order rejected - reason:  Price too far  ", ""}, 176, OrderNotice{5, "Price too far"}},
      {{"4", "2", "5", "201", "Order rejected - reason:", ""}, 176, OrderNotice{5, "Order rejected - reason:"}},
      {{"4", "2", "5", "201", " Order rejected - reason:  ", ""}, 176, OrderNotice{5, "Order rejected - reason:"}},
      {{"4", "2", "0", "200", "No security definition has been found for the request", ""}, 176,
       OrderNotice{0, "No security definition has been found for the request"}},
      {{"4", "2", "9001", "162", "Historical market data Service error message", ""}, 176,
       OrderNotice{9001, "Historical market data Service error message"}},
      {{"4", "2", "5", "201"}, 176, OrderNotice{5, "Unknown error"}},
      // TWS's warnings name the order too, and reject nothing: 2100 to 2169, limits included.
      {{"4", "2", "5", "2099", "Order held", ""}, 176, OrderNotice{5, "Order held"}},
      {{"4", "2", "5", "2100", "Warning", ""}, 176, std::nullopt},
      {{"4", "2", "5", "2109", "Order Event Warning: Attribute 'Outside Regular Trading Hours' is ignored", ""}, 176,
       std::nullopt},
      {{"4", "2", "5", "2169", "Warning", ""}, 176, std::nullopt},
      {{"4", "2", "5", "2170", "Order held", ""}, 176, OrderNotice{5, "Order held"}},
      {{"4", "2", "-1", "1100", "Connectivity between IB and Trader Workstation has been lost.", ""}, 176,
       std::nullopt},
      {{"4", "2", "x", "201", "Order rejected - reason:X", ""}, 176, std::nullopt},
      {{"4", "2"}, 176, std::nullopt},
      {{"3", "5", "Inactive", "0", "100", "0", "1", "0", "0", "7", "", "0"}, 176, std::nullopt},
  };
  for (const auto& c : cases) {
    twslink::ResponseMessage message;
    message.fields = c.fields;
    message.server_version = c.server_version;
    // debug_string names the failing message, since the cases share one line of code.
    EXPECT_EQ(order_notice(message), c.want) << message.debug_string();
  }
}

// The exact table rows are matched case-sensitively, and anything else is upper-cased; "straße"
// becoming "STRASSE" shows that the upper-casing may lengthen the text.
TEST(MapTwsStatus, EveryRowThenUpperCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"ApiPending", "PENDING"},
      {"PendingSubmit", "PENDING"},
      {"PreSubmitted", "PENDING"},
      {"Submitted", "WORKING"},
      {"Filled", "FILLED"},
      {"Cancelled", "CANCELLED"},
      {"ApiCancelled", "CANCELLED"},
      {"Inactive", "REJECTED"},
      {"PendingCancel", "PENDINGCANCEL"},
      {"filled", "FILLED"},        // not the table row: upper-cased
      {"submitted", "SUBMITTED"},  // compared case-sensitively
      {"Submitted ", "SUBMITTED "},
      {"", ""},
      {"straße", "STRASSE"},
  };
  for (const auto& [tws, want] : cases) EXPECT_EQ(map_tws_status(tws), want) << tws;
}

// An account is paper only when its id begins with exactly "DU": no lower case, no trimming, and
// "DU" alone counts. Both id fields are the given text, the currency is USD, and the cash and
// asset types are absent.
TEST(AccountFromManagedId, PaperByPrefix) {
  const std::pair<std::string, bool> cases[] = {
      {"DU123", true}, {"DU", true},   {"du123", false}, {"Du123", false},
      {"U123", false}, {"D", false},   {"", false},      {" DU1", false},
  };
  for (const auto& [id, paper] : cases) {
    const Account account = account_from_managed_id(id);
    EXPECT_EQ(account, (Account{.id = id,
                                .accountCode = id,
                                .cashType = std::nullopt,
                                .tradeAssetTypes = std::nullopt,
                                .currency = "USD",
                                .paperMoney = paper}))
        << id;
  }
}

TEST(SecurityTypeText, EveryKindAndQuotedOthers) {
  const std::pair<std::string, std::string> cases[] = {
      {"STK", "Stock"},
      {"OPT", "Option"},
      {"FUT", "Future"},
      {"IND", "Index"},
      {"FOP", "FuturesOption"},
      {"CASH", "ForexPair"},
      {"BAG", "Spread"},
      {"WAR", "Warrant"},
      {"BOND", "Bond"},
      {"CMDTY", "Commodity"},
      {"NEWS", "News"},
      {"FUND", "MutualFund"},
      {"CRYPTO", "Crypto"},
      {"CFD", "CFD"},
      {"stk", R"(Other("stk"))"},
      {"", R"(Other(""))"},
      {"IOPT", R"(Other("IOPT"))"},
      {"a\"b", R"(Other("a\"b"))"},
      {"a\\b", R"(Other("a\\b"))"},
      {"x\ny\tz\r", R"(Other("x\ny\tz\r"))"},
      {std::string("n\0l", 3), R"(Other("n\0l"))"},
      {"\x1b[", R"(Other("\u{1b}["))"},
      {"\xc2\x85", R"(Other("\u{85}"))"},  // a C1 control written as UTF-8
      {"é", R"(Other("é"))"},
  };
  for (const auto& [code, want] : cases)
    EXPECT_EQ(security_type_text(twslink::security_type_from_code(code)), want) << code;
}

// Plain decimal over the whole int32 range, including its minimum, which has no positive
// counterpart in the type.
TEST(IdText, PlainDecimal) {
  EXPECT_EQ(id_text(42), "42");
  EXPECT_EQ(id_text(-1), "-1");
  EXPECT_EQ(id_text(0), "0");
  EXPECT_EQ(id_text(std::numeric_limits<std::int32_t>::min()), "-2147483648");
  EXPECT_EQ(id_text(std::numeric_limits<std::int32_t>::max()), "2147483647");
}

}  // namespace
}  // namespace core::ibkr
