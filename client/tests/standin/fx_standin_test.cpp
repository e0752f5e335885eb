// The file-index stubs and the file-index client against the stand-in
// cbxindexd over loopback: an index session's stores become visible only at
// its commit, lookups page with the 32-byte position, deletes, updates,
// purges and the daemon's refusals.
#include <arpa/inet.h>
#include <callnet/xdrfr.h>
#include <cbx/fxclnt.h>
#include <cbx/fxproto.h>
#include <hostbase/killevent.h>
#include <gtest/gtest.h>
#include <ntest/net.h>
#include <ntest/peer.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// Exercises the raw clntcbxfx_* stubs and the index_* layer above them against a daemon run as a
// child process. A test that talks to the daemon builds a Peer, connects through its client(), and
// works in index sessions. The first three tests use Session, which keeps the handle bytes of the
// start reply and sends them with its later calls; the FileIndexClient tests hold an index_handle
// instead. Changes are committed by an end call of mode 1 or 2 and dropped by mode 0. The wait
// tests also share `waits`, the process-wide delay hook and the Quit flag, which have to be put
// back afterwards.
struct Peer {
  explicit Peer(std::vector<std::string> args)
      : dir(std::filesystem::temp_directory_path() / ("cbxfx." + std::to_string(getpid()))),
        child(CBX_FXD, with_dir(dir, std::move(args))),
        port(child.port()) {}
  // Static because it runs in the initializer list, before the Peer is complete. It creates the
  // directory before the child starts, and puts --dir ahead of the test's own options.
  static std::vector<std::string> with_dir(const std::filesystem::path& dir, std::vector<std::string> args) {
    std::filesystem::create_directories(dir);
    args.insert(args.begin(), {"--dir", dir.string()});
    return args;
  }
  // The order matters: the connection is closed while the daemon still runs, and the directory
  // goes only after the child was stopped, so the daemon does not lose its files while working.
  ~Peer() {
    if (clnt) clnt_destroy(clnt);
    child.stop();
    std::filesystem::remove_all(dir);
  }
  // Call this once per Peer, since the destructor destroys only the handle stored last.
  // RPC_ANYSOCK makes the library open its own socket, and the zero sizes select its default
  // buffers.
  CLIENT* client() {
    sockaddr_in sin = ntest::loopback(static_cast<uint16_t>(port));
    int sock = RPC_ANYSOCK;
    clnt = clnttcp_create(&sin, CBXFXPROG, CBXFXVERS, &sock, 0, 0);
    return clnt;
  }
  // Members are initialized in this order, whatever the initializer list says: child needs dir,
  // and port is read from child.
  std::filesystem::path dir;
  ntest::Child child;
  int port = 0;
  CLIENT* clnt = nullptr;
};

