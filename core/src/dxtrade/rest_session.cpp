/*
 * Builds a RestSession from a DxTradeBroker's fields and adds small helpers over it: request
 * headers, the current account id, and a prefix cut that respects UTF-8 characters.
 */
#include "core/dxtrade/rest_session.h"

#include <mutex>

#include "core/dxtrade/broker.h"

namespace core::dxtrade {

RestSession rest_session(DxTradeBroker& broker) {
  return RestSession{
      .http_client = broker.http_client,
      .base_url = broker.base_url,
      .csrf_token = broker.csrf_token,
      .tracking_id = broker.tracking_id,
      .default_stock_route = broker.default_stock_route,
      .cookie_jar = *broker.cookie_jar,
      .current_account = *broker.current_account,
  };
}

HeaderList session_headers(const RestSession& session) {
  return browser_headers(session.base_url, session.csrf_token, session.tracking_id, session.cookie_jar);
}

std::optional<std::string> current_account_id(const RestSession& session) {
  // The account id is read under the account's own mutex, so it is never read while another holder
  // of that mutex is changing it.
  std::lock_guard lock(session.current_account.mutex);
  return session.current_account.account_id;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t cut = 0;
  // Counts characters, not bytes: each step takes one lead byte, then skips any 10xxxxxx
  // continuation bytes. For "né!" with count 2 the cut lands after the two bytes of é, giving "né"
  // (3 bytes).
  for (std::size_t chars = 0; cut < text.size() && chars < count; ++chars) {
    ++cut;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  }
  return text.substr(0, cut);
}

}  // namespace core::dxtrade
