// Broker-neutral records exchanged by every part of the terminal.
//
// Field names of the records with a JSON form are the platform's JSON keys, in
// declared order (that order is also the key order when a record is written).
// Every record owns its texts and lists; copies are deep.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_value.h"

namespace core {

// Setting name -> value text.
using SettingsMap = std::map<std::string, std::string>;
// Account id -> (asset type -> route name).
using RoutesMap = std::map<std::string, SettingsMap>;

// Every field is optional, so a leg can carry any subset of what the platform sent.
struct OrderLeg {
  std::optional<std::string> instrument;
  std::optional<std::string> positionEffect;
  std::optional<double> price;
  std::optional<double> legRatio;
  std::optional<double> quantity;
  std::optional<double> filledQuantity;
  std::optional<double> remainingQuantity;
  std::optional<double> averagePrice;

  // The defaulted equality compares field by field: absent and present differ, and a NaN price
  // never compares equal.
  friend bool operator==(const OrderLeg&, const OrderLeg&) = default;
};

struct Order {
  std::optional<std::string> account;
  std::optional<std::string> orderId;
  std::optional<std::string> orderCode;
  std::optional<std::int64_t> version;
  std::optional<std::string> clientOrderId;
  std::optional<std::string> actionCode;
  std::optional<std::int64_t> legCount;
  std::optional<std::string> type;
  std::optional<std::string> instrument;
  std::optional<std::string> status;
  std::optional<bool> finalStatus;
  std::optional<std::string> side;
  std::optional<std::string> tif;
  // Absent legs and an empty list are distinct values and compare unequal.
  std::optional<std::vector<OrderLeg>> legs;
  std::optional<std::string> issueTime;
  std::optional<std::string> transactionTime;
  std::optional<std::string> orderChainId;
  std::optional<double> quantity;
  std::optional<double> limitPrice;
  std::optional<double> averagePrice;
  std::optional<double> filledQuantity;
  std::optional<double> remainingQuantity;
  std::optional<std::string> rejectReason;
  std::optional<std::string> timeInForce;
  // Kept as a raw JsonValue rather than a typed record.
  std::optional<JsonValue> instruments;
  std::optional<std::int64_t> createdTime;
  std::optional<std::int64_t> modifiedTime;
  std::optional<std::int64_t> lastFillTime;

  // Deep copy of all 28 fields.
  Order clone() const { return *this; }

  // Compares all fields, legs included, element by element.
  friend bool operator==(const Order&, const Order&) = default;
};

struct PositionKey {
  std::optional<std::string> instrumentId;
  std::optional<std::string> positionCode;

  friend bool operator==(const PositionKey&, const PositionKey&) = default;
};

struct Position {
  std::optional<std::string> uid;
  std::optional<std::string> accountId;
  // The key is nested and optional; equality compares both of its fields.
  std::optional<PositionKey> positionKey;
  std::optional<double> quantity;
  std::optional<double> cost;
  std::optional<double> costBasis;
  std::optional<double> openCost;
  std::optional<double> marginRate;
  std::optional<std::int64_t> time;
  std::optional<std::int64_t> modifiedTime;
  std::optional<std::string> userLogin;
  std::optional<JsonValue> takeProfit;
  std::optional<JsonValue> stopLoss;
  std::optional<std::string> symbol;

  friend bool operator==(const Position&, const Position&) = default;
};

struct Instrument {
  std::optional<std::string> id;
  std::optional<std::string> symbol;
  std::optional<std::string> description;
  std::optional<std::string> type;
  std::optional<std::string> subtype;
  std::optional<std::string> currency;
  std::optional<std::int32_t> currencyPrecision;
  std::optional<std::int32_t> precision;
  std::optional<double> pipsSize;
  std::optional<double> quantityIncrement;
  std::optional<std::int32_t> quantityPrecision;
  std::optional<double> priceIncrement;
  std::optional<double> lotSize;
  std::optional<double> multiplier;
  std::optional<bool> open;
  std::optional<std::string> tradingHours;
  // A std::map, so the fields iterate and compare in key order, not in the order they arrived.
  std::optional<std::map<std::string, std::string>> additionalFields;

  friend bool operator==(const Instrument&, const Instrument&) = default;
};

struct AccountMetrics {
  std::optional<double> availableFunds;
  std::optional<double> openPl;
  std::optional<double> equity;
  std::optional<double> initialMargin;
  std::optional<double> maintenanceMargin;
  std::optional<double> netLiquidation;
  std::optional<double> cashWithoutLoan;
  std::optional<double> stockBuyingPower;
  std::optional<double> settledFunds;
  std::optional<double> dayClosedPl;
  std::optional<double> dayNetPl;
  std::optional<double> dayOpenPl;

  friend bool operator==(const AccountMetrics&, const AccountMetrics&) = default;
};

struct Account {
  // The only Account field that is not optional: an account always has an id, possibly an empty
  // one.
  std::string id;
  std::optional<std::string> accountCode;
  std::optional<std::string> cashType;
  std::optional<std::vector<std::string>> tradeAssetTypes;
  std::optional<std::string> currency;
  // Absent counts as not paper everywhere it is tested.
  std::optional<bool> paperMoney;

  // Only an explicit true counts as paper; false and absent both give false.
  bool is_paper() const { return paperMoney.value_or(false); }

  friend bool operator==(const Account&, const Account&) = default;
};

struct Quote {
  std::optional<double> bid;
  std::optional<double> ask;
  std::optional<double> last;
  std::optional<std::int64_t> time;
  std::optional<std::int64_t> volume;
  // Not optional, unlike the prices: a quote always names its symbol.
  std::string symbol;

  friend bool operator==(const Quote&, const Quote&) = default;
};

// to_text gives each enumerator its own name as text.
enum class ShortLocateStatus { Pending, Quoted, Accepted, Declined, Expired, Failed };

// "Pending", "Quoted", ...
std::string_view to_text(ShortLocateStatus status);

struct ShortLocateOffer {
  // The same layout format_epoch_ms writes.
  std::string expires_at;  // UTC "%Y-%m-%dT%H:%M:%SZ", empty when no expiry was given
  // Amounts default to zero, so a default offer equals another default offer.
  std::int64_t quantity = 0;
  double rate = 0;
  double total_cost = 0;

  friend bool operator==(const ShortLocateOffer&, const ShortLocateOffer&) = default;
};

struct ShortLocateRequest {
  std::string id;
  std::string symbol;
  std::string destination;
  std::string created_at;  // UTC "%Y-%m-%dT%H:%M:%SZ", empty when out of range
  // Absent until an offer exists for the request.
  std::optional<ShortLocateOffer> offer;
  std::int64_t requested_quantity = 0;
  // A new request starts as Pending.
  ShortLocateStatus status = ShortLocateStatus::Pending;

  friend bool operator==(const ShortLocateRequest&, const ShortLocateRequest&) = default;
};

struct OrderRejection {
  std::string code;  // the rejected order's key
  std::string symbol;
  std::string reason;

  friend bool operator==(const OrderRejection&, const OrderRejection&) = default;
};

struct SymbolSearchResult {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> type;
  std::optional<std::string> exchange;
  std::optional<double> tickSize;

  friend bool operator==(const SymbolSearchResult&, const SymbolSearchResult&) = default;
};

// Epoch milliseconds as UTC "%Y-%m-%dT%H:%M:%SZ" (milliseconds dropped);
// empty text for a negative sub-second part or a date out of range.
std::string format_epoch_ms(std::int64_t ms);

}  // namespace core
