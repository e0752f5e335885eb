// Save-file headers, save records and their codecs, byte for byte against
// the Python encoder of the field tables.
#include <callnet/xdrfr.h>
#include <cbx/cbxstate.h>
#include <cbx/savefile.h>
#include <cbx/xdrutil.h>
#include <hostbase/output.h>

#include "cbx_test_util.h"

using cbxtest::Bytes;
using cbxtest::Decoder;
using cbxtest::encode;
using cbxtest::oracle;

namespace {

// Builds the values of the oracle's NAME/FID/AR/CATTR record.
struct Record {
  // The record points into this object's own members (sr_ar to ar1, ar1 to n_asm, sr_cattr to
  // cattr), so a copied Record would still refer to the original. Use it in place and keep it
  // alive as long as rec is in use.
  Record() {
    dosattr da{};
    da.fattr = {0x21, 5, 9};
    dosdirentry b{const_cast<char*>("b"), nullptr};
    dosdirentry a{const_cast<char*>("a"), &b};
    da.entries = &a;
    // The attributes travel inside the record as already encoded bytes. The directory entries
    // above are locals, which is enough because nothing refers to them after this call.
    cattr = encode([&](XDR* x) { return xdr_dosattr(x, &da); });
    n_asm = {const_cast<char*>("asm"), &n_gz};
    n_gz = {const_cast<char*>("gz"), nullptr};
    n_b = {const_cast<char*>("b"), nullptr};
    arg = const_cast<char*>("-x");
    ar2 = {&n_b, nullptr, nullptr};
    // The chain is ar1 with the names asm and gz and the argument -x, then ar2 with the name b and
    // no argument. This covers both the present and the null form of arg.
    ar1 = {&n_asm, &arg, &ar2};
    memset(&rec, 0, sizeof rec);
    rec.sr_offset = 100;
    rec.sr_length = 200;
    rec.sr_savetime = 0x5F000000;
    rec.sr_appid = 3;
    rec.sr_name = const_cast<char*>("C:\\dir\\file.txt");
    rec.sr_fid = {3, const_cast<char*>("\x01\x02\x03")};
    rec.sr_ar = &ar1;
    rec.sr_catype = CATYPE_DOS;
    // Borrows the storage of cattr, so cattr must not be resized afterwards.
    rec.sr_cattr = {static_cast<uint32_t>(cattr.size()), reinterpret_cast<char*>(cattr.data())};
  }
  Bytes cattr;
  id n_asm{}, n_gz{}, n_b{};
  // The module record takes a pointer to a string pointer, so the string needs a variable whose
  // address can be stored.
  char* arg;
  asmrec ar1{}, ar2{};
  saverec rec;
};

// Compares a decoded record with the values set by Record. The application id is a parameter
// because it depends on the form: the clear form brings back 3, the opaque one 1. Nothing is freed
// here; that is left to the caller.
void expect_record(const saverec& r, int32_t appid) {
  EXPECT_EQ(r.sr_offset, 100u);
  EXPECT_EQ(r.sr_length, 200u);
  EXPECT_EQ(r.sr_savetime, 0x5F000000);
  EXPECT_EQ(r.sr_appid, appid);
  EXPECT_STREQ(r.sr_name, "C:\\dir\\file.txt");
  ASSERT_EQ(r.sr_fid.fileid_len, 3u);
  EXPECT_EQ(memcmp(r.sr_fid.fileid_val, "\x01\x02\x03", 3), 0);
  ASSERT_NE(r.sr_ar, nullptr);
  ASSERT_NE(r.sr_ar->names, nullptr);
  EXPECT_STREQ(r.sr_ar->names->name, "asm");
  ASSERT_NE(r.sr_ar->names->next, nullptr);
  EXPECT_STREQ(r.sr_ar->names->next->name, "gz");
  ASSERT_NE(r.sr_ar->arg, nullptr);
  EXPECT_STREQ(*r.sr_ar->arg, "-x");
  ASSERT_NE(r.sr_ar->next, nullptr);
  EXPECT_EQ(r.sr_ar->next->arg, nullptr);
  EXPECT_EQ(r.sr_ar->next->next, nullptr);
  EXPECT_EQ(r.sr_catype, CATYPE_DOS);
}

class SaveFile : public ::testing::Test {
 protected:
  // The state behind cbx_getsc is shared between tests. Resetting it before and after each one
  // keeps session numbers and the header hook of one test out of the headers another test encodes.
  void SetUp() override { cbx_sc_init(cbx_getsc()); }
  void TearDown() override { cbx_sc_init(cbx_getsc()); }
};

TEST_F(SaveFile, HeadersMatchTheFieldTablesInBothFormsAndDecodeBack) {
  struct Case {
    const char* oracle;
    uint32_t magic;
    int32_t decoded_appid;
  } cases[] = {{"sfhead_clear", SF_MAGIC_CLEAR, 3}, {"sfhead_wrapped", SF_MAGIC_WRAPPED, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.oracle);
    Record r;
    sfhead h{};
    h.sf_magic = c.magic;
    h.sf_word3 = 7;
    h.sf_rec = r.rec;
    Bytes got = encode([&](XDR* x) { return xdr_sfhead(x, &h); });
    EXPECT_EQ(got, oracle(c.oracle));
    // h started with sf_more at 0, so the 1 found here was set by the encoder itself; callers need
    // not fill it in.
    EXPECT_EQ(h.sf_more, 1u);

    Decoder d(got);
    sfhead back{};
    ASSERT_TRUE(xdr_sfhead(&d.x, &back));
    EXPECT_EQ(d.pos(), got.size());
    EXPECT_EQ(back.sf_more, 1u);
    EXPECT_EQ(back.sf_magic, c.magic);
    EXPECT_EQ(back.sf_word3, 7u);
    expect_record(back.sf_rec, c.decoded_appid);
    dosattr da{};
    // getua decodes the attribute bytes inside the record into da, which then needs a free pass of
    // its own besides the one for the header.
    ASSERT_EQ(getua(&back.sf_rec, &da), 1);
    EXPECT_EQ(da.fattr.attrs, 0x21u);
    ASSERT_NE(da.entries, nullptr);
    EXPECT_STREQ(da.entries->name, "a");
    xdr_dosattr(&__xdr, &da);
    xdr_sfhead(&__xdr, &back);
  }
}

TEST_F(SaveFile, AnActiveSessionFillsTheNumbersAndItsHookSeesTheHeader) {
  cbx_sc* sc = cbx_getsc();
  sc->save_time = 0x60000000;
  sc->nbytes = 4096;
  sc->appid = 13;
  // The hook is a plain function pointer, so the lambda cannot capture anything and reports
  // through statics. They are reset before use because they would keep their values if the test
  // ran again in the same process.
  static int calls;
  static uint32_t seen_offset;
  calls = 0;
  sc->sf_start_fn = [](sfhead* h) -> int32_t {
    ++calls;
    seen_offset = h->sf_rec.sr_offset;
    return 1;
  };
  // The oracle's descriptor as the attributes of a backup-API object.
  cbbsa_objectdescriptor_t od{};
  od.version = 2;
  od.bsaObjectOwner = const_cast<char*>("bsaowner");
  od.appObjectOwner = const_cast<char*>("appowner");
  od.objectSpaceName = const_cast<char*>("/space");
  od.pathName = const_cast<char*>("/path/obj");
  od.createTime = 1700000000;
  od.copyType = 1;
  od.copyId = {0x1234, 0x5678};
  od.lGName = const_cast<char*>("lg");
  od.copyGpName = const_cast<char*>("cg");
  od.objectSize = {0, 20000};
  od.resourceType = const_cast<char*>("rt");
  od.objectType = 3;
  od.objectStatus = 4;
  od.description = const_cast<char*>("desc");
  od.objectInfo = const_cast<char*>("info");
  od.data = {5, const_cast<char*>("DATA!")};
  Bytes attrs = encode([&](XDR* x) { return xdr_cbbsa_objectdescriptor_t(x, &od); });
  EXPECT_EQ(attrs, oracle("bsa_descriptor"));

  sfhead h{};
  h.sf_magic = SF_MAGIC_CLEAR;
  // A stand-by value that must not reach the wire: with a session active the hook sees 4096, the
  // session's nbytes, in place of this 1. This also shows that the numbers are filled in before
  // the hook is called.
  h.sf_rec.sr_offset = 1;
  h.sf_rec.sr_length = 2;
  h.sf_rec.sr_name = const_cast<char*>("f");
  h.sf_rec.sr_ar = &Default_ar;
  h.sf_rec.sr_catype = CATYPE_BSA;
  h.sf_rec.sr_cattr = {static_cast<uint32_t>(attrs.size()), reinterpret_cast<char*>(attrs.data())};
  EXPECT_EQ(encode([&](XDR* x) { return xdr_sfhead(x, &h); }), oracle("sfhead_session"));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen_offset, 4096u);

