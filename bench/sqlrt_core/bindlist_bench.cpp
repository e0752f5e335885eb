// Statements through the bind lists against the same statements through a
// program's sqlda, both against the stand-in database server: an INSERT
// by text with two values and a singleton SELECT with one value in and
// one out. Reported: round trips per statement from the peer's log (they
// must be equal), the client's CPU per statement (goal: the lists at most
// 1.1 times the sqlda's) and the wall-time ratio of interleaved
// repetitions (the sqlda the anchor).
#include <benchmark/benchmark.h>
#include <ntest/peer.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../sqlrt/core/tests/host_item.h"
#include "../common/peer_log.h"
#include "../common/ratio_report.h"
#include "ntshim/testroot.h"
#include "sql_peer_run.h"
#include "sqlrt/bindlist.h"
#include "sqlrt/core.h"
#include "sqlrt/conn.h"
#include "sqlrt/stmt.h"

namespace {

// Compares two ways of handing host variables to the same SQL statements. main() starts the peer,
// creates the tables and runs four benchmarks, each of which gives measure() a callable that
// executes one statement. measure() opens a connection of its own, then files CPU time and round
// trips under a label in two global maps. After the runs main() looks the same labels up again to
// print medians, so the strings in both places must agree.
constexpr int kStatements = 2000;
// Both are set in main() before the benchmarks run, since measure() counts round trips by reading
// the log.
std::string g_dir, g_log;
std::map<std::string, std::vector<double>> g_cpu;   // CPU µs per statement, each repetition
std::map<std::string, std::vector<double>> g_trips;  // round trips per statement

bool connect_db() {
  sqli_connect_open(nullptr, 0, "stores@ol_peer", "bench", nullptr, 0);
  return *fnsqlcode() == 0 && sqli_db_open("stores", 0) == 0;
}

// The tables, once: b for the inserts, s with its one row for the selects.
bool make_tables() {
  // This connection serves the setup alone and is closed at the end; measure() makes its own.
  if (!connect_db()) return false;
  for (const char* sql : {"create table b (k integer, v integer)", "create table s (k integer, v integer)",
                          "insert into s values (1, 7)"}) {
    int16_t pair[2] = {-1, -1};
    char* pieces[] = {const_cast<char*>(sql), nullptr};
    if (sqli_stmt(nullptr, pair, pieces, 0, nullptr, nullptr, nullptr, 0) != 0) return false;
  }
  sqlexit();
  return true;
}

// Runs `op` once per iteration and records CPU and round trips.
template <class Op>
void measure(benchmark::State& state, const char* name, Op op) {
  if (!connect_db()) {
    state.SkipWithError("connect failed");
    return;
  }
  // Taken after connecting, so the exchanges of the connection setup stay out of the count. The
  // CPU clock is read last before the loop and first after it, which keeps the reading of the log
  // out of the client's CPU time.
  const size_t trips0 = ntbench::peer_exchanges(g_log);
  const double cpu0 = ntbench::thread_cpu();
  for (auto _ : state) {
    if (!op()) {
      state.SkipWithError("statement failed");
      break;
    }
  }
  const double n = static_cast<double>(state.iterations());
  // Seconds become microseconds per statement: 0.1 s over 2000 statements is 50 us.
  const double cpu = (ntbench::thread_cpu() - cpu0) * 1e6 / n;
  const double trips = static_cast<double>(ntbench::peer_exchanges(g_log) - trips0) / n;
  state.counters["client_cpu_us_per_stmt"] = cpu;
  state.counters["round_trips_per_stmt"] = trips;
  // One value is added per run of the benchmark, so repetitions pile up under the same label for
  // median().
  g_cpu[name].push_back(cpu);
  g_trips[name].push_back(trips);
  state.SetItemsProcessed(state.iterations());
  sqlexit();
}

// Writable arrays, because the runtime takes the statement text as an array of char pointers ended
// by a null.
char g_ins[] = "insert into b values (?, ?)";
char g_sel[] = "select v from s where k = ?";

void BM_sqlda_insert(benchmark::State& state) {
  int32_t k = 0, v = 1;
  // The entries keep the addresses of k and v, so they are built once and a statement needs no
  // more than the new k.
  sqlda_entry hv[2] = {item(103, 4, &k), item(103, 4, &v)};
  char* pieces[] = {g_ins, nullptr};
  measure(state, "sqlda insert", [&] {
    // k starts again from 1 in each run. Table b has no key, so repeated values are accepted.
    ++k;
    int16_t pair[2] = {-1, -1};
    return sqli_stmt(nullptr, pair, pieces, 2, hv, nullptr, nullptr, 0) == 0;
  });
}

void BM_bindlist_insert(benchmark::State& state) {
  int32_t k = 0, v = 1;
  char* pieces[] = {g_ins, nullptr};
  measure(state, "bind-list insert", [&] {
    ++k;
    // The list is built anew for each statement: first the number of values, then one bind call
    // per value in the order of the question marks. That work is inside the measured part, as it
    // is the cost being compared.
    sqli_mt_ibc(2);
    sqli_mt_ibind(102, &k, 4, 0, nullptr, 0, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0);
    sqli_mt_ibind(102, &v, 4, 0, nullptr, 0, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0);
    sqli_mt_stmnt(pieces, 2);
    // Success is read from the SQL code here, not from a return value.
    return *fnsqlcode() == 0;
  });
}

void BM_sqlda_select(benchmark::State& state) {
  int32_t k = 1, v = 0;
  sqlda_entry in = item(103, 4, &k), out = item(103, 4, &v);
  char* pieces[] = {g_sel, nullptr};
  measure(state, "sqlda select", [&] {
    // Cleared first so that the 7 left by the previous statement cannot pass for a fresh result. 7
    // is the value make_tables() stored for k = 1.
    v = 0;
    return sqli_slct(nullptr, nullptr, pieces, 1, &in, 1, &out, 0, nullptr, 0) == 0 && v == 7;
  });
}

void BM_bindlist_select(benchmark::State& state) {
  int32_t k = 1, v = 0;
  char* pieces[] = {g_sel, nullptr};
  measure(state, "bind-list select", [&] {
    v = 0;
    // The input and output lists are each announced with a count before their binds, and both are
    // rebuilt for every SELECT.
    sqli_mt_ibc(1);
    sqli_mt_ibind(102, &k, 4, 0, nullptr, 0, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0);
    sqli_mt_obc(1);
    sqli_mt_obind(102, &v, 4, 0, nullptr, 0, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0);
    return sqli_mt_slct(pieces, 1, 1, 0) == 0 && v == 7;
  });
}

// The fixed iteration count and UseRealTime become part of the reported name, which main() has to
// rebuild for its pairs. A fixed count also spares the library's trial runs, which would otherwise
// add values to the maps.
BENCHMARK(BM_sqlda_insert)->Iterations(kStatements)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_bindlist_insert)->Iterations(kStatements)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_sqlda_select)->Iterations(kStatements)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_bindlist_select)->Iterations(kStatements)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Takes its argument by value, so sorting leaves the recorded order alone. {3, 1, 2} gives 2, {4,
// 1, 3, 2} gives 2.5, and an empty vector gives 0, which main() uses to leave a line out.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  ntshim::TempRoot root;
  sqliloop::PeerRun run;
  const bool up = sqliloop::start_sql_peer("sqbindb", SQLSERVER_PEER, SQLRT_BENCH_AUTHLIB, "ol_peer", run,
                                           [](const std::string& dir) {
                                             // An empty file is a valid empty database to sqlite;
                                             // make_tables() fills it through the runtime
                                             // afterwards.
                                             std::ofstream(dir + "/stores.db").close();
                                             return true;
                                           });
  g_dir = run.dir;
  g_log = run.log;
  if (!up || !make_tables()) return 1;
  // Gives "/iterations:2000/real_time", the suffix of the registered names.
  const std::string it = "/iterations:" + std::to_string(kStatements) + "/real_time";
  int rc = ntbench::run_with_ratios(argc, argv,
                                    {{"BM_bindlist_insert" + it, "BM_sqlda_insert" + it},
                                     {"BM_bindlist_select" + it, "BM_sqlda_select" + it}},
                                    "Bind lists against a program's sqlda (sqlda wall time / bind lists')");
  std::printf("\nClient CPU and round trips per statement, medians of the repetitions:\n");
  for (const char* what : {"insert", "select"}) {
    const double ours = median(g_cpu[std::string("bind-list ") + what]);
    const double anchor = median(g_cpu[std::string("sqlda ") + what]);
    const double t_ours = median(g_trips[std::string("bind-list ") + what]);
    const double t_anchor = median(g_trips[std::string("sqlda ") + what]);
    // A benchmark that did not run has a median of 0; skipping it also avoids dividing by zero.
    if (anchor <= 0) continue;
    std::printf("  %-7s CPU bind lists %.2f us, sqlda %.2f us: %.3fx (goal <= 1.1)%s; round trips %.2f and %.2f%s\n",
                what, ours, anchor, ours / anchor, ours / anchor <= 1.1 ? "" : "  MISSED", t_ours, t_anchor,
                t_ours == t_anchor ? "" : "  DIFFER");
  }
  // The peer is released before the directory holding its database and log is deleted.
  run.peer.reset();
  std::system(("rm -rf " + g_dir).c_str());
  return rc;
}
