// The handle through which a caller reads the replies of one request. Four kinds, as the
// router builds them:
//   request       own channel + own sender + signal sender + request id
//   order         own channel + own sender + signal sender + order id
//   shared        one of the router's shared channels + the outgoing message id
//   shared reply  own channel (the router holds its sender) + the outgoing message id + the
//                 request's number: the reply to one request on a shared channel whose lists
//                 have an end marker
//   order update  own channel + signal sender
// Move-only; destroying it releases it. Releasing tells the router's cleanup thread to forget
// the channel (shared streams send nothing).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>

#include "twslink/transport/reply.h"

namespace twslink {

class ResponseStream {
 public:
  struct Parts {
    ReplySender sender{};
    SignalSender signal_sender{};
    ReplyReceiver receiver{};
    std::optional<std::int32_t> request_id{};
    std::optional<std::int32_t> order_id{};
    SharedReceiver shared_receiver{};
    std::optional<OutgoingMessageId> shared_message_type{};
    std::uint64_t generation = 0;
    std::optional<std::uint64_t> reply_number{};
  };

  // With both a receiver and a signal sender, or a receiver and no shared receiver, the stream
  // keeps its own parts and lets go of a shared receiver; otherwise it keeps the shared
  // receiver, the ids and the message type and lets go of its own parts. Neither an own
  // channel nor a shared receiver is a programming error that ends the program ("bad
  // configuration").
  explicit ResponseStream(Parts parts);

  static ResponseStream request(ReplyReceiver receiver, ReplySender sender, SignalSender signals, std::int32_t request_id,
                                std::uint64_t generation);
  static ResponseStream order(ReplyReceiver receiver, ReplySender sender, SignalSender signals, std::int32_t order_id,
                              std::uint64_t generation);
  static ResponseStream shared(SharedReceiver receiver, OutgoingMessageId type);
  static ResponseStream shared_reply(ReplyReceiver receiver, OutgoingMessageId type, std::uint64_t number);
  static ResponseStream order_update(ReplyReceiver receiver, SignalSender signals, std::uint64_t generation);

  ResponseStream(ResponseStream&& other) noexcept;
  ResponseStream& operator=(ResponseStream&& other) noexcept;
  ResponseStream(const ResponseStream&) = delete;
  ResponseStream& operator=(const ResponseStream&) = delete;
  ~ResponseStream() { release(); }

  // The next reply, waiting without limit; nothing once every sender of the channel is gone
  // (or after release). Request and order streams hold a sender of their own, so they wait
  // until some reply arrives.
  std::optional<Reply> next();
  // The same, waiting at most `timeout`; nothing when the time is up.
  std::optional<Reply> next_for(std::chrono::milliseconds timeout);
  // The same, telling the time-out (RecvError::Timeout) from the end (Disconnected, also
  // after release).
  std::expected<Reply, RecvError> receive_for(std::chrono::milliseconds timeout);
  // The same without waiting: nothing when the queue is empty or closed.
  std::optional<Reply> try_next();

  // Cleanup signal, then lets go of receiver, sender, shared receiver and signal sender, in
  // that order. Idempotent; never throws.
  void release() noexcept;

  std::optional<std::int32_t> request_id() const { return request_id_; }
  std::optional<std::int32_t> order_id() const { return order_id_; }
  std::optional<OutgoingMessageId> shared_message_type() const { return shared_message_type_; }
  std::uint64_t generation() const { return generation_; }
  // Which request of its channel a shared reply stream answers (the router counts them).
  std::optional<std::uint64_t> reply_number() const { return reply_number_; }
  // The stream's own sender (empty for shared and order-update streams, and after release).
  const ReplySender& sender() const { return sender_; }
  bool released() const { return released_; }

 private:
  ResponseStream() = default;
  void send_cleanup_signal() noexcept;
  ReplyReceiver* active_receiver();

  ReplySender sender_;
  SignalSender signal_sender_;
  ReplyReceiver receiver_;
  std::optional<std::int32_t> request_id_;
  std::optional<std::int32_t> order_id_;
  SharedReceiver shared_receiver_;
  std::optional<OutgoingMessageId> shared_message_type_;
  std::uint64_t generation_ = 0;
  std::optional<std::uint64_t> reply_number_;
  bool released_ = false;
};

// Ends the program with `text` on standard error: for mistakes in the program itself, never
// for anything a server sends.
[[noreturn]] void programming_error(std::string_view text);

}  // namespace twslink