  // A hook that fails makes the header fail, though it is still written.
  sc->sf_start_fn = [](sfhead*) -> int32_t { return 0; };
  std::vector<char> buf(4096);
  XDR x;
  // A stream made by hand lets the test look at both the failed result and the position. The
  // position equals the whole header's size, so the failure comes from the hook and not from a
  // lack of room.
  xdrmem_create(&x, buf.data(), 4096, XDR_ENCODE);
  EXPECT_FALSE(xdr_sfhead(&x, &h));
  EXPECT_EQ(xdr_getpos(&x), oracle("sfhead_session").size());
  xdr_destroy(&x);

  cbbsa_objectdescriptor_t back{};
  // The header still refers to the encoded descriptor in attrs, so this decodes it back. The
  // second member of the two-part numbers is right, hence 0x5678 for copyId.
  ASSERT_EQ(get_bsaattr(&h.sf_rec, &back), 1);
  EXPECT_STREQ(back.pathName, "/path/obj");
  EXPECT_EQ(back.copyId.right, 0x5678u);
  EXPECT_EQ(back.objectSize.right, 20000u);
  ASSERT_EQ(back.data.data_len, 5u);
  EXPECT_EQ(memcmp(back.data.data_val, "DATA!", 5), 0);
  xdr_cbbsa_objectdescriptor_t(&__xdr, &back);
}

