/*
 * Builds the REST headers from the session's texts and cookie jar, and copies the current account
 * id under the cell's lock.
 */
#include "core/dxtrade/rest_session.h"

#include <mutex>

#include "core/dxtrade/requests.h"

namespace core::dxtrade {

HeaderList session_headers(const RestSession& session) {
  return browser_headers(session.base_url, session.csrf_token, session.tracking_id, session.cookie_jar);
}

std::optional<std::string> current_account_id(const RestSession& session) {
  std::lock_guard lock(session.current_account.mutex);
  return session.current_account.account_id;
}

}  // namespace core::dxtrade
