#include "core/ibkr/account_metrics.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/ibkr/errors.h"
#include "core/ibkr/reads.h"
#include "core/log.h"
#include "twslink/account/account_summary.h"
#include "twslink/messages.h"

namespace core::ibkr {

const std::array<std::string_view, 30> kAccountSummaryTags{
    "AccountType",
    "NetLiquidation",
    "TotalCashValue",
    "SettledCash",
    "AccruedCash",
    "BuyingPower",
    "EquityWithLoanValue",
    "PreviousEquityWithLoanValue",
    "GrossPositionValue",
    "RegTEquity",
    "RegTMargin",
    "SMA",
    "InitMarginReq",
    "MaintMarginReq",
    "AvailableFunds",
    "ExcessLiquidity",
    "Cushion",
    "FullInitMarginReq",
    "FullMaintMarginReq",
    "FullAvailableFunds",
    "FullExcessLiquidity",
    "LookAheadNextChange",
    "LookAheadInitMarginReq",
    "LookAheadMaintMarginReq",
    "LookAheadAvailableFunds",
    "LookAheadExcessLiquidity",
    "HighestSeverity",
    "DayTradesRemaining",
    "Leverage",
    "$LEDGER:ALL",
};

namespace {

using Rows = std::map<std::string, double, std::less<>>;

struct TagField {
  std::string_view tag;
  std::optional<double> AccountMetrics::* field;
};

// settledFunds, dayNetPl and dayOpenPl have no tag: always absent here.
constexpr std::array<TagField, 9> kMapping{{
    {"AvailableFunds", &AccountMetrics::availableFunds},
    {"UnrealizedPnL", &AccountMetrics::openPl},
    {"EquityWithLoanValue", &AccountMetrics::equity},
    {"InitMarginReq", &AccountMetrics::initialMargin},
    {"MaintMarginReq", &AccountMetrics::maintenanceMargin},
    {"NetLiquidation", &AccountMetrics::netLiquidation},
    {"TotalCashValue", &AccountMetrics::cashWithoutLoan},
    {"BuyingPower", &AccountMetrics::stockBuyingPower},
    {"RealizedPnL", &AccountMetrics::dayClosedPl},
}};

AccountMetrics metrics_from_rows(const Rows& rows) {
  AccountMetrics metrics;
  for (const auto& [tag, field] : kMapping) {
    if (auto it = rows.find(tag); it != rows.end()) metrics.*field = it->second;
  }
  return metrics;
}

enum class SummaryEnd { Whole, TimedOut, BrokeOff };

// Reads the summary into `rows` until it ends one way or another: only AccountSummaryEnd
// makes it whole.
SummaryEnd read_summary(twslink::Subscription<twslink::AccountSummaryItem>& subscription, std::string_view account_id,
                        const Deadline& deadline, Rows& rows) {
  while (true) {
    auto read = read_until(subscription, deadline);
    if (std::holds_alternative<twslink::ReadTimeout>(read)) return SummaryEnd::TimedOut;
    if (std::holds_alternative<twslink::ReadEnd>(read)) return SummaryEnd::BrokeOff;
    auto& item = std::get<twslink::AccountSummaryItem>(read);
    if (std::holds_alternative<twslink::AccountSummaryEnd>(item)) {
      subscription.cancel();
      return SummaryEnd::Whole;
    }
    auto& row = std::get<twslink::AccountSummaryRow>(item);
    if (row.account != account_id) continue;
    auto value = twslink::parse_double(row.value);
    if (!value) continue;
    rows.insert_or_assign(std::move(row.tag), *value);
  }
}

constexpr std::string_view kFetchFailed = "Failed to fetch account figures";

std::expected<std::optional<AccountMetrics>, CoreError> fetch(twslink::TwsClient& client, std::string_view account_id,
                                                              const Deadline& deadline) {
  const std::vector<std::string> tags(kAccountSummaryTags.begin(), kAccountSummaryTags.end());
  auto subscription = client.account_summary("All", tags);
  if (!subscription) return std::unexpected(client_failure(kFetchFailed, subscription.error()));
  Rows rows;
  const SummaryEnd end = read_summary(*subscription, account_id, deadline, rows);
  // Read before the release, which clears it.
  const auto broke = end == SummaryEnd::BrokeOff ? std::optional(collection_break(*subscription)) : std::nullopt;
  subscription->release();
  if (end == SummaryEnd::TimedOut) return std::unexpected(timed_out("RequestAccountSummary"));
  // Rows read before a break are not the account's figures: the figures before them stand.
  if (broke) return std::unexpected(client_failure(kFetchFailed, *broke));
  if (rows.empty()) return std::nullopt;
  return metrics_from_rows(rows);
}

}  // namespace

std::optional<AccountMetrics> fetch_account_metrics(twslink::TwsClient& client, std::string_view account_id) {
  return fetch(client, account_id, std::nullopt).value_or(std::nullopt);
}

std::expected<std::optional<AccountMetrics>, CoreError> fetch_account_metrics_until(
    twslink::TwsClient& client, std::string_view account_id, std::chrono::steady_clock::time_point deadline) {
  return fetch(client, account_id, deadline);
}

AccountMetrics metrics_with_pnl(std::optional<AccountMetrics> summary, const twslink::PnL& pnl) {
  AccountMetrics metrics = summary.value_or(AccountMetrics{});
  metrics.openPl = pnl.unrealized_pnl;
  metrics.dayClosedPl = pnl.realized_pnl.value_or(0.0);
  metrics.dayNetPl = pnl.daily_pnl;
  metrics.settledFunds = std::nullopt;
  metrics.dayOpenPl = std::nullopt;
  return metrics;
}

namespace {

// Why the updates stopped, when the session goes on without them; nothing when nobody needs
// telling (the client is gone, the screen is gone).
using StopReason = std::optional<std::string>;

// After a ConnectionReset: a new PnL request for the same account on the
// re-established connection, in place of the old subscription. Nothing when it is made.
std::optional<StopReason> request_again(twslink::Subscription<twslink::PnL>& subscription, const IbkrBroker& broker,
                                        const std::string& account_id) {
  // The old request died with the old connection: let go of without a CancelPnL, which the
  // new connection, that never had it, would take for a protocol violation.
  subscription.release();
  auto client = broker.active_client();
  if (!client) return StopReason{};
  auto renewed = (*client)->pnl(account_id, "");
  if (!renewed) return StopReason{fmt::format("asking again failed: {}", renewed.error().text())};
  subscription = std::move(*renewed);
  return std::nullopt;
}

// One reply sent as figures, over `summary`, the account figures last fetched whole (replaced
// by a new summary when it comes whole); false when the thread must end. A summary that does
// not come within reply_wait, or breaks off, leaves them as they were (it has its own request
// id: nothing else waits on it) and is said after the figures.
bool handle_reply(const twslink::PnL& pnl, const quinvane::Sender<StateEvent>& events, const IbkrBroker& broker,
                  const std::string& account_id, std::optional<AccountMetrics>& summary) {
  auto client = broker.active_client();
  if (!client) return false;
  auto fetched = fetch_account_metrics_until(**client, account_id,
                                             std::chrono::steady_clock::now() + broker.timing().reply_wait);
  client->reset();
  if (fetched) summary = std::move(*fetched);
  AccountMetrics metrics = metrics_with_pnl(summary, pnl);
  if (!events.send(events::AccountMetrics{.metrics = std::move(metrics), .account_id = account_id})) return false;
  if (fetched) return true;
  // A disconnect ended the summary: nobody to tell.
  if (broker.shutdown_requested() || !broker.active_client()) return false;
  return events.send(events::AccountFiguresNotUpdated{.reason = to_text(fetched.error())}).has_value();
}

// Reads until the updates end; the reason to tell, if any.
StopReason read_updates(twslink::Subscription<twslink::PnL>& subscription, const quinvane::Sender<StateEvent>& events,
                        const IbkrBroker& broker, const std::string& account_id,
                        std::optional<AccountMetrics>& summary) {
  while (!subscription.stream_ended()) {
    auto pnl = subscription.next();
    if (pnl) {
      // Replies that queued up while a summary was awaited: the newest stands for them all, so
      // the figures shown never fall behind TWS by more than one summary's wait.
      while (auto later = subscription.try_next()) pnl = std::move(later);
      if (!handle_reply(*pnl, events, broker, account_id, summary)) return std::nullopt;
      // An error met after the newest reply is handled below, as if read on its own.
      if (!subscription.error()) continue;
    }
    const auto error = subscription.error();
    if (!error || error->is(twslink::ClientErrorKind::Shutdown) || error->is(twslink::ClientErrorKind::Cancelled))
      return std::nullopt;
    if (error->is(twslink::ClientErrorKind::ConnectionReset)) {
      if (auto stopped = request_again(subscription, broker, account_id)) return *stopped;
      continue;
    }
    // TWS turned the request down (no P&L permission, an unknown account): no reply will come.
    if (error->is(twslink::ClientErrorKind::Message)) return error->text();
    // The decoder's own errors: one reply that cannot be read costs that reply only.
    write_stderr(fmt::format("[ibkr] dropped an unreadable P&L reply: {}\n", error->text()));
  }
  return std::nullopt;
}

}  // namespace

void pnl_stream_thread(quinvane::Sender<StateEvent> events, twslink::Subscription<twslink::PnL> subscription,
                       std::string account_id, std::shared_ptr<IbkrBroker> broker,
                       std::optional<AccountMetrics> summary) {
  if (auto reason = read_updates(subscription, events, *broker, account_id, summary))
    (void)events.send(events::PnlStopped{.reason = std::move(*reason)});
  subscription.release();
  write_stderr("[ibkr] P&L stream thread exited\n");
  broker.reset();
  events.reset();
}

}  // namespace core::ibkr
