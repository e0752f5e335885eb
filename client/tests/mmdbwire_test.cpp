// The media-database records of versions 5 and 4 byte for byte: libcbx's
// codecs against a struct encoder written from the row tables and against
// the rpcgen codecs of the stand-in's .x, both ways.
#include <callnet/xdrfr.h>
#include <cbx/mmdbproto.h>

#include "cbx_test_util.h"
#include "cbxmmdbd.h"

using cbxtest::Bytes;
using cbxtest::Decoder;
using cbxtest::encode;

namespace {

// Runs the row-table script for one record name and turns the hex text it prints into bytes. The
// loop stops at the last full pair, so a trailing newline is dropped: "0a1f\n" has 5 characters, i
// takes 0 and 2, and the result is 0x0a, 0x1f. Text that is not hex makes std::stoi throw.
Bytes rows(const std::string& name) {
  std::string cmd = std::string(CBX_PYTHON3) + " " + CBX_MMDBROWS + " " + name;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string hex;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) hex.append(buf, n);
  // pclose waits for the script and gives its exit status. A failure is recorded under the
  // record's name, but the bytes read so far are still decoded and returned.
  EXPECT_EQ(pclose(p), 0) << name;
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Binds a codec and its value into the one-argument callable that encode() runs on its stream. The
// value is a non-const pointer because an XDR codec has one signature for encoding, decoding and
// freeing.
template <typename T>
Bytes enc(bool_t (*codec)(XDR*, T*), T* v) {
  return encode([&](XDR* x) { return codec(x, v); });
}

voldb_t sample_voldb() {
  voldb_t v{};
  v.volid = 501;
  strcpy(v.name, "VOL501");
  strcpy(v.family, "tape");
  strcpy(v.type, "LTO");
  // One memcpy fills 14 consecutive 32-bit fields starting at w196, so they must stay adjacent and
  // in this order in voldb_t. The last value, 511, is the one read back below as words[13].
  int32_t words[14] = {0x8000, 3, 4000501, 1501, 7, 3, 0, 0, 1900000000, 1600000501, 0xE, 5, 5, 511};
  memcpy(&v.w196, words, sizeof words);
  // Twelve different values, 1 to 12, so a shifted or reordered trailer changes the bytes.
  for (int i = 0; i < 12; ++i) v.trailer[i] = static_cast<char>(i + 1);
  return v;
}

ssidb_t sample_ssidb() {
  ssidb_t r{};
  strcpy(r.client, "alpha");
  strcpy(r.name, "/home");
  r.savetime = 1700000000;
  r.expiration = 1702592000;
  r.size = 6000;
  r.nfiles = 12;
  r.ssid = 1001;
  r.flags = 0x10000304;
  const unsigned char t[12] = {0x65, 0x53, 0xf1, 0x00, 0, 2, 0, 0, 0, 0, 0, 0};
  memcpy(r.trailer, t, 12);
  return r;
}

TEST(MediaDbRows, VersionFourRowsMatchTheTables) {
  voldb_t v = sample_voldb();
  Bytes b = enc(xdr_voldb_t, &v);
  // The literal size is checked apart from the script's output, so a wrong record length shows up
  // on its own.
  EXPECT_EQ(b.size(), 264u);
  EXPECT_EQ(b, rows("voldb"));
  // The initializers go by position: reordering the struct's fields would move these values
  // without a compile error.
  ssvdb_t sv{1001, 0, 3999, 501, 1, 0, {}};
  EXPECT_EQ(enc(xdr_ssvdb_t, &sv), rows("ssvdb"));
  ssidb_t si = sample_ssidb();
  EXPECT_EQ(enc(xdr_ssidb_t, &si), rows("ssidb"));
  vollocdb_t loc{0, 501, {}};
  strcpy(loc.location, "rack 1");
  Bytes lb = enc(xdr_vollocdb_t, &loc);
  EXPECT_EQ(lb.size(), 264u);
  EXPECT_EQ(lb, rows("vollocdb"));

  // The generated codecs read the same rows back.
  Decoder d(b);
  d_voldb gv{};
  ASSERT_TRUE(xdr_d_voldb(&d.x, &gv));
  EXPECT_STREQ(gv.family, "tape");
  EXPECT_EQ(gv.words[13], 511);
  Decoder dl(lb);
  d_vollocdb gl{};
  ASSERT_TRUE(xdr_d_vollocdb(&dl.x, &gl));
  // "rack 1" has six characters, so index 5 holds the '1' and index 6 must already be zero.
  EXPECT_EQ(gl.location[5], '1');
  EXPECT_EQ(gl.location[6], 0);
}

TEST(MediaDbRows, VersionFourResultsAndArguments) {
  // The tail is built first because the head points at it. Both nodes live on the stack, so this
  // chain must not go through the free stream.
  ssidb_list second{nullptr, sample_ssidb()};
  ssidb_list first{&second, sample_ssidb()};
  ssi_result r{2, &first};
  EXPECT_EQ(enc(xdr_ssi_result, &r), rows("ssi_result"));
  // This result and the ssv_result below both carry a null list and differ in status, 0 against 2,
  // so a result without rows is covered under both values.
  vol_result v0{0, nullptr};
  EXPECT_EQ(enc(xdr_vol_result, &v0), rows("vol_result0"));
  ssv_result se{2, nullptr};
  EXPECT_EQ(enc(xdr_ssv_result, &se), rows("ssv_result_empty"));
  // The casts from literals hold because encoding just reads the strings.
  MMDB_FETCH_SSI_args a{const_cast<char*>("alpha"), nullptr, 0, -1};
  EXPECT_EQ(enc(xdr_MMDB_FETCH_SSI_args, &a), rows("fetch_ssi_args"));
  MMDB_FETCH_VOL_args fv{-1, const_cast<char*>("tape"), nullptr, const_cast<char*>("VOL501")};
  EXPECT_EQ(enc(xdr_MMDB_FETCH_VOL_args, &fv), rows("fetch_vol_args"));

  // Decoding a two-row result, then the free stream releases the nodes.
  Bytes b = rows("ssi_result");
  Decoder d(b);
  ssi_result back{};
  ASSERT_TRUE(xdr_ssi_result(&d.x, &back));
  ASSERT_NE(back.list, nullptr);
  ASSERT_NE(back.list->next, nullptr);
  EXPECT_EQ(back.list->next->rec.ssid, 1001);
  EXPECT_EQ(back.list->next->next, nullptr);
  // The codec pass has to come before free(), since it reaches the rest of the chain through the
  // head node.
  xdr_ssi_result(&__xdr, &back);
  free(back.list);

  // The generated decoder agrees.
  Decoder g(b);
  d_ssi_result gr{};
  ASSERT_TRUE(xdr_d_ssi_result(&g.x, &gr));
  EXPECT_EQ(gr.d_ssi_result_u.list->next->rec.flags, 0x10000304);
  // xdr_free releases what the decoder allocated inside gr, not gr itself, which is on the stack.
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_d_ssi_result), reinterpret_cast<char*>(&gr));

  // A truncated chain keeps what was decoded; free releases it.
  Bytes cut(b.begin(), b.begin() + 4 + 4 + 168 + 4 + 100);
  // The cut falls inside the second row: 4 bytes of status, 4 of more-flag, 168 for the first row,
  // 4 for the next more-flag, then 100 of the second row's 168, 280 in all.
  Decoder dc(cut);
  ssi_result part{};
  EXPECT_FALSE(xdr_ssi_result(&dc.x, &part));
  ASSERT_NE(part.list, nullptr);
  EXPECT_EQ(part.list->rec.ssid, 1001);
  xdr_ssi_result(&__xdr, &part);
  free(part.list);
}

