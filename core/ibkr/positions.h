// Positions: one RequestPositions snapshot of an account, and the thread that
// polls it every ten seconds and starts the other two worker threads.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "channel/channel.h"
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

// The positions of `account_id` (byte-equal) whose quantity is not 0 (NaN
// kept), in reply order. Never fails: a refused request writes
// "[ibkr] failed to fetch positions: {}\n" and gives an empty list; an
// unreadable reply, an error or the end of the channel ends the list early.
// Blocks until PositionEnd. Nothing serializes it: with a broker at hand, use
// the overloads below.
std::vector<Position> collect_positions(const twslink::TwsClient& client, std::string_view account_id);

// The same while holding the broker's positions lock for the whole collection,
// so that collections never overlap on the shared reply channel.
std::vector<Position> collect_positions(const IbkrBroker& broker, const twslink::TwsClient& client,
                                        std::string_view account_id);

// What stopped a bounded collection.
enum class CollectionTimeout {
  Lock,   // another collection held the positions lock until the deadline
  Reply,  // the server had not ended the snapshot by the deadline (request released)
};

// The serialized collection with one deadline for the wait for the lock and
// for every reply: for a caller that must not block without limit.
std::expected<std::vector<Position>, CollectionTimeout> collect_positions_until(
    const IbkrBroker& broker, const twslink::TwsClient& client, std::string_view account_id,
    std::chrono::steady_clock::time_point deadline);

// Body of the position polling thread. Starts the order stream thread (with
// the order-update subscription) and the profit-and-loss thread (with the PnL
// subscription), detached; a thread the system refuses is reported and its
// subscription released, and polling goes on. Then, until the shutdown flag is
// set: the flag checked poll_flag_checks times poll_flag_step apart, the
// current account's positions collected and sent as a Positions event (empty
// too). Ends on the flag, an empty client slot or a failed send, writing
// "[ibkr] position polling thread exited\n".
void position_polling_thread(quinvane::Sender<StateEvent> events,
                             twslink::Subscription<twslink::ResponseMessage> order_updates,
                             twslink::Subscription<twslink::PnL> pnl, std::shared_ptr<IbkrBroker> broker,
                             ShutdownFlag shutdown);

}  // namespace core::ibkr
