// A 10 000-element LIST of INTEGER through the collection statements
// (inserts one by one, a cursor walk over every element, an UPDATE of every
// element) against sqlite3's C API doing the same on an in-memory table
// (a position column as the key).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>

#include "ratio_report.h"
#include "sqlrt/collitems.h"
#include "sqlrt/collstmt.h"
#include "sqlrt/core.h"
#include "sqlrt/stmt.h"
#include "sqlrt/typeinfo.h"
#include "../../sqlrt/core/conn_internal.h"

namespace {

// Times three jobs on a list held in a collection variable and on an sqlite3 in-memory table of
// the same size. ListVar owns the collection and the host variable through which statements reach
// it, and its fill() loads the integers 0 to 9999 that sqlite_fill() also stores. The insert pair
// builds a new container inside the timed loop, while the walk and update pairs fill one
// beforehand and time the repeated passes. main() then pairs the benchmarks by their reported
// names.
constexpr int kElems = 10000;

// A LIST of INTEGER with its type description and host variable in one object. hv.data holds the
// address of this object's own c, so a copied or moved ListVar would still work on the original's
// collection.
struct ListVar {
  alignas(8) char tib[COLLTI_SIZE(3)] = {};
  collvar_t c;
  sqlda_entry hv{};
  ListVar() {
    auto* ti = reinterpret_cast<colltypeinfo_t*>(tib);
    // Two entries describe the type: the list itself, then its element one level down, a 4-byte
    // integer. The buffer is sized for three.
    ti->nfields = 2;
    ti->entries[0].seqno = 1;
    ti->entries[0].type = SQLT_LIST;
    ti->entries[1].seqno = 2;
    ti->entries[1].level_no = 1;
    ti->entries[1].type = SQLT_INTEGER;
    ti->entries[1].length = 4;
    dlx_coll_init(&c, ti, 1, nullptr, 0);
    hv.type = host_collection;
    hv.data = reinterpret_cast<char*>(&c);
    hv.ind_type = -1;
  }
  ~ListVar() {
    // BM_coll_walk has already freed its cursor structure when the list is destroyed, so whatever
    // pointer cl_curs still holds is cleared before dlx_coll_free can see it.
    c.cl_curs = nullptr;
    dlx_coll_free(&c);
  }
  int fill() {
    int32_t v = 0;
    // The item holds the address of v, so advancing the loop variable is enough to give the next
    // insert its value. A zeroed entry closes the array.
    collitem_t it[] = {{reinterpret_cast<char*>(&v), SQLT_INTEGER, 4, 0, 0}, {}};
    for (v = 0; v < kElems; ++v)
      if (sqli_stmt_coll(1, &hv, it, nullptr, nullptr, CS_T_INSERT, 0) != 0) return -1;
    return 0;
  }
};

void BM_coll_insert(benchmark::State& st) {
  CheckGlobInit();
  for (auto _ : st) {
    // The list is set up and freed inside the timed loop, as the table is in BM_sqlite_insert.
    ListVar l;
    if (l.fill() != 0) st.SkipWithError("insert failed");
    benchmark::DoNotOptimize(l.c.cl_cardinality);
  }
}
BENCHMARK(BM_coll_insert)->Unit(benchmark::kMillisecond)->Iterations(1);

sqlite3* new_table() {
  // The integer primary key is sqlite's rowid, so a position is looked up directly in the table's
  // own tree. The caller closes the handle.
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "create table t(pos integer primary key, a integer)", nullptr, nullptr, nullptr);
  return db;
}
void sqlite_fill(sqlite3* db) {
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "insert into t(pos, a) values (?, ?)", -1, &ins, nullptr);
  // One transaction spans the 10 000 inserts, which spares a commit per row.
  sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
  for (int v = 0; v < kElems; ++v) {
    sqlite3_bind_int(ins, 1, v + 1);
    sqlite3_bind_int(ins, 2, v);
    sqlite3_step(ins);
    // sqlite refuses new bindings on a statement that has been stepped and not reset.
    sqlite3_reset(ins);
  }
  sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
  sqlite3_finalize(ins);
}

