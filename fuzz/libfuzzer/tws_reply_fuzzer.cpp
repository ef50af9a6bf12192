// libFuzzer entry of target_tws_reply (built only with QUINVANE_LIBFUZZER=ON, see fuzz/CMakeLists.txt).
// A broken contract throws fuzz::Breach, which libFuzzer reports as a crash.
#include <cstddef>
#include <cstdint>

#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::target_tws_reply(data, size);
}