// One index session over the raw stubs. `val` points into `res`, so the handle is good only as
// long as this object lives. The destructor frees the decoded reply and sends nothing, so a
// session that was not ended stays open at the daemon.
struct Session {
  Session(CLIENT* c, const char* client, int32_t kind = 1) : clnt(c) {
    // A failed start leaves len 0 and val null; the test reads the reason from res.
    if (clntcbxfx_start_5(const_cast<char*>(client), 5, kind, clnt, &res) && res.status == 0) {
      len = res.u.handle.cbxfx_handle_len;
      val = res.u.handle.cbxfx_handle_val;
    }
  }
  ~Session() { xdr_free(reinterpret_cast<xdrproc_t>(xdr_cbxfx_start_res), reinterpret_cast<char*>(&res)); }
  // Gives the daemon's status, or -1 when the call itself brought no reply. The status is copied
  // out before xdr_free releases what decoding allocated, such as the parts of an error record.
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
    // Time kind 0 puts no condition on the save time, so the name alone selects.
    cbxfx_query q{const_cast<char*>(name), nullptr, {0, 0}};
    cbxfx_last pos{};
    // A null position asks for the first page. Later rounds pass the position that came with the
    // page before.
    cbxfx_last* posp = nullptr;
    // The bound ends the loop even if the daemon kept sending positions forever.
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
      // A reply without a position is the last page. Five names at count 2 give pages of 2, 2 and
      // 1, and the third reply has no position.
      bool more = r.status == 0 && r.u.ok.pos;
      if (more) {
        // Copied by value, because the xdr_free below releases the reply's position while the next
        // call still needs it.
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

// Decoder for a reply without a body: it reads nothing and returns TRUE, so clnt_call does not
// report a decoding failure.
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
  // These stores belong to `save`, which stays open while the second session looks.
  for (const char* n : {"/a", "/b", "/c", "/d", "/e"}) EXPECT_EQ(save.store(n, 1700000000), 0);
  {
    // This session is ended inside the block, so it is not among the open ones counted below.
    Session look(c, "alpha");
    EXPECT_EQ(look.lookup("", 10), Names{});
    EXPECT_EQ(look.end(1), 0);
  }
  EXPECT_EQ(save.end(1), 0);

  Session look(c, "alpha");
  std::vector<u_int> pages;
  EXPECT_EQ(look.lookup("", 2, &pages), (Names{"/a", "/b", "/c", "/d", "/e"}));
  // Five records at two a page: the last page is short and ends the walk.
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
  // The five committed names; the dropped /z is not counted.
  EXPECT_EQ(ir.u.stat.w[0], 5);

  cbxfx_sessions_res sr{};
  ASSERT_NE(clntcbxfx_sessions_5(c, &sr), nullptr);
  ASSERT_EQ(sr.status, 0);
  // `save` and `dropped` were ended, so they no longer count.
  EXPECT_EQ(sr.u.sessions.cbxfx_sessions_len, 2u);  // look, other
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_cbxfx_sessions_res), reinterpret_cast<char*>(&sr));

  cbxstat ms{};
  ASSERT_NE(clntcbxfx_manage_5(const_cast<char*>("alpha"), 1, 0, 0, 0, c, &ms), nullptr);
  EXPECT_EQ(ms.status, 0);
  // The flush stub is the library's own; the call it makes, by hand.
  char* who = const_cast<char*>("alpha");
  // clnt_call wants the address of the argument, and a string argument is itself a pointer, hence
  // &who.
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
    // Save times 100, 100, 200 and 300 let a delete by save time hit one chosen record.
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
  // Only /c has save time 200. With /a deleted by name, /b and /d are left after the commit.
  uint32_t times[1] = {200};
  ASSERT_NE(clntcbxfx_delete_ss_5(s.len, s.val, 1, times, 0, c, &st), nullptr);
  EXPECT_EQ(st.status, 0);
  // Deletes too wait for the commit.
  EXPECT_EQ(s.lookup("", 10), (Names{"/a", "/b", "/c", "/d"}));
  // Mode 2 commits as well: the next session sees both deletes.
  ASSERT_EQ(s.end(2), 0);

  Session u(c, "alpha");
  EXPECT_EQ(u.lookup("", 10), (Names{"/b", "/d"}));
  // This query asks for time 300 as well as the name, which matches the stored /d.
  cbxfx_query qd{const_cast<char*>("/d"), nullptr, {1, 300}};
  ASSERT_NE(clntcbxfx_update_5(u.len, u.val, &qd, 0, 5, 300, 0, const_cast<char*>("/d2"), 0, nullptr, nullptr, 0, 0,
                               nullptr, c, &st),
            nullptr);
  EXPECT_EQ(st.status, 0);
  // Unlike the deletes above, an update shows in its own session before the end call.
  EXPECT_EQ(u.lookup("", 10), (Names{"/b", "/d2"}));
  // An update that matches nothing fails with the daemon's record.
  ASSERT_NE(clntcbxfx_update_5(u.len, u.val, &qd, 0, 5, 300, 0, const_cast<char*>("/d3"), 0, nullptr, nullptr, 0, 0,
                               nullptr, c, &st),
            nullptr);
  // qd still asks for /d, which the first update renamed to /d2, so nothing matches.
  EXPECT_EQ(st.status, 1);
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_cbxstat), reinterpret_cast<char*>(&st));
  EXPECT_EQ(u.end(1), 0);

  // A purge of a client without an index is refused with the SYSTEM error of code 2.
  Session purge(c, "nobody", 2);
  ASSERT_EQ(purge.res.status, 1);
  EXPECT_EQ(purge.res.u.err.number, 10002);
  ASSERT_NE(clntcbxfx_delete_client_5(const_cast<char*>("alpha"), c, &st), nullptr);
  EXPECT_EQ(st.status, 0);
  // The first call removed the index, so the second is refused with the same number as the purge
  // above.
  ASSERT_NE(clntcbxfx_delete_client_5(const_cast<char*>("alpha"), c, &st), nullptr);
  EXPECT_EQ(st.status, 1);
  EXPECT_EQ(st.err.number, 10002);
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_cbxstat), reinterpret_cast<char*>(&st));
}

