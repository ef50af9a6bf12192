// A console reporter that, after the table, prints each benchmark's time over
// that of its bare equivalent (the same name with "Bare" appended): how much
// the library's own layers cost over the plainest code doing the same work.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      cpu_ns_[r.run_name.function_name] = r.GetAdjustedCPUTime() * to_ns(r.time_unit);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [name, ns] : cpu_ns_) {
      auto bare = cpu_ns_.find(name + "Bare");
      if (bare == cpu_ns_.end() || bare->second <= 0) continue;
      std::printf("%s: %.0f ns, bare %.0f ns, ratio %.2f\n", name.c_str(), ns, bare->second, ns / bare->second);
    }
  }

 private:
  static double to_ns(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kNanosecond: return 1.0;
      case benchmark::kMicrosecond: return 1e3;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kSecond: return 1e9;
    }
    return 1.0;
  }
  std::map<std::string, double> cpu_ns_;
};

inline int run_with_ratios(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
