/*
 * Checks the command-line entry helpers: run_guarded returns the wrapped function's status
 * unchanged, and turns a thrown exception into status 101 with a "fatal error: " line on stderr;
 * parse_command_line accepts both "-c value" and "--option=value" forms.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "tui/cli.h"
#include "testing/support/capture_stderr.h"

namespace tui {
namespace {

TEST(RunGuarded, PassesTheStatusThroughAndTurnsAFatalErrorIntoStatus101) {
  EXPECT_EQ(run_guarded([] { return 0; }), 0);
  EXPECT_EQ(run_guarded([] { return 1; }), 1);
  int status = -1;
  // Stderr is captured so the fatal message can be compared exactly, trailing newline included.
  const std::string err = fakes::capture_stderr([&] {
    status = run_guarded([]() -> int { throw std::runtime_error("failed to spawn thread: no resources"); });
  });
  EXPECT_EQ(status, 101);
  EXPECT_EQ(err, "fatal error: failed to spawn thread: no resources\n");
}

TEST(ParseCommandLine, TakesBothOptionsInEitherForm) {
  auto parsed = parse_command_line({"quinvane-tui", "-c", "a.toml", "--debug-log=d.log"});
  ASSERT_TRUE(std::holds_alternative<Cli>(parsed));
  EXPECT_EQ(std::get<Cli>(parsed).config, "a.toml");
  EXPECT_EQ(std::get<Cli>(parsed).debug_log, "d.log");
  // An option left out stays nullopt rather than empty.
  parsed = parse_command_line({"quinvane-tui", "--config=b.toml"});
  ASSERT_TRUE(std::holds_alternative<Cli>(parsed));
  EXPECT_EQ(std::get<Cli>(parsed).config, "b.toml");
  EXPECT_EQ(std::get<Cli>(parsed).debug_log, std::nullopt);
}

}  // namespace
}  // namespace tui
