// The MessageBus implementation. Its reading thread (the dispatcher) is the only reader of
// the socket: it routes every reply to the channel that waits for it and reconnects after a
// lost connection. Its cleanup thread forgets the channels of released streams. Both threads
// hold the router and run until shutdown; no lock is held across socket I/O except the
// connection's own reader/writer locks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "twslink/connection/server_connection.h"
#include "twslink/transport/message_bus.h"

namespace twslink {

// Which incoming messages each shared channel receives, keyed by the request that opens it.
struct SharedChannelEntry {
  OutgoingMessageId request;
  std::vector<IncomingMessageId> replies;
};
const std::vector<SharedChannelEntry>& shared_channel_configuration();

class MessageRouter final : public MessageBus, public std::enable_shared_from_this<MessageRouter> {
 public:
  // Builds the router over a handshaken connection without starting its threads.
  static std::shared_ptr<MessageRouter> create(std::unique_ptr<ServerConnection> connection);
  // Builds it and starts the dispatcher and cleanup threads. A thread that cannot be started
  // gives Io (and nothing is left running).
  static std::expected<std::shared_ptr<MessageRouter>, ClientError> start(std::unique_ptr<ServerConnection> connection);
  ~MessageRouter() override;

  std::expected<ResponseStream, ClientError> open_request_stream(std::int32_t request_id,
                                                                 const RequestMessage& message) override;
  std::expected<void, ClientError> cancel_request_stream(std::int32_t request_id, const RequestMessage& message) override;
  std::expected<ResponseStream, ClientError> open_shared_stream(OutgoingMessageId id,
                                                                const RequestMessage& message) override;
  std::expected<void, ClientError> cancel_shared_stream(OutgoingMessageId id, const RequestMessage& message) override;
  std::expected<ResponseStream, ClientError> open_order_stream(std::int32_t order_id,
                                                               const RequestMessage& message) override;
  std::expected<void, ClientError> send_message(const RequestMessage& message) override;
  std::expected<ResponseStream, ClientError> open_order_update_stream() override;
  std::expected<void, ClientError> cancel_order_stream(std::int32_t order_id, const RequestMessage& message) override;
  void shutdown_and_join() override;
  bool is_connected() const override;
  std::optional<quinvane::Receiver<ConnectionNotice>> take_connection_notices() override;
  void hold_reconnects(bool held) override { reconnects_held_.store(held); }

  // Starts the two threads (done by `start`).
  std::expected<void, ClientError> start_threads();
  void register_thread(std::thread thread);

  // One routing step of the dispatcher; false when the message was the stop marker.
  // Public so that the routing table can be tested without a socket.
  bool route(const ResponseMessage& message);

  // One cleanup step (what the cleanup thread does with a signal).
  void handle_cleanup_signal(const CleanupSignal& signal);
  // The next queued cleanup signal without waiting (for step-by-step use when the cleanup
  // thread is not running).
  std::optional<CleanupSignal> take_cleanup_signal();

  ServerConnection& connection() { return *connection_; }
  bool is_shutdown() const { return shutdown_.load(); }
  // Registered ids (for tests and diagnostics).
  bool has_request_channel(std::int32_t id) const;
  bool has_order_channel(std::int32_t id) const;
  bool has_order_update_stream() const;

 private:
  struct Registration {
    ReplySender sender;
    std::uint64_t generation = 0;
  };

  explicit MessageRouter(std::unique_ptr<ServerConnection> connection);

  void dispatcher_loop();
  void cleanup_loop();
  bool reconnect();
  bool wait_backoff(std::chrono::milliseconds wait);
  void shutdown_channels();
  // The router gives the connection up by itself: Ended to the holder, then shutdown_channels.
  void end_connection();
  void notify(ConnectionNotice notice);
  void reset_channels();
  void copy_to_order_updates(const ResponseMessage& message);
  void route_shared(IncomingMessageId type, const ResponseMessage& message);
  void route_by_id(std::int32_t id, const ResponseMessage& message);
  bool deliver_to_request(std::int32_t id, const ResponseMessage& message);
  bool deliver_to_order(std::int32_t id, const ResponseMessage& message);
  void route_execution(const ResponseMessage& message);
  void route_error(const ResponseMessage& message);

  std::expected<ResponseStream, ClientError> open_keyed_stream(std::shared_mutex& mutex,
                                                               std::map<std::int32_t, Registration>& map,
                                                               std::int32_t id, const RequestMessage& message,
                                                               bool order);
  std::expected<void, ClientError> cancel_keyed_stream(std::shared_mutex& mutex,
                                                       std::map<std::int32_t, Registration>& map, std::int32_t id,
                                                       const RequestMessage& message);

  SignalSender signal_sender_;
  Receiver<CleanupSignal> signal_receiver_;
  std::unique_ptr<ServerConnection> connection_;
  // One shared channel per configuration entry. It keeps nothing until a request opens it:
  // a channel that no request ever opened would otherwise collect copies all day.
  struct SharedChannel {
    ReplySender sender;
    SharedReceiver receiver;
    std::atomic<bool> opened{false};
  };
  // Error replies for a shared channel: one per stream reading it, so each reader ends and
  // none is left behind for a later reader (`at_least_one`: also one when none reads, for
  // Shutdown, after which nothing opens a channel).
  void deliver_to_readers(SharedChannel& channel, const ClientError& error, bool at_least_one);

  // The three containers are never changed after construction (the channels' flags are atomic).
  std::vector<std::unique_ptr<SharedChannel>> shared_channels_;
  std::map<IncomingMessageId, std::vector<SharedChannel*>> shared_senders_;
  std::map<OutgoingMessageId, SharedChannel*> shared_receivers_;

  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;

  mutable std::shared_mutex request_mutex_;
  std::map<std::int32_t, Registration> request_channels_;
  mutable std::shared_mutex order_mutex_;
  std::map<std::int32_t, Registration> order_channels_;
  mutable std::shared_mutex execution_mutex_;
  std::unordered_map<std::string, ReplySender> execution_channels_;
  mutable std::mutex order_update_mutex_;
  std::optional<Registration> order_update_;

  std::atomic<std::uint64_t> next_generation_{1};
  std::atomic<bool> shutdown_{false};
  std::atomic<bool> connected_{true};
  std::atomic<bool> reconnects_held_{false};

  std::mutex backoff_mutex_;
  std::condition_variable backoff_wake_;

  quinvane::Sender<ConnectionNotice> notices_;
  std::mutex notice_receiver_mutex_;
  std::optional<quinvane::Receiver<ConnectionNotice>> notice_receiver_;  // until taken
};

}  // namespace twslink
