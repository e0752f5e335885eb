// The file-index protocol byte for byte: libcbx's codecs against the rpcgen
// codecs of the stand-in's .x (both ways) and against word layouts written
// out by hand for the edge cases.
#include <arpa/inet.h>
#include <cbx/fxproto.h>

#include <initializer_list>

#include "cbx_test_util.h"
#include "cbxindexd.h"

using cbxtest::Bytes;
using cbxtest::Decoder;
using cbxtest::encode;

namespace {

// T is deduced from the codec and the value together, so a codec can't be paired with a value of
// another type. The pointer is not const because an XDR function serves encoding, decoding and
// freeing with one signature.
template <typename T>
Bytes enc(bool_t (*codec)(XDR*, T*), T* v) {
  return encode([&](XDR* x) { return codec(x, v); });
}

// Each word goes out most significant byte first, as XDR requires, whatever the byte order of the
// host: 0x61620000 becomes the bytes 61 62 00 00.
Bytes words(std::initializer_list<uint32_t> ws) {
  Bytes b;
  for (uint32_t w : ws)
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(w >> s));
  return b;
}

// Decodes with the generated codec, re-encodes with it: the bytes must be
// those libcbx wrote.
template <typename G>
void same_through_generated(const Bytes& ours, bool_t (*gen)(XDR*, G*), const char* what) {
  Decoder d(ours);
  // The target must start zeroed: XDR decoding allocates where it finds a null pointer and writes
  // through a pointer that is already set.
  G g{};
  // A failed ASSERT leaves only this helper, not the test that called it, so a caller goes on to
  // its next check.
  ASSERT_TRUE(gen(&d.x, &g)) << what;
  // A codec that stops early would leave bytes unread and still return true, so the position is
  // compared as well.
  EXPECT_EQ(d.pos(), ours.size()) << what;
  Bytes again = encode([&](XDR* x) { return gen(x, &g); });
  EXPECT_EQ(again, ours) << what;
  // Runs the same codec in its free mode, which releases the strings and arrays that decoding
  // allocated. The struct itself lives on the stack and stays.
  xdr_free(reinterpret_cast<xdrproc_t>(gen), reinterpret_cast<char*>(&g));
}

// Decodes with libcbx's codec and re-encodes: the same bytes again.
template <typename T>
void same_through_ours(const Bytes& b, bool_t (*codec)(XDR*, T*), const char* what) {
  Decoder d(b);
  T v{};
  ASSERT_TRUE(codec(&d.x, &v)) << what;
  EXPECT_EQ(d.pos(), b.size()) << what;
  // A round trip alone would not notice two like fields swapped in both directions. It counts as
  // proof because callers pass bytes made by the generated codecs or already compared with words.
  EXPECT_EQ(enc(codec, &v), b) << what;
  xdr_free(reinterpret_cast<xdrproc_t>(codec), reinterpret_cast<char*>(&v));
}

// Input shared by the argument and result tests. Its members point at one another (argp at arg,
// names at mod, ar at names and argp, rec at ar and fid), so a member has to be declared after
// those it uses, and a copied Sample would still point into the first one.
struct Sample {
  char fid[5] = {'c', 'o', 'p', 'y', '1'};
  char cattr[8] = {0, 0, 0, 1, 0, 0, 0, 2};
  char h[6] = {'h', 'n', 'd', 'l', '0', '1'};
  char mod[8] = "pw2";
  char arg[8] = "-x";
  // The record takes the address of a string pointer, not the string, so the pointer needs a place
  // of its own.
  char* argp = arg;
  id names{mod, nullptr};
  asmrec ar{&names, &argp, nullptr};
  // fid and cattr are byte arrays without a closing NUL, so their lengths 5 and 8 are given by
  // hand and must follow any change of the arrays.
  saverec rec{512, 4096, 1700000000, 3, const_cast<char*>("/home/a.txt"), {5, fid}, &ar, 0x08061966u, {8, cattr}};
  cbxfx_query q{const_cast<char*>("/home/a.txt"), nullptr, {7, 1700000001}};
  fileid qfid{5, fid};
};

}  // namespace

