// What the IBKR connect and operation tests share: a configuration for the fake, short clocks, and small readers
// of what the fake saw.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/ibkr/connect.h"
#include "testing/fake_tws/tws_server.h"

namespace gateway_test {

using namespace std::chrono_literals;

inline core::Config config_for(const std::string& address, std::optional<std::string> account = std::nullopt,
                               bool allow_live = false) {
  core::Config config;
  config.broker.broker_type = core::BrokerType::Ibkr;
  config.broker.gateway_address = address;
  config.broker.client_id = 7;
  config.account.id = std::move(account);
  config.account.allow_live = allow_live;
  return config;
}

// Reconnects come within milliseconds; every main-thread wait is one second; the
// position poller polls every 200 ms.
inline core::ibkr::IbkrTiming short_timing() {
  core::ibkr::IbkrTiming t;
  t.client.read_timeout = 50ms;
  t.client.handshake_timeout = 2s;
  t.client.connect_timeout = 1s;
  t.client.cleanup_timeout = 50ms;
  t.client.backoff_unit = 10ms;
  t.client.backoff_cap = 20ms;
  t.cancel_wait = 1s;
  t.reply_wait = 1s;
  t.poll_flag_step = 20ms;
  return t;
}

// Field 0 of every frame the client sent on a connection.
inline std::vector<std::string> message_ids(const fakes::TwsServer& server, int connection = 0) {
  std::vector<std::string> ids;
  for (const auto& f : server.received(connection)) ids.push_back(f.empty() ? "" : f[0]);
  return ids;
}

}  // namespace gateway_test
