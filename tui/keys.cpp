/*
 * Turns what the terminal backend read into input events, with no state kept between calls. A
 * character goes through decode_character, where control bytes become named keys or Ctrl chords. A
 * key-code name is tried as a terminfo name, then as "KEY_F(n)", then as an xterm extended name
 * ending in a modifier digit. decode_input is the entry point: after is_escape says the first
 * input is an escape, the caller passes what followed it, and a key that followed comes back with
 * Alt added. describe renders a KeyEvent back as text.
 */
#include "tui/keys.h"

#include <array>
#include <charconv>
#include <string_view>
#include <utility>

namespace tui {

namespace {

// A terminfo key name with the key code and modifiers it decodes to.
struct NamedKey {
  std::string_view name;
  KeyCode code;
  std::uint8_t modifiers;
};

// Key codes by their terminfo names; shifted forms have names of their own.
constexpr std::array kKeyNames{
    NamedKey{"KEY_UP", KeyCode::Up, 0},          NamedKey{"KEY_DOWN", KeyCode::Down, 0},
    NamedKey{"KEY_LEFT", KeyCode::Left, 0},      NamedKey{"KEY_RIGHT", KeyCode::Right, 0},
    NamedKey{"KEY_HOME", KeyCode::Home, 0},      NamedKey{"KEY_END", KeyCode::End, 0},
    NamedKey{"KEY_PPAGE", KeyCode::PageUp, 0},   NamedKey{"KEY_NPAGE", KeyCode::PageDown, 0},
    NamedKey{"KEY_IC", KeyCode::Insert, 0},      NamedKey{"KEY_DC", KeyCode::Delete, 0},
    NamedKey{"KEY_BACKSPACE", KeyCode::Backspace, 0}, NamedKey{"KEY_ENTER", KeyCode::Enter, 0},
    NamedKey{"KEY_BTAB", KeyCode::Tab, kShift},  NamedKey{"KEY_SR", KeyCode::Up, kShift},
    NamedKey{"KEY_SF", KeyCode::Down, kShift},   NamedKey{"KEY_SLEFT", KeyCode::Left, kShift},
    NamedKey{"KEY_SRIGHT", KeyCode::Right, kShift}, NamedKey{"KEY_SHOME", KeyCode::Home, kShift},
    NamedKey{"KEY_SEND", KeyCode::End, kShift},  NamedKey{"KEY_SPREVIOUS", KeyCode::PageUp, kShift},
    NamedKey{"KEY_SNEXT", KeyCode::PageDown, kShift}, NamedKey{"KEY_SIC", KeyCode::Insert, kShift},
    NamedKey{"KEY_SDC", KeyCode::Delete, kShift},
};

// Extended (xterm-style) names: a stem and the xterm modifier number 2..8.
using Stem = std::pair<std::string_view, KeyCode>;
constexpr std::array kExtendedStems{
    Stem{"kUP", KeyCode::Up},    Stem{"kDN", KeyCode::Down},    Stem{"kLFT", KeyCode::Left},
    Stem{"kRIT", KeyCode::Right}, Stem{"kHOM", KeyCode::Home},  Stem{"kEND", KeyCode::End},
    Stem{"kPRV", KeyCode::PageUp}, Stem{"kNXT", KeyCode::PageDown}, Stem{"kIC", KeyCode::Insert},
    Stem{"kDC", KeyCode::Delete},
};

// xterm numbers modifiers as 1 + (Shift 1, Alt 2, Ctrl 4); ours are Shift 1, Ctrl 2, Alt 4.
std::uint8_t xterm_modifiers(int number) {
  // For example, "kUP5" gives 4, so Ctrl; "kUP3" gives Alt; "kUP8" gives 7, so Shift|Alt|Ctrl.
  const int bits = number - 1;
  std::uint8_t out = 0;
  if (bits & 1) out |= kShift;
  if (bits & 2) out |= kAlt;
  if (bits & 4) out |= kCtrl;
  return out;
}

InputEvent decode_key_code(std::string_view name) {
  if (name == "KEY_RESIZE") return ResizeEvent{};
  if (name == "KEY_MOUSE" || name == "KEY_EVENT") return OtherEvent{};
  for (const auto& k : kKeyNames)
    if (k.name == name) return KeyEvent::named(k.code, k.modifiers);
  if (name.starts_with("KEY_F(") && name.ends_with(")")) {
    // For example, "KEY_F(12)" gives F with ch 12. The digits must parse whole, so "KEY_F()" or
    // "KEY_F(x)" falls through and ends as Other.
    const auto digits = name.substr(6, name.size() - 7);
    unsigned number = 0;
    const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec == std::errc{} && p == digits.data() + digits.size()) return KeyEvent{KeyCode::F, number, 0};
  }
  for (const auto& [stem, code] : kExtendedStems) {
    // Only the stem plus exactly one character is tried; a bare stem, or a digit outside 2..8,
    // moves on to the next stem and finally to Other.
    if (!name.starts_with(stem) || name.size() != stem.size() + 1) continue;
    const char digit = name.back();
    if (digit >= '2' && digit <= '8') return KeyEvent::named(code, xterm_modifiers(digit - '0'));
  }
  return KeyEvent::named(KeyCode::Other);
}

KeyEvent decode_character(char32_t c) {
  // These bytes are also Ctrl+H, Ctrl+I, Ctrl+J, Ctrl+M and Ctrl+[, so those chords always read as
  // the named keys instead.
  switch (c) {
    case '\r':
    case '\n': return KeyEvent::named(KeyCode::Enter);
    case '\t': return KeyEvent::named(KeyCode::Tab);
    case 0x7F:
    case 0x08: return KeyEvent::named(KeyCode::Backspace);
    case 0x1B: return KeyEvent::named(KeyCode::Esc);
    case 0x00: return KeyEvent::character(' ', kCtrl);
    default: break;
  }
  // For example, 0x01 gives Ctrl+a and 0x1A gives Ctrl+z; the bytes caught by the switch above
  // never reach here.
  if (c >= 0x01 && c <= 0x1A) return KeyEvent::character(U'a' + (c - 1), kCtrl);
  // 0x1C..0x1F give Ctrl with '\\', ']', '^' and '_'.
  if (c >= 0x1C && c <= 0x1F) return KeyEvent::character(U'\\' + (c - 0x1C), kCtrl);
  // A capital arrives as the character alone: the terminal does not say Shift.
  return KeyEvent::character(c);
}

InputEvent decode_one(const RawInput& input) {
  if (input.is_key_code) return decode_key_code(input.name);
  return decode_character(input.ch);
}

}  // namespace

