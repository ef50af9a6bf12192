// The order log's row writer: one order version as one row of orders.db,
// inserted with the fixed statement inside the transaction its caller holds.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "core/order_log_file.h"
#include "core/records.h"

namespace core::detail {

struct RowFailure {
  std::string text;  // the database's, or why the files cannot be written
  // The database turned this row down: writing it again would fail again.
  bool refused = false;
};

// Checks that the files can be written, opens the file when closed, then
// inserts the row; returns the row's id. The caller holds the write turn
// (OrderLogFile::write_turn) and, to write a batch, its transaction.
std::expected<std::int64_t, RowFailure> insert_order_row(OrderLogFile& file, const std::string& account_id,
                                                         const Order& order);

}  // namespace core::detail
