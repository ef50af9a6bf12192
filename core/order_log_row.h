// The order log's row writer: one order version as one row of orders.db,
// inserted with the fixed statement in its own implicit transaction.
#pragma once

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
// inserts the row. The row's id is sqlite3_last_insert_rowid of the file's
// connection once this returned success.
std::expected<void, RowFailure> write_order_row(OrderLogFile& file, const std::string& account_id, const Order& order);

}  // namespace core::detail
