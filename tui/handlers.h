// Key handling of the four screens, the hotkeys and the connect key.
#pragma once

#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "tui/app.h"
#include "tui/hotkeys.h"
#include "tui/keys.h"

namespace tui {

// ---- Main screen ----

enum class MainAction { Up, Down, SwitchTable, OpenConfig, OpenAccounts, Buy, Connect, Disconnect, Quit, Refresh, Sell,
                        CloseOrCancel };

// The fixed keys of the main screen, whatever the modifiers; absent for the hotkey road.
std::optional<MainAction> main_action_for(const KeyEvent& key);

// Returns true for quit.
bool handle_main_key(App& app, const KeyEvent& key);

// ---- Hotkeys ----

// The first binding whose chord matches, or null; parses `bindings` for this
// one look-up, as the key handler's table would.
const core::HotkeyBinding* find_hotkey(std::span<const core::HotkeyBinding> bindings, const KeyEvent& press);
// Looks the press up in app.hotkeys and runs the hotkey found on the active
// symbol. The table is parsed again first when config.hotkeys is no longer
// the list it was parsed from.
void handle_hotkey(App& app, const KeyEvent& press);
void run_hotkey(App& app, const Hotkey& hotkey);
// The binding parsed, then run.
void run_hotkey(App& app, const core::HotkeyBinding& binding);

// The status of a failed request. One that went out and got no answer it
// could read says "{what}: {what came back} — {may}; check Orders" ("no answer
// from the platform", "answer unreadable", "HTTP 302 from the platform"), so
// the trader looks before sending it again; any other error is
// "{label}: {error text}".
std::string failure_status(const core::CoreError& error, std::string_view what, std::string_view may,
                           std::string_view label);
// The status of a call whose wait d or q ended (failure_status of
// wait_ended_unanswered), once the call's own outcome came: a request that
// was never sent says so, "{what}: not sent — {reason}"; nothing otherwise.
std::optional<std::string> left_call_status(std::string_view unknown, const core::CoreError& outcome);
// With the stream ended the screen cannot show what a request that changes
// the account did, so none goes out: true then, with `shown` (the status line
// or the order form's message) saying "Stream ended — {not_sent}; press d,
// then c to reconnect".
bool refuse_on_ended_stream(const App& app, std::string& shown, std::string_view not_sent);
// Asks the broker to close the position (by its uid, else its position code)
// and says on the status line how it went.
void request_close(App& app, const core::Position& position, const std::string& symbol);

// ---- Popups ----

void handle_popup_key(App& app, const KeyEvent& key);

// A trimmed text of digits with at most one point and at least one digit,
// as a finite number; absent otherwise.
std::optional<double> parse_decimal(std::string_view text);
// An optional sign and digits only, within the signed 32-bit range.
std::optional<std::int32_t> parse_client_id(std::string_view text);

// ---- Connecting ----

// The "c" key: starts one connection thread unless a broker is held or an attempt runs.
void start_connect(App& app);
// The thread body: runs `connect` and sends its one result; a result nobody
// takes any more is dropped. A connect that throws sends nothing.
void connect_thread(core::Config config, quinvane::Sender<ConnectionResult> sender, ConnectFunction connect,
                    std::stop_token abandon = {});

}  // namespace tui
