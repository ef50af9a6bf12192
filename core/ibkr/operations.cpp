#include "core/ibkr/operations.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "core/ibkr/conversions.h"
#include "core/ibkr/errors.h"
#include "core/ibkr/orders.h"
#include "core/ibkr/positions.h"
#include "core/ibkr/reads.h"
#include "core/log.h"
#include "twslink/contracts/contract.h"
#include "twslink/messages.h"
#include "twslink/contracts/contract_details.h"
#include "twslink/orders/cancel_order.h"
#include "twslink/orders/order.h"

namespace core::ibkr {
namespace {

using Clock = std::chrono::steady_clock;

// The Error TWS sends along with a successful cancel ("Order Canceled - reason:").
constexpr std::int32_t kOrderCancelledNotice = 202;


std::optional<std::string> unless_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

SymbolSearchResult search_result(const twslink::ContractDescription& d) {
  return SymbolSearchResult{.id = id_text(d.contract.contract_id),
                            .name = d.contract.symbol,
                            .description = unless_empty(d.contract.description),
                            .type = security_type_text(d.contract.security_type),
                            .exchange = unless_empty(d.contract.exchange),
                            .tickSize = std::nullopt};
}

Instrument instrument_from(const twslink::ContractDetails& d) {
  Instrument i;
  i.id = id_text(d.contract.contract_id);
  i.symbol = d.contract.symbol;
  i.description = d.contract.description.empty() ? d.long_name : d.contract.description;
  i.type = security_type_text(d.contract.security_type);
  i.currency = d.contract.currency;
  if (d.min_tick > 0) i.priceIncrement = d.min_tick;
  // Read as the account figures are; empty or unreadable text gives none.
  if (auto multiplier = twslink::parse_double(d.contract.multiplier)) i.multiplier = *multiplier;
  if (!d.trading_hours.empty()) {
    std::string joined;
    for (const auto& piece : d.trading_hours) {
      if (!joined.empty()) joined += "; ";
      joined += piece;
    }
    i.tradingHours = std::move(joined);
  }
  return i;
}

}  // namespace

std::optional<std::int32_t> parse_order_id(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(value);
}

IbkrTradingBroker::IbkrTradingBroker(ShutdownFlag shutdown, std::shared_ptr<twslink::TwsClient> client,
                                     std::string current_account, IbkrTiming timing,
                                     std::shared_ptr<OrderBook> order_book)
    : IbkrBroker(std::move(shutdown), std::move(client), std::move(current_account), std::move(timing),
                 std::move(order_book)) {}

void IbkrTradingBroker::set_event_sender(quinvane::Sender<StateEvent> sender) {
  std::lock_guard lock(sender_mutex_);
  events_ = std::move(sender);
}

void IbkrTradingBroker::drop_event_sender() {
  std::lock_guard lock(sender_mutex_);
  events_.reset();
}

std::expected<std::string, CoreError> IbkrTradingBroker::place_order(
    std::string_view symbol, std::string_view side, std::string_view order_type, double quantity,
    std::optional<double> limit_price, std::optional<double> /*stop_price*/, std::string_view time_in_force,
    const std::optional<std::string>& /*position_effect*/, const std::optional<std::string>& /*instrument_id*/) {
  const twslink::Contract contract = twslink::ContractBuilder::stock(std::string(symbol)).build();
  twslink::TwsOrder order = twslink::default_tws_order();
  order.action = side == "BUY" ? twslink::OrderAction::Buy : twslink::OrderAction::Sell;
  if (order_type == "MARKET") {
    order.order_type = "MKT";
    order.limit_price = std::nullopt;
  } else if (order_type == "LIMIT") {
    if (!limit_price) return std::unexpected(config_error("Limit price required for LIMIT orders"));
    order.order_type = "LMT";
    order.limit_price = *limit_price;
  } else {
    return std::unexpected(config_error(fmt::format("Unsupported order type: {}", order_type)));
  }
  order.total_quantity = quantity;
  order.time_in_force = time_in_force == "GTC"   ? twslink::TimeInForce::Gtc
                        : time_in_force == "IOC" ? twslink::TimeInForce::Ioc
                                                 : twslink::TimeInForce::Day;
  order.account = current_account();
  auto client = active_client();
  if (!client) return std::unexpected(client.error());
  const std::int32_t order_id = (*client)->next_order_id();
  if (auto placed = (*client)->place_order(order_id, contract, order); !placed)
    return std::unexpected(client_failure("Failed to place order", placed.error()));
  return fmt::format("Order {} submitted", order_id);
}

std::expected<std::string, CoreError> IbkrTradingBroker::cancel_order(std::string_view /*account_id*/,
                                                                      std::string_view order_id_text) {
  const auto order_id = parse_order_id(order_id_text);
  if (!order_id) return std::unexpected(config_error(fmt::format("Invalid order ID: {}", order_id_text)));
  auto client = active_client();
  if (!client) return std::unexpected(client.error());
  auto subscription = (*client)->cancel_order(*order_id);
  if (!subscription)
    return std::unexpected(client_failure("Failed to cancel order", subscription.error()));
  // The wait holds no client reference, so a disconnect meanwhile shuts the client down and
  // its Shutdown ends the wait.
  client->reset();
  // An Error for the order is TWS turning the cancel down (an order already filled or
  // cancelled), except the notice a successful cancel brings too. A TWS that answers nothing
  // would never end the wait: it is bounded, and its end answers like a confirmed cancel,
  // unless the connection was lost meanwhile: then TWS may never have had the cancel.
  const auto deadline = Clock::now() + timing().cancel_wait;
  bool cut = false;
  // TWS's cancel notice is its word that the order is cancelled, though the status may not follow.
  bool confirmed = false;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      cut = connection_down();
      break;
    }
    auto item = subscription->next_for(left);
    auto* reply = std::get_if<twslink::CancelOrderItem>(&item);
    if (!reply) {
      // End of stream, error or undecodable reply; or the time-out.
      if (std::holds_alternative<twslink::ReadEnd>(item)) cut = connection_cut(subscription->error());
      else cut = connection_down();
      break;
    }
    if (const auto* status = std::get_if<twslink::OrderStatusUpdate>(reply)) {
      if (status->status == "Cancelled" || status->status == "ApiCancelled") break;
    } else if (const auto& notice = std::get<twslink::ServerNotice>(*reply); notice.code == kOrderCancelledNotice) {
      confirmed = true;
    } else {
      subscription->release();
      // TWS holds the order as not open (or not at all), unlike the row: its list settles it.
      send_open_orders_again_after_refusal();
      return std::unexpected(cancel_refused(notice));
    }
  }
  subscription->release();
  if (cut && !confirmed)
    return std::unexpected(
        no_answer_worded(fmt::format("Cancel of {} sent; the connection was lost before TWS confirmed it", *order_id)));
  return fmt::format("Order {} cancelled", *order_id);
}

