// Zoned and packed host fields of the fixed-length-text binding, written
// from and read into value records, against glibc's snprintf and strtod of
// the same numbers as text (the work a program does without the binding).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../common/ratio_report.h"
#include "../../sqlrt/core/ecotypes_internal.h"
#include "sqlrt/decimal.h"
#include "sqlrt/typeinfo.h"

namespace {

// Times one fixed set of 1000 two-decimal numbers in both directions: value records into and out
// of host fields, and doubles into and out of text. The set is built once, on the first call of
// nums(), which each benchmark makes before its timed loop. Building it also writes the zoned and
// packed fields, so the read benchmarks consume what eco_valtohost produced. main pairs each field
// benchmark with the text benchmark of the same direction.
constexpr int kNumbers = 1000;

struct Numbers {
  std::vector<double> d;
  std::vector<valrec_t> v;
  std::vector<dec_t> dec;
  std::vector<std::vector<unsigned char>> zoned, packed;
  std::vector<std::vector<char>> text;
  Numbers() : d(kNumbers), v(kNumbers), dec(kNumbers) {
    for (int i = 0; i < kNumbers; ++i) {
      // Steps by 79.19 from -50000.00 (i = 0) to 29110.81 (i = 999: 7911081 - 5000000 = 2911081
      // cents). Both signs occur, and seven digits at most fit the nine-digit fields.
      const long cents = (i * 7919L) % 10000000 - 5000000;
      d[i] = static_cast<double>(cents) / 100.0;
      char t[32];
      std::snprintf(t, sizeof t, "%.2f", d[i]);
      // Keeps the terminating NUL, which strtod needs as its stop; deccvasc below gets the length
      // without it.
      text.emplace_back(t, t + std::strlen(t) + 1);
      deccvasc(t, static_cast<int32_t>(std::strlen(t)), &dec[i]);
      rcvarval(&dec[i], host_decimal, &v[i], decprec(&dec[i]), nullptr);
      // The buffer sizes must match the lengths given to ECO_LEN below: 9 bytes zoned, 5 packed.
      zoned.emplace_back(9);
      packed.emplace_back(5);
      int16_t ind = 0;
      eco_valtohost(&v[i], zoned.back().data(), 215, ECO_LEN(9, 2), &ind);
      eco_valtohost(&v[i], packed.back().data(), 207, ECO_LEN(5, 2), &ind);
    }
  }
};
const Numbers& nums() {
  static Numbers n;
  return n;
}

void BM_EcoWriteZoned(benchmark::State& st) {
  // A private copy, made before timing starts, gives mutable records and leaves the shared set as
  // built.
  Numbers n = nums();
  unsigned char f[9];
  for (auto _ : st) {
    for (int i = 0; i < kNumbers; ++i) {
      int16_t ind = 0;
      eco_valtohost(&n.v[i], f, 215, ECO_LEN(9, 2), &ind);
      // Forces the field to be really written on each pass; the result is otherwise unused and the
      // work could be dropped.
      benchmark::DoNotOptimize(f);
    }
  }
  // One iteration converts the whole set, so the rate is in numbers, not in passes.
  st.SetItemsProcessed(st.iterations() * kNumbers);
}

void BM_EcoWritePacked(benchmark::State& st) {
  Numbers n = nums();
  unsigned char f[5];
  for (auto _ : st) {
    for (int i = 0; i < kNumbers; ++i) {
      int16_t ind = 0;
      eco_valtohost(&n.v[i], f, 207, ECO_LEN(5, 2), &ind);
      benchmark::DoNotOptimize(f);
    }
  }
  st.SetItemsProcessed(st.iterations() * kNumbers);
}

void BM_Snprintf(benchmark::State& st) {
  const Numbers& n = nums();
  char t[32];
  for (auto _ : st) {
    for (int i = 0; i < kNumbers; ++i) {
      std::snprintf(t, sizeof t, "%.2f", n.d[i]);
      benchmark::DoNotOptimize(t);
    }
  }
  st.SetItemsProcessed(st.iterations() * kNumbers);
}

void BM_EcoReadZoned(benchmark::State& st) {
  Numbers n = nums();
  valrec_t v;
  for (auto _ : st) {
    for (int i = 0; i < kNumbers; ++i) {
      eco_hosttoval(n.zoned[i].data(), 215, ECO_LEN(9, 2), &v, nullptr);
      benchmark::DoNotOptimize(v);
    }
  }
  st.SetItemsProcessed(st.iterations() * kNumbers);
}

void BM_EcoReadPacked(benchmark::State& st) {
  Numbers n = nums();
  valrec_t v;
  for (auto _ : st) {
    for (int i = 0; i < kNumbers; ++i) {
      eco_hosttoval(n.packed[i].data(), 207, ECO_LEN(5, 2), &v, nullptr);
      benchmark::DoNotOptimize(v);
    }
  }
  st.SetItemsProcessed(st.iterations() * kNumbers);
}

void BM_Strtod(benchmark::State& st) {
  const Numbers& n = nums();
  for (auto _ : st) {
    for (int i = 0; i < kNumbers; ++i) {
      double d = std::strtod(n.text[i].data(), nullptr);
      benchmark::DoNotOptimize(d);
    }
  }
  st.SetItemsProcessed(st.iterations() * kNumbers);
}

BENCHMARK(BM_EcoWriteZoned);
BENCHMARK(BM_EcoWritePacked);
BENCHMARK(BM_Snprintf);
BENCHMARK(BM_EcoReadZoned);
BENCHMARK(BM_EcoReadPacked);
BENCHMARK(BM_Strtod);

}  // namespace

int main(int argc, char** argv) {
  return ntbench::run_with_ratios(argc, argv,
                                  {{"BM_EcoWriteZoned", "BM_Snprintf"},
                                   {"BM_EcoWritePacked", "BM_Snprintf"},
                                   {"BM_EcoReadZoned", "BM_Strtod"},
                                   {"BM_EcoReadPacked", "BM_Strtod"}},
                                  "Binding fields vs snprintf/strtod of the same numbers (numbers/s ratio)");
}
