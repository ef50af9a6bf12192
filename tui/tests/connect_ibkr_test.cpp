// The connect key and the disconnect key on a real IBKR attempt, against the fake TWS.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_tws/tws_frames.h"
#include "testing/fake_tws/tws_server.h"
#include "core/ibkr/connect.h"
#include "core/tests/ibkr_gateway_support.h"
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


// Positions of DU123 one every `gap`, `rows` of them, then nothing until `gate` opens, then the
// end: a list that keeps coming (the gate never opening) or goes silent (a long gap).
std::vector<fakes::Step> coming_list(int rows, std::chrono::milliseconds gap, const std::string& gate) {
  std::vector<fakes::Step> steps;
  for (int i = 0; i < rows; ++i) {
    steps.push_back(fakes::frame(fakes::tws_frames::position("DU123", 1, "AAPL", 100, 150)));
    steps.push_back(fakes::pause(gap));
  }
  steps.push_back(fakes::hold(gate));
  steps.push_back(fakes::frame(fakes::tws_frames::position_end()));
  return steps;
}

// The loop's terminal, read by the main thread alone: the script's keys one per pass, and the
// keys `during` types into a broker call's wait once the loop has looked at it `after` times.
class WaitTerminal : public Terminal {
 public:
  std::deque<KeyEvent> script;
  std::vector<KeyEvent> during;
  int after = 25;
  CellBuffer last;

  std::string screen() const {
    std::string out;
    for (const auto& row : last.rows()) out += row + "\n";
    return out;
  }
  TerminalSize size() override { return {200, 40}; }
  std::expected<void, std::string> present(CellBuffer& buffer) override {
    last = buffer;
    return {};
  }
  std::expected<std::optional<InputEvent>, std::string> wait_event(std::chrono::milliseconds timeout) override {
    if (script.empty()) {
      std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(20)));
      return std::optional<InputEvent>{};
    }
    const KeyEvent next = script.front();
    script.pop_front();
    return std::optional<InputEvent>{next};
  }
  std::optional<InputEvent> take_pending_event() override {
    if (++looks_ < after || during.empty()) return std::nullopt;
    const KeyEvent next = during.front();
    during.erase(during.begin());
    return next;
  }
  std::expected<void, std::string> restore() override { return {}; }

 private:
  int looks_ = 0;
};

class IbkrWaits : public ::testing::Test {
 protected:
  // Connects `app` to the gateway with short waits and runs passes until it is connected.
  void connect(App& app, core::ibkr::IbkrTiming timing) {
    app.connect_backend = [timing](const core::Config& config, std::stop_token abandon) {
      return core::ibkr::connect_ibkr(config, timing, abandon);
    };
    handle_main_key(app, KeyEvent::character('c'));
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!app.broker && std::chrono::steady_clock::now() < end) {
      prepare_pass(app);
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(app.broker) << app.status_message;
  }
  // Passes until the screen shows every text, for at most a minute.
  bool passes_until(App& app, WaitTerminal& term, LoopFrame& frame, const std::vector<std::string>& texts) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < end) {
      auto quit = run_pass(app, term, frame, 20ms);
      if (!quit || *quit) return false;
      if (seen_.empty() || seen_.back() != app.status_message) seen_.push_back(app.status_message);
      bool all = true;
      for (const auto& t : texts) all = all && term.screen().find(t) != std::string::npos;
      if (all) return true;
    }
    return false;
  }
  // The status lines the passes showed, in order.
  std::vector<std::string> seen_;
  static int position_ends_sent(const fakes::TwsServer& gateway, int connection) {
    int n = 0;
    for (const auto& f : gateway.log())
      if (f.connection == connection && f.direction == fakes::Direction::ToClient &&
          f.fields == fakes::tws_frames::position_end())
        ++n;
    return n;
  }
};

