// The server's connection time ("20250131 09:30:00 China Standard Time") read into a zone of
// the system's zone database and a date-time with its offset.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "twslink/messages.h"

namespace date {
class time_zone;
}

namespace twslink {

// A zone of the zone database. `zone` points into the process-wide database and stays valid
// for the life of the process.
struct TimeZone {
  std::string name;
  const date::time_zone* zone = nullptr;
  friend bool operator==(const TimeZone& a, const TimeZone& b) { return a.name == b.name; }
};

struct ConnectionTime {
  std::optional<TimeZone> time_zone;
  std::optional<OffsetDateTime> time;
};

// Windows and Chinese names to zone-database names; other names unchanged.
std::string map_zone_name(std::string_view name);
// Exact name first, else the first zone (in name order) whose name contains `name`.
// An empty name, no match or no database gives nothing; never throws.
std::optional<TimeZone> find_time_zone(std::string_view name);
// Never fails: what cannot be read is absent.
ConnectionTime parse_connection_time(std::string_view text);

}  // namespace twslink
