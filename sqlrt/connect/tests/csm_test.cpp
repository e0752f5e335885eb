// Communication support modules: the configuration grammar and its limits,
// the loading of module libraries and its refusals, and connections through
// module chains (identity, xor with its greeting, zlib frames) against the
// Python peer, whose side of each module is written with Python's own zlib,
// our listener accepting through a chain, and the errors of misbehaving
// modules.
#include <gtest/gtest.h>
#include <ntest/peer.h>
#include <ntest/sqlrt_asf.h>

#include "call_helpers.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../csm_int.h"
#include "ntshim/hivecfg_accounts.h"
#include "ntshim/registry.h"
#include "ntshim/testroot.h"
#include "sqlrt/asf.h"
#include "sqlrt/asf_drv.h"
#include "sqlrt/conpkt.h"
#include "sqlrt/core.h"
#include "sqlrt/envtab.h"

namespace {

namespace fs = std::filesystem;

// The Python peer as a child script. line() waits up to 20 seconds by default; on a timeout it
// marks the test failed but returns what it has, so the caller carries on with a partial line.
struct Peer : ntest::PythonScript {
  explicit Peer(std::vector<std::string> args) : ntest::PythonScript(SQLCONN_PEER, std::move(args)) {}
  std::string line(int ms = 20000) {
    std::string s;
    if (!read_line(&s, ms)) ADD_FAILURE() << "no line from the peer in time (so far: " << s << ")";
    return s;
  }
};

using calls::ctx_for;

// The path must be absolute, provided CSM_MODULE_DIR is: the loader refuses a relative one, as
// LoadingRefusals checks with "relative".
std::string mod(const char* name) { return std::string(CSM_MODULE_DIR) + "/" + name + ".so"; }

// --- The configuration grammar -----------------------------------------------

TEST(CsmConfig, Grammar) {
  std::string id = "\"" + mod("identity") + "\"";
  // modules counts every defined name, composites included: a, b and the composite "c a, b" make
  // 3. It is compared only when the parse succeeds.
  struct Case {
    std::string text;
    int32_t code;
    size_t modules;
  } cases[] = {
      {"a(" + id + ")", 0, 1},
      {"a(" + id + ", \"g\", \"opt\")  # a comment", 0, 1},
      {"a(" + id + "), b(" + id + ",,\"o\")", 0, 2},
      {"a(" + id + ")\nb(" + id + ")\nc a, b", 0, 3},
      {"a(" + id + ")\nc a, b(" + id + ")", 0, 3},  // a definition in place
      {"\n\n   \n# only comments\n", 0, 0},
      {"a(" + id + ", \"1\", \"2\", \"3\")", -14581, 0},  // a fourth argument
      {"a(, \"g\")", -14584, 0},                        // no library path
      {"a()", -14584, 0},
      {"a(" + id, -14581, 0},                            // no ')'
      {"a(" + id + ") b", -14581, 0},
      {"a $", -14581, 0},
      {"a(\"unclosed)", -14581, 0},
      {"a(" + id + ")\na(" + id + ")", -14582, 0},        // defined again
      {"a(" + id + ")\nc a x", -14582, 0},               // text after a reference
      {"a ,", -14583, 0},
      {"a", -14583, 0},
      {"c a", -14585, 0},                                 // not defined
      {"c c", -14587, 0},                                 // names itself
      {std::string(32, 'n') + "(" + id + ")", -14581, 0},  // a name over 31
      {std::string(31, 'n') + "(" + id + ")", 0, 1},
      {"a(\"" + std::string(1024, 'p') + "\")", -14581, 0},  // a string over 1023
      {"a(" + id + ") #" + std::string(1030, 'x'), -14581, 0},  // a line over 1023
  };
  // Some texts run past 1000 characters, so the failure messages show the first 80.
  for (const Case& k : cases) {
    csm_config_t cfg;
    csm_error_t err;
    EXPECT_EQ(csm_config_parse(k.text, &cfg, &err), k.code) << k.text.substr(0, 80) << " " << err.text;
    if (k.code == 0) { EXPECT_EQ(cfg.modules.size(), k.modules) << k.text.substr(0, 80); }
  }
  // Names ignore case; arguments keep their escapes' characters.
  csm_config_t cfg;
  csm_error_t err;
  // After the C++ escapes the file text holds "a\"b\\c". The parser drops each escaping backslash
  // and keeps the character after it, which leaves a"b\c as the module's global argument.
  ASSERT_EQ(csm_config_parse("Mod(" + id + ", \"a\\\"b\\\\c\")", &cfg, &err), 0) << err.text;
  ASSERT_NE(cfg.find("mOD"), nullptr);
  EXPECT_EQ(cfg.find("mod")->global, "a\"b\\c");
}

// An object's state after each disposition, and its dump: the exact lines.
TEST(CsmChain, StatesAndDump) {
  // The fields of want are call, out and in, then the number of states. out is inverted: 0 is
  // dumped as YES and 1 as NO, so passing true for out leaves a 0 there, while in is 1 for YES.
  struct Case {
    int32_t disp;
    bool out;
    csm_state_t want;
    const char* line;  // the dump's second line
  } cases[] = {
      {CSM_DONE, true, {0, 0, 0, 1}, "obj: DONE out: YES in: NO\n"},
      {CSM_DONE, false, {0, 1, 0, 1}, "obj: DONE out: NO in: NO\n"},
      {CSM_DONE_MORE, true, {0, 0, 1, 1}, "obj: DONE out: YES in: YES\n"},
      {CSM_SEND_WAIT, true, {1, 0, 0, 1}, "obj: CALL out: YES in: NO\n"},
      {CSM_SEND_AGAIN, true, {1, 0, 1, 1}, "obj: CALL out: YES in: YES\n"},
      {CSM_NEED_MORE, false, {1, 1, 0, 1}, "obj: CALL out: NO in: NO\n"},
  };
  csm_module_t m;
  m.name = "zlibmod";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.disp);
    // A new object for each case, because the dump prints how many states were applied and each
    // line expects 1.
    csm_object_t o;
    o.m = &m;
    o.option = "level=9";
    o.has_option = true;
    csm_state_apply(&o.state, k.disp, k.out);
    EXPECT_EQ(o.state.call, k.want.call);
    EXPECT_EQ(o.state.out, k.want.out);
    EXPECT_EQ(o.state.in, k.want.in);
    // Capturing has to start before the dump and is ended by GetCapturedStdout; gtest allows one
    // stdout capture at a time.
    testing::internal::CaptureStdout();
    csm_dump("after", &o);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("after\nCSM: zlibmod \"level=9\" (1 states)\n") + k.line + "\n");
  }
  testing::internal::CaptureStdout();
  csm_dump(nullptr, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "CSM: null\n\n");
  csm_object_t head;
  // An object with end set is the head of a chain. It is dumped as VIRTUAL and without a module,
  // so m is left alone here.
  head.end = 1;
  testing::internal::CaptureStdout();
  csm_dump(nullptr, &head);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "CSM: VIRTUAL (HEAD)\nobj: DONE out: NO in: NO\n\n");
}

