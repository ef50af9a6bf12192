// Contract records: what names the instrument of every request and reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace twslink {

// Security type with its wire code; a code we do not know is kept as text.
class SecurityType {
 public:
  enum Kind : std::uint8_t {
    Stock,
    Option,
    Future,
    Index,
    FuturesOption,
    ForexPair,
    Spread,
    Warrant,
    Bond,
    Commodity,
    News,
    MutualFund,
    Crypto,
    CFD,
    Other,
  };

  SecurityType(Kind kind = Stock) : kind_(kind) {}  // NOLINT: implicit on purpose
  static SecurityType other(std::string text) {
    SecurityType t(Other);
    t.text_ = std::move(text);
    return t;
  }

  Kind kind() const { return kind_; }
  // The code text of an `Other` type; empty for the known kinds.
  const std::string& other_text() const { return text_; }

  bool operator==(const SecurityType&) const = default;

 private:
  Kind kind_;
  std::string text_{};
};

// "STK", "OPT", ... or, for `Other`, the text it holds.
std::string_view security_type_code(const SecurityType& type);
// Byte-exact match against the fourteen codes; anything else is `Other`.
SecurityType security_type_from_code(std::string_view code);

struct TagValue {
  std::string tag{};
  std::string value{};
  bool operator==(const TagValue&) const = default;
};

struct ComboLeg {
  std::int32_t con_id = 0;
  std::int32_t ratio = 0;
  std::string action{};
  std::string exchange{};
  std::uint8_t open_close = 0;  // 0 to 3
  std::int32_t short_sale_slot = 0;
  std::string designated_location{};
  std::int32_t exempt_code = 0;
  bool operator==(const ComboLeg&) const = default;
};

struct DeltaNeutralContract {
  std::int32_t con_id = 0;
  double delta = 0;
  double price = 0;
  bool operator==(const DeltaNeutralContract&) const = default;
};

struct Contract {
  std::int32_t contract_id = 0;
  std::string symbol{};
  SecurityType security_type = SecurityType::Stock;
  std::string last_trade_date_or_contract_month{};
  std::optional<std::chrono::year_month_day> last_trade_date{};  // only from contract details
  double strike = 0;
  std::string right{};
  std::string multiplier{};
  std::string exchange = "SMART";
  std::string primary_exchange{};
  std::string currency = "USD";
  std::string local_symbol{};
  std::string trading_class{};
  bool include_expired = false;
  std::string sec_id_type{};
  std::string sec_id{};
  std::string combo_legs_description{};
  std::vector<ComboLeg> combo_legs{};
  std::optional<DeltaNeutralContract> delta_neutral_contract{};
  std::string issuer_id{};
  std::string description{};
  bool operator==(const Contract&) const = default;
};

Contract default_contract();

struct ContractBuilder {
  std::string symbol{};
  std::string exchange = "SMART";
  std::string currency = "USD";
  std::optional<std::string> primary_exchange{};
  std::optional<std::string> trading_class{};

  static ContractBuilder stock(std::string symbol);
  Contract build() const;
};

}  // namespace twslink
