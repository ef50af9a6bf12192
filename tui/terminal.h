// The terminal the run loop draws on and reads keys from. The ncurses backend
// (terminal_backend.cpp, the only file that includes ncurses) implements it;
// tests use their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "tui/cell_buffer.h"
#include "tui/keys.h"

namespace tui {

struct TerminalSize {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};

class Terminal {
 public:
  virtual ~Terminal() = default;
  // The current size in cells, as of the last input read.
  virtual TerminalSize size() = 0;
  // Shows the buffer: only cells that differ from the previous frame are
  // written, every cell after a resize was read (the terminal may have cut
  // what it showed, whatever size it has now); the cursor stays hidden. The
  // terminal may keep the buffer as its previous frame and hand back the one
  // it held (of any size, any content), so the caller resets or resizes it
  // before drawing again.
  virtual std::expected<void, std::string> present(CellBuffer& buffer) = 0;
  // Waits at most `timeout` for one input event; absent when none came.
  virtual std::expected<std::optional<InputEvent>, std::string> wait_event(std::chrono::milliseconds timeout) = 0;
  // Reads one input event already waiting, without waiting for more; absent
  // when none waits. For the waits of broker calls, which read the keys typed
  // meanwhile while the call runs elsewhere.
  virtual std::optional<InputEvent> take_pending_event() = 0;
  // Leaves raw mode and the alternate screen and shows the cursor. The
  // terminal is unusable afterwards; the destructor does it when not done.
  virtual std::expected<void, std::string> restore() = 0;
};

// Puts the controlling terminal (standard input and output) into full-screen
// raw mode: no echo, keypad, short escape delay, alternate screen, colours.
// Fails without touching the terminal when either stream is no terminal.
std::expected<std::unique_ptr<Terminal>, std::string> open_terminal();

// From now on SIGHUP, SIGTERM and SIGINT end the run as q does: the handler
// notes the signal and wakes wait_event, and the run loop quits. SIGPIPE and
// SIGTTOU are ignored, so that a terminal gone with a hang-up fails its
// writes instead of ending the process. Call before open_terminal.
void watch_quit_signals();
// The signal that asked to quit; 0 while none came.
int quit_signal() noexcept;

// Puts back the terminal modes saved by open_terminal, leaves the alternate
// screen and shows the cursor, with async-signal-safe calls only. Does
// nothing while no terminal is open. For the fatal-error paths.
void restore_terminal_now() noexcept;

}  // namespace tui
