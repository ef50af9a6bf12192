// Positions: one RequestPositions snapshot of an account, and the thread that
// polls it every ten seconds and starts the other two worker threads.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel/channel.h"
#include "core/errors.h"
#include "core/ibkr/broker.h"
#include "core/records.h"
#include "core/state.h"
#include "twslink/account/pnl.h"
#include "twslink/client.h"
#include "twslink/positions/position.h"
#include "twslink/subscriptions/subscription.h"

namespace core::ibkr {

// One Position reply as the core's record: uid "{account}-{contract id}",
// position key (contract id, symbol), quantity, cost |quantity| x average cost,
// cost basis the average cost.
Position position_from_tws(const twslink::Position& row);

// The positions of `account_id` (byte-equal) whose quantity is not 0 (NaN kept), in reply
// order, once TWS has ended the list (PositionEnd). Any other end fails the collection: a
// request that cannot be written, an error on the channel (a lost connection, a shutdown),
// an unreadable reply or the channel's end. A failure writes
// "[ibkr] failed to fetch positions: {}\n" and gives ConfigError "Failed to fetch positions: {}",
// with the client error's text. Blocks until the list ends. Nothing serializes it: with a
// broker at hand, use the overloads below.
std::expected<std::vector<Position>, CoreError> collect_positions(const twslink::TwsClient& client,
                                                                  std::string_view account_id);

// The same while holding the broker's positions lock for the whole collection,
// so that collections never overlap on the shared reply channel.
std::expected<std::vector<Position>, CoreError> collect_positions(const IbkrBroker& broker,
                                                                  const twslink::TwsClient& client,
                                                                  std::string_view account_id);

// The serialized collection, given up only once TWS has gone silent on the list: no row and
// no end marker for `silence`. Then (nothing written): ConfigError "RequestPositions timed
// out", the request released and the connection dropped and made again (see
// twslink::Subscription::give_up), the reason noted on the broker first (see
// IbkrBroker::note_drop; `by_call` for a front-end call). The wait for a collection already
// running is not counted: that one ends by its own silence bound, or at a disconnect.
std::expected<std::vector<Position>, CoreError> collect_positions_within(const IbkrBroker& broker,
                                                                         const twslink::TwsClient& client,
                                                                         std::string_view account_id,
                                                                         std::chrono::milliseconds silence,
                                                                         bool by_call = false);

// Body of the position polling thread. Starts the order stream thread (with
// the order-update subscription and `order_stream_end`) and the profit-and-loss thread (with the PnL
// subscription), detached; a thread the system refuses is reported and its
// subscription released, and polling goes on. Then, until the shutdown flag is
// set: the flag checked poll_flag_checks times poll_flag_step apart, the
// current account's positions collected with timing().reply_wait as the silence bound (see
// collect_positions_within) and sent as a Positions event (empty too); a failed
// collection sends PositionsNotUpdated with the error's text instead, and the next
// poll follows on time. The
// P&L thread stays on `pnl_account`, the account its subscription asked for.
// Ends on the flag, an empty client slot or a failed send, writing
// "[ibkr] position polling thread exited\n".
void position_polling_thread(quinvane::Sender<StateEvent> events,
                             twslink::Subscription<twslink::ResponseMessage> order_updates,
                             twslink::Subscription<twslink::PnL> pnl, std::string pnl_account,
                             std::shared_ptr<IbkrBroker> broker, ShutdownFlag shutdown,
                             std::optional<AccountMetrics> pnl_summary = std::nullopt,
                             OrderStreamEnd::Hold order_stream_end = {});

}  // namespace core::ibkr
