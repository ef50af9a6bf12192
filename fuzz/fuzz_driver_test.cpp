// The mutation driver: every target first on the kept inputs and its seeds, then on a fixed
// number of mutants from a fixed random seed. A failing input is printed in hex with its
// target and iteration; a crash or sanitizer report prints the same before the process ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/common_interface_defs.h>)
#include <sanitizer/common_interface_defs.h>
#define QUINVANE_FUZZ_DEATH_CALLBACK 1
#endif

#include "kept_inputs.h"
#include "mutator.h"
#include "seeds.h"
#include "targets.h"

namespace fuzz {
namespace {

using Entry = int (*)(const std::uint8_t*, std::size_t);

struct FuzzTarget {
  std::string_view name;
  Entry run;
  InputKind kind;
  std::size_t iterations;
  std::size_t max_size;  // mutants are cut to this length
};

// Counts sized for the sanitizer build on two cores: the whole driver well under two minutes.
const FuzzTarget kTargets[] = {
    {"stream_frame", target_stream_frame, InputKind::StreamFrame, 12000, 32 * 1024},
    {"rest_answer", target_rest_answer, InputKind::RestAnswer, 5000, 16 * 1024},
    // Mutants stay short so the count fits the budget; a frame past the field cap has tests of its own.
    {"tws_reply", target_tws_reply, InputKind::TwsReply, 12000, 8 * 1024},
    {"tws_frame", target_tws_frame, InputKind::TwsFrame, 3000, 8 * 1024},
    {"config_text", target_config_text, InputKind::ConfigText, 3000, 32 * 1024},
};

const FuzzTarget& target_named(std::string_view name) {
  for (const FuzzTarget& t : kTargets)
    if (t.name == name) return t;
  throw std::invalid_argument("no such target");
}

std::vector<std::string> seeds_for(const FuzzTarget& target) {
  const std::filesystem::path folder = QUINVANE_FUZZ_SEEDS;
  switch (target.kind) {
    case InputKind::StreamFrame: return seed_files(folder / "stream");
    case InputKind::RestAnswer: return seed_files(folder / "rest");
    case InputKind::ConfigText: return seed_files(folder / "config");
    case InputKind::TwsReply: return tws_reply_seeds();
    case InputKind::TwsFrame: return tws_frame_seeds();
  }
  return {};
}

// What a crash report names: the input being run when the process died.
struct Running {
  std::string_view target;
  std::string iteration;
  const std::string* input = nullptr;
};
Running running;

void print_running() {
  if (running.input == nullptr) return;
  std::fprintf(stderr, "\nfuzz: target=%.*s iteration=%s input(hex)=%s\n", static_cast<int>(running.target.size()),
               running.target.data(), running.iteration.c_str(),
               to_hex(reinterpret_cast<const std::uint8_t*>(running.input->data()), running.input->size()).c_str());
}

// A single input that costs more than five seconds of CPU time is a hang, not slowness
// (speed is measured in bench/). The cost is this thread's CPU time, not the time on the
// clock: other work on the machine delays an input without making it cost more, so two busy
// cores cannot turn a slow input into a hang. The bound stands far above the costliest sound
// input of either sanitizer build (about 300 ms under AddressSanitizer at -O0, 50 ms under
// ThreadSanitizer at -O1). A slow input is run twice more and fails only when every run
// costs that much.
constexpr auto kHangLimit = std::chrono::seconds(5);
constexpr int kHangRuns = 3;

std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) throw std::runtime_error("no CPU time clock for the thread");
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The costliest input of the target being run (its cheapest run), for the summary line.
std::chrono::nanoseconds slowest{};

// The reason an input fails, or nothing.
std::optional<std::string> run_one(const FuzzTarget& target, const std::string& input, std::string iteration) {
  running = {target.name, std::move(iteration), &input};
  std::optional<std::string> failure;
  auto cheapest = std::chrono::nanoseconds::max();
  for (int run = 0; run < kHangRuns && !failure && cheapest > kHangLimit; ++run) {
    const auto start = thread_cpu_time();
    try {
      target.run(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    } catch (const Breach& breach) {
      failure = breach.what();
    } catch (const std::exception& e) {
      failure = std::string("the target threw: ") + e.what();
    }
    cheapest = std::min(cheapest, thread_cpu_time() - start);
  }
  if (!failure) slowest = std::max(slowest, cheapest);
  if (!failure && cheapest > kHangLimit)
    failure = "took " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(cheapest).count()) +
              " ms of CPU time in each of " + std::to_string(kHangRuns) + " runs";
  running.input = nullptr;
  return failure;
}

std::string describe(const FuzzTarget& target, std::string_view iteration, const std::string& input,
                     const std::string& failure) {
  return "target=" + std::string(target.name) + " iteration=" + std::string(iteration) + " input(hex)=" +
         to_hex(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()) + "\n  " + failure;
}

std::size_t scaled(std::size_t iterations) {
  // For longer hunts by hand; the test command leaves it unset.
  if (const char* factor = std::getenv("QUINVANE_FUZZ_FACTOR")) return iterations * std::strtoul(factor, nullptr, 10);
  return iterations;
}

std::uint32_t random_seed(std::string_view target) {
  std::uint32_t seed = 0x5eed2024u;
  if (const char* chosen = std::getenv("QUINVANE_FUZZ_SEED")) seed = static_cast<std::uint32_t>(std::strtoul(chosen, nullptr, 10));
  for (char c : target) seed = seed * 31 + static_cast<unsigned char>(c);
  return seed;
}

std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t k = 0; k + 1 < hex.size(); k += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(k, 2)), nullptr, 16)));
  return out;
}