TEST(FileIndexStandIn, RefusalsCarryTheDaemonsRecord) {
  // The daemon answers the first start as busy and accepts the second.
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
  // The handle has the usual length of 4 bytes, so its length gives no reason for the refusal.
  ASSERT_NE(clntcbxfx_end_5(4, bogus, 1, c, &st), nullptr);
  EXPECT_EQ(st.status, 1);
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_cbxstat), reinterpret_cast<char*>(&st));
}

namespace {

// The delays asked for, in ms, in call order. Tests clear it before they install a hook.
std::vector<uint32_t> waits;
// Records the wait and returns at once, so waits of many seconds cost the test no time.
uint32_t record_delay(uint32_t ms) {
  waits.push_back(ms);
  return 0;
}

// The record borrows `name`: the text must outlive it, and the record must not go to xdr_free. The
// length 64 is checked again after a lookup.
saverec rec_named(const char* name, int32_t savetime) {
  saverec r{};
  r.sr_offset = 8;
  r.sr_length = 64;
  r.sr_savetime = savetime;
  r.sr_name = const_cast<char*>(name);
  return r;
}

// Copies the names out, so the result stays valid after the records are freed.
std::vector<std::string> names_of(const sreca& r) {
  std::vector<std::string> out;
  for (u_int i = 0; i < r.sreca_len; ++i)
    if (r.sreca_val[i]) out.emplace_back(r.sreca_val[i]->sr_name);
  return out;
}

void free_sreca(sreca* r) { xdr_free(reinterpret_cast<xdrproc_t>(xdr_sreca), reinterpret_cast<char*>(r)); }

}  // namespace

