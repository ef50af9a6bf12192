#include "core/order_log.h"

#ifndef _WIN32
#include <signal.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <thread>
#include <utility>

#include "core/order_log_batch_writer.h"
#include "core/order_log_file.h"
#include "core/order_loggers.h"
#include "core/text.h"

namespace core {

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

std::size_t log_orders(const OrderLogSender& sender, std::string_view account_id, std::span<const Order> orders) {
  if (orders.empty()) return 0;
  const std::size_t fit = sender.admit(orders.size());
  if (fit == 0) return orders.size();
  OrderLogMessage::Batch batch{.account_id = std::string(account_id),
                               .orders = std::vector<Order>(orders.begin(), orders.begin() + fit)};
  (void)sender.send(OrderLogMessage{std::move(batch)});
  return orders.size() - fit;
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