// Building a chain without its handshake: the objects of a composite in
// order with their options; the refusals.
TEST(CsmChain, Build) {
  csm_config_t cfg;
  csm_error_t err;
  // Parsing does not look for the library: this path does not exist and still gives 0. The build
  // further down is what reports it, with -14503.
  ASSERT_EQ(csm_config_parse("a(\"/nonexistent/a.so\")\n", &cfg, &err), 0) << err.text;
  // Each refusal returns null and puts its own code in err: no configuration, a nonzero fourth
  // argument, an empty text, then a name that is not defined.
  EXPECT_EQ(csm_chain_build(nullptr, nullptr, "a", 0, &err), nullptr);
  EXPECT_EQ(err.code, -14571);
  EXPECT_EQ(csm_chain_build(&cfg, nullptr, "a", 1, &err), nullptr);
  EXPECT_EQ(err.code, -14572);
  EXPECT_EQ(csm_chain_build(&cfg, nullptr, "", 0, &err), nullptr);
  EXPECT_EQ(err.code, -14551);
  EXPECT_EQ(csm_chain_build(&cfg, nullptr, "b", 0, &err), nullptr);
  EXPECT_EQ(err.code, -14502);
  EXPECT_EQ(csm_chain_build(&cfg, nullptr, "a", 0, &err), nullptr);  // the library is not there
  EXPECT_EQ(err.code, -14503);
  // Both directions refuse a null chain with the same code, before there is any data to pass.
  EXPECT_EQ(csm_send_pass(nullptr, "x", 1, &err), -1);
  EXPECT_EQ(err.code, -14576);
  std::vector<char> got;
  EXPECT_EQ(csm_recv_pass(nullptr, &got, &err), -1);
  EXPECT_EQ(err.code, -14576);
}

