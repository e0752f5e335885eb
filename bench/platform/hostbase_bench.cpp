// UTF-8 conversion against iconv, data-area lookup against
// pthread_getspecific, and error records against snprintf.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hostbase/hostbase.h"

namespace {

// Times library routines next to a standard counterpart doing similar work. The four conversion
// benchmarks share this text, which repeats one sentence until it has at least 4096 bytes and
// mixes one-, two- and three-byte UTF-8 sequences. Buffers, iconv descriptors and thread slots are
// set up before the timed loops, and DoNotOptimize keeps the results from being discarded.
std::string sample_text() {
  std::string s;
  while (s.size() < 4096) s += "Sicherung von C:\\Daten\\K\xC3\xB6ln\\\xE2\x82\xAC-Bericht.txt abgeschlossen; ";
  return s;
}

void BM_Utf8ToWide(benchmark::State& st) {
  std::string s = sample_text();
  // A UTF-8 byte yields at most one 16-bit unit, so the byte count plus a terminator is enough.
  std::vector<hb_wchar> w(s.size() + 1);
  for (auto _ : st) benchmark::DoNotOptimize(utf8_mbstowcs(w.data(), s.c_str(), w.size()));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * s.size()));
}

void BM_Anchor_IconvUtf8ToUtf16(benchmark::State& st) {
  std::string s = sample_text();
  std::vector<char> out(s.size() * 2 + 8);
  iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
  for (auto _ : st) {
    // iconv() advances the pointers and lowers the counts, so they are set afresh; otherwise the
    // second iteration would have no input left.
    char* in = s.data();
    size_t inl = s.size();
    char* o = out.data();
    size_t ol = out.size();
    iconv(cd, &in, &inl, &o, &ol);
    benchmark::DoNotOptimize(o);
  }
  iconv_close(cd);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * s.size()));
}

void BM_WideToUtf8(benchmark::State& st) {
  std::string s = sample_text();
  std::vector<hb_wchar> w(s.size() + 1);
  utf8_mbstowcs(w.data(), s.c_str(), w.size());
  std::vector<char> out(s.size() * 3 + 8);
  for (auto _ : st) benchmark::DoNotOptimize(utf8_wcstombs(out.data(), w.data(), out.size()));
  // The rate uses the UTF-8 size in both directions, so the figures compare directly with iconv's.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * s.size()));
}

void BM_Anchor_IconvUtf16ToUtf8(benchmark::State& st) {
  std::string s = sample_text();
  std::vector<hb_wchar> w(s.size() + 1);
  size_t n = utf8_mbstowcs(w.data(), s.c_str(), w.size());
  std::vector<char> out(s.size() * 3 + 8);
  iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
  for (auto _ : st) {
    char* in = reinterpret_cast<char*>(w.data());
    // iconv counts bytes, and n counts two-byte units.
    size_t inl = n * 2;
    char* o = out.data();
    size_t ol = out.size();
    iconv(cd, &in, &inl, &o, &ol);
    benchmark::DoNotOptimize(o);
  }
  iconv_close(cd);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * s.size()));
}

void* bench_ctor(dataarea_dtor*) { return calloc(1, 64); }

void BM_ThreadAreaLookup(benchmark::State& st) {
  // An untimed first call, so that creating the area is not counted as a lookup.
  T_GetDataAreaPtr(bench_ctor);
  for (auto _ : st) benchmark::DoNotOptimize(T_GetDataAreaPtr(bench_ctor));
}

void BM_Anchor_PthreadGetspecific(benchmark::State& st) {
  static pthread_key_t key;
  pthread_key_create(&key, nullptr);
  pthread_setspecific(key, &key);
  for (auto _ : st) benchmark::DoNotOptimize(pthread_getspecific(key));
}

void BM_ErrSetstr(benchmark::State& st) {
  // Same format and arguments as the snprintf anchor, so the difference is the cost of the record
  // around the formatting.
  for (auto _ : st) benchmark::DoNotOptimize(err_setstr(2, 5, "call %d to %s failed", 42, "server"));
}

void BM_Anchor_Snprintf(benchmark::State& st) {
  char b[1024];
  for (auto _ : st) benchmark::DoNotOptimize(std::snprintf(b, sizeof b, "call %d to %s failed", 42, "server"));
}

}  // namespace

BENCHMARK(BM_Utf8ToWide);
BENCHMARK(BM_Anchor_IconvUtf8ToUtf16);
BENCHMARK(BM_WideToUtf8);
BENCHMARK(BM_Anchor_IconvUtf16ToUtf8);
BENCHMARK(BM_ThreadAreaLookup);
BENCHMARK(BM_Anchor_PthreadGetspecific);
BENCHMARK(BM_ErrSetstr);
BENCHMARK(BM_Anchor_Snprintf);
BENCHMARK_MAIN();
