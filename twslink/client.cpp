/*
 * TwsClient sends requests over a shared MessageBus and turns their replies into values and
 * subscriptions. connect opens a ServerConnection, copies its metadata, and hands the connection
 * to a MessageRouter that becomes the bus. Requests go out on a stream per request id, on a shared
 * stream per message id, or with no reply at all. managed_accounts reads one reply and splits its
 * comma list. The destructor shuts the bus down and joins it.
 */
#include "twslink/client.h"

#include "twslink/connection/server_connection.h"
#include "twslink/transport/message_router.h"

namespace twslink {

// The order id counter reads info_, not the moved-from info parameter.
TwsClient::TwsClient(std::shared_ptr<MessageBus> bus, ClientInfo info)
    : bus_(std::move(bus)), info_(std::move(info)), order_id_counter_(info_.next_order_id) {}

TwsClient::~TwsClient() {
  // Skipped for a client without a bus; otherwise the destructor waits for the bus to finish.
  if (bus_) bus_->shutdown_and_join();
}

std::expected<std::shared_ptr<TwsClient>, ClientError> TwsClient::connect(std::string_view address,
                                                                          std::int32_t client_id,
                                                                          const Timing& timing,
                                                                          std::stop_token abandon) {
  auto connection = ServerConnection::open(address, client_id, timing, std::move(abandon));
  if (!connection) return std::unexpected(connection.error());
  // Metadata is copied before the connection is moved into the router, which takes ownership of
  // it.
  const ConnectionMetadata metadata = (*connection)->metadata();
  auto router = MessageRouter::start(std::move(*connection));
  if (!router) return std::unexpected(router.error());
  return with_bus(std::move(*router), ClientInfo{.server_version = metadata.server_version,
                                                 .client_id = metadata.client_id,
                                                 .next_order_id = metadata.next_order_id,
                                                 .connection_time = metadata.connection_time,
                                                 .time_zone = metadata.time_zone});
}

std::shared_ptr<TwsClient> TwsClient::with_bus(std::shared_ptr<MessageBus> bus, ClientInfo info) {
  // Builds a client on any bus without connecting, taking the server details from info.
  return std::shared_ptr<TwsClient>(new TwsClient(std::move(bus), std::move(info)));
}

std::expected<ResponseStream, ClientError> TwsClient::send_request(std::int32_t request_id,
                                                                   const RequestMessage& message) const {
  return bus_->open_request_stream(request_id, message);
}

std::expected<ResponseStream, ClientError> TwsClient::send_shared_request(OutgoingMessageId id,
                                                                          const RequestMessage& message) const {
  return bus_->open_shared_stream(id, message);
}

std::expected<void, ClientError> TwsClient::send_message(const RequestMessage& message) const {
  return bus_->send_message(message);
}

namespace {

std::expected<std::vector<std::string>, ClientError> accounts_from(Reply reply) {
  if (!reply) return std::unexpected(reply.error());
  ResponseMessage& message = *reply;
  // The account list sits in field 2.
  message.i = 2;
  auto text = message.read_string();
  if (!text) return std::unexpected(text.error());
  std::vector<std::string> accounts;
  std::size_t start = 0;
  // The <= lets a trailing comma run once more; empty pieces are dropped, so "A,,B," gives A and
  // B, and an empty text gives no accounts.
  while (start <= text->size()) {
    const auto comma = text->find(',', start);
    const auto piece = text->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!piece.empty()) accounts.push_back(piece);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return accounts;
}

}  // namespace

std::expected<std::vector<std::string>, ClientError> TwsClient::managed_accounts() const {
  auto stream = send_shared_request(OutgoingMessageId::RequestManagedAccounts,
                                    encode_bare_request(OutgoingMessageId::RequestManagedAccounts));
  if (!stream) return std::unexpected(stream.error());
  auto reply = stream->next();
  // Only one reply is read, and the shared stream is released at once so it does not stay open.
  stream->release();
  // A stream that ends without a reply gives an empty list, not an error.
  if (!reply) return std::vector<std::string>{};
  return accounts_from(std::move(*reply));
}

std::expected<std::vector<std::string>, ClientError> TwsClient::managed_accounts(
    std::chrono::milliseconds timeout) const {
  auto stream = send_shared_request(OutgoingMessageId::RequestManagedAccounts,
                                    encode_bare_request(OutgoingMessageId::RequestManagedAccounts));
  if (!stream) return std::unexpected(stream.error());
  auto reply = stream->receive_for(timeout);
  stream->release();
  if (!reply) {
    // Only a timeout becomes an error; any other receive failure gives an empty list.
    if (reply.error() == RecvError::Timeout)
      return std::unexpected(ClientError::io(IoErrorKind::TimedOut, "no reply to the managed accounts request in time"));
    return std::vector<std::string>{};
  }
  return accounts_from(std::move(*reply));
}

std::expected<Subscription<ResponseMessage>, ClientError> TwsClient::order_update_stream() const {
  auto stream = bus_->open_order_update_stream();
  if (!stream) return std::unexpected(stream.error());
  // Decoding passes each message through unchanged, leaving order updates for the caller to read.
  return Subscription<ResponseMessage>(
      SubscriptionKind::OrderUpdate, std::move(*stream), bus_, info_.server_version, info_.time_zone,
      [](ResponseMessage& m, const DecodeContext&) -> DecodeResult<ResponseMessage> { return m; });
}

}  // namespace twslink
