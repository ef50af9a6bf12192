// Input events and their decoding from what the terminal backend reads.
//
// The backend hands over raw inputs (a character, or a key code by its
// terminfo name such as "KEY_UP" or "kUP5"); decode_input turns them into a
// KeyEvent. Nothing here touches the terminal, so every rule is tested alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tui {

enum class KeyCode : std::uint8_t {
  Char,  // `ch` holds the character
  Enter,
  Esc,
  Tab,
  Backspace,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PageUp,
  PageDown,
  Insert,
  Delete,
  F,      // function key, `ch` holds its number
  Other,  // a named key we have no name for
};

inline constexpr std::uint8_t kShift = 1;
inline constexpr std::uint8_t kCtrl = 2;
inline constexpr std::uint8_t kAlt = 4;

struct KeyEvent {
  KeyCode code = KeyCode::Other;
  char32_t ch = 0;
  std::uint8_t modifiers = 0;

  static KeyEvent character(char32_t c, std::uint8_t mods = 0) { return {KeyCode::Char, c, mods}; }
  static KeyEvent named(KeyCode k, std::uint8_t mods = 0) { return {k, 0, mods}; }

  bool is_char(char32_t c) const { return code == KeyCode::Char && ch == c; }
  // Same key, whatever the modifiers.
  bool same_key(const KeyEvent& other) const { return code == other.code && ch == other.ch; }

  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

struct ResizeEvent {
  friend bool operator==(const ResizeEvent&, const ResizeEvent&) = default;
};
// Mouse and anything else the terminal reports that is no key press.
struct OtherEvent {
  friend bool operator==(const OtherEvent&, const OtherEvent&) = default;
};

using InputEvent = std::variant<KeyEvent, ResizeEvent, OtherEvent>;

// What the backend read: a character, or a key code known by its terminfo name.
struct RawInput {
  bool is_key_code = false;
  char32_t ch = 0;    // the character when !is_key_code
  std::string name;   // the key code's name when is_key_code ("KEY_UP", "kUP5", "KEY_F(3)")

  static RawInput character(char32_t c) { return {false, c, {}}; }
  static RawInput key_code(std::string n) { return {true, 0, std::move(n)}; }
};

// True when the input is a lone escape whose meaning depends on what follows
// within the escape delay (Alt arrives as an escape prefix).
bool is_escape(const RawInput& input);

// `after_escape` is what arrived within the escape delay after an escape
// (absent: nothing arrived, or the first input is no escape).
InputEvent decode_input(const RawInput& first, const std::optional<RawInput>& after_escape = std::nullopt);

// A readable name of a key event for debug output ("Ctrl+x", "Alt+Up").
std::string describe(const KeyEvent& key);

}  // namespace tui
