/*
 * Turns the command line into either options or a finished exit outcome, then runs the program
 * from that. run_main chooses the config path, loads it, strips the broker login from the running
 * configuration and moves it to the credential store, and opens the debug log. It then installs
 * the fatal-error hooks and runs the App inside run_guarded. install_fatal_error_hook and
 * terminate_hook share g_previous_terminate, so the hook chains to the handler it replaced. The
 * hooks and quit-signal watching are set up before the terminal opens.
 */
#include "tui/cli.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <utility>

#include "tui/app.h"
#include "core/config.h"
#include "core/credentials.h"
#include "core/log.h"
#include "tui/run_loop.h"
#include "tui/stderr_log.h"
#include "tui/terminal.h"

namespace tui {

namespace {

// Appended after every usage error, so a status-2 outcome always ends with this hint.
constexpr const char* kUsage = "Usage: quinvane-tui [OPTIONS]\nRun with --help for more information.\n";

// The three options whose value is the next argument; only the pre-check below uses this list.
bool takes_value(std::string_view arg) { return arg == "-c" || arg == "--config" || arg == "--debug-log"; }

// A lone "-" is not treated as an option here, so "-c -" reaches the parser with "-" as the value.
bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

// The terminate handler in place before ours; null when there was none.
std::terminate_handler g_previous_terminate = nullptr;

// std::abort follows the chained handler because a terminate handler must not return.
void terminate_hook() {
  restore_terminal_now();
  restore_stderr_now();
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

// Resetting to SIG_DFL before re-raising delivers the same signal with its default action; without
// it, raise would re-enter this hook.
extern "C" void signal_hook(int sig) {
  restore_terminal_now();
  restore_stderr_now();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

// args[0] is the program name, so the scan starts at 1. For {"prog", "-c", "--debug-log", "x"} it
// returns status 2 with "--config: 1 required CONFIG missing"; "-c" is reported under its long
// name.
CliOutcome parse_command_line(const std::vector<std::string>& args) {
  // The parser would take a following option as the value.
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    if (takes_value(args[i]) && looks_like_option(args[i + 1]))
      return CliExit{2, {}, fmt::format("{}: 1 required {} missing\n{}", args[i] == "-c" ? "--config" : args[i],
                                        args[i] == "--debug-log" ? "DEBUG_LOG" : "CONFIG", kUsage)};
  }
  CLI::App app{"Quintavel Trader TUI", "quinvane-tui"};
  app.set_version_flag("-V,--version", fmt::format("quinvane-tui {}", kVersion));
  std::string config;
  std::string debug_log;
  // The option pointers are kept so that count() can tell an absent option from one given an empty
  // value.
  auto* config_opt = app.add_option("-c,--config", config, "Path to config file")->type_name("CONFIG");
  auto* debug_opt =
      app.add_option("--debug-log", debug_log, "Write debug logs to this file (overrides config tui.debug_log)")
          ->type_name("DEBUG_LOG");
  // These pointers stay valid only while `args` is alive, which covers the parse call.
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  try {
    // Help and version come back from CLI11 as exceptions, so each becomes a status-0 outcome with
    // text for standard output.
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    return CliExit{0, app.help(), {}};
  } catch (const CLI::CallForAllHelp&) {
    return CliExit{0, app.help("", CLI::AppFormatMode::All), {}};
  } catch (const CLI::CallForVersion& e) {
    return CliExit{0, fmt::format("{}\n", e.what()), {}};
  } catch (const CLI::ParseError& e) {
    return CliExit{2, {}, fmt::format("{}\n{}", e.what(), kUsage)};
  }
  Cli cli;
  // Testing count() rather than emptiness means "-c ''" yields an empty path instead of no option.
  if (config_opt->count() > 0) cli.config = config;
  if (debug_opt->count() > 0) cli.debug_log = debug_log;
  return cli;
}

void install_fatal_error_hook() {
  // The static flag stops a second call from registering terminate_hook as its own previous
  // handler, which would make it call itself.
  static bool installed = false;
  if (installed) return;
  installed = true;
  g_previous_terminate = std::set_terminate(terminate_hook);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(sig, signal_hook);
}

int run_guarded(const std::function<int()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    restore_terminal_now();
    restore_stderr_now();
    core::write_stderr(fmt::format("fatal error: {}\n", e.what()));
  } catch (...) {
    restore_terminal_now();
    restore_stderr_now();
    core::write_stderr("fatal error: unknown exception\n");
  }
  // Reached only after one of the catch blocks has run.
  return 101;
}

int run_main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = parse_command_line(args);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    // Standard output is flushed before anything goes to standard error, so help or version text
    // never interleaves with an error.
    std::fputs(exit->out.c_str(), stdout);
    std::fflush(stdout);
    if (!exit->err.empty()) core::write_stderr(exit->err);
    return exit->status;
  }
  const Cli cli = std::get<Cli>(parsed);

  // Precedence is --config first, then core::config_path(); if neither gives a path, it is a
  // config error with status 1.
  std::filesystem::path path;
  if (cli.config) {
    path = *cli.config;
  } else if (auto p = core::config_path()) {
    path = *p;
  } else {
    core::write_stderr(fmt::format("Config error: {}\n", core::to_text(p.error())));
    return 1;
  }
  auto loaded = core::load_config(path);
  if (!loaded) {
    core::write_stderr(fmt::format("Config error: {}\n", core::to_text(loaded.error())));
    return 1;
  }
  core::Config config = std::move(*loaded);

  // The running configuration never holds the login.
  auto username = std::exchange(config.broker.username, std::nullopt);
  auto password = std::exchange(config.broker.password, std::nullopt);
  // The credentials are saved only when both are present and non-empty. The file is rewritten
  // without them only if that save succeeds, and the rewrite's result is ignored; a lone username
  // or password is still removed from the running configuration.
  if (username && password && !username->empty() && !password->empty()) {
    if (core::save_credentials(*username, *password)) (void)core::save_config(config, path.string());
  }

  // --debug-log overrides tui.debug_log from the configuration.
  if (cli.debug_log) open_debug_log(*cli.debug_log);
  else if (config.tui.debug_log) open_debug_log(*config.tui.debug_log);

  install_fatal_error_hook();
  // Before the terminal opens, so that ncurses keeps to its own handlers.
  watch_quit_signals();

  return run_guarded([&] {
    // `config` is captured by reference and moved into the App, so it must not be used after this
    // lambda runs.
    App app = App::make(std::move(config));
    if (auto r = run_app(app); !r) {
      core::write_stderr(fmt::format("TUI error: {}\n", r.error()));
      return 1;
    }
    return 0;
  });
}

}  // namespace tui
