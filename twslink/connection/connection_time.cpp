/*
 * Reads the server's connection-time text into a zone of the date library's database and, when the
 * date and time also parse, an instant with that zone's offset. parse_connection_time splits the
 * text at single spaces, rejoins the pieces from the third on into the zone name, maps it with
 * map_zone_name and looks it up with find_time_zone. Only once a zone is found does parse_local
 * read the first two pieces. A missing zone leaves both parts absent, while a bad date or time
 * keeps the zone.
 */
#include "twslink/connection/connection_time.h"

#include <algorithm>
#include <vector>

#include <date/date.h>
#include <date/tz.h>

namespace twslink {

namespace {

// Each space splits, so doubled spaces give empty pieces and an empty text gives one empty piece.
std::vector<std::string_view> split_at_spaces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const auto space = text.find(' ', start);
    if (space == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, space - start));
    start = space + 1;
  }
}

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Callers check all_digits first; the pieces read are at most four digits, so the value cannot
// overflow.
int number(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// "YYYYMMDD HH:MM:SS" as a local date-time; nothing for any other text or an impossible date.
std::optional<date::local_seconds> parse_local(std::string_view day_text, std::string_view time_text) {
  if (day_text.size() != 8 || !all_digits(day_text)) return std::nullopt;
  if (time_text.size() != 8 || time_text[2] != ':' || time_text[5] != ':') return std::nullopt;
  const auto hh = time_text.substr(0, 2), mm = time_text.substr(3, 2), ss = time_text.substr(6, 2);
  if (!all_digits(hh) || !all_digits(mm) || !all_digits(ss)) return std::nullopt;
  const date::year_month_day ymd{date::year{number(day_text.substr(0, 4))},
                                 date::month{static_cast<unsigned>(number(day_text.substr(4, 2)))},
                                 date::day{static_cast<unsigned>(number(day_text.substr(6, 2)))}};
  // ymd.ok() rejects dates such as 20250230, and hour 24 or minute 60 fails the range checks.
  if (!ymd.ok() || number(hh) > 23 || number(mm) > 59 || number(ss) > 59) return std::nullopt;
  return date::local_days{ymd} + std::chrono::hours{number(hh)} + std::chrono::minutes{number(mm)} +
         std::chrono::seconds{number(ss)};
}

}  // namespace

std::string map_zone_name(std::string_view name) {
  if (name == "中国标准时间" || name == "北京时间" || name == "China Standard Time") return "Asia/Shanghai";
  if (name == "Greenwich Mean Time" || name == "GMT Standard Time") return "Europe/London";
  if (name.find("\xEF\xBF\xBD") != std::string_view::npos) return "Asia/Shanghai";
  return std::string(name);
}

std::optional<TimeZone> find_time_zone(std::string_view name) {
  // An empty name is contained in every zone name: it names no zone.
  if (name.empty()) return std::nullopt;
  try {
    const auto& db = date::get_tzdb();
    try {
      // locate_zone throws on an unknown name, so the inner catch turns that into the substring
      // search below.
      if (const auto* zone = date::locate_zone(name)) return TimeZone{std::string(zone->name()), zone};
    } catch (const std::exception&) {
      // not an exact name; fall through to the search
    }
    std::vector<const date::time_zone*> zones;
    zones.reserve(db.zones.size());
    for (const auto& zone : db.zones) zones.push_back(&zone);
    // Sorting by name makes the substring match independent of the database's own order: among
    // several matches the alphabetically first wins.
    std::sort(zones.begin(), zones.end(), [](auto* a, auto* b) { return a->name() < b->name(); });
    for (const auto* zone : zones) {
      if (zone->name().find(name) != std::string_view::npos) return TimeZone{std::string(zone->name()), zone};
    }
  } catch (const std::exception&) {
    // no usable zone database: no zone
  }
  return std::nullopt;
}

ConnectionTime parse_connection_time(std::string_view text) {
  ConnectionTime result;
  const auto pieces = split_at_spaces(text);
  if (pieces.size() < 3) return result;
  std::string zone_name(pieces[2]);
  // "20250131 09:30:00 China Standard Time" gives pieces "China", "Standard", "Time" from index 2,
  // rejoined as "China Standard Time" and mapped to "Asia/Shanghai".
  for (std::size_t k = 3; k < pieces.size(); ++k) {
    zone_name += ' ';
    zone_name += pieces[k];
  }
  result.time_zone = find_time_zone(map_zone_name(zone_name));
  if (!result.time_zone) return result;
  const auto local = parse_local(pieces[0], pieces[1]);
  if (!local) return result;
  try {
    const auto* zone = result.time_zone->zone;
    // When a local time occurs twice at a backward clock change, choose::earliest takes the first
    // of the two instants.
    const auto instant = zone->to_sys(*local, date::choose::earliest);
    const auto info = zone->get_info(instant);
    result.time = OffsetDateTime{
        .instant = std::chrono::time_point_cast<std::chrono::milliseconds>(
            std::chrono::sys_seconds(instant.time_since_epoch())),
        .offset = std::chrono::duration_cast<std::chrono::seconds>(info.offset)};
  } catch (const std::exception&) {
    // A conversion that throws keeps the zone found and leaves only the time absent.
    result.time.reset();
  }
  return result;
}

}  // namespace twslink
