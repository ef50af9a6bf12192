#include "core/order_log.h"

#ifndef _WIN32
#include <signal.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/order_log_batch_writer.h"
#include "core/order_log_file.h"
#include "core/order_loggers.h"
#include "core/text.h"

namespace core {

// What a sender handed over: per account, order id and version, the record
// and the fingerprint of the row it makes. One entry per version of a
// session, some 100 bytes each: a few MB for a long day.
struct OrderLogSender::Handed {
  struct Seen {
    std::uint64_t record_id = 0;  // of an OrderList, or 0
    std::uint64_t fingerprint = 0;
  };
  std::mutex mutex;
  std::unordered_map<std::string, Seen> seen;
};

namespace {

// Orders without an id cannot be told apart: each is handed over.
std::optional<std::string> handed_key(std::string_view account_id, const Order& order) {
  if (!order.orderId) return std::nullopt;
  std::string key;
  key.reserve(account_id.size() + order.orderId->size() + 24);
  key.append(account_id).push_back('\x1f');
  key.append(*order.orderId).push_back('\x1f');
  if (order.version) key += std::to_string(*order.version);
  return key;
}

// The row as the log writes it: raw_json holds every logged field.
std::optional<std::uint64_t> row_fingerprint(const Order& order) {
  auto json = order_raw_json(order);
  if (!json) return std::nullopt;
  return std::hash<std::string>{}(*json);
}

// What the trader reads of a drop past the queue's bound.
std::string order_log_full_text(std::size_t versions) {
  return fmt::format("Order log full: {} not written ({} wait already)", counted(versions, "order version"),
                     kOrderLogQueueLimit);
}

std::uint64_t record_id_of(const std::span<const Order>&, std::size_t) { return 0; }
std::uint64_t record_id_of(const OrderList& orders, std::size_t i) { return orders.record_id(i); }

OrderLogMessage::Batch batch_of(std::string_view account_id, std::span<const Order> orders,
                                const std::vector<std::size_t>& places) {
  std::vector<Order> copies;
  copies.reserve(places.size());
  for (std::size_t i : places) copies.push_back(orders[i]);
  return {.account_id = std::string(account_id), .orders = OrderList(std::move(copies))};
}

OrderLogMessage::Batch batch_of(std::string_view account_id, const OrderList& orders,
                                const std::vector<std::size_t>& places) {
  OrderLogMessage::Batch batch{.account_id = std::string(account_id)};
  if (places.size() == orders.size()) {
    batch.orders = orders;  // shares the records
    return batch;
  }
  // Only what changed is copied: a refresh brings few new versions.
  batch.orders.reserve(places.size());
  for (std::size_t i : places) batch.orders.push_back(orders[i]);
  return batch;
}

}  // namespace

OrderLogSender::OrderLogSender(quinvane::Sender<OrderLogMessage> channel)
    : channel_(std::move(channel)), handed_(std::make_shared<Handed>()) {}

OrderLogSender::OrderLogSender(quinvane::Sender<OrderLogMessage> channel, std::shared_ptr<OrderLoggerTally> tally,
                               OrderLogFailureSender failures)
    : channel_(std::move(channel)),
      tally_(std::move(tally)),
      failures_(std::move(failures)),
      handed_(std::make_shared<Handed>()) {}

std::expected<void, OrderLogMessage> OrderLogSender::send(OrderLogMessage message) const {
  const auto* batch = std::get_if<OrderLogMessage::Batch>(&message.value);
  const std::size_t versions = batch ? batch->orders.size() : 0;
  // Counted before the send: the logger may write them before it returns.
  if (tally_) tally_->sent(versions);
  auto sent = channel_.send(std::move(message));
  if (!sent && tally_) tally_->unsent(versions);
  return sent;
}

std::size_t OrderLogSender::admit(std::size_t versions) const {
  if (!tally_) return versions;
  const std::size_t fit = std::min(versions, tally_->queue_room(kOrderLogQueueLimit));
  if (fit < versions) tally_->lost(versions - fit);
  return fit;
}

void OrderLogSender::lost(std::size_t versions) const {
  if (tally_ && versions > 0) tally_->lost(versions);
}

template <class List>
std::size_t OrderLogSender::hand_over_list(std::string_view account_id, const List& orders) const {
  if (orders.empty()) return 0;
  // Each place to hand over, with what its key held before, to put back
  // when it does not go.
  struct Change {
    std::size_t place;
    std::optional<std::string> key;
    std::optional<Handed::Seen> before;
  };
  std::vector<Change> changes;
  std::unique_lock<std::mutex> lock;
  if (handed_) lock = std::unique_lock(handed_->mutex);
  for (std::size_t i = 0; i < orders.size(); ++i) {
    const Order& order = orders[i];
    auto key = handed_ ? handed_key(account_id, order) : std::nullopt;
    if (!key) {
      changes.push_back({.place = i});
      continue;
    }
    const std::uint64_t record = record_id_of(orders, i);
    auto found = handed_->seen.find(*key);
    if (found != handed_->seen.end() && record != 0 && found->second.record_id == record) continue;
    const auto fingerprint = row_fingerprint(order);
    if (found != handed_->seen.end() && fingerprint && found->second.fingerprint == *fingerprint) {
      found->second.record_id = record;
      continue;
    }
    std::optional<Handed::Seen> before;
    if (found != handed_->seen.end()) before = found->second;
    if (fingerprint) {
      handed_->seen.insert_or_assign(*key, Handed::Seen{.record_id = record, .fingerprint = *fingerprint});
    }
    changes.push_back({.place = i, .key = fingerprint ? std::move(key) : std::nullopt, .before = before});
  }
  if (changes.empty()) return 0;
  const std::size_t fit = admit(changes.size());
  // Not handed over: what their keys held before, newest first.
  auto forget = [&](std::size_t from) {
    for (std::size_t k = changes.size(); k-- > from;) {
      const Change& c = changes[k];
      if (!c.key) continue;
      if (c.before) handed_->seen.insert_or_assign(*c.key, *c.before);
      else handed_->seen.erase(*c.key);
    }
  };
  forget(fit);
  const std::size_t dropped = changes.size() - fit;
  if (fit > 0) {
    std::vector<std::size_t> places;
    places.reserve(fit);
    for (std::size_t k = 0; k < fit; ++k) places.push_back(changes[k].place);
    if (!send(OrderLogMessage{batch_of(account_id, orders, places)})) forget(0);
  }
  if (lock.owns_lock()) lock.unlock();
  if (dropped > 0) {
    (void)failures_.send(OrderLogFailure{
        .kind = OrderLogFailure::Kind::QueueFull, .text = order_log_full_text(dropped), .count = dropped});
  }
  return dropped;
}

std::size_t OrderLogSender::hand_over(std::string_view account_id, std::span<const Order> orders) const {
  return hand_over_list(account_id, orders);
}

std::size_t OrderLogSender::hand_over(std::string_view account_id, const OrderList& orders) const {
  return hand_over_list(account_id, orders);
}

std::size_t log_orders(const OrderLogSender& sender, std::string_view account_id, std::span<const Order> orders) {
  return sender.hand_over(account_id, orders);
}

std::filesystem::path order_log_path(const char* home) {
  std::filesystem::path base = (home && is_valid_utf8(home)) ? std::filesystem::path(home) : std::filesystem::path(".");
  return base / ".local" / "share" / "quinvane" / "orders.db";
}

std::filesystem::path order_log_path() { return order_log_path(std::getenv("HOME")); }

std::expected<void, std::string> order_logger_thread(const std::filesystem::path& path, OrderLogReceiver receiver,
                                                     OrderLoggerSettings settings) {
  // However it ends, the logger writes nothing after this.
  const struct Finish {
    OrderLoggerTally* tally;
    ~Finish() {
      if (tally) tally->finish();
    }
  } finish{settings.tally.get()};

  auto file = detail::OrderLogFile::at(path);
  if (!file) return std::unexpected(file.error());
  // A writer holding the file at start is no reason to write nothing all
  // session: the first batch's writes fail and its versions are kept, as
  // when one holds it later.
  if (auto opened = file->open(); !opened && !file->locked_out()) return std::unexpected(opened.error());

  detail::OrderLogBatchWriter writer(*file, settings);
  // What waits on the channel is taken in between batches, so that a Stop
  // is seen early.
  std::deque<OrderLogMessage::Batch> queued;
  bool ended = false;  // Stop taken in, or every sender gone
  enum class Wait { No, UpToARetry, Forever };
  auto take_in = [&](Wait wait) {
    while (!ended) {
      auto message = wait == Wait::Forever      ? receiver.receive()
                     : wait == Wait::UpToARetry ? receiver.receive_for(settings.retry_every)
                                                : receiver.try_receive();
      wait = Wait::No;
      if (!message) {
        ended = message.error() == quinvane::RecvError::Disconnected;
        return;
      }
      if (auto* batch = std::get_if<OrderLogMessage::Batch>(&message->value)) {
        queued.push_back(std::move(*batch));
      } else {
        ended = true;  // what came after the Stop is not read
      }
    }
  };
  const bool counted = settings.tally != nullptr;
  while (!writer.halted()) {
    take_in(!queued.empty() ? Wait::No : writer.keeping() ? Wait::UpToARetry : Wait::Forever);
    if (!queued.empty()) {
      writer.write(queued.front());
      // Written or kept now: no longer in the queue.
      if (settings.tally) settings.tally->taken(queued.front().orders.size());
      queued.pop_front();
      continue;
    }
    if (!writer.keeping()) {
      if (ended) break;
      continue;
    }
    // Nothing new for a while, or nothing more to come: the kept versions
    // again. Only a counted logger goes on after its end, until they went
    // in or the quit halts it; the others give up what is left below.
    if (ended) {
      if (!counted) break;
      std::this_thread::sleep_for(settings.retry_every);
    }
    writer.retry();
  }
  if (!counted) writer.give_up();
  file->close();
  return {};
}

void ignore_file_size_signal() {
#ifndef _WIN32
  struct sigaction action = {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGXFSZ, &action, nullptr);
#endif
}

}  // namespace core
