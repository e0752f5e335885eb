// The QEV service program over a resource file, driven by libqev's client
// and by a client of libtirpc and the rpcgen codecs: create, update with
// the sequence rules, query, delete, the access rules on each kind of
// credential, a restart by a fresh process and kill -9 while writing.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "callnet/clnt.h"
#include "keys_helper.h"
#include "ntest/peer.h"
#include "qev/qev.h"
#include "qevgen.h"
#include "ntest/child.h"
#include "ntest/command.h"
#include "rawpeer.h"

namespace {

// The peers and helper programs are outside code under test here: their
// leak reports (sanitizer builds) would only drown the output.
std::string run(const std::string& cmd) {
  setenv("LSAN_OPTIONS", "detect_leaks=0", 1);
  // Tests compare the result with whole strings such as "ok 0", so trailing newlines have to go.
  // The exit status is dropped: a command that fails shows itself only through its text.
  std::string out = ntest::run(cmd).out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Keeps the code and drops the type part of an error number, so 35013 gives 13. A null errinfo
// gives 0, which lets one EXPECT_EQ cover both success and failure.
int code(const errinfo* e) { return e == nullptr ? 0 : ERR_CODE(e->number); }

// Each test gets its own directory with the key file, the resource file and the port file. start()
// may be called again after the service has stopped: it runs a fresh process over the same file_
// and replaces port_, which client() and the command lines read at the time of use.
class Service : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qevsvcXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/svc.res";
    keys_ = qevtest::write_keys(dir_);
    // The machine's port mapper, which knows no local QEV agent: a delete's
    // withdrawal at the agent fails at once.
    const char* pm = std::getenv("CBX_PMAP_PORT");
    if (std::getenv("CBX_NETNS") == nullptr || pm == nullptr) GTEST_SKIP() << "needs run_in_netns.sh";
    ASSERT_TRUE(pmap_.start({QEV_PMAP, "--addr", "127.0.0.1", "--port", pm}));
  }
  void TearDown() override {
    // The processes are stopped before the directory goes, so the service cannot write its file
    // while rm walks the tree. googletest calls TearDown after a skip in SetUp too, and by then
    // the directory already exists.
    peer_.stop();
    pmap_.stop();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Starts the service; env is a list of NAME=VALUE settings.
  void start(const std::string& admin = "*@*", const std::vector<std::string>& env = {}) {
    // The service takes these settings from the environment it inherits, so they must be in place
    // before peer_.start. Each entry is split at its first "=": "QEV_UNIX_CHANGES=1" gives the
    // name QEV_UNIX_CHANGES and the value 1.
    for (const auto& e : env) setenv(e.substr(0, e.find('=')).c_str(), e.substr(e.find('=') + 1).c_str(), 1);
    std::string portfile = dir_ + "/port";
    // On a restart the directory still holds the port file of the earlier process. Without the
    // unlink, the read below could pick up that old port.
    unlink(portfile.c_str());
    ASSERT_TRUE(peer_.start({QEV_SERVICE, "--file", file_, "--portfile", portfile, "--admin", admin, "--keys",
                             keys_}))
        << "the service did not start";
    // Takes the settings out again once the service runs with them, so that a later start()
    // without env gets the defaults.
    for (const auto& e : env) unsetenv(e.substr(0, e.find('=')).c_str());
    std::ifstream(portfile) >> port_;
    ASSERT_NE(port_, 0);
  }
  // Connects straight to port_, without asking the port mapper. A uid of 0 or more puts an
  // AUTH_UNIX credential on the handle, with the same number as its one group; a negative uid
  // leaves the handle's own cl_auth for the caller to replace. Returns null when no handle can be
  // made; otherwise the caller destroys it.
  CLIENT* client(int uid = 1000) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int s = -1;
    CLIENT* c = cn_clnttcp_create(&a, QEVPROG, QEVVERS, &s, 0, 0);
    if (c == nullptr) return nullptr;
    if (uid >= 0) {
      char host[256];
      gethostname(host, sizeof host);
      gid_t g = static_cast<gid_t>(uid);
      // The handle has room for one credential only, so the old one is destroyed before its
      // pointer is overwritten.
      if (c->cl_auth != nullptr) AUTH_DESTROY(c->cl_auth);
      c->cl_auth = authunix_create(host, static_cast<uid_t>(uid), g, 1, &g);
    }
    return c;
  }
  // A client carrying a flavour-30013 credential made by the independent
  // script for user and groups, expiring at exptime.
  CLIENT* vrdn_client(const std::string& who, long exptime) {
    CLIENT* c = client(-1);
    // The assignment before python3 holds for this one command only. The shell splits who at its
    // blanks, so "joe staff" arrives as two arguments, the user joe and the group staff.
    std::string hex = run("VRDNCRED_EXPTIME=" + std::to_string(exptime) + " python3 " QEV_VRDNCRED " make " + keys_ +
                          " authhost " + who);
    EXPECT_FALSE(hex.empty());
    std::vector<char> b;
    // Two hex digits make one byte: "1f" becomes 31. The bound i + 1 keeps substr from taking half
    // a pair at the end.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    if (c->cl_auth != nullptr) AUTH_DESTROY(c->cl_auth);
    c->cl_auth = authvrdn_create(c, "qevtest", b.data(), static_cast<uint32_t>(b.size()));
    return c;
  }
  std::string read_file() const {
    std::ifstream f(file_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // The id and sequence number start at zero and are filled in by a successful create. The struct
  // is returned by value but its attribute list is on the heap: the caller releases it with
  // attrlist_free.
  static resource thing(const char* name, const char* comment) {
    resource r{};
    attrlist_add(&r.attrs, "type", "svc thing");
    attrlist_add(&r.attrs, "name", name);
    attrlist_add(&r.attrs, "comment", comment);
    return r;
  }
  std::string dir_, file_, keys_;
  int port_ = 0;
  ntest::Peer peer_;
  ntest::Peer pmap_;
};

TEST_F(Service, LibqevClientRoundTrip) {
  // client() presents AUTH_UNIX, which may change nothing unless this setting is on. Without it
  // the create below would be refused even though the administrator list is "*@*".
  start("*@*", {"QEV_UNIX_CHANGES=1"});
  CLIENT* c = client();
  ASSERT_NE(c, nullptr);
  resource r = thing("alpha", "first");
  ASSERT_EQ(qev_create(&r, QEV_TO_SERVER, c), nullptr);
  EXPECT_EQ(r.rid.seq, 1u);
  EXPECT_NE(attrlist_find(r.attrs, "administrator"), nullptr) << "the service filled in the administrators";
  // Update: the stored number + 1.
  attrlist_set(&r.attrs, "comment", "second");
  // On a plain libqev call to this service the caller raises the number itself: 1 is stored, so 2
  // must be sent.
  r.rid.seq = 2;
  ASSERT_EQ(qev_update(&r, QEV_TO_SERVER, c), nullptr);
  EXPECT_EQ(r.rid.seq, 2u);
  // The service now holds 2 and would accept only 3, so sending 2 again breaks the sequence rule.
  errinfo* e = qev_update(&r, QEV_TO_SERVER, c);
  EXPECT_EQ(code(e), 18) << "the stored number itself is refused";
  // The sequence number is still the stale 2 here. Getting code 1 and not 18 shows that the
  // direction is judged before the number.
  e = qev_update(&r, QEV_FROM_MASTER, c);
  EXPECT_EQ(code(e), 1) << "direction 2 is refused";
  // Query by name.
  attrlist q = attrlist_build("type", "svc thing", nullptr, "name", "alpha", nullptr, nullptr);
  residlist* ids = nullptr;
  int32_t modtime = 0;
  ASSERT_EQ(qev_getids(10, q, c, &modtime, &ids), nullptr);
  ASSERT_NE(ids, nullptr);
  EXPECT_EQ(ids->next, nullptr);
  EXPECT_GT(modtime, 0);
  reslist* got = nullptr;
  attrlist wanted = attrlist_build("comment", nullptr, nullptr);
  ASSERT_EQ(qev_retrieve(ids, wanted, c, &got), nullptr);
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(attrlist_find(got->attrs, "comment")->values->text, "second");
  EXPECT_EQ(attrlist_find(got->attrs, "name"), nullptr) << "only the wanted attributes";
  reslist_free(got);
  attrlist_free(wanted);
  // The published description of the type.
  attrlist tq = attrlist_build("type", "type", nullptr, "type name", "svc thing", nullptr, nullptr);
  residlist* tids = nullptr;
  ASSERT_EQ(qev_getids(10, tq, c, nullptr, &tids), nullptr);
  ASSERT_NE(tids, nullptr);
  residlist_free(tids);
  attrlist_free(tq);
  // Delete, twice.
  ASSERT_EQ(qev_delete(&r, QEV_TO_SERVER, c), nullptr);
  EXPECT_EQ(qev_delete(&r, QEV_TO_SERVER, c), nullptr) << "an already deleted resource counts as deleted";
  residlist_free(ids);
  // Cleared after the free, so that the null check below tests what qev_getids returns and not a
  // dangling pointer.
  ids = nullptr;
  ASSERT_EQ(qev_getids(10, q, c, nullptr, &ids), nullptr);
  EXPECT_EQ(ids, nullptr);
  attrlist_free(q);
  attrlist_free(r.attrs);
  qev_clnt_destroy(c);
}

TEST_F(Service, RpcgenClientRoundTripAndFreshProcess) {
  start("*@*", {"QEV_UNIX_CHANGES=1"});
  std::string out = run(std::string(QEV_GENCLIENT) + " --uid 1000 " + std::to_string(port_) + " create beta one");
  // rfind with position 0 can match only at the very start, so this is a "starts with" test; the
  // same form is used for the "err" replies.
  ASSERT_EQ(out.rfind("ok ", 0), 0u) << out;
  // The reply is "ok ", an id of 64 characters, a blank and the sequence number. The id therefore
  // fills positions 3 to 66, the blank is at 67 and the number begins at 68.
  std::string id = out.substr(3, 64);
  EXPECT_EQ(out.substr(68), "1");
  // Builds the command line anew on each call. port_ is read through this, so after the restart
  // below the same lambda reaches the new process.
  auto g = [&](const std::string& rest) {
    return run(std::string(QEV_GENCLIENT) + " --uid 1000 " + std::to_string(port_) + " " + rest);
  };
  EXPECT_EQ(g("update " + id + " 2 beta two"), "ok " + id + " 2");
  // With 2 stored, only 3 is the next number. Both the repeat (2) and the jump (4) must be
  // refused, and the query that follows shows that neither changed the comment.
  EXPECT_EQ(g("update " + id + " 2 beta three").rfind("err 3", 0), 0u) << "seq rule";
  EXPECT_EQ(g("update " + id + " 4 beta three").rfind("err 3", 0), 0u) << "seq rule";
  EXPECT_EQ(g("query beta"), "ok 1 " + id + " 2 two");
  EXPECT_EQ(g("create gamma other").rfind("ok ", 0), 0u);
  // A fresh process over the same file reads it back identically and the
  // start-up check leaves it as it is.
  std::string before = read_file();
  ASSERT_TRUE(peer_.stop());
  start("*@*", {"QEV_UNIX_CHANGES=1"});
  // Compared only after start() has returned, so the new process has already read the file and
  // made its start-up check.
  EXPECT_EQ(read_file(), before);
  EXPECT_EQ(g("query beta"), "ok 1 " + id + " 2 two");
  // A delete carries the stored number itself, not the next one as an update does: 2 is stored, so
  // 1 is refused and 2 goes through.
  EXPECT_EQ(g("delete " + id + " 1").rfind("err 3", 0), 0u) << "delete needs the current number";
  EXPECT_EQ(g("delete " + id + " 2"), "ok");
  EXPECT_EQ(g("query beta"), "ok 0");
  struct stat st {};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  // The mask removes the file type bits from st_mode. The check comes last, so it sees the mode
  // the file has after several changes and a restart, not just after its creation.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Service, AccessRules) {
  long future = static_cast<long>(time(nullptr)) + 3600;
  // Only the group admins, on whatever machine, may create. Below, ann gets in through that group,
  // while joe, whose group is staff, does not.
  start("admins@*");
  // Looks for the message as well as the "err " prefix, so a command that fails for another reason
  // does not pass as a refusal.
  auto refused = [](const std::string& out, const std::string& text) {
    return out.rfind("err ", 0) == 0 && out.find(text) != std::string::npos;
  };
  std::string base = std::string(QEV_GENCLIENT) + " ";
  std::string p = " " + std::to_string(port_) + " create x y";
  EXPECT_TRUE(refused(run(base + "--none" + p), "Unsupported authentication type"));
  // uid 0 from a port that is not reserved proves nothing.
  std::string root = run(base + "--uid 0" + p);
  EXPECT_TRUE(refused(root, "is not on type:svc creator's administrator list")) << root;
  EXPECT_EQ(root.rfind("err 35013", 0), 0u) << root;
  // AUTH_UNIX makes no changes by default.
  EXPECT_TRUE(refused(run(base + "--uid 1000" + p), "is not on")) << run(base + "--uid 1000" + p);

  CLIENT* joe = vrdn_client("joe staff", future);
  resource r = thing("t", "c");
  errinfo* e = qev_create(&r, QEV_TO_SERVER, joe);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(code(e), 13);
  EXPECT_STREQ(e->text, "user joe on machine pyhost is not on type:svc creator's administrator list");
  qev_clnt_destroy(joe);

  // The group admins would be let in, so the expiry time, a fixed moment in the past, is all that
  // can cause this refusal.
  CLIENT* old = vrdn_client("ann admins", 1700003600);
  e = qev_create(&r, QEV_TO_SERVER, old);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(code(e), 13);
  EXPECT_STREQ(e->text, "credential expired");
  qev_clnt_destroy(old);

  CLIENT* ann = vrdn_client("ann admins", future);
  ASSERT_EQ(qev_create(&r, QEV_TO_SERVER, ann), nullptr);
  // The resource is now admin-listed: AUTH_NONE may not update it, but
  // anyone whose credential names a machine may read it.
  CLIENT* anon = client(-1);
  if (anon->cl_auth != nullptr) AUTH_DESTROY(anon->cl_auth);
  anon->cl_auth = authnone_create();
  residlist* ids = nullptr;
  residlist_add(&ids, r.rid.id, r.rid.seq);
  reslist* got = nullptr;
  e = qev_retrieve(ids, nullptr, anon, &got);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->text, "Unsupported authentication type");
  // An AUTH_UNIX caller on a service started without QEV_UNIX_CHANGES: it may not create, as seen
  // above, yet it may read.
  CLIENT* reader = client(1000);
  EXPECT_EQ(qev_retrieve(ids, nullptr, reader, &got), nullptr);
  reslist_free(got);
  resource upd{};
  upd.rid = r.rid;
  // The next number in sequence, so that the refusal of anon can come only from its credential.
  // The same upd is then sent by ann and must be accepted.
  upd.rid.seq = r.rid.seq + 1;
  // A copy of its own, because upd.attrs is changed here and both lists are freed at the end.
  upd.attrs = attrlist_dup(r.attrs);
  attrlist_set(&upd.attrs, "comment", "changed");
  e = qev_update(&upd, QEV_TO_SERVER, anon);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->text, "Unsupported authentication type");
  EXPECT_EQ(qev_update(&upd, QEV_TO_SERVER, ann), nullptr);
  attrlist_free(upd.attrs);
  residlist_free(ids);
  attrlist_free(r.attrs);
  qev_clnt_destroy(anon);
  qev_clnt_destroy(reader);
  qev_clnt_destroy(ann);
}

