// A Subscription wraps a ResponseStream with the kind of reply being read: its decoder, the
// values the decoder needs (server version, time zone), an error slot, and the kind's cancel
// message, sent when the subscription is cancelled or released. Move-only; destroying it
// releases it exactly once.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "twslink/connection/connection_time.h"
#include "twslink/errors.h"
#include "twslink/messages.h"
#include "twslink/transport/message_bus.h"
#include "twslink/transport/response_stream.h"

namespace twslink {

enum class SubscriptionKind : std::uint8_t {
  AccountSummary,  // request stream; cancel: CancelAccountSummary
  Positions,       // shared stream (RequestPositions); cancel: CancelPositions
  ProfitAndLoss,   // request stream; cancel: CancelPnL
  OrderUpdate,     // order-update stream; no cancel message
  AllOpenOrders,   // shared stream (RequestAllOpenOrders); no cancel message
  CancelOrder,     // order stream; no cancel message
};

// What a decoder answers for one message.
struct DecodeSkip {};  // not an item: read the next reply
struct DecodeEnd {};   // the end of the stream (e.g. PositionEnd)
template <class Item>
using DecodeResult = std::variant<Item, DecodeSkip, DecodeEnd, ClientError>;

// What a timed read gives besides an item. After a time-out the subscription is as it was:
// read again, or release it. The end covers the end of the stream, an error (`error()`)
// and the decoder's end (`stream_ended()`), as `next` giving nothing does.
struct ReadTimeout {
  bool operator==(const ReadTimeout&) const = default;
};
struct ReadEnd {
  bool operator==(const ReadEnd&) const = default;
};
template <class Item>
using TimedRead = std::variant<Item, ReadTimeout, ReadEnd>;

// What decoders get besides the message.
struct DecodeContext {
  std::int32_t server_version = 0;
  const std::optional<TimeZone>* time_zone = nullptr;
};

// Cancel messages.
// The message id and the version 1 (RequestManagedAccounts, RequestPositions, CancelPositions).
RequestMessage encode_bare_request(OutgoingMessageId id);
RequestMessage encode_cancel_positions();                                                         // 64, 1
std::expected<RequestMessage, ClientError> encode_cancel_account_summary(std::optional<std::int32_t> request_id);  // 63, 1, id
std::expected<RequestMessage, ClientError> encode_cancel_pnl(std::optional<std::int32_t> request_id);              // 93, id
// The id, or Simple "Request ID required".
std::expected<std::int32_t, ClientError> require_request_id(std::optional<std::int32_t> request_id);
// The kind's cancel message; nothing for kinds without one (or when it cannot be built).
std::optional<RequestMessage> cancel_message_for(SubscriptionKind kind, std::optional<std::int32_t> request_id);

namespace detail {

// The kind-independent part of a Subscription.
class SubscriptionCore {
 public:
  SubscriptionCore(SubscriptionKind kind, ResponseStream stream, std::shared_ptr<MessageBus> bus,
                   std::int32_t server_version, std::optional<TimeZone> time_zone);
  SubscriptionCore(SubscriptionCore&&) noexcept = default;
  SubscriptionCore& operator=(SubscriptionCore&& other) noexcept;
  SubscriptionCore(const SubscriptionCore&) = delete;
  SubscriptionCore& operator=(const SubscriptionCore&) = delete;
  ~SubscriptionCore() { release(); }

  // Sends the kind's cancel message once, unless the request died with its connection.
  void cancel() noexcept;
  void release() noexcept;
  // Release, for a reader whose wait for the rest ran out. A list on a shared channel whose
  // end marker is still owed then costs the connection: it is dropped and made again (see
  // MessageBus::give_up_reply). True when it was dropped.
  bool give_up() noexcept;

  SubscriptionKind kind() const { return state_->kind; }
  std::optional<std::int32_t> request_id() const { return state_ ? state_->request_id : std::nullopt; }
  std::optional<std::int32_t> order_id() const { return state_ ? state_->order_id : std::nullopt; }
  std::optional<OutgoingMessageId> shared_message_type() const {
    return state_ ? state_->shared_message_type : std::nullopt;
  }
  std::int32_t server_version() const { return state_ ? state_->server_version : 0; }
  const std::optional<TimeZone>& time_zone() const { return state_->time_zone; }
  bool cancelled() const { return state_ && state_->cancelled; }
  bool stream_ended() const { return state_ && state_->stream_ended; }
  // The last error met while reading (cleared at each read); readable from any thread.
  std::optional<ClientError> error() const;

