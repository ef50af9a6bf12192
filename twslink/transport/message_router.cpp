/*
 * Carries every reply of a single server connection to the stream that asked for it, and replaces
 * the connection when it is lost. Construction builds one shared channel per entry of the
 * configuration table; start then runs a reading thread, which reads frames and routes each by
 * type, id, order id or execution id, and a cleanup thread, which removes the keyed registrations
 * that dropped streams signal. Each bus operation registers its channel before writing, so that a
 * reply read at once already finds it. A lost connection is reconnected with backoff: on success
 * every waiting request ends with ConnectionReset and Restored is sent, while running out of
 * attempts or a Shutdown message ends everything. shutdown_channels does its work only on its
 * first call.
 */
#include "twslink/transport/message_router.h"

#include <algorithm>
#include <utility>
#include <system_error>

#include <fmt/format.h>

#include "twslink/server_versions.h"

namespace twslink {

namespace {

using In = IncomingMessageId;
using Out = OutgoingMessageId;

// WouldBlock and TimedOut mean that no frame came within the read's wait, so the reading thread
// simply reads again.
bool is_quiet(const ClientError& e) {
  const auto kind = io_kind(e);
  return kind == IoErrorKind::WouldBlock || kind == IoErrorKind::TimedOut;
}

// These errors count as a broken link, which the reading thread answers by reconnecting; any other
// read error ends the connection outright.
bool is_lost_connection(const ClientError& e) {
  if (e.is(ClientErrorKind::ConnectionReset) || e.is(ClientErrorKind::ConnectionFailed)) return true;
  const auto kind = io_kind(e);
  return kind == IoErrorKind::ConnectionReset || kind == IoErrorKind::ConnectionAborted ||
         kind == IoErrorKind::BrokenPipe || kind == IoErrorKind::UnexpectedEof;
}

// A failed send means the reader has let go of its receiver, and the reply is simply dropped.
void deliver(const ReplySender& sender, Reply reply) { (void)sender.send(std::move(reply)); }

}  // namespace

// Each entry names an outgoing request, the incoming types routed to its channel and, for some,
// the end marker of one reply. An incoming type may be listed more than once: OpenOrder feeds
// three channels, and route_shared delivers to each.
const std::vector<SharedChannelEntry>& shared_channel_configuration() {
  static const std::vector<SharedChannelEntry> entries = {
      {Out::RequestIds, {In::NextValidId}},
      {Out::RequestFamilyCodes, {In::FamilyCodes}},
      {Out::RequestMarketRule, {In::MarketRule}},
      {Out::RequestPositions, {In::Position, In::PositionEnd}, In::PositionEnd},
      {Out::RequestPositionsMulti, {In::PositionMulti, In::PositionMultiEnd}},
      {Out::RequestOpenOrders, {In::OpenOrder, In::OrderStatus, In::OpenOrderEnd}, In::OpenOrderEnd},
      {Out::RequestAllOpenOrders, {In::OpenOrder, In::OrderStatus, In::OpenOrderEnd}, In::OpenOrderEnd},
      {Out::RequestAutoOpenOrders, {In::OpenOrder, In::OrderStatus, In::OpenOrderEnd}, In::OpenOrderEnd},
      {Out::RequestCompletedOrders, {In::CompletedOrder, In::CompletedOrdersEnd}, In::CompletedOrdersEnd},
      {Out::RequestManagedAccounts, {In::ManagedAccounts}},
      {Out::RequestAccountData, {In::AccountValue, In::PortfolioValue, In::AccountDownloadEnd, In::AccountUpdateTime}},
      {Out::RequestMarketDataType, {In::MarketDataType}},
      {Out::RequestMktDepthExchanges, {In::MktDepthExchanges}},
      {Out::RequestCurrentTime, {In::CurrentTime}},
      {Out::RequestCurrentTimeInMillis, {In::CurrentTimeInMillis}},
      {Out::RequestNewsProviders, {In::NewsProviders}},
      {Out::RequestNewsBulletins, {In::NewsBulletins}},
      {Out::RequestScannerParameters, {In::ScannerParameters}},
      {Out::RequestWshMetaData, {In::WshMetaData}},
      {Out::RequestWshEventData, {In::WshEventData}},
  };
  return entries;
}

// shared_receivers_ finds a channel by request and shared_senders_ by reply type; both hold raw
// pointers, which stay valid because shared_channels_ owns every channel for the router's whole
// life.
MessageRouter::MessageRouter(std::unique_ptr<ServerConnection> connection) : connection_(std::move(connection)) {
  auto [signal_sender, signal_receiver] = make_channel<CleanupSignal>();
  signal_sender_ = std::move(signal_sender);
  signal_receiver_ = std::move(signal_receiver);
  auto [notice_sender, notice_receiver] = make_channel<ConnectionNotice>();
  notices_ = std::move(notice_sender);
  notice_receiver_ = std::move(notice_receiver);
  for (const auto& entry : shared_channel_configuration()) {
    auto [sender, receiver] = make_channel<Reply>();
    auto channel = std::make_unique<SharedChannel>();
    channel->sender = std::move(sender);
    // Kept in a shared_ptr so that its use_count tells deliver_to_readers how many shared streams
    // are open.
    channel->receiver = std::make_shared<ReplyReceiver>(std::move(receiver));
    channel->end = entry.end;
    shared_receivers_[entry.request] = channel.get();
    for (auto type : entry.replies) shared_senders_[type].push_back(channel.get());
    shared_channels_.push_back(std::move(channel));
  }
}

// A shared_ptr is needed because start_threads calls shared_from_this.
std::shared_ptr<MessageRouter> MessageRouter::create(std::unique_ptr<ServerConnection> connection) {
  return std::shared_ptr<MessageRouter>(new MessageRouter(std::move(connection)));
}

// If a thread cannot be started, shutdown_and_join ends every channel and joins any thread already
// running before the error is returned.
std::expected<std::shared_ptr<MessageRouter>, ClientError> MessageRouter::start(
    std::unique_ptr<ServerConnection> connection) {
  auto router = create(std::move(connection));
  if (auto started = router->start_threads(); !started) {
    router->shutdown_and_join();
    return std::unexpected(started.error());
  }
  return router;
}

MessageRouter::~MessageRouter() {
  // Threads hold the router, so by now each has ended, or this is the last one letting go
  // of it: that one cannot join itself and is detached (it is about to end).
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
}

// Each thread captures its own shared_ptr, so the router lives until both threads are gone.
// dispatcher_started_ is set only once the reading thread exists, telling shutdown_and_join
// whether that thread will end the order-update stream.
std::expected<void, ClientError> MessageRouter::start_threads() {
  try {
    auto self = shared_from_this();
    register_thread(std::thread([self] { self->dispatcher_loop(); }));
    dispatcher_started_.store(true);
    register_thread(std::thread([self] { self->cleanup_loop(); }));
  } catch (const std::system_error& e) {
    // std::thread reports a failure to start as a system_error, whose code is turned into the
    // matching io error.
    return std::unexpected(io_error_from_errno(e.code().value()));
  } catch (const std::exception& e) {
    return std::unexpected(ClientError::io(IoErrorKind::Other, e.what()));
  }
  return {};
}

// Under threads_mutex_ because shutdown_and_join may take the list from another thread.
void MessageRouter::register_thread(std::thread thread) {
  std::lock_guard lock(threads_mutex_);
  threads_.push_back(std::move(thread));
}

// ---------------------------------------------------------------------------------------
// Bus operations

std::expected<ResponseStream, ClientError> MessageRouter::open_keyed_stream(std::shared_mutex& mutex,
                                                                            std::map<std::int32_t, Registration>& map,
                                                                            std::int32_t id,
                                                                            const RequestMessage& message, bool order) {
  auto [sender, receiver] = make_channel<Reply>();
  // The generation ties this registration to its stream, so that a failed write or a later cleanup
  // signal removes only this entry and never a newer one made under the same id.
  const std::uint64_t generation = next_generation_.fetch_add(1);
  {
    std::unique_lock lock(mutex);
    // Checked under the map lock: shutdown sets the flag before it empties the maps.
    if (shutdown_.load()) return std::unexpected(ClientError::shutdown());
    map[id] = Registration{sender, generation};  // an older sender under the id is dropped
  }
  // The write comes after the registration, so a reply read at once by the reading thread already
  // finds its channel.
  if (auto written = connection_->write_frame(message); !written) {
    // No stream will ever release this registration: remove it now (if still ours).
    std::unique_lock lock(mutex);
    auto it = map.find(id);
    if (it != map.end() && it->second.generation == generation) map.erase(it);
    return std::unexpected(written.error());
  }
  // handle_cleanup_signal later removes the entry only when both the id and the generation given
  // to the stream here still match.
  if (order) return ResponseStream::order(std::move(receiver), std::move(sender), signal_sender_, id, generation);
  return ResponseStream::request(std::move(receiver), std::move(sender), signal_sender_, id, generation);
}

// A failed write changes nothing and the registration stays. After a write, an entry already gone
// (reset, shut down or cleaned up) is not an error.
std::expected<void, ClientError> MessageRouter::cancel_keyed_stream(std::shared_mutex& mutex,
                                                                    std::map<std::int32_t, Registration>& map,
                                                                    std::int32_t id, const RequestMessage& message) {
  if (auto written = connection_->write_frame(message); !written) return std::unexpected(written.error());
  std::unique_lock lock(mutex);
  auto it = map.find(id);
  if (it != map.end()) {
    deliver(it->second.sender, std::unexpected(ClientError::cancelled()));
    map.erase(it);
  }
  return {};
}

std::expected<ResponseStream, ClientError> MessageRouter::open_request_stream(std::int32_t request_id,
                                                                              const RequestMessage& message) {
  return open_keyed_stream(request_mutex_, request_channels_, request_id, message, false);
}

std::expected<void, ClientError> MessageRouter::cancel_request_stream(std::int32_t request_id,
                                                                      const RequestMessage& message) {
  return cancel_keyed_stream(request_mutex_, request_channels_, request_id, message);
}

std::expected<ResponseStream, ClientError> MessageRouter::open_order_stream(std::int32_t order_id,
                                                                            const RequestMessage& message) {
  return open_keyed_stream(order_mutex_, order_channels_, order_id, message, true);
}

std::expected<void, ClientError> MessageRouter::cancel_order_stream(std::int32_t order_id,
                                                                    const RequestMessage& message) {
  return cancel_keyed_stream(order_mutex_, order_channels_, order_id, message);
}

// An id missing from the configuration table is a programming error, not a client error.
std::expected<ResponseStream, ClientError> MessageRouter::open_shared_stream(OutgoingMessageId id,
                                                                             const RequestMessage& message) {
  auto it = shared_receivers_.find(id);
  if (it == shared_receivers_.end()) {
    programming_error(fmt::format(
        "unsupported request message {}. check mapping in messages::shared_channel_configuration", debug_name(id)));
  }
  if (shutdown_.load()) return std::unexpected(ClientError::shutdown());
  // A channel with an end marker gives each request its own numbered receiver instead of the
  // shared one.
  if (it->second->end) return open_reply_stream(*it->second, id, message);
  // Open before the write, so that no reply can come before the channel keeps replies.
  it->second->opened.store(true);
  if (auto written = connection_->write_frame(message); !written) return std::unexpected(written.error());
  // The stream holds one more reference to the shared receiver, which deliver_to_readers counts as
  // a reader.
  return ResponseStream::shared(it->second->receiver, id);
}

// Replies on such a channel answer its requests in the order they were numbered. For example, with
// requests 0 and 1 waiting and answering at 0, every reply goes to 0 until the end marker comes,
// and then to 1.
std::expected<ResponseStream, ClientError> MessageRouter::open_reply_stream(SharedChannel& channel,
                                                                            OutgoingMessageId id,
                                                                            const RequestMessage& message) {
  auto [sender, receiver] = make_channel<Reply>();
  std::uint64_t number = 0;
  {
    std::lock_guard lock(channel.replies_mutex);
    // Checked under the channel's lock: shutdown sets the flag before it ends the waiting.
    if (shutdown_.load()) return std::unexpected(ClientError::shutdown());
    number = channel.next_request++;
    channel.waiting.emplace(number, std::move(sender));
  }
  // Numbered before the write, so that its reply cannot come before it is counted.
  if (auto written = connection_->write_frame(message); !written) {
    std::lock_guard lock(channel.replies_mutex);
    // Unless a reset or the shutdown ended it meanwhile, no reply answers it.
    if (channel.waiting.erase(number) > 0) channel.unsent.insert(number);
    // This covers the failed request being the one being answered right now: answering moves past
    // it at once.
    skip_unsent(channel);
    return std::unexpected(written.error());
  }
  return ResponseStream::shared_reply(std::move(receiver), id, number);
}

// Only a channel with an end marker counts its replies, so any other id gives false.
bool MessageRouter::give_up_reply(OutgoingMessageId id, std::uint64_t number) {
  auto it = shared_receivers_.find(id);
  if (it == shared_receivers_.end() || !it->second->end) return false;
  SharedChannel& channel = *it->second;
  // Under the channel's lock, so that neither the end marker nor a reset can come between
  // the test and the drop.
  std::lock_guard lock(channel.replies_mutex);
  if (!channel.waiting.contains(number)) return false;
  // The reading thread finds the connection closed and reconnects; the reset that follows
  // ends every request still counted.
  return connection_->drop();
}

// Moves answering past a run of numbers whose write failed, erasing each one; it stops at the
// first number that was written, or at next_request.
void MessageRouter::skip_unsent(SharedChannel& channel) {
  while (channel.answering < channel.next_request && channel.unsent.erase(channel.answering) > 0) ++channel.answering;
}

// Each message goes to the oldest request still counted; only the end marker moves the count on to
// the next request.
void MessageRouter::route_reply(SharedChannel& channel, IncomingMessageId type, const ResponseMessage& message) {
  std::lock_guard lock(channel.replies_mutex);
  skip_unsent(channel);
  if (channel.answering == channel.next_request) return;  // no request waits: not a reply
  // A reader that gave up has let go of its receiver: the rest of its reply is dropped here.
  if (auto it = channel.waiting.find(channel.answering); it != channel.waiting.end()) deliver(it->second, message);
  // Any message that is not the end marker leaves the same request being answered.
  if (type != *channel.end) return;
  channel.waiting.erase(channel.answering);
  ++channel.answering;
  skip_unsent(channel);
}

// answering jumps to next_request, so route_reply finds no request waiting until a new one is
// numbered, and a late reply is dropped rather than given to it.
void MessageRouter::end_waiting(SharedChannel& channel, const ClientError& error) {
  std::lock_guard lock(channel.replies_mutex);
  for (auto& [number, sender] : channel.waiting) deliver(sender, std::unexpected(error));
  channel.waiting.clear();
  channel.unsent.clear();
  channel.answering = channel.next_request;
}

// The id is not used: the shared channel and its readers stay as they are.
std::expected<void, ClientError> MessageRouter::cancel_shared_stream(OutgoingMessageId, const RequestMessage& message) {
  return connection_->write_frame(message);
}

std::expected<void, ClientError> MessageRouter::send_message(const RequestMessage& message) {
  return connection_->write_frame(message);
}

// Only one may exist; a cleanup signal of kind OrderUpdateStream whose generation matches clears
// the slot for the next caller.
std::expected<ResponseStream, ClientError> MessageRouter::open_order_update_stream() {
  std::lock_guard lock(order_update_mutex_);
  if (order_update_) return std::unexpected(ClientError::already_subscribed());
  auto [sender, receiver] = make_channel<Reply>();
  const std::uint64_t generation = next_generation_.fetch_add(1);
  order_update_ = Registration{std::move(sender), generation};
  return ResponseStream::order_update(std::move(receiver), signal_sender_, generation);
}

// The threads are taken out of the list under its lock, so a second caller finds none and joins
// nothing.
void MessageRouter::shutdown_and_join() {
  shutdown_channels();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    // The last holder may be one of the router's own threads: it must not join itself.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
  // Without a reading thread nothing else ends the order-update stream.
  if (!dispatcher_started_.load()) end_order_updates();
}

// Both flags are needed: a shutdown clears connected_, but reconnect sets it again after a
// handshake.
bool MessageRouter::is_connected() const { return connected_.load() && !shutdown_.load(); }

std::optional<quinvane::Receiver<ConnectionNotice>> MessageRouter::take_connection_notices() {
  std::lock_guard lock(notice_receiver_mutex_);
  // The exchange leaves nullopt behind, so every later caller gets nothing.
  return std::exchange(notice_receiver_, std::nullopt);
}

// A holder that let go of the receiver no longer cares: the notice is dropped.
void MessageRouter::notify(ConnectionNotice notice) { (void)notices_.send(notice); }

// Ended is sent only while no shutdown has begun, so a shutdown asked for by the holder gives no
// notice.
void MessageRouter::end_connection() {
  if (!shutdown_.load()) notify(ConnectionNotice::Ended);
  shutdown_channels();
}

bool MessageRouter::has_request_channel(std::int32_t id) const {
  std::shared_lock lock(request_mutex_);
  return request_channels_.contains(id);
}

bool MessageRouter::has_order_channel(std::int32_t id) const {
  std::shared_lock lock(order_mutex_);
  return order_channels_.contains(id);
}

// ---------------------------------------------------------------------------------------
// Channel maintenance

void MessageRouter::shutdown_channels() {
  // The exchange lets only the first caller do the work. The flag is set before the maps are
  // emptied, so open_keyed_stream, which checks it under the map lock, either registers in time to
  // get Shutdown here or sees the flag and fails.
  if (shutdown_.exchange(true)) return;
  connected_.store(false);
  {
    std::unique_lock lock(request_mutex_);
    for (auto& [id, r] : request_channels_) deliver(r.sender, std::unexpected(ClientError::shutdown()));
    request_channels_.clear();
  }
  {
    std::unique_lock lock(order_mutex_);
    for (auto& [id, r] : order_channels_) deliver(r.sender, std::unexpected(ClientError::shutdown()));
    order_channels_.clear();
  }
  {
    // Execution entries are only copies of request and order senders, so they are dropped without
    // an error of their own.
    std::unique_lock lock(execution_mutex_);
    execution_channels_.clear();
  }
  // A channel with an end marker ends each waiting request; any other channel gets one error per
  // open reader, and at least one.
  for (auto& channel : shared_channels_) {
    if (channel->end) end_waiting(*channel, ClientError::shutdown());
    else deliver_to_readers(*channel, ClientError::shutdown(), true);
  }
  // Wake every wait of the two threads.
  connection_->stop_reads();
  {
    // The empty lock makes sure that a thread in wait_backoff either sees shutdown_ in its
    // predicate or is already waiting when the notify comes, so the wake-up cannot be lost.
    std::lock_guard lock(backoff_mutex_);
  }
  backoff_wake_.notify_all();
  (void)signal_sender_.send(CleanupSignal{});
}

// Works like shutdown_channels but sends ConnectionReset and leaves the shutdown flag unset;
// reconnect calls it after a successful handshake.
void MessageRouter::reset_channels() {
  {
    std::unique_lock lock(request_mutex_);
    for (auto& [id, r] : request_channels_) deliver(r.sender, std::unexpected(ClientError::connection_reset()));
    request_channels_.clear();
  }
  {
    std::unique_lock lock(order_mutex_);
    for (auto& [id, r] : order_channels_) deliver(r.sender, std::unexpected(ClientError::connection_reset()));
    order_channels_.clear();
  }
  {
    std::unique_lock lock(execution_mutex_);
    execution_channels_.clear();
  }
  // A reset left in a channel nobody reads would end the next collection at once, with
  // nothing (and that collection's own replies would go to the one after it). The requests
  // of the old connection are never answered: none of them waits any longer.
  for (auto& channel : shared_channels_) {
    if (channel->end) end_waiting(*channel, ClientError::connection_reset());
    else deliver_to_readers(*channel, ClientError::connection_reset(), false);
  }
}

// For example, with two shared streams open, use_count is 3, readers is 2, and two errors are
// queued. At shutdown with no stream open, count becomes 1, so a stream that opens at that moment
// still finds an error.
void MessageRouter::deliver_to_readers(SharedChannel& channel, const ClientError& error, bool at_least_one) {
  // At shutdown every channel gets one, also a channel still being opened by another thread.
  if (!at_least_one && !channel.opened.load()) return;
  // The router holds one reference to the receiver; every open shared stream holds another.
  const long readers = channel.receiver.use_count() - 1;
  const long count = std::max(readers, at_least_one ? 1L : 0L);
  for (long k = 0; k < count; ++k) deliver(channel.sender, std::unexpected(error));
}

std::optional<CleanupSignal> MessageRouter::take_cleanup_signal() {
  // Does not wait: nullopt when no signal is queued.
  auto signal = signal_receiver_.try_receive();
  if (!signal) return std::nullopt;
  return *signal;
}

// Checking the generation keeps a stale signal from removing a newer entry. For example, if a
// stream of generation 5 for id 7 is dropped after id 7 was registered again with generation 9,
// the signal carries 5, finds 9 and leaves the entry alone. Wake only wakes the loop.
void MessageRouter::handle_cleanup_signal(const CleanupSignal& signal) {
  switch (signal.kind) {
    case CleanupSignal::Kind::Request: {
      std::unique_lock lock(request_mutex_);
      auto it = request_channels_.find(signal.id);
      if (it != request_channels_.end() && it->second.generation == signal.generation) request_channels_.erase(it);
      break;
    }
    case CleanupSignal::Kind::Order: {
      std::unique_lock lock(order_mutex_);
      auto it = order_channels_.find(signal.id);
      if (it != order_channels_.end() && it->second.generation == signal.generation) order_channels_.erase(it);
      break;
    }
    case CleanupSignal::Kind::OrderUpdateStream: {
      std::lock_guard lock(order_update_mutex_);
      if (order_update_ && order_update_->generation == signal.generation) order_update_.reset();
      break;
    }
    case CleanupSignal::Kind::Wake: break;
  }
}

// ---------------------------------------------------------------------------------------
// Routing

void MessageRouter::copy_to_order_updates(const ResponseMessage& message) {
  std::lock_guard lock(order_update_mutex_);
  if (order_update_) deliver(order_update_->sender, message);
}

// Once the slot is empty, copy_to_order_updates copies nothing more, and a new order-update stream
// may be opened.
void MessageRouter::end_order_updates() {
  std::lock_guard lock(order_update_mutex_);
  order_update_.reset();
}

// Types missing from the table are dropped. A channel without an end marker delivers only once a
// shared stream has opened it, so nothing that arrives earlier is kept.
void MessageRouter::route_shared(IncomingMessageId type, const ResponseMessage& message) {
  auto it = shared_senders_.find(type);
  if (it == shared_senders_.end()) return;
  for (SharedChannel* channel : it->second) {
    if (channel->end) route_reply(*channel, type, message);
    else if (channel->opened.load()) deliver(channel->sender, message);
  }
}

// The delivery happens under the shared lock, so an erase by a cancel or a reset waits until it is
// done. False lets route_by_id try the next target.
bool MessageRouter::deliver_to_request(std::int32_t id, const ResponseMessage& message) {
  std::shared_lock lock(request_mutex_);
  auto it = request_channels_.find(id);
  if (it == request_channels_.end()) return false;
  deliver(it->second.sender, message);
  return true;
}

bool MessageRouter::deliver_to_order(std::int32_t id, const ResponseMessage& message) {
  std::shared_lock lock(order_mutex_);
  auto it = order_channels_.find(id);
  if (it == order_channels_.end()) return false;
  deliver(it->second.sender, message);
  return true;
}

// The request map is tried first, then the order map, then the shared channel of the message's
// type; an id present in both maps goes to the request.
void MessageRouter::route_by_id(std::int32_t id, const ResponseMessage& message) {
  if (deliver_to_request(id, message)) return;
  if (deliver_to_order(id, message)) return;
  route_shared(message.message_type(), message);
}

// Records each execution id against the stream that took the execution, so that a later
// CommissionsReport with the same execution id reaches that stream. The order id is tried before
// the request id, and the sender is copied and its map's lock released before execution_mutex_ is
// taken, so the two locks are never held together.
void MessageRouter::route_execution(const ResponseMessage& message) {
  const auto execution_id = message.execution_id();
  auto remember_and_deliver = [&](std::shared_mutex& mutex, std::map<std::int32_t, Registration>& map,
                                  std::int32_t id) {
    ReplySender sender;
    {
      std::shared_lock lock(mutex);
      auto it = map.find(id);
      if (it == map.end()) return false;
      sender = it->second.sender;
    }
    if (execution_id) {
      std::unique_lock lock(execution_mutex_);
      execution_channels_[*execution_id] = sender;
    }
    deliver(sender, message);
    return true;
  };
  if (auto order_id = message.order_id(); order_id && remember_and_deliver(order_mutex_, order_channels_, *order_id))
    return;
  if (auto request_id = message.request_id(); request_id) remember_and_deliver(request_mutex_, request_channels_, *request_id);
}

void MessageRouter::route_error(const ResponseMessage& message) {
  // The request id's place in the error fields depends on the server version: index 2 below
  // error_time, and 1 from it on.
  const std::size_t id_index = message.server_version < server_versions::error_time ? 2 : 1;
  std::int32_t request_id = -1;
  if (auto id = message.int_at(id_index)) request_id = *id;
  const std::int32_t code = decode_server_notice(message).code;
  // Notices (farm status and the like) go nowhere else.
  if (request_id == -1 || (code >= 2100 && code <= 2169)) return;
  route_by_id(request_id, message);
}

// Returns false only for a Shutdown message, which stops the reading thread. An OrderStatus or
// OpenOrder without an order id reaches only the order-update copy, and ExecutionDataEnd never
// falls back to a shared channel.
bool MessageRouter::route(const ResponseMessage& message) {
  const IncomingMessageId type = message.message_type();
  switch (type) {
    case In::Shutdown:
      end_connection();
      return false;
    case In::OpenOrderEnd:
    case In::CompletedOrder:
    case In::CompletedOrdersEnd:
      route_shared(type, message);
      return true;
    case In::OrderStatus:
    case In::OpenOrder: {
      copy_to_order_updates(message);
      const auto order_id = message.order_id();
      if (!order_id) return true;
      if (!deliver_to_order(*order_id, message)) route_shared(type, message);
      return true;
    }
    case In::ExecutionData:
      copy_to_order_updates(message);
      route_execution(message);
      return true;
    case In::ExecutionDataEnd: {
      if (auto order_id = message.order_id(); order_id && deliver_to_order(*order_id, message)) return true;
      if (auto request_id = message.request_id(); request_id) deliver_to_request(*request_id, message);
      return true;
    }
    case In::CommissionsReport: {
      copy_to_order_updates(message);
      const auto execution_id = message.execution_id();
      if (!execution_id) return true;
      ReplySender sender;
      {
        std::shared_lock lock(execution_mutex_);
        auto it = execution_channels_.find(*execution_id);
        if (it == execution_channels_.end()) return true;
        sender = it->second;
      }
      deliver(sender, message);
      return true;
    }
    case In::Error:
      copy_to_order_updates(message);
      route_error(message);
      return true;
    default: {
      // A message without a request id belongs to a shared channel, never to an id (-1 is a
      // valid key of the request and order maps).
      if (auto request_id = message.request_id()) route_by_id(*request_id, message);
      else route_shared(type, message);
      return true;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Threads

void MessageRouter::dispatcher_loop() {
  // A read error that comes with the shutdown is not treated as a lost connection.
  while (!shutdown_.load()) {
    auto frame = connection_->read_frame();
    if (!frame) {
      if (shutdown_.load()) break;
      const ClientError& e = frame.error();
      if (is_quiet(e)) continue;
      if (is_lost_connection(e)) {
        // False means the connection was given up or shut down, and the loop ends.
        if (!reconnect()) break;
        continue;
      }
      // Any other read error ends the connection and every channel.
      end_connection();
      break;
    }
    // A frame read while the shutdown came is routed still: it was read, and its order
    // version is owed to the order-update stream's reader.
    frames_read_.fetch_add(1);
    if (!route(*frame)) break;
  }
  // However the loop ends, the order-update stream is ended here.
  end_order_updates();
}

// True when the whole wait passed; false when a shutdown woke it, since wait_for with a predicate
// returns the predicate's value.
bool MessageRouter::wait_backoff(std::chrono::milliseconds wait) {
  std::unique_lock lock(backoff_mutex_);
  return !backoff_wake_.wait_for(lock, wait, [&] { return shutdown_.load(); });
}

// For example, with 3 attempts each one waits reconnect_backoff(timing, attempt) first; after the
// third failure the connection ends with Ended. On success, reset_channels runs before Restored is
// sent, so a holder that sees Restored finds every old request already ended.
bool MessageRouter::reconnect() {
  const std::int32_t attempts = connection_->max_reconnect_attempts();
  // No attempt allowed: the connection is given up at once. Announcing a reconnect that never
  // comes would make what is written meanwhile fail as reset rather than shut down.
  if (attempts <= 0) {
    end_connection();
    return false;
  }
  connected_.store(false);
  if (reconnects_held_.load()) {
    end_connection();
    return false;
  }
  // Writes are suspended before Lost is announced, so that writes fail from then on while the
  // socket is being replaced.
  connection_->suspend_writes();
  notify(ConnectionNotice::Lost);
  for (std::int32_t attempt = 1; attempt <= attempts; ++attempt) {
    if (shutdown_.load()) return false;
    if (!wait_backoff(reconnect_backoff(connection_->timing(), attempt))) return false;
    if (shutdown_.load()) return false;
    if (!connection_->replace_socket()) continue;
    // A gateway that is starting accepts connections before its API answers: a failed
    // handshake is one more failed attempt.
    if (!connection_->perform_handshake()) continue;
    connected_.store(true);
    reset_channels();
    notify(ConnectionNotice::Restored);
    return true;
  }
  end_connection();
  return false;
}

void MessageRouter::cleanup_loop() {
  // Waiting with a timeout lets the loop check shutdown_ again even when no signal comes.
  const auto timeout = connection_->timing().cleanup_timeout;
  while (!shutdown_.load()) {
    auto signal = signal_receiver_.receive_for(timeout);
    // A signal that arrives together with the shutdown is left unhandled, since the shutdown has
    // already emptied the maps.
    if (shutdown_.load()) break;
    if (signal) handle_cleanup_signal(*signal);
  }
}

}  // namespace twslink
