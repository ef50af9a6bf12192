/*
 * Builds the RequestAccountSummary frame and decodes its replies. The reply decoder dispatches on
 * message type: AccountSummary yields a row, AccountSummaryEnd yields an end item, and anything
 * else an error.
 */
#include "twslink/account/account_summary.h"

#include "twslink/contracts/read_helpers.h"
#include "twslink/server_versions.h"

namespace twslink {

RequestMessage encode_request_account_summary(std::int32_t request_id, const std::string& group,
                                              const std::vector<std::string>& tags) {
  // Empty tags produce an empty string; commas go only between tags, never after the last.
  std::string joined;
  for (std::size_t k = 0; k < tags.size(); ++k) {
    if (k) joined.push_back(',');
    joined += tags[k];
  }
  RequestMessage m;
  m.push_message_id(OutgoingMessageId::RequestAccountSummary);
  m.push_int(1);
  m.push_int(request_id);
  m.push_string(group);
  m.push_string(joined);
  return m;
}

std::expected<AccountSummaryRow, ClientError> decode_account_summary(const ResponseMessage& message) {
  // Works on a copy so that the caller's read position stays untouched.
  ResponseMessage m = message;
  m.i = 3;  // message id, version, request id
  AccountSummaryRow row;
  TWS_READ(row.account, m.read_string());
  TWS_READ(row.tag, m.read_string());
  TWS_READ(row.value, m.read_string());
  TWS_READ(row.currency, m.read_string());
  return row;
}

DecodeResult<AccountSummaryItem> decode_account_summary_reply(ResponseMessage& message, const DecodeContext&) {
  switch (message.message_type()) {
    case IncomingMessageId::AccountSummary: {
      auto row = decode_account_summary(message);
      // A row that fails to decode ends as its error, not as an empty row.
      if (!row) return std::move(row.error());
      return AccountSummaryItem{std::move(*row)};
    }
    case IncomingMessageId::AccountSummaryEnd: return AccountSummaryItem{AccountSummaryEnd{}};
    default: return unexpected_message_text(message.message_type());
  }
}

}  // namespace twslink
