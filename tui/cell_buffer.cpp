/*
 * Measures UTF-8 text in terminal columns and holds the grid of cells a screen is drawn into. A
 * decoder turns bytes into code points, putting U+FFFD in place of broken sequences. Two sorted
 * range tables give each code point zero, one or two columns, and text_width, shows_anything and
 * the two cut functions build on that. CellBuffer keeps its cells row by row in one vector. write
 * attaches zero-width marks to the cell before them and gives a wide character a second cell with
 * an empty symbol. set_style and clear first clip their rect to the buffer through
 * Rect::intersect.
 */
#include "tui/cell_buffer.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/text.h"

namespace tui {

namespace {

// An inclusive span of code points. Each table below is sorted by `first`, which the binary search
// in `in` needs.
struct Range {
  char32_t first;
  char32_t last;
};

// Combining marks and zero-width characters that join the previous cell.
constexpr std::array kZeroWidth{
    Range{0x0300, 0x036F}, Range{0x0483, 0x0489}, Range{0x0591, 0x05BD}, Range{0x0610, 0x061A},
    Range{0x064B, 0x065F}, Range{0x0E31, 0x0E31}, Range{0x0E34, 0x0E3A}, Range{0x1AB0, 0x1AFF},
    Range{0x1DC0, 0x1DFF}, Range{0x200B, 0x200F}, Range{0x2028, 0x202E}, Range{0x2060, 0x2064},
    Range{0x20D0, 0x20FF}, Range{0xFE00, 0xFE0F}, Range{0xFE20, 0xFE2F}, Range{0xFEFF, 0xFEFF},
};

// East Asian wide and full-width blocks, and the emoji blocks.
constexpr std::array kWide{
    Range{0x1100, 0x115F},   Range{0x231A, 0x231B},   Range{0x2329, 0x232A},   Range{0x23E9, 0x23EC},
    Range{0x23F0, 0x23F0},   Range{0x23F3, 0x23F3},   Range{0x25FD, 0x25FE},   Range{0x2614, 0x2615},
    Range{0x2648, 0x2653},   Range{0x267F, 0x267F},   Range{0x2693, 0x2693},   Range{0x26A1, 0x26A1},
    Range{0x26AA, 0x26AB},   Range{0x26BD, 0x26BE},   Range{0x26C4, 0x26C5},   Range{0x26CE, 0x26CE},
    Range{0x26D4, 0x26D4},   Range{0x26EA, 0x26EA},   Range{0x26F2, 0x26F3},   Range{0x26F5, 0x26F5},
    Range{0x26FA, 0x26FA},   Range{0x26FD, 0x26FD},   Range{0x2705, 0x2705},   Range{0x270A, 0x270B},
    Range{0x2728, 0x2728},   Range{0x274C, 0x274C},   Range{0x274E, 0x274E},   Range{0x2753, 0x2755},
    Range{0x2757, 0x2757},   Range{0x2795, 0x2797},   Range{0x27B0, 0x27B0},   Range{0x27BF, 0x27BF},
    Range{0x2B1B, 0x2B1C},   Range{0x2B50, 0x2B50},   Range{0x2B55, 0x2B55},   Range{0x2E80, 0x303E},
    Range{0x3041, 0x33FF},   Range{0x3400, 0x4DBF},   Range{0x4E00, 0x9FFF},   Range{0xA000, 0xA4CF},
    Range{0xA960, 0xA97F},   Range{0xAC00, 0xD7A3},   Range{0xF900, 0xFAFF},   Range{0xFE10, 0xFE19},
    Range{0xFE30, 0xFE6F},   Range{0xFF00, 0xFF60},   Range{0xFFE0, 0xFFE6},   Range{0x16FE0, 0x16FE4},
    Range{0x17000, 0x18AFF}, Range{0x1B000, 0x1B2FF}, Range{0x1F004, 0x1F004}, Range{0x1F0CF, 0x1F0CF},
    Range{0x1F18E, 0x1F18E}, Range{0x1F191, 0x1F19A}, Range{0x1F200, 0x1F251}, Range{0x1F300, 0x1F64F},
    Range{0x1F680, 0x1F6FF}, Range{0x1F7E0, 0x1F7EB}, Range{0x1F90C, 0x1F9FF}, Range{0x1FA70, 0x1FAFF},
    Range{0x20000, 0x2FFFD}, Range{0x30000, 0x3FFFD},
};

// upper_bound finds the first range starting above cp, so only the range before it can hold cp.
// For cp 0x0E32 in kZeroWidth it lands on {0x0E34,…}, steps back to {0x0E31,0x0E31}, and 0x0E32 >
// 0x0E31 gives false.
template <std::size_t N>
bool in(const std::array<Range, N>& ranges, char32_t cp) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                             [](char32_t value, const Range& r) { return value < r.first; });
  // cp lies below the start of every range.
  if (it == ranges.begin()) return false;
  --it;
  return cp <= it->last;
}

