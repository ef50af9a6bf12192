/*
 * Draws text, paragraphs, bordered blocks and tables into a CellBuffer, and splits rectangles by
 * constraints. Every text goes through draw_parts, which stops at the room given and marks lost
 * visible content with "…". draw_table uses split for the column widths and fitted_widths to move
 * room toward number columns. It also rewrites selection.offset so the highlighted row stays in
 * view. Rows come from Table::rows, or are built through build_row for the visible range only.
 */
#include "tui/widgets.h"

#include <algorithm>
#include <array>
#include <span>
#include <cmath>

namespace tui {

// Adds up text_width per span rather than byte counts, so the result is the number of cells the
// line takes as text_width measures it.
std::size_t Line::width() const {
  std::size_t w = 0;
  for (const auto& s : spans) w += text_width(s.text);
  return w;
}

// Joins the span texts in order and drops their styles.
std::string Line::text() const {
  std::string out;
  for (const auto& s : spans) out += s.text;
  return out;
}

namespace {

// Writes the parts one after the other into the cells from x up to
// x + max_width and the buffer's edge, and nothing beyond. When something
// visible does not fit, the last cell of that room shows "…", so that a cut
// text never passes for a whole one (a cut number for a smaller number).
template <class Parts>
std::uint16_t draw_parts(CellBuffer& buf, std::uint16_t x, std::uint16_t y, const Parts& parts,
                         std::uint16_t max_width) {
  // With no row, column or room to draw in, nothing is written and x comes back unchanged, so the
  // caller sees zero cells used.
  if (y >= buf.height() || x >= buf.width() || max_width == 0) return x;
  // The sum is done in 32 bits: x = 65000 with max_width = 1000 would wrap in 16 bits, and the
  // result is clamped to the buffer's width anyway.
  const auto end = static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{x} + max_width, buf.width()));
  std::uint16_t col = x;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Each part gets only the cells left before end; write reports the column it stopped at and
    // the text it could not place.
    const auto written = buf.write(col, y, parts[i].text, parts[i].style, end - col);
    col = written.end;
    // A part that fit whole and left room needs no further check. Filling the room exactly, or
    // leaving a remainder, may mean something was lost.
    if (written.rest.empty() && col < end) continue;
    // Lost only if the remainder or some later part has anything shows_anything counts as visible;
    // otherwise the cut drops nothing and no "…" is drawn.
    bool lost = shows_anything(written.rest);
    for (std::size_t k = i + 1; k < parts.size() && !lost; ++k) lost = shows_anything(parts[k].text);
    if (!lost) return col;
    auto at = static_cast<std::uint16_t>(end - 1);
    // Stepping back puts "…" over the wide character's first cell rather than its trailing half;
    // the check against x keeps it inside the room.
    if (at > x && buf.cell(at, y).symbol.empty()) --at;  // the second half of a wide character
    buf.set_string(at, y, "…", parts[i].style);
    // At least one past the "…": col may stop short of end when a wide character did not fit in
    // the last cell.
    return std::max<std::uint16_t>(col, static_cast<std::uint16_t>(at + 1));
  }
  return col;
}

}  // namespace

std::uint16_t draw_line(CellBuffer& buf, std::uint16_t x, std::uint16_t y, const Line& line,
                        std::uint16_t max_width) {
  // A line's spans serve directly as the parts.
  return draw_parts(buf, x, y, line.spans, max_width);
}