// --- Loading -----------------------------------------------------------------

struct CsmEnv : ::testing::Test {
  ntshim::TempRoot root;
  std::string dir;
  void SetUp() override {
    dir = root.dir() + "/csm";
    fs::create_directories(dir);
    int32_t code = 0;
    // The drivers are opened for each test and closed in TearDown, so every test of this fixture
    // starts with them open.
    ASSERT_EQ(ntest::asf_open_every_driver(&code), 0) << code;
  }
  void TearDown() override {
    int32_t code = 0;
    EXPECT_EQ(ntest::asf_close(&code), 0) << code;
    unsetenv("DALTRIXCONCSMCFG");
  }
  // The configuration every connection test uses.
  void configure(const std::string& extra = "") {
    std::string path = dir + "/concsm.cfg";
    // Seven of these names share the library "broken"; their second argument, the global one,
    // picks how it misbehaves. endsthenid and xz are composites and name modules defined above
    // them. Lines in extra come last, so they can refer to all of these.
    std::ofstream f(path);
    f << "idmod(\"" << mod("identity") << "\")\n"
      << "xormod(\"" << mod("xor") << "\")\n"
      << "zlibmod(\"" << mod("zlibmod") << "\")\n"
      << "badver(\"" << mod("broken") << "\", \"version2\")\n"
      << "badinit(\"" << mod("broken") << "\", \"initfail\")\n"
      << "baddisp(\"" << mod("broken") << "\", \"baddisp\")\n"
      << "earlywait(\"" << mod("broken") << "\", \"earlywait\")\n"
      << "fails(\"" << mod("broken") << "\", \"fail5003\")\n"
      << "ends(\"" << mod("broken") << "\", \"end\")\n"
      << "spins(\"" << mod("broken") << "\", \"spin\")\n"
      << "noinit(\"" << mod("noinit") << "\")\n"
      << "relative(\"identity.so\")\n"
      << "endsthenid ends, idmod\n"
      << "xz xormod, zlibmod\n"
      << extra;
    // Closed by hand so that the text is on disk before a reader opens the file; the stream would
    // otherwise live to the end of the function.
    f.close();
    // A configuration that others can write is refused with -14574, so the mode is set explicitly
    // and does not depend on the umask.
    chmod(path.c_str(), 0600);
    setenv("DALTRIXCONCSMCFG", path.c_str(), 1);
  }
};

TEST_F(CsmEnv, LoadingRefusals) {
  // A module writable by others is not loaded.
  std::string open = dir + "/open.so";
  // Works on a copy, so that the mode of the built module, which the other tests load, stays as it
  // is.
  fs::copy_file(mod("identity"), open);
  chmod(open.c_str(), 0666);
  configure("open(\"" + open + "\")\n");
  asfctx_t c = ctx_for();
  ASSERT_EQ(csm_config_once(&c), 0) << c.asfcode << " " << c.errstr;
  const csm_config_t* cfg = csm_config();
  struct Case {
    const char* name;
    int32_t code;
    const char* reason;
  } cases[] = {
      {"idmod", 0, nullptr},
      {"xz", 0, nullptr},
      {"noinit", -14511, "csm_init"},
      {"noinit", -14511, "before"},  // failed for good
      {"badver", -14504, "version 2"},
      {"badinit", -5001, "cannot start"},
      {"relative", -14503, "absolute"},
      {"open", -14503, "writable"},
  };
  // The order matters for noinit. Its first load fails for want of csm_init; the second gives the
  // same code but the reason "before", since a failed module is remembered and not tried again.
  for (const Case& k : cases) {
    csm_module_t* m = cfg->find(k.name);
    ASSERT_NE(m, nullptr) << k.name;
    csm_error_t err;
    EXPECT_EQ(csm_module_load(m, &err), k.code) << k.name << " " << err.text;
    if (k.reason) { EXPECT_NE(std::strstr(err.text, k.reason), nullptr) << k.name << ": " << err.text; }
  }
  // The composite loaded both of its modules, in order.
  EXPECT_EQ(cfg->find("xormod")->load, 1);
  EXPECT_EQ(cfg->find("zlibmod")->load, 1);
}