TEST_F(SaveFile, EndOfStreamAndBadMagic) {
  // more = 0 ends the stream, consumes only its word and leaves the record zeroed.
  Bytes end = {0, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD};
  Decoder d(end);
  sfhead h;
  // Filled with a nonzero pattern so that the null name and zero offset below prove that the
  // decoder cleared the record, rather than that it was clear before.
  memset(&h, 0x5A, sizeof h);
  ASSERT_TRUE(xdr_sfhead(&d.x, &h));
  EXPECT_EQ(h.sf_more, 0u);
  EXPECT_EQ(h.sf_rec.sr_name, nullptr);
  EXPECT_EQ(h.sf_rec.sr_offset, 0u);
  EXPECT_EQ(d.pos(), 4u);

  // Encoding with another magic fails and writes nothing.
  sfhead bad{};
  bad.sf_magic = 0x12345678;
  std::vector<char> buf(256);
  XDR x;
  xdrmem_create(&x, buf.data(), 256, XDR_ENCODE);
  EXPECT_FALSE(xdr_sfhead(&x, &bad));
  // Position 0 means that the magic is checked before even the leading more word is written.
  EXPECT_EQ(xdr_getpos(&x), 0u);
  xdr_destroy(&x);

  // Decoding one fails.
  Bytes other = oracle("sfhead_clear");
  // Byte 4 is the first byte of the second word, the magic, which follows the more word. The rest
  // of the header stays valid.
  other[4] = 0x44;
  Decoder d2(other);
  sfhead h2{};
  EXPECT_FALSE(xdr_sfhead(&d2.x, &h2));
  xdr_sfhead(&__xdr, &h2);
}

TEST_F(SaveFile, DecodedLengthsAreBounded) {
  Bytes clear = oracle("sfhead_clear");
  // The offsets follow the clear header. Seven words put the name's length at 28. The name has 15
  // characters, padded to 16, so the file id's length is at 28 + 4 + 16 = 48. The id takes 8 bytes
  // with its length and padding, and two more words precede the first module name, whose length is
  // at 64.
  struct Case {
    const char* what;
    size_t at;       // offset of a length word
    uint32_t value;  // the length written there
  } cases[] = {
      {"name beyond 1024", 28, 1025},
      {"name of 4 GiB", 28, 0xFFFFFFF0u},
      {"file id beyond 1024", 28 + 4 + 16, 1025},
      {"module name beyond 1024", 28 + 4 + 16 + 8 + 4 + 4, 1025},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = clear;
    // XDR words are big-endian, so the high byte goes first: 1025 is written as 0, 0, 4, 1.
    b[c.at] = static_cast<uint8_t>(c.value >> 24);
    b[c.at + 1] = static_cast<uint8_t>(c.value >> 16);
    b[c.at + 2] = static_cast<uint8_t>(c.value >> 8);
    b[c.at + 3] = static_cast<uint8_t>(c.value);
    Decoder d(b);
    sfhead h{};
    EXPECT_FALSE(xdr_sfhead(&d.x, &h));
    xdr_sfhead(&__xdr, &h);
  }
  // A truncated header fails at every cut, and the free pass releases it.
  for (size_t cut = 1; cut < clear.size(); cut += 3) {
    Bytes b(clear.begin(), clear.begin() + static_cast<long>(cut));
    Decoder d(b);
    sfhead h{};
    EXPECT_FALSE(xdr_sfhead(&d.x, &h)) << cut;
    xdr_sfhead(&__xdr, &h);
  }
}

