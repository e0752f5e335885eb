// Code-set conversion through the runtime's converters (loc_cv_tobuf)
// against glibc's iconv on the same text: a licence text every Debian
// machine has, in latin-1 with accented letters mixed in, converted to
// UTF-8 (the byte-table road) and back (the iconv road).
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../common/ratio_report.h"
#include "ntshim/lexicore.h"
#include "sqlrt/locglue.h"

namespace {

// Two pairs of benchmarks convert one shared text, which is held in both encodings and built on
// first use. In each pair the same input goes through ours, which drives loc_cv_tobuf, and through
// anchor, which drives iconv. Both open the converter and allocate the output before the timed
// loop, so the loop holds only the conversion.
struct Text {
  std::string latin1, utf8;
};

const Text& text() {
  static Text t = [] {
    Text x;
    std::ifstream in("/usr/share/common-licenses/GPL-3");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string ascii = ss.str();
    // A missing or empty file gives an empty string; the fallback keeps the input non-empty,
    // because ours takes a result of 0 bytes for a failure.
    if (ascii.empty()) ascii = "no text";
    // Every 16th letter becomes an accented one (two bytes in UTF-8).
    for (size_t i = 0; i < ascii.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(ascii[i]);
      // At i = 16 an 'e' becomes 0xE0 + 4 = 0xE4. The letter offset is at most 25, so the result
      // stays within 0xE0 to 0xF9. A position that holds no lowercase letter keeps its byte.
      x.latin1 += (i % 16 == 0 && c >= 'a' && c <= 'z') ? static_cast<char>(0xE0 + (c - 'a') % 28) : ascii[i];
    }
    iconv_t cd = iconv_open("UTF-8", "ISO-8859-1");
    // A latin-1 byte takes at most two bytes in UTF-8, so doubling is enough. iconv leaves the
    // unused room in ol: 100 bytes with 5 accented ones leave 95 of 200, and the string is cut to
    // 105.
    x.utf8.resize(x.latin1.size() * 2);
    char* ip = x.latin1.data();
    size_t il = x.latin1.size(), ol = x.utf8.size();
    char* op = x.utf8.data();
    iconv(cd, &ip, &il, &op, &ol);
    x.utf8.resize(x.utf8.size() - ol);
    iconv_close(cd);
    return x;
  }();
  return t;
}

void ours(benchmark::State& state, const char* to, const char* from, const std::string& in) {
  loc_cv_t* cv = nc_cv_open(to, from);
  std::vector<char> out(in.size() * 3 + 16);
  int32_t n = static_cast<int32_t>(in.size());
  for (auto _ : state) {
    int32_t cut = 0;
    int32_t w = loc_cv_tobuf(cv, in.data(), &n, out.data(), static_cast<int32_t>(out.size()), &cut);
    if (w <= 0 || cut) {
      state.SkipWithError("conversion failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
  nc_cv_close(cv);
}

void anchor(benchmark::State& state, const char* to, const char* from, const std::string& in) {
  iconv_t cd = iconv_open(to, from);
  std::vector<char> out(in.size() * 3 + 16);
  for (auto _ : state) {
    // iconv advances both pointers and lowers both counts, so all four are set again for each
    // pass.
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size(), ol = out.size();
    char* op = out.data();
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) {
      state.SkipWithError("iconv failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
  iconv_close(cd);
}

void BM_Latin1ToUtf8(benchmark::State& s) { ours(s, "UTF-8", "ISO-8859-1", text().latin1); }
void BM_Latin1ToUtf8_Iconv(benchmark::State& s) { anchor(s, "UTF-8", "ISO-8859-1", text().latin1); }
void BM_Utf8ToLatin1(benchmark::State& s) { ours(s, "ISO-8859-1", "UTF-8", text().utf8); }
void BM_Utf8ToLatin1_Iconv(benchmark::State& s) { anchor(s, "ISO-8859-1", "UTF-8", text().utf8); }

BENCHMARK(BM_Latin1ToUtf8);
BENCHMARK(BM_Latin1ToUtf8_Iconv);
BENCHMARK(BM_Utf8ToLatin1);
BENCHMARK(BM_Utf8ToLatin1_Iconv);

}  // namespace

int main(int argc, char** argv) {
  return ntbench::run_with_ratios(argc, argv, {{"BM_Latin1ToUtf8", "BM_Latin1ToUtf8_Iconv"},
                                               {"BM_Utf8ToLatin1", "BM_Utf8ToLatin1_Iconv"}});
}
