// The quinvane-tui binary itself: command line, start-up errors, and a real
// terminal session under a private tmux server.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include "core/order_log.h"
#include "testing/dxtrade_fake/demo_platform.h"
#include "testing/support/tmux_session.h"
#include "tui_fixture.h"

namespace tui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `argv` with exactly `env`, standard input from /dev/null.
RunResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              const fs::path& dir) {
  const fs::path out = dir / "stdout.txt";
  const fs::path err = dir / "stderr.txt";
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  RunResult r;
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

constexpr const char* kUsage = "Usage: quinvane-tui [OPTIONS]\nRun with --help for more information.\n";
constexpr const char* kValidConfig = "[broker]\nbase_url = \"https://demo.example\"\n";

class BinaryTest : public AppTest {
 protected:
  // A bare environment, but for the sanitizers' settings: without them a report from the
  // binary would go to its standard error and the suppressions of system libraries be lost.
  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> e{
        {"HOME", (dir_ / "home").string()}, {"APPDATA", (dir_ / "appdata").string()}, {"PATH", "/usr/bin:/bin"}};
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) e[name] = value;
    }
    return e;
  }
  RunResult run_binary(std::vector<std::string> args, std::map<std::string, std::string> environment) {
    args.insert(args.begin(), QUINVANE_BINARY);
    return run(args, environment, dir_);
  }

  fs::path exit_file() const { return dir_ / "exit.txt"; }
  fs::path stderr_file() const { return dir_ / "stderr.txt"; }

  // The terminal under `tmux` with the demo login of `platform`, its standard error going to
  // stderr_file() and its exit status to exit_file(); returns on its first screen.
  void start_against(const fakes::TmuxSession& tmux, const fakes::DxTradeFake& platform) {
    const fs::path config = dir_ / "config.toml";
    write_file(config, "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" + platform.base_url() +
                           "\"\nusername = \"demo\"\npassword = \"demo\"\n[account]\nallow_live = false\n");
    std::string command = "env HOME=" + (dir_ / "home").string() + " APPDATA=" + (dir_ / "appdata").string() +
                                " TERM=tmux-256color " + QUINVANE_BINARY + " -c " + config.string() + " 2> " +
                                stderr_file().string() + "; s=\\$?; trap - HUP; echo \\$s > " + exit_file().string() +
                          "; sleep 60";
    // A trap, not an ignored signal: the terminal starts with the default, and the shell outlives a
    // hang-up until it has written the exit status.
    command = "trap : HUP; " + command;
    ASSERT_EQ(tmux.cmd("-f /dev/null new-session -d -x 200 -y 50 \"" + command + "\""), 0);
    ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("DISCONNECTED") != std::string::npos; }))
        << tmux.capture();
  }
};

TEST_F(BinaryTest, HelpVersionAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases{
      {{"-V"}, 0, "quinvane-tui 0.9.312 (3bc1be8c)\n", ""},
      {{"--version"}, 0, "quinvane-tui 0.9.312 (3bc1be8c)\n", ""},
      {{"--bogus"}, 2, "", std::string("The following argument was not expected: --bogus\n") + kUsage},
      {{"extra"}, 2, "", std::string("The following argument was not expected: extra\n") + kUsage},
      {{"--debug-log"}, 2, "", std::string("--debug-log: 1 required DEBUG_LOG missing\n") + kUsage},
      {{"--debug-log", "-c", "x"}, 2, "", std::string("--debug-log: 1 required DEBUG_LOG missing\n") + kUsage},
      {{"-c", "-V"}, 2, "", std::string("--config: 1 required CONFIG missing\n") + kUsage},
      {{"--config"}, 2, "", std::string("--config: 1 required CONFIG missing\n") + kUsage},
  };
  for (const auto& c : cases) {
    const auto r = run_binary(c.args, env());
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  for (const char* help : {"-h", "--help"}) {
    const auto r = run_binary({help}, env());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("Quintavel Trader TUI\nUsage: quinvane-tui [OPTIONS]\n")) << r.out;
    EXPECT_NE(r.out.find("-c,--config CONFIG"), std::string::npos);
    EXPECT_NE(r.out.find("Path to config file"), std::string::npos);
    EXPECT_NE(r.out.find("--debug-log DEBUG_LOG"), std::string::npos);
    EXPECT_NE(r.out.find("Write debug logs to this file (overrides config tui.debug_log)"), std::string::npos);
    EXPECT_NE(r.out.find("-V,--version"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(BinaryTest, ConfigurationAndTerminalErrors) {
  const fs::path missing = dir_ / "missing.toml";
  auto r = run_binary({"-c", missing.string()}, env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Config error: config error: Config file not found: " + missing.string() +
                       ". Copy config.example.toml to " + missing.string() + "\n");
  EXPECT_EQ(r.out, "");

  const fs::path default_path = dir_ / "appdata" / "quinvane" / "config.toml";
  r = run_binary({}, env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Config error: config error: Config file not found: " + default_path.string() +
                       ". Copy config.example.toml to " + default_path.string() + "\n");

  auto no_appdata = env();
  no_appdata.erase("APPDATA");
  r = run_binary({}, no_appdata);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Config error: config error: Cannot determine APPDATA directory\n");

  const fs::path broken = dir_ / "broken.toml";
  write_file(broken, "[broker\n");
  r = run_binary({"--config", broken.string()}, env());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Config error: config error: Failed to parse " + broken.string() + ": ")) << r.err;

  // A valid file, but no terminal to draw on.
  write_file(default_path, kValidConfig);
  r = run_binary({}, env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "TUI error: standard input is not a terminal\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(BinaryTest, PlainTextLoginMovesIntoTheCredentialStore) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no private D-Bus session";
  auto environment = env();
  environment["DBUS_SESSION_BUS_ADDRESS"] = std::getenv("DBUS_SESSION_BUS_ADDRESS");

  const fs::path half = dir_ / "half.toml";
  const std::string half_text = "[broker]\nbase_url = \"u\"\nusername = \"trader\"\npassword = \"\"\n";
  write_file(half, half_text);
  (void)run_binary({"-c", half.string()}, environment);
  EXPECT_EQ(read_file(half), half_text);  // an empty password moves nothing

  const fs::path full = dir_ / "full.toml";
  write_file(full, "# comment\n[broker]\nbase_url = \"https://x.example\"\nusername = \"trader\"\npassword = "
                   "\"s3cret\"\n[tui]\nrefresh_ms = 250\n");
  const auto r = run_binary({"-c", full.string()}, environment);
  EXPECT_EQ(r.status, 1);  // no terminal; the migration ran before
  const std::string after = read_file(full);
  EXPECT_EQ(after.find("username"), std::string::npos) << after;
  EXPECT_EQ(after.find("s3cret"), std::string::npos) << after;
  EXPECT_NE(after.find("https://x.example"), std::string::npos);
  EXPECT_NE(after.find("refresh_ms = 250"), std::string::npos);
}

TEST_F(BinaryTest, FirstScreenUnderTmuxAndQuitRestoresTheTerminal) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no private D-Bus session";
  const fs::path config = dir_ / "config.toml";
  const fs::path cli_log = dir_ / "cli.log";
  const fs::path config_log = dir_ / "config.log";
  write_file(config, std::string(kValidConfig) + "[tui]\ndebug_log = \"" + config_log.string() + "\"\n");
  const fs::path exit_file = dir_ / "exit.txt";
  const fs::path stty_file = dir_ / "stty.txt";
  const std::string socket = "quinvane-tui-test-" + std::to_string(::getpid());
  fakes::TmuxSession tmux(socket);
  const std::string command = "env HOME=" + (dir_ / "home").string() + " APPDATA=" + (dir_ / "appdata").string() +
                              " TERM=tmux-256color " + QUINVANE_BINARY + " -c " + config.string() + " --debug-log " + cli_log.string() +
                              "; echo $? > " + exit_file.string() + "; stty -a > " + stty_file.string() +
                              "; sleep 60";
  ASSERT_EQ(tmux.cmd("-f /dev/null new-session -d -x 200 -y 50 \"" + command + "\""), 0);

  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("DISCONNECTED") != std::string::npos; }))
      << tmux.capture();
  const std::string screen = tmux.capture();
  EXPECT_TRUE(screen.starts_with(" dxTrade   press c to connect   DISCONNECTED")) << screen;
  EXPECT_NE(screen.find("┌ Positions (0) — Tab:switch"), std::string::npos);
  EXPECT_NE(screen.find("┌ Orders (0)"), std::string::npos);
  EXPECT_NE(screen.find(" c:connect  Esc:config  q:quit"), std::string::npos);
  EXPECT_NE(screen.find("v0.9.312 (3bc1be8c)"), std::string::npos);
  EXPECT_EQ(tmux.display("#{alternate_on}"), "1\n");

  // Keys through the real terminal: Esc opens the configuration, Shift+Tab goes back to its last field.
  ASSERT_EQ(tmux.cmd("send-keys Escape"), 0);
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("┌ Configuration ─") != std::string::npos; }));
  ASSERT_EQ(tmux.cmd("send-keys BTab"), 0);
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("  Debug log " + config_log.string() + "▌") != std::string::npos; }))
      << tmux.capture();
  ASSERT_EQ(tmux.cmd("send-keys Escape"), 0);
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("Configuration") == std::string::npos; }));

  ASSERT_EQ(tmux.cmd("send-keys q"), 0);
  ASSERT_TRUE(fakes::wait_until([&] { return fs::exists(stty_file) && fs::file_size(stty_file) > 0; }));
  EXPECT_EQ(read_file(exit_file), "0\n");
  EXPECT_EQ(tmux.display("#{alternate_on}"), "0\n");
  const std::string modes = read_file(stty_file);
  EXPECT_NE(modes.find(" icanon"), std::string::npos) << modes;
  EXPECT_EQ(modes.find("-icanon"), std::string::npos) << modes;
  EXPECT_EQ(modes.find("-echo "), std::string::npos) << modes;
  // The command line's debug log wins over the configured one.
  EXPECT_EQ(read_file(cli_log), "disconnecting\n");
  EXPECT_FALSE(fs::exists(config_log));
}