TEST(SaveRecords, OpaqueFormRoundTripsWithAppidOne) {
  Record r;
  ssaverec opq{};
  ASSERT_EQ(sr_clr_to_opq(&r.rec, &opq), 1);
  EXPECT_EQ(opq.sr_offset, 100u);
  Bytes tail(opq.sr_wrap.wrapclntrec_val, opq.sr_wrap.wrapclntrec_val + opq.sr_wrap.wrapclntrec_len);
  Bytes wrapped = oracle("sfhead_wrapped");
  // The wrapped bytes are what follows the first 28 bytes of the wrapped header, so the conversion
  // and the header codec must produce the same encoding.
  EXPECT_EQ(tail, Bytes(wrapped.begin() + 28, wrapped.end()));
  saverec back;
  ASSERT_EQ(sr_opq_to_clr(&opq, &back), 1);
  // The source record had application id 3, but the opaque form gives back 1.
  expect_record(back, 1);
  xdr_saverec(&__xdr, &back);
  // The wrapped buffer belongs to the caller and is released with free, not by a free pass. It
  // must stay until sr_opq_to_clr has read it.
  free(opq.sr_wrap.wrapclntrec_val);
}

TEST(SaveRecords, GetuaByAttributeKind) {
  dosattr src{};
  src.fattr = {0x0000C0C1, 0, 0};
  Bytes attrs = encode([&](XDR* x) { return xdr_dosattr(x, &src); });
  struct Case {
    uint32_t kind;
    int32_t result;
    uint32_t attrs;
  } cases[] = {
      {CATYPE_DOS_OLD1, 1, 0xF0000001u}, {CATYPE_DOS_OLD0, 1, 0xF0000001u}, {CATYPE_DOS_OLD2, 1, 0xF0000001u},
      {CATYPE_DOS, 1, 0x0000C0C1u},      {CATYPE_DOS2, 1, 0x0000C0C1u},     {CATYPE_DOS_WITHDRAWN, 0, 0},
      {0x11168807u, 0, 0},               {CATYPE_UNIX1, 0, 0},              {0x92051877u, 0, 0},
      {CATYPE_DEC, 0, 0},                {CATYPE_NETWARE1, 0, 0},           {CATYPE_CONTINUATION, 0, 0},
      {CATYPE_BSA, 0, 0},                {0x42u, 0, 0},
  };
  // The same attribute bytes are offered under every kind, so only the kind decides the result.
  // For 0xC0C1 the three old DOS kinds give 0xF0000001, CATYPE_DOS and CATYPE_DOS2 return the
  // value unchanged, and the others give 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    saverec sr{};
    sr.sr_name = const_cast<char*>("file %s %n");  // a name is an argument, never a format
    sr.sr_catype = c.kind;
    sr.sr_cattr = {static_cast<uint32_t>(attrs.size()), reinterpret_cast<char*>(attrs.data())};
    dosattr out{};
    EXPECT_EQ(getua(&sr, &out), c.result);
    if (c.result) {
      EXPECT_EQ(out.fattr.attrs, c.attrs);
    }
    xdr_dosattr(&__xdr, &out);
  }
  // Broken DOS attributes give 0.
  saverec sr{};
  sr.sr_name = const_cast<char*>("x");
  sr.sr_catype = CATYPE_DOS;
  // Three bytes are less than one XDR word, so not even the first field can be decoded.
  sr.sr_cattr = {3, const_cast<char*>("abc")};
  dosattr out{};
  EXPECT_EQ(getua(&sr, &out), 0);
  cbbsa_objectdescriptor_t od{};
  EXPECT_EQ(get_bsaattr(&sr, &od), 0);
}

