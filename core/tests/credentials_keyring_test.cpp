// The credential store against a real gnome-keyring-daemon. Runs only inside the
// private D-Bus session that scripts/test.sh starts with a throwaway keyring and
// a temporary HOME; anywhere else every test is skipped.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/credentials.h"

namespace {

using testing::HasSubstr;
using testing::StartsWith;

// Returns why the tests must not run, or nullopt when the environment looks isolated. Each of
// these counts as a reason: a missing or empty session bus, a bus address under /run/user/, or a
// HOME that is unset or equal to the account's home directory in the password database.
std::optional<std::string> reason_to_skip() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) {
    return "no D-Bus session bus: run through scripts/test.sh, which starts a private bus and a throwaway keyring";
  }
  if (std::string_view(bus).find("/run/user/") != std::string_view::npos) {
    return fmt::format("the session bus {} looks like the desktop's; refusing to touch the user's keyring", bus);
  }
  const char* home = std::getenv("HOME");
  const passwd* account = getpwuid(getuid());
  // When getpwuid finds no entry, only an unset HOME causes a skip.
  if (!home || (account && account->pw_dir && std::string_view(home) == account->pw_dir)) {
    return "HOME is the user's own home, so the keyring may be the user's; run through scripts/test.sh";
  }
  return std::nullopt;
}

