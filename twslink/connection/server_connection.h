// The socket connection to TWS or IB Gateway: TCP connect, API handshake, framing of every
// message, the optional frame recorder. After connect the router owns it; any thread may
// write frames, only the router's reading thread reads them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "twslink/connection/connection_time.h"
#include "twslink/connection/frame_reader.h"
#include "twslink/connection/socket.h"
#include "twslink/connection/timing.h"
#include "twslink/errors.h"
#include "twslink/messages.h"
#include "twslink/transport/recorder.h"

namespace twslink {

// What the handshake learnt.
struct ConnectionMetadata {
  std::string managed_accounts;  // comma-separated account codes as TWS sends them
  std::optional<OffsetDateTime> connection_time;
  std::optional<TimeZone> time_zone;
  std::int32_t next_order_id = 0;
  std::int32_t client_id = 0;
  std::int32_t server_version = 0;
};

class ServerConnection {
 public:
  static constexpr std::int32_t kMinVersion = 100;
  static constexpr std::int32_t kMaxVersion = 200;

  // TCP connect, recorder, handshake. A failure leaves nothing open. A stop requested on
  // `abandon` (from any thread) cuts the connect or handshake short: the open fails and its
  // socket is closed at once.
  static std::expected<std::unique_ptr<ServerConnection>, ClientError> open(std::string_view address,
                                                                            std::int32_t client_id,
                                                                            const Timing& timing = {},
                                                                            std::stop_token abandon = {});
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;
  ~ServerConnection() = default;

  // Prelude, server version and connection time, StartApi, then frames until NextValidId and
  // ManagedAccounts (or 101 frames). Ends within `handshake_timeout` however the bytes come
  // (Io TimedOut "handshake timed out"), also when a frame stops half-way.
  std::expected<void, ClientError> perform_handshake();

  // One frame. No frame start within `read_timeout` gives Io WouldBlock (a quiet period);
  // once a frame has begun it is read to its end, for at most `frame_timeout` from its first
  // byte: then Io ConnectionAborted "frame incomplete after {n} ms" (the connection counts as
  // lost, and so does every later read until `replace_socket`). An end of file gives Io UnexpectedEof
  // "failed to fill whole buffer"; a length above kMaxFrameLength gives Io ConnectionAborted,
  // and so does every later read until `replace_socket`. A frame of more than kMaxFrameFields
  // fields gives Io ConnectionAborted too. Bytes read past a frame are kept for the next read.
  std::expected<ResponseMessage, ClientError> read_frame();

  // Records, frames and writes the message, one frame at a time. A message holding a NaN
  // number or a NUL byte inside a field is refused with InvalidArgument before anything is
  // recorded or written. From a lost connection until the reconnect's handshake succeeds,
  // writes fail with ConnectionReset. A write waits as long as the peer takes no bytes, until
  // `stop_reads`: then it fails with Shutdown, and so does every later write, writing nothing.
  // A frame cut part-way (by the stop or a socket error) ends the socket both ways: nothing
  // follows it on that socket, and writes fail with ConnectionReset until a reconnect.
  std::expected<void, ClientError> write_frame(const RequestMessage& message);

  std::int32_t negotiated_server_version() const;
  ConnectionMetadata metadata() const;

  const std::string& address() const { return address_; }
  std::int32_t client_id() const { return client_id_; }
  const Timing& timing() const { return timing_; }
  const MessageRecorder& recorder() const { return recorder_; }
  std::int32_t max_reconnect_attempts() const { return timing_.max_reconnect_attempts; }

  // Refuses writes (ConnectionReset) until the next successful handshake, and ends the lost
  // socket both ways, so that a write waiting on it fails. Called when the connection is
  // found lost.
  void suspend_writes();

  // The socket part of one reconnect attempt: connect to `address` again and put the new
  // socket in place of both halves (reader lock first, then writer lock). Bytes buffered from
  // the old socket are dropped. After `stop_reads`, Shutdown and nothing put in place.
  std::expected<void, ClientError> replace_socket();

  // Ends the TCP connection (both ways) without closing the sockets: the peer sees it closed,
  // the reading thread reads its end (a lost connection) and writes fail, one waiting for the
  // peer included; it never waits for one. False, and nothing done, while the connection is
  // lost and not yet handshaken again.
  bool drop();

  // From now on reads, handshake reads, writes and reconnects end at once, those waiting now
  // included (a write blocked on a peer that stopped reading too). Used at shutdown; any
  // thread may call it.
  void stop_reads();
  bool reads_stopped() const { return stopped_.load(); }

 private:
  ServerConnection(std::string address, std::int32_t client_id, Socket reader, Socket writer, MessageRecorder recorder,
                   const Timing& timing);

  std::expected<ResponseMessage, ClientError> read_frame_for_handshake(std::chrono::steady_clock::time_point deadline);
  // read_frame, also giving a quiet period once `give_up` has passed (a frame begun stays buffered).
  std::expected<ResponseMessage, ClientError> read_frame_until(
      std::optional<std::chrono::steady_clock::time_point> give_up);
  // `handshake`: a write of the handshake itself, the only kind allowed while one is pending.
  std::expected<void, ClientError> write_bytes(std::string_view bytes, bool handshake);
  std::expected<void, ClientError> write_message(const RequestMessage& message, bool handshake);

  const std::string address_;
  const std::int32_t client_id_;
  const Timing timing_;
  const bool tcp_no_delay_ = false;
  MessageRecorder recorder_;
  WakeEvent wake_;
  std::atomic<bool> stopped_{false};

  mutable std::mutex reader_mutex_;
  Socket reader_;
  FrameReader frames_;           // under reader_mutex_
  std::string receive_buffer_;   // under reader_mutex_; what one recv may fill
  // Under reader_mutex_: when the first byte of the frame now buffered came (none buffered: empty).
  std::optional<std::chrono::steady_clock::time_point> frame_began_;
  // Held for moments only, never across socket I/O.
  mutable std::mutex writer_mutex_;
  std::condition_variable writer_free_;  // writing_ went false
  Socket writer_;                        // under writer_mutex_
  // Under writer_mutex_: a write has the turn (its frame goes out whole or cuts the socket).
  // It uses writer_'s descriptor without the lock, so writer_ is not replaced meanwhile.
  bool writing_ = false;
  // Set when the connection is lost (and again when a reconnect puts a new socket in place),
  // cleared when a handshake succeeds: a frame written to the dead socket would be lost
  // without an error, and the server must see the prelude and StartApi before any other frame.
  bool handshake_pending_ = false;
  mutable std::mutex metadata_mutex_;
  ConnectionMetadata metadata_;
};

// StartApi: 71, 2, client id, and an empty capabilities field above server version 72.
RequestMessage encode_start_api(std::int32_t client_id, std::int32_t server_version);
// "API\0", then the length-prefixed "v{min}..{max}".
std::string handshake_prelude(std::int32_t min_version, std::int32_t max_version);

}  // namespace twslink
