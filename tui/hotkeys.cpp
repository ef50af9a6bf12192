// Configurable hotkeys: key chords bound to trading actions on the active symbol.
#include "tui/hotkeys.h"

#include <fmt/format.h>

#include <array>
#include <cmath>

#include "tui/handlers.h"

namespace tui {

namespace {

// A word that may end a chord's text, with the key it names; the entry carries no modifiers, since
// parse_chord adds the ones written before it.
struct NamedChordKey {
  std::string_view name;
  KeyEvent key;
};

// The only words longer than one character that a chord may end in. "Space" gives the space
// character, so it matches a typed ' ' exactly as the text " " would. Any other word makes the
// chord absent.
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

struct NamedAction {
  std::string_view name;
  HotkeyAction action;
};

// Configured action texts, matched exactly and case-sensitively; a text not listed leaves the
// hotkey's action Unknown.
const std::array kActionNames{
    NamedAction{"limit_buy", HotkeyAction::LimitBuy},
    NamedAction{"limit_sell", HotkeyAction::LimitSell},
    NamedAction{"close_position", HotkeyAction::ClosePosition},
    NamedAction{"close_half", HotkeyAction::CloseHalf},
};

// The first position held for the symbol; positions with no symbol are skipped, and null means
// none is held.
const core::Position* position_for(const App& app, const std::string& symbol) {
  for (const auto& p : app.state.positions)
    if (p.symbol && *p.symbol == symbol) return &p;
  return nullptr;
}

// The uid first, then the position key's code; with neither, the empty string is what
// request_close passes to the broker.
std::string position_code(const core::Position& p) {
  if (p.uid) return *p.uid;
  if (p.positionKey && p.positionKey->positionCode) return *p.positionKey->positionCode;
  return {};
}

// The wait and the confirmation name the quantity sent, a fraction as it is.
void place_limit(App& app, const std::string& symbol, bool buy, double quantity, double price, std::string_view word) {
  app.wait_for_broker(sending_order_text(word, symbol, quantity, price));
  // An absent result (the wait ended before the call came back) becomes wait_ended_unanswered and
  // takes the failure road below. The order is LIMIT with time in force DAY, and the three
  // optional fields are left unset.
  auto r = app.call_broker([symbol, buy, quantity, price](core::Broker& b) {
                return b.place_order(symbol, buy ? "BUY" : "SELL", "LIMIT", quantity, price, std::nullopt, "DAY",
                                     std::nullopt, std::nullopt);
              }).value_or(std::unexpected(wait_ended_unanswered()));
  if (r) {
    // *r is what the broker returned for the order; note_sent_order keeps it with a label that has
    // no price.
    app.status_message = fmt::format("{} {} ×{} @ {:.2f} → {}", word, symbol, quantity_text(quantity), price, *r);
    app.note_sent_order(*r, fmt::format("{} {} ×{}", word, symbol, quantity_text(quantity)));
  } else {
    app.status_message = failure_status(r.error(), fmt::format("{} {}", word, symbol), "the order may be working",
                                        fmt::format("{} error", word));
  }
  // Set only by a NoAnswer failure: a success or any other error clears a flag left by an earlier
  // request.
  app.outcome_unknown = !r && r.error().is<core::NoAnswer>();
}

// With the stream gone the last quote is frozen too: the refusal says that
// the order would go out at a price the market has left.
bool refuse_stale_quote(App& app, const std::string& symbol) {
  // Refuses only while stream_ended is set; otherwise nothing is written and the caller goes on.
  return refuse_on_ended_stream(app, app.status_message, fmt::format("no live quote for {}", symbol));
}

void limit_order(App& app, const Hotkey& b, const std::string& symbol, bool buy) {
  // Checked before the price, since the price would come from the frozen quote.
  if (refuse_stale_quote(app, symbol)) return;
  // An unconfigured quantity sends one share.
  const double quantity = b.quantity.value_or(1.0);
  const auto price = hotkey_price(app, symbol, buy, b.price_offset);
  // No price means no quote to base the limit on, so nothing is sent.
  if (!price) {
    app.status_message = fmt::format("No quote for {} — press r", symbol);
    return;
  }
  debug_log(fmt::format("hotkey {} {} x{} @ {:.2f}\n", buy ? "limit_buy" : "limit_sell", symbol, quantity, *price));
  place_limit(app, symbol, buy, quantity, *price, buy ? "Buy" : "Sell");
}

void close_position(App& app, const std::string& symbol) {
  const auto* p = position_for(app, symbol);
  // The position is looked up before the stream is checked, so with both missing the trader reads
  // "No open position".
  if (p == nullptr) {
    app.status_message = fmt::format("No open position in {}", symbol);
    return;
  }
  if (refuse_on_ended_stream(app, app.status_message, fmt::format("Close {} not sent", symbol))) return;
  debug_log(fmt::format("hotkey close_position {}\n", symbol));
  request_close(app, *p, symbol);
}

void close_half(App& app, const std::string& symbol) {
  const auto* p = position_for(app, symbol);
  // A flat, unknown or unreadable quantity has nothing to halve: sending the
  // one-share minimum would open a position instead of closing one.
  const double q = p != nullptr ? p->quantity.value_or(0.0) : 0.0;
  if (p == nullptr || q == 0.0 || std::isnan(q)) {
    app.status_message = fmt::format("No open position in {}", symbol);
    return;
  }
  if (refuse_stale_quote(app, symbol)) return;
  // At least one share, never more than the position: a close must not open
  // the other side.
  const double quantity = std::min(std::max(std::fabs(q) * 0.5, 1.0), std::fabs(q));
  // A short position (q below zero) is halved with a buy, a long one with a sell.
  const bool buy = q < 0;
  // No configured offset applies to a half close; the price comes from the quote alone.
  const auto price = hotkey_price(app, symbol, buy, std::nullopt);
  if (!price) {
    app.status_message = fmt::format("No quote for {} — press r", symbol);
    return;
  }
  debug_log(fmt::format("hotkey close_half {} x{} @ {:.2f}\n", symbol, quantity, *price));
  place_limit(app, symbol, buy, quantity, *price, "Close ½");
}

}  // namespace

std::string failure_status(const core::CoreError& error, std::string_view what, std::string_view may,
                           std::string_view label) {
  // A worded NoAnswer carries its own full text, which is shown unchanged. An unworded one gets
  // the "check Orders" line built from `what` and `may`.
  if (const auto* none = std::get_if<core::NoAnswer>(&error.value)) {
    if (none->worded) return none->message;
    return fmt::format("{}: {} — {}; check Orders", what, core::came_back_text(*none), may);
  }
  // NotSent names the request by `what`, not by `label`, because nothing went out; every other
  // error uses `label`.
  if (error.is<core::NotSent>()) return fmt::format("{}: {}", what, core::to_text(error));
  return fmt::format("{}: {}", label, core::to_text(error));
}

// Recovers `what` from the earlier status: the text before the ": {came back} — " marker built
// from a default NoAnswer. Returns absent when the outcome is not NotSent or the marker is not in
// `unknown`. The empty `may` and `label` go unread on the NotSent road.
std::optional<std::string> left_call_status(std::string_view unknown, const core::CoreError& outcome) {
  if (!outcome.is<core::NotSent>()) return std::nullopt;
  const std::string unanswered = fmt::format(": {} — ", core::came_back_text(core::NoAnswer{}));
  const auto what = unknown.find(unanswered);
  if (what == std::string_view::npos) return std::nullopt;
  return failure_status(outcome, unknown.substr(0, what), "", "");
}

// `shown` is written only when refusing, so the caller's text stays as it was otherwise.
bool refuse_on_ended_stream(const App& app, std::string& shown, std::string_view not_sent) {
  if (!app.stream_ended) return false;
  shown = fmt::format("Stream ended — {}; press d, then c to reconnect", not_sent);
  return true;
}

void request_close(App& app, const core::Position& position, const std::string& symbol) {
  app.wait_for_broker(fmt::format("Sending Close {}", symbol));
  // The code is worked out when the lambda is made, and the lambda holds it with its own copy of
  // the symbol.
  auto r = app.call_broker([code = position_code(position), symbol](core::Broker& b) {
                return b.close_position(code, symbol);
              }).value_or(std::unexpected(wait_ended_unanswered()));
  if (r) {
    app.status_message = fmt::format("Closing {}", symbol);
    app.note_sent_order(*r, fmt::format("Close {}", symbol));
  } else {
    app.status_message = failure_status(r.error(), fmt::format("Close {}", symbol), "the position may be closing",
                                        "Close error");
  }
  app.outcome_unknown = !r && r.error().is<core::NoAnswer>();
}

// Every word before a '+' is a modifier; a word other than Shift, Ctrl or Alt is ignored. For
// example, "Ctrl+Shift+b" gives 'b' with Ctrl|Shift. A text that is empty or ends in '+' leaves an
// empty last word, which names no key.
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
  // One ASCII byte is the key itself, kept in its written case: "Shift+B" gives 'B' with Shift.
  if (last.size() == 1) {
    const auto c = static_cast<unsigned char>(last[0]);
    if (c >= 0x80) return std::nullopt;  // half of a multi-byte character
    return KeyEvent::character(c, mods);
  }
  // A named key keeps the entry's code and character but takes the modifiers parsed here.
  for (const auto& n : kChordNames)
    if (n.name == last) return KeyEvent{n.key.code, n.key.ch, mods};
  return std::nullopt;
}

