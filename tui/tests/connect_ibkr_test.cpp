// The connect key and the disconnect key on a real IBKR attempt, against the fake TWS.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testing/fake_tws/tws_server.h"
#include "testing/support/capture_stderr.h"
#include "tui/app.h"
#include "tui/handlers.h"
#include "twslink/messages.h"

namespace tui {
namespace {

using namespace std::chrono_literals;

TEST(ConnectIbkr, DisconnectingAPendingConnectClosesItsConnectionAtOnce) {
  // A gateway that accepts, answers half its handshake and then holds the socket.
  const std::string reply = twslink::length_prefixed(twslink::encode_fields({"176", "20250131 09:30:00 GMT"}));
  fakes::Script holding;
  holding.on_prelude = {fakes::raw(reply.substr(0, reply.size() / 2))};
  fakes::TwsServer gateway(holding);
  core::Config config;
  config.broker.broker_type = core::BrokerType::Ibkr;
  config.broker.gateway_address = gateway.address();
  App app = App::make(config);
  (void)fakes::capture_stderr([&] {
    handle_main_key(app, KeyEvent::character('c'));
    ASSERT_TRUE(gateway.wait_for_prelude(0, std::chrono::minutes(1)));
    handle_main_key(app, KeyEvent::character('d'));
    EXPECT_FALSE(app.connecting);
    // Well inside the handshake's own 20 s: only the abandon can close it this soon.
    EXPECT_TRUE(gateway.wait_for_close(0, 10s));
  });
}

}  // namespace
}  // namespace tui
