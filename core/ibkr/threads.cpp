#include "core/ibkr/threads.h"

#include <utility>

#include <fmt/format.h>

#include "core/log.h"

namespace core::ibkr {

std::thread create_thread(std::move_only_function<void()> body) { return std::thread(std::move(body)); }

ThreadCreator thread_creator = &create_thread;

bool start_detached(std::string_view name, std::move_only_function<void()> body) {
  try {
    std::thread thread = thread_creator(std::move(body));
    thread.detach();
    return true;
  } catch (const std::system_error& e) {
    // The body was moved into the creator's argument, gone with the failed call.
    write_stderr(fmt::format("[ibkr] failed to start {} thread: {}\n", name, e.what()));
    return false;
  }
}

}  // namespace core::ibkr
