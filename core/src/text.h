// Small text rules shared across the core and the front end: UTF-8 validity,
// JSON strings and upper-casing.
#pragma once

#include <string>
#include <string_view>

namespace core {

// Well-formed UTF-8: no overlong forms, no UTF-16 surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Appends `text` as a JSON string: quotes, `"` and `\` escaped, control
// characters as their short escapes or \u00XX; other bytes unchanged.
void append_json_string(std::string& out, std::string_view text);

// Upper-cased code point by code point with the simple (one-to-one) case
// mappings, plus ß -> SS. Bytes that are not well-formed UTF-8 are kept as
// they are.
std::string to_upper_text(std::string_view text);

}  // namespace core
