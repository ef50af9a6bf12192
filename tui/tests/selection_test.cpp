// The tables' selections follow the rows the trader selected through the run
// loop's passes: re-sorted rows, new rows, rows that leave.
#include <fmt/format.h>

#include <functional>

#include "tui/draw.h"
#include "tui/handlers.h"
#include "tui/run_loop.h"
#include "tui_fixture.h"

namespace tui {
namespace {

using fakes::CancelOrderCall;
using fakes::ClosePositionCall;
using fakes::PlaceOrderCall;

core::Position keyed_position(std::string symbol, std::string code) {
  auto p = make_position(std::move(symbol), 10);
  p.accountId = "A1";
  p.positionKey = core::PositionKey{.instrumentId = "I-" + code, .positionCode = std::move(code)};
  return p;
}

class SelectionTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    broker_ = connect_fake();
    app_.state.current_account = make_account("A1");
    auto [tx, rx] = quinvane::make_channel<core::StateEvent>();
    events_ = std::move(tx);
    app_.event_receiver = std::move(rx);
  }
  // The back end sends a list, and a pass takes it in.
  void orders(std::vector<core::Order> list) {
    ASSERT_TRUE(events_.send(core::events::Orders{"A1", std::move(list)}));
    prepare_pass(app_);
  }
  void positions(std::vector<core::Position> list) {
    ASSERT_TRUE(events_.send(core::events::Positions{"A1", std::move(list)}));
    prepare_pass(app_);
  }
  void press(KeyEvent key) {
    handle_main_key(app_, key);
    prepare_pass(app_);
  }
  // A key as the run loop hands it over, to whichever screen is up, then a pass.
  void key(KeyEvent k) {
    (void)dispatch_input(app_, k);
    prepare_pass(app_);
  }
  void type(std::string_view text) {
    for (unsigned char c : text) key(KeyEvent::character(c));
  }
  std::optional<std::string> selected_order() const {
    const auto& rows = app_.sorted_order_refs();
    if (!app_.orders_table.selected || *app_.orders_table.selected >= rows.size()) return std::nullopt;
    return order_key(*rows[*app_.orders_table.selected]);
  }

  std::shared_ptr<fakes::FakeBroker> broker_;
  quinvane::Sender<core::StateEvent> events_;
};

TEST_F(SelectionTest, TheOrderSelectionStaysOnItsOrderWhenRowsResortOrArrive) {
  app_.focused_table = FocusedTable::Orders;
  orders({make_order("O1", "AAPL", "2024-01-02T10:00:00Z"), make_order("O2", "MSFT", "2024-01-02T11:00:00Z"),
          make_order("O3", "TSLA", "2024-01-02T12:00:00Z")});
  press(KeyEvent::named(KeyCode::Up));  // from nothing: the last row, the oldest order
  ASSERT_EQ(selected_order(), "O1");
  EXPECT_EQ(app_.active_symbol, "AAPL");

  // A cancel moves the order to the top.
  orders({make_order("O1", "AAPL", "2024-01-02T13:00:00Z", "CANCELLED")});
  EXPECT_EQ(app_.orders_table.selected, 0u);
  EXPECT_EQ(selected_order(), "O1");
  // A new order arrives first, and another one below it.
  orders({make_order("O4", "IBM", "2024-01-02T14:00:00Z"), make_order("O0", "NVDA", "2024-01-01T09:00:00Z")});
  EXPECT_EQ(app_.orders_table.selected, 1u);
  EXPECT_EQ(selected_order(), "O1");
  EXPECT_EQ(app_.active_symbol, "AAPL");

  // x acts on the order selected, not on the one now in its old row.
  press(KeyEvent::named(KeyCode::Down));
  ASSERT_EQ(selected_order(), "O3");
  orders({make_order("O5", "AMD", "2024-01-02T15:00:00Z")});
  press(KeyEvent::character('x'));
  EXPECT_EQ(app_.status_message, "Cancelling O3");
  EXPECT_EQ(broker_->calls_of<CancelOrderCall>(), (std::vector<CancelOrderCall>{{"A1", "O3"}}));
  EXPECT_EQ(app_.active_symbol, "TSLA");
}

TEST_F(SelectionTest, ThePositionSelectionStaysOnItsPositionByItsKey) {
  // Two rows of one symbol: the key, not the symbol, tells them apart.
  positions({keyed_position("AAPL", "P1"), keyed_position("MSFT", "P2"), keyed_position("MSFT", "P3")});
  app_.positions_table.selected = 2;
  prepare_pass(app_);
  positions({keyed_position("TSLA", "P4"), keyed_position("MSFT", "P3"), keyed_position("AAPL", "P1"),
             keyed_position("MSFT", "P2")});
  EXPECT_EQ(app_.positions_table.selected, 1u);
  positions({keyed_position("MSFT", "P2"), keyed_position("AAPL", "P1"), keyed_position("MSFT", "P3")});
  EXPECT_EQ(app_.positions_table.selected, 2u);
  press(KeyEvent::character('x'));
  EXPECT_EQ(broker_->calls_of<ClosePositionCall>(), (std::vector<ClosePositionCall>{{"P3", "MSFT"}}));
  EXPECT_EQ(app_.status_message, "Closing MSFT");

  // A position of the same code under another account is another position.
  auto elsewhere = keyed_position("MSFT", "P3");
  elsewhere.accountId = "A2";
  positions({keyed_position("MSFT", "P2"), elsewhere});
  EXPECT_EQ(app_.positions_table.selected, std::nullopt);
}

