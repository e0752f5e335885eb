// Cursors against the stand-in database server (Python and sqlite behind
// it): round trips per 1000 rows from the peer's exchange log (sequential
// at 4096 and 32767 bytes, arrays of 100, scroll, PUT), then the client's
// CPU per fetched row over 100 000 rows against sqlite3's C API stepping
// and reading the same rows in this process. One run.
#include <benchmark/benchmark.h>
#include <ntest/peer.h>
#include <sqlite3.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "../common/peer_log.h"
#include <vector>

#include "../../sqlrt/core/cursor_internal.h"
#include "../../sqlrt/core/tests/host_item.h"
#include "sql_peer_run.h"
#include "ntshim/registry.h"
#include "ntshim/testroot.h"
#include "sqlrt/conn.h"

namespace {

// Measures what cursors cost, first in exchanges with the server and then in client CPU per row.
// round_trips() runs outside the benchmark library: it reads the peer's log before and after each
// access pattern and prints the difference. The two benchmarks then read the full table, one
// through the runtime and one by opening the peer's database file directly with sqlite3. Row gives
// both the same host variables to fill. main() must have started the peer and set the two paths
// before any of this runs.
constexpr int kRows = 100000;
std::string g_dir, g_log;

// Counts how often a message code occurs in the "req" lists of the log, repeats within one line
// included: code 9 in [2, 9, 9] counts 2. A log that cannot be opened gives 0.
size_t count_req(int code) {
  std::ifstream f(g_log);
  size_t n = 0;
  std::string l, key = "\"req\": [";
  while (std::getline(f, l)) {
    size_t p = l.find(key);
    if (p == std::string::npos) continue;
    size_t e = l.find(']', p);
    std::string req = l.substr(p + key.size(), e - p - key.size());
    size_t q = 0;
    while (q < req.size()) {
      // atoi stops at the comma, and adding 2 to the comma's position skips it and the blank after
      // it, which puts q on the next number.
      if (std::atoi(req.c_str() + q) == code) ++n;
      q = req.find(',', q);
      if (q == std::string::npos) break;
      q += 2;
    }
  }
  return n;
}

size_t exchanges() { return ntbench::peer_exchanges(g_log); }
using ntbench::thread_cpu;

// One fetched row, with fields in the order of the table's columns and one indicator per column.
// The entries from items() point into this object, so it must stay where it is while they are in
// use.
struct Row {
  int32_t i, dt;
  char c[21], v[41], d[32], b[32];
  double f;
  int16_t ind[7];
  std::vector<sqlda_entry> items() {
    return {item(102, 4, &i, &ind[0]),       item(100, sizeof c, c, &ind[1]), item(100, sizeof v, v, &ind[2]),
            item(100, sizeof d, d, &ind[3]), item(102, 4, &dt, &ind[4]),      item(105, 8, &f, &ind[5]),
            item(100, sizeof b, b, &ind[6])};
  }
};

bool connect_db() {
  sqli_connect_open(nullptr, 0, "stores@ol_bench", "bench", nullptr, 0);
  return *fnsqlcode() == 0 && sqli_db_open("stores", 0) == 0;
}

// Finds, declares and opens a named cursor on the current connection. Null means that one of the
// three steps failed.
sqlcurs_t* open_cursor(const char* name, const char* text, int32_t flags) {
  sqlcurs_t* c = sqli_curs_locate(0, name, 0);
  char* pieces[] = {const_cast<char*>(text), nullptr};
  if (!c || sqli_curs_decl_stat(0, c, name, pieces, nullptr, nullptr, flags, nullptr, nullptr, 0, 0, 0) != 0)
    return nullptr;
  if (sqli_curs_open(0, c, nullptr, nullptr, nullptr, 0, 0) != 0) return nullptr;
  return c;
}

// Fetches until the first nonzero result and returns the number of rows. With an array size set,
// one fetch brings several rows and their number is taken from sqlerrd[2]: ten fetches of 100 add
// up to 1000. Otherwise a fetch counts as 1.
int fetch_all(sqlcurs_t* c, sqlda* d, int16_t dir = 1) {
  sq_fetchspec_t spec{0, dir, 0};
  int n = 0;
  while (sqli_curs_fetch(0, c, nullptr, d, nullptr, &spec) == 0) n += *fnFetArrSize() > 0 ? CheckGlobInit()->st_sqlca->sqlerrd[2] : 1;
  return n;
}

void round_trips() {
  std::printf("Round trips per 1000 rows (peer's log; row size 94):\n");
  struct Case {
    const char* what;
    const char* fet;
    int arr;
  } cases[] = {{"sequential, buffer 4096", nullptr, 0}, {"sequential, FET_BUF_SIZE 32767", "32767", 0},
               {"array fetch of 100", nullptr, 100}};
  for (auto& k : cases) {
    // Set before the connection and the cursor are made, and removed after the case, so that the
    // next one starts without it.
    if (k.fet) setenv("FET_BUF_SIZE", k.fet, 1);
    if (!connect_db()) return;
    *fnFetArrSize() = static_cast<int16_t>(k.arr);
    Row r{};
    auto it = r.items();
    sqlda d{};
    d.count = 7;
    d.items = it.data();
    // For the array fetch each column has its own array of 100 elements, spaced by the length in
    // its entry. The 700 indicators are one block, 100 per column, so the third column's begin at
    // 200.
    std::vector<int32_t> ai(100), adt(100);
    std::vector<char> ac(21 * 100), av(41 * 100), ad(32 * 100), ab(32 * 100);
    std::vector<double> af(100);
    std::vector<int16_t> aind(700);
    sqlda_entry arr[7] = {item(102, 4, ai.data(), &aind[0]),    item(100, 21, ac.data(), &aind[100]),
                          item(100, 41, av.data(), &aind[200]), item(100, 32, ad.data(), &aind[300]),
                          item(102, 4, adt.data(), &aind[400]), item(105, 8, af.data(), &aind[500]),
                          item(100, 32, ab.data(), &aind[600])};
    if (k.arr) d.items = arr;
    // Read before the cursor is opened, so the sequential figures include the OPEN.
    size_t before = exchanges(), f9 = count_req(9);
    sqlcurs_t* c = open_cursor("rt", "select * from t where i <= 1000 order by i", 0);
    int n = c ? fetch_all(c, &d) : 0;
    std::printf("  %-34s rows %d, exchanges %zu (OPEN included), request 9: %zu\n", k.what, n,
                exchanges() - before, count_req(9) - f9);
    if (c) sqli_curs_free(0, c);
    *fnFetArrSize() = 0;
    sqlexit();
    unsetenv("FET_BUF_SIZE");
  }
  if (!connect_db()) return;
  {
    Row r{};
    auto it = r.items();
    sqlda d{};
    d.count = 7;
    d.items = it.data();
    sqlcurs_t* c = open_cursor("sc", "select * from t where i <= 1000 order by i", 0x20);
    // Read after the cursor is open, so unlike in the sequential cases the OPEN is not counted
    // here.
    size_t before = exchanges();
    // The first fetch uses direction 3, the later ones direction 1, which is also the direction
    // fetch_all() uses by default.
    sq_fetchspec_t spec{0, 3, 0};
    int n = 0;
    if (c && sqli_curs_fetch(0, c, nullptr, &d, nullptr, &spec) == 0) ++n;
    spec.fs_dir = 1;
    while (c && sqli_curs_fetch(0, c, nullptr, &d, nullptr, &spec) == 0) ++n;
    std::printf("  %-34s rows %d, exchanges %zu\n", "scroll FIRST then NEXT", n, exchanges() - before);
    if (c) sqli_curs_free(0, c);
  }
  {
    int32_t k = 0;
    char s[97] = {};
    // The entries point at k and s and are handed over when the cursor is declared, so the loop
    // just changes the two variables before each PUT.
    sqlda_entry in[2] = {item(102, 4, &k), item(100, sizeof s, s)};
    sqlda din{};
    din.count = 2;
    din.items = in;
    int16_t pair[2] = {0, 0};
    char t[] = "create table p (k integer, s char(96))";
    char* pieces0[] = {t, nullptr};
    sqli_stmt(nullptr, pair, pieces0, 0, nullptr, nullptr, nullptr, 0);
    sqlcurs_t* c = sqli_curs_locate(0, "ins", 0);
    char* pieces[] = {const_cast<char*>("insert into p values (?, ?)"), nullptr};
    sqli_curs_decl_stat(0, c, "ins", pieces, &din, nullptr, 0, nullptr, nullptr, 0, 0, 0);
    sqli_curs_open(0, c, nullptr, nullptr, nullptr, 0, 0);
    size_t before = exchanges();
    for (k = 1; k <= 1000; ++k) {
      std::snprintf(s, sizeof s, "row %d", k);
      sqli_curs_put(0, c, nullptr, nullptr);
    }
    // Sends the rows still waiting in the cursor's buffer; without it their exchange would be
    // missing from the count.
    sqli_curs_flush(0, c);
    // Rows per request is a whole-number division: a buffer of 4096 and a row of 100 bytes would
    // give 40. A row size of 0 prints 0 instead of dividing.
    std::printf("  %-34s rows 1000, exchanges %zu (buffer %d, row size %d: %d rows a request)\n", "PUT + FLUSH",
                exchanges() - before, c->cs_bufsize, c->cs_rowsize, c->cs_rowsize ? c->cs_bufsize / c->cs_rowsize : 0);
    sqli_curs_close(0, c);
  }
  sqlexit();
}

void BM_dlsqlrt_fetch_rows(benchmark::State& state) {
  setenv("FET_BUF_SIZE", "32767", 1);
  if (!connect_db()) {
    state.SkipWithError("connect failed");
    return;
  }
  Row r{};
  auto it = r.items();
  sqlda d{};
  d.count = 7;
  d.items = it.data();
  double cpu = 0;
  int64_t rows = 0;
  for (auto _ : state) {
    sqlcurs_t* c = open_cursor("bm", "select * from t order by i", 0);
    if (!c) {
      state.SkipWithError("open failed");
      break;
    }
    // The clock covers the fetches alone, not opening or freeing the cursor. It counts this
    // thread's CPU, so time spent waiting for the peer is left out.
    double c0 = thread_cpu();
    rows += fetch_all(c, &d);
    cpu += thread_cpu() - c0;
    sqli_curs_free(0, c);
  }
  // With no rows the divisor becomes 1, which keeps the division valid.
  state.counters["client_cpu_us_per_row"] = cpu * 1e6 / static_cast<double>(rows ? rows : 1);
  state.SetItemsProcessed(rows);
  sqlexit();
  unsetenv("FET_BUF_SIZE");
}

// The anchor: sqlite3's C API stepping the same rows and reading every
// column into the same host forms, in this process.
void BM_sqlite_step_rows(benchmark::State& state) {
  sqlite3* db = nullptr;
  // The same file the peer serves, so both benchmarks read identical rows.
  if (sqlite3_open((g_dir + "/stores.db").c_str(), &db) != SQLITE_OK) {
    state.SkipWithError("sqlite open failed");
    return;
  }
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "select * from t order by i", -1, &s, nullptr);
  double cpu = 0;
  int64_t rows = 0;
  Row r{};
  for (auto _ : state) {
    double c0 = thread_cpu();
    while (sqlite3_step(s) == SQLITE_ROW) {
      r.i = sqlite3_column_int(s, 0);
      const unsigned char* p;
      // Pads to 20 characters, the width of a blank-filled character column, and the 21st byte of
      // r.c holds the terminator.
      if ((p = sqlite3_column_text(s, 1))) std::snprintf(r.c, sizeof r.c, "%-20s", p);
      if ((p = sqlite3_column_text(s, 2))) std::snprintf(r.v, sizeof r.v, "%s", p);
      if ((p = sqlite3_column_text(s, 3))) std::snprintf(r.d, sizeof r.d, "%s", p);
      r.dt = sqlite3_column_int(s, 4);
      r.f = sqlite3_column_double(s, 5);
      // Row keeps this column as text, so the integer is formatted to match the form the runtime
      // delivers.
      std::snprintf(r.b, sizeof r.b, "%lld", static_cast<long long>(sqlite3_column_int64(s, 6)));
      // Keeps the compiler from dropping the column reads, whose results are not used otherwise.
      benchmark::DoNotOptimize(r);
      ++rows;
    }
    cpu += thread_cpu() - c0;
    sqlite3_reset(s);
  }
  state.counters["cpu_us_per_row"] = cpu * 1e6 / static_cast<double>(rows ? rows : 1);
  state.SetItemsProcessed(rows);
  sqlite3_finalize(s);
  sqlite3_close(db);
}

// One iteration already reads all 100 000 rows.
BENCHMARK(BM_dlsqlrt_fetch_rows)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite_step_rows)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ntshim::TempRoot root;
  sqliloop::PeerRun run;
  const bool up = sqliloop::start_sql_peer("sqcursb", SQLSERVER_PEER, SQLRT_BENCH_AUTHLIB, "ol_bench", run,
                                           [](const std::string& dir) {
                                             // The script builds the table in the peer's directory
                                             // with kRows rows.
                                             return std::system(("python3 " SQLRT_CORE_TOOLS "/curs_table.py make " +
                                                                 dir + "/stores.db " + std::to_string(kRows))
                                                                    .c_str()) == 0;
                                           });
  g_dir = run.dir;
  g_log = run.log;
  if (!up) return 1;
  // Prints its table before the benchmark library starts, so these exchanges do not mix with those
  // of the timed fetches.
  round_trips();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // The peer is released before its directory is removed.
  run.peer.reset();
  std::system(("rm -rf " + g_dir).c_str());
  return 0;
}
