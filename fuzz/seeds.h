// The driver's seeds: the frames, answers and files the existing tests use.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace fuzz {

// Every regular file of the folder, in name order.
std::vector<std::string> seed_files(const std::filesystem::path& folder);

// TWS reply payloads as target_tws_reply takes them (two version bytes, then the fields).
std::vector<std::string> tws_reply_seeds();

// The same replies as the wire carries them, length prefixes included, one or more
// frames per seed.
std::vector<std::string> tws_frame_seeds();

}  // namespace fuzz
