// A fixed sequence of order log rows, shared by the child program that logs
// them (order-log-child) and the tests that read them back from its file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records.h"

namespace fakes {

// Consecutive rows go to the logger in batches of this many; a batch shares
// one account.
inline constexpr std::int64_t kOrderLogRowsPerBatch = 8;

struct OrderLogRow {
  std::string account_id;
  core::Order order;
};

// Row `index` (from 0): the same value on every call. Order id and version are
// always set and no two rows share both, so each row is its own table row.
OrderLogRow order_log_row(std::int64_t index);

// The index of the row that carries this order's id and version; none for an
// order that is not from the sequence.
std::optional<std::int64_t> order_log_row_index(const core::Order& order);

}  // namespace fakes
