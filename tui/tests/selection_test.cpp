// The tables' selections follow the rows the trader selected through the run
// loop's passes: re-sorted rows, new rows, rows that leave.
#include "tui/handlers.h"
#include "tui/run_loop.h"
#include "tui_fixture.h"

namespace tui {
namespace {

using fakes::CancelOrderCall;
using fakes::ClosePositionCall;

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
  // x has nothing to close either; a table never selected would close its first row.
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

}  // namespace
}  // namespace tui
