// Starting the IBKR worker threads. A thread the system refuses to create
// never ends the process: the refusal is reported and what the thread would
// have owned is released.
#pragma once

#include <functional>
#include <string_view>
#include <system_error>
#include <thread>

namespace core::ibkr {

// Creates the thread that runs `body`. Throws std::system_error when the
// system refuses. Replaceable so that tests can make the system refuse.
using ThreadCreator = std::thread (*)(std::move_only_function<void()> body);
std::thread create_thread(std::move_only_function<void()> body);
extern ThreadCreator thread_creator;

// Starts `body` on a detached thread named by `name` in the report. When the
// thread cannot be created, writes "[ibkr] failed to start {name} thread: {reason}\n"
// and returns false; `body` (and what it owns) is then already destroyed.
bool start_detached(std::string_view name, std::move_only_function<void()> body);

}  // namespace core::ibkr
