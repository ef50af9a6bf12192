// The grid of styled cells that every widget draws into. The terminal backend
// turns a finished buffer into output; tests read it cell by cell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

struct Cell {
  // One grapheme as UTF-8; empty for the second cell of a wide character.
  std::string symbol = " ";
  Color fg = Color::Reset;
  Color bg = Color::Reset;
  bool bold = false;

  void apply(const Style& style) {
    if (style.fg) fg = *style.fg;
    if (style.bg) bg = *style.bg;
    if (style.bold) bold = true;
  }

  friend bool operator==(const Cell&, const Cell&) = default;
};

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

class CellBuffer {
 public:
  CellBuffer() = default;
  CellBuffer(std::uint16_t width, std::uint16_t height);

  Rect area() const { return Rect{0, 0, width_, height_}; }
  std::uint16_t width() const { return width_; }
  std::uint16_t height() const { return height_; }

  const Cell& cell(std::uint16_t x, std::uint16_t y) const;
  Cell& cell(std::uint16_t x, std::uint16_t y);

  // Writes `text` from (x, y) with `style` patched over the cells, never past
  // column x + max_width nor the buffer's edge. Invalid UTF-8 shows as U+FFFD;
  // control characters are dropped. Returns the column after the last cell written.
  std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text, const Style& style,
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

// Appends the UTF-8 bytes of one code point.
void append_utf8(std::string& out, char32_t cp);

}  // namespace tui
