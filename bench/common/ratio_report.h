// Same-run ratios against an anchor: every benchmark runs as interleaved
// repetitions (random order), and the closing table gives, for each pair
// (ours, anchor), the anchor's median wall time per iteration divided by
// ours: above 1, ours is faster. Header-only, for the bench programs.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ntbench {

// Collects the CPU time per iteration of every repetition of every run.
class MedianRecorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        times_[base_name(r.run_name.str())].push_back(real_time_ ? r.GetAdjustedRealTime() : r.GetAdjustedCPUTime());
        if (!aggregates_only_) shown.push_back(r);
      } else if (r.run_type == Run::RT_Aggregate) {
        // With aggregates only (on the command line), the median aggregate
        // is all there is to go by.
        if (r.aggregate_name == "median")
          medians_[base_name(r.run_name.str())] = real_time_ ? r.GetAdjustedRealTime() : r.GetAdjustedCPUTime();
        shown.push_back(r);
      }
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }
  // Show only the aggregates of repeated runs (the repetitions are still
  // recorded for the medians).
  void show_aggregates_only(bool on) { aggregates_only_ = on; }
  // Wall-clock time (the default) or the timing thread's CPU time.
  void use_real_time(bool on) { real_time_ = on; }
  // Median time of a run (wall or CPU, as chosen) by its name, or 0 when it did not run.
  double median(const std::string& name) const {
    auto it = times_.find(name);
    if (it == times_.end() || it->second.empty()) {
      auto m = medians_.find(name);
      return m == medians_.end() ? 0 : m->second;
    }
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
  }
  const std::map<std::string, std::vector<double>>& all() const { return times_; }

 private:
  // The name without the "/repeats:N" a per-benchmark repetition count
  // adds (aggregates carry no "_median" in their run name).
  static std::string base_name(std::string n) {
    auto p = n.find("/repeats:");
    if (p != std::string::npos) {
      auto q = n.find('/', p + 1);
      n.erase(p, q == std::string::npos ? std::string::npos : q - p);
    }
    return n;
  }
  std::map<std::string, std::vector<double>> times_;
  std::map<std::string, double> medians_;
  bool aggregates_only_ = false;
  bool real_time_ = true;
};

// Runs the benchmarks given on the command line with interleaved
// repetitions (7, random order) unless the command line sets them, recording
// every repetition in rec. Returns 1 for unrecognised arguments.
inline int run_interleaved(int argc, char** argv, MedianRecorder& rec) {
  std::vector<std::string> store(argv, argv + argc);
  auto given = [&](const char* flag) {
    return std::any_of(store.begin(), store.end(), [&](const std::string& a) { return a.rfind(flag, 0) == 0; });
  };
  if (!given("--benchmark_repetitions")) store.emplace_back("--benchmark_repetitions=7");
  if (!given("--benchmark_enable_random_interleaving")) store.emplace_back("--benchmark_enable_random_interleaving=true");
  // Repetitions are shown as their aggregates (by the recorder, which still
  // sees every repetition) unless the command line chooses.
  const bool own_display = !given("--benchmark_report_aggregates_only") && !given("--benchmark_display_aggregates_only");
  std::vector<char*> args;
  for (auto& s : store) args.push_back(s.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  rec.show_aggregates_only(own_display);
  benchmark::RunSpecifiedBenchmarks(&rec);
  return 0;
}

// run_interleaved, then the ratio of each pair whose two runs both ran.
inline int run_with_ratios(int argc, char** argv,
                           const std::vector<std::pair<std::string, std::string>>& pairs,
                           const char* title = "Ratios (anchor wall time / ours: above 1 is faster than the anchor)",
                           bool real_time = true) {
  MedianRecorder rec;
  rec.use_real_time(real_time);
  if (run_interleaved(argc, argv, rec) != 0) return 1;
  std::printf("\n%s, medians of interleaved repetitions\n", title);
  for (const auto& [ours, anchor] : pairs) {
    double o = rec.median(ours), a = rec.median(anchor);
    if (o <= 0 || a <= 0) continue;
    std::printf("  %-44s vs %-44s %6.2f\n", ours.c_str(), anchor.c_str(), a / o);
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace ntbench
