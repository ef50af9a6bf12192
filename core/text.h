// Small text rules shared across the core and the front end: UTF-8 validity
// and encoding, JSON strings, debug quoting, upper-casing and counts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace core {

// Well-formed UTF-8: no overlong forms, no UTF-16 surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The UTF-8 bytes of one code point (at most U+10FFFF) written into `bytes`; their number.
std::size_t encode_utf8(char32_t cp, char (&bytes)[4]);
// Appends the UTF-8 bytes of one code point.
void append_utf8(std::string& out, char32_t cp);

// Appends `text` as a JSON string: quotes, `"` and `\` escaped, control
// characters as their short escapes or \u00XX; other bytes unchanged.
void append_json_string(std::string& out, std::string_view text);

// `text` in double quotes for a debug line: quotes and backslashes escaped,
// \n \r \t \0 short, other control characters (C0, DEL and the C1 range
// written as UTF-8) as \u{hex}; other bytes unchanged.
std::string debug_quote(std::string_view text);
// "None", or "Some(" + debug_quote(text) + ")".
std::string debug_optional(const std::optional<std::string>& text);

// Upper-cased code point by code point with the simple (one-to-one) case
// mappings, plus ß -> SS. Bytes that are not well-formed UTF-8 are kept as
// they are.
std::string to_upper_text(std::string_view text);

// At most the first `count` characters of UTF-8 text, never half a character:
// how much of a platform's answer an error or a log line carries.
std::string_view first_chars(std::string_view text, std::size_t count);

// The count and its noun, plural unless the count is one: "1 key", "2 keys".
std::string counted(std::size_t count, std::string_view noun);

}  // namespace core
