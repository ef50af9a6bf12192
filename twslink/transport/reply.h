// What travels on the client's reply channels, and the signals released streams send to the
// router's cleanup thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "channel/channel.h"
#include "twslink/errors.h"
#include "twslink/messages.h"

namespace twslink {

// The library's channels are the project's own.
using quinvane::make_channel;
using quinvane::Receiver;
using quinvane::RecvError;
using quinvane::Sender;

// A received message, or an error delivered in its place (Cancelled, ConnectionReset, Shutdown).
using Reply = std::expected<ResponseMessage, ClientError>;
using ReplySender = Sender<Reply>;
using ReplyReceiver = Receiver<Reply>;
// One of the router's shared channels: a single queue read by successive streams.
using SharedReceiver = std::shared_ptr<ReplyReceiver>;

// Sent by a released stream. `generation` is the tag of the registration the stream was opened
// with: the router forgets a channel only when the tags match, so a stale signal (the same id
// registered again since) leaves the newer registration alone.
struct CleanupSignal {
  enum class Kind : std::uint8_t {
    Request,            // forget the request channel of `id`
    Order,              // forget the order channel of `id`
    OrderUpdateStream,  // empty the order-update slot
    Wake,               // no effect: wakes the cleanup thread at shutdown
  };
  Kind kind = Kind::Wake;
  std::int32_t id = 0;
  std::uint64_t generation = 0;

  static CleanupSignal request(std::int32_t id, std::uint64_t generation) { return {Kind::Request, id, generation}; }
  static CleanupSignal order(std::int32_t id, std::uint64_t generation) { return {Kind::Order, id, generation}; }
  static CleanupSignal order_update_stream(std::uint64_t generation) { return {Kind::OrderUpdateStream, 0, generation}; }
  friend bool operator==(const CleanupSignal&, const CleanupSignal&) = default;
};

using SignalSender = Sender<CleanupSignal>;

// Puts Cancelled into the sender's channel; a channel whose receiver is gone is ignored.
void deliver_cancelled(const ReplySender& sender);

}  // namespace twslink
