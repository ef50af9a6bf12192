// A connected TCP socket behind a small RAII owner (POSIX), and the connect step with its
// time limit. Reads wait with poll() so that a second file descriptor (a wake-up event) can
// cut any wait short.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "twslink/errors.h"

namespace twslink {

// Owns one file descriptor; closes it when destroyed. Move-only.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Socket() { close(); }

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void close();
  // A second descriptor for the same connection (dup).
  std::expected<Socket, ClientError> duplicate() const;
  std::expected<void, ClientError> set_no_delay(bool on) const;
  // SO_SNDBUF; 0 leaves the system's size.
  std::expected<void, ClientError> set_send_buffer(int bytes) const;

 private:
  int fd_ = -1;
};

// Host and port split at the last ':'; brackets around an IPv6 host are removed ("[::1]:4002").
struct HostPort {
  std::string host;
  std::string port;
};
std::expected<HostPort, ClientError> split_host_port(std::string_view address);

// Resolves `address` and connects to the first resolved address that accepts, each attempt
// limited to `timeout`. `wake_fd` (or -1) cuts the waits short: the attempt then fails.
// All attempts failing gives the last attempt's error; no address at all gives
// Io "could not resolve to any addresses".
std::expected<Socket, ClientError> connect_tcp(std::string_view address, std::chrono::milliseconds timeout,
                                               int wake_fd = -1);

// An eventfd that, once signalled, stays readable (every later poll returns at once).
class WakeEvent {
 public:
  WakeEvent();
  int fd() const { return socket_.fd(); }
  void signal() const;

 private:
  Socket socket_;
};

}  // namespace twslink