TEST(FileIndexWire, EdgeCasesMatchTheWordLayouts) {
  // A lookup answer with no position and no records is the words 0, 0, 0.
  cbxfx_lookup_res empty{};
  EXPECT_EQ(enc(xdr_cbxfx_lookup_res, &empty), words({0, 0, 0}));

  // Any non-zero time kind carries a time; kind 0 carries nothing.
  struct {
    int32_t kind;
    Bytes want;
  } qtimes[] = {{0, words({0})}, {1, words({1, 99})}, {7, words({7, 99})}, {-1, words({0xffffffff, 99})}};
  for (auto& c : qtimes) {
    // The time is 99 in every case, so the row for kind 0 shows that a time which is set is still
    // left out. Kind -1 travels as 0xffffffff in two's complement.
    cbxfx_qtime t{c.kind, 99};
    EXPECT_EQ(enc(xdr_cbxfx_qtime, &t), c.want) << c.kind;
    same_through_generated(c.want, xdr_f_qtime, "qtime");
  }

  // A zero-length handle is valid on the wire.
  cbxfx_start_res sr{};
  Bytes zh = enc(xdr_cbxfx_start_res, &sr);
  EXPECT_EQ(zh, words({0, 0}));
  same_through_ours(zh, xdr_cbxfx_start_res, "zero handle");

  // Start, end and manage arguments word by word.
  CBXFX_START_args st{const_cast<char*>("alpha"), 0, 2};
  // A string is its length and then its bytes, filled up with zeros to a multiple of four: "alpha"
  // gives 5, then 61 6c 70 68, then 61 and three zero bytes.
  EXPECT_EQ(enc(xdr_CBXFX_START_args, &st), words({5, 0x616c7068, 0x61000000, 0, 2}));
  char h[3] = {1, 2, 3};
  CBXFX_END_args en{{3, h}, 1};
  // Counted bytes are padded like strings: three bytes of data take one full word, with one zero
  // at the end.
  EXPECT_EQ(enc(xdr_CBXFX_END_args, &en), words({3, 0x01020300, 1}));
  CBXFX_MANAGE_args ma{const_cast<char*>("ab"), 1, {4, 5, 6}};
  EXPECT_EQ(enc(xdr_CBXFX_MANAGE_args, &ma), words({2, 0x61620000, 1, 4, 5, 6}));
}

TEST(FileIndexWire, StatusOtherThanZeroOrOneFailsToDecode) {
  for (uint32_t st : {2u, 0xffffffffu}) {
    // Three zero words after the status are enough for the success or error body of each of the
    // four results below, so a false return comes from the status and not from missing input.
    Bytes b = words({st, 0, 0, 0});
    {
      Decoder d(b);
      cbxfx_start_res r{};
      EXPECT_FALSE(xdr_cbxfx_start_res(&d.x, &r)) << st;
    }
    {
      Decoder d(b);
      cbxfx_lookup_res r{};
      EXPECT_FALSE(xdr_cbxfx_lookup_res(&d.x, &r)) << st;
    }
    {
      Decoder d(b);
      cbxfx_info_res r{};
      EXPECT_FALSE(xdr_cbxfx_info_res(&d.x, &r)) << st;
    }
    {
      Decoder d(b);
      cbxfx_sessions_res r{};
      EXPECT_FALSE(xdr_cbxfx_sessions_res(&d.x, &r)) << st;
    }
  }
  // Status 1 carries the daemon's error record.
  Bytes err = words({1, 0xfffffff3, 4, 0x62757379});
  Decoder d(err);
  cbxfx_start_res r{};
  ASSERT_TRUE(xdr_cbxfx_start_res(&d.x, &r));
  EXPECT_EQ(r.u.err.number, -13);
  EXPECT_STREQ(r.u.err.text, "busy");
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_cbxfx_start_res), reinterpret_cast<char*>(&r));
}

