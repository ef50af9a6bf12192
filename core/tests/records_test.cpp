/*
 * Checks that epoch milliseconds format as UTC text, that Order::clone makes a deep copy, and
 * which words short-locate statuses print as.
 */
#include "core/records.h"

#include <gtest/gtest.h>

#include <limits>

namespace core {
namespace {

TEST(FormatEpochMs, Table) {
  // Positive fractions of a second are dropped, so 1500 gives one second past the epoch. Negative
  // values format only on whole seconds: -1000 gives the second before the epoch, while -1 and
  // -1500 give empty text. Anything past the last millisecond of year 9999 gives empty text, and
  // so do both int64 limits.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {86'400'500, "1970-01-02T00:00:00Z"},
      {1'500, "1970-01-01T00:00:01Z"},
      {-1'000, "1969-12-31T23:59:59Z"},
      {-1, ""},
      {-1'500, ""},
      {1'709'647'629'042, "2024-03-05T14:07:09Z"},
      {std::numeric_limits<std::int64_t>::max(), ""},
      {std::numeric_limits<std::int64_t>::min(), ""},
      {253'402'300'799'999, "9999-12-31T23:59:59Z"},
      {253'402'300'800'000, ""},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(format_epoch_ms(ms), text) << ms;
}

TEST(Records, CloneIsDeep) {
  Order order{.orderId = "1", .legs = std::vector<OrderLeg>{{.instrument = "AAPL", .price = 1.5}},
              .instruments = JsonValue(R"({"a":1})")};
  Order copy = order.clone();
  EXPECT_EQ(copy, order);
  // Changing the copy's leg must leave the original's price at 1.5, which shows the legs vector is
  // not shared.
  copy.legs->front().price = 2.0;
  EXPECT_EQ(order.legs->front().price, 1.5);
}

TEST(Records, ShortLocateStatusWords) {
  EXPECT_EQ(to_text(ShortLocateStatus::Pending), "Pending");
  EXPECT_EQ(to_text(ShortLocateStatus::Failed), "Failed");
  EXPECT_EQ(to_text(ShortLocateStatus::Declined), "Declined");
}

}  // namespace
}  // namespace core
