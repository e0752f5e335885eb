// The resource-manager records byte for byte: libcbx's codecs against a
// Python struct encoder and against rpcgen's codecs of the stand-in's .x,
// both ways.
#include <callnet/xdrfr.h>
#include <cbx/rmproto.h>
#include <qev/values.h>

#include "cbx_test_util.h"
#include "cbxrmd.h"

namespace {

using cbxtest::Bytes;
using cbxtest::Decoder;
using cbxtest::encode;

Bytes rmoracle(const std::string& name) { return cbxtest::oracle_of(CBX_RMORACLE, name); }

// Encodes a record with one of libcbx's own codecs, so that a test can compare the result directly
// with the oracle's bytes. The record is passed by pointer and stays the caller's.
template <typename T>
Bytes ours(bool_t (*code)(XDR*, T*), T* v) {
  return encode([&](XDR* x) { return code(x, v); });
}

// rpcgen's codec decodes the bytes whole and encodes them back the same.
template <typename G>
void rpcgen_round(const Bytes& bytes, bool_t (*code)(XDR*, G*), const char* what) {
  // A failed ASSERT below leaves only this helper, not the test that called it, so what names the
  // record in the output.
  Decoder d(bytes);
  // Zeroed because XDR decoding allocates for pointers that are null and would take any other
  // value as a buffer to fill.
  G g{};
  ASSERT_TRUE(code(&d.x, &g)) << what;
  // A codec that stops early can still return true; the position shows that no trailing bytes were
  // left unread.
  EXPECT_EQ(d.pos(), bytes.size()) << what;
  Bytes again = encode([&](XDR* x) { return code(x, &g); });
  EXPECT_EQ(again, bytes) << what;
  // Releases the strings and nested records the decoder allocated. It runs after the second
  // encoding, which still reads them.
  xdr_free(reinterpret_cast<xdrproc_t>(code), reinterpret_cast<char*>(&g));
}

// The record fields are plain char pointers, and encoding only reads them. A record filled with
// these literals must not be given to a free pass.
char* S(const char* s) { return const_cast<char*>(s); }

vol_t sample_vol() {
  vol_t v{};
  v.recword = 0x9001;
  v.volid = 501;
  v.name = S("VOL501");
  v.family = S("tape");
  v.type = S("LTO");
  v.location = S("rack 1");
  v.pool = S("Default");
  v.barcode = S("B501");
  // Fills fifteen 32-bit words from capacity onwards with 1 to 15, which relies on those fields
  // lying next to each other. With distinct values, two swapped fields change the bytes.
  uint32_t* words = &v.capacity;
  for (int i = 0; i < 15; ++i) words[i] = static_cast<uint32_t>(i + 1);
  // Static because the returned record carries only a pointer to this array, which has to outlive
  // the call.
  static ssid_t ids[2] = {1001, 1002};
  v.ssids.ssids_t_len = 2;
  v.ssids.ssids_t_val = ids;
  return v;
}

rm_session sample_session() {
  rm_session s{};
  s.s[0] = S("host");
  s.s[1] = S("client");
  s.s[2] = S("/home");
  s.s[3] = S("pool");
  s.s[4] = nullptr;  // null travels as the empty string
  for (int i = 0; i < 15; ++i) s.w[i] = 100 + i;
  return s;
}

TEST(RmWire, ActionArmsAndRefusedOperations) {
  mm_action a{};
  a.op = 8;
  EXPECT_EQ(ours(xdr_mm_action, &a), rmoracle("action8"));
  // The same variable serves for one operation after another: op selects the union arm to encode,
  // so each step sets op together with the arm that belongs to it.
  a.op = 5;
  a.u.error = {7, -2, S("drive jammed")};
  EXPECT_EQ(ours(xdr_mm_action, &a), rmoracle("action5"));
  rpcgen_round(rmoracle("action5"), xdr_r_mm_action, "action5");
  a.op = 1;
  a.u.rate = {10, 20};
  EXPECT_EQ(ours(xdr_mm_action, &a), rmoracle("action1"));
  a.op = 6;
  a.u.value = 99;
  EXPECT_EQ(ours(xdr_mm_action, &a), rmoracle("action6"));
  rpcgen_round(rmoracle("action6"), xdr_r_mm_action, "action6");
  // Operations outside the known ones have to be refused while encoding, on the negative side as
  // well as above the range.
  for (int32_t bad : {11, -1, 1000}) {
    a.op = bad;
    std::vector<char> buf(64);
    XDR x;
    xdrmem_create(&x, buf.data(), 64, XDR_ENCODE);
    EXPECT_FALSE(xdr_mm_action(&x, &a)) << bad;
    xdr_destroy(&x);
  }
  // The decoding side of the same rule: the oracle supplies bytes with a bad operation, and both
  // libcbx and rpcgen's codec must reject them.
  for (const char* c : {"bad_action11", "bad_action_neg"}) {
    Bytes b = rmoracle(c);
    Decoder d(b);
    mm_action got{};
    EXPECT_FALSE(xdr_mm_action(&d.x, &got)) << c;
    Decoder g(b);
    r_mm_action rg{};
    EXPECT_FALSE(xdr_r_mm_action(&g.x, &rg)) << c << " (rpcgen)";
  }
}

TEST(RmWire, ArgumentRecordsMatchTheTables) {
  rm_devop dv{S("/dev/nst0"), S("host"), 3, {}};
  dv.action.op = 4;
  dv.action.u.moving = {5, 6};
  // The argument record holds just a pointer to the operation. That pointer leaves no trace on the
  // wire: rpcgen's codec for the bare record consumes the same bytes whole.
  RM_DEVOP_args da{&dv};
  EXPECT_EQ(ours(xdr_RM_DEVOP_args, &da), rmoracle("devop"));
  rpcgen_round(rmoracle("devop"), xdr_r_devop, "devop");

  rm_progress pr{{S("a"), S("bb")}, {1, 2, 3, 4, 5, 6, 7, -8}};
  RM_PROGRESS_args pa{&pr};
  EXPECT_EQ(ours(xdr_RM_PROGRESS_args, &pa), rmoracle("progress"));
  rpcgen_round(rmoracle("progress"), xdr_r_progress, "progress");

  rm_session se = sample_session();
  RM_SESSION_args sa{&se};
  EXPECT_EQ(ours(xdr_RM_SESSION_args, &sa), rmoracle("session"));
  rpcgen_round(rmoracle("session"), xdr_r_session, "session");

  rm_event ev{1700000000, S("index"), 4, S("disk full")};
  RM_EVENT_args ea{1, &ev};
  EXPECT_EQ(ours(xdr_RM_EVENT_args, &ea), rmoracle("event_args"));
  rpcgen_round(rmoracle("event_args"), xdr_r_event_args, "event_args");
  rm_event er{0, S("cbx"), 6, S("hello")};
  RM_ERROR_args ra{&er};
  EXPECT_EQ(ours(xdr_RM_ERROR_args, &ra), rmoracle("error_args"));

  // Unlike the plain record pointers above, wishes is optional. Null is a valid value with an
  // encoding of its own, so both forms are compared.
  RM_BROKER_args b0{7, nullptr};
  EXPECT_EQ(ours(xdr_RM_BROKER_args, &b0), rmoracle("broker_nowishes"));
  rpcgen_round(rmoracle("broker_nowishes"), xdr_r_broker_args, "broker_nowishes");
  rm_volsel vs{{1, 2, 3}, attrlist_build("pool", "Default", "Full", nullptr, "x", nullptr, nullptr)};
  RM_BROKER_args b1{7, &vs};
  EXPECT_EQ(ours(xdr_RM_BROKER_args, &b1), rmoracle("broker_wishes"));
  rpcgen_round(rmoracle("broker_wishes"), xdr_r_broker_args, "broker_wishes");
  // Only the attribute list came from the heap; vs itself is on the stack. The list must last
  // until the encoding above is done.
  attrlist_free(vs.attrs);

  rm_mount need{{S("n1"), S("n2"), S("n3"), S("n4")}, {1, 2, 3, 4, 5}};
  rm_volsel w3{{9, 8, 7}, nullptr};
  RM_SAVE_NEED_args sn{&need, &w3};
  EXPECT_EQ(ours(xdr_RM_SAVE_NEED_args, &sn), rmoracle("save_need"));
  rpcgen_round(rmoracle("save_need"), xdr_r_save_need_args, "save_need");

  RM_NEWSESSION_args ns{&se, nullptr};
  EXPECT_EQ(ours(xdr_RM_NEWSESSION_args, &ns), rmoracle("newsession_nowishes"));
  rpcgen_round(rmoracle("newsession_nowishes"), xdr_r_newsession_args, "newsession");

  rm_label lb{1, 2, sample_vol(), S("labelled"), 3, 4};
  RM_LABEL_DONE_args la{&lb};
  EXPECT_EQ(ours(xdr_RM_LABEL_DONE_args, &la), rmoracle("label"));
  rpcgen_round(rmoracle("label"), xdr_r_label, "label");

  // The empty braces leave the third member zeroed, so this compares the all-zero form of the
  // nested record.
  rm_monitor_device md{5, 6, {}, S("ok")};
  RM_MONITOR_DEVICE_DONE_args ma{&md};
  EXPECT_EQ(ours(xdr_RM_MONITOR_DEVICE_DONE_args, &ma), rmoracle("monitor_zero"));
  rpcgen_round(rmoracle("monitor_zero"), xdr_r_monitor_device, "monitor_zero");

  // This record and the two index records after it are checked against the Python oracle alone,
  // without a pass through rpcgen's codec.
  RM_LABEL_FAIL_args lf{1, S("a"), 2, S("b")};
  EXPECT_EQ(ours(xdr_RM_LABEL_FAIL_args, &lf), rmoracle("label_fail"));
  rm_idxstat is{S("client"), {10, 20, 30}};
  RM_INDX_SETINFO_args ia{&is};
  EXPECT_EQ(ours(xdr_RM_INDX_SETINFO_args, &ia), rmoracle("idxstat"));
  rm_idxprog ip{S("p1"), S("p2")};
  RM_INDX_SETPROGRESS_args pa2{&ip};
  EXPECT_EQ(ours(xdr_RM_INDX_SETPROGRESS_args, &pa2), rmoracle("idxprog"));
  rm_bupdate bu{1, 2, {S("x"), S("y"), S("z")}};
  RM_BROKER_UPDATE_args ba{&bu};
  EXPECT_EQ(ours(xdr_RM_BROKER_UPDATE_args, &ba), rmoracle("bupdate"));
  rpcgen_round(rmoracle("bupdate"), xdr_r_bupdate, "bupdate");
}

TEST(RmWire, RpcgenEncodedArgumentsDecodeHere) {
  // rpcgen encodes; libcbx decodes the same fields.
  r_broker_args g{};
  r_volsel gv{};
  gv.w[0] = 4;
  gv.w[1] = 5;
  gv.w[2] = 6;
  // Linked from the tail: v2 has to exist before v1 can point to it. The wire order is therefore
  // Default, then Full.
  g_val v2{S("Full"), nullptr}, v1{S("Default"), &v2};
  g_attr ga{S("pool"), &v1, nullptr};
  gv.attrs = &ga;
  g.w = 9;
  g.wishes = &gv;
  Bytes b = encode([&](XDR* x) { return xdr_r_broker_args(x, &g); });
  Decoder d(b);
  RM_BROKER_args got{};
  ASSERT_TRUE(xdr_RM_BROKER_args(&d.x, &got));
  EXPECT_EQ(d.pos(), b.size());
  EXPECT_EQ(got.w, 9);
  ASSERT_NE(got.wishes, nullptr);
  EXPECT_EQ(got.wishes->w[2], 6);
  ASSERT_NE(got.wishes->attrs, nullptr);
  EXPECT_STREQ(got.wishes->attrs->name, "pool");
  ASSERT_NE(got.wishes->attrs->values, nullptr);
  EXPECT_STREQ(got.wishes->attrs->values->next->text, "Full");
  // Running the codec on __xdr is the free pass, which releases what decoding allocated in got.
  // The rpcgen record g is built from locals and literals and must not be freed.
  xdr_RM_BROKER_args(&__xdr, &got);

  r_label gl{};
  gl.w1 = 1;
  gl.vol.volid = 77;
  gl.vol.name = S("V77");
  // The standard XDR string codec has no form for a null pointer, so the strings that do not
  // matter here are set to empty ones.
  gl.vol.family = gl.vol.type = gl.vol.location = gl.vol.pool = gl.vol.barcode = S("");
  gl.vol.metric = 12;
  gl.text = S("t");
  gl.w4 = -4;
  Bytes lb = encode([&](XDR* x) { return xdr_r_label(x, &gl); });
  Decoder ld(lb);
  rm_label l{};
  ASSERT_TRUE(xdr_rm_label(&ld.x, &l));
  EXPECT_EQ(ld.pos(), lb.size());
  EXPECT_EQ(l.vol.volid, 77u);
  EXPECT_STREQ(l.vol.name, "V77");
  EXPECT_EQ(l.vol.metric, 12u);
  EXPECT_EQ(l.w4, -4);
  xdr_rm_label(&__xdr, &l);
}

TEST(RmWire, RepliesDecodeAndLongStringsAreRefused) {
  {
    Bytes b = rmoracle("reply_daemon");
    Decoder d(b);
    rm_daemon r{};
    ASSERT_TRUE(xdr_rm_daemon(&d.x, &r));
    EXPECT_EQ(r.w1, 3);
    EXPECT_EQ(r.w2, 4);
    EXPECT_STREQ(r.name, "mmd@server");
    // Encoding the decoded reply again must give the input back, which also covers fields not
    // compared above. It has to come before the free pass.
    EXPECT_EQ(ours(xdr_rm_daemon, &r), b);
    xdr_rm_daemon(&__xdr, &r);
  }
  {
    Bytes b = rmoracle("reply_unmount");
    Decoder d(b);
    rm_unmount r{};
    ASSERT_TRUE(xdr_rm_unmount(&d.x, &r));
    EXPECT_EQ(r.w1, 5);
    EXPECT_STREQ(r.s2, "u2");
    xdr_rm_unmount(&__xdr, &r);
  }
  {
    Bytes b = rmoracle("reply_mount");
    Decoder d(b);
    rm_mount r{};
    ASSERT_TRUE(xdr_rm_mount(&d.x, &r));
    EXPECT_STREQ(r.s[0], "VOL7");
    // An empty string on the wire comes back as an allocated empty string, not as null; a null
    // pointer would fail this comparison.
    EXPECT_STREQ(r.s[2], "");
    EXPECT_EQ(r.w[4], 105);
    EXPECT_EQ(d.pos(), b.size());
    rpcgen_round(b, xdr_r_mount, "reply_mount");
    xdr_rm_mount(&__xdr, &r);
  }
  {
    Bytes b = rmoracle("reply_long");
    Decoder d(b);
    rm_daemon r{};
    EXPECT_FALSE(xdr_rm_daemon(&d.x, &r));
    // The free pass is due after a refused decode too, since fields read before the failure may
    // already own memory. It relies on r having started zeroed.
    xdr_rm_daemon(&__xdr, &r);
  }
}

}  // namespace
