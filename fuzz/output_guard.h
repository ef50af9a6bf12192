// Everything a reader writes to file descriptors 1 and 2 while it runs, so a target can
// check that a reader stays silent. Not thread-safe: one guarded call at a time.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace fuzz {

// Runs `body` with descriptors 1 and 2 sent to one scratch file and returns the bytes
// written there (stdio buffers flushed first). An exception from `body` other than Breach
// becomes a Breach naming `current` (the reader that was running, set by `body`) and
// `where`, thrown after the descriptors are put back.
std::string guarded_output(const char* const& current, std::string_view where, const std::function<void()>& body);

}  // namespace fuzz
