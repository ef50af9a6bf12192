/*
 * Checks that pressing c hands the connect to a background thread. Each test swaps in its own
 * app_.connect_backend, presses the key through handle_main_key, then calls prepare_pass until
 * app_.connecting clears. It then checks the broker, the status message and the config the back
 * end received. Cases cover a back end that throws, a result whose receiver is already closed, and
 * the real IBKR and DXtrade back ends pointed at a loopback port.
 */
#include <chrono>
#include <stdexcept>
#include <thread>

#include "tui/handlers.h"
#include "tui/run_loop.h"
#include "tui_fixture.h"

namespace tui {
namespace {

using namespace std::chrono_literals;

class ConnectTest : public AppTest {
 protected:
  // Runs passes until the attempt has ended.
  void wait_for_result() {
    // The 20 second deadline bounds the wait, so a connect that never ends fails the ASSERT below
    // instead of hanging the test run.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (app_.connecting && std::chrono::steady_clock::now() < end) {
      prepare_pass(app_);
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(app_.connecting);
  }
};

TEST_F(ConnectTest, TheConnectKeyRunsTheConnectOnItsOwnThreadWithACopyOfTheConfig) {
  auto broker = std::make_shared<fakes::FakeBroker>("dxtrade");
  std::thread::id connect_thread_id;
  std::string seen_url;
  quinvane::Sender<core::StateEvent> events;  // a live stream
  // The lambda records the thread it runs on and the URL it was given. events is captured by
  // reference so the sender outlives the call and the stream it starts stays live.
  app_.connect_backend = [&](const core::Config& config, std::stop_token) -> ConnectionResult {
    connect_thread_id = std::this_thread::get_id();
    seen_url = config.broker.base_url;
    core::StartStream start([&events]() -> core::StartStream::Result {
      auto [tx, rx] = quinvane::make_channel<core::StateEvent>();
      events = std::move(tx);
      return core::StreamStart{std::move(rx), core::ThreadHandle{}};
    });
    return core::BrokerConnection{core::BrokerState{}, broker, std::move(start)};
  };
  handle_main_key(app_, KeyEvent::character('c'));
  // Changing the config after the key press shows the thread works on a copy: the URL it recorded
  // is still the one set before this change.
  app_.config.broker.base_url = "changed after the key";
  wait_for_result();
  EXPECT_NE(connect_thread_id, std::this_thread::get_id());
  EXPECT_EQ(seen_url, "https://demo.example");
  EXPECT_EQ(app_.broker, broker);
  EXPECT_EQ(app_.status_message, "Connected to dxtrade");
}

TEST_F(ConnectTest, AConnectThatThrowsEndsTheThreadWithoutAResult) {
  app_.connect_backend = [](const core::Config&, std::stop_token) -> ConnectionResult {
    // Nothing is returned, so the test expects the status message to be the one for a dead
    // connection thread.
    throw std::runtime_error("boom");
  };
  handle_main_key(app_, KeyEvent::character('c'));
  wait_for_result();
  EXPECT_EQ(app_.status_message, "Connection thread died");
}

TEST_F(ConnectTest, AResultNobodyTakesIsDropped) {
  auto broker = std::make_shared<fakes::FakeBroker>("dxtrade");
  auto [tx, rx] = quinvane::make_channel<ConnectionResult>();
  // The receiver is closed before anything is sent, so no one takes the result.
  rx.close();
  connect_thread(app_.config, std::move(tx), [&](const core::Config&, std::stop_token) -> ConnectionResult {
    return core::BrokerConnection{core::BrokerState{}, broker, core::StartStream{}};
  });
  // connect_thread is called directly on this thread, so when it returns only the test's own
  // pointer should still hold the broker.
  EXPECT_EQ(broker.use_count(), 1);
}

TEST_F(ConnectTest, TheBrokerTypeChoosesTheBackEnd) {
  // IBKR really connects too: to a refused port it fails with the gateway's address.
  app_.config.broker.broker_type = core::BrokerType::Ibkr;
  // Port 1 on loopback is expected to refuse, and the failure message must name this address.
  app_.config.broker.gateway_address = "127.0.0.1:1";
  handle_main_key(app_, KeyEvent::character('c'));
  wait_for_result();
  EXPECT_TRUE(app_.status_message.starts_with("Connection failed: config error: Failed to connect to TWS/Gateway at "
                                              "127.0.0.1:1 (client_id="))
      << app_.status_message;
  // A failed attempt leaves app_.broker empty.
  EXPECT_FALSE(app_.broker);

  // DXtrade really connects: to a port where nothing listens it fails.
  app_.config.broker.broker_type = core::BrokerType::Dxtrade;
  app_.config.broker.base_url = "http://127.0.0.1:1";
  handle_main_key(app_, KeyEvent::character('c'));
  wait_for_result();
  EXPECT_TRUE(app_.status_message.starts_with("Connection failed: ")) << app_.status_message;
  EXPECT_FALSE(app_.broker);
}

}  // namespace
}  // namespace tui
