#include "twslink/connection/server_connection.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

#include <fmt/format.h>

#include "twslink/connection/utf8.h"
#include "twslink/server_versions.h"

namespace twslink {

namespace {

ClientError quiet_period() { return ClientError::io(IoErrorKind::WouldBlock, "Resource temporarily unavailable"); }
ClientError stopped_error() { return ClientError::io(IoErrorKind::TimedOut, "reading was stopped"); }
ClientError end_of_file() { return ClientError::io(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"); }
ClientError abandoned() { return ClientError::io(IoErrorKind::Other, "connect was stopped"); }
ClientError frame_stalled(std::chrono::milliseconds limit) {
  return ClientError::io(IoErrorKind::ConnectionAborted, fmt::format("frame incomplete after {} ms", limit.count()));
}

using Clock = std::chrono::steady_clock;

// The poll wait: `wait`, cut to what is left before `until`, at least 1 ms so it cannot spin.
std::chrono::milliseconds capped(std::chrono::milliseconds wait, Clock::time_point until, Clock::time_point now) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
  return std::max(std::min(wait, left), std::chrono::milliseconds(1));
}

bool is_quiet(const ClientError& e) {
  const auto kind = io_kind(e);
  return kind == IoErrorKind::WouldBlock || kind == IoErrorKind::TimedOut;
}

enum class Wait { Ready, Timeout, Stopped };

Wait wait_readable(int fd, int wake_fd, std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  while (true) {
    const int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Wait::Ready;  // let recv report the error
    if (n == 0) return Wait::Timeout;
    if (wake_fd >= 0 && (fds[1].revents & POLLIN)) return Wait::Stopped;
    return Wait::Ready;
  }
}

// Until `fd` takes more bytes (or has an error for send to report), or `wake_fd` fires.
Wait wait_writable(int fd, int wake_fd) {
  pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
  while (true) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Wait::Ready;  // let send report the error
    if (fds[1].revents & POLLIN) return Wait::Stopped;
    return Wait::Ready;
  }
}

// Bytes asked of one recv: many small frames come in one call, a large one in few.
constexpr std::size_t kReceiveChunk = 64 * 1024;

}  // namespace

RequestMessage encode_start_api(std::int32_t client_id, std::int32_t server_version) {
  RequestMessage m;
  m.push_message_id(OutgoingMessageId::StartApi);
  m.push_int(2);
  m.push_int(client_id);
  if (server_version > server_versions::optional_capabilities) m.push_str("");
  return m;
}

std::string handshake_prelude(std::int32_t min_version, std::int32_t max_version) {
  std::string bytes("API\0", 4);
  bytes += length_prefixed(fmt::format("v{}..{}", min_version, max_version));
  return bytes;
}

ServerConnection::ServerConnection(std::string address, std::int32_t client_id, Socket reader, Socket writer,
                                   MessageRecorder recorder, const Timing& timing)
    : address_(std::move(address)),
      client_id_(client_id),
      timing_(timing),
      recorder_(std::move(recorder)),
      reader_(std::move(reader)),
      writer_(std::move(writer)) {
  metadata_.client_id = client_id;
}

std::expected<std::unique_ptr<ServerConnection>, ClientError> ServerConnection::open(std::string_view address,
                                                                                     std::int32_t client_id,
                                                                                     const Timing& timing,
                                                                                     std::stop_token abandon) {
  std::expected<Socket, ClientError> reader = std::unexpected(abandoned());
  {
    WakeEvent connecting;
    std::stop_callback stop_connect(abandon, [&connecting] { connecting.signal(); });
    reader = connect_tcp(address, timing.connect_timeout, connecting.fd());
  }
  if (!reader) return std::unexpected(abandon.stop_requested() ? abandoned() : reader.error());
  auto writer = reader->duplicate();
  if (!writer) return std::unexpected(writer.error());
  if (auto ok = reader->set_no_delay(false); !ok) return std::unexpected(ok.error());
  if (auto ok = reader->set_send_buffer(timing.send_buffer_bytes); !ok) return std::unexpected(ok.error());
  auto recorder = MessageRecorder::from_environment();
  std::unique_ptr<ServerConnection> connection(new ServerConnection(
      std::string(address), client_id, std::move(*reader), std::move(*writer), std::move(recorder), timing));
  // From here the connection's own stop ends every handshake read.
  std::stop_callback stop_handshake(abandon, [&connection] { connection->stop_reads(); });
  auto handshake = connection->perform_handshake();
  if (abandon.stop_requested()) return std::unexpected(abandoned());
  if (!handshake) return std::unexpected(handshake.error());
  return connection;
}

std::int32_t ServerConnection::negotiated_server_version() const {
  std::lock_guard lock(metadata_mutex_);
  return metadata_.server_version;
}

ConnectionMetadata ServerConnection::metadata() const {
  std::lock_guard lock(metadata_mutex_);
  return metadata_;
}

void ServerConnection::stop_reads() {
  stopped_.store(true);
  wake_.signal();
}

std::expected<ResponseMessage, ClientError> ServerConnection::read_frame() { return read_frame_until(std::nullopt); }

std::expected<ResponseMessage, ClientError> ServerConnection::read_frame_until(
    std::optional<Clock::time_point> give_up) {
  std::string payload;
  {
    std::lock_guard lock(reader_mutex_);
    if (!reader_.valid()) return std::unexpected(ClientError::connection_reset());
    if (stopped_.load()) return std::unexpected(stopped_error());
    while (true) {
      auto frame = frames_.next();
      if (!frame) return std::unexpected(frame.error());
      if (*frame) {
        payload = std::move(**frame);
        // Bytes past the frame came with the last receive: the next frame began then.
        frame_began_.reset();
        if (frames_.buffered() > 0) frame_began_ = Clock::now();
        break;
      }
      // Quiet before a frame begins is a quiet period; once it has begun it has frame_timeout
      // to end, else the peer is holding a dead stream open.
      const auto now = Clock::now();
      auto wait = timing_.read_timeout;
      if (frame_began_) {
        const auto stall = *frame_began_ + timing_.frame_timeout;
        if (now >= stall) return std::unexpected(frame_stalled(timing_.frame_timeout));
        wait = capped(wait, stall, now);
      }
      if (give_up) {
        if (now >= *give_up) return std::unexpected(quiet_period());
        wait = capped(wait, *give_up, now);
      }
      const Wait w = wait_readable(reader_.fd(), wake_.fd(), wait);
      if (w == Wait::Stopped) return std::unexpected(stopped_error());
      if (w == Wait::Timeout) {
        if (frames_.buffered() == 0) return std::unexpected(quiet_period());
        continue;
      }
      receive_buffer_.resize(kReceiveChunk);
      const auto n = ::recv(reader_.fd(), receive_buffer_.data(), receive_buffer_.size(), MSG_DONTWAIT);
      if (n == 0) return std::unexpected(end_of_file());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::unexpected(io_error_from_errno(errno));
      }
      frames_.feed(std::string_view(receive_buffer_.data(), static_cast<std::size_t>(n)));
      if (!frame_began_ && frames_.buffered() > 0) frame_began_ = Clock::now();
    }
  }
  auto fields = split_frame_fields(utf8_lossy(payload));
  if (!fields) return std::unexpected(fields.error());
  ResponseMessage message;
  message.fields = std::move(*fields);
  recorder_.record_response(message.fields);
  message.server_version = negotiated_server_version();
  return message;
}

