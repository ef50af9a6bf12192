// The grid of styled cells that every widget draws into. The terminal backend
// turns a finished buffer into output; tests read it cell by cell.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tui {

// The sixteen named terminal colours, plus the terminal's default.
enum class Color : std::uint8_t {
  Reset,
  Black,
  Red,
  Green,
  Yellow,
  Blue,
  Magenta,
  Cyan,
  Gray,      // ANSI 37
  DarkGray,  // ANSI 90
  LightRed,
  LightGreen,
  LightYellow,
  LightBlue,
  LightMagenta,
  LightCyan,
  White,  // ANSI 97
};

// A style patch: unset colours leave what is underneath; bold only adds.
struct Style {
  std::optional<Color> fg;
  std::optional<Color> bg;
  bool bold = false;

  friend bool operator==(const Style&, const Style&) = default;
};

inline Style fg(Color c) { return Style{.fg = c}; }
inline Style fg_bold(Color c) { return Style{.fg = c, .bold = true}; }
inline Style fg_bg(Color f, Color b, bool bold = false) { return Style{.fg = f, .bg = b, .bold = bold}; }

// One grapheme's UTF-8 bytes, held inline so that cells are cheap to reset,
// compare and copy. Combining marks beyond the room are dropped: no terminal
// shows a pile of them in one cell anyway.
class CellSymbol {
 public:
  static constexpr std::size_t kCapacity = 15;

  constexpr CellSymbol() = default;
  // Implicit, so that a cell's symbol can be set from a text.
  constexpr CellSymbol(std::string_view text) { assign(text); }  // NOLINT(google-explicit-constructor)
  constexpr CellSymbol(const char* text) : CellSymbol(std::string_view(text)) {}  // NOLINT(google-explicit-constructor)

  // Keeps as many whole code points of `text` as fit.
  constexpr void assign(std::string_view text) {
    std::size_t n = text.size() < kCapacity ? text.size() : kCapacity;
    if (n < text.size())
      while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    for (std::size_t i = 0; i < kCapacity; ++i) bytes_[i] = i < n ? text[i] : '\0';
    size_ = static_cast<std::uint8_t>(n);
  }
  constexpr void clear() { assign({}); }
  // Holds exactly the one ASCII character `c`.
  constexpr void set_ascii(char c) {
    bytes_ = {};
    bytes_[0] = c;
    size_ = 1;
  }
  // Adds the code point's UTF-8 bytes when they fit; false when dropped.
  bool append(char32_t cp);

  constexpr bool empty() const { return size_ == 0; }
  constexpr std::size_t size() const { return size_; }
  constexpr std::string_view view() const { return std::string_view(bytes_.data(), size_); }
  constexpr operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)
  constexpr const char* begin() const { return bytes_.data(); }
  constexpr const char* end() const { return bytes_.data() + size_; }

  // Unused bytes are always zero, so comparing every byte compares the text.
  friend constexpr bool operator==(const CellSymbol&, const CellSymbol&) = default;
  friend constexpr bool operator==(const CellSymbol& a, std::string_view b) { return a.view() == b; }
  friend constexpr bool operator==(const CellSymbol& a, const char* b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& out, const CellSymbol& s) { return out << s.view(); }

 private:
  std::array<char, kCapacity> bytes_{};
  std::uint8_t size_ = 0;
};

struct Cell {
  // One grapheme as UTF-8; empty for the second cell of a wide character.
  CellSymbol symbol{" "};
  Color fg = Color::Reset;
  Color bg = Color::Reset;
  bool bold = false;

  void apply(const Style& style) {
    if (style.fg) fg = *style.fg;
    if (style.bg) bg = *style.bg;
    if (style.bold) bold = true;
  }

  // Every byte of a cell is part of its value (no padding, unused symbol
  // bytes zero), so cells and rows compare as bytes.
  friend bool operator==(const Cell& a, const Cell& b) { return std::memcmp(&a, &b, sizeof(Cell)) == 0; }
};
static_assert(std::is_trivially_copyable_v<Cell> && std::has_unique_object_representations_v<Cell>);

// Whether two rows of cells are the same, compared as bytes.
inline bool same_cells(std::span<const Cell> a, std::span<const Cell> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size_bytes()) == 0);
}

struct Rect {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;

  std::uint32_t right() const { return std::uint32_t{x} + width; }
  std::uint32_t bottom() const { return std::uint32_t{y} + height; }
  bool empty() const { return width == 0 || height == 0; }
  // The rectangle shrunk by one cell on every side (empty when too small).
  Rect inner() const;
  Rect intersect(const Rect& other) const;

  friend bool operator==(const Rect&, const Rect&) = default;
};

// Columns a code point takes: 0 (combining marks), 1, or 2 (wide characters).
int code_point_width(char32_t cp);
// True for C0 and C1 control characters and DEL: never put on the screen.
bool is_control(char32_t cp);
// Display width of a UTF-8 text, control characters not counted.
std::size_t text_width(std::string_view text);
// Whether the text shows anything but blanks: a character that is neither a
// space, a control character nor a zero-width mark.
bool shows_anything(std::string_view text);
// `text` when it takes at most `width` columns; else as much of its start as
// fits before a final "…" (nothing when `width` is 0).
std::string cut_to_width(std::string_view text, std::size_t width);
// The same keeping the end: "…" and as much of the end as fits after it.
std::string cut_start_to_width(std::string_view text, std::size_t width);

class CellBuffer {
 public:
  CellBuffer() = default;
  CellBuffer(std::uint16_t width, std::uint16_t height);

  Rect area() const { return Rect{0, 0, width_, height_}; }
  std::uint16_t width() const { return width_; }
  std::uint16_t height() const { return height_; }

  const Cell& cell(std::uint16_t x, std::uint16_t y) const;
  Cell& cell(std::uint16_t x, std::uint16_t y);
  // The cells of row y (empty past the last row).
  std::span<const Cell> row(std::uint16_t y) const {
    if (y >= height_) return {};
    return std::span<const Cell>(cells_).subspan(std::size_t{y} * width_, width_);
  }

  // Writes `text` from (x, y) with `style` patched over the cells, never past
  // column x + max_width nor the buffer's edge. Invalid UTF-8 shows as U+FFFD;
  // control characters are dropped. Returns the column after the last cell written.
  std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text, const Style& style,
                           std::size_t max_width = SIZE_MAX);
  struct Written {
    std::uint16_t end;      // the column after the last cell written
    std::string_view rest;  // the part of the text that did not fit
  };
  // set_string that also tells what did not fit.
  Written write(std::uint16_t x, std::uint16_t y, std::string_view text, const Style& style,
                std::size_t max_width = SIZE_MAX);
  // Patches `style` over every cell of `rect` (clipped to the buffer).
  void set_style(const Rect& rect, const Style& style);
  // Every cell of `rect` back to a plain space.
  void clear(const Rect& rect);
  void reset();
  void resize(std::uint16_t width, std::uint16_t height);

  // One row's symbols joined (wide characters once), for tests.
  std::string row_text(std::uint16_t y) const;
  std::vector<std::string> rows() const;

 private:
  std::uint16_t width_ = 0;
  std::uint16_t height_ = 0;
  std::vector<Cell> cells_;
};

}  // namespace tui
