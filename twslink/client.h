// TwsClient: one connection to TWS or IB Gateway, shared by every holder. It owns the message
// bus (the router over the connection), hands out request ids and order ids, and carries what
// the handshake learnt; every request encoder reads `server_version()` for its version gates.
// When the last holder lets go, the bus is shut down and its threads are joined.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "twslink/account/account_summary.h"
#include "twslink/account/pnl.h"
#include "twslink/connection/connection_time.h"
#include "twslink/connection/timing.h"
#include "twslink/errors.h"
#include "twslink/messages.h"
#include "twslink/orders/cancel_order.h"
#include "twslink/orders/open_orders.h"
#include "twslink/positions/position.h"
#include "twslink/subscriptions/subscription.h"
#include "twslink/transport/message_bus.h"
#include "twslink/transport/response_stream.h"

namespace twslink {

struct Contract;             // contracts/contract.h
struct ContractDescription;  // contracts/contract_details.h
struct ContractDetails;      // contracts/contract_details.h
struct TwsOrder;             // orders/order.h

// What the client keeps from the connect.
struct ClientInfo {
  std::int32_t server_version = 0;
  std::int32_t client_id = 0;
  std::int32_t next_order_id = 0;
  std::optional<OffsetDateTime> connection_time{};
  std::optional<TimeZone> time_zone{};
};

class TwsClient {
 public:
  // TCP connect, optional recorder, handshake, router and its two threads. A stop requested
  // on `abandon` before the handshake is done ends the connect at once (its socket closed).
  static std::expected<std::shared_ptr<TwsClient>, ClientError> connect(std::string_view address,
                                                                        std::int32_t client_id,
                                                                        const Timing& timing = {},
                                                                        std::stop_token abandon = {});
  // A client over any bus (tests use a recording bus; no socket involved).
  static std::shared_ptr<TwsClient> with_bus(std::shared_ptr<MessageBus> bus, ClientInfo info);

  TwsClient(const TwsClient&) = delete;
  TwsClient& operator=(const TwsClient&) = delete;
  // Shuts the bus down and joins its threads.
  ~TwsClient();

  // 9000, 9001, ... from any thread.
  std::int32_t next_request_id() { return request_id_counter_.fetch_add(1); }
  // Starts at the handshake's NextValidId (0 when none came).
  std::int32_t next_order_id() { return order_id_counter_.fetch_add(1); }
  // The server version of the first handshake, for the life of the client.
  std::int32_t server_version() const { return info_.server_version; }
  std::int32_t client_id() const { return info_.client_id; }
  const std::optional<OffsetDateTime>& connection_time() const { return info_.connection_time; }
  const std::optional<TimeZone>& time_zone() const { return info_.time_zone; }
  const std::shared_ptr<MessageBus>& bus() const { return bus_; }
  bool is_connected() const { return bus_->is_connected(); }
  // The connection's notices (lost, restored, ended), for the one holder that takes them.
  std::optional<quinvane::Receiver<ConnectionNotice>> connection_notices() const {
    return bus_->take_connection_notices();
  }
  // While held, a lost connection is given up at once instead of reconnected (see MessageBus).
  void hold_reconnects(bool held) const { bus_->hold_reconnects(held); }

  // Opens the request's own reply stream (registered before the frame is written).
  std::expected<ResponseStream, ClientError> send_request(std::int32_t request_id, const RequestMessage& message) const;
  // Opens a stream on the shared channel of `id`.
  std::expected<ResponseStream, ClientError> send_shared_request(OutgoingMessageId id,
                                                                 const RequestMessage& message) const;
  // Writes a frame that needs no reply channel.
  std::expected<void, ClientError> send_message(const RequestMessage& message) const;

  // The account ids of RequestManagedAccounts (non-empty pieces of the comma list, in order).
  std::expected<std::vector<std::string>, ClientError> managed_accounts() const;
  // The same, giving up after `timeout` with Io(TimedOut), the stream released.
  std::expected<std::vector<std::string>, ClientError> managed_accounts(std::chrono::milliseconds timeout) const;
  // The single order-update stream: copies of OrderStatus, OpenOrder, ExecutionData,
  // CommissionsReport and Error messages, as they are. AlreadySubscribed while one is open.
  std::expected<Subscription<ResponseMessage>, ClientError> order_update_stream() const;

  // Defined with the contract, order, account and position code (contracts/, orders/,
  // account/, positions/). Those that need a server feature check it first: below it the
  // operation fails with ServerVersion and sends nothing.

  // Collects ContractData until ContractDataEnd (see contracts/contract_details.h).
  std::expected<std::vector<ContractDetails>, ClientError> contract_details(const Contract& contract);
  // The same, giving up after `timeout`: Io(TimedOut), the request's stream released.
  std::expected<std::vector<ContractDetails>, ClientError> contract_details(const Contract& contract,
                                                                            std::chrono::milliseconds timeout);
  std::expected<void, ClientError> place_order(std::int32_t order_id, const Contract& contract,
                                               const TwsOrder& order) const;
  // Writes CancelOrder on the order's own channel; the subscription yields the order's
  // status updates and notices (no cancel message of its own).
  std::expected<Subscription<CancelOrderItem>, ClientError> cancel_order(std::int32_t order_id) const;
  // RequestMatchingSymbols and its one reply ("matching symbols", 108).
  std::expected<std::vector<ContractDescription>, ClientError> matching_symbols(const std::string& pattern);
  // The same, giving up after `timeout` with Io(TimedOut).
  std::expected<std::vector<ContractDescription>, ClientError> matching_symbols(const std::string& pattern,
                                                                                std::chrono::milliseconds timeout);
  // RequestPnL on its own channel ("profit and loss", 127); releasing sends CancelPnL.
  std::expected<Subscription<PnL>, ClientError> pnl(const std::string& account, const std::string& model_code);
  // RequestAccountSummary on its own channel ("account summary", 67); releasing sends
  // CancelAccountSummary once (unless already cancelled).
  std::expected<Subscription<AccountSummaryItem>, ClientError> account_summary(const std::string& group,
                                                                               const std::vector<std::string>& tags);
  // RequestPositions on the shared positions channel ("positions", 67); ends at
  // PositionEnd; releasing sends CancelPositions.
  std::expected<Subscription<Position>, ClientError> positions() const;
  // RequestAllOpenOrders on the shared open-orders channel; ends at OpenOrderEnd; releasing
  // sends nothing.
  std::expected<Subscription<OpenOrderItem>, ClientError> all_open_orders() const;

 private:
  TwsClient(std::shared_ptr<MessageBus> bus, ClientInfo info);

  std::shared_ptr<MessageBus> bus_;
  ClientInfo info_;
  std::atomic<std::int32_t> request_id_counter_{9000};
  std::atomic<std::int32_t> order_id_counter_{0};
};

}  // namespace twslink
