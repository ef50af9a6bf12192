/*
 * Keeps one process-wide credential store, built lazily under a mutex unless use_credential_store
 * set one, and reaches its entries for service "quinvane" through CredentialEntry handles. Loading
 * and saving handle "username" before "password", stop at the first failure and turn the
 * CredentialError into a ConfigError text built by describe. The Windows helpers convert secrets
 * between UTF-8 and UTF-16 little-endian bytes and are plain functions, so they run on every
 * platform.
 */
#include "core/credentials.h"

#include <cstdint>
#include <mutex>

#include <fmt/format.h>

#include "core/text.h"

namespace core {
namespace detail {
// Defined by the one back end compiled for this platform.
std::shared_ptr<CredentialStore> make_platform_credential_store();
}  // namespace detail

namespace {

constexpr std::string_view kNoEntryHint = "No credentials saved. Open Settings and enter your broker username/password.";
constexpr std::string_view kNoStorageHint =
    "No credential store back end is available. Make sure the GNOME keyring daemon (gnome-keyring-daemon) is "
    "running and that this build includes the synchronous Secret Service back end.";
constexpr std::string_view kOtherHint = "Check that your OS keyring service is running.";

// A secret is at most 2560 bytes of UTF-16.
constexpr std::size_t kWindowsSecretMaxUnits = kWindowsSecretMaxBytes / 2;

// Used only when the username read fails; NoEntry points to Settings, NoStorageAccess to the
// keyring daemon, and every other kind gets the generic keyring hint.
std::string_view hint(CredentialErrorKind kind) {
  switch (kind) {
    case CredentialErrorKind::NoEntry: return kNoEntryHint;
    case CredentialErrorKind::NoStorageAccess: return kNoStorageHint;
    default: return kOtherHint;
  }
}

// Opens the entry and reads (writes) it: a failure of either step is the store's error.
std::expected<std::string, CredentialError> read_entry(const std::shared_ptr<CredentialStore>& store,
                                                       std::string_view user) {
  // The handle is built without touching the store, so errors such as NoEntry or a locked
  // collection arise from get_secret.
  auto entry = credential_entry(store, user);
  if (!entry) return std::unexpected(entry.error());
  return entry->get_secret();
}

std::expected<void, CredentialError> write_entry(const std::shared_ptr<CredentialStore>& store, std::string_view user,
                                                 std::string_view secret) {
  auto entry = credential_entry(store, user);
  if (!entry) return std::unexpected(entry.error());
  return entry->set_secret(secret);
}

// chosen_store is read and replaced only under store_mutex; it stays null until the first
// default_credential_store call or after use_credential_store(nullptr).
std::mutex store_mutex;
std::shared_ptr<CredentialStore> chosen_store;

// Appends the unit little-endian, low byte first: 0x00E9 becomes the bytes E9 00.
void append_unit(std::string& blob, std::uint16_t unit) {
  blob += static_cast<char>(unit & 0xFF);
  blob += static_cast<char>(unit >> 8);
}

}  // namespace

std::string describe(const CredentialError& e) {
  switch (e.kind) {
    case CredentialErrorKind::NoEntry: return "No matching entry found in secure storage";
    case CredentialErrorKind::NoStorageAccess: return fmt::format("Couldn't access platform secure storage: {}", e.reason);
    case CredentialErrorKind::PlatformFailure: return fmt::format("Platform secure storage failure: {}", e.reason);
    case CredentialErrorKind::BadEncoding: return "Data is not UTF-8 encoded";
    case CredentialErrorKind::TooLong:
      return fmt::format("Attribute '{}' is longer than platform limit of {} chars", e.attribute, e.limit);
    case CredentialErrorKind::Invalid: return fmt::format("Attribute {} is invalid: {}", e.attribute, e.reason);
    case CredentialErrorKind::Ambiguous: return fmt::format("Entry is matched by {} credentials: {}", e.count, e.reason);
  }
  // Reached only for a kind value outside the enumerators, since each enumerator returns inside
  // the switch.
  return "Platform secure storage failure: unknown error";
}

// Concurrent first callers serialize on the lock, so only one platform store is built; each caller
// gets its own reference, which keeps that store alive even after use_credential_store replaces
// it.
std::shared_ptr<CredentialStore> default_credential_store() {
  std::lock_guard lock(store_mutex);
  if (!chosen_store) chosen_store = detail::make_platform_credential_store();
  return chosen_store;
}

void use_credential_store(std::shared_ptr<CredentialStore> store) {
  std::lock_guard lock(store_mutex);
  // Stores already handed out by default_credential_store are unaffected; a null store makes the
  // next default call build a fresh platform store.
  chosen_store = std::move(store);
}

std::expected<CredentialEntry, CredentialError> credential_entry(std::shared_ptr<CredentialStore> store,
                                                                 std::string_view user) {
  return CredentialEntry(std::move(store), std::string(kCredentialService), std::string(user));
}

std::expected<CredentialEntry, CredentialError> credential_entry(std::string_view user) {
  return credential_entry(default_credential_store(), user);
}

std::expected<Credentials, CoreError> load_credentials(std::shared_ptr<CredentialStore> store) {
  // The username is read first and a failure returns before the password is read; only this
  // message carries a hint.
  auto username = read_entry(store, "username");
  if (!username) {
    return std::unexpected(config_error(
        fmt::format("Failed to load credentials: {} — {}", describe(username.error()), hint(username.error().kind))));
  }
  auto password = read_entry(store, "password");
  if (!password) {
    return std::unexpected(config_error(fmt::format("Failed to load password from keyring: {}", describe(password.error()))));
  }
  return Credentials{.username = std::move(*username), .password = std::move(*password)};
}

std::expected<Credentials, CoreError> load_credentials() { return load_credentials(default_credential_store()); }

std::expected<void, CoreError> save_credentials(std::shared_ptr<CredentialStore> store, std::string_view username,
                                                std::string_view password) {
  auto saved = write_entry(store, "username", username);
  if (!saved) {
    return std::unexpected(config_error(fmt::format("Failed to save username to keyring: {}", describe(saved.error()))));
  }
  saved = write_entry(store, "password", password);
  if (!saved) {
    return std::unexpected(config_error(fmt::format("Failed to save password to keyring: {}", describe(saved.error()))));
  }
  return {};
}

std::expected<void, CoreError> save_credentials(std::string_view username, std::string_view password) {
  return save_credentials(default_credential_store(), username, password);
}

std::string windows_target_name(std::string_view user, std::string_view service) {
  return fmt::format("{}.{}", user, service);
}

std::expected<std::string, CredentialError> windows_secret_blob(std::string_view secret) {
  std::string blob;
  // An upper bound: each input byte yields at most two output bytes, since one ASCII byte gives
  // one unit and four UTF-8 bytes give two.
  blob.reserve(secret.size() * 2);
  std::size_t i = 0;
  while (i < secret.size()) {
    auto c = static_cast<unsigned char>(secret[i]);
    std::size_t extra = 0;
    std::uint32_t cp = c, min = 0;
    if (c >= 0x80) {
      // The lead byte sets the number of continuation bytes, the smallest code point that length
      // may encode, and the lead's payload bits; a stray continuation byte or a lead of 0xF8 and
      // above is refused.
      if ((c & 0xE0) == 0xC0) extra = 1, min = 0x80, cp = c & 0x1F;
      else if ((c & 0xF0) == 0xE0) extra = 2, min = 0x800, cp = c & 0x0F;
      else if ((c & 0xF8) == 0xF0) extra = 3, min = 0x10000, cp = c & 0x07;
      else return std::unexpected(CredentialError::invalid("secret", "not valid UTF-8"));
      // The continuation bytes must lie inside the string: for a three-byte lead at i = 0 in a
      // two-byte string, 0 + 2 >= 2 refuses it.
      if (i + extra >= secret.size()) return std::unexpected(CredentialError::invalid("secret", "not valid UTF-8"));
      for (std::size_t k = 1; k <= extra; ++k) {
        auto next = static_cast<unsigned char>(secret[i + k]);
        if ((next & 0xC0) != 0x80) return std::unexpected(CredentialError::invalid("secret", "not valid UTF-8"));
        cp = (cp << 6) | (next & 0x3F);
      }
      // Rejects overlong forms (C0 80 gives 0, below the minimum 0x80), code points above U+10FFFF
      // and UTF-16 surrogate values. Example: C3 A9 gives 0x03 << 6 | 0x29 = 0xE9.
      if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return std::unexpected(CredentialError::invalid("secret", "not valid UTF-8"));
      }
    }
    i += extra + 1;
    // Code points above the BMP become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving
    // 0xD800 | 0x3D = 0xD83D and 0xDC00 | 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_unit(blob, static_cast<std::uint16_t>(0xD800 | (cp >> 10)));
      append_unit(blob, static_cast<std::uint16_t>(0xDC00 | (cp & 0x3FF)));
    } else {
      append_unit(blob, static_cast<std::uint16_t>(cp));
    }
  }
  // The limit is checked on the encoded bytes, so 1280 ASCII characters fit and 1281 are refused;
  // the error reports the limit in units.
  if (blob.size() > kWindowsSecretMaxBytes) {
    return std::unexpected(CredentialError::too_long("secret", kWindowsSecretMaxUnits));
  }
  return blob;
}

std::expected<std::string, CredentialError> text_from_windows_secret_blob(std::string_view blob) {
  if (blob.size() % 2 != 0) return std::unexpected(CredentialError::bad_encoding());
  auto unit = [&](std::size_t i) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(blob[2 * i]) |
                                      (static_cast<unsigned char>(blob[2 * i + 1]) << 8));
  };
  std::string text;
  const std::size_t units = blob.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    std::uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate must be followed by a low one: D83D DE00 gives 0x10000 + (0x3D << 10) +
      // 0x200 = 0x1F600; a trailing high surrogate or any other next unit is refused.
      if (i + 1 >= units) return std::unexpected(CredentialError::bad_encoding());
      std::uint32_t low = unit(++i);
      if (low < 0xDC00 || low > 0xDFFF) return std::unexpected(CredentialError::bad_encoding());
      append_utf8(text, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::unexpected(CredentialError::bad_encoding());
    } else {
      append_utf8(text, u);
    }
  }
  return text;
}

}  // namespace core
