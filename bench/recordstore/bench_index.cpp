// One million uint32 keys in 16-byte records: bulk load of an index,
// random inserts into an indexed file, point lookups and range scans of 100
// keys, in the record store against SQLite (a table with an index, journal
// and synchronous off) and LMDB with the same keys in the same order; and
// the external sort of as many records against LC_ALL=C sort -S 200K on
// the same keys. KESP_BENCH_KEYS sets the key count, KESP_BENCH_SORT_MB the
// sort's size (default 20, records of 20 bytes for a million keys; 200
// gives records of 200 bytes). Each figure is a rate counter; ratios read
// across rows of the same name.
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "../common/ratio_report.h"
#include "workdir.h"
#include "btree.h"
#include "internal.h"
#include "sort.h"

using namespace kesp;
namespace fs = std::filesystem;

namespace {

// atoll gives 0 for text that does not start with a number, so the variable must hold a plain
// count. It has to be above kRangeLen, because the range scans take a random number modulo nkeys()
// - kRangeLen.
int64_t nkeys() {
  const char* n = getenv("KESP_BENCH_KEYS");
  return n ? atoll(n) : 1000000;
}

// Made at the start of main, before any thread (see workdir.h).
const std::string& workdir() {
  static kespbench::WorkDir d("kesp_ibench");
  return d.path();
}

// The keys (a random permutation of 1..n, as uint32) and the probes.
const std::vector<uint32_t>& keys() {
  // Built once, on the first call, and shared by reference afterwards. The fixed seed gives the
  // three stores the same insertion order. Keys start at 1, so 0 can stand for "no key" in the
  // range scans' counts.
  static std::vector<uint32_t> k = [] {
    std::vector<uint32_t> v(static_cast<size_t>(nkeys()));
    std::iota(v.begin(), v.end(), 1u);
    std::shuffle(v.begin(), v.end(), std::mt19937(42));
    return v;
  }();
  return k;
}
constexpr int kProbes = 100000, kRanges = 10000, kRangeLen = 100;

// Four uint32 fields without padding: the key is at offset 0 and a, b, c form one run of 12 bytes.
// The record store's key description and LMDB's 12-byte value both rely on this layout.
struct Rec {
  uint32_t key;
  uint32_t a, b, c;
};

// ---- The record store ----------------------------------------------------

struct Kesp {
  std::string path;
  int32_t vol = -1, ofn = -1;
  Kesp() {
    // The destructor does not call kesp_final, so the state left by an earlier fixture is ended
    // here before kesp_init sets a new pool size.
    kesp_final();
    // A pool that holds the whole data file and its index at a million
    // keys (about 4 500 pages), as LMDB's map and SQLite's cache hold
    // theirs.
    if (kesp_init(8192)) abort();
    path = workdir() + "/kesp";
    // The result is ignored on purpose of order: a volume may or may not be there yet, and only
    // the format after it has to succeed.
    kesp_destroyvol(path.c_str());
    if (kesp_format(path.c_str(), "bench")) abort();
    vol = kesp_mount(path.c_str(), 1, 1, 1);
  }
  // Teardown runs from the inside out: the file, then the volume that holds it, then the volume's
  // file on disk.
  ~Kesp() {
    kesp_closefile(ofn);
    kesp_dismount(vol, 1);
    kesp_destroyvol(path.c_str());
  }
  // The records go in with no index present, and the index is then built over the finished file in
  // one step. BM_RandomInsert_Kesp does the reverse.
  void records_then_index() {
    if (kesp_createfile(&ofn, vol, "d", 1, 0, nullptr) < 0) abort();
    for (uint32_t k : keys()) {
      Rec r{k, k, k, k};
      RID rid;
      if (kesp_rec_insert(ofn, 0, &r, sizeof r, nullptr, &rid)) abort();
    }
    // The same 0, 4 and 2 appear as offset, length and type in the predicates below; they must
    // agree for a scan on this index. They cover Rec::key.
    kesp_key key = {0, 4, 2};
    if (kesp_addindex(ofn, 1, &key)) abort();
  }
};

void BM_BulkLoad_Kesp(benchmark::State& st) {
  // The fixture lives inside the loop, so making and removing the volume counts in the time. The
  // SQLite and LMDB loads are built the same way.
  for (auto _ : st) {
    Kesp k;
    k.records_then_index();
  }
  // kIsRate divides the value by the elapsed time and does not multiply by iterations. The value
  // is one pass over the keys, which fits the single iteration registered below: 1000000 keys in 2
  // s show as 500000 per second.
  st.counters["keys_per_s"] = benchmark::Counter(double(nkeys()), benchmark::Counter::kIsRate);
}

void BM_RandomInsert_Kesp(benchmark::State& st) {
  for (auto _ : st) {
    Kesp k;
    kesp_key key = {0, 4, 2};
    // The file is created with its index already described, so each record added later must also
    // enter the index, in random key order.
    if (kesp_createfile(&k.ofn, k.vol, "d", 1, 1, &key) < 0) abort();
    // This scan has no predicate; it is only the handle through which kesp_addrec inserts. It is
    // closed before the fixture closes the file.
    int32_t s = kesp_openscan(k.ofn, 0, nullptr, 2);
    for (uint32_t x : keys()) {
      Rec r{x, x, x, x};
      if (kesp_addrec(s, 0, &r, sizeof r)) abort();
    }
    kesp_closescan(s);
  }
  st.counters["keys_per_s"] = benchmark::Counter(double(nkeys()), benchmark::Counter::kIsRate);
}

// Each probe opens a scan with one equality predicate, takes its first record and closes it again.
// Seed 1 is used by the SQLite and LMDB look-ups too, so the three probe the same keys in the same
// order.
void BM_Lookup_Kesp(benchmark::State& st) {
  Kesp k;
  k.records_then_index();
  std::mt19937 rng(1);
  int64_t found = 0;
  for (auto _ : st) {
    for (int i = 0; i < kProbes; ++i) {
      // The remainder is 0 to nkeys() - 1, so adding 1 gives a key that was loaded. A miss is
      // therefore an error and not a possible result.
      uint32_t x = uint32_t(rng() % uint32_t(nkeys())) + 1;
      kesp_pred p = {};
      p.op = 0, p.offset = 0, p.length = 4, p.type = 2;
      memcpy(p.value, &x, 4);
      int32_t s = kesp_openscan(k.ofn, 1, &p, 3);
      Rec r;
      // A probe counts only if a record was found, its full 16 bytes were copied and its key is
      // the one asked for. The && chain keeps r from being read when the copy failed.
      found += kesp_firstrec(s) == 0 && kesp_readrec(s, 0, &r, sizeof r) == int32_t(sizeof r) && r.key == x;
      kesp_closescan(s);
    }
  }
  // One missed or wrong probe makes the sum fall short and stops the program, so no rate is
  // reported for a faulty run.
  if (found != kProbes * int64_t(st.iterations())) abort();
  // This counter kind multiplies by the iteration count before dividing by time, so the value
  // given is the work of one iteration.
  st.counters["lookups_per_s"] = benchmark::Counter(double(kProbes), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_RangeScan_Kesp(benchmark::State& st) {
  Kesp k;
  k.records_then_index();
  std::mt19937 rng(2);
  for (auto _ : st) {
    for (int i = 0; i < kRanges; ++i) {
      // With 1000000 keys lo is 1 to 999900 and hi at most 999999, so the range lies inside the
      // loaded keys. As these have no gaps, it holds exactly 100 of them.
      uint32_t lo = uint32_t(rng() % uint32_t(nkeys() - kRangeLen)) + 1, hi = lo + kRangeLen - 1;
      kesp_pred p[2] = {};
      // Operator 5 is the lower bound and 3 the upper. Both ends are inclusive: the check for 100
      // records would fail at 99 or 98 if either were strict.
      p[0].op = 5, p[0].offset = 0, p[0].length = 4, p[0].type = 2;
      memcpy(p[0].value, &lo, 4);
      // Copying the first predicate carries over offset, length and type; only the operator and
      // the value then differ.
      p[1] = p[0];
      p[1].op = 3;
      memcpy(p[1].value, &hi, 4);
      int32_t s = kesp_openscan(k.ofn, 2, p, 3);
      int n = 0;
      Rec r;
      // Any non-zero code ends the loop, be it the end of the range or an error. The count check
      // after it tells them apart, since an early stop leaves fewer than 100.
      for (int32_t rc = kesp_firstrec(s); rc == 0; rc = kesp_nextrec(s)) n += kesp_readrec(s, 0, &r, sizeof r) > 0;
      kesp_closescan(s);
      if (n != kRangeLen) abort();
    }
  }
  st.counters["ranges_per_s"] = benchmark::Counter(double(kRanges), benchmark::Counter::kIsIterationInvariantRate);
}

// ---- SQLite ---------------------------------------------------------------

struct Sqlite {
  sqlite3* db = nullptr;
  std::string path;
  Sqlite() {
    path = workdir() + "/bench.db";
    // A database left by an earlier fixture would make CREATE TABLE fail, because the table would
    // already exist.
    fs::remove(path);
    if (sqlite3_open(path.c_str(), &db)) abort();
    exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
    exec("CREATE TABLE t (k INTEGER, a INTEGER, b INTEGER, c INTEGER)");
  }
  ~Sqlite() {
    sqlite3_close(db);
    fs::remove(path);
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) abort();
  }
  // One prepared statement runs for all keys inside one transaction; without BEGIN each insert
  // would commit by itself. The caller decides whether the index exists before this call or is
  // created after it.
  void insert_all() {
    sqlite3_stmt* s;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &s, nullptr);
    exec("BEGIN");
    for (uint32_t k : keys()) {
      // SQLite numbers parameters from 1. The key goes into all four columns, which is what lets a
      // look-up check column a against the key.
      for (int c = 1; c <= 4; ++c) sqlite3_bind_int64(s, c, k);
      if (sqlite3_step(s) != SQLITE_DONE) abort();
      sqlite3_reset(s);
    }
    exec("COMMIT");
    sqlite3_finalize(s);
  }
};

void BM_BulkLoad_Sqlite(benchmark::State& st) {
  for (auto _ : st) {
    Sqlite q;
    q.insert_all();
    // Created after the rows, the index is built from the whole table at once, the counterpart of
    // kesp_addindex.
    q.exec("CREATE INDEX ik ON t (k)");
  }
  st.counters["keys_per_s"] = benchmark::Counter(double(nkeys()), benchmark::Counter::kIsRate);
}

void BM_RandomInsert_Sqlite(benchmark::State& st) {
  for (auto _ : st) {
    Sqlite q;
    // Created on the empty table, the index is updated by each insert in random key order.
    q.exec("CREATE INDEX ik ON t (k)");
    q.insert_all();
  }
  st.counters["keys_per_s"] = benchmark::Counter(double(nkeys()), benchmark::Counter::kIsRate);
}

void BM_Lookup_Sqlite(benchmark::State& st) {
  Sqlite q;
  q.insert_all();
  q.exec("CREATE INDEX ik ON t (k)");
  sqlite3_stmt* s;
  // The index holds only k, so a, b and c have to be fetched from the table row that the index
  // entry leads to.
  sqlite3_prepare_v2(q.db, "SELECT a, b, c FROM t WHERE k = ?", -1, &s, nullptr);
  std::mt19937 rng(1);
  int64_t found = 0;
  for (auto _ : st) {
    for (int i = 0; i < kProbes; ++i) {
      const int64_t x = int64_t(rng() % uint32_t(nkeys())) + 1;
      sqlite3_bind_int64(s, 1, x);
      if (sqlite3_step(s) == SQLITE_ROW) {
        Rec r{uint32_t(x), uint32_t(sqlite3_column_int64(s, 0)), uint32_t(sqlite3_column_int64(s, 1)),
              uint32_t(sqlite3_column_int64(s, 2))};
        found += r.a == x;
      }
      // The statement stopped on a row, not at its end. Without the reset the next bind would be
      // refused.
      sqlite3_reset(s);
    }
  }
  sqlite3_finalize(s);
  if (found != kProbes * int64_t(st.iterations())) abort();
  st.counters["lookups_per_s"] = benchmark::Counter(double(kProbes), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_RangeScan_Sqlite(benchmark::State& st) {
  Sqlite q;
  q.insert_all();
  q.exec("CREATE INDEX ik ON t (k)");
  sqlite3_stmt* s;
  // The bounds are inclusive, so lo and lo + 99 give 100 rows. ORDER BY asks for key order, which
  // the record store and LMDB scans get from their trees.
  sqlite3_prepare_v2(q.db, "SELECT k, a, b, c FROM t WHERE k >= ? AND k <= ? ORDER BY k", -1, &s, nullptr);
  std::mt19937 rng(2);
  for (auto _ : st) {
    for (int i = 0; i < kRanges; ++i) {
      int64_t lo = int64_t(rng() % uint32_t(nkeys() - kRangeLen)) + 1;
      sqlite3_bind_int64(s, 1, lo);
      sqlite3_bind_int64(s, 2, lo + kRangeLen - 1);
      int n = 0;
      while (sqlite3_step(s) == SQLITE_ROW) {
        Rec r{uint32_t(sqlite3_column_int64(s, 0)), uint32_t(sqlite3_column_int64(s, 1)),
              uint32_t(sqlite3_column_int64(s, 2)), uint32_t(sqlite3_column_int64(s, 3))};
        // Keys start at 1, so the test holds for each row loaded, and the count depends on the
        // copied value.
        n += r.key != 0;
      }
      sqlite3_reset(s);
      if (n != kRangeLen) abort();
    }
  }
  // Statements have to be finalized before the destructor's sqlite3_close, which otherwise refuses
  // to close the connection.
  sqlite3_finalize(s);
  st.counters["ranges_per_s"] = benchmark::Counter(double(kRanges), benchmark::Counter::kIsIterationInvariantRate);
}

// ---- LMDB -----------------------------------------------------------------

struct Lmdb {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  std::string path;
  Lmdb() {
    path = workdir() + "/lmdb";
    fs::remove_all(path);
    // mdb_env_open does not create the directory; it must exist.
    fs::create_directories(path);
    // With MDB_WRITEMAP the file takes the map size at once: a gigabyte
    // holds the keys and stays under the machine's 2 GB limit for a file.
    if (mdb_env_create(&env) || mdb_env_set_mapsize(env, size_t(1) << 30) ||
        mdb_env_open(env, path.c_str(), MDB_NOSYNC | MDB_NOMETASYNC | MDB_WRITEMAP, 0600))
      abort();
    MDB_txn* t;
    mdb_txn_begin(env, nullptr, 0, &t);
    // The null name selects the environment's main database. MDB_INTEGERKEY compares keys as
    // native integers, so they sort by number on a little-endian machine too; it requires keys of
    // one size, here 4 bytes.
    mdb_dbi_open(t, nullptr, MDB_INTEGERKEY, &dbi);
    // The commit makes the handle in dbi usable by later transactions.
    mdb_txn_commit(t);
  }
  ~Lmdb() {
    mdb_env_close(env);
    fs::remove_all(path);
  }
  // Stores all keys in one write transaction, in the order given. With MDB_APPEND the keys must
  // come in ascending order: LMDB then adds at the end without a search and returns an error for a
  // key out of order, which aborts.
  void put(const std::vector<uint32_t>& ks, unsigned flags) {
    MDB_txn* t;
    mdb_txn_begin(env, nullptr, 0, &t);
    for (uint32_t k : ks) {
      Rec r{k, k, k, k};
      // The value starts at r.a and spans a, b and c. The key is not stored a second time inside
      // it, so key and value together make the 16 bytes of a Rec.
      MDB_val key{4, &k}, val{12, &r.a};
      if (mdb_put(t, dbi, &key, &val, flags)) abort();
    }
    mdb_txn_commit(t);
  }
};

void BM_BulkLoad_Lmdb(benchmark::State& st) {
  for (auto _ : st) {
    Lmdb l;
    // keys() is shared and const, so the sort works on a copy. It stays inside the timed loop, as
    // the other two stores also order the keys within their timed index builds.
    std::vector<uint32_t> sorted = keys();
    std::sort(sorted.begin(), sorted.end());
    l.put(sorted, MDB_APPEND);
  }
  st.counters["keys_per_s"] = benchmark::Counter(double(nkeys()), benchmark::Counter::kIsRate);
}

void BM_RandomInsert_Lmdb(benchmark::State& st) {
  for (auto _ : st) {
    Lmdb l;
    l.put(keys(), 0);
  }
  st.counters["keys_per_s"] = benchmark::Counter(double(nkeys()), benchmark::Counter::kIsRate);
}

void BM_Lookup_Lmdb(benchmark::State& st) {
  Lmdb l;
  l.put(keys(), 0);
  std::mt19937 rng(1);
  int64_t found = 0;
  MDB_txn* t;
  // One read transaction covers all probes, and pointers returned by mdb_get stay valid while it
  // is open.
  mdb_txn_begin(l.env, nullptr, MDB_RDONLY, &t);
  for (auto _ : st) {
    for (int i = 0; i < kProbes; ++i) {
      uint32_t x = uint32_t(rng() % uint32_t(nkeys())) + 1;
      MDB_val key{4, &x}, val;
      // The record copied out, as the other two give it.
      Rec r{x, 0, 0, 0};
      if (mdb_get(t, l.dbi, &key, &val) == 0 && val.mv_size == 12) {
        memcpy(&r.a, val.mv_data, 12);
        found += r.a == x;
      }
    }
  }
  mdb_txn_abort(t);
  if (found != kProbes * int64_t(st.iterations())) abort();
  st.counters["lookups_per_s"] = benchmark::Counter(double(kProbes), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_RangeScan_Lmdb(benchmark::State& st) {
  Lmdb l;
  l.put(keys(), 0);
  std::mt19937 rng(2);
  MDB_txn* t;
  mdb_txn_begin(l.env, nullptr, MDB_RDONLY, &t);
  MDB_cursor* c;
  mdb_cursor_open(t, l.dbi, &c);
  for (auto _ : st) {
    for (int i = 0; i < kRanges; ++i) {
      uint32_t lo = uint32_t(rng() % uint32_t(nkeys() - kRangeLen)) + 1;
      MDB_val key{4, &lo}, val;
      int n = 0;
      // MDB_SET_RANGE lands on the first key not below lo, and MDB_NEXT walks on in key order. No
      // upper bound is compared: the keys have no gaps, so 100 records from lo end at lo + 99.
      for (int rc = mdb_cursor_get(c, &key, &val, MDB_SET_RANGE); rc == 0 && n < kRangeLen;
           rc = mdb_cursor_get(c, &key, &val, MDB_NEXT)) {
        Rec r;
        // After the cursor call key points at the key found in the map, no longer at lo.
        memcpy(&r.key, key.mv_data, 4);
        memcpy(&r.a, val.mv_data, 12);
        n += r.key != 0;
      }
      if (n != kRangeLen) abort();
    }
  }
  // A cursor of a read-only transaction is not freed with it, so it is closed here, before the
  // transaction ends and the environment is closed.
  mdb_cursor_close(c);
  mdb_txn_abort(t);
  st.counters["ranges_per_s"] = benchmark::Counter(double(kRanges), benchmark::Counter::kIsIterationInvariantRate);
}

// ---- External sort ------------------------------------------------------

int64_t sort_records() { return nkeys(); }

// Record length: the sort's size over the key count, 12 to 8000 bytes.
int32_t sort_reclen() {
  const char* m = getenv("KESP_BENCH_SORT_MB");
  int64_t mb = m ? atoll(m) : 20;
  // 20 MB over 1000000 records gives 20 bytes; 5 MB would give 5 and is raised to 12. The lower
  // limit leaves room for the 8 key characters, padding and the newline.
  return int32_t(std::clamp<int64_t>(mb * 1000000 / sort_records(), 12, 8000));
}

// Record i: 8 key characters from a fixed generator, then padding and a
// newline; the same lines go to sort(1).
void sort_record(char* buf, uint64_t i, int32_t len) {
  uint64_t x = i * 0x9e3779b97f4a7c15ull;
  // Each character takes the bits from 5 * c upwards, modulo 26, so it is a letter from a to z.
  // Record 0 gets the key aaaaaaaa.
  for (int c = 0; c < 8; ++c) buf[c] = char('a' + (x >> (c * 5)) % 26);
  // The 9 bytes left out are the key and the newline: at length 20, bytes 8 to 18 are padding and
  // byte 19 ends the line.
  memset(buf + 8, 'p', size_t(len - 9));
  buf[len - 1] = '\n';
}

void BM_Sort_Kesp(benchmark::State& st) {
  const int64_t n = sort_records();
  const int32_t len = sort_reclen();
  for (auto _ : st) {
    st.PauseTiming();
    Kesp k;
    if (kesp_createfile(&k.ofn, k.vol, "s", 1, 0, nullptr) < 0) abort();
    std::vector<char> buf(static_cast<size_t>(len));
    for (int64_t i = 0; i < n; ++i) {
      sort_record(buf.data(), uint64_t(i), len);
      RID r;
      if (kesp_rec_insert(k.ofn, 0, buf.data(), len, nullptr, &r)) abort();
    }
    // The input is written out while the clock is stopped, so its pending writes are not charged
    // to the sort.
    if (kesp_file_flush(k.ofn)) abort();
    int32_t dst;
    if (kesp_tmpfile_create(&dst, k.ofn)) abort();
    st.ResumeTiming();
    // Sorts on the first 8 bytes, the key characters from sort_record.
    kesp_key key = {0, 8, 7};
    // The flush of the result is timed as well, since sort(1) also writes its output file within
    // its time.
    if (kesp_sort(k.ofn, &dst, key) || kesp_file_flush(dst)) abort();
    st.PauseTiming();
    // The temporary file goes before the fixture's destructor dismounts the volume.
    kesp_tmpfile_remove(dst);
    st.ResumeTiming();
  }
  st.counters["MB_per_s"] = benchmark::Counter(double(n) * len / 1e6, benchmark::Counter::kIsRate);
}

void BM_Sort_LcAllCSort(benchmark::State& st) {
  const int64_t n = sort_records();
  const int32_t len = sort_reclen();
  const std::string in = workdir() + "/sort.in", out = workdir() + "/sort.out";
  {
    // The inner scope closes the stream, so the whole input has reached the file before sort(1)
    // opens it.
    std::ofstream f(in, std::ios::binary);
    std::vector<char> buf(static_cast<size_t>(len));
    for (int64_t i = 0; i < n; ++i) {
      sort_record(buf.data(), uint64_t(i), len);
      f.write(buf.data(), len);
    }
  }
  // The lines hold no blanks, so field 1 is the whole line. The padding is the same in each, so
  // the 8 key characters decide the order. Temporary files go to the benchmark's own directory.
  const std::string cmd = "LC_ALL=C sort -S 200K -k1,1 -T " + workdir() + " -o " + out + " " + in;
  for (auto _ : st)
    if (system(cmd.c_str())) abort();
  fs::remove(in);
  fs::remove(out);
  st.counters["MB_per_s"] = benchmark::Counter(double(n) * len / 1e6, benchmark::Counter::kIsRate);
}

}  // namespace

// Iterations(1) and UseRealTime() put "/iterations:1/real_time" into the reported name. The pairs
// in main spell that suffix out, so a change here needs the same change there.
BENCHMARK(BM_BulkLoad_Kesp)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulkLoad_Sqlite)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulkLoad_Lmdb)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomInsert_Kesp)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomInsert_Sqlite)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomInsert_Lmdb)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lookup_Kesp)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lookup_Sqlite)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lookup_Lmdb)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RangeScan_Kesp)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RangeScan_Sqlite)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RangeScan_Lmdb)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sort_Kesp)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sort_LcAllCSort)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
// The ratio table compares wall time per run (sort(1) runs in a child).
// Each anchor does the same work: a look-up or a range scan copies every
// record it finds out, as kesp_readrec does.
int main(int argc, char** argv) {
  // Called for its effect: the first call creates the directory and forks the guardian.
  workdir();
  std::vector<std::pair<std::string, std::string>> pairs;
  // Four rows times two anchors give eight pairs, the record store's name first; the sort pair
  // below makes nine.
  for (const char* row : {"BulkLoad", "RandomInsert", "Lookup", "RangeScan"})
    for (const char* anchor : {"Sqlite", "Lmdb"})
      pairs.emplace_back(std::string("BM_") + row + "_Kesp/iterations:1/real_time",
                         std::string("BM_") + row + "_" + anchor + "/iterations:1/real_time");
  pairs.emplace_back("BM_Sort_Kesp/iterations:1/real_time", "BM_Sort_LcAllCSort/iterations:1/real_time");
  const int rc = ntbench::run_with_ratios(argc, argv, pairs, "Ratios by wall time (anchor / ours: above 1 is faster)", true);
  kespbench::print_load();
  return rc;
}
