// The broker login in the operating system's credential store: two entries of
// the service "quinvane", "username" holding the login name and "password" the
// password. Secrets never go into any log line or error text.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/errors.h"

namespace core {

inline constexpr std::string_view kCredentialService = "quinvane";

enum class CredentialErrorKind {
  NoEntry,
  NoStorageAccess,  // no store service, no session bus, a locked collection, no logon session
  PlatformFailure,
  BadEncoding,      // the stored secret is not valid UTF-8
  TooLong,
  Invalid,
  Ambiguous,        // more than one stored item matches the entry
};

// An error of the credential store. Which fields are used depends on the kind.
struct CredentialError {
  CredentialErrorKind kind = CredentialErrorKind::PlatformFailure;
  std::string reason;     // NoStorageAccess, PlatformFailure, Invalid: the system's reason
  std::string attribute;  // TooLong, Invalid
  std::size_t limit = 0;  // TooLong: the platform's limit in characters
  std::size_t count = 0;  // Ambiguous: how many items match; `reason` lists them

  static CredentialError no_entry() { return {.kind = CredentialErrorKind::NoEntry}; }
  static CredentialError no_storage_access(std::string reason) {
    return {.kind = CredentialErrorKind::NoStorageAccess, .reason = std::move(reason)};
  }
  static CredentialError platform_failure(std::string reason) {
    return {.kind = CredentialErrorKind::PlatformFailure, .reason = std::move(reason)};
  }
  static CredentialError bad_encoding() { return {.kind = CredentialErrorKind::BadEncoding}; }
  static CredentialError too_long(std::string attribute, std::size_t limit) {
    return {.kind = CredentialErrorKind::TooLong, .attribute = std::move(attribute), .limit = limit};
  }
  static CredentialError invalid(std::string attribute, std::string reason) {
    return {.kind = CredentialErrorKind::Invalid, .reason = std::move(reason), .attribute = std::move(attribute)};
  }
  static CredentialError ambiguous(std::size_t count, std::string items) {
    return {.kind = CredentialErrorKind::Ambiguous, .reason = std::move(items), .count = count};
  }

  friend bool operator==(const CredentialError&, const CredentialError&) = default;
};

// The store's description of an error ("No matching entry found in secure storage", ...).
std::string describe(const CredentialError& error);

// One platform credential store. Implementations must be safe to call from
// several threads at once.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret stored for (service, user); NoEntry when nothing was ever stored.
  virtual std::expected<std::string, CredentialError> read_secret(std::string_view service,
                                                                  std::string_view user) = 0;
  // Creates the entry or replaces its secret.
  virtual std::expected<void, CredentialError> write_secret(std::string_view service, std::string_view user,
                                                            std::string_view secret) = 0;
};

// The platform's store, chosen once per process on first use (Secret Service on
// Linux, Credential Manager on Windows) unless `use_credential_store` set one.
std::shared_ptr<CredentialStore> default_credential_store();

// Replaces the process-wide store, e.g. with an in-memory store in tests of
// code that calls `load_credentials()`. Null restores the platform's store.
void use_credential_store(std::shared_ptr<CredentialStore> store);

// A handle on one entry of one store. Opening it touches no stored data.
class CredentialEntry {
 public:
  CredentialEntry(std::shared_ptr<CredentialStore> store, std::string service, std::string user)
      : store_(std::move(store)), service_(std::move(service)), user_(std::move(user)) {}

  std::expected<std::string, CredentialError> get_secret() const { return store_->read_secret(service_, user_); }
  std::expected<void, CredentialError> set_secret(std::string_view secret) const {
    return store_->write_secret(service_, user_, secret);
  }
  const std::string& user() const { return user_; }

 private:
  std::shared_ptr<CredentialStore> store_;
  std::string service_;
  std::string user_;
};

// The entry for service "quinvane" and `user` in the default store.
std::expected<CredentialEntry, CredentialError> credential_entry(std::string_view user);
std::expected<CredentialEntry, CredentialError> credential_entry(std::shared_ptr<CredentialStore> store,
                                                                 std::string_view user);

struct Credentials {
  std::string username;
  std::string password;

  friend bool operator==(const Credentials&, const Credentials&) = default;
};

// Reads both entries afresh on every call. Failures are ConfigErrors.
std::expected<Credentials, CoreError> load_credentials();
std::expected<Credentials, CoreError> load_credentials(std::shared_ptr<CredentialStore> store);

// Writes the login name, then the password; a failed password write leaves the
// new login name in place.
std::expected<void, CoreError> save_credentials(std::string_view username, std::string_view password);
std::expected<void, CoreError> save_credentials(std::shared_ptr<CredentialStore> store, std::string_view username,
                                                std::string_view password);

// Windows Credential Manager rules, kept platform-neutral so they are tested everywhere.
inline constexpr std::size_t kWindowsSecretMaxBytes = 2560;
// "{user}.{service}", e.g. "password.quinvane".
std::string windows_target_name(std::string_view user, std::string_view service);
// The secret as UTF-16 little-endian bytes without terminator; TooLong above
// 1280 code units, Invalid when `secret` is not valid UTF-8.
std::expected<std::string, CredentialError> windows_secret_blob(std::string_view secret);
// Back from the stored bytes; BadEncoding for an odd length or broken UTF-16.
std::expected<std::string, CredentialError> text_from_windows_secret_blob(std::string_view blob);

}  // namespace core
