#include "core/order_log_batch_writer.h"

#include <sqlite3.h>

#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "core/order_log_row.h"
#include "core/order_loggers.h"
#include "core/text.h"

namespace core::detail {

void OrderLogBatchWriter::write(const OrderLogMessage::Batch& batch) {
  bool blocked = !write_kept();
  if (halted_) return;
  for (const Order& order : batch.orders) {
    if (!blocked) {
      const Outcome outcome = write_one(batch.account_id, order);
      if (outcome == Outcome::Halted) return;
      if (outcome != Outcome::Failed) continue;
      blocked = true;
    }
    keep(batch.account_id, order);
  }
}

void OrderLogBatchWriter::retry() { (void)write_kept(); }

void OrderLogBatchWriter::give_up() {
  if (halted_) return;
  (void)write_kept();
  if (halted_ || kept_.empty()) return;
  write_stderr(fmt::format("[orderlog] {} {} not written: {}{}\n", counted(kept_.size(), "kept order version"),
                           kept_.size() == 1 ? "was" : "were", last_reason_, dropped_text()));
}

bool OrderLogBatchWriter::write_kept() {
  while (!kept_.empty()) {
    const KeptVersion& k = kept_.front();
    const Outcome outcome = write_one(k.account_id, k.order);
    if (outcome == Outcome::Halted || outcome == Outcome::Failed) return false;
    if (outcome == Outcome::Written) ++kept_written_;
    kept_.pop_front();
  }
  backlog_cleared();
  return true;
}

OrderLogBatchWriter::Outcome OrderLogBatchWriter::write_one(const std::string& account_id, const Order& order) {
  OrderLoggerTally* tally = settings_.tally.get();
  if (tally && !tally->begin_write()) {
    halted_ = true;
    return Outcome::Halted;
  }
  auto written = write_order_row(file_, account_id, order);
  if (tally) tally->end_write(written || written.error().refused);
  if (written) {
    failing_ = false;
    if (settings_.written) settings_.written(sqlite3_last_insert_rowid(file_.db()), order);
    return Outcome::Written;
  }
  const bool first = !failing_;
  failing_ = true;
  last_reason_ = written.error().text;
  const std::string what =
      fmt::format("Failed to write order {} version {}: {}", order.orderId.value_or("(no id)"),
                  order.version ? std::to_string(*order.version) : std::string("(none)"), last_reason_);
  // A refused version is lost on its own, so each one is said.
  if (written.error().refused) {
    write_stderr(fmt::format("[orderlog] {}\n", what));
  } else if (first) {
    write_stderr(fmt::format("[orderlog] {} (kept with the versions after it, to write again)\n", what));
  }
  if (first) (void)settings_.failures.send(OrderLogFailure{.kind = OrderLogFailure::Kind::WriteFailed, .text = last_reason_});
  return written.error().refused ? Outcome::Refused : Outcome::Failed;
}

void OrderLogBatchWriter::keep(const std::string& account_id, Order order) {
  if (kept_.size() >= settings_.keep_limit) {
    if (dropped_ == 0) {
      write_stderr(fmt::format("[orderlog] More than {} kept: dropping the oldest\n",
                               counted(settings_.keep_limit, "order version")));
    }
    ++dropped_;
    if (kept_.empty()) return;  // a limit of 0 keeps nothing
    kept_.pop_front();
  }
  kept_.push_back(KeptVersion{.account_id = account_id, .order = std::move(order)});
}

void OrderLogBatchWriter::backlog_cleared() {
  if (kept_written_ == 0 && dropped_ == 0) return;
  std::string text =
      fmt::format("Wrote {} after failed writes{}", counted(kept_written_, "kept order version"), dropped_text());
  write_stderr(fmt::format("[orderlog] {}\n", text));
  (void)settings_.failures.send(
      OrderLogFailure{.kind = OrderLogFailure::Kind::KeptWritten, .text = std::move(text), .count = kept_written_});
  kept_written_ = 0;
  dropped_ = 0;
}

std::string OrderLogBatchWriter::dropped_text() const {
  if (dropped_ == 0) return {};
  return fmt::format("; dropped the {} oldest past the limit of {}", dropped_, settings_.keep_limit);
}

}  // namespace core::detail
