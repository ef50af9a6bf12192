// The credential store on Linux and other Unix systems: the freedesktop Secret
// Service (gnome-keyring, KWallet) through libsecret's synchronous API. One item
// per entry, attributes service and username, new items in the default collection.
#ifndef _WIN32

#include <libsecret/secret.h>

#include <memory>

#include <fmt/format.h>

#include "core/credentials.h"

namespace core {
namespace {

// Built once and returned by address, so every search and create uses the same schema; the entry
// with a null name ends the attribute list.
const SecretSchema* credential_schema() {
  // DONT_MATCH_NAME: items stored by other tools under the same two attributes
  // (e.g. `secret-tool store service quinvane username password`) are the same entry.
  static const SecretSchema schema = {
      "org.quinvane.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

// Deleters handing each GLib or libsecret object to its own release call, so every early return
// below frees what it took.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ItemListFree {
  // Frees the list and drops one reference on each item in it.
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ItemList = std::unique_ptr<GList, ItemListFree>;

// Separates errors meaning the store cannot be reached at all (no bus or service, a service that
// fails to start, refused access, a locked collection, a closed connection) from other failures;
// those become NoStorageAccess, which load_credentials pairs with the keyring-daemon hint, and the
// rest PlatformFailure.
bool is_access_failure(const GError* e) {
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return true;
      default:
        return false;
    }
  }
  if (e->domain == SECRET_ERROR) return e->code == SECRET_ERROR_IS_LOCKED;
  if (e->domain == G_IO_ERROR) return e->code == G_IO_ERROR_CLOSED || e->code == G_IO_ERROR_NOT_CONNECTED;
  return e->domain == G_SPAWN_ERROR;
}

// Takes ownership and frees the error on return; a null error or a null message becomes "unknown
// error".
CredentialError from_gerror(ErrorPtr error) {
  if (!error) return CredentialError::platform_failure("unknown error");
  std::string reason = error->message ? error->message : "unknown error";
  if (is_access_failure(error.get())) return CredentialError::no_storage_access(std::move(reason));
  return CredentialError::platform_failure(std::move(reason));
}

// The shared Secret Service proxy with an open session. Failing here means the
// store cannot be reached at all (no session bus, no Secret Service on it).
std::expected<GObjectPtr<SecretService>, CredentialError> connect() {
  GError* raw = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  // Wrapped at once so the error is freed on both paths; the proxy's reference is dropped when the
  // returned GObjectPtr goes.
  ErrorPtr error(raw);
  if (!service) {
    return std::unexpected(
        CredentialError::no_storage_access(error && error->message ? error->message : "no Secret Service"));
  }
  return GObjectPtr<SecretService>(service);
}

std::unique_ptr<GHashTable, HashTableUnref> attributes(std::string_view service, std::string_view user) {
  // Copied into strings because a string_view need not end in a terminator; the builder reads
  // name/value pairs up to the trailing nullptr.
  const std::string service_text(service), user_text(user);
  return std::unique_ptr<GHashTable, HashTableUnref>(secret_attributes_build(
      credential_schema(), "service", service_text.c_str(), "username", user_text.c_str(), nullptr));
}

// Every item of every collection, locked or not, that carries the entry's attributes.
std::expected<ItemList, CredentialError> find_items(SecretService* service, std::string_view service_name,
                                                    std::string_view user) {
  auto attrs = attributes(service_name, user);
  GError* raw = nullptr;
  // SECRET_SEARCH_ALL returns all matches instead of the first; without the unlock or load flags,
  // locked items are listed but neither unlocked nor read.
  GList* items = secret_service_search_sync(service, credential_schema(), attrs.get(), SECRET_SEARCH_ALL, nullptr, &raw);
  ErrorPtr error(raw);
  if (error) {
    // A list that came back along with an error is freed before returning.
    g_list_free_full(items, g_object_unref);
    return std::unexpected(from_gerror(std::move(error)));
  }
  return ItemList(items);
}

// Counts the items and joins their object paths with ", ", so two matches give count 2 and both
// paths in the reason.
CredentialError ambiguous(GList* items) {
  std::string paths;
  for (GList* it = items; it; it = it->next) {
    if (!paths.empty()) paths += ", ";
    paths += g_dbus_proxy_get_object_path(G_DBUS_PROXY(it->data));
  }
  return CredentialError::ambiguous(g_list_length(items), std::move(paths));
}

// Holds no state: each call connects, searches and acts afresh, so concurrent calls share nothing
// in this object.
class SecretServiceStore : public CredentialStore {
 public:
  std::expected<std::string, CredentialError> read_secret(std::string_view service_name,
                                                          std::string_view user) override {
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    auto items = find_items(service->get(), service_name, user);
    if (!items) return std::unexpected(items.error());
    GList* list = items->get();
    // No match is NoEntry; two or more are Ambiguous instead of picking one.
    if (!list) return std::unexpected(CredentialError::no_entry());
    if (list->next) return std::unexpected(ambiguous(list));

    auto* item = SECRET_ITEM(list->data);
    // Unlocking would need a password prompt, which a terminal program cannot show.
    if (secret_item_get_locked(item)) {
      return std::unexpected(CredentialError::no_storage_access("the collection holding the entry is locked"));
    }
    GError* raw = nullptr;
    // The secret is fetched over the open session first; secret_item_get_secret then returns a
    // reference that the unique_ptr releases.
    if (!secret_item_load_secret_sync(item, nullptr, &raw)) return std::unexpected(from_gerror(ErrorPtr(raw)));
    std::unique_ptr<SecretValue, SecretValueUnref> value(secret_item_get_secret(item));
    if (!value) return std::unexpected(CredentialError::platform_failure("the item holds no secret"));
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    // An empty secret skips validation and comes back as an empty string; bytes that are not UTF-8
    // are refused rather than returned.
    if (length > 0 && !g_utf8_validate(data, static_cast<gssize>(length), nullptr)) {
      return std::unexpected(CredentialError::bad_encoding());
    }
    // Built from pointer and length, so the copy does not stop at an embedded NUL.
    return std::string(data, length);
  }