TEST_F(BinaryTest, EightColourTerminalStillDraws) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no private D-Bus session";
  const fs::path config = dir_ / "config.toml";
  write_file(config, kValidConfig);
  const fs::path exit_file = dir_ / "exit.txt";
  fakes::TmuxSession tmux("quinvane-tui-test8-" + std::to_string(::getpid()));
  const std::string command = "env HOME=" + (dir_ / "home").string() + " TERM=screen " + QUINVANE_BINARY + " -c " +
                              config.string() + "; echo $? > " + exit_file.string() + "; sleep 60";
  ASSERT_EQ(tmux.cmd("-f /dev/null new-session -d -x 120 -y 30 \"" + command + "\""), 0);
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("DISCONNECTED") != std::string::npos; })) << tmux.capture();
  ASSERT_EQ(tmux.cmd("send-keys q"), 0);
  ASSERT_TRUE(fakes::wait_until([&] { return fs::exists(exit_file) && fs::file_size(exit_file) > 0; }));
  EXPECT_EQ(read_file(exit_file), "0\n");
}

// Processes whose environment holds `entry` (as NAME=value).
std::vector<pid_t> processes_with_environment(const std::string& entry) {
  std::vector<pid_t> found;
  for (const auto& proc : fs::directory_iterator("/proc")) {
    const std::string name = proc.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(proc.path() / "environ", std::ios::binary);
    std::string item;
    while (std::getline(in, item, '\0')) {
      if (item == entry) {
        found.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
    }
  }
  return found;
}

// Whether one line of the screen holds every one of `parts`.
bool row_with(const std::string& screen, std::initializer_list<std::string_view> parts) {
  std::size_t start = 0;
  while (start < screen.size()) {
    std::size_t end = screen.find('\n', start);
    if (end == std::string::npos) end = screen.size();
    const std::string_view line(screen.data() + start, end - start);
    bool all = true;
    for (auto part : parts) all = all && line.find(part) != std::string_view::npos;
    if (all) return true;
    start = end + 1;
  }
  return false;
}

// Rows in the order log at `path`; -1 when it cannot be read.
long long order_log_rows(const fs::path& path) {
  sqlite3* db = nullptr;
  long long rows = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM orders", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      rows = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
  }
  sqlite3_close_v2(db);
  return rows;
}

// A connect hands the order log a burst of versions; a q right after it must
// still leave every one of them in orders.db.
TEST_F(BinaryTest, QuitRightAfterABurstStillWritesEveryOrderVersion) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no private D-Bus session";
  constexpr int kExtraOrders = 2000;
  fakes::DxTradeFake platform;
  fakes::DemoAccount demo(platform, kExtraOrders);
  const fs::path home = dir_ / "home";
  fakes::TmuxSession tmux("quinvane-quit-test-" + std::to_string(::getpid()));
  ASSERT_NO_FATAL_FAILURE(start_against(tmux, platform));
  tmux.keys("c");
  const std::string orders_title = "Orders (" + std::to_string(kExtraOrders + 2) + ")";
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find(orders_title) != std::string::npos; }, 60s))
      << tmux.capture();
  tmux.keys("q");
  ASSERT_TRUE(fakes::wait_until([&] { return fs::exists(exit_file()) && fs::file_size(exit_file()) > 0; }, 60s))
      << tmux.capture();
  EXPECT_EQ(read_file(exit_file()), "0\n");
  EXPECT_EQ(order_log_rows(home / ".local" / "share" / "quinvane" / "orders.db"), kExtraOrders + 2);
  EXPECT_EQ(read_file(stderr_file()).find("not written"), std::string::npos) << read_file(stderr_file());
}

