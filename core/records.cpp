/*
 * Turns a ShortLocateStatus into its text, and epoch milliseconds into a UTC ISO-8601 text via the
 * date library.
 */
#include "core/records.h"

#include <date/date.h>

#include <chrono>
#include <cstdio>

namespace core {

std::string_view to_text(ShortLocateStatus status) {
  switch (status) {
    case ShortLocateStatus::Pending: return "Pending";
    case ShortLocateStatus::Quoted: return "Quoted";
    case ShortLocateStatus::Accepted: return "Accepted";
    case ShortLocateStatus::Declined: return "Declined";
    case ShortLocateStatus::Expired: return "Expired";
    case ShortLocateStatus::Failed: return "Failed";
  }
  // Reached only for a value outside the six enumerators, which then reads as "Pending".
  return "Pending";
}

std::string format_epoch_ms(std::int64_t ms) {
  const std::int64_t seconds = ms / 1000;
  // Division truncates toward zero, so a negative ms that is not a whole second is refused: -1500
  // gives empty text, while -1000 gives "1969-12-31T23:59:59Z".
  if (ms % 1000 < 0) return {};
  // Years 0000..9999 keep the four-digit layout.
  constexpr std::int64_t min_seconds = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t max_seconds = 253402300799;  // 9999-12-31T23:59:59Z
  // Bounds are the first and last second of years 0000 and 9999, so that %04d always prints
  // exactly four digits.
  if (seconds < min_seconds || seconds > max_seconds) return {};
  using namespace std::chrono;
  const sys_seconds tp{std::chrono::seconds{seconds}};
  // floor, not truncation, so a negative time lands on the day before the epoch with a
  // non-negative time of day.
  const auto day = floor<days>(tp);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<std::chrono::seconds> hms{tp - day};
  char buf[80];  // room for the widest value each field type can hold
  // Example: 1500 ms gives seconds 1 and the text "1970-01-01T00:00:01Z"; the 500 ms are dropped.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long long>(hms.hours().count()), static_cast<long long>(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()));
  return buf;
}

}  // namespace core
