// Inserts and reads of 100-byte records in the record store against SQLite
// (journal off, synchronous off) with the same records, and the write
// system calls and bytes per 1000 inserts of each (from /proc/self/io).
// KESP_BENCH_N sets the record count (default 1000000).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "internal.h"
#include "ratio_report.h"
#include "workdir.h"

using namespace kesp;
namespace fs = std::filesystem;

namespace {

int64_t count() {
  const char* n = getenv("KESP_BENCH_N");
  return n ? atoll(n) : 1000000;
}

struct Io {
  int64_t syscw = 0, wchar = 0;
};

// Each line is a name with its colon and a number, so the names are compared colon included. The
// figures are totals for the process since its start; only the difference of two samples means
// anything. If the file cannot be opened, both stay 0.
Io read_io() {
  Io io;
  std::ifstream f("/proc/self/io");
  std::string k;
  int64_t v;
  while (f >> k >> v) {
    if (k == "syscw:") io.syscw = v;
    if (k == "wchar:") io.wchar = v;
  }
  return io;
}

// buf must hold 100 bytes. Record 27 is filled with 'b', then its first 8 bytes are overwritten
// with the number 27, which the read benchmarks compare.
void record(char* buf, int64_t i) {
  memset(buf, 'a' + int(i % 26), 100);
  memcpy(buf, &i, sizeof i);
}

// Made at the start of main, before any thread (see workdir.h).
const std::string& workdir() {
  static kespbench::WorkDir dir("kesp_bench");
  return dir.path();
}

// a is the sample before the inserts and b the one after. 13000 calls for 1000000 inserts come out
// as 13 per 1000.
void report_io(benchmark::State& st, const Io& a, const Io& b, int64_t n) {
  st.counters["write_calls_per_1000"] = double(b.syscw - a.syscw) * 1000.0 / double(n);
  st.counters["write_bytes_per_1000"] = double(b.wchar - a.wchar) * 1000.0 / double(n);
}

// The store's volume with n records; returns the RIDs.
struct KespFixture {
  std::string path;
  int32_t vol = -1, ofn = -1;
  // Filled by BM_KespRead alone, in insertion order, so rids[i] locates record i.
  std::vector<RID> rids;
  void open(int32_t nbufs) {
    // Ends the state of the previous fixture, which close() leaves in place, so that the new pool
    // size can take effect.
    kesp_final();
    if (kesp_init(nbufs)) abort();
    path = workdir() + "/kesp";
    kesp_destroyvol(path.c_str());
    if (kesp_format(path.c_str(), "bench")) abort();
    vol = kesp_mount(path.c_str(), 1, 1, 1);
    if (vol < 0 || kesp_createfile(&ofn, vol, "records", 1, 0, nullptr) < 0) abort();
  }
  // The file is closed before its volume is dismounted, and the volume is destroyed last.
  void close() {
    kesp_closefile(ofn);
    kesp_dismount(vol, 1);
    kesp_destroyvol(path.c_str());
  }
};

void BM_KespInsert(benchmark::State& st) {
  int64_t n = count();
  for (auto _ : st) {
    st.PauseTiming();
    KespFixture k;
    k.open(int32_t(st.range(0)));
    char buf[100];
    st.ResumeTiming();
    // Sampled after open(), so the writes that format and mount the volume stay out of the
    // figures.
    Io a = read_io();
    for (int64_t i = 0; i < n; ++i) {
      record(buf, i);
      RID r;
      if (kesp_rec_insert(k.ofn, 0, buf, 100, nullptr, &r)) abort();
    }
    // Without this flush, pages still in the pool would be missing from both the time and the
    // second sample.
    if (kesp_file_flush(k.ofn)) abort();
    Io b = read_io();
    st.PauseTiming();
    report_io(st, a, b, n);
    k.close();
    st.ResumeTiming();
  }
  st.counters["inserts_per_s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
}

void BM_KespRead(benchmark::State& st) {
  int64_t n = count();
  KespFixture k;
  k.open(int32_t(st.range(0)));
  char buf[100];
  for (int64_t i = 0; i < n; ++i) {
    record(buf, i);
    RID r;
    if (kesp_rec_insert(k.ofn, 0, buf, 100, nullptr, &r)) abort();
    k.rids.push_back(r);
  }
  kesp_file_flush(k.ofn);
  std::mt19937_64 rng(7);
  std::vector<int64_t> order(static_cast<size_t>(n));
  // Drawn with repeats before the timed loop: some records are read more than once and others not
  // at all.
  for (int64_t i = 0; i < n; ++i) order[size_t(i)] = int64_t(rng() % uint64_t(n));
  for (auto _ : st) {
    for (int64_t i : order) {
      if (kesp_rec_read(k.ofn, &k.rids[size_t(i)], 0, buf, 100) != 100) abort();
      // The number at the front of the record proves that the RID led to the right one.
      int64_t got;
      memcpy(&got, buf, 8);
      if (got != i) abort();
    }
  }
  // kIsRate does not multiply by iterations, so the total is given here.
  st.counters["reads_per_s"] = benchmark::Counter(double(n) * double(st.iterations()), benchmark::Counter::kIsRate);
  k.close();
}

struct Sqlite {
  sqlite3* db = nullptr;
  std::string path;
  void open() {
    path = workdir() + "/sqlite.db";
    fs::remove(path);
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) abort();
    exec("PRAGMA journal_mode=OFF");
    exec("PRAGMA synchronous=OFF");
    // An INTEGER PRIMARY KEY is the table's own row id, so a read by id needs no second index.
    exec("CREATE TABLE r(id INTEGER PRIMARY KEY, data BLOB)");
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) abort();
  }
  // With one_txn false no BEGIN is sent, and SQLite commits each insert as its own transaction.
  void insert_all(int64_t n, bool one_txn) {
    sqlite3_stmt* s;
    sqlite3_prepare_v2(db, "INSERT INTO r(id, data) VALUES(?, ?)", -1, &s, nullptr);
    char buf[100];
    if (one_txn) exec("BEGIN");
    for (int64_t i = 0; i < n; ++i) {
      record(buf, i);
      sqlite3_bind_int64(s, 1, i + 1);
      // SQLITE_STATIC makes SQLite use buf in place without a copy. That holds because buf is not
      // changed until the step is done and the next record is bound.
      sqlite3_bind_blob(s, 2, buf, 100, SQLITE_STATIC);
      if (sqlite3_step(s) != SQLITE_DONE) abort();
      sqlite3_reset(s);
    }
    if (one_txn) exec("COMMIT");
    sqlite3_finalize(s);
  }
  void close() {
    sqlite3_close(db);
    fs::remove(path);
  }
};