// r asks for the day's order history last: a platform that refuses it or drops
// it unanswered must not be followed by "Refreshed".
TEST_F(BinaryTest, RefreshSaysWhenThePlatformRefusesOrDropsTheHistoryRequest) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no private D-Bus session";
  fakes::DxTradeFake platform;
  fakes::DemoAccount demo(platform);
  platform.on_sequence("POST", "/api/orders/historyToOrders",
                       {{.status = 503, .body = "busy"}, {.hang_up = true}, {.status = 200, .body = "[]"}});
  fakes::TmuxSession tmux("quinvane-refresh-test-" + std::to_string(::getpid()));
  ASSERT_NO_FATAL_FAILURE(start_against(tmux, platform));
  tmux.keys("c");
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("Connected to dxtrade") != std::string::npos; }))
      << tmux.capture();
  const auto history_requests = [&] {
    std::size_t n = 0;
    for (const auto& r : platform.requests()) n += r.path() == "/api/orders/historyToOrders" ? 1 : 0;
    return n;
  };
  // The screen is read for each r only once its own history request has reached the platform.
  const auto refresh = [&](std::size_t nth) {
    tmux.keys("r");
    return fakes::wait_until([&] { return history_requests() >= nth; });
  };

  ASSERT_TRUE(refresh(1)) << tmux.capture();
  ASSERT_TRUE(fakes::wait_until([&] {
    return tmux.capture().find("Refresh error: HTTP error: HTTP 503 from ") != std::string::npos;
  })) << tmux.capture();
  EXPECT_EQ(tmux.capture().find("Refreshed"), std::string::npos) << tmux.capture();
  // Answered by nothing at all: still an error, and not the last one's text.
  ASSERT_TRUE(refresh(2)) << tmux.capture();
  ASSERT_TRUE(fakes::wait_until([&] {
    const std::string screen = tmux.capture();
    return screen.find("Refresh error: ") != std::string::npos && screen.find("HTTP 503") == std::string::npos;
  })) << tmux.capture();
  EXPECT_EQ(tmux.capture().find("Refreshed"), std::string::npos) << tmux.capture();
  // Answered: the positions and orders are still on screen, and it says so.
  ASSERT_TRUE(refresh(3)) << tmux.capture();
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("Refreshed") != std::string::npos; }))
      << tmux.capture();
  EXPECT_NE(tmux.capture().find("Orders (2)"), std::string::npos) << tmux.capture();
  EXPECT_EQ(tmux.capture().find("Refresh error"), std::string::npos) << tmux.capture();

  tmux.keys("q");
  ASSERT_TRUE(fakes::wait_until([&] { return fs::exists(exit_file()) && fs::file_size(exit_file()) > 0; }))
      << tmux.capture();
  EXPECT_EQ(read_file(exit_file()), "0\n");
}

// The README's first command: the no-argument run.sh is a demo that connects
// and trades without a desktop session and leaves nothing behind.
TEST_F(BinaryTest, DemoScriptConnectsAndTradesWithoutADesktopSession) {
  const fs::path build = fs::path(QUINVANE_BINARY).parent_path();
  if (!fs::exists(build / "demo-platform")) GTEST_SKIP() << "demo-platform is not built";
  const fs::path tmp = dir_ / "tmp";
  const fs::path user_home = dir_ / "home";
  fs::create_directories(tmp);
  fs::create_directories(user_home);
  const fs::path exit_file = dir_ / "exit.txt";
  fakes::TmuxSession tmux("quinvane-demo-test-" + std::to_string(::getpid()));
  // No session bus and no display: the demo must bring its own.
  const std::string command = "env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY -u XDG_RUNTIME_DIR HOME=" +
                              user_home.string() + " TMPDIR=" + tmp.string() + " QUINVANE_DEMO_BUILD=" + build.string() +
                              " TERM=tmux-256color bash " + QUINVANE_SOURCE_DIR + "/scripts/run.sh; echo $? > " +
                              exit_file.string() + "; sleep 60";
  ASSERT_EQ(tmux.cmd("-f /dev/null new-session -d -x 200 -y 50 \"" + command + "\""), 0);

  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("DISCONNECTED") != std::string::npos; }))
      << tmux.capture();
  tmux.keys("c");
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("Connected to dxtrade") != std::string::npos; }))
      << tmux.capture();
  EXPECT_NE(tmux.capture().find("DEMO1  PAPER   CONNECTED"), std::string::npos);

  // Down from no selection lands on the second position, TSLA; Shift+! buys one at its ask.
  tmux.keys("j");
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("  TSLA  Bid ") != std::string::npos; }))
      << tmux.capture();
  tmux.keys("'!'");
  // The platform's answer (the wait before it says "Sending Buy TSLA ×1 @ …"),
  // and the order it sent back on the stream.
  ASSERT_TRUE(fakes::wait_until([&] { return row_with(tmux.capture(), {" Buy TSLA ×1 @ ", R"(→ {"orderId":"D-1"})"}); }))
      << tmux.capture();
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("Orders (3)") != std::string::npos; }))
      << tmux.capture();
  // The diagnostic lines of the connect and the order went to the log file,
  // not through the display.
  for (const char* tag : {"[connect]", "[order]", "[ws]"}) EXPECT_EQ(tmux.capture().find(tag), std::string::npos) << tag;
  // Bought at the ask, it fills at once, or at the next quote that comes back
  // to its price should the price have moved up meanwhile (within a round of
  // the demo's quotes): TSLA's short is one less.
  ASSERT_TRUE(fakes::wait_until([&] { return row_with(tmux.capture(), {"TSLA", "-19.0"}); }, 30s)) << tmux.capture();
  EXPECT_TRUE(row_with(tmux.capture(), {"TSLA", "BUY", "LIMIT", "COMPLETED"})) << tmux.capture();

  // The working MSFT order, under the newest one: x cancels it.
  tmux.keys("Tab");
  tmux.keys("j");
  tmux.keys("x");
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("Cancelling O-1") != std::string::npos; }))
      << tmux.capture();
  ASSERT_TRUE(fakes::wait_until([&] { return row_with(tmux.capture(), {"MSFT", "LIMIT", "CANCELED"}); }))
      << tmux.capture();

  // A market buy of 3 MSFT from the form fills at once and opens a position. The cancel moved
  // rows, so the form's symbol, taken from the selected row, is typed again.
  tmux.keys("b");
  tmux.keys("BTab");
  tmux.keys("BSpace BSpace BSpace BSpace");
  tmux.keys("MSFT");
  tmux.keys("Tab");
  tmux.keys("3");
  tmux.keys("Tab");
  tmux.keys("Tab");
  tmux.keys("Tab");
  tmux.keys("Space");
  tmux.keys("Enter");
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find(R"(Sent: {"orderId":"D-2"})") != std::string::npos; }))
      << tmux.capture();
  tmux.keys("Escape");
  ASSERT_TRUE(fakes::wait_until([&] { return row_with(tmux.capture(), {"MSFT", "BUY", "MARKET", "3.0", "COMPLETED"}); }))
      << tmux.capture();
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("Positions (3)") != std::string::npos; }))
      << tmux.capture();
  EXPECT_TRUE(row_with(tmux.capture(), {"MSFT", "3.0"})) << tmux.capture();
  EXPECT_NE(tmux.capture().find("Orders (4)"), std::string::npos) << tmux.capture();

  // A switch to the account, and a new connect, show the same orders again.
  tmux.keys("a");
  tmux.keys("Enter");
  ASSERT_TRUE(fakes::wait_until([&] {
    const std::string screen = tmux.capture();
    // The switch may already have ended by the time the screen is read.
    const bool switched = screen.find("Switching to DEMO1") != std::string::npos ||
                          screen.find("Switched to DEMO1") != std::string::npos;
    return switched && screen.find("Orders (4)") != std::string::npos;
  })) << tmux.capture();
  tmux.keys("d");
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("DISCONNECTED") != std::string::npos; }))
      << tmux.capture();
  tmux.keys("c");
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("Connected to dxtrade") != std::string::npos; }))
      << tmux.capture();
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("Orders (4)") != std::string::npos; }))
      << tmux.capture();
  EXPECT_TRUE(row_with(tmux.capture(), {"MSFT", "LIMIT", "CANCELED"})) << tmux.capture();
  EXPECT_TRUE(row_with(tmux.capture(), {"TSLA", "-19.0"})) << tmux.capture();
  EXPECT_NE(tmux.capture().find("Positions (3)"), std::string::npos) << tmux.capture();

  tmux.keys("q");
  ASSERT_TRUE(fakes::wait_until([&] { return fs::exists(exit_file) && fs::file_size(exit_file) > 0; }))
      << tmux.capture();
  EXPECT_EQ(read_file(exit_file), "0\n");
  // The temporary folder is gone, the platform stopped, and the caller's own
  // home was never touched.
  EXPECT_TRUE(fs::is_empty(tmp)) << fs::directory_iterator(tmp)->path();
  EXPECT_TRUE(fakes::wait_until([&] { return processes_with_environment("TMPDIR=" + tmp.string()).empty(); }, 5s));
  EXPECT_TRUE(fs::is_empty(user_home));
}

