// The media-daemon and save-protocol records byte for byte: libcbx's
// codecs against the rpcgen codecs of the stand-in daemon's .x (both ways)
// and against the hand-built layouts of the protocol tables.
#include <callnet/xdrfr.h>
#include <cbx/mmclnt.h>
#include <cbx/mmproto.h>
#include <cbx/saveproto.h>

#include "cbx_test_util.h"
#include "cbxmmd.h"

using cbxtest::Bytes;
using cbxtest::Decoder;
using cbxtest::encode;
using cbxtest::oracle;

namespace {

template <typename T>
Bytes gen_encode(bool_t (*codec)(XDR*, T*), T* v) {
  return encode([&](XDR* x) { return codec(x, v); });
}

Bytes words(std::initializer_list<uint32_t> ws) {
  Bytes b;
  for (uint32_t w : ws)
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return b;
}

TEST(MediaRecords, SaveSetsAndVolumesMatchTheGeneratedCodecs) {
  // libcbx's save set with one attribute of two values and a clone.
  val v2{}, v1{};
  strcpy(v2.text, "b");
  strcpy(v1.text, "a");
  v1.next = &v2;
  attr at{};
  strcpy(at.name, "pool");
  at.values = &v1;
  ssfrag_t frags[2] = {{0, 7, 1, 2, 3, 4}, {100, 8, 5, 6, 7, 8}};
  ssclone_t clone{0x11, 0x20000, {2, frags}};
  ss_t ss{1, 1700000000, 4242, 4241, const_cast<char*>("client"), const_cast<char*>("set"), 9, 0x100,
          1234, 5, 1800000000, &at, {1, &clone}};
  Bytes ours = gen_encode(xdr_ss_t, &ss);

  m_val g2{const_cast<char*>("b"), nullptr}, g1{const_cast<char*>("a"), &g2};
  m_attr ga{const_cast<char*>("pool"), &g1, nullptr};
  m_ssfrag gf[2] = {{0, 7, 1, 2, 3, 4}, {100, 8, 5, 6, 7, 8}};
  m_ssclone gc{0x11, 0x20000, {2, gf}};
  m_ss gs{1, 1700000000, 4242, 4241, const_cast<char*>("client"), const_cast<char*>("set"), 9, 0x100,
          1234, 5, 1800000000, &ga, {1, &gc}};
  EXPECT_EQ(ours, gen_encode(xdr_m_ss, &gs));

  Decoder d(ours);
  ss_t back{};
  ASSERT_TRUE(xdr_ss_t(&d.x, &back));
  EXPECT_STREQ(back.name, "set");
  ASSERT_NE(back.attrs, nullptr);
  EXPECT_STREQ(back.attrs->values->next->text, "b");
  ASSERT_EQ(back.clones.clones_len, 1u);
  EXPECT_EQ(back.clones.clones_val[0].frags.frags_val[1].offset, 100u);
  xdr_ss_t(&__xdr, &back);

  // A name beyond 64 bytes fails.
  std::string longname(65, 'x');
  ss.name = longname.data();
  std::vector<char> buf(4096);
  XDR x;
  xdrmem_create(&x, buf.data(), 4096, XDR_ENCODE);
  EXPECT_FALSE(xdr_ss_t(&x, &ss));
  xdr_destroy(&x);

  ssid_t ids[3] = {1, 2, 3};
  vol_t vol{};
  vol.volid = 99;
  vol.name = const_cast<char*>("vol1");
  vol.pool = const_cast<char*>("Default");
  vol.capacity = 1;
  vol.metric = 15;
  vol.ssids = {3, ids};
  m_vol gv{};
  gv.volid = 99;
  gv.name = const_cast<char*>("vol1");
  gv.family = gv.type = gv.location = gv.barcode = nullptr;
  gv.pool = const_cast<char*>("Default");
  gv.words[0] = 1;
  gv.words[14] = 15;
  gv.ssids = {3, ids};
  // The generated codec refuses null strings: give it the empty ones that
  // libcbx sends for them.
  char empty[] = "";
  gv.family = gv.type = gv.location = gv.barcode = empty;
  EXPECT_EQ(gen_encode(xdr_vol_t, &vol), gen_encode(xdr_m_vol, &gv));
  vol_t none{};
  Bytes nv = gen_encode(xdr_vol_t, &none);
  EXPECT_EQ(Bytes(nv.end() - 4, nv.end()), words({0}));  // no save sets: a count of 0
}

TEST(MediaRecords, ArgumentsMatchTheGeneratedCodecs) {
  ss_t ss{};
  ss.client = const_cast<char*>("c");
  MM_SSTART_args sa{&ss, 1700000000, 0xFFFFFFFFu};
  m_ss gs{};
  gs.client = const_cast<char*>("c");
  char empty[] = "";
  gs.name = empty;
  m_sstart_args ga{&gs, 1700000000, 0xFFFFFFFFu};
  EXPECT_EQ(gen_encode(xdr_MM_SSTART_args, &sa), gen_encode(xdr_m_sstart_args, &ga));

  char data[] = "0123456789";
  chunk_t c{10, data};
  MM_CHUNK_args ca{4242, &c};
  m_chunk_args gca{4242, {10, data}};
  Bytes chunk = gen_encode(xdr_MM_CHUNK_args, &ca);
  EXPECT_EQ(chunk, gen_encode(xdr_m_chunk_args, &gca));

  // The clone start: absent attributes are one word 0, an empty list
  // pointer the words 1, 0.
  MM_CLONESTART_args none{nullptr};
  EXPECT_EQ(gen_encode(xdr_MM_CLONESTART_args, &none), words({0}));
  attrlist empty_list = nullptr;
  MM_CLONESTART_args e{&empty_list};
  EXPECT_EQ(gen_encode(xdr_MM_CLONESTART_args, &e), words({1, 0}));

  // The recover start: an optional name, then the two flags of the list.
  rlist_t node{};
  node.w1 = 5;
  rlistp_t lp = &node;
  char* name = const_cast<char*>("client");
  MM_RSTART_args ra{&name, &lp, 3};
  m_rlist gn{nullptr, 5, 0, nullptr};
  m_rlistp glp = &gn;
  m_name gname = const_cast<char*>("client");
  m_rstart_args gra{&gname, &glp, 3};
  EXPECT_EQ(gen_encode(xdr_MM_RSTART_args, &ra), gen_encode(xdr_m_rstart_args, &gra));

  MM_SEND_args s{1, 2, 3};
  EXPECT_EQ(gen_encode(xdr_MM_SEND_args, &s), words({1, 2, 3}));
  MM_ICHUNK_SETUP_args is{7, MM_ICHUNK_VERSION};
  EXPECT_EQ(gen_encode(xdr_MM_ICHUNK_SETUP_args, &is), words({7, 0x06148006}));
}

TEST(MediaRecords, RepliesFromTheGeneratedCodecsDecode) {
  m_sstart_reply ok{};
  ok.status = 0;
  ok.m_sstart_reply_u.ok = {4242, 1700000000};
  Bytes b = gen_encode(xdr_m_sstart_reply, &ok);
  {
    Decoder d(b);
    sstart_reply r{};
    ASSERT_TRUE(xdr_sstart_reply(&d.x, &r));
    EXPECT_EQ(r.u.ok.ssid, 4242u);
    EXPECT_EQ(r.u.ok.savetime, 1700000000);
  }
  m_sstart_reply bad{};
  bad.status = 1;
  bad.m_sstart_reply_u.err = {51001, const_cast<char*>("no volume")};
  b = gen_encode(xdr_m_sstart_reply, &bad);
  EXPECT_EQ(b.size(), 4u + 4u + 4u + 12u);  // an error record, no save-set id
  {
    Decoder d(b);
    sstart_reply r{};
    ASSERT_TRUE(xdr_sstart_reply(&d.x, &r));
    EXPECT_EQ(r.status, 1);
    EXPECT_STREQ(r.u.err.text, "no volume");
    xdr_sstart_reply(&__xdr, &r);
  }
  for (uint32_t st : {3u, 0xFFFFFFFFu}) {
    Decoder d(words({st, 0, 0}));
    sstart_reply r{};
    EXPECT_FALSE(xdr_sstart_reply(&d.x, &r));
    Decoder d2(words({st}));
    mm_reply m{};
    EXPECT_FALSE(xdr_mm_reply(&d2.x, &m));
  }

  // A recover start reply with a list of two nodes and session info.
  m_clist pieces[2] = {{{1, 2, 3}}, {{4, 5, 6}}};
  m_rchnk ch{{2, pieces}, nullptr};
  m_rlist l2{nullptr, 3, 4, nullptr}, l1{&ch, 1, 2, &l2};
  m_rsinfo info{const_cast<char*>("host"), 0, 77, nullptr, nullptr};
  m_rstart_reply gr{{0, const_cast<char*>("")}, &l1, &info};
  b = gen_encode(xdr_m_rstart_reply, &gr);
  Decoder d(b);
  rstart_reply r{};
  ASSERT_TRUE(xdr_rstart_reply(&d.x, &r));
  ASSERT_NE(r.list, nullptr);
  ASSERT_NE(r.list->chunks, nullptr);
  EXPECT_EQ(r.list->chunks->pieces.pieces_val[1].w[2], 6u);
  ASSERT_NE(r.list->next, nullptr);
  EXPECT_EQ(r.list->next->w2, 4);
  ASSERT_NE(r.info, nullptr);
  EXPECT_EQ(r.info->w2, 77);
  EXPECT_STREQ(r.info->name, "host");
  EXPECT_EQ(gen_encode(xdr_rstart_reply, &r), b);
  xdr_rstart_reply(&__xdr, &r);
}

TEST(MediaRecords, ControlBlockIs172Bytes) {
  ichunk_info_t info{};
  int32_t w[8] = {0, 1, 4096, 65536, 8, 64, 16, 7};
  memcpy(&info.word0, w, sizeof w);
  for (int i = 0; i < 128; ++i) info.block[i] = static_cast<char>(i);
  info.last_index = 3;
  info.lock_holder = 0x77;
  info.owners[0] = 0x78;
  Bytes b = gen_encode(xdr_ichunk_info_t, &info);
  EXPECT_EQ(b.size(), 172u);
  EXPECT_EQ(b, oracle("ichunk_info"));
}

TEST(MediaRecords, DecodedLengthsAreBounded) {
  Decoder d(words({1, MM_CHUNK_DECODE_MAX + 1}));
  MM_CHUNK_args a{};
  EXPECT_FALSE(xdr_MM_CHUNK_args(&d.x, &a));
  xdr_MM_CHUNK_args(&__xdr, &a);
  Decoder d2(words({1, MM_ICHUNKS_DECODE_MAX + 1}));
  MM_ICHUNK_args ia{};
  EXPECT_FALSE(xdr_MM_ICHUNK_args(&d2.x, &ia));
  xdr_MM_ICHUNK_args(&__xdr, &ia);
}

TEST(SaveProtocol, EdgeCasesOfTheTables) {
  // cbxstat: 0 carries nothing, 2 fails.
  {
    Decoder d(words({0, 9}));
    cbxstat s{};
    ASSERT_TRUE(xdr_cbxstat(&d.x, &s));
    EXPECT_EQ(d.pos(), 4u);
    Decoder d2(words({2}));
    EXPECT_FALSE(xdr_cbxstat(&d2.x, &s));
  }
  // cbx_key: kind 2 nothing, kind 3 fails.
  {
    cbx_key k{2, {}};
    EXPECT_EQ(gen_encode(xdr_cbx_key, &k), words({2}));
    Decoder d(words({3}));
    EXPECT_FALSE(xdr_cbx_key(&d.x, &k));
  }
  // versions_reply: 100 versions decode, 101 fail.
  for (uint32_t n : {100u, 101u}) {
    Bytes b = words({0, n});
    for (uint32_t i = 0; i < n; ++i) {
      Bytes v = words({1, 1, 'a' << 24, 0});  // kind, name "a", no record
      b.insert(b.end(), v.begin(), v.end());
    }
    Decoder d(b);
    versions_reply r{};
    EXPECT_EQ(xdr_versions_reply(&d.x, &r), n <= 100) << n;
    xdr_versions_reply(&__xdr, &r);
  }
  // A chain of three rejected save requests: node, 1, node, 1, node, 0.
  saveerrs n3{}, n2{}, n1{};
  n1.next = &n2;
  n2.next = &n3;
  n1.rec.sr_offset = 1;
  n2.rec.sr_offset = 2;
  n3.rec.sr_offset = 3;
  Bytes b = gen_encode(xdr_saveerrs, &n1);
  Bytes want;
  for (uint32_t i = 1; i <= 3; ++i) {
    Bytes nd = words({0, i, 0, 0, 0});
    want.insert(want.end(), nd.begin(), nd.end());
    Bytes more = words({i < 3 ? 1u : 0u});
    want.insert(want.end(), more.begin(), more.end());
  }
  EXPECT_EQ(b, want);
  Decoder d(b);
  saveerrs back{};
  ASSERT_TRUE(xdr_saveerrs(&d.x, &back));
  ASSERT_NE(back.next, nullptr);
  ASSERT_NE(back.next->next, nullptr);
  EXPECT_EQ(back.next->next->rec.sr_offset, 3u);
  EXPECT_EQ(back.next->next->next, nullptr);
  xdr_saveerrs(&__xdr, &back);  // releases the two later nodes

  // ctxstart: five words, the name, the level.
  ctxstart cs{0, 0, 100, 0, 1700000000, const_cast<char*>("ss"), 3};
  EXPECT_EQ(gen_encode(xdr_ctxstart, &cs), words({0, 0, 100, 0, 1700000000, 2, 's' << 24 | 's' << 16, 3}));
  // retrieve_results cannot be encoded.
  retrieve_results rr{};
  std::vector<char> buf(64);
  XDR x;
  xdrmem_create(&x, buf.data(), 64, XDR_ENCODE);
  EXPECT_FALSE(xdr_retrieve_results(&x, &rr));
  xdr_destroy(&x);
}

TEST(SaveProtocol, AFailedCallReturnsNullWithCleanStorage) {
  // A client to a port that nobody serves cannot be made; a stub on a
  // handle whose server went away fails and leaves its storage zeroed.
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  ASSERT_EQ(listen(ls, 1), 0);
  socklen_t sl = sizeof sin;
  getsockname(ls, reinterpret_cast<sockaddr*>(&sin), &sl);
  int sock = -1;
  CLIENT* c = cn_clnttcp_create(&sin, CBXPROG, CBXVERS, &sock, 0, 0);
  ASSERT_NE(c, nullptr);
  int peer = accept(ls, nullptr, nullptr);
  close(peer);  // the server hangs up
  close(ls);
  cbx_qtime t{0, 0};
  lookup_reply res;
  memset(&res, 0x5A, sizeof res);
  EXPECT_EQ(clntcbx_lookup_2(1, nullptr, &t, c, &res), nullptr);
  lookup_reply zero{};
  EXPECT_EQ(memcmp(&res, &zero, sizeof res), 0);
  clnt_destroy(c);
}

}  // namespace
