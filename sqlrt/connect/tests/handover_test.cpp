// Hand-over to a child process: the flattened records byte for byte
// against a Python struct encoder, a client association handed over at
// global termination and taken over by a child program that goes on with
// the conversation after its exec, more than one association of a kind
// refused, and a take-over from a short pipe or from a descriptor that is
// no pipe refused.
#include <gtest/gtest.h>
#include <ntest/peer.h>
#include <ntest/sqlrt_asf.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../transport_int.h"
#include "call_helpers.h"
#include "ntshim/testroot.h"

// Checks hand-over at two levels. The flattening test works in memory only: it fills one arena
// with several records and compares offsets and bytes with what a Python script computes. The
// other tests go through the fixture, which writes a Python echo peer, opens the drivers, connects
// and terminates. They share process-wide state, the open ASF layer and the ASF_ environment
// variables, so these are cleared around each test. For a real hand-over the order is fixed:
// connect, terminate in mode 1, then spawn with the environment that termination left behind.
extern char** environ;

namespace {

using calls::ctx_for;

// Lower case, high digit first, with no separators, so the result compares directly with Python's
// bytes.hex(): the bytes 0x0a 0xff give "0aff".
std::string hex(const char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[(static_cast<unsigned char>(p[i]) >> 4) & 15];
    s += d[static_cast<unsigned char>(p[i]) & 15];
  }
  return s;
}

