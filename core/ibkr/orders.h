// Orders: the open-order snapshot, and the order stream thread that turns
// every order change on the order-update stream into an Orders event.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <vector>

#include "channel/channel.h"
#include "core/ibkr/broker.h"
#include "core/records.h"
#include "core/state.h"
#include "twslink/client.h"
#include "twslink/subscriptions/subscription.h"

namespace core::ibkr {

// Every open order of one RequestAllOpenOrders snapshot, in arrival order and
// not de-duplicated. A status is merged only into OpenOrders that come after
// it. Never fails: a request that cannot be written writes
// "[ibkr] failed to fetch open orders: {}\n" and gives an empty list; an
// unreadable reply, an error or the end of the channel ends the list early.
// Blocks until OpenOrderEnd.
std::vector<Order> collect_open_orders(const twslink::TwsClient& client);

// The same, giving up at `deadline` (the request released) for a caller that
// must not block without limit.
struct SnapshotTimeout {};
std::expected<std::vector<Order>, SnapshotTimeout> collect_open_orders_until(
    const twslink::TwsClient& client, std::chrono::steady_clock::time_point deadline);

// Reads the order-update stream without waiting, pausing
// broker.timing().order_stream_pause whenever nothing is waiting (also after
// the stream closed or failed) or a message cannot be decoded. Every OpenOrder,
// and every OrderStatus of an order already seen in an OpenOrder, becomes one
// Orders event with one order, carrying the account current at that moment.
// Returns when the shutdown flag is found set or a send fails; releases the
// subscription.
void run_order_stream(twslink::Subscription<twslink::ResponseMessage> order_updates,
                      std::shared_ptr<IbkrBroker> broker, quinvane::Sender<StateEvent> events,
                      ShutdownFlag shutdown);

// Body of the order stream thread: run_order_stream, then
// "[ibkr] order stream thread exited\n".
void order_stream_thread(twslink::Subscription<twslink::ResponseMessage> order_updates,
                         std::shared_ptr<IbkrBroker> broker, quinvane::Sender<StateEvent> events,
                         ShutdownFlag shutdown);

}  // namespace core::ibkr
