/*
 * ResponseStream is a move-only handle over one reply queue. It holds either its own receiver,
 * together with the sender and an optional cleanup-signal sender, or a receiver taken from one of
 * the router's shared channels. The factories fill a `Parts`, and the constructor picks one of the
 * two forms. Every read goes through `active_receiver`, which yields nothing once the stream is
 * released. `release` sends the cleanup signal that fits the stream's ids, closes its receiver and
 * drops the rest. A moved-from stream is marked released, so it never signals twice.
 */
#include "twslink/transport/response_stream.h"

#include <cstdio>
#include <cstdlib>

namespace twslink {

// Used only when `Parts` holds no usable receiver; it prints the text and aborts.
void programming_error(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::abort();
}

void deliver_cancelled(const ReplySender& sender) {
  // The send result is discarded, so a queue that refuses the error is ignored.
  if (sender.valid()) (void)sender.send(std::unexpected(ClientError::cancelled()));
}

ResponseStream::ResponseStream(Parts parts) {
  // The stream's own receiver wins when it comes with a signal sender or with no shared receiver.
  // For example, `shared_reply` passes a receiver with neither, so it takes this branch with no
  // signal, and `order_update` takes it with a signal.
  if (parts.receiver.valid() && (parts.signal_sender.valid() || !parts.shared_receiver)) {
    sender_ = std::move(parts.sender);
    signal_sender_ = std::move(parts.signal_sender);
    receiver_ = std::move(parts.receiver);
    request_id_ = parts.request_id;
    order_id_ = parts.order_id;
    shared_message_type_ = parts.shared_message_type;
    generation_ = parts.generation;
    reply_number_ = parts.reply_number;
    // a shared receiver given alongside is let go
  } else if (parts.shared_receiver) {
    // The shared form keeps no generation or signal sender, so releasing it sends nothing.
    shared_receiver_ = std::move(parts.shared_receiver);
    request_id_ = parts.request_id;
    order_id_ = parts.order_id;
    shared_message_type_ = parts.shared_message_type;
    // own parts given alongside are let go when `parts` ends
  } else {
    programming_error("bad configuration");
  }
}

ResponseStream ResponseStream::request(ReplyReceiver receiver, ReplySender sender, SignalSender signals,
                                       std::int32_t request_id, std::uint64_t generation) {
  // Only `request_id` is set here, so release sends a Request signal tagged with this generation.
  return ResponseStream(Parts{.sender = std::move(sender), .signal_sender = std::move(signals),
                              .receiver = std::move(receiver), .request_id = request_id, .generation = generation});
}

ResponseStream ResponseStream::order(ReplyReceiver receiver, ReplySender sender, SignalSender signals,
                                     std::int32_t order_id, std::uint64_t generation) {
  return ResponseStream(Parts{.sender = std::move(sender), .signal_sender = std::move(signals),
                              .receiver = std::move(receiver), .order_id = order_id, .generation = generation});
}

ResponseStream ResponseStream::shared(SharedReceiver receiver, OutgoingMessageId type) {
  return ResponseStream(Parts{.shared_receiver = std::move(receiver), .shared_message_type = type});
}

ResponseStream ResponseStream::shared_reply(ReplyReceiver receiver, OutgoingMessageId type, std::uint64_t number) {
  return ResponseStream(
      Parts{.receiver = std::move(receiver), .shared_message_type = type, .reply_number = number});
}

// With neither id set, send_cleanup_signal falls through to the order-update signal.
ResponseStream ResponseStream::order_update(ReplyReceiver receiver, SignalSender signals, std::uint64_t generation) {
  return ResponseStream(
      Parts{.signal_sender = std::move(signals), .receiver = std::move(receiver), .generation = generation});
}

ResponseStream::ResponseStream(ResponseStream&& other) noexcept
    : sender_(std::move(other.sender_)),
      signal_sender_(std::move(other.signal_sender_)),
      receiver_(std::move(other.receiver_)),
      request_id_(other.request_id_),
      order_id_(other.order_id_),
      shared_receiver_(std::move(other.shared_receiver_)),
      shared_message_type_(other.shared_message_type_),
      generation_(other.generation_),
      reply_number_(other.reply_number_),
      released_(other.released_) {
  other.released_ = true;  // the moved-from shell has nothing left to release
}

ResponseStream& ResponseStream::operator=(ResponseStream&& other) noexcept {
  if (this != &other) {
    // The old contents are released first, so their signal carries the old id and generation
    // before these are overwritten.
    release();
    sender_ = std::move(other.sender_);
    signal_sender_ = std::move(other.signal_sender_);
    receiver_ = std::move(other.receiver_);
    request_id_ = other.request_id_;
    order_id_ = other.order_id_;
    shared_receiver_ = std::move(other.shared_receiver_);
    shared_message_type_ = other.shared_message_type_;
    generation_ = other.generation_;
    reply_number_ = other.reply_number_;
    released_ = other.released_;
    other.released_ = true;
  }
  return *this;
}

ReplyReceiver* ResponseStream::active_receiver() {
  if (released_) return nullptr;
  // The own receiver is tried before the shared one.
  if (receiver_.valid()) return &receiver_;
  if (shared_receiver_) return shared_receiver_.get();
  return nullptr;
}

std::optional<Reply> ResponseStream::next() {
  ReplyReceiver* r = active_receiver();
  if (!r) return std::nullopt;
  auto got = r->receive();
  // A failed receive gives nullopt, the same as a released stream; `receive_for` keeps the
  // RecvError instead, so a timeout can be told apart from a disconnect.
  if (!got) return std::nullopt;
  return std::move(*got);
}

std::optional<Reply> ResponseStream::next_for(std::chrono::milliseconds timeout) {
  ReplyReceiver* r = active_receiver();
  if (!r) return std::nullopt;
  auto got = r->receive_for(timeout);
  if (!got) return std::nullopt;
  return std::move(*got);
}

std::expected<Reply, RecvError> ResponseStream::receive_for(std::chrono::milliseconds timeout) {
  ReplyReceiver* r = active_receiver();
  // A released stream reports Disconnected.
  if (!r) return std::unexpected(RecvError::Disconnected);
  return r->receive_for(timeout);
}

std::optional<Reply> ResponseStream::try_next() {
  ReplyReceiver* r = active_receiver();
  if (!r) return std::nullopt;
  auto got = r->try_receive();
  if (!got) return std::nullopt;
  return std::move(*got);
}

void ResponseStream::send_cleanup_signal() noexcept {
  try {
    // The checks run in order: request id, then no signal sender (shared and shared-reply streams
    // send nothing), then order id, then order update. An order stream with order id 7 and
    // generation 3 sends order(7, 3).
    if (request_id_ && signal_sender_.valid()) {
      (void)signal_sender_.send(CleanupSignal::request(*request_id_, generation_));
    } else if (!signal_sender_.valid()) {
      // shared streams: the router keeps the shared channel
    } else if (order_id_) {
      (void)signal_sender_.send(CleanupSignal::order(*order_id_, generation_));
    } else {
      (void)signal_sender_.send(CleanupSignal::order_update_stream(generation_));
    }
  } catch (...) {
    // a failed signal only delays the cleanup until reset or shutdown
  }
}

void ResponseStream::release() noexcept {
  if (released_) return;
  // The flag is set before the signal goes out, so a second call does nothing.
  released_ = true;
  send_cleanup_signal();
  receiver_.close();
  sender_.reset();
  shared_receiver_.reset();
  signal_sender_.reset();
}

}  // namespace twslink