std::vector<Rect> split(const Rect& area, Direction direction, const std::vector<Constraint>& constraints,
                        std::uint16_t spacing) {
  // Spacing is taken out first: a width of 20 with 3 constraints and spacing 1 leaves 20 - 2 = 18
  // cells to share. The total never drops below 0.
  const bool vertical = direction == Direction::Vertical;
  const std::int64_t total_raw = vertical ? area.height : area.width;
  const std::int64_t gaps = constraints.empty() ? 0 : std::int64_t{spacing} * (std::int64_t(constraints.size()) - 1);
  const std::int64_t total = std::max<std::int64_t>(0, total_raw - gaps);

  std::vector<std::int64_t> sizes(constraints.size(), 0);
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    const auto& c = constraints[i];
    switch (c.kind) {
      case Constraint::Kind::Length:
      // Length and Min both start at their value; only Min later takes leftover space.
      case Constraint::Kind::Min: sizes[i] = c.value; break;
      case Constraint::Kind::Percentage:
        // Rounding can overshoot. With a total of 5 and two 50% parts, llround(2.5) = 3 each gives
        // 6, and the shrink below trims the last percentage to 2.
        sizes[i] = static_cast<std::int64_t>(std::llround(static_cast<double>(total) * c.value / 100.0));
        break;
    }
  }
  std::int64_t sum = 0;
  for (auto s : sizes) sum += s;

  auto shrink = [&](Constraint::Kind kind) {
    // Walks from the last constraint back, cutting parts of one kind until the sum reaches total.
    // A cut never exceeds the part's size, so no size goes negative.
    for (std::size_t k = constraints.size(); k-- > 0 && sum > total;) {
      if (constraints[k].kind != kind) continue;
      const std::int64_t cut = std::min(sizes[k], sum - total);
      sizes[k] -= cut;
      sum -= cut;
    }
  };
  // Min parts give way first, then percentages, then fixed lengths.
  if (sum > total) {
    shrink(Constraint::Kind::Min);
    shrink(Constraint::Kind::Percentage);
    shrink(Constraint::Kind::Length);
  } else if (sum < total) {
    // Leftover space goes to the first Min part, else to the last percentage.
    auto it = std::find_if(constraints.begin(), constraints.end(),
                           [](const Constraint& c) { return c.kind == Constraint::Kind::Min; });
    // With neither a Min nor a percentage part, the leftover stays unassigned and the parts end
    // short of the area's far edge.
    if (it == constraints.end())
      for (std::size_t k = constraints.size(); k-- > 0;)
        if (constraints[k].kind == Constraint::Kind::Percentage) {
          it = constraints.begin() + static_cast<std::ptrdiff_t>(k);
          break;
        }
    if (it != constraints.end()) sizes[static_cast<std::size_t>(it - constraints.begin())] += total - sum;
  }

  std::vector<Rect> out;
  out.reserve(constraints.size());
  // Sizes are int64 until here; each rectangle starts where the previous one plus spacing ended.
  std::int64_t pos = vertical ? area.y : area.x;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    Rect r = area;
    if (vertical) {
      r.y = static_cast<std::uint16_t>(pos);
      r.height = static_cast<std::uint16_t>(sizes[i]);
    } else {
      r.x = static_cast<std::uint16_t>(pos);
      r.width = static_cast<std::uint16_t>(sizes[i]);
    }
    out.push_back(r);
    pos += sizes[i] + spacing;
    const std::int64_t limit = vertical ? area.bottom() : area.right();
    // Clamping to the far edge keeps every start inside area, even when the gaps alone exceed it
    // and all sizes are 0.
    pos = std::min(pos, limit);
  }
  return out;
}

void draw_paragraph(CellBuffer& buf, const Rect& area, const std::vector<Line>& lines, Alignment alignment) {
  const Rect r = area.intersect(buf.area());
  // Lines beyond the clipped height are not drawn.
  for (std::size_t i = 0; i < lines.size() && i < r.height; ++i) {
    const auto y = static_cast<std::uint16_t>(r.y + i);
    std::uint16_t x = r.x;
    const std::size_t w = lines[i].width();
    // Only a line narrower than the area is moved. For a width of 10 and a line of 4, Center
    // starts at r.x + 3 and Right at r.x + 6; wider lines start at r.x and are cut.
    if (w < r.width) {
      if (alignment == Alignment::Center) x = static_cast<std::uint16_t>(r.x + (r.width - w) / 2);
      if (alignment == Alignment::Right) x = static_cast<std::uint16_t>(r.x + (r.width - w));
    }
    // The room runs from the line's start to the right edge, so an aligned line is cut at the same
    // edge as a left one.
    draw_line(buf, x, y, lines[i], static_cast<std::uint16_t>(r.right() - x));
  }
}

