// Drawing of every screen from the App into a CellBuffer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tui/app.h"
#include "tui/cell_buffer.h"
#include "tui/widgets.h"

namespace tui {

// The whole screen: main screen, then the popup of the mode. May move the
// tables' scroll offsets; changes nothing else.
void draw_ui(CellBuffer& buf, const Rect& area, App& app);

// Whether the screen as drawn now shows the quote of `symbol`: the quote bar's
// active symbol, and the order-entry popup's symbol while it is open.
bool shows_quote_of(const App& app, std::string_view symbol);

// "{:.2}" in green (zero or more) or red (below zero, NaN); "--" in dark gray when absent.
std::pair<std::string, Color> signed_value_cell(std::optional<double> value);
// "{:.2}", or "--" when absent.
std::string optional_number_text(std::optional<double> value);

// The hotkey bar's label of a chord: "Shift+" → "S-", "Alt+" → "M-", "Ctrl+" → "C-".
std::string hotkey_key_label(const std::string& key);
// "buy×{}", "sell×{}" (the quantity sent, as quantity_text words it), "½close",
// "close" or the action text unchanged.
std::string hotkey_action_label(const core::HotkeyBinding& binding);

// A rectangle of at most the given size, centred in `area`.
Rect centered_rect(std::uint16_t width, std::uint16_t height, const Rect& area);
// A configuration text field of at most 42 cells: focused "{}▌" black on
// white bold (a longer text shows its end after "…"), else padded to 42 in
// white (a longer text shows its start before "…").
Span config_input_span(const std::string& text, ConfigField field, const ConfigForm& form);

}  // namespace tui
