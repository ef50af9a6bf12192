/*
 * Implements the back-off rule, the descriptor owner's helpers, address splitting, a time-limited
 * TCP connect and the wake-up event. connect_tcp splits the address, resolves it, and hands each
 * result to connect_one, which starts a non-blocking connect and lets finish_connect wait in poll
 * on the socket and an optional wake descriptor, such as a WakeEvent's.
 */
#include "twslink/connection/socket.h"

#include <memory>
#include <optional>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "twslink/connection/timing.h"

namespace twslink {

// Example with a 1000 ms unit and a 30000 ms cap: attempt 1 runs no loop step, so b = 1 and the
// wait is 1000 ms; attempt 5 ends with b = 8, giving 8000 ms; attempt 9 gives 55000 ms, which is
// cut to 30000.
std::chrono::milliseconds reconnect_backoff(const Timing& timing, std::int32_t attempt) {
  // F(k+1) for attempt k: 1, 2, 3, 5, 8, ... capped well before it could overflow.
  std::int64_t a = 1, b = 1;  // F(1), F(2)
  // The 2^40 bound stops the sum growing, so a huge attempt count cannot overflow the pair.
  for (std::int32_t k = 1; k < attempt && b < (1LL << 40); ++k) {
    const std::int64_t next = a + b;
    a = b;
    b = next;
  }
  const auto wait = timing.backoff_unit * b;
  return std::min<std::chrono::milliseconds>(wait, timing.backoff_cap);
}

void Socket::close() {
  // Resetting fd_ to -1 makes a second close do nothing, such as the destructor after an explicit
  // close.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::expected<Socket, ClientError> Socket::duplicate() const {
  const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(io_error_from_errno(errno));
  return Socket(copy);
}

std::expected<void, ClientError> Socket::set_no_delay(bool on) const {
  const int value = on ? 1 : 0;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0)
    return std::unexpected(io_error_from_errno(errno));
  return {};
}

std::expected<void, ClientError> Socket::set_send_buffer(int bytes) const {
  // Zero or less returns success without a system call, which keeps the system's size.
  if (bytes <= 0) return {};
  if (::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) return std::unexpected(io_error_from_errno(errno));
  return {};
}

std::expected<HostPort, ClientError> split_host_port(std::string_view address) {
  // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:4002" gives host "::1" once the
  // brackets are removed, and port "4002".
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(ClientError::io(IoErrorKind::InvalidInput, "invalid socket address"));
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto number = parse_i32(port);
  // The port stays text for getaddrinfo; an empty, signed, unparsable or above-65535 port is
  // refused.
  if (port.empty() || port.front() == '+' || port.front() == '-' || !number || *number > 65535)
    return std::unexpected(ClientError::io(IoErrorKind::InvalidInput, "invalid port value"));
  return HostPort{std::string(host), std::string(port)};
}

namespace {

// Waits until `fd` is writable (the connect finished) or the time is up or `wake_fd` fires.
std::expected<void, ClientError> finish_connect(int fd, std::chrono::milliseconds timeout, int wake_fd) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left comes from one deadline, so EINTR retries and empty polls never stretch the
    // limit.
    if (left.count() <= 0) return std::unexpected(ClientError::io(IoErrorKind::TimedOut, "connection timed out"));
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
    const int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno));
    }
    if (n == 0) continue;
    // A stop is checked first, so it wins even when the connect finished in the same poll.
    if (wake_fd >= 0 && (fds[1].revents & POLLIN))
      return std::unexpected(ClientError::io(IoErrorKind::Other, "connect was stopped"));
    int error = 0;
    socklen_t length = sizeof error;
    // Writability only says the connect ended; SO_ERROR tells whether it succeeded.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return std::unexpected(io_error_from_errno(errno));
    if (error != 0) return std::unexpected(io_error_from_errno(error));
    return {};
  }
}

std::expected<Socket, ClientError> connect_one(const addrinfo& ai, std::chrono::milliseconds timeout, int wake_fd) {
  // The owner closes the descriptor on every failing return below.
  Socket socket(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC, ai.ai_protocol));
  if (!socket.valid()) return std::unexpected(io_error_from_errno(errno));
  const int flags = ::fcntl(socket.fd(), F_GETFL);
  // In non-blocking mode connect returns at once, and the wait moves to finish_connect, under its
  // limit and wake descriptor.
  if (flags < 0 || ::fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(io_error_from_errno(errno));
  if (::connect(socket.fd(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(io_error_from_errno(errno));
    if (auto done = finish_connect(socket.fd(), timeout, wake_fd); !done) return std::unexpected(done.error());
  }
  // Back to blocking. Reads and writes still never block in the call: they use MSG_DONTWAIT
  // and wait in poll, where the connection's wake-up event can end the wait.
  if (::fcntl(socket.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(io_error_from_errno(errno));
  return socket;
}

}  // namespace

std::expected<Socket, ClientError> connect_tcp(std::string_view address, std::chrono::milliseconds timeout, int wake_fd) {
  auto host_port = split_host_port(address);
  if (!host_port) return std::unexpected(host_port.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host_port->host.c_str(), host_port->port.c_str(), &hints, &found);
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA)
      return std::unexpected(ClientError::io(IoErrorKind::Other, fmt::format("failed to lookup address information: {}", gai_strerror(rc))));
    // EAI_SYSTEM keeps its cause in errno; other lookup failures carry gai_strerror's text.
    if (rc == EAI_SYSTEM) return std::unexpected(io_error_from_errno(errno));
    return std::unexpected(ClientError::io(IoErrorKind::Other, fmt::format("failed to lookup address information: {}", gai_strerror(rc))));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  std::optional<ClientError> last;
  // Addresses are tried in lookup order, each with the full timeout, and the list is freed on
  // every return.
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    auto socket = connect_one(*ai, timeout, wake_fd);
    if (socket) return socket;
    last = socket.error();
  }
  if (last) return std::unexpected(*last);
  return std::unexpected(ClientError::io(IoErrorKind::InvalidInput, "could not resolve to any addresses"));
}

WakeEvent::WakeEvent() : socket_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WakeEvent::signal() const {
  if (!socket_.valid()) return;
  const std::uint64_t one = 1;
  // Adding one to the eventfd counter makes it readable; a failed write is ignored, and without a
  // valid eventfd nothing happens.
  [[maybe_unused]] auto written = ::write(socket_.fd(), &one, sizeof one);
}

}  // namespace twslink
