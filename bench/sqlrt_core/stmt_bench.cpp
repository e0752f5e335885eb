// The statement road against the stand-in database server (Python and
// sqlite behind it): round trips per statement from the peer's exchange
// log, then 10 000 prepared INSERTs and 10 000 singleton SELECTs through
// dlsqlrt (statements per second, client CPU per statement) against the
// same statements through sqlite3's C API in this process, and the share
// of Python's sqlite3 module inside the peer (the same executes, timed in
// Python). One run each.
#include <benchmark/benchmark.h>
#include <ntest/peer.h>
#include <sqlite3.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "../common/peer_log.h"
#include <vector>

#include "../../sqlrt/core/stmt_internal.h"
#include "../../sqlrt/core/tests/host_item.h"
#include "../common/ratio_report.h"
#include "sql_peer_run.h"
#include "ntshim/testroot.h"
#include "sqlrt/conn.h"
#include "sqlrt/stmt.h"

namespace {

// Measures the client library against a Python database server in two ways: how many exchanges
// each operation costs, and how long 10,000 inserts and selects take beside sqlite3 called
// directly. main starts and registers the server, then sets g_dir and g_log, which the helpers and
// benchmarks read. round_trips runs first and prints its table, then the timed benchmarks run. The
// server goes away before its folder is deleted, as its database and log live there.
constexpr int kStatements = 10000;
std::string g_dir, g_log;

using sqliloop::run;

// The count so far, taken from the log; callers subtract two readings to get the cost of one
// operation.
size_t exchanges() { return ntbench::peer_exchanges(g_log); }
using ntbench::thread_cpu;

// Runs a statement that has no host variables and returns the library's status. The piece list
// ends with a null pointer.
int32_t text(const char* sql) {
  int16_t pair[2] = {0, 0};
  char* pieces[] = {const_cast<char*>(sql), nullptr};
  return sqli_stmt(nullptr, pair, pieces, 0, nullptr, nullptr, nullptr, 0);
}

bool connect_db() {
  sqli_connect_open(nullptr, 0, "stores@ol_peer", "bench", nullptr, 0);
  // The database is opened only if the connection succeeded; both must work for true.
  return *fnsqlcode() == 0 && sqli_db_open("stores", 0) == 0;
}

// Exchanges of each operation, from the peer's log.
void round_trips() {
  if (!connect_db()) {
    std::printf("round trips: connect failed (%d)\n", *fnsqlcode());
    return;
  }
  // The thread's state, whose flags the deferred steps below switch on and off.
  sqlthread_t* st = CheckGlobInit();
  text("create table rt (k integer, v integer)");
  int32_t k = 1, v = 2;
  sqlda_entry hv[2] = {item(103, 4, &k), item(103, 4, &v)};
  sqlda in{};
  in.count = 2;
  in.items = hv;
  // Shared by the steps: each PREPARE stores its cursor here and the EXECUTE after it uses it.
  sqlcurs_t* prep = nullptr;
  struct Op {
    const char* what;
    double goal;
    // The steps depend on their order. COMMIT needs the BEGIN before it, each EXECUTE needs its
    // PREPARE, and the deferred flag set by one step stays on until the last step clears it.
    std::function<void()> op;
  } ops[] = {
      {"DATABASE", 1, [] { sqli_db_open("stores", 0); }},
      {"BEGIN", 1, [] { sqli_trans_begin(); }},
      {"COMMIT", 1, [] { sqli_trans_commit(); }},
      {"sqli_stmt (INSERT by text)", 1, [&] {
         int16_t pair[2] = {0, 0};
         char t[] = "insert into rt values (?, ?)";
         char* pieces[] = {t, nullptr};
         sqli_stmt(nullptr, pair, pieces, 2, hv, nullptr, nullptr, 0);
       }},
      {"sqli_slct", 1, [&] {
         int32_t out = 0;
         sqlda_entry o = item(103, 4, &out);
         char t[] = "select v from rt where k = ? limit 1";
         char* pieces[] = {t, nullptr};
         sqli_slct(nullptr, nullptr, pieces, 1, hv, 1, &o, 0, nullptr, 0);
       }},
      {"PREPARE", 1, [&] { prep = sqli_prep(nullptr, "p", "insert into rt values (?, ?)", nullptr, 0, 0); }},
      {"EXECUTE", 1, [&] { sqli_exec(nullptr, prep, &in, nullptr, nullptr, nullptr, nullptr, nullptr, 0); }},
      {"EXECUTE IMMEDIATE", 2, [] { sqli_exec_immed("update rt set v = 3 where k = 1"); }},
      {"PREPARE (deferred)", 0, [&] {
         // With the flag on, the prepare is expected to cost no exchange of its own and to travel
         // with the first execute, hence the goals 0 and 1. In the same way EXECUTE IMMEDIATE
         // drops from 2 to 1.
         st->st_stmtflags |= ST_DEFER_PREPARE;
         prep = sqli_prep(nullptr, "d", "insert into rt values (?, ?)", nullptr, 0, 0);
       }},
      {"first EXECUTE (deferred)", 1,
       [&] { sqli_exec(nullptr, prep, &in, nullptr, nullptr, nullptr, nullptr, nullptr, 0); }},
      {"EXECUTE IMMEDIATE (deferred, capability 0x20)", 1, [&] {
         sqli_exec_immed("update rt set v = 4 where k = 1");
         st->st_stmtflags &= ~ST_DEFER_PREPARE;
       }},
  };
  std::printf("Round trips per statement (peer's counter; OPTMSG 0):\n");
  for (auto& o : ops) {
    // Read right around the operation, so the difference holds only its exchanges. The match must
    // be exact: fewer than the goal also prints MISSED.
    size_t before = exchanges();
    o.op();
    size_t after = exchanges();
    std::printf("  %-48s %zu (goal %.0f)%s\n", o.what, after - before, o.goal,
                static_cast<double>(after - before) == o.goal ? "" : "  MISSED");
  }
  sqlexit();
}

// The share of Python's sqlite3 module inside the peer: the same executes
// on its own database, timed in Python (seconds per statement).
double python_share(const char* kind) {
  // Each kind gets a database file of its own, apart from the stores.db that the server uses.
  std::string db = g_dir + "/py_" + kind + ".db";
  // The script runs in autocommit mode, so each insert is its own transaction. It seeds the row
  // (0, 0) for the select to find, and starts its clock only after that setup.
  std::string script =
      "import sqlite3, time\n"
      "c = sqlite3.connect('" + db + "', isolation_level=None)\n"
      "c.execute('create table if not exists b (k integer, v integer)')\n"
      "c.execute('insert into b values (0, 0)')\n"
      "t = time.perf_counter()\n"
      "for i in range(" + std::to_string(kStatements) + "):\n" +
      (std::strcmp(kind, "insert") == 0 ? "    c.execute('insert into b values (?, ?)', [i, i])\n"
                                        : "    c.execute('select v from b where k = ?', [0]).fetchall()\n") +
      "print((time.perf_counter() - t) / " + std::to_string(kStatements) + ")\n";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before python3 opens it.
  std::ofstream(g_dir + "/share.py") << script;
  // atof yields 0 when the output holds no number, so a failed script shows up as a zero share.
  return std::atof(run("python3 " + g_dir + "/share.py").c_str());
}

void BM_dlsqlrt_prepared_insert(benchmark::State& state) {
  if (!connect_db()) {
    state.SkipWithError("connect failed");
    return;
  }
  text("create table if not exists b (k integer, v integer)");
  sqlcurs_t* p = sqli_prep(nullptr, "ins", "insert into b values (?, ?)", nullptr, 0, 0);
  int32_t k = 0;
  // Both columns point at k, so raising k in the loop changes the next row without rebuilding the
  // descriptors.
  sqlda_entry hv[2] = {item(103, 4, &k), item(103, 4, &k)};
  sqlda in{};
  in.count = 2;
  in.items = hv;
  // Taken after connecting and preparing, so the counter covers the execute loop alone.
  double cpu0 = thread_cpu();
  for (auto _ : state) {
    ++k;
    if (sqli_exec(nullptr, p, &in, nullptr, nullptr, nullptr, nullptr, nullptr, 0) != 0) {
      state.SkipWithError("execute failed");
      break;
    }
  }
  // Seconds to microseconds per statement: 0.25 s over 10,000 statements is 25.
  state.counters["client_cpu_us_per_stmt"] = (thread_cpu() - cpu0) * 1e6 / static_cast<double>(state.iterations());
  // Runs after the timed loop, so the Python process adds nothing to the measured time.
  state.counters["peer_python_sqlite_us_per_stmt"] = python_share("insert") * 1e6;
  state.SetItemsProcessed(state.iterations());
  sqlexit();
}

void BM_dlsqlrt_singleton_select(benchmark::State& state) {
  if (!connect_db()) {
    state.SkipWithError("connect failed");
    return;
  }
  text("create table if not exists s (k integer, v integer)");
  text("insert into s values (1, 7)");
  int32_t k = 1, v = 0;
  sqlda_entry in = item(103, 4, &k), out = item(103, 4, &v);
  char t[] = "select v from s where k = ?";
  char* pieces[] = {t, nullptr};
  double cpu0 = thread_cpu();
  for (auto _ : state) {
    // Hands over the whole statement text on each pass, with no prepare beforehand. Checking v
    // against 7 shows that the row reached the host variable.
    if (sqli_slct(nullptr, nullptr, pieces, 1, &in, 1, &out, 0, nullptr, 0) != 0 || v != 7) {
      state.SkipWithError("select failed");
      break;
    }
  }
  state.counters["client_cpu_us_per_stmt"] = (thread_cpu() - cpu0) * 1e6 / static_cast<double>(state.iterations());
  state.counters["peer_python_sqlite_us_per_stmt"] = python_share("select") * 1e6;
  state.SetItemsProcessed(state.iterations());
  sqlexit();
}

// The anchor: the same statements through sqlite3's C API in this process,
// on a database file in autocommit mode as the peer runs them.
void BM_sqlite_prepared_insert(benchmark::State& state) {
  sqlite3* db = nullptr;
  std::string path = g_dir + "/anchor_insert.db";
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    state.SkipWithError("sqlite open failed");
    return;
  }
  sqlite3_exec(db, "create table if not exists b (k integer, v integer)", nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "insert into b values (?, ?)", -1, &s, nullptr);
  int k = 0;
  for (auto _ : state) {
    ++k;
    sqlite3_bind_int(s, 1, k);
    sqlite3_bind_int(s, 2, k);
    if (sqlite3_step(s) != SQLITE_DONE) {
      state.SkipWithError("sqlite step failed");
      break;
    }
    // Without the reset, the next bind on a stepped statement would fail with SQLITE_MISUSE.
    sqlite3_reset(s);
  }
  // Finalizing comes first, because sqlite3_close refuses a connection that still has open
  // statements.
  sqlite3_finalize(s);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

void BM_sqlite_singleton_select(benchmark::State& state) {
  sqlite3* db = nullptr;
  std::string path = g_dir + "/anchor_select.db";
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    state.SkipWithError("sqlite open failed");
    return;
  }
  // sqlite3_exec runs both statements of the text in turn, so the row exists before the select is
  // prepared.
  sqlite3_exec(db, "create table if not exists s (k integer, v integer); insert into s values (1, 7)", nullptr,
               nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "select v from s where k = ?", -1, &s, nullptr);
  for (auto _ : state) {
    sqlite3_bind_int(s, 1, 1);
    // Result columns count from 0, while the parameter bound above counts from 1.
    if (sqlite3_step(s) != SQLITE_ROW || sqlite3_column_int(s, 0) != 7) {
      state.SkipWithError("sqlite select failed");
      break;
    }
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

// A fixed count turns off the library's own search for an iteration number. Wall time is used
// because the client spends part of each statement waiting for the server, which CPU time would
// not show.
BENCHMARK(BM_dlsqlrt_prepared_insert)->Iterations(kStatements)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_sqlite_prepared_insert)->Iterations(kStatements)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_dlsqlrt_singleton_select)->Iterations(kStatements)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_sqlite_singleton_select)->Iterations(kStatements)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  ntshim::TempRoot root;
  sqliloop::PeerRun run;
  const bool up = sqliloop::start_sql_peer("sqstmtb", SQLSERVER_PEER, SQLRT_BENCH_AUTHLIB, "ol_peer", run,
                                           [](const std::string& dir) {
                                             // Creates an empty file, which sqlite accepts as a
                                             // database without tables; the benchmarks make their
                                             // own.
                                             std::ofstream(dir + "/stores.db").close();
                                             return true;
                                           });
  g_dir = run.dir;
  g_log = run.log;
  if (!up) return 1;
  round_trips();
  // One run of each: 10 000 statements.
  std::vector<std::string> store(argv, argv + argc);
  bool reps = false;
  // Looks for the flag as a prefix, so a repetition count given on the command line wins over the
  // default of 1.
  for (auto& a : store) reps = reps || a.rfind("--benchmark_repetitions", 0) == 0;
  if (!reps) store.emplace_back("--benchmark_repetitions=1");
  std::vector<char*> args;
  // These pointers lead into the strings of store, so they are taken only after the last append; a
  // later one could move the strings.
  for (auto& s : store) args.push_back(s.data());
  // The names must match the reported ones, to which the library adds the iteration count and the
  // real-time suffix. Changing kStatements therefore means changing the 10000 here too.
  int rc = ntbench::run_with_ratios(static_cast<int>(args.size()), args.data(),
                                    {{"BM_dlsqlrt_prepared_insert/iterations:10000/real_time", "BM_sqlite_prepared_insert/iterations:10000/real_time"},
                                     {"BM_dlsqlrt_singleton_select/iterations:10000/real_time",
                                      "BM_sqlite_singleton_select/iterations:10000/real_time"}},
                                    "Statements: dlsqlrt and the peer vs sqlite3's C API in-process");
  // Releases the server before its folder is removed.
  run.peer.reset();
  std::system(("rm -rf " + g_dir).c_str());
  return rc;
}
