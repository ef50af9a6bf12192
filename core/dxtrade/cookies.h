// The session's own cookie jar: names and values only, no attributes, never
// emptied. Shared between the broker (main thread) and the stream thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/dxtrade/http_client.h"

namespace core::dxtrade {

// Cookie name (case-sensitive) -> value.
using CookieMap = std::map<std::string, std::string>;

// The shared jar cell: lock `mutex` around every read or merge of `cookies`,
// never across a network call (the account switch is the one exception).
struct CookieJar {
  std::mutex mutex;
  CookieMap cookies;
};
using SharedCookieJar = std::shared_ptr<CookieJar>;

// The shared current-account cell.
struct AccountCell {
  std::mutex mutex;
  std::optional<std::string> account_id;
};
using SharedAccountCell = std::shared_ptr<AccountCell>;

// "name=value" items joined by "; "; empty text for an empty jar.
std::string cookie_header(const CookieMap& jar);

// Takes every Set-Cookie header (name compared without case) into the jar.
void merge_set_cookies(CookieMap& jar, const HeaderList& headers);
// The same for an answer of the platform's own origin (the one its request
// went to); an answer that a redirect brought from another origin sets nothing.
void merge_set_cookies(CookieMap& jar, const HttpResponse& answer);

// How many Set-Cookie headers an answer carries.
std::size_t count_set_cookies(const HeaderList& headers);
// How many of them merge_set_cookies takes from it.
std::size_t count_set_cookies(const HttpResponse& answer);

// The names that the next Cookie header carries, as a list text:
// ["a", "b"]; an empty jar gives [""].
std::string cookie_name_list(const CookieMap& jar);

// Writes "[sls] Cookie keys: {} (len={})" through log_message. Never a value.
void log_cookie_keys(const CookieMap& jar);

}  // namespace core::dxtrade
