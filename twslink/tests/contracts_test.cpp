// Security types and the stock contract builder.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "twslink/contracts/contract.h"

namespace twslink {
namespace {

// Checks every code in the table. It must decode to its own kind with no leftover text, and
// encoding that kind must give back the same code.
TEST(SecurityType, EachWireCodeMapsToItsVariantAndBack) {
  const std::vector<std::pair<std::string, SecurityType::Kind>> codes = {
      {"STK", SecurityType::Stock},        {"OPT", SecurityType::Option},      {"FUT", SecurityType::Future},
      {"IND", SecurityType::Index},        {"FOP", SecurityType::FuturesOption}, {"CASH", SecurityType::ForexPair},
      {"BAG", SecurityType::Spread},       {"WAR", SecurityType::Warrant},     {"BOND", SecurityType::Bond},
      {"CMDTY", SecurityType::Commodity},  {"NEWS", SecurityType::News},       {"FUND", SecurityType::MutualFund},
      {"CRYPTO", SecurityType::Crypto},    {"CFD", SecurityType::CFD},
  };
  for (const auto& [code, kind] : codes) {
    SecurityType t = security_type_from_code(code);
    EXPECT_EQ(t.kind(), kind) << code;
    // A named kind holds no text, so only Other values carry text.
    EXPECT_EQ(t.other_text(), "") << code;
    EXPECT_EQ(security_type_code(t), code);
  }
}

// Codes match exactly and with case: lower case, mixed case, a trailing space, empty text and
// unknown codes all become Other, which keeps the text unchanged.
TEST(SecurityType, AnyOtherTextIsKeptAsOther) {
  for (std::string code : {"stk", "", "Cash", "STK ", "XYZ"}) {
    SecurityType t = security_type_from_code(code);
    EXPECT_EQ(t.kind(), SecurityType::Other) << code;
    EXPECT_EQ(t.other_text(), code);
    EXPECT_EQ(security_type_code(t), code);  // sent back unchanged
    EXPECT_EQ(t, SecurityType::other(code));
  }
  // "stk" as Other is not equal to the Stock kind, so comparison goes by kind and text and never
  // folds case.
  EXPECT_NE(security_type_from_code("stk"), SecurityType(SecurityType::Stock));
}

// stock() sets SMART routing and USD, and leaves every other field empty, zero or absent. The last
// check shows this equals default_contract() with only the symbol set.
TEST(ContractBuilder, StockBuildsASmartRoutedUsdStock) {
  Contract c = ContractBuilder::stock("AAPL").build();
  EXPECT_EQ(c.symbol, "AAPL");
  EXPECT_EQ(c.security_type, SecurityType::Stock);
  EXPECT_EQ(c.exchange, "SMART");
  EXPECT_EQ(c.currency, "USD");
  EXPECT_EQ(c.primary_exchange, "");
  EXPECT_EQ(c.trading_class, "");
  EXPECT_EQ(c.contract_id, 0);
  EXPECT_FALSE(c.last_trade_date.has_value());
  EXPECT_FALSE(c.delta_neutral_contract.has_value());

  Contract same = default_contract();
  same.symbol = "AAPL";
  EXPECT_EQ(c, same);
}

// Fields assigned on the builder after stock() replace its defaults, and build() copies them while
// the type stays Stock.
TEST(ContractBuilder, BuildTakesTheOptionalFieldsWhenPresent) {
  ContractBuilder b = ContractBuilder::stock("VOD");
  b.exchange = "LSE";
  b.currency = "GBP";
  b.primary_exchange = "LSE";
  b.trading_class = "VOD";
  Contract c = b.build();
  EXPECT_EQ(c.exchange, "LSE");
  EXPECT_EQ(c.currency, "GBP");
  EXPECT_EQ(c.primary_exchange, "LSE");
  EXPECT_EQ(c.trading_class, "VOD");
  EXPECT_EQ(c.security_type, SecurityType::Stock);
}

}  // namespace
}  // namespace twslink