bool is_escape(const RawInput& input) { return !input.is_key_code && input.ch == 0x1B; }

InputEvent decode_input(const RawInput& first, const std::optional<RawInput>& after_escape) {
  // With no follow-up the escape decodes alone as Esc.
  if (!is_escape(first) || !after_escape) return decode_one(first);
  InputEvent next = decode_one(*after_escape);
  // A resize or other event that follows an escape is returned as it is, and the escape is
  // dropped.
  if (auto* key = std::get_if<KeyEvent>(&next)) {
    key->modifiers |= kAlt;
    return *key;
  }
  return next;
}

std::string describe(const KeyEvent& key) {
  std::string out;
  if (key.modifiers & kCtrl) out += "Ctrl+";
  if (key.modifiers & kAlt) out += "Alt+";
  if (key.modifiers & kShift) out += "Shift+";
  // Indexed by the KeyCode value, so the order must follow the enum's 17 codes; the Char slot is
  // never read.
  static constexpr std::array<std::string_view, 17> names{"",     "Enter", "Esc",    "Tab",      "Backspace", "Up",
                                                          "Down", "Left",  "Right",  "Home",     "End",       "PageUp",
                                                          "PageDown", "Insert", "Delete", "F", "Other"};
  if (key.code == KeyCode::Char) {
    // A non-ASCII character is shown as "U+" and its decimal number.
    if (key.ch < 0x80) out.push_back(static_cast<char>(key.ch));
    else out += "U+" + std::to_string(static_cast<unsigned>(key.ch));
  } else {
    out += names[static_cast<std::size_t>(key.code)];
    if (key.code == KeyCode::F) out += std::to_string(static_cast<unsigned>(key.ch));
  }
  return out;
}

}  // namespace tui
