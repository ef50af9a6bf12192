#include "core/ibkr/conversions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace core::ibkr {
namespace {

using twslink::OrderAction;
using twslink::OrderData;
using twslink::OrderStatusUpdate;
using twslink::SecurityType;
using twslink::TimeInForce;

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
  const std::pair<std::string, std::string> types[] = {
      {"MKT", "MARKET"}, {"LMT", "LIMIT"}, {"STP", "STOP"}, {"STP LMT", "STOP_LIMIT"},
      {"TRAIL", "TRAIL"}, {"mkt", "mkt"},   {"", ""},         {"STP  LMT", "STP  LMT"},
  };
  for (const auto& [tws, want] : types) {
    OrderData data = open_order();
    data.order.order_type = tws;
    EXPECT_EQ(order_from_tws(data, std::nullopt).type, want) << tws;
  }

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
  OrderData data = open_order(-5);
  data.order.order_type = "MKT";
  data.order.limit_price = std::nullopt;
  data.order.account = "";
  data.order_state.status = "";
  const Order order = order_from_tws(data, std::nullopt);
  EXPECT_EQ(order.orderId, "-5");
  EXPECT_EQ(order.orderChainId, "-5");
  EXPECT_EQ(order.limitPrice, std::nullopt);
  EXPECT_EQ(order.account, "");  // present, empty
  EXPECT_EQ(order.status, "");
}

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

TEST(IdText, PlainDecimal) {
  EXPECT_EQ(id_text(42), "42");
  EXPECT_EQ(id_text(-1), "-1");
  EXPECT_EQ(id_text(0), "0");
  EXPECT_EQ(id_text(std::numeric_limits<std::int32_t>::min()), "-2147483648");
  EXPECT_EQ(id_text(std::numeric_limits<std::int32_t>::max()), "2147483647");
}

}  // namespace
}  // namespace core::ibkr
