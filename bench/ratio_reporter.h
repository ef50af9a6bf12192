// A console reporter that, after the table, prints each benchmark's time over
// that of its bare equivalent (the same name with "Bare" appended): how much
// the library's own layers cost over the plainest code doing the same work.
// With repetitions the median is compared; with
// --benchmark_report_aggregates_only the reporter sees only the aggregates, so
// the median aggregate is taken when there is one.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      auto& times = cpu_ns_[r.run_name.function_name];
      const double ns = r.GetAdjustedCPUTime() * to_ns(r.time_unit);
      if (r.run_type == Run::RT_Iteration) times.runs.push_back(ns);
      else if (r.aggregate_name == "median") times.median = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::fputs(ratio_lines().c_str(), stdout);
  }

  // "name: N ns, bare N ns, ratio R" for each benchmark that has a bare one.
  std::string ratio_lines() const {
    std::string out;
    for (const auto& [name, times] : cpu_ns_) {
      auto bare = cpu_ns_.find(name + "Bare");
      if (bare == cpu_ns_.end()) continue;
      const auto ns = times.value();
      const auto bare_ns = bare->second.value();
      if (!ns || !bare_ns || *bare_ns <= 0) continue;
      char line[256];
      std::snprintf(line, sizeof line, "%s: %.0f ns, bare %.0f ns, ratio %.2f\n", name.c_str(), *ns, *bare_ns,
                    *ns / *bare_ns);
      out += line;
    }
    return out;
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
  struct Times {
    std::vector<double> runs;
    std::optional<double> median;  // the median aggregate, when reported
    std::optional<double> value() const {
      if (median) return median;
      if (runs.empty()) return std::nullopt;
      std::vector<double> sorted = runs;
      std::sort(sorted.begin(), sorted.end());
      const std::size_t mid = sorted.size() / 2;
      return sorted.size() % 2 == 1 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
    }
  };
  std::map<std::string, Times> cpu_ns_;
};

// The benchmarks' main with `Reporter` printing what it adds after the runs.
template <class Reporter = RatioReporter>
int run_with_ratios(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