// The code is passed to the shell inside single quotes, so it must not contain one itself; double
// quotes and backslashes reach Python untouched. Output beyond 8192 bytes is cut off. The exit
// status is dropped, so a script that fails before printing shows up only as an empty string.
std::string python(const std::string& code) {
  std::string cmd = "python3 -c '" + code + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[8192];
  size_t n = std::fread(buf, 1, sizeof buf, p);
  pclose(p);
  std::string s(buf, n);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// All records go into the same arena one after another, and text fields are stored as offsets from
// its start. A text is a length that counts the NUL, then the bytes, padded to a multiple of four:
// "peerhost" takes 4 + 9 + 3 = 16 bytes, a null pointer just a zero length. The order of the calls
// therefore matters, since each record's offsets depend on what was written before it.
TEST(Handover, RecordsByteForByteAgainstPythonStruct) {
  std::vector<char> area(2056);
  asf_area_msg_t m{0, area.data(), 2056, 0};
  char host[] = "peerhost", user[] = "al", tptext[] = "x|1|soctcp";
  asf_peerinfo_t peer{0, 4242, 0, host, nullptr, user, 5, 6, 7, 8, tptext};
  ASSERT_EQ(asf_flatten_peer(&m, &peer), 0);
  char n1[] = "A", v1[] = "1", n2[] = "BB", v2[] = "hello";
  char* names[] = {n1, n2};
  char* values[] = {v1, v2};
  srv_envlist_t env{2, names, values};
  int32_t eo = asf_flatten_env(&m, &env);
  // An empty list still gets its 12-byte record, but both array offsets are -1 and no arrays
  // follow.
  srv_envlist_t none{0, nullptr, nullptr};
  int32_t no = asf_flatten_env(&m, &none);
  // Zeroed first, because the fixed-width names are compared with their padding: name is 12 bytes,
  // and name1 and name2 are 8 bytes each, copied below without a NUL.
  srv_service_t sv{};
  std::strcpy(sv.name, "sqlexec");
  char ver[] = "9.201", pw[] = "s3cret";
  sv.version = ver;
  sv.protonum = 303;
  sv.login.flag = 1;
  sv.login.user = user;
  sv.login.password = pw;
  std::memcpy(sv.layers.name1, "vn", 2);
  sv.layers.level1 = 61;
  std::memcpy(sv.layers.name2, "soctcp", 6);
  sv.layers.level2 = 1;
  int32_t so = asf_flatten_service(&m, &sv);
  // The same records by Python's struct, from the layouts alone.
  std::string want = python(
      "import struct\n"
      "out = bytearray()\n"
      "def text(s):\n"
      "    off = len(out)\n"
      "    if s is None:\n"
      "        out.extend(struct.pack(\"<i\", 0))\n"
      "        return off\n"
      "    b = s.encode() + b\"\\0\"\n"
      "    out.extend(struct.pack(\"<i\", len(b)) + b + b\"\\0\" * ((-len(b)) % 4))\n"
      "    return off\n"
      "def rec(n):\n"
      "    off = len(out)\n"
      "    out.extend(b\"\\0\" * n)\n"
      "    return off\n"
      "p = rec(44)\n"
      "h, c, u, t = text(\"peerhost\"), text(None), text(\"al\"), text(\"x|1|soctcp\")\n"
      "out[p:p+44] = struct.pack(\"<11i\", 0, 4242, 0, h, c, u, 5, 6, 7, 8, t)\n"
      "e = rec(12)\n"
      "na, va = rec(8), rec(8)\n"
      "names = [text(\"A\"), text(\"BB\")]\n"
      "vals = [text(\"1\"), text(\"hello\")]\n"
      "out[e:e+12] = struct.pack(\"<3i\", 2, na, va)\n"
      "out[na:na+8] = struct.pack(\"<2i\", *names)\n"
      "out[va:va+8] = struct.pack(\"<2i\", *vals)\n"
      "z = rec(12)\n"
      "out[z:z+12] = struct.pack(\"<3i\", 0, -1, -1)\n"
      "s = rec(88)\n"
      "tv, to, tp, tu, tw = text(\"9.201\"), text(None), text(None), text(\"al\"), text(\"s3cret\")\n"
      "out[s:s+88] = (b\"sqlexec\".ljust(12, b\"\\0\") + struct.pack(\"<10i\", tv, to, tp, 303, 0, 0, 1, tu, tw, 0)\n"
      "    + struct.pack(\"<i\", 0) + b\"vn\".ljust(8, b\"\\0\") + struct.pack(\"<i\", 61) + b\"soctcp\".ljust(8, b\"\\0\")\n"
      "    + struct.pack(\"<3i\", 1, 0, 0))\n"
      "print(\"%d %d %d\" % (e, z, s))\n"
      "print(out.hex())\n");
  ASSERT_FALSE(want.empty());
  std::string offs = want.substr(0, want.find('\n'));
  // The expected offsets are 88, 152 and 164. The peer takes 44 fixed bytes plus texts of 16, 4, 8
  // and 16, so the list starts at 88; it takes 28 bytes plus texts of 8, 8, 8 and 12, so the empty
  // one starts at 152 and the service 12 bytes later.
  EXPECT_EQ(offs, std::to_string(eo) + " " + std::to_string(no) + " " + std::to_string(so));
  EXPECT_EQ(hex(area.data(), static_cast<size_t>(m.pos)), want.substr(want.find('\n') + 1));
  // A full arena: the record does not fit, -2.
  asf_area_msg_t small{0, area.data(), 40, 0};
  // 40 bytes cannot hold even the 44-byte fixed part of a peer record.
  EXPECT_EQ(asf_flatten_peer(&small, &peer), -2);
}

struct HandoverRoad : ::testing::Test {
  ntshim::TempRoot root;
  std::string echo_script;
  void SetUp() override {
    echo_script = root.dir() + "/echo.py";
    std::ofstream f(echo_script);
    // Port 0 lets the kernel pick a free port, which the script prints first so that the test can
    // connect. It accepts a single connection, echoes until end of stream and only then prints
    // "closed". The timeouts keep a failed test from leaving it waiting for ever.
    f << "import socket\n"
         "ls = socket.socket()\n"
         "ls.bind(('127.0.0.1', 0))\n"
         "ls.listen(4)\n"
         "print(ls.getsockname()[1], flush=True)\n"
         "ls.settimeout(20)\n"
         "c, _ = ls.accept()\n"
         "c.settimeout(20)\n"
         "while True:\n"
         "    d = c.recv(4096)\n"
         "    if not d:\n"
         "        break\n"
         "    c.sendall(d)\n"
         "print('closed', flush=True)\n";
    f.close();
    // Variables left over from an earlier run or test would otherwise be there when the drivers
    // are opened.
    for (const char* v : {"ASF_G", "ASF_C", "ASF_S", "ASF_L"}) unsetenv(v);
    int32_t code = 0;
    ASSERT_EQ(ntest::asf_open_every_driver(&code), 0) << code;
  }
  void TearDown() override {
    int32_t code = 0;
    ntest::asf_close(&code);
    for (const char* v : {"ASF_G", "ASF_C", "ASF_S", "ASF_L"}) unsetenv(v);
  }
  // Returns null if the call fails. The caller supplies status and should keep it alive as long as
  // the association; the service and credential records are static, so they outlive this call too.
  asf_assoc_t* connect(const std::string& port, char* status) {
    static ntest::SqlexecRecords rec("alice", "pw", "ol");
    static srv_answer_t cred{SRV_ANS_OPTS, &rec.opts};
    std::string addr = "127.0.0.1|" + port + "|soctcp";
    asfreq_t r{};
    asf_req_init(ASF_CONNECT, &r);
    r.u.connect.naming = 3;
    r.u.connect.server = addr.data();
    r.u.connect.status = status;
    r.u.connect.service = &rec.svc;
    r.u.connect.cred = &cred;
    asfctx_t c = ctx_for(nullptr, 5000);
    return ASF_Call(&c, &r) == 0 ? r.u.connect.assoc : nullptr;
  }
  // The context is built afresh on each call, so an error code from a refused termination does not
  // carry over into the next one.
  int32_t globterm(int32_t mode, asfctx_t* out) {
    asfreq_t t{};
    asf_req_init(ASF_GLOBTERM, &t);
    t.u.mode = mode;
    *out = ctx_for();
    return ASF_Call(out, &t);
  }
};

// The conversation goes on in the child after its exec.
TEST_F(HandoverRoad, ChildTakesOverTheClient) {
  ntest::PythonScript peer(echo_script, {});
  std::string port;
  ASSERT_TRUE(peer.read_line(&port));
  char status[2] = {};
  asf_assoc_t* a = connect(port, status);
  ASSERT_NE(a, nullptr);
  asfctx_t c;
  ASSERT_EQ(globterm(1, &c), 0) << c.asfcode << " " << c.oserr;
  ASSERT_NE(std::getenv("ASF_G"), nullptr);
  ASSERT_NE(std::getenv("ASF_C"), nullptr);
  EXPECT_EQ(std::getenv("ASF_S"), nullptr);
  EXPECT_EQ(std::getenv("ASF_L"), nullptr);
  int out[2];
  // Both ends close at exec, but the copy made by adddup2 does not carry the flag, so the child
  // keeps just its standard output.
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>(HANDOVER_CHILD), nullptr};
  // Must come after the termination, since environ is what carries ASF_G and ASF_C to the child.
  ASSERT_EQ(posix_spawn(&pid, HANDOVER_CHILD, &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // While the parent holds this write end, the loop below would never see end of file.
  close(out[1]);
  std::string got;
  char buf[256];
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int st = 0;
  // Waiting only after the pipe is drained means the child cannot block on a full pipe while the
  // parent waits for it.
  waitpid(pid, &st, 0);
  EXPECT_EQ(got, "ok after exec\n");
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  // The parent's close sent nothing: the peer saw its end only when the
  // child ended.
  std::string line;
  EXPECT_TRUE(peer.read_line(&line));
  EXPECT_EQ(line, "closed");
}

TEST_F(HandoverRoad, OneAssociationOfAKindAtMost) {
  // Two peers are needed because each script accepts one connection only.
  ntest::PythonScript p1(echo_script, {}), p2(echo_script, {});
  std::string port1, port2;
  ASSERT_TRUE(p1.read_line(&port1));
  ASSERT_TRUE(p2.read_line(&port2));
  char s1[2] = {}, s2[2] = {};
  ASSERT_NE(connect(port1, s1), nullptr);
  ASSERT_NE(connect(port2, s2), nullptr);
  asfctx_t c;
  EXPECT_EQ(globterm(1, &c), -1);
  EXPECT_EQ(c.asfcode, -25548);
  EXPECT_EQ(std::getenv("ASF_C"), nullptr);  // nothing of the clients handed over
  EXPECT_EQ(globterm(0, &c), 0) << c.asfcode;  // closed as usual
}

TEST_F(HandoverRoad, TakeOverRefusesWhatIsNotAWholeRecordFromAPipe) {
  int32_t code = 0;
  // SetUp has already opened the layer; it is closed here because each case runs its own global
  // initialisation.
  ntest::asf_close(&code);
  struct Case {
    const char* what;
    int bytes;  // written to a pipe; -1: a descriptor that is no pipe
  } cases[] = {{"short", 10}, {"no pipe", -1}, {"garbage", 100}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    int fd;
    if (k.bytes < 0) {
      fd = open("/dev/null", O_RDONLY);
    } else {
      int p[2];
      ASSERT_EQ(pipe(p), 0);
      std::vector<char> junk(static_cast<size_t>(k.bytes), 0x5a);
      // Both pipe cases begin with a length of 28. The short one holds 10 bytes in all, fewer than
      // announced; the other holds more than enough, but everything after the length is 0x5a.
      if (k.bytes >= 4) { int32_t len = 28; std::memcpy(junk.data(), &len, 4); }
      ASSERT_EQ(write(p[1], junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
      // With the write end closed, a reader that wants more than the junk gets end of file instead
      // of waiting.
      close(p[1]);
      fd = p[0];
    }
    // The variable holds the descriptor's number in decimal.
    setenv("ASF_C", std::to_string(fd).c_str(), 1);
    static asf_tpentry_t every{};
    char status[2] = {};
    asfreq_t r{};
    asf_req_init(ASF_GLOBINIT, &r);
    r.u.globinit.mode = 0x10011;
    r.u.globinit.count = 1;
    r.u.globinit.entries = &every;
    r.u.globinit.inherit_status[2] = status;
    asfctx_t c = ctx_for();
    EXPECT_EQ(ASF_Call(&c, &r), -1);
    EXPECT_EQ(c.asfcode, -25597);
    EXPECT_EQ(r.u.globinit.inherit[2], nullptr);
    // The variable is gone even though the take-over failed, so a later initialisation does not
    // find the same descriptor again.
    EXPECT_EQ(std::getenv("ASF_C"), nullptr);
    if (k.bytes < 0) close(fd);
    ntest::asf_close(&code);
  }
  // Restores the open state that SetUp left, so TearDown closes the same thing as after the other
  // tests.
  ASSERT_EQ(ntest::asf_open_every_driver(&code), 0) << code;
}

}  // namespace
