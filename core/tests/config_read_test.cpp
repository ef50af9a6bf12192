/*
 * Tests the reading of the configuration. parse_config_text turns TOML text into a Config, or into
 * one error text naming the key path, line and column of the first problem in file order.
 * load_config wraps read and parse failures in a ConfigError that names the path. config_path
 * builds the path from the APPDATA value, and is_valid_utf8 checks bytes. Most tests are tables
 * that pair an input text with either the exact expected Config, built by minimal() plus one
 * change, or the exact error message. ScratchFolder gives the file tests a folder to write in, and
 * AppdataOverride sets the APPDATA value each path case runs under.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "core/config.h"
#include "config_test_files.h"
#include "core/config_toml.h"

namespace core {
namespace {

using config_test::AppdataOverride;
using config_test::ScratchFolder;
using config_test::write_file;

// What a file holding only `base_url = "u"` in its broker table reads as.
Config minimal(std::function<void(Config&)> change = {}) {
  Config c;
  c.broker.base_url = "u";
  // The defaults are set because a file with no hotkeys key reads as the six default bindings,
  // while an explicit empty array reads as none.
  c.hotkeys = default_hotkeys();
  // change may be empty: minimal() with no argument returns the base Config unchanged.
  if (change) change(c);
  return c;
}

TEST(DefaultHotkeys, SixBindingsInOrder) {
  // Each binding is key, action, optional quantity and optional price offset. Only the two Alt
  // bindings carry an offset, of 0.05.
  const std::vector<HotkeyBinding> expected{
      {"Shift+!", "limit_buy", 1.0, std::nullopt},     {"Shift+@", "limit_buy", 2.0, std::nullopt},
      {"Alt+1", "limit_sell", 1.0, 0.05},              {"Alt+2", "limit_sell", 2.0, 0.05},
      {"Shift+C", "close_half", std::nullopt, std::nullopt}, {"Shift+X", "close_position", std::nullopt, std::nullopt},
  };
  // Vector equality compares element by element, so reordering the defaults fails this test.
  EXPECT_EQ(default_hotkeys(), expected);
}

// base_url is the only required key. Every other field takes its default: the first broker type,
// no gateway or client id, a live-trading switch that is off, refresh_ms of 100, the default
// hotkeys, and no theme.
TEST(ParseConfig, OnlyBaseUrlGivesEveryDefault) {
  auto c = parse_config_text("[broker]\nbase_url = \"https://x\"\n");
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->broker.broker_type, BrokerType::Dxtrade);
  EXPECT_EQ(c->broker.base_url, "https://x");
  EXPECT_EQ(c->broker.gateway_address, std::nullopt);
  EXPECT_EQ(c->broker.client_id, std::nullopt);
  EXPECT_EQ(c->account, AccountConfig{});
  EXPECT_FALSE(c->account.allow_live);
  EXPECT_EQ(c->tui.refresh_ms, 100u);
  EXPECT_EQ(c->tui.debug_log, std::nullopt);
  EXPECT_EQ(c->hotkeys, default_hotkeys());
  EXPECT_EQ(c->theme, std::nullopt);
}

// Every key is given once in table form. client_id may be negative and base_url may be empty, and
// a [[hotkeys]] entry replaces the default bindings rather than adding to them.
TEST(ParseConfig, EveryKeyInTableForm) {
  auto c = parse_config_text(R"(theme = "dark"
[broker]
broker_type = "ibkr"
base_url = ""
gateway_address = "10.0.0.5:4001"
client_id = -7
username = "me"
password = "secret"

[account]
id = "DU1"
allow_live = true

[tui]
refresh_ms = 250
debug_log = "/tmp/q.log"

[[hotkeys]]
key = "Ctrl+b"
action = "limit_buy"
quantity = 10
price_offset = -0.01
)");
  ASSERT_TRUE(c.has_value()) << c.error();
  // Designated initializers leave out username and password for account and tui, so every unnamed
  // field must equal its default for the comparison to pass.
  Config expected{
      .broker = {.broker_type = BrokerType::Ibkr, .base_url = "", .gateway_address = "10.0.0.5:4001",
                 .client_id = -7, .username = "me", .password = "secret"},
      .account = {.id = "DU1", .allow_live = true},
      .tui = {.refresh_ms = 250, .debug_log = "/tmp/q.log"},
      .hotkeys = {{"Ctrl+b", "limit_buy", 10.0, -0.01}},
      .theme = "dark",
  };
  EXPECT_EQ(*c, expected);
}

// name only labels a failing case; expected is compared as a whole Config with ==.
struct GoodCase {
  const char* name;
  const char* text;
  Config expected;
};

// The accepted forms: a record may be a table or a positional array. Extra array elements are
// ignored, and missing trailing ones take their defaults when they are optional. broker_type may
// be a string, a one-entry inline table or a [broker.broker_type.x] table. Integers widen to float
// for quantity and price_offset, and undeclared keys are ignored.
TEST(ParseConfig, AcceptedForms) {
  const GoodCase cases[] = {
      {"empty hotkeys array means none, not the defaults", "hotkeys = []\n[broker]\nbase_url = \"u\"",
       minimal([](Config& c) { c.hotkeys.clear(); })},
      {"broker_type as inline table with empty table", "[broker]\nbase_url = \"u\"\nbroker_type = { ibkr = {} }",
       minimal([](Config& c) { c.broker.broker_type = BrokerType::Ibkr; })},
      {"broker_type as inline table with empty array", "[broker]\nbase_url = \"u\"\nbroker_type = { dxtrade = [] }",
       minimal([](Config& c) { c.broker.broker_type = BrokerType::Dxtrade; })},
      {"broker_type as a standard table", "[broker]\nbase_url = \"u\"\n[broker.broker_type.ibkr]\n",
       minimal([](Config& c) { c.broker.broker_type = BrokerType::Ibkr; })},
      {"integer quantity reads as float", "[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"k\"\naction = \"a\"\nquantity = 3",
       minimal([](Config& c) { c.hotkeys = {{"k", "a", 3.0, std::nullopt}}; })},
      {"integer price offset reads as float",
       "[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"k\"\naction = \"a\"\nprice_offset = -2",
       minimal([](Config& c) { c.hotkeys = {{"k", "a", std::nullopt, -2.0}}; })},
      {"hotkey as array of three values", "hotkeys = [[\"k\", \"a\", 5]]\n[broker]\nbase_url = \"u\"",
       minimal([](Config& c) { c.hotkeys = {{"k", "a", 5.0, std::nullopt}}; })},
      {"hotkeys inline, mixing both record forms",
       "hotkeys = [{ key = \"x\", action = \"close_half\" }, [\"y\", \"z\", 1.5, 0.25, \"ignored\"]]\n"
       "[broker]\nbase_url = \"u\"",
       minimal([](Config& c) { c.hotkeys = {{"x", "close_half", {}, {}}, {"y", "z", 1.5, 0.25}}; })},
      {"tui as array of one integer", "tui = [250]\n[broker]\nbase_url = \"u\"",
       minimal([](Config& c) { c.tui = {.refresh_ms = 250}; })},
      {"account as array", "account = [\"A1\", true]\n[broker]\nbase_url = \"u\"",
       minimal([](Config& c) { c.account = {.id = "A1", .allow_live = true}; })},
      {"broker as full array, extra elements ignored",
       "broker = [\"ibkr\", \"u\", \"gw:1\", 7, \"me\", \"pw\", 99]",
       minimal([](Config& c) {
         // The positional order is broker_type, base_url, gateway_address, client_id, username,
         // password; the seventh element, 99, is dropped.
         c.broker = {BrokerType::Ibkr, "u", "gw:1", 7, "me", "pw"};
       })},
      {"broker as array of two, rest defaulted", "broker = [{ ibkr = {} }, \"u\"]",
       minimal([](Config& c) { c.broker.broker_type = BrokerType::Ibkr; })},
      {"client id at both ends of its range", "[broker]\nbase_url = \"u\"\nclient_id = -2147483648",
       minimal([](Config& c) { c.broker.client_id = -2147483648; })},
      {"client id maximum", "[broker]\nbase_url = \"u\"\nclient_id = 2147483647",
       minimal([](Config& c) { c.broker.client_id = 2147483647; })},
      {"largest refresh interval a TOML integer holds", "[broker]\nbase_url = \"u\"\n[tui]\nrefresh_ms = 9223372036854775807",
       minimal([](Config& c) { c.tui.refresh_ms = 9223372036854775807u; })},
      {"refresh of zero", "[broker]\nbase_url = \"u\"\n[tui]\nrefresh_ms = 0",
       minimal([](Config& c) { c.tui.refresh_ms = 0; })},
      {"undeclared keys and tables are ignored",
       "colour = 5\n[broker]\nbase_url = \"u\"\nextra = [1, 2]\n[tui]\nrefrsh_ms = -1\n[mine]\nx = \"y\"\n"
       "[[hotkeys]]\nkey = \"k\"\naction = \"a\"\nnote = true",
       minimal([](Config& c) { c.hotkeys = {{"k", "a", {}, {}}}; })},
      {"texts kept exactly, escapes decoded", "[broker]\nbase_url = \"  a\\\"b\\\\c\\u00e9\\n \"",
       minimal([](Config& c) { c.broker.base_url = "  a\"b\\c\xC3\xA9\n "; })},
      {"dotted keys", "broker.base_url = \"u\"\ntui.refresh_ms = 5",
       minimal([](Config& c) { c.tui.refresh_ms = 5; })},
      {"byte order mark", "\xEF\xBB\xBF[broker]\nbase_url = \"u\"", minimal()},
  };
  for (const auto& tc : cases) {
    auto c = parse_config_text(tc.text);
    // ASSERT ends the test at the first text that fails to parse, since *c would then be invalid.
    ASSERT_TRUE(c.has_value()) << tc.name << ": " << c.error();
    EXPECT_EQ(*c, tc.expected) << tc.name;
  }
}

// message is the exact, complete error text expected.
struct BadCase {
  const char* text;
  const char* message;
};

// The messages follow one pattern: what was found, what was expected, then "for key `path` at line
// L, column C". The column points at the value: in "base_url = 5", "base_url = " is 11 characters,
// so column 12. When a [table] lacks a required key, the location is its header; a missing
// top-level broker has no location. The TOML reader's own faults show the offending text as '...'.
TEST(ParseConfig, RefusedFiles) {
  const BadCase cases[] = {
      // Required keys, both record forms.
      {"[tui]\nrefresh_ms = 5", "missing field `broker`"},
      {"[broker]\nbroker_type = \"ibkr\"", "missing field `base_url` for key `broker` at line 1, column 1"},
      {"x = 1\nbroker = { broker_type = \"ibkr\" }",
       "missing field `base_url` for key `broker` at line 2, column 10"},
      {"broker = []", "invalid length 1, expected struct BrokerConfig with 6 elements for key `broker` at line 1, column 10"},
      {"broker = [\"ibkr\"]",
       "invalid length 1, expected struct BrokerConfig with 6 elements for key `broker` at line 1, column 10"},
      {"hotkeys = [[]]\n[broker]\nbase_url = \"u\"",
       "invalid length 0, expected struct HotkeyBinding with 4 elements for key `hotkeys[0]` at line 1, column 12"},
      {"hotkeys = [[\"k\"]]\n[broker]\nbase_url = \"u\"",
       "invalid length 1, expected struct HotkeyBinding with 4 elements for key `hotkeys[0]` at line 1, column 12"},
      {"[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"a\"\naction = \"b\"\n[[hotkeys]]\nkey = \"c\"",
       "missing field `action` for key `hotkeys[1]` at line 6, column 1"},
      // A record in place of a plain value, and the reverse.
      {"broker = \"x\"", "invalid type: string \"x\", expected struct BrokerConfig for key `broker` at line 1, column 10"},
      {"account = 5\n[broker]\nbase_url = \"u\"",
       "invalid type: integer `5`, expected struct AccountConfig for key `account` at line 1, column 11"},
      {"tui = true\n[broker]\nbase_url = \"u\"",
       "invalid type: boolean `true`, expected struct TuiConfig for key `tui` at line 1, column 7"},
      {"hotkeys = [1.5]\n[broker]\nbase_url = \"u\"",
       "invalid type: float `1.5`, expected struct HotkeyBinding for key `hotkeys[0]` at line 1, column 12"},
      {"[hotkeys]\nkey = \"k\"\n[broker]\nbase_url = \"u\"",
       "invalid type: table, expected an array for key `hotkeys` at line 1, column 1"},
      {"[broker]\nbase_url = { a = 1 }", "invalid type: table, expected a string for key `broker.base_url` at line 2, column 12"},
      // broker_type.
      {"[broker]\nbase_url = \"u\"\nbroker_type = \"IBKR\"",
       "unknown variant `IBKR`, expected `dxtrade` or `ibkr` for key `broker.broker_type` at line 3, column 15"},
      {"[broker]\nbase_url = \"u\"\nbroker_type = { tws = {} }",
       "unknown variant `tws`, expected `dxtrade` or `ibkr` for key `broker.broker_type` at line 3, column 15"},
      {"[broker]\nbase_url = \"u\"\nbroker_type = {}",
       "wanted exactly 1 element, found 0 elements for key `broker.broker_type` at line 3, column 15"},
      {"[broker]\nbase_url = \"u\"\nbroker_type = { ibkr = {}, dxtrade = {} }",
       "wanted exactly 1 element, more than 1 element for key `broker.broker_type` at line 3, column 15"},
      {"[broker]\nbase_url = \"u\"\nbroker_type = 1",
       "wanted string or table for key `broker.broker_type` at line 3, column 15"},
      {"[broker]\nbase_url = \"u\"\nbroker_type = [\"ibkr\"]",
       "wanted string or table for key `broker.broker_type` at line 3, column 15"},
      {"[broker]\nbase_url = \"u\"\nbroker_type = { ibkr = 5 }",
       "invalid type: integer `5`, expected an empty table or array for key `broker.broker_type.ibkr` at line 3, column "
       "24"},
      {"[broker]\nbase_url = \"u\"\nbroker_type = { ibkr = [1] }",
       "invalid type: array, expected an empty table or array for key `broker.broker_type.ibkr` at line 3, column 24"},
      // Integers out of range or of the wrong kind.
      {"[broker]\nbase_url = \"u\"\n[tui]\nrefresh_ms = -1",
       "invalid value: integer `-1`, expected an unsigned 64-bit integer for key `tui.refresh_ms` at line 4, column 14"},
      {"[broker]\nbase_url = \"u\"\n[tui]\nrefresh_ms = 250.0",
       "invalid type: float `250.0`, expected an unsigned 64-bit integer for key `tui.refresh_ms` at line 4, column 14"},
      {"[broker]\nbase_url = \"u\"\nclient_id = 3000000000",
       "invalid value: integer `3000000000`, expected a signed 32-bit integer for key `broker.client_id` at line 3, "
       "column 13"},
      {"[broker]\nbase_url = \"u\"\nclient_id = -2147483649",
       "invalid value: integer `-2147483649`, expected a signed 32-bit integer for key `broker.client_id` at line 3, "
       "column 13"},
      {"[broker]\nbase_url = \"u\"\nclient_id = \"7\"",
       "invalid type: string \"7\", expected a signed 32-bit integer for key `broker.client_id` at line 3, column 13"},
      // Other value kinds.
      {"[broker]\nbase_url = \"u\"\n[account]\nallow_live = \"yes\"",
       "invalid type: string \"yes\", expected a boolean for key `account.allow_live` at line 4, column 14"},
      {"[broker]\nbase_url = 5", "invalid type: integer `5`, expected a string for key `broker.base_url` at line 2, column 12"},
      {"theme = 1979-05-27\n[broker]\nbase_url = \"u\"",
       "invalid type: date, expected a string for key `theme` at line 1, column 9"},
      {"hotkeys = [[\"k\", \"a\", \"1\"]]\n[broker]\nbase_url = \"u\"",
       "invalid type: string \"1\", expected a float for key `hotkeys[0].quantity` at line 1, column 23"},
      {"[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = 1\naction = \"a\"",
       "invalid type: integer `1`, expected a string for key `hotkeys[0].key` at line 4, column 7"},
      {"tui = [1, 2]\n[broker]\nbase_url = \"u\"",
       "invalid type: integer `2`, expected a string for key `tui.debug_log` at line 1, column 11"},
      // The quoted value in a message is escaped, so it cannot break the line.
      {"[broker]\nbase_url = \"u\"\n[account]\nallow_live = \"a\\nb\\\"\"",
       "invalid type: string \"a\\nb\\\"\", expected a boolean for key `account.allow_live` at line 4, column 14"},
      // The TOML reader's own faults.
      {"[broker\nbase_url = \"u\"", "Error while parsing table header: expected ']', saw '...' at line 1, column 8"},
      {"[broker]\nbase_url = \"u\"\nbase_url = \"v\"",
       "Error while parsing key-value pair: cannot redefine existing string '...' at line 3, column 12"},
  };
  for (const auto& tc : cases) {
    auto c = parse_config_text(tc.text);
    // ASSERT stops on a text that unexpectedly parses, because c.error() would then be invalid;
    // EXPECT_EQ reports each wrong message and goes on.
    ASSERT_FALSE(c.has_value()) << tc.text;
    EXPECT_EQ(c.error(), tc.message) << tc.text;
  }
}

// Deep nesting would recurse inside the TOML reader until the stack runs out;
// it is refused before the reader sees the text.
TEST(ParseConfig, NestingBeyondTheLimitIsRefusedBeforeParsing) {
  // Builds n copies of piece, for the long inputs below.
  auto repeat = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::string broker = "[broker]\nbase_url = \"u\"\n";
  // "a" plus 49999 copies of ".a" makes a dotted key of 50000 parts, far past the limit of 64.
  const std::string dotted = "a" + repeat(".a", 49999);
  const std::pair<std::string, int> refused[] = {
      {broker + "[x]\n" + dotted + " = 1\n", 4},
      {broker + "[" + dotted + "]\n", 3},
      {broker + "[[" + dotted + "]]\n", 3},
      {broker + "x = " + repeat("[", 50000) + repeat("]", 50000) + "\n", 3},
      {broker + "x = " + repeat("{a = ", 50000) + "1" + repeat("}", 50000) + "\n", 3},
      {"y = [\n  [\n" + repeat("{b.c = ", 40) + "1" + repeat("}", 40) + "]]\n" + broker, 3},
      {broker + "[" + repeat("t.", 64) + "t]\n", 3},
  };
  for (const auto& [text, line] : refused) {
    auto c = parse_config_text(text);
    ASSERT_FALSE(c.has_value()) << text.substr(0, 80);
    // The message carries only a line, not a column, unlike the parse errors above.
    EXPECT_EQ(c.error(), "keys, tables or values nested deeper than 64 levels at line " + std::to_string(line));
  }

  // Sane files are far from the limit: dots in values, strings, quoted keys
  // and comments are not nesting, and 64 levels still parse.
  const std::string many_floats = "[tui]\nweights = [" + repeat("1.5, ", 500) + "2.5]\n";
  const std::string dotted_text = "theme = \"" + repeat("a.", 200) + "\"\n";
  // Brackets, braces and dots inside multi-line basic and literal strings must be skipped by the
  // depth check.
  const std::string multi_line =
      "[account]\nnote = \"\"\"\n" + repeat("x.{[", 200) + "\"\"\"\nlit = '''" + repeat("].", 100) + "'''\n";
  // A quoted key full of dots counts as one key, and the comment's symbols count as nothing.
  const std::string quoted_key = "[account]\n\"" + repeat("k.", 200) + "\" = 1\n# " + repeat(".[{", 100) + "\n";
  // 63 copies of "t." plus "t" make 64 parts, exactly at the limit, so it parses.
  const std::string deep_ok = "[" + repeat("t.", 63) + "t]\n";
  // 63 nested arrays under one key still parse, while the 50000 above are refused.
  const std::string inline_ok = "z = " + repeat("[", 63) + repeat("]", 63) + "\n";
  // dotted_text and inline_ok come before the broker lines, so theme and z are root keys and not
  // keys of the broker table.
  for (const auto& text : {dotted_text + broker + many_floats, broker + multi_line, broker + quoted_key,
                           broker + deep_ok, inline_ok + broker}) {
    auto c = parse_config_text(text);
    EXPECT_TRUE(c.has_value()) << (c ? std::string() : c.error()) << "\n" << text.substr(0, 120);
  }
}

// toml++ hands table entries back sorted by name; the first problem reported
// must be the first one in the file.
TEST(ParseConfig, FirstProblemInFileOrder) {
  const BadCase cases[] = {
      // `tui` and `account` sort before `broker`, whose key is missing too.
      {"[tui]\nrefresh_ms = -1\n[account]\nallow_live = 1",
       "invalid value: integer `-1`, expected an unsigned 64-bit integer for key `tui.refresh_ms` at line 2, column 14"},
      {"[account]\nallow_live = 1\n[tui]\nrefresh_ms = -1",
       "invalid type: integer `1`, expected a boolean for key `account.allow_live` at line 2, column 14"},
      // Inside one table: `base_url` sorts before `broker_type`.
      {"[broker]\nbroker_type = \"x\"\nbase_url = 5",
       "unknown variant `x`, expected `dxtrade` or `ibkr` for key `broker.broker_type` at line 2, column 15"},
      // The missing key is found only after every value was read.
      {"[broker]\nclient_id = 1.5", "invalid type: float `1.5`, expected a signed 32-bit integer for key "
                                    "`broker.client_id` at line 2, column 13"},
      // Array elements in their own order.
      {"[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"a\"\naction = 2\n[[hotkeys]]\nkey = 3\naction = \"b\"",
       "invalid type: integer `2`, expected a string for key `hotkeys[0].action` at line 5, column 10"},
  };
  // Each case has two problems; the expected message names the one that comes first in the text.
  for (const auto& tc : cases) {
    auto c = parse_config_text(tc.text);
    ASSERT_FALSE(c.has_value()) << tc.text;
    EXPECT_EQ(c.error(), tc.message) << tc.text;
  }
}

// A plain-text login may stand in the file; a fault near it must not copy it
// into an error text that ends up on the screen or in a log.
TEST(ParseConfig, ErrorsNeverQuoteTheLogin) {
  // For username and password the message names only the value's kind, such as "integer", without
  // the value in backticks that other keys get, for example "integer `5`" for base_url.
  struct SecretCase {
    const char* text;
    const char* secret;
    const char* message;  // empty: only the secret's absence is checked
  };
  // The last five cases are faults of the TOML reader itself (a number out of range, an unquoted
  // word, a bad escape, trailing text), which must not echo the value either.
  const SecretCase cases[] = {
      {"[broker]\nbase_url = \"u\"\npassword = 918273645", "918273645",
       "invalid type: integer, expected a string for key `broker.password` at line 3, column 12"},
      {"[broker]\nbase_url = \"u\"\nusername = 2.5", "2.5",
       "invalid type: float, expected a string for key `broker.username` at line 3, column 12"},
      {"[broker]\nbase_url = \"u\"\npassword = true", "true",
       "invalid type: boolean, expected a string for key `broker.password` at line 3, column 12"},
      {"broker = [\"dxtrade\", \"u\", \"g\", 1, \"me\", 55512345]", "55512345",
       "invalid type: integer, expected a string for key `broker.password` at line 1, column 41"},
      {"[broker]\nbase_url = \"u\"\npassword = 123456789012345678901234567", "123456789012345678901234567", ""},
      {"[broker]\nbase_url = \"u\"\npassword = 1e99999", "1e99999", ""},
      {"[broker]\nbase_url = \"u\"\npassword = hunter2", "hunter2", ""},
      {"[broker]\nbase_url = \"u\"\npassword = \"abc\\qdef\"", "\\q", ""},
      {"[broker]\nbase_url = \"u\"\npassword = \"tops3cret\" tail", "tail", ""},
  };
  for (const auto& tc : cases) {
    auto c = parse_config_text(tc.text);
    ASSERT_FALSE(c.has_value()) << tc.text;
    // The secret must not appear anywhere in the text, whatever its exact wording.
    EXPECT_EQ(c.error().find(tc.secret), std::string::npos) << c.error();
    // Dereferencing tests for an empty C string without calling strlen.
    if (*tc.message != '\0') {
      EXPECT_EQ(c.error(), tc.message);
    } else {
      // For the reader's own faults only the line is fixed; the column is left unchecked.
      EXPECT_NE(c.error().find(" at line 3, column "), std::string::npos) << c.error();
    }
  }
}

class LoadConfig : public ::testing::Test {
 protected:
  // A folder for the files each test writes.
  ScratchFolder folder_;
};

TEST_F(LoadConfig, ReadsFile) {
  const auto path = folder_ / "config.toml";
  write_file(path, "[broker]\nbase_url = \"https://x\"\nusername = \"me\"\n[tui]\nrefresh_ms = 50\n");
  // Reading from disk must give the same Config as parsing the same text, with the keys not
  // mentioned defaulted.
  auto c = load_config(path);
  ASSERT_TRUE(c.has_value()) << to_text(c.error());
  EXPECT_EQ(*c, minimal([](Config& x) {
              x.broker.base_url = "https://x";
              x.broker.username = "me";
              x.tui.refresh_ms = 50;
            }));
}

// Every failure is a ConfigError whose message starts with the step that failed and the path.
// "Config file not found" comes with a copy hint when nothing exists at the path, even if its
// folder is missing. "Failed to read" covers I/O and UTF-8 failures, and "Failed to parse" is
// followed by the parse_config_text message. An empty file reads fine and then fails to parse.
TEST_F(LoadConfig, FailureTexts) {
  const auto missing = (folder_ / "nope.toml").string();
  const auto dir = (folder_ / "adir").string();
  std::filesystem::create_directory(dir);
  const auto binary = (folder_ / "binary.toml").string();
  // The lone high byte after "caf" makes the file invalid UTF-8, so reading fails before any
  // parsing.
  write_file(binary, "[broker]\nbase_url = \"caf\xE9\"\n");
  const auto bad = (folder_ / "bad.toml").string();
  write_file(bad, "[broker]\nbase_url = 1\n");
  const auto empty = (folder_ / "empty.toml").string();
  write_file(empty, "");

  const std::pair<std::string, std::string> cases[] = {
      {missing, "Config file not found: " + missing + ". Copy config.example.toml to " + missing},
      {(folder_ / "no-folder" / "config.toml").string(),
       "Config file not found: " + (folder_ / "no-folder" / "config.toml").string() +
           ". Copy config.example.toml to " + (folder_ / "no-folder" / "config.toml").string()},
      {dir, "Failed to read " + dir + ": Is a directory"},
      {binary, "Failed to read " + binary + ": stream did not contain valid UTF-8"},
      {bad, "Failed to parse " + bad +
                ": invalid type: integer `1`, expected a string for key `broker.base_url` at line 2, column 12"},
      {empty, "Failed to parse " + empty + ": missing field `broker`"},
  };
  for (const auto& [path, message] : cases) {
    auto c = load_config(path);
    ASSERT_FALSE(c.has_value()) << path;
    // Every failure here, parse errors included, must come back as the ConfigError alternative.
    ASSERT_TRUE(c.error().is<ConfigError>());
    EXPECT_EQ(c.error().get_if<ConfigError>()->message, message);
  }
}

// "Not found" only when nothing is at the path; a file too large to be a
// configuration (or one that never ends) is refused before it is all read.
TEST_F(LoadConfig, ReadFailuresThatAreNotAMissingFile) {
  const auto loop = folder_ / "loop.toml";
  // A link to itself cannot be resolved, so opening it fails with a read error rather than a
  // not-found error.
  std::filesystem::create_symlink(loop, loop);
  const auto large = (folder_ / "large.toml").string();
  // One MiB of comment characters plus the broker lines puts the file over 1024 * 1024 bytes.
  write_file(large, "[broker]\nbase_url = \"u\"\n#" + std::string(1024 * 1024, 'x') + "\n");
  const std::pair<std::string, std::string> cases[] = {
      {loop.string(), "Failed to read " + loop.string() + ": Too many levels of symbolic links"},
      {"", "Failed to read \"\": the path is empty"},
      {"/dev/zero", "Failed to read /dev/zero: the file is larger than 1 MiB"},
      {large, "Failed to read " + large + ": the file is larger than 1 MiB"},
  };
  for (const auto& [path, message] : cases) {
    auto c = load_config(path);
    ASSERT_FALSE(c.has_value()) << path;
    EXPECT_EQ(c.error().get_if<ConfigError>()->message, message);
  }

  // Just within the limit still loads.
  const auto fits = folder_ / "fits.toml";
  const std::string head = "[broker]\nbase_url = \"u\"\n#";
  // The head, plus 1 MiB minus the head minus one x's, plus the closing newline, comes to exactly
  // 1,048,576 bytes. Only a file larger than that is refused.
  write_file(fits, head + std::string(1024 * 1024 - head.size() - 1, 'x') + "\n");
  ASSERT_EQ(std::filesystem::file_size(fits), 1024u * 1024u);
  EXPECT_TRUE(load_config(fits).has_value());

  // A file in a folder that cannot be searched (root searches every folder).
  if (::geteuid() != 0) {
    const auto locked = folder_ / "locked";
    std::filesystem::create_directory(locked);
    write_file(locked / "config.toml", "[broker]\nbase_url = \"u\"\n");
    // With no permissions on the folder, the file inside it cannot be reached, although it exists.
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    auto c = load_config(locked / "config.toml");
    // Permissions are restored before the assertions, so an early ASSERT return still leaves the
    // scratch folder removable.
    std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().get_if<ConfigError>()->message,
              "Failed to read " + (locked / "config.toml").string() + ": Permission denied");
  }
}

TEST_F(LoadConfig, ExampleFileLoads) {
  // Three parent_path steps go from core/tests/config_read_test.cpp up to the folder holding
  // config.example.toml. That file must load and differ from minimal() only in base_url.
  const auto example = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "config.example.toml";
  auto c = load_config(example);
  ASSERT_TRUE(c.has_value()) << to_text(c.error());
  EXPECT_EQ(*c, minimal([](Config& x) { x.broker.base_url = "https://demo.dxtrade.example"; }));
}

TEST(ConfigPath, FromAppdata) {
  {
    // config_path appends the program folder and config.toml to the APPDATA value.
    AppdataOverride env("/home/someone/AppData");
    auto p = config_path();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, std::filesystem::path("/home/someone/AppData/quinvane/config.toml"));
  }
  {
    // An empty value is not an error: the result is a relative path.
    AppdataOverride env("");
    auto p = config_path();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, std::filesystem::path("quinvane/config.toml"));
  }
  // An unset variable and the second value both give the same error, and no path.
  for (const auto& value : {std::optional<std::string>{}, std::optional<std::string>{"/tmp/\xFF\xFE"}}) {
    AppdataOverride env(value);
    auto p = config_path();
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(to_text(p.error()), "config error: Cannot determine APPDATA directory");
  }
}

TEST(Utf8, Validation) {
  // Each text is paired with whether it must be accepted. The last case is built with an explicit
  // length because a plain "\0" literal would read as an empty string; a NUL byte must count as
  // valid.
  const std::pair<std::string_view, bool> cases[] = {
      {"plain", true},           {"\xC3\xA9", true},      {"\xE2\x82\xAC", true}, {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},           {"\xC0\xAF", false},     {"\xE0\x80\xAF", false}, {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false}, {"\x80", false},       {"a\xFF", false},        {std::string_view("\0", 1), true},
  };
  // PrintToString shows the bytes escaped when a case fails.
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << ::testing::PrintToString(text);
}

}  // namespace
}  // namespace core
