/*
 * Writes diagnostic lines to standard error and reads a debug switch from the environment once per
 * process. log_message stamps each line with local time down to milliseconds. write_stderr writes
 * the line directly through the file descriptor, retrying after partial writes.
 */
#include "log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include <fmt/format.h>

namespace core {
namespace {

// Decodes one sequence at a time from its lead byte, and rejects overlong forms, surrogates and
// code points past U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

bool read_debug_switch() {
  const char* value = std::getenv("QUINVANE_DEBUG");
  // Any set value that is valid UTF-8 turns debugging on, and so does an empty one.
  return value != nullptr && valid_utf8(value);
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
    // A short write advances the pointer and loops. An interrupted call is retried, and any other
    // error drops the rest of the line without reporting it.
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
  // The milliseconds split into whole seconds for strftime and a remainder: 12345 ms gives second
  // 12 and ".345".
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::size_t len = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line = fmt::format("[{}.{:03}] {}\n", std::string_view(stamp, len), ms % 1000, message);
  write_stderr(line);
}

}  // namespace core
