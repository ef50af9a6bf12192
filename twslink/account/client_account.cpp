// TwsClient::pnl and TwsClient::account_summary: feature check, request on the request's own
// channel, and a subscription whose release sends the kind's cancel message.
#include <utility>

#include "twslink/client.h"
#include "twslink/server_versions.h"

namespace twslink {

// The feature check comes before next_request_id, so an unsupported server spends no id and gets
// no request.
std::expected<Subscription<PnL>, ClientError> TwsClient::pnl(const std::string& account,
                                                             const std::string& model_code) {
  if (auto checked = check_server_feature(server_version(), features::pnl); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const std::int32_t request_id = next_request_id();
  // The request opens a stream tied to its own id; a send failure comes back as the error, with no
  // subscription built.
  auto stream = send_request(request_id, encode_request_pnl(request_id, account, model_code));
  if (!stream) return std::unexpected(std::move(stream.error()));
  return Subscription<PnL>(SubscriptionKind::ProfitAndLoss, std::move(*stream), bus(), server_version(), time_zone(),
                           decode_pnl_reply);
}

// Same order as pnl: check the feature, take an id, send, then wrap the stream with
// decode_account_summary_reply.
std::expected<Subscription<AccountSummaryItem>, ClientError> TwsClient::account_summary(
    const std::string& group, const std::vector<std::string>& tags) {
  if (auto checked = check_server_feature(server_version(), features::account_summary); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const std::int32_t request_id = next_request_id();
  auto stream = send_request(request_id, encode_request_account_summary(request_id, group, tags));
  if (!stream) return std::unexpected(std::move(stream.error()));
  return Subscription<AccountSummaryItem>(SubscriptionKind::AccountSummary, std::move(*stream), bus(),
                                          server_version(), time_zone(), decode_account_summary_reply);
}

}  // namespace twslink
