// The terminal against our fake platform, in this process and on short clocks:
// what the status line says while the platform stops altogether and after it
// comes back.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "core/dxtrade/connect.h"
#include "testing/dxtrade_fake/demo_platform.h"
#include "tui/handlers.h"
#include "tui/run_loop.h"
#include "tui_fixture.h"

namespace tui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class PlatformSilenceTest : public AppTest {
 protected:
  // Runs passes until `done` holds or `limit` has gone by; says which.
  template <class Done>
  bool passes_until(Done done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      prepare_pass(app_);
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  bool says(std::string_view text) const { return app_.status_message.find(text) != std::string::npos; }
};

// An order sent to a platform that stopped gets no answer. Its warning stays
// while the platform is silent, which is said beside it; within seconds of the
// platform's return the silence is no longer said.
TEST_F(PlatformSilenceTest, TheWarningStandsWhileFrozenAndTheSilenceEndsSoonAfterTheThaw) {
  fakes::DxTradeFake platform;
  fakes::DemoAccount demo(platform);
  ASSERT_TRUE(core::save_credentials("demo", "demo"));
  app_.config.broker.base_url = platform.base_url();
  core::dxtrade::SessionTiming timing;
  timing.http_request_timeout = 1s;
  timing.http_connect_timeout = 1s;
  timing.switch_settle_sleep = 0ms;
  timing.drain_duration = 200ms;
  timing.drain_read_timeout = 100ms;
  timing.route_write_wait = 100ms;
  timing.stream_read_timeout = 200ms;
  timing.refresh_request_timeout = 500ms;
  // The first session refresh 8 s after the stream starts, the next a minute
  // later: time enough for a slow connect to be done before the platform stops.
  timing.refresh_interval = 60s;
  timing.refresh_head_start = 52s;
  app_.connect_backend = [timing](const core::Config& config, std::stop_token) {
    return core::dxtrade::connect_dxtrade(config, timing);
  };
  handle_main_key(app_, KeyEvent::character('c'));
  const auto tsla_row = [&] {
    return std::ranges::find_if(app_.state.positions, [](const auto& p) { return p.symbol == "TSLA"; });
  };
  ASSERT_TRUE(passes_until([&] { return app_.broker && tsla_row() != app_.state.positions.end(); }, 20s))
      << app_.status_message;
  const auto tsla = tsla_row();
  app_.positions_table.selected = static_cast<std::size_t>(tsla - app_.state.positions.begin());
  prepare_pass(app_);
  ASSERT_EQ(app_.active_symbol, "TSLA");

  platform.hold();
  handle_main_key(app_, KeyEvent::character('!'));
  const std::string warning = "Buy TSLA: no answer from the platform — the order may be working; check Orders";
  ASSERT_EQ(app_.status_message, warning);
  // The refresh goes unanswered too: said beside the warning, which stays.
  ASSERT_TRUE(passes_until([&] { return says("Platform does not answer: "); }, 20s)) << app_.status_message;
  EXPECT_TRUE(app_.status_message.starts_with(warning + " · Platform does not answer: ")) << app_.status_message;
  ASSERT_FALSE(passes_until([&] { return !app_.status_message.starts_with(warning); }, 2s)) << app_.status_message;

  platform.release();
  EXPECT_TRUE(passes_until([&] { return !says("Platform does not answer"); }, 8s)) << app_.status_message;
  EXPECT_TRUE(app_.status_message.starts_with(warning)) << app_.status_message;
  app_.disconnect();
}

}  // namespace
}  // namespace tui
