// The local pipe transport: connects that start DALTRIXDIR/lib/sqlexec.exe
// (a Python stand-in that logs its arguments, process id and open
// descriptors, and our own server program on "ipcpip"), the establishment
// over the child's standard input and output, the end of the child seen and
// the child reaped, eight threads at once, and the refusals.
#include <gtest/gtest.h>
#include <ntest/peer.h>
#include <ntest/sqlrt_asf.h>

#include "call_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ntshim/testroot.h"
#include "../transport_int.h"
#include "sqlrt/asf.h"
#include "sqlrt/asf_drv.h"
#include "sqlrt/conpkt.h"
#include "sqlrt/core.h"
#include "sqlrt/envtab.h"

namespace {

namespace fs = std::filesystem;

using calls::ctx_for;

std::string host_name() {
  char h[256];
  gethostname(h, sizeof h);
  h[sizeof h - 1] = 0;
  h[std::strcspn(h, ".")] = 0;
  return h;
}

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

struct Pipe : ::testing::Test {
  ntshim::TempRoot root;
  std::string dir, log, program;
  void SetUp() override {
    dir = root.dir() + "/daltrix";
    fs::create_directories(dir + "/lib");
    log = root.dir() + "/sqlexec.log";
    program = dir + "/lib/sqlexec.exe";
    setenv("DALTRIXDIR", dir.c_str(), 1);
    env_table_reset();
    int32_t code = 0;
    ASSERT_EQ(ntest::asf_open_every_driver(&code), 0) << code;
  }
  void TearDown() override {
    int32_t code = 0;
    EXPECT_EQ(ntest::asf_close(&code), 0) << code;
    unsetenv("DALTRIXDIR");
  }
  // The Python stand-in as the server program.
  void python_program() {
    std::ofstream f(program);
    f << "#!/usr/bin/python3\nimport runpy, sys\nsys.argv = [\"" << SQLCONN_PEER << "\", \"stdio\", \"" << log
      << "\"] + sys.argv\nrunpy.run_path(\"" << SQLCONN_PEER << "\", run_name=\"__main__\")\n";
    f.close();
    chmod(program.c_str(), 0755);
  }
  void our_program() {
    fs::remove(program);
    fs::create_symlink(PIP_SERVER, program);
  }
  struct Conn {
    asf_assoc_t* a = nullptr;
    char status[2] = {};
    ntest::SqlexecRecords r{"alice", "s3cret", "ol_pip"};
    srv_connreq_t q{};
    asf_procid_t peer{};
    srv_entry_t e{};
    std::string addr;
    asfctx_t c{};
    ~Conn() {
      asf_free_service(0, q.rsvc);
      srv_free_answer(&q.rans);
      srv_free_envlist(q.renv);
      srv_free_procid(&peer);
      if (a) {
        asfctx_t x = ctx_for(a);
        srv_release(&x, 10, nullptr);
        asf_destroy_assoc(a);
      }
    }
    int32_t connect(const std::string& address) {
      c = ctx_for();
      a = asf_create_assoc(&c, ASF_CLIENT, status);
      c = ctx_for(a, 10000);
      addr = address;
      std::memcpy(e.prefix, "vn", 2);
      std::memcpy(e.netproto, "ipcpip", 6);
      e.server = const_cast<char*>("ol_pip");
      e.dbname = const_cast<char*>("stores");
      e.addr = addr.data();
      std::memset(r.svc.layers.name1, 0, 8);
      std::memset(r.svc.layers.name2, 0, 8);
      r.svc.layers.level1 = r.svc.layers.level2 = -1;
      q.svc = &r.svc;
      q.ans = srv_answer_t{SRV_ANS_OPTS, &r.opts};
      return srv_connect(&c, &e, &q, srv_self_identity(), &peer);
    }
    int32_t send(const std::string& text) { return calls::srv_send_text(a, text); }
    std::string receive(size_t want) { return calls::srv_receive_text(a, want); }
  };
  std::string local_addr() { return host_name() + "|sqlexec|ipcpip"; }
};

// The stand-in sees {program, server, host} and only descriptors 0 to 2;
// the conversation; its end of input seen; the child reaped.
TEST_F(Pipe, ConnectStartsTheProgramAndTalksOverItsStdio) {
  python_program();
  int pid = -1;
  {
    Conn k;
    ASSERT_EQ(k.connect(local_addr()), 0) << k.c.asfcode << " " << k.c.oserr << " " << k.c.errstr;
    EXPECT_EQ(srv_state_of(k.a)->state, 20);
    ASSERT_EQ(k.send("over the pipe"), 0);
    EXPECT_EQ(k.receive(13), "over the pipe");
    std::string big(100000, 0);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13);
    std::string back;
    for (size_t off = 0; off < big.size(); off += 4000) {
      ASSERT_EQ(k.send(big.substr(off, 4000)), 0);
      back += k.receive(std::min<size_t>(4000, big.size() - off));
    }
    EXPECT_TRUE(back == big);
    asfctx_t x = ctx_for(k.a);
    EXPECT_EQ(srv_release(&x, 0, nullptr), 0) << x.asfcode;
    std::vector<std::string> l = lines_of(log);
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l[0].substr(0, l[0].find(", \"pid\"")),
              "{\"argv\": [\"" + program + "\", \"ol_pip\", \"" + host_name() + "\"]");
    EXPECT_NE(l[0].find("\"fds\": [0, 1, 2]}"), std::string::npos) << l[0];
    EXPECT_NE(l[1].find("\"-dstores\""), std::string::npos) << l[1];
    pid = std::atoi(l[0].c_str() + l[0].find("\"pid\": ") + 7);
  }
  // The child ends at the end of its input and is reaped.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool gone = false;
  while (std::chrono::steady_clock::now() < end) {
    pip_reap_children();
    if (!fs::exists("/proc/" + std::to_string(pid))) {
      gone = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "child " << pid << " not reaped";
  std::vector<std::string> l = lines_of(log);
  EXPECT_EQ(l.back(), "{\"eof\": true}");
}

// Our own server program on "ipcpip", eight clients at once.
TEST_F(Pipe, OurServerOnItsStdioEightAtOnce) {
  our_program();
  std::vector<std::thread> ts;
  std::vector<int> ok(8, 0);
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      Conn k;
      if (k.connect(local_addr()) != 0) return;
      std::string msg = "client " + std::to_string(i) + std::string(static_cast<size_t>(i) * 500, 'x');
      if (k.send(msg) != 0) return;
      ok[static_cast<size_t>(i)] = k.receive(msg.size()) == msg;
    });
  }
  for (auto& t : ts) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ok[static_cast<size_t>(i)], 1) << i;
}

