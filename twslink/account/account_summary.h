// Account summary: the RequestAccountSummary frame and its rows.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "twslink/errors.h"
#include "twslink/messages.h"
#include "twslink/subscriptions/subscription.h"

namespace twslink {

// One AccountSummary reply, every field as the server sent it.
struct AccountSummaryRow {
  std::string account{};
  std::string tag{};
  std::string value{};
  std::string currency{};
  bool operator==(const AccountSummaryRow&) const = default;
};

// AccountSummaryEnd: the summary is complete. An item rather than the end of the
// subscription, so that the reader cancels the request itself.
struct AccountSummaryEnd {
  bool operator==(const AccountSummaryEnd&) const = default;
};

using AccountSummaryItem = std::variant<AccountSummaryRow, AccountSummaryEnd>;

// 62, 1, request id, group, the tags joined with ",".
RequestMessage encode_request_account_summary(std::int32_t request_id, const std::string& group,
                                              const std::vector<std::string>& tags);

// Reads an AccountSummary reply from field 3 on.
std::expected<AccountSummaryRow, ClientError> decode_account_summary(const ResponseMessage& message);

// The account-summary subscription's decoder: rows and the end marker; any other message
// is "unexpected message: {type}".
DecodeResult<AccountSummaryItem> decode_account_summary_reply(ResponseMessage& message, const DecodeContext& context);

}  // namespace twslink
