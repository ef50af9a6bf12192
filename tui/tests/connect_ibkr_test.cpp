// The connect key and the disconnect key on a real IBKR attempt, against the fake TWS.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "testing/fake_tws/tws_frames.h"
#include "testing/fake_tws/tws_server.h"
#include "testing/support/capture_stderr.h"
#include "tui/app.h"
#include "tui/handlers.h"
#include "tui/run_loop.h"
#include "twslink/messages.h"

namespace tui {
namespace {

using namespace std::chrono_literals;

// An IBKR terminal pointed at `gateway`.
App app_for(const fakes::TwsServer& gateway) {
  core::Config config;
  config.broker.broker_type = core::BrokerType::Ibkr;
  config.broker.gateway_address = gateway.address();
  return App::make(config);
}

TEST(ConnectIbkr, DisconnectingAPendingConnectClosesItsConnectionAtOnce) {
  // A gateway that accepts, answers half its handshake and then holds the socket.
  const std::string reply = twslink::length_prefixed(twslink::encode_fields({"176", "20250131 09:30:00 GMT"}));
  fakes::Script holding;
  holding.on_prelude = {fakes::raw(reply.substr(0, reply.size() / 2))};
  fakes::TwsServer gateway(holding);
  App app = app_for(gateway);
  (void)fakes::capture_stderr([&] {
    handle_main_key(app, KeyEvent::character('c'));
    ASSERT_TRUE(gateway.wait_for_prelude(0, std::chrono::minutes(1)));
    handle_main_key(app, KeyEvent::character('d'));
    EXPECT_FALSE(app.connecting);
    // Well inside the handshake's own 20 s: only the abandon can close it this soon.
    EXPECT_TRUE(gateway.wait_for_close(0, 10s));
  });
}

TEST(ConnectIbkr, AGatewayLostDuringTheConnectFailsItAtOnceSayingSo) {
  // It dies as it is asked for the positions; a reconnect would find it back, whole.
  auto dying = fakes::tws_frames::login_script("DU123");
  dying.on_message["61"] = {fakes::close()};
  fakes::TwsServer gateway(fakes::tws_frames::login_script("DU123"));
  gateway.set_script(0, dying);
  App app = app_for(gateway);
  (void)fakes::capture_stderr([&] {
    handle_main_key(app, KeyEvent::character('c'));
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (app.connecting && std::chrono::steady_clock::now() < end) {
      prepare_pass(app);
      std::this_thread::sleep_for(5ms);
    }
  });
  ASSERT_FALSE(app.connecting);
  EXPECT_EQ(app.status_message,
            "Connection failed: config error: Failed to fetch positions: the connection to TWS was lost during the "
            "connect");
  EXPECT_FALSE(app.broker);
  EXPECT_EQ(gateway.connection_count(), 1);
}

}  // namespace
}  // namespace tui