Rect draw_block(CellBuffer& buf, const Rect& area, const Block& block) {
  const Rect r = area.intersect(buf.area());
  if (r.empty()) return r.inner();
  const auto x2 = static_cast<std::uint16_t>(r.right() - 1);
  const auto y2 = static_cast<std::uint16_t>(r.bottom() - 1);
  // Edges first, corners after, so the corners overwrite the edge ends. With a width or height of
  // 1 the opposite edges fall on the same cells.
  for (std::uint16_t x = r.x; x <= x2; ++x) {
    buf.set_string(x, r.y, "─", block.border_style);
    buf.set_string(x, y2, "─", block.border_style);
  }
  for (std::uint16_t y = r.y; y <= y2; ++y) {
    buf.set_string(r.x, y, "│", block.border_style);
    buf.set_string(x2, y, "│", block.border_style);
  }
  buf.set_string(r.x, r.y, "┌", block.border_style);
  buf.set_string(x2, r.y, "┐", block.border_style);
  buf.set_string(r.x, y2, "└", block.border_style);
  buf.set_string(x2, y2, "┘", block.border_style);
  // The title needs at least one cell between the corners; it spans width - 2 cells from r.x + 1,
  // so a cut title never covers a corner.
  if (!block.title.empty() && r.width > 2) {
    struct Part {
      std::string_view text;
      Style style;
    };
    // The title part carries a default Style, not border_style.
    const std::array<Part, 1> title{Part{block.title, {}}};
    draw_parts(buf, static_cast<std::uint16_t>(r.x + 1), r.y, title, static_cast<std::uint16_t>(r.width - 2));
  }
  return r.inner();
}

void draw_clear(CellBuffer& buf, const Rect& area) { buf.clear(area); }

namespace {

bool is_whole_column(const Table& table, std::size_t c) {
  // Columns past the end of whole_columns count as text columns.
  return c < table.whole_columns.size() && table.whole_columns[c];
}

// The columns' widths for the rows in view: those of the constraints, moved
// so that each number that fits nowhere else is shown whole (see draw_table).
std::vector<std::uint16_t> fitted_widths(const Table& table, const std::vector<Rect>& columns,
                                         const std::vector<const TableRow*>& rows) {
  const std::size_t n = columns.size();
  std::vector<std::uint16_t> width(n);
  // used includes the header; number counts body cells only, so a wide header never makes a number
  // column claim room.
  std::vector<std::size_t> used(n, 0);  // the widest cell in view, header included
  std::vector<std::size_t> number(n, 0);  // the widest cell in view of a number column
  for (std::size_t c = 0; c < n; ++c) {
    width[c] = columns[c].width;
    if (c < table.header.size()) used[c] = text_width(table.header[c].text);
    for (const TableRow* row : rows) {
      if (c >= row->cells.size()) continue;
      const std::size_t w = text_width(row->cells[c].text);
      used[c] = std::max(used[c], w);
      if (is_whole_column(table, c)) number[c] = std::max(number[c], w);
    }
  }
  for (std::size_t c = 0; c < n; ++c) {
    // Only number columns whose widest visible cell overflows the column get room moved to them.
    if (!is_whole_column(table, c) || number[c] <= width[c]) continue;
    std::size_t short_by = number[c] - width[c];
    // What the others can give: room nothing in view uses, then text columns
    // down to one cell.
    std::size_t spare = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (k == c) continue;
      // What each other column must keep: a number column its widest cell, a text column one cell
      // (none if nothing in view uses it).
      const std::size_t keep =
          is_whole_column(table, k) ? std::max(used[k], number[k]) : std::min<std::size_t>(used[k], 1);
      if (width[k] > keep) spare += width[k] - keep;
    }
    // All or nothing: a number that cannot be made whole costs the other columns nothing.
    if (spare < short_by) continue;  // it cannot be whole: nothing moves for it
    // From the right, take room that a column's visible cells do not use. For example, a text
    // column 10 wide whose widest cell is 9 gives 1.
    for (std::size_t k = n; k-- > 0 && short_by > 0;) {
      if (k == c || width[k] <= used[k]) continue;
      const auto take = static_cast<std::uint16_t>(std::min<std::size_t>(width[k] - used[k], short_by));
      width[k] = static_cast<std::uint16_t>(width[k] - take);
      width[c] = static_cast<std::uint16_t>(width[c] + take);
      short_by -= take;
    }
    while (short_by > 0) {
      // One cell at a time from the widest text column, the rightmost of
      // equals; the first column, which names the row, last.
      std::size_t from = n;
      for (std::size_t k = 1; k < n; ++k)
        if (k != c && !is_whole_column(table, k) && width[k] > 1 && (from == n || width[k] >= width[from])) from = k;
      // The first column gives only when no other text column can.
      if (from == n && c != 0 && !is_whole_column(table, 0) && width[0] > 1) from = 0;
      // Stops when no text column is wider than one cell.
      if (from == n) break;
      --width[from];
      ++width[c];
      --short_by;
    }
  }
  return width;
}

}  // namespace

