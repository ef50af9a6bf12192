#include "core/ibkr/account_metrics.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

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

// Reads the summary into `rows` until it ends one way or another; false when the deadline
// passed first.
bool read_summary(twslink::Subscription<twslink::AccountSummaryItem>& subscription, std::string_view account_id,
                  const Deadline& deadline, Rows& rows) {
  while (true) {
    auto read = read_until(subscription, deadline);
    if (std::holds_alternative<twslink::ReadTimeout>(read)) return false;
    if (std::holds_alternative<twslink::ReadEnd>(read)) return true;
    auto& item = std::get<twslink::AccountSummaryItem>(read);
    if (std::holds_alternative<twslink::AccountSummaryEnd>(item)) {
      subscription.cancel();
      return true;
    }
    auto& row = std::get<twslink::AccountSummaryRow>(item);
    if (row.account != account_id) continue;
    auto value = twslink::parse_double(row.value);
    if (!value) continue;
    rows.insert_or_assign(std::move(row.tag), *value);
  }
}

std::expected<std::optional<AccountMetrics>, CoreError> fetch(twslink::TwsClient& client, std::string_view account_id,
                                                              const Deadline& deadline) {
  const std::vector<std::string> tags(kAccountSummaryTags.begin(), kAccountSummaryTags.end());
  auto subscription = client.account_summary("All", tags);
  if (!subscription) return std::nullopt;
  Rows rows;
  const bool ended = read_summary(*subscription, account_id, deadline, rows);
  subscription->release();
  if (!ended) return std::unexpected(config_error("RequestAccountSummary timed out"));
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

// One reply sent as figures; false when the thread must end.
bool handle_reply(const twslink::PnL& pnl, const quinvane::Sender<StateEvent>& events, const IbkrBroker& broker,
                  const std::string& account_id) {
  auto client = broker.active_client();
  if (!client) return false;
  AccountMetrics metrics = metrics_with_pnl(fetch_account_metrics(**client, account_id), pnl);
  client->reset();
  return events.send(events::AccountMetrics{.metrics = std::move(metrics), .account_id = account_id}).has_value();
}

// Reads until the updates end; the reason to tell, if any.
StopReason read_updates(twslink::Subscription<twslink::PnL>& subscription, const quinvane::Sender<StateEvent>& events,
                        const IbkrBroker& broker, const std::string& account_id) {
  while (!subscription.stream_ended()) {
    auto pnl = subscription.next();
    if (pnl) {
      if (!handle_reply(*pnl, events, broker, account_id)) return std::nullopt;
      continue;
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
                       std::string account_id, std::shared_ptr<IbkrBroker> broker) {
  if (auto reason = read_updates(subscription, events, *broker, account_id))
    (void)events.send(events::PnlStopped{.reason = std::move(*reason)});
  subscription.release();
  write_stderr("[ibkr] P&L stream thread exited\n");
  broker.reset();
  events.reset();
}

}  // namespace core::ibkr
