/*
 * Tests the credential layer against an in-memory store whose reads and writes can be made to fail
 * per entry name, and once against the platform store with an unreachable session bus. Saving
 * writes a username entry and then a password entry under one fixed service, and loading reads
 * them in that order; both stop at the first failure. That failure becomes a ConfigError that is
 * prefixed by the step, and a hint is added only when the username read fails. The Windows helpers
 * that turn text into UTF-16 blobs and back, and that enforce the 1280-unit limit, are tested
 * separately.
 */
#include "core/credentials.h"

#include <cstdlib>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/support/memory_credential_store.h"

namespace {

using core::CredentialError;
using fakes::MemoryCredentialStore;
using testing::HasSubstr;
using testing::Not;

// Expected description of a missing entry, reused wherever a test needs the no-entry text in a
// full message.
constexpr std::string_view kNoEntry = "No matching entry found in secure storage";
constexpr std::string_view kNoEntryHint = "No credentials saved. Open Settings and enter your broker username/password.";
constexpr std::string_view kOtherHint = "Check that your OS keyring service is running.";

// Returns the ConfigError text, or a marker that includes the whole error, so that a mismatch
// shows what kind actually came back.
std::string config_message(const core::CoreError& error) {
  const auto* config = error.get_if<core::ConfigError>();
  return config ? config->message : "<not a ConfigError: " + core::to_text(error) + ">";
}

// Each kind of CredentialError has a fixed sentence, with its arguments placed inline; the load
// and save messages below build on these sentences.
TEST(CredentialError, DescriptionsOfEveryKind) {
  const std::pair<CredentialError, std::string_view> cases[] = {
      {CredentialError::no_entry(), "No matching entry found in secure storage"},
      {CredentialError::no_storage_access("no session bus"), "Couldn't access platform secure storage: no session bus"},
      {CredentialError::platform_failure("D-Bus said no"), "Platform secure storage failure: D-Bus said no"},
      {CredentialError::bad_encoding(), "Data is not UTF-8 encoded"},
      {CredentialError::too_long("secret", 1280), "Attribute 'secret' is longer than platform limit of 1280 chars"},
      {CredentialError::invalid("secret", "not valid UTF-8"), "Attribute secret is invalid: not valid UTF-8"},
      {CredentialError::ambiguous(2, "/a, /b"), "Entry is matched by 2 credentials: /a, /b"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(core::describe(error), text);
}

class CredentialsTest : public ::testing::Test {
 protected:
  // Google Test builds a new fixture for each test, so every test starts with an empty store that
  // has no failures.
  std::shared_ptr<MemoryCredentialStore> store_ = std::make_shared<MemoryCredentialStore>();
};

TEST_F(CredentialsTest, NothingStoredGivesTheNoCredentialsHint) {
  auto r = core::load_credentials(store_);
  ASSERT_FALSE(r);
  // A load failure message is made of the prefix, the error's description, a dash and a hint that
  // depends on the kind.
  EXPECT_EQ(config_message(r.error()), fmt::format("Failed to load credentials: {} — {}", kNoEntry, kNoEntryHint));
  // Loading stops at the username, so an empty store leads to one read only.
  EXPECT_EQ(store_->reads(), std::vector<std::string>{"username"});  // the password is not read
}

TEST_F(CredentialsTest, LoginNameFailureHintDependsOnTheKind) {
  // Only no_storage_access gets the back-end hint; the other kinds shown here share the
  // keyring-service hint.
  const std::pair<CredentialError, std::string> cases[] = {
      {CredentialError::no_storage_access("no session bus"),
       "Failed to load credentials: Couldn't access platform secure storage: no session bus — No credential store "
       "back end is available. Make sure the GNOME keyring daemon (gnome-keyring-daemon) is running and that this "
       "build includes the synchronous Secret Service back end."},
      {CredentialError::platform_failure("boom"),
       fmt::format("Failed to load credentials: Platform secure storage failure: boom — {}", kOtherHint)},
      {CredentialError::bad_encoding(), fmt::format("Failed to load credentials: Data is not UTF-8 encoded — {}", kOtherHint)},
      {CredentialError::ambiguous(2, "/a, /b"),
       fmt::format("Failed to load credentials: Entry is matched by 2 credentials: /a, /b — {}", kOtherHint)},
  };
  // Saving first means that a successful username read would otherwise reach the password, so each
  // injected username failure is the only cause of the error.
  ASSERT_TRUE(core::save_credentials(store_, "trader", "pw"));
  for (const auto& [error, text] : cases) {
    store_->fail_reads("username", error);
    auto r = core::load_credentials(store_);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(config_message(r.error()), text);
  }
  // No iteration got past the username, so the password entry was never read.
  for (const auto& user : store_->reads()) EXPECT_EQ(user, "username");
}

TEST_F(CredentialsTest, PasswordFailureHasNoHint) {
  // Writing the username directly leaves the password entry absent, so the load fails on the
  // password step, whose message carries no hint.
  ASSERT_TRUE(store_->write_secret("quinvane", "username", "trader"));
  auto r = core::load_credentials(store_);
  ASSERT_FALSE(r);
  EXPECT_EQ(config_message(r.error()), fmt::format("Failed to load password from keyring: {}", kNoEntry));

  ASSERT_TRUE(store_->write_secret("quinvane", "password", "pw"));
  store_->fail_reads("password", CredentialError::platform_failure("gone"));
  r = core::load_credentials(store_);
  ASSERT_FALSE(r);
  EXPECT_EQ(config_message(r.error()), "Failed to load password from keyring: Platform secure storage failure: gone");
}

TEST_F(CredentialsTest, SaveThenLoadGivesBackTheTextsUnchanged) {
  // Non-ASCII text, surrounding whitespace and empty strings must round-trip byte for byte, with
  // no trimming or normalising.
  const std::pair<std::string, std::string> cases[] = {
      {"trader@example.com", "s3cr3t"},
      {"Jürgen Öztürk", "pässwörd €😀"},
      {"  padded  ", " \t"},
      {"", ""},
  };
  for (const auto& [user, password] : cases) {
    ASSERT_TRUE(core::save_credentials(store_, user, password)) << user;
    auto r = core::load_credentials(store_);
    ASSERT_TRUE(r) << user;
    EXPECT_EQ(*r, (core::Credentials{user, password}));
  }
  // Saving again replaced both secrets under the two fixed entry names.
  EXPECT_EQ(store_->entry_count(), 2u);
  // An empty username is stored as an empty entry and is not deleted, so the entry count stays at
  // two.
  EXPECT_EQ(store_->stored("quinvane", "username"), "");
}

TEST_F(CredentialsTest, RefusedPasswordLeavesTheNewLoginNameWithTheOldPassword) {
  // Save is not atomic: the username is written first, so a refused password write leaves the new
  // username beside the old password.
  ASSERT_TRUE(core::save_credentials(store_, "old-user", "old-password"));
  store_->fail_writes("password", CredentialError::no_storage_access("locked"));
  auto r = core::save_credentials(store_, "new-user", "new-password");
  ASSERT_FALSE(r);
  EXPECT_EQ(config_message(r.error()), "Failed to save password to keyring: Couldn't access platform secure storage: locked");
  // The error text must never include the password that was refused.
  EXPECT_THAT(core::to_text(r.error()), Not(HasSubstr("new-password")));
  store_->clear_failures();
  EXPECT_EQ(core::load_credentials(store_), (core::Credentials{"new-user", "old-password"}));
}

// With no earlier password to fall back on, the next load reports a missing password entry instead
// of the write failure.
TEST_F(CredentialsTest, RefusedPasswordWithNoEarlierPasswordFailsTheNextLoadOnThePassword) {
  store_->fail_writes("password", CredentialError::platform_failure("nope"));
  ASSERT_FALSE(core::save_credentials(store_, "user", "password"));
  auto r = core::load_credentials(store_);
  ASSERT_FALSE(r);
  EXPECT_EQ(config_message(r.error()), fmt::format("Failed to load password from keyring: {}", kNoEntry));
}

TEST_F(CredentialsTest, RefusedLoginNameWritesNoPassword) {
  // A username write that fails stops the save before the password is written, so nothing is
  // stored.
  store_->fail_writes("username", CredentialError::platform_failure("nope"));
  auto r = core::save_credentials(store_, "user", "password");
  ASSERT_FALSE(r);
  EXPECT_EQ(config_message(r.error()), "Failed to save username to keyring: Platform secure storage failure: nope");
  EXPECT_EQ(store_->entry_count(), 0u);
}

TEST_F(CredentialsTest, PasswordLimitIs1280Utf16UnitsAndTheLoginNameIsWrittenFirst) {
  // 1281 ASCII characters are 1281 UTF-16 units, one more than the limit; the username has already
  // been written by then.
  auto r = core::save_credentials(store_, "user", std::string(1281, 'p'));
  ASSERT_FALSE(r);
  EXPECT_EQ(config_message(r.error()),
            "Failed to save password to keyring: Attribute 'secret' is longer than platform limit of 1280 chars");
  EXPECT_EQ(store_->stored("quinvane", "username"), "user");
  EXPECT_EQ(store_->stored("quinvane", "password"), std::nullopt);

  // Exactly 1280 units is accepted and stored in full.
  ASSERT_TRUE(core::save_credentials(store_, "user", std::string(1280, 'p')));
  EXPECT_EQ(store_->stored("quinvane", "password")->size(), 1280u);
}

// The forms without arguments use the store installed by use_credential_store; passing nullptr
// goes back to a default store that is a different object.
TEST_F(CredentialsTest, NoArgumentFormsUseTheInstalledStore) {
  core::use_credential_store(store_);
  ASSERT_TRUE(core::save_credentials("installed", "store"));
  EXPECT_EQ(store_->stored("quinvane", "password"), "store");
  EXPECT_EQ(core::load_credentials(), (core::Credentials{"installed", "store"}));
  auto entry = core::credential_entry("username");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->get_secret(), "installed");
  core::use_credential_store(nullptr);
  EXPECT_NE(core::default_credential_store(), store_);
}

TEST(WindowsCredential, TargetNameIsUserDotService) {
  // The target name is the entry name, a dot, and then the service.
  EXPECT_EQ(core::windows_target_name("username", "quinvane"), "username.quinvane");
  EXPECT_EQ(core::windows_target_name("password", core::kCredentialService), "password.quinvane");
}

TEST(WindowsCredential, SecretIsUtf16LittleEndianWithoutTerminator) {
  // a, é (U+00E9), € (U+20AC), 😀 (U+1F600 = D83D DE00)
  auto blob = core::windows_secret_blob("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  ASSERT_TRUE(blob);
  // Each UTF-16 unit is written low byte first, and the last character takes two units, so five
  // units make ten bytes with no terminator added.
  EXPECT_EQ(*blob, std::string("a\0\xe9\0\xac\x20\x3d\xd8\x00\xde", 10));
  EXPECT_EQ(core::text_from_windows_secret_blob(*blob), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  // Empty text gives an empty blob, not an error.
  EXPECT_EQ(core::windows_secret_blob(""), "");
}

TEST(WindowsCredential, LimitCountsUtf16CodeUnitsNotBytesOrCharacters) {
  std::string emoji = "\xf0\x9f\x98\x80";  // two units, four UTF-8 bytes
  std::string at_limit;
  // 640 characters of two units each come to 1280 units exactly; one more ASCII character makes
  // 1281, which is too_long.
  for (int i = 0; i < 640; ++i) at_limit += emoji;
  EXPECT_TRUE(core::windows_secret_blob(at_limit));
  EXPECT_EQ(core::windows_secret_blob(at_limit + "x").error(), CredentialError::too_long("secret", 1280));
  std::string e_acute;  // one unit, two UTF-8 bytes: 1280 fit
  // 1280 characters of one unit each fit the limit even though they take 2560 UTF-8 bytes.
  for (int i = 0; i < 1280; ++i) e_acute += "\xc3\xa9";
  EXPECT_TRUE(core::windows_secret_blob(e_acute));
}

TEST(WindowsCredential, BrokenTextIsRefusedBothWays) {
  for (std::string bad : {"\xff", "ab\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    // Text that the encoder refuses is reported with the Invalid kind.
    EXPECT_EQ(core::windows_secret_blob(bad).error().kind, core::CredentialErrorKind::Invalid)
        << testing::PrintToString(bad);
  }
  for (std::string bad : {std::string("a", 1), std::string("\x3d\xd8", 2), std::string("\x00\xde", 2),
                          std::string("\x3d\xd8\x41\x00", 4)}) {
    // Blobs that the decoder refuses all map to the single bad_encoding error, which carries no
    // detail.
    EXPECT_EQ(core::text_from_windows_secret_blob(bad).error(), CredentialError::bad_encoding())
        << testing::PrintToString(bad);
  }
}

}  // namespace

namespace {

// The platform store with a session bus that is not there: nothing is reached,
// so this is safe anywhere. Must run before anything in this binary uses a bus.
TEST(SecretServiceStore, UnreachableBusIsNoStorageAccess) {
  // The variable is saved so it can be restored, or unset again if it was never set, before any
  // ASSERT can return early and leak the change to later tests.
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quinvane-test-bus", 1);
  // Clearing the installed store makes both calls go to the default platform store.
  core::use_credential_store(nullptr);

  auto loaded = core::load_credentials();
  auto saved_result = core::save_credentials("user", "hunter2");

  if (previous) setenv("DBUS_SESSION_BUS_ADDRESS", previous->c_str(), 1);
  else unsetenv("DBUS_SESSION_BUS_ADDRESS");

  // Assertions run only after the environment has been restored.
  ASSERT_FALSE(loaded);
  EXPECT_THAT(config_message(loaded.error()),
              testing::StartsWith("Failed to load credentials: Couldn't access platform secure storage: "));
  EXPECT_THAT(config_message(loaded.error()),
              testing::EndsWith(" — No credential store back end is available. Make sure the GNOME keyring daemon "
                                "(gnome-keyring-daemon) is running and that this build includes the synchronous "
                                "Secret Service back end."));
  ASSERT_FALSE(saved_result);
  EXPECT_THAT(config_message(saved_result.error()),
              testing::StartsWith("Failed to save username to keyring: Couldn't access platform secure storage: "));
  // As with the memory store, the refused password must not appear in the error text.
  EXPECT_THAT(core::to_text(saved_result.error()), Not(HasSubstr("hunter2")));
}

}  // namespace
