// The IBKR Broker handed to the front end: the shared IbkrBroker plus the seventeen
// operations. The worker threads see only the IbkrBroker part.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel/channel.h"
#include "core/broker.h"
#include "core/errors.h"
#include "core/ibkr/broker.h"
#include "core/ibkr/timing.h"
#include "core/records.h"
#include "core/state.h"
#include "twslink/errors.h"

namespace core::ibkr {

// The strict 32-bit order id of a cancel: an optional "+" or "-", then digits only.
std::optional<std::int32_t> parse_order_id(std::string_view text);

// The operations on the front end's main thread wait for TWS at most timing().reply_wait
// (a ConfigError naming the request; for a list, as long as it keeps coming, see
// collect_positions_within) and a cancel at most timing().cancel_wait (then it answers as if
// the wait had ended by itself). A cancel whose wait a lost connection cut (a reset, the
// client giving the connection up, or the bound passing while it is down) fails with NoAnswer
// "Cancel of {id} sent; the connection was lost before TWS confirmed it", unless TWS's notice
// of the cancel (code 202) came first: that is its confirmation. An Error from TWS for the cancelled order,
// other than the notice of a successful cancel, fails the cancel at once (Refused), after the
// open orders were collected once more and sent (see send_open_orders_again). A fetch
// whose collection broke fails (see collect_positions, collect_open_orders); fetch_orders
// gives the current account's orders only. Once the stream has started, switch_account sends
// AccountSwitched, then the new account's orders the book holds and its positions, collected
// at once (a collection that breaks or passes reply_wait sends none), so the tables show the
// account without waiting for a poll or a refresh.
class IbkrTradingBroker final : public IbkrBroker, public Broker {
 public:
  IbkrTradingBroker(ShutdownFlag shutdown, std::shared_ptr<twslink::TwsClient> client, std::string current_account,
                    IbkrTiming timing = {}, std::shared_ptr<OrderBook> order_book = std::make_shared<OrderBook>());

  // The sender through which switch_account reports the new account; set once the
  // event channel exists.
  void set_event_sender(quinvane::Sender<StateEvent> sender);
  // Lets go of that sender, once the connection is given up for good: with the worker
  // threads' senders gone too, the screen sees the event channel close.
  void drop_event_sender();

  std::expected<std::string, CoreError> place_order(std::string_view symbol, std::string_view side,
                                                    std::string_view order_type, double quantity,
                                                    std::optional<double> limit_price, std::optional<double> stop_price,
                                                    std::string_view time_in_force,
                                                    const std::optional<std::string>& position_effect,
                                                    const std::optional<std::string>& instrument_id) override;
  std::expected<std::string, CoreError> cancel_order(std::string_view account_id, std::string_view order_id) override;
  std::expected<std::string, CoreError> close_position(std::string_view position_code,
                                                       std::string_view symbol) override;
  std::expected<std::vector<SymbolSearchResult>, CoreError> search_symbols(std::string_view text) override;
  std::expected<Instrument, CoreError> get_instrument(std::string_view symbol) override;
  std::expected<void, CoreError> switch_account(std::string_view account_id) override;
  std::expected<void, CoreError> subscribe_quotes(const std::vector<std::string>& symbols) override;
  std::expected<void, CoreError> subscribe_depth(const std::vector<std::string>& add,
                                                 const std::vector<std::string>& remove) override;
  std::expected<void, CoreError> subscribe_time_and_sales(const std::vector<std::string>& add,
                                                          const std::vector<std::string>& remove) override;
  std::expected<AccountList<Position>, CoreError> fetch_positions() override;
  std::expected<AccountList<Order>, CoreError> fetch_orders() override;
  std::string broker_name() override;
  std::expected<void, CoreError> request_order_history(std::int64_t from_ms, std::int64_t to_ms) override;
  std::expected<void, CoreError> issue_short_locate(std::string_view symbol, std::int64_t quantity) override;
  std::expected<void, CoreError> accept_short_locate(std::string_view short_locate_order_id) override;
  std::expected<void, CoreError> decline_short_locate(std::string_view locate_id) override;
  // Sets the shutdown flag and shuts the client down at once, whoever borrows it: every wait
  // on TWS ends, and the worker threads with it.
  void disconnect() override;

 private:
  void send_open_orders_again_after_refusal();
  // Whether the error that ended a cancel's wait was the connection going; whether it is down.
  bool connection_cut(const std::optional<twslink::ClientError>& error) const;
  bool connection_down() const;

  std::mutex sender_mutex_;
  std::optional<quinvane::Sender<StateEvent>> events_;  // guarded by sender_mutex_
};

}  // namespace core::ibkr
