// The order log's batch writer: writes each batch row by row and keeps, in
// order, the versions a failed write left, so that they go in before newer
// ones once writes work again; it alone says what the writes came to.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "core/order_log.h"
#include "core/order_log_file.h"
#include "core/records.h"

namespace core::detail {

class OrderLogBatchWriter {
 public:
  // Borrows the file and the settings for its lifetime.
  OrderLogBatchWriter(OrderLogFile& file, const OrderLoggerSettings& settings)
      : file_(file), settings_(settings) {}

  // The kept versions first, then the batch; from the first failed write on,
  // the rest is kept instead.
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
  enum class Outcome { Written, Refused, Failed, Halted };
  struct KeptVersion {
    std::string account_id;
    Order order;
  };

  // Writes the kept versions until one fails; false when one did (or the
  // tally was halted).
  bool write_kept();
  Outcome write_one(const std::string& account_id, const Order& order);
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
