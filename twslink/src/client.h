// TwsClient: one connection to TWS or IB Gateway, shared by every holder. It owns the message
// bus (the router over the connection), hands out request ids and order ids, and carries what
// the handshake learnt; every request encoder reads `server_version()` for its version gates.
// When the last holder lets go, the bus is shut down and its threads are joined.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "twslink/connection/connection_time.h"
#include "twslink/connection/timing.h"
#include "twslink/errors.h"
#include "twslink/messages.h"
#include "twslink/subscriptions/subscription.h"
#include "twslink/transport/message_bus.h"
#include "twslink/transport/response_stream.h"

namespace twslink {

struct Contract;         // contracts/contract.h
struct ContractDetails;  // contracts/contract_details.h
struct TwsOrder;         // orders/order.h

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
  // TCP connect, optional recorder, handshake, router and its two threads.
  static std::expected<std::shared_ptr<TwsClient>, ClientError> connect(std::string_view address,
                                                                        std::int32_t client_id,
                                                                        const Timing& timing = {});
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

  // Opens the request's own reply stream (registered before the frame is written).
  std::expected<ResponseStream, ClientError> send_request(std::int32_t request_id, const RequestMessage& message) const;
  // Opens a stream on the shared channel of `id`.
  std::expected<ResponseStream, ClientError> send_shared_request(OutgoingMessageId id,
                                                                 const RequestMessage& message) const;
  // Writes a frame that needs no reply channel.
  std::expected<void, ClientError> send_message(const RequestMessage& message) const;

  // The account ids of RequestManagedAccounts (non-empty pieces of the comma list, in order).
  std::expected<std::vector<std::string>, ClientError> managed_accounts() const;
  // The single order-update stream: copies of OrderStatus, OpenOrder, ExecutionData,
  // CommissionsReport and Error messages, as they are. AlreadySubscribed while one is open.
  std::expected<Subscription<ResponseMessage>, ClientError> order_update_stream() const;

  // Defined with the contract and order code (contracts/, orders/).
  std::expected<std::vector<ContractDetails>, ClientError> contract_details(const Contract& contract);
  std::expected<void, ClientError> place_order(std::int32_t order_id, const Contract& contract,
                                               const TwsOrder& order) const;

 private:
  TwsClient(std::shared_ptr<MessageBus> bus, ClientInfo info);

  std::shared_ptr<MessageBus> bus_;
  ClientInfo info_;
  std::atomic<std::int32_t> request_id_counter_{9000};
  std::atomic<std::int32_t> order_id_counter_{0};
};

}  // namespace twslink