TEST_F(CsmEnv, ConfigurationFileRefusals) {
  asfctx_t c = ctx_for();
  // No configuration named at all.
  unsetenv("DALTRIXCONCSMCFG");
  env_table_reset();
  // With both variables gone nothing names a configuration file, which is an error and leaves the
  // configuration unloaded.
  unsetenv("DALTRIXDIR");
  EXPECT_EQ(csm_config_once(&c), -1);
  EXPECT_EQ(c.asfcode, -14574);
  EXPECT_EQ(csm_config_loaded(), 0);
  // Writable by others.
  configure();
  // configure() has just set 0600, so the mode is widened after it.
  chmod((dir + "/concsm.cfg").c_str(), 0666);
  // A new context for each attempt keeps the code and text of the previous failure out of the next
  // check.
  c = ctx_for();
  EXPECT_EQ(csm_config_once(&c), -1);
  EXPECT_EQ(c.asfcode, -14574);
  // A missing configuration gives -14574 too; the word in the text tells the two apart.
  EXPECT_NE(std::strstr(c.errstr, "writable"), nullptr) << c.errstr;
  // A syntax error: its code, and nothing loaded; a later try loads.
  { std::ofstream f(dir + "/concsm.cfg"); f << "a $\n"; }
  // Rewriting a file keeps its mode, still 0666 here. Without this the permission check would
  // answer with -14574 before the syntax error was found.
  chmod((dir + "/concsm.cfg").c_str(), 0600);
  c = ctx_for();
  EXPECT_EQ(csm_config_once(&c), -1);
  EXPECT_EQ(c.asfcode, -14581);
  configure();
  c = ctx_for();
  // A failed configuration is not final, unlike a failed module: once the file is corrected the
  // same call loads it.
  EXPECT_EQ(csm_config_once(&c), 0) << c.errstr;
  EXPECT_EQ(csm_config_loaded(), 1);
}

// --- Connections through a chain -----------------------------------------------

