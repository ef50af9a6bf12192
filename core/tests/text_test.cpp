#include "core/text.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace core
