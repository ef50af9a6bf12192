// Every waiting time of the DXtrade session in one record, so that tests can
// run the same code on shorter clocks. The defaults are the platform's.
#pragma once

#include <chrono>

namespace core::dxtrade {

using namespace std::chrono_literals;

struct SessionTiming {
  // HTTP session.
  std::chrono::milliseconds http_request_timeout = 30s;
  std::chrono::milliseconds http_connect_timeout = 30s;
  std::chrono::milliseconds refresh_request_timeout = 10s;

  // Stream handshake and its initial read.
  std::chrono::milliseconds ws_handshake_timeout = 30s;
  std::chrono::milliseconds initial_read_timeout = 15s;
  std::chrono::milliseconds first_read_window = 12s;
  std::chrono::milliseconds second_read_window = 3s;
  // How long a write, or our own Close waiting for the peer's, may take.
  std::chrono::milliseconds ws_write_timeout = 10s;
  std::chrono::milliseconds ws_close_wait = 1s;

  // Stream thread.
  std::chrono::milliseconds stream_read_timeout = 5s;
  // After a disconnect's stop, how often a message that had begun before it
  // is looked at while it comes, so that the wait giving it up is seen. A
  // quiet stream needs none of this: the stop wakes its read.
  std::chrono::milliseconds stop_check_interval = 100ms;
  // How long a disconnect waits for the stream thread to hand over what it
  // read; the same as the quit's wait for the order log, of which it is part.
  std::chrono::milliseconds stream_end_wait = 10s;
  std::chrono::milliseconds keepalive_interval = 15s;
  std::chrono::milliseconds refresh_interval = 120s;
  // The refresh mark starts this much before the thread, so the first
  // refresh comes refresh_interval - refresh_head_start after the start.
  std::chrono::milliseconds refresh_head_start = 15s;
  // While the platform is said not to answer, the refresh is tried this often,
  // so that its return is seen within seconds even on a stream that is quiet.
  std::chrono::milliseconds silent_refresh_interval = 3s;

  // Account settlement at connect.
  std::chrono::milliseconds switch_settle_sleep = 2s;
  std::chrono::milliseconds drain_duration = 2s;
  std::chrono::milliseconds drain_read_timeout = 500ms;
  std::chrono::milliseconds route_write_wait = 500ms;
};

}  // namespace core::dxtrade