TEST_F(SelectionTest, AClosedPositionLeavesNoOtherPositionActiveUntilTheTraderMoves) {
  app_.config.hotkeys = {{"Shift+X", "close_position", {}, {}}};
  positions({keyed_position("AAPL", "P1"), keyed_position("MSFT", "P2"), keyed_position("TSLA", "P3")});
  app_.positions_table.selected = 2;
  prepare_pass(app_);
  ASSERT_EQ(app_.active_symbol, "TSLA");

  // The close hotkey pressed, the position gone, the hotkey pressed again.
  press(KeyEvent::character('X'));
  EXPECT_EQ(app_.status_message, "Closing TSLA");
  positions({keyed_position("AAPL", "P1"), keyed_position("MSFT", "P2")});
  EXPECT_EQ(app_.positions_table.selected, std::nullopt);
  EXPECT_EQ(app_.active_symbol, "TSLA");
  press(KeyEvent::character('X'));
  EXPECT_EQ(app_.status_message, "No open position in TSLA");
  // x has nothing to close either.
  press(KeyEvent::character('x'));
  EXPECT_EQ(app_.status_message, "No position selected — use ↑↓ to select");
  EXPECT_EQ(broker_->calls_of<ClosePositionCall>(), (std::vector<ClosePositionCall>{{"P3", "TSLA"}}));
  // Rows that come and go meanwhile select nothing.
  positions({keyed_position("NVDA", "P5"), keyed_position("AAPL", "P1"), keyed_position("MSFT", "P2")});
  EXPECT_EQ(app_.positions_table.selected, std::nullopt);
  EXPECT_EQ(app_.active_symbol, "TSLA");

  // The trader moves the selection: that row is selected and active again.
  press(KeyEvent::named(KeyCode::Down));
  EXPECT_EQ(app_.positions_table.selected, 1u);
  EXPECT_EQ(app_.active_symbol, "AAPL");
  press(KeyEvent::character('x'));
  EXPECT_EQ(app_.status_message, "Closing AAPL");

  // Emptied, then filled again: still nothing selected, offset back at the top.
  app_.positions_table.offset = 1;
  positions({});
  EXPECT_EQ(app_.positions_table, TableSelection{});
  positions({keyed_position("MSFT", "P2")});
  EXPECT_EQ(app_.positions_table.selected, std::nullopt);
  EXPECT_EQ(app_.active_symbol, "AAPL");
}

TEST_F(SelectionTest, AnOrderSelectionWhoseOrderLeftCancelsNothingElse) {
  app_.focused_table = FocusedTable::Orders;
  orders({make_order("O1", "AAPL", "2024-01-02T10:00:00Z"), make_order("O2", "MSFT", "2024-01-02T11:00:00Z")});
  press(KeyEvent::named(KeyCode::Up));
  ASSERT_EQ(selected_order(), "O1");
  // The order map is emptied (another account), then holds other orders.
  app_.state.orders = {};
  app_.order_map.clear();
  prepare_pass(app_);
  orders({make_order("O7", "IBM", "2024-01-02T12:00:00Z")});
  EXPECT_EQ(app_.orders_table.selected, std::nullopt);
  EXPECT_EQ(app_.active_symbol, "AAPL");
  press(KeyEvent::character('x'));
  EXPECT_EQ(app_.status_message, "No order selected — use ↑↓ to select");
  EXPECT_TRUE(broker_->calls_of<CancelOrderCall>().empty());
}

// The rows of the screen drawn highlighted.
std::vector<std::string> highlighted_rows(App& app) {
  CellBuffer buf(120, 30);
  draw_ui(buf, buf.area(), app);
  std::vector<std::string> rows;
  for (std::uint16_t y = 0; y < buf.height(); ++y)
    if (buf.cell(1, y).bg == Color::Blue) rows.push_back(buf.row_text(y));
  return rows;
}

