// Resource files: parse + print of a 10 000-resource file against a plain
// line reader (getline) over the same file; QEV service queries over
// loopback TCP (GETIDS by name, answered by the service program from its
// resource file) against a null call of the same service.
// Run with --benchmark_repetitions=N: the ratios are of the medians.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "callnet/clnt.h"
#include "qev/qev.h"

namespace {

// Ten thousand resources whose values are lines of texts every machine has.
const std::string& resource_file() {
  // The lambda runs once per process, so the parser and the plain reader get the very same file,
  // and writing it happens before either timed loop.
  static std::string path = [] {
    std::vector<std::string> lines;
    for (const char* f : {"/usr/share/common-licenses/GPL-3", "/etc/services"}) {
      std::ifstream in(f);
      std::string l;
      while (std::getline(in, l))
        if (!l.empty()) lines.push_back(l.substr(0, 200));
    }
    // Without any text the pool would be empty, and the k % lines.size() below would divide by
    // zero.
    if (lines.empty()) lines.push_back("value");
    // The process id keeps benchmark runs going on at the same time from overwriting each other's
    // file.
    std::string p = "/tmp/qevbench_" + std::to_string(getpid()) + ".res";
    FILE* fp = std::fopen(p.c_str(), "w");
    size_t k = 0;
    for (int i = 0; i < 10000; ++i) {
      resource r{};
      attrlist_add(&r.attrs, "type", "bench thing");
      attrlist_add(&r.attrs, "name", ("resource " + std::to_string(i)).c_str());
      for (int j = 0; j < 4; ++j) attrlist_add(&r.attrs, "comment", lines[k++ % lines.size()].c_str());
      attrlist_add(&r.attrs, "administrator", "*@*");
      resid_set(&r.rid);
      res_fprint(fp, &r);
      // An empty line sets each resource off from the next, the same layout that Service writes
      // for its own file.
      std::fputc('\n', fp);
      attrlist_free(r.attrs);
    }
    std::fclose(fp);
    return p;
  }();
  return path;
}

long file_size(const std::string& p) {
  // Opening with ate puts the position at the end, so tellg gives the size in bytes.
  std::ifstream f(p, std::ios::binary | std::ios::ate);
  return static_cast<long>(f.tellg());
}

// Each pass times the whole trip: open, parse into a linked list, print every node to /dev/null,
// and free the list.
void BM_ParsePrint(benchmark::State& st) {
  const std::string& p = resource_file();
  for (auto _ : st) {
    FILE* fp = std::fopen(p.c_str(), "r");
    char buf[2048];
    // The parser gets these by pointer, so they start from zero again on each pass.
    int32_t line = 0;
    int32_t col = 0;
    reslist* l = nullptr;
    if (reslist_parsefp(fp, buf, sizeof buf, &line, &col, &l) != nullptr) st.SkipWithError("parse");
    std::fclose(fp);
    FILE* out = std::fopen("/dev/null", "w");
    for (reslist* r = l; r != nullptr; r = r->next) {
      // view only borrows the node's attributes. Nothing is freed through it; the list is released
      // as a whole after printing.
      resource view{r->attrs, r->rid};
      res_fprint(out, &view);
    }
    std::fclose(out);
    reslist_free(l);
  }
  // Counts the input bytes only, not the printed ones, so the rate lines up with that of
  // BM_Getline.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * file_size(p));
}

void BM_Getline(benchmark::State& st) {
  const std::string& p = resource_file();
  for (auto _ : st) {
    FILE* fp = std::fopen(p.c_str(), "r");
    // A null pointer with zero capacity makes getline allocate. The buffer is then reused for the
    // following lines and freed once per pass.
    char* line = nullptr;
    size_t cap = 0;
    size_t total = 0;
    while (getline(&line, &cap, fp) > 0) total += cap;
    std::free(line);
    std::fclose(fp);
    benchmark::DoNotOptimize(total);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * file_size(p));
}

// The service program over a file of 100 resources.
struct Service {
  pid_t pid = -1;
  int port = 0;
  std::string dir;
  Service() {
    char tmpl[] = "/tmp/qevbsvcXXXXXX";
    dir = mkdtemp(tmpl);
    std::string file = dir + "/s.res";
    FILE* fp = std::fopen(file.c_str(), "w");
    // Names run from n0 to n99 without repeats, so the query for n57 in BM_ServiceQuery fits a
    // single resource.
    for (int i = 0; i < 100; ++i)
      std::fprintf(fp, "type: svc thing;\nname: n%d;\ncomment: resource number %d;\n\n", i, i);
    std::fclose(fp);
    std::string portfile = dir + "/port";
    pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      // Keeps the service's output out of the benchmark report.
      dup2(null, 1);
      execl(QEV_SERVICE, QEV_SERVICE, "--file", file.c_str(), "--portfile", portfile.c_str(), nullptr);
      _exit(127);
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls every 5 ms for at most 5 seconds. While the port file is missing or empty the
    // extraction leaves port at 0, so the loop goes on; after a timeout port is still 0.
    while (port == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::ifstream(portfile) >> port;
    }
  }
  ~Service() {
    // A failed fork leaves pid at -1, and kill(-1) would signal every process the user is allowed
    // to signal.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    std::system(("rm -rf '" + dir + "'").c_str());
  }
  // May return null, which both callers check before use; the client is theirs to destroy.
  CLIENT* client() const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int s = -1;
    return cn_clnttcp_create(&a, QEVPROG, QEVVERS, &s, 0, 0);
  }
};

Service& service() {
  static Service s;
  return s;
}

void BM_ServiceQuery(benchmark::State& st) {
  CLIENT* c = service().client();
  if (c == nullptr) {
    st.SkipWithError("no service");
    return;
  }
  // Each name is followed by its values and a null, and one more null ends the list: type is "svc
  // thing", name is "n57".
  attrlist q = attrlist_build("type", "svc thing", nullptr, "name", "n57", nullptr, nullptr);
  for (auto _ : st) {
    residlist* ids = nullptr;
    if (qev_getids(10, q, c, nullptr, &ids) != nullptr || ids == nullptr) st.SkipWithError("getids");
    residlist_free(ids);
  }
  attrlist_free(q);
  qev_clnt_destroy(c);
}

void BM_ServiceNull(benchmark::State& st) {
  CLIENT* c = service().client();
  if (c == nullptr) {
    st.SkipWithError("no service");
    return;
  }
  xdrproc_t v = reinterpret_cast<xdrproc_t>(reinterpret_cast<void*>(&xdr_void));
  struct timeval tmo = {5, 0};
  for (auto _ : st)
    if (CLNT_CALL(c, QEVPROC_NULL, v, nullptr, v, nullptr, tmo) != RPC_SUCCESS) st.SkipWithError("null");
  qev_clnt_destroy(c);
}

BENCHMARK(BM_ParsePrint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Getline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServiceQuery);
BENCHMARK(BM_ServiceNull);

}  // namespace

// Written out instead of using BENCHMARK_MAIN so that the generated file can be removed after the
// runs.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // If a filter skipped both file benchmarks, this call first creates the file and then deletes
  // it.
  unlink(resource_file().c_str());
  benchmark::Shutdown();
  return 0;
}
