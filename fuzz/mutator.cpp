#include "mutator.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace fuzz {
namespace {

// Numbers at the edges of what readers convert: int and int64 limits, just past them, huge
// digit runs, non-finite and odd float spellings.
constexpr std::array<std::string_view, 22> kExtremes = {
    "0", "-1", "-0", "2147483647", "2147483648", "-2147483648", "-2147483649", "4294967295", "4294967296",
    "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
    "18446744073709551616", "99999999999999999999999999999999", "1e308", "1e309", "-1e309", "NaN", "nan",
    "Infinity", "4.9e-324",
};

constexpr std::array<char, 16> kBytes = {'\0', '\xff', '"', '\\', '{', '}', '[', ']', '|', '\n', ',', ':', '=', '\x80',
                                         '\xc3', '\''};

constexpr std::string_view kIdCharacters = "0123456789abcdefABCDEF-";

// Nesting depths around the readers' limits (64 for configurations, 127 for JSON) and far past them.
constexpr std::array<std::size_t, 9> kDepths = {2, 63, 64, 65, 126, 127, 128, 129, 3000};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Mutator::Mutator(std::uint32_t seed, InputKind kind, std::vector<std::string> seeds, std::size_t max_size)
    : random_(seed), kind_(kind), seeds_(std::move(seeds)), max_size_(max_size) {}

std::size_t Mutator::below(std::size_t n) {
  if (n == 0) return 0;
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
}

const std::string& Mutator::any_seed() { return seeds_[below(seeds_.size())]; }

std::string Mutator::next() {
  // Mostly a fresh seed; sometimes the last mutant again, so edits pile up.
  std::string s = (!last_.empty() && below(4) == 0) ? last_ : any_seed();
  const std::size_t edits = 1 + below(4);
  for (std::size_t k = 0; k < edits; ++k) {
    switch (below(3)) {
      case 0: generic_edit(s); break;
      case 1: kind_edit(s); break;
      default: extreme_number(s); break;
    }
  }
  if (s.size() > max_size_) s.resize(max_size_);
  last_ = s;
  return s;
}

void Mutator::generic_edit(std::string& s) {
  const std::size_t at = below(s.size() + 1);
  switch (below(8)) {
    case 0:  // flip one bit
      if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1u << below(8));
      break;
    case 1:  // overwrite a byte
      if (!s.empty()) s[below(s.size())] = static_cast<char>(below(256));
      break;
    case 2:  // insert bytes that matter to the readers
      s.insert(at, 1 + below(3), kBytes[below(kBytes.size())]);
      break;
    case 3: {  // insert random bytes
      std::string bytes(1 + below(8), '\0');
      for (char& c : bytes) c = static_cast<char>(below(256));
      s.insert(at, bytes);
      break;
    }
    case 4:  // delete a range
      s.erase(at, 1 + below(16));
      break;
    case 5:  // truncate
      s.resize(below(s.size() + 1));
      break;
    case 6: {  // copy a range elsewhere
      if (s.empty()) break;
      const std::size_t from = below(s.size());
      const std::string piece = s.substr(from, 1 + below(32));
      s.insert(below(s.size() + 1), piece);
      break;
    }
    default:
      splice(s);
      break;
  }
}

void Mutator::splice(std::string& s) {
  // The head of one input and the tail of another seed of the same kind.
  const std::string& other = any_seed();
  s = s.substr(0, below(s.size() + 1)) + other.substr(below(other.size() + 1));
}

void Mutator::extreme_number(std::string& s) {
  // A run of digits (with its sign) is replaced; without one, an extreme is inserted.
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (std::size_t k = 0; k < s.size();) {
    if (!is_digit(s[k])) {
      ++k;
      continue;
    }
    std::size_t start = k > 0 && s[k - 1] == '-' ? k - 1 : k;
    while (k < s.size() && (is_digit(s[k]) || s[k] == '.')) ++k;
    runs.emplace_back(start, k - start);
  }
  const std::string_view extreme = kExtremes[below(kExtremes.size())];
  if (runs.empty()) {
    s.insert(below(s.size() + 1), extreme);
    return;
  }
  const auto [start, length] = runs[below(runs.size())];
  s.replace(start, length, extreme);
}

void Mutator::nest(std::string& s) {
  const std::size_t depth = kDepths[below(kDepths.size())];
  const std::size_t at = below(s.size() + 1);
  std::string open, close;
  if (below(2) == 0) {
    open.assign(depth, '[');
    close.assign(depth, ']');
  } else {
    for (std::size_t k = 0; k < depth; ++k) open += R"({"a":)";
    close = "1" + std::string(depth, '}');
  }
  // Closed or left open.
  s.insert(at, below(2) == 0 ? open + close : open);
}

