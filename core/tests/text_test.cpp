#include "core/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

namespace core {
namespace {

TEST(ToUpperText, CodePointByCodePoint) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"brk.b", "BRK.B"},
      {"PendingCancel", "PENDINGCANCEL"},
      {"straße", "STRASSE"},
      {"é", "É"},             // two bytes to two bytes
      {"ω", "Ω"},             // Greek
      {"ǆ", "Ǆ"},              // simple mapping only: never the title-case form
      {"ﬀ", "ﬀ"},              // ligature without a one-to-one upper case stays
      {"a\xff" "b", "A\xff" "B"},  // a stray byte is kept, neighbours still mapped
      {"\xe2\x82", "\xe2\x82"},   // cut sequence kept as it is
      {"x😀y", "X😀Y"},          // four bytes pass through
      {"123 -_", "123 -_"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(to_upper_text(in), want) << in;
}

TEST(EncodeUtf8, EachLengthAtItsBounds) {
  const std::pair<char32_t, std::string> cases[] = {
      {0x00, std::string(1, '\0')},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [cp, want] : cases) {
    char bytes[4];
    EXPECT_EQ(std::string(bytes, encode_utf8(cp, bytes)), want) << std::hex << static_cast<std::uint32_t>(cp);
    std::string out = "x";
    append_utf8(out, cp);
    EXPECT_EQ(out, "x" + want) << std::hex << static_cast<std::uint32_t>(cp);
  }
}

TEST(Counted, OneIsSingularEveryOtherCountPlural) {
  EXPECT_EQ(counted(0, "key"), "0 keys");
  EXPECT_EQ(counted(1, "kept order version"), "1 kept order version");
  EXPECT_EQ(counted(2, "kept order version"), "2 kept order versions");
  EXPECT_EQ(counted(100000, "order version"), "100000 order versions");
}

}  // namespace
}  // namespace core