TEST(FileIndexWire, ArgumentsMatchTheGeneratedCodecs) {
  Sample s;
  cbxfx_handle h{6, s.h};

  CBXFX_STORE_args st{h, s.rec, 77};
  Bytes b = enc(xdr_CBXFX_STORE_args, &st);
  same_through_generated(b, xdr_f_store_args, "store");
  {
    // Re-encoding can't show that a value landed in the right field, since two like words in
    // swapped places would still give the same bytes. So the fields are also read by name here.
    Decoder d(b);
    f_store_args g{};
    ASSERT_TRUE(xdr_f_store_args(&d.x, &g));
    EXPECT_EQ(g.handle.f_handle_len, 6u);
    EXPECT_EQ(g.rec.offset, 512u);
    EXPECT_STREQ(g.rec.name, "/home/a.txt");
    ASSERT_NE(g.rec.ar, nullptr);
    EXPECT_STREQ(g.rec.ar->names->name, "pw2");
    EXPECT_STREQ(*g.rec.ar->arg, "-x");
    EXPECT_EQ(g.rec.catype, 0x08061966u);
    EXPECT_EQ(g.word, 77);
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_f_store_args), reinterpret_cast<char*>(&g));
  }

  // Update and delete send a query with both a file id and a time, as the sample's time kind is 7.
  s.q.fid = &s.qfid;
  CBXFX_UPDATE_args up{h, &s.q, s.rec};
  same_through_generated(enc(xdr_CBXFX_UPDATE_args, &up), xdr_f_update_args, "update");
  CBXFX_DELETE_args de{h, &s.q, 4};
  same_through_generated(enc(xdr_CBXFX_DELETE_args, &de), xdr_f_delete_args, "delete");
  // From here the query has neither file id nor time, so the info and lookup arguments cover the
  // short form.
  s.q.fid = nullptr;
  s.q.time = {0, 0};
  CBXFX_INFO_args in{const_cast<char*>("alpha"), 9, &s.q};
  same_through_generated(enc(xdr_CBXFX_INFO_args, &in), xdr_f_info_args, "info");

  uint32_t times[3] = {1700000000, 1700003600, 1700007200};
  CBXFX_DELETE_SS_args ds{h, {3, times}, 0};
  same_through_generated(enc(xdr_CBXFX_DELETE_SS_args, &ds), xdr_f_delete_ss_args, "delete_ss");

  // The first page carries no position, the next ones the 32 bytes handed back.
  CBXFX_LOOKUP_args lk{h, nullptr, &s.q, 100};
  Bytes first = enc(xdr_CBXFX_LOOKUP_args, &lk);
  same_through_generated(first, xdr_f_lookup_args, "lookup first");
  cbxfx_last pos;
  // The bytes run upwards from 0xa0, all different and with the high bit set, so a shifted,
  // reordered or sign-changed copy would show.
  for (int i = 0; i < CBXFX_LAST_SIZE; ++i) pos.bytes[i] = static_cast<char>(0xa0 + i);
  lk.pos = &pos;
  Bytes next = enc(xdr_CBXFX_LOOKUP_args, &lk);
  // Both pages hold the word that says whether a position follows, so they differ only by the
  // position itself. It has a fixed size and travels without a length word.
  EXPECT_EQ(next.size(), first.size() + CBXFX_LAST_SIZE);
  same_through_generated(next, xdr_f_lookup_args, "lookup next");
  {
    Decoder d(next);
    f_lookup_args g{};
    ASSERT_TRUE(xdr_f_lookup_args(&d.x, &g));
    ASSERT_NE(g.pos, nullptr);
    EXPECT_EQ(memcmp(*g.pos, pos.bytes, CBXFX_LAST_SIZE), 0);
    EXPECT_EQ(g.count, 100);
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_f_lookup_args), reinterpret_cast<char*>(&g));
  }

  CBXFX_MANAGE_args ma{const_cast<char*>("alpha"), 1, {2, 3, 4}};
  same_through_generated(enc(xdr_CBXFX_MANAGE_args, &ma), xdr_f_manage_args, "manage");
  CBXFX_START_args sa{const_cast<char*>("alpha"), 5, 1};
  same_through_generated(enc(xdr_CBXFX_START_args, &sa), xdr_f_start_args, "start");
  CBXFX_END_args ea{h, 2};
  same_through_generated(enc(xdr_CBXFX_END_args, &ea), xdr_f_end_args, "end");
}