void draw_table(CellBuffer& buf, const Rect& area, const Table& table, TableSelection& selection) {
  const Rect r = area.intersect(buf.area());
  if (r.empty()) return;
  // split runs on a one-line strip only to get the column widths; the rows reuse those widths.
  const auto columns = split(Rect{r.x, r.y, r.width, 1}, Direction::Horizontal, table.widths, table.column_spacing);

  // With build_row set, row_count is the length and rows is ignored.
  const std::size_t count = table.build_row ? table.row_count : table.rows.size();
  std::uint16_t y = r.y;
  std::uint16_t body = r.height;
  // With one line of room the selected row takes the header's place: a
  // selection acted on must be seen.
  const auto highlighted = selection.highlighted(count);
  const bool header = !table.header.empty() && !(r.height == 1 && highlighted);
  if (header) --body;

  // An offset past the end is pulled back to the last row, or to 0 when there are none.
  if (selection.offset > count) selection.offset = count == 0 ? 0 : count - 1;
  if (highlighted) {
    const std::size_t s = *highlighted;
    if (s < selection.offset) selection.offset = s;
    // Scrolls just enough to show the selected row. With 5 body lines, s = 12 and offset 3, the
    // offset becomes 8, showing rows 8 to 12.
    if (body > 0 && s >= selection.offset + body) selection.offset = s + 1 - body;
  }
  // An offset left from a smaller area would keep rows above the view while
  // lines below stay empty; the selected row stays in view either way.
  if (body > 0) selection.offset = std::min(selection.offset, count > body ? count - body : 0);

  std::vector<TableRow> built;
  std::vector<const TableRow*> in_view;
  // end never passes count, so build_row and rows are indexed only below count.
  const std::size_t end = std::min(count, selection.offset + body);
  if (table.build_row) {
    // Pointers to built rows are taken only after every row is pushed, so no reallocation can move
    // them.
    built.reserve(end - std::min(end, selection.offset));
    for (std::size_t i = selection.offset; i < end; ++i) built.push_back(table.build_row(i));
    for (const auto& row : built) in_view.push_back(&row);
  } else {
    for (std::size_t i = selection.offset; i < end; ++i) in_view.push_back(&table.rows[i]);
  }

  const auto width = fitted_widths(table, columns, in_view);
  std::vector<std::uint16_t> left(width.size());
  std::uint32_t x = r.x;
  for (std::size_t c = 0; c < width.size(); ++c) {
    // Column starts are clamped to the right edge; the 32-bit sum avoids wrapping when widths plus
    // spacing exceed 16 bits.
    left[c] = static_cast<std::uint16_t>(std::min<std::uint32_t>(x, r.right()));
    x += std::uint32_t{width[c]} + table.column_spacing;
  }
  auto draw_cells = [&](std::uint16_t at, const std::vector<TableCell>& cells, bool numbers) {
    for (std::size_t c = 0; c < cells.size() && c < width.size(); ++c) {
      // Only body cells of number columns get this treatment; header cells are cut with "…" like
      // text.
      if (numbers && is_whole_column(table, c) && text_width(cells[c].text) > width[c]) {
        // A number too wide for its column shows as a lone "…" in its first cell, never as a
        // shortened number.
        if (width[c] > 0) buf.set_string(left[c], at, "…", cells[c].style);
        continue;
      }
      // One cell as a one-part span lets draw_parts cut it at the column's width.
      draw_parts(buf, left[c], at, std::span<const TableCell>(&cells[c], 1), width[c]);
    }
  };

  if (header) {
    // The header style covers the full row, spacing gaps included, before any header cell is
    // drawn.
    buf.set_style(Rect{r.x, y, r.width, 1}, table.header_style);
    draw_cells(y, table.header, false);
    ++y;
  }
  for (std::size_t k = 0; k < in_view.size() && y < r.bottom(); ++k, ++y) {
    const Rect row_area{r.x, y, r.width, 1};
    const TableRow& row = *in_view[k];
    // Row style first, then cells, then the highlight on top, so the highlight style overrides
    // what the cells set.
    buf.set_style(row_area, row.style);
    draw_cells(y, row.cells, true);
    // Compares an optional with an index, so with no highlighted row this is false for every row.
    if (highlighted == selection.offset + k) buf.set_style(row_area, table.highlight_style);
  }
}

}  // namespace tui