// Decodes one code point at `pos`, advancing it; U+FFFD for a broken sequence.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  // Needs pos < text.size(); every caller loops while that holds.
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  int extra = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte gives how many continuation bytes follow and its payload bits. `min` rejects
  // overlong forms: C0 80 decodes to 0, which is below 0x80, so it yields U+FFFD.
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, cp = lead & 0x07, min = 0x10000;
  } else {
    // A stray continuation byte or a lead of F8 and above uses one byte.
    ++pos;
    return 0xFFFD;
  }
  std::size_t i = pos + 1;
  for (int k = 0; k < extra; ++k, ++i) {
    if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // pos stops at the offending byte rather than after it, so a valid lead there is decoded
      // next. E2 41 gives U+FFFD and then 'A'.
      pos = i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  }
  pos = i;
  // Surrogates and values past U+10FFFF are refused only after all their bytes were used.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  return cp;
}

}  // namespace

// All or nothing: when the encoded bytes would pass kCapacity, the symbol is left as it was and
// the result is false.
bool CellSymbol::append(char32_t cp) {
  char bytes[4];
  const std::size_t n = core::encode_utf8(cp, bytes);
  if (size_ + n > kCapacity) return false;
  for (std::size_t i = 0; i < n; ++i) bytes_[size_++] = bytes[i];
  return true;
}

// The area inside a one-cell border. A rect too small for one gets an empty rect at its clamped
// corner: {3,0,1,5} gives {4,1,0,0}.
Rect Rect::inner() const {
  if (width < 2 || height < 2) return Rect{static_cast<std::uint16_t>(x + std::min<std::uint16_t>(width, 1)),
                                           static_cast<std::uint16_t>(y + std::min<std::uint16_t>(height, 1)), 0, 0};
  return Rect{static_cast<std::uint16_t>(x + 1), static_cast<std::uint16_t>(y + 1),
              static_cast<std::uint16_t>(width - 2), static_cast<std::uint16_t>(height - 2)};
}

// Edges are compared in 32 bits. An empty result keeps the overlap's origin, so loops over it run
// zero times.
Rect Rect::intersect(const Rect& other) const {
  const std::uint32_t x1 = std::max(x, other.x);
  const std::uint32_t y1 = std::max(y, other.y);
  const std::uint32_t x2 = std::min(right(), other.right());
  const std::uint32_t y2 = std::min(bottom(), other.bottom());
  if (x2 <= x1 || y2 <= y1) return Rect{static_cast<std::uint16_t>(x1), static_cast<std::uint16_t>(y1), 0, 0};
  return Rect{static_cast<std::uint16_t>(x1), static_cast<std::uint16_t>(y1), static_cast<std::uint16_t>(x2 - x1),
              static_cast<std::uint16_t>(y2 - y1)};
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Everything below U+0300 takes one column, which write relies on for its shortcut.
int code_point_width(char32_t cp) {
  if (cp < 0x300) return 1;
  // Letter-like symbols up to the first wide sign, and the box-drawing and
  // block elements the borders use: no zero-width and no wide code points.
  if ((cp >= 0x2100 && cp < 0x231A) || (cp >= 0x2500 && cp < 0x25FD)) return 1;
  if (in(kZeroWidth, cp)) return 0;
  if (in(kWide, cp)) return 2;
  return 1;
}

// Control characters add nothing. A broken sequence counts as U+FFFD, one column.
std::size_t text_width(std::string_view text) {
  std::size_t width = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = next_code_point(text, pos);
    if (!is_control(cp)) width += static_cast<std::size_t>(code_point_width(cp));
  }
  return width;
}

// True only for a code point that takes a column and is neither a space nor a control.
bool shows_anything(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = next_code_point(text, pos);
    if (cp != ' ' && !is_control(cp) && code_point_width(cp) > 0) return true;
  }
  return false;
}

// Keeps the longest prefix that fits in width - 1 columns and adds the one-column "…". For
// "abcdef" at width 4 that is "abc…". At width 0 not even the ellipsis fits, so the result is
// empty.
std::string cut_to_width(std::string_view text, std::size_t width) {
  if (text_width(text) <= width) return std::string(text);
  if (width == 0) return {};
  std::size_t used = 0;
  std::size_t pos = 0;
  std::size_t end = 0;
  while (pos < text.size()) {
    const char32_t cp = next_code_point(text, pos);
    const std::size_t w = is_control(cp) ? 0 : static_cast<std::size_t>(code_point_width(cp));
    // width is at least 1 here, so width - 1 cannot wrap. Marks after the first character that
    // does not fit are dropped with it.
    if (used + w > width - 1) break;
    used += w;
    end = pos;
  }
  std::string out(text.substr(0, end));
  out += "…";
  return out;
}

// The mirror of cut_to_width, keeping the end: "abcdef" at width 4 gives "…def". Start offsets are
// gathered first because UTF-8 cannot be walked backwards here.
std::string cut_start_to_width(std::string_view text, std::size_t width) {
  if (text_width(text) <= width) return std::string(text);
  if (width == 0) return {};
  struct Point {
    std::size_t start;
    std::size_t width;
  };
  std::vector<Point> points;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t cp = next_code_point(text, pos);
    points.push_back({start, is_control(cp) ? 0 : static_cast<std::size_t>(code_point_width(cp))});
  }
  std::size_t used = 0;
  std::size_t first = points.size();
  while (first > 0 && used + points[first - 1].width <= width - 1) used += points[--first].width;
  // Marks whose character did not fit go with it.
  while (first < points.size() && points[first].width == 0) ++first;
  std::string out = "…";
  if (first < points.size()) out += text.substr(points[first].start);
  return out;
}