// Backspace held on the quote's price well past its refill, then a price typed:
// the order that goes out carries the typed price, not what was left of the quote's.
TEST_F(BinaryTest, APriceTypedAfterBackspaceHeldPastTheRefillIsThePriceSent) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no private D-Bus session";
  fakes::DxTradeFake platform;
  fakes::DemoAccount demo(platform);
  fakes::TmuxSession tmux("quinvane-price-test-" + std::to_string(::getpid()));
  ASSERT_NO_FATAL_FAILURE(start_against(tmux, platform));
  tmux.keys("c");
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("Connected to dxtrade") != std::string::npos; }))
      << tmux.capture();
  // Down from no selection lands on TSLA, Up from there on AAPL.
  tmux.keys("j");
  tmux.keys("k");
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("  AAPL  Bid ") != std::string::npos; }))
      << tmux.capture();
  tmux.keys("b");
  ASSERT_TRUE(fakes::wait_until([&] { return row_with(tmux.capture(), {"Symbol AAPL", "Qty ▌", "Price 1"}); }))
      << tmux.capture();
  tmux.keys("1");
  tmux.keys("Tab");
  tmux.keys("BSpace BSpace BSpace BSpace BSpace BSpace BSpace BSpace BSpace BSpace");
  tmux.keys("190");
  tmux.keys("Enter");
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("Sent: ") != std::string::npos; }))
      << tmux.capture();
  const auto placed = platform.requests_to("/api/orders/single");
  ASSERT_EQ(placed.size(), 1u);
  const std::string& body = placed[0].body;
  const auto limit = body.find("\"limitPrice\":");
  ASSERT_NE(limit, std::string::npos) << body;
  EXPECT_EQ(std::stod(body.substr(limit + 13)), 190.0) << body;
  EXPECT_NE(body.find("\"orderSide\":\"BUY\""), std::string::npos) << body;

  // Esc and q sent together would read as Alt+q.
  tmux.keys("Escape");
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("Order Entry") == std::string::npos; }))
      << tmux.capture();
  tmux.keys("q");
  ASSERT_TRUE(fakes::wait_until([&] { return fs::exists(exit_file()) && fs::file_size(exit_file()) > 0; }))
      << tmux.capture();
  EXPECT_EQ(read_file(exit_file()), "0\n");
}

// A hotkey's order that the platform leaves unanswered holds the terminal.
// The screen says what it waits for, and k and the hotkey pressed meanwhile
// at the row still shown are dropped, not run once the wait ends.
TEST_F(BinaryTest, KeysTypedWhileAnOrderGoesUnansweredAreDroppedNotRunLater) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no private D-Bus session";
  fakes::DxTradeFake platform;
  fakes::DemoAccount demo(platform);
  // Unanswered for seconds, then the connection goes: the end of a wait the
  // client's own time limit (30 s) would give, sooner.
  platform.on("POST", "/api/orders/single", {.delay = 4s, .hang_up = true});
  fakes::TmuxSession tmux("quinvane-wait-test-" + std::to_string(::getpid()));
  ASSERT_NO_FATAL_FAILURE(start_against(tmux, platform));
  tmux.keys("c");
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("Connected to dxtrade") != std::string::npos; }))
      << tmux.capture();
  tmux.keys("j");
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("  TSLA  Bid ") != std::string::npos; }))
      << tmux.capture();

  // Once the wait has ended with the keys typed meanwhile dropped, Esc opens
  // the configuration and closes it again: keys are read in order, so any k
  // or ! still kept would have run by then.
  const auto expect_dropped = [&](std::size_t orders) {
    ASSERT_TRUE(fakes::wait_until([&] {
      return tmux.capture().find("2 keys typed while waiting dropped — Buy TSLA: no answer from the platform — the "
                                 "order may be working; check Orders") != std::string::npos;
    })) << tmux.capture();
    tmux.keys("Escape");
    ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("┌ Configuration ─") != std::string::npos; }))
        << tmux.capture();
    tmux.keys("Escape");
    ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("Configuration") == std::string::npos; }))
        << tmux.capture();
    EXPECT_EQ(platform.requests_to("/api/orders/single").size(), orders);
    EXPECT_NE(tmux.capture().find("  TSLA  Bid "), std::string::npos) << tmux.capture();
  };

  tmux.keys("'!'");
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find(" Sending Buy TSLA ×1 @ ") != std::string::npos; }))
      << tmux.capture();
  // The wait is drawn before the pre-check: the order itself goes out a moment later.
  ASSERT_TRUE(fakes::wait_until([&] { return platform.requests_to("/api/orders/single").size() == 1; }));
  tmux.keys("k '!'");
  ASSERT_NO_FATAL_FAILURE(expect_dropped(1));

  // The three in one go: k and the hotkey already wait behind the first
  // hotkey when its wait is drawn, and the screen still shows it whole.
  tmux.keys("'!' k '!'");
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find(" Sending Buy TSLA ×1 @ ") != std::string::npos; }))
      << tmux.capture();
  ASSERT_TRUE(fakes::wait_until([&] { return platform.requests_to("/api/orders/single").size() == 2; }));
  ASSERT_NO_FATAL_FAILURE(expect_dropped(2));

  tmux.keys("q");
  ASSERT_TRUE(fakes::wait_until([&] { return fs::exists(exit_file()) && fs::file_size(exit_file()) > 0; }))
      << tmux.capture();
  EXPECT_EQ(read_file(exit_file()), "0\n");
}

// d or q typed while the platform holds a hotkey's order. The held answer is
// released only once what the test waits for was seen, so a terminal that
// waited for it never gets there; the client's own limit (30 s) would end the
// order's call too, so the deadline for the exit stays below it.
// The terminal's pid: the child of the shell in the pane that runs it; 0 while there is none.
pid_t terminal_pid(const fakes::TmuxSession& tmux) {
  const std::string shell = tmux.display("#{pane_pid}");
  if (shell.empty()) return 0;
  const std::string children = read_file(fmt::format("/proc/{0}/task/{0}/children", std::stol(shell)));
  return children.empty() ? 0 : static_cast<pid_t>(std::stol(children));
}