TEST(FileIndexClient, SessionStoresLooksUpAndEnds) {
  // Two busy answers, then success: exactly two waits are expected before the handle arrives.
  Peer p({"--busy", "2"});
  CLIENT* c = p.client();
  ASSERT_NE(c, nullptr);
  waits.clear();
  // The hook holds for the whole process, so the old one is kept and put back at the end of the
  // test.
  hb_delay_fn old = hb_set_delay_func(record_delay);
  index_handle* h = nullptr;
  // A busy index is waited for, 20 s a time, when the caller asks to wait.
  ASSERT_EQ(index_start(c, const_cast<char*>("alpha"), 0, 1, 1, &h), nullptr);
  EXPECT_EQ(waits, (std::vector<uint32_t>{20000, 20000}));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->session.cbxfx_handle_len, 4u);

  // Batched stores leave with the next shipped call; a synchronous one
  // answers at once.
  const char* names[] = {"/a", "/b", "/c", "/d", "/e"};
  // Flag 0 batches the first four stores; the fifth, with flag 1, is the synchronous one.
  for (int i = 0; i < 4; ++i) {
    saverec r = rec_named(names[i], 100);
    EXPECT_EQ(index_store(h, &r, 0), nullptr);
  }
  // Only /e gets save time 200, so the delete of save set 100 further down leaves it alone.
  saverec last = rec_named(names[4], 200);
  EXPECT_EQ(index_store(h, &last, 1), nullptr);
  EXPECT_EQ(index_end(h, 1), nullptr);

  ASSERT_EQ(index_start(c, const_cast<char*>("alpha"), 0, 1, 0, &h), nullptr);
  cbx_key all{};
  all.kind = 0;
  all.u.name = const_cast<char*>("");
  cbx_qtime none{0, 0};
  cbxfx_query q{};
  index_setquery(&all, &none, &q);
  // A null cursor starts at the first record. index_lookup moves it on and sets it to null with
  // the last page, which ends the loop.
  cbxfx_last* cursor = nullptr;
  std::vector<std::string> seen;
  std::vector<int32_t> counts;
  for (int round = 0; round < 10; ++round) {
    // The count goes in as the page size and comes back as the number of records, so it is set
    // again each round. Otherwise the short last page would shrink the next request.
    int32_t count = 2;
    sreca recs{};
    ASSERT_EQ(index_lookup(h, &cursor, &q, &count, &recs), nullptr);
    counts.push_back(count);
    for (auto& n : names_of(recs)) seen.push_back(n);
    free_sreca(&recs);
    if (!cursor) break;
  }
  EXPECT_EQ(seen, (Names{"/a", "/b", "/c", "/d", "/e"}));
  EXPECT_EQ(counts, (std::vector<int32_t>{2, 2, 1}));

  // One record by name and time (a set time flag sends kind 7).
  cbx_key key{};
  key.u.name = const_cast<char*>("/e");
  cbx_qtime at{1, 200};
  index_setquery(&key, &at, &q);
  EXPECT_EQ(q.time.kind, 7);
  saverec* one = nullptr;
  ASSERT_EQ(index_lookup_1(h, &q, &one), nullptr);
  ASSERT_NE(one, nullptr);
  EXPECT_STREQ(one->sr_name, "/e");
  EXPECT_EQ(one->sr_length, 64u);
  // The record from index_lookup_1 belongs to the caller.
  xdr_free_pointer(reinterpret_cast<xdrproc_t>(xdr_saverec), one);

  // Update, then delete, applied at the commit.
  saverec renamed = rec_named("/e2", 200);
  // q still holds /e at time 200 from the single lookup, so just that record becomes /e2.
  EXPECT_EQ(index_update(h, &q, &renamed), nullptr);
  key.u.name = const_cast<char*>("/a");
  index_setquery(&key, &none, &q);
  EXPECT_EQ(index_delete(h, &q, 1), nullptr);
  uint32_t t100[1] = {100};
  // Time 100 covers /a to /d, including the /a already deleted by name; /e2 has time 200 and
  // stays.
  EXPECT_EQ(index_delete_ss(h, 1, t100, 0), nullptr);
  EXPECT_EQ(index_end(h, 1), nullptr);

  ASSERT_EQ(index_start(c, const_cast<char*>("alpha"), 0, 1, 0, &h), nullptr);
  index_setquery(&all, &none, &q);
  int32_t count = 10;
  sreca recs{};
  ASSERT_EQ(index_lookup(h, &cursor, &q, &count, &recs), nullptr);
  EXPECT_EQ(names_of(recs), Names{"/e2"});  // the save set of time 100 went whole
  free_sreca(&recs);
  // A cursor still set belongs to the caller, and free does nothing for null. Clearing it lets the
  // next lookup start from the beginning.
  free(cursor);
  cursor = nullptr;

  cbxfx_stat st{};
  ASSERT_EQ(index_info(c, const_cast<char*>("alpha"), 0, &q, &st), nullptr);
  EXPECT_EQ(st.w[0], 1);
  cbxfx_sessions ss{};
  ASSERT_EQ(index_sessions(c, &ss), nullptr);
  // The two earlier sessions were ended, so only the current one is open.
  EXPECT_EQ(ss.cbxfx_sessions_len, 1u);
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_cbxfx_sessions), reinterpret_cast<char*>(&ss));
  EXPECT_EQ(index_crossck(c, const_cast<char*>("alpha"), 0, 0, 0), nullptr);
  EXPECT_EQ(index_flush(c, const_cast<char*>("alpha")), nullptr);
  index_end(h, 0);

  // A lookup without a session: SYSTEM error code 9.
  errinfo* e = index_lookup(nullptr, &cursor, &q, &count, &recs);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ERR_TYPE(e->number), ERRT_SYSTEM);
  EXPECT_EQ(ERR_CODE(e->number), 9);

  EXPECT_EQ(index_rmhost(c, const_cast<char*>("alpha")), nullptr);
  // Removing the same client twice fails the second time, because its index is gone.
  e = index_rmhost(c, const_cast<char*>("alpha"));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ERR_TYPE(e->number), ERRT_SYSTEM);
  EXPECT_EQ(ERR_CODE(e->number), 2);
  hb_set_delay_func(old);
}

TEST(FileIndexClient, BusyWithoutWaitingIsReturned) {
  Peer p({"--busy", "1"});
  CLIENT* c = p.client();
  ASSERT_NE(c, nullptr);
  index_handle* h = nullptr;
  // The fifth argument is 0 here, so the busy answer comes back at once and h stays null.
  errinfo* e = index_start(c, const_cast<char*>("alpha"), 0, 1, 0, &h);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->number, -13);
  EXPECT_STREQ(e->text, "index busy");
  EXPECT_EQ(h, nullptr);
}

// A busy index is waited out within CBX_INDEX_BUSY_LIMIT_SECS and never
// past the kill flag: the busy answer is returned then. The stand-in stays
// busy for 20 answers, longer than either bound.
namespace {
// Raises the kill flag during the first wait and returns 0 like an ordinary delay, so the flag is
// the only thing that tells the caller to stop.
uint32_t quit_delay(uint32_t ms) {
  waits.push_back(ms);
  Quit = 1;
  return 0;
}
}  // namespace

