// mediarpt's filter and formatter over 100 000 save sets held in memory
// against SQLite running the equivalent SELECT over the same rows in the same
// process (prepared statement, every column read as text). Save-set names
// are the paths of /usr/bin.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "../common/ratio_report.h"
#include "mediarpt.h"

namespace {

// Fills an array of ss_t and an in-memory SQLite table with the same 100 000 generated rows, then
// times two ways of filtering them and turning the matches into text. Data does all the setup
// once, including parsing the query and column list into the global Rpt that the mediarpt loop
// reads. Both loops append six columns and a newline per match to a reused string and report the
// number of matches, so the two row counts can be compared.
constexpr int kCount = 100000;
const char* const kClients[] = {"alpha", "Alpha", "beta", "gamma", "delta"};
const int32_t kLevels[] = {0, 1, 5, 9, 10, 10, -2};

struct Data {
  std::vector<ss_t> ss;
  std::vector<std::string> names;
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  Data() {
    if (DIR* d = opendir("/usr/bin")) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(std::string("/usr/bin/") + e->d_name);
      closedir(d);
    }
    // The names are indexed modulo their number below, so the list must not be empty.
    if (names.empty()) names.push_back("/usr/bin/sh");
    ss.resize(kCount);
    sqlite3_open(":memory:", &db);
    // BEGIN is left open until the COMMIT after the loop, so the inserts share one transaction.
    sqlite3_exec(db, "CREATE TABLE ss(ssid INTEGER, client TEXT, name TEXT, level INTEGER, flags INTEGER, "
                     "size INTEGER, nfiles INTEGER); BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO ss VALUES (?,?,?,?,?,?,?)", -1, &ins, nullptr);
    for (int i = 0; i < kCount; ++i) {
      ss_t& s = ss[i];
      memset(&s, 0, sizeof s);
      s.ssid = 100000 + static_cast<uint32_t>(i);
      s.savetime = 1700000000 + static_cast<uint32_t>(i) * 60;
      s.client = const_cast<char*>(kClients[i % 5]);
      // Points into the strings of names, so names must not grow or change from here on.
      // SQLITE_STATIC below relies on the same lifetime, since SQLite then makes no copy of its
      // own when binding.
      s.name = const_cast<char*>(names[static_cast<size_t>(i) % names.size()].c_str());
      // Level -2 is stored as 4294967294; the cast back to int32_t at the bind restores -2,
      // without which the row would fail BETWEEN -3 AND 9.
      s.level = static_cast<uint32_t>(kLevels[i % 7]);
      // 0x10104 has bit 65536 set, the one the SELECT tests, so rows 0, 11, 22 and so on are
      // dropped.
      s.flags = i % 11 == 0 ? 0x10104 : 0x104;
      s.size = static_cast<uint32_t>(i) * 977u;
      s.nfiles = static_cast<uint32_t>(i % 300);
      sqlite3_bind_int64(ins, 1, s.ssid);
      sqlite3_bind_text(ins, 2, s.client, -1, SQLITE_STATIC);
      sqlite3_bind_text(ins, 3, s.name, -1, SQLITE_STATIC);
      sqlite3_bind_int(ins, 4, static_cast<int32_t>(s.level));
      sqlite3_bind_int64(ins, 5, s.flags);
      sqlite3_bind_int64(ins, 6, s.size);
      sqlite3_bind_int64(ins, 7, s.nfiles);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    // The conditions keep 2 of 5 clients (alpha and Alpha), 5 of 7 levels and 10 of 11 flag
    // values. As 5, 7 and 11 share no factor, 100 of 385 rows pass, about 26 000 in all.
    sqlite3_prepare_v2(db,
                       "SELECT ssid, client, name, level, size, nfiles FROM ss WHERE client = 'alpha' COLLATE NOCASE "
                       "AND level BETWEEN -3 AND 9 AND (flags & 65536) = 0",
                       -1, &stmt, nullptr);
    mediarpt_reset();
    parse_query("client=alpha, level<incr, !incomplete");
    parse_report("ssid, client, name, level, totalsize(12), nfiles");
  }
};

Data& data() {
  static Data d;
  return d;
}

void BM_MediarptFilterFormat(benchmark::State& st) {
  Data& d = data();
  std::string out;
  char buf[1024];
  for (auto _ : st) {
    // Keeps the capacity, so later iterations need not grow the string again.
    out.clear();
    size_t rows = 0;
    for (const ss_t& s : d.ss) {
      if (!match_ss_level(&s, Rpt.query)) continue;
      for (rptcol_t* c = Rpt.report; c; c = c->next) {
        format_value(c, nullptr, &s, nullptr, nullptr, nullptr, buf, sizeof buf);
        out += buf;
        out += ' ';
      }
      out += '\n';
      ++rows;
    }
    benchmark::DoNotOptimize(out.data());
    st.counters["rows"] = static_cast<double>(rows);
  }
  st.SetItemsProcessed(st.iterations() * kCount);
}

void BM_SqliteSelect(benchmark::State& st) {
  Data& d = data();
  std::string out;
  for (auto _ : st) {
    out.clear();
    size_t rows = 0;
    while (sqlite3_step(d.stmt) == SQLITE_ROW) {
      for (int c = 0; c < 6; ++c) {
        // The text is valid just until the next step or reset, so it is copied at once; a null
        // pointer stands for SQL NULL.
        const unsigned char* t = sqlite3_column_text(d.stmt, c);
        out += t ? reinterpret_cast<const char*>(t) : "";
        out += ' ';
      }
      out += '\n';
      ++rows;
    }
    // Rewinds the statement, so the next iteration starts at the first row.
    sqlite3_reset(d.stmt);
    benchmark::DoNotOptimize(out.data());
    st.counters["rows"] = static_cast<double>(rows);
  }
  // Counts the rows examined, not the matches, as in the other benchmark.
  st.SetItemsProcessed(st.iterations() * kCount);
}

BENCHMARK(BM_MediarptFilterFormat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteSelect)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return ntbench::run_with_ratios(argc, argv, {{"BM_MediarptFilterFormat", "BM_SqliteSelect"}},
                                  "Ratios (anchor time / ours: above 1 is faster than the anchor)", true);
}