class HeldOrderTest : public BinaryTest {
 protected:
  static constexpr auto kExitDeadline = 20s;
  static constexpr std::string_view kUnknown =
      "Buy TSLA: no answer from the platform — the order may be working; check Orders";

  // Connected, TSLA selected, and the buy hotkey's order held by the platform.
  void hold_an_order(const fakes::TmuxSession& tmux, fakes::DxTradeFake& platform) {
    ASSERT_NO_FATAL_FAILURE(start_against(tmux, platform));
    tmux.keys("c");
    ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("Connected to dxtrade") != std::string::npos; }))
        << tmux.capture();
    tmux.keys("j");
    ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("  TSLA  Bid ") != std::string::npos; }))
        << tmux.capture();
    platform.hold({"/api/orders/single"});
    tmux.keys("'!'");
    ASSERT_TRUE(fakes::wait_until([&] { return platform.held_requests() == 1; })) << tmux.capture();
    ASSERT_NE(tmux.capture().find(" Sending Buy TSLA ×1 @ "), std::string::npos) << tmux.capture();
  }

  bool exited(std::chrono::milliseconds deadline) const {
    return fakes::wait_until([&] { return fs::exists(exit_file()) && fs::file_size(exit_file()) > 0; }, deadline);
  }
};

// q, or a SIGTERM as at the end of a session, ends the wait for the held order.
TEST_F(HeldOrderTest, QQuitsAtOnceAndSaysTheOrdersOutcomeIsUnknown) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no private D-Bus session";
  int round = 0;
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "q");
    // The first round's exit must not pass for this one's.
    fs::remove(exit_file());
    fs::remove(stderr_file());
    fakes::DxTradeFake platform;
    fakes::DemoAccount demo(platform);
    fakes::TmuxSession tmux(fmt::format("quinvane-held-quit-test-{}-{}", ::getpid(), ++round));
    ASSERT_NO_FATAL_FAILURE(hold_an_order(tmux, platform));
    if (by_signal) {
      const pid_t pid = terminal_pid(tmux);
      ASSERT_GT(pid, 0);
      ASSERT_EQ(::kill(pid, SIGTERM), 0);
    } else {
      tmux.keys("q");
    }
    const bool quit = exited(kExitDeadline);
    const std::string screen = tmux.capture();
    platform.release();
    ASSERT_TRUE(quit) << "the terminal waits for the held order\n" << screen;
    EXPECT_EQ(read_file(exit_file()), "0\n");
    EXPECT_NE(read_file(stderr_file()).find(std::string(kUnknown) + "\n"), std::string::npos)
        << read_file(stderr_file());
  }
}

TEST_F(HeldOrderTest, DDisconnectsAtOnceSaysTheOrdersOutcomeIsUnknownAndCConnectsAgain) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no private D-Bus session";
  fakes::DxTradeFake platform;
  fakes::DemoAccount demo(platform);
  fakes::TmuxSession tmux("quinvane-held-disconnect-test-" + std::to_string(::getpid()));
  ASSERT_NO_FATAL_FAILURE(hold_an_order(tmux, platform));
  tmux.keys("d");
  ASSERT_TRUE(fakes::wait_until([&] { return row_with(tmux.capture(), {kUnknown, " · Disconnected"}); }))
      << tmux.capture();
  EXPECT_NE(tmux.capture().find("DISCONNECTED"), std::string::npos) << tmux.capture();
  tmux.keys("c");
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("Connected to dxtrade") != std::string::npos; }))
      << tmux.capture();
  // The call d left behind no longer holds the old session, so the quit does not wait for it.
  tmux.keys("q");
  const bool quit = exited(kExitDeadline);
  const std::string screen = tmux.capture();
  platform.release();
  ASSERT_TRUE(quit) << "the terminal waits for the order d left behind\n" << screen;
  EXPECT_EQ(read_file(exit_file()), "0\n");
  EXPECT_EQ(platform.requests_to("/api/orders/single").size(), 1u);
}

// Two resizes while r waits on the platform, to 150x40 and back to 200x50:
// once the answer is in, the screen is what a whole redraw at 200x50 shows,
// cell for cell. The redraw to compare with comes from two resizes the
// terminal takes one at a time (to 199 columns and back).
TEST_F(BinaryTest, AResizeDuringAWaitLeavesTheScreenWhole) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no private D-Bus session";
  fakes::DxTradeFake platform;
  fakes::DemoAccount demo(platform);
  fakes::TmuxSession tmux("quinvane-resize-test-" + std::to_string(::getpid()));
  ASSERT_NO_FATAL_FAILURE(start_against(tmux, platform));
  tmux.keys("c");
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("Connected to dxtrade") != std::string::npos; }))
      << tmux.capture();
  // The refresh's last request waits until the release.
  platform.hold({"/api/orders/historyToOrders"});
  tmux.keys("r");
  ASSERT_TRUE(fakes::wait_until([&] { return platform.held_requests() == 1; })) << tmux.capture();
  ASSERT_NE(tmux.capture().find(" Fetching positions and orders… "), std::string::npos) << tmux.capture();
  ASSERT_EQ(tmux.cmd("resize-window -x 150 -y 40"), 0);
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.display("#{window_width}x#{window_height}") == "150x40\n"; }));
  // Time for the terminal to read the first resize before the second comes.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(tmux.cmd("resize-window -x 200 -y 50"), 0);
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.display("#{window_width}x#{window_height}") == "200x50\n"; }));
  std::this_thread::sleep_for(300ms);
  platform.release();
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find(" Refreshed ") != std::string::npos; }))
      << tmux.capture();
  // What the terminal shows once it has drawn what it had to (two looks in a row alike).
  const auto settled = [&] {
    std::string shown = tmux.capture();
    EXPECT_TRUE(fakes::wait_until([&] {
      std::this_thread::sleep_for(200ms);
      std::string again = tmux.capture();
      const bool same = again == shown;
      shown = std::move(again);
      return same;
    }));
    return shown;
  };
  const std::string after_wait = settled();

  ASSERT_EQ(tmux.cmd("resize-window -x 199 -y 50"), 0);
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture() != after_wait; })) << tmux.capture();
  const std::string narrower = settled();
  ASSERT_EQ(tmux.cmd("resize-window -x 200 -y 50"), 0);
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture() != narrower; })) << tmux.capture();
  const std::string redrawn = settled();
  EXPECT_NE(redrawn.find(" Refreshed "), std::string::npos) << redrawn;
  EXPECT_EQ(after_wait, redrawn);

  tmux.keys("q");
  ASSERT_TRUE(fakes::wait_until([&] { return fs::exists(exit_file()) && fs::file_size(exit_file()) > 0; }))
      << tmux.capture();
  EXPECT_EQ(read_file(exit_file()), "0\n");
}

