// Every waiting time of the IBKR back end in one record, so that tests can run
// the same code on shorter clocks. The defaults are the production values.
#pragma once

#include <chrono>

#include "twslink/connection/timing.h"

namespace core::ibkr {

using namespace std::chrono_literals;

struct IbkrTiming {
  // The position poller checks the shutdown flag this many times, one step
  // apart, before each poll (ten one-second waits: a poll every ten seconds).
  int poll_flag_checks = 10;
  std::chrono::milliseconds poll_flag_step = 1s;
  // The order stream's longest wait for a message (the shutdown flag is looked at between
  // waits), and its pause after the stream's end or an unreadable message.
  std::chrono::milliseconds order_stream_pause = 100ms;
  // How long, from the disconnect, the order stream may take to turn what the client had read
  // into its events; what is left past it is counted as lost. The quit's own bound.
  std::chrono::milliseconds stream_end_wait = 10s;
  // The longest the front end's main thread waits for a reply before giving up; for a list,
  // the longest it may go without a row or its end marker.
  std::chrono::milliseconds reply_wait = 10s;
  // The longest a cancel waits for the order's cancelled status.
  std::chrono::milliseconds cancel_wait = 10s;
  // The TWS client's own waits (handshake, reads, reconnect back-off).
  twslink::Timing client{};
};

}  // namespace core::ibkr
