// Configurable hotkeys: key chords bound to trading actions on the active symbol.
#include <fmt/format.h>

#include <array>
#include <cmath>

#include "tui/handlers.h"

namespace tui {

namespace {

// Pairs a chord word with its key. parse_chord copies the key's code and character and adds the
// modifiers read from the text.
struct NamedChordKey {
  std::string_view name;
  KeyEvent key;
};

// These are the multi-letter names a chord's last part may use. A single character stands for
// itself, so the space bar has to be written as "Space".
const std::array kChordNames{
    NamedChordKey{"Enter", KeyEvent::named(KeyCode::Enter)},
    NamedChordKey{"Esc", KeyEvent::named(KeyCode::Esc)},
    NamedChordKey{"Tab", KeyEvent::named(KeyCode::Tab)},
    NamedChordKey{"Backspace", KeyEvent::named(KeyCode::Backspace)},
    NamedChordKey{"Up", KeyEvent::named(KeyCode::Up)},
    NamedChordKey{"Down", KeyEvent::named(KeyCode::Down)},
    NamedChordKey{"Left", KeyEvent::named(KeyCode::Left)},
    NamedChordKey{"Right", KeyEvent::named(KeyCode::Right)},
    NamedChordKey{"Space", KeyEvent::character(' ')},
};

// This returns the first position whose symbol equals `symbol`; positions without a symbol never
// match. It returns null when there is none.
const core::Position* position_for(const App& app, const std::string& symbol) {
  for (const auto& p : app.state.positions)
    if (p.symbol && *p.symbol == symbol) return &p;
  return nullptr;
}

// The uid is preferred, then the position key's code; with neither, an empty code is returned.
std::string position_code(const core::Position& p) {
  if (p.uid) return *p.uid;
  if (p.positionKey && p.positionKey->positionCode) return *p.positionKey->positionCode;
  return {};
}

// This places a DAY limit order. The status line shows the quantity after saturating_trunc, the
// price to two decimals, and what place_order returned.
void place_limit(App& app, const std::string& symbol, bool buy, double quantity, double price,
                 std::string_view done_word, std::string_view error_word) {
  auto broker = app.broker;
  auto r = broker->place_order(symbol, buy ? "BUY" : "SELL", "LIMIT", quantity, price, std::nullopt, "DAY",
                               std::nullopt, std::nullopt);
  if (r)
    app.status_message =
        fmt::format("{} {} ×{} @ {:.2f} → {}", done_word, symbol, saturating_trunc(quantity), price, *r);
  else
    app.status_message = failure_status(r.error(), fmt::format("{} {}", error_word, symbol), "the order may be working",
                                        fmt::format("{} error", error_word));
}

// With the stream gone the last quote is frozen: an order priced from it
// would go out at a price the market has left.
bool refuse_stale_quote(App& app, const std::string& symbol) {
  // stream_ended is set by the run loop once the event channel has disconnected.
  if (!app.stream_ended) return false;
  app.status_message = fmt::format("Stream ended — no live quote for {}; press d, then c to reconnect", symbol);
  return true;
}

void limit_order(App& app, const core::HotkeyBinding& b, const std::string& symbol, bool buy) {
  if (refuse_stale_quote(app, symbol)) return;
  // A binding without a quantity trades one unit.
  const double quantity = b.quantity.value_or(1.0);
  const auto price = hotkey_price(app, symbol, buy, b.price_offset);
  if (!price) {
    app.status_message = fmt::format("No quote for {} — press r", symbol);
    return;
  }
  debug_log(fmt::format("hotkey {} {} x{} @ {:.2f}\n", buy ? "limit_buy" : "limit_sell", symbol, quantity, *price));
  place_limit(app, symbol, buy, quantity, *price, buy ? "Buy" : "Sell", buy ? "Buy" : "Sell");
}

// No stale-quote check happens here, because the close goes through the broker's close_position
// with no price.
void close_position(App& app, const std::string& symbol) {
  const auto* p = position_for(app, symbol);
  if (p == nullptr) {
    app.status_message = fmt::format("No open position in {}", symbol);
    return;
  }
  debug_log(fmt::format("hotkey close_position {}\n", symbol));
  request_close(app, *p, symbol);
}

void close_half(App& app, const std::string& symbol) {
  const auto* p = position_for(app, symbol);
  // A flat, unknown or unreadable quantity has nothing to halve: sending the
  // one-share minimum would open a position instead of closing one.
  const double q = p != nullptr ? p->quantity.value_or(0.0) : 0.0;
  // A NaN quantity compares unequal to 0.0, so it needs its own test.
  if (p == nullptr || q == 0.0 || std::isnan(q)) {
    app.status_message = fmt::format("No open position in {}", symbol);
    return;
  }
  if (refuse_stale_quote(app, symbol)) return;
  // Half the size, but at least one. For example, q = -3 gives 1.5, and q = 1 gives 1.
  const double quantity = std::max(std::fabs(q) * 0.5, 1.0);
  // A short position, with negative quantity, is reduced by buying.
  const bool buy = q < 0;
  const auto price = hotkey_price(app, symbol, buy, std::nullopt);
  if (!price) {
    app.status_message = fmt::format("No quote for {} — press r", symbol);
    return;
  }
  debug_log(fmt::format("hotkey close_half {} x{} @ {:.2f}\n", symbol, quantity, *price));
  place_limit(app, symbol, buy, quantity, *price, "Close ½", "Close ½");
}

}  // namespace

// `what` and `may` are used only when the platform gave no answer, since the outcome is then
// unknown. Any other error shows `label` with the error's text.
std::string failure_status(const core::CoreError& error, std::string_view what, std::string_view may,
                           std::string_view label) {
  if (error.is<core::NoAnswer>()) return fmt::format("{}: no answer from the platform — {}; check Orders", what, may);
  return fmt::format("{}: {}", label, core::to_text(error));
}

void request_close(App& app, const core::Position& position, const std::string& symbol) {
  auto broker = app.broker;
  if (auto r = broker->close_position(position_code(position), symbol))
    app.status_message = fmt::format("Closing {}", symbol);
  else
    app.status_message = failure_status(r.error(), fmt::format("Close {}", symbol), "the position may be closing",
                                        "Close error");
}

// The text is split on '+'. Each part before the last is read as a modifier, and unknown words are
// ignored. For example, "Ctrl+Shift+b" gives Ctrl|Shift with 'b'. Text ending in '+' leaves an
// empty last part and yields nothing.
std::optional<KeyEvent> parse_chord(std::string_view text) {
  std::uint8_t mods = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = text.find('+', start);
    if (plus == std::string_view::npos) break;
    const auto word = text.substr(start, plus - start);
    if (word == "Shift") mods |= kShift;
    else if (word == "Ctrl") mods |= kCtrl;
    else if (word == "Alt") mods |= kAlt;
    start = plus + 1;
  }
  const auto last = text.substr(start);
  if (last.size() == 1) {
    const auto c = static_cast<unsigned char>(last[0]);
    if (c >= 0x80) return std::nullopt;  // half of a multi-byte character
    return KeyEvent::character(c, mods);
  }
  for (const auto& n : kChordNames)
    if (n.name == last) return KeyEvent{n.key.code, n.key.ch, mods};
  return std::nullopt;
}

