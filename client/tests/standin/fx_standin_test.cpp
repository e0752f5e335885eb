// The file-index stubs against the stand-in cbxindexd over loopback: an
// index session's stores become visible only at its commit, lookups page
// with the 32-byte position, deletes, updates, purges and the daemon's
// refusals.
#include <arpa/inet.h>
#include <cbx/fxproto.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

struct Peer {
  explicit Peer(std::vector<std::string> args) {
    dir = std::filesystem::temp_directory_path() / ("cbxfx." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    args.insert(args.begin(), {"--dir", dir.string()});
    int out[2];
    if (pipe(out) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      std::vector<char*> av{const_cast<char*>(CBX_FXD)};
      for (auto& a : args) av.push_back(a.data());
      av.push_back(nullptr);
      execv(CBX_FXD, av.data());
      _exit(127);
    }
    close(out[1]);
    std::string s;
    char c;
    while (s.empty() || s.back() != '\n') {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0 || read(out[0], &c, 1) != 1) break;
      s += c;
    }
    close(out[0]);
    if (s.rfind("port=", 0) == 0) port = std::stoi(s.substr(5));
  }
  ~Peer() {
    if (clnt) clnt_destroy(clnt);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(dir);
  }
  CLIENT* client() {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(static_cast<uint16_t>(port));
    int sock = RPC_ANYSOCK;
    clnt = clnttcp_create(&sin, CBXFXPROG, CBXFXVERS, &sock, 0, 0);
    return clnt;
  }
  std::filesystem::path dir;
  pid_t pid = -1;
  int port = 0;
  CLIENT* clnt = nullptr;
};

struct Session {
  Session(CLIENT* c, const char* client, int32_t kind = 1) : clnt(c) {
    if (clntcbxfx_start_5(const_cast<char*>(client), 5, kind, clnt, &res) && res.status == 0) {
      len = res.u.handle.cbxfx_handle_len;
      val = res.u.handle.cbxfx_handle_val;
    }
  }
  ~Session() { xdr_free(reinterpret_cast<xdrproc_t>(xdr_cbxfx_start_res), reinterpret_cast<char*>(&res)); }
  int32_t store(const char* name, int32_t savetime) {
    cbxstat st{};
    if (!clntcbxfx_store_5(len, val, 0, 100, savetime, 0, const_cast<char*>(name), 0, nullptr, nullptr, 0, 0,
                           nullptr, 0, clnt, &st))
      return -1;
    int32_t s = st.status;
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_cbxstat), reinterpret_cast<char*>(&st));
    return s;
  }
  int32_t end(int32_t mode) {
    cbxstat st{};
    if (!clntcbxfx_end_5(len, val, mode, clnt, &st)) return -1;
    int32_t s = st.status;
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_cbxstat), reinterpret_cast<char*>(&st));
    return s;
  }
  // Every record's name of a lookup, page sizes in `pages`.
  std::vector<std::string> lookup(const char* name, int32_t count, std::vector<u_int>* pages = nullptr) {
    std::vector<std::string> names;
    cbxfx_query q{const_cast<char*>(name), nullptr, {0, 0}};
    cbxfx_last pos{};
    cbxfx_last* posp = nullptr;
    for (int round = 0; round < 100; ++round) {
      cbxfx_lookup_res r{};
      if (!clntcbxfx_lookup_5(len, val, posp, &q, count, clnt, &r)) {
        ADD_FAILURE() << "lookup failed";
        break;
      }
      EXPECT_EQ(r.status, 0);
      if (pages) pages->push_back(r.u.ok.recs.sreca_len);
      for (u_int i = 0; i < r.u.ok.recs.sreca_len; ++i)
        if (r.u.ok.recs.sreca_val[i]) names.emplace_back(r.u.ok.recs.sreca_val[i]->sr_name);
      bool more = r.status == 0 && r.u.ok.pos;
      if (more) {
        pos = *r.u.ok.pos;
        posp = &pos;
      }
      xdr_free(reinterpret_cast<xdrproc_t>(xdr_cbxfx_lookup_res), reinterpret_cast<char*>(&r));
      if (!more) break;
    }
    return names;
  }
  CLIENT* clnt;
  cbxfx_start_res res{};
  u_int len = 0;
  char* val = nullptr;
};

using Names = std::vector<std::string>;

bool_t no_result(XDR*, void*) { return TRUE; }

}  // namespace

