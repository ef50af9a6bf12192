// The run loop on the main thread: one pass takes a connection result, drains
// events, keeps the order map, selections and active symbol in step, redraws
// when anything changed and handles at most one input event.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <string>

#include "tui/app.h"
#include "tui/keys.h"
#include "tui/terminal.h"

namespace tui {

// Pass steps before the redraw, in order. Each but sync_order_map tells
// whether it changed anything the screen shows.
bool take_connection_result(App& app);
bool drain_events(App& app);
// Writes what the order loggers report to the debug log; their failures
// also go to the status line.
bool take_order_log_failures(App& app);
// Empties the order map when the state's current account has changed, then
// merges the state's orders into it.
void sync_order_map(App& app);
bool keep_selections_valid(App& app);
bool update_active_symbol(App& app);
// All of the above, and the end of an account switch; the order map is
// synced only when it may lag behind the state. True when anything the screen shows may have changed.
bool prepare_pass(App& app);

// Hands a key press to the screen of the mode; true means quit.
bool dispatch_input(App& app, const InputEvent& event);

// How long a broker call may hold the loop before the keys typed meanwhile
// are dropped instead of run: they were typed at a screen that stood still,
// and what they meant to act on may have moved since.
inline constexpr std::chrono::milliseconds kKeysHeldBound{500};
// How often a wait for a broker call looks at the keys typed meanwhile: d and
// q end it, whatever it waits for.
inline constexpr std::chrono::milliseconds kWaitKeySlice{20};
// How long, after the disconnect, the outcome of a call whose wait d or q
// ended is awaited: the disconnect's stop ends a DXtrade call within about a
// second. A call still under way then keeps its unknown outcome.
inline constexpr std::chrono::milliseconds kLeftCallWait{1200};

// What the loop keeps between passes: the frame it draws into and whether the
// screen shown may be out of date.
struct LoopFrame {
  CellBuffer buffer;
  TerminalSize shown;
  bool stale = true;
  // What broker waits are measured with; tests set their own.
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
  // Keys read during a wait within kKeysHeldBound: run before the terminal's next.
  std::deque<InputEvent> typed;
};

// One pass: prepare, redraw and present only when something changed since the
// last frame (or the size did), then wait at most `wait` for one input event
// and dispatch it. A broker call the key makes shows its wait on the screen
// first and runs on a thread of its own while the keys typed meanwhile are
// read: d ends the wait and disconnects, q ends it and quits. When the call
// held the loop longer than kKeysHeldBound, or d or q ended it, the other keys
// typed meanwhile are dropped and the outcome says how many; q typed during
// the disconnect's own wait, which no key can end, quits once it is over.
// True means quit; an error is the terminal's failure.
std::expected<bool, std::string> run_pass(App& app, Terminal& terminal, LoopFrame& frame,
                                          std::chrono::milliseconds wait);

// How long the quit waits, in all, for the order loggers to write what they hold.
inline constexpr std::chrono::seconds kOrderLogQuitWait{10};

// Runs passes on `terminal` until quit; then disconnects (which logs the
// orders the stream had delivered), restores the terminal and waits at
// most kOrderLogQuitWait for every order logger of the run (those stopped
// earlier too) to write what it holds; standard error says how many
// versions were not written, and how long the quit waited. A terminal that fails ends the run the same
// way, its error returned after the wait.
std::expected<void, std::string> run_app(App& app, Terminal& terminal);
// The same on the process's terminal.
std::expected<void, std::string> run_app(App& app);

}  // namespace tui
