// A fractional hotkey against our fake platform, in this process: what the
// screen says it sends and what reaches the platform.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <string>

#include "demo_platform_fixture.h"
#include "tui/draw.h"

namespace tui {
namespace {

using namespace std::chrono_literals;

using HotkeyPlatformTest = DemoPlatformTest;

// A limit buy of 0.5: the hotkey bar, the wait and the confirmation say ×0.5,
// and 0.5 is the quantity the platform is sent and streams back.
TEST_F(HotkeyPlatformTest, AHalfShareBuyNamesAndSendsHalfAShare) {
  fakes::DxTradeFake platform;
  fakes::DemoAccount demo(platform);
  app_.config.hotkeys = {{"Shift+@", "limit_buy", 0.5, {}}};
  ASSERT_TRUE(connect_and_select_tsla(platform, short_timing()));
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
