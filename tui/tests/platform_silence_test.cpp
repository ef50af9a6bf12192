// The terminal against our fake platform, in this process and on short clocks:
// what the status line says while the platform stops altogether and after it
// comes back.
#include <chrono>
#include <string>

#include "demo_platform_fixture.h"

namespace tui {
namespace {

using namespace std::chrono_literals;

class PlatformSilenceTest : public DemoPlatformTest {
 protected:
  bool says(std::string_view text) const { return app_.status_message.find(text) != std::string::npos; }
};

// An order sent to a platform that stopped gets no answer. Its warning stays
// while the platform is silent, which is said beside it; within seconds of the
// platform's return the silence is no longer said.
TEST_F(PlatformSilenceTest, TheWarningStandsWhileFrozenAndTheSilenceEndsSoonAfterTheThaw) {
  fakes::DxTradeFake platform;
  fakes::DemoAccount demo(platform);
  auto timing = short_timing();
  timing.http_request_timeout = 1s;
  timing.http_connect_timeout = 1s;
  timing.refresh_request_timeout = 500ms;
  // The first session refresh 8 s after the stream starts, the next a minute
  // later: time enough for a slow connect to be done before the platform stops.
  timing.refresh_interval = 60s;
  timing.refresh_head_start = 52s;
  ASSERT_TRUE(connect_and_select_tsla(platform, timing));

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
