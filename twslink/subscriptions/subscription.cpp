/*
 * Encodes the cancel message for each subscription kind and runs the kind-independent life of a
 * subscription: reading replies while keeping an error slot, then cancelling, releasing or giving
 * up. All state sits in one heap State behind a unique_ptr, so a moved-from core holds null, and
 * each method here checks for that first. The steps run in a fixed order: release calls cancel
 * while the bus is still held and only then drops the bus and the stream, and give_up copies the
 * bus and reply number before release clears them.
 */
#include "twslink/subscriptions/subscription.h"

namespace twslink {

// Writes the message id and the version field 1 and nothing more; for example, CancelPositions
// gives the fields 64, 1.
RequestMessage encode_bare_request(OutgoingMessageId id) {
  RequestMessage m;
  m.push_message_id(id);
  m.push_int(1);
  return m;
}

RequestMessage encode_cancel_positions() { return encode_bare_request(OutgoingMessageId::CancelPositions); }

// An absent id becomes a Simple error, and cancel_message_for turns that into no message, so a
// request-stream kind that never got an id sends no cancel.
std::expected<std::int32_t, ClientError> require_request_id(std::optional<std::int32_t> request_id) {
  if (!request_id) return std::unexpected(ClientError::simple("Request ID required"));
  return *request_id;
}

// Request 9000 gives the fields 63, 1, 9000, the cancel frame the release tests expect.
std::expected<RequestMessage, ClientError> encode_cancel_account_summary(std::optional<std::int32_t> request_id) {
  auto id = require_request_id(request_id);
  if (!id) return std::unexpected(id.error());
  RequestMessage m;
  m.push_message_id(OutgoingMessageId::CancelAccountSummary);
  m.push_int(1);
  m.push_int(*id);
  return m;
}

// There is no version field here, unlike CancelAccountSummary: request 9000 gives 93, 9000.
std::expected<RequestMessage, ClientError> encode_cancel_pnl(std::optional<std::int32_t> request_id) {
  auto id = require_request_id(request_id);
  if (!id) return std::unexpected(id.error());
  RequestMessage m;
  m.push_message_id(OutgoingMessageId::CancelPnL);
  m.push_int(*id);
  return m;
}

std::optional<RequestMessage> cancel_message_for(SubscriptionKind kind, std::optional<std::int32_t> request_id) {
  // The starting error stands for kinds that have no cancel. Any failure, this one or a missing
  // request id, ends as nullopt rather than as an error.
  std::expected<RequestMessage, ClientError> built = std::unexpected(ClientError::simple("no cancel message"));
  switch (kind) {
    case SubscriptionKind::AccountSummary: built = encode_cancel_account_summary(request_id); break;
    case SubscriptionKind::ProfitAndLoss: built = encode_cancel_pnl(request_id); break;
    case SubscriptionKind::Positions: built = encode_cancel_positions(); break;
    case SubscriptionKind::OrderUpdate:
    case SubscriptionKind::AllOpenOrders:
    case SubscriptionKind::CancelOrder: return std::nullopt;
  }
  if (!built) return std::nullopt;
  return std::move(*built);
}

namespace detail {

// The ids are read from state_->stream after State is built, because the stream argument has
// already been moved into it.
SubscriptionCore::SubscriptionCore(SubscriptionKind kind, ResponseStream stream, std::shared_ptr<MessageBus> bus,
                                   std::int32_t server_version, std::optional<TimeZone> time_zone)
    : state_(new State{.kind = kind,
                       .stream = std::move(stream),
                       .request_id = {},
                       .order_id = {},
                       .time_zone = std::move(time_zone),
                       .server_version = server_version,
                       .bus = std::move(bus),
                       .error_mutex = {},
                       .error = {},
                       .shared_message_type = {},
                       .cancelled = false,
                       .stream_ended = false,
                       .released = false,
                       .connection_gone = false}) {
  state_->request_id = state_->stream.request_id();
  state_->order_id = state_->stream.order_id();
  state_->shared_message_type = state_->stream.shared_message_type();
}

// The subscription being overwritten is released first, so its cancel goes out. The self-check
// stops a self-move from releasing the very state it would keep.
SubscriptionCore& SubscriptionCore::operator=(SubscriptionCore&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

// A moved-from core reports no error. The mutex lets another thread read the slot while a reader
// writes it.
std::optional<ClientError> SubscriptionCore::error() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->error_mutex);
  return state_->error;
}

void SubscriptionCore::set_error(ClientError e) {
  // A ConnectionReset marks the request as lost with its connection, so a later cancel sends
  // nothing.
  if (e.is(ClientErrorKind::ConnectionReset)) state_->connection_gone = true;
  std::lock_guard lock(state_->error_mutex);
  state_->error = std::move(e);
}

// The slot is cleared after every read, even one that yields nothing, so only a set_error from
// handling this reply remains. A released core reads nothing.
std::optional<Reply> SubscriptionCore::take(bool wait) {
  if (!state_ || state_->released) return std::nullopt;
  auto reply = wait ? state_->stream.next() : state_->stream.try_next();
  {
    std::lock_guard lock(state_->error_mutex);
    state_->error.reset();
  }
  return reply;
}

std::expected<Reply, RecvError> SubscriptionCore::take_within(std::chrono::milliseconds timeout) {
  // A released or moved-from core answers Disconnected, which Subscription::next_for turns into
  // ReadEnd.
  if (!state_ || state_->released) return std::unexpected(RecvError::Disconnected);
  auto reply = state_->stream.receive_for(timeout);
  {
    std::lock_guard lock(state_->error_mutex);
    state_->error.reset();
  }
  return reply;
}

void SubscriptionCore::cancel() noexcept {
  if (!state_ || state_->cancelled || !state_->bus) return;
  // cancelled is set before any send, so a failed or throwing send is never retried. A core
  // without a bus, as after release, sends nothing.
  state_->cancelled = true;
  if (state_->connection_gone) return;
  try {
    auto message = cancel_message_for(state_->kind, state_->request_id);
    if (!message) return;
    // The channel is chosen by request id first, then order id, then shared message type; the
    // bus's results are dropped.
    if (state_->request_id) {
      (void)state_->bus->cancel_request_stream(*state_->request_id, *message);
    } else if (state_->order_id) {
      (void)state_->bus->cancel_order_stream(*state_->order_id, *message);
    } else if (state_->shared_message_type) {
      (void)state_->bus->cancel_shared_stream(*state_->shared_message_type, *message);
    }
    deliver_cancelled(state_->stream.sender());
  } catch (...) {
    // a cancel never fails
  }
}

void SubscriptionCore::release() noexcept {
  // The released flag makes this run once, so the destructor after an explicit release does
  // nothing. cancel must come before bus.reset because it sends through the bus.
  if (!state_ || state_->released) return;
  cancel();
  state_->released = true;
  state_->bus.reset();
  state_->stream.release();
  std::lock_guard lock(state_->error_mutex);
  state_->error.reset();
}

bool SubscriptionCore::give_up() noexcept {
  if (!state_ || state_->released) return false;
  // The bus, shared type and reply number are copied first because release resets the bus. A reply
  // counts as owed only on a shared stream that has a reply number and whose decoder has not
  // reported the end. The bus then decides, and an exception from it counts as not dropped.
  const std::shared_ptr<MessageBus> bus = state_->bus;
  const auto type = state_->shared_message_type;
  const auto number = state_->stream.reply_number();
  const bool owed = bus && type && number && !state_->stream_ended;
  release();
  if (!owed) return false;
  try {
    return bus->give_up_reply(*type, *number);
  } catch (...) {
    return false;
  }
}

}  // namespace detail
}  // namespace twslink
