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
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "twslink/connection/server_connection.h"
#include "twslink/transport/message_bus.h"

namespace twslink {

// Which incoming messages each shared channel receives, keyed by the request that opens it.
// `end`, for a request answered by one list closed by an end marker: TWS answers such
// requests one after the other, in the order written, so the n-th end marker closes the
// reply to the n-th request, and each request gets the messages of its own reply only.
struct SharedChannelEntry {
  OutgoingMessageId request;
  std::vector<IncomingMessageId> replies;
  std::optional<IncomingMessageId> end = std::nullopt;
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
  bool give_up_reply(OutgoingMessageId id, std::uint64_t number) override;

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
  // Frames the reading thread has taken from the connection, each routed.
  std::uint64_t frames_read() const { return frames_read_.load(); }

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
  // Once the reading thread is done: the order-update stream ends behind the last message it
  // routed, so that its reader can hand over everything read before it stops.
  void end_order_updates();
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
  // A channel with an end marker keeps no queue of its own: each request written gets a
  // channel of its own, which receives the messages of its reply; what comes while no
  // request waits for its reply (copies between snapshots, the rest of a reply whose
  // reader gave up) goes nowhere.
  struct SharedChannel {
    ReplySender sender;
    SharedReceiver receiver;
    std::atomic<bool> opened{false};
    std::optional<IncomingMessageId> end;
    std::mutex replies_mutex;
    std::uint64_t next_request = 0;  // guarded by replies_mutex: the number of the next request
    std::uint64_t answering = 0;     // guarded by replies_mutex: the request whose reply comes now
    std::map<std::uint64_t, ReplySender> waiting;  // guarded by replies_mutex: by request number
    std::set<std::uint64_t> unsent;  // guarded by replies_mutex: numbers whose write failed
  };
  std::expected<ResponseStream, ClientError> open_reply_stream(SharedChannel& channel, OutgoingMessageId id,
                                                               const RequestMessage& message);
  // Under the channel's lock: `answering` moves past the requests that were never written.
  static void skip_unsent(SharedChannel& channel);
  void route_reply(SharedChannel& channel, IncomingMessageId type, const ResponseMessage& message);
  // Ends every request still waiting for its reply with `error`; their replies will not come.
  static void end_waiting(SharedChannel& channel, const ClientError& error);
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
  std::atomic<bool> dispatcher_started_{false};
  std::atomic<std::uint64_t> frames_read_{0};

  std::mutex backoff_mutex_;
  std::condition_variable backoff_wake_;

  quinvane::Sender<ConnectionNotice> notices_;
  std::mutex notice_receiver_mutex_;
  std::optional<quinvane::Receiver<ConnectionNotice>> notice_receiver_;  // until taken
};

}  // namespace twslink