// A writer thread creates resources one after another until the service is killed under it. The
// file left behind must then parse as a whole and contain each name whose create was answered with
// success, and a new process must be able to serve from it.
TEST_F(Service, KilledWhileWritingKeepsWhatItAcknowledged) {
  start("*@*", {"QEV_UNIX_CHANGES=1"});
  std::vector<std::string> acked;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    CLIENT* c = client();
    // Makes each resource at least 800 bytes long. After 40 of them the file has over 32,000
    // bytes, so rewriting it takes a larger share of the time in which the kill can land.
    std::string pad(800, 'p');
    for (int i = 0; !stop && c != nullptr; ++i) {
      std::string name = "n" + std::to_string(i);
      resource r = thing(name.c_str(), pad.c_str());
      errinfo* e = qev_create(&r, QEV_TO_SERVER, c);
      attrlist_free(r.attrs);
      // Once the service is dead the create returns an error, and the loop ends here even if stop
      // has not been seen yet.
      if (e != nullptr) break;
      // Reached only after a success reply. The create that was under way at the kill is not
      // listed, so it may be in the file or not.
      acked.push_back(name);
    }
    if (c != nullptr) qev_clnt_destroy(c);
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (acked.size() < 40 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  peer_.stop();  // kill -9, in the middle of the next rewrite or so
  stop = true;
  // The thread still appends to acked until it ends, so the join has to come before the names are
  // checked.
  writer.join();
  ASSERT_GE(acked.size(), 40u) << "the service wrote too slowly";
  FILE* fp = std::fopen(file_.c_str(), "r");
  ASSERT_NE(fp, nullptr);
  char buf[2048];
  int32_t line = 0;
  int32_t col = 0;
  reslist* l = nullptr;
  // The library's own parser reads the entire file: a resource cut off in the middle would show up
  // as an error here, before the names are looked up.
  errinfo* e = reslist_parsefp(fp, buf, sizeof buf, &line, &col, &l);
  std::fclose(fp);
  ASSERT_EQ(e, nullptr) << e->text;
  for (const std::string& n : acked) {
    bool found = false;
    for (reslist* r = l; r != nullptr && !found; r = r->next) {
      const attr* a = attrlist_find(r->attrs, "name");
      found = a != nullptr && a->values != nullptr && n == a->values->text;
    }
    EXPECT_TRUE(found) << n << " was acknowledged but is gone";
  }
  reslist_free(l);
  start("*@*", {"QEV_UNIX_CHANGES=1"});
  EXPECT_EQ(run(std::string(QEV_GENCLIENT) + " --uid 1000 " + std::to_string(port_) + " query n0").rfind("ok 1 ", 0), 0u);
}

}  // namespace