TEST(SaveRecords, DosAttributeAndNetWareForms) {
  dosattr empty{};
  empty.fattr = {0x10, 1, 2};
  EXPECT_EQ(encode([&](XDR* x) { return xdr_dosattr(x, &empty); }), oracle("dosattr_empty"));
  dosdirentry b{const_cast<char*>("b"), nullptr}, a{const_cast<char*>("a"), &b};
  dosattr two = empty;
  two.entries = &a;
  Bytes ab = encode([&](XDR* x) { return xdr_dosattr(x, &two); });
  EXPECT_EQ(ab, oracle("dosattr_ab"));
  Decoder d(ab);
  dosattr back{};
  ASSERT_TRUE(xdr_dosattr(&d.x, &back));
  ASSERT_NE(back.entries, nullptr);
  ASSERT_NE(back.entries->next, nullptr);
  EXPECT_STREQ(back.entries->next->name, "b");
  xdr_dosattr(&__xdr, &back);

  cbattr k0{};
  // A zeroed cbattr encodes to eight XDR words.
  EXPECT_EQ(encode([&](XDR* x) { return xdr_cbattr(x, &k0); }).size(), 32u);
  // The name of 257 characters has to be refused for its length: the 4096-byte buffer below has
  // ample room for it.
  std::string longname(257, 'n');
  dosdirentry big{longname.data(), nullptr};
  dosattr toolong = empty;
  toolong.entries = &big;
  std::vector<char> buf(4096);
  XDR x;
  xdrmem_create(&x, buf.data(), 4096, XDR_ENCODE);
  EXPECT_FALSE(xdr_dosattr(&x, &toolong));
  // Uses the stream of the refused record again; what is left of the buffer is still plenty, so it
  // is the unknown kind that fails.
  cbattr k9{};
  k9.kind = 9;
  EXPECT_FALSE(xdr_cbattr(&x, &k9));
  xdr_destroy(&x);
}

TEST(SaveRecords, UnixAttributeKinds) {
  unixattr_acl acl2{const_cast<char*>("g"), {5, 6, 7, 8}, nullptr};
  unixattr_acl acl1{const_cast<char*>("u"), {1, 2, 3, 4}, &acl2};
  long_long ll = 0x0000000200000001LL;
  // Each kind selects what the union carries, and the matching pointer is set below; kind 0 sets
  // none. The sources are locals, so only the decoded copy gets a free pass.
  for (int32_t kind : {0, 1, 2, 4, 5}) {
    SCOPED_TRACE(kind);
    unixattr u{};
    for (int i = 0; i < 13; ++i) u.words[i] = i;
    u.kind = kind;
    unixattr_xattr xa{const_cast<char*>("x"), 9, nullptr};
    if (kind == 1) u.u.acl = &acl1;
    if (kind == 2) u.u.text = const_cast<char*>("text");
    if (kind == 4) u.u.xattr = &xa;
    if (kind == 5) u.u.ll = &ll;
    Bytes b = encode([&](XDR* x) { return xdr_unixattr(x, &u); });
    Decoder d(b);
    unixattr back{};
    ASSERT_TRUE(xdr_unixattr(&d.x, &back));
    EXPECT_EQ(back.words[12], 12);
    if (kind == 1) {
      ASSERT_NE(back.u.acl, nullptr);
      ASSERT_NE(back.u.acl->next, nullptr);
      EXPECT_EQ(back.u.acl->next->w[3], 8);
    }
    // Thirteen words and the kind take 56 bytes, and one more word stands before the value. The
    // low word 1 thus ends at byte 63 and the high word 2 at byte 67, the reverse of the usual XDR
    // order for 64-bit numbers.
    if (kind == 5) {
      // Memory order: the low word first.
      EXPECT_EQ(b[14 * 4 + 7], 1);
      EXPECT_EQ(b[14 * 4 + 11], 2);
      ASSERT_NE(back.u.ll, nullptr);
      EXPECT_EQ(*back.u.ll, ll);
    }
    xdr_unixattr(&__xdr, &back);
  }
  Bytes bad(14 * 4, 0);
  // Sets the last byte of the fourteenth word, so the kind reads as 6, which the decoder must
  // refuse.
  bad[13 * 4 + 3] = 6;
  Decoder d(bad);
  unixattr back{};
  EXPECT_FALSE(xdr_unixattr(&d.x, &back));
}

