/*
 * Tests the drawing primitives by drawing into a small CellBuffer and reading it back as row
 * strings and cell styles. CellBuffer places text cell by cell: it patches styles over what is
 * underneath, drops control characters, gives wide characters two cells and keeps combining marks
 * with their base. The text helpers and draw_line cut to a width and mark the loss with "…". split
 * divides a Rect by constraints, and the paragraph, block, table and clear widgets draw inside
 * such Rects. draw_table also rewrites the TableSelection it is given, scrolling its offset so
 * that the selected row stays in view.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "tui/cell_buffer.h"
#include "tui/widgets.h"

namespace tui {
namespace {

TEST(CellBuffer, WritesStyledTextAndClipsAtTheLimitAndTheEdge) {
  CellBuffer buf(8, 2);
  // set_string returns the column after its last written cell: starting at 1 with a limit of 3 it
  // writes "abc" and returns 4; from column 5 in a buffer 8 wide only three cells remain, so it
  // returns 8.
  EXPECT_EQ(buf.set_string(1, 0, "abcdef", fg(Color::Red), 3), 4);
  EXPECT_EQ(buf.row_text(0), " abc    ");
  EXPECT_EQ(buf.cell(1, 0).fg, Color::Red);
  // A style reaches only the cells that were written.
  EXPECT_EQ(buf.cell(4, 0).fg, Color::Reset);
  EXPECT_EQ(buf.set_string(5, 1, "abcdef", {}), 8);
  EXPECT_EQ(buf.row_text(1), "     abc");
  // Writing outside the buffer does nothing.
  EXPECT_EQ(buf.set_string(0, 2, "x", {}), 0);
}

TEST(CellBuffer, StylesPatchWhatIsUnderneath) {
  CellBuffer buf(3, 1);
  // Set on its own, the gray on blue fills the row first; then green and bold replace the
  // foreground and boldness while the blue background stays, and an empty style changes nothing
  // underneath.
  buf.set_style(buf.area(), fg_bg(Color::Gray, Color::Blue));
  buf.set_string(0, 0, "a", fg_bold(Color::Green));
  buf.set_string(1, 0, "b", {});
  EXPECT_EQ(buf.cell(0, 0), (Cell{"a", Color::Green, Color::Blue, true}));
  EXPECT_EQ(buf.cell(1, 0), (Cell{"b", Color::Gray, Color::Blue, false}));
}

TEST(CellBuffer, ControlCharactersNeverReachACell) {
  CellBuffer buf(10, 1);
  buf.set_string(0, 0, "a\x1b[31mb\tc\r\n\x7f\xc2\x9b" "d", {});
  // Each control byte is dropped without taking a cell, so "[31m" stays as printable text, "d"
  // follows "c" directly, and the last two cells stay blank.
  EXPECT_EQ(buf.row_text(0), "a[31mbcd  ");
  for (std::uint16_t x = 0; x < 10; ++x)
    for (char ch : buf.cell(x, 0).symbol) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f);
}

TEST(CellBuffer, WideCharactersTakeTwoCellsAndNeverHalfFit) {
  CellBuffer buf(5, 1);
  // Each character needs two cells: two fit in four, and the third would need cells 4 and 5, so it
  // is left out and 4 is returned.
  EXPECT_EQ(buf.set_string(0, 0, "日本語", {}), 4);  // the third would stick out
  EXPECT_EQ(buf.cell(0, 0).symbol, "日");
  // The second half of a wide character holds an empty symbol, which row_text skips.
  EXPECT_EQ(buf.cell(1, 0).symbol, "");
  EXPECT_EQ(buf.cell(2, 0).symbol, "本");
  EXPECT_EQ(buf.row_text(0), "日本 ");
  // Overwriting the second half of a wide character blanks its first half.
  buf.set_string(1, 0, "x", {});
  EXPECT_EQ(buf.row_text(0), " x本 ");
  // 'a' counts 1, the wide character 2, 'é' 1 and the control byte 0, giving 4.
  EXPECT_EQ(text_width("a日é\x01"), 4u);
}

TEST(CellBuffer, CombiningMarksJoinTheirBaseAndBrokenUtf8ShowsReplacement) {
  CellBuffer buf(4, 1);
  // The base letter and its combining mark share cell 0, and the stray 0xff byte is drawn as the
  // standard replacement character.
  buf.set_string(0, 0, "e\xcc\x81x\xff", {});
  EXPECT_EQ(buf.cell(0, 0).symbol, "e\xcc\x81");
  EXPECT_EQ(buf.cell(1, 0).symbol, "x");
  EXPECT_EQ(buf.cell(2, 0).symbol, "\xef\xbf\xbd");
}

TEST(CellBuffer, MarksBeyondACellsRoomAreDroppedWholeAndTheRestOfTheTextFollows) {
  CellBuffer buf(3, 1);
  std::string piled = "a";
  for (int i = 0; i < 10; ++i) piled += "\xcc\x81";  // 21 bytes in one grapheme
  buf.set_string(0, 0, piled + "b", {});
  const std::string_view kept = buf.cell(0, 0).symbol;
  // 'a' and seven two-byte marks make fifteen bytes; an eighth mark would make seventeen, so it is
  // dropped whole, and "b" still lands in the next cell.
  EXPECT_EQ(kept, "a" + std::string(piled.substr(1, 14)));  // seven whole marks
  EXPECT_EQ(buf.cell(1, 0).symbol, "b");
  // Set from a text that does not fit: cut before a code point, never inside one.
  const CellSymbol cut{"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"};
  // Sixteen bytes of two-byte characters are cut to fourteen, not fifteen, so no character is
  // split.
  EXPECT_EQ(cut.size(), 14u);
  EXPECT_EQ(text_width(cut), 7u);
  EXPECT_EQ(Cell{}.symbol, " ");
  EXPECT_NE(CellSymbol{"a"}, CellSymbol{"b"});
}

TEST(Text, CutToAWidthKeepsWholeCharacters) {
  struct Case {
    std::string text;
    std::size_t width;
    std::string head;  // cut_to_width
    std::string tail;  // cut_start_to_width
  };
  // The ellipsis takes a cell of its own: "abcd" in 3 keeps two letters, and in width 1 only "…"
  // remains. For "日本語" in 4, "日" plus "…" uses 3 cells, since adding "本" would need 5.
  const std::vector<Case> cases{
      {"abc", 3, "abc", "abc"},
      {"abcd", 3, "ab…", "…cd"},
      {"abcd", 1, "…", "…"},
      {"abcd", 0, "", ""},
      {"日本語", 4, "日…", "…語"},  // a wide character never half fits
      {"日本語", 5, "日本…", "…本語"},
      {"e\u0301e\u0301x", 2, "e\u0301…", "…x"},  // marks stay with their character or go with it
      {"a\x1b[b", 4, "a\x1b[b", "a\x1b[b"},       // a control character takes no room
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_to_width(c.text, c.width), c.head) << c.text << " in " << c.width;
    EXPECT_EQ(cut_start_to_width(c.text, c.width), c.tail) << c.text << " in " << c.width;
    // Whatever the case, neither cut exceeds the width asked for.
    EXPECT_LE(text_width(cut_to_width(c.text, c.width)), c.width);
    EXPECT_LE(text_width(cut_start_to_width(c.text, c.width)), c.width);
  }
}

// A line never passes its room or the buffer's edge, and what it loses there
// shows as "…" in the room's last cell.
TEST(Line, CutShortEndsInAnEllipsis) {
  struct Case {
    const char* name;
    std::vector<Span> spans;
    std::uint16_t x;
    std::uint16_t room;
    std::string want;  // the whole row of an 8-cell buffer that held "########"
  };
  // Each row starts as "########", so cells the line does not touch still show '#'. Trailing
  // blanks or a control character lost past the room add no ellipsis. At x 6 a room of 100 is
  // clipped to the two cells left.
  const std::vector<Case> cases{
      {"fits exactly", {{"abc", {}}}, 0, 3, "abc#####"},
      {"one cell over", {{"abcd", {}}}, 0, 3, "ab…#####"},
      {"the next span is lost", {{"abc", {}}, {"d", {}}}, 0, 3, "ab…#####"},
      {"only blanks are lost", {{"abc", {}}, {"   ", {}}}, 0, 3, "abc#####"},
      {"only a control character is lost", {{"abc\x1b", {}}}, 0, 3, "abc#####"},
      {"a wide character cut at its second half", {{"日本語", {}}}, 0, 4, "日… ####"},
      {"a wide character that would stick out", {{"a日本", {}}}, 0, 4, "a日…####"},
      {"marks go with their character", {{"e\u0301e\u0301x", {}}}, 0, 2, "e\u0301…######"},
      {"the buffer's edge", {{"abcd", {}}}, 6, 100, "######a…"},
      {"no room", {{"abcd", {}}}, 2, 0, "########"},
  };
  for (const auto& c : cases) {
    CellBuffer buf(8, 1);
    buf.set_string(0, 0, "########", {});
    draw_line(buf, c.x, 0, Line(c.spans), c.room);
    EXPECT_EQ(buf.row_text(0), c.want) << c.name;
  }
  // The ellipsis takes the style of the text it stands for.
  CellBuffer buf(4, 1);
  // "e" does not fit and "d" is replaced by the ellipsis, which takes the green of "d", the text
  // it stands for.
  draw_line(buf, 0, 0, Line({{"ab", fg(Color::Red)}, {"cd", fg(Color::Green)}, {"e", fg(Color::Blue)}}), 4);
  EXPECT_EQ(buf.row_text(0), "abc…");
  EXPECT_EQ(buf.cell(3, 0).fg, Color::Green);
}

TEST(Layout, SplitsByLengthMinAndPercentage) {
  // A Rect reads as x, y, width, height. The fixed rows take 1+4+1+1 = 7 of 50, and min(6) takes
  // the remaining 43.
  const Rect area{0, 0, 10, 50};
  const auto rows = split(area, Direction::Vertical,
                          {Constraint::length(1), Constraint::length(4), Constraint::length(1), Constraint::min(6),
                           Constraint::length(1)});
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], (Rect{0, 0, 10, 1}));
  EXPECT_EQ(rows[1], (Rect{0, 1, 10, 4}));
  EXPECT_EQ(rows[2], (Rect{0, 5, 10, 1}));
  EXPECT_EQ(rows[3], (Rect{0, 6, 10, 43}));
  EXPECT_EQ(rows[4], (Rect{0, 49, 10, 1}));

  // 40% of 43 is 17.2, which becomes 17; the second part gets the other 26 and starts at 6+17 =
  // 23.
  const auto halves = split(Rect{0, 6, 10, 43}, Direction::Vertical,
                            {Constraint::percentage(40), Constraint::percentage(60)});
  EXPECT_EQ(halves[0].height + halves[1].height, 43);
  EXPECT_EQ(halves[0].height, 17);
  EXPECT_EQ(halves[1].y, 23);

  // The last argument leaves a one-cell gap: 21-1 = 20 split as 10 and 10, the second starting at
  // 2+10+1 = 13.
  const auto cols = split(Rect{2, 0, 21, 1}, Direction::Horizontal,
                          {Constraint::percentage(50), Constraint::percentage(50)}, 1);
  EXPECT_EQ(cols[0], (Rect{2, 0, 10, 1}));
  EXPECT_EQ(cols[1], (Rect{13, 0, 10, 1}));
}

TEST(Layout, ShortSpaceShrinksMinFirstAndStaysInside) {
  // With 9 rows the fixed parts keep their 7 and min(6) shrinks to 2, so the last row stays at 8.
  const auto rows = split(Rect{0, 0, 5, 9}, Direction::Vertical,
                          {Constraint::length(1), Constraint::length(4), Constraint::length(1), Constraint::min(6),
                           Constraint::length(1)});
  EXPECT_EQ(rows[3].height, 2);
  EXPECT_EQ(rows[4], (Rect{0, 8, 5, 1}));
  const auto tiny = split(Rect{0, 0, 5, 2}, Direction::Vertical,
                          {Constraint::length(1), Constraint::length(4), Constraint::min(6), Constraint::length(1)});
  // Even when the fixed lengths alone exceed the height, no part reaches past the area.
  for (const auto& r : tiny) EXPECT_LE(r.bottom(), 2u);
}

TEST(Paragraph, AlignsAndClipsWithoutWrapping) {
  CellBuffer buf(10, 3);
  // Lines never wrap: the third line has no row in the area and is not drawn, and the long one is
  // cut with "…".
  draw_paragraph(buf, Rect{0, 0, 10, 2}, {Line("left"), Line("toolongtextxx"), Line("never drawn")});
  draw_paragraph(buf, Rect{0, 2, 10, 1}, {Line("right")}, Alignment::Right);
  EXPECT_EQ(buf.rows(), (std::vector<std::string>{"left      ", "toolongte…", "     right"}));
  CellBuffer c(9, 1);
  // Centring two cells in nine puts three blanks on the left and four on the right.
  draw_paragraph(c, c.area(), {Line({{"a", {}}, {"b", fg(Color::Red)}})}, Alignment::Center);
  EXPECT_EQ(c.row_text(0), "   ab    ");
  EXPECT_EQ(c.cell(4, 0).fg, Color::Red);
}

TEST(Block, DrawsBordersAndTitleInTheBorderStyle) {
  CellBuffer buf(12, 3);
  // The border takes a cell on each side, leaving an inside 10x1; the title is cut with "…" to fit
  // between the corners and drawn in the border style.
  const Rect inner = draw_block(buf, buf.area(), Block{" Long title here ", fg(Color::Cyan)});
  EXPECT_EQ(inner, (Rect{1, 1, 10, 1}));
  EXPECT_EQ(buf.rows(), (std::vector<std::string>{"┌ Long tit…┐", "│          │", "└──────────┘"}));
  EXPECT_EQ(buf.cell(0, 0).fg, Color::Cyan);
  EXPECT_EQ(buf.cell(3, 0).fg, Color::Cyan);
  // Too small to have an inside: no crash, empty inner area.
  CellBuffer one(1, 1);
  // A 1x1 area is all border, so the returned inner Rect is empty.
  EXPECT_TRUE(draw_block(one, one.area(), Block{"x", {}}).empty());
}

TEST(Table, HeaderRowsSelectionAndScrolling) {
  Table t;
  t.header = {{"A", {}}, {"B", {}}};
  t.header_style = fg_bold(Color::Yellow);
  t.widths = {Constraint::percentage(50), Constraint::percentage(50)};
  t.highlight_style = fg_bg(Color::White, Color::Blue, true);
  for (int i = 0; i < 6; ++i) t.rows.push_back(TableRow{{{std::to_string(i), {}}, {"r" + std::to_string(i), {}}}, {}});
  CellBuffer buf(9, 4);
  TableSelection sel{.selected = 4};
  // With 4 rows, one goes to the header and three to the body, so row 4 can show only with offset
  // 4-3+1 = 2.
  draw_table(buf, buf.area(), t, sel);
  // Three body rows: row 4 selected scrolls the view to rows 2..4.
  EXPECT_EQ(sel.offset, 2u);
  EXPECT_EQ(buf.rows(), (std::vector<std::string>{"A    B   ", "2    r2  ", "3    r3  ", "4    r4  "}));
  EXPECT_EQ(buf.cell(0, 0).fg, Color::Yellow);
  EXPECT_TRUE(buf.cell(0, 0).bold);
  // The highlight covers the whole selected row, up to its last column.
  EXPECT_EQ(buf.cell(8, 3).bg, Color::Blue);
  EXPECT_EQ(buf.cell(8, 2).bg, Color::Reset);

  // A selection above the view scrolls the offset back to it.
  sel.selected = 0;
  buf.reset();
  draw_table(buf, buf.area(), t, sel);
  EXPECT_EQ(sel.offset, 0u);
  EXPECT_EQ(buf.row_text(1), "0    r0  ");
}

// Whatever the height and the offset left from before, the selected row is drawn.
TEST(Table, TheSelectedRowIsAlwaysDrawn) {
  Table t;
  t.header = {{"H", {}}};
  t.widths = {Constraint::percentage(100)};
  t.highlight_style = fg_bg(Color::White, Color::Blue, true);
  for (int i = 0; i < 6; ++i) t.rows.push_back(TableRow{{{"r" + std::to_string(i), {}}}, {}});
  // Every height from 1 to 8, every selected row and offsets both inside and past the rows' end
  // are checked.
  for (std::uint16_t height = 1; height <= 8; ++height)
    for (std::size_t selected = 0; selected < t.rows.size(); ++selected)
      for (std::size_t offset : {std::size_t{0}, std::size_t{3}, std::size_t{5}, std::size_t{9}}) {
        CellBuffer buf(3, height);
        TableSelection sel{.selected = selected, .offset = offset};
        draw_table(buf, buf.area(), t, sel);
        const auto rows = buf.rows();
        const auto at = std::find(rows.begin(), rows.end(), "r" + std::to_string(selected) + " ");
        ASSERT_NE(at, rows.end()) << "height " << height << " selected " << selected << " offset " << offset;
        EXPECT_EQ(buf.cell(0, static_cast<std::uint16_t>(at - rows.begin())).bg, Color::Blue);
        // No row is left above the view while a line below it stays empty.
        const std::size_t body = height == 1 ? 1 : height - 1u;
        const auto shown = std::count_if(rows.begin() + (height == 1 ? 0 : 1), rows.end(),
                                         [](const std::string& row) { return row != "   "; });
        EXPECT_EQ(static_cast<std::size_t>(shown), std::min(t.rows.size(), body))
            << "height " << height << " selected " << selected << " offset " << offset;
      }

  // Shrunk to one row under the header, then grown: the view scrolls back as
  // far as the rows allow, the selected row still in it.
  for (std::size_t selected = 0; selected < t.rows.size(); ++selected) {
    for (std::uint16_t grown : {std::uint16_t{5}, std::uint16_t{8}}) {
      TableSelection sel{.selected = selected};
      CellBuffer small(3, 2);
      draw_table(small, small.area(), t, sel);
      ASSERT_EQ(small.row_text(1), "r" + std::to_string(selected) + " ");
      CellBuffer tall(3, grown);
      draw_table(tall, tall.area(), t, sel);
      std::vector<std::string> want{"H  "};
      // Growing to 5 leaves four body rows for six rows, so the view starts at most at row 2: with
      // 5 selected it shows r2 to r5. Grown to 8, all six rows fit from row 0.
      const std::size_t first = std::min<std::size_t>(selected, grown == 5 ? 2 : 0);
      for (std::size_t i = first; i < t.rows.size() && want.size() < grown; ++i) want.push_back("r" + std::to_string(i) + " ");
      while (want.size() < grown) want.push_back("   ");
      EXPECT_EQ(tall.rows(), want) << "selected " << selected << ", grown to " << grown;
      EXPECT_EQ(tall.cell(0, static_cast<std::uint16_t>(selected - first + 1)).bg, Color::Blue) << selected;
    }
  }
}

TEST(Table, CellsStayInTheirColumns) {
  Table t;
  t.header = {{"Quantity", {}}, {"B", {}}};
  t.widths = {Constraint::length(4), Constraint::length(4)};
  // Two 4-cell columns and a one-cell gap fill the 9 cells: "123456" becomes "123…", still red,
  // and "日本語" becomes "日…" plus one blank.
  t.rows = {TableRow{{{"123456", fg(Color::Red)}, {"x", {}}}, {}}, TableRow{{{"1234", {}}, {"日本語", {}}}, {}}};
  CellBuffer buf(9, 3);
  TableSelection sel;
  draw_table(buf, buf.area(), t, sel);
  EXPECT_EQ(buf.rows(), (std::vector<std::string>{"Qua… B   ", "123… x   ", "1234 日… "}));
  EXPECT_EQ(buf.cell(3, 1).fg, Color::Red);
}

// A number wider than its column takes room no text in view uses, then room
// from the widest text columns (the first column last), and shows whole; one
// that no room can hold shows as "…" alone and moves nothing.
TEST(Table, NumbersShowWholeOrNotAtAll) {
  struct Case {
    const char* name;
    std::vector<std::string> cells;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases{
      {"fits as laid out", {"AAPL", "1.5", "note"}, {"Name   Qty Note  ", "AAPL   1.5 note  "}},
      {"room the texts leave", {"AAPL", "100.0", "hello!"}, {"Name Qty   Note  ", "AAPL 100.0 hello!"}},
      {"the other text gives way first", {"AAPLXY", "100.0", "hello!"}, {"Name   Qty   Note", "AAPLXY 100.0 hel…"}},
      {"too wide for any room", {"AAPL", std::string(40, '9'), "x"}, {"Name   Qty Note  ", "AAPL   …   x     "}},
  };
  for (const auto& c : cases) {
    Table t;
    t.header = {{"Name", {}}, {"Qty", {}}, {"Note", {}}};
    t.widths = {Constraint::length(6), Constraint::length(3), Constraint::length(6)};
    // Only the middle column holds whole numbers. In the second case the texts of the first column
    // need 4 of its 6 cells, so Qty takes the spare 2 and shows "100.0". In the third, "AAPLXY"
    // needs all six, so Note gives way and shows "hel…". Forty nines fit nowhere and show as "…"
    // with the columns unchanged.
    t.whole_columns = {false, true, false};
    t.rows = {TableRow{{{c.cells[0], {}}, {c.cells[1], {}}, {c.cells[2], {}}}, {}}};
    CellBuffer buf(17, 2);
    TableSelection sel;
    draw_table(buf, buf.area(), t, sel);
    EXPECT_EQ(buf.rows(), c.want) << c.name;
  }
}

TEST(Clear, ResetsCellsToPlainSpaces) {
  CellBuffer buf(3, 1);
  buf.set_string(0, 0, "abc", fg_bg(Color::Red, Color::Blue));
  // The cleared cell equals a default Cell: a plain space with both colours and the bold flag
  // reset.
  draw_clear(buf, Rect{1, 0, 1, 1});
  EXPECT_EQ(buf.row_text(0), "a c");
  EXPECT_EQ(buf.cell(1, 0), Cell{});
}

}  // namespace
}  // namespace tui