TEST(FileIndexWire, ResultsFromTheGeneratedCodecsDecode) {
  // A lookup page written by the generated codecs: position, two records
  // (one absent) decode in libcbx and re-encode to the same bytes.
  Sample s;
  f_saverec gr{};
  gr.offset = 512;
  gr.length = 4096;
  gr.savetime = 1700000000;
  gr.appid = 3;
  gr.name = const_cast<char*>("/home/a.txt");
  gr.fid.fid_len = 5;
  gr.fid.fid_val = s.fid;
  gr.catype = 7;
  // The array holds pointers, and a null entry is sent as an absent record that still counts
  // towards the length of 2.
  f_saverecp recs[2] = {&gr, nullptr};
  f_last gpos;
  memset(gpos, 0x5a, sizeof gpos);
  f_lookup_res g{};
  g.status = 0;
  g.f_lookup_res_u.ok.pos = &gpos;
  g.f_lookup_res_u.ok.recs.recs_len = 2;
  g.f_lookup_res_u.ok.recs.recs_val = recs;
  Bytes b = encode([&](XDR* x) { return xdr_f_lookup_res(x, &g); });
  same_through_ours(b, xdr_cbxfx_lookup_res, "lookup page");
  // The helper has already freed its own copy, so the page is decoded once more to look at the
  // fields.
  Decoder d(b);
  cbxfx_lookup_res r{};
  ASSERT_TRUE(xdr_cbxfx_lookup_res(&d.x, &r));
  ASSERT_NE(r.u.ok.pos, nullptr);
  // Index 31 is the last byte of the position, which shows that it arrived in full.
  EXPECT_EQ(static_cast<unsigned char>(r.u.ok.pos->bytes[31]), 0x5a);
  ASSERT_EQ(r.u.ok.recs.sreca_len, 2u);
  ASSERT_NE(r.u.ok.recs.sreca_val[0], nullptr);
  EXPECT_EQ(r.u.ok.recs.sreca_val[0]->sr_length, 4096u);
  EXPECT_EQ(r.u.ok.recs.sreca_val[1], nullptr);
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_cbxfx_lookup_res), reinterpret_cast<char*>(&r));

  // The second entry brings in an empty string, a negative number and a zero.
  f_sinfo si[2] = {{const_cast<char*>("a"), const_cast<char*>("b"), 3, 4, const_cast<char*>("c"),
                    const_cast<char*>("d")},
                   {const_cast<char*>(""), const_cast<char*>("e"), -1, 0, const_cast<char*>("f"),
                    const_cast<char*>("g")}};
  // The zeroed status selects the success branch of the union, so it isn't set here or for the
  // info and start results below. The cbxstat case sets status 1 to reach the error branch.
  f_sessions_res gs{};
  gs.f_sessions_res_u.sessions.sessions_len = 2;
  gs.f_sessions_res_u.sessions.sessions_val = si;
  same_through_ours(encode([&](XDR* x) { return xdr_f_sessions_res(x, &gs); }), xdr_cbxfx_sessions_res, "sessions");

  f_info_res gi{};
  gi.f_info_res_u.stat = {10, 20, 30};
  Bytes ib = encode([&](XDR* x) { return xdr_f_info_res(x, &gi); });
  EXPECT_EQ(ib, words({0, 10, 20, 30}));
  same_through_ours(ib, xdr_cbxfx_info_res, "info");

  char hv[6] = {'h', 'n', 'd', 'l', '0', '1'};
  f_start_res gst{};
  gst.f_start_res_u.handle.f_handle_len = 6;
  gst.f_start_res_u.handle.f_handle_val = hv;
  Bytes sb = encode([&](XDR* x) { return xdr_f_start_res(x, &gst); });
  same_through_ours(sb, xdr_cbxfx_start_res, "start");

  f_cbxstat ge{};
  ge.status = 1;
  ge.f_cbxstat_u.err.number = 2;
  ge.f_cbxstat_u.err.text = const_cast<char*>("no index");
  same_through_ours(encode([&](XDR* x) { return xdr_f_cbxstat(x, &ge); }), xdr_cbxstat, "cbxstat");
}

TEST(FileIndexWire, TruncatedPagesFailAndFree) {
  Sample s;
  saverecp recs[1] = {&s.rec};
  cbxfx_last pos{};
  cbxfx_lookup_res r{};
  r.u.ok.pos = &pos;
  r.u.ok.recs = {1, recs};
  Bytes b = enc(xdr_cbxfx_lookup_res, &r);
  // XDR items are multiples of four bytes, so this cuts the page after each word, from empty input
  // up to one word short of complete.
  for (size_t cut = 0; cut < b.size(); cut += 4) {
    Bytes part(b.begin(), b.begin() + cut);
    Decoder d(part);
    cbxfx_lookup_res g{};
    EXPECT_FALSE(xdr_cbxfx_lookup_res(&d.x, &g)) << cut;
    // A decode that fails midway may already have allocated some parts. Freeing works on the
    // half-filled result because g started zeroed, so pointers not reached are null.
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_cbxfx_lookup_res), reinterpret_cast<char*>(&g));
  }
}