void Mutator::stream_edit(std::string& s) {
  const std::size_t at = below(s.size() + 1);
  switch (below(4)) {
    case 0:
      s.insert(at, 1 + below(3), '|');
      break;
    case 1: {  // an id-shaped run between bars
      std::string id(36, '-');
      for (char& c : id) c = kIdCharacters[below(kIdCharacters.size())];
      s.insert(at, "|" + id + "|");
      break;
    }
    case 2:  // a length prefix before a message
      s.insert(at, std::string(kExtremes[below(kExtremes.size())]) + "|");
      break;
    default:
      nest(s);
      break;
  }
}

void Mutator::toml_edit(std::string& s) {
  const std::size_t depth = kDepths[below(kDepths.size())];
  std::string dotted = "a";
  for (std::size_t k = 1; k < depth; ++k) dotted += ".a";
  // Edits go at a line start, where TOML takes keys and headers.
  std::size_t at = below(s.size() + 1);
  const auto line = s.rfind('\n', at == 0 ? 0 : at - 1);
  at = (at == 0 || line == std::string::npos) ? 0 : line + 1;
  switch (below(6)) {
    case 0: s.insert(at, dotted + " = 1\n"); break;
    case 1: s.insert(at, "[" + dotted + "]\n"); break;
    case 2: s.insert(at, "[[" + dotted + "]]\n"); break;
    case 3: {
      std::string value;
      for (std::size_t k = 0; k < depth; ++k) value += "{a=";
      value += "1" + std::string(depth, '}');
      s.insert(at, "x = " + value + "\n");
      break;
    }
    case 4: s.insert(at, "x = " + std::string(depth, '[') + std::string(depth, ']') + "\n"); break;
    default: {
      // A login line with the seeds' values, at some place in the file.
      static constexpr std::array<std::string_view, 7> kLines = {
          "password = \"Pw7HiddenWordKv\"\n", "username = 'Uz9LoginNameQx'\n", "password = Pw7HiddenWordKv\n",
          "username = \"\"\"Uz9LoginNameQx\n", "password = 86420975311\n", "username = 7351.9086421\n",
          "password = [86420975311]\n"};
      s.insert(at, kLines[below(kLines.size())]);
      break;
    }
  }
}

void Mutator::tws_field_edit(std::string& s, std::size_t from) {
  // Field boundaries after `from` (the NUL ends of fields).
  std::vector<std::size_t> starts{from};
  for (std::size_t k = from; k < s.size(); ++k)
    if (s[k] == '\0') starts.push_back(k + 1);
  const std::size_t pick = starts[below(starts.size())];
  const auto end = s.find('\0', pick);
  const std::size_t length = (end == std::string::npos ? s.size() : end) - pick;
  switch (below(5)) {
    case 0: s.replace(pick, length, kExtremes[below(kExtremes.size())]); break;
    case 1: s.insert(pick, 1 + below(4), '\0'); break;  // empty fields
    case 2: s.erase(pick, length + 1); break;           // drop a field
    case 3: s.insert(pick, s.substr(pick, length + 1)); break;  // repeat a field
    default: s.replace(pick, length, std::string(below(2) ? 1 + below(64) : 1 + below(4096), 'x')); break;
  }
}

void Mutator::tws_frame_edit(std::string& s) {
  // Frames are length prefixed; change one prefix, or a field of the first frame.
  if (s.size() < 4 || below(2) == 0) {
    tws_field_edit(s, std::min<std::size_t>(4, s.size()));
    return;
  }
  static constexpr std::array<std::uint32_t, 9> kLengths = {0, 1, 2, 3, 0x7fffffffu, 0xffffffffu, 0x80000000u,
                                                            16u * 1024 * 1024, 16u * 1024 * 1024 + 1};
  std::uint32_t length = kLengths[below(kLengths.size())];
  if (below(3) == 0) {
    const std::uint32_t real = (static_cast<std::uint8_t>(s[0]) << 24) | (static_cast<std::uint8_t>(s[1]) << 16) |
                               (static_cast<std::uint8_t>(s[2]) << 8) | static_cast<std::uint8_t>(s[3]);
    length = below(2) ? real + 1 : real - 1;
  }
  for (int k = 0; k < 4; ++k) s[k] = static_cast<char>(length >> (24 - 8 * k));
}

void Mutator::kind_edit(std::string& s) {
  switch (kind_) {
    case InputKind::StreamFrame: stream_edit(s); break;
    case InputKind::RestAnswer: nest(s); break;
    case InputKind::ConfigText: toml_edit(s); break;
    case InputKind::TwsReply:
      if (s.size() >= 2 && below(4) == 0) {
        s[0] = static_cast<char>(below(256));
        s[1] = static_cast<char>(below(256));
      } else {
        tws_field_edit(s, std::min<std::size_t>(2, s.size()));
      }
      break;
    case InputKind::TwsFrame: tws_frame_edit(s); break;
  }
}

}  // namespace fuzz
