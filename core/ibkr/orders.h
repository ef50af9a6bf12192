// Orders: the open-order snapshot, and the order stream thread that turns
// every order change on the order-update stream into an Orders event. Both go
// through the session's order book.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "channel/channel.h"
#include "core/errors.h"
#include "core/ibkr/broker.h"
#include "core/ibkr/order_book.h"
#include "core/records.h"
#include "core/state.h"
#include "twslink/client.h"
#include "twslink/subscriptions/subscription.h"

namespace core::ibkr {

// One RequestAllOpenOrders snapshot taken into the session's order book (see order_book.h):
// each order of the snapshot once, in the order of its first copy, at the newest version the
// book holds, every account's, then the orders of the book that are no longer open (status
// kNotOpen). Only OpenOrderEnd makes the snapshot whole; any other end
// fails it, as for the positions: "[ibkr] failed to fetch open orders: {}\n" and ConfigError
// "Failed to fetch open orders: {}". Blocks until the snapshot ends.
std::expected<std::vector<Order>, CoreError> collect_open_orders(const twslink::TwsClient& client, OrderBook& book);

// The same, given up only once TWS has gone silent on the list: no copy and no end marker for
// `silence`. Then (the request released, nothing taken into the book, nothing written):
// ConfigError "RequestAllOpenOrders timed out", and the connection is dropped and made again
// (see twslink::Subscription::give_up), the reason noted on the broker first (see
// IbkrBroker::note_drop; `by_call` for a front-end call). A list that keeps coming is never cut.
// Serialized on the broker's open-orders lock; the wait for a collection already running is
// not counted.
std::expected<std::vector<Order>, CoreError> collect_open_orders_within(const IbkrBroker& broker,
                                                                        const twslink::TwsClient& client,
                                                                        std::chrono::milliseconds silence,
                                                                        bool by_call = false);

// The open orders collected once more, with broker.timing().reply_wait as the silence bound,
// and the current account's sent as one Orders event, as a refresh shows them: for a restored
// connection or a refused cancel (`by_call`), after which orders on screen may no longer be
// open. A collection that breaks sends nothing (its line is on standard error). False when
// the send failed.
bool send_open_orders_again(const IbkrBroker& broker, const quinvane::Sender<StateEvent>& events,
                            bool by_call = false);

// Whether the order is one of `account_id`'s: its own account, byte-equal; an order that
// names none counts as the current account's.
bool belongs_to(const Order& order, std::string_view account_id);
// The orders of `account_id` among `orders`, in their order.
std::vector<Order> orders_of(std::vector<Order> orders, std::string_view account_id);

// Reads the order-update stream with waits of broker.timing().order_stream_pause, each of
// which ends as a message arrives, so that the shutdown flag is looked at that often; pauses
// as long after the stream closed or failed and after a message that cannot be decoded.
// Every OpenOrder and OrderStatus goes
// into the broker's order book, and every Error for an order too (see OrderBook::take(OrderNotice));
// each that changes an order whose OpenOrder the book holds
// (from this stream or a snapshot) becomes one Orders event with that one order, under the
// order's own account (the current one for an order that names none).
// Once the flag is set, hands over what the client read (see OrderStreamEnd): reads on until
// the stream ends behind the client's reader, as a disconnect stops it, each message becoming
// its event as before; with no disconnect begun (`end` without a bound), also at a pause with
// nothing queued. At the disconnect's bound, the OpenOrder and OrderStatus messages left up to
// the stream's end become one OrderVersionsLost event with their count (none when there are
// none) and
// "[ibkr] order stream: {n} order versions not handed over at the disconnect\n".
// Returns then or when a send fails; releases the subscription.
void run_order_stream(twslink::Subscription<twslink::ResponseMessage> order_updates,
                      std::shared_ptr<IbkrBroker> broker, quinvane::Sender<StateEvent> events,
                      ShutdownFlag shutdown, const OrderStreamEnd::Hold& end = {});

// Body of the order stream thread: run_order_stream, then
// "[ibkr] order stream thread exited\n", then `end` released.
void order_stream_thread(twslink::Subscription<twslink::ResponseMessage> order_updates,
                         std::shared_ptr<IbkrBroker> broker, quinvane::Sender<StateEvent> events,
                         ShutdownFlag shutdown, OrderStreamEnd::Hold end = {});

}  // namespace core::ibkr
