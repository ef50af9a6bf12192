// The ratio lines of the benchmark reporter: which time of a benchmark and of
// its bare equivalent is compared, however the runs were reported.
#include "bench/ratio_reporter.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using BenchRun = benchmark::BenchmarkReporter::Run;

// A single-iteration run. cpu_ns is stored in seconds, and with one iteration in nanoseconds the
// reported time is cpu_ns again: 250 becomes 250e-9 s and reads back as 250 ns. Real time is set
// to the same value.
BenchRun iteration(const std::string& name, double cpu_ns) {
  BenchRun r;
  r.run_name.function_name = name;
  r.iterations = 1;
  r.time_unit = benchmark::kNanosecond;
  r.cpu_accumulated_time = cpu_ns * 1e-9;
  r.real_accumulated_time = r.cpu_accumulated_time;
  return r;
}

// The same time, marked as an aggregate row. statistic names which one it is ("mean", "median",
// "stddev"), and the cases expect only "median" to be used.
BenchRun aggregate(const std::string& name, const std::string& statistic, double cpu_ns) {
  BenchRun r = iteration(name, cpu_ns);
  r.run_type = BenchRun::RT_Aggregate;
  r.aggregate_name = statistic;
  return r;
}

// Each inner vector is one ReportRuns call, made in order, so a case can put a benchmark and its
// Bare twin in separate calls or in the same one. Both streams go to a local buffer, and only
// ratio_lines() is compared.
std::string lines_for(const std::vector<std::vector<BenchRun>>& batches) {
  bench::RatioReporter reporter;
  std::ostringstream sink;
  reporter.SetOutputStream(&sink);
  reporter.SetErrorStream(&sink);
  for (const auto& runs : batches) reporter.ReportRuns(runs);
  return reporter.ratio_lines();
}

// Worked numbers from the cases. The ratio is time over bare time to two places (250/125 = 2.00,
// 50/100 = 0.50). Odd run counts take the middle sorted value (300, 100, 500 gives 300), and even
// counts average the middle two ((100+300)/2 = 200). A median aggregate wins over the runs beside
// it.
TEST(RatioReporter, ComparesTheMedianHoweverTheRunsWereReported) {
  struct Case {
    const char* what;
    std::vector<std::vector<BenchRun>> batches;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"one run each, no repetitions",
       {{iteration("BM_A", 250)}, {iteration("BM_ABare", 125)}},
       "BM_A: 250 ns, bare 125 ns, ratio 2.00\n"},
      {"aggregates only: the median, not the mean",
       {{aggregate("BM_A", "mean", 900), aggregate("BM_A", "median", 300), aggregate("BM_A", "stddev", 50)},
        {aggregate("BM_ABare", "mean", 100), aggregate("BM_ABare", "median", 100)}},
       "BM_A: 300 ns, bare 100 ns, ratio 3.00\n"},
      {"repetitions without aggregates: the median run, not the last one",
       {{iteration("BM_A", 300), iteration("BM_A", 100), iteration("BM_A", 500)},
        {iteration("BM_ABare", 100), iteration("BM_ABare", 90), iteration("BM_ABare", 400)}},
       "BM_A: 300 ns, bare 100 ns, ratio 3.00\n"},
      {"an even number of runs: between the middle two",
       {{iteration("BM_A", 100), iteration("BM_A", 300)}, {iteration("BM_ABare", 100)}},
       "BM_A: 200 ns, bare 100 ns, ratio 2.00\n"},
      {"runs and aggregates: the median aggregate",
       {{iteration("BM_A", 100), iteration("BM_A", 700), iteration("BM_A", 400), aggregate("BM_A", "median", 400)},
        {iteration("BM_ABare", 200), aggregate("BM_ABare", "median", 200)}},
       "BM_A: 400 ns, bare 200 ns, ratio 2.00\n"},
      {"each pair on its own line, none for a benchmark without a bare one",
       {{iteration("BM_A", 300), iteration("BM_ABare", 100)},
        {iteration("BM_B", 50), iteration("BM_BBare", 100)},
        {iteration("BM_C", 70)}},
       "BM_A: 300 ns, bare 100 ns, ratio 3.00\nBM_B: 50 ns, bare 100 ns, ratio 0.50\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(lines_for(c.batches), c.expected) << c.what;
}

// A failed run yields no time, so its pair prints nothing, whether the failure is on the benchmark
// side or on the bare side.
TEST(RatioReporter, AFailedRunGivesNoTime) {
  BenchRun failed = iteration("BM_A", 100);
  failed.error_occurred = true;
  EXPECT_EQ(lines_for({{failed}, {iteration("BM_ABare", 100)}}), "");
  BenchRun failed_bare = iteration("BM_ABare", 100);
  failed_bare.error_occurred = true;
  EXPECT_EQ(lines_for({{iteration("BM_A", 100), failed_bare, aggregate("BM_A", "median", 100)}}), "");
}

}  // namespace
