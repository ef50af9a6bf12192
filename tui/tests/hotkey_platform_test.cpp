// A fractional hotkey against our fake platform, in this process: what the
// screen says it sends and what reaches the platform.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "core/dxtrade/connect.h"
#include "testing/dxtrade_fake/demo_platform.h"
#include "tui/draw.h"
#include "tui/handlers.h"
#include "tui/run_loop.h"
#include "tui_fixture.h"

namespace tui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class HotkeyPlatformTest : public AppTest {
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
};

// A limit buy of 0.5: the hotkey bar, the wait and the confirmation say ×0.5,
// and 0.5 is the quantity the platform is sent and streams back.
TEST_F(HotkeyPlatformTest, AHalfShareBuyNamesAndSendsHalfAShare) {
  fakes::DxTradeFake platform;
  fakes::DemoAccount demo(platform);
  ASSERT_TRUE(core::save_credentials("demo", "demo"));
  app_.config.broker.base_url = platform.base_url();
  app_.config.hotkeys = {{"Shift+@", "limit_buy", 0.5, {}}};
  core::dxtrade::SessionTiming timing;
  timing.switch_settle_sleep = 0ms;
  timing.drain_duration = 200ms;
  timing.drain_read_timeout = 100ms;
  timing.route_write_wait = 100ms;
  timing.stream_read_timeout = 200ms;
  app_.connect_backend = [timing](const core::Config& config, std::stop_token) {
    return core::dxtrade::connect_dxtrade(config, timing);
  };
  handle_main_key(app_, KeyEvent::character('c'));
  const auto tsla_row = [&] {
    return std::ranges::find_if(app_.state.positions, [](const auto& p) { return p.symbol == "TSLA"; });
  };
  ASSERT_TRUE(passes_until([&] { return app_.broker && tsla_row() != app_.state.positions.end(); }, 20s))
      << app_.status_message;
  app_.positions_table.selected = static_cast<std::size_t>(tsla_row() - app_.state.positions.begin());
  prepare_pass(app_);
  ASSERT_EQ(app_.active_symbol, "TSLA");
  const auto ask = quote_price(app_.state, "TSLA", true);
  ASSERT_TRUE(ask);
  const std::string price = fmt::format("{:.2f}", *ask);

  CellBuffer buf(200, 50);
  draw_ui(buf, buf.area(), app_);
  EXPECT_NE(buf.row_text(5).find("S-@:buy×0.5 "), std::string::npos) << buf.row_text(5);

  std::string waiting;
  app_.broker_wait_hook = [&](const BrokerWait& w) { waiting = w.shown; };
  handle_main_key(app_, KeyEvent::character('@', kShift));
  EXPECT_EQ(waiting, "Sending Buy TSLA ×0.5 @ " + price + "…");
  EXPECT_TRUE(app_.status_message.starts_with("Buy TSLA ×0.5 @ " + price + " → ")) << app_.status_message;

  const auto sent = platform.requests_to("/api/orders/single");
  ASSERT_EQ(sent.size(), 1u);
  const auto body = nlohmann::json::parse(sent[0].body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << sent[0].body;
  EXPECT_EQ(body.value("quantity", 0.0), 0.5) << sent[0].body;
  EXPECT_EQ(body.value("orderSide", ""), "BUY") << sent[0].body;
  // The platform's own record of it comes back on the stream with the half share.
  EXPECT_TRUE(passes_until(
      [&] {
        return std::ranges::any_of(app_.state.orders, [](const core::Order& o) {
          return o.instrument == "TSLA" && o.side == "BUY" && o.quantity == 0.5;
        });
      },
      10s));
  app_.disconnect();
}

}  // namespace
}  // namespace tui
