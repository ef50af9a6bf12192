// Standard error while the display is up: a terminal gets its lines moved to
// a log file until the display ends; a redirected one is left alone.
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/log.h"
#include "tui/stderr_log.h"

namespace tui {
namespace {

namespace fs = std::filesystem;

// Opened in binary so the bytes compare exactly with what was written.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What the terminal side of a pty has received so far.
std::string drain(int master) {
  std::string out;
  char buf[512];
  for (;;) {
    // The master was made non-blocking in stderr_to_pty, so once nothing is pending read returns
    // -1 instead of waiting; zero or an error both end the loop.
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

class StderrLogTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary folder and a duplicate of the real descriptor 2, so TearDown
  // can put standard error back whatever the test pointed it at.
  void SetUp() override {
    char tmpl[] = "/tmp/stderr-log-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    original_ = ::dup(STDERR_FILENO);
    ASSERT_GE(original_, 0);
  }
  void TearDown() override {
    ::dup2(original_, STDERR_FILENO);
    ::close(original_);
    // master_ stays -1 unless stderr_to_pty ran, so tests that never open a pty close nothing
    // here.
    if (master_ >= 0) ::close(master_);
    fs::remove_all(dir_);
  }
  // Makes standard error the terminal side of a fresh pty.
  void stderr_to_pty() {
    // Duplicating the terminal side onto descriptor 2 keeps it open after its own descriptor is
    // closed, so writes to standard error reach the master that drain reads.
    int slave = -1;
    ASSERT_EQ(::openpty(&master_, &slave, nullptr, nullptr, nullptr), 0);
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
    ASSERT_GE(::dup2(slave, STDERR_FILENO), 0);
    ::close(slave);
  }

  fs::path dir_;
  int original_ = -1;
  int master_ = -1;
};

// The log path runs through folders that do not exist yet, so the file only appears if StderrToLog
// creates them; the destructor at the end of the scope is what sends output back to the pty.
TEST_F(StderrLogTest, TerminalLinesGoToTheLogWhileUpAndBackToTheTerminalAfter) {
  stderr_to_pty();
  const fs::path log = dir_ / "state" / "quinvane" / "stderr.log";
  {
    StderrToLog redirect(log);
    ASSERT_TRUE(redirect.active());
    core::write_stderr("[connect] during the display\n");
  }
  core::write_stderr("after the display\n");
  EXPECT_EQ(read_all(log), "[connect] during the display\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // Only the permission bits are compared: the owner may read and write, and nobody else may do
  // anything.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string shown = drain(master_);
  EXPECT_EQ(shown.find("during the display"), std::string::npos) << shown;
  EXPECT_NE(shown.find("after the display"), std::string::npos) << shown;

  // A second display appends to the same file.
  {
    // A second StderrToLog on the same path adds to the file, keeping the first run's line.
    StderrToLog redirect(log);
    core::write_stderr("second run\n");
  }
  EXPECT_EQ(read_all(log), "[connect] during the display\nsecond run\n");
}

TEST_F(StderrLogTest, FatalPathPutsTheTerminalBack) {
  stderr_to_pty();
  const fs::path log = dir_ / "stderr.log";
  StderrToLog redirect(log);
  ASSERT_TRUE(redirect.active());
  // Called while redirect is still alive, so the terminal must come back before any destructor
  // runs; the log stays empty.
  restore_stderr_now();
  core::write_stderr("fatal report\n");
  EXPECT_EQ(read_all(log), "");
  EXPECT_NE(drain(master_).find("fatal report"), std::string::npos);
}

// Standard error already points at a regular file, so StderrToLog stays inactive and never creates
// the log.
TEST_F(StderrLogTest, RedirectedStandardErrorIsLeftAlone) {
  const fs::path own = dir_ / "own.txt";
  const int fd = ::open(own.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  const fs::path log = dir_ / "stderr.log";
  {
    StderrToLog redirect(log);
    EXPECT_FALSE(redirect.active());
    core::write_stderr("kept where the caller sent it\n");
  }
  EXPECT_EQ(read_all(own), "kept where the caller sent it\n");
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(StderrLogTest, UnopenableLogLeavesTheTerminal) {
  stderr_to_pty();
  // With a folder at that path the log cannot be opened, and output must still reach the pty.
  fs::create_directories(dir_ / "stderr.log");  // a folder in the file's place
  StderrToLog redirect(dir_ / "stderr.log");
  EXPECT_FALSE(redirect.active());
  core::write_stderr("still shown\n");
  EXPECT_NE(drain(master_).find("still shown"), std::string::npos);
}

// The log path sits under the given home folder; with a null home it falls back to the current
// folder.
TEST(StderrLogPath, UnderHomeOrTheCurrentFolder) {
  EXPECT_EQ(stderr_log_path("/home/t"), fs::path("/home/t/.local/state/quinvane/stderr.log"));
  EXPECT_EQ(stderr_log_path(nullptr), fs::path("./.local/state/quinvane/stderr.log"));
}

}  // namespace
}  // namespace tui
