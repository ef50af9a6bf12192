// Replays one input on one target and tells how it went and how long it took:
//   fuzz_replay TARGET HEX
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "targets.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s stream_frame|rest_answer|tws_reply|tws_frame|config_text HEX\n", argv[0]);
    return 2;
  }
  const std::string_view name = argv[1];
  const std::string_view hex = argv[2];
  std::string input;
  // Two hex digits make one byte, and a trailing odd digit is ignored, so "3100a" gives the two
  // bytes 0x31 0x00.
  for (std::size_t k = 0; k + 1 < hex.size(); k += 2) input.push_back(static_cast<char>(std::stoi(std::string(hex.substr(k, 2)), nullptr, 16)));
  int (*target)(const std::uint8_t*, std::size_t) = nullptr;
  if (name == "stream_frame") target = fuzz::target_stream_frame;
  if (name == "rest_answer") target = fuzz::target_rest_answer;
  if (name == "tws_reply") target = fuzz::target_tws_reply;
  if (name == "tws_frame") target = fuzz::target_tws_frame;
  if (name == "config_text") target = fuzz::target_config_text;
  // An unknown target name exits with 2, like a wrong argument count, but prints no usage line.
  if (target == nullptr) return 2;
  // Both clock time and processor time are taken, so a replay slowed by a busy machine can be told
  // apart from an input that really costs a lot.
  const auto wall = std::chrono::steady_clock::now();
  const std::clock_t cpu = std::clock();
  int status = 0;
  try {
    target(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    std::printf("passed");
  } catch (const fuzz::Breach& breach) {
    std::printf("breach: %s", breach.what());
    status = 1;
  }
  // The sizes and times follow either outcome on the same line.
  std::printf(" (%zu bytes, %lld ms, %.0f ms of processor time)\n", input.size(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - wall).count()),
              1000.0 * static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC);
  return status;
}