bool chord_matches(const KeyEvent& chord, const KeyEvent& press) {
  if (!chord.same_key(press)) return false;
  // A press may lack a Shift that the chord has, because a capital arrives without Shift. For
  // example, chord 'B'{Shift} matches press 'B'{}, but chord 'B'{} does not match press
  // 'B'{Shift}.
  return chord.modifiers == press.modifiers || chord.modifiers == (press.modifiers | kShift);
}

Hotkey parse_hotkey(const core::HotkeyBinding& binding) {
  // The chord is absent when the key text names no key; that hotkey is then skipped by find.
  Hotkey hotkey{.chord = parse_chord(binding.key), .quantity = binding.quantity, .price_offset = binding.price_offset};
  for (const auto& n : kActionNames)
    if (n.name == binding.action) hotkey.action = n.action;
  // The configured text is kept only for an Unknown action, for run_hotkey's message.
  if (hotkey.action == HotkeyAction::Unknown) hotkey.unknown_action = binding.action;
  return hotkey;
}

// The table keeps its own copy of the bindings so handle_hotkey can tell when config.hotkeys has
// changed. hotkeys_[i] is always parsed from bindings_[i].
HotkeyTable::HotkeyTable(std::vector<core::HotkeyBinding> bindings) : bindings_(std::move(bindings)) {
  hotkeys_.reserve(bindings_.size());
  for (const auto& b : bindings_) hotkeys_.push_back(parse_hotkey(b));
}

