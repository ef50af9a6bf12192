#include "core/ibkr/positions.h"

#include <cmath>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/ibkr/account_metrics.h"
#include "core/ibkr/conversions.h"
#include "core/ibkr/errors.h"
#include "core/ibkr/orders.h"
#include "core/ibkr/reads.h"
#include "core/ibkr/threads.h"
#include "core/log.h"

namespace core::ibkr {

Position position_from_tws(const twslink::Position& row) {
  const std::string contract_id = id_text(row.contract.contract_id);
  Position position;
  position.uid = fmt::format("{}-{}", row.account, contract_id);
  position.accountId = row.account;
  position.positionKey = PositionKey{.instrumentId = contract_id, .positionCode = row.contract.symbol};
  position.quantity = row.position;
  position.cost = std::abs(row.position) * row.average_cost;
  position.costBasis = row.average_cost;
  position.symbol = row.contract.symbol;
  return position;
}

namespace {

constexpr std::string_view kFetchFailed = "failed to fetch positions";

CoreError failed(const twslink::ClientError& error) {
  write_stderr(client_failure_line(kFetchFailed, error));
  return client_failure("Failed to fetch positions", error);
}

// `broker` (may be null) takes the note of a drop.
std::expected<std::vector<Position>, CoreError> collect(const twslink::TwsClient& client,
                                                        std::string_view account_id, const Silence& silence,
                                                        const IbkrBroker* broker = nullptr, bool by_call = false) {
  auto subscription = client.positions();
  if (!subscription) return std::unexpected(failed(subscription.error()));
  std::vector<Position> positions;
  while (true) {
    auto read = read_within(*subscription, silence);
    if (std::holds_alternative<twslink::ReadTimeout>(read)) {
      // A list TWS left unfinished would answer every later request one list late.
      // A front-end call waiting behind this one loses its list to the drop as well.
      const bool for_call = by_call || (broker != nullptr && broker->positions_call_waits());
      return std::unexpected(give_up_silent(*subscription, "RequestPositions", broker, for_call));
    }
    if (std::holds_alternative<twslink::ReadEnd>(read)) break;
    const auto& row = std::get<twslink::Position>(read);
    // A NaN quantity is not 0, so it is kept.
    if (row.account == account_id && row.position != 0) positions.push_back(position_from_tws(row));
  }
  // Only PositionEnd makes the list whole; rows read before a break are not the account's positions.
  if (!subscription->stream_ended()) return std::unexpected(failed(collection_break(*subscription)));
  return positions;
}

}  // namespace

std::expected<std::vector<Position>, CoreError> collect_positions(const twslink::TwsClient& client,
                                                                  std::string_view account_id) {
  return collect(client, account_id, std::nullopt);
}

std::expected<std::vector<Position>, CoreError> collect_positions(const IbkrBroker& broker,
                                                                  const twslink::TwsClient& client,
                                                                  std::string_view account_id) {
  std::lock_guard lock(broker.positions_mutex());
  return collect(client, account_id, std::nullopt, &broker);
}

std::expected<std::vector<Position>, CoreError> collect_positions_within(const IbkrBroker& broker,
                                                                         const twslink::TwsClient& client,
                                                                         std::string_view account_id,
                                                                         std::chrono::milliseconds silence,
                                                                         bool by_call) {
  // Not bounded here: the collection holding the lock is, by TWS's silence on it, and a
  // disconnect ends it. Counting this wait against the list would cut an honest one.
  std::optional<IbkrBroker::PositionsCall> call;
  if (by_call) call.emplace(broker);
  std::lock_guard lock(broker.positions_mutex());
  return collect(client, account_id, silence, &broker, by_call);
}

namespace {

// True when the flag was set during the waits.
bool wait_for_next_poll(const IbkrTiming& timing, const ShutdownFlag& shutdown) {
  for (int check = 0; check < timing.poll_flag_checks; ++check) {
    if (shutdown->load()) return true;
    std::this_thread::sleep_for(timing.poll_flag_step);
  }
  return false;
}

}  // namespace

void position_polling_thread(quinvane::Sender<StateEvent> events,
                             twslink::Subscription<twslink::ResponseMessage> order_updates,
                             twslink::Subscription<twslink::PnL> pnl, std::string pnl_account,
                             std::shared_ptr<IbkrBroker> broker, ShutdownFlag shutdown,
                             std::optional<AccountMetrics> pnl_summary, OrderStreamEnd::Hold order_stream_end) {
  start_detached("order stream", [events, order_updates = std::move(order_updates), broker, shutdown,
                                  end = std::move(order_stream_end)]() mutable {
    order_stream_thread(std::move(order_updates), std::move(broker), std::move(events), std::move(shutdown),
                        std::move(end));
  });
  start_detached("P&L stream",
                 [events, pnl = std::move(pnl), account = std::move(pnl_account), broker,
                  summary = std::move(pnl_summary)]() mutable {
                   pnl_stream_thread(std::move(events), std::move(pnl), std::move(account), std::move(broker),
                                     std::move(summary));
                 });

  const IbkrTiming& timing = broker->timing();
  while (!wait_for_next_poll(timing, shutdown)) {
    auto client = broker->active_client();
    if (!client) break;
    const std::string account_id = broker->current_account();
    // Bounded as the main thread's requests are: an unbounded wait would hold the positions
    // lock, and every poll after it, for as long as TWS owes the list.
    auto positions = collect_positions_within(*broker, **client, account_id, timing.reply_wait);
    client->reset();
    if (!positions) {
      // A disconnect ends the wait: nothing to tell.
      if (shutdown->load()) break;
      // A call waiting behind the list lost it too and says its outcome beside the reason.
      if (is_timed_out(positions.error(), "RequestPositions") && broker->positions_call_waits()) continue;
      // A collection that broke says nothing of the positions: the screen keeps the last list
      // and says it is not current.
      if (!events.send(events::PositionsNotUpdated{.reason = to_text(positions.error())})) break;
      continue;
    }
    if (!events.send(events::Positions{.account_id = account_id, .positions = std::move(*positions)})) break;
  }
  write_stderr("[ibkr] position polling thread exited\n");
  broker.reset();
  events.reset();
  shutdown.reset();
}

}  // namespace core::ibkr
