/*
 * Tests how realized profit is matched to closing orders and how the orders table shows it. Each
 * test order starts as a `Fill` row, becomes a `core::Order` through `order_of`, and is sorted
 * newest first as the table lists it. The `RealizedPnl` tests call `realized_pnl_by_order`
 * directly and check the map from closing order key to matched profit. `OrdersTableTest` either
 * sends one order list through the app's event channel or fills `order_map` directly. It then
 * draws into a 200 by 50 cell buffer, where the header is on row 24 and the rows start on row 25,
 * and reads texts, colors and the P&L column.
 */
#include "tui/pnl.h"

#include <fmt/format.h>

#include <cmath>
#include <map>

#include "tui/draw.h"
#include "tui/run_loop.h"
#include "tui_fixture.h"

namespace tui {
namespace {

// One order as a test writes it. Only the first leg's position effect is given, and status
// defaults to FILLED so that only the working cases have to name it.
struct Fill {
  const char* key;
  const char* symbol;
  const char* effect;  // first leg's position effect
  const char* side;
  double filled;
  double price;
  const char* time;
  const char* status = "FILLED";
};

// Builds on `make_order`, then sets the filled quantity, the average price and a one-leg list
// carrying the position effect. This replaces any legs `make_order` set.
core::Order order_of(const Fill& f) {
  core::Order o = make_order(f.key, f.symbol, f.time, f.status, f.side);
  o.filledQuantity = f.filled;
  o.averagePrice = f.price;
  o.legs = std::vector<core::OrderLeg>{core::OrderLeg{.positionEffect = std::string(f.effect)}};
  return o;
}

// The orders as the table shows them: newest first.
std::vector<core::Order> newest_first(const std::vector<Fill>& fills) {
  std::vector<core::Order> out;
  for (const auto& f : fills) out.push_back(order_of(f));
  // Stable, so orders with equal times keep the order they were written in.
  std::stable_sort(out.begin(), out.end(), order_time_newest_first);
  return out;
}

// Worked case: o1 buys 100 at 10 and o2 buys 50 at 12. c1 sells 120 at 11, taking all 100 of o1
// (+100) and 20 of o2 (-20), for 80. c2 sells 40 at 13 and finds the 30 left of o2 (+30); its
// other 10 are unmatched. c3 then finds nothing and gets no entry at all.
TEST(RealizedPnl, MatchesClosingFillsFirstInFirstOut) {
  struct Case {
    const char* name;
    std::vector<Fill> fills;
    std::unordered_map<std::string, double> want;
  };
  // The opening sell is written as -10 in one case and as 10 in the next. Both are expected to
  // match as 10 shares.
  const std::vector<Case> cases{
      {"partial close across two opening fills",
       {{"o1", "A", "OPENING", "BUY", 100, 10.0, "2024-01-01T10:00:00Z"},
        {"o2", "A", "OPENING", "BUY", 50, 12.0, "2024-01-01T10:01:00Z"},
        {"c1", "A", "CLOSING", "SELL", 120, 11.0, "2024-01-01T10:02:00Z"}},
       {{"c1", 80.0}}},
      {"the rest of an opening fill serves the next close",
       {{"o1", "A", "OPENING", "BUY", 100, 10.0, "2024-01-01T10:00:00Z"},
        {"o2", "A", "OPENING", "BUY", 50, 12.0, "2024-01-01T10:01:00Z"},
        {"c1", "A", "CLOSING", "SELL", 120, 11.0, "2024-01-01T10:02:00Z"},
        {"c2", "A", "CLOSING", "SELL", 40, 13.0, "2024-01-01T10:03:00Z"},
        {"c3", "A", "CLOSING", "SELL", 5, 13.0, "2024-01-01T10:04:00Z"}},
       {{"c1", 80.0}, {"c2", 30.0}}},
      {"buying back a short",
       {{"o1", "A", "OPENING", "SELL", -10, 10.0, "2024-01-01T10:00:00Z"},
        {"c1", "A", "CLOSING", "BUY", 10, 9.0, "2024-01-01T10:01:00Z"}},
       {{"c1", 10.0}}},
      {"buying back above the opening price",
       {{"o1", "A", "OPENING", "SELL", 10, 8.0, "2024-01-01T10:00:00Z"},
        {"c1", "A", "CLOSING", "BUY", 10, 9.0, "2024-01-01T10:01:00Z"}},
       {{"c1", -10.0}}},
      {"several instruments keep their own queues",
       {{"a1", "A", "OPENING", "BUY", 10, 10.0, "2024-01-01T10:00:00Z"},
        {"b1", "B", "OPENING", "BUY", 10, 100.0, "2024-01-01T10:01:00Z"},
        {"b2", "B", "CLOSING", "SELL", 10, 90.0, "2024-01-01T10:02:00Z"},
        {"a2", "A", "CLOSING", "SELL", 10, 11.0, "2024-01-01T10:03:00Z"}},
       {{"b2", -100.0}, {"a2", 10.0}}},
      {"no opening fill for the instrument gives no entry",
       {{"a1", "A", "OPENING", "BUY", 10, 10.0, "2024-01-01T10:00:00Z"},
        {"b2", "B", "CLOSING", "SELL", 10, 90.0, "2024-01-01T10:02:00Z"}},
       {}},
      {"no opening fill at all gives no entry",
       {{"c1", "A", "CLOSING", "SELL", 10, 9.0, "2024-01-01T10:00:00Z"}},
       {}},
      {"a sell closed before a later buy opened has nothing to close",
       {{"c1", "A", "CLOSING", "SELL", 10, 12.0, "2024-01-01T09:00:00Z"},
        {"o1", "A", "OPENING", "BUY", 10, 10.0, "2024-01-01T10:00:00Z"}},
       {}},
      {"working orders neither open nor close",
       {{"o1", "A", "OPENING", "BUY", 10, 10.0, "2024-01-01T10:00:00Z", "WORKING"},
        {"o2", "A", "OPENING", "BUY", 10, 10.0, "2024-01-01T10:00:01Z"},
        {"c1", "A", "CLOSING", "SELL", 10, 11.0, "2024-01-01T10:01:00Z", "WORKING"}},
       {}},
      {"a close larger than what is open records the part matched",
       {{"o1", "A", "OPENING", "BUY", 5, 10.0, "2024-01-01T10:00:00Z"},
        {"c1", "A", "CLOSING", "SELL", 8, 11.0, "2024-01-01T10:01:00Z"}},
       {{"c1", 5.0}}},
      {"a leftover below 0.0001 shares is dropped, 0.0002 is kept",
       {{"o1", "A", "OPENING", "BUY", 1.00005, 10.0, "2024-01-01T10:00:00Z"},
        {"o2", "A", "OPENING", "BUY", 1, 20.0, "2024-01-01T10:00:01Z"},
        {"c1", "A", "CLOSING", "SELL", 1, 10.0, "2024-01-01T10:01:00Z"},
        {"c2", "A", "CLOSING", "SELL", 1, 20.0, "2024-01-01T10:02:00Z"}},
       {{"c1", 0.0}, {"c2", 0.0}}},
  };
  // Each case must give exactly the wanted keys, and each value must be within 1e-9.
  for (const auto& c : cases) {
    const auto got = realized_pnl_by_order(newest_first(c.fills));
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (const auto& [key, value] : c.want) {
      ASSERT_EQ(got.count(key), 1u) << c.name << ": " << key;
      EXPECT_NEAR(got.at(key), value, 1e-9) << c.name << ": " << key;
    }
  }

  // 1.0002 is bought at 10. c1 sells 1 at 10, leaving 0.0002 of o1. c2 takes that 0.0002 first and
  // 0.9998 of o2 at 20, so 0.0002 × (20 − 10) = 0.002.
  auto keep = newest_first({{"o1", "A", "OPENING", "BUY", 1.0002, 10.0, "2024-01-01T10:00:00Z"},
                            {"o2", "A", "OPENING", "BUY", 1, 20.0, "2024-01-01T10:00:01Z"},
                            {"c1", "A", "CLOSING", "SELL", 1, 10.0, "2024-01-01T10:01:00Z"},
                            {"c2", "A", "CLOSING", "SELL", 1, 20.0, "2024-01-01T10:02:00Z"}});
  const auto kept = realized_pnl_by_order(keep);
  EXPECT_NEAR(kept.at("c2"), 0.0002 * 10.0, 1e-9);  // the 0.0002 left at 10.00 comes first
}

// Each close here lacks something the matching uses: an average price, a key, an upper-case
// effect, or legs. o1 is an ordinary open, but with no usable close it gives no entry, so the map
// must be empty. The list is not sorted first.
TEST(RealizedPnl, SkipsOrdersThatCannotTakePart) {
  auto no_price = order_of({"c1", "A", "CLOSING", "SELL", 10, 0, "2024-01-01T10:01:00Z"});
  no_price.averagePrice.reset();
  auto no_key = order_of({"", "A", "CLOSING", "SELL", 10, 11, "2024-01-01T10:02:00Z"});
  auto lower = order_of({"c3", "A", "closing", "SELL", 10, 11, "2024-01-01T10:03:00Z"});
  auto nan_open = order_of({"o2", "A", "OPENING", "BUY", std::nan(""), 10, "2024-01-01T09:00:00Z"});
  auto no_legs = order_of({"c4", "A", "CLOSING", "SELL", 10, 11, "2024-01-01T10:04:00Z"});
  no_legs.legs.reset();
  const auto open = order_of({"o1", "A", "OPENING", "BUY", 10, 10, "2024-01-01T09:00:00Z"});
  const std::vector<core::Order> orders{no_price, no_key, lower, nan_open, no_legs, open};
  EXPECT_TRUE(realized_pnl_by_order(orders).empty());
}

// Draws the orders table after real app passes and reads cells by their screen position.
class OrdersTableTest : public AppTest {
 protected:
  // The orders as the stream brings them, one list, then the P&L cell of each
  // row by its order key.
  std::map<std::string, std::string> pnl_cells_after_stream(const std::vector<Fill>& fills) {
    // A fresh app from the same config, so each case starts with no orders left from the one
    // before. A1 is made the current account, the same one the Orders event names.
    app_ = App::make(app_.config);
    app_.broker_label = "dxtrade";
    app_.state.accounts = {make_account("A1")};
    app_.state.current_account = app_.state.accounts[0];
    // The receiver is moved into the app, so that `prepare_pass` takes the Orders event the way a
    // stream delivers it rather than through `order_map`.
    auto [sender, receiver] = quinvane::make_channel<core::StateEvent>();
    app_.event_receiver = std::move(receiver);
    core::OrderList list;
    for (const auto& f : fills) list.push_back(order_of(f));
    EXPECT_TRUE(sender.send(core::events::Orders{"A1", list}));
    prepare_pass(app_);
    CellBuffer buf(200, 50);
    draw_ui(buf, buf.area(), app_);
    // The header is on row 24. A row's P&L cell is everything from the start of "P&L" up to the
    // start of "Status", with trailing spaces trimmed.
    const auto from = static_cast<std::uint16_t>(column_of(buf, 24, "P&L"));
    const auto to = static_cast<std::uint16_t>(column_of(buf, 24, "Status"));
    std::map<std::string, std::string> cells;
    const auto& rows = app_.sorted_order_refs();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::string text;
      for (std::uint16_t x = from; x < to; ++x) text += buf.cell(x, static_cast<std::uint16_t>(25 + i)).symbol;
      while (!text.empty() && text.back() == ' ') text.pop_back();
      // `sorted_order_refs` gives the table's row order, so row i is drawn at y = 25 + i and can
      // be keyed by its order.
      cells[*order_key(*rows[i])] = text;
    }
    return cells;
  }
  // The cell where `word` starts on row y.
  static std::size_t column_of(const CellBuffer& buf, std::uint16_t y, std::string_view word) {
    for (std::uint16_t x = 0; x + word.size() <= buf.width(); ++x) {
      std::string at;
      for (std::uint16_t k = 0; k < word.size(); ++k) at += buf.cell(static_cast<std::uint16_t>(x + k), y).symbol;
      if (at == word) return x;
    }
    // Records the failure but still returns 0, so a missing header reads from column 0 instead of
    // stopping the case.
    ADD_FAILURE() << "no " << word << " on row " << y;
    return 0;
  }
};

// A close takes only what was opened before it on the other side, first in,
// first out; with nothing to take it shows no figure.
TEST_F(OrdersTableTest, StreamedClosesMatchOnlyEarlierOpensOfTheOtherSide) {
  struct Case {
    const char* name;
    std::vector<Fill> fills;
    std::map<std::string, std::string> want;  // every row's P&L cell
  };
  // `Fill` keeps only `const char*`, so the times vector owns the strings and must outlive the
  // cases that point into it.
  const auto at = [](int minute) { return fmt::format("2024-01-01T10:{:02}:00Z", minute); };
  const std::vector<std::string> times{at(0), at(1), at(2), at(3), at(4)};
  const auto t = [&](int i) { return times[static_cast<std::size_t>(i)].c_str(); };
  // Worked cases: in the TSLA case, c1 is a closing SELL, the same side as the opening sell o1, so
  // it takes nothing; c2 then sells o2's share bought at 113 for 114, giving +1. In IBM, c1 buys
  // back 5 of o2's sell at 20 for 18 (+10), and c2 sells o1's 10 bought at 10 for 11 (+10). In
  // ORCL, the kept 0.0002 at 10 is sold at 20000, giving 0.0002 × 19990 ≈ 4.00.
  const std::vector<Case> cases{
      {"first in, first out over two buys, then the rest, then nothing left",
       {{"o1", "AAPL", "OPENING", "BUY", 100, 10.0, t(0)},
        {"o2", "AAPL", "OPENING", "BUY", 50, 12.0, t(1)},
        {"c1", "AAPL", "CLOSING", "SELL", 120, 11.0, t(2)},
        {"c2", "AAPL", "CLOSING", "SELL", 40, 13.0, t(3)},
        {"c3", "AAPL", "CLOSING", "SELL", 5, 13.0, t(4)}},
       {{"o1", ""}, {"o2", ""}, {"c1", "+80.00"}, {"c2", "+30.00"}, {"c3", ""}}},
      {"closing buys against earlier opening sells",
       {{"o1", "MSFT", "OPENING", "SELL", -10, 10.0, t(0)},
        {"c1", "MSFT", "CLOSING", "BUY", 10, 9.0, t(1)},
        {"o2", "MSFT", "OPENING", "SELL", -10, 8.0, t(2)},
        {"c2", "MSFT", "CLOSING", "BUY", 10, 9.0, t(3)}},
       {{"o1", ""}, {"c1", "+10.00"}, {"o2", ""}, {"c2", "-10.00"}}},
      {"a close of a position from before the session, after a sell that opened",
       {{"o1", "TSLA", "OPENING", "SELL", -1, 110.0, t(0)},
        {"c1", "TSLA", "CLOSING", "SELL", 99, 110.0, t(1)},
        {"o2", "TSLA", "OPENING", "BUY", 1, 113.0, t(2)},
        {"c2", "TSLA", "CLOSING", "SELL", 1, 114.0, t(3)}},
       {{"o1", ""}, {"c1", ""}, {"o2", ""}, {"c2", "+1.00"}}},
      {"buys and sells opened apart are closed apart",
       {{"o1", "IBM", "OPENING", "BUY", 10, 10.0, t(0)},
        {"o2", "IBM", "OPENING", "SELL", -5, 20.0, t(1)},
        {"c1", "IBM", "CLOSING", "BUY", 5, 18.0, t(2)},
        {"c2", "IBM", "CLOSING", "SELL", 10, 11.0, t(3)}},
       {{"o1", ""}, {"o2", ""}, {"c1", "+10.00"}, {"c2", "+10.00"}}},
      {"two closes use up one buy, and the third finds nothing left",
       {{"o1", "GOOG", "OPENING", "BUY", 10, 10.0, t(0)},
        {"c1", "GOOG", "CLOSING", "SELL", 6, 11.0, t(1)},
        {"c2", "GOOG", "CLOSING", "SELL", 4, 12.0, t(2)},
        {"c3", "GOOG", "CLOSING", "SELL", 1, 13.0, t(3)}},
       {{"o1", ""}, {"c1", "+6.00"}, {"c2", "+8.00"}, {"c3", ""}}},
      // Left at 10 before a buy at 20000, a share's rest would show in the second close.
      {"a rest of 0.00005 shares is dropped",
       {{"o1", "INTC", "OPENING", "BUY", 1.00005, 10.0, t(0)},
        {"o2", "INTC", "OPENING", "BUY", 1, 20000.0, t(1)},
        {"c1", "INTC", "CLOSING", "SELL", 1, 10.0, t(2)},
        {"c2", "INTC", "CLOSING", "SELL", 1, 20000.0, t(3)}},
       {{"o1", ""}, {"o2", ""}, {"c1", "+0.00"}, {"c2", "+0.00"}}},
      {"a rest of 0.0002 shares is kept and closed first",
       {{"o1", "ORCL", "OPENING", "BUY", 1.0002, 10.0, t(0)},
        {"o2", "ORCL", "OPENING", "BUY", 1, 20000.0, t(1)},
        {"c1", "ORCL", "CLOSING", "SELL", 1, 10.0, t(2)},
        {"c2", "ORCL", "CLOSING", "SELL", 1, 20000.0, t(3)}},
       {{"o1", ""}, {"o2", ""}, {"c1", "+0.00"}, {"c2", "+4.00"}}},
      {"a close larger than what was open keeps the part matched",
       {{"o1", "AMD", "OPENING", "BUY", 5, 10.0, t(0)}, {"c1", "AMD", "CLOSING", "SELL", 8, 11.0, t(1)}},
       {{"o1", ""}, {"c1", "+5.00"}}},
      {"an open of the same time is not before the close",
       {{"o1", "NVDA", "OPENING", "BUY", 10, 10.0, t(1)}, {"c1", "NVDA", "CLOSING", "SELL", 10, 11.0, t(1)}},
       {{"o1", ""}, {"c1", ""}}},
  };
  // Compares the whole map, so an extra or missing row fails as well as a wrong figure.
  for (const auto& c : cases) EXPECT_EQ(pnl_cells_after_stream(c.fills), c.want) << c.name;
}

// The orders go straight into `order_map`, with no stream. Selected index 3 is the last row, the
// bare order, which sorts last because it has no time.
TEST_F(OrdersTableTest, RowsTextsAndStyles) {
  app_.focused_table = FocusedTable::Orders;
  auto open = order_of({"o1", "AAPL", "OPENING", "BUY", 100, 10.0, "2024-05-01T13:45:10Z"});
  open.limitPrice.reset();
  auto close = order_of({"c1", "AAPL", "CLOSING", "SELL", 100, 9.5, "2024-05-01T14:00:00Z"});
  // Drawn as 100.0, since the table shows the absolute quantity. Its loss is 100 × (9.5 − 10) =
  // -50.00, drawn in red.
  close.quantity = -100;
  auto working = make_order("w1", "MSFT", "2024-05-01", "WORKING", "SELL");
  auto bare = make_order("b1", "", "", "", "");
  bare.instrument.reset();
  bare.side.reset();
  bare.type.reset();
  bare.status.reset();
  bare.transactionTime.reset();
  bare.quantity.reset();
  for (const auto& o : {open, close, working, bare}) app_.order_map.insert_or_assign(*order_key(o), o);
  app_.orders_table.selected = 3;
  CellBuffer buf(200, 50);
  draw_ui(buf, buf.area(), app_);
  auto row = [&](int y) {
    auto s = buf.row_text(static_cast<std::uint16_t>(y));
    while (!s.empty() && (s.back() == ' ' || s.back() == '\xe2' || s.back() == '\x82' || s.back() == '\x94')) s.pop_back();
    return s;
  };
  EXPECT_TRUE(row(23).starts_with("┌ Orders (4) — Tab:switch ")) << row(23);
  EXPECT_EQ(buf.cell(0, 23).fg, Color::Cyan);
  // Newest first: the close, the open, the working order (date only), the bare one.
  const std::string close_row = row(25);
  EXPECT_TRUE(close_row.starts_with("│AAPL")) << close_row;
  EXPECT_NE(close_row.find("100.0"), std::string::npos);  // absolute quantity
  EXPECT_NE(close_row.find("-50.00"), std::string::npos);
  EXPECT_NE(close_row.find("14:00:00"), std::string::npos);
  EXPECT_EQ(close_row.find("x:cancel"), std::string::npos);
  // Finds the cell where "-5" begins, so the color is read from the P&L figure itself and not from
  // the row's first column.
  std::uint16_t pnl_x = 0;
  for (std::uint16_t x = 0; x < 200; ++x)
    if (buf.cell(x, 25).symbol == "-" && buf.cell(x + 1, 25).symbol == "5") pnl_x = x;
  EXPECT_EQ(buf.cell(pnl_x, 25).fg, Color::Red);
  // FILLED rows are gray, and the WORKING row at 397 is white. Only working rows get the x:cancel
  // hint.
  EXPECT_EQ(buf.cell(1, 25).fg, Color::Gray);  // a final row is gray
  const std::string open_row = row(26);
  EXPECT_NE(open_row.find("13:45:10"), std::string::npos);
  EXPECT_NE(open_row.find("--"), std::string::npos);  // no limit price
  const std::string working_row = row(27);
  EXPECT_NE(working_row.find("2024-05-01"), std::string::npos);
  EXPECT_NE(working_row.find("x:cancel"), std::string::npos);
  EXPECT_EQ(buf.cell(1, 27).fg, Color::White);
  std::uint16_t side_x = static_cast<std::uint16_t>(working_row.find("SELL") - 2);  // "│" is three bytes
  EXPECT_EQ(buf.cell(side_x, 27), (Cell{"S", Color::Red, Color::Reset, true}));
  const std::string bare_row = row(28);
  // With no instrument the row shows "?", and with no quantity it shows "0.0".
  EXPECT_TRUE(bare_row.starts_with("│?")) << bare_row;
  EXPECT_NE(bare_row.find("0.0"), std::string::npos);
  EXPECT_EQ(buf.cell(1, 28).bg, Color::Blue);  // selected

  // Unfocused: plain title, gray border, no cancel hints.
  app_.focused_table = FocusedTable::Positions;
  // Cleared so that no cell from the focused draw is left behind for the checks.
  buf.reset();
  draw_ui(buf, buf.area(), app_);
  EXPECT_TRUE(buf.row_text(23).starts_with("┌ Orders (4) ─"));
  EXPECT_EQ(buf.cell(0, 23).fg, Color::Gray);
  EXPECT_EQ(buf.row_text(27).find("x:cancel"), std::string::npos);
}

// The open and the close are both at 10, so the profit is exactly zero. It is still drawn as
// "+0.00" in green, the way a profit is shown.
TEST_F(OrdersTableTest, ProfitShowsWithAPlusInGreen) {
  app_.order_map.insert_or_assign("o1", order_of({"o1", "A", "OPENING", "BUY", 10, 10.0, "2024-01-01T10:00:00Z"}));
  app_.order_map.insert_or_assign("c1", order_of({"c1", "A", "CLOSING", "SELL", 10, 10.0, "2024-01-01T10:01:00Z"}));
  CellBuffer buf(200, 50);
  draw_ui(buf, buf.area(), app_);
  // Row 25 is the newest order, c1, the only row with a figure.
  const auto text = buf.row_text(25);
  const auto pos = text.find("+0.00");
  ASSERT_NE(pos, std::string::npos) << text;
  std::uint16_t x = 0;
  for (; x < 200; ++x)
    if (buf.cell(x, 25).symbol == "+") break;
  EXPECT_EQ(buf.cell(x, 25).fg, Color::Green);
}

}  // namespace
}  // namespace tui