bool IbkrTradingBroker::connection_cut(const std::optional<twslink::ClientError>& error) const {
  if (!error) return false;
  // A reset: the request died with its connection. A shutdown the disconnect did not ask for:
  // the client gave the connection up (TWS ended it, or the reconnects ran out).
  return error->is(twslink::ClientErrorKind::ConnectionReset) ||
         (error->is(twslink::ClientErrorKind::Shutdown) && !shutdown_requested());
}

bool IbkrTradingBroker::connection_down() const {
  auto client = active_client();
  return client && !(*client)->is_connected();
}

void IbkrTradingBroker::send_open_orders_again_after_refusal() {
  std::optional<quinvane::Sender<StateEvent>> events;
  {
    std::lock_guard lock(sender_mutex_);
    events = events_;
  }
  if (events) (void)send_open_orders_again(*this, *events, /*by_call=*/true);
}

std::expected<std::string, CoreError> IbkrTradingBroker::close_position(std::string_view /*position_code*/,
                                                                        std::string_view symbol) {
  return std::unexpected(config_error(fmt::format("Use close_symbol_position for {} instead", symbol)));
}

std::expected<std::vector<SymbolSearchResult>, CoreError> IbkrTradingBroker::search_symbols(std::string_view text) {
  auto client = active_client();
  if (!client) return std::unexpected(client.error());
  auto found = (*client)->matching_symbols(std::string(text), timing().reply_wait);
  if (!found) {
    if (twslink::io_kind(found.error()) == twslink::IoErrorKind::TimedOut)
      return std::unexpected(timed_out("RequestMatchingSymbols"));
    return std::unexpected(client_failure("Symbol search failed", found.error()));
  }
  std::vector<SymbolSearchResult> results;
  results.reserve(found->size());
  for (const auto& d : *found) results.push_back(search_result(d));
  return results;
}

std::expected<Instrument, CoreError> IbkrTradingBroker::get_instrument(std::string_view symbol) {
  auto client = active_client();
  if (!client) return std::unexpected(client.error());
  const twslink::Contract contract = twslink::ContractBuilder::stock(std::string(symbol)).build();
  auto details = (*client)->contract_details(contract, timing().reply_wait);
  if (!details) {
    if (twslink::io_kind(details.error()) == twslink::IoErrorKind::TimedOut)
      return std::unexpected(timed_out("RequestContractData"));
    return std::unexpected(client_failure("Contract details failed", details.error()));
  }
  if (details->empty()) return std::unexpected(config_error(fmt::format("No contract found for {}", symbol)));
  return instrument_from(details->front());
}

