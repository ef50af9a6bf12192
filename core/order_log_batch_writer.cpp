/*
 * Writes order batches through the log file, one transaction each, and holds the versions a failed
 * transaction left in a queue that goes in ahead of any newer batch. write first tries that queue
 * again. Only when the queue empties is the new batch written on its own; otherwise the batch
 * joins the queue's tail, so rows reach the disk in arrival order. write_rows runs the transaction
 * under the process-wide write turn, counts rows on the tally, and reports refusals and failures.
 * say_refused, say_failed and backlog_cleared share failing_, last_reason_ and the kept_written_
 * and dropped_ counters, so that each run's start and end is said once.
 */
#include "core/order_log_batch_writer.h"

#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "core/order_log_row.h"
#include "core/order_loggers.h"
#include "core/text.h"

namespace core::detail {
namespace {

// Names a version in messages; a missing id or version is written as a placeholder, so an order
// without either still gets a message.
std::string version_text(const Order& order) {
  return fmt::format("Failed to write order {} version {}", order.orderId.value_or("(no id)"),
                     order.version ? std::to_string(*order.version) : std::string("(none)"));
}

}  // namespace

void OrderLogBatchWriter::write(const OrderLogMessage::Batch& batch) {
  // The kept versions are tried even for a nonempty batch: while any stay kept, writing the batch
  // now would put newer versions on disk ahead of older ones.
  const bool blocked = !write_kept();
  if (halted_) return;
  if (blocked) {
    // Appended after the kept versions in batch order, so the next try writes them in arrival
    // order; keep may drop the oldest past the limit.
    for (const Order& order : batch.orders) keep(batch.account_id, order);
    return;
  }
  std::vector<Row> rows;
  rows.reserve(batch.orders.size());
  // Rows point into the batch, which outlives write_rows; nothing is copied unless a version must
  // be kept.
  for (const Order& order : batch.orders) rows.push_back(Row{.account_id = &batch.account_id, .order = &order});
  const Written written = write_rows(rows);
  if (halted_ || written.done) return;
  // A failed transaction wrote none of its rows, so every row but the refused is kept; after a
  // halt nothing is kept.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!written.refused[i]) keep(batch.account_id, *rows[i].order);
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
  if (kept_.empty()) {
    backlog_cleared();
    return true;
  }
  std::vector<Row> rows;
  rows.reserve(kept_.size());
  // rows[i] points at kept_[i], so the indexes below match the deque until it is replaced.
  for (const KeptVersion& k : kept_) rows.push_back(Row{.account_id = &k.account_id, .order = &k.order});
  const Written written = write_rows(rows);
  if (halted_) return false;
  std::deque<KeptVersion> still;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // A refused version is lost on its own and leaves the queue whether or not the transaction
    // committed.
    if (written.refused[i]) continue;
    if (written.done) {
      ++kept_written_;
    } else {
      // Moved only after write_rows returned, since its rows pointed into kept_.
      still.push_back(std::move(kept_[i]));
    }
  }
  kept_ = std::move(still);
  if (!written.done) return false;
  backlog_cleared();
  return true;
}