// A child that ends: the next read fails with the broken pipe's status.
TEST_F(Pipe, ChildThatEndsIsABrokenPipe) {
  std::ofstream f(program);
  f << "#!/bin/sh\nexit 0\n";
  f.close();
  chmod(program.c_str(), 0755);
  Conn k;
  EXPECT_EQ(k.connect(local_addr()), -1);
  // Writing to it or reading from it: never a status of 1.
  EXPECT_TRUE(k.c.asfcode == ASF_E_WRITE || k.c.asfcode == -25587) << k.c.asfcode << " " << k.c.errstr;
}

TEST_F(Pipe, Refusals) {
  python_program();
  struct Case {
    std::string addr;
    std::string daltrixdir;  // "" keeps the fixture's
    int32_t code;
    const char* errstr;
  } cases[] = {
      {"elsewhere|sqlexec|ipcpip", "", ASF_E_ADDR, "not this machine"},
      {"|sqlexec|ipcpip", "", ASF_E_ADDR, nullptr},
      {host_name() + "|sqlexec|ipcpip", "/nonexistent/dir", -25584, "/nonexistent/dir/lib/sqlexec.exe"},
      {host_name() + "|sqlexec|ipcpip", "\\nonexistent\\dir", -25584, "/nonexistent/dir/lib/sqlexec.exe"},
      {host_name() + "|sqlexec|ipcpip", "/" + std::string(390, 'd'), ASF_E_ADDR, "longer than 399"},
      {host_name() + "|" + std::string(400, 's') + "|ipcpip", "", ASF_E_ADDR, "longer than 399"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.addr.substr(0, 40) + " " + k.daltrixdir.substr(0, 20));
    if (!k.daltrixdir.empty()) setenv("DALTRIXDIR", k.daltrixdir.c_str(), 1);
    Conn c;
    EXPECT_EQ(c.connect(k.addr), -1);
    EXPECT_EQ(c.c.asfcode, k.code) << c.c.errstr;
    if (k.errstr) { EXPECT_NE(std::strstr(c.c.errstr, k.errstr), nullptr) << c.c.errstr; }
    setenv("DALTRIXDIR", dir.c_str(), 1);
  }
  // Nothing was started by any of them.
  EXPECT_FALSE(fs::exists(log));
}

// The program is started with {name, request, host} on the descriptors
// given; it holds no other descriptor of ours (an inherited pipe end would
// keep a child's input open). A program that cannot start: 0 and errno.
TEST(PipSpawn, ArgumentsAndDescriptors) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  int in = ::open("/dev/null", O_RDONLY);  // not close-on-exec: still not inherited
  ASSERT_GE(in, 3);
  pip_prog_t prog{"/bin/sh", "prog", "-c", "echo \"$0\"; ls /proc/self/fd", 0};
  int32_t pid = -1;
  ASSERT_EQ(pip_spawn(&prog, &pid, in, out[1], 2), 1);
  ::close(out[1]);
  ::close(in);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Argument 0 as given; ls sees 0, 1, 2 and its own directory descriptor.
  EXPECT_EQ(got, "prog\n0\n1\n2\n3\n");
  pip_prog_t missing{"/nonexistent/sqlexec.exe", "x", "s", "h", 0};
  errno = 0;
  EXPECT_EQ(pip_spawn(&missing, &pid, 0, 1, 2), 0);
  EXPECT_EQ(errno, ENOENT);
  asfctx_t c{};
  EXPECT_EQ(pip_refuse(&c), -1);
  EXPECT_EQ(c.asfcode, ASF_E_UNSUPP);
  EXPECT_EQ(pip_ginit(&c, nullptr, 0, nullptr), 0);
  EXPECT_EQ(pip_gterm(&c, nullptr), 0);
}

}  // namespace
