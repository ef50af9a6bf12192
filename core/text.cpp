/*
 * Text helpers for UTF-8 held in std::string. A strict decoder rejects malformed sequences and
 * feeds both validation and upper-casing, and an encoder writes code points back. Quoting routines
 * escape text for debug output and for JSON. Upper-casing consults a wide-character locale table
 * that is built once, on first use. counted builds labels like "2 keys", and first_chars cuts text
 * by character count.
 */
#include "core/text.h"

#include <cstddef>
#include <cstdint>
#include <locale>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

namespace core {

namespace {

void append_hex_escape(std::string& out, unsigned code) { out += fmt::format("\\u{{{:x}}}", code); }

struct CodePoint {
  char32_t value = 0;
  std::size_t length = 0;
};

// The well-formed sequence starting at `i`, or nothing.
std::optional<CodePoint> decode_at(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return CodePoint{c, 1};
  std::size_t length;
  std::uint32_t code;
  // Lead bytes C0 and C1 could only begin overlong two-byte forms, so the two-byte range starts at
  // C2. Bytes from F5 up and stray continuation bytes are not valid leads.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    code = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    code = c & 0x07;
  } else {
    return std::nullopt;
  }
  // A sequence cut short by the end of the text is not decoded.
  if (text.size() - i < length) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const auto cc = static_cast<unsigned char>(text[i + k]);
    if ((cc & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits. For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    code = (code << 6) | (cc & 0x3F);
  }
  // Overlong forms, UTF-16 surrogates and values past U+10FFFF.
  if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || (code >= 0xD800 && code <= 0xDFFF) ||
      code > 0x10FFFF) {
    return std::nullopt;
  }
  return CodePoint{static_cast<char32_t>(code), length};
}

// The locale's case table covers all of Unicode; the classic one (when C.UTF-8
// is missing) only ASCII.
const std::ctype<wchar_t>& wide_ctype() {
  // A function-local static, so the locale is looked up on the first call only and reused
  // afterwards.
  static const std::locale utf8 = [] {
    try {
      return std::locale("C.UTF-8");
    } catch (const std::runtime_error&) {
      return std::locale::classic();
    }
  }();
  return std::use_facet<std::ctype<wchar_t>>(utf8);
}

}  // namespace

// The range of cp picks 1 to 4 bytes; for example, U+00E9 gives C3 A9. Returns the number of bytes
// written to the front of bytes.
std::size_t encode_utf8(char32_t cp, char (&bytes)[4]) {
  std::size_t n = 0;
  if (cp < 0x80) {
    bytes[n++] = static_cast<char>(cp);
  } else if (cp < 0x800) {
    bytes[n++] = static_cast<char>(0xC0 | (cp >> 6));
    bytes[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    bytes[n++] = static_cast<char>(0xE0 | (cp >> 12));
    bytes[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    bytes[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    bytes[n++] = static_cast<char>(0xF0 | (cp >> 18));
    bytes[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    bytes[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    bytes[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return n;
}

void append_utf8(std::string& out, char32_t cp) {
  char bytes[4];
  out.append(bytes, encode_utf8(cp, bytes));
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      append_hex_escape(out, c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      append_hex_escape(out, static_cast<unsigned char>(text[i + 1]));
      // Skips the second byte, which the escape already stands for.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = decode_at(text, i);
    if (!cp) return false;
    i += cp->length;
  }
  return true;
}

// Malformed bytes are copied one at a time, so the characters next to them still decode and map.
// ASCII is mapped directly without the locale. ß becomes SS, a one-to-two mapping that the
// per-character table cannot give.
std::string to_upper_text(std::string_view text) {
  const auto& ctype = wide_ctype();
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = decode_at(text, i);
    if (!cp) {
      out += text[i];
      ++i;
      continue;
    }
    i += cp->length;
    if (cp->value < 0x80) {
      const char c = static_cast<char>(cp->value);
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    } else if (cp->value == U'\u00DF') {
      out += "SS";
    } else {
      const auto upper = static_cast<char32_t>(ctype.toupper(static_cast<wchar_t>(cp->value)));
      // A table that answers with a surrogate or nothing valid keeps the original.
      append_utf8(out, (upper >= 0xD800 && upper <= 0xDFFF) || upper > 0x10FFFF ? cp->value : upper);
    }
  }
  return out;
}

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string debug_optional(const std::optional<std::string>& text) {
  if (!text) return "None";
  return "Some(" + debug_quote(*text) + ")";
}

// Adds "s" unless count is exactly one, so 0 gives "0 keys".
std::string counted(std::size_t count, std::string_view noun) {
  std::string out = std::to_string(count);
  out += ' ';
  out += noun;
  if (count != 1) out += 's';
  return out;
}

// Each step takes one byte and then skips the continuation bytes after it, so the cut does not
// land inside a multi-byte character. For example, "é" with count 1 keeps both of its bytes. A
// count past the end returns the whole text.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t cut = 0;
  for (std::size_t chars = 0; cut < text.size() && chars < count; ++chars) {
    ++cut;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  }
  return text.substr(0, cut);
}

}  // namespace core
