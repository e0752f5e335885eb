// Local pipe round trips of 4000-byte messages: our association to our
// server program on "ipcpip" (started as DALTRIXDIR/lib/sqlexec.exe, which
// echoes) beside the same round trips over a bare pipe pair to cat, a C
// program that echoes, in one run.
#include <benchmark/benchmark.h>
#include <ntest/sqlrt_asf.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "ntshim/testroot.h"
#include "ratio_report.h"
#include "sqlrt/asf.h"
#include "sqlrt/asf_drv.h"
#include "sqlrt/conpkt.h"

// Two benchmarks push the same 4000-byte message to an echoing child process and wait until all of
// it is back. One goes through an association whose server is found below DALTRIXDIR, which World
// prepares; the other writes to cat over two pipes. Both start the child before the timed loop and
// end it after, so process start is not measured.
extern char** environ;

namespace {

constexpr size_t kMsg = 4000;

// Gives the host name up to its first dot: "node1.lan" becomes "node1". gethostname may leave a
// truncated name without a terminator, so the last byte is set to zero before the search.
std::string host_name() {
  char h[256];
  gethostname(h, sizeof h);
  h[sizeof h - 1] = 0;
  h[std::strcspn(h, ".")] = 0;
  return h;
}

struct World {
  ntshim::TempRoot root;
  World() {
    std::string dir = root.dir() + "/daltrix";
    std::filesystem::create_directories(dir + "/lib");
    // The directory, the link and the variable must all be in place before the first connect,
    // which starts the server by this name.
    std::filesystem::create_symlink(PIP_SERVER, dir + "/lib/sqlexec.exe");
    setenv("DALTRIXDIR", dir.c_str(), 1);
    ntest::asf_open_every_driver();
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

void BM_LocalPipeAssociation(benchmark::State& st) {
  world();
  static char status[2];
  ntest::SqlexecRecords rec("bench", "pw", "ol_bench");
  asfctx_t c{};
  c.flags = 1;
  asf_assoc_t* a = asf_create_assoc(&c, ASF_CLIENT, status);
  c.ascid = a;
  c.timeout = 10000;
  std::string addr = host_name() + "|sqlexec|ipcpip";
  srv_entry_t e{};
  std::memcpy(e.prefix, "vn", 2);
  std::memcpy(e.netproto, "ipcpip", 6);
  e.server = rec.server.data();
  e.dbname = rec.value.data();
  e.addr = addr.data();
  srv_connreq_t q{};
  q.svc = &rec.svc;
  q.ans = srv_answer_t{SRV_ANS_OPTS, &rec.opts};
  if (srv_connect(&c, &e, &q, srv_self_identity(), nullptr) != 0) {
    st.SkipWithError("connect");
    asf_destroy_assoc(a);
    return;
  }
  std::string msg(kMsg, 'q');
  for (auto _ : st) {
    rscbufctl* b = nullptr;
    asf_buf_take(a, 1, &b);
    asf_buf_reset(b);
    std::memcpy(b->p, msg.data(), msg.size());
    b->size = static_cast<int32_t>(msg.size());
    // Each pass works on a copy, so changes the calls make to the context do not carry over, and c
    // is still as it was for the release.
    asfctx_t x = c;
    srv_send(&x, -1, b);
    size_t got = 0;
    while (got < kMsg) {
      int32_t fw = 0;
      void* rb = nullptr;
      if (srv_receive(&x, &fw, &rb) != 0) break;
      got += static_cast<size_t>(static_cast<rscbufctl*>(rb)->size);
    }
  }
  srv_release(&c, 0, nullptr);
  asf_free_service(0, q.rsvc);
  srv_free_answer(&q.rans);
  srv_free_envlist(q.renv);
  asf_destroy_assoc(a);
}

void BM_BarePipeToCat(benchmark::State& st) {
  int in[2], out[2];
  // Close-on-exec keeps cat from inheriting the write end of its own input; holding that, it would
  // never see end of file. The copies made by dup2 onto 0 and 1 do not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    st.SkipWithError("pipe");
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>("/bin/cat"), nullptr};
  posix_spawn(&pid, "/bin/cat", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  // With the parent's copy of out[1] closed too, a read returns 0 if cat dies, and does not block
  // for ever.
  close(in[0]);
  close(out[1]);
  std::string msg(kMsg, 'q');
  char buf[4096];
  for (auto _ : st) {
    // The previous echo has been read in full, so the pipe is empty and 4000 bytes fit without
    // blocking.
    if (write(in[1], msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) break;
    size_t got = 0;
    while (got < kMsg) {
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  // Closing its input makes cat exit, so this must come before waitpid.
  close(in[1]);
  close(out[0]);
  waitpid(pid, nullptr, 0);
}

BENCHMARK(BM_LocalPipeAssociation)->UseRealTime();
BENCHMARK(BM_BarePipeToCat)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  world();
  return ntbench::run_with_ratios(argc, argv, {{"BM_LocalPipeAssociation/real_time", "BM_BarePipeToCat/real_time"}},
                                  "local pipe association vs a bare pipe pair to cat");
}