void BM_sqlite_insert(benchmark::State& st) {
  for (auto _ : st) {
    sqlite3* db = new_table();
    sqlite_fill(db);
    sqlite3_close(db);
  }
}
BENCHMARK(BM_sqlite_insert)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_coll_walk(benchmark::State& st) {
  CheckGlobInit();
  ListVar l;
  if (l.fill() != 0) st.SkipWithError("insert failed");
  int32_t out = 0;
  sqlda_entry o{};
  o.type = host_long;
  o.length = 4;
  o.data = reinterpret_cast<char*>(&out);
  o.ind_type = -1;
  sqlda ins{1, &l.hv, {}, 0, {}};
  sqlda outs{1, &o, {}, 0, {}};
  for (auto _ : st) {
    // A zeroed cursor structure is made for each walk, so declaring, opening and freeing the
    // cursor count in the time. The memory comes from calloc, so it is released here after
    // sqli_curs_free_coll.
    auto* r = static_cast<sqlcurs_t*>(std::calloc(1, sizeof(sqlcurs_t)));
    _sqsetup(r);
    int64_t sum = 0, n = 0;
    sqli_curs_decl_coll(r, nullptr, nullptr, &ins, &outs, nullptr, nullptr, CS_T_SELECT, 0);
    sqli_curs_open_coll(r, nullptr, nullptr);
    while (sqli_curs_fetch_coll(r, nullptr, nullptr) == 0) {
      sum += out;
      ++n;
    }
    sqli_curs_free_coll(r);
    std::free(r);
    // Any nonzero fetch result ends the loop, an error as well as the end of the list; the row
    // count tells them apart. A full walk gives n = 10000 and sum = 49995000.
    if (n != kElems) st.SkipWithError("walk short");
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_coll_walk)->Unit(benchmark::kMillisecond);

void BM_sqlite_walk(benchmark::State& st) {
  sqlite3* db = new_table();
  sqlite_fill(db);
  sqlite3_stmt* sel = nullptr;
  // Prepared once outside the loop. Ordering by the primary key follows the table's own order, so
  // no sort is added to the walk.
  sqlite3_prepare_v2(db, "select a from t order by pos", -1, &sel, nullptr);
  for (auto _ : st) {
    int64_t sum = 0, n = 0;
    while (sqlite3_step(sel) == SQLITE_ROW) {
      sum += sqlite3_column_int(sel, 0);
      ++n;
    }
    sqlite3_reset(sel);
    if (n != kElems) st.SkipWithError("walk short");
    benchmark::DoNotOptimize(sum);
  }
  sqlite3_finalize(sel);
  sqlite3_close(db);
}
BENCHMARK(BM_sqlite_walk)->Unit(benchmark::kMillisecond);

void BM_coll_update_all(benchmark::State& st) {
  CheckGlobInit();
  ListVar l;
  if (l.fill() != 0) st.SkipWithError("insert failed");
  int32_t v = 0;
  collitem_t it[] = {{reinterpret_cast<char*>(&v), SQLT_INTEGER, 4, 0, 0}, {}};
  for (auto _ : st) {
    // The item points at v, so each pass writes a new value: 1, then 2, and so on.
    ++v;
    if (sqli_stmt_coll(1, &l.hv, it, nullptr, nullptr, CS_T_UPDATE_ALL, 0) != 0)
      st.SkipWithError("update failed");
  }
}
BENCHMARK(BM_coll_update_all)->Unit(benchmark::kMillisecond);

void BM_sqlite_update_all(benchmark::State& st) {
  sqlite3* db = new_table();
  sqlite_fill(db);
  sqlite3_stmt* up = nullptr;
  sqlite3_prepare_v2(db, "update t set a = ?", -1, &up, nullptr);
  int v = 0;
  for (auto _ : st) {
    sqlite3_bind_int(up, 1, ++v);
    // An UPDATE returns no rows, so one step changes the whole table.
    sqlite3_step(up);
    sqlite3_reset(up);
  }
  sqlite3_finalize(up);
  sqlite3_close(db);
}
BENCHMARK(BM_sqlite_update_all)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Each pair names our benchmark first and its anchor second, exactly as the library reports
  // them: Iterations(1) adds "/iterations:1" to the insert names, and the others carry no suffix.
  return ntbench::run_with_ratios(argc, argv,
                                  {{"BM_coll_insert/iterations:1", "BM_sqlite_insert/iterations:1"},
                                   {"BM_coll_walk", "BM_sqlite_walk"},
                                   {"BM_coll_update_all", "BM_sqlite_update_all"}});
}
