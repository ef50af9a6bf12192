#include "core/ibkr/orders.h"

#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>

#include "core/ibkr/conversions.h"
#include "core/ibkr/errors.h"
#include "core/ibkr/reads.h"
#include "core/log.h"
#include "twslink/orders/open_order.h"
#include "twslink/orders/open_orders.h"

namespace core::ibkr {

namespace {

using StatusTable = std::unordered_map<std::int32_t, twslink::OrderStatusUpdate>;

std::optional<twslink::OrderStatusUpdate> status_of(const StatusTable& statuses, std::int32_t order_id) {
  const auto found = statuses.find(order_id);
  if (found == statuses.end()) return std::nullopt;
  return found->second;
}

std::expected<std::vector<Order>, SnapshotTimeout> snapshot(const twslink::TwsClient& client,
                                                            const Deadline& deadline) {
  auto subscription = client.all_open_orders();
  if (!subscription) {
    write_stderr(client_failure_line("failed to fetch open orders", subscription.error()));
    return std::vector<Order>{};
  }
  StatusTable statuses;
  std::vector<Order> orders;
  while (true) {
    auto read = read_until(*subscription, deadline);
    if (std::holds_alternative<twslink::ReadTimeout>(read)) return std::unexpected(SnapshotTimeout{});
    if (std::holds_alternative<twslink::ReadEnd>(read)) break;
    auto& item = std::get<twslink::OpenOrderItem>(read);
    if (auto* status = std::get_if<twslink::OrderStatusUpdate>(&item)) {
      const std::int32_t id = status->order_id;
      statuses.insert_or_assign(id, std::move(*status));
      continue;
    }
    const auto& data = std::get<twslink::OrderData>(item);
    orders.push_back(order_from_tws(data, status_of(statuses, data.order_id)));
  }
  return orders;
}

}  // namespace

std::vector<Order> collect_open_orders(const twslink::TwsClient& client) { return *snapshot(client, std::nullopt); }

std::expected<std::vector<Order>, SnapshotTimeout> collect_open_orders_until(
    const twslink::TwsClient& client, std::chrono::steady_clock::time_point deadline) {
  return snapshot(client, deadline);
}

namespace {

// One message of the order-update stream, decoded: an open order, a status,
// or a kind that is accepted without an event (executions, commission
// reports, notices).
struct NoEvent {};
using StreamItem = std::variant<twslink::OrderData, twslink::OrderStatusUpdate, NoEvent>;

// What the stream gave this pass: nothing waiting (or closed), a message that
// could not be decoded, or an item. Kinds without an item are skipped here.
struct NothingWaiting {};
struct Unreadable {};
using Taken = std::variant<NothingWaiting, Unreadable, StreamItem>;

Taken take_item(twslink::Subscription<twslink::ResponseMessage>& order_updates, std::int32_t server_version) {
  using twslink::IncomingMessageId;
  while (auto message = order_updates.try_next()) {
    switch (message->message_type()) {
      case IncomingMessageId::OrderStatus: {
        auto status = twslink::decode_order_status(server_version, std::move(*message));
        if (!status) return Unreadable{};
        return StreamItem{std::move(*status)};
      }
      case IncomingMessageId::OpenOrder: {
        auto data = twslink::decode_open_order(server_version, std::move(*message));
        if (!data) return Unreadable{};
        return StreamItem{std::move(*data)};
      }
      case IncomingMessageId::ExecutionData:
      case IncomingMessageId::CommissionsReport:
      case IncomingMessageId::Error: return StreamItem{NoEvent{}};
      default: break;
    }
  }
  return NothingWaiting{};
}

// The order tables of one stream, kept for the life of the thread.
struct OrderTables {
  std::unordered_map<std::int32_t, twslink::OrderData> open_orders;
  StatusTable statuses;

  // The order to send for this status, if its OpenOrder was seen.
  std::optional<Order> apply(twslink::OrderStatusUpdate status) {
    const std::int32_t id = status.order_id;
    auto& stored = statuses.insert_or_assign(id, std::move(status)).first->second;
    const auto open = open_orders.find(id);
    if (open == open_orders.end()) return std::nullopt;
    return order_from_tws(open->second, stored);
  }

  Order apply(twslink::OrderData data) {
    const std::int32_t id = data.order_id;
    const auto& stored = open_orders.insert_or_assign(id, std::move(data)).first->second;
    return order_from_tws(stored, status_of(statuses, id));
  }
};

}  // namespace

void run_order_stream(twslink::Subscription<twslink::ResponseMessage> order_updates,
                      std::shared_ptr<IbkrBroker> broker, quinvane::Sender<StateEvent> events,
                      ShutdownFlag shutdown) {
  const auto pause = broker->timing().order_stream_pause;
  const std::int32_t server_version = order_updates.server_version();
  OrderTables tables;
  while (!shutdown->load()) {
    Taken taken = take_item(order_updates, server_version);
    auto* item = std::get_if<StreamItem>(&taken);
    if (!item) {
      std::this_thread::sleep_for(pause);
      continue;
    }
    if (std::holds_alternative<NoEvent>(*item)) continue;
    const std::string account_id = broker->current_account();
    std::optional<Order> order;
    if (auto* status = std::get_if<twslink::OrderStatusUpdate>(item)) {
      order = tables.apply(std::move(*status));
    } else {
      order = tables.apply(std::move(std::get<twslink::OrderData>(*item)));
    }
    if (!order) continue;
    std::vector<Order> orders;
    orders.push_back(std::move(*order));
    if (!events.send(events::Orders{.account_id = account_id, .orders = std::move(orders)})) break;
  }
  order_updates.release();
}

void order_stream_thread(twslink::Subscription<twslink::ResponseMessage> order_updates,
                         std::shared_ptr<IbkrBroker> broker, quinvane::Sender<StateEvent> events,
                         ShutdownFlag shutdown) {
  run_order_stream(std::move(order_updates), broker, events, shutdown);
  write_stderr("[ibkr] order stream thread exited\n");
  broker.reset();
  events.reset();
  shutdown.reset();
}

}  // namespace core::ibkr