// Row-major storage, so the cell (x, y) is at y * width + x.
CellBuffer::CellBuffer(std::uint16_t width, std::uint16_t height)
    : width_(width), height_(height), cells_(std::size_t{width} * height) {}

// at() throws std::out_of_range for a position outside the buffer. write and the other loops index
// directly after clipping.
const Cell& CellBuffer::cell(std::uint16_t x, std::uint16_t y) const { return cells_.at(std::size_t{y} * width_ + x); }
Cell& CellBuffer::cell(std::uint16_t x, std::uint16_t y) { return cells_.at(std::size_t{y} * width_ + x); }

std::uint16_t CellBuffer::set_string(std::uint16_t x, std::uint16_t y, std::string_view text, const Style& style,
                                     std::size_t max_width) {
  return write(x, y, text, style, max_width).end;
}

// Returns the column after the last cell written and the part of the text that did not fit. limit
// is x + max_width clipped to the row: at width 80, x 70 and max_width 20 it is 80.
CellBuffer::Written CellBuffer::write(std::uint16_t x, std::uint16_t y, std::string_view text, const Style& style,
                                      std::size_t max_width) {
  if (y >= height_ || x >= width_) return {x, text};
  const std::size_t limit = std::min<std::size_t>(width_, std::size_t{x} + std::min<std::size_t>(max_width, width_));
  std::size_t col = x;
  Cell* previous = nullptr;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = next_code_point(text, pos);
    // Control characters are skipped and take no cell.
    if (is_control(cp)) continue;
    const int w = cp < 0x300 ? 1 : code_point_width(cp);
    if (w == 0) {
      // A mark joins the cell this call wrote last. It is dropped when it starts the text or when
      // the symbol is full.
      if (previous != nullptr) (void)previous->symbol.append(cp);
      continue;
    }
    // A character that would cross the limit, even a wide one with one column left, ends the
    // write. pos goes back so that it begins the returned rest.
    if (col + static_cast<std::size_t>(w) > limit) {
      pos = start;
      break;
    }
    Cell& c = cells_[std::size_t{y} * width_ + col];
    // Never leave half of a wide character behind.
    if (c.symbol.empty() && col > 0) cells_[std::size_t{y} * width_ + col - 1].symbol = " ";
    const std::size_t after = col + static_cast<std::size_t>(w);
    if (after < width_ && cells_[std::size_t{y} * width_ + after].symbol.empty())
      cells_[std::size_t{y} * width_ + after].symbol = " ";
    if (cp < 0x80) {
      c.symbol.set_ascii(static_cast<char>(cp));
    } else {
      c.symbol.clear();
      (void)c.symbol.append(cp);
    }
    c.apply(style);
    previous = &c;
    // The second cell of a wide character gets an empty symbol in the same style. This keeps
    // row_text's width equal to the buffer's width.
    if (w == 2) {
      Cell& rest = cells_[std::size_t{y} * width_ + col + 1];
      rest.symbol.clear();
      rest.apply(style);
    }
    col += static_cast<std::size_t>(w);
  }
  return {static_cast<std::uint16_t>(col), text.substr(pos)};
}

// Cells outside the buffer are ignored because of the clip.
void CellBuffer::set_style(const Rect& rect, const Style& style) {
  const Rect r = rect.intersect(area());
  for (std::uint32_t yy = r.y; yy < r.bottom(); ++yy)
    for (std::uint32_t xx = r.x; xx < r.right(); ++xx) cells_[yy * width_ + xx].apply(style);
}

void CellBuffer::clear(const Rect& rect) {
  const Rect r = rect.intersect(area());
  for (std::uint32_t yy = r.y; yy < r.bottom(); ++yy)
    for (std::uint32_t xx = r.x; xx < r.right(); ++xx) cells_[yy * width_ + xx] = Cell{};
}

void CellBuffer::reset() { std::fill(cells_.begin(), cells_.end(), Cell{}); }

// Resizing drops all content instead of keeping what overlaps.
void CellBuffer::resize(std::uint16_t width, std::uint16_t height) {
  width_ = width;
  height_ = height;
  cells_.assign(std::size_t{width} * height, Cell{});
}

// Joins each cell's symbol. The empty right halves of wide characters add nothing.
std::string CellBuffer::row_text(std::uint16_t y) const {
  std::string out;
  for (std::uint16_t x = 0; x < width_; ++x) out += cell(x, y).symbol;
  return out;
}

std::vector<std::string> CellBuffer::rows() const {
  std::vector<std::string> out;
  out.reserve(height_);
  for (std::uint16_t y = 0; y < height_; ++y) out.push_back(row_text(y));
  return out;
}

}  // namespace tui