struct CsmConn : CsmEnv {
  std::unique_ptr<Peer> p;
  // e.addr points into this string and e.csm into csmtext, so both must live as long as the entry
  // is in use.
  std::string addr;
  asf_assoc_t* a = nullptr;
  char status[2] = {};
  ntest::SqlexecRecords r{"alice", "s3cret", "ol_csm"};
  srv_connreq_t q{};
  asf_procid_t peer{};
  srv_entry_t e{};
  std::string csmtext;
  // Ends the association and frees what its connect returned.
  void reset() {
    asf_free_service(0, q.rsvc);
    srv_free_answer(&q.rans);
    srv_free_envlist(q.renv);
    srv_free_procid(&peer);
    // TearDown calls reset() again after the tests' own calls. Clearing q and peer, and a further
    // down, keeps the second call from freeing the same memory twice.
    q = srv_connreq_t{};
    peer = asf_procid_t{};
    if (a) {
      asfctx_t x = ctx_for(a);
      // The result is ignored, since the association may already have failed or been released by
      // the test.
      srv_release(&x, 10, nullptr);
      asf_destroy_assoc(a);
      a = nullptr;
    }
  }
  void TearDown() override {
    // The association has to go first: the base class closes the drivers that it runs on.
    reset();
    CsmEnv::TearDown();
  }
  // Starts a new peer with the given knobs and waits for its first line, the port it listens on.
  // connect() uses the address built from it, so serve() comes first.
  void serve(std::vector<std::string> knobs) {
    std::vector<std::string> args{"serve", "tcp"};
    args.insert(args.end(), knobs.begin(), knobs.end());
    p = std::make_unique<Peer>(args);
    addr = "127.0.0.1|" + p->line() + "|soctcp";
  }
  // Connects through the chain `text` names; srv_connect and, after its
  // continuation, srv_connect_finish.
  int32_t connect(const std::string& text, asfctx_t& c, int32_t timeout = 10000) {
    // The first context has no association, as it is used to create one; the second is bound to it
    // and carries the timeout. Errors of the connect are left in c for the caller.
    c = ctx_for();
    a = asf_create_assoc(&c, ASF_CLIENT, status);
    c = ctx_for(a, timeout);
    std::memcpy(e.prefix, "vn", 2);
    std::memcpy(e.netproto, "soctcp", 6);
    e.server = const_cast<char*>("ol_csm");
    e.dbname = const_cast<char*>("stores");
    e.addr = addr.data();
    csmtext = text;
    e.csm = csmtext.data();
    // r is shared by all rounds of a test's loop, so the layer names and levels are set anew
    // before each connect.
    std::memset(r.svc.layers.name1, 0, 8);
    std::memset(r.svc.layers.name2, 0, 8);
    r.svc.layers.level1 = r.svc.layers.level2 = -1;
    q.svc = &r.svc;
    q.ans = srv_answer_t{SRV_ANS_OPTS, &r.opts};
    if (srv_connect(&c, &e, &q, srv_self_identity(), &peer) != 0) return -1;
    // State 11 means that the connect has a continuation to run. In any other state a successful
    // srv_connect is already the whole connect.
    if (srv_state_of(a)->state != 11) return 0;
    return srv_connect_finish(&c, &q, &peer);
  }
  int32_t send(const std::string& text) { return calls::srv_send_text(a, text, 10000); }
  std::string receive(size_t want, asfctx_t* last = nullptr) { return calls::srv_receive_text(a, want, last); }
};

using calls::sha256_hex;

