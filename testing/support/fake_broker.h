// A scripted Broker for tests: records every call with its arguments, in call
// order, and answers each operation from its script.
//
// Each operation's script is a queue of results taken one per call; once the
// queue is empty the operation keeps answering its `otherwise` result (a
// success by default). Safe to call from several threads.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/broker.h"

namespace fakes {

// Owned copies of place_order's arguments: the string_views become strings, so a record outlives
// the caller's buffers. The defaulted == lets a test compare a recorded call with an expected one
// field by field, optionals included.
struct PlaceOrderCall {
  std::string symbol;
  std::string side;
  std::string order_type;
  double quantity = 0;
  std::optional<double> limit_price;
  std::optional<double> stop_price;
  std::string time_in_force;
  std::optional<std::string> position_effect;
  std::optional<std::string> instrument_id;
  friend bool operator==(const PlaceOrderCall&, const PlaceOrderCall&) = default;
};
// Each operation has its own call type, so which alternative a BrokerCall holds tells which method
// was called.
struct CancelOrderCall {
  std::string account_id;
  std::string order_id;
  friend bool operator==(const CancelOrderCall&, const CancelOrderCall&) = default;
};
struct ClosePositionCall {
  std::string position_code;
  std::string symbol;
  friend bool operator==(const ClosePositionCall&, const ClosePositionCall&) = default;
};
struct SearchSymbolsCall {
  std::string text;
  friend bool operator==(const SearchSymbolsCall&, const SearchSymbolsCall&) = default;
};
struct GetInstrumentCall {
  std::string symbol;
  friend bool operator==(const GetInstrumentCall&, const GetInstrumentCall&) = default;
};
struct SwitchAccountCall {
  std::string account_id;
  friend bool operator==(const SwitchAccountCall&, const SwitchAccountCall&) = default;
};
struct SubscribeQuotesCall {
  std::vector<std::string> symbols;
  friend bool operator==(const SubscribeQuotesCall&, const SubscribeQuotesCall&) = default;
};
struct SubscribeDepthCall {
  std::vector<std::string> add;
  std::vector<std::string> remove;
  friend bool operator==(const SubscribeDepthCall&, const SubscribeDepthCall&) = default;
};
struct SubscribeTimeAndSalesCall {
  std::vector<std::string> add;
  std::vector<std::string> remove;
  friend bool operator==(const SubscribeTimeAndSalesCall&, const SubscribeTimeAndSalesCall&) = default;
};
// Operations without arguments still get an empty type of their own; any two records of one of
// them compare equal, so a test can match on the alternative alone.
struct FetchPositionsCall {
  friend bool operator==(const FetchPositionsCall&, const FetchPositionsCall&) = default;
};
struct FetchOrdersCall {
  friend bool operator==(const FetchOrdersCall&, const FetchOrdersCall&) = default;
};
struct BrokerNameCall {
  friend bool operator==(const BrokerNameCall&, const BrokerNameCall&) = default;
};
// The range is stored as passed; nothing here checks that from_ms is at most to_ms.
struct RequestOrderHistoryCall {
  std::int64_t from_ms = 0;
  std::int64_t to_ms = 0;
  friend bool operator==(const RequestOrderHistoryCall&, const RequestOrderHistoryCall&) = default;
};
struct IssueShortLocateCall {
  std::string symbol;
  std::int64_t quantity = 0;
  friend bool operator==(const IssueShortLocateCall&, const IssueShortLocateCall&) = default;
};
struct AcceptShortLocateCall {
  std::string short_locate_order_id;
  friend bool operator==(const AcceptShortLocateCall&, const AcceptShortLocateCall&) = default;
};
struct DeclineShortLocateCall {
  std::string locate_id;
  friend bool operator==(const DeclineShortLocateCall&, const DeclineShortLocateCall&) = default;
};
struct DisconnectCall {
  friend bool operator==(const DisconnectCall&, const DisconnectCall&) = default;
};

using BrokerCall =
    std::variant<PlaceOrderCall, CancelOrderCall, ClosePositionCall, SearchSymbolsCall, GetInstrumentCall,
                 SwitchAccountCall, SubscribeQuotesCall, SubscribeDepthCall, SubscribeTimeAndSalesCall,
                 FetchPositionsCall, FetchOrdersCall, BrokerNameCall, RequestOrderHistoryCall, IssueShortLocateCall,
                 AcceptShortLocateCall, DeclineShortLocateCall, DisconnectCall>;

// Queued results first, then `otherwise` for every further call.
template <class T>
struct Script {
  // Taken from the front, so results answer calls in the order they were queued.
  std::deque<std::expected<T, core::CoreError>> queued;
  // Value-initialised: for Script<void> that is a success, for the others a success holding an
  // empty string, empty vector or default object. Example: queued {"a", error} gives calls "a",
  // error, then "" on every further call.
  std::expected<T, core::CoreError> otherwise{};