OrderLogBatchWriter::Written OrderLogBatchWriter::write_rows(std::span<const Row> rows) {
  // done stays false on a failed write and on a halt.
  Written result{.refused = std::vector<bool>(rows.size(), false)};
  if (rows.empty()) {
    result.done = true;
    return result;
  }
  OrderLoggerTally* tally = settings_.tally.get();
  // A false begin_write means the tally was halted: nothing is written, and halted_ stops every
  // later write.
  if (tally && !tally->begin_write(rows.size())) {
    halted_ = true;
    return result;
  }
  std::size_t refused = 0;
  std::vector<std::int64_t> row_ids;
  std::optional<std::string> failure;
  {
    // Held across the whole transaction, restarts included, so another logger of this process does
    // not meet this one's lock.
    const std::lock_guard turn(OrderLogFile::write_turn());
    // A refusal that ended the transaction (a trigger's RAISE(ROLLBACK))
    // took the rows before it along: the transaction begins again without it.
    for (bool again = true; again;) {
      again = false;
      // Ids from a rolled-back pass are stale: the pass starts over with only the rows not yet
      // refused.
      row_ids.clear();
      if (auto ready = file_.ready(); !ready) {
        failure = std::move(ready.error());
        break;
      }
      if (auto begun = file_.begin(); !begun) {
        failure = std::move(begun.error());
        break;
      }
      for (std::size_t i = 0; i < rows.size() && !failure && !again; ++i) {
        if (result.refused[i]) continue;
        auto row = insert_order_row(file_, *rows[i].account_id, *rows[i].order);
        if (row) {
          row_ids.push_back(*row);
          continue;
        }
        if (!row.error().refused) {
          failure = std::move(row.error().text);
          break;
        }
        result.refused[i] = true;
        ++refused;
        say_refused(*rows[i].order, row.error().text, !row_ids.empty());
        // Example: rows a, b, c, with b refused by a trigger that rolls back. The rollback also
        // undoes a, so the loop begins again and writes a and c.
        again = !file_.in_transaction();
      }
      if (again || failure) continue;
      // The commit stores into the index's map too: the files are checked before it as well.
      if (auto ready = file_.ready(); !ready) {
        failure = std::move(ready.error());
      } else if (auto committed = file_.commit(); !committed) {
        failure = std::move(committed.error());
      }
    }
    // rollback does nothing when the failure already ended the transaction.
    if (failure) file_.rollback();
  }
  // The tally hears of every row settled here: on failure only the refused ones, since the rest
  // will be kept; on success the refused ones plus the inserted ones.
  if (tally) tally->end_write(failure ? refused : refused + row_ids.size());
  if (failure) {
    // Named by the first version that did not go in: every later one waits behind it.
    std::size_t first = 0;
    while (first + 1 < rows.size() && result.refused[first]) ++first;
    say_failed(*rows[first].order, *failure);
    return result;
  }
  result.done = true;
  // A commit in which every row was refused leaves the run of failures open.
  if (!row_ids.empty()) failing_ = false;
  if (settings_.written) {
    std::size_t next = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // row_ids holds one id per unrefused row, in row order, so next walks it alongside.
      if (!result.refused[i]) settings_.written(row_ids[next++], *rows[i].order);
    }
  }
  return result;
}

void OrderLogBatchWriter::say_refused(const Order& order, const std::string& reason, bool after_a_write) {
  // A refused version is lost on its own, so each one is said.
  const bool first = !failing_ || after_a_write;
  failing_ = true;
  last_reason_ = reason;
  write_stderr(fmt::format("[orderlog] {}: {}\n", version_text(order), reason));
  if (first) (void)settings_.failures.send(OrderLogFailure{.kind = OrderLogFailure::Kind::WriteFailed, .text = reason});
}

void OrderLogBatchWriter::say_failed(const Order& order, const std::string& reason) {
  const bool first = !failing_;
  failing_ = true;
  last_reason_ = reason;
  // Later failures of the same run only update the reason that give_up reports.
  if (!first) return;
  write_stderr(fmt::format("[orderlog] {}: {} (kept with the versions after it, to write again)\n",
                           version_text(order), reason));
  (void)settings_.failures.send(OrderLogFailure{.kind = OrderLogFailure::Kind::WriteFailed, .text = reason});
}

void OrderLogBatchWriter::keep(const std::string& account_id, Order order) {
  // Example: with a limit of 2 and [a, b] kept, keeping c drops a and counts it, leaving [b, c];
  // only the first drop since the backlog last emptied is said.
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
  // Nothing was written from a backlog and nothing was dropped, so there is no backlog whose end
  // needs saying.
  if (kept_written_ == 0 && dropped_ == 0) return;
  std::string text =
      fmt::format("Wrote {} after failed writes{}", counted(kept_written_, "kept order version"), dropped_text());
  write_stderr(fmt::format("[orderlog] {}\n", text));
  (void)settings_.failures.send(
      OrderLogFailure{.kind = OrderLogFailure::Kind::KeptWritten, .text = std::move(text), .count = kept_written_});
  // Reset so that the next run counts from zero.
  kept_written_ = 0;
  dropped_ = 0;
}

std::string OrderLogBatchWriter::dropped_text() const {
  if (dropped_ == 0) return {};
  return fmt::format("; dropped the {} oldest past the limit of {}", dropped_, settings_.keep_limit);
}

}  // namespace core::detail
