// Every waiting time of the TWS client in one place. The defaults are the production values;
// tests pass shorter ones to `TwsClient::connect` / `ServerConnection::open`.
#pragma once

#include <chrono>
#include <cstdint>

namespace twslink {

// Longest a frame may stay incomplete once its first byte has come. A peer that stops half-way
// through a frame holds the socket open with nothing usable arriving: past this the connection
// counts as lost.
inline constexpr std::chrono::milliseconds kFrameTimeout{30000};

struct Timing {
  // A read that sees no frame start within this time is a quiet period (the router reads again).
  std::chrono::milliseconds read_timeout{1000};
  // A frame begun and still incomplete after this long fails the read (see kFrameTimeout).
  std::chrono::milliseconds frame_timeout{kFrameTimeout};
  // The whole handshake, however its bytes arrive, ends within this: then it fails with the time-out.
  std::chrono::milliseconds handshake_timeout{20000};
  // Limit of one TCP connect attempt (first connect and every reconnect attempt).
  std::chrono::milliseconds connect_timeout{5000};
  // How long the cleanup thread waits for a signal before it looks at the shutdown flag.
  std::chrono::milliseconds cleanup_timeout{1000};
  // Reconnect back-off: before attempt k the router waits min(F(k+1) * backoff_unit, backoff_cap),
  // F being the Fibonacci numbers 1, 1, 2, 3, 5, ... (1, 2, 3, 5, 8, 13, 21, 30, 30, ... seconds).
  std::chrono::milliseconds backoff_unit{1000};
  std::chrono::milliseconds backoff_cap{30000};
  // Reconnect attempts after a lost connection; a negative value allows none.
  std::int32_t max_reconnect_attempts = 20;
  // SO_SNDBUF of every socket the connection makes; 0 keeps the system's. Tests make it small,
  // so that a peer that stops reading blocks a write after kilobytes, not megabytes.
  int send_buffer_bytes = 0;
};

// The wait before reconnect attempt `attempt` (counting from 1).
std::chrono::milliseconds reconnect_backoff(const Timing& timing, std::int32_t attempt);

}  // namespace twslink
