/*
 * Tests the writing side of the configuration. config_to_text turns a Config into TOML text,
 * toml_basic_string quotes strings, and save_config puts that text on disk at a given path or at
 * one built from APPDATA. The text tests compare exact output and check that values the reader
 * could not take back are refused. They also round-trip parsed files through parse_config_text to
 * show that only the login and unknown keys are dropped. The SaveConfig fixture gives each test a
 * scratch folder, and several tests check that a failed save leaves the old file whole with no
 * extra file beside it. Tests that change the working directory, umask or file-size limit put them
 * back right after the call under test, before checking its result.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <filesystem>
#include <string>
#include <vector>

#include "core/config.h"
#include "config_test_files.h"
#include "core/config_toml.h"

namespace core {
namespace {

namespace fs = std::filesystem;
using config_test::AppdataOverride;
using config_test::read_file;
using config_test::ScratchFolder;
using config_test::write_file;

// Builds a Config with every field set, including a negative client_id, a path holding backslashes
// and quotes, a login, and three hotkeys. The hotkeys mix an absent quantity or price_offset with
// a negative zero, so FullSample can check each case of the layout.
Config full_sample() {
  return Config{
      .broker = {.broker_type = BrokerType::Ibkr, .base_url = "https://trade.example/x?a=1",
                 .gateway_address = "127.0.0.1:4002", .client_id = -42, .username = "trader",
                 .password = "hunter2"},
      .account = {.id = "DU12345", .allow_live = true},
      .tui = {.refresh_ms = 250, .debug_log = "C:\\logs\\q \"debug\".log"},
      .hotkeys = {{"Shift+!", "limit_buy", 1.0, std::nullopt},
                  {"Alt+1", "limit_sell", 0.1, 0.05},
                  {"Shift+X", "close_position", std::nullopt, -0.0}},
      .theme = "dark",
  };
}

// Returns the plain names of the entries directly inside folder, sorted so they compare equal to a
// fixed vector; tests use it to prove that a save left no temporary or stray file.
std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The expected text shows the layout: top-level keys first, then one table per section, separated
// by blank lines. username and password are not written, absent optional values drop their line,
// and -0.0 keeps its sign.
TEST(ConfigText, FullSample) {
  auto text = config_to_text(full_sample());
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text,
            "theme = \"dark\"\n"
            "\n"
            "[broker]\n"
            "broker_type = \"ibkr\"\n"
            "base_url = \"https://trade.example/x?a=1\"\n"
            "gateway_address = \"127.0.0.1:4002\"\n"
            "client_id = -42\n"
            "\n"
            "[account]\n"
            "id = \"DU12345\"\n"
            "allow_live = true\n"
            "\n"
            "[tui]\n"
            "refresh_ms = 250\n"
            "debug_log = \"C:\\\\logs\\\\q \\\"debug\\\".log\"\n"
            "\n"
            "[[hotkeys]]\n"
            "key = \"Shift+!\"\n"
            "action = \"limit_buy\"\n"
            "quantity = 1.0\n"
            "\n"
            "[[hotkeys]]\n"
            "key = \"Alt+1\"\n"
            "action = \"limit_sell\"\n"
            "quantity = 0.1\n"
            "price_offset = 0.05\n"
            "\n"
            "[[hotkeys]]\n"
            "key = \"Shift+X\"\n"
            "action = \"close_position\"\n"
            "price_offset = -0.0\n");
}

// A default Config with an empty base_url. The empty hotkey list is written inline as hotkeys = []
// among the top-level keys rather than as [[hotkeys]] tables. Absent values such as account id,
// theme and debug_log are left out, while an empty string is still written as "".
TEST(ConfigText, EmptyHotkeysAndAbsentValues) {
  Config c;
  c.broker.base_url = "";
  auto text = config_to_text(c);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text,
            "hotkeys = []\n"
            "\n"
            "[broker]\n"
            "broker_type = \"dxtrade\"\n"
            "base_url = \"\"\n"
            "\n"
            "[account]\n"
            "allow_live = false\n"
            "\n"
            "[tui]\n"
            "refresh_ms = 100\n");

  // Setting theme to an empty string rather than leaving it absent adds a theme line after
  // hotkeys, which shows the fixed order of the top-level keys.
  c.theme = "";
  text = config_to_text(c);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_TRUE(text->starts_with("hotkeys = []\ntheme = \"\"\n\n[broker]\n")) << *text;
}

TEST(ConfigText, StringEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x01\x1F\x7F", 3), "\"\\u0001\\u001F\\u007F\""},
      {std::string("nul\0end", 7), "\"nul\\u0000end\""},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"'single'", "\"'single'\""},
  };
  // The raw text is streamed on failure so the failing case can be found.
  for (const auto& [text, quoted] : cases) EXPECT_EQ(toml_basic_string(text), quoted) << text;
}

// TOML integers are signed 64-bit, so the unsigned refresh_ms is refused at 2^63 =
// 9223372036854775808 and accepted at one less. The error names the key path and both numbers.
TEST(ConfigText, RefusedValues) {
  Config big;
  big.tui.refresh_ms = 9223372036854775808u;
  auto text = config_to_text(big);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), "`tui.refresh_ms` 9223372036854775808 is above the largest TOML integer 9223372036854775807");

  big.tui.refresh_ms = 9223372036854775807u;
  EXPECT_TRUE(config_to_text(big).has_value());

  // A file that start-up could not read back must not be written.
  Config broken;
  // Byte 0xFF never appears in UTF-8, so the key is refused, and the error locates it by its array
  // index.
  broken.hotkeys = {{"Alt+\xFF", "limit_buy", {}, {}}};
  text = config_to_text(broken);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), "the text of `hotkeys[0].key` is not valid UTF-8");
}

// Each double goes into a hotkey quantity, and the test looks for its written form in the output.
// Whole numbers get positional notation with a trailing .0, and the special values become TOML's
// inf, -inf and nan. Exponent form is used past 1e123 and for extremes such as the largest finite
// magnitude and the smallest subnormal.
TEST(ConfigText, FloatForms) {
  const std::pair<double, std::string> cases[] = {
      {1.0, "1.0"},
      {0.05, "0.05"},
      {-2.5, "-2.5"},
      {1e16, "10000000000000000.0"},
      {1e-7, "0.0000001"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      // The longest positional text the reader takes back: 126 characters.
      {1e123, "1" + std::string(123, '0') + ".0"},
      // Beyond it, the exponent form.
      {1e124, "1e+124"},
      {-1.7976931348623157e308, "-1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const auto& [value, expected] : cases) {
    Config c;
    c.hotkeys = {{"k", "a", value, std::nullopt}};
    auto text = config_to_text(c);
    ASSERT_TRUE(text.has_value());
    // Matching the whole newline-framed line makes sure the full value was written, not just a
    // prefix such as 1.0.
    EXPECT_NE(text->find("\nquantity = " + expected + "\n"), std::string::npos) << expected << " not in\n" << *text;
  }
}

// What was read, saved and read again is the same configuration, less the login.
TEST(ConfigText, RoundTrips) {
  const char* files[] = {
      "[broker]\nbase_url = \"u\"\n",
      "hotkeys = []\ntheme = \"t\"\n[broker]\nbase_url = \"\"\nbroker_type = { ibkr = {} }\nusername = \"me\"\n"
      "password = \"pw\"\n",
      "broker = [\"ibkr\", \"u\", \"gw:1\", -2147483648, \"me\", \"pw\"]\naccount = [\"A\", true]\n"
      "tui = [9223372036854775807, \"/var/log/q.log\"]\nhotkeys = [[\"k\", \"a\", 5, -0.25]]\n",
      "[broker]\nbase_url = \"\\\"q\\\" \\\\ \\u0007 \\t\\n caf\\u00e9 \\U0001F600\"\n[[hotkeys]]\nkey = \"Ctrl+\\\"\"\n"
      "action = \"\"\nquantity = 1e-7\nprice_offset = 1e300\n[[hotkeys]]\nkey = \"x\"\naction = \"y\"\n"
      "quantity = 5e-324\nprice_offset = -1.7976931348623157e308\n[[hotkeys]]\nkey = \"z\"\naction = \"w\"\n"
      "quantity = inf\nprice_offset = 0.30000000000000004\n[[hotkeys]]\nkey = \"b\"\naction = \"c\"\n"
      "quantity = 1e123\nprice_offset = -1e124\n",
      "[broker]\nbase_url = \"u\"\nignored = 1\n[tui]\nrefresh_ms = 0\nrefresh = 9\n[own]\nx = 1\n",
  };
  // Each file goes through parse, write and parse again. The second parse must equal the first
  // with username and password cleared, and the written text must hold neither the login keys nor
  // the unknown key named ignored.
  for (const char* file : files) {
    auto first = parse_config_text(file);
    ASSERT_TRUE(first.has_value()) << file << "\n" << first.error();
    auto text = config_to_text(*first);
    ASSERT_TRUE(text.has_value()) << text.error();
    auto second = parse_config_text(*text);
    ASSERT_TRUE(second.has_value()) << *text << "\n" << second.error();
    Config expected = *first;
    expected.broker.username.reset();
    expected.broker.password.reset();
    EXPECT_EQ(*second, expected) << file << "\n---\n" << *text;
    EXPECT_EQ(text->find("username"), std::string::npos);
    EXPECT_EQ(text->find("password"), std::string::npos);
    EXPECT_EQ(text->find("ignored"), std::string::npos);
  }
}

// Each test gets a fresh scratch folder in folder_, and paths are built under it with operator/.
class SaveConfig : public ::testing::Test {
 protected:
  ScratchFolder folder_;
};

// Saving to an explicit path writes exactly what config_to_text produces and creates nothing else
// in the folder.
TEST_F(SaveConfig, WritesTheLayoutToTheGivenPath) {
  const auto path = folder_ / "config.toml";
  ASSERT_TRUE(save_config(full_sample(), path.string()).has_value());
  EXPECT_EQ(read_file(path), *config_to_text(full_sample()));
  EXPECT_EQ(files_in(folder_.path()), std::vector<std::string>{"config.toml"});
}

// The start-up migration: a file with a plain-text login is read and written
// back to the same path; afterwards the file holds no login and the rest reads
// the same.
TEST_F(SaveConfig, LoginNeverWrittenBack) {
  const auto path = folder_ / "config.toml";
  write_file(path,
             "# my notes\n[broker]\nbase_url = \"https://x\"\nusername = \"trader\"\npassword = \"s3cr3t\"\n"
             "[account]\nid = \"A\"\n[mine]\nx = 1\n");
  auto loaded = load_config(path);
  ASSERT_TRUE(loaded.has_value()) << to_text(loaded.error());
  ASSERT_EQ(loaded->broker.password, "s3cr3t");
  // The save writes fresh text from the Config. The comment "# my notes" and the unknown [mine]
  // table are therefore lost along with the login, as the checks below require.
  ASSERT_TRUE(save_config(*loaded, path.string()).has_value());

  const std::string written = read_file(path);
  for (const char* gone : {"username", "password", "trader", "s3cr3t", "my notes", "mine"}) {
    EXPECT_EQ(written.find(gone), std::string::npos) << gone << " in\n" << written;
  }
  // Reloading must give the loaded Config with only the login removed.
  auto reloaded = load_config(path);
  ASSERT_TRUE(reloaded.has_value()) << to_text(reloaded.error());
  Config expected = *loaded;
  expected.broker.username.reset();
  expected.broker.password.reset();
  EXPECT_EQ(*reloaded, expected);
}

TEST_F(SaveConfig, DefaultPathFromAppdata) {
  // With APPDATA pointing at the scratch folder, a save with no path and a save with an empty path
  // both land in the application's subfolder, which the save creates. The second save replaces the
  // first, leaving a single file.
  AppdataOverride env(folder_.path().string());
  ASSERT_TRUE(save_config(full_sample()).has_value());
  ASSERT_TRUE(save_config(full_sample(), "").has_value());  // an empty path text means the default too
  const auto path = folder_ / "quinvane" / "config.toml";
  EXPECT_EQ(read_file(path), *config_to_text(full_sample()));
  EXPECT_EQ(files_in(folder_ / "quinvane"), std::vector<std::string>{"config.toml"});
}

TEST_F(SaveConfig, NoAppdataTouchesNothing) {
  // With APPDATA unset, the default path cannot be built. The save runs from inside the scratch
  // folder so that a file written to a relative path would show up there, and the folder must stay
  // empty.
  AppdataOverride env(std::nullopt);
  const auto cwd = fs::current_path();
  fs::current_path(folder_.path());
  auto saved = save_config(full_sample());
  // The working directory is put back before any assertion, so a failure cannot leave later tests
  // running inside the scratch folder.
  fs::current_path(cwd);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(to_text(saved.error()), "config error: Cannot determine APPDATA directory");
  EXPECT_TRUE(files_in(folder_.path()).empty());
}

TEST_F(SaveConfig, CreatesMissingFolders) {
  // Three missing folder levels must be created before the file is written.
  const auto path = folder_ / "a" / "b" / "c" / "config.toml";
  ASSERT_TRUE(save_config(full_sample(), path.string()).has_value());
  EXPECT_EQ(read_file(path), *config_to_text(full_sample()));
}

// A bare file name has an empty parent folder, which must not be "created".
TEST_F(SaveConfig, BareFileNameInCurrentFolder) {
  const auto cwd = fs::current_path();
  fs::current_path(folder_.path());
  auto saved = save_config(full_sample(), "bare.toml");
  fs::current_path(cwd);
  ASSERT_TRUE(saved.has_value()) << to_text(saved.error());
  EXPECT_EQ(read_file(folder_ / "bare.toml"), *config_to_text(full_sample()));
}

TEST_F(SaveConfig, FolderCannotBeCreated) {
  // A regular file stands where a folder is needed, so creating plain-file/sub fails. The message
  // must carry that folder and a non-empty reason after the colon.
  write_file(folder_ / "plain-file", "x");
  const auto folder = (folder_ / "plain-file" / "sub").string();
  auto saved = save_config(full_sample(), folder + "/config.toml");
  ASSERT_FALSE(saved.has_value());
  const auto& message = saved.error().get_if<ConfigError>()->message;
  EXPECT_TRUE(message.starts_with("Failed to create config directory " + folder + ": ")) << message;
  EXPECT_GT(message.size(), ("Failed to create config directory " + folder + ": ").size());
}

TEST_F(SaveConfig, UnserializableValueLeavesFileAlone) {
  const auto path = folder_ / "config.toml";
  write_file(path, "old");
  Config c = full_sample();
  // UINT64_MAX cannot be written as a TOML integer, so serialising fails before anything touches
  // the disk and the old content stays.
  c.tui.refresh_ms = UINT64_MAX;
  auto saved = save_config(c, path.string());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().get_if<ConfigError>()->message,
            "Failed to serialize config: `tui.refresh_ms` 18446744073709551615 is above the largest TOML integer "
            "9223372036854775807");
  EXPECT_EQ(read_file(path), "old");
}

// A write that fails midway (here: the file-size limit, as a full disk would)
// must leave the previous file whole and no temporary file behind.
TEST_F(SaveConfig, FailedWriteKeepsPreviousFile) {
  const auto path = folder_ / "config.toml";
  const std::string previous = "[broker]\nbase_url = \"keep me\"\n";
  write_file(path, previous);

  // The current limit is saved so it can be put back right after the save.
  struct rlimit saved_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
  // SIGXFSZ is ignored so that going past the limit makes the write return an error instead of the
  // signal's default action ending the process.
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved_limit;
  // A 16-byte limit makes any write past that offset fail with EFBIG, which strerror renders as
  // File too large. The full sample is far longer than 16 bytes.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto saved = save_config(full_sample(), path.string());
  ::setrlimit(RLIMIT_FSIZE, &saved_limit);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().get_if<ConfigError>()->message, "Failed to write " + path.string() + ": File too large");
  // The previous file keeps its full text and the folder holds only config.toml, so no partial or
  // temporary file remains.
  EXPECT_EQ(read_file(path), previous);
  EXPECT_EQ(files_in(folder_.path()), std::vector<std::string>{"config.toml"});
}

TEST_F(SaveConfig, TargetThatCannotBeReplaced) {
  const auto path = folder_ / "config.toml";
  // A non-empty directory sits at the target path, so the new file cannot take its place. The
  // directory and its content must survive, with no temporary file left beside it.
  fs::create_directory(path);
  write_file(path / "inside", "x");
  auto saved = save_config(full_sample(), path.string());
  ASSERT_FALSE(saved.has_value());
  const auto& message = saved.error().get_if<ConfigError>()->message;
  EXPECT_TRUE(message.starts_with("Failed to write " + path.string() + ": ")) << message;
  EXPECT_EQ(files_in(folder_.path()), std::vector<std::string>{"config.toml"});
  EXPECT_EQ(read_file(path / "inside"), "x");
}

TEST_F(SaveConfig, KeepsPermissionsAndSymlinks) {
  const auto path = folder_ / "config.toml";
  write_file(path, "old");
  // The existing file's mode 0640 must survive a save that replaces its content.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(save_config(full_sample(), path.string()).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A new file gets the usual mode under the umask.
  const mode_t old_mask = ::umask(022);
  const auto fresh = folder_ / "fresh.toml";
  auto saved = save_config(full_sample(), fresh.string());
  ::umask(old_mask);
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A link to the configuration stays a link; the file behind it is replaced.
  const auto link = folder_ / "link.toml";
  // Saving through the link must rewrite the file at path, which is the link's target, and leave
  // link a symlink; reading path then shows the light theme.
  fs::create_symlink(path, link);
  Config other = full_sample();
  other.theme = "light";
  ASSERT_TRUE(save_config(other, link.string()).has_value());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(path), *config_to_text(other));
}

}  // namespace
}  // namespace core