// A chord with Shift also matches the same press without Shift. For example, "Shift+Ctrl+x"
// matches Ctrl+x, but "x" does not match Shift+x.
bool chord_matches(const KeyEvent& chord, const KeyEvent& press) {
  if (!chord.same_key(press)) return false;
  return chord.modifiers == press.modifiers || chord.modifiers == (press.modifiers | kShift);
}

// Chords are parsed again on every press. An unparsable key is skipped, and the first match wins.
const core::HotkeyBinding* find_hotkey(std::span<const core::HotkeyBinding> bindings, const KeyEvent& press) {
  for (const auto& b : bindings) {
    const auto chord = parse_chord(b.key);
    if (chord && chord_matches(*chord, press)) return &b;
  }
  return nullptr;
}

void handle_hotkey(App& app, const KeyEvent& press) {
  if (const auto* b = find_hotkey(app.config.hotkeys, press)) {
    const core::HotkeyBinding binding = *b;  // the handler may not keep pointers into the config
    run_hotkey(app, binding);
  }
}

// The symbol is copied before dispatch. An unrecognized action only sets the status line.
void run_hotkey(App& app, const core::HotkeyBinding& binding) {
  if (!app.active_symbol) {
    app.status_message = "No active symbol — navigate to a position or order first";
    return;
  }
  const std::string symbol = *app.active_symbol;
  if (binding.action == "limit_buy") limit_order(app, binding, symbol, true);
  else if (binding.action == "limit_sell") limit_order(app, binding, symbol, false);
  else if (binding.action == "close_position") close_position(app, symbol);
  else if (binding.action == "close_half") close_half(app, symbol);
  else app.status_message = fmt::format("Unknown hotkey action: {}", binding.action);
}

}  // namespace tui
