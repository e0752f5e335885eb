// Datetime arithmetic, comparison and text, each beside its anchor
// (std::chrono on calendar fields, time-point comparison, strftime), and
// the per-row conversion of a 20-column packed row into host variables
// beside SQLite reading a 20-column row into the same host variables. The
// row benchmark also counts the allocations per row (run-time table and
// operator new).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "sqlrt/core.h"
#include "sqlrt/datetime.h"
#include "sqlrt/typeinfo.h"
#include "sqlrt/valrec.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Times datetime arithmetic, comparison and text, and the move of a 20-column row into host
// variables, each beside another implementation. One fixed-seed sample, built on first use and
// then shared, holds the same moments in library, chrono and struct tm form. The row benchmarks
// take their column types and lengths from kCols. A replaced operator new and a malloc hook feed
// two counters, which the packed-row benchmark reads before and after its loop.
std::atomic<long> g_news{0};
}  // namespace

// Replaces the global operator for the whole program, so C++ allocations outside this namespace
// count too. A zero size asks for one byte, because malloc(0) may return null and that would be
// taken as failure.
void* operator new(size_t n) {
  g_news.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both forms go to free because the operator new above takes its memory from malloc; the three
// must change together.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono;

constexpr int kYS = TU_DTENCODE(TU_YEAR, TU_SECOND);
constexpr int kDS = TU_IENCODE(5, TU_DAY, TU_SECOND);

// Index k is one moment in dt, tp and tms and one span in iv and dur, so the vectors must grow in
// step.
struct Sample {
  std::vector<dtime_t> dt;
  std::vector<intrvl_t> iv;
  std::vector<sys_seconds> tp;
  std::vector<seconds> dur;
  std::vector<struct tm> tms;
  Sample() {
    std::mt19937_64 rng(3);
    for (int k = 0; k < 4096; ++k) {
      const int y = 1900 + static_cast<int>(rng() % 200), m = 1 + static_cast<int>(rng() % 12);
      // Days stop at 28, so each date exists in every month and year.
      const int d = 1 + static_cast<int>(rng() % 28), h = static_cast<int>(rng() % 24);
      const int mi = static_cast<int>(rng() % 60), s = static_cast<int>(rng() % 60);
      const long days = static_cast<long>(rng() % 5000), secs = static_cast<long>(rng() % 86400);
      char t[64];
      std::snprintf(t, sizeof t, "%04d-%02d-%02d %02d:%02d:%02d", y, m, d, h, mi, s);
      dtime_t x{static_cast<int16_t>(kYS), {}};
      rstrdtime(t, &x.dt_dec, kYS);
      dt.push_back(x);
      // Splits the seconds of a day into fields: 3725 becomes 01:02:05. dur gets the same span as
      // a plain count of seconds.
      std::snprintf(t, sizeof t, "%ld %02ld:%02ld:%02ld", days, secs / 3600, secs / 60 % 60, secs % 60);
      intrvl_t i{static_cast<int16_t>(kDS), {}};
      rstrinv(t, &i.in_dec, kDS);
      iv.push_back(i);
      tp.push_back(sys_days{year{y} / m / d} + hours{h} + minutes{mi} + seconds{s});
      dur.push_back(seconds{days * 86400 + secs});
      struct tm tmv{};
      tmv.tm_year = y - 1900;
      tmv.tm_mon = m - 1;
      tmv.tm_mday = d;
      tmv.tm_hour = h;
      tmv.tm_min = mi;
      tmv.tm_sec = s;
      tms.push_back(tmv);
    }
  }
};
// Callers fetch the sample before their loop, so building it is never timed.
const Sample& sample() {
  static const Sample s;
  return s;
}

void BM_dtaddinv(benchmark::State& st) {
  const Sample& s = sample();
  size_t i = 0;
  dtime_t r{};
  for (auto _ : st) {
    const size_t k = i++ & 4095;
    // The casts only fit the parameter types. The sample is a const object shared with the other
    // benchmarks, so the call must leave both inputs unchanged.
    dtaddinv(const_cast<dtime_t*>(&s.dt[k]), const_cast<intrvl_t*>(&s.iv[k]), &r);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_dtaddinv);

// The same work with std::chrono: calendar fields to a time point, plus the
// span, back to calendar fields.
void BM_chrono_add(benchmark::State& st) {
  const Sample& s = sample();
  size_t i = 0;
  for (auto _ : st) {
    const size_t k = i++ & 4095;
    const struct tm& t = s.tms[k];
    const sys_seconds tp = sys_days{year{t.tm_year + 1900} / (t.tm_mon + 1) / t.tm_mday} +
                           hours{t.tm_hour} + minutes{t.tm_min} + seconds{t.tm_sec};
    const sys_seconds r = tp + s.dur[k];
    // floor goes to the earlier day even before 1970, where a plain cast would round towards zero.
    // One second before the epoch thus gives day -1 and 23:59:59, and hms never sees a negative
    // time.
    const auto dp = floor<days>(r);
    const year_month_day ymd{dp};
    const hh_mm_ss hms{r - dp};
    benchmark::DoNotOptimize(ymd);
    benchmark::DoNotOptimize(hms);
  }
}
BENCHMARK(BM_chrono_add);

void BM_dtcompare(benchmark::State& st) {
  const Sample& s = sample();
  size_t i = 0;
  for (auto _ : st) {
    const size_t k = i++ & 4095;
    // Comparing the bare decimals orders the datetimes correctly because all of them share the
    // qualifier kYS. The mask pairs the last entry with the first.
    const int c = deccmp(&s.dt[k].dt_dec, &s.dt[(k + 1) & 4095].dt_dec);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_dtcompare);

void BM_chrono_compare(benchmark::State& st) {
  const Sample& s = sample();
  size_t i = 0;
  for (auto _ : st) {
    const size_t k = i++ & 4095;
    // Yields -1, 0 or 1, so the anchor does a three-way comparison and not just a single
    // less-than.
    const int c = s.tp[k] < s.tp[(k + 1) & 4095] ? -1 : s.tp[k] > s.tp[(k + 1) & 4095] ? 1 : 0;
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_chrono_compare);

void BM_rdtimestr(benchmark::State& st) {
  const Sample& s = sample();
  size_t i = 0;
  char text[64];
  for (auto _ : st) {
    rdtimestr(&s.dt[i++ & 4095].dt_dec, kYS, text);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_rdtimestr);

void BM_strftime(benchmark::State& st) {
  const Sample& s = sample();
  size_t i = 0;
  char text[64];
  for (auto _ : st) {
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &s.tms[i++ & 4095]);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_strftime);

// A 20-column row: its SQL types, packed lengths and host types.
struct Col {
  // For text hosts hlen is len plus one for the terminating zero; for datetime and interval both
  // fields carry the qualifier, not a byte count.
  int type, len, host, hlen;
};
const Col kCols[20] = {
    {SQLT_INTEGER, 4, host_long, 4},        {SQLT_SMALLINT, 2, host_short, 2},
    {SQLT_FLOAT, 8, host_double, 8},        {SQLT_DECIMAL, 0x0A02, host_decimal, 22},
    {SQLT_DATE, 4, host_date, 4},           {SQLT_DATETIME, kYS, host_datetime, kYS},
    {SQLT_CHAR, 20, host_char, 21},         {SQLT_VARCHAR, 30, host_string, 31},
    {SQLT_INT8, 10, host_int8, 10},         {SQLT_MONEY, 0x0802, host_money, 22},
    {SQLT_INTEGER, 4, host_long, 4},        {SQLT_FLOAT, 8, host_double, 8},
    {SQLT_CHAR, 10, host_char, 11},         {SQLT_DECIMAL, 0x1004, host_decimal, 22},
    {SQLT_INTERVAL, kDS, host_interval, kDS}, {SQLT_SMALLINT, 2, host_short, 2},
    {SQLT_VARCHAR, 40, host_string, 41},    {SQLT_INTEGER, 4, host_long, 4},
    {SQLT_DATE, 4, host_date, 4},           {SQLT_CHAR, 8, host_char, 9},
};

// Converts 20 texts to packed columns once, giving each a 64-byte slot, so the timed loop starts
// from packed data.
struct Row {
  std::vector<char> packed;
  std::vector<int> offset;
  Row() {
    // Entry c must be a text that converts to the type of kCols[c], so the two lists keep the same
    // order.
    const char* texts[20] = {"123456", "-42", "3.25", "12345678.90", "36153",
                             "1998-12-25 13:45:07", "a fixed text", "a varying text", "9876543210",
                             "1234.56", "7", "-0.5", "ten chars", "123456789012.3456", "12 01:02:03",
                             "12", "another varying text here", "-99", "40000", "eight"};
    packed.resize(20 * 64);
    int at = 0;
    for (int c = 0; c < 20; ++c) {
      valrec_t v;
      std::memset(&v, 0, sizeof v);
      // Type 0 goes with the text member filled in next; rvaldata then converts from text to the
      // column's type.
      v.v_type = 0;
      v.v.v_text = {const_cast<char*>(texts[c]), static_cast<int32_t>(std::strlen(texts[c])), 0, 0};
      offset.push_back(at);
      rvaldata(&v, packed.data() + at, kCols[c].type, kCols[c].len);
      at += 64;
    }
  }
};

std::atomic<long> g_mallocs{0};
void* counting_malloc(size_t n) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}

void BM_row_to_host(benchmark::State& st) {
  // Static because the library may call this function several times while it looks for an
  // iteration count.
  static const Row row;
  alignas(16) char host[20][64];
  int16_t ind[20];
  // Kept so that the slot can be restored after the loop; otherwise the counting hook would stay
  // in place for later benchmarks.
  cexp_fn saved = cexp_table.slot[CEXP_MALLOC];
  _dltxcexp(CEXP_MALLOC, reinterpret_cast<cexp_fn>(counting_malloc), 0);
  // Read right before the loop, so allocations made while building the row stay out of the figure.
  const long m0 = g_mallocs.load(), n0 = g_news.load();
  for (auto _ : st) {
    for (int c = 0; c < 20; ++c) {
      valrec_t v;
      // Each column takes two steps, packed bytes to a value record and record to host variable.
      // The record isn't cleared in between, so rdataval must set whatever rvalcvar reads.
      rdataval(row.packed.data() + row.offset[c], kCols[c].type, kCols[c].len, &v);
      rvalcvar(&v, host[c], kCols[c].host, kCols[c].hlen, &ind[c]);
    }
    benchmark::DoNotOptimize(host);
  }
  _dltxcexp(CEXP_MALLOC, saved, 0);
  const double rows = static_cast<double>(st.iterations());
  // Adds the growth of both counters and divides by the rows: 40 allocations over 20 rows would
  // show as 2.
  st.counters["allocs_per_row"] = (g_mallocs.load() - m0 + g_news.load() - n0) / rows;
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_row_to_host);

// SQLite stepping over 20-column rows of an in-memory table and reading each
// column into the same kind of host variables.
void BM_sqlite_row_to_host(benchmark::State& st) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  std::string create = "create table t(", insert = "insert into t values(";
  for (int c = 0; c < 20; ++c) {
    // Columns are declared without a type, so SQLite keeps each value in the type it was bound
    // with; the read loop relies on this when it tests for SQLITE_TEXT.
    create += (c ? ",c" : "c") + std::to_string(c);
    insert += c ? ",?" : "?";
  }
  sqlite3_exec(db, (create + ")").c_str(), nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, (insert + ")").c_str(), -1, &ins, nullptr);
  sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
  for (int r = 0; r < 1000; ++r) {
    for (int c = 0; c < 20; ++c) {
      const int h = kCols[c].host;
      // Bind positions start at 1, hence c + 1. SQLITE_STATIC fits the text below, since a literal
      // outlives the statement.
      if (h == host_double) sqlite3_bind_double(ins, c + 1, 3.25 + r);
      else if (h == host_char || h == host_string || h == host_datetime || h == host_interval ||
               h == host_decimal || h == host_money)
        sqlite3_bind_text(ins, c + 1, "a text value 1234", -1, SQLITE_STATIC);
      else sqlite3_bind_int64(ins, c + 1, 123456 + r);
    }
    sqlite3_step(ins);
    // Needed before the statement can be bound and run again.
    sqlite3_reset(ins);
  }
  sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
  sqlite3_finalize(ins);
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(db, "select * from t", -1, &sel, nullptr);
  alignas(16) char host[20][64];
  for (auto _ : st) {
    // Past the last of the 1000 rows the query is reset and stepped to its first row, so the loop
    // can run for any number of iterations.
    if (sqlite3_step(sel) != SQLITE_ROW) {
      sqlite3_reset(sel);
      sqlite3_step(sel);
    }
    for (int c = 0; c < 20; ++c) {
      const int h = kCols[c].host;
      if (h == host_double) {
        const double d = sqlite3_column_double(sel, c);
        std::memcpy(host[c], &d, 8);
      } else if (sqlite3_column_type(sel, c) == SQLITE_TEXT) {
        // Text is fetched before its byte count, because asking for the text may convert the value
        // and change the count.
        const unsigned char* t = sqlite3_column_text(sel, c);
        const int n = sqlite3_column_bytes(sel, c);
        // Leaves room for the terminating zero: the 17-character text is cut to 8 for a host
        // length of 9.
        const int k = n < kCols[c].hlen - 1 ? n : kCols[c].hlen - 1;
        std::memcpy(host[c], t, static_cast<size_t>(k > 0 ? k : 0));
        host[c][k > 0 ? k : 0] = 0;
      } else {
        // Copies eight bytes even for the narrower integer hosts; the 64-byte slots have room for
        // it.
        const int64_t i = sqlite3_column_int64(sel, c);
        std::memcpy(host[c], &i, 8);
      }
    }
    benchmark::DoNotOptimize(host);
  }
  st.SetItemsProcessed(st.iterations());
  // The statement goes first, as sqlite3_close refuses to close a connection that still has one
  // open.
  sqlite3_finalize(sel);
  sqlite3_close(db);
}
BENCHMARK(BM_sqlite_row_to_host);

}  // namespace

BENCHMARK_MAIN();
