// The configured hotkeys parsed for the key handler: each chord a key event,
// each action a value, so a key press compares keys and never reads text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "tui/keys.h"

namespace tui {

enum class HotkeyAction : std::uint8_t { LimitBuy, LimitSell, ClosePosition, CloseHalf, Unknown };

// One binding as the key handler runs it.
struct Hotkey {
  std::optional<KeyEvent> chord;  // absent when the key text names no key: nothing presses it
  HotkeyAction action = HotkeyAction::Unknown;
  std::string unknown_action;  // an Unknown action's text as configured, for its message
  std::optional<double> quantity;
  std::optional<double> price_offset;

  friend bool operator==(const Hotkey&, const Hotkey&) = default;
};

// The chord of a binding's key text; absent when it names no key.
std::optional<KeyEvent> parse_chord(std::string_view text);
// Same key, and the chord's modifiers equal the press's with or without Shift.
bool chord_matches(const KeyEvent& chord, const KeyEvent& press);
// The binding with its chord and action parsed.
Hotkey parse_hotkey(const core::HotkeyBinding& binding);

// A configuration's bindings parsed once: one Hotkey per binding, in their order.
class HotkeyTable {
 public:
  HotkeyTable() = default;
  explicit HotkeyTable(std::vector<core::HotkeyBinding> bindings);

  // What the table was parsed from.
  const std::vector<core::HotkeyBinding>& bindings() const { return bindings_; }
  std::span<const Hotkey> hotkeys() const { return hotkeys_; }
  // The first hotkey whose chord matches the press, or null; points into the table.
  const Hotkey* find(const KeyEvent& press) const;

 private:
  std::vector<core::HotkeyBinding> bindings_;
  std::vector<Hotkey> hotkeys_;
};

}  // namespace tui