namespace {

// The network database, direct and in agent mode: the service program on
// 127.0.0.2 (found through that host's port mapper), the stand-in agent and
// cbxd on 127.0.0.1.
class NetDb : public testing::Test {
 protected:
  void SetUp() override {
    const char* pm = std::getenv("CBX_PMAP_PORT");
    // Skips before the directory is made, so dir_ stays empty and TearDown has nothing to remove.
    if (std::getenv("CBX_NETNS") == nullptr || pm == nullptr) GTEST_SKIP() << "needs run_in_netns.sh";
    char tmpl[] = "/tmp/qevnetXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    keys_ = qevtest::write_keys(dir_);
    std::string portfile = dir_ + "/port";
    ASSERT_TRUE(svc_.start({QEV_SERVICE, "--file", dir_ + "/svc.res", "--portfile", portfile, "--keys", keys_,
                            "--hostname", "127.0.0.2"}));
    int port = 0;
    std::ifstream(portfile) >> port;
    ASSERT_NE(port, 0);
    ASSERT_TRUE(pmap_a_.start({QEV_PMAP, "--addr", "127.0.0.1", "--port", pm, "390101=7001", "390199=7001",
                               "390103=7002"}));
    ASSERT_TRUE(pmap_b_.start({QEV_PMAP, "--addr", "127.0.0.2", "--port", pm, "390101=" + std::to_string(port)}));
    ASSERT_TRUE(agent_.start({QEV_AGENT, "--addr", "127.0.0.1", "--port", "7001", "--keys", keys_}));
    ASSERT_TRUE(cbxd_.start({QEV_CBXD, "--addr", "127.0.0.1", "--port", "7002", "--name", "127.0.0.1", "--keys", keys_}));
    ASSERT_EQ(vrdn_load_keys(keys_.c_str()), nullptr);
    vrdn_authinit("127.0.0.1", "cbxstat", 1, nullptr);
    qev_default_host("");
  }
  void TearDown() override {
    // The agent handle belongs to the process, not to the test. It is dropped and set to null so
    // that the next test does not call an agent that has been stopped.
    qev_t* t = get_qev_t();
    qev_clnt_destroy(t->agent);
    t->agent = nullptr;
    for (ntest::Peer* p : {&svc_, &pmap_a_, &pmap_b_, &agent_, &cbxd_}) p->stop();
    if (!dir_.empty()) {
      ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
  }
  // The four attributes by which a controlling service is found: host, program, version and
  // transport. The direct test hands them to resdb_net; in agent mode they travel in the resource
  // itself. The caller frees the list.
  static attrlist description() {
    return attrlist_build("hostname", "127.0.0.2", nullptr, "ONC program number", "390101", nullptr,
                          "ONC version number", "3", nullptr, "ONC transport", "TCP", nullptr, nullptr);
  }
  // Reads the agent's record of the directions it was called with, kept as decimal digits, one for
  // each change, the latest last. The digit is the direction plus one: from server (1) shows as 2,
  // from master (2) as 3. So 33 means two copies from master. Queries leave no digit.
  int agent_directions() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7001);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    int s = -1;
    CLIENT* c = cn_clnttcp_create(&a, 390199, 1, &s, 0, 0);
    // Must be zeroed: the XDR decoder allocates a string only where it finds a null pointer. That
    // allocation is freed below.
    g_counts r{};
    struct timeval tmo = {5, 0};
    EXPECT_EQ(CLNT_CALL(c, 2, reinterpret_cast<xdrproc_t>(reinterpret_cast<void*>(&xdr_void)), nullptr,
                        reinterpret_cast<xdrproc_t>(xdr_g_counts), reinterpret_cast<char*>(&r), tmo),
              RPC_SUCCESS);
    CLNT_DESTROY(c);
    free(r.last_user);
    return r.directions;
  }
  std::string dir_, keys_;
  ntest::Peer svc_, pmap_a_, pmap_b_, agent_, cbxd_;
};

