// Command line and start-up of quinvane-tui.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tui {

struct Cli {
  std::optional<std::string> config;
  std::optional<std::string> debug_log;
};

// What parsing the command line came to: the options, or the text to print
// and the exit status (0 after help or version, 2 after a usage error).
struct CliExit {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};
using CliOutcome = std::variant<Cli, CliExit>;

CliOutcome parse_command_line(const std::vector<std::string>& args);

// The whole program: parse, load and migrate the configuration, open the
// debug log, install the fatal-error hook and run the terminal. Returns the
// exit status.
int run_main(int argc, char** argv);

// Runs `body` and returns its status; an exception escaping it restores the
// terminal, is reported on standard error and gives 101.
int run_guarded(const std::function<int()>& body);

// Installs, once, the process-wide hooks that put the terminal back before a
// fatal error (uncaught exception, crash signal) is reported.
void install_fatal_error_hook();

}  // namespace tui
