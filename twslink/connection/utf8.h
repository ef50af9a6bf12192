#pragma once

#include <string>
#include <string_view>

namespace twslink {

// The bytes as UTF-8 text; every invalid sequence (maximal invalid subpart) becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace twslink
