// What the IBKR back-end tests share: reply frames of a server at version 176
// (and older layouts where a test needs them), a client on the fake, and a
// reader of the event channel with a limit on every wait.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "channel/channel.h"
#include "core/state.h"
#include "testing/fake_tws/tws_server.h"
#include "twslink/client.h"
#include "twslink/connection/timing.h"

namespace ibkr_test {

using namespace std::chrono_literals;
using fakes::Fields;

inline std::string number(double value) { return fmt::format("{}", value); }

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

struct OpenOrderSpec {
  std::string order_id = "1";
  std::string symbol = "AAPL";
  std::string action = "BUY";
  double quantity = 100;
  std::string order_type = "LMT";
  std::string limit_price = "150.25";  // empty: none
  std::string time_in_force = "DAY";
  std::string account = "DU123";
  std::string status = "Submitted";  // the order state's status
};

// OpenOrder as a server at 176 writes it; the comments give each line's first index.
inline Fields open_order(const OpenOrderSpec& s) {
  return {"5",                                                                          // 0
          s.order_id,                                                                   // 1
          "265598", s.symbol, "STK", "", "0", "", "", "SMART", "USD", s.symbol, "NMS",  // 2
          s.action,                                                                     // 13
          number(s.quantity), s.order_type, s.limit_price, "",                          // 14
          s.time_in_force,                                                              // 18
          "", s.account,                                                                // 19
          "O", "0", "", "0",                                                            // 21
          "0", "0", "0", "0", "",                                                       // 25
          "",                                                                           // 30
          "", "", "", "",                                                               // 31
          "", "", "",                                                                   // 35
          "", "",                                                                       // 38
          "0", "", "-1",                                                                // 40
          "",                                                                           // 43
          "", "", "", "", "", "0",                                                      // 44
          "0", "0", "0", "",                                                            // 50
          "0",                                                                          // 54
          "", "", "",                                                                   // 55
          "0", "0",                                                                     // 58
          "", "0", "", "", "0", "",                                                     // 60
          "", "", "", "",                                                               // 66
          "", "0", "0",                                                                 // 70
          "0",                                                                          // 73
          "", "", "",                                                                   // 74
          "", "0",                                                                      // 77
          "", "", "0",                                                                  // 79
          "0", "",                                                                      // 82
          "0", "0",                                                                     // 84
          s.status,                                                                     // 86
          "", "", "", "", "", "",                                                       // 87
          "", "", "", "", "", "", "",                                                   // 93
          "",                                                                           // 100
          "0", "0", "0",                                                                // 101
          "", "", "", "", "", "", "", "0",                                              // 104
          "", "", "",                                                                   // 112
          "", "0", "0",                                                                 // 115
          "0", "0", "", "",                                                             // 118
          "0",                                                                          // 122
          "", "", "", "", ""};                                                          // 123
}
inline Fields open_order_end() { return {"53", "1"}; }

// OrderStatus from server version 131 (no version field).
inline Fields order_status(std::string order_id, std::string status, double filled, double remaining,
                           double average_fill_price) {
  return {"3", std::move(order_id), std::move(status), number(filled), number(remaining), number(average_fill_price),
          "0", "0", "0", "7", "", "0"};
}

// Position of message version 3.
inline Fields position(std::string account, int contract_id, std::string symbol, std::string quantity,
                       std::string average_cost) {
  return {"61",     "3",   std::move(account), std::to_string(contract_id), symbol, "STK", "", "0", "", "",
          "NASDAQ", "USD", symbol,             symbol,                      std::move(quantity),
          std::move(average_cost)};
}
inline Fields position_end() { return {"62", "1"}; }

inline Fields summary_row(std::string request_id, std::string account, std::string tag, std::string value) {
  return {"63", "1", std::move(request_id), std::move(account), std::move(tag), std::move(value), "USD"};
}
inline Fields summary_end(std::string request_id) { return {"64", "1", std::move(request_id)}; }

// Error for a request or order id (below server version 166: a version field first).
inline Fields error(std::string id, int code, std::string text) {
  return {"4", "2", std::move(id), std::to_string(code), std::move(text), ""};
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