  std::expected<void, CredentialError> write_secret(std::string_view service_name, std::string_view user,
                                                    std::string_view secret) override {
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    auto items = find_items(service->get(), service_name, user);
    if (!items) return std::unexpected(items.error());
    GList* list = items->get();
    // Refused before anything is written, so an ambiguous entry leaves every matching item as it
    // was.
    if (list && list->next) return std::unexpected(ambiguous(list));

    std::unique_ptr<SecretValue, SecretValueUnref> value(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    GError* raw = nullptr;
    // An existing item keeps its attributes and label; only its secret is replaced, and only when
    // its collection is unlocked.
    if (list) {
      auto* item = SECRET_ITEM(list->data);
      if (secret_item_get_locked(item)) {
        return std::unexpected(CredentialError::no_storage_access("the collection holding the entry is locked"));
      }
      if (!secret_item_set_secret_sync(item, value.get(), nullptr, &raw)) {
        return std::unexpected(from_gerror(ErrorPtr(raw)));
      }
      return {};
    }

    // With no item yet, the default collection alias is resolved without loading its items; the
    // error is checked first so its reason is kept.
    GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        service->get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
    if (raw) return std::unexpected(from_gerror(ErrorPtr(raw)));
    if (!collection) return std::unexpected(CredentialError::no_storage_access("no default collection"));
    if (secret_collection_get_locked(collection.get())) {
      return std::unexpected(CredentialError::no_storage_access("the default collection is locked"));
    }
    auto attrs = attributes(service_name, user);
    // The item's label, e.g. "quinvane password".
    const std::string label = fmt::format("{} {}", service_name, user);
    // SECRET_ITEM_CREATE_REPLACE replaces an item with the same attributes in this collection
    // instead of adding a second one.
    GObjectPtr<SecretItem> created(secret_item_create_sync(collection.get(), credential_schema(), attrs.get(),
                                                           label.c_str(), value.get(), SECRET_ITEM_CREATE_REPLACE,
                                                           nullptr, &raw));
    if (!created) return std::unexpected(from_gerror(ErrorPtr(raw)));
    return {};
  }
};

}  // namespace

namespace detail {
// The store every non-Windows build uses as its platform store.
std::shared_ptr<CredentialStore> make_platform_credential_store() { return std::make_shared<SecretServiceStore>(); }
}  // namespace detail

}  // namespace core

#endif  // !_WIN32
