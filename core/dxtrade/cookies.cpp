/*
 * Turns the session's cookie jar into a Cookie header, takes Set-Cookie answers back into it, and
 * counts or lists those cookies for logging. merge_set_cookies and count_set_cookies each have a
 * raw-header form and an answer form that goes through the raw one only when the answer came from
 * the request's own origin. cookie_name_list rebuilds its names from cookie_header's text.
 */
#include "core/dxtrade/cookies.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"

namespace core::dxtrade {
namespace {

std::string_view trim_space(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// The map is sorted by name, so the header lists cookies in name order, e.g. {b=2, a=1} gives
// "a=1; b=2".
std::string cookie_header(const CookieMap& jar) {
  std::string out;
  for (const auto& [name, value] : jar) {
    if (!out.empty()) out += "; ";
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

void merge_set_cookies(CookieMap& jar, const HeaderList& headers) {
  for (const auto& h : headers) {
    if (!header_name_equals(h.name, "set-cookie")) continue;
    std::string_view pair = h.value;
    // Everything from the first ';' on (Path, Expires and other attributes) is dropped, leaving
    // only "name=value".
    if (auto semi = pair.find(';'); semi != std::string_view::npos) pair = pair.substr(0, semi);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    // A later header with the same name overwrites the earlier value, so the last one in the list
    // wins.
    jar.insert_or_assign(std::string(trim_space(pair.substr(0, eq))), std::string(trim_space(pair.substr(eq + 1))));
  }
}

void merge_set_cookies(CookieMap& jar, const HttpResponse& answer) {
  if (answer.from_request_origin) merge_set_cookies(jar, answer.headers);
}

std::size_t count_set_cookies(const HttpResponse& answer) {
  return answer.from_request_origin ? count_set_cookies(answer.headers) : 0;
}

std::size_t count_set_cookies(const HeaderList& headers) {
  std::size_t n = 0;
  for (const auto& h : headers) {
    if (header_name_equals(h.name, "set-cookie")) ++n;
  }
  return n;
}

std::string cookie_name_list(const CookieMap& jar) {
  const std::string header = cookie_header(jar);
  std::string out = "[";
  std::string_view rest = header;
  bool first = true;
  while (true) {
    // The header is cut at each "; " and each piece at its first '=', so "a=1; b=2" yields the
    // names a and b; an empty header still yields one empty piece.
    auto sep = rest.find("; ");
    std::string_view piece = rest.substr(0, sep);
    if (!first) out += ", ";
    first = false;
    out += debug_quote(piece.substr(0, piece.find('=')));
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 2);
  }
  out += "]";
  return out;
}

void log_cookie_keys(const CookieMap& jar) {
  log_message(fmt::format("[sls] Cookie keys: {} (len={})", cookie_name_list(jar), cookie_header(jar).size()));
}

}  // namespace core::dxtrade