// Every module against the peer: the handshake, the second reply through
// the transform, a message both ways; zlib with 1 MB both ways, every frame
// inflated by Python's zlib (the peer's sha256 of what it inflated).
TEST_F(CsmConn, ModulesAgainstThePeer) {
  configure();
  // Text after the module's name, as in "90", is the option of that one connection. split is
  // handed to the peer as a further knob.
  struct Case {
    const char* csm;       // the CSM text
    const char* peerside;  // the peer's transform
    bool split;
    size_t bytes;
  } cases[] = {
      {"idmod", "identity", false, 5000},
      {"xormod", "xor", false, 5000},
      {"xormod, \"90\"", "xor", true, 3000},
      {"zlibmod", "zlib", false, 1u << 20},
      {"zlibmod", "zlib", true, 20000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.csm);
    std::vector<std::string> knobs{std::string("csm=") + k.peerside};
    if (k.split) knobs.push_back("split");
    serve(knobs);
    asfctx_t c;
    ASSERT_EQ(connect(k.csm, c), 0) << c.asfcode << " " << c.errstr;
    // The peer writes its lines in order, so the request must be read here for the later line() to
    // get the digest.
    EXPECT_NE(p->line().find("\"-dstores\""), std::string::npos);  // the request
    EXPECT_EQ(srv_state_of(a)->state, 20);
    asfctx_t q2 = ctx_for(a);
    // Both calls give 1 once a chain is in place; GlueArguments expects 0 from them without one.
    EXPECT_EQ(csm_transforms_out(&q2), 1);
    EXPECT_EQ(csm_transforms_in(&q2), 1);
    std::string data(k.bytes, 0);
    // A pattern that changes from byte to byte, so that lost or swapped pieces show: i = 1 gives
    // 7919 >> 3 = 989, whose low byte is 0xDD, and i = 2 gives 1979, low byte 0xBB.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
    // Sends and reads back in turns, so that neither side's buffers fill.
    std::string back;
    // 1 MB is 1048576 bytes, sent in 262 parts of 4000 and a last one of 576; substr shortens the
    // last part by itself.
    for (size_t off = 0; off < data.size(); off += 4000) {
      std::string part = data.substr(off, 4000);
      ASSERT_EQ(send(part), 0);
      back += receive(part.size());
    }
    EXPECT_EQ(back.size(), data.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of binary data.
    EXPECT_TRUE(back == data);
    asfctx_t x = ctx_for(a);
    // The release ends the conversation, and the peer's summary of what it received is read after
    // it.
    EXPECT_EQ(srv_release(&x, 0, nullptr), 0) << x.asfcode;
    EXPECT_EQ(p->line(), "{\"received\": " + std::to_string(data.size()) + ", \"sha256\": \"" +
                             sha256_hex(dir, data) + "\"}");
    reset();
  }
}

TEST_F(CsmConn, ErrorsOfTheChain) {
  configure();
  using clock = std::chrono::steady_clock;
  // A nonzero code means that the connect itself must fail. With 0 the connect succeeds and the
  // first send afterwards must give later.
  struct Case {
    const char* csm;
    std::vector<std::string> knobs;
    int32_t code;  // of the connect
    int32_t later; // of a send, or 0: a receive
  } cases[] = {
      {"nosuch", {"csm=identity"}, -14502, 0},
      {"idmod, 12", {"csm=identity"}, -14575, 0},
      {"noinit", {"csm=identity"}, -14511, 0},
      {"badver", {"csm=identity"}, -14504, 0},
      {"earlywait", {"csm=identity"}, -14513, 0},
      {"fails", {"csm=identity"}, -5003, 0},
      {"zlibmod", {"csm=zlib", "corrupt"}, -5002, 0},  // the second reply's frame
      {"xormod", {"csm=xor", "csm-silent"}, -27001, 0},
      {"baddisp", {"csm=identity"}, 0, -14506},
      {"spins", {"csm=identity"}, 0, -14506},  // bounded, not for ever
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.csm);
    serve(k.knobs);
    asfctx_t c;
    // The clock starts after serve(), so the start of Python is not counted. The connect has a
    // timeout of 500 ms, and the bound of 3000 leaves room for a slow machine while still catching
    // a module that loops.
    auto t0 = clock::now();
    int32_t rc = connect(k.csm, c, 500);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t0).count();
    EXPECT_LT(ms, 3000);
    if (k.code) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(c.asfcode, k.code) << c.errstr;
      // A connect that fails leaves the association in state 100, whichever step refused it; a
      // good one ends in 20.
      EXPECT_EQ(srv_state_of(a)->state, 100);
    } else {
      // The second reply passed the chain (its outgoing transform is wrong).
      ASSERT_EQ(rc, 0) << c.asfcode << " " << c.errstr;
      rscbufctl* b = nullptr;
      // Sends one byte by hand, through a buffer taken from the association, because the text
      // helper would not show the error code of the send.
      ASSERT_EQ(asf_buf_take(a, 1, &b), 0);
      asf_buf_reset(b);
      std::memcpy(b->p, "x", 1);
      b->size = 1;
      asfctx_t x = ctx_for(a, 2000);
      EXPECT_EQ(srv_send(&x, -1, b), -1);
      EXPECT_EQ(x.asfcode, k.later) << x.errstr;
    }
    reset();
  }
}

