/*
 * Maps security types to and from their wire codes and builds plain stock contracts. kCodes is
 * indexed by the Kind value, so its order must follow the enum up to Other.
 */
#include "twslink/contracts/contract.h"

#include <array>
#include <utility>

namespace twslink {
namespace {

// Indexed by SecurityType::Kind, `Other` excluded.
constexpr std::array<std::string_view, SecurityType::Other> kCodes = {
    "STK", "OPT", "FUT", "IND", "FOP", "CASH", "BAG", "WAR", "BOND", "CMDTY", "NEWS", "FUND", "CRYPTO", "CFD",
};

}  // namespace

std::string_view security_type_code(const SecurityType& type) {
  if (type.kind() == SecurityType::Other) return type.other_text();
  // Known kinds index kCodes directly; for example, Future (2) gives "FUT".
  return kCodes[type.kind()];
}

SecurityType security_type_from_code(std::string_view code) {
  for (std::size_t k = 0; k < kCodes.size(); ++k) {
    // The match is byte-exact: "stk" is not "STK" and becomes Other holding "stk".
    if (kCodes[k] == code) return SecurityType(static_cast<SecurityType::Kind>(k));
  }
  return SecurityType::other(std::string(code));
}

Contract default_contract() { return Contract{}; }

ContractBuilder ContractBuilder::stock(std::string symbol) {
  return ContractBuilder{.symbol = std::move(symbol)};
}

Contract ContractBuilder::build() const {
  Contract c = default_contract();
  c.symbol = symbol;
  // The result is always a stock; an unset primary exchange or trading class becomes empty text.
  c.security_type = SecurityType::Stock;
  c.exchange = exchange;
  c.currency = currency;
  c.primary_exchange = primary_exchange.value_or("");
  c.trading_class = trading_class.value_or("");
  return c;
}

}  // namespace twslink