TEST(MediaDbRecords, VersionFiveResultsAndArguments) {
  ssr_rslt e{};
  e.status = 2;
  e.u.ok.cont = 9;
  EXPECT_EQ(enc(xdr_ssr_rslt, &e), rows("ssr_empty"));
  ss_rslt er{};
  // The status has to agree with the union member filled in: 2 goes with u.ok above, 0 with u.err
  // here.
  er.status = 0;
  er.u.err.number = 5;
  er.u.err.text = const_cast<char*>("bad");
  Bytes eb = enc(xdr_ss_rslt, &er);
  EXPECT_EQ(eb, rows("ss_rslt_err"));
  Decoder d(eb);
  d_ss_rslt g{};
  ASSERT_TRUE(xdr_d_ss_rslt(&d.x, &g));
  EXPECT_EQ(g.status, 0);
  EXPECT_STREQ(g.d_ss_rslt_u.err.text, "bad");
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_d_ss_rslt), reinterpret_cast<char*>(&g));

  mmdb_range rg{1, 2, 1};
  MMDB_FETCHSS_RANGE_args ra{const_cast<char*>("alpha"), nullptr, nullptr, &rg, 0, nullptr, 0, 0};
  EXPECT_EQ(enc(xdr_MMDB_FETCHSS_RANGE_args, &ra), rows("fetchss_range_args"));
  mmdb_range zero{};
  MMDB_FETCHVOL_LOCATION_args la{const_cast<char*>("shelf"), &zero, 1};
  EXPECT_EQ(enc(xdr_MMDB_FETCHVOL_LOCATION_args, &la), rows("fetchvol_location_args"));
  select_vol_info si{const_cast<char*>("a"), const_cast<char*>("b"), 3, 4, const_cast<char*>("Default"), 6,
                     {7, 8, 9}, nullptr, 10, 11};
  MMDB_SELECT_VOL_args sa{&si, 1};
  EXPECT_EQ(enc(xdr_MMDB_SELECT_VOL_args, &sa), rows("select_vol_args"));
  // A counted array: the 2 in the initializer below must match the number of elements here, as the
  // encoder cannot check it against the pointer.
  uint32_t times[2] = {1700000000, 1700003600};
  MMDB_FETCHSS_TIME_args ta{const_cast<char*>("alpha"), {2, times}, 1};
  EXPECT_EQ(enc(xdr_MMDB_FETCHSS_TIME_args, &ta), rows("fetchss_time_args"));
  MMDB_FETCHSS_NAME_args na{1, const_cast<char*>("alpha"), const_cast<char*>("/home"), nullptr, 1700000000, 5, 1};
  EXPECT_EQ(enc(xdr_MMDB_FETCHSS_NAME_args, &na), rows("fetchss_name_args"));
  std::string text(70, 'x');
  MMDB_ASM_DATA_args aa{3, text.data()};
  EXPECT_EQ(enc(xdr_MMDB_ASM_DATA_args, &aa), rows("asm_data_args"));
  MMDB_DELETE_SS_args da{1001, 0x7000 + 1001};
  EXPECT_EQ(enc(xdr_MMDB_DELETE_SS_args, &da), rows("delete_ss_args"));
  MMDB_FETCHVOL_POOL_args pa{const_cast<char*>("Default"), 1, 2, 0};
  EXPECT_EQ(enc(xdr_MMDB_FETCHVOL_POOL_args, &pa), rows("fetchvol_pool_args"));
}

