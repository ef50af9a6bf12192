// One decoded message of the DXtrade stream. Free of the JSON library: the
// payloads are core records, and free-form JSON is held as core::JsonValue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json_value.h"
#include "core/records.h"

namespace core::dxtrade {

// One account of the login as the platform describes it.
struct DxTradeAccount {
  JsonValue id;  // usually a number or a string; null when sent as null
  std::optional<std::string> accountCode;
  std::optional<bool> paperMoney;
  std::optional<std::string> cashType;
  std::optional<std::vector<std::string>> tradeAssetTypes;
  std::optional<std::string> currency;

  friend bool operator==(const DxTradeAccount&, const DxTradeAccount&) = default;
};

struct LadderSymbolWire {
  std::string symbol;
  std::string modelFilter;

  friend bool operator==(const LadderSymbolWire&, const LadderSymbolWire&) = default;
};

struct LadderExchangeWire {
  std::string exchangeCode;
  std::int64_t size = 0;

  friend bool operator==(const LadderExchangeWire&, const LadderExchangeWire&) = default;
};

struct LadderLevelWire {
  double price = 0;
  std::int64_t size = 0;
  std::vector<LadderExchangeWire> marketMakerTOs;

  friend bool operator==(const LadderLevelWire&, const LadderLevelWire&) = default;
};

struct LadderBookWire {
  LadderSymbolWire orderBookSymbol;
  std::vector<LadderLevelWire> bids;
  std::vector<LadderLevelWire> asks;

  friend bool operator==(const LadderBookWire&, const LadderBookWire&) = default;
};

struct TimeAndSaleEntryWire {
  std::int64_t time = 0;
  std::optional<std::string> exchangeCode;
  double price = 0;
  double size = 0;
  std::optional<std::string> type;

  friend bool operator==(const TimeAndSaleEntryWire&, const TimeAndSaleEntryWire&) = default;
};

struct TimeAndSaleSymbolWire {
  std::string symbol;
  std::vector<TimeAndSaleEntryWire> list;

  friend bool operator==(const TimeAndSaleSymbolWire&, const TimeAndSaleSymbolWire&) = default;
};


struct WsEvent {
  struct Accounts {
    std::optional<DxTradeAccount> current;
    std::vector<DxTradeAccount> available;
    friend bool operator==(const Accounts&, const Accounts&) = default;
  };
  struct AccountSwitched {
    std::string account_id;
    friend bool operator==(const AccountSwitched&, const AccountSwitched&) = default;
  };
  struct AccountMetrics {
    core::AccountMetrics metrics;
    std::string account_id;  // empty when the message named no account
    friend bool operator==(const AccountMetrics&, const AccountMetrics&) = default;
  };
  struct Orders {
    std::string account_id;  // empty when the message named no account
    std::vector<Order> orders;
    friend bool operator==(const Orders&, const Orders&) = default;
  };
  struct Positions {
    std::string account_id;  // empty when the message named no account
    std::vector<Position> positions;
    friend bool operator==(const Positions&, const Positions&) = default;
  };
  struct Instruments {
    std::vector<Instrument> instruments;
    friend bool operator==(const Instruments&, const Instruments&) = default;
  };
  struct Quotes {
    std::vector<Quote> quotes;
    friend bool operator==(const Quotes&, const Quotes&) = default;
  };
  struct Trades {
    std::vector<Quote> quotes;
    friend bool operator==(const Trades&, const Trades&) = default;
  };
  // Day summaries carry nothing a Quote can hold, so the list stays empty.
  struct Summaries {
    std::vector<Quote> quotes;
    friend bool operator==(const Summaries&, const Summaries&) = default;
  };
  struct ShortLocateDestinations {
    std::vector<std::string> destinations;
    friend bool operator==(const ShortLocateDestinations&, const ShortLocateDestinations&) = default;
  };
  struct ShortLocateUpdate {
    ShortLocateRequest request;
    friend bool operator==(const ShortLocateUpdate&, const ShortLocateUpdate&) = default;
  };
  struct ShortLocateOrders {
    std::vector<ShortLocateRequest> requests;
    friend bool operator==(const ShortLocateOrders&, const ShortLocateOrders&) = default;
  };
  struct DefaultRoutes {
    RoutesMap routes;
    friend bool operator==(const DefaultRoutes&, const DefaultRoutes&) = default;
  };
  struct UserSettings {
    SettingsMap settings;
    friend bool operator==(const UserSettings&, const UserSettings&) = default;
  };
  struct Ladders {
    std::vector<LadderBookWire> books;  // every model filter, as received
    friend bool operator==(const Ladders&, const Ladders&) = default;
  };
  struct TimeAndSales {
    std::vector<TimeAndSaleSymbolWire> groups;
    friend bool operator==(const TimeAndSales&, const TimeAndSales&) = default;
  };
  struct OrderRejections {
    std::vector<OrderRejection> rejections;
    friend bool operator==(const OrderRejections&, const OrderRejections&) = default;
  };
  // A message of an unknown type, or one the stream does not use: a known
  // type that gives nothing, or one dropped (unreadable, or past a bound).
  struct Unhandled {
    std::string type;  // empty for a message dropped before its type was read
    JsonValue body;  // an unknown type's body as received; null for a known type
    std::string dropped;  // why the message was dropped; empty when it was not
    std::size_t records = 0;  // of a dropped message
    // Dropped with it, itself included: a frame out of room says the rest together.
    std::size_t messages = 1;
    friend bool operator==(const Unhandled&, const Unhandled&) = default;
  };

  std::variant<Accounts, AccountSwitched, AccountMetrics, Orders, Positions, Instruments, Quotes, Trades, Summaries,
               ShortLocateDestinations, ShortLocateUpdate, ShortLocateOrders, DefaultRoutes, UserSettings, Ladders,
               TimeAndSales, OrderRejections, Unhandled>
      value;

  template <class T>
  bool is() const { return std::holds_alternative<T>(value); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&value); }

  friend bool operator==(const WsEvent&, const WsEvent&) = default;
};

// True for the decoded account list, the message the connect waits for.
inline bool is_accounts_message(const WsEvent& event) { return event.is<WsEvent::Accounts>(); }

}  // namespace core::dxtrade