void BM_SqliteInsert(benchmark::State& st) {
  int64_t n = count();
  bool one_txn = st.range(0) != 0;
  for (auto _ : st) {
    st.PauseTiming();
    Sqlite q;
    q.open();
    st.ResumeTiming();
    Io a = read_io();
    // The COMMIT falls inside this call, so its writes are counted and timed.
    q.insert_all(n, one_txn);
    Io b = read_io();
    st.PauseTiming();
    report_io(st, a, b, n);
    q.close();
    st.ResumeTiming();
  }
  st.counters["inserts_per_s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
}

void BM_SqliteRead(benchmark::State& st) {
  int64_t n = count();
  Sqlite q;
  q.open();
  q.insert_all(n, true);
  sqlite3_stmt* s;
  sqlite3_prepare_v2(q.db, "SELECT data FROM r WHERE id = ?", -1, &s, nullptr);
  // Same generator and seed as BM_KespRead, so both read the same records in the same order.
  std::mt19937_64 rng(7);
  std::vector<int64_t> order(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) order[size_t(i)] = int64_t(rng() % uint64_t(n));
  char buf[100];
  // One read transaction for all reads, as the store reads without any.
  q.exec("BEGIN");
  for (auto _ : st) {
    for (int64_t i : order) {
      // Ids start at 1 while records count from 0, as in insert_all.
      sqlite3_bind_int64(s, 1, i + 1);
      if (sqlite3_step(s) != SQLITE_ROW) abort();
      // The blob pointer is valid only until the statement is stepped or reset, so the copy comes
      // first.
      memcpy(buf, sqlite3_column_blob(s, 0), 100);
      int64_t got;
      memcpy(&got, buf, 8);
      if (got != i) abort();
      sqlite3_reset(s);
    }
  }
  q.exec("COMMIT");
  // The statement has to go before close(), or sqlite3_close would refuse.
  sqlite3_finalize(s);
  st.counters["reads_per_s"] = benchmark::Counter(double(n) * double(st.iterations()), benchmark::Counter::kIsRate);
  q.close();
}

}  // namespace

// Pool sizes: 128 buffers (1 MB, the default) and 256 (2 MB, SQLite's
// default page cache).
BENCHMARK(BM_KespInsert)->Arg(128)->Arg(256)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
// Argument 0 commits each insert by itself; 1 puts them all in one transaction.
BENCHMARK(BM_SqliteInsert)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KespRead)->Arg(128)->Arg(256)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteRead)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Ratios by wall time: the inserts' writes are the kernel's work too.
int main(int argc, char** argv) {
  workdir();
  // Each pair names our run first and its anchor second. The number after the benchmark's name is
  // its Arg, so these strings must follow the registrations above.
  const int rc = ntbench::run_with_ratios(
      argc, argv,
      {{"BM_KespInsert/128/iterations:1/real_time", "BM_SqliteInsert/0/iterations:1/real_time"},
       {"BM_KespInsert/128/iterations:1/real_time", "BM_SqliteInsert/1/iterations:1/real_time"},
       {"BM_KespInsert/256/iterations:1/real_time", "BM_SqliteInsert/1/iterations:1/real_time"},
       {"BM_KespRead/128/iterations:1/real_time", "BM_SqliteRead/iterations:1/real_time"},
       {"BM_KespRead/256/iterations:1/real_time", "BM_SqliteRead/iterations:1/real_time"}},
      "Record store vs SQLite by wall time (0: a transaction per insert, 1: one transaction)", true);
  kespbench::print_load();
  return rc;
}
