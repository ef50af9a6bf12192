// While the full-screen display is up, diagnostic lines on standard error
// would scroll through it. When standard error is a terminal, file
// descriptor 2 is pointed at a log file of its own for that time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tui {

// "$HOME/.local/state/quinvane/stderr.log" ("." when HOME is unset or not text).
std::filesystem::path stderr_log_path(const char* home);
std::filesystem::path stderr_log_path();

class StderrToLog {
 public:
  // Redirects descriptor 2 to `path` (created 0600, appended) when it is a
  // terminal; leaves it alone when it is redirected already or the file
  // cannot be opened.
  explicit StderrToLog(const std::filesystem::path& path = stderr_log_path());
  ~StderrToLog();
  StderrToLog(const StderrToLog&) = delete;
  StderrToLog& operator=(const StderrToLog&) = delete;

  bool active() const { return saved_ >= 0; }
  // Puts the original standard error back now (the destructor does it too).
  void restore();

 private:
  int saved_ = -1;
};

// Puts back the standard error saved by a live StderrToLog, with
// async-signal-safe calls only, so a fatal report reaches the terminal.
void restore_stderr_now() noexcept;

}  // namespace tui