TEST_F(NetDb, DirectOnTheService) {
  attrlist d = description();
  resdb* db = nullptr;
  errinfo* e = resdb_net(d, 0, QEV_TO_SERVER, &db);
  ASSERT_EQ(e, nullptr) << e->text;
  ASSERT_NE(resnet_share_handle(db), nullptr);
  resource r{};
  attrlist_add(&r.attrs, "type", "svc thing");
  attrlist_add(&r.attrs, "name", "net one");
  attrlist_add(&r.attrs, "comment", "c1");
  e = RESDB_CREATE(db, &r);
  ASSERT_EQ(e, nullptr) << e->text;
  EXPECT_EQ(r.rid.seq, 1u);
  attrlist_set(&r.attrs, "comment", "c2");
  // Here the database raises the number, unlike the plain qev_update call, where the caller does
  // it: r goes in with 1 and comes back with 2.
  ASSERT_EQ(RESDB_UPDATE(db, &r), nullptr);
  EXPECT_EQ(r.rid.seq, 2u) << "raised by one before sending";
  // A caller with an old copy: 1 is raised to 2 and sent, but the service already holds 2 and
  // wants 3, hence code 18.
  r.rid.seq = 1;
  attrlist_set(&r.attrs, "comment", "stale");
  EXPECT_EQ(code(RESDB_UPDATE(db, &r)), 18);
  EXPECT_EQ(r.rid.seq, 1u) << "a failed update puts the number back";
  // Back to the stored number, which the delete further down has to carry.
  r.rid.seq = 2;
  attrlist q = attrlist_build("type", "svc thing", nullptr, "name", "net one", nullptr, nullptr);
  reslist* got = nullptr;
  ASSERT_EQ(resdb_query(db, q, nullptr, 10, &got), nullptr);
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(attrlist_find(got->attrs, "comment")->values->text, "c2");
  reslist_free(got);
  int32_t t = 0;
  EXPECT_EQ(code(RESDB_MODTIME(db, &t)), 1);
  // Located directly: a resource with a sequence number is not refreshed.
  resource stale{};
  stale.rid = r.rid;
  stale.rid.seq = 1;
  attrlist_add(&stale.attrs, "comment", "old");
  ASSERT_EQ(resnet_refresh(db, &stale), nullptr);
  EXPECT_STREQ(attrlist_find(stale.attrs, "comment")->values->text, "old");
  attrlist_free(stale.attrs);
  struct timeval tv = {3, 0};
  EXPECT_EQ(resdb_timeout(db, &tv), nullptr);
  ASSERT_EQ(RESDB_DELETE(db, &r), nullptr);
  got = nullptr;
  ASSERT_EQ(resdb_query(db, q, nullptr, 10, &got), nullptr);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(agent_directions(), 2) << "only the service's own withdrawal (direction 1) reaches the agent";
  attrlist_free(q);
  attrlist_free(r.attrs);
  attrlist_free(d);
  RESDB_CLOSE(db);
}

