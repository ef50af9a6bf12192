/*
 * Builds row `index` of a fixed, repeatable sequence of orders: a Picks stream seeded from the
 * index makes every choice, so the same index always yields the same row, and no row depends on
 * the rows before it. order_log_row_index reverses the id and version encoding to recover the
 * index. Every field is drawn from one stream in a fixed order, so adding, removing or moving a
 * draw in order_log_row changes every later field of every row.
 */
#include "testing/order_log_child/order_log_rows.h"

#include <array>
#include <charconv>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace fakes {
namespace {

// Three consecutive indices share one order id and differ only in version: index 7 gives ORD-2,
// version 2.
constexpr std::int64_t kVersionsPerOrder = 3;
constexpr std::string_view kOrderIdPrefix = "ORD-";

// splitmix64: a fixed, well-spread choice per row and field.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

class Picks {
 public:
  explicit Picks(std::int64_t index) : state_(mix(static_cast<std::uint64_t>(index))) {}
  std::uint64_t next() { return state_ = mix(state_); }
  // Takes the remainder of one draw, so `n` must be nonzero.
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  bool one_in(std::uint64_t n) { return below(n) == 0; }

  template <std::size_t N>
  std::optional<std::string> text_or_none(const std::array<std::string_view, N>& choices, std::uint64_t none_in) {
    // One draw decides whether the field is absent; a second draw happens only when a value is
    // chosen, so later fields shift with this outcome.
    if (one_in(none_in)) return std::nullopt;
    return std::string(choices[below(N)]);
  }
  std::optional<double> number_or_none(std::uint64_t none_in) {
    if (one_in(none_in)) return std::nullopt;
    return number();
  }
  // Prices and quantities from tiny to huge, fractions and whole numbers alike.
  double number() {
    // The ranges are case 1 from 1e-7 to 1e-4, case 3 negative eighths from -0.125 to -625, and
    // case 2 just above 1e15.
    switch (below(5)) {
      case 0: return static_cast<double>(below(100000)) / 100.0;
      case 1: return static_cast<double>(below(1000) + 1) * 1e-7;
      case 2: return 1e15 + static_cast<double>(below(1000));
      case 3: return -static_cast<double>(below(5000) + 1) / 8.0;
      default: return static_cast<double>(below(1000000));
    }
  }

 private:
  std::uint64_t state_;
};

// The account depends on the batch, not on the row: rows 0–7 take the first entry, rows 24–31 the
// fourth, and rows 32–39 the first again.
constexpr std::array<std::string_view, 4> kAccounts{"ACC-1", "ACC-2", "PAPER-\xc3\xa9t\xc3\xa9", ""};
constexpr std::array<std::string_view, 7> kInstruments{
    "AAPL", "MSFT", "EUR/USD", "BRK B", "\xc3\x86\xc3\x98\xc3\x85.OL", "say \"x\"\\y", "\xe6\x97\xa5\xe7\xb5\x8c" "225"};
constexpr std::array<std::string_view, 4> kTypes{"LIMIT", "MARKET", "STOP", "STOP_LIMIT"};
constexpr std::array<std::string_view, 5> kStatuses{"WORKING", "COMPLETED", "CANCELED", "REJECTED", "PENDING_NEW"};
constexpr std::array<std::string_view, 2> kSides{"BUY", "SELL"};
constexpr std::array<std::string_view, 4> kTifs{"DAY", "GTC", "IOC", "GTD"};
constexpr std::array<std::string_view, 3> kEffects{"OPENING", "CLOSING", "AUTO"};

// Long texts make rows that spill over several database pages.
std::string reason(Picks& p) {
  constexpr std::string_view kPiece = "line\n\t\"quoted\" back\\slash caf\xc3\xa9 \x01 / ";
  std::string text = fmt::format("rejected #{}: ", p.below(1000));
  const bool long_one = p.one_in(4);
  // A long text repeats the piece 60 to 259 times; otherwise it repeats it 0 to 3 times.
  const std::uint64_t pieces = long_one ? 60 + p.below(200) : p.below(4);
  for (std::uint64_t i = 0; i < pieces; ++i) text += kPiece;
  return text;
}

std::string time_text(Picks& p) {
  // One pick per statement: the order of a call's arguments is unspecified.
  const std::uint64_t day = 1 + p.below(28);
  const std::uint64_t hour = p.below(24);
  const std::uint64_t minute = p.below(60);
  const std::uint64_t second = p.below(60);
  const std::uint64_t milli = p.below(1000);
  return fmt::format("2026-12-{:02}T{:02}:{:02}:{:02}.{:03}Z", day, hour, minute, second, milli);
}

}  // namespace

