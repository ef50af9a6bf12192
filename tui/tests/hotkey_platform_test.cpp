// Keys that trade against our fake platform, in this process: what the
// screen says they send and what reaches the platform.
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

// The moments both tables have rows and neither shows one highlighted: x in
// either table sends nothing, not the first position nor the newest order.
TEST_F(HotkeyPlatformTest, XWithNothingHighlightedSendsNothing) {
  fakes::DxTradeFake platform;
  fakes::DemoAccount demo(platform);
  const auto tables_filled = [&] { return app_.broker && !app_.state.positions.empty() && !app_.order_map.empty(); };
  const auto x_in_both_tables = [&](const std::string& when) {
    for (const auto table : {FocusedTable::Positions, FocusedTable::Orders}) {
      app_.focused_table = table;
      prepare_pass(app_);
      const auto& selection = table == FocusedTable::Positions ? app_.positions_table : app_.orders_table;
      ASSERT_EQ(selection.selected, std::nullopt) << when;
      handle_main_key(app_, KeyEvent::character('x'));
      EXPECT_EQ(app_.status_message, table == FocusedTable::Positions ? "No position selected — use ↑↓ to select"
                                                                      : "No order selected — use ↑↓ to select")
          << when;
    }
  };
  ASSERT_TRUE(connect_to(platform, short_timing()));
  ASSERT_TRUE(passes_until(tables_filled, 20s));
  x_in_both_tables("at the first connect");

  // A row selected before d and c is not selected after them.
  handle_main_key(app_, KeyEvent::character('j'));
  prepare_pass(app_);
  ASSERT_TRUE(app_.selected_symbol());
  handle_main_key(app_, KeyEvent::character('d'));
  handle_main_key(app_, KeyEvent::character('c'));
  ASSERT_TRUE(passes_until(tables_filled, 20s)) << app_.status_message;
  x_in_both_tables("after d and c");

  handle_main_key(app_, KeyEvent::character('a'));
  ASSERT_EQ(app_.mode, Mode::AccountSwitch);
  (void)dispatch_input(app_, KeyEvent::named(KeyCode::Enter));
  ASSERT_EQ(app_.status_message, "Switched to DEMO1");
  // The switch emptied the order map; the day's orders come again.
  ASSERT_TRUE(passes_until(tables_filled, 20s));
  x_in_both_tables("after a switch");

  EXPECT_TRUE(platform.requests_to("/api/positions/close").empty());
  EXPECT_TRUE(platform.requests_to("/api/orders/cancel").empty());
  app_.disconnect();
}

// With the stream ended the screen could not show what a request did: the
// order form, x in either table and every hotkey send nothing and say why.
TEST_F(HotkeyPlatformTest, OnAnEndedStreamNothingThatChangesTheAccountGoesOut) {
  fakes::DxTradeFake platform;
  fakes::DemoAccount demo(platform);
  ASSERT_TRUE(connect_and_select_tsla(platform, short_timing()));
  ASSERT_TRUE(quote_price(app_.state, "TSLA", true));
  platform.push(fakes::StreamStep::close());
  ASSERT_TRUE(passes_until([&] { return app_.stream_ended; }, 20s)) << app_.status_message;
  const auto refusal = [](std::string_view what) {
    return fmt::format("Stream ended — {}; press d, then c to reconnect", what);
  };

  handle_main_key(app_, KeyEvent::character('x'));
  EXPECT_EQ(app_.status_message, refusal("Close TSLA not sent"));

  // Every hotkey of the table, the close and the close-half among them.
  const auto hotkeys = app_.hotkeys.hotkeys();
  for (const auto kind : {HotkeyAction::ClosePosition, HotkeyAction::CloseHalf})
    ASSERT_TRUE(std::ranges::any_of(hotkeys, [&](const Hotkey& h) { return h.action == kind && h.chord; }));
  for (const Hotkey& h : std::vector<Hotkey>(hotkeys.begin(), hotkeys.end())) {
    ASSERT_TRUE(h.chord);
    app_.status_message.clear();
    handle_main_key(app_, *h.chord);
    EXPECT_EQ(app_.status_message, refusal(h.action == HotkeyAction::ClosePosition ? "Close TSLA not sent"
                                                                                  : "no live quote for TSLA"))
        << static_cast<int>(h.action);
  }

  // The order form stays open with the refusal in it.
  handle_main_key(app_, KeyEvent::character('b'));
  ASSERT_EQ(app_.mode, Mode::OrderEntry);
  ASSERT_EQ(app_.order_form.symbol, "TSLA");
  ASSERT_FALSE(app_.order_form.price.empty());
  (void)dispatch_input(app_, KeyEvent::character('1'));
  (void)dispatch_input(app_, KeyEvent::named(KeyCode::Enter));
  EXPECT_EQ(app_.order_form.message, refusal("Buy TSLA not sent"));
  EXPECT_EQ(app_.mode, Mode::OrderEntry);
  (void)dispatch_input(app_, KeyEvent::named(KeyCode::Esc));

  handle_main_key(app_, KeyEvent::named(KeyCode::Tab));
  prepare_pass(app_);
  ASSERT_EQ(app_.selected_symbol(), "MSFT");
  handle_main_key(app_, KeyEvent::character('x'));
  EXPECT_EQ(app_.status_message, refusal("O-1 not cancelled"));

  EXPECT_TRUE(platform.requests_to("/api/orders/single").empty());
  EXPECT_TRUE(platform.requests_to("/api/positions/close").empty());
  EXPECT_TRUE(platform.requests_to("/api/orders/cancel").empty());
  app_.disconnect();
}

}  // namespace
}  // namespace tui
