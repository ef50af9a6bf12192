// PlaceOrder frames, written out field by field, and the server-version checks.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "twslink/contracts/contract.h"
#include "twslink/orders/order.h"
#include "twslink/orders/place_order.h"

namespace twslink {
namespace {

using Fields = std::vector<std::string>;

// Stock contract that every frame below starts from. The frames expect it to encode with security
// type STK, exchange SMART and currency USD, so a change in the builder's defaults shifts every
// expected frame in this file.
Contract aapl() { return ContractBuilder::stock("AAPL").build(); }

// Baseline order for the limit frames and for every case that changes one field. All other fields
// keep the values from default_tws_order, and those values are the many empty and "0" fields in
// the frames.
TwsOrder limit_order() {
  TwsOrder o = default_tws_order();
  o.action = OrderAction::Buy;
  o.total_quantity = 100;
  o.order_type = "LMT";
  o.limit_price = 150.25;
  o.time_in_force = TimeInForce::Day;
  o.account = "DU123";
  return o;
}

// The fractional quantity 12.7 is what makes the market frames differ by version: below 101 it is
// written as the truncated "12", from 101 as "12.7". No limit price is set, and the frames show
// that field empty.
TwsOrder market_order() {
  TwsOrder o = default_tws_order();
  o.action = OrderAction::Sell;
  o.total_quantity = 12.7;
  o.order_type = "MKT";
  o.time_in_force = TimeInForce::Gtc;
  o.account = "DU123";
  return o;
}

// Encodes with order id 7, which appears in every frame right after the leading "3" and, below
// 145, the field that follows it. On an encoding error it records a non-fatal failure with the
// error text and returns an empty list. The caller's comparison then fails as well, and a loop
// over versions goes on to the next row.
Fields encode(const Contract& c, const TwsOrder& o, int version) {
  auto m = encode_place_order(7, c, o, version);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().text());
  return m ? m->fields() : Fields{};
}

// One expected frame: the server version to encode at and the exact field list the encoder must
// produce there.
struct FrameCase {
  int version;
  Fields frame;
};

// Limit-order frames at each version where the layout changes. The field after "3" reads "27"
// below 44 and "45" from 44 to 144, and is gone from 145, so the order id moves from index 2 to
// index 1. From 100 a "0" follows the order id and three empty fields follow the contract. Later
// versions mostly append fields at the end, but 144 also adds one empty field in the middle block
// and 177 removes it again. 187 appends four fields ending in "2147483647", 189 appends "0", and
// 199 rewrites those last fields.
const std::vector<FrameCase> kLimitFrames = {
    {34, {"3", "27", "7",
          "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "",
          "BUY", "100", "LMT", "150.25", "",
          "DAY", "", "DU123", "",
          "0", "", "1", "0", "0", "0", "0", "0", "0", "0",
          "",
          "0", "", "", "", "", "",
          "",
          "0", "",
          "0", "", "", "0", "", "",
          "0", "0", "",
          "",
          "", "", "", "", "", "0", "",
          "", "", "",
          "0", "", ""}},
    {43, {"3", "27", "7",
          "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "",
          "BUY", "100", "LMT", "150.25", "",
          "DAY", "", "DU123", "",
          "0", "", "1", "0", "0", "0", "0", "0", "0", "0",
          "",
          "0", "", "", "", "", "",
          "",
          "0", "",
          "0", "", "", "0", "", "",
          "0", "0", "",
          "",
          "", "", "", "", "", "0", "",
          "", "", "",
          "0", "", "",
          "", "",
          "",
          "", "",
          "0",
          "",
          "0"}},
    {44, {"3", "45", "7",
          "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "",
          "BUY", "100", "LMT", "150.25", "",
          "DAY", "", "DU123", "",
          "0", "", "1", "0", "0", "0", "0", "0", "0", "0",
          "",
          "0", "", "", "", "", "",
          "",
          "0", "",
          "0", "", "", "0", "", "",
          "0", "0", "",
          "",
          "", "", "", "", "", "0", "",
          "", "", "",
          "0", "", "",
          "", "",
          "",
          "", "",
          "0",
          "0",
          "",
          "0"}},
    {100, {"3", "45", "7", "0",
           "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "",
           "",
           "", "",
           "BUY", "100", "LMT", "150.25", "",
           "DAY", "", "DU123", "",
           "0", "", "1", "0", "0", "0", "0", "0", "0", "0",
           "",
           "0", "", "", "", "", "",
           "",
           "0", "", "-1",
           "0", "", "", "0", "", "",
           "0", "0", "",
           "",
           "", "", "", "", "", "0", "",
           "", "", "",
           "0", "", "",
           "",
           "", "",
           "",
           "", "", "",
           "",
           "0",
           "", "",
           "0",
           "0",
           "",
           "",
           "0",
           "",
           "0",
           "0", "0"}},
    {101, {"3", "45", "7", "0",
           "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "",
           "",
           "", "",
           "BUY", "100", "LMT", "150.25", "",
           "DAY", "", "DU123", "",
           "0", "", "1", "0", "0", "0", "0", "0", "0", "0",
           "",
           "0", "", "", "", "", "",
           "",
           "0", "", "-1",
           "0", "", "", "0", "", "",
           "0", "0", "",
           "",
           "", "", "", "", "", "0", "",
           "", "", "",
           "0", "", "",
           "",
           "", "",
           "",
           "", "", "",
           "",
           "0",
           "", "",
           "0",
           "0",
           "",
           "",
           "0",
           "",
           "0",
           "0", "0"}},
    {144, {"3", "45", "7", "0",
           "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "",
           "",
           "", "",
           "BUY", "100", "LMT", "150.25", "",
           "DAY", "", "DU123", "",
           "0", "", "1", "0", "0", "0", "0", "0", "0", "0",
           "",
           "0", "", "", "", "", "",
           "", "",
           "0", "", "-1",
           "0", "", "", "0", "", "",
           "0", "0", "",
           "",
           "", "", "", "", "", "0", "",
           "", "", "",
           "0", "", "",
           "",
           "", "",
           "",
           "", "", "",
           "",
           "0",
           "", "",
           "0",
           "0",
           "",
           "",
           "0",
           "",
           "0",
           "0", "0",
           "0",
           "", "", "", "", "", "", "0",
           "",
           "", "",
           "",
           "", "", "", "",
           "0"}},
    {145, {"3", "7", "0",
           "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "",
           "",
           "", "",
           "BUY", "100", "LMT", "150.25", "",
           "DAY", "", "DU123", "",
           "0", "", "1", "0", "0", "0", "0", "0", "0", "0",
           "",
           "0", "", "", "", "", "",
           "", "",
           "0", "", "-1",
           "0", "", "", "0", "", "",
           "0", "0", "",
           "",
           "", "", "", "", "", "0", "",
           "", "", "",
           "0", "", "",
           "",
           "", "",
           "",
           "", "", "",
           "",
           "0",
           "", "",
           "0",
           "0",
           "",
           "",
           "0",
           "",
           "0",
           "0", "0",
           "0",
           "", "", "", "", "", "", "0",
           "",
           "", "",
           "",
           "", "", "", "",
           "0", "0"}},
    {176, {"3", "7", "0",
           "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "",
           "",
           "", "",
           "BUY", "100", "LMT", "150.25", "",
           "DAY", "", "DU123", "",
           "0", "", "1", "0", "0", "0", "0", "0", "0", "0",
           "",
           "0", "", "", "", "", "",
           "", "",
           "0", "", "-1",
           "0", "", "", "0", "", "",
           "0", "0", "",
           "",
           "", "", "", "", "", "0", "",
           "", "", "",
           "0", "", "",
           "",
           "", "",
           "",
           "", "", "",
           "",
           "0",
           "", "",
           "0",
           "0",
           "",
           "",
           "0",
           "",
           "0",
           "0", "0",
           "0",
           "", "", "", "", "", "", "0",
           "",
           "", "",
           "",
           "", "", "", "",
           "0", "0", "0", "0",
           "", "", "0", "", ""}},
    {177, {"3", "7", "0",
           "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "",
           "",
           "", "",
           "BUY", "100", "LMT", "150.25", "",
           "DAY", "", "DU123", "",
           "0", "", "1", "0", "0", "0", "0", "0", "0", "0",
           "",
           "0", "", "", "", "", "",
           "",
           "0", "", "-1",
           "0", "", "", "0", "", "",
           "0", "0", "",
           "",
           "", "", "", "", "", "0", "",
           "", "", "",
           "0", "", "",
           "",
           "", "",
           "",
           "", "", "",
           "",
           "0",
           "", "",
           "0",
           "0",
           "",
           "",
           "0",
           "",
           "0",
           "0", "0",
           "0",
           "", "", "", "", "", "", "0",
           "",
           "", "",
           "",
           "", "", "", "",
           "0", "0", "0", "0",
           "", "", "0", "", ""}},
    {187, {"3", "7", "0",
           "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "",
           "",
           "", "",
           "BUY", "100", "LMT", "150.25", "",
           "DAY", "", "DU123", "",
           "0", "", "1", "0", "0", "0", "0", "0", "0", "0",
           "",
           "0", "", "", "", "", "",
           "",
           "0", "", "-1",
           "0", "", "", "0", "", "",
           "0", "0", "",
           "",
           "", "", "", "", "", "0", "",
           "", "", "",
           "0", "", "",
           "",
           "", "",
           "",
           "", "", "",
           "",
           "0",
           "", "",
           "0",
           "0",
           "",
           "",
           "0",
           "",
           "0",
           "0", "0",
           "0",
           "", "", "", "", "", "", "0",
           "",
           "", "",
           "",
           "", "", "", "",
           "0", "0", "0", "0",
           "", "", "0", "", "",
           "", "0",
           "", "2147483647"}},
    {189, {"3", "7", "0",
           "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "",
           "",
           "", "",
           "BUY", "100", "LMT", "150.25", "",
           "DAY", "", "DU123", "",
           "0", "", "1", "0", "0", "0", "0", "0", "0", "0",
           "",
           "0", "", "", "", "", "",
           "",
           "0", "", "-1",
           "0", "", "", "0", "", "",
           "0", "0", "",
           "",
           "", "", "", "", "", "0", "",
           "", "", "",
           "0", "", "",
           "",
           "", "",
           "",
           "", "", "",
           "",
           "0",
           "", "",
           "0",
           "0",
           "",
           "",
           "0",
           "",
           "0",
           "0", "0",
           "0",
           "", "", "", "", "", "", "0",
           "",
           "", "",
           "",
           "", "", "", "",
           "0", "0", "0", "0",
           "", "", "0", "", "",
           "", "0",
           "", "2147483647",
           "0"}},
    {199, {"3", "7", "0",
           "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "",
           "",
           "", "",
           "BUY", "100", "LMT", "150.25", "",
           "DAY", "", "DU123", "",
           "0", "", "1", "0", "0", "0", "0", "0", "0", "0",
           "",
           "0", "", "", "", "", "",
           "",
           "0", "", "-1",
           "0", "", "", "0", "", "",
           "0", "0", "",
           "",
           "", "", "", "", "", "0", "",
           "", "", "",
           "0", "", "",
           "",
           "", "",
           "",
           "", "", "",
           "",
           "0",
           "", "",
           "0",
           "0",
           "",
           "",
           "0",
           "",
           "0",
           "0", "0",
           "0",
           "", "", "", "", "", "", "0",
           "",
           "", "",
           "",
           "", "", "", "",
           "0", "0", "0", "0",
           "", "", "0", "", "",
           "", "0",
           "0", "", "0"}},
};

// Same versions and layout as the limit frames, for a sell, market, good-till-cancelled order.
// Only the action, quantity, order type, empty limit price and time-in-force fields differ, which
// isolates how those values are written at each version.
const std::vector<FrameCase> kMarketFrames = {
    {34, {"3", "27", "7",
          "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "",
          "SELL", "12", "MKT", "", "",
          "GTC", "", "DU123", "",
          "0", "", "1", "0", "0", "0", "0", "0", "0", "0",
          "",
          "0", "", "", "", "", "",
          "",
          "0", "",
          "0", "", "", "0", "", "",
          "0", "0", "",
          "",
          "", "", "", "", "", "0", "",
          "", "", "",
          "0", "", ""}},
    {43, {"3", "27", "7",
          "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "",
          "SELL", "12", "MKT", "", "",
          "GTC", "", "DU123", "",
          "0", "", "1", "0", "0", "0", "0", "0", "0", "0",
          "",
          "0", "", "", "", "", "",
          "",
          "0", "",
          "0", "", "", "0", "", "",
          "0", "0", "",
          "",
          "", "", "", "", "", "0", "",
          "", "", "",
          "0", "", "",
          "", "",
          "",
          "", "",
          "0",
          "",
          "0"}},
    {44, {"3", "45", "7",
          "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "",
          "SELL", "12", "MKT", "", "",
          "GTC", "", "DU123", "",
          "0", "", "1", "0", "0", "0", "0", "0", "0", "0",
          "",
          "0", "", "", "", "", "",
          "",
          "0", "",
          "0", "", "", "0", "", "",
          "0", "0", "",
          "",
          "", "", "", "", "", "0", "",
          "", "", "",
          "0", "", "",
          "", "",
          "",
          "", "",
          "0",
          "0",
          "",
          "0"}},
    {100, {"3", "45", "7", "0",
           "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "",
           "",
           "", "",
           "SELL", "12", "MKT", "", "",
           "GTC", "", "DU123", "",
           "0", "", "1", "0", "0", "0", "0", "0", "0", "0",
           "",
           "0", "", "", "", "", "",
           "",
           "0", "", "-1",
           "0", "", "", "0", "", "",
           "0", "0", "",
           "",
           "", "", "", "", "", "0", "",
           "", "", "",
           "0", "", "",
           "",
           "", "",
           "",
           "", "", "",
           "",
           "0",
           "", "",
           "0",
           "0",
           "",
           "",
           "0",
           "",
           "0",
           "0", "0"}},
    {101, {"3", "45", "7", "0",
           "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "",
           "",
           "", "",
           "SELL", "12.7", "MKT", "", "",
           "GTC", "", "DU123", "",
           "0", "", "1", "0", "0", "0", "0", "0", "0", "0",
           "",
           "0", "", "", "", "", "",
           "",
           "0", "", "-1",
           "0", "", "", "0", "", "",
           "0", "0", "",
           "",
           "", "", "", "", "", "0", "",
           "", "", "",
           "0", "", "",
           "",
           "", "",
           "",
           "", "", "",
           "",
           "0",
           "", "",
           "0",
           "0",
           "",
           "",
           "0",
           "",
           "0",
           "0", "0"}},
    {144, {"3", "45", "7", "0",
           "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "",
           "",
           "", "",
           "SELL", "12.7", "MKT", "", "",
           "GTC", "", "DU123", "",
           "0", "", "1", "0", "0", "0", "0", "0", "0", "0",
           "",
           "0", "", "", "", "", "",
           "", "",
           "0", "", "-1",
           "0", "", "", "0", "", "",
           "0", "0", "",
           "",
           "", "", "", "", "", "0", "",
           "", "", "",
           "0", "", "",
           "",
           "", "",
           "",
           "", "", "",
           "",
           "0",
           "", "",
           "0",
           "0",
           "",
           "",
           "0",
           "",
           "0",
           "0", "0",
           "0",
           "", "", "", "", "", "", "0",
           "",
           "", "",
           "",
           "", "", "", "",
           "0"}},
    {145, {"3", "7", "0",
           "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "",
           "",
           "", "",
           "SELL", "12.7", "MKT", "", "",
           "GTC", "", "DU123", "",
           "0", "", "1", "0", "0", "0", "0", "0", "0", "0",
           "",
           "0", "", "", "", "", "",
           "", "",
           "0", "", "-1",
           "0", "", "", "0", "", "",
           "0", "0", "",
           "",
           "", "", "", "", "", "0", "",
           "", "", "",
           "0", "", "",
           "",
           "", "",
           "",
           "", "", "",
           "",
           "0",
           "", "",
           "0",
           "0",
           "",
           "",
           "0",
           "",
           "0",
           "0", "0",
           "0",
           "", "", "", "", "", "", "0",
           "",
           "", "",
           "",
           "", "", "", "",
           "0", "0"}},
    {176, {"3", "7", "0",
           "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "",
           "",
           "", "",
           "SELL", "12.7", "MKT", "", "",
           "GTC", "", "DU123", "",
           "0", "", "1", "0", "0", "0", "0", "0", "0", "0",
           "",
           "0", "", "", "", "", "",
           "", "",
           "0", "", "-1",
           "0", "", "", "0", "", "",
           "0", "0", "",
           "",
           "", "", "", "", "", "0", "",
           "", "", "",
           "0", "", "",
           "",
           "", "",
           "",
           "", "", "",
           "",
           "0",
           "", "",
           "0",
           "0",
           "",
           "",
           "0",
           "",
           "0",
           "0", "0",
           "0",
           "", "", "", "", "", "", "0",
           "",
           "", "",
           "",
           "", "", "", "",
           "0", "0", "0", "0",
           "", "", "0", "", ""}},
    {177, {"3", "7", "0",
           "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "",
           "",
           "", "",
           "SELL", "12.7", "MKT", "", "",
           "GTC", "", "DU123", "",
           "0", "", "1", "0", "0", "0", "0", "0", "0", "0",
           "",
           "0", "", "", "", "", "",
           "",
           "0", "", "-1",
           "0", "", "", "0", "", "",
           "0", "0", "",
           "",
           "", "", "", "", "", "0", "",
           "", "", "",
           "0", "", "",
           "",
           "", "",
           "",
           "", "", "",
           "",
           "0",
           "", "",
           "0",
           "0",
           "",
           "",
           "0",
           "",
           "0",
           "0", "0",
           "0",
           "", "", "", "", "", "", "0",
           "",
           "", "",
           "",
           "", "", "", "",
           "0", "0", "0", "0",
           "", "", "0", "", ""}},
    {187, {"3", "7", "0",
           "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "",
           "",
           "", "",
           "SELL", "12.7", "MKT", "", "",
           "GTC", "", "DU123", "",
           "0", "", "1", "0", "0", "0", "0", "0", "0", "0",
           "",
           "0", "", "", "", "", "",
           "",
           "0", "", "-1",
           "0", "", "", "0", "", "",
           "0", "0", "",
           "",
           "", "", "", "", "", "0", "",
           "", "", "",
           "0", "", "",
           "",
           "", "",
           "",
           "", "", "",
           "",
           "0",
           "", "",
           "0",
           "0",
           "",
           "",
           "0",
           "",
           "0",
           "0", "0",
           "0",
           "", "", "", "", "", "", "0",
           "",
           "", "",
           "",
           "", "", "", "",
           "0", "0", "0", "0",
           "", "", "0", "", "",
           "", "0",
           "", "2147483647"}},
    {189, {"3", "7", "0",
           "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "",
           "",
           "", "",
           "SELL", "12.7", "MKT", "", "",
           "GTC", "", "DU123", "",
           "0", "", "1", "0", "0", "0", "0", "0", "0", "0",
           "",
           "0", "", "", "", "", "",
           "",
           "0", "", "-1",
           "0", "", "", "0", "", "",
           "0", "0", "",
           "",
           "", "", "", "", "", "0", "",
           "", "", "",
           "0", "", "",
           "",
           "", "",
           "",
           "", "", "",
           "",
           "0",
           "", "",
           "0",
           "0",
           "",
           "",
           "0",
           "",
           "0",
           "0", "0",
           "0",
           "", "", "", "", "", "", "0",
           "",
           "", "",
           "",
           "", "", "", "",
           "0", "0", "0", "0",
           "", "", "0", "", "",
           "", "0",
           "", "2147483647",
           "0"}},
    {199, {"3", "7", "0",
           "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "",
           "",
           "", "",
           "SELL", "12.7", "MKT", "", "",
           "GTC", "", "DU123", "",
           "0", "", "1", "0", "0", "0", "0", "0", "0", "0",
           "",
           "0", "", "", "", "", "",
           "",
           "0", "", "-1",
           "0", "", "", "0", "", "",
           "0", "0", "",
           "",
           "", "", "", "", "", "0", "",
           "", "", "",
           "0", "", "",
           "",
           "", "",
           "",
           "", "", "",
           "",
           "0",
           "", "",
           "0",
           "0",
           "",
           "",
           "0",
           "",
           "0",
           "0", "0",
           "0",
           "", "", "", "", "", "", "0",
           "",
           "", "",
           "",
           "", "", "", "",
           "0", "0", "0", "0",
           "", "", "0", "", "",
           "", "0",
           "0", "", "0"}},
};

// Each row is encoded from freshly built inputs. The streamed version names the row that failed,
// since EXPECT_EQ alone would only show two long vectors.
TEST(PlaceOrderFrames, DefaultLimitOrderAtEachServerVersion) {
  for (const auto& [version, frame] : kLimitFrames) {
    EXPECT_EQ(encode(aapl(), limit_order(), version), frame) << "server version " << version;
  }
}

TEST(PlaceOrderFrames, MarketOrderAtEachServerVersion) {
  for (const auto& [version, frame] : kMarketFrames) {
    EXPECT_EQ(encode(aapl(), market_order(), version), frame) << "server version " << version;
  }
}

// The frame of the default limit order at 176, in groups, so that each case below can
// swap the one group it switches on.
struct Groups {
  // Same for every case except where a case swaps the security type at index 4 or the exchange at
  // index 9. It holds the leading "3", the order id and the "0" after it, and the three empty
  // fields that follow the contract at 176.
  Fields contract = {"3", "7", "0", "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "", "", "", ""};
  // Order block. The cases show which index holds what: 2 is the order type, 8 and 9 carry
  // open_close and origin, 15 the display size and 16 the trigger method.
  Fields order = {"BUY", "100", "LMT", "150.25", "", "DAY", "", "DU123", "",
                  "0", "", "1", "0", "0", "0", "0", "0", "0", "0"};
  // Empty for a stock, because combo fields are written only for a spread contract, which encodes
  // as "BAG".
  Fields combo = {};
  // Fields between the order block and the trail group. The codes case puts rule_80a at index 13,
  // the auction strategy at 21 and the volatility type at 29. The last two fields are the
  // delta-neutral order type and aux price.
  Fields middle = {"",
                   "0", "", "", "", "", "",
                   "", "",
                   "0", "", "-1",
                   "0", "", "", "0", "", "",
                   "0", "0", "",
                   "",
                   "", "", "", "", "", "0", "",
                   "", "", ""};
  // Written only when a delta-neutral order type is set, so it is empty for the baseline.
  Fields delta_neutral_leg = {};
  // The codes case fills index 1 with the reference price type and index 2 with the trail stop
  // price.
  Fields trail = {"0", "", "", ""};
  // With no scale increment: three empty fields, then the empty scale table and active start and
  // stop times. With a positive increment, seven adjustment fields go between the two halves, as
  // the scale order case shows.
  Fields scale = {"", "", "", "", "", ""};
  // Hedge type first. The final "0" closes the group when there is no delta-neutral contract; with
  // one, it becomes "1" followed by con_id, delta and price.
  Fields hedge = {"", "0", "", "", "0", "0"};
  // Empty strategy and empty algo id. With a strategy, the count and the key/value pairs of
  // algo_params sit between them.
  Fields algo = {"", ""};
  // Index 1 holds the misc options, written as key=value; for each pair.
  Fields what_if_misc = {"0", "", "0", "0", "0"};
  // Written only for PEG BENCH orders, and placed before the conditions count.
  Fields peg_bench = {};
  // Condition count. When there are conditions, each condition follows and then two flags.
  Fields conditions = {"0"};
  // Fields after the conditions at 176, all at their default values for the limit order.
  Fields tail = {"", "", "", "", "", "", "0",
                 "",
                 "", "",
                 "",
                 "", "", "", "",
                 "0", "0", "0", "0",
                 "", "", "0", "", ""};
  // Written last, and only for PEG BEST and PEG MID orders.
  Fields peg = {};

  // Concatenates the groups in the order the encoder writes them. Moving a pointer in this list
  // changes the frame every case compares against, so the list must follow the wire order, with
  // peg_bench before conditions and peg at the very end.
  Fields joined() const {
    Fields all;
    for (const Fields* g : {&contract, &order, &combo, &middle, &delta_neutral_leg, &trail, &scale, &hedge, &algo,
                            &what_if_misc, &peg_bench, &conditions, &tail, &peg}) {
      all.insert(all.end(), g->begin(), g->end());
    }
    return all;
  }
};

// A named change to the baseline inputs plus the edit that brings the expected groups in line with
// it. Each case rewrites only the groups its change reaches, so every untouched group also checks
// that nothing else moved.
struct GroupCase {
  std::string name;
  std::function<void(Contract&, TwsOrder&)> change;
  std::function<void(Groups&)> expect;
};

// Every case encodes at 176 and compares against Groups, whose defaults match the 176 limit frame.
// The "unchanged" case confirms that match before the other cases rely on it.
TEST(PlaceOrderFrames, GatedGroupsAtServerVersion176) {
  const std::vector<GroupCase> cases = {
      {"unchanged", [](Contract&, TwsOrder&) {}, [](Groups&) {}},
      {"scale order",
       [](Contract&, TwsOrder& o) {
         // Every scale field is set and the increment is positive, so the full 13-field scale
         // group is written: sizes and increment, seven adjustments, then table and active times.
         // The true flags come out as "1".
         o.scale_init_level_size = 100;
         o.scale_subs_level_size = 50;
         o.scale_price_increment = 0.05;
         o.scale_price_adjust_value = 0.01;
         o.scale_price_adjust_interval = 60;
         o.scale_profit_offset = 0.1;
         o.scale_auto_reset = true;
         o.scale_init_position = 10;
         o.scale_init_fill_qty = 5;
         o.scale_random_percent = true;
         o.scale_table = "t";
         o.active_start_time = "s";
         o.active_stop_time = "e";
       },
       [](Groups& g) { g.scale = {"100", "50", "0.05", "0.01", "60", "0.1", "1", "10", "5", "1", "t", "s", "e"}; }},
      {"scale increment of 0 sends no adjustments",
       [](Contract&, TwsOrder& o) {
         // An explicit zero increment is written as "0", unlike the empty default. It still keeps
         // the seven adjustment fields out, so auto_reset set to true never reaches the frame.
         o.scale_price_increment = 0.0;
         o.scale_auto_reset = true;
       },
       [](Groups& g) { g.scale = {"", "", "0", "", "", ""}; }},
      {"algo with params",
       [](Contract&, TwsOrder& o) {
         // Written as the strategy, the number of params, each key and value in insertion order,
         // then the algo id. A param with an empty value, like "x", still takes an empty field.
         o.algo_strategy = "Adaptive";
         o.algo_params = {{"adaptivePriority", "Normal"}, {"x", ""}};
         o.algo_id = "A1";
       },
       [](Groups& g) { g.algo = {"Adaptive", "2", "adaptivePriority", "Normal", "x", "", "A1"}; }},
      {"params without a strategy are not sent",
       [](Contract&, TwsOrder& o) { o.algo_params = {{"a", "b"}}; }, [](Groups&) {}},
      {"conditions of every type",
       [](Contract&, TwsOrder& o) {
         // One condition of each type. The expected group shows the layout: the count, then for
         // each condition a type code and the conjunction flag, then its own fields. The execution
         // condition carries no is_more field, and trigger method Last is written as "2".
         o.conditions = {
             PriceCondition{.conjunction = true, .con_id = 265598, .exchange = "SMART", .is_more = true,
                            .price = 150.5, .trigger_method = TriggerMethod::Last},
             TimeCondition{.conjunction = false, .is_more = true, .time = "20250321 10:00:00"},
             MarginCondition{.conjunction = true, .is_more = false, .percent = 30},
             ExecutionCondition{.conjunction = true, .security_type = "STK", .exchange = "SMART", .symbol = "AAPL"},
             VolumeCondition{.conjunction = false, .con_id = 265598, .exchange = "SMART", .is_more = true,
                             .volume = 100000},
             PercentChangeCondition{.conjunction = true, .con_id = 265598, .exchange = "SMART", .is_more = false,
                                    .change_percent = 2.5},
         };
         // Written as the "1" after the last condition; the "0" after it keeps its default.
         o.conditions_ignore_rth = true;
       },
       [](Groups& g) {
         g.conditions = {"6",
                         "1", "1", "265598", "SMART", "1", "150.5", "2",
                         "3", "0", "1", "20250321 10:00:00",
                         "4", "1", "0", "30",
                         "5", "1", "STK", "SMART", "AAPL",
                         "6", "0", "265598", "SMART", "1", "100000",
                         "7", "1", "265598", "SMART", "0", "2.5",
                         "1", "0"};
       }},
      {"combo legs on a spread",
       [](Contract& c, TwsOrder& o) {
         // The spread security type is what makes the encoder write combo legs, and it shows up as
         // "BAG" in the contract group.
         c.security_type = SecurityType::Spread;
         // Each leg writes con_id, ratio, action, exchange, open_close, a "0" short-sale slot, an
         // empty designated location and the exempt code. The second leg's open_close of 1 is
         // written as "1".
         c.combo_legs = {ComboLeg{.con_id = 1, .ratio = 1, .action = "BUY", .exchange = "SMART", .exempt_code = -1},
                         ComboLeg{.con_id = 2, .ratio = 2, .action = "SELL", .exchange = "SMART", .open_close = 1,
                                  .exempt_code = -1}};
         // Per-leg prices are written as count 2, then "1.5", then an empty field for the nullopt
         // entry. The smart routing pairs follow with their own count of 1.
         o.order_combo_legs = {1.5, std::nullopt};
         o.smart_combo_routing_params = {{"NonGuaranteed", "1"}};
       },
       [](Groups& g) {
         g.contract[4] = "BAG";
         g.combo = {"2",
                    "1", "1", "BUY", "SMART", "0", "0", "", "-1",
                    "2", "2", "SELL", "SMART", "1", "0", "", "-1",
                    "2", "1.5", "",
                    "1", "NonGuaranteed", "1"};
       }},
      {"combo legs of a stock are not sent",
       [](Contract& c, TwsOrder& o) {
         // The same legs on a stock contract leave the frame at the baseline. Combo data therefore
         // depends on the spread type, not on legs being present.
         c.combo_legs = {ComboLeg{.con_id = 1, .ratio = 1, .action = "BUY", .exchange = "SMART", .exempt_code = -1}};
         o.order_combo_legs = {1.5};
       },
       [](Groups&) {}},
      {"misc options",
       [](Contract&, TwsOrder& o) { o.order_misc_options = {{"a", "1"}, {"b", "2"}}; },
       [](Groups& g) { g.what_if_misc = {"0", "a=1;b=2;", "0", "0", "0"}; }},
      {"peg best with an infinite offset",
       [](Contract&, TwsOrder& o) {
         // The infinite offset is written as "Infinity", and both mid offsets follow it.
         // min_trade_qty stays out because the exchange is not IBKRATS.
         o.order_type = "PEG BEST";
         o.min_trade_qty = 5;  // only for IBKRATS
         o.min_compete_size = 100;
         o.compete_against_best_offset = std::numeric_limits<double>::infinity();
         o.mid_offset_at_whole = 0.01;
         o.mid_offset_at_half = 0.005;
       },
       [](Groups& g) {
         g.order[2] = "PEG BEST";
         g.peg = {"100", "Infinity", "0.01", "0.005"};
       }},
      {"peg best with a finite offset",
       [](Contract&, TwsOrder& o) {
         // With a finite offset only the minimum compete size and the offset are written; the mid
         // offsets set here do not appear.
         o.order_type = "PEG BEST";
         o.min_compete_size = 100;
         o.compete_against_best_offset = 0.02;
         o.mid_offset_at_whole = 0.01;
         o.mid_offset_at_half = 0.005;
       },
       [](Groups& g) {
         g.order[2] = "PEG BEST";
         g.peg = {"100", "0.02"};
       }},
      {"peg mid on IBKRATS",
       [](Contract& c, TwsOrder& o) {
         // PEG MID on the IBKRATS exchange writes min_trade_qty and both mid offsets;
         // min_compete_size is not written for this order type.
         c.exchange = "IBKRATS";
         o.order_type = "PEG MID";
         o.min_trade_qty = 5;
         o.min_compete_size = 100;  // only for PEG BEST
         o.mid_offset_at_whole = 0.01;
         o.mid_offset_at_half = 0.005;
       },
       [](Groups& g) {
         g.contract[9] = "IBKRATS";
         g.order[2] = "PEG MID";
         g.peg = {"5", "0.01", "0.005"};
       }},
      {"peg to benchmark",
       [](Contract&, TwsOrder& o) {
         // The benchmark fields go to the peg_bench group, ahead of the conditions count, in this
         // order: reference contract id, the decrease flag as "1", the pegged and reference change
         // amounts, then the reference exchange.
         o.order_type = "PEG BENCH";
         o.reference_contract_id = 12345;
         o.is_pegged_change_amount_decrease = true;
         o.pegged_change_amount = 0.5;
         o.reference_change_amount = 1.5;
         o.reference_exchange_id = "ISLAND";
       },
       [](Groups& g) {
         g.order[2] = "PEG BENCH";
         g.peg_bench = {"12345", "1", "0.5", "1.5", "ISLAND"};
       }},
      {"delta-neutral leg",
       [](Contract&, TwsOrder& o) {
         // The order type and aux price replace the last two middle fields. Because the order type
         // is set, the other eight values go into the delta_neutral_leg group, with the short-sale
         // flag as "1".
         o.delta_neutral_order_type = "LMT";
         o.delta_neutral_aux_price = 1.25;
         o.delta_neutral_con_id = 5;
         o.delta_neutral_settling_firm = "firm";
         o.delta_neutral_clearing_account = "acct";
         o.delta_neutral_clearing_intent = "IB";
         o.delta_neutral_open_close = "O";
         o.delta_neutral_short_sale = true;
         o.delta_neutral_short_sale_slot = 2;
         o.delta_neutral_designated_location = "loc";
       },
       [](Groups& g) {
         g.middle[g.middle.size() - 2] = "LMT";
         g.middle[g.middle.size() - 1] = "1.25";
         g.delta_neutral_leg = {"5", "firm", "acct", "IB", "O", "1", "2", "loc"};
       }},
      {"hedge and delta-neutral contract",
       [](Contract& c, TwsOrder& o) {
         // The hedge param is written after the hedge type. The delta-neutral contract turns the
         // group's last flag to "1" and appends con_id, delta and price.
         o.hedge_type = "D";
         o.hedge_param = "0.5";
         c.delta_neutral_contract = DeltaNeutralContract{.con_id = 12, .delta = 0.5, .price = 10.25};
       },
       [](Groups& g) { g.hedge = {"D", "0.5", "0", "", "", "0", "1", "12", "0.5", "10.25"}; }},
      {"codes and letters",
       [](Contract&, TwsOrder& o) {
         // Each value lands at a fixed index: Close as "C", Firm as "1", Midpoint as "8", AgencyPt
         // as "Y", and a nullopt display size as an empty field.
         o.open_close = OpenClose::Close;
         o.origin = Origin::Firm;
         o.trigger_method = TriggerMethod::Midpoint;
         o.display_size = std::nullopt;
         o.rule_80a = Rule80A::AgencyPt;
         o.auction_strategy = 2;
         o.volatility_type = 1;
         o.reference_price_type = 2;
         o.trail_stop_price = 99.5;
       },
       [](Groups& g) {
         g.order[8] = "C";
         g.order[9] = "1";
         g.order[15] = "";
         g.order[16] = "8";
         g.middle[13] = "Y";
         g.middle[21] = "2";
         g.middle[29] = "1";
         g.trail = {"0", "2", "99.5", ""};
       }},
  };
  // A fresh contract and order for each case, so one case's change cannot leak into the next.
  for (const auto& c : cases) {
    Contract contract = aapl();
    TwsOrder order = limit_order();
    c.change(contract, order);
    Groups want;
    // Starts from the 176 baseline groups and applies only this case's edits.
    c.expect(want);
    EXPECT_EQ(encode(contract, order, 176), want.joined()) << c.name;
  }
}

// Looks up a limit frame by exact version, so only versions listed in kLimitFrames can be found. A
// missing one records a failure and returns an empty list, so the caller's comparison fails too.
Fields frame_at(int version) {
  for (const auto& c : kLimitFrames) {
    if (c.version == version) return c.frame;
  }
  ADD_FAILURE() << "no frame at " << version;
  return {};
}

// Takes head by value so the frame returned by frame_at is extended without touching the table.
Fields joined(Fields head, const Fields& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(PlaceOrderFrames, ScaleSizesOnOldServers) {
  // Up to the trail stop price the frames of 34 to 43 are alike; 34 ends there, and a
  // scale order needs 35.
  TwsOrder o = limit_order();
  // Only the initial level size is set; the increment and every other scale field keep their
  // defaults.
  o.scale_init_level_size = 100;
  // Below 40 an empty field comes before the initial level size; from 40 the size comes first. The
  // versions also differ in how many fields follow: four at 36, six at 39 and seven at 40.
  const std::vector<FrameCase> cases = {
      {36, joined(frame_at(34), {"", "100", "", "0"})},
      {39, joined(frame_at(34), {"", "100", "", "", "", "0"})},
      {40, joined(frame_at(34), {"100", "", "", "", "", "0", "0"})},
  };
  for (const auto& [version, frame] : cases) {
    EXPECT_EQ(encode(aapl(), o, version), frame) << "server version " << version;
  }
}

TEST(PlaceOrderFrames, ComboLegGroupsByServerVersion) {
  Contract spread = aapl();
  spread.security_type = SecurityType::Spread;
  // The second leg's open_close of 2 is the value that marks it in each expected group.
  spread.combo_legs = {ComboLeg{.con_id = 1, .ratio = 1, .action = "BUY", .exchange = "SMART", .exempt_code = -1},
                       ComboLeg{.con_id = 2, .ratio = 2, .action = "SELL", .exchange = "SMART", .open_close = 2,
                                .exempt_code = -1}};
  TwsOrder o = limit_order();
  // One price against two contract legs, so from 61 the price count is written as "1".
  o.order_combo_legs = {1.5};
  o.smart_combo_routing_params = {{"NonGuaranteed", "1"}};
  struct Case {
    int version;
    std::size_t at;  // index of the field after `hidden`
    Fields group;
  };
  // Each row is the first version of a new group layout. 35 adds a short-sale slot and designated
  // location to each leg, 51 the exempt code, 57 the smart routing params, and 61 the per-leg
  // prices before them. From 50 the group starts three fields later than at 34 and 35, because
  // more fields precede it. The exempt code -1 is written from 51, and it does not trip check 32,
  // whose minimum is 52.
  const std::vector<Case> cases = {
      {34, 32, {"2", "1", "1", "BUY", "SMART", "0", "2", "2", "SELL", "SMART", "2"}},
      {35, 32, {"2", "1", "1", "BUY", "SMART", "0", "0", "", "2", "2", "SELL", "SMART", "2", "0", ""}},
      {50, 35, {"2", "1", "1", "BUY", "SMART", "0", "0", "", "2", "2", "SELL", "SMART", "2", "0", ""}},
      {51, 35, {"2", "1", "1", "BUY", "SMART", "0", "0", "", "-1", "2", "2", "SELL", "SMART", "2", "0", "", "-1"}},
      {57, 35,
       {"2", "1", "1", "BUY", "SMART", "0", "0", "", "-1", "2", "2", "SELL", "SMART", "2", "0", "", "-1",
        "1", "NonGuaranteed", "1"}},
      {61, 35,
       {"2", "1", "1", "BUY", "SMART", "0", "0", "", "-1", "2", "2", "SELL", "SMART", "2", "0", "", "-1",
        "1", "1.5", "1", "NonGuaranteed", "1"}},
  };
  for (const auto& c : cases) {
    const Fields frame = encode(spread, o, c.version);
    // Makes sure the index reads below stay inside the frame: the group plus the two fields after
    // it must fit.
    ASSERT_GE(frame.size(), c.at + c.group.size() + 2) << "server version " << c.version;
    // At every version here, the field just before the group is "0".
    EXPECT_EQ(frame.at(c.at - 1), "0") << "server version " << c.version;  // hidden
    EXPECT_EQ(Fields(frame.begin() + static_cast<std::ptrdiff_t>(c.at),
                     frame.begin() + static_cast<std::ptrdiff_t>(c.at + c.group.size())),
              c.group)
        << "server version " << c.version;
    // Then the empty share-allocation field and the discretionary amount.
    EXPECT_EQ(frame.at(c.at + c.group.size()), "") << "server version " << c.version;
    EXPECT_EQ(frame.at(c.at + c.group.size() + 1), "0") << "server version " << c.version;
  }
}

TEST(PlaceOrderFrames, DeltaNeutralLegFieldsByServerVersion) {
  // Only the delta-neutral order type and aux price are set, so every other delta-neutral field
  // shows its default. Those defaults are what each row expects.
  TwsOrder o = limit_order();
  o.delta_neutral_order_type = "REL";
  o.delta_neutral_aux_price = 0.5;
  struct Case {
    int version;
    Fields after_aux_price;  // up to the continuous-update flag and the reference price type
  };
  // After the aux price, 57 has only the continuous-update flag and the reference price type. 58
  // puts four fields before them, "0" and three empties, one per parameter that check 9 names. 66
  // adds four more, one per parameter that check 10 names.
  const std::vector<Case> cases = {
      {57, {"0", ""}},
      {58, {"0", "", "", "", "0", ""}},
      {65, {"0", "", "", "", "0", ""}},
      {66, {"0", "", "", "", "", "0", "0", "", "0", ""}},
  };
  for (const auto& c : cases) {
    const Fields frame = encode(aapl(), o, c.version);
    // The main order type is LMT, so "REL" appears only as the delta-neutral order type, and the
    // first match is that field.
    const auto at = std::find(frame.begin(), frame.end(), "REL");
    ASSERT_NE(at, frame.end()) << "server version " << c.version;
    ASSERT_EQ(*(at + 1), "0.5") << "server version " << c.version;
    // Keeps the slice taken below inside the frame.
    ASSERT_GE(frame.end() - (at + 2), static_cast<std::ptrdiff_t>(c.after_aux_price.size()));
    EXPECT_EQ(Fields(at + 2, at + 2 + static_cast<std::ptrdiff_t>(c.after_aux_price.size())), c.after_aux_price)
        << "server version " << c.version;
  }
}

TEST(PlaceOrderFrames, UncheckedFieldsAppearFromTheirServerVersion) {
  // Fields that no check guards: absent one version below their gate, present at it.
  struct Case {
    int first_version;
    std::string text;
    std::function<void(Contract&, TwsOrder&)> change;
  };
  // Each text is unique in the frame. A count of 0 one version below and exactly 1 at the gate
  // shows that the field is gated and that it is written once. The indicator 77 is written as
  // "77".
  const std::vector<Case> cases = {
      {39, "clearing", [](Contract&, TwsOrder& o) { o.clearing_account = "clearing"; }},
      {39, "intent", [](Contract&, TwsOrder& o) { o.clearing_intent = "intent"; }},
      {70, "a=1;", [](Contract&, TwsOrder& o) { o.order_misc_options = {{"a", "1"}}; }},
      {103, "model", [](Contract&, TwsOrder& o) { o.model_code = "model"; }},
      {106, "tier", [](Contract&, TwsOrder& o) { o.soft_dollar_tier_name = "tier"; }},
      {106, "tier value", [](Contract&, TwsOrder& o) { o.soft_dollar_tier_value = "tier value"; }},
      {138, "maker", [](Contract&, TwsOrder& o) { o.mifid2_decision_maker = "maker"; }},
      {138, "decision algo", [](Contract&, TwsOrder& o) { o.mifid2_decision_algo = "decision algo"; }},
      {183, "customer", [](Contract&, TwsOrder& o) { o.customer_account = "customer"; }},
      {192, "77", [](Contract&, TwsOrder& o) { o.manual_order_indicator = 77; }},
  };
  for (const auto& c : cases) {
    Contract contract = aapl();
    TwsOrder order = limit_order();
    c.change(contract, order);
    const Fields below = encode(contract, order, c.first_version - 1);
    EXPECT_EQ(std::count(below.begin(), below.end(), c.text), 0) << c.text << " at " << c.first_version - 1;
    const Fields at = encode(contract, order, c.first_version);
    EXPECT_EQ(std::count(at.begin(), at.end(), c.text), 1) << c.text << " at " << c.first_version;
  }
}

// Below 101 the quantity is truncated toward zero and clamped to the 32-bit int range: 12.7 gives
// "12", -12.7 gives "-12", 1e12 gives "2147483647", -1e12 gives "-2147483648", NaN gives "0", and
// infinity gives the maximum.
TEST(PlaceOrderFrames, QuantityBelow101IsATruncatedClampedInteger) {
  // At 100 the quantity is field 18; at 101 too (no field moves between them).
  const std::vector<std::pair<double, std::string>> at_100 = {
      {12.7, "12"}, {-12.7, "-12"}, {1e12, "2147483647"}, {-1e12, "-2147483648"},
      {std::numeric_limits<double>::quiet_NaN(), "0"}, {std::numeric_limits<double>::infinity(), "2147483647"}};
  for (const auto& [quantity, text] : at_100) {
    TwsOrder o = limit_order();
    o.total_quantity = quantity;
    // Index 18 holds the quantity at 100: "3", version, order id, the "0", ten contract fields,
    // three empty fields and the action come before it.
    EXPECT_EQ(encode(aapl(), o, 100).at(18), text) << quantity;
  }
  TwsOrder o = limit_order();
  o.total_quantity = 12.7;
  // From 101 the fractional quantity is written as it is.
  EXPECT_EQ(encode(aapl(), o, 101).at(18), "12.7");
}

TEST(PlaceOrderFrames, LargestDoublePriceIsSentAsZeroOnOldServers) {
  TwsOrder o = limit_order();
  // With the largest double, both prices are written as "0" at 60. The limit price is written as
  // its real value from 61 and the aux price from 62, so each field has its own version gate. Only
  // the first six digits are compared, so the test does not depend on how many digits the encoder
  // prints.
  o.limit_price = std::numeric_limits<double>::max();
  o.aux_price = std::numeric_limits<double>::max();
  // Below 68 there is no trading class: limit price is field 19, aux price 20.
  auto at60 = encode(aapl(), o, 60);
  EXPECT_EQ(at60.at(19), "0");
  EXPECT_EQ(at60.at(20), "0");
  auto at61 = encode(aapl(), o, 61);
  EXPECT_NE(at61.at(19), "0");
  EXPECT_EQ(at61.at(19).substr(0, 6), "179769");
  EXPECT_EQ(at61.at(20), "0");
  auto at62 = encode(aapl(), o, 62);
  EXPECT_EQ(at62.at(20).substr(0, 6), "179769");

  o.limit_price = 1e300;  // only the exact largest value is special
  EXPECT_NE(encode(aapl(), o, 60).at(19), "0");
}

TEST(PlaceOrderFrames, MifidExecutionFieldsPassTheCheckAt138ButAreSentFrom139) {
  // Encoding at 138 succeeds with the execution trader set, yet the trader is written only from
  // 139. At 139 the frame grows by exactly two fields.
  TwsOrder o = limit_order();
  o.mifid2_decision_maker = "dm";
  o.mifid2_execution_trader = "trader";
  auto at138 = encode(aapl(), o, 138);
  auto at139 = encode(aapl(), o, 139);
  EXPECT_EQ(std::count(at138.begin(), at138.end(), "trader"), 0);
  EXPECT_EQ(std::count(at138.begin(), at138.end(), "dm"), 1);
  EXPECT_EQ(at139.size(), at138.size() + 2);
  EXPECT_EQ(std::count(at139.begin(), at139.end(), "trader"), 1);
}

// One version check: its position in the order the encoder runs the checks, the lowest version it
// accepts, its exact error text, and a change that trips it at the version just below.
struct CheckCase {
  int number;
  int minimum;
  std::string text;
  std::function<void(Contract&, TwsOrder&)> change;
};

const std::vector<CheckCase>& check_cases() {
  // Built once and returned by reference. Checks 1 to 27 change the order and 28 to 33 the
  // contract. The minimums are not ascending, so a check with a higher minimum can run before one
  // with a lower minimum.
  static const std::vector<CheckCase> cases = {
      {1, 35, "It does not support Scale orders.", [](Contract&, TwsOrder& o) { o.scale_price_increment = 0.1; }},
      {2, 36, "It does not support what-if orders.", [](Contract&, TwsOrder& o) { o.what_if = true; }},
      {3, 40, "It does not support Subsequent Level Size for Scale orders.",
       [](Contract&, TwsOrder& o) { o.scale_subs_level_size = 5; }},
      {4, 41, "It does not support algo orders.", [](Contract&, TwsOrder& o) { o.algo_strategy = "Adaptive"; }},
      {5, 44, "It does not support not_held parameter.", [](Contract&, TwsOrder& o) { o.not_held = true; }},
      {6, 52, "It does not support exempt_code parameter.", [](Contract&, TwsOrder& o) { o.exempt_code = 0; }},
      {7, 54, "It does not support hedge orders.", [](Contract&, TwsOrder& o) { o.hedge_type = "D"; }},
      {8, 56, "It does not support opt_out_smart_routing parameter.",
       [](Contract&, TwsOrder& o) { o.opt_out_smart_routing = true; }},
      {9, 58,
       "It does not support delta_neutral parameters: con_id, settling_firm, clearing_account, clearing_intent.",
       [](Contract&, TwsOrder& o) { o.delta_neutral_clearing_intent = "IB"; }},
      {10, 66,
       "It does not support delta_neutral parameters: open_close, short_sale, short_saleSlot, designated_location",
       [](Contract&, TwsOrder& o) { o.delta_neutral_short_sale_slot = 1; }},
      {11, 60,
       "It does not support Scale order parameters: PriceAdjustValue, PriceAdjustInterval, ProfitOffset, AutoReset, "
       "InitPosition, InitFillQty and RandomPercent",
       [](Contract&, TwsOrder& o) {
         // The increment also satisfies check 1, whose minimum 35 is met at 59, so the failure
         // seen at 59 comes from check 11.
         o.scale_price_increment = 0.1;
         o.scale_random_percent = true;
       }},
      {12, 62, "It does not support trailing percent parameter.",
       [](Contract&, TwsOrder& o) { o.trailing_percent = 1.0; }},
      {13, 71, "It does not support algo_id parameter", [](Contract&, TwsOrder& o) { o.algo_id = "A"; }},
      {14, 69, "It does not support scale_table, active_start_time nor active_stop_time parameters.",
       [](Contract&, TwsOrder& o) { o.active_stop_time = "x"; }},
      {15, 105, "It does not support ext_operator parameter", [](Contract&, TwsOrder& o) { o.ext_operator = "x"; }},
      {16, 111, "It does not support cash_qty parameter", [](Contract&, TwsOrder& o) { o.cash_qty = 1000.0; }},
      {17, 138, "It does not support MIFID II execution parameters",
       [](Contract&, TwsOrder& o) { o.mifid2_execution_algo = "x"; }},
      {18, 141, "It does not support don't use auto price for hedge parameter",
       [](Contract&, TwsOrder& o) { o.dont_use_auto_price_for_hedge = true; }},
      {19, 145, "It does not support oms container parameter",
       [](Contract&, TwsOrder& o) { o.is_oms_container = true; }},
      {20, 148, "It does not support D-Peg orders",
       [](Contract&, TwsOrder& o) { o.discretionary_up_to_limit_price = true; }},
      {21, 151, "It does not support Use Price Management Algo requests",
       [](Contract&, TwsOrder& o) { o.use_price_mgmt_algo = true; }},
      {22, 158, "It does not support duration attribute", [](Contract&, TwsOrder& o) { o.duration = 60; }},
      {23, 160, "It does not support post_to_ats attribute", [](Contract&, TwsOrder& o) { o.post_to_ats = 1; }},
      {24, 162, "It does not support auto_cancel_parent attribute",
       [](Contract&, TwsOrder& o) { o.auto_cancel_parent = true; }},
      {25, 166, "It does not support advanced error override attribute",
       [](Contract&, TwsOrder& o) { o.advanced_error_override = "x"; }},
      {26, 169, "It does not support manual order time attribute",
       [](Contract&, TwsOrder& o) { o.manual_order_time = "x"; }},
      {27, 170,
       "It does not support PEG BEST / PEG MID order parameters: minTradeQty, minCompeteSize, "
       "competeAgainstBestOffset, midOffsetAtWhole and midOffsetAtHalf",
       [](Contract&, TwsOrder& o) { o.mid_offset_at_half = 0.5; }},
      {28, 35, "It does not support SSHORT flag for combo legs",
       [](Contract& c, TwsOrder&) { c.combo_legs = {ComboLeg{.designated_location = "x", .exempt_code = -1}}; }},
      {29, 40, "It does not support delta-neutral orders",
       [](Contract& c, TwsOrder&) { c.delta_neutral_contract = DeltaNeutralContract{}; }},
      {30, 46, "It does not support contract_id parameter", [](Contract& c, TwsOrder&) { c.contract_id = 265598; }},
      {31, 45, "It does not support sec_id_type and sec_id parameters",
       [](Contract& c, TwsOrder&) { c.sec_id = "US0378331005"; }},
      {32, 52, "It does not support exempt_code parameter",
       [](Contract& c, TwsOrder&) { c.combo_legs = {ComboLeg{.exempt_code = 3}}; }},
      {33, 68, "It does not support trading_class parameters in place_order",
       [](Contract& c, TwsOrder&) { c.trading_class = "NMS"; }},
  };
  return cases;
}

TEST(PlaceOrderChecks, EachCheckFailsBelowItsMinimumAndPassesAtIt) {
  // The exact count keeps this table in step with the number of checks the encoder runs.
  ASSERT_EQ(check_cases().size(), 33u);
  for (const auto& c : check_cases()) {
    Contract contract = aapl();
    TwsOrder order = limit_order();
    c.change(contract, order);

    // One version below the minimum must fail with this check and no earlier one: the error must
    // carry exactly this check's minimum and text.
    auto failed = encode_place_order(7, contract, order, c.minimum - 1);
    ASSERT_FALSE(failed.has_value()) << "check " << c.number;
    // get_if gives null when the error is of another kind; the assertion then prints that error's
    // text.
    const auto* e = failed.error().get_if<ClientError::ServerVersion>();
    ASSERT_NE(e, nullptr) << "check " << c.number << ": " << failed.error().text();
    EXPECT_EQ(e->required, c.minimum) << "check " << c.number;
    EXPECT_EQ(e->server, c.minimum - 1) << "check " << c.number;
    EXPECT_EQ(e->text, c.text) << "check " << c.number;

    // At the minimum itself no check may fail, including any check listed later with the same
    // trigger.
    EXPECT_TRUE(encode_place_order(7, contract, order, c.minimum).has_value()) << "check " << c.number;
  }
}

TEST(PlaceOrderChecks, TheFirstFailingCheckInTableOrderWins) {
  Contract contract = aapl();
  // At 60 both checks fail. Check 16 runs before check 33, so its message is reported even though
  // its minimum is higher.
  contract.trading_class = "NMS";  // #33, minimum 68
  TwsOrder order = limit_order();
  order.cash_qty = 10.0;  // #16, minimum 111
  auto failed = encode_place_order(7, contract, order, 60);
  ASSERT_FALSE(failed);
  // The error text is the required version, the server's version, then the check's own text.
  EXPECT_EQ(failed.error().text(),
            "server version 111 required, got 60: It does not support cash_qty parameter");

  // #14 (69) is listed after #13 (71): with both set, 70 fails on #13 and 68 too.
  order = limit_order();
  order.algo_id = "A";
  order.scale_table = "t";
  // At 68, check 14 (minimum 69) would also fail, but check 13 runs first and reports 71.
  EXPECT_EQ(encode_place_order(7, aapl(), order, 68).error().get_if<ClientError::ServerVersion>()->required, 71);
}

TEST(PlaceOrderChecks, DefaultsTripNoCheckOnTheOldestServer) {
  // Version 1 is below every minimum in the table, so this proves that the baseline order and
  // contract leave every gated field at a value that trips no check.
  EXPECT_TRUE(encode_place_order(7, aapl(), limit_order(), 1).has_value());
}

}  // namespace
}  // namespace twslink