OrderLogRow order_log_row(std::int64_t index) {
  Picks p(index);
  OrderLogRow row;
  row.account_id = std::string(kAccounts[static_cast<std::size_t>(index / kOrderLogRowsPerBatch) % kAccounts.size()]);
  core::Order& o = row.order;
  // `account_id` is always set, but about one row in five leaves the order's own account unset.
  o.account = p.one_in(5) ? std::nullopt : std::optional<std::string>(row.account_id);
  o.orderId = fmt::format("{}{}", kOrderIdPrefix, index / kVersionsPerOrder);
  o.orderCode = p.one_in(3) ? std::nullopt : std::optional<std::string>(fmt::format("OC-{:x}", p.next() >> 40));
  o.version = index % kVersionsPerOrder + 1;
  o.clientOrderId = p.one_in(4) ? std::nullopt : std::optional<std::string>(fmt::format("cli-{}", p.below(1u << 20)));
  o.actionCode = p.one_in(2) ? std::nullopt : std::optional<std::string>(p.one_in(2) ? "NEW" : "REPLACE");
  o.type = p.text_or_none(kTypes, 10);
  o.instrument = p.text_or_none(kInstruments, 10);
  o.status = p.text_or_none(kStatuses, 10);
  // Two draws are needed: the first decides whether to set the field, the second decides its
  // value.
  if (!p.one_in(3)) o.finalStatus = p.one_in(2);
  o.side = p.text_or_none(kSides, 6);
  o.tif = p.text_or_none(kTifs, 6);
  // Zero legs leaves both `legs` and `legCount` unset, not empty.
  if (const std::uint64_t legs = p.below(4); legs > 0) {
    o.legs.emplace();
    for (std::uint64_t i = 0; i < legs; ++i) {
      // Elements of a braced initializer are evaluated in order, so the leg fields draw in the
      // order they are written here.
      o.legs->push_back(core::OrderLeg{.instrument = p.text_or_none(kInstruments, 8),
                                       .positionEffect = p.text_or_none(kEffects, 3),
                                       .price = p.number_or_none(4),
                                       .legRatio = p.number_or_none(2),
                                       .quantity = p.number_or_none(4),
                                       .filledQuantity = p.number_or_none(3),
                                       .remainingQuantity = p.number_or_none(3),
                                       .averagePrice = p.number_or_none(2)});
    }
    o.legCount = static_cast<std::int64_t>(legs);
  }
  if (!p.one_in(5)) o.issueTime = time_text(p);
  if (!p.one_in(5)) o.transactionTime = time_text(p);
  o.orderChainId = p.one_in(4) ? std::nullopt : std::optional<std::string>(fmt::format("chain-{}", p.below(500)));
  o.quantity = p.number_or_none(8);
  o.limitPrice = p.number_or_none(3);
  o.averagePrice = p.number_or_none(2);
  o.filledQuantity = p.number_or_none(3);
  o.remainingQuantity = p.number_or_none(3);
  if (p.one_in(3)) o.rejectReason = reason(p);
  o.timeInForce = p.text_or_none(kTifs, 2);
  // Grows by one per index, so `createdTime` sorts rows in sequence order.
  o.createdTime = 1765809000000 + index;
  return row;
}

std::optional<std::int64_t> order_log_row_index(const core::Order& order) {
  // Orders without an id or version, or whose id lacks the prefix, are not from the sequence.
  if (!order.orderId || !order.version || !order.orderId->starts_with(kOrderIdPrefix)) return std::nullopt;
  const std::string_view digits = std::string_view(*order.orderId).substr(kOrderIdPrefix.size());
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size() || id < 0) return std::nullopt;
  if (*order.version < 1 || *order.version > kVersionsPerOrder) return std::nullopt;
  // Inverts the encoding in order_log_row: ORD-2 with version 2 gives 2 × 3 + 1 = 7.
  return id * kVersionsPerOrder + (*order.version - 1);
}

}  // namespace fakes
