// Dates and eight-byte integers per call, each beside its anchor:
// std::chrono calendar conversions, strptime/strftime, and __int128.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

#include "sqlrt/date.h"
#include "sqlrt/int8.h"

namespace {

using namespace std::chrono;
// Times date and eight-byte integer calls one by one beside a standard equivalent. Random inputs
// come from fixed seeds and are prepared before the timed loops, so both sides of a pair work on
// the same values. kDayZero ties the two date forms together: a day number added to it gives the
// chrono date, so 1 is 1 January 1900. The integer operands are kept in two parallel forms, sign
// with magnitude words and __int128.
constexpr sys_days kDayZero = sys_days{year{1899} / December / 31};

std::vector<int32_t> days_sample() {
  std::mt19937 rng(1);
  std::vector<int32_t> v(4096);
  // The highest day number, 2958463, is 30 December 9999, so the year keeps to four digits.
  for (auto& d : v) d = static_cast<int32_t>(rng() % 2958464);
  return v;
}

void BM_rjulmdy(benchmark::State& s) {
  const auto v = days_sample();
  size_t i = 0;
  int16_t mdy[3];
  for (auto _ : s) {
    // 4096 is a power of two, so the mask wraps the index without a division or a branch; the
    // sample size and the mask must change together.
    rjulmdy(v[i++ & 4095], mdy);
    benchmark::DoNotOptimize(mdy);
  }
}
BENCHMARK(BM_rjulmdy);

void BM_chrono_year_month_day(benchmark::State& s) {
  const auto v = days_sample();
  size_t i = 0;
  for (auto _ : s) {
    const year_month_day ymd{kDayZero + days{v[i++ & 4095]}};
    benchmark::DoNotOptimize(ymd);
  }
}
BENCHMARK(BM_chrono_year_month_day);

void BM_rmdyjul(benchmark::State& s) {
  const auto v = days_sample();
  std::vector<std::array<int16_t, 3>> t(4096);
  // Done ahead of the loop, so only the way back to a day number is timed.
  for (size_t k = 0; k < 4096; ++k) rjulmdy(v[k], t[k].data());
  size_t i = 0;
  int32_t d;
  for (auto _ : s) {
    rmdyjul(t[i++ & 4095].data(), &d);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_rmdyjul);

void BM_chrono_sys_days(benchmark::State& s) {
  const auto v = days_sample();
  std::vector<year_month_day> t(4096);
  for (size_t k = 0; k < 4096; ++k) t[k] = year_month_day{kDayZero + days{v[k]}};
  size_t i = 0;
  for (auto _ : s) {
    const auto d = (sys_days{t[i++ & 4095]} - kDayZero).count();
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_chrono_sys_days);

void BM_rstrdate(benchmark::State& s) {
  setenv("DBDATE", "MDY4/", 1);
  int32_t d;
  rstrdate("12/25/1998", &d);  // loads the locale
  for (auto _ : s) {
    rstrdate("12/25/1998", &d);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_rstrdate);

void BM_strptime(benchmark::State& s) {
  struct tm t{};
  for (auto _ : s) {
    strptime("12/25/1998", "%m/%d/%Y", &t);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_strptime);

void BM_rdatestr(benchmark::State& s) {
  setenv("DBDATE", "MDY4/", 1);
  char text[1024];
  for (auto _ : s) {
    // 36153 days after kDayZero is 25 December 1998, the date the strftime anchor prints.
    rdatestr(36153, text);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_rdatestr);

void BM_strftime(benchmark::State& s) {
  struct tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so 98 and 11 mean December 1998.
  t.tm_year = 98;
  t.tm_mon = 11;
  t.tm_mday = 25;
  char text[64];
  for (auto _ : s) {
    strftime(text, sizeof text, "%m/%d/%Y", &t);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_strftime);

struct Operands {
  std::vector<dlx_int8_t> a, b;
  std::vector<__int128> x, y;
  Operands() {
    std::mt19937_64 rng(2);
    for (int k = 0; k < 4096; ++k) {
      // The shifts keep p below 2^31 and q below 2^30 in magnitude, so even a product stays under
      // 2^61 and no operation overflows.
      const int64_t p = static_cast<int64_t>(rng() >> 33) * (rng() & 1 ? -1 : 1);
      // Setting the lowest bit makes q odd and so never zero, which the division needs.
      const int64_t q = static_cast<int64_t>((rng() >> 34) | 1) * (rng() & 1 ? -1 : 1);
      x.push_back(p);
      y.push_back(q);
      // Splits the magnitude into low and high words beside a sign: -5 becomes {5, 0, -1}, and
      // zero takes sign 1.
      a.push_back({static_cast<uint32_t>(std::llabs(p)), static_cast<uint32_t>(std::llabs(p) >> 32),
                   static_cast<int16_t>(p < 0 ? -1 : 1)});
      b.push_back({static_cast<uint32_t>(std::llabs(q)), static_cast<uint32_t>(std::llabs(q) >> 32),
                   static_cast<int16_t>(q < 0 ? -1 : 1)});
    }
  }
};

template <int Op>
void BM_int8(benchmark::State& s) {
  // Built once for each Op, before the loop starts, so its cost isn't timed.
  static const Operands o;
  size_t i = 0;
  dlx_int8_t r;
  for (auto _ : s) {
    const size_t k = i++ & 4095;
    if (Op == 0) dlx_int8add(&o.a[k], &o.b[k], &r);
    if (Op == 1) dlx_int8mul(&o.a[k], &o.b[k], &r);
    if (Op == 2) dlx_int8div(&o.a[k], &o.b[k], &r);
    benchmark::DoNotOptimize(r);
  }
}

template <int Op>
void BM_int128(benchmark::State& s) {
  static const Operands o;
  size_t i = 0;
  __int128 r = 0;
  // The bound is symmetric: -2^63 counts as overflow too, though an int64_t could hold it.
  constexpr __int128 lim = static_cast<__int128>(1) << 63;
  for (auto _ : s) {
    const size_t k = i++ & 4095;
    // The same work: the operation and the overflow test.
    if (Op == 0) r = o.x[k] + o.y[k];
    if (Op == 1) r = o.x[k] * o.y[k];
    if (Op == 2) r = o.x[k] / o.y[k];
    benchmark::DoNotOptimize(r >= lim || r <= -lim);
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(BM_int8<0>)->Name("BM_int8add");
BENCHMARK(BM_int128<0>)->Name("BM_int128add");
BENCHMARK(BM_int8<1>)->Name("BM_int8mul");
BENCHMARK(BM_int128<1>)->Name("BM_int128mul");
BENCHMARK(BM_int8<2>)->Name("BM_int8div");
BENCHMARK(BM_int128<2>)->Name("BM_int128div");

}  // namespace

BENCHMARK_MAIN();
