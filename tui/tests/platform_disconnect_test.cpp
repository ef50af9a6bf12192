// The terminal against our fake platform, in this process and on short clocks:
// a disconnect while the platform holds the stream's own request, and a
// connect whose first list cannot be read.
#include <chrono>
#include <string>

#include "demo_platform_fixture.h"

namespace tui {
namespace {

using namespace std::chrono_literals;
using fakes::StreamStep;

class PlatformDisconnectTest : public DemoPlatformTest {};

// The stream's session refresh is a request of the connection like any other:
// held by the platform, it holds no disconnect for its 30 s time-out.
TEST_F(PlatformDisconnectTest, ADisconnectEndsWithinSecondsWhileThePlatformHoldsTheStreamsSessionRefresh) {
  fakes::DxTradeFake platform;
  fakes::DemoAccount demo(platform);
  auto timing = short_timing();
  // The first refresh about 3 s after the stream starts: after the connect's own requests.
  timing.refresh_interval = 60s;
  timing.refresh_head_start = 57s;
  timing.refresh_request_timeout = 30s;
  platform.hold_session_refresh();
  ASSERT_TRUE(connect_to(platform, timing));
  ASSERT_TRUE(passes_until([&] { return platform.held_requests() == 1; }, 20s)) << app_.status_message;

  const auto began = std::chrono::steady_clock::now();
  handle_main_key(app_, KeyEvent::character('d'));
  const auto took = std::chrono::steady_clock::now() - began;
  platform.release();
  EXPECT_LT(took, 5s) << std::chrono::duration<double>(took).count() << " s";
  EXPECT_EQ(app_.broker, nullptr);
  EXPECT_EQ(app_.status_message, "Disconnected");
}

// An order of the connect's first list that cannot be read drops its list; the
// screen must not read as a whole "Orders (0)" with nothing said.
TEST_F(PlatformDisconnectTest, AConnectWhoseFirstListHoldsAnUnreadableOrderSaysSo) {
  fakes::DxTradeFake platform;
  fakes::DemoAccount demo(platform);
  open_debug_log((dir_ / "debug.log").string());
  const std::string account = R"({"id":"DEMO1","accountCode":"DEMO1","paperMoney":true})";
  platform.on_stream({StreamStep::text(
      std::string("0f8fad5b-d9cb-469f-a165-70867728950e|") + R"({"type":"ACCOUNTS","body":{"currentAccount":)" +
      account + R"(,"availableAccounts":[)" + account + "]}}|" +
      R"({"type":"ORDERS","accountId":"DEMO1","body":[{"orderId":"o1","version":1},{"orderId":"o2","version":"two"}]})")});
  ASSERT_TRUE(connect_to(platform, short_timing()));

  const std::string said = "Stream message dropped: ORDERS of 2 records: a record could not be read";
  EXPECT_TRUE(passes_until([&] { return app_.status_message.find(said) != std::string::npos; }, 10s))
      << app_.status_message;
  EXPECT_NE(read_file(dir_ / "debug.log").find(said + "\n"), std::string::npos) << read_file(dir_ / "debug.log");
  app_.disconnect();
}

}  // namespace
}  // namespace tui
