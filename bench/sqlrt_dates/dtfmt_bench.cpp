// Datetime text under formats per call, each beside its glibc anchor in the
// same run: dtcvfmtasc against strptime and dttofmtasc against strftime,
// the same text and format (a caller's format, and DBTIME's when the
// caller gives none), in the C locale.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>

#include "ratio_report.h"
#include "sqlrt/datetime.h"

namespace {

constexpr char kText[] = "1998-12-25 13:45:07";
constexpr char kFormat[] = "%Y-%m-%d %H:%M:%S";
constexpr int kYearToSecond = TU_DTENCODE(TU_YEAR, TU_SECOND);

dtime_t value() {
  dtime_t d{static_cast<int16_t>(kYearToSecond), {}};
  if (dtcvfmtasc(kText, kFormat, &d) != 0) std::abort();
  return d;
}

// With the caller's format, or with none (DBTIME's).
void BM_dtcvfmtasc(benchmark::State& s, const char* fmt) {
  dtime_t d{static_cast<int16_t>(kYearToSecond), {}};
  for (auto _ : s) {
    benchmark::DoNotOptimize(dtcvfmtasc(kText, fmt, &d));
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK_CAPTURE(BM_dtcvfmtasc, caller, kFormat)->Name("BM_dtcvfmtasc");
BENCHMARK_CAPTURE(BM_dtcvfmtasc, dbtime, nullptr)->Name("BM_dtcvfmtasc_dbtime");

void BM_strptime(benchmark::State& s) {
  struct tm t{};
  for (auto _ : s) {
    benchmark::DoNotOptimize(strptime(kText, kFormat, &t));
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_strptime);

void BM_dttofmtasc(benchmark::State& s, const char* fmt) {
  dtime_t d = value();
  char text[64];
  for (auto _ : s) {
    benchmark::DoNotOptimize(dttofmtasc(&d, text, sizeof text - 1, fmt));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK_CAPTURE(BM_dttofmtasc, caller, kFormat)->Name("BM_dttofmtasc");
BENCHMARK_CAPTURE(BM_dttofmtasc, dbtime, nullptr)->Name("BM_dttofmtasc_dbtime");

void BM_strftime(benchmark::State& s) {
  struct tm t{};
  strptime(kText, kFormat, &t);
  char text[64];
  for (auto _ : s) {
    benchmark::DoNotOptimize(strftime(text, sizeof text, kFormat, &t));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_strftime);

}  // namespace

int main(int argc, char** argv) {
  setenv("CLIENT_LOCALE", "C", 1);
  setenv("DBTIME", kFormat, 1);
  value();  // loads the client locale
  return ntbench::run_with_ratios(argc, argv,
                                  {{"BM_dtcvfmtasc", "BM_strptime"},
                                   {"BM_dtcvfmtasc_dbtime", "BM_strptime"},
                                   {"BM_dttofmtasc", "BM_strftime"},
                                   {"BM_dttofmtasc_dbtime", "BM_strftime"}},
                                  "Ratios (anchor wall time / ours: above 1 is faster than the anchor)",
                                  true);
}
