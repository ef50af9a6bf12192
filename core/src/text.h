// Small text rules shared across the core: UTF-8 validity and JSON strings.
#pragma once

#include <string>
#include <string_view>

namespace core {

// Well-formed UTF-8: no overlong forms, no UTF-16 surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Appends `text` as a JSON string: quotes, `"` and `\` escaped, control
// characters as their short escapes or \u00XX; other bytes unchanged.
void append_json_string(std::string& out, std::string_view text);

}  // namespace core
