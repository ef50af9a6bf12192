// The one interface through which the front end talks to a back end, and what
// a successful connect hands over.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "core/errors.h"
#include "core/records.h"
#include "core/state.h"

namespace core {

// A list a back end fetched, with the account it belongs to (empty when the
// back end cannot tell), so that it is applied under that account even when
// the current one moved on meanwhile.
template <class T>
struct AccountList {
  std::string account_id;
  std::vector<T> items;

  friend bool operator==(const AccountList&, const AccountList&) = default;
};

// A back end. Held through std::shared_ptr; every operation may be called from
// several threads at once (the IBKR worker threads share the object with the
// front end), so implementations guard their own mutable parts. Every operation
// blocks until the back end has answered.
class Broker {
 public:
  virtual ~Broker() = default;

  // side "BUY"/"SELL", order_type "LIMIT"/"MARKET", time_in_force "DAY"/"GTC".
  // Returns a text to show inside the caller's own message.
  virtual std::expected<std::string, CoreError> place_order(std::string_view symbol, std::string_view side,
                                                            std::string_view order_type, double quantity,
                                                            std::optional<double> limit_price,
                                                            std::optional<double> stop_price,
                                                            std::string_view time_in_force,
                                                            const std::optional<std::string>& position_effect,
                                                            const std::optional<std::string>& instrument_id) = 0;
  virtual std::expected<std::string, CoreError> cancel_order(std::string_view account_id,
                                                             std::string_view order_id) = 0;
  // position_code is empty when the position has none.
  virtual std::expected<std::string, CoreError> close_position(std::string_view position_code,
                                                               std::string_view symbol) = 0;
  virtual std::expected<std::vector<SymbolSearchResult>, CoreError> search_symbols(std::string_view text) = 0;
  virtual std::expected<Instrument, CoreError> get_instrument(std::string_view symbol) = 0;
  virtual std::expected<void, CoreError> switch_account(std::string_view account_id) = 0;
  // The one call that never waits for the back end: the quotes come on the
  // stream, so a front end may make it on a key without holding its screen.
  virtual std::expected<void, CoreError> subscribe_quotes(const std::vector<std::string>& symbols) = 0;
  virtual std::expected<void, CoreError> subscribe_depth(const std::vector<std::string>& add,
                                                         const std::vector<std::string>& remove) = 0;
  virtual std::expected<void, CoreError> subscribe_time_and_sales(const std::vector<std::string>& add,
                                                                  const std::vector<std::string>& remove) = 0;
  virtual std::expected<AccountList<Position>, CoreError> fetch_positions() = 0;
  virtual std::expected<AccountList<Order>, CoreError> fetch_orders() = 0;
  // A fixed text: "dxtrade" or "ibkr".
  virtual std::string broker_name() = 0;
  // from_ms and to_ms are epoch milliseconds.
  virtual std::expected<void, CoreError> request_order_history(std::int64_t from_ms, std::int64_t to_ms) = 0;
  virtual std::expected<void, CoreError> issue_short_locate(std::string_view symbol, std::int64_t quantity) = 0;
  virtual std::expected<void, CoreError> accept_short_locate(std::string_view short_locate_order_id) = 0;
  virtual std::expected<void, CoreError> decline_short_locate(std::string_view locate_id) = 0;
  // Never fails; the caller drops its reference afterwards.
  virtual void disconnect() = 0;
};

// The handle of a thread that start_stream started. Letting go of it detaches
// the thread (it never terminates the process the way a joinable std::thread
// does); join() is there for whoever wants to wait.
class ThreadHandle {
 public:
  ThreadHandle() = default;
  explicit ThreadHandle(std::thread thread) : thread_(std::move(thread)) {}
  ThreadHandle(ThreadHandle&&) noexcept = default;
  ThreadHandle& operator=(ThreadHandle&& other) noexcept;
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;
  ~ThreadHandle();

  bool joinable() const { return thread_.joinable(); }
  void join();
  void detach();

 private:
  std::thread thread_;
};

// What a started stream gives back: the receiving end of the event channel
// (it belongs to the front end's main thread) and the started thread's handle.
struct StreamStart {
  quinvane::Receiver<StateEvent> events;
  ThreadHandle thread;
};

// The one-shot start of a back end's event stream. It owns everything the
// back end's threads need; dropping it unused releases all of that. Calling it
// consumes it: afterwards it is empty.
class StartStream {
 public:
  using Result = std::expected<StreamStart, CoreError>;
  using Function = std::move_only_function<Result()>;

  StartStream() = default;
  explicit StartStream(Function function) : function_(std::move(function)) {}
  StartStream(StartStream&&) noexcept = default;
  StartStream& operator=(StartStream&&) noexcept = default;

  // Runs the function once and releases it. An empty StartStream (already
  // called, moved from or never set) gives a ConfigError instead of running.
  Result operator()();

  // True until it has been called.
  explicit operator bool() const { return static_cast<bool>(function_); }

 private:
  Function function_;
};

// What a successful connect returns.
struct BrokerConnection {
  BrokerState state;
  std::shared_ptr<Broker> broker;
  StartStream start_stream;
};

}  // namespace core
