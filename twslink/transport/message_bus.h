// The interface through which every client operation talks to the server. Its one
// implementation is the MessageRouter; streams and subscriptions hold a shared copy of it
// (never the client). Any thread may call any operation. Every operation that takes a
// message writes its frame and returns the write error, if any.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "channel/channel.h"

#include "twslink/errors.h"
#include "twslink/messages.h"
#include "twslink/transport/connection_notice.h"
#include "twslink/transport/response_stream.h"

namespace twslink {

class MessageBus {
 public:
  virtual ~MessageBus() = default;

  // Registers a new channel under the request id, then writes the message.
  virtual std::expected<ResponseStream, ClientError> open_request_stream(std::int32_t request_id,
                                                                         const RequestMessage& message) = 0;
  // Writes the cancel message; then puts Cancelled into the channel under the id and forgets it.
  virtual std::expected<void, ClientError> cancel_request_stream(std::int32_t request_id,
                                                                 const RequestMessage& message) = 0;
  // Writes the message; the stream reads the shared channel of that outgoing id (for a
  // channel whose lists end with an end marker, the reply to this request only).
  virtual std::expected<ResponseStream, ClientError> open_shared_stream(OutgoingMessageId id,
                                                                        const RequestMessage& message) = 0;
  // Writes the cancel message only; the shared channel stays.
  virtual std::expected<void, ClientError> cancel_shared_stream(OutgoingMessageId id,
                                                                const RequestMessage& message) = 0;
  // As open_request_stream, keyed by order id.
  virtual std::expected<ResponseStream, ClientError> open_order_stream(std::int32_t order_id,
                                                                       const RequestMessage& message) = 0;
  // Writes the message; no reply channel.
  virtual std::expected<void, ClientError> send_message(const RequestMessage& message) = 0;
  // The single order-update stream; AlreadySubscribed while one is registered.
  virtual std::expected<ResponseStream, ClientError> open_order_update_stream() = 0;
  // As cancel_request_stream, keyed by order id.
  virtual std::expected<void, ClientError> cancel_order_stream(std::int32_t order_id,
                                                               const RequestMessage& message) = 0;
  // Shutdown into every request, order and shared channel; stops and joins the threads.
  // Idempotent; never joins the calling thread.
  virtual void shutdown_and_join() = 0;
  // The connection is up and the bus has not been shut down.
  virtual bool is_connected() const = 0;
  // The reader of the reply to request `number` on the list channel of `id` (see
  // ResponseStream::reply_number) gives up while its end marker is still owed. The channel
  // counts its lists by their end markers, so one that never ends would leave every later
  // list on it answered by the one before: the connection counts as stalled and is dropped,
  // to be made again as a lost one is, which starts the count afresh. False, and nothing
  // done, when the end came meanwhile, the request died with its connection, or the
  // connection is already being replaced.
  virtual bool give_up_reply(OutgoingMessageId /*id*/, std::uint64_t /*number*/) { return false; }
  // The receiving end of the bus's connection notices, handed out once (later calls and a
  // bus without a connection of its own give nothing). Notices sent before it was taken wait in it.
  virtual std::optional<quinvane::Receiver<ConnectionNotice>> take_connection_notices() { return std::nullopt; }
  // While held, a connection found lost is given up at once (Ended, then Shutdown into every
  // channel) instead of reconnected: for a holder that cannot use a restored connection, such
  // as a connect still taking its first picture. Not held unless asked.
  virtual void hold_reconnects(bool /*held*/) {}
};

}  // namespace twslink
