// The order log's batch writer: writes each batch in one transaction and
// keeps, in order, the versions a failed write left, so that they go in
// before newer ones once writes work again; it alone says what the writes
// came to.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/order_log.h"
#include "core/order_log_file.h"
#include "core/records.h"

namespace core::detail {

class OrderLogBatchWriter {
 public:
  // Borrows the file and the settings for its lifetime.
  OrderLogBatchWriter(OrderLogFile& file, const OrderLoggerSettings& settings)
      : file_(file), settings_(settings) {}

  // The kept versions first, then the batch, each in a transaction of its
  // own; a failed transaction writes none of its versions, and they are
  // kept with every later one.
  void write(const OrderLogMessage::Batch& batch);
  // The kept versions again, with nothing new.
  void retry();
  // A last try for the kept versions, then what still cannot be written is
  // given up and said.
  void give_up();

  // The tally was halted: nothing more is written.
  bool halted() const { return halted_; }
  // Versions wait to be written again.
  bool keeping() const { return !kept_.empty(); }

 private:
  struct Row {
    const std::string* account_id;  // borrowed for the write
    const Order* order;
  };
  struct KeptVersion {
    std::string account_id;
    Order order;
  };
  struct Written {
    bool done = false;             // committed (or halted: see halted_)
    std::vector<bool> refused;     // per row: the database refused it, lost on its own
  };

  // Writes the kept versions; false when they are still kept (or the tally
  // was halted).
  bool write_kept();
  // One transaction for `rows`: every row but the refused goes in, or none.
  Written write_rows(std::span<const Row> rows);
  // `after_a_write`: a row of the same transaction went in before it.
  void say_refused(const Order& order, const std::string& reason, bool after_a_write);
  void say_failed(const Order& order, const std::string& reason);
  void keep(const std::string& account_id, Order order);
  void backlog_cleared();
  std::string dropped_text() const;

  OrderLogFile& file_;
  const OrderLoggerSettings& settings_;
  std::deque<KeptVersion> kept_;
  std::size_t kept_written_ = 0;  // since the backlog was last empty
  std::size_t dropped_ = 0;       // likewise
  bool failing_ = false;          // the last write failed
  std::string last_reason_;
  bool halted_ = false;
};

}  // namespace core::detail