// A position from before the session closed on the demo platform, then the
// same stock bought: the close had nothing opened before it to match, so its
// P&L cell stays empty, and the later buy is no part of it.
TEST_F(BinaryTest, AClosePricedByNothingBeforeItShowsNoPnl) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no private D-Bus session";
  fakes::DxTradeFake platform;
  fakes::DemoAccount demo(platform);
  fakes::TmuxSession tmux("quinvane-pnl-test-" + std::to_string(::getpid()));
  ASSERT_NO_FATAL_FAILURE(start_against(tmux, platform));
  tmux.keys("c");
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("Connected to dxtrade") != std::string::npos; }))
      << tmux.capture();
  // Down from no selection lands on TSLA, Up from there on AAPL: x closes its 100.
  tmux.keys("j");
  tmux.keys("k");
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("  AAPL  Bid ") != std::string::npos; }))
      << tmux.capture();
  tmux.keys("x");
  ASSERT_TRUE(fakes::wait_until(
      [&] { return row_with(tmux.capture(), {"AAPL", "SELL", "MARKET", "100.0", "COMPLETED"}); }))
      << tmux.capture();

  // A market buy of 1 AAPL from the form, after the close.
  tmux.keys("b");
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("Order Entry") != std::string::npos; }))
      << tmux.capture();
  tmux.keys("BTab");
  tmux.keys("BSpace BSpace BSpace BSpace BSpace BSpace BSpace BSpace");
  tmux.keys("AAPL");
  tmux.keys("Tab");
  tmux.keys("1");
  tmux.keys("Tab");
  tmux.keys("Tab");
  tmux.keys("Tab");
  tmux.keys("Space");
  tmux.keys("Enter");
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("Sent: ") != std::string::npos; }))
      << tmux.capture();
  tmux.keys("Escape");
  ASSERT_TRUE(fakes::wait_until(
      [&] { return row_with(tmux.capture(), {"AAPL", "BUY", "MARKET", "1.0", "COMPLETED"}); }))
      << tmux.capture();

  // The close's row: Limit "--", then the fill price, then straight the status.
  const std::string screen = tmux.capture();
  std::vector<std::string> words;
  for (std::size_t start = 0; start < screen.size();) {
    std::size_t end = screen.find('\n', start);
    if (end == std::string::npos) end = screen.size();
    const std::string line = screen.substr(start, end - start);
    start = end + 1;
    if (!row_with(line, {"AAPL", "SELL", "MARKET", "100.0", "COMPLETED"})) continue;
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
  }
  const auto status = std::find(words.begin(), words.end(), "COMPLETED");
  ASSERT_GE(status - words.begin(), 3) << screen;
  EXPECT_EQ(*(status - 2), "--") << screen;

  tmux.keys("q");
  ASSERT_TRUE(fakes::wait_until([&] { return fs::exists(exit_file()) && fs::file_size(exit_file()) > 0; }))
      << tmux.capture();
  EXPECT_EQ(read_file(exit_file()), "0\n");
}

// The platform holds the quote subscriptions that moving the selection and
// opening the order form ask for. The screen goes on meanwhile: the row k
// selects and the form b opens are drawn at once, the keys typed next act on
// what is drawn, and nothing typed at a screen never drawn runs once the
// platform answers.
TEST_F(BinaryTest, AHeldQuoteSubscriptionHoldsNoScreenAndNoKey) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no private D-Bus session";
  struct Round {
    std::string name;
    // Types its keys during the hold; true when what each key did showed on
    // the screen before the next one was typed.
    std::function<bool(const fakes::TmuxSession&)> keys;
    std::string symbol;
    double quantity;
  };
  const std::vector<Round> rounds{
      {"k then the buy hotkey",
       [](const fakes::TmuxSession& tmux) {
         tmux.keys("k");
         const bool drawn = fakes::wait_until([&] { return tmux.capture().find("  AAPL  Bid ") != std::string::npos; });
         tmux.keys("'!'");
         return fakes::wait_until([&] { return row_with(tmux.capture(), {" Buy AAPL ×1 @ ", "→"}); }) && drawn;
       },
       "AAPL", 1},
      {"b 5 Enter",
       [](const fakes::TmuxSession& tmux) {
         tmux.keys("b");
         const bool drawn = fakes::wait_until([&] { return row_with(tmux.capture(), {"Symbol TSLA", "Qty ▌"}); });
         tmux.keys("5");
         tmux.keys("Enter");
         return fakes::wait_until([&] { return tmux.capture().find("Sent: ") != std::string::npos; }) && drawn;
       },
       "TSLA", 5},
  };
  int round_number = 0;
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.name);
    fs::remove(exit_file());
    fakes::DxTradeFake platform;
    fakes::DemoAccount demo(platform);
    fakes::TmuxSession tmux("quinvane-subscribe-test-" + std::to_string(::getpid()) + "-" +
                            std::to_string(++round_number));
    ASSERT_NO_FATAL_FAILURE(start_against(tmux, platform));
    tmux.keys("c");
    ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("Connected to dxtrade") != std::string::npos; }))
        << tmux.capture();
    tmux.keys("j");
    ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("  TSLA  Bid ") != std::string::npos; }))
        << tmux.capture();
    ASSERT_TRUE(fakes::wait_until([&] { return platform.requests_to("/api/marketdata").size() == 1; }));

    platform.hold({"/api/instruments/subscribeInstrumentSymbols", "/api/marketdata"});
    const bool shown = round.keys(tmux);
    // Each key ran on the screen it was typed at, while the platform still held the subscription.
    EXPECT_TRUE(shown) << tmux.capture();
    // The subscription goes out from a thread of its own, so it may reach the platform after the keys ran.
    EXPECT_TRUE(fakes::wait_until([&] { return platform.held_requests() >= 1; }));
    const auto placed = platform.requests_to("/api/orders/single");
    EXPECT_EQ(placed.size(), 1u);
    if (!placed.empty()) {
      EXPECT_NE(placed[0].body.find("\"symbol\":\"" + round.symbol + "\""), std::string::npos) << placed[0].body;
      EXPECT_NE(placed[0].body.find("\"quantity\":" + quantity_text(round.quantity)), std::string::npos)
          << placed[0].body;
    }

    // Once the platform answers, no key typed meanwhile is left to run: Esc
    // opens the configuration only after every earlier key has run.
    platform.release();
    ASSERT_TRUE(fakes::wait_until([&] { return platform.requests_to("/api/marketdata").size() >= 2; }));
    tmux.keys("Escape");
    if (round.name == "b 5 Enter") {
      ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("Order Entry") == std::string::npos; }))
          << tmux.capture();
      tmux.keys("Escape");
    }
    ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("┌ Configuration ─") != std::string::npos; }))
        << tmux.capture();
    tmux.keys("Escape");
    ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("Configuration") == std::string::npos; }))
        << tmux.capture();
    EXPECT_EQ(platform.requests_to("/api/orders/single").size(), placed.size());

    tmux.keys("q");
    ASSERT_TRUE(fakes::wait_until([&] { return fs::exists(exit_file()) && fs::file_size(exit_file()) > 0; }))
        << tmux.capture();
    EXPECT_EQ(read_file(exit_file()), "0\n");
  }
}

