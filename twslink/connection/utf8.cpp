/*
 * Turns arbitrary bytes into valid UTF-8, copying well-formed sequences and putting one
 * replacement character in place of each ill-formed stretch.
 */
#include "twslink/connection/utf8.h"

namespace twslink {

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char b = at(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t length = 0;
    // The narrowed second-byte ranges refuse overlong forms (E0 needs A0 or more), surrogates (ED
    // allows at most 9F) and code points past U+10FFFF (F4 allows at most 8F).
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) length = 2;
    else if (b == 0xE0) { length = 3; low = 0xA0; }
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) length = 3;
    else if (b == 0xED) { length = 3; high = 0x9F; }
    else if (b == 0xF0) { length = 4; low = 0x90; }
    else if (b >= 0xF1 && b <= 0xF3) length = 4;
    else if (b == 0xF4) { length = 4; high = 0x8F; }
    if (length == 0) {  // never a lead byte
      out += kReplacement;
      ++i;
      continue;
    }
    // Take the longest valid prefix; an invalid one counts as a single replaced sequence.
    std::size_t taken = 1;
    bool complete = true;
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k >= n) { complete = false; break; }
      const unsigned char c = at(i + k);
      const unsigned char lo = k == 1 ? low : 0x80;
      const unsigned char hi = k == 1 ? high : 0xBF;
      if (c < lo || c > hi) { complete = false; break; }
      ++taken;
    }
    if (complete) out.append(bytes.substr(i, length));
    else out += kReplacement;
    // Advancing by taken, not length, re-reads the byte that broke a sequence: bytes E0 80 give
    // one replacement for E0, then 80, never a lead byte, gives a second.
    i += taken;
  }
  return out;
}

}  // namespace twslink
