// libqev's codecs against the rpcgen codecs of the same records (the
// anchor), on a resource of 50 attributes whose values are lines of a text
// every machine has; and QEV RETRIEVE round trips against the stand-in
// agent over loopback TCP against a null call of the same program.
// Run with --benchmark_repetitions=N: the ratios are of the medians.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "callnet/clnt.h"
#include "callnet/xdrfr.h"
#include "gen_bridge.h"
#include "keys_helper.h"
#include "qev/qev.h"
#include "ntest/net.h"

using namespace qevtest;

namespace {

// 50 attributes of 1 to 4 values each, from lines of a licence text.
Attrs resource_attrs() {
  // Lines are pooled up to 400 so a long text cannot swell the pool. A missing file only fails the
  // getline, and the next path is tried.
  std::vector<std::string> lines;
  for (const char* f : {"/usr/share/common-licenses/GPL-3", "/usr/share/common-licenses/Apache-2.0",
                        "/etc/services"}) {
    std::ifstream in(f);
    std::string l;
    while (std::getline(in, l) && lines.size() < 400)
      if (!l.empty()) lines.push_back(l.substr(0, 1000));
    // The loops below take 123 values, twelve rounds of 1 + 2 + 3 + 4 and then 1 + 2, so with 200
    // lines no pool entry is used twice.
    if (lines.size() >= 200) break;
  }
  while (lines.size() < 200) lines.push_back("value " + std::to_string(lines.size()));
  Attrs as;
  size_t k = 0;
  for (int i = 0; i < 50; ++i) {
    // Numbers run from 100 to 149, which keeps the names at one length.
    A a{"attribute " + std::to_string(100 + i), {}};
    // i % 4 + 1 values: attribute 0 gets one, attribute 3 gets four, attribute 4 gets one again.
    for (int j = 0; j <= i % 4; ++j) a.values.push_back(lines[k++ % lines.size()]);
    as.push_back(a);
  }
  return as;
}

// Holds one record in both struct forms, built from the same Attrs, plus its encoding. The
// constructor aborts unless both codecs give identical bytes, so the benchmarks compare equal work
// and either decoder can be fed the same input.
struct Data {
  resource q{};
  g_resource g{};
  Bytes bytes;
  Data() {
    Attrs as = resource_attrs();
    q.attrs = q_attrs(as);
    q.rid = make_rid(3, 9);
    g.attrs = g_attrs(as);
    g.rid = g_rid(q.rid);
    bytes = encode(xdr_resource, &q);
    if (bytes != encode(xdr_g_resource, &g)) std::abort();
  }
};

// Built once, on the first call. The benchmarks call it ahead of their loops so that the building
// is not timed.
Data& data() {
  static Data d;
  return d;
}

// Shared output of both encoders, allocated up front so neither loop pays for it. The values need
// at most 123 * 1000 bytes, far below 1 MiB.
std::vector<char> g_buf(1 << 20);

void BM_Encode_qev(benchmark::State& st) {
  Data& d = data();
  for (auto _ : st) {
    XDR x;
    // A new stream each pass puts the position back to the start of g_buf; a reused one would run
    // on until the buffer was full.
    xdrmem_create(&x, g_buf.data(), static_cast<u_int>(g_buf.size()), XDR_ENCODE);
    if (!xdr_resource(&x, &d.q)) st.SkipWithError("encode");
    benchmark::DoNotOptimize(xdr_getpos(&x));
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.bytes.size()));
}

void BM_Encode_rpcgen(benchmark::State& st) {
  Data& d = data();
  for (auto _ : st) {
    XDR x;
    xdrmem_create(&x, g_buf.data(), static_cast<u_int>(g_buf.size()), XDR_ENCODE);
    if (!xdr_g_resource(&x, &d.g)) st.SkipWithError("encode");
    benchmark::DoNotOptimize(xdr_getpos(&x));
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.bytes.size()));
}

void BM_Decode_qev(benchmark::State& st) {
  Data& d = data();
  for (auto _ : st) {
    resource r{};
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(d.bytes.data()), static_cast<u_int>(d.bytes.size()), XDR_DECODE);
    if (!xdr_resource(&x, &r)) st.SkipWithError("decode");
    xdr_resource(&__xdr, &r);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.bytes.size()));
}

