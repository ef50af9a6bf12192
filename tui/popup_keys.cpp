// Keys of the three popups: order entry, account switch, configuration.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <span>

#include "tui/cell_buffer.h"
#include "core/credentials.h"
#include "core/text.h"
#include "tui/handlers.h"

namespace tui {

namespace {

// The shared vocabulary of the three popups: each popup reads the same named keys through this
// enum, and None stands for any key a popup ignores.
enum class PopupAction { Char, Backspace, Toggle, NextField, PreviousField, Confirm, Close, Up, Down, None };

// Named keys of the popups; characters are handled by each popup.
PopupAction popup_action_for(const KeyEvent& key) {
  switch (key.code) {
    case KeyCode::Char: return PopupAction::Char;
    case KeyCode::Backspace: return PopupAction::Backspace;
    case KeyCode::Left:
    case KeyCode::Right: return PopupAction::Toggle;
    // Shift+Tab is the only way to step backward; Left and Right both toggle, so neither direction
    // means anything on a choice field.
    case KeyCode::Tab: return (key.modifiers & kShift) ? PopupAction::PreviousField : PopupAction::NextField;
    case KeyCode::Enter: return PopupAction::Confirm;
    case KeyCode::Esc: return PopupAction::Close;
    case KeyCode::Up: return PopupAction::Up;
    case KeyCode::Down: return PopupAction::Down;
    default: return PopupAction::None;
  }
}


// Removes the last UTF-8 character.
void pop_character(std::string& s) {
  if (s.empty()) return;
  // The walk stops at index 0, so the first byte is always removed even if it is a continuation
  // byte.
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  s.erase(i);
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  // An all-whitespace or empty input gives an empty view.
  if (b == std::string_view::npos) return {};
  // For "  12 ", b is 2 and the last non-space is 3, so the length is 2 and the result is "12".
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// ---- Order entry ----

// The price for the form's side from the symbol's quote, marked as the
// quote's; empty without a symbol or a price in its quote.
void quote_into_price(App& app) {
  auto& f = app.order_form;
  // The side flag chooses which side of the quote quote_price reads, so Buy and Sell can get
  // different prices for one symbol.
  const auto price = f.symbol.empty() ? std::nullopt : quote_price(app.state, f.symbol, f.side == Side::Buy);
  f.price = price ? two_decimals(*price) : std::string();
  // The flag lets the key handler tell a quote price from a typed one: typing a digit over it
  // clears it first.
  f.price_from_quote = price.has_value();
}

void fill_price(App& app) {
  // Only an empty price is refilled, so a price the trader typed is never overwritten here.
  if (app.order_form.price.empty()) quote_into_price(app);
}

// Tab order of the order-entry form, wrapping at both ends.
OrderField step_order_field(OrderField from, bool backward) {
  // The count is taken from TimeInForce, so the form's fields are numbered from zero with
  // TimeInForce last; from field 0, a backward step gives (0 + count - 1) % count, the last field.
  constexpr int count = static_cast<int>(OrderField::TimeInForce) + 1;
  const int at = static_cast<int>(from);
  return static_cast<OrderField>(backward ? (at + count - 1) % count : (at + 1) % count);
}

// The text a character or backspace edits; nothing on the choices.
std::string* order_text_field(OrderEntryForm& f) {
  switch (f.focus) {
    case OrderField::Symbol: return &f.symbol;
    case OrderField::Quantity: return &f.quantity;
    case OrderField::Price: return &f.price;
    // Side, type and time in force get nullptr, which sends a space to toggle_focused instead of
    // editing text.
    default: return nullptr;
  }
}

void send_order(App& app) {
  auto& f = app.order_form;
  if (!app.broker) {
    f.message = "Not connected";
    return;
  }
  // The symbol is trimmed and upper-cased before checking, so "  aapl " is sent as "AAPL".
  const std::string symbol = core::to_upper_text(trim(f.symbol));
  if (symbol.empty()) {
    f.message = "Enter symbol";
    return;
  }
  const auto quantity = parse_decimal(f.quantity);
  // parse_decimal gives no sign, so this test mainly rejects zero and a failed parse.
  if (!quantity || !(*quantity > 0)) {
    f.message = "Enter valid quantity";
    return;
  }
  std::optional<double> limit;
  // The price is parsed only for a limit order; any other type is sent with no limit even when the
  // field shows a quote price.
  if (f.order_type == OrderType::Limit) {
    limit = parse_decimal(f.price);
    if (!limit || !(*limit > 0)) {
      f.message = "Enter valid price";
      return;
    }
  }
  const std::string side_word = f.side == Side::Buy ? "Buy" : "Sell";
  // The refusal goes into the form's message, so the trader sees it without leaving the popup.
  if (refuse_on_ended_stream(app, f.message, fmt::format("{} {} not sent", side_word, symbol))) return;
  app.wait_for_broker(sending_order_text(side_word, symbol, *quantity, limit), OutcomeText::OrderForm);
  auto sent = app.call_broker([symbol, side = f.side, type = f.order_type, quantity = *quantity, limit,
                               tif = f.time_in_force](core::Broker& b) {
    return b.place_order(symbol, to_text(side), to_text(type), quantity, limit, std::nullopt, to_text(tif),
                         std::nullopt, std::nullopt);
  });
  // An empty result means the wait was ended by d or q before an answer came.
  if (!sent) {
    // d or q ended the wait: the form goes with the disconnect or the quit, so the status line warns.
    app.status_message = failure_status(wait_ended_unanswered(), fmt::format("{} {}", side_word, symbol),
                                        "the order may be working", "Error");
    app.outcome_unknown = true;
    return;
  }
  const auto& r = *sent;
  f.message = r ? fmt::format("Sent: {}", *r)
                : failure_status(r.error(), fmt::format("{} {}", side_word, symbol), "the order may be working", "Error");
  // Only an order the broker accepted is recorded as sent.
  if (r) app.note_sent_order(*r, fmt::format("{} {} ×{}", side_word, symbol, quantity_text(*quantity)));
}

void order_entry_key(App& app, const KeyEvent& key) {
  auto& f = app.order_form;
  bool symbol_changed = false;
  // These two values are compared after the key is handled, to see whether the quote price must be
  // taken again.
  const Side side_before = f.side;
  switch (popup_action_for(key)) {
    case PopupAction::Char:
      if (f.focus == OrderField::Symbol) {
        // Only ASCII a to z are upper-cased as they are typed; any other character is appended
        // unchanged.
        core::append_utf8(f.symbol, (key.ch >= 'a' && key.ch <= 'z') ? key.ch - 'a' + 'A' : key.ch);
        symbol_changed = true;
      } else if (auto* text = order_text_field(f)) {
        // Quantity and price accept only digits and a point; parse_decimal rejects a second point
        // when the order is sent.
        if ((key.ch >= '0' && key.ch <= '9') || key.ch == '.') {
          // Digits added to a price the trader did not type would make a price nobody chose.
          if (f.focus == OrderField::Price && f.price_from_quote) f.price.clear();
          text->push_back(static_cast<char>(key.ch));
          // A typed digit makes the price the trader's own, so both quote flags are dropped
          // together.
          if (f.focus == OrderField::Price) f.price_from_quote = f.price_emptied = false;
        }
      } else if (key.ch == ' ') {
        f.toggle_focused();
      }
      break;
    case PopupAction::Backspace:
      if (auto* text = order_text_field(f)) {
        pop_character(*text);
        symbol_changed = f.focus == OrderField::Symbol;
        // Worked case: a quote price "12.34" is cut by one backspace to "12.3" and is no longer
        // from_quote; once it reaches "", price_emptied is set and fill_price puts "12.34" back as
        // from_quote; later backspaces keep from_quote because price_emptied stays set, so the
        // next digit clears the field.
        if (f.focus == OrderField::Price) {
          // Backspace held past the refill: what is left of the quote's price
          // is still no price the trader chose.
          if (!f.price_emptied) f.price_from_quote = false;
          if (f.price.empty()) f.price_emptied = true;
        }
      }
      break;
    case PopupAction::Toggle: f.toggle_focused(); break;
    case PopupAction::NextField:
    case PopupAction::PreviousField:
      // Leaving a non-empty symbol field asks for its quotes; the result is discarded, so a failed
      // subscription only means no quote price.
      if (f.focus == OrderField::Symbol && !f.symbol.empty() && app.broker) {
        auto broker = app.broker;
        (void)broker->subscribe_quotes({f.symbol});
      }
      // The direction is read again from the key, because both actions share this case.
      f.focus = step_order_field(f.focus, popup_action_for(key) == PopupAction::PreviousField);
      break;
    // Enter and Esc return early, so no price is refilled after sending or closing.
    case PopupAction::Confirm: send_order(app); return;
    case PopupAction::Close: app.mode = Mode::Main; return;
    default: break;
  }
  // The old symbol's quote is no price for the new one, nor the other side's
  // (a buy's ask) for this side.
  if ((symbol_changed || f.side != side_before) && f.price_from_quote) quote_into_price(app);
  fill_price(app);
}

// ---- Account switch ----

void switch_account(App& app) {
  const auto& accounts = app.state.accounts;
  // A selection past the end of the list, or no broker, does nothing and leaves the popup open.
  if (!app.broker || app.account_selection >= accounts.size()) return;
  const core::Account account = accounts[app.account_selection];
  // Live accounts are blocked unless allow_live is set; the popup stays open so another account
  // can be chosen.
  if (!app.config.account.allow_live && !account.is_paper()) {
    app.status_message =
        fmt::format("Blocked: {} is a live account (enable allow_live to trade live)", account.id);
    return;
  }
  // No event would end the switch: "Switching to" would stand for good.
  if (app.stream_ended) {
    app.status_message = "Not switched: stream ended — press d, then c to reconnect";
    return;
  }
  app.wait_for_broker(fmt::format("Sending switch to {}", account.id));
  auto switched = app.call_broker([id = account.id](core::Broker& b) { return b.switch_account(id); });
  if (!switched) return;  // d or q ended the wait
  if (const auto& r = *switched) {
    // The old account's orders are dropped as soon as the switch is accepted, before any of the
    // new account's orders arrive.
    app.order_map.clear();
    app.status_message = fmt::format("Switching to {}", account.id);
    // Already current: no event will move the state, so the switch ends here.
    app.switching_to = account.id;
    app.end_account_switch();
    // The day's order history is asked for again; a failure here is only logged, and the status
    // line keeps "Switching to".
    const auto [from, to] = eastern_day_range_ms();
    auto history = app.call_broker([from, to](core::Broker& b) { return b.request_order_history(from, to); });
    if (!history) return;
    if (const auto& h = *history; !h)
      debug_log(fmt::format("request_order_history after switch failed: {}\n", core::to_text(h.error())));
  } else {
    app.status_message = fmt::format("Switch error: {}", core::to_text(r.error()));
  }
  // Reached on success or on a switch error; the early returns above leave the mode as it was.
  app.mode = Mode::Main;
}

void account_switch_key(App& app, const KeyEvent& key) {
  const std::size_t count = app.state.accounts.size();
  const auto action = popup_action_for(key);
  // k and j work as Up and Down, and the selection wraps at both ends.
  if (action == PopupAction::Up || key.is_char('k')) {
    if (count > 0) app.account_selection = app.account_selection == 0 ? count - 1 : app.account_selection - 1;
  } else if (action == PopupAction::Down || key.is_char('j')) {
    if (count > 0) app.account_selection = (app.account_selection + 1) % count;
  } else if (action == PopupAction::Confirm) {
    switch_account(app);
  } else if (action == PopupAction::Close || key.is_char('q')) {
    app.mode = Mode::Main;
  }
}

// ---- Configuration ----

std::string* config_text_field(ConfigForm& f) {
  switch (f.focus) {
    case ConfigField::Url: return &f.url;
    case ConfigField::Username: return &f.username;
    case ConfigField::Password: return &f.password;
    case ConfigField::Gateway: return &f.gateway;
    case ConfigField::ClientId: return &f.client_id;
    case ConfigField::Account: return &f.account;
    case ConfigField::DebugLog: return &f.debug_log;
    // Broker and AllowLive are choices, not text, so they get nullptr.
    default: return nullptr;
  }
}

// Tab order of the configuration form, wrapping at both ends. The shared fields
// follow the chosen broker's order; a field of the other broker (where a toggle
// left the focus) follows its own broker's.
ConfigField step_config_field(ConfigField from, bool ibkr, bool backward) {
  using enum ConfigField;
  // Url, Username and Password appear only in the dxtrade order, and Gateway and ClientId only in
  // the gateway order; the fields both share are placed differently in each.
  static constexpr std::array<ConfigField, 7> dxtrade{Broker, Url, Username, Password, Account, AllowLive, DebugLog};
  static constexpr std::array<ConfigField, 6> gateway{Broker, Gateway, ClientId, Account, AllowLive, DebugLog};
  auto step = [&](std::span<const ConfigField> order) -> std::optional<ConfigField> {
    const auto at = std::ranges::find(order, from);
    if (at == order.end()) return std::nullopt;
    const auto i = static_cast<std::size_t>(at - order.begin());
    const std::size_t n = order.size();
    return order[backward ? (i + n - 1) % n : (i + 1) % n];
  };
  const std::span<const ConfigField> chosen = ibkr ? std::span<const ConfigField>(gateway) : dxtrade;
  const std::span<const ConfigField> other = ibkr ? std::span<const ConfigField>(dxtrade) : gateway;
  // With ibkr chosen and the focus still on Url, Url is not in the gateway order, so the dxtrade
  // order is used and the next field is Username; a field in neither order falls back to Broker.
  return step(chosen).or_else([&] { return step(other); }).value_or(Broker);
}

std::optional<std::string> non_empty(std::string_view s) {
  // Empty text becomes no value, so a cleared field unsets the config entry instead of storing "".
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

void save_configuration(App& app) {
  auto& f = app.config_form;
  const std::string url{trim(f.url)};
  const std::string gateway{trim(f.gateway)};
  const std::string client_id{trim(f.client_id)};
  const std::string account{trim(f.account)};
  const std::string debug{trim(f.debug_log)};
  auto& broker = app.config.broker;
  if (f.broker_type == core::BrokerType::Dxtrade) {
    if (url.empty()) {
      f.message = "URL is required";
      return;
    }
    // Username and password are not trimmed, and they go to the keyring before any change to
    // app.config, so a keyring error leaves the config as it was.
    if (auto r = core::save_credentials(f.username, f.password); !r) {
      f.message = fmt::format("Keyring error: {}", core::to_text(r.error()));
      return;
    }
    broker.broker_type = core::BrokerType::Dxtrade;
    broker.base_url = url;
    // Settings of the broker not chosen are cleared, so the config holds only one broker's fields.
    broker.gateway_address.reset();
    broker.client_id.reset();
  } else {
    if (gateway.empty()) {
      f.message = "Gateway address is required";
      return;
    }
    broker.broker_type = core::BrokerType::Ibkr;
    broker.gateway_address = gateway;
    // Empty or invalid client id text leaves client_id with no value.
    broker.client_id = parse_client_id(client_id);
    broker.base_url.clear();
  }
  app.config.account.id = non_empty(account);
  app.config.account.allow_live = f.allow_live;
  app.config.tui.debug_log = non_empty(debug);
  // The debug log is opened before the config file is written, so it stays open even when the save
  // below fails.
  if (!debug.empty()) open_debug_log(debug);
  // By this point app.config already holds the form's values; a failed write keeps the popup open
  // and shows the error.
  if (auto r = core::save_config(app.config); !r) {
    f.message = fmt::format("Save error: {}", core::to_text(r.error()));
    return;
  }
  app.mode = Mode::Main;
  app.status_message = app.broker ? "Config saved — reconnect to apply" : "Config saved";
}

void configuration_key(App& app, const KeyEvent& key) {
  auto& f = app.config_form;
  switch (popup_action_for(key)) {
    case PopupAction::Char:
      // Space toggles only on the two choice fields; on text fields it is typed like any other
      // character.
      if (key.ch == ' ' && (f.focus == ConfigField::Broker || f.focus == ConfigField::AllowLive)) {
        f.toggle_focused();
      } else if (f.focus == ConfigField::ClientId) {
        // Only digits can be typed here, so a sign that parse_client_id would accept cannot be
        // entered from the form.
        if (key.ch >= '0' && key.ch <= '9') f.client_id.push_back(static_cast<char>(key.ch));
      } else if (auto* field = config_text_field(f)) {
        core::append_utf8(*field, key.ch);
      }
      break;
    case PopupAction::Backspace:
      if (auto* field = config_text_field(f)) pop_character(*field);
      break;
    case PopupAction::Toggle: f.toggle_focused(); break;
    case PopupAction::NextField:
    case PopupAction::PreviousField:
      f.focus = step_config_field(f.focus, f.broker_type == core::BrokerType::Ibkr,
                                  popup_action_for(key) == PopupAction::PreviousField);
      // Moving between fields clears any earlier validation or save message.
      f.message.clear();
      break;
    case PopupAction::Confirm: save_configuration(app); break;
    case PopupAction::Close: app.mode = Mode::Main; break;
    default: break;
  }
}

}  // namespace

void handle_popup_key(App& app, const KeyEvent& key) {
  switch (app.mode) {
    case Mode::OrderEntry: order_entry_key(app, key); break;
    case Mode::AccountSwitch: account_switch_key(app, key); break;
    case Mode::Configuration: configuration_key(app, key); break;
    // The main screen's keys are handled by handle_main_key, so Main does nothing here.
    case Mode::Main: break;
  }
}

std::optional<double> parse_decimal(std::string_view text) {
  const auto t = trim(text);
  bool point = false;
  bool digit = false;
  // After trimming, only digits and at most one point are allowed, so signs, exponents and inner
  // spaces are all rejected.
  for (char c : t) {
    if (c == '.') {
      if (point) return std::nullopt;
      point = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return std::nullopt;
    }
  }
  // A lone "." or an empty string has no digit and is rejected.
  if (!digit) return std::nullopt;
  // from_chars wants a digit before the point.
  // Appended, not "0" + text: g++ 12 warns (-Wrestrict) on the insert that makes.
  std::string s;
  s.reserve(t.size() + 1);
  // ".5" becomes "0.5" and parses to 0.5.
  if (t.front() == '.') s += '0';
  s += t;
  double value = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::fixed);
  // Leftover characters, a range error, or a value that is not finite all give no value.
  if (ec != std::errc{} || p != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<std::int32_t> parse_client_id(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // One leading + or - is allowed; the text is not trimmed, so a leading space is rejected.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    // The per-digit cap stops int64 from overflowing on long input and still lets "-2147483648"
    // through; "2147483648" passes this check but fails the INT32_MAX test below.
    if (value > 2147483648LL) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace tui
