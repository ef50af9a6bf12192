#include "core/ibkr/orders.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/ibkr/errors.h"
#include "core/ibkr/reads.h"
#include "core/log.h"
#include "twslink/orders/open_order.h"
#include "twslink/orders/open_orders.h"

namespace core::ibkr {

namespace {

CoreError failed(const twslink::ClientError& error) {
  write_stderr(client_failure_line("failed to fetch open orders", error));
  return client_failure("Failed to fetch open orders", error);
}

// `broker` (may be null) takes the note of a drop.
std::expected<std::vector<Order>, CoreError> snapshot(const twslink::TwsClient& client, OrderBook& book,
                                                      const Silence& silence, const IbkrBroker* broker = nullptr,
                                                      bool by_call = false) {
  // Read before the request goes out: what the book takes later may be newer than the list.
  const std::uint64_t asked_at = book.copies_taken();
  auto subscription = client.all_open_orders();
  if (!subscription) return std::unexpected(failed(subscription.error()));
  std::vector<twslink::OpenOrderItem> copies;
  while (true) {
    auto read = read_within(*subscription, silence);
    if (std::holds_alternative<twslink::ReadTimeout>(read)) {
      // A list TWS left unfinished would answer every later request one list late.
      return std::unexpected(give_up_silent(*subscription, "RequestAllOpenOrders", broker, by_call));
    }
    if (std::holds_alternative<twslink::ReadEnd>(read)) break;
    copies.push_back(std::move(std::get<twslink::OpenOrderItem>(read)));
  }
  // Only OpenOrderEnd makes the list whole: a part of it would pass for every open order.
  if (!subscription->stream_ended()) return std::unexpected(failed(collection_break(*subscription)));
  return book.take_snapshot(std::move(copies), asked_at);
}

}  // namespace

std::expected<std::vector<Order>, CoreError> collect_open_orders(const twslink::TwsClient& client, OrderBook& book) {
  return snapshot(client, book, std::nullopt);
}

std::expected<std::vector<Order>, CoreError> collect_open_orders_within(const IbkrBroker& broker,
                                                                        const twslink::TwsClient& client,
                                                                        std::chrono::milliseconds silence,
                                                                        bool by_call) {
  // A list queued behind a running one gets no copy until that one ends: its silence would be
  // counted from its request, and an honest list ahead of it would cost the connection. The
  // wait here is not bounded: the running collection is, by its own silence, and a disconnect
  // ends it.
  std::lock_guard lock(broker.open_orders_mutex());
  return snapshot(client, broker.order_book(), silence, &broker, by_call);
}

bool send_open_orders_again(const IbkrBroker& broker, const quinvane::Sender<StateEvent>& events, bool by_call) {
  auto client = broker.active_client();
  if (!client) return true;
  auto orders = collect_open_orders_within(broker, **client, broker.timing().reply_wait, by_call);
  client->reset();
  if (!orders) return true;
  std::string account_id = broker.current_account();
  std::vector<Order> mine = orders_of(std::move(*orders), account_id);
  return events.send(events::Orders{.account_id = std::move(account_id), .orders = std::move(mine)}).has_value();
}

bool belongs_to(const Order& order, std::string_view account_id) {
  return !order.account || order.account->empty() || *order.account == account_id;
}

std::vector<Order> orders_of(std::vector<Order> orders, std::string_view account_id) {
  std::erase_if(orders, [&](const Order& order) { return !belongs_to(order, account_id); });
  return orders;
}

namespace {

// One message of the order-update stream, decoded: an open order, a status,
// or a kind that is accepted without an event (executions, commission
// reports, notices).
struct NoEvent {};
using StreamItem = std::variant<twslink::OrderData, twslink::OrderStatusUpdate, OrderNotice, NoEvent>;

// What the stream gave this pass: nothing within the wait, the stream's end (closed or
// failed), a message that could not be decoded, or an item. Kinds without an item are
// skipped here.
struct NothingWaiting {};
struct Ended {};
struct Unreadable {};
using Taken = std::variant<NothingWaiting, Ended, Unreadable, StreamItem>;

Taken take_item(twslink::Subscription<twslink::ResponseMessage>& order_updates, std::int32_t server_version,
                std::chrono::milliseconds wait) {
  using twslink::IncomingMessageId;
  while (true) {
    // Wakes as a message arrives: a fill reaches the screen without waiting out a pause.
    auto read = order_updates.next_for(wait);
    if (std::holds_alternative<twslink::ReadTimeout>(read)) return NothingWaiting{};
    if (std::holds_alternative<twslink::ReadEnd>(read)) return Ended{};
    auto& message = std::get<twslink::ResponseMessage>(read);
    switch (message.message_type()) {
      case IncomingMessageId::OrderStatus: {
        auto status = twslink::decode_order_status(server_version, std::move(message));
        if (!status) return Unreadable{};
        return StreamItem{std::move(*status)};
      }
      case IncomingMessageId::OpenOrder: {
        auto data = twslink::decode_open_order(server_version, std::move(message));
        if (!data) return Unreadable{};
        return StreamItem{std::move(*data)};
      }
      case IncomingMessageId::Error:
        // How TWS says why it rejected an order.
        if (auto notice = order_notice(message)) return StreamItem{std::move(*notice)};
        return StreamItem{NoEvent{}};
      case IncomingMessageId::ExecutionData:
      case IncomingMessageId::CommissionsReport: return StreamItem{NoEvent{}};
      default: break;
    }
  }
}

// The item's event, when it changes an order the book holds. False when the send failed.
bool send_item(StreamItem& item, const IbkrBroker& broker, OrderBook& book, const quinvane::Sender<StateEvent>& events) {
  if (std::holds_alternative<NoEvent>(item)) return true;
  const std::string current_account = broker.current_account();
  std::optional<Order> order;
  if (auto* status = std::get_if<twslink::OrderStatusUpdate>(&item)) {
    order = book.take(std::move(*status));
  } else if (auto* notice = std::get_if<OrderNotice>(&item)) {
    order = book.take(std::move(*notice));
  } else {
    order = book.take(std::move(std::get<twslink::OrderData>(item)));
  }
  if (!order) return true;
  // Filed under its own account: another account's order must not show as the current one's.
  std::string account_id = order->account && !order->account->empty() ? *order->account : current_account;
  std::vector<Order> orders;
  orders.push_back(std::move(*order));
  return events.send(events::Orders{.account_id = std::move(account_id), .orders = std::move(orders)}).has_value();
}

// The order versions left up to the stream's end, taken without decoding: each OpenOrder and
// OrderStatus counts as one. The reader is stopping: a pause with nothing more ends the count.
std::size_t count_left(twslink::Subscription<twslink::ResponseMessage>& order_updates,
                       std::chrono::milliseconds pause) {
  std::size_t versions = 0;
  while (true) {
    auto read = order_updates.next_for(pause);
    auto* message = std::get_if<twslink::ResponseMessage>(&read);
    if (message == nullptr) return versions;
    const auto type = message->message_type();
    if (type == twslink::IncomingMessageId::OpenOrder || type == twslink::IncomingMessageId::OrderStatus) ++versions;
  }
}

// After the shutdown flag: the stream ends behind the last message the client's reader took,
// once it has stopped, and each message up to there becomes its event as during the session.
// Without a disconnect waiting (the connection ended by itself), a pause with nothing queued
// ends it too. Past the disconnect's bound, what is left is counted instead.
void hand_over(twslink::Subscription<twslink::ResponseMessage>& order_updates, const IbkrBroker& broker,
               OrderBook& book, const quinvane::Sender<StateEvent>& events, const OrderStreamEnd::Hold& end) {
  using Clock = OrderStreamEnd::Clock;
  const auto pause = broker.timing().order_stream_pause;
  const std::int32_t server_version = order_updates.server_version();
  while (true) {
    const auto bound = end.bound();
    auto wait = pause;
    if (bound) {
      const auto now = Clock::now();
      if (now >= *bound) {
        if (const std::size_t left = count_left(order_updates, pause); left > 0) {
          write_stderr(fmt::format("[ibkr] order stream: {} order versions not handed over at the disconnect\n", left));
          (void)events.send(events::OrderVersionsLost{.versions = left});
        }
        return;
      }
      wait = std::min(pause, std::chrono::ceil<std::chrono::milliseconds>(*bound - now));
    }
    Taken taken = take_item(order_updates, server_version, wait);
    if (std::holds_alternative<Ended>(taken)) return;
    if (std::holds_alternative<NothingWaiting>(taken)) {
      if (!bound) return;
      continue;
    }
    auto* item = std::get_if<StreamItem>(&taken);
    if (item && !send_item(*item, broker, book, events)) return;
  }
}

}  // namespace

void run_order_stream(twslink::Subscription<twslink::ResponseMessage> order_updates,
                      std::shared_ptr<IbkrBroker> broker, quinvane::Sender<StateEvent> events,
                      ShutdownFlag shutdown, const OrderStreamEnd::Hold& end) {
  const auto pause = broker->timing().order_stream_pause;
  const std::int32_t server_version = order_updates.server_version();
  OrderBook& book = broker->order_book();
  bool sending = true;
  while (!shutdown->load()) {
    Taken taken = take_item(order_updates, server_version, pause);
    if (std::holds_alternative<NothingWaiting>(taken)) continue;
    auto* item = std::get_if<StreamItem>(&taken);
    if (!item) {
      // A closed stream would answer at once, for ever: the pause keeps the thread from spinning.
      std::this_thread::sleep_for(pause);
      continue;
    }
    if (!send_item(*item, *broker, book, events)) {
      sending = false;
      break;
    }
  }
  if (sending) hand_over(order_updates, *broker, book, events, end);
  order_updates.release();
}

void order_stream_thread(twslink::Subscription<twslink::ResponseMessage> order_updates,
                         std::shared_ptr<IbkrBroker> broker, quinvane::Sender<StateEvent> events,
                         ShutdownFlag shutdown, OrderStreamEnd::Hold end) {
  run_order_stream(std::move(order_updates), broker, events, shutdown, end);
  write_stderr("[ibkr] order stream thread exited\n");
  // The disconnect waits no longer.
  end.release();
  broker.reset();
  events.reset();
  shutdown.reset();
}

}  // namespace core::ibkr
