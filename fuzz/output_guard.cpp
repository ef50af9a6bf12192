/*
 * Captures what a reader prints to stdout and stderr by pointing descriptors 1 and 2 at one
 * scratch file shared by the process and reading that file back. captured_output does the
 * redirect, the run and the restore; guarded_output wraps it and turns any exception other than
 * Breach into a Breach. Each call truncates the shared file first, so calls must not overlap.
 */
#include "output_guard.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>

#include <fmt/format.h>

#include "targets.h"

namespace fuzz {
namespace {

// One scratch file for the process: a file per call would cost more than most inputs.
std::FILE* sink() {
  // Created on the first call only; if tmpfile fails the null stays, and every later call throws.
  static std::FILE* file = std::tmpfile();
  if (file == nullptr) throw std::runtime_error("tmpfile failed");
  return file;
}

void flush_all() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

std::string captured_output(const std::function<void()>& body) {
  std::FILE* file = sink();
  const int fd = ::fileno(file);
  // Truncate and rewind so bytes from the previous call are not returned again.
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) throw std::runtime_error("scratch file reset failed");
  // Flushed before the switch so text buffered earlier goes to the real stdout and stderr, not
  // into this capture.
  flush_all();
  const int saved_out = ::dup(STDOUT_FILENO);
  const int saved_err = ::dup(STDERR_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  const auto restore = [&] {
    // Flushed before switching back so whatever `body` left in stdio buffers lands in the scratch
    // file.
    flush_all();
    ::dup2(saved_out, STDOUT_FILENO);
    ::dup2(saved_err, STDERR_FILENO);
    ::close(saved_out);
    ::close(saved_err);
  };
  try {
    body();
  } catch (...) {
    // Descriptors are put back before the exception leaves, so the caller's report reaches the
    // real stderr.
    restore();
    throw;
  }
  restore();
  const off_t size = ::lseek(fd, 0, SEEK_END);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  // pread reads from offset 0 without moving the file position; a short read counts as failure.
  if (!out.empty() && ::pread(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size()))
    throw std::runtime_error("scratch file read failed");
  return out;
}

}  // namespace

std::string guarded_output(const char* const& current, std::string_view where, const std::function<void()>& body) {
  try {
    return captured_output(body);
  } catch (const Breach&) {
    // A Breach keeps its own reason instead of being wrapped a second time.
    throw;
  } catch (const std::exception& e) {
    throw Breach(fmt::format("{} threw{}: {}", current, where, e.what()));
  } catch (...) {
    throw Breach(fmt::format("{} threw a non-standard exception{}", current, where));
  }
}

}  // namespace fuzz