// Every key that changes the account, on a live and on an ended stream, with
// a row highlighted and with none: a request goes out only on a live stream,
// and only for the row the screen shows (the form: for the symbol typed).
// An account switch places nothing and is not among them.
TEST_F(SelectionTest, WhatChangesTheAccountGoesOutOnlyOnALiveStreamForTheRowShown) {
  struct Action {
    std::string name;
    FocusedTable table;
    std::function<void(bool selected)> keys;
    std::string sent;      // live, row highlighted
    std::string no_row;    // live, nothing highlighted; empty: as `sent`
    std::string ended;     // ended, row highlighted
  };
  const auto chord = [this](KeyEvent k) { return [this, k](bool) { key(k); }; };
  const std::string no_position = "No position selected — use ↑↓ to select";
  const std::string no_symbol = "No active symbol — navigate to a position or order first";
  const std::string no_quote = "Stream ended — no live quote for AAPL; press d, then c to reconnect";
  const Action actions[] = {
      {"order form",
       FocusedTable::Positions,
       [this](bool selected) {
         key(KeyEvent::character('b'));
         if (!selected) {
           type("AAPL");
           key(KeyEvent::named(KeyCode::Tab));
         }
         type("1");
         key(KeyEvent::named(KeyCode::Enter));
       },
       "Sent: ok", "", "Stream ended — Buy AAPL not sent; press d, then c to reconnect"},
      {"x on a position", FocusedTable::Positions, chord(KeyEvent::character('x')), "Closing AAPL", no_position,
       "Stream ended — Close AAPL not sent; press d, then c to reconnect"},
      {"x on an order", FocusedTable::Orders, chord(KeyEvent::character('x')), "Cancelling O1",
       "No order selected — use ↑↓ to select", "Stream ended — O1 not cancelled; press d, then c to reconnect"},
      {"limit_buy", FocusedTable::Positions, chord(KeyEvent::character('!', kShift)), "Buy AAPL ×1 @ 10.20 → ok",
       no_symbol, no_quote},
      {"limit_sell", FocusedTable::Positions, chord(KeyEvent::character('1', kAlt)), "Sell AAPL ×1 @ 10.05 → ok",
       no_symbol, no_quote},
      {"close_half", FocusedTable::Positions, chord(KeyEvent::character('C', kShift)),
       "Close ½ AAPL ×5 @ 10.00 → ok", no_symbol, no_quote},
      {"close_position", FocusedTable::Positions, chord(KeyEvent::character('X', kShift)), "Closing AAPL", no_symbol,
       "Stream ended — Close AAPL not sent; press d, then c to reconnect"},
  };
  // Each kind of hotkey action is walked.
  const std::vector<core::HotkeyBinding> bindings = {{"Shift+!", "limit_buy", 1.0, {}},
                                                     {"Alt+1", "limit_sell", 1.0, 0.05},
                                                     {"Shift+C", "close_half", {}, {}},
                                                     {"Shift+X", "close_position", {}, {}}};
  const HotkeyTable table(bindings);
  for (const auto& h : table.hotkeys()) ASSERT_NE(h.action, HotkeyAction::Unknown);

  for (const auto& action : actions) {
    for (const bool ended : {false, true}) {
      for (const bool selected : {true, false}) {
        const std::string label = fmt::format("{}, {}, {}", action.name, ended ? "ended" : "live",
                                              selected ? "row highlighted" : "nothing highlighted");
        // As after a connect, d and c: nothing selected until the trader moves.
        app_.disconnect();
        broker_ = connect_fake();
        broker_->place_order_script.otherwise = std::string("ok");
        app_.config.hotkeys = bindings;
        app_.state.current_account = make_account("A1");
        auto [tx, rx] = quinvane::make_channel<core::StateEvent>();
        events_ = std::move(tx);
        app_.event_receiver = std::move(rx);
        app_.state.quotes["AAPL"] = core::Quote{.bid = 10.0, .ask = 10.2, .symbol = "AAPL"};
        positions({keyed_position("AAPL", "P1"), keyed_position("MSFT", "P2")});
        orders({make_order("O1", "AAPL", "2024-01-02T10:00:00Z"), make_order("O2", "MSFT", "2024-01-01T10:00:00Z")});
        app_.focused_table = action.table;
        if (selected) {
          (action.table == FocusedTable::Positions ? app_.positions_table : app_.orders_table).selected = 0;
          prepare_pass(app_);
        }
        if (ended) {
          events_ = {};
          prepare_pass(app_);
          ASSERT_TRUE(app_.stream_ended) << label;
        }
        const auto lit = highlighted_rows(app_);
        ASSERT_EQ(lit.size(), selected ? 1u : 0u) << label;
        if (selected) {
          EXPECT_NE(lit[0].find("AAPL"), std::string::npos) << label << ": " << lit[0];
        }
        broker_->clear_calls();

        action.keys(selected);
        const bool sends = !ended && (selected || action.no_row.empty());
        const std::string& want = !selected && !action.no_row.empty() ? action.no_row
                                  : ended                              ? action.ended
                                                                       : action.sent;
        const std::string& shown = app_.mode == Mode::OrderEntry ? app_.order_form.message : app_.status_message;
        EXPECT_EQ(shown, want) << label;
        const auto placed = broker_->calls_of<PlaceOrderCall>();
        const auto cancelled = broker_->calls_of<CancelOrderCall>();
        const auto closed = broker_->calls_of<ClosePositionCall>();
        EXPECT_EQ(placed.size() + cancelled.size() + closed.size(), sends ? 1u : 0u) << label;
        // What went out is for the row shown.
        for (const auto& c : placed) EXPECT_EQ(c.symbol, "AAPL") << label;
        for (const auto& c : cancelled) EXPECT_EQ(c.order_id, "O1") << label;
        for (const auto& c : closed) EXPECT_EQ(c, (ClosePositionCall{"P1", "AAPL"})) << label;
      }
    }
  }
}

}  // namespace
}  // namespace tui