TEST(MediaDbRecords, VolumeListsMatchTheGeneratedCodecs) {
  ssid_t ids[2] = {1001, 1003};
  vol_t v1{};
  v1.volid = 501;
  v1.name = const_cast<char*>("VOL501");
  v1.pool = const_cast<char*>("Default");
  v1.metric = 3;
  v1.ssids = {2, ids};
  // Apart from its id this volume stays zeroed, with null strings and no save sets, to cover the
  // empty forms.
  vol_t v2{};
  v2.volid = 502;
  vol_lst n2{nullptr, &v2};
  vol_lst n1{&n2, &v1};
  volr_rslt r{};
  r.status = 2;
  r.u.ok.vl = &n1;
  r.u.ok.word = 5;
  Bytes ours = enc(xdr_volr_rslt, &r);

  u_int gids[2] = {1001, 1003};
  d_vol g1{};
  g1.volid = 501;
  g1.name = const_cast<char*>("VOL501");
  // Generated string codecs need a real pointer, so the fields left null in v1 are spelled ""
  // here. The comparison below therefore also shows that libcbx encodes a null string as an empty
  // one.
  g1.family = g1.type = g1.location = g1.barcode = const_cast<char*>("");
  g1.pool = const_cast<char*>("Default");
  g1.metric = 3;
  g1.ssids = {2, gids};
  d_vol g2{};
  g2.volid = 502;
  g2.name = g2.family = g2.type = g2.location = g2.pool = g2.barcode = const_cast<char*>("");
  // The generated node has the volume before the link, libcbx's has the link first. The bytes must
  // match all the same, so memory order does not decide wire order.
  d_vol_lst m2{&g2, nullptr};
  d_vol_lst m1{&g1, &m2};
  d_volr_rslt gr{};
  gr.status = 2;
  gr.d_volr_rslt_u.ok.vl = &m1;
  gr.d_volr_rslt_u.ok.word = 5;
  EXPECT_EQ(ours, enc(xdr_d_volr_rslt, &gr));
  // The volume without save sets ends with a count of 0, then the more-flag.
  EXPECT_EQ(std::vector<uint8_t>(ours.end() - 12, ours.end()), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}));

  Decoder d(ours);
  volr_rslt back{};
  ASSERT_TRUE(xdr_volr_rslt(&d.x, &back));
  ASSERT_NE(back.u.ok.vl, nullptr);
  EXPECT_EQ(back.u.ok.vl->vol->ssids.ssids_t_val[1], 1003u);
  EXPECT_EQ(back.u.ok.vl->next->vol->volid, 502u);
  EXPECT_EQ(back.u.ok.word, 5);
  xdr_volr_rslt(&__xdr, &back);
  free(back.u.ok.vl);

  // A bad more-flag or an unknown row kind fails.
  Bytes bad = ours;
  // The stream ends with the more-flag and the word 5, 4 bytes each, so size - 8 is the flag's
  // first byte. Setting it to 7 gives 0x07000000, which is neither 0 nor 1.
  bad[bad.size() - 8] = 7;
  Decoder db(bad);
  volr_rslt b2{};
  EXPECT_FALSE(xdr_volr_rslt(&db.x, &b2));
  // The flag comes after both volumes, so the failed decode can leave nodes behind that still have
  // to be released.
  xdr_volr_rslt(&__xdr, &b2);
  free(b2.u.ok.vl);
  Bytes kind = {0, 0, 0, 9};
  Decoder dk(kind);
  mmdb_rec rec{};
  EXPECT_FALSE(xdr_mmdb_rec(&dk.x, &rec));
}

}  // namespace