std::expected<void, CoreError> IbkrTradingBroker::switch_account(std::string_view account_id) {
  const std::string id(account_id);
  set_current_account(id);
  // No IBKR event names the new account, so the screen learns it here; the popup did the guard.
  // The switch empties the tables, and nothing else would fill them soon: the order stream
  // sends only orders that change, the poller polls within ten seconds. So the account's
  // orders the book holds go at once, and its positions are collected as a poll would.
  {
    std::lock_guard lock(sender_mutex_);
    if (!events_) return {};
    if (!events_->send(StateEvent{events::AccountSwitched{id}})) return {};
    (void)events_->send(StateEvent{events::Orders{.account_id = id, .orders = orders_of(order_book().orders(), id)}});
  }
  auto client = active_client();
  if (!client) return {};
  // A collection that broke leaves the table to the next poll; its line is on standard error.
  // Meanwhile the emptied table must not read as a flat account.
  auto positions = collect_positions_within(*this, **client, id, timing().reply_wait, /*by_call=*/true);
  if (!positions) {
    if (shutdown_requested()) return {};
    std::lock_guard lock(sender_mutex_);
    if (events_)
      (void)events_->send(StateEvent{events::PositionsNotUpdated{.reason = to_text(positions.error()),
                                                                 .table_emptied = true}});
    return {};
  }
  std::lock_guard lock(sender_mutex_);
  if (events_) (void)events_->send(StateEvent{events::Positions{.account_id = id, .positions = std::move(*positions)}});
  return {};
}

std::expected<void, CoreError> IbkrTradingBroker::subscribe_quotes(const std::vector<std::string>&) { return {}; }

std::expected<void, CoreError> IbkrTradingBroker::subscribe_depth(const std::vector<std::string>&,
                                                                  const std::vector<std::string>&) {
  return {};
}

std::expected<void, CoreError> IbkrTradingBroker::subscribe_time_and_sales(const std::vector<std::string>&,
                                                                           const std::vector<std::string>&) {
  return {};
}

std::expected<AccountList<Position>, CoreError> IbkrTradingBroker::fetch_positions() {
  auto client = active_client();
  if (!client) return std::unexpected(client.error());
  std::string account = current_account();
  auto positions = collect_positions_within(*this, **client, account, timing().reply_wait, /*by_call=*/true);
  if (!positions) return std::unexpected(std::move(positions.error()));
  return AccountList<Position>{std::move(account), std::move(*positions)};
}

std::expected<AccountList<Order>, CoreError> IbkrTradingBroker::fetch_orders() {
  auto client = active_client();
  if (!client) return std::unexpected(client.error());
  auto orders = collect_open_orders_within(*this, **client, timing().reply_wait, /*by_call=*/true);
  if (!orders) return std::unexpected(std::move(orders.error()));
  // TWS lists the orders of every account of the login; the refresh shows the current one's.
  std::string account = current_account();
  auto listed = orders_of(std::move(*orders), account);
  return AccountList<Order>{std::move(account), std::move(listed)};
}

std::string IbkrTradingBroker::broker_name() { return "ibkr"; }

std::expected<void, CoreError> IbkrTradingBroker::request_order_history(std::int64_t, std::int64_t) { return {}; }

std::expected<void, CoreError> IbkrTradingBroker::issue_short_locate(std::string_view, std::int64_t) {
  return std::unexpected(http_error("Short locate not supported"));
}

std::expected<void, CoreError> IbkrTradingBroker::accept_short_locate(std::string_view) {
  return std::unexpected(http_error("Short locate not supported"));
}

std::expected<void, CoreError> IbkrTradingBroker::decline_short_locate(std::string_view) {
  return std::unexpected(http_error("Short locate not supported"));
}

void IbkrTradingBroker::disconnect() {
  write_stderr("[ibkr] disconnect: setting shutdown flag\n");
  request_shutdown();
  // Taken out under the slot's lock, shut down after it. Shut down now, not when the last
  // borrower lets go: a worker waiting for TWS would hold the connection open, and itself
  // alive, for as long as TWS keeps it waiting. Every wait on the client then ends.
  std::shared_ptr<twslink::TwsClient> client = take_client();
  if (client) {
    client->bus()->shutdown_and_join();
    client.reset();
    write_stderr("[ibkr] disconnect: client dropped, subscriptions will unblock\n");
  } else {
    write_stderr("[ibkr] disconnect: client already gone\n");
  }
  hand_over_order_stream();
}

}  // namespace core::ibkr
