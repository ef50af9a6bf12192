/*
 * Sends diagnostics to standard error: write_stderr pushes a line out in a loop of write calls,
 * log_message prefixes a local timestamp with milliseconds, and debug_enabled reads its switch
 * from the environment once.
 */
#include "core/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "core/text.h"

namespace core {
namespace {


bool read_debug_switch() {
  // Any set value that is valid UTF-8 turns the switch on; an unset variable leaves it off.
  const char* value = std::getenv("QUINVANE_DEBUG");
  return value != nullptr && is_valid_utf8(value);
}

}  // namespace

bool debug_enabled() {
  static const bool enabled = read_debug_switch();  // thread-safe one-time initialisation
  return enabled;
}

void write_stderr(std::string_view line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // A short write moves p and left on and loops; EINTR repeats the call, and any other error
    // drops what is left of the line.
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void log_message(std::string_view message) {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::size_t len = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line = fmt::format("[{}.{:03}] {}\n", std::string_view(stamp, len), ms % 1000, message);
  write_stderr(line);
}

}  // namespace core