TEST_F(CsmConn, GlueArguments) {
  configure();
  asfctx_t c = ctx_for();
  a = asf_create_assoc(&c, ASF_CLIENT, status);
  srv_login_t login{0, nullptr, nullptr};
  // Each row spoils one argument of csm_connect and keeps the others good. A null text and an
  // empty one give the same code.
  struct Case {
    asf_assoc_t* assoc;
    const char* text;
    const void* login;
    int32_t code;
  } cases[] = {
      {nullptr, "idmod", &login, ASF_E_NOASSOC},
      {a, nullptr, &login, -28081},
      {a, "", &login, -28081},
      {a, "idmod", nullptr, ASF_E_ARG},
  };
  for (const Case& k : cases) {
    c = ctx_for(k.assoc);
    EXPECT_EQ(csm_connect(&c, k.login, nullptr, nullptr, nullptr, nullptr, nullptr, "s", "a", nullptr, k.text, 0), -1);
    EXPECT_EQ(c.asfcode, k.code);
  }
  // Without a chain: send, receive, close.
  c = ctx_for(a);
  rscbufctl* b = nullptr;
  // The association exists but was never connected, so it has no chain: receiving, sending and
  // releasing a received buffer all give -28083. Releasing a null buffer is an argument error
  // instead.
  EXPECT_EQ(csm_receive(&c, &b), -1);
  EXPECT_EQ(c.asfcode, -28083);
  EXPECT_EQ(csm_send_bytes(&c, "x", 1), -1);
  EXPECT_EQ(c.asfcode, -28083);
  EXPECT_EQ(csm_release_received(&c, nullptr), -1);
  EXPECT_EQ(c.asfcode, -28083);
  EXPECT_EQ(csm_release_buffer(&c, nullptr, 0), -1);
  EXPECT_EQ(c.asfcode, ASF_E_ARG);
  // Closing and aborting succeed without a chain, so a caller can do either without asking first
  // whether there is one.
  EXPECT_EQ(csm_close(&c), 0);
  EXPECT_EQ(csm_abort(&c), 0);
  EXPECT_EQ(csm_transforms_out(&c), 0);
  EXPECT_EQ(csm_transforms_in(&c), 0);
}

// A module that ends (-5008): with a module behind it that still
// transforms, -14509; alone, the next receive finds the chain ended.
TEST_F(CsmConn, ModuleThatEnds) {
  configure();
  // Both texts fail during the connect and differ in the code: a module still working behind the
  // ended one gives -14509, an ended module alone -14507.
  for (auto [text, code] : {std::pair<const char*, int32_t>{"endsthenid", -14509}, {"ends", -14507}}) {
    SCOPED_TRACE(text);
    serve({"csm=identity"});
    asfctx_t c;
    int32_t rc = connect(text, c, 2000);
    // The second reply is the first message through the chain.
    if (code == -14509) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(c.asfcode, -14509) << c.errstr;
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(c.asfcode, -14507) << c.errstr;
    }
    reset();
  }
}

}  // namespace