// Matches every item of the service, whatever its user name.
const SecretSchema* service_schema() {
  // Because the schema name is not matched, clear() also removes items stored under other schemas
  // with this service, such as wider_schema's or those secret-tool creates.
  static const SecretSchema schema = {
      "org.quinvane.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &schema;
}

// The entry's two attributes plus one more: a second item that the entry's search also finds.
const SecretSchema* wider_schema() {
  // items_for builds its search attributes from this schema while passing only service and
  // username, so the search also finds items that carry the extra attribute.
  static const SecretSchema schema = {
      "org.quinvane.Other",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"extra", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &schema;
}

// Takes ownership of error and frees it, so each GError may be passed only once. A null error
// gives "no error", which keeps streamed messages readable when a call failed without setting one.
std::string error_text(GError* error) {
  std::string text = error ? error->message : "no error";
  if (error) g_error_free(error);
  return text;
}

// Returns the ConfigError message, or a marked text of any other error, so an unexpected kind
// shows up in the failure instead of dereferencing a null pointer.
std::string config_message(const core::CoreError& error) {
  const auto* config = error.get_if<core::ConfigError>();
  return config ? config->message : "<not a ConfigError: " + core::to_text(error) + ">";
}

// Runs command through the shell and returns all of its standard output. The exit status is
// discarded, so callers that need it echo $? into the output.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "<popen failed>";
  char buffer[256];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  return out;
}

class KeyringTest : public ::testing::Test {
 protected:
  // Skips before touching the bus when the environment is not isolated. Otherwise it opens a
  // Secret Service session, makes sure the default collection exists and is unlocked, and clears
  // leftover items so each test starts empty.
  void SetUp() override {
    if (auto reason = reason_to_skip()) GTEST_SKIP() << *reason;
    GError* error = nullptr;
    service_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    ASSERT_NE(service_, nullptr) << "no Secret Service on the private bus: " << error_text(error);
    SecretCollection* collection = secret_collection_for_alias_sync(service_, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_EQ(error, nullptr) << error_text(error);
    // A fresh keyring may have no collection under the default alias yet. The lookup then returns
    // null without an error, and a collection is created under that alias.
    if (!collection) {
      collection = secret_collection_create_sync(service_, "Login", SECRET_COLLECTION_DEFAULT,
                                                 SECRET_COLLECTION_CREATE_NONE, nullptr, &error);
      ASSERT_NE(collection, nullptr) << "cannot create the default collection: " << error_text(error);
    }
    ASSERT_FALSE(secret_collection_get_locked(collection)) << "the throwaway default collection is locked";
    g_object_unref(collection);
    clear();
  }

  // service_ stays null when SetUp skipped or failed before connecting, and then nothing is
  // cleared.
  void TearDown() override {
    if (service_) {
      clear();
      g_object_unref(service_);
    }
  }

  void clear() {
    GError* error = nullptr;
    secret_password_clear_sync(service_schema(), nullptr, &error, "service", "quinvane", nullptr);
    EXPECT_EQ(error, nullptr) << error_text(error);
  }

  // Counts the items with this service whose username attribute is user. The store keeps the login
  // name under username "username" and the password under username "password", as the secret-tool
  // lookups in the tests show.
  int items_for(const char* user) {
    GHashTable* attributes = secret_attributes_build(wider_schema(), "service", "quinvane", "username", user, nullptr);
    GError* error = nullptr;
    GList* items = secret_service_search_sync(service_, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attributes);
    EXPECT_EQ(error, nullptr) << error_text(error);
    int n = static_cast<int>(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    return n;
  }

  SecretService* service_ = nullptr;
};

TEST_F(KeyringTest, NothingStoredGivesTheNoCredentialsHint) {
  // With the keyring cleared, loading reports the missing entry, followed by a hint to enter the
  // login in Settings.
  auto r = core::load_credentials();
  ASSERT_FALSE(r);
  EXPECT_EQ(config_message(r.error()),
            "Failed to load credentials: No matching entry found in secure storage — No credentials saved. "
            "Open Settings and enter your broker username/password.");
}

TEST_F(KeyringTest, SavedLoginReadsBackUnchangedAndSecretToolFindsIt) {
  // Non-ASCII letters, an emoji, quotes, a backslash and a trailing space must survive the store
  // unchanged. secret-tool finds the same values by the plain service and username attributes.
  const std::string user = "Jürgen Öztürk";
  const std::string password = "pässwörd €😀 \"quoted\" \\ ";
  ASSERT_TRUE(core::save_credentials(user, password));
  EXPECT_EQ(core::load_credentials(), (core::Credentials{user, password}));
  EXPECT_EQ(run("secret-tool lookup service quinvane username password"), password);
  EXPECT_EQ(run("secret-tool lookup service quinvane username username"), user);
}

TEST_F(KeyringTest, SavingAgainReplacesTheSecretsInPlace) {
  ASSERT_TRUE(core::save_credentials("first", "one"));
  // The second save, with an empty password, must overwrite both items rather than add new ones,
  // leaving exactly one item each.
  ASSERT_TRUE(core::save_credentials("second", ""));
  EXPECT_EQ(core::load_credentials(), (core::Credentials{"second", ""}));
  EXPECT_EQ(items_for("username"), 1);
  EXPECT_EQ(items_for("password"), 1);
}

TEST_F(KeyringTest, LoginNameWithoutPasswordFailsOnThePassword) {
  // Stores only the login-name item through credential_entry. load_credentials then gets the name
  // and fails on the password lookup, and this message carries no hint.
  auto entry = core::credential_entry("username");
  ASSERT_TRUE(entry);
  ASSERT_TRUE(entry->set_secret("trader"));
  auto r = core::load_credentials();
  ASSERT_FALSE(r);
  EXPECT_EQ(config_message(r.error()), "Failed to load password from keyring: No matching entry found in secure storage");
}

TEST_F(KeyringTest, ItemStoredByAnotherToolIsTheSameEntry) {
  ASSERT_TRUE(core::save_credentials("trader", "old"));
  // secret-tool stores its own item under the same service and username attributes. Afterwards
  // load_credentials returns the tool's value and only one password item exists.
  ASSERT_EQ(run("printf 'from-tool' | secret-tool store --label=other service quinvane username password; echo $?"), "0\n");
  EXPECT_EQ(core::load_credentials(), (core::Credentials{"trader", "from-tool"}));
  EXPECT_EQ(items_for("password"), 1);
}

TEST_F(KeyringTest, TwoMatchingItemsAreAmbiguousForReadAndWrite) {
  ASSERT_TRUE(core::save_credentials("trader", "pw"));
  GError* error = nullptr;
  // This second item matches the entry's service and username search as well. Read and save both
  // refuse with the count of matching items, and the unchanged password shows that the failed save
  // changed nothing.
  ASSERT_TRUE(secret_password_store_sync(wider_schema(), SECRET_COLLECTION_DEFAULT, "second", "other", nullptr, &error,
                                         "service", "quinvane", "username", "username", "extra", "1", nullptr))
      << error_text(error);

  auto loaded = core::load_credentials();
  ASSERT_FALSE(loaded);
  EXPECT_THAT(config_message(loaded.error()),
              StartsWith("Failed to load credentials: Entry is matched by 2 credentials: /org/freedesktop/secrets/"));
  EXPECT_THAT(config_message(loaded.error()), testing::EndsWith(" — Check that your OS keyring service is running."));

  auto saved = core::save_credentials("new", "new-pw");
  ASSERT_FALSE(saved);
  EXPECT_THAT(config_message(saved.error()), StartsWith("Failed to save username to keyring: Entry is matched by 2 credentials: "));
  EXPECT_EQ(run("secret-tool lookup service quinvane username password"), "pw");
}

TEST_F(KeyringTest, SecretThatIsNotUtf8IsBadEncoding) {
  ASSERT_TRUE(core::save_credentials("trader", "pw"));
  // Finds the login-name item and replaces its secret with four bytes whose last one has no UTF-8
  // continuation, stored as application/octet-stream. The load must then fail with the encoding
  // error.
  GHashTable* attributes =
      secret_attributes_build(wider_schema(), "service", "quinvane", "username", "username", nullptr);
  GError* error = nullptr;
  GList* items = secret_service_search_sync(service_, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attributes);
  // Exactly one item must match, so the test knows which item it changed.
  ASSERT_EQ(g_list_length(items), 1u) << error_text(error);
  SecretValue* value = secret_value_new("caf\xe9", 4, "application/octet-stream");
  bool set = secret_item_set_secret_sync(SECRET_ITEM(items->data), value, nullptr, &error);
  secret_value_unref(value);
  g_list_free_full(items, g_object_unref);
  ASSERT_TRUE(set) << error_text(error);

  auto r = core::load_credentials();
  ASSERT_FALSE(r);
  EXPECT_EQ(config_message(r.error()),
            "Failed to load credentials: Data is not UTF-8 encoded — Check that your OS keyring service is running.");
}

// A collection of our own, made without a prompt through gnome-keyring's own
// interface, so it can be locked and unlocked again with a known password.
class LockedCollectionTest : public KeyringTest {
 protected:
  // gnome-keyring's extra D-Bus interface, called as methods on the service proxy, creates and
  // unlocks collections from a master password without a prompt.
  static constexpr const char* kInterface = "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";

  // Encodes the fixed master password for the open session as the (oayays) secret structure that
  // both D-Bus calls below take.
  GVariant* master_password() {
    SecretValue* value = secret_value_new("lock-test", -1, "text/plain");
    GVariant* encoded = secret_service_encode_dbus_secret(service_, value);
    secret_value_unref(value);
    return encoded;
  }

  // Returns the new collection's object path. When the keyring refuses, it returns an empty path
  // and sets skip_reason_, so the test skips instead of failing.
  std::string create_collection() {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string("quinvane lock test"));
    GError* error = nullptr;
    GVariant* reply = g_dbus_proxy_call_sync(
        G_DBUS_PROXY(service_), fmt::format("{}.CreateWithMasterPassword", kInterface).c_str(),
        g_variant_new("(a{sv}@(oayays))", &properties, master_password()), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) {
      skip_reason_ = "the keyring cannot make collections without a prompt: " + error_text(error);
      return "";
    }
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    std::string result = path;
    g_variant_unref(reply);
    return result;
  }

  // Reports failure as a test failure and returns false, which makes TearDown leave the collection
  // in place instead of trying to delete it while locked.
  bool unlock(const std::string& path) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_proxy_call_sync(
        G_DBUS_PROXY(service_), fmt::format("{}.UnlockWithMasterPassword", kInterface).c_str(),
        g_variant_new("(o@(oayays))", path.c_str(), master_password()), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) {
      ADD_FAILURE() << "unlock: " << error_text(error);
      return false;
    }
    g_variant_unref(reply);
    return true;
  }

  // Deletes the test's own collection when one was made, then runs the base TearDown, which clears
  // this service's items from the default collection.
  void TearDown() override {
    if (!path_.empty() && unlock(path_)) {
      GError* error = nullptr;
      SecretCollection* collection =
          secret_collection_new_for_dbus_path_sync(service_, path_.c_str(), SECRET_COLLECTION_NONE, nullptr, &error);
      if (collection) {
        EXPECT_TRUE(secret_collection_delete_sync(collection, nullptr, &error)) << error_text(error);
        g_object_unref(collection);
      } else {
        ADD_FAILURE() << error_text(error);
      }
    }
    KeyringTest::TearDown();
  }

  std::string path_;
  std::string skip_reason_;
};

TEST_F(LockedCollectionTest, EntryInALockedCollectionIsNoStorageAccess) {
  // Stores the login-name item in the new collection, locks the collection, and checks that both
  // load and save report it as a failure to reach storage. The load adds the back-end hint; the
  // save does not.
  path_ = create_collection();
  if (path_.empty()) GTEST_SKIP() << skip_reason_;
  GError* error = nullptr;
  SecretSchema entry_schema = *wider_schema();
  // Putting the terminator in the third slot drops extra from this copy, so the item carries
  // exactly the entry's two attributes while the static schema stays unchanged.
  entry_schema.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};  // service and username only
  ASSERT_TRUE(secret_password_store_sync(&entry_schema, path_.c_str(), "locked login", "trader", nullptr, &error,
                                         "service", "quinvane", "username", "username", nullptr))
      << error_text(error);
  const gchar* paths[] = {path_.c_str(), nullptr};
  gchar** now_locked = nullptr;
  // The call returns how many of the given paths it locked, so 1 means the collection is now
  // locked.
  int count = secret_service_lock_dbus_paths_sync(service_, paths, nullptr, &now_locked, &error);
  g_strfreev(now_locked);
  ASSERT_EQ(count, 1) << error_text(error);

  const std::string locked = "Couldn't access platform secure storage: the collection holding the entry is locked";
  auto loaded = core::load_credentials();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(config_message(loaded.error()),
            fmt::format("Failed to load credentials: {} — No credential store back end is available. Make sure the "
                        "GNOME keyring daemon (gnome-keyring-daemon) is running and that this build includes the "
                        "synchronous Secret Service back end.",
                        locked));
  auto saved = core::save_credentials("new", "pw");
  ASSERT_FALSE(saved);
  EXPECT_EQ(config_message(saved.error()), "Failed to save username to keyring: " + locked);
}

}  // namespace