 protected:
  // The next reply from the stream: waiting, or not (`wait` false). Clears the error slot.
  std::optional<Reply> take(bool wait);
  // The next reply within `timeout`: Timeout, or Disconnected at the end (and after release).
  // Clears the error slot.
  std::expected<Reply, RecvError> take_within(std::chrono::milliseconds timeout);
  void set_error(ClientError e);
  void set_stream_ended() { state_->stream_ended = true; }
  DecodeContext context() const { return {state_->server_version, &state_->time_zone}; }

 private:
  struct State {
    SubscriptionKind kind;
    ResponseStream stream;
    std::optional<std::int32_t> request_id;
    std::optional<std::int32_t> order_id;
    std::optional<TimeZone> time_zone;
    std::int32_t server_version = 0;
    std::shared_ptr<MessageBus> bus;
    mutable std::mutex error_mutex;
    std::optional<ClientError> error;
    std::optional<OutgoingMessageId> shared_message_type;
    bool cancelled = false;
    bool stream_ended = false;
    bool released = false;
    // The request died with its connection (ConnectionReset read): the server of the new
    // connection never had it, so no cancel message goes there.
    bool connection_gone = false;
  };
  std::unique_ptr<State> state_;
};

}  // namespace detail

template <class Item>
class Subscription : public detail::SubscriptionCore {
 public:
  using Decoder = std::function<DecodeResult<Item>(ResponseMessage&, const DecodeContext&)>;

  Subscription(SubscriptionKind kind, ResponseStream stream, std::shared_ptr<MessageBus> bus,
               std::int32_t server_version, std::optional<TimeZone> time_zone, Decoder decoder)
      : SubscriptionCore(kind, std::move(stream), std::move(bus), server_version, std::move(time_zone)),
        decoder_(std::move(decoder)) {}

  // The next item, blocking. Nothing at the end of the stream, on EndOfStream, on an error
  // (kept in `error()`) or when the decoder reports the end (`stream_ended()`).
  std::optional<Item> next() { return read(true); }
  // The same without waiting: nothing when no reply is queued.
  std::optional<Item> try_next() { return read(false); }
  // The next item within `timeout` (replies the decoder skips count against the same time).
  TimedRead<Item> next_for(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto reply = take_within(std::max(left, std::chrono::milliseconds(0)));
      if (!reply) {
        if (reply.error() == RecvError::Timeout) return ReadTimeout{};
        return ReadEnd{};
      }
      auto handled = handle(std::move(*reply));
      if (auto* item = std::get_if<Item>(&handled)) return std::move(*item);
      if (std::holds_alternative<ReadEnd>(handled)) return ReadEnd{};
    }
  }

 private:
  struct ReadOn {};  // the decoder skipped the reply
  // One reply: an item, ReadEnd (end or error, noted) or ReadOn.
  std::variant<Item, ReadOn, ReadEnd> handle(Reply reply) {
    if (!reply) {
      if (!reply.error().is(ClientErrorKind::EndOfStream)) set_error(std::move(reply.error()));
      return ReadEnd{};
    }
    auto decoded = decoder_(*reply, context());
    if (auto* item = std::get_if<Item>(&decoded)) return std::move(*item);
    if (std::holds_alternative<DecodeSkip>(decoded)) return ReadOn{};
    if (std::holds_alternative<DecodeEnd>(decoded)) {
      set_stream_ended();
      return ReadEnd{};
    }
    set_error(std::move(std::get<ClientError>(decoded)));
    return ReadEnd{};
  }

  std::optional<Item> read(bool wait) {
    while (true) {
      auto reply = take(wait);
      if (!reply) return std::nullopt;
      auto handled = handle(std::move(*reply));
      if (auto* item = std::get_if<Item>(&handled)) return std::move(*item);
      if (std::holds_alternative<ReadEnd>(handled)) return std::nullopt;
    }
  }

  Decoder decoder_;
};

}  // namespace twslink