  // next does no locking of its own; FakeBroker calls it only while holding its mutex_.
  std::expected<T, core::CoreError> next() {
    // otherwise is returned by copy, so it can answer any number of calls.
    if (queued.empty()) return otherwise;
    auto result = std::move(queued.front());
    queued.pop_front();
    return result;
  }
};

class FakeBroker : public core::Broker {
 public:
  // name_ is fixed here and is what broker_name answers.
  explicit FakeBroker(std::string name = "fake") : name_(std::move(name)) {}

  // The scripts. Change them only while no other thread calls the fake.
  Script<std::string> place_order_script;
  Script<std::string> cancel_order_script;
  Script<std::string> close_position_script;
  Script<std::vector<core::SymbolSearchResult>> search_symbols_script;
  Script<core::Instrument> get_instrument_script;
  // Void operations answer either success or a CoreError, nothing else.
  Script<void> switch_account_script;
  Script<void> subscribe_quotes_script;
  Script<void> subscribe_depth_script;
  Script<void> subscribe_time_and_sales_script;
  Script<core::AccountList<core::Position>> fetch_positions_script;
  Script<core::AccountList<core::Order>> fetch_orders_script;
  Script<void> request_order_history_script;
  Script<void> issue_short_locate_script;
  Script<void> accept_short_locate_script;
  Script<void> decline_short_locate_script;
  // Runs inside every call but broker_name and disconnect, after it is
  // recorded and before it answers: what happens while the call holds its caller.
  std::function<void(const BrokerCall&)> during_call;
  // Runs inside disconnect, after it is recorded: what happens while it lets go.
  std::function<void()> during_disconnect;