void BM_Decode_rpcgen(benchmark::State& st) {
  Data& d = data();
  for (auto _ : st) {
    // Null pointers in the zeroed struct tell the XDR decoders to allocate; leftover values would
    // be taken for buffers to fill.
    g_resource r{};
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(d.bytes.data()), static_cast<u_int>(d.bytes.size()), XDR_DECODE);
    if (!xdr_g_resource(&x, &r)) st.SkipWithError("decode");
    // Releasing is timed along with decoding, as each pass allocates a whole record that would
    // otherwise pile up.
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_g_resource), reinterpret_cast<char*>(&r));
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.bytes.size()));
}

// The stand-in agent on a free loopback port, with one stored resource.
struct Agent {
  pid_t pid = -1;
  uint16_t port = 0;
  std::string dir;
  residlist id{};
  Agent() {
    char tmpl[] = "/tmp/qevbench.XXXXXX";
    dir = mkdtemp(tmpl);
    std::string keys = write_keys(dir);
    // Chosen before the fork, so the child's command line and client() use the same number.
    port = ntest::free_loopback_port();
    int p[2];
    if (pipe(p) != 0) std::abort();
    pid = fork();
    if (pid == 0) {
      // The agent's standard output becomes the pipe, which lets the parent notice its first
      // output.
      dup2(p[1], 1);
      std::string ps = std::to_string(port);
      execl(QEV_AGENT, QEV_AGENT, "--addr", "127.0.0.1", "--port", ps.c_str(), "--keys", keys.c_str(),
            static_cast<char*>(nullptr));
      // _exit skips the exit handlers and stdio buffers the child inherited from the benchmark
      // process.
      _exit(127);
    }
    // With the parent's write end closed, an agent that dies early gives end of file on the read
    // below instead of a hang.
    close(p[1]);
    char buf[16];
    // Blocks until the agent prints something, which is taken as the sign that it can be called.
    if (read(p[0], buf, sizeof buf) <= 0) std::abort();
    close(p[0]);
    CLIENT* c = client();
    resource r = data().q;
    // r is a shallow copy, so it gets its own list; freeing it below then leaves the shared data()
    // record whole.
    r.attrs = attrlist_dup(r.attrs);
    if (qev_create(&r, 0, c) != nullptr) std::abort();
    // Taken after the create call, so the retrievals ask for the rid as that call left it.
    id.rid = r.rid;
    attrlist_free(r.attrs);
    qev_clnt_destroy(c);
  }
  ~Agent() {
    kill(pid, SIGKILL);
    // Reaping waits for the agent to be gone before its directory is removed.
    waitpid(pid, nullptr, 0);
    std::string cmd = "rm -rf " + dir;
    (void)!std::system(cmd.c_str());
  }
  CLIENT* client() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int s = -1;
    CLIENT* c = cn_clnttcp_create(&a, QEVPROG, QEVVERS, &s, 0, 0);
    if (c == nullptr) std::abort();
    c->cl_auth = authunix_create_default();
    return c;
  }
};

// Both round-trip benchmarks talk to this one process, started on first use and killed when the
// statics are destroyed.
Agent& agent() {
  static Agent a;
  return a;
}

void BM_Retrieve_qev(benchmark::State& st) {
  Agent& a = agent();
  CLIENT* c = a.client();
  for (auto _ : st) {
    reslist* out = nullptr;
    if (qev_retrieve(&a.id, nullptr, c, &out) != nullptr || out == nullptr) st.SkipWithError("retrieve");
    reslist_free(out);
  }
  st.counters["calls/s"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
  qev_clnt_destroy(c);
}

void BM_Null_call(benchmark::State& st) {
  Agent& a = agent();
  CLIENT* c = a.client();
  const struct timeval t = {25, 0};
  xdrproc_t v = reinterpret_cast<xdrproc_t>(reinterpret_cast<void*>(&xdr_void));
  for (auto _ : st)
    if (CLNT_CALL(c, 0, v, nullptr, v, nullptr, t) != RPC_SUCCESS) st.SkipWithError("null call");
  st.counters["calls/s"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
  qev_clnt_destroy(c);
}

BENCHMARK(BM_Encode_qev);
BENCHMARK(BM_Encode_rpcgen);
BENCHMARK(BM_Decode_qev);
BENCHMARK(BM_Decode_rpcgen);
// Wall time, because the caller mostly sleeps while the agent works and its CPU time would miss
// that share.
BENCHMARK(BM_Retrieve_qev)->UseRealTime();
BENCHMARK(BM_Null_call)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
