// DXtrade REST answers: the body of an answer through every reader of an answer body, and
// its lines through the Set-Cookie reader.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/dxtrade/connect.h"
#include "core/dxtrade/cookies.h"
#include "core/dxtrade/json_records.h"
#include "core/dxtrade/order_operations.h"
#include "core/dxtrade/short_locate_operations.h"
#include "core/dxtrade/suggest.h"
#include "core/dxtrade/symbol_operations.h"
#include "output_guard.h"
#include "targets.h"

namespace fuzz {
namespace {

// Each line "name: value" of the text as one answer header.
core::dxtrade::HeaderList headers_of(std::string_view text) {
  core::dxtrade::HeaderList headers;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      if (value.starts_with(' ')) value.remove_prefix(1);
      headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return headers;
}

// JSON holds no raw control byte but its white space, inside strings or out: a reader that
// accepts one has read past the end of the document or into a broken string.
bool holds_control_byte(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') return true;
  return false;
}

}  // namespace

int target_rest_answer(const std::uint8_t* data, std::size_t size) {
  using namespace core::dxtrade;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const char* reader = "";
  const bool refuse_all = holds_control_byte(text);
  const auto strict = [&](const auto& result) {
    if (refuse_all && result.has_value()) throw Breach(fmt::format("{} accepted a text holding a control byte", reader));
  };
  const std::string output = guarded_output(reader, "", [&] {
    reader = "read_suggest_response";
    strict(read_suggest_response(text));
    reader = "read_search_answer";
    strict(read_search_answer(text));
    reader = "read_instrument_answer";
    strict(read_instrument_answer(text));
    reader = "read_order";
    strict(read_order(text));
    reader = "read_order_leg";
    strict(read_order_leg(text));
    reader = "read_position";
    strict(read_position(text));
    reader = "read_position_key";
    strict(read_position_key(text));
    reader = "read_instrument";
    strict(read_instrument(text));
    reader = "read_account_metrics";
    strict(read_account_metrics(text));
    reader = "read_text_or_number";
    strict(read_text_or_number(text));
    reader = "parse_json_strict";
    const auto document = parse_json_strict(text);
    strict(document);
    if (document) {
      // The compact text of a document reads back to the same compact text: kinds, number
      // forms and escapes survive (it is what the order log and the screen keep).
      reader = "json_compact_text";
      const std::string compact = json_compact_text(*document);
      const auto again = parse_json_strict(compact);
      if (!again) throw Breach(fmt::format("the compact text {:?} does not read back: {}", compact, again.error().message));
      if (const std::string twice = json_compact_text(*again); twice != compact)
        throw Breach(fmt::format("the compact text {:?} reads back as {:?}", compact, twice));
    }
    reader = "rejection_from_error_body";
    (void)rejection_from_error_body(text);
    reader = "pre_check_line";
    (void)pre_check_line(text);
    reader = "csrf_token_from_page";
    (void)csrf_token_from_page(text);
    reader = "merge_set_cookies";
    CookieMap jar;
    const HeaderList headers = headers_of(text);
    merge_set_cookies(jar, headers);
    (void)count_set_cookies(headers);
    (void)cookie_header(jar);
  });
  if (!output.empty()) throw Breach(fmt::format("the answer readers wrote {:?}", output));
  return 0;
}

}  // namespace fuzz
