// Account figures from the account summary, and the profit-and-loss thread
// that refreshes them on every PnL reply.
#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "channel/channel.h"
#include "core/errors.h"
#include "core/ibkr/broker.h"
#include "core/records.h"
#include "core/state.h"
#include "twslink/account/pnl.h"
#include "twslink/client.h"
#include "twslink/subscriptions/subscription.h"

namespace core::ibkr {

// The thirty tags of every account-summary request, in request order.
extern const std::array<std::string_view, 30> kAccountSummaryTags;

// The figures of `account_id` from one account summary (group "All"): the rows
// of that account (byte-equal) whose value reads as a number, a later row of a
// tag replacing an earlier one, mapped onto nine fields, once TWS has ended the summary
// (AccountSummaryEnd). Nothing when no row was usable, or when the summary did not end so
// (a refused request, an Error, an unreadable reply, a lost connection): rows before a break
// are no account's figures. Prints nothing. Blocks until the summary ends.
std::optional<AccountMetrics> fetch_account_metrics(twslink::TwsClient& client, std::string_view account_id);

// The same, giving up at `deadline` (the request released, which cancels it) with ConfigError
// "RequestAccountSummary timed out", for a caller that must not block without limit; a summary
// that did not end with its end marker fails with ConfigError "Failed to fetch account
// figures: {the client error's text}".
std::expected<std::optional<AccountMetrics>, CoreError> fetch_account_metrics_until(
    twslink::TwsClient& client, std::string_view account_id, std::chrono::steady_clock::time_point deadline);

// The figures an event carries for one PnL reply: the fetched summary (or no
// field at all), openPl the unrealized figure (absent when the reply has none),
// dayClosedPl the realized one (0 when the reply has none), dayNetPl the daily
// one.
AccountMetrics metrics_with_pnl(std::optional<AccountMetrics> summary, const twslink::PnL& pnl);

// Body of the profit-and-loss thread, for `account_id`, the account the subscription asked
// for (a later switch_account does not move it). For every PnL reply it fetches the account
// summary within timing().reply_wait and sends one AccountMetrics event: the reply's figures
// over the summary, or over the last whole one (at first `summary`, the connect's) when this
// one timed out (cancelled) or broke off; after that event an AccountFiguresNotUpdated with
// the reason. Replies that queued up meanwhile count as one, the newest. A reply that cannot be read is dropped with
// "[ibkr] dropped an unreadable P&L reply: {}\n" and reading goes on. After a
// ConnectionReset (the gateway connection was re-established) it asks for the account's PnL
// again on the new connection. When the updates end while the session goes on (an Error
// reply for the request, or a re-request that cannot be written), it sends a PnlStopped
// event with the reason. Ends then, and on the end of the stream, a shutdown, an empty client
// slot or a failed send; then releases the subscription (CancelPnL unless the stream ended)
// and writes "[ibkr] P&L stream thread exited\n".
void pnl_stream_thread(quinvane::Sender<StateEvent> events, twslink::Subscription<twslink::PnL> subscription,
                       std::string account_id, std::shared_ptr<IbkrBroker> broker,
                       std::optional<AccountMetrics> summary = std::nullopt);

}  // namespace core::ibkr