// With the stream ended the screen can no longer learn what a cancel did:
// x on a working order sends nothing and says why.
TEST_F(BinaryTest, XOnAnEndedStreamSendsNoCancel) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no private D-Bus session";
  fakes::DxTradeFake platform;
  fakes::DemoAccount demo(platform);
  fakes::TmuxSession tmux("quinvane-ended-cancel-test-" + std::to_string(::getpid()));
  ASSERT_NO_FATAL_FAILURE(start_against(tmux, platform));
  tmux.keys("c");
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("Connected to dxtrade") != std::string::npos; }))
      << tmux.capture();
  // The working MSFT order, the newest one.
  tmux.keys("Tab");
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("  MSFT  Bid ") != std::string::npos; }))
      << tmux.capture();
  platform.push(fakes::StreamStep::close());
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("STREAM ENDED") != std::string::npos; }))
      << tmux.capture();
  tmux.keys("x");
  ASSERT_TRUE(fakes::wait_until([&] {
    return tmux.capture().find("Stream ended — O-1 not cancelled; press d, then c to reconnect") != std::string::npos;
  })) << tmux.capture();
  EXPECT_TRUE(platform.requests_to("/api/orders/cancel").empty());
  EXPECT_TRUE(row_with(tmux.capture(), {"MSFT", "LIMIT", "WORKING"})) << tmux.capture();

  tmux.keys("q");
  ASSERT_TRUE(fakes::wait_until([&] { return fs::exists(exit_file()) && fs::file_size(exit_file()) > 0; }))
      << tmux.capture();
  EXPECT_EQ(read_file(exit_file()), "0\n");
}

// At the first connect and after d and c no row is highlighted: x closes
// no position and cancels no order in its place.
TEST_F(BinaryTest, XWithNoRowHighlightedClosesAndCancelsNothing) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no private D-Bus session";
  fakes::DxTradeFake platform;
  fakes::DemoAccount demo(platform);
  fakes::TmuxSession tmux("quinvane-x-unselected-test-" + std::to_string(::getpid()));
  ASSERT_NO_FATAL_FAILURE(start_against(tmux, platform));
  const auto connected = [&] {
    const std::string screen = tmux.capture();
    return screen.find("Connected to dxtrade") != std::string::npos && row_with(screen, {"AAPL", "100.0"}) &&
           row_with(screen, {"MSFT", "LIMIT", "WORKING"}) &&
           screen.find("navigate to a position or order") != std::string::npos;
  };
  tmux.keys("c");
  ASSERT_TRUE(fakes::wait_until(connected)) << tmux.capture();
  tmux.keys("x");
  ASSERT_TRUE(fakes::wait_until([&] {
    return tmux.capture().find("No position selected — use ↑↓ to select") != std::string::npos;
  })) << tmux.capture();

  // The orders table focused and its row selected, then d and c.
  tmux.keys("Tab");
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("  MSFT  Bid ") != std::string::npos; }))
      << tmux.capture();
  tmux.keys("d");
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("Disconnected") != std::string::npos; }))
      << tmux.capture();
  tmux.keys("c");
  ASSERT_TRUE(fakes::wait_until(connected)) << tmux.capture();
  tmux.keys("x");
  ASSERT_TRUE(fakes::wait_until([&] {
    return tmux.capture().find("No order selected — use ↑↓ to select") != std::string::npos;
  })) << tmux.capture();
  EXPECT_TRUE(platform.requests_to("/api/positions/close").empty());
  EXPECT_TRUE(platform.requests_to("/api/orders/cancel").empty());
  EXPECT_TRUE(row_with(tmux.capture(), {"AAPL", "100.0"})) << tmux.capture();

  tmux.keys("q");
  ASSERT_TRUE(fakes::wait_until([&] { return fs::exists(exit_file()) && fs::file_size(exit_file()) > 0; }))
      << tmux.capture();
  EXPECT_EQ(read_file(exit_file()), "0\n");
}

// The number in the query's one row from the order log at `path`; -1 when it
// cannot be read.
long long order_log_number(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  long long n = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
      n = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
  }
  sqlite3_close_v2(db);
  return n;
}

// What the quit said it could not write: the versions not written, and the
// writes under way that may still have gone in.
struct SaidNotWritten {
  long long not_written = 0;
  long long being_written = 0;
};

SaidNotWritten said_not_written(const std::string& err) {
  SaidNotWritten said;
  const std::string lead = "for the order log: ";
  const auto at = err.find(lead);
  if (at == std::string::npos) return said;
  said.not_written = std::stoll(err.substr(at + lead.size()));
  const auto under_way = err.find(", and ", at);
  if (under_way != std::string::npos && under_way < err.find('\n', at))
    said.being_written = std::stoll(err.substr(under_way + 6));
  return said;
}

class OrderLogQuitTest : public BinaryTest {
 protected:
  fs::path db() const { return dir_ / "home" / ".local" / "share" / "quinvane" / "orders.db"; }
  bool exited() const { return fs::exists(exit_file()) && fs::file_size(exit_file()) > 0; }

  // Every version sent is in orders.db or in the count the quit said: of
  // `distinct` versions, at most `sent` in all (a version sent twice is one
  // row). Each connect's stream brings the whole list twice, at its start and
  // after the account switch: the connect takes both in as one, unless the
  // second comes after its drain and goes to the log as a batch of its own.
  void expect_every_version_written_or_said(long long distinct, long long sent) {
    const std::string err = read_file(stderr_file());
    const long long rows = order_log_number(db(), "SELECT count(*) FROM orders");
    const SaidNotWritten said = said_not_written(err);
    EXPECT_LE(rows, distinct);
    EXPECT_LE(rows + said.not_written, sent) << err;
    EXPECT_GE(rows + said.not_written + said.being_written, distinct) << "rows " << rows << "\n" << err;
    // No logger gave versions up on its own; kept versions written once the
    // file was free ("Wrote N kept order versions") are no loss.
    EXPECT_FALSE(std::regex_search(err, std::regex(R"(kept order versions? (was|were) not written)"))) << err;
    EXPECT_EQ(err.find("dropping the oldest"), std::string::npos) << err;
  }
};

// One frame of 20,000 versions, d at once and then q: the logger d stopped
// still writes its queue, and what it could not write in time is said.
TEST_F(OrderLogQuitTest, DisconnectThenQuitAfterABurstWritesOrCountsEveryVersion) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no private D-Bus session";
  constexpr int kExtraOrders = 20000;
  fakes::DxTradeFake platform;
  fakes::DemoAccount demo(platform, kExtraOrders);
  fakes::TmuxSession tmux("quinvane-burst-quit-test-" + std::to_string(::getpid()));
  ASSERT_NO_FATAL_FAILURE(start_against(tmux, platform));
  tmux.keys("c");
  const std::string orders_title = "Orders (" + std::to_string(kExtraOrders + 2) + ")";
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find(orders_title) != std::string::npos; }, 240s))
      << tmux.capture();
  tmux.keys("d");
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("DISCONNECTED") != std::string::npos; }, 60s))
      << tmux.capture();
  tmux.keys("q");
  ASSERT_TRUE(fakes::wait_until([&] { return exited(); }, 60s)) << tmux.capture();
  EXPECT_EQ(read_file(exit_file()), "0\n");
  expect_every_version_written_or_said(kExtraOrders + 2, 2 * (kExtraOrders + 2));
}