TEST_F(NetDb, AgentModeCopiesChangesFromMaster) {
  resdb* db = nullptr;
  ASSERT_EQ(resdb_net(nullptr, 1, QEV_TO_SERVER, &db), nullptr);
  EXPECT_EQ(resnet_share_handle(db), nullptr);
  resource r{};
  r.attrs = description();
  attrlist_add(&r.attrs, "type", "svc thing");
  attrlist_add(&r.attrs, "name", "agent one");
  errinfo* e = RESDB_CREATE(db, &r);
  ASSERT_EQ(e, nullptr) << e->text;
  attrlist_set(&r.attrs, "comment", "changed");
  e = RESDB_UPDATE(db, &r);
  ASSERT_EQ(e, nullptr) << e->text;
  EXPECT_EQ(r.rid.seq, 2u);
  // Creates and updates reached the agent as copies "from master".
  EXPECT_EQ(agent_directions(), 33);
  // The agent holds the copy.
  attrlist q = attrlist_build("name", "agent one", nullptr, nullptr);
  reslist* got = nullptr;
  ASSERT_EQ(resdb_query(db, q, nullptr, 10, &got), nullptr);
  ASSERT_NE(got, nullptr) << "the agent holds the copy";
  reslist_free(got);
  // Refresh always asks in agent mode (at the controlling service).
  resource stale{};
  stale.rid = r.rid;
  stale.rid.seq = 1;
  // Refresh needs these attributes to find the controlling service. It then replaces the old
  // comment and moves the number from 1 to 2.
  stale.attrs = description();
  attrlist_add(&stale.attrs, "comment", "old");
  ASSERT_EQ(resnet_refresh(db, &stale), nullptr);
  EXPECT_STREQ(attrlist_find(stale.attrs, "comment")->values->text, "changed");
  EXPECT_EQ(stale.rid.seq, 2u);
  attrlist_free(stale.attrs);
  // Adds two digits to the agent's record: 33 becomes 332 with the service's withdrawal and 3323
  // with the copy from master.
  ASSERT_EQ(RESDB_DELETE(db, &r), nullptr);
  // The service withdraws its registration (direction 1, before the copy).
  EXPECT_EQ(agent_directions(), 3323);
  attrlist_free(q);
  attrlist_free(r.attrs);
  RESDB_CLOSE(db);
}

