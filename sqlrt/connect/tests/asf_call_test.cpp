// Transport call interface: argument checks, the slot groups, the state
// rule in every state through ASF_Call, pending slots, release while an
// operation is pending, a refused connect, message buffers and the
// protocol work area.
#include <gtest/gtest.h>

#include <cstring>

#include "sqlrt/asf.h"

namespace {

// Each call in these tests gets a newly built context, because the call writes its result into
// asfcode, errstr and ascid. A reused context could let an old status satisfy the next check.
asfctx_t fresh_ctx(void* ascid = nullptr) {
  asfctx_t c{};
  c.flags = 1;
  c.timeout = -1;
  c.ascid = ascid;
  return c;
}

// Stand-in services that succeed and note the state they ran in.
int32_t g_seen_state = -1;
// Notes the state before setting the status. A null record gives -1, the same value that marks a
// service that did not run, so callers reset g_seen_state to -1 first and expect a real state
// afterwards.
int32_t ok_service(asfctx_t* ctx, asf_record_t* rec, asfreq_t*) {
  g_seen_state = rec ? rec->state : -1;
  return asf_set_status(ctx, 0, 0);
}

// Swaps a service's function and completion for the life of a scope. The constructor stores the
// former pair in fn and done, and the destructor puts that pair back even when an ASSERT leaves
// the test early. A null d is installed as null, not taken as "keep the old one", so the connect
// tests below install sv.done again.
struct SavedService {
  int32_t s;
  asf_service_fn fn;
  asf_complete_fn done;
  SavedService(int32_t svc, asf_service_fn f, asf_complete_fn d) : s(svc) {
    asf_set_service(s, f, d, &fn, &done);
  }
  ~SavedService() { asf_set_service(s, fn, done, nullptr, nullptr); }
};

TEST(AsfCall, ArgumentsAndServiceNumbers) {
  asfreq_t req{};
  EXPECT_EQ(ASF_Call(nullptr, &req), -1);
  asfctx_t ctx = fresh_ctx();
  EXPECT_EQ(ASF_Call(&ctx, nullptr), -1);
  EXPECT_EQ(ctx.asfcode, ASF_E_ARG);
  // The slot group table below covers services 0 to 20, so 21 is the first number past its end.
  for (int32_t s : {21, -1, 1000}) {
    req.service = s;
    ctx = fresh_ctx();
    EXPECT_EQ(ASF_Call(&ctx, &req), -1);
    EXPECT_EQ(ctx.asfcode, ASF_E_SERVICE) << s;
  }
  req.service = ASF_NOP14;
  ctx = fresh_ctx();
  // Flags of 0 and a stale text go in through _asf_call. The call is expected to turn flags back
  // to 1 and to empty errstr, besides giving a zero code.
  ctx.flags = 0;
  std::strcpy(ctx.errstr, "old");
  EXPECT_EQ(_asf_call(&ctx, &req), 0);
  EXPECT_EQ(ctx.flags, 1);
  EXPECT_EQ(ctx.asfcode, 0);
  EXPECT_STREQ(ctx.errstr, "");

  asfctx_t mk = fresh_ctx();
  asf_assoc_t* a = asf_create_assoc(&mk, ASF_CLIENT, nullptr);
  ASSERT_NE(a, nullptr);
  for (int32_t s : {18, 19}) {
    for (void* id : {static_cast<void*>(nullptr), static_cast<void*>(a)}) {
      // Services 18 and 19 report ASF_E_NOASSOC even when ascid names a live association, so the
      // code alone does not prove that ascid was null.
      req.service = s;
      ctx = fresh_ctx(id);
      EXPECT_EQ(ASF_Call(&ctx, &req), -1);
      EXPECT_EQ(ctx.asfcode, ASF_E_NOASSOC) << s;
    }
  }
  // Services that need an association fail without one.
  req.service = ASF_SEND;
  ctx = fresh_ctx();
  EXPECT_EQ(ASF_Call(&ctx, &req), -1);
  EXPECT_EQ(ctx.asfcode, ASF_E_NOASSOC);
  // An ascid of -1 counts as no association, just like null, and must not be followed as a
  // pointer.
  ctx = fresh_ctx(reinterpret_cast<void*>(-1));
  EXPECT_EQ(ASF_Call(&ctx, &req), -1);
  EXPECT_EQ(ctx.asfcode, ASF_E_NOASSOC);
  // The wait service clears ascid.
  req.service = ASF_WAIT;
  ctx = fresh_ctx(a);
  EXPECT_EQ(ASF_Call(&ctx, &req), 0);
  EXPECT_EQ(ctx.ascid, nullptr);
  // Only the context's pointer was cleared. The association is still alive, so the test has to
  // destroy it through its own copy.
  EXPECT_EQ(asf_destroy_assoc(a), 0);
}

TEST(AsfCall, SlotGroups) {
  // Indexed by service number, with -1 for a service without a slot group. The result is used
  // below as an index into record.slot, so it must be 0 or more for the services in the state
  // table.
  const int32_t want[ASF_SERVICES] = {-1, 1, -1, 0, 1, 0, 0, 1, 3, 0, 2, -1, 3, -1, -1, -1, 0, 1, -1, -1, 1};
  for (int32_t s = 0; s < ASF_SERVICES; ++s) EXPECT_EQ(asf_slot_group(s), want[s]) << s;
}

// Every checked service in every state: the new state and the verdict.
TEST(AsfCall, StateRuleInEveryState) {
  // Both arrays are indexed by the starting state: st is the state after the rule, ok whether the
  // service is admitted. A refusal can still move the state: ASF_DISCONNECT goes from 1 to 5 and
  // runs, but from 7 it goes to 8 and is refused.
  struct Row { int32_t service; int8_t st[9]; int8_t ok[9]; };
  const Row rows[] = {
      {ASF_RESPOND,    {0, 1, 1, 3, 4, 5, 6, 7, 8}, {0, 0, 1, 0, 0, 0, 0, 0, 0}},
      {ASF_SEND,       {0, 1, 2, 3, 4, 5, 6, 7, 8}, {0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {ASF_RECEIVE,    {0, 1, 2, 3, 4, 5, 6, 7, 8}, {0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {ASF_INTERRUPT,  {0, 1, 2, 3, 4, 5, 6, 7, 8}, {0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {ASF_DISCONNECT, {0, 5, 2, 3, 4, 5, 6, 8, 8}, {0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {ASF_RELEASE,    {0, 4, 4, 4, 4, 4, 6, 8, 4}, {0, 1, 1, 1, 0, 1, 0, 0, 1}},
  };
  for (const Row& r : rows) {
    SavedService sv(r.service, ok_service, nullptr);
    for (int32_t st = 0; st < 9; ++st) {
      SCOPED_TRACE(testing::Message() << "service " << r.service << " state " << st);
      // Each state needs its own association, since the call may rewrite the state or destroy the
      // association.
      asfctx_t mk = fresh_ctx();
      asf_assoc_t* a = asf_create_assoc(&mk, ASF_CLIENT, nullptr);
      ASSERT_NE(a, nullptr);
      a->record.state = st;
      asfreq_t req{};
      req.service = r.service;
      asfctx_t ctx = fresh_ctx(a);
      g_seen_state = -1;
      int32_t rc = ASF_Call(&ctx, &req);
      if (r.ok[st]) {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(ctx.asfcode, 0);
        // The new state is checked through what the service saw, because an admitted disconnect or
        // release leaves no record to read after the call.
        EXPECT_EQ(g_seen_state, r.st[st]);
      } else {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(ctx.asfcode, ASF_E_STATE);
        EXPECT_EQ(g_seen_state, -1);  // the service did not run
        // This must be an ASSERT: the next checks read through a, which is valid only if the
        // refused call left the association in place.
        ASSERT_EQ(ctx.ascid, a);
        EXPECT_EQ(a->record.state, r.st[st]);
        // A refusal must not leave the slot marked, or the next call in the same group would fail
        // with ASF_E_PENDING.
        EXPECT_EQ(a->record.slot[asf_slot_group(r.service)].pending, 0);
      }
      // Admitted disconnects and releases destroy the association.
      if (ctx.ascid) {
        EXPECT_EQ(asf_destroy_assoc(static_cast<asf_assoc_t*>(ctx.ascid)), 0);
      }
    }
  }
  // Connect and accept start from state 0 whatever the state was.
  int32_t ns = -1;
  for (int32_t s : {ASF_CONNECT, ASF_ACCEPT}) {
    // The rule is asked directly here. It returns 1 for admitted and 0 for refused, and writes the
    // resulting state through ns either way: 0 becomes 2, while 1 is refused and stays 1.
    EXPECT_EQ(asf_state_rule(s, 0, &ns), 1);
    EXPECT_EQ(ns, 2);
    EXPECT_EQ(asf_state_rule(s, 1, &ns), 0);
    EXPECT_EQ(ns, 1);
  }
  // A third result, -1, means that the rule does not cover the service.
  EXPECT_EQ(asf_state_rule(ASF_LISTEN, 3, &ns), -1);
}

// The service functions have no parameter for test data, so the nested calls find the association
// here and leave their codes in the two variables below.
asf_assoc_t* g_assoc = nullptr;
int32_t g_inner_code = 0;
// Starts at 99 so that the expected 0 can only come from the nested release.
int32_t g_inner_release_code = 99;

// Runs as the service of an outer receive and calls receive again on the same association. The
// pending slot must refuse the inner call before its service runs; otherwise this function would
// enter itself without end. The inner code is kept apart, as the outer call still succeeds.
int32_t receive_then_receive(asfctx_t* ctx, asf_record_t*, asfreq_t*) {
  asfreq_t req{};
  req.service = ASF_RECEIVE;
  asfctx_t c = fresh_ctx(g_assoc);
  ASF_Call(&c, &req);
  g_inner_code = c.asfcode;
  return asf_set_status(ctx, 0, 0);
}

// Releases the association from inside its own receive. Reading rec after the nested call is valid
// only because destruction waits until the outer receive is no longer pending.
int32_t receive_then_release(asfctx_t* ctx, asf_record_t* rec, asfreq_t*) {
  asfreq_t req{};
  req.service = ASF_RELEASE;
  asfctx_t c = fresh_ctx(g_assoc);
  ASF_Call(&c, &req);
  g_inner_release_code = c.asfcode;
  // Still here: the receive of this call is pending.
  g_seen_state = rec->state;
  return asf_set_status(ctx, 0, 0);
}

TEST(AsfCall, PendingSlotsAndReleaseWhilePending) {
  for (uint32_t serial : {0u, ASF_SERIAL}) {
    asfctx_t mk = fresh_ctx();
    g_assoc = asf_create_assoc(&mk, ASF_CLIENT, nullptr);
    ASSERT_NE(g_assoc, nullptr);
    g_assoc->flags |= serial;
    // Set by hand so that the receive is admitted without a connect first.
    g_assoc->record.state = ASF_ST_DATA;
    {
      SavedService sv(ASF_RECEIVE, receive_then_receive, nullptr);
      asfreq_t req{};
      req.service = ASF_RECEIVE;
      asfctx_t ctx = fresh_ctx(g_assoc);
      EXPECT_EQ(ASF_Call(&ctx, &req), 0);
      EXPECT_EQ(g_inner_code, ASF_E_PENDING);
      EXPECT_EQ(g_assoc->record.slot[ASF_SLOT_B].pending, 0);
    }
    {
      // This block has to come last in the loop body: its call destroys g_assoc, which is why no
      // asf_destroy_assoc follows.
      SavedService sv(ASF_RECEIVE, receive_then_release, nullptr);
      asfreq_t req{};
      req.service = ASF_RECEIVE;
      asfctx_t ctx = fresh_ctx(g_assoc);
      g_seen_state = -1;
      EXPECT_EQ(ASF_Call(&ctx, &req), 0);
      EXPECT_EQ(g_inner_release_code, 0);
      EXPECT_EQ(g_seen_state, ASF_ST_RELEASED);  // kept while the receive was pending
      EXPECT_EQ(ctx.ascid, nullptr);             // then closed and destroyed
    }
  }
}

int32_t refused_connect(asfctx_t* ctx, asf_record_t*, asfreq_t*) {
  // The comma discards the result of asf_set_status, so the service fails with -1 while the reason
  // stays in the context.
  return asf_set_status(ctx, ASF_REFUSED, 0), -1;
}
int32_t failed_connect(asfctx_t* ctx, asf_record_t*, asfreq_t*) {
  return asf_set_status(ctx, -908, 0), -1;
}

// Everything here happens between one global initialisation and its termination. The first two
// connect blocks end with counts[0] at 0, so each following block can count from zero; the last
// leaves two associations linked for the termination to deal with.
TEST(AsfCall, GlobalStateConnectOutcomesAndTermination) {
  asfreq_t init{};
  init.service = ASF_GLOBINIT;
  init.u.mode = 0x11;
  int32_t carried[3] = {10, 0, 100};
  // Copies three integers to bytes 12 to 23 of the raw request. The first, 10, comes back below as
  // the first two values of option 4, although the second integer carried is 0.
  std::memcpy(init.u.raw + 12, carried, sizeof carried);
  asf_tpentry_t every{};
  init.u.globinit.count = 1;
  init.u.globinit.entries = &every;
  asfctx_t ctx = fresh_ctx();
  ASSERT_EQ(ASF_Call(&ctx, &init), 0);
  asf_global_t* g = asf_global();
  ASSERT_NE(g, nullptr);

  asfreq_t opt{};
  opt.service = ASF_OPTIONS;
  opt.u.options.code = 4;
  ctx = fresh_ctx();
  ASSERT_EQ(ASF_Call(&ctx, &opt), 0);
  EXPECT_EQ(static_cast<int32_t*>(opt.u.options.value)[0], 10);
  EXPECT_EQ(static_cast<int32_t*>(opt.u.options.value)[1], 10);

  // The association keeps this pointer, not a copy, so the array is declared outside the block and
  // outlives it.
  char status[2] = {};
  {
    SavedService sv(ASF_CONNECT, refused_connect, nullptr);
    // The constructor has just installed a null completion. This puts the real one back beside the
    // stub, and passes null for the old pair so that the originals saved in sv are not overwritten
    // by the stub.
    asf_set_service(ASF_CONNECT, refused_connect, sv.done, nullptr, nullptr);  // keep the completion
    asfreq_t req{};
    req.service = ASF_CONNECT;
    req.u.connect.status = status;
    ctx = fresh_ctx(reinterpret_cast<void*>(0x1));  // ignored: connect creates its association
    EXPECT_EQ(ASF_Call(&ctx, &req), -1);
    EXPECT_EQ(ctx.asfcode, ASF_REFUSED);
    ASSERT_NE(ctx.ascid, nullptr);
    EXPECT_EQ(req.u.connect.assoc, ctx.ascid);
    auto* a = static_cast<asf_assoc_t*>(ctx.ascid);
    EXPECT_EQ(a->kind, ASF_CLIENT);
    EXPECT_EQ(a->status, status);
    // A refused connect leaves its association linked and in the failed state, and the caller has
    // to release it. The failure with -908 below differs: it leaves nothing to release.
    EXPECT_EQ(a->record.state, ASF_ST_FAILED);
    EXPECT_EQ(g->counts[0], 1);
    EXPECT_EQ(g->heads[0], &a->record);

    asfreq_t rel{};
    rel.service = ASF_RELEASE;
    asfctx_t rc = fresh_ctx(a);
    EXPECT_EQ(ASF_Call(&rc, &rel), 0);
    EXPECT_EQ(rc.ascid, nullptr);
    EXPECT_EQ(g->counts[0], 0);
    EXPECT_EQ(g->heads[0], nullptr);
  }
  {
    SavedService sv(ASF_CONNECT, failed_connect, nullptr);
    asf_set_service(ASF_CONNECT, failed_connect, sv.done, nullptr, nullptr);
    asfreq_t req{};
    req.service = ASF_CONNECT;
    ctx = fresh_ctx();
    EXPECT_EQ(ASF_Call(&ctx, &req), -1);
    EXPECT_EQ(ctx.asfcode, -908);
    EXPECT_EQ(ctx.ascid, nullptr);
    EXPECT_EQ(req.u.connect.assoc, nullptr);
    EXPECT_EQ(g->counts[0], 0);
  }
  {
    // A connected association stays linked until global termination.
    SavedService sv(ASF_CONNECT, ok_service, nullptr);
    asf_set_service(ASF_CONNECT, ok_service, sv.done, nullptr, nullptr);
    for (int i = 0; i < 2; ++i) {
      asfreq_t req{};
      req.service = ASF_CONNECT;
      ctx = fresh_ctx();
      // The next pass overwrites ctx, so the test drops its only pointer to each association and
      // relies on the global list to hold them.
      ASSERT_EQ(ASF_Call(&ctx, &req), 0);
      EXPECT_EQ(static_cast<asf_assoc_t*>(ctx.ascid)->record.state, ASF_ST_DATA);
    }
    EXPECT_EQ(g->counts[0], 2);
  }
  asfreq_t term{};
  term.service = ASF_GLOBTERM;
  ctx = fresh_ctx();
  EXPECT_EQ(ASF_Call(&ctx, &term), 0);
  // From here g points to a global state that is gone and must not be read.
  EXPECT_EQ(asf_global(), nullptr);
}

TEST(AsfServices, OptionsAndListenChecks) {
  asfctx_t mk = fresh_ctx();
  asf_assoc_t* a = asf_create_assoc(&mk, ASF_CLIENT, nullptr);
  ASSERT_NE(a, nullptr);
  // Each call starts with value set to &mk, so the wanted pointer shows what the code did: 3, 5, 7
  // and 8 give an address inside the association, 1 and 2 give null, and 257, 259 and 263 leave
  // &mk as it was. Code 9 is refused.
  struct { int32_t code; void* want; int32_t rc; } cases[] = {
      {3, &a->record.peer, 0}, {5, &a->record.remote_service, 0},
      {7, &a->record.srventry, 0}, {8, &a->flags, 0}, {1, nullptr, 0}, {2, nullptr, 0},
      {259, &mk, 0}, {263, &mk, 0}, {257, &mk, 0}, {9, &mk, -1}};
  for (auto& c : cases) {
    asfreq_t req{};
    req.service = ASF_OPTIONS;
    req.u.options.code = c.code;
    req.u.options.value = &mk;
    asfctx_t ctx = fresh_ctx(a);
    EXPECT_EQ(ASF_Call(&ctx, &req), c.rc) << c.code;
    if (c.rc == 0) {
      EXPECT_EQ(req.u.options.value, c.want) << c.code;
    }
    EXPECT_EQ(a->record.slot[ASF_SLOT_D].pending, 0);
  }
  uint32_t fl = ASF_SERIAL;
  asfreq_t set{};
  set.service = ASF_OPTIONS;
  set.u.options.code = 264;
  set.u.options.value = &fl;
  asfctx_t ctx = fresh_ctx(a);
  EXPECT_EQ(ASF_Call(&ctx, &set), 0);
  EXPECT_EQ(a->flags, ASF_SERIAL);
  // Only the record's kind changes, yet code 7 now gives null instead of the address of srventry.
  a->record.kind = ASF_SERVER;
  asfreq_t srv{};
  srv.service = ASF_OPTIONS;
  srv.u.options.code = 7;
  ctx = fresh_ctx(a);
  EXPECT_EQ(ASF_Call(&ctx, &srv), 0);
  EXPECT_EQ(srv.u.options.value, nullptr);
  // Code 260 needs no association.
  srv.u.options.code = 260;
  ctx = fresh_ctx();
  EXPECT_EQ(ASF_Call(&ctx, &srv), 0);
  EXPECT_EQ(asf_destroy_assoc(a), 0);

  // A listen with a bad mode makes and then destroys its listener.
  for (int32_t mode : {4, 0x14}) {
    asfreq_t req{};
    req.service = ASF_LISTEN;
    req.u.listen.mode = mode;
    asfctx_t lc = fresh_ctx();
    asf_assoc_t* l = asf_create_assoc(&lc, ASF_LISTENER, nullptr);
    ASSERT_NE(l, nullptr);
    lc.ascid = l;  // modes other than 0 work on the named listener
    EXPECT_EQ(ASF_Call(&lc, &req), -1);
    EXPECT_EQ(lc.asfcode, ASF_E_LISTENMODE) << mode;
    EXPECT_EQ(req.u.listen.assoc, nullptr);
    EXPECT_EQ(lc.ascid, nullptr);
  }
  // A new listener whose set-up cannot run is not left behind.
  char status[2] = {1, 0};
  asfreq_t req{};
  req.service = ASF_LISTEN;
  req.u.listen.status = status;
  asfctx_t lc = fresh_ctx();
  EXPECT_EQ(ASF_Call(&lc, &req), -1);
  EXPECT_NE(lc.asfcode, 0);
  EXPECT_EQ(lc.ascid, nullptr);
  EXPECT_EQ(req.u.listen.assoc, nullptr);
  // The array started with 1 in its first byte, so a 0 shows that the call cleared it even though
  // it failed.
  EXPECT_EQ(status[0], 0);
}

TEST(AsfBuffers, PutTakeAndReset) {
  asfctx_t mk = fresh_ctx();
  asf_assoc_t* a = asf_create_assoc(&mk, ASF_CLIENT, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->tag, 0x41534652u);
  EXPECT_EQ(a->tag2, 0x52415346u);
  char store[64];
  rscbufctl snd{}, rcv{};
  snd.buff = store;
  snd.lbuff = 64;
  snd.p_offset = ASF_MSGHDR;
  rcv = snd;
  // These values differ from what a reset would give (store + 6 and 58), so finding them unchanged
  // after the put shows that the receive buffer was not reset.
  rcv.p = store + 20;
  rcv.size = 3;
  EXPECT_EQ(asf_buf_put(a, 0, &snd), -1);  // no slot named
  ASSERT_EQ(asf_buf_put(a, 1, &snd), 0);
  EXPECT_EQ(snd.p, store + 6);
  // Putting a send buffer resets it to the space after the message header: 64 bytes less 6 leaves
  // 58.
  EXPECT_EQ(snd.size, 58);
  EXPECT_EQ(asf_buf_put(a, 1, &rcv), -1);  // occupied
  ASSERT_EQ(asf_buf_put(a, 2, &rcv), 0);
  EXPECT_EQ(rcv.p, store + 20);  // stored unchanged
  rscbufctl* got = nullptr;
  EXPECT_EQ(asf_buf_take(a, 5, &got), -1);  // urgent send is empty
  // 0x12 looks at the receive slot without emptying it. The plain take with 2 that follows
  // therefore still succeeds, and only the one after it finds the slot empty.
  ASSERT_EQ(asf_buf_take(a, 0x12, &got), 0);
  EXPECT_EQ(got, &rcv);
  ASSERT_EQ(asf_buf_take(a, 2, &got), 0);
  EXPECT_EQ(asf_buf_take(a, 2, &got), -1);

  // Get send buffer hands out the send buffer and keeps it in its slot.
  a->record.state = ASF_ST_DATA;
  // Spoils the size so that the 58 expected below proves a new reset.
  snd.size = 1;
  asfreq_t req{};
  req.service = ASF_GETSENDBUF;
  asfctx_t ctx = fresh_ctx(a);
  ASSERT_EQ(ASF_Call(&ctx, &req), 0);
  EXPECT_EQ(req.u.xfer.buf, &snd);
  EXPECT_EQ(snd.type, -1);
  EXPECT_EQ(snd.size, 58);
  // Proves that the buffer stayed in its slot, and removes the pointer to this local variable
  // before the association is destroyed.
  ASSERT_EQ(asf_buf_take(a, 1, &got), 0);
  EXPECT_EQ(asf_destroy_assoc(a), 0);
}

TEST(AsfArea, PrepareReuseAndTransportRecord) {
  asfctx_t ctx = fresh_ctx();
  EXPECT_EQ(asf_area_prepare(&ctx, 0, "a", "b"), -1);
  EXPECT_EQ(ctx.asfcode, ASF_E_NOASSOC);
  asf_assoc_t* a = asf_create_assoc(&ctx, ASF_CLIENT, nullptr);
  ASSERT_NE(a, nullptr);
  ctx.ascid = a;
  ASSERT_EQ(asf_area_prepare(&ctx, 0, "sqli", "csm"), 0);
  EXPECT_EQ(a->areastate, ASF_AREA_LIVE);
  EXPECT_EQ(a->hdrlen, 6);
  void* first = a->area[0].p;
  // With 0 the call makes a new area and fails if one is live. With 1 it accepts the live area and
  // keeps its memory, as the unchanged pointer below shows, but still takes over a new label.
  EXPECT_EQ(asf_area_prepare(&ctx, 0, "sqli", "csm"), -1);
  EXPECT_EQ(ctx.asfcode, -1);
  EXPECT_EQ(asf_area_prepare(&ctx, 1, "sqli", "csm"), 0);
  EXPECT_EQ(a->area[0].p, first);
  EXPECT_EQ(asf_area_prepare(&ctx, 1, "other", "csm"), 0);
  // Comparing 8 characters of a 5-letter text also checks its terminating null.
  EXPECT_EQ(std::strncmp(a->plabel[0], "other", 8), 0);

  ASSERT_EQ(asf_tprec_alloc(&ctx), 0);
  EXPECT_EQ(a->area[2].size, 824);
  asf_assoc_t* b = asf_create_assoc(&ctx, ASF_CLIENT, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(asf_tprec_share(a, b), 0);
  // Both associations now point to one transport record that belongs to a. The borrower b is
  // destroyed first, and that must leave the record with a.
  EXPECT_EQ(b->area[2].p, a->area[2].p);
  EXPECT_EQ(asf_destroy_assoc(b), 0);  // the carrier keeps its record
  EXPECT_NE(a->area[2].p, nullptr);
  EXPECT_EQ(asf_area_free(a), 0);
  EXPECT_EQ(a->areastate, 0);
  // Freeing the areas does not end the association: it still reports its kind and needs its own
  // destroy.
  EXPECT_EQ(asf_assoc_kind(a, nullptr), ASF_CLIENT);
  EXPECT_EQ(asf_destroy_assoc(a), 0);
  EXPECT_EQ(asf_copy_text(0, nullptr), nullptr);
  EXPECT_EQ(asf_sigcatch(nullptr), nullptr);
}

}  // namespace