  // Every call so far, in call order.
  std::vector<BrokerCall> calls() const {
    // A copy is returned under the lock, so the caller can walk it while other threads keep
    // recording.
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // The calls of one operation, in call order.
  template <class Call>
  std::vector<Call> calls_of() const {
    // Filters the record with get_if and copies the matching calls. Example: calls [PlaceOrder A,
    // Cancel, PlaceOrder B] give calls_of<PlaceOrderCall>() == [A, B].
    std::lock_guard lock(mutex_);
    std::vector<Call> out;
    for (const auto& call : calls_)
      if (const auto* c = std::get_if<Call>(&call)) out.push_back(*c);
    return out;
  }

  // Only the record is cleared; results still queued in the scripts stay for later calls.
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  std::expected<std::string, core::CoreError> place_order(std::string_view symbol, std::string_view side,
                                                          std::string_view order_type, double quantity,
                                                          std::optional<double> limit_price,
                                                          std::optional<double> stop_price,
                                                          std::string_view time_in_force,
                                                          const std::optional<std::string>& position_effect,
                                                          const std::optional<std::string>& instrument_id) override {
    // position_effect and instrument_id are copied into the record whole, absent or not.
    return record(PlaceOrderCall{std::string(symbol), std::string(side), std::string(order_type), quantity,
                                 limit_price, stop_price, std::string(time_in_force), position_effect,
                                 instrument_id},
                  place_order_script);
  }
  std::expected<std::string, core::CoreError> cancel_order(std::string_view account_id,
                                                           std::string_view order_id) override {
    return record(CancelOrderCall{std::string(account_id), std::string(order_id)}, cancel_order_script);
  }
  std::expected<std::string, core::CoreError> close_position(std::string_view position_code,
                                                             std::string_view symbol) override {
    return record(ClosePositionCall{std::string(position_code), std::string(symbol)}, close_position_script);
  }
  std::expected<std::vector<core::SymbolSearchResult>, core::CoreError> search_symbols(std::string_view text) override {
    return record(SearchSymbolsCall{std::string(text)}, search_symbols_script);
  }
  std::expected<core::Instrument, core::CoreError> get_instrument(std::string_view symbol) override {
    return record(GetInstrumentCall{std::string(symbol)}, get_instrument_script);
  }
  std::expected<void, core::CoreError> switch_account(std::string_view account_id) override {
    return record(SwitchAccountCall{std::string(account_id)}, switch_account_script);
  }
  std::expected<void, core::CoreError> subscribe_quotes(const std::vector<std::string>& symbols) override {
    // The symbol vector is copied, so later changes by the caller do not alter the record.
    return record(SubscribeQuotesCall{symbols}, subscribe_quotes_script);
  }
  std::expected<void, core::CoreError> subscribe_depth(const std::vector<std::string>& add,
                                                       const std::vector<std::string>& remove) override {
    return record(SubscribeDepthCall{add, remove}, subscribe_depth_script);
  }
  std::expected<void, core::CoreError> subscribe_time_and_sales(const std::vector<std::string>& add,
                                                                const std::vector<std::string>& remove) override {
    return record(SubscribeTimeAndSalesCall{add, remove}, subscribe_time_and_sales_script);
  }
  std::expected<core::AccountList<core::Position>, core::CoreError> fetch_positions() override {
    return record(FetchPositionsCall{}, fetch_positions_script);
  }
  std::expected<core::AccountList<core::Order>, core::CoreError> fetch_orders() override {
    return record(FetchOrdersCall{}, fetch_orders_script);
  }
  // Recorded under the lock and answered from name_ directly: no script or during_call is
  // involved, so this call never fails.
  std::string broker_name() override {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(BrokerNameCall{});
    return name_;
  }
  std::expected<void, core::CoreError> request_order_history(std::int64_t from_ms, std::int64_t to_ms) override {
    return record(RequestOrderHistoryCall{from_ms, to_ms}, request_order_history_script);
  }
  std::expected<void, core::CoreError> issue_short_locate(std::string_view symbol, std::int64_t quantity) override {
    return record(IssueShortLocateCall{std::string(symbol), quantity}, issue_short_locate_script);
  }
  std::expected<void, core::CoreError> accept_short_locate(std::string_view short_locate_order_id) override {
    return record(AcceptShortLocateCall{std::string(short_locate_order_id)}, accept_short_locate_script);
  }
  std::expected<void, core::CoreError> decline_short_locate(std::string_view locate_id) override {
    return record(DeclineShortLocateCall{std::string(locate_id)}, decline_short_locate_script);
  }
  // The record is made in its own scope, so the lock is released before during_disconnect runs; a
  // hook may then call calls() or any other method without blocking on the non-recursive mutex_.
  void disconnect() override {
    {
      std::lock_guard lock(mutex_);
      calls_.emplace_back(DisconnectCall{});
    }
    if (during_disconnect) during_disconnect();
  }

 private:
  // Shared body of the scripted operations: record, run the hook unlocked, then answer. The call
  // is in calls_ before during_call sees it, so a hook reading calls() finds the current call
  // last.
  template <class T>
  std::expected<T, core::CoreError> record(BrokerCall call, Script<T>& script) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
    }
    // The lock is not held here, so a hook can call back into the fake, even into another scripted
    // operation, without deadlocking.
    if (during_call) during_call(call);
    std::lock_guard lock(mutex_);
    // The script is read after the hook, so a result the hook itself queues on this operation's
    // script answers the current call.
    return script.next();
  }

  // Mutable so the const readers can lock it; it guards calls_ and every script read done by
  // record.
  mutable std::mutex mutex_;
  std::vector<BrokerCall> calls_;
  std::string name_;
};

// A start_stream whose events the test sends itself: the channel exists from
// the start, the returned sender feeds the receiver that the start hands over.
// No thread is started (the handle is empty).
inline std::pair<core::StartStream, quinvane::Sender<core::StateEvent>> manual_stream() {
  // The channel is made at once, so the test holds the sender before anything is started.
  auto [sender, receiver] = quinvane::make_channel<core::StateEvent>();
  // Mutable because calling it moves the captured receiver out into the StreamStart it returns.
  core::StartStream start([receiver = std::move(receiver)]() mutable -> core::StartStream::Result {
    return core::StreamStart{.events = std::move(receiver), .thread = {}};
  });
  return {std::move(start), std::move(sender)};
}

// A start_stream that fails with `error`.
inline core::StartStream failing_stream(core::CoreError error) {
  // The lambda is not mutable, so std::unexpected copies the captured error and every call fails
  // with the same error.
  return core::StartStream([error = std::move(error)]() -> core::StartStream::Result { return std::unexpected(error); });
}

}  // namespace fakes