class Fuzz : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
#ifdef QUINVANE_FUZZ_DEATH_CALLBACK
    __sanitizer_set_death_callback(print_running);
#endif
    std::set_terminate([] {
      print_running();
      std::abort();
    });
  }

  // Seeds unchanged, then the mutants; stops at the fifth failing input.
  void mutate(std::string_view name) {
    const FuzzTarget& target = target_named(name);
    const std::vector<std::string> seeds = seeds_for(target);
    slowest = {};
    ASSERT_FALSE(seeds.empty()) << name;
    int failures = 0;
    const auto check = [&](const std::string& input, const std::string& iteration) {
      if (auto failure = run_one(target, input, iteration)) {
        ADD_FAILURE() << describe(target, iteration, input, *failure);
        ++failures;
      }
    };
    for (std::size_t k = 0; k < seeds.size() && failures < 5; ++k) check(seeds[k], "seed " + std::to_string(k));
    Mutator mutator(random_seed(name), target.kind, seeds, target.max_size);
    const std::size_t count = scaled(target.iterations);
    for (std::size_t k = 0; k < count && failures < 5; ++k) check(mutator.next(), std::to_string(k));
    std::printf("%.*s: %zu seeds, %zu mutants, slowest input %lld ms of CPU time\n", static_cast<int>(name.size()), name.data(),
                seeds.size(), count,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
  }
};

TEST_F(Fuzz, KeptInputsPass) {
  for (const KeptInput& kept : kept_inputs()) {
    const FuzzTarget& target = target_named(kept.target);
    const std::string input = from_hex(kept.hex);
    const auto failure = run_one(target, input, "kept");
    EXPECT_FALSE(failure.has_value()) << kept.what << "\n" << describe(target, "kept", input, failure.value_or(""));
  }
}

TEST_F(Fuzz, StreamFrames) { mutate("stream_frame"); }
TEST_F(Fuzz, RestAnswers) { mutate("rest_answer"); }
TEST_F(Fuzz, TwsReplies) { mutate("tws_reply"); }
TEST_F(Fuzz, TwsFrames) { mutate("tws_frame"); }
TEST_F(Fuzz, ConfigTexts) { mutate("config_text"); }

}  // namespace
}  // namespace fuzz