// One frame of new versions after the connect, then q or d before the
// stream thread has handed it over: the frame's versions go to the order
// log, or the quit counts them.
TEST_F(OrderLogQuitTest, AQuitOrADisconnectRightAfterAFrameKeepsItsVersions) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no private D-Bus session";
  struct Case {
    std::string name;
    int frame;
    bool disconnect_first;
  };
  const std::vector<Case> cases{{"q 0.2 s after 3,000", 3000, false}, {"d during 40,000, then q", 40000, true}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(exit_file());
    fs::remove_all(dir_ / "home");
    fakes::DxTradeFake platform;
    fakes::DemoAccount demo(platform);
    fakes::TmuxSession tmux(fmt::format("quinvane-frame-quit-test-{}-{}", ::getpid(), ++round));
    ASSERT_NO_FATAL_FAILURE(start_against(tmux, platform));
    tmux.keys("c");
    ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("Orders (2)") != std::string::npos; }))
        << tmux.capture();
    demo.add_orders(c.frame);
    std::this_thread::sleep_for(200ms);
    if (c.disconnect_first) {
      tmux.keys("d");
      ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("DISCONNECTED") != std::string::npos; }, 240s))
          << tmux.capture();
    }
    tmux.keys("q");
    ASSERT_TRUE(fakes::wait_until([&] { return exited(); }, 240s)) << tmux.capture();
    EXPECT_EQ(read_file(exit_file()), "0\n");
    // The connect's two orders come twice (at the start and after the switch).
    expect_every_version_written_or_said(c.frame + 2, c.frame + 4);
  }
}

// A hang-up (the pane closed under it), SIGTERM or SIGINT while the order
// log writes the connect's burst: the terminal ends as at q, the versions
// written or counted, the screen given back where the pane is still there.
TEST_F(OrderLogQuitTest, ASignalEndsTheTerminalAsQDoes) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no private D-Bus session";
  constexpr int kExtraOrders = 5000;
  struct Case {
    std::string name;
    int signal;  // 0: the pane is closed, as a closed window or a dropped line does
  };
  // SIGHUP with the pane kept: as a shell passes the hang-up on, with the screen still there to give back.
  const std::vector<Case> cases{{"pane closed", 0}, {"SIGHUP", SIGHUP}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(exit_file());
    fs::remove_all(dir_ / "home");
    fakes::DxTradeFake platform;
    fakes::DemoAccount demo(platform, kExtraOrders);
    fakes::TmuxSession tmux(fmt::format("quinvane-signal-quit-test-{}-{}", ::getpid(), ++round));
    ASSERT_NO_FATAL_FAILURE(start_against(tmux, platform));
    const pid_t pid = terminal_pid(tmux);
    ASSERT_GT(pid, 0);
    const pid_t shell = static_cast<pid_t>(std::stol(tmux.display("#{pane_pid}")));
    tmux.keys("c");
    const std::string orders_title = "Orders (" + std::to_string(kExtraOrders + 2) + ")";
    ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find(orders_title) != std::string::npos; }, 240s))
        << tmux.capture();
    if (c.signal == 0) {
      // The pane's shell survives the hang-up to write the exit status.
      ASSERT_EQ(tmux.cmd("kill-pane"), 0);
    } else {
      ASSERT_EQ(::kill(pid, c.signal), 0);
    }
    const bool ended = fakes::wait_until([&] { return exited(); }, 60s);
    // This test started it: a terminal that did not end is ended by its pid.
    if (!ended) ::kill(pid, SIGKILL);
    // Without its pane, nothing else ends the shell's wait.
    if (c.signal == 0) ::kill(-shell, SIGHUP);
    ASSERT_TRUE(ended) << tmux.capture();
    EXPECT_EQ(read_file(exit_file()), "0\n");
    if (c.signal != 0) {
      EXPECT_EQ(tmux.display("#{alternate_on}"), "0\n");
      EXPECT_EQ(tmux.capture().find(orders_title), std::string::npos) << tmux.capture();
    }
    expect_every_version_written_or_said(kExtraOrders + 2, 2 * (kExtraOrders + 2));
  }
}

// d, c and q while a writer holds orders.db, which it lets go before the q:
// the versions of the logger d stopped are kept, not given up, and go in
// once the file is free; the quit counts what is left across both loggers.
TEST_F(OrderLogQuitTest, DisconnectConnectQuitWithTheFileHeldByAWriterThenFreed) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no private D-Bus session";
  constexpr int kExtraOrders = 10000;
  fakes::DxTradeFake platform;
  fakes::DemoAccount demo(platform, kExtraOrders);
  fs::create_directories(db().parent_path());
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(db().c_str(), &writer), SQLITE_OK);
  const std::string create(core::order_log_create_table_sql());
  ASSERT_EQ(sqlite3_exec(writer, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, create.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  fakes::TmuxSession tmux("quinvane-held-quit-test-" + std::to_string(::getpid()));
  ASSERT_NO_FATAL_FAILURE(start_against(tmux, platform));
  tmux.keys("c");
  ASSERT_TRUE(fakes::wait_until(
      [&] { return tmux.capture().find("Order log write failed: ") != std::string::npos; }, 240s))
      << tmux.capture();
  tmux.keys("d");
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("DISCONNECTED") != std::string::npos; }, 60s))
      << tmux.capture();
  tmux.keys("c");
  ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("Connected to dxtrade") != std::string::npos; }, 240s))
      << tmux.capture();
  ASSERT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close_v2(writer);
  tmux.keys("q");
  ASSERT_TRUE(fakes::wait_until([&] { return exited(); }, 60s)) << tmux.capture();
  EXPECT_EQ(read_file(exit_file()), "0\n");
  // The second connection's stream brought the same versions again.
  expect_every_version_written_or_said(kExtraOrders + 2, 4 * (kExtraOrders + 2));
}

// An order confirmed just before q: the platform had streamed its first
// version, and the quit logs it, three times over.
TEST_F(OrderLogQuitTest, AnOrderPlacedJustBeforeQuitIsInTheLog) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no private D-Bus session";
  fakes::DxTradeFake platform;
  fakes::DemoAccount demo(platform);
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(fmt::format("run {}", run));
    fs::remove(exit_file());
    fakes::TmuxSession tmux(fmt::format("quinvane-place-quit-test-{}-{}", ::getpid(), run));
    ASSERT_NO_FATAL_FAILURE(start_against(tmux, platform));
    tmux.keys("c");
    ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("Connected to dxtrade") != std::string::npos; }))
        << tmux.capture();
    tmux.keys("j");
    ASSERT_TRUE(fakes::wait_until([&] { return tmux.capture().find("  TSLA  Bid ") != std::string::npos; }))
        << tmux.capture();
    const std::string id = fmt::format("D-{}", run);
    tmux.keys("'!'");
    ASSERT_TRUE(fakes::wait_until([&] {
      return row_with(tmux.capture(), {" Buy TSLA ×1 @ ", R"(→ {"orderId":")" + id + R"("})"});
    })) << tmux.capture();
    tmux.keys("q");
    ASSERT_TRUE(fakes::wait_until([&] { return exited(); })) << tmux.capture();
    EXPECT_EQ(read_file(exit_file()), "0\n");
    EXPECT_GE(order_log_number(db(), "SELECT count(*) FROM orders WHERE order_id = '" + id + "'"), 1) << id;
  }
}

}  // namespace
}  // namespace tui
