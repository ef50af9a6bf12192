// The quinvane-tui binary under a file size limit: its main ignores SIGXFSZ
// from the start, so a write past the limit fails instead of killing it.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

TEST(FileSizeLimit, TheBinaryIsNotKilledWhenAWritePassesTheLimit) {
  const fakes::ScratchFolder dir("file-size-limit");
  const fs::path out = dir / "stdout.txt";

  // --version writes to standard output at once, to a file that is already at
  // the limit. The limit is not zero because a sanitizer runtime may write a
  // file of its own before main (ThreadSanitizer writes 512 KiB at start).
  constexpr std::size_t kLimit = 1 << 20;
  {
    std::ofstream filled(out, std::ios::binary);
    filled << std::string(kLimit, 'x');
  }
  ASSERT_EQ(fs::file_size(out), kLimit);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_DFL);  // whatever this test process does with it
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = kLimit;
    const int fd = open(out.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0 || dup2(fd, 1) < 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    char binary[] = QUINVANE_BINARY;
    char version[] = "--version";
    char* argv[] = {binary, version, nullptr};
    execv(binary, argv);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 126) << "the limit could not be set up";
  EXPECT_NE(WEXITSTATUS(status), 127) << "exec failed";
  EXPECT_EQ(fs::file_size(out), kLimit);
}

}  // namespace
