// What the REST operations of the DXtrade back end use of the session: the
// client, the fixed texts of the connect and the two shared cells. A view:
// it borrows everything from its owner (the DxTradeBroker, which builds it,
// or a test) and must not outlive it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/dxtrade/cookies.h"
#include "core/dxtrade/http_client.h"

namespace core::dxtrade {

struct RestSession {
  HttpClient& http_client;
  std::string_view base_url;  // without a trailing "/"
  std::string_view csrf_token;
  std::string_view tracking_id;
  const std::optional<std::string>& default_stock_route;
  CookieJar& cookie_jar;
  AccountCell& current_account;
};

// The browser headers with the jar's cookies at this moment.
HeaderList session_headers(const RestSession& session);

// A copy of the current account id, taken under the cell's lock.
std::optional<std::string> current_account_id(const RestSession& session);

}  // namespace core::dxtrade
