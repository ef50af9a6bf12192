// Widgets: functions that draw state into a rectangle of a CellBuffer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tui/cell_buffer.h"

namespace tui {

struct Span {
  std::string text;
  Style style;
};

struct Line {
  std::vector<Span> spans;

  Line() = default;
  Line(std::vector<Span> s) : spans(std::move(s)) {}  // NOLINT: a line is written as its spans
  Line(std::string text, Style style = {}) : spans{Span{std::move(text), style}} {}

  std::size_t width() const;
  std::string text() const;
};

// Draws the spans from (x, y) into at most max_width cells, never past the
// buffer's edge. When something visible does not fit, the last cell of that
// room shows "…". Returns the column after the last cell written. Every
// widget below writes its texts through this cut.
std::uint16_t draw_line(CellBuffer& buf, std::uint16_t x, std::uint16_t y, const Line& line, std::uint16_t max_width);

// ---- Layout ----

struct Constraint {
  enum class Kind { Length, Min, Percentage } kind;
  std::uint16_t value;

  static Constraint length(std::uint16_t n) { return {Kind::Length, n}; }
  static Constraint min(std::uint16_t n) { return {Kind::Min, n}; }
  static Constraint percentage(std::uint16_t p) { return {Kind::Percentage, p}; }
};

enum class Direction { Vertical, Horizontal };

// Splits `area` along `direction`. Min constraints take what is left over;
// when the space is short, Min parts shrink first, then percentages, then
// lengths from the last one, so every part stays inside `area`.
std::vector<Rect> split(const Rect& area, Direction direction, const std::vector<Constraint>& constraints,
                        std::uint16_t spacing = 0);

// ---- Paragraph ----

enum class Alignment { Left, Center, Right };

// One line per row from the top of `area`, cut at its edge, never wrapped.
void draw_paragraph(CellBuffer& buf, const Rect& area, const std::vector<Line>& lines,
                    Alignment alignment = Alignment::Left);

// ---- Block ----

struct Block {
  std::string title;
  Style border_style;
};

// Draws the single-line border and the title on its top edge; returns the inner area.
Rect draw_block(CellBuffer& buf, const Rect& area, const Block& block);

// ---- Clear ----

void draw_clear(CellBuffer& buf, const Rect& area);

// ---- Table ----

struct TableSelection {
  std::optional<std::size_t> selected;
  std::size_t offset = 0;

  // The row draw_table highlights among `count` rows: the selected one when
  // it is one of them. What a key acts on is this row, never a default.
  std::optional<std::size_t> highlighted(std::size_t count) const {
    return selected && *selected < count ? selected : std::nullopt;
  }

  friend bool operator==(const TableSelection&, const TableSelection&) = default;
};

struct TableCell {
  std::string text;
  Style style;
};

struct TableRow {
  std::vector<TableCell> cells;
  Style style;  // patched over the whole row before the cells
};

struct Table {
  std::vector<TableCell> header;
  Style header_style;
  std::vector<Constraint> widths;
  std::vector<TableRow> rows;
  // Instead of `rows`: the number of rows and a function that builds one, so
  // that only the rows in view are built.
  std::size_t row_count = 0;
  std::function<TableRow(std::size_t)> build_row;
  Style highlight_style;  // the selected row
  std::uint16_t column_spacing = 1;
  // The columns of numbers, by index: a cell there shows whole or, when it
  // cannot, as "…" alone, since a number cut short reads as another number.
  std::vector<bool> whole_columns;
};

// Draws header and rows into `area`; moves `selection.offset` so that the
// selected row is visible and no row stays above the view while a line below
// is empty. With room for one line only, a selected row is drawn there
// instead of the header. Where a number in view is wider than its column,
// room no text in view uses goes to it first, then the widest text columns
// give way (down to one cell; the first column, which names the row, last),
// but only when that makes the number whole.
void draw_table(CellBuffer& buf, const Rect& area, const Table& table, TableSelection& selection);

}  // namespace tui