// The poll's list keeps coming, a row every 100 ms and no end; r, or a switch, waits behind it.
// d ends the wait and disconnects, q ends it and the run; neither waits for the list's end.
TEST_F(IbkrWaits, DOrQEndsARefreshOrSwitchBehindAListThatKeepsComing) {
  struct Case {
    const char* name;
    std::vector<KeyEvent> keys;
    KeyEvent ender;
  };
  const Case cases[] = {
      {"r, then d", {KeyEvent::character('r')}, KeyEvent::character('d')},
      {"r, then q", {KeyEvent::character('r')}, KeyEvent::character('q')},
      {"a switch, then d",
       {KeyEvent::character('a'), KeyEvent::character('j'), KeyEvent::named(KeyCode::Enter)},
       KeyEvent::character('d')},
      {"a switch, then q",
       {KeyEvent::character('a'), KeyEvent::character('j'), KeyEvent::named(KeyCode::Enter)},
       KeyEvent::character('q')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = fakes::tws_frames::login_script("DU123,DU456");
    script.answers_in_turn["61"] = {
        {fakes::frame(fakes::tws_frames::position("DU123", 1, "AAPL", 100, 150)),
         fakes::frame(fakes::tws_frames::position_end())},
        coming_list(100, 100ms, "end")};
    fakes::TwsServer gateway(script);
    core::Config config;
    config.broker.broker_type = core::BrokerType::Ibkr;
    config.broker.gateway_address = gateway.address();
    config.broker.client_id = 7;
    App app = App::make(config);
    const bool quits = c.ender.ch == U'q';
    (void)fakes::capture_stderr([&] {
      ASSERT_NO_FATAL_FAILURE(connect(app, gateway_test::short_timing()));
      ASSERT_TRUE(gateway.wait_for_request("61", 10s, 1));  // the poll's
      WaitTerminal term;
      term.script.assign(c.keys.begin(), c.keys.end());
      term.during = {c.ender};
      if (quits) {
        ASSERT_TRUE(run_app(app, term));
      } else {
        LoopFrame frame;
        // The keys, and one pass more to show what the last one did.
        for (std::size_t i = 0; i <= c.keys.size(); ++i) ASSERT_EQ(run_pass(app, term, frame, 20ms), false);
        EXPECT_FALSE(app.broker);
        EXPECT_NE(term.screen().find("Disconnected"), std::string::npos) << term.screen();
        EXPECT_NE(term.screen().find("DISCONNECTED"), std::string::npos) << term.screen();
      }
      // The key ended the wait: the list's end was never sent, nor the call's own request.
      EXPECT_TRUE(term.during.empty());
      EXPECT_EQ(position_ends_sent(gateway, 0), 1);
      EXPECT_FALSE(gateway.wait_for_request("61", 0ms, 2));
      if (quits) {
        EXPECT_EQ(app.status_message, "Disconnected");
      }
      app = App::make(config);  // joins the call the key left
      gateway.open_gate("end");
    });
  }
}

// The poll's list goes silent after one row; a switch, or r, waits behind it. The poll gives
// the list up and the connection is made again: the key's own outcome and the reason stand
// side by side, and the table a switch could not fill says it is not known.
TEST_F(IbkrWaits, ASwitchOrRefreshBehindASilentListSaysWhatItDidAndWhyTheConnectionIsMadeAgain) {
  struct Case {
    const char* name;
    std::vector<KeyEvent> keys;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"a switch",
       {KeyEvent::character('a'), KeyEvent::character('j'), KeyEvent::named(KeyCode::Enter)},
       {"Switched to DU456 — Reconnecting: RequestPositions timed out", "Positions (not known)"}},
      {"r", {KeyEvent::character('r')}, {"— Reconnecting: RequestPositions timed out", "Refresh error: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = fakes::tws_frames::login_script("DU123,DU456");
    first.answers_in_turn["61"] = {
        {fakes::frame(fakes::tws_frames::position("DU123", 1, "AAPL", 100, 150)),
         fakes::frame(fakes::tws_frames::position_end())},
        coming_list(1, 0ms, "never")};
    // The reconnect waits until the test has looked; then TWS is slow to list what it holds.
    auto later = fakes::tws_frames::login_script("DU123,DU456");
    later.on_prelude.insert(later.on_prelude.begin(), fakes::hold("reconnect"));
    later.on_message["61"] = {fakes::hold("later"),
                              fakes::frame(fakes::tws_frames::position("DU456", 2, "AAPL", 25, 190)),
                              fakes::frame(fakes::tws_frames::position_end())};
    fakes::TwsServer gateway(later);
    gateway.set_script(0, first);
    core::Config config;
    config.broker.broker_type = core::BrokerType::Ibkr;
    config.broker.gateway_address = gateway.address();
    config.broker.client_id = 7;
    config.account.id = "DU123";
    App app = App::make(config);
    (void)fakes::capture_stderr([&] {
      ASSERT_NO_FATAL_FAILURE(connect(app, gateway_test::short_timing()));
      ASSERT_TRUE(gateway.wait_for_request("61", 10s, 1));  // the poll's
      WaitTerminal term;
      term.script.assign(c.keys.begin(), c.keys.end());
      LoopFrame frame;
      EXPECT_TRUE(passes_until(app, term, frame, c.shown)) << ::testing::PrintToString(seen_);
      gateway.open_gate("reconnect");
      gateway.open_gate("later");
      gateway.open_gate("never");
      app.disconnect();
    });
  }
}

}  // namespace
}  // namespace tui