namespace {

// Our listener accepts through the chain its server entry names: a client
// of ours connects through the same module on another thread.
TEST_F(CsmConn, ListenerAcceptsThroughTheChain) {
  namespace reg = ntshim::reg;
  configure();
  env_table_reset();
  for (const char* n : {"DALTRIXSERVER", "DBPATH", "DALTRIXSQLHOSTS"}) unsetenv(n);
  // The listener checks the login of the connecting client, so the account in r must exist before
  // the first accept.
  ASSERT_EQ(hivecfg_account_set("alice", "s3cret", 4321), 0);
  setenv("DALTRIXSERVER", "ol_csml", 1);
  setenv("SQLAUTHLIB", SQLRT_TEST_AUTHLIB, 1);
  // Clears the variable on every way out, including the early return of a failed ASSERT.
  struct Unset {
    ~Unset() { unsetenv("DALTRIXSERVER"); }
  } unset;
  for (const char* modname : {"xormod", "zlibmod", "xz"}) {
    SCOPED_TRACE(modname);
    reg::Key k;
    // The same key is used in each round; only OPTIONS changes, and it names the module that the
    // listener puts in its chain.
    ASSERT_EQ(reg::create_key(reg::local_root(reg::Root::LocalMachine), "SOFTWARE\\Daltrix\\SQLHOSTS\\ol_csml",
                              reg::kAllAccess, "", k),
              reg::kOk);
    ASSERT_EQ(reg::set_string(k, "HOST", "127.0.0.1"), reg::kOk);
    // Port 0 lets the system choose a free port; port_of() reads the real one from the listening
    // association below.
    ASSERT_EQ(reg::set_string(k, "SERVICE", "0"), reg::kOk);
    ASSERT_EQ(reg::set_string(k, "PROTOCOL", "vnsoctcp"), reg::kOk);
    ASSERT_EQ(reg::set_string(k, "OPTIONS", std::string("csm=(") + modname + ")"), reg::kOk);
    char lstatus[2] = {}, sstatus[2] = {};
    asfctx_t c;
    asf_assoc_t* l = calls::listen("ol_csml", lstatus, &c);
    ASSERT_NE(l, nullptr) << c.asfcode << " " << c.oserr << " " << c.errstr;
    int port = calls::port_of(l);
    addr = "127.0.0.1|" + std::to_string(port) + "|soctcp";
    int32_t crc = 1;
    asfctx_t cc{};
    // The connect waits for the accept and the response, which this thread has to make, so it
    // needs a thread of its own. Nothing may return before the join: destroying a joinable
    // std::thread ends the program. That is why only EXPECT is used until then.
    std::thread client([&] { crc = connect(modname, cc); });
    asfreq_t q{};
    asf_req_init(ASF_ACCEPT, &q);
    q.u.accept.status = sstatus;
    q.u.accept.negotiated = -1;
    c = ctx_for(l, 10000);
    int32_t arc = ASF_Call(&c, &q);
    asf_assoc_t* s = q.u.accept.assoc;
    // The accepted association is used only if the accept succeeded. The response lets the
    // client's connect complete, so it must be sent before the join.
    if (arc == 0) {
      asfreq_t rr{};
      asf_req_init(ASF_RESPOND, &rr);
      rr.u.respond.proposed = 61;
      asfctx_t x = ctx_for(s, 10000);
      EXPECT_EQ(ASF_Call(&x, &rr), 0) << x.asfcode << " " << x.errstr;
    }
    client.join();
    ASSERT_EQ(arc, 0) << c.asfcode << " " << c.oserr << " " << c.errstr;
    // crc and cc are written by the client thread and may be read only now that it has been
    // joined.
    ASSERT_EQ(crc, 0) << cc.asfcode << " " << cc.errstr;
    EXPECT_STREQ(static_cast<srv_service_t*>(q.u.accept.service)->login.user, "alice");
    // Both ways through the chain.
    std::string big(30000, 0);
    // 31 is odd, so the low byte runs through all 256 values before it repeats; i = 9 gives 279 -
    // 256 = 23.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
    for (size_t off = 0; off < big.size(); off += 4000) {
      std::string part = big.substr(off, 4000);
      ASSERT_EQ(send(part), 0);
      std::string got;
      // One receive may bring less than was sent, so the pieces are gathered until the part is
      // complete.
      while (got.size() < part.size()) {
        asfreq_t rq{};
        asf_req_init(ASF_RECEIVE, &rq);
        rq.u.xfer.field = -1;
        asfctx_t x = ctx_for(s, 10000);
        ASSERT_EQ(ASF_Call(&x, &rq), 0) << x.asfcode << " " << x.errstr;
        got.append(rq.u.xfer.buf->p, static_cast<size_t>(rq.u.xfer.buf->size));
      }
      EXPECT_TRUE(got == part);
      asfreq_t g{};
      // The reply goes out in a buffer that the association provides. Its size has to be set to
      // the bytes copied, as that is the length to be sent.
      asf_req_init(ASF_GETSENDBUF, &g);
      asfctx_t x = ctx_for(s);
      ASSERT_EQ(ASF_Call(&x, &g), 0);
      std::memcpy(g.u.xfer.buf->p, part.data(), part.size());
      g.u.xfer.buf->size = static_cast<int32_t>(part.size());
      asfreq_t sq{};
      asf_req_init(ASF_SEND, &sq);
      sq.u.xfer.field = -1;
      sq.u.xfer.buf = g.u.xfer.buf;
      x = ctx_for(s, 10000);
      ASSERT_EQ(ASF_Call(&x, &sq), 0) << x.asfcode << " " << x.errstr;
      EXPECT_TRUE(receive(part.size()) == part);
    }
    // The accepted association is released before its listener, and reset() then ends the client's
    // side, so the next module starts with a new chain at both ends.
    for (asf_assoc_t* x : {s, l}) EXPECT_EQ(calls::release(x), 0);
    reset();
  }
}

}  // namespace