TEST_F(NetDb, NoAgent) {
  // The port mapper keeps running and still names port 7001, so the lookup succeeds and it is the
  // connection to the agent that fails.
  agent_.stop();
  resdb* db = nullptr;
  errinfo* e = resdb_net(nullptr, 1, 0, &db);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->text, "No QEV local agent found");
  EXPECT_EQ(db, nullptr);
  ASSERT_EQ(resdb_net(nullptr, 0, 0, &db), nullptr) << "without require agent it opens";
  RESDB_CLOSE(db);
}

// A network database on a service that stalls or answers garbage: each
// call ends with an error within the database's time-out (short here; the
// service handle has one, never none), and a reply that is no reply
// message is an error at once, not asked again. In a child, so that a call
// that never returns fails the deadline instead of hanging the test.
TEST_F(NetDb, StalledOrGarbledServiceEndsEachCall) {
  struct Case {
    const char* what;
    rawpeer::Fault fault;
    int32_t code;
  } cases[] = {
      {"stall", rawpeer::Fault::Silent, RPC_TIMEDOUT},
      {"garbage", rawpeer::Fault::NotAReply, RPC_CANTDECODERES},
      {"truncated", rawpeer::Fault::TruncatedReply, RPC_CANTDECODERES},
  };
  // The port mapper of 127.0.0.1 names the hostile peer's port for 390150.
  pmap_a_.stop();
  ASSERT_TRUE(pmap_a_.start({QEV_PMAP, "--addr", "127.0.0.1", "--port", std::getenv("CBX_PMAP_PORT"), "390101=7001",
                             "390199=7001", "390103=7002", "390150=7005"}));
  // Set in the parent before the child is made, which inherits it. 300 ms is also what the lower
  // time limit of 250 ms in the check below is based on.
  setenv("CBX_RESNET_TIMEOUT_MS", "300", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Lives in the parent, so its request count can be read after the child has ended. It goes
    // away at the end of each round, which frees port 7005 for the next fault.
    rawpeer::Peer peer(c.fault, false, 7005);
    ASSERT_EQ(peer.port(), 7005);
    // The child reports through its return value, the number of failed checks, and explains each
    // on stderr; the parent only expects 0.
    const int failed = ntest::failed_checks_in_child(
        [&] {
          attrlist d = attrlist_build("hostname", "127.0.0.1", nullptr, "ONC program number", "390150", nullptr,
                                      "ONC version number", "3", nullptr, "ONC transport", "TCP", nullptr, nullptr);
          resdb* db = nullptr;
          if (errinfo* e = resdb_net(d, 0, QEV_TO_SERVER, &db)) {
            std::fprintf(stderr, "resdb_net: %s\n", e->text ? e->text : "");
            return 1;
          }
          resource r{};
          r.rid.id[0] = 7;
          const auto start = std::chrono::steady_clock::now();
          errinfo* e = RESDB_RETRIEVE(db, &r);
          const auto ms =
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
          int bad = 0;
          if (e == nullptr || ERR_TYPE(e->number) != ERRT_RPC || ERR_CODE(e->number) != c.code) {
            std::fprintf(stderr, "%s: error %d\n", c.what, e ? e->number : 0);
            ++bad;
          }
          // Only the stall has a lower limit: returning before 250 ms would mean that the call did
          // not wait for its time-out. A garbled reply may end the call at once. The upper limit
          // holds for all three cases.
          if ((c.code == RPC_TIMEDOUT && ms < 250) || ms > 10000) {
            std::fprintf(stderr, "%s: returned after %lld ms\n", c.what, static_cast<long long>(ms));
            ++bad;
          }
          return bad;
        },
        30);
    EXPECT_EQ(failed, 0);
    if (c.code != RPC_TIMEDOUT) {
      EXPECT_EQ(peer.requests(), 1) << "asked again";
    }
  }
  unsetenv("CBX_RESNET_TIMEOUT_MS");
}

}  // namespace

