// Decimal arithmetic of 16- and 32-digit values and text conversion, with
// anchors measured in the same run: GCC's _Decimal128 (libgcc's software
// decimal, in this process) at both sizes, libmpdec through Python's
// decimal at precision 32 with the interpreter's own cost for the same
// statement shape subtracted, and __int128 on integral values. (libmpdec's
// C API has no development package in this release.) Ratio tables close
// the output.
#include <benchmark/benchmark.h>
#include <decimal/decimal>  // GCC's _Decimal128 as std::decimal::decimal128

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ratio_report.h"
#include "sqlrt/decimal.h"

namespace {

// Times decimal arithmetic and text conversion, then prints tables that set the medians against
// the anchors. main registers the cases by name, runs them into a recorder, starts the Python
// child and looks the results up by the same names. Those names are the link between registration
// and report, so they must be changed in both places. Operands are text constants, turned into
// each side's own number type before its timed loop.
const char kA[] = "1234567890123456.7890123456789012";
const char kB[] = "9876543210987654.3210987654321098";
const char kA16[] = "12345678.90123456";
const char kB16[] = "98765432.10987654";
const char kIA[] = "12345678901234567890123456789012";
const char kIB[] = "98765432109876543210987654321098";

// The result code is not looked at, so t must be a valid decimal text.
dec_t dec(const char* t) {
  dec_t d;
  deccvasc(t, static_cast<int32_t>(std::strlen(t)), &d);
  return d;
}

// The operation is a template argument, so each instance names its function at compile time and
// the loop needs no switch.
template <int32_t (*Op)(const dec_t*, const dec_t*, dec_t*)>
void BM_dec(benchmark::State& s, const char* x, const char* y) {
  dec_t a = dec(x), b = dec(y), r;
  for (auto _ : s) {
    benchmark::DoNotOptimize(Op(&a, &b, &r));
    benchmark::DoNotOptimize(r);
    // Makes the compiler assume memory has changed, so the operands are read again in each round
    // and the call stays in the loop.
    benchmark::ClobberMemory();
  }
}

void BM_deccmp(benchmark::State& s, const char* x, const char* y) {
  dec_t a = dec(x), b = dec(y);
  for (auto _ : s) {
    benchmark::DoNotOptimize(deccmp(&a, &b));
    benchmark::ClobberMemory();
  }
}

void BM_deccvasc(benchmark::State& s) {
  dec_t r;
  int32_t n = static_cast<int32_t>(std::strlen(kA));
  deccvasc(kA, n, &r);  // locale and money settings loaded before timing
  for (auto _ : s) {
    benchmark::DoNotOptimize(deccvasc(kA, n, &r));
    benchmark::ClobberMemory();
  }
}

void BM_dectoasc(benchmark::State& s) {
  dec_t a = dec(kA);
  // The 33 characters of kA fit with room to spare.
  char f[40];
  for (auto _ : s) {
    benchmark::DoNotOptimize(dectoasc(&a, f, sizeof f, -1));
    benchmark::ClobberMemory();
  }
}

// The same values as _Decimal128 (exact: at most 34 digits).
using D128 = std::decimal::decimal128;
// Gathers all digits into one integer and divides once by a power of ten, so "12.34" becomes 1234
// / 100. Only digits and a point are understood: a sign or an exponent would be taken as a digit.
D128 d128(const char* t) {
  D128 v = 0, scale = 1;
  bool frac = false;
  for (; *t; ++t) {
    if (*t == '.') {
      frac = true;
      continue;
    }
    v = v * 10 + (*t - '0');
    if (frac) scale *= 10;
  }
  return v / scale;
}

void BM_d128(benchmark::State& s, int op, const char* x, const char* y) {
  D128 va = d128(x), vb = d128(y);
  for (auto _ : s) {
    // Hides the operands' values from the compiler, which could otherwise work out the result
    // once, ahead of the loop.
    benchmark::DoNotOptimize(va);
    benchmark::DoNotOptimize(vb);
    D128 a = va, b = vb, r;
    switch (op) {
      case 0: r = a + b; break;
      case 1: r = a - b; break;
      case 2: r = a * b; break;
      default: r = a / b; break;
    }
    benchmark::DoNotOptimize(r);
  }
}

// Takes digits only. The 32-digit constants are below 10^32, well inside the roughly 1.7 * 10^38
// that a signed __int128 can hold.
__int128 i128(const char* t) {
  __int128 v = 0;
  for (; *t; ++t) v = v * 10 + (*t - '0');
  return v;
}

void BM_int128(benchmark::State& s, int op) {
  // Volatile sources force a fresh load in each round, so the operation can't be folded or moved
  // out of the loop.
  volatile __int128 va = i128(kIA), vb = i128(kIB);
  for (auto _ : s) {
    __int128 a = va, b = vb, r;
    switch (op) {
      case 0: r = a + b; break;
      case 1: r = a - b; break;
      case 2: r = a * (b >> 64); break;  // keeps the product within 128 bits
      // The shift brings the divisor down to about 1.1 * 10^19 and gives a quotient of 13 digits;
      // plain b / a would be just 8.
      case 3: r = b / (a >> 40); break;
      default: r = a < b; break;
    }
    benchmark::DoNotOptimize(r);
  }
}

// Python's decimal (libmpdec) at precision 32: ns per operation, measured by
// timeit in a child interpreter, less the time of a statement of the same
// shape on plain names (the interpreter's own loop and dispatch).
std::map<std::string, double> python_anchor() {
  // Stays empty when the interpreter can't be started or prints nothing; main then prints a note
  // and still shows our own times.
  std::map<std::string, double> out;
  // Each time is the best of five runs of 200000 statements, less the base of its shape: 60 ns for
  // a+b and 10 ns for a;b give 50. The floor of 0.1 keeps a noisy subtraction from yielding zero
  // or a negative time, which would spoil the ratio.
  const char* script =
      "import decimal,timeit\n"
      "c=decimal.getcontext();c.prec=32\n"
      "D=decimal.Decimal\n"
      "def f(x):return x\n"
      "g={'a':D('1234567890123456.7890123456789012'),'b':D('9876543210987654.3210987654321098'),"
      "'ia':D('12345678901234567890123456789012'),'ib':D('98765432109876543210987654321098'),"
      "'D':D,'f':f,'t':'1234567890123456.7890123456789012'}\n"
      "def best(stmt):\n"
      "  n=200000\n"
      "  return min(timeit.repeat(stmt,globals=g,number=n,repeat=5))/n*1e9\n"
      "base={'bin':best('a;b'),'call':best('f(t)')}\n"
      "for name,stmt,shape in [('add','a+b','bin'),('sub','a-b','bin'),('mul','a*b','bin'),('div','a/b','bin'),"
      "('cmp','a<b','bin'),('int_add','ia+ib','bin'),('int_mul','ia*ib','bin'),('int_div','ib/ia','bin'),"
      "('text_in','D(t)','call'),('text_out','str(a)','call')]:\n"
      "  print(name,max(best(stmt)-base[shape],0.1))\n";
  // The script must also stay free of dollar signs, backquotes and backslashes, which the shell
  // still acts on inside double quotes. Error output is dropped, so a failure shows only as
  // missing lines.
  std::string cmd = "python3 -c \"" + std::string(script) + "\" 2>/dev/null";
  // Quote-safe: the script holds no double quotes.
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  // The %63s below leaves one byte for the terminating zero.
  char name[64];
  double ns;
  while (std::fscanf(p, "%63s %lf", name, &ns) == 2) out[name] = ns;
  pclose(p);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("decadd/16", BM_dec<decadd>, kA16, kB16);
  benchmark::RegisterBenchmark("decsub/16", BM_dec<decsub>, kA16, kB16);
  benchmark::RegisterBenchmark("decmul/16", BM_dec<decmul>, kA16, kB16);
  benchmark::RegisterBenchmark("decdiv/16", BM_dec<decdiv>, kA16, kB16);
  benchmark::RegisterBenchmark("decadd/32", BM_dec<decadd>, kA, kB);
  benchmark::RegisterBenchmark("decsub/32", BM_dec<decsub>, kA, kB);
  benchmark::RegisterBenchmark("decmul/32", BM_dec<decmul>, kA, kB);
  benchmark::RegisterBenchmark("decdiv/32", BM_dec<decdiv>, kA, kB);
  benchmark::RegisterBenchmark("deccmp/32", BM_deccmp, kA, kB);
  benchmark::RegisterBenchmark("decadd/int32", BM_dec<decadd>, kIA, kIB);
  benchmark::RegisterBenchmark("decmul/int32", BM_dec<decmul>, kIA, kIB);
  // Operands are swapped to divide the larger by the smaller, as ib/ia does in the script.
  benchmark::RegisterBenchmark("decdiv/int32", BM_dec<decdiv>, kIB, kIA);
  benchmark::RegisterBenchmark("deccvasc/32", BM_deccvasc);
  benchmark::RegisterBenchmark("dectoasc/32", BM_dectoasc);
  // The index is the op code that BM_d128 switches on, so the order here must match its cases;
  // iops is tied to BM_int128 in the same way.
  const char* dops[] = {"add", "sub", "mul", "div"};
  for (int i = 0; i < 4; ++i) {
    benchmark::RegisterBenchmark((std::string("d128") + dops[i] + "/16").c_str(), BM_d128, i, kA16, kB16);
    benchmark::RegisterBenchmark((std::string("d128") + dops[i] + "/32").c_str(), BM_d128, i, kA, kB);
  }
  const char* iops[] = {"add", "sub", "mul", "div", "cmp"};
  for (int i = 0; i < 5; ++i)
    benchmark::RegisterBenchmark((std::string("int128/") + iops[i]).c_str(), BM_int128, i);
  // Medians of interleaved repetitions (also when the command line asks for
  // aggregates only).
  ntbench::MedianRecorder rec;
  if (ntbench::run_interleaved(argc, argv, rec) != 0) return 1;
  // Runs after the timed benchmarks have ended, so the child can't disturb them.
  auto py = python_anchor();
  std::printf("\nRatios to the anchors (ours / anchor, ns per operation)\n");
  std::printf("%-14s %10s %12s %8s %12s %8s\n", "operation", "ours", "libmpdec/py", "ratio",
              "__int128", "ratio");
  // ours and i128 are registered benchmark names and py is a name the script prints; i128 is null
  // where there is no integer counterpart.
  struct Row {
    const char *label, *ours, *py, *i128;
  } rows[] = {
      {"add", "decadd/32", "add", nullptr},         {"sub", "decsub/32", "sub", nullptr},
      {"mul", "decmul/32", "mul", nullptr},         {"div", "decdiv/32", "div", nullptr},
      {"cmp", "deccmp/32", "cmp", "int128/cmp"},    {"int add", "decadd/int32", "int_add", "int128/add"},
      {"int mul", "decmul/int32", "int_mul", "int128/mul"}, {"int div", "decdiv/int32", "int_div", "int128/div"},
      {"text in", "deccvasc/32", "text_in", nullptr}, {"text out", "dectoasc/32", "text_out", nullptr},
  };
  for (const auto& r : rows) {
    double o = rec.median(r.ours);
    if (o <= 0) continue;
    // The count test matters: py[...] alone would insert a missing name, and an empty map would
    // then no longer look empty to the check after the loop.
    double p = py.count(r.py) ? py[r.py] : 0;
    double q = r.i128 ? rec.median(r.i128) : 0;
    // A missing Python time prints as 0.0 with ratio 0.00, which also avoids dividing by zero.
    std::printf("%-14s %10.1f %12.1f %8.2f", r.label, o, p, p > 0 ? o / p : 0.0);
    if (q > 0) std::printf(" %12.2f %8.1f", q, o / q);
    std::printf("\n");
  }
  if (py.empty()) std::printf("(python3 with decimal not found: no libmpdec anchor)\n");
  std::printf("\nAgainst GCC's _Decimal128 in this process (anchor time / ours: above 1 is faster)\n");
  for (const char* size : {"16", "32"})
    for (const char* op : dops) {
      std::string ours = std::string("dec") + op + "/" + size, anchor = std::string("d128") + op + "/" + size;
      double o = rec.median(ours), a = rec.median(anchor);
      // The ratio is the reverse of the table above: 50 ns against an anchor of 100 ns gives 2.00
      // here and would give 0.50 there.
      if (o > 0 && a > 0) std::printf("  %-12s %8.1f ns   %-12s %8.1f ns   %6.2f\n", ours.c_str(), o, anchor.c_str(), a, a / o);
    }
  benchmark::Shutdown();
  return 0;
}