TEST(FileIndexStandIn, StoresAreVisibleOnlyAfterTheCommit) {
  Peer p({});
  ASSERT_GT(p.port, 0);
  CLIENT* c = p.client();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(clntcbxfx_null_5(c), 1);
  Session save(c, "alpha");
  ASSERT_EQ(save.res.status, 0);
  EXPECT_EQ(save.len, 4u);
  for (const char* n : {"/a", "/b", "/c", "/d", "/e"}) EXPECT_EQ(save.store(n, 1700000000), 0);
  {
    Session look(c, "alpha");
    EXPECT_EQ(look.lookup("", 10), Names{});
    EXPECT_EQ(look.end(1), 0);
  }
  EXPECT_EQ(save.end(1), 0);

  Session look(c, "alpha");
  std::vector<u_int> pages;
  EXPECT_EQ(look.lookup("", 2, &pages), (Names{"/a", "/b", "/c", "/d", "/e"}));
  EXPECT_EQ(pages, (std::vector<u_int>{2, 2, 1}));
  EXPECT_EQ(look.lookup("/c", 10), Names{"/c"});

  // A dropped session's stores never appear.
  Session dropped(c, "alpha");
  EXPECT_EQ(dropped.store("/z", 1700000000), 0);
  EXPECT_EQ(dropped.end(0), 0);
  EXPECT_EQ(look.lookup("/z", 10), Names{});

  // Another client's index is its own.
  Session other(c, "beta");
  EXPECT_EQ(other.lookup("", 10), Names{});

  cbxfx_info_res ir{};
  cbxfx_query all{const_cast<char*>(""), nullptr, {0, 0}};
  ASSERT_NE(clntcbxfx_info_5(const_cast<char*>("alpha"), 0, &all, c, &ir), nullptr);
  EXPECT_EQ(ir.status, 0);
  EXPECT_EQ(ir.u.stat.w[0], 5);

  cbxfx_sessions_res sr{};
  ASSERT_NE(clntcbxfx_sessions_5(c, &sr), nullptr);
  ASSERT_EQ(sr.status, 0);
  EXPECT_EQ(sr.u.sessions.cbxfx_sessions_len, 2u);  // look, other
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_cbxfx_sessions_res), reinterpret_cast<char*>(&sr));

  cbxstat ms{};
  ASSERT_NE(clntcbxfx_manage_5(const_cast<char*>("alpha"), 1, 0, 0, 0, c, &ms), nullptr);
  EXPECT_EQ(ms.status, 0);
  // The flush stub is the library's own; the call it makes, by hand.
  char* who = const_cast<char*>("alpha");
  timeval tmo{25, 0};
  EXPECT_EQ(clnt_call(c, CBXFXPROC_FLUSH, reinterpret_cast<xdrproc_t>(xdr_cbxname), reinterpret_cast<caddr_t>(&who),
                      reinterpret_cast<xdrproc_t>(no_result), nullptr, tmo),
            RPC_SUCCESS);
}

TEST(FileIndexStandIn, DeletesUpdatesAndPurges) {
  Peer p({});
  CLIENT* c = p.client();
  ASSERT_NE(c, nullptr);
  {
    Session s(c, "alpha");
    s.store("/a", 100);
    s.store("/b", 100);
    s.store("/c", 200);
    s.store("/d", 300);
    ASSERT_EQ(s.end(1), 0);
  }
  Session s(c, "alpha");
  cbxfx_query qa{const_cast<char*>("/a"), nullptr, {0, 0}};
  cbxstat st{};
  ASSERT_NE(clntcbxfx_delete_5(s.len, s.val, &qa, 0, c, &st), nullptr);
  EXPECT_EQ(st.status, 0);
  uint32_t times[1] = {200};
  ASSERT_NE(clntcbxfx_delete_ss_5(s.len, s.val, 1, times, 0, c, &st), nullptr);
  EXPECT_EQ(st.status, 0);
  // Deletes too wait for the commit.
  EXPECT_EQ(s.lookup("", 10), (Names{"/a", "/b", "/c", "/d"}));
  ASSERT_EQ(s.end(2), 0);

  Session u(c, "alpha");
  EXPECT_EQ(u.lookup("", 10), (Names{"/b", "/d"}));
  cbxfx_query qd{const_cast<char*>("/d"), nullptr, {1, 300}};
  ASSERT_NE(clntcbxfx_update_5(u.len, u.val, &qd, 0, 5, 300, 0, const_cast<char*>("/d2"), 0, nullptr, nullptr, 0, 0,
                               nullptr, c, &st),
            nullptr);
  EXPECT_EQ(st.status, 0);
  EXPECT_EQ(u.lookup("", 10), (Names{"/b", "/d2"}));
  // An update that matches nothing fails with the daemon's record.
  ASSERT_NE(clntcbxfx_update_5(u.len, u.val, &qd, 0, 5, 300, 0, const_cast<char*>("/d3"), 0, nullptr, nullptr, 0, 0,
                               nullptr, c, &st),
            nullptr);
  EXPECT_EQ(st.status, 1);
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_cbxstat), reinterpret_cast<char*>(&st));
  EXPECT_EQ(u.end(1), 0);

  // A purge of a client without an index is refused with error 2.
  Session purge(c, "nobody", 2);
  ASSERT_EQ(purge.res.status, 1);
  EXPECT_EQ(purge.res.u.err.number, 2);
  ASSERT_NE(clntcbxfx_delete_client_5(const_cast<char*>("alpha"), c, &st), nullptr);
  EXPECT_EQ(st.status, 0);
  ASSERT_NE(clntcbxfx_delete_client_5(const_cast<char*>("alpha"), c, &st), nullptr);
  EXPECT_EQ(st.status, 1);
  EXPECT_EQ(st.err.number, 2);
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_cbxstat), reinterpret_cast<char*>(&st));
}

TEST(FileIndexStandIn, RefusalsCarryTheDaemonsRecord) {
  Peer p({"--busy", "1"});
  CLIENT* c = p.client();
  ASSERT_NE(c, nullptr);
  {
    Session busy(c, "alpha");
    ASSERT_EQ(busy.res.status, 1);
    EXPECT_EQ(busy.res.u.err.number, -13);
  }
  Session ok(c, "alpha");
  EXPECT_EQ(ok.res.status, 0);
  // A handle the daemon never gave.
  char bogus[4] = {0, 0, 0, 31};
  cbxstat st{};
  ASSERT_NE(clntcbxfx_end_5(4, bogus, 1, c, &st), nullptr);
  EXPECT_EQ(st.status, 1);
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_cbxstat), reinterpret_cast<char*>(&st));
}