namespace {

// resdb_registerall withdraws, at the local agent, the resources of this
// service that the database no longer holds.
TEST_F(NetDb, RegisterAllPurgesStaleAgentEntries) {
  // Stands for one service, on a host that no other entry uses. Both resources below carry it, so
  // the purge sees them as belonging together and the query at the end would find either.
  attrlist where = attrlist_build("hostname", "127.0.0.9", nullptr, "ONC program number", "390101", nullptr,
                                  "ONC version number", "3", nullptr, nullptr);
  resource stale{};
  stale.attrs = attrlist_dup(where);
  attrlist_add(&stale.attrs, "type", "svc thing");
  attrlist_add(&stale.attrs, "name", "stale");
  // Sent with direction 1, so it leaves a 2 in the agent's record.
  ASSERT_EQ(qev_create(&stale, QEV_FROM_SERVER, nullptr), nullptr) << "registered at the agent";
  int before = agent_directions();
  // A file database of this service that holds another resource.
  auto* d = static_cast<resdb_filedesc*>(calloc(1, sizeof(resdb_filedesc)));
  std::snprintf(d->name, sizeof d->name, "%s/mine.res", dir_.c_str());
  d->types = vallist_build("svc thing", nullptr);
  resdb* db = nullptr;
  ASSERT_EQ(resdb_file(d, RESDB_RDWR, 0600, &db), nullptr);
  vallist_free(d->types);
  free(d);
  resource mine{};
  mine.attrs = attrlist_dup(where);
  attrlist_add(&mine.attrs, "type", "svc thing");
  attrlist_add(&mine.attrs, "name", "mine");
  ASSERT_EQ(RESDB_CREATE(db, &mine), nullptr);
  ASSERT_EQ(resdb_registerall(db), nullptr);
  // The record goes from 2 to 22: one digit for the withdrawal of the stale entry. Creating "mine"
  // in the file database left no digit, so that create did not reach the agent.
  EXPECT_EQ(agent_directions(), before * 10 + 2) << "one delete, from server";
  residlist* ids = nullptr;
  ASSERT_EQ(qev_getids(10, where, nullptr, nullptr, &ids), nullptr);
  // The query fits "mine" as well, so the empty answer also shows that registerall did not add the
  // database's resource to the agent here.
  EXPECT_EQ(ids, nullptr) << "the stale registration is gone";
  residlist_free(ids);
  attrlist_free(mine.attrs);
  attrlist_free(stale.attrs);
  attrlist_free(where);
  RESDB_CLOSE(db);
}

}  // namespace