// Earlier bindings win when two chords match the same press.
const Hotkey* HotkeyTable::find(const KeyEvent& press) const {
  for (const auto& h : hotkeys_)
    if (h.chord && chord_matches(*h.chord, press)) return &h;
  return nullptr;
}

const core::HotkeyBinding* find_hotkey(std::span<const core::HotkeyBinding> bindings, const KeyEvent& press) {
  const HotkeyTable table({bindings.begin(), bindings.end()});
  const Hotkey* found = table.find(press);
  // One hotkey per binding, in order, so the found hotkey's index in the throwaway table is the
  // binding's index in the caller's span. The returned pointer lives as long as that span, not the
  // table.
  return found == nullptr ? nullptr : &bindings[static_cast<std::size_t>(found - table.hotkeys().data())];
}

void handle_hotkey(App& app, const KeyEvent& press) {
  // Whatever set config.hotkeys after the table was made (a test, say) gets it parsed here.
  if (app.hotkeys.bindings() != app.config.hotkeys) app.hotkeys = HotkeyTable(app.config.hotkeys);
  if (const auto* h = app.hotkeys.find(press)) {
    const Hotkey hotkey = *h;  // the handler may not keep pointers into the table
    run_hotkey(app, hotkey);
  }
}

void run_hotkey(App& app, const Hotkey& hotkey) {
  if (!app.active_symbol) {
    app.status_message = "No active symbol — navigate to a position or order first";
    return;
  }
  const std::string symbol = *app.active_symbol;
  switch (hotkey.action) {
    case HotkeyAction::LimitBuy: limit_order(app, hotkey, symbol, true); break;
    case HotkeyAction::LimitSell: limit_order(app, hotkey, symbol, false); break;
    case HotkeyAction::ClosePosition: close_position(app, symbol); break;
    case HotkeyAction::CloseHalf: close_half(app, symbol); break;
    case HotkeyAction::Unknown:
      app.status_message = fmt::format("Unknown hotkey action: {}", hotkey.unknown_action);
      break;
  }
}

// Parses on each call and leaves app.hotkeys unused.
void run_hotkey(App& app, const core::HotkeyBinding& binding) { run_hotkey(app, parse_hotkey(binding)); }

}  // namespace tui