TEST(FileIndexClient, BusyWaitsStopAtTheBoundAndAtTheKillFlag) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    hb_delay_fn fn;
    std::vector<uint32_t> want;
  };
  // With a limit of 100 s a start waits 5 times 20 s and a delete 20 times 5 s. The kill flag
  // cases stop after one wait.
  const Case cases[] = {
      {"start at the bound", {"--busy", "20"}, record_delay, std::vector<uint32_t>(5, 20000)},
      {"start at the kill flag", {"--busy", "20"}, quit_delay, {20000}},
      {"delete at the bound", {"--busy-delete", "20"}, record_delay, std::vector<uint32_t>(20, 5000)},
      {"delete at the kill flag", {"--busy-delete", "20"}, quit_delay, {5000}},
  };
  // Short enough to be reached with the recorded delays. It is unset after the loop, so later
  // tests run without it.
  setenv("CBX_INDEX_BUSY_LIMIT_SECS", "100", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer p(c.args);
    CLIENT* clnt = p.client();
    ASSERT_NE(clnt, nullptr);
    waits.clear();
    hb_delay_fn old = hb_set_delay_func(c.fn);
    errinfo* e = nullptr;
    index_handle* h = nullptr;
    // The first daemon option also picks the call under test.
    if (c.args[0] == "--busy") {
      e = index_start(clnt, const_cast<char*>("alpha"), 0, 1, 1, &h);
      EXPECT_EQ(h, nullptr);
    } else {
      e = index_rmhost(clnt, const_cast<char*>("alpha"));
    }
    // The hook and the flag are put back before the assertion below, which may leave the test
    // early and would otherwise carry them into later tests.
    hb_set_delay_func(old);
    Quit = 0;
    // Frees the handle if a start succeeded against expectation.
    if (h) index_free_handle(h);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->number, -13);
    EXPECT_STREQ(e->text, "index busy");
    EXPECT_EQ(waits, c.want);
  }
  unsetenv("CBX_INDEX_BUSY_LIMIT_SECS");
}

TEST(FileIndexClient, PurgeListsGroupIdsByName) {
  index_purgeblk* list = nullptr;
  // A block holds 100 ids: 1 to 100 and 101 to 200 fill two, and 201 to 250 open a third.
  for (uint32_t id = 1; id <= 250; ++id) index_purgelist(&list, "alpha", id);
  index_purgelist(&list, "beta", 7);
  // Names match without regard to case, so 251 joins the newest alpha block instead of opening one
  // of its own.
  index_purgelist(&list, "ALPHA", 251);
  // The newest block of a name stands first, its older blocks behind it.
  std::vector<std::pair<std::string, std::vector<uint32_t>>> got;
  // First and last id of each block, in list order.
  for (index_purgeblk* b = list; b; b = b->next) got.push_back({b->name, {b->ids[0], b->ids[b->count - 1]}});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (std::pair<std::string, std::vector<uint32_t>>{"alpha", {201, 251}}));
  EXPECT_EQ(got[1], (std::pair<std::string, std::vector<uint32_t>>{"alpha", {101, 200}}));
  EXPECT_EQ(got[2], (std::pair<std::string, std::vector<uint32_t>>{"alpha", {1, 100}}));
  EXPECT_EQ(got[3], (std::pair<std::string, std::vector<uint32_t>>{"beta", {7, 7}}));
  // 201 to 250 are 50 ids, and 251 makes 51.
  EXPECT_EQ(list->count, 51);
  index_purgelist_free(list);
}

TEST(FileIndexClient, DefaultIndexPathIsTheLowerCasedClientUnderTheIndexDirectory) {
  // The name is lower-cased in place, so it has to be a writable array.
  char name[] = "Alpha.Example";
  char buf[CBX_INDEX_PATH_MAX];
  ASSERT_EQ(get_dflt_index_path(name, buf), buf);
  EXPECT_STREQ(name, "alpha.example");
  std::string p(buf);
  // Only the tail is compared, because the part before it depends on the installation.
  const std::string tail = "/index/alpha.example";
  ASSERT_GE(p.size(), tail.size());
  EXPECT_EQ(p.substr(p.size() - tail.size()), tail) << p;
}
