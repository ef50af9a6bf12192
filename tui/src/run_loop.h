// The run loop on the main thread: one pass takes a connection result, drains
// events, keeps the order map, selections and active symbol in step, redraws
// and handles at most one input event.
#pragma once

#include <expected>
#include <string>

#include "tui/app.h"
#include "tui/keys.h"
#include "tui/terminal.h"

namespace tui {

// Pass steps before the redraw, in order.
void take_connection_result(App& app);
void drain_events(App& app);
// Writes what the order loggers could not do to the debug log; a database
// that cannot be opened also goes to the status line.
void take_order_log_failures(App& app);
// Empties the order map when the state's current account has changed, then
// merges the state's orders into it.
void sync_order_map(App& app);
void keep_selections_valid(App& app);
void update_active_symbol(App& app);
// All of the above.
void prepare_pass(App& app);

// Hands a key press to the screen of the mode; true means quit.
bool dispatch_input(App& app, const InputEvent& event);

// Runs passes on `terminal` until quit; then disconnects and restores the terminal.
std::expected<void, std::string> run_app(App& app, Terminal& terminal);
// The same on the process's terminal.
std::expected<void, std::string> run_app(App& app);

}  // namespace tui
