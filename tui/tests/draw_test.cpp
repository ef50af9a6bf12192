/*
 * Checks draw_ui by drawing an App into an in-memory CellBuffer and comparing cell symbols,
 * foreground and background colours and bold flags with expected screens. DrawTest adds helpers
 * that locate text in a row by cell column and return the cell where it starts. Each test sets App
 * state directly (connect_fake, positions, order_map, metrics, mode), sometimes after key presses
 * through handle_main_key or a prepare_pass, and draws at chosen sizes. Drawing also moves table
 * scroll offsets, which the tests read back afterwards. The cases cover the start screen, the
 * connected layout, header badges, clipping at tiny sizes, keeping selected rows visible, cutting
 * text with "…" and the hotkey label helpers.
 */
#include "tui/draw.h"

#include <fmt/format.h>

#include <cmath>
#include <functional>

#include "tui/handlers.h"
#include "tui/run_loop.h"
#include "tui_fixture.h"

namespace tui {
namespace {

class DrawTest : public AppTest {
 protected:
  // The default 200x50 size is the one whose row numbers most tests hard-code, from row 0 for the
  // header to row 49 for the status line.
  CellBuffer draw(std::uint16_t w = 200, std::uint16_t h = 50) {
    CellBuffer buf(w, h);
    draw_ui(buf, buf.area(), app_);
    return buf;
  }
  // The first column at which `needle` starts in row `y`, counted in cells.
  static std::optional<std::uint16_t> find_in_row(const CellBuffer& buf, std::uint16_t y, const std::string& needle) {
    for (std::uint16_t x = 0; x < buf.width(); ++x) {
      std::string s;
      // Cell symbols can be several bytes each, such as "┌" or "日". Cells are appended until the
      // string has at least as many bytes as the needle, and then it is compared.
      for (std::uint16_t k = x; k < buf.width() && s.size() < needle.size(); ++k) s += buf.cell(k, y).symbol;
      if (s.starts_with(needle)) return x;
    }
    return std::nullopt;
  }
  // If the needle is missing, the test records a failure and reads column 0 instead of stopping.
  // offset picks a later cell of the found text.
  static const Cell& at(const CellBuffer& buf, std::uint16_t y, const std::string& needle, std::uint16_t offset = 0) {
    auto x = find_in_row(buf, y, needle);
    EXPECT_TRUE(x) << needle << " not in row " << y << ": " << buf.row_text(y);
    return buf.cell(static_cast<std::uint16_t>(x.value_or(0) + offset), y);
  }
  // Joins every row with newlines. It is used only as failure output so a broken layout can be
  // read.
  static std::string screen(const CellBuffer& buf) {
    std::string out;
    for (const auto& row : buf.rows()) out += row + "\n";
    return out;
  }
  // Only trailing blanks are cut, so leading borders and indents stay part of each comparison.
  static std::string trimmed_row(const CellBuffer& buf, std::uint16_t y) {
    auto s = buf.row_text(y);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
};

TEST_F(DrawTest, DisconnectedStartScreen) {
  const auto buf = draw();
  EXPECT_EQ(trimmed_row(buf, 0), " dxTrade   press c to connect   DISCONNECTED");
  EXPECT_EQ(at(buf, 0, "dxTrade"), (Cell{"d", Color::Black, Color::Cyan, true}));
  EXPECT_EQ(at(buf, 0, "press"), (Cell{"p", Color::White, Color::Reset, false}));
  EXPECT_EQ(at(buf, 0, "DISCONNECTED"), (Cell{"D", Color::White, Color::Red, true}));
  EXPECT_TRUE(trimmed_row(buf, 1).starts_with("┌──"));
  EXPECT_EQ(buf.cell(0, 1).fg, Color::Gray);
  EXPECT_TRUE(trimmed_row(buf, 2).starts_with("│  Equity --     BP --     Open P&L --"));
  EXPECT_TRUE(trimmed_row(buf, 3).starts_with("│  Day RPL --     Margin --"));
  // Absent figures: white bold where no sign colour applies, dark gray bold otherwise.
  EXPECT_EQ(at(buf, 2, "--"), (Cell{"-", Color::White, Color::Reset, true}));
  // "P&L " is four cells, so x + 4 is the first dash of Open P&L's absent value. Unlike Equity's
  // dashes, it is dark gray.
  EXPECT_EQ(buf.cell(static_cast<std::uint16_t>(*find_in_row(buf, 2, "P&L --") + 4), 2),
            (Cell{"-", Color::DarkGray, Color::Reset, true}));
  EXPECT_EQ(at(buf, 3, "--"), (Cell{"-", Color::DarkGray, Color::Reset, true}));
  EXPECT_EQ(trimmed_row(buf, 5), "  navigate to a position or order — that symbol becomes active for hotkeys");
  EXPECT_EQ(at(buf, 5, "navigate").fg, Color::DarkGray);
  EXPECT_TRUE(trimmed_row(buf, 6).starts_with("┌ Positions (0) — Tab:switch ──"));
  EXPECT_EQ(buf.cell(0, 6).fg, Color::Cyan);
  EXPECT_EQ(at(buf, 7, "Symbol"), (Cell{"S", Color::Yellow, Color::Reset, true}));
  // Positions take 40 % of the 43 table rows, orders the rest.
  EXPECT_TRUE(trimmed_row(buf, 23).starts_with("┌ Orders (0) ──"));
  EXPECT_EQ(buf.cell(0, 23).fg, Color::Gray);
  EXPECT_TRUE(trimmed_row(buf, 24).starts_with("│Symbol"));
  EXPECT_TRUE(find_in_row(buf, 24, "P&L"));
  EXPECT_TRUE(trimmed_row(buf, 48).starts_with("└──"));
  EXPECT_TRUE(trimmed_row(buf, 49).starts_with(" c:connect  Esc:config  q:quit"));
  EXPECT_TRUE(trimmed_row(buf, 49).ends_with("v0.9.312 (3bc1be8c)"));
  // The version stops one cell short of the right edge, leaving column 199 blank.
  EXPECT_EQ(buf.cell(199, 49).symbol, " ");
  EXPECT_EQ(at(buf, 49, "v0.9").fg, Color::DarkGray);
}

TEST_F(DrawTest, ConnectedWithPositionsFiguresAndQuote) {
  connect_fake();
  // Two accounts make the header add the count and the a:switch hint after the current account's
  // name.
  app_.state.accounts = {make_account("A1", true, "PAPER-1"), make_account("A2", false)};
  app_.state.current_account = app_.state.accounts[0];
  app_.state.metrics = core::AccountMetrics{.openPl = -12.5, .equity = 25000, .initialMargin = 1000.126,
                                            .stockBuyingPower = 50000.5, .dayClosedPl = 3};
  // no_symbol has quantity 0 and a position code, so it is flat and labelled by that code.
  auto no_symbol = make_position("", 0);
  no_symbol.symbol.reset();
  no_symbol.positionKey = core::PositionKey{.positionCode = "PC-9"};
  // nothing has neither a symbol nor a cost, so its row shows "?" and "--".
  auto nothing = make_position("", 2);
  nothing.symbol.reset();
  nothing.cost.reset();
  app_.state.positions = {make_position("AAPL", 100), make_position("TSLA", -5), no_symbol, nothing};
  // The selection (TSLA, row 9) and the active symbol (AAPL, cyan in row 8) are set apart here to
  // show they are drawn independently.
  app_.positions_table.selected = 1;
  app_.active_symbol = "AAPL";
  app_.state.quotes["AAPL"] = core::Quote{.bid = 189.1, .last = 189.15, .symbol = "AAPL"};
  // These hotkeys fill the right half of row 5. Shift+! has no quantity and is labelled ×1, and
  // each key name is shortened as in HotkeyLabels.
  app_.config.hotkeys = {{"Ctrl+Shift+x", "limit_sell", 2.9, {}}, {"Shift+!", "limit_buy", {}, {}},
                         {"Alt+1", "flatten", {}, {}}, {"Shift+C", "close_half", {}, {}}};
  app_.status_message = "Connected to dxtrade";
  const auto buf = draw();

  EXPECT_EQ(trimmed_row(buf, 0), " dxtrade   PAPER-1  PAPER  (2 accounts — a:switch)   CONNECTED");
  EXPECT_EQ(at(buf, 0, "CONNECTED"), (Cell{"C", Color::Black, Color::Green, true}));
  EXPECT_TRUE(trimmed_row(buf, 2).starts_with("│  Equity 25000.00     BP 50000.50     Open P&L -12.50"));
  EXPECT_EQ(at(buf, 2, "-12.50"), (Cell{"-", Color::Red, Color::Reset, true}));
  EXPECT_EQ(at(buf, 2, "25000.00"), (Cell{"2", Color::White, Color::Reset, true}));
  // Margin 1000.126 shows as 1000.13 at two decimals.
  EXPECT_TRUE(trimmed_row(buf, 3).starts_with("│  Day RPL 3.00     Margin 1000.13")) << trimmed_row(buf, 3);
  EXPECT_EQ(at(buf, 3, "3.00").fg, Color::Green);

  EXPECT_EQ(trimmed_row(buf, 5),
            "  AAPL  Bid 189.10  Last 189.15  │  C-S-x:sell×2.9  S-!:buy×1  M-1:flatten  S-C:½close");
  EXPECT_EQ(at(buf, 5, "AAPL"), (Cell{"A", Color::White, Color::Reset, true}));
  // The bid is green and bold, while the last price on the same line is plain white.
  EXPECT_EQ(at(buf, 5, "189.10"), (Cell{"1", Color::Green, Color::Reset, true}));
  EXPECT_EQ(at(buf, 5, "189.15"), (Cell{"1", Color::White, Color::Reset, false}));
  EXPECT_EQ(at(buf, 5, "Bid").fg, Color::DarkGray);
  EXPECT_EQ(at(buf, 5, "C-S-x").fg, Color::Cyan);

  EXPECT_TRUE(trimmed_row(buf, 6).starts_with("┌ Positions (4) — Tab:switch ──"));
  const auto row_aapl = trimmed_row(buf, 8);
  EXPECT_TRUE(row_aapl.starts_with("│AAPL")) << row_aapl;
  EXPECT_TRUE(row_aapl.find("100.0") != std::string::npos);
  EXPECT_TRUE(row_aapl.find("100.00") != std::string::npos);
  EXPECT_TRUE(row_aapl.find("99.50") != std::string::npos);
  EXPECT_NE(row_aapl.find("x:close "), std::string::npos);
  // The active symbol's row keeps white on the default background, while only its symbol cell
  // turns cyan.
  EXPECT_EQ(at(buf, 8, "AAPL").fg, Color::Cyan);  // the active symbol
  EXPECT_EQ(at(buf, 8, "100.0").fg, Color::Green);
  EXPECT_EQ(at(buf, 8, "x:close").fg, Color::Gray);
  // The selected row: white on blue, bold, over its cells' own colours.
  EXPECT_EQ(at(buf, 9, "TSLA"), (Cell{"T", Color::White, Color::Blue, true}));
  EXPECT_EQ(at(buf, 9, "-5.0"), (Cell{"-", Color::White, Color::Blue, true}));
  EXPECT_NE(trimmed_row(buf, 9).find("x:close "), std::string::npos);
  // A flat position gets no close hint; no symbol shows the position code, neither shows "?".
  EXPECT_TRUE(trimmed_row(buf, 10).starts_with("│PC-9"));
  // Row 10 is no_symbol: a flat position, so it has no x:close hint.
  EXPECT_EQ(trimmed_row(buf, 10).find("x:close"), std::string::npos);
  EXPECT_TRUE(trimmed_row(buf, 11).starts_with("│?"));
  EXPECT_NE(trimmed_row(buf, 11).find("--"), std::string::npos);

  EXPECT_TRUE(trimmed_row(buf, 49).starts_with(" Connected to dxtrade   ↑↓/jk:select  Tab:focus  b:buy"));
  // The status message is drawn white on dark gray, not bold, at the left of the bottom line.
  EXPECT_EQ(at(buf, 49, "Connected"), (Cell{"C", Color::White, Color::DarkGray, false}));
  EXPECT_EQ(at(buf, 49, "↑↓").fg, Color::Gray);
}

TEST_F(DrawTest, HeaderWhileConnectingAndLiveAccount) {
  app_.connecting = true;
  app_.config.broker.broker_type = core::BrokerType::Ibkr;
  auto buf = draw();
  // Only the broker type is set here, and the header already names IBKR while connecting.
  EXPECT_EQ(trimmed_row(buf, 0), " IBKR   press c to connect   CONNECTING…");
  EXPECT_EQ(at(buf, 0, "CONNECTING"), (Cell{"C", Color::Black, Color::Yellow, true}));
  EXPECT_TRUE(trimmed_row(buf, 49).starts_with(" connecting…  q:quit"));

  app_.connecting = false;
  connect_fake();
  app_.state.accounts = {make_account("LIVE1", std::nullopt)};
  app_.state.current_account = app_.state.accounts[0];
  app_.active_symbol = "MSFT";
  app_.config.hotkeys.clear();
  buf = draw();
  EXPECT_EQ(trimmed_row(buf, 0), " dxtrade   LIVE1  LIVE   CONNECTED");
  EXPECT_EQ(trimmed_row(buf, 5), "  MSFT  no quote");

  app_.state.reconnecting = true;
  buf = draw();
  EXPECT_EQ(trimmed_row(buf, 0), " dxtrade   LIVE1  LIVE   RECONNECTING");
  EXPECT_EQ(at(buf, 0, "RECONNECTING"), (Cell{"R", Color::White, Color::Red, true}));
  // The blank before RECONNECTING also carries the red badge, so the badge is padded by one cell
  // on its left.
  EXPECT_EQ(at(buf, 0, " RECONNECTING"), (Cell{" ", Color::White, Color::Red, true}));

  // A stream that has ended will not come back, reconnecting or not.
  app_.stream_ended = true;
  buf = draw();
  // stream_ended is shown even though reconnecting is still true here.
  EXPECT_EQ(trimmed_row(buf, 0), " dxtrade   LIVE1  LIVE   STREAM ENDED");
  EXPECT_EQ(at(buf, 0, "STREAM ENDED"), (Cell{"S", Color::White, Color::Red, true}));

  app_.stream_ended = false;
  app_.state.reconnecting = false;
  buf = draw();
  EXPECT_EQ(trimmed_row(buf, 0), " dxtrade   LIVE1  LIVE   CONNECTED");
}

TEST_F(DrawTest, NarrowAndTinyTerminalsClipWithoutCrashing) {
  connect_fake();
  app_.state.positions = {make_position("AAPL", 100)};
  app_.positions_table.selected = 0;
  for (int i = 0; i < 30; ++i) app_.order_map.insert_or_assign(std::to_string(i), make_order(std::to_string(i), "AAPL", "t"));
  app_.orders_table.selected = 29;
  // The 300-character status message also holds wide characters and an escape sequence. Every mode
  // and size must draw it with no ESC byte in any row.
  app_.status_message = std::string(300, 'x') + "日本\x1b[2J";
  for (auto mode : {Mode::Main, Mode::OrderEntry, Mode::AccountSwitch, Mode::Configuration}) {
    app_.mode = mode;
    // The sizes include zero, a single cell, and very wide-and-flat or tall-and-thin windows.
    for (auto [w, h] : {std::pair{40, 12}, {20, 8}, {3, 3}, {1, 1}, {0, 0}, {200, 2}, {2, 200}}) {
      CellBuffer buf(static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h));
      draw_ui(buf, buf.area(), app_);
      for (const auto& row : buf.rows()) EXPECT_EQ(row.find('\x1b'), std::string::npos);
    }
  }
  app_.mode = Mode::Main;
  const auto buf = draw(40, 12);
  EXPECT_EQ(trimmed_row(buf, 0), " dxtrade    CONNECTED");
  // At 40 columns the status line is a leading blank, 38 x's and a final "…" filling column 39.
  // The version has no room left.
  EXPECT_EQ(buf.row_text(11), " " + std::string(38, 'x') + "…");  // the status cut at the edge, no version
}

// A table with no room under its header shows the selected row in its place.
TEST_F(DrawTest, TheSelectedRowIsOnScreenInAShortWindow) {
  connect_fake();
  app_.state.positions = {make_position("AAPL", 100), make_position("TSLA", -5)};
  app_.positions_table.selected = 1;
  // At 15 rows the positions block is rows 6 to 8, with a single inner line at row 7 that would
  // otherwise hold the column header.
  const auto buf = draw(60, 15);
  EXPECT_TRUE(trimmed_row(buf, 6).starts_with("┌ Positions (2) — Tab:switch ─")) << trimmed_row(buf, 6);
  EXPECT_TRUE(trimmed_row(buf, 7).starts_with("│TSLA")) << trimmed_row(buf, 7);
  EXPECT_EQ(at(buf, 7, "TSLA"), (Cell{"T", Color::White, Color::Blue, true}));
  EXPECT_TRUE(trimmed_row(buf, 8).starts_with("└─")) << trimmed_row(buf, 8);
  // Nothing selected: the header, as with room to spare.
  app_.positions_table.selected.reset();
  // draw is called a second time only to print the row on failure.
  EXPECT_TRUE(trimmed_row(draw(60, 15), 7).starts_with("│Symbol")) << trimmed_row(draw(60, 15), 7);
}

// Each j at 60x15 with more rows than fit: the highlighted row is on the
// screen, in the focused table's block, and its numbers are whole.
TEST_F(DrawTest, EachStepDownAtSixtyByFifteenShowsTheHighlightedRowWhole) {
  connect_fake();
  const std::vector<std::pair<const char*, double>> held{
      {"AAPL", 50.0}, {"MSFT", 405.5}, {"TSLA", -12.0}, {"NVDA", 1250.0}, {"AMD", 7.0}, {"INTC", -3000.5}};
  for (const auto& [symbol, qty] : held) app_.state.positions.push_back(make_position(symbol, qty));
  for (int i = 0; i < 8; ++i) {
    auto o = make_order(fmt::format("O{}", i), fmt::format("S{}", i), fmt::format("2026-01-05T14:{:02}:00Z", 50 - i),
                        i % 2 == 0 ? "WORKING" : "FILLED");
    o.quantity = 100.0 + i;
    o.limitPrice = 405.25 + i;
    app_.order_map.insert_or_assign(fmt::format("O{}", i), o);
  }
  app_.positions_table.selected = 0;
  app_.orders_table.selected = 0;
  prepare_pass(app_);
  // The highlighted row of the screen: its text, and that it is the only one.
  const auto highlighted = [](const CellBuffer& buf) {
    std::vector<std::string> rows;
    for (std::uint16_t y = 0; y < buf.height(); ++y)
      if (buf.cell(1, y).bg == Color::Blue) rows.push_back(buf.row_text(y));
    return rows;
  };
  const auto expect_whole = [](const std::string& row, const std::string& number) {
    const auto at = row.find(number);
    ASSERT_NE(at, std::string::npos) << number << " not whole in: " << row;
    // Whole: no digit, point or "…" straight after it.
    if (at + number.size() < row.size()) {
      EXPECT_EQ(row[at + number.size()], ' ') << row;
    }
  };
  for (std::size_t i = 0; i < held.size(); ++i) {
    SCOPED_TRACE(fmt::format("position {}", i));
    if (i > 0) handle_main_key(app_, KeyEvent::character('j'));
    ASSERT_EQ(app_.positions_table.selected, i);
    const auto buf = draw(60, 15);
    const auto rows = highlighted(buf);
    // Each table keeps its own selected row highlighted whether it has focus or not, so exactly
    // two rows are blue.
    ASSERT_EQ(rows.size(), 2u) << screen(buf);  // one per table
    EXPECT_TRUE(rows[0].starts_with(std::string("│") + held[i].first + " ")) << rows[0];
    expect_whole(rows[0], fmt::format("{:.1f}", held[i].second));
  }
  // Tab moves focus to the orders table, so the following j presses move its selection instead.
  handle_main_key(app_, KeyEvent::named(KeyCode::Tab));
  ASSERT_EQ(app_.focused_table, FocusedTable::Orders);
  for (std::size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(fmt::format("order {}", i));
    if (i > 0) handle_main_key(app_, KeyEvent::character('j'));
    ASSERT_EQ(app_.orders_table.selected, i);
    const auto buf = draw(60, 15);
    const auto rows = highlighted(buf);
    ASSERT_EQ(rows.size(), 2u) << screen(buf);
    // The rows are listed newest first, and order i is the i-th newest, so the i-th row holds
    // S{i}.
    EXPECT_TRUE(rows[1].starts_with(fmt::format("│S{} ", i))) << rows[1];
    expect_whole(rows[1], fmt::format("{:.1f}", 100.0 + static_cast<double>(i)));
    expect_whole(rows[1], fmt::format("{:.2f}", 405.25 + static_cast<double>(i)));
  }
}

// At every window size, a table whose block shows at all shows its selected
// row, and the focused table shows whenever the tables have a line.
TEST_F(DrawTest, EveryTableOnScreenShowsItsSelectedRow) {
  connect_fake();
  for (int i = 0; i < 6; ++i) app_.state.positions.push_back(make_position(fmt::format("P{}", i), 10.0 + i));
  for (int i = 0; i < 8; ++i) {
    const std::string id = fmt::format("O{}", i);
    const std::string time = fmt::format("2026-01-05T14:{:02}:00Z", 50 - i);
    app_.order_map.insert_or_assign(id, make_order(id, fmt::format("S{}", i), time));
  }
  for (const auto focus : {FocusedTable::Positions, FocusedTable::Orders}) {
    for (const std::uint16_t width : {40, 60, 100}) {
      for (std::uint16_t height = 1; height <= 24; ++height) {
        SCOPED_TRACE(fmt::format("{}x{}, {} focused", width, height,
                                 focus == FocusedTable::Positions ? "positions" : "orders"));
        app_.focused_table = focus;
        // Both selections are reassigned whole each time, so every size starts from the same state
        // rather than the offset the last draw left.
        app_.positions_table = TableSelection{.selected = 4};
        app_.orders_table = TableSelection{.selected = 5};
        const auto buf = draw(width, height);
        bool positions_block = false, orders_block = false, positions_row = false, orders_row = false;
        for (std::uint16_t y = 0; y < height; ++y) {
          const std::string row = buf.row_text(y);
          positions_block = positions_block || row.find(" Positions (") != std::string::npos;
          orders_block = orders_block || row.find(" Orders (") != std::string::npos;
          bool lit = false;
          // The whole row is scanned for blue background, not one column.
          for (std::uint16_t x = 0; x < width; ++x) lit = lit || buf.cell(x, y).bg == Color::Blue;
          if (!lit) continue;
          positions_row = positions_row || row.find("P4 ") != std::string::npos;
          orders_row = orders_row || row.find("S5 ") != std::string::npos;
        }
        // If a table's block appears at any height, its selected row must be among the highlighted
        // lines.
        EXPECT_TRUE(positions_row || !positions_block) << screen(buf);
        EXPECT_TRUE(orders_row || !orders_block) << screen(buf);
        // Seven lines are the header, the figures, the quote line and the
        // footer: from eight on the tables have a line.
        EXPECT_TRUE(height < 8 || (focus == FocusedTable::Positions ? positions_row : orders_row)) << screen(buf);
      }
    }
  }
}

// A window grown back after a small one shows every row its tables have room
// for: nothing stays scrolled above the view, and the selected rows are shown.
TEST_F(DrawTest, AWindowGrownBackShowsTheRowsItHasRoomFor) {
  connect_fake();
  app_.state.positions = {make_position("AAPL", 100), make_position("MSFT", 50)};
  app_.positions_table.selected = 1;
  // The only working order is the newest, above the selected one.
  app_.order_map.insert_or_assign("W", make_order("W", "WORK", "2026-01-05T15:00:00Z"));
  for (int i = 0; i < 15; ++i) {
    const std::string id = fmt::format("F{:02}", i);
    app_.order_map.insert_or_assign(id, make_order(id, id, fmt::format("2026-01-05T14:{:02}:00Z", i), "COMPLETED"));
  }
  // Rows list W first and then F14 down to F00, so index 4 is F11 (W, F14, F13, F12, F11). Row 507
  // checks this.
  app_.orders_table.selected = 4;
  (void)draw(60, 15);
  ASSERT_GT(app_.positions_table.offset, 0u);  // the small window scrolled both
  ASSERT_GT(app_.orders_table.offset, 0u);

  const auto buf = draw(200, 50);
  // Row 8 is the first data row, under the positions header on row 7.
  EXPECT_TRUE(trimmed_row(buf, 8).starts_with("│AAPL")) << trimmed_row(buf, 8);
  EXPECT_EQ(at(buf, 9, "MSFT"), (Cell{"M", Color::White, Color::Blue, true}));
  EXPECT_TRUE(trimmed_row(buf, 23).starts_with("┌ Orders (16) ─")) << trimmed_row(buf, 23);
  // The orders block starts at row 23 with its header on 24, so row 25 is its first data row.
  EXPECT_TRUE(trimmed_row(buf, 25).starts_with("│WORK")) << trimmed_row(buf, 25);
  for (int i = 0; i < 15; ++i) {
    const auto y = static_cast<std::uint16_t>(26 + i);
    // Completed orders follow W newest first: row 26 + i holds F(14 - i).
    EXPECT_TRUE(trimmed_row(buf, y).starts_with(fmt::format("│F{:02}", 14 - i))) << trimmed_row(buf, y);
  }
  EXPECT_EQ(at(buf, 29, "F11"), (Cell{"F", Color::White, Color::Blue, true}));
  // After the big draw neither table keeps a scroll offset, because every row now fits.
  EXPECT_EQ(app_.positions_table.offset, 0u);
  EXPECT_EQ(app_.orders_table.offset, 0u);
}

// Whatever a figure, a cell or a form field holds, it stays in its column, its
// box and the window, and a text cut short ends in "…" (a number in a table
// is "…" alone). Each case draws the whole screen and compares the cells of
// one row, borders included.
TEST_F(DrawTest, TextsStayInsideTheirBoxes) {
  const double huge = 1e308;  // 309 digits before the decimals
  // 309 integer digits, a point and two decimals make 312 characters.
  const std::string digits = fmt::format("{:.2f}", huge);
  ASSERT_EQ(digits.size(), 312u);
  // 10 + 287 + 3 gives a 300-character symbol, and its ends show which side a cut keeps.
  const std::string symbol = "ABCDEFGHIJ" + std::string(287, 'S') + "XYZ";
  const std::string help = "↑↓/jk:select  Tab:focus  b:buy  s:sell  x:close/cancel  a:accounts  r:refresh  Esc:config  q:quit";
  const std::string version = "v0.9.312 (3bc1be8c) ";
  const std::string keyring = "Failed to load credentials: Couldn't access platform secure storage: "
                              "No credential store back end is available (no keyring daemon runs in this session; "
                              "start one or enter the password).";
  ASSERT_EQ(keyring.size(), 185u);
  // The order form's inside (84 cells) between its borders.
  auto in_form = [](const std::string& text) { return "│" + text + std::string(84 - text_width(text), ' ') + "│"; };

  struct Case {
    const char* name;
    std::function<void(App&)> setup;
    std::uint16_t width;
    std::uint16_t height;
    std::uint16_t y;
    std::string want;
    // Cells are compared from x onward, for at most cells of them, or to the row's end by default.
    std::uint16_t x = 0;  // where the compared cells start; to the row's end
    std::uint16_t cells = UINT16_MAX;
  };
  auto order_entry = [](OrderField focus, std::string text) {
    return [=](App& app) {
      app.mode = Mode::OrderEntry;
      app.order_form = OrderEntryForm{.symbol = text, .quantity = "10", .price = "189.12", .focus = focus};
    };
  };
  auto status = [](std::string text) { return [=](App& app) { app.status_message = text; }; };
  const std::vector<Case> cases{
      {"equity of 1e308 in the figures box",
       [&](App& app) { app.state.metrics = core::AccountMetrics{.equity = huge}; }, 60, 20, 2,
       "│  Equity " + digits.substr(0, 48) + "…│"},
      {"quantity and cost of 1e308 in the positions table",
       [&](App& app) {
         app.state.positions = {make_position("AAPL", huge)};
         app.state.positions[0].cost = -huge;
       },
       // Numbers too wide for any room show as "…" alone, never cut to a smaller one.
       60, 20, 8, "│AAPL            …        …           99.50        x:close │"},
      {"quantity, prices and realized P&L of 1e308 in the orders table",
       [&](App& app) {
         auto open = make_order("o1", "AAPL", "2024-01-01T10:00:00Z", "FILLED");
         open.filledQuantity = 1;
         open.averagePrice = 10;
         open.legs = std::vector<core::OrderLeg>{core::OrderLeg{.positionEffect = "OPENING"}};
         auto close = make_order("c1", "AAPL", "2024-01-01T10:01:00Z", "FILLED", "SELL");
         close.quantity = huge;
         close.limitPrice = -huge;
         close.filledQuantity = 1;
         close.averagePrice = huge;
         close.legs = std::vector<core::OrderLeg>{core::OrderLeg{.positionEffect = "CLOSING"}};
         // An opening fill then a closing one gives the closing order a realized P&L built from
         // the huge average price.
         app.order_map.merge({open, close});
       },
       100, 30, 17,
       "│AAPL      SELL   LIMIT  …      …       …       …        FILLED      10:01:00                      │"},
      {"a long symbol in the order form leaves Qty and Price in place", order_entry(OrderField::Quantity, symbol),
       120, 40, 19, in_form("  Symbol ABCDEFGHIJS…   Qty 10▌   Price 189.12"), 17, 86},
      {"the focused long symbol shows its end", order_entry(OrderField::Symbol, symbol), 120, 40, 19,
       in_form("  Symbol …SSSSSSSXYZ▌   Qty 10         Price 189.12"), 17, 86},
      {"wide characters are cut whole", order_entry(OrderField::Quantity, "日本語テスト株式"), 120, 40, 19,
       in_form("  Symbol 日本語テス…    Qty 10▌   Price 189.12"), 17, 86},
      {"the long symbol in the form's quote line", order_entry(OrderField::Quantity, symbol), 120, 40, 17,
       in_form("  " + symbol.substr(0, 81) + "…"), 17, 86},
      {"status first at 200 columns: the version gives way", status(keyring), 200, 20, 19,
       " " + keyring + "   ↑↓/jk:sele…"},
      {"the version with one blank to spare", status(std::string(78, 's')), 200, 20, 19,
       " " + std::string(78, 's') + "   " + help + " " + version},
      {"one cell short of that: no version", status(std::string(79, 's')), 200, 20, 19,
       " " + std::string(79, 's') + "   " + help + std::string(20, ' ')},
      {"key help at 60 columns: cut, no version", [](App&) {}, 60, 20, 19,
       " ↑↓/jk:select  Tab:focus  b:buy  s:sell  x:close/cancel  a:…"},
      {"key help and version at 200 columns", [](App&) {}, 200, 20, 19,
       " " + help + std::string(82, ' ') + version},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Tearing down and setting up again gives each case a fresh App, so no setup leaks into the
    // next.
    AppTest::TearDown();
    AppTest::SetUp();
    connect_fake();
    c.setup(app_);
    const auto buf = draw(c.width, c.height);
    std::string got;
    // Cells are compared, not row_text, so the exact cell each wide character and "…" lands in is
    // checked.
    for (std::uint16_t x = c.x; x < buf.width() && x - c.x < c.cells; ++x) got += buf.cell(x, c.y).symbol;
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(DrawTest, HotkeyLabels) {
  EXPECT_EQ(hotkey_key_label("Ctrl+Shift+x"), "C-S-x");
  // Alt shortens to M, Ctrl to C and Shift to S, and the modifiers keep the order they were
  // written in.
  EXPECT_EQ(hotkey_key_label("Alt+Shift+Ctrl+1"), "M-S-C-1");
  // The quantity as the order sends it and its confirmation names it.
  EXPECT_EQ(hotkey_action_label({"k", "limit_buy", 0.5, {}}), "buy×0.5");
  EXPECT_EQ(hotkey_action_label({"k", "limit_sell", 2.0, {}}), "sell×2");
  EXPECT_EQ(hotkey_action_label({"k", "limit_buy", {}, {}}), "buy×1");
  EXPECT_EQ(hotkey_action_label({"k", "limit_buy", 1e300, {}}), "buy×1e+300");
  EXPECT_EQ(hotkey_action_label({"k", "limit_sell", std::nan(""), {}}), "sell×nan");
  EXPECT_EQ(hotkey_action_label({"k", "limit_sell", -2.7, {}}), "sell×-2.7");
  EXPECT_EQ(hotkey_action_label({"k", "close_position", {}, {}}), "close");
  // The sign colour is pinned for edge values: NaN is red and negative zero is green.
  EXPECT_EQ(signed_value_cell(std::nan("")).second, Color::Red);
  EXPECT_EQ(signed_value_cell(-0.0).second, Color::Green);
  EXPECT_EQ(optional_number_text(std::nullopt), "--");
}

}  // namespace
}  // namespace tui