std::expected<void, ClientError> ServerConnection::write_bytes(std::string_view bytes, bool handshake) {
  int fd = -1;
  {
    std::unique_lock lock(writer_mutex_);
    // Frames go one at a time. The turn is held while a write waits for the peer, the lock
    // never is: dropping or suspending the connection must not wait for a peer.
    writer_free_.wait(lock, [&] { return !writing_; });
    // Checked here: a write that waited behind one the stop ended sends nothing.
    if (stopped_.load()) return std::unexpected(ClientError::shutdown());
    if (!writer_.valid()) return std::unexpected(ClientError::connection_reset());
    if (handshake_pending_ && !handshake) return std::unexpected(ClientError::connection_reset());
    writing_ = true;
    fd = writer_.fd();  // not closed while the turn is held: replace_socket waits for it
  }
  std::size_t done = 0;
  std::optional<ClientError> failure;
  while (done < bytes.size()) {
    // A peer that stops reading fills the socket's buffers: the wait for room is where the
    // stop must reach a writer, so send never blocks.
    const auto n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (wait_writable(fd, wake_.fd()) == Wait::Stopped) {
          failure = ClientError::shutdown();
          break;
        }
        continue;
      }
      failure = io_error_from_errno(errno);
      break;
    }
    if (n == 0) {
      failure = ClientError::io(IoErrorKind::WriteZero, "failed to write whole buffer");
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  {
    std::lock_guard lock(writer_mutex_);
    if (failure && done > 0) {
      // The peer would read the next frame's bytes as the rest of this one: the socket takes
      // no more bytes, and the reading thread finds the connection lost (and, unless stopped,
      // makes it again).
      ::shutdown(fd, SHUT_RDWR);
      handshake_pending_ = true;
    }
    writing_ = false;
  }
  writer_free_.notify_all();
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

std::expected<void, ClientError> ServerConnection::write_frame(const RequestMessage& message) {
  return write_message(message, false);
}

std::expected<void, ClientError> ServerConnection::write_message(const RequestMessage& message, bool handshake) {
  if (!message.invalid_reason().empty()) return std::unexpected(ClientError::invalid_argument(message.invalid_reason()));
  const auto& fields = message.fields();
  for (std::size_t k = 0; k < fields.size(); ++k) {
    // The wire separates fields with NUL: a NUL inside a field would become extra fields.
    if (fields[k].find('\0') != std::string::npos) {
      return std::unexpected(ClientError::invalid_argument(
          fmt::format("field {} holds a NUL byte: {}", k, debug_quote(fields[k]))));
    }
  }
  recorder_.record_request(fields);
  return write_bytes(length_prefixed(encode_message(message)), handshake);
}

std::expected<ResponseMessage, ClientError> ServerConnection::read_frame_for_handshake(
    std::chrono::steady_clock::time_point deadline) {
  while (true) {
    auto frame = read_frame_until(deadline);
    if (frame || !is_quiet(frame.error()) || stopped_.load()) return frame;
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(ClientError::io(IoErrorKind::TimedOut, "handshake timed out"));
  }
}

std::expected<void, ClientError> ServerConnection::perform_handshake() {
  const auto deadline = std::chrono::steady_clock::now() + timing_.handshake_timeout;
  if (auto ok = write_bytes(handshake_prelude(kMinVersion, kMaxVersion), true); !ok) return ok;

  auto reply = read_frame_for_handshake(deadline);
  if (!reply) {
    if (io_kind(reply.error()) == IoErrorKind::UnexpectedEof) {
      return std::unexpected(ClientError::simple(
          fmt::format("The server may be rejecting connections from this host: {}", reply.error().text())));
    }
    return std::unexpected(reply.error());
  }
  std::int32_t server_version = 0;
  {
    std::lock_guard lock(metadata_mutex_);
    auto version = reply->read_int();
    if (!version) return std::unexpected(version.error());
    auto time_text = reply->read_string();
    if (!time_text) return std::unexpected(time_text.error());
    server_version = *version;
    metadata_.server_version = server_version;
    auto parsed = parse_connection_time(*time_text);
    if (parsed.time_zone) metadata_.time_zone = parsed.time_zone;
    if (parsed.time) metadata_.connection_time = parsed.time;
  }

  if (auto ok = write_message(encode_start_api(client_id_, server_version), true); !ok) return ok;

  std::optional<std::int32_t> next_order_id;
  std::optional<std::string> accounts;
  for (int frames = 0; frames < 101 && !(next_order_id && accounts); ++frames) {
    auto frame = read_frame_for_handshake(deadline);
    if (!frame) return std::unexpected(frame.error());
    switch (frame->message_type()) {
      case IncomingMessageId::Error:
        (void)decode_server_notice(*frame);
        break;
      case IncomingMessageId::NextValidId: {
        frame->i = 2;
        auto id = frame->read_int();
        if (!id) return std::unexpected(id.error());
        next_order_id = *id;
        break;
      }
      case IncomingMessageId::ManagedAccounts: {
        frame->i = 2;
        auto text = frame->read_string();
        if (!text) return std::unexpected(text.error());
        accounts = *text;
        break;
      }
      default:
        break;
    }
  }
  {
    std::lock_guard lock(metadata_mutex_);
    if (next_order_id) metadata_.next_order_id = *next_order_id;
    if (accounts) metadata_.managed_accounts = *accounts;
  }
  std::lock_guard lock(writer_mutex_);
  handshake_pending_ = false;
  return {};
}

void ServerConnection::suspend_writes() {
  std::lock_guard lock(writer_mutex_);
  handshake_pending_ = true;
  // A write still waiting on the lost socket (a peer that stopped reading) fails now, and the
  // reconnect need not wait for it.
  if (writer_.valid()) ::shutdown(writer_.fd(), SHUT_RDWR);
}

bool ServerConnection::drop() {
  // The writer is a duplicate of the reader's socket: shutting it down ends both.
  std::lock_guard lock(writer_mutex_);
  if (!writer_.valid() || handshake_pending_) return false;
  return ::shutdown(writer_.fd(), SHUT_RDWR) == 0;
}

std::expected<void, ClientError> ServerConnection::replace_socket() {
  if (stopped_.load()) return std::unexpected(ClientError::shutdown());
  auto socket = connect_tcp(address_, timing_.connect_timeout, wake_.fd());
  if (!socket) return std::unexpected(socket.error());
  if (auto ok = socket->set_no_delay(tcp_no_delay_); !ok) return std::unexpected(ok.error());
  if (auto ok = socket->set_send_buffer(timing_.send_buffer_bytes); !ok) return std::unexpected(ok.error());
  auto duplicate = socket->duplicate();
  if (!duplicate) return std::unexpected(duplicate.error());
  std::lock_guard reader_lock(reader_mutex_);
  std::unique_lock writer_lock(writer_mutex_);
  // A write on the old socket ends soon: suspend_writes shut it down, and the stop wakes it.
  writer_free_.wait(writer_lock, [&] { return !writing_; });
  // A stop that came during the connect: the new socket is closed unused.
  if (stopped_.load()) return std::unexpected(ClientError::shutdown());
  reader_ = std::move(*duplicate);
  frames_.reset();
  frame_began_.reset();
  writer_ = std::move(*socket);
  handshake_pending_ = true;
  return {};
}

}  // namespace twslink
