/*
 * Redirects descriptor 2 to a log file while the full-screen display runs. The constructor keeps a
 * duplicate of the original standard error both in the object and in a process-wide atomic.
 * restore() or the destructor puts it back and closes the copy. restore_stderr_now() is for fatal
 * paths: it takes the saved copy out of the atomic and reinstates it without closing anything.
 */
#include "tui/stderr_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <system_error>

#include "core/text.h"

namespace tui {

namespace {

// The descriptor of the original standard error while redirected, for the
// fatal-error path.
std::atomic<int> g_saved_stderr{-1};

}  // namespace

std::filesystem::path stderr_log_path(const char* home) {
  std::filesystem::path base = (home != nullptr && core::is_valid_utf8(home)) ? std::filesystem::path(home)
                                                                               : std::filesystem::path(".");
  return base / ".local" / "state" / "quinvane" / "stderr.log";
}

std::filesystem::path stderr_log_path() { return stderr_log_path(std::getenv("HOME")); }

StderrToLog::StderrToLog(const std::filesystem::path& path) {
  if (::isatty(STDERR_FILENO) != 1) return;
  std::error_code ec;
  if (auto folder = path.parent_path(); !folder.empty()) std::filesystem::create_directories(folder, ec);
  const int log = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) return;
  // Duplicating at 3 or above keeps the saved copy clear of descriptors 0 to 2 and out of child
  // processes; on any failure descriptor 2 is left as it was.
  const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved < 0 || ::dup2(log, STDERR_FILENO) < 0) {
    if (saved >= 0) ::close(saved);
    ::close(log);
    return;
  }
  ::close(log);
  saved_ = saved;
  g_saved_stderr.store(saved);
}

StderrToLog::~StderrToLog() { restore(); }

void StderrToLog::restore() {
  if (saved_ < 0) return;
  // Cleared before the close, so that restore_stderr_now, which exchanges it with -1, never sees a
  // descriptor that is about to be closed.
  g_saved_stderr.store(-1);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  saved_ = -1;
}

void restore_stderr_now() noexcept {
  const int saved = g_saved_stderr.exchange(-1);
  if (saved >= 0) ::dup2(saved, STDERR_FILENO);
}

}  // namespace tui
