/*
 * Checks what the popups draw by rendering the whole app into a fresh CellBuffer through draw_ui,
 * then reading back the text, colours and bold flag of chosen cells. It covers the order entry,
 * account switch and configuration popups, and the geometry of centered_rect. The fixture's
 * helpers turn a row range into a string, drop trailing blanks and find where a piece of text
 * starts, so checks on styling need no hand-counted columns. Each test sets a mode and form state
 * on app_, draws, and may then change that state and draw again at the same or another size.
 */
#include "tui/draw.h"
#include "tui_fixture.h"

namespace tui {
namespace {

class PopupDrawTest : public AppTest {
 protected:
  // Each call builds a new buffer of the requested size, so nothing drawn earlier can remain in
  // the cells being checked.
  CellBuffer draw(std::uint16_t w, std::uint16_t h) {
    CellBuffer buf(w, h);
    draw_ui(buf, buf.area(), app_);
    return buf;
  }
  // The text of row y between columns x and x + width.
  static std::string slice(const CellBuffer& buf, std::uint16_t x, std::uint16_t y, std::uint16_t width) {
    std::string s;
    // Symbols are joined as they are, so box and cursor glyphs such as "┌" or "▌" take several
    // bytes in the result. The loop also stops at the buffer's right edge, so a slice that runs
    // past it comes back shorter instead of failing.
    for (std::uint16_t k = x; k < x + width && k < buf.width(); ++k) s += buf.cell(k, y).symbol;
    return s;
  }
  static std::string trim_end(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
  static std::uint16_t column_of(const CellBuffer& buf, std::uint16_t y, const std::string& needle) {
    for (std::uint16_t x = 0; x < buf.width(); ++x)
      if (slice(buf, x, y, static_cast<std::uint16_t>(text_width(needle))) == needle) return x;
    // A miss records a non-fatal failure that shows the whole row. Returning 0 lets the caller's
    // own check go on and fail on column 0, instead of stopping the test.
    ADD_FAILURE() << needle << " not in " << buf.row_text(y);
    return 0;
  }
};

TEST(CenteredRect, CentresAndCutsToTheArea) {
  // The popup is centred with integer halves: x = (100 - 50) / 2 = 25 and y = (30 - 7) / 2 = 11,
  // with 23 / 2 rounding down.
  EXPECT_EQ(centered_rect(50, 7, Rect{0, 0, 100, 30}), (Rect{25, 11, 50, 7}));
  // A width larger than the area is cut to the area's 40 columns, which leaves no margin on either
  // side, so x stays at 0.
  EXPECT_EQ(centered_rect(50, 7, Rect{0, 0, 40, 30}), (Rect{0, 11, 40, 7}));
  // Centring is relative to the area's own origin. The 50 columns fit into 51 with a margin of 1 /
  // 2 = 0, so x stays at 10. The height of 70 is cut to 30, which puts y at the area's 5.
  EXPECT_EQ(centered_rect(50, 70, Rect{10, 5, 51, 30}), (Rect{10, 5, 50, 30}));
  // An empty area yields an empty rectangle whatever size is asked for.
  EXPECT_EQ(centered_rect(5, 5, Rect{0, 0, 0, 0}), (Rect{0, 0, 0, 0}));
}

TEST_F(PopupDrawTest, OrderEntryLinesAndWidth) {
  app_.mode = Mode::OrderEntry;
  app_.order_form = OrderEntryForm{.symbol = "AAPL", .quantity = "10  ", .price = "189.12", .focus = OrderField::Quantity};
  app_.state.quotes["AAPL"] = core::Quote{.bid = 189.1, .ask = 189.12, .last = 189.11, .symbol = "AAPL"};
  auto buf = draw(120, 40);
  // 86 wide and 8 high, centred: columns 17..102, rows 16..23.
  EXPECT_EQ(slice(buf, 17, 16, 15), "┌ Order Entry ─");
  EXPECT_EQ(buf.cell(17, 16).fg, Color::Cyan);
  EXPECT_EQ(buf.cell(102, 16).symbol, "┐");
  EXPECT_EQ(buf.cell(102, 23).symbol, "┘");
  // The bid, given as 189.1, is printed with two decimals.
  EXPECT_EQ(trim_end(slice(buf, 18, 17, 84)), "  AAPL  Bid 189.10  Ask 189.12  Last 189.11");
  EXPECT_EQ(buf.cell(column_of(buf, 17, "AAPL"), 17), (Cell{"A", Color::Cyan, Color::Reset, true}));
  EXPECT_EQ(buf.cell(column_of(buf, 17, "Bid"), 17).fg, Color::Gray);
  // column_of returns the first "189.12" on the row, and on this quote line that is the ask, not
  // the price field.
  EXPECT_EQ(buf.cell(column_of(buf, 17, "189.12"), 17), (Cell{"1", Color::Red, Color::Reset, true}));
  EXPECT_EQ(trim_end(slice(buf, 18, 18, 84)), "");
  EXPECT_EQ(trim_end(slice(buf, 18, 19, 84)), "  Symbol AAPL           Qty 10▌   Price 189.12");
  // The focused field, including its cursor block, is drawn black on white and bold.
  EXPECT_EQ(buf.cell(column_of(buf, 19, "10▌"), 19), (Cell{"1", Color::Black, Color::White, true}));
  EXPECT_EQ(trim_end(slice(buf, 18, 20, 84)),
            "  Side  BUY | SELL     Type  LIMIT | MARKET     TIF  DAY | GTC      SEND");
  // The chosen side of a pair is filled with its colour, and the option not chosen is gray and not
  // bold.
  EXPECT_EQ(buf.cell(column_of(buf, 20, " BUY "), 20), (Cell{" ", Color::Black, Color::Green, true}));
  EXPECT_EQ(buf.cell(column_of(buf, 20, " SELL "), 20), (Cell{" ", Color::Gray, Color::Reset, false}));
  EXPECT_EQ(buf.cell(column_of(buf, 20, " MARKET "), 20).fg, Color::Gray);
  EXPECT_EQ(buf.cell(column_of(buf, 20, " SEND "), 20), (Cell{" ", Color::Black, Color::Cyan, true}));
  EXPECT_EQ(trim_end(slice(buf, 18, 21, 84)), "  Tab:next field   ←→ Space:toggle   Enter:send   Esc:back");

  // Unfocused fields are padded; the focused pair's other option turns white; messages replace the help.
  app_.order_form.focus = OrderField::Type;
  app_.order_form.order_type = OrderType::Market;
  app_.order_form.message = "Enter valid price";
  app_.order_form.symbol = "ZZZ";
  // On a 60-column screen the 86-wide popup narrows to 56 columns. That places it at x = (60 - 56)
  // / 2 = 2 and y = (20 - 8) / 2 = 6.
  buf = draw(60, 20);
  const Rect popup = centered_rect(56, 8, Rect{0, 0, 60, 20});
  EXPECT_EQ(popup.width, 56);
  EXPECT_EQ(buf.cell(popup.x, popup.y).symbol, "┌");
  EXPECT_EQ(buf.cell(popup.x + 55, popup.y).symbol, "┐");
  const auto inner_x = static_cast<std::uint16_t>(popup.x + 1);
  EXPECT_EQ(trim_end(slice(buf, inner_x, popup.y + 1, 54)), "  ZZZ  no quote yet");
  // This slice keeps its trailing blanks to show that unfocused fields are padded to fixed widths.
  // The quantity no longer carries the cursor.
  EXPECT_EQ(slice(buf, inner_x, popup.y + 3, 54), "  Symbol ZZZ            Qty 10         Price 189.12   ");
  EXPECT_EQ(buf.cell(column_of(buf, popup.y + 4, " LIMIT "), popup.y + 4).fg, Color::White);
  EXPECT_EQ(buf.cell(column_of(buf, popup.y + 4, " MARKET "), popup.y + 4).bg, Color::Yellow);
  EXPECT_EQ(trim_end(slice(buf, inner_x, popup.y + 5, 54)), "  Enter valid price");
  // The message starts two columns inside the border and is drawn white and bold.
  EXPECT_EQ(buf.cell(inner_x + 2, popup.y + 5), (Cell{"E", Color::White, Color::Reset, true}));

  // The screen size is unchanged, so popup and inner_x from above still apply. An empty symbol
  // puts a hint where the quote line would be.
  app_.order_form = OrderEntryForm{};
  buf = draw(60, 20);
  EXPECT_EQ(trim_end(slice(buf, inner_x, popup.y + 1, 54)), "  type a symbol, then Tab to Qty");
}

TEST_F(PopupDrawTest, AccountSwitchListsAccountsWithTheCurrentMarked) {
  app_.mode = Mode::AccountSwitch;
  // Each row shows the id, then the name, or the id again when no name is given, then PAPER or
  // LIVE according to make_account's second argument.
  app_.state.accounts = {make_account("A1", true, "Main"), make_account("A2", false), make_account("A3")};
  app_.state.current_account = app_.state.accounts[1];
  app_.account_selection = 0;
  auto buf = draw(100, 30);
  // (100 - 50) / 2 = 25 and (30 - 7) / 2 = 11, which gives x = 25 and y = 11.
  const Rect r = centered_rect(50, 7, Rect{0, 0, 100, 30});
  EXPECT_EQ(slice(buf, r.x, r.y, 18), "┌ Switch Account ─");
  EXPECT_EQ(buf.cell(r.x, r.y + 6).symbol, "└");
  EXPECT_EQ(trim_end(slice(buf, r.x + 1, r.y + 1, 48)), "  A1 · Main · PAPER");
  // The selected row is highlighted black on cyan and bold, starting at its first inner cell.
  EXPECT_EQ(buf.cell(r.x + 1, r.y + 1), (Cell{" ", Color::Black, Color::Cyan, true}));
  EXPECT_EQ(trim_end(slice(buf, r.x + 1, r.y + 2, 48)), "● A2 · A2 · LIVE");
  // The current account gets a white bold "●" in the first column in place of a blank.
  EXPECT_EQ(buf.cell(r.x + 1, r.y + 2), (Cell{"●", Color::White, Color::Reset, true}));
  EXPECT_EQ(trim_end(slice(buf, r.x + 1, r.y + 3, 48)), "  A3 · A3 · PAPER");
  EXPECT_FALSE(buf.cell(r.x + 1, r.y + 3).bold);
  EXPECT_EQ(trim_end(slice(buf, r.x + 1, r.y + 4, 48)), "");
  EXPECT_EQ(trim_end(slice(buf, r.x + 1, r.y + 5, 48)), " ↑↓:select  Enter:switch  Esc:cancel");
  EXPECT_EQ(buf.cell(r.x + 2, r.y + 5).fg, Color::Gray);

  // No current account, a selection past the end: no marker, no highlight.
  app_.state.current_account.reset();
  // A selection of 7, past the three accounts, matches no row, so nothing is highlighted.
  app_.account_selection = 7;
  buf = draw(100, 30);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(slice(buf, r.x + 1, static_cast<std::uint16_t>(r.y + i), 2) == "  ");
    EXPECT_EQ(buf.cell(r.x + 1, static_cast<std::uint16_t>(r.y + i)).bg, Color::Reset);
  }
  // A terminal too short for all accounts shows what fits, then the hint.
  buf = draw(100, 5);
  EXPECT_EQ(trim_end(slice(buf, 26, 1, 48)), "  A1 · Main · PAPER");
  EXPECT_EQ(trim_end(slice(buf, 26, 2, 48)), "  A2 · A2 · LIVE");
  EXPECT_EQ(trim_end(slice(buf, 26, 3, 48)), " ↑↓:select  Enter:switch  Esc:cancel");
}

TEST_F(PopupDrawTest, ConfigurationShowsTheFieldsOfTheChosenBroker) {
  app_.mode = Mode::Configuration;
  app_.config_form = ConfigForm{.url = "https://demo.example", .username = "trader", .password = "abc",
                                .account = "", .debug_log = "", .focus = ConfigField::Password};
  auto buf = draw(100, 30);
  // (100 - 66) / 2 = 17 and (30 - 16) / 2 = 7. The inner text therefore starts at column 18 and is
  // 64 columns wide.
  const Rect r = centered_rect(66, 16, Rect{0, 0, 100, 30});
  const auto x = static_cast<std::uint16_t>(r.x + 1);
  auto line = [&](int n) { return trim_end(slice(buf, x, static_cast<std::uint16_t>(r.y + n), 64)); };
  EXPECT_EQ(slice(buf, r.x, r.y, 17), "┌ Configuration ─");
  EXPECT_EQ(line(1), "");
  EXPECT_EQ(line(2), "  Broker     dxTrade  |  IBKR    ←→/Space:toggle");
  EXPECT_EQ(buf.cell(column_of(buf, r.y + 2, " dxTrade "), r.y + 2), (Cell{" ", Color::Black, Color::Cyan, true}));
  EXPECT_EQ(buf.cell(column_of(buf, r.y + 2, " IBKR "), r.y + 2).fg, Color::DarkGray);
  EXPECT_EQ(line(4), "  URL       https://demo.example");
  EXPECT_EQ(line(5), "  Username  trader");
  // The password shows one "*" per character, followed by the cursor because it has the focus.
  EXPECT_EQ(line(6), "  Password  ***▌");
  EXPECT_EQ(buf.cell(column_of(buf, r.y + 6, "***▌"), r.y + 6), (Cell{"*", Color::Black, Color::White, true}));
  // An empty field that lacks the focus is still padded to 42 columns, so the hint after it keeps
  // its place.
  EXPECT_EQ(line(8), "  Account   " + std::string(42, ' ') + "  optional");
  EXPECT_EQ(line(9), "  Allow live No   |  Yes");
  EXPECT_EQ(line(10), "  Debug log " + std::string(42, ' ') + "  empty =…");  // cut at the edge
  EXPECT_EQ(line(12), "  Tab:next field   Enter:save   Esc:cancel");
  EXPECT_EQ(line(13), "");

  // Changing the broker type to Ibkr swaps the URL, username and password rows for gateway and
  // client id, and leaves row 6 blank.
  app_.config_form.broker_type = core::BrokerType::Ibkr;
  app_.config_form.gateway = "127.0.0.1:4002";
  app_.config_form.client_id = "-7";
  app_.config_form.allow_live = true;
  app_.config_form.focus = ConfigField::Broker;
  app_.config_form.message = "Gateway address is required";
  buf = draw(100, 30);
  EXPECT_EQ(line(4), "  Gateway   127.0.0.1:4002");
  EXPECT_EQ(line(5), "  Client ID -7");
  EXPECT_EQ(line(6), "");
  EXPECT_EQ(buf.cell(column_of(buf, r.y + 2, " dxTrade "), r.y + 2).fg, Color::White);  // its field has the focus
  // allow_live set to true fills the " Yes " option with cyan.
  EXPECT_EQ(buf.cell(column_of(buf, r.y + 9, " Yes "), r.y + 9).bg, Color::Cyan);
  // A message takes the place of the key help line.
  EXPECT_EQ(line(12), "  Gateway address is required");
}

TEST_F(PopupDrawTest, LongConfigurationEntriesKeepToTheirFields) {
  app_.mode = Mode::Configuration;
  // The URL is 8 + 80 + 12 = 100 characters, far wider than the 42-column field.
  const std::string url = "https://" + std::string(80, 'h') + ".example/api";
  app_.config_form = ConfigForm{.url = url, .account = std::string(60, 'a'), .focus = ConfigField::Url};
  const Rect r = centered_rect(66, 16, Rect{0, 0, 100, 30});
  auto line = [&](const CellBuffer& buf, int n) {
    return trim_end(slice(buf, static_cast<std::uint16_t>(r.x + 1), static_cast<std::uint16_t>(r.y + n), 64));
  };
  // Focused: the end, where typing goes. Else the start; the hint after it stays.
  auto buf = draw(100, 30);
  // The focused field shows its end: "…" plus 28 h, plus ".example/api" (12), plus the cursor, is
  // 42 columns.
  EXPECT_EQ(line(buf, 4), "  URL       …" + std::string(28, 'h') + ".example/api▌");
  // The unfocused account shows its start: 41 characters plus "…" is 42 columns, so "optional"
  // keeps its column.
  EXPECT_EQ(line(buf, 8), "  Account   " + std::string(41, 'a') + "…  optional");
  app_.config_form.focus = ConfigField::Account;
  buf = draw(100, 30);
  EXPECT_EQ(line(buf, 4), "  URL       https://" + std::string(33, 'h') + "…");
  // "…" plus 40 a plus the cursor is 42 columns.
  EXPECT_EQ(line(buf, 8), "  Account   …" + std::string(40, 'a') + "▌  optional");
}

}  // namespace
}  // namespace tui
