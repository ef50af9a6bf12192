// What the IBKR back-end tests share besides the fake's reply frames
// (testing/fake_tws/tws_frames.h): a client on the fake with short clocks and
// a reader of the event channel with a limit on every wait.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "channel/channel.h"
#include "core/state.h"
#include "testing/fake_tws/tws_frames.h"
#include "testing/fake_tws/tws_server.h"
#include "twslink/client.h"
#include "twslink/connection/timing.h"

namespace ibkr_test {

using namespace std::chrono_literals;
using fakes::Fields;
using namespace fakes::tws_frames;

// Handshake at `version`, NextValidId 1 and the account DU123 after StartApi.
inline fakes::Script script_at(int version) {
  fakes::Script script;
  script.on_prelude = fakes::handshake_reply(version);
  return script;
}

// Short reconnect back-off, so a dropped connection is replaced at once.
inline twslink::Timing quick_timing() {
  twslink::Timing timing;
  timing.read_timeout = 50ms;
  timing.cleanup_timeout = 50ms;
  timing.backoff_unit = 10ms;
  timing.backoff_cap = 50ms;
  return timing;
}

inline std::shared_ptr<twslink::TwsClient> connect_client(const fakes::TwsServer& server,
                                                          const twslink::Timing& timing = quick_timing()) {
  auto client = twslink::TwsClient::connect(server.address(), 7, timing);
  if (!client) {
    ADD_FAILURE() << "connect: " << client.error().text();
    return nullptr;
  }
  return *client;
}

// The events that arrive within `limit`; stops early once every sender is gone.
struct EventReader {
  quinvane::Receiver<core::StateEvent>& receiver;

  // The next event within `limit`, or nothing (and `disconnected` set when the senders are gone).
  std::optional<core::StateEvent> next(std::chrono::milliseconds limit = 5s) {
    auto event = receiver.receive_for(limit);
    if (!event) {
      if (event.error() == quinvane::RecvError::Disconnected) disconnected = true;
      return std::nullopt;
    }
    return std::move(*event);
  }

  // Waits until every sender is gone, failing on any event meanwhile.
  bool wait_disconnected(std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!disconnected && std::chrono::steady_clock::now() < deadline) {
      if (auto event = next(std::chrono::duration_cast<std::chrono::milliseconds>(
              deadline - std::chrono::steady_clock::now()))) {
        ADD_FAILURE() << "unexpected event of variant " << event->index();
      }
    }
    return disconnected;
  }

  bool disconnected = false;
};

template <class T>
const T* as(const std::optional<core::StateEvent>& event) {
  return event ? std::get_if<T>(&*event) : nullptr;
}

}  // namespace ibkr_test
