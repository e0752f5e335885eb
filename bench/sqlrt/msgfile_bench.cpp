// Message lookups by number through a message file, against a
// std::unordered_map of the same texts copied into the same buffer. The
// texts are the lines of a licence text every Debian machine has.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "../common/ratio_report.h"
#include "sqlrt/msgfile.h"

namespace {

// One set of texts is built on first use in two forms, a message file on disk and a hash map in
// memory. Both benchmarks walk the same order list and copy each text into a 256-byte buffer, so
// they do the same lookups in the same sequence. main removes the temporary directory after the
// run.
struct Data {
  std::vector<std::string> lines;
  std::unordered_map<int32_t, std::string> map;
  std::string dir, file;
  std::vector<int32_t> order;  // the numbers asked for, spread over the file
};

// Appends the low bytes of v, highest first: 0xFE69 with bytes = 2 gives FE, then 69.
void be(std::string& out, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

Data& data() {
  static Data d = [] {
    Data x;
    std::ifstream in("/usr/share/common-licenses/GPL-3");
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) x.lines.push_back(l);
    if (x.lines.empty()) x.lines.push_back("no text");
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char t[] = "/tmp/sqlrt_msgbench.XXXXXX";
    if (!mkdtemp(t)) std::abort();
    x.dir = t;
    x.file = x.dir + "/bench.dxm";
    // 0xFE69 layout: magic, count, 10-byte entries, texts.
    std::string head, index, texts;
    be(head, 0xFE69, 2);
    be(head, static_cast<uint32_t>(x.lines.size()), 2);
    // Text offsets count from the start of the file, past the 4-byte head and the index: with 3
    // lines the first text lies at 34.
    uint32_t base = 4 + 10 * static_cast<uint32_t>(x.lines.size());
    for (size_t i = 0; i < x.lines.size(); ++i) {
      int32_t number = 40000 + static_cast<int32_t>(i) * 2;
      be(index, static_cast<uint32_t>(number), 4);
      be(index, static_cast<uint32_t>(x.lines[i].size()), 2);
      be(index, base + static_cast<uint32_t>(texts.size()), 4);
      texts += x.lines[i];
      x.map.emplace(number, x.lines[i]);
    }
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a benchmark opens it.
    std::ofstream(x.file, std::ios::binary) << head << index << texts;
    for (size_t i = 0; i < x.lines.size(); ++i)
      x.order.push_back(40000 + static_cast<int32_t>((i * 7919) % x.lines.size()) * 2);
    return x;
  }();
  return d;
}

void BM_MsgFile(benchmark::State& state) {
  Data& d = data();
  _setmsgfile(d.file.c_str());
  char buf[256];
  size_t i = 0;
  for (auto _ : state) {
    int32_t len = 0;
    if (rgetlmsg(d.order[i], buf, sizeof buf, &len) != 0) {
      state.SkipWithError("lookup failed");
      break;
    }
    benchmark::DoNotOptimize(buf);
    if (++i == d.order.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_UnorderedMap(benchmark::State& state) {
  Data& d = data();
  char buf[256];
  size_t i = 0;
  for (auto _ : state) {
    // The order list holds only numbers that were put into the map, so the result needs no check
    // against end().
    auto it = d.map.find(d.order[i]);
    size_t n = it->second.size() < sizeof buf - 1 ? it->second.size() : sizeof buf - 1;
    std::memcpy(buf, it->second.data(), n);
    buf[n] = 0;
    benchmark::DoNotOptimize(buf);
    if (++i == d.order.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_MsgFile);
BENCHMARK(BM_UnorderedMap);

}  // namespace

int main(int argc, char** argv) {
  int rc = ntbench::run_with_ratios(argc, argv, {{"BM_MsgFile", "BM_UnorderedMap"}});
  // If a filter kept both benchmarks from running, data() creates the directory here, just before
  // it is removed.
  std::string cmd = "rm -rf '" + data().dir + "'";
  if (std::system(cmd.c_str()) != 0) rc = 1;
  return rc;
}