TEST(SaveRecords, ModuleRecordCopiesAndTheDefault) {
  EXPECT_STREQ(Asmname, "asm");
  ASSERT_NE(Default_ar.names, nullptr);
  EXPECT_STREQ(Default_ar.names->name, "asm");
  EXPECT_EQ(Default_ar.arg, nullptr);
  ar_free(&Default_ar);  // frees nothing
  EXPECT_STREQ(Default_ar.names->name, "asm");

  Record r;
  asmrec* copy = ar_dup(r.rec.sr_ar);
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(ideq(copy->names, r.rec.sr_ar->names));
  EXPECT_STREQ(*copy->arg, "-x");
  // The text is equal but the pointer differs: ar_dup copies the argument, so freeing the copy
  // leaves the original intact.
  EXPECT_NE(*copy->arg, *r.rec.sr_ar->arg);
  // A chain that ends in the default record keeps it.
  copy->next->next = &Default_ar;
  // Must free the two copied records and stop at Default_ar, which is shared and not on the heap.
  // The link was null before, so attaching the default loses nothing.
  ar_free(copy);
  EXPECT_STREQ(Default_ar.names->name, "asm");
}

TEST(SaveRecords, NameLists) {
  id* a = idalloc("One");
  a->next = idalloc("two");
  id* b = iddup(a);
  // The copied name is replaced by one that differs only in case, which shows that ideq ignores
  // case. Old and new name both live on the heap, so idlistfree can release the list later.
  free(b->name);
  b->name = strdup("ONE");
  EXPECT_TRUE(ideq(a, b));
  // Lists of different length are unequal even if their common part matches. The tail is freed
  // before the link is cleared, since afterwards nothing would point to it.
  idlistfree(b->next);
  b->next = nullptr;
  EXPECT_FALSE(ideq(a, b));
  EXPECT_TRUE(ideq(nullptr, nullptr));
  idlistfree(a);
  idlistfree(b);
}

// After the leading byte come counted names, closed by a zero: 1 C, 3 dir, 4 file gives
// C:dir/file. That is 10 characters, so 11 bytes of room succeed and 10 fail with an empty string.
// A lone zero gives ./, which needs 3 bytes, so 2 are too few.
TEST(SaveRecords, DosCountedNames) {
  struct Case {
    std::vector<uint8_t> src;
    size_t room;
    int32_t result;
    const char* path;
  } cases[] = {
      {{3, 1, 'C', 3, 'd', 'i', 'r', 4, 'f', 'i', 'l', 'e', 0}, 64, 1, "C:dir/file"},
      {{2, 1, 'C', 0}, 64, 1, "C:"},
      {{0}, 64, 1, "./"},
      {{3, 1, 'C', 3, 'd', 'i', 'r', 0}, 64, 1, "C:dir/"},
      {{3, 1, 'C', 3, 'd', 'i', 'r', 4, 'f', 'i', 'l', 'e', 0}, 10, 0, ""},
      {{3, 1, 'C', 3, 'd', 'i', 'r', 4, 'f', 'i', 'l', 'e', 0}, 11, 1, "C:dir/file"},
      {{0}, 2, 0, ""},
  };
  for (const auto& c : cases) {
    // Filled with a letter so that the comparison succeeds only if the decoder writes the
    // terminating null itself, also when it fails.
    std::vector<char> dst(c.room, 'z');
    EXPECT_EQ(dosdcl_decode(dst.data(), reinterpret_cast<const char*>(c.src.data()), c.room), c.result);
    EXPECT_STREQ(dst.data(), c.path);
    // In place.
    if (c.result && c.src.size() >= strlen(c.path) + 1) {
      std::vector<char> buf(c.src.begin(), c.src.end());
      buf.resize(std::max(buf.size(), c.room));
      EXPECT_EQ(dosdcl_decode(buf.data(), buf.data(), buf.size()), 1);
      EXPECT_STREQ(buf.data(), c.path);
    }
  }
}

TEST(SaveRecords, NullStringTravelsAsEmpty) {
  char* none = nullptr;
  // The limit of 10 plays no part here: a null string is sent as a zero length word with nothing
  // after it.
  Bytes b = encode([&](XDR* x) { return cbx_xdr_string(x, &none, 10); });
  EXPECT_EQ(b, Bytes({0, 0, 0, 0}));
  saverec sr{};  // every pointer null
  Bytes r = encode([&](XDR* x) { return xdr_saverec(x, &sr); });
  // Nine zero words, 36 bytes: the null pointers and empty counted fields each shrink to a single
  // word, just like the plain numbers.
  EXPECT_EQ(r, Bytes(4 * 4 + 4 + 4 + 4 + 4 + 4, 0));
}

}  // namespace
