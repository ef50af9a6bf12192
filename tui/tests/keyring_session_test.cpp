// scripts/keyring-session.sh, which the README's recipe for a login without
// a desktop session runs the terminal in: its bus and keyring daemon end
// however the command ends.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testing/support/tmux_session.h"
#include "tui_fixture.h"

namespace tui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The pid in a dbus-send reply ("   uint32 1234"); 0 when there is none.
pid_t replied_pid(const std::string& reply) {
  const auto at = reply.find("uint32 ");
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(reply.substr(at + 7)));
}

// Gone, or a zombie that nobody reaped: it runs no more.
bool runs(pid_t pid) {
  const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  if (stat.empty()) return false;
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

bool found(const char* program) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", program).c_str()) == 0;
}

class KeyringSessionTest : public AppTest {};

TEST_F(KeyringSessionTest, TheBusAndTheKeyringDaemonEndHoweverTheCommandEnds) {
  for (const char* program : {"dbus-daemon", "dbus-send", "gnome-keyring-daemon"})
    if (!found(program)) GTEST_SKIP() << program << " not installed";
  struct Case {
    std::string name;
    int signal;  // to the whole process group, as a hang-up; 0: none
    bool to_script_only;
    std::string command_end;  // what the command does once it wrote the pids
    int status;
  };
  const std::vector<Case> cases{
      {"hang-up", SIGHUP, false, "exec sleep 600", 128 + SIGHUP},
      {"SIGTERM to the script", SIGTERM, true, "exec sleep 600", 128 + SIGTERM},
      // The command runs in the background of the script, yet Ctrl+C reaches it.
      {"Ctrl+C", SIGINT, false, "exec sleep 600", 128 + SIGINT},
      {"the command exits", 0, false, "exit 3", 3},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path work = dir_ / fmt::format("round-{}", ++round);
    fs::create_directories(work / "home");
    fs::create_directories(work / "run");
    fs::permissions(work / "run", fs::perms::owner_all);
    const std::string ask = "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                            "org.freedesktop.DBus.GetConnectionUnixProcessID string:";
    const std::string command = fmt::format("{0}org.freedesktop.DBus > {1}/bus.tmp && mv {1}/bus.tmp {1}/bus && "
                                            "{0}org.freedesktop.secrets > {1}/keyring.tmp && "
                                            "mv {1}/keyring.tmp {1}/keyring && {2}",
                                            ask, work.string(), c.command_end);
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    const pid_t script = ::fork();
    if (script == 0) {
      ::setpgid(0, 0);
      ::dup2(input[0], 0);
      ::close(input[0]);
      ::close(input[1]);
      const int log = ::open((work / "script.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      ::unsetenv("GNOME_KEYRING_CONTROL");
      ::setenv("HOME", (work / "home").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (work / "home" / ".local" / "share").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", (work / "run").c_str(), 1);
      const std::string script_path = std::string(QUINVANE_SOURCE_DIR) + "/scripts/keyring-session.sh";
      ::execlp("bash", "bash", script_path.c_str(), "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(script, 0);
    ::setpgid(script, script);
    ::close(input[0]);
    ASSERT_EQ(::write(input[1], "throwaway-password\n", 19), 19);
    ::close(input[1]);

    pid_t bus = 0;
    pid_t keyring = 0;
    const bool started = fakes::wait_until([&] {
      bus = replied_pid(read_file(work / "bus"));
      keyring = replied_pid(read_file(work / "keyring"));
      return bus > 0 && keyring > 0;
    }, 60s);
    if (c.signal != 0) ::kill(c.to_script_only ? script : -script, c.signal);
    int wstatus = 0;
    ASSERT_EQ(::waitpid(script, &wstatus, 0), script);
    ASSERT_TRUE(started) << read_file(work / "script.log");
    EXPECT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), c.status) << read_file(work / "script.log");
    EXPECT_TRUE(fakes::wait_until([&] { return !runs(bus) && !runs(keyring); }))
        << "bus " << bus << (runs(bus) ? " runs" : " gone") << ", keyring " << keyring
        << (runs(keyring) ? " runs" : " gone");
    // Whatever the script left, this test started it: end it by its pid.
    for (pid_t pid : {bus, keyring})
      if (pid > 0 && runs(pid)) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace tui
