// MATCHES and LIKE matches per second beside SQLite's GLOB and LIKE
// (sqlite3_strglob, sqlite3_strlike) on the same corpus: the words of the
// licence texts under /usr/share/common-licenses, each pattern applied to
// every word (the cached compiled pattern's common case). The ratios are
// the medians of interleaved repetitions.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../common/ratio_report.h"
#include "sqlrt/exprop.h"
#include "sqlrt/typeinfo.h"

namespace {

const std::vector<std::string>& corpus() {
  static std::vector<std::string> words = [] {
    std::vector<std::string> w;
    for (const auto& e : std::filesystem::directory_iterator("/usr/share/common-licenses")) {
      if (!e.is_regular_file()) continue;
      std::ifstream f(e.path());
      std::string s;
      while (f >> s && w.size() < 50000) w.push_back(s);
    }
    return w;
  }();
  return words;
}

const char* kGlob[] = {"*ion", "a*e*", "[a-m]?[^aeiou]*", "*the*", "li?en?e"};
const char* kLike[] = {"%ion", "a%e%", "_o%", "%the%", "li_en_e"};

void ours(benchmark::State& st, int op, const char* const* pats) {
  const auto& w = corpus();
  int64_t hits = 0;
  for (auto _ : st) {
    // One text record refilled for each word, as a fetch loop does.
    valrec_t p{}, r{}, t{};
    p.v_type = SQLT_CHAR;
    t.v_type = SQLT_CHAR;
    for (int k = 0; k < 5; ++k) {
      p.v.v_text.data = const_cast<char*>(pats[k]);
      p.v.v_text.len = static_cast<int32_t>(std::strlen(pats[k]));
      for (const auto& s : w) {
        t.v.v_text.data = const_cast<char*>(s.data());
        t.v.v_text.len = static_cast<int32_t>(s.size());
        exescmatch(op, &t, &p, &r, '\\');
        hits += r.v.v_int;
      }
    }
  }
  benchmark::DoNotOptimize(hits);
  st.SetItemsProcessed(st.iterations() * 5 * static_cast<int64_t>(w.size()));
}

void BM_Matches(benchmark::State& st) { ours(st, 50, kGlob); }
void BM_Like(benchmark::State& st) { ours(st, 54, kLike); }

void BM_SqliteGlob(benchmark::State& st) {
  const auto& w = corpus();
  int64_t hits = 0;
  for (auto _ : st)
    for (int k = 0; k < 5; ++k)
      for (const auto& s : w) hits += sqlite3_strglob(kGlob[k], s.c_str()) == 0;
  benchmark::DoNotOptimize(hits);
  st.SetItemsProcessed(st.iterations() * 5 * static_cast<int64_t>(w.size()));
}

void BM_SqliteLike(benchmark::State& st) {
  const auto& w = corpus();
  int64_t hits = 0;
  for (auto _ : st)
    for (int k = 0; k < 5; ++k)
      for (const auto& s : w) hits += sqlite3_strlike(kLike[k], s.c_str(), '\\') == 0;
  benchmark::DoNotOptimize(hits);
  st.SetItemsProcessed(st.iterations() * 5 * static_cast<int64_t>(w.size()));
}

BENCHMARK(BM_Matches);
BENCHMARK(BM_SqliteGlob);
BENCHMARK(BM_Like);
BENCHMARK(BM_SqliteLike);

}  // namespace

int main(int argc, char** argv) {
  return ntbench::run_with_ratios(argc, argv,
                                  {{"BM_Matches", "BM_SqliteGlob"}, {"BM_Like", "BM_SqliteLike"}});
}
