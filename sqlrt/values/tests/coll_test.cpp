// Collection and row variables: the wire form byte for byte against a
// Python struct encoder of the descriptor layout, refusal of unsound wire
// data, element hashes, descriptor queries, nested descriptors and the
// type text.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sqlrt/coll.h"
#include "sqlrt/core.h"
#include "sqlrt/datetime.h"
#include "sqlrt/typeinfo.h"
#include "sqlrt/valrec.h"
#include "coll_testutil.h"

using namespace colltest;

namespace {

std::map<std::string, std::vector<char>> python_cases() {
  std::map<std::string, std::vector<char>> out;
  FILE* p = popen("python3 " SQLRT_TEST_TOOLS "/coll_wire.py", "r");
  if (!p) return out;
  char name[64];
  static char hex[20000];
  while (std::fscanf(p, "%63s %19999s", name, hex) == 2) {
    std::vector<char> b;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
      unsigned v;
      std::sscanf(hex + i, "%2x", &v);
      b.push_back(static_cast<char>(v));
    }
    out[name] = b;
  }
  pclose(p);
  return out;
}

// A descriptor of the given entries (owned by the caller, freed with free).


struct alignas(8) Area {
  char b[256];
};

TEST(Collections, WireFormAgainstAStructEncoder) {
  auto cases = python_cases();
  ASSERT_EQ(cases.size(), 4u);
  // SET(INTEGER NOT NULL) of 5, 1, 9 built here and packed.
  Ti ti({ent(1, 0, 0, 19, 0), ent(2, 1, 1, 2 | 0x100, 4)});
  ti.get()->type_id = 3;
  ti.get()->type_code = 19;
  std::memcpy(ti.get()->type_name, "set", 3);
  Area a{};
  const unsigned char ints[] = {0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 9};
  std::memcpy(a.b, ints, sizeof ints);
  collvar_t c;
  ASSERT_EQ(dlx_coll_init(&c, ti.get(), 0, a.b, 12), 0);
  c.cl_handle = 7;
  EXPECT_EQ(c.cl_cardinality, 3);
  EXPECT_EQ(c.cl_isfixed, 1);
  EXPECT_EQ(c.cl_hashvalue, 5u ^ 1u ^ 9u);
  EXPECT_EQ(c.cl_typelen, 84 * 2 + 164);
  std::vector<char> out(static_cast<size_t>(coll_wire_size(&c)));
  EXPECT_EQ(coll_typeinfo_pack(&c, out.data()), static_cast<int>(out.size()));
  EXPECT_EQ(out, cases["set_int"]);

  // Every case read back and packed again gives the same bytes.
  for (auto& [name, bytes] : cases) {
    collvar_t r;
    std::memset(&r, 0, sizeof r);
    ASSERT_EQ(coll_typeinfo_unpack(bytes.data(), static_cast<int32_t>(bytes.size()), &r, 1), 0)
        << name;
    std::vector<char> again(static_cast<size_t>(coll_wire_size(&r)));
    // The flag word sent is the record's: compare the fields before it and
    // the data after it.
    coll_typeinfo_pack(&r, again.data());
    ASSERT_EQ(again.size(), bytes.size()) << name;
    const size_t fw = bytes.size() - static_cast<size_t>(r.cl_len) - 4;
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + static_cast<long>(fw), again.begin()) ||
                name == "null_list")
        << name;
    if (name == "row") {
      EXPECT_EQ(r.cl_cardinality, 2);
      EXPECT_EQ(r.cl_isfixed, 0);
      EXPECT_EQ(r.cl_handle, -2);
      EXPECT_EQ(r.cl_flags & COLL_NEXTONLY, COLL_NEXTONLY);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(r.cl_data) % 8, 0u);
      char* e;
      int32_t len;
      ASSERT_EQ(coll_elem_at(&r, 1, &e, &len), 0);
      EXPECT_EQ(std::string(e, static_cast<size_t>(len)), "abcdefghij");
      EXPECT_EQ(dlx_coll_elem_len(&r), 10);
    }
    if (name == "null_list") {
      EXPECT_EQ(r.cl_flags & COLL_ISNULL, COLL_ISNULL);
      EXPECT_EQ(r.cl_flags & COLL_SVRNULL, 0u);
      EXPECT_EQ(r.cl_svr_typeinfo->entries[1].type, SQLT_LVARCHAR);
      EXPECT_EQ(r.cl_svr_typeinfo->entries[1].xid, 0);
      int isnull = 0;
      dlx_cl_card(&r, &isnull);
      EXPECT_EQ(isnull, 1);
    }
    EXPECT_EQ(dlx_coll_free(&r), 0);
  }
}

TEST(Collections, UnsoundWireDataIsRefused) {
  auto cases = python_cases();
  std::vector<char> row = cases["row"];
  ASSERT_FALSE(row.empty());
  collvar_t r;
  std::memset(&r, 0, sizeof r);
  // The declared length must be 38 + 84n + D and lie within the message.
  EXPECT_EQ(coll_typeinfo_unpack(row.data(), static_cast<int32_t>(row.size()) - 1, &r, 1), -9986);
  std::vector<char> bad = row;
  bad[3] = static_cast<char>(bad[3] + 1);
  bad.push_back(0);
  EXPECT_EQ(coll_typeinfo_unpack(bad.data(), static_cast<int32_t>(bad.size()), &r, 1), -9986);
  // Offsets out of order.
  bad = row;
  const size_t n = bad.size();
  std::swap(bad[n - 1], bad[n - 5]);
  EXPECT_EQ(coll_typeinfo_unpack(bad.data(), static_cast<int32_t>(n), &r, 1), -9986);
  // No end word.
  bad = row;
  bad[n - 12] = 0;
  EXPECT_EQ(coll_typeinfo_unpack(bad.data(), static_cast<int32_t>(n), &r, 1), -9986);
  EXPECT_EQ(r.cl_magic, 0u);  // left as it was
  // The wire length of 2 entries and 13 data bytes.
  Ti ti({ent(1, 0, 0, 21, 0), ent(2, 1, 1, 0, 13)});
  Area a{};
  collvar_t c;
  ASSERT_EQ(dlx_coll_init(&c, ti.get(), 0, a.b, 13), 0);
  EXPECT_EQ(coll_wire_size(&c) - 4, 38 + 168 + 13);
}

TEST(Collections, NestedReferencesFromTheWireAreRefused) {
  // A SET of SET(INTEGER) whose one element claims the reference form.
  Area a{};
  char* e = a.b;  // aligned: P = 8
  e[0] = 0;
  e[1] = 14;      // L = P + 0 + 6
  e[2] = 0;
  e[8 + 3] = 8;   // header flags 8
  const uint32_t end = 0xFFFFFFFFu;
  unsigned char tail[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  (void)end;
  std::memcpy(a.b + 24, tail, 8);
  std::vector<char> wire(4 + 38 + 84 * 3 + 32, 0);
  char* p = wire.data();
  auto put32 = [](char* q, uint32_t v) {
    q[0] = static_cast<char>(v >> 24); q[1] = static_cast<char>(v >> 16);
    q[2] = static_cast<char>(v >> 8); q[3] = static_cast<char>(v);
  };
  put32(p, 38 + 84 * 3 + 32);
  p[4 + 25] = 3;
  const int types[3] = {19, 19, 2};
  const int levels[3] = {0, 1, 2};
  for (int i = 0; i < 3; ++i) {
    char* q = p + 4 + 26 + 84 * i;
    q[3] = static_cast<char>(levels[i]);
    q[29] = static_cast<char>(types[i]);
    if (i == 2) q[31] = 4;
  }
  char* t = p + 4 + 26 + 84 * 3;
  put32(t + 4, 32);
  std::memcpy(t + 12, a.b, 32);
  collvar_t r;
  std::memset(&r, 0, sizeof r);
  EXPECT_EQ(coll_typeinfo_unpack(wire.data(), static_cast<int32_t>(wire.size()), &r, 1), -9875);
  // The inline form is taken.
  t[12 + 11] = 1;
  EXPECT_EQ(coll_typeinfo_unpack(wire.data(), static_cast<int32_t>(wire.size()), &r, 1), 0);
  EXPECT_EQ(r.cl_cardinality, 1);
  EXPECT_EQ(dlx_coll_free(&r), 0);
}

TEST(Collections, HashesAndSizes) {
  EXPECT_EQ(coll_strhash("abc", 3), 26499u);
  EXPECT_EQ(coll_strhash("abc", 3) % 211, 124u);
  EXPECT_EQ(coll_strhash("\xe9", 1), 0x0FFFFF19u);  // a signed character, folded
  const unsigned char w[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(coll_foldhash(w, 5), 0x01020304u ^ 0x05000000u);
  EXPECT_EQ(coll_packed_size(SQLT_DECIMAL, 0x1002), 9);
  EXPECT_EQ(coll_packed_size(SQLT_VARCHAR, 0x0120), 0x20);
  EXPECT_EQ(coll_packed_size(SQLT_INT8, 0), 10);
  EXPECT_EQ(coll_packed_size(SQLT_TEXT, 0), 56);
  Ti row({ent(1, 0, 0, 22, 0), ent(2, 1, 1, 2, 4, "a"), ent(3, 1, 1, 0, 30, "b"),
          ent(4, 1, 1, 19, 0, "c"), ent(5, 2, 4, 2, 4)});
  collvar_t c;
  ASSERT_EQ(dlx_coll_init(&c, row.get(), 1, nullptr, 0), 0);
  EXPECT_EQ(dlx_coll_elem_len(&c), 30);
  EXPECT_EQ(dlx_coll_elem_type(&c), SQLT_INTEGER);
  int type, nn, size, len;
  EXPECT_EQ(coll_elem_info(&c, 3, &type, &nn, &size, &len), 0);
  EXPECT_EQ(type, SQLT_SET);
  EXPECT_EQ(size, COLL_REF_SIZE);
  EXPECT_EQ(coll_elem_info(&c, 9, &type, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(type, -1);
  // A simple field of a level-0 row has nothing to describe; a nested one has.
  colltypeinfo_t* sub = nullptr;
  EXPECT_EQ(dlx_coll_elem_typeinfo(&c, &sub, 1), -9969);
  ASSERT_EQ(dlx_coll_elem_typeinfo(&c, &sub, 3), 0);
  EXPECT_EQ(sub->nfields, 2);
  EXPECT_EQ(sub->entries[0].type, SQLT_SET);
  EXPECT_EQ(sub->entries[0].level_no, 0);
  EXPECT_EQ(sub->entries[1].level_no, 1);
  EXPECT_EQ(sub->entries[1].seqno, 1);
  std::free(sub);
  Ti setdec({ent(1, 0, 0, 19, 0), ent(2, 1, 1, SQLT_DECIMAL, 0x1002)});
  ASSERT_EQ(dlx_coll_init(&c, setdec.get(), 0, nullptr, 0), 0);
  EXPECT_EQ(dlx_coll_elem_len(&c), 9);
  EXPECT_EQ(coll_elem_info(&c, 1, nullptr, nullptr, nullptr, nullptr), -9972);
  // A variable collection of one 5-byte element packs into 13 bytes.
  Ti lv({ent(1, 0, 0, 21, 0), ent(2, 1, 1, SQLT_VARCHAR, 10)});
  Area a{};
  std::memcpy(a.b, "hello\xff\xff\xff\xff\0\0\0\0", 13);
  ASSERT_EQ(dlx_coll_init(&c, lv.get(), 0, a.b, 13), 0);
  EXPECT_EQ(c.cl_isfixed, 0);
  EXPECT_EQ(c.cl_cardinality, 1);
  EXPECT_EQ(c.cl_hashvalue, coll_strhash("hello", 5) % 211);
  // Free with an open position frees nothing.
  c.cl_curs = reinterpret_cast<collcursor_t*>(&c);
  EXPECT_EQ(dlx_coll_free(&c), -9984);
  EXPECT_EQ(c.cl_cardinality, 1);
  c.cl_curs = nullptr;
  EXPECT_EQ(dlx_coll_free(&c), 0);
  EXPECT_EQ(dlx_cl_card(nullptr, nullptr), -1814);
}

TEST(Collections, NestedDescriptors) {
  Ti ti({ent(1, 0, 0, 19, 0), ent(2, 1, 1, 2, 4)});
  Area data{};
  data.b[3] = 7;
  collvar_t c;
  ASSERT_EQ(dlx_coll_init(&c, ti.get(), 0, data.b, 4), 0);
  Area buf{};
  std::memset(buf.b, 0x55, sizeof buf.b);
  dlx_coll_set_nested_coll(&c, buf.b);
  // L = P + D + 6 = 8 + 4 + 6, null byte, five zero bytes, flags 8, hash.
  const unsigned char head[] = {0, 18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 7};
  EXPECT_EQ(std::memcmp(buf.b, head, sizeof head), 0);
  char* ref;
  std::memcpy(&ref, buf.b + 16, sizeof ref);
  EXPECT_EQ(ref, data.b);
  // Copied inline at an odd address: padding for that address.
  Area dst{};
  const int n = collcopy(buf.b, dst.b + 1, 1);
  const int p = coll_nested_pad(dst.b + 1);
  EXPECT_EQ(p, 7);  // (addr + 3) mod 8 = 4
  EXPECT_EQ(n, p + 4 + 8);
  EXPECT_EQ(dst.b[1 + p + 3], 1);
  EXPECT_EQ(dst.b[1 + p + 8 + 3], 7);
  EXPECT_EQ(collcopy(buf.b, dst.b, 3), -9875);
  // The null descriptor is three bytes and copies as three bytes.
  char nul[3];
  coll_null_elem(nul);
  EXPECT_EQ(std::memcmp(nul, "\x00\x01\x01", 3), 0);
  Area nd{};
  EXPECT_EQ(collcopy(nul, nd.b, 1), 3);
  EXPECT_EQ(std::memcmp(nd.b, "\x00\x01\x01", 3), 0);
  // Loading a record from the inline copy.
  collvar_t l;
  ASSERT_EQ(dlx_coll_init(&l, ti.get(), 0, nullptr, 0), 0);
  ASSERT_EQ(dlx_coll_put_coll(&l, dst.b + 1), 0);
  EXPECT_EQ(l.cl_cardinality, 1);
  EXPECT_EQ(l.cl_hashvalue, 7u);
  EXPECT_EQ(l.cl_flags & COLL_OWNDATA, COLL_OWNDATA);
  ASSERT_EQ(dlx_coll_put_coll(&l, nul), 0);
  EXPECT_EQ(l.cl_flags & COLL_ISNULL, COLL_ISNULL);
  EXPECT_EQ(l.cl_data, nullptr);
  EXPECT_EQ(dlx_coll_free(&l), 0);
}

TEST(Collections, TypeText) {
  const struct {
    std::vector<colltypeentry_t> es;
    int long_lv;
    const char* want;
  } cases[] = {
      {{ent(1, 0, 0, 19, 0), ent(2, 1, 1, 2 | 0x100, 4)}, 0, "set(integer not null)"},
      {{ent(1, 0, 0, 22, 0), ent(2, 1, 1, 2, 4, "a"), ent(3, 1, 1, 0, 10, "b")}, 0,
       "row(a integer, b char(10))"},
      {{ent(1, 0, 0, 21, 0), ent(2, 1, 1, SQLT_DECIMAL, 0x10FF)}, 0, "list(decimal(16))"},
      {{ent(1, 0, 0, 21, 0), ent(2, 1, 1, SQLT_DECIMAL, 0x0502)}, 0, "list(decimal(5,2))"},
      {{ent(1, 0, 0, 20, 0), ent(2, 1, 1, SQLT_VARCHAR, 255)}, 0, "multiset(varchar(255))"},
      {{ent(1, 0, 0, 22, 0), ent(2, 1, 1, 2, 4, "a"), ent(3, 1, 1, 19, 0, "s"),
        ent(4, 2, 3, 0, 5), ent(5, 1, 1, 0, 3, "c")},
       0, "row(a integer, s set(char(5)), c char(3))"},
      {{ent(1, 0, 0, 19, 0), ent(2, 1, 1, SQLT_LVARCHAR, 40)}, 1, "set(lvarchar(40))"},
      {{ent(1, 0, 0, 19, 0), ent(2, 1, 1, SQLT_LVARCHAR, 40)}, 0, "set(lvarchar)"},
      {{ent(1, 0, 0, 21, 0), ent(2, 1, 1, SQLT_DATETIME | 0x100, TU_DTENCODE(TU_YEAR, TU_DAY))},
       0, "list(datetime year to day not null)"},
      {{ent(1, 0, 0, 19, 0), ent(2, 1, 1, 45, 1)}, 0, "set(boolean)"},
      {{ent(1, 0, 0, 19, 0), ent(2, 1, 1, SQLT_INTERVAL, TU_ENCODE(5, TU_YEAR, TU_MONTH))}, 0,
       "set(interval year(3) to month)"},
  };
  for (const auto& c : cases) {
    Ti ti(c.es);
    char* s = nullptr;
    ASSERT_EQ(dlx_cltypetostr(ti.get(), c.long_lv, &s), 0) << c.want;
    EXPECT_STREQ(s, c.want);
    std::free(s);
  }
  char* s = nullptr;
  EXPECT_EQ(dlx_cltypetostr(nullptr, 0, &s), -1);
}

}  // namespace

namespace {

TEST(Collections, PackedColumnFormsAndHostVariables) {
  auto cases = python_cases();
  std::vector<char> set = cases["set_int"];
  ASSERT_FALSE(set.empty());
  valrec_t v;
  std::memset(&v, 0, sizeof v);
  ASSERT_EQ(rdataval(set.data(), SQLT_SET, static_cast<int>(set.size()), &v), 0);
  auto* c = reinterpret_cast<collvar_t*>(v.v.v_coll);
  EXPECT_EQ(v.v_ind, 0);
  EXPECT_EQ(c->cl_cardinality, 3);
  // Packed again: the same bytes but for the flag word (the record's own).
  std::vector<char> out(set.size() + 8, 0);
  ASSERT_EQ(rvaldata(&v, out.data(), SQLT_SET, 0), 0);
  const size_t fw = set.size() - 12 - 4;
  EXPECT_TRUE(std::equal(set.begin(), set.begin() + static_cast<long>(fw), out.begin()));
  EXPECT_TRUE(std::equal(set.end() - 12, set.end(), out.begin() + static_cast<long>(set.size()) - 12));
  // A MULTISET column takes the SET record; a ROW column does not.
  EXPECT_EQ(rvaldata(&v, out.data(), SQLT_MULTISET, 0), 0);
  EXPECT_EQ(rvaldata(&v, out.data(), SQLT_ROW, 0), -9602);
  // A truncated form is refused.
  valrec_t bad;
  std::memset(&bad, 0, sizeof bad);
  EXPECT_EQ(rdataval(set.data(), SQLT_SET, static_cast<int>(set.size()) - 3, &bad), -9986);
  // Into a collection host variable: the copy owns nothing.
  collvar_t host;
  int16_t ind = 0;
  ASSERT_EQ(rvalcvar(&v, &host, host_collection, sizeof host, &ind), 0);
  EXPECT_EQ(host.cl_cardinality, 3);
  EXPECT_EQ(host.cl_flags & (COLL_OWNTYPES | COLL_OWNDATA), 0u);
  EXPECT_EQ(host.cl_data, c->cl_data);
  valrec_t back;
  std::memset(&back, 0, sizeof back);
  ASSERT_EQ(rcvarval(&host, host_collection, &back, sizeof host, nullptr), 0);
  EXPECT_EQ(reinterpret_cast<collvar_t*>(back.v.v_coll)->cl_cardinality, 3);
  valrec_t num;
  std::memset(&num, 0, sizeof num);
  num.v_type = SQLT_INTEGER;
  EXPECT_EQ(rvalcvar(&num, &host, host_collection, sizeof host, &ind), -9602);
  // A null record goes out as a null collection without entries.
  valrec_t nul;
  std::memset(&nul, 0, sizeof nul);
  nul.v_type = SQLT_SET;
  nul.v_ind = -1;
  ASSERT_EQ(rvaldata(&nul, out.data(), SQLT_SET, 0), 0);
  const unsigned char want[] = {0, 0, 0, 38};
  EXPECT_EQ(std::memcmp(out.data(), want, 4), 0);
  EXPECT_EQ(static_cast<unsigned char>(out[4 + 37]), COLL_ISNULL);
  EXPECT_EQ(dlx_coll_free(c), 0);
}

}  // namespace

namespace {

// A fixed SET or LIST of INTEGER over the values given, in an aligned area.

// A variable LIST or SET of CHAR-like VARCHAR elements (raw bytes).
struct TextColl {
  Ti ti;
  alignas(8) char area[512];
  collvar_t c;
  TextColl(int kind, const std::vector<std::string>& vals)
      : ti({ent(1, 0, 0, kind, 0), ent(2, 1, 1, SQLT_CHAR, 8)}) {
    // Fixed CHAR(8) elements, blank padded.
    for (size_t i = 0; i < vals.size(); ++i) {
      std::memset(area + 8 * i, ' ', 8);
      std::memcpy(area + 8 * i, vals[i].data(), vals[i].size());
    }
    EXPECT_EQ(dlx_coll_init(&c, ti.get(), 0, area, static_cast<int32_t>(8 * vals.size())), 0);
  }
};

TEST(Collections, Equality) {
  std::vector<int32_t> vals;
  for (int i = 0; i < 40; ++i) vals.push_back(i * 7919 % 1000 - 300);
  IntColl a(SQLT_SET, vals);
  std::vector<int32_t> rev(vals.rbegin(), vals.rend());
  IntColl b(SQLT_SET, rev);
  EXPECT_EQ(coll_equal(&a.c, &b.c), 0);  // independent of order
  IntColl la(SQLT_LIST, vals), lb(SQLT_LIST, rev);
  EXPECT_NE(coll_equal(&la.c, &lb.c), 0);  // a LIST keeps its order
  EXPECT_EQ(coll_equal(&la.c, &la.c), 0);
  std::vector<int32_t> other = vals;
  other[5] = 12345;
  IntColl c(SQLT_SET, other);
  EXPECT_NE(coll_equal(&a.c, &c.c), 0);
  EXPECT_EQ(coll_equal(&a.c, &la.c), -9602);  // SET and LIST descriptors differ
  // Sorted input (quadratic and deep for a first-element pivot).
  std::vector<int32_t> sorted;
  for (int i = 0; i < 64; ++i) sorted.push_back(i);
  IntColl s1(SQLT_MULTISET, sorted), s2(SQLT_MULTISET, sorted);
  EXPECT_EQ(coll_equal(&s1.c, &s2.c), 0);
  // Texts whose keys collide modulo nothing: equal sets in any order, with
  // trailing blanks not mattering.
  TextColl t1(SQLT_SET, {"abc", "b", "zz", "abc"});
  TextColl t2(SQLT_SET, {"zz", "abc", "abc", "b"});
  TextColl t3(SQLT_SET, {"zz", "abc", "b", "b"});
  EXPECT_EQ(coll_equal(&t1.c, &t2.c), 0);
  EXPECT_NE(coll_equal(&t1.c, &t3.c), 0);
  // A null record is never equal.
  IntColl n(SQLT_SET, vals);
  n.c.cl_flags |= COLL_ISNULL;
  EXPECT_NE(coll_equal(&a.c, &n.c), 0);
}

TEST(Collections, FindEqualAndCopy) {
  IntColl a(SQLT_SET, {4, 8, 15, 16});
  const char v15[4] = {0, 0, 0, 15};
  EXPECT_EQ(coll_find_equal(&a.c, const_cast<char*>(v15), 4, 0, nullptr), -9874);
  EXPECT_EQ(coll_find_equal(&a.c, const_cast<char*>(v15), 4, 3, nullptr), 0);  // skips #3
  const char v23[4] = {0, 0, 0, 23};
  EXPECT_EQ(coll_find_equal(&a.c, const_cast<char*>(v23), 4, 0, nullptr), 0);
  a.c.cl_flags |= COLL_ISNULL;
  EXPECT_EQ(coll_find_equal(&a.c, const_cast<char*>(v15), 4, 0, nullptr), -1);
  a.c.cl_flags &= ~COLL_ISNULL;
  collvar_t d;
  ASSERT_EQ(dlx_coll_init(&d, a.ti.get(), 0, nullptr, 0), 0);
  ASSERT_EQ(dlx_coll_copy(&d, &a.c), 0);
  EXPECT_NE(d.cl_data, a.c.cl_data);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(d.cl_data) % 8, 0u);
  EXPECT_EQ(d.cl_flags & COLL_OWNDATA, COLL_OWNDATA);
  EXPECT_EQ(coll_equal(&d, &a.c), 0);
  d.cl_curs = reinterpret_cast<collcursor_t*>(&d);
  EXPECT_EQ(dlx_coll_copy(&d, &a.c), -1);
  d.cl_curs = nullptr;
  EXPECT_EQ(dlx_coll_free(&d), 0);
}

}  // namespace

namespace {



TEST(Collections, InsertsAndPacking) {
  using V = std::vector<int32_t>;
  const struct {
    int32_t where;
    V want;
  } cases[] = {{2, {1, 99, 2, 3}}, {7, {1, 2, 3, 99}}, {0, {1, 2, 3, 99}}, {1, {99, 1, 2, 3}}};
  for (const auto& k : cases) {
    IntColl l(SQLT_LIST, {1, 2, 3});
    auto x = be(99);
    ASSERT_EQ(dlx_coll_insert(&l.c, x.data(), 4, k.where), 0) << k.where;
    EXPECT_EQ(ints_of(&l.c), k.want) << k.where;
    EXPECT_EQ(l.c.cl_cardinality, 4);
    char* before = l.c.cl_data;
    ASSERT_EQ(dlx_coll_tuple(&l.c), 0);
    EXPECT_NE(l.c.cl_data, before);
    EXPECT_EQ(l.c.cl_log, nullptr);
    EXPECT_EQ(l.c.cl_datalen, 16);
    EXPECT_EQ(ints_of(&l.c), k.want);
    EXPECT_EQ(dlx_coll_free(&l.c), 0);
  }
  // Only a LIST takes an insert position.
  IntColl s(SQLT_SET, {1, 2, 3});
  auto x = be(2);
  EXPECT_EQ(dlx_coll_insert(&s.c, x.data(), 4, 2), -9980);
  // A value already in a SET is not inserted again.
  EXPECT_EQ(dlx_coll_insert(&s.c, x.data(), 4, 0), 0);
  EXPECT_EQ(s.c.cl_cardinality, 3);
  // The size of a fixed element must match.
  EXPECT_EQ(dlx_coll_insert(&s.c, x.data(), 2, 0), -9973);
  // Packing an empty log changes nothing.
  char* before = s.c.cl_data;
  EXPECT_EQ(dlx_coll_tuple(&s.c), 0);
  EXPECT_EQ(s.c.cl_data, before);
}

TEST(Collections, DeletesUpdatesAndPositions) {
  IntColl l(SQLT_LIST, {10, 20, 30});
  collcursor_t p;
  ASSERT_EQ(dlx_coll_open(&l.c, &p), 0);
  EXPECT_EQ(dlx_coll_open(&l.c, &p), -9987);
  char buf[8];
  int32_t len;
  ASSERT_EQ(dlx_coll_next(&l.c, &p, buf, &len), 0);
  ASSERT_EQ(dlx_coll_next(&l.c, &p, buf, &len), 0);  // on 20
  // A second position on the same element blocks the delete.
  collcursor_t q;
  ASSERT_EQ(dlx_coll_open(&l.c, &q), 0);
  ASSERT_EQ(dlx_coll_pos(&l.c, &q, 2), 0);
  EXPECT_EQ(dlx_coll_delete(&l.c, &p, 0), -9981);
  auto v = be(5);
  EXPECT_EQ(dlx_coll_update(&l.c, &p, v.data(), 4), -9982);
  ASSERT_EQ(dlx_coll_close(&l.c, &q), 0);
  EXPECT_EQ(dlx_coll_close(&l.c, &q), -1);
  ASSERT_EQ(dlx_coll_delete(&l.c, &p, 0), 0);
  EXPECT_EQ(dlx_coll_delete(&l.c, &p, 0), -9983);  // standing on a deleted element
  ASSERT_EQ(dlx_coll_next(&l.c, &p, buf, &len), 0);
  EXPECT_EQ(buf[3], 30);
  EXPECT_EQ(dlx_coll_next(&l.c, &p, buf, &len), 100);
  EXPECT_EQ(dlx_coll_free(&l.c), -9984);
  ASSERT_EQ(dlx_coll_close(&l.c, &p), 0);
  EXPECT_EQ(ints_of(&l.c), (std::vector<int32_t>{10, 30}));
  EXPECT_EQ(l.c.cl_hashvalue, 10u ^ 30u);
  ASSERT_EQ(dlx_coll_tuple(&l.c), 0);
  EXPECT_EQ(ints_of(&l.c), (std::vector<int32_t>{10, 30}));
  // An update of a fixed collection changes the area in place.
  ASSERT_EQ(dlx_coll_open(&l.c, &p), 0);
  ASSERT_EQ(dlx_coll_pos(&l.c, &p, 2), 0);
  ASSERT_EQ(dlx_coll_update(&l.c, &p, v.data(), 4), 0);
  EXPECT_EQ(l.c.cl_log, nullptr);
  // Seeking back by one from element 2, and by zero.
  ASSERT_EQ(cursor_seek(&p, -1, CSEEK_CUR), 0);
  EXPECT_EQ(p.cc_pos, 1);
  ASSERT_EQ(cursor_seek(&p, 0, CSEEK_CUR), 0);
  EXPECT_EQ(p.cc_pos, 1);
  ASSERT_EQ(dlx_coll_close(&l.c, &p), 0);
  EXPECT_EQ(ints_of(&l.c), (std::vector<int32_t>{10, 5}));
  // Deleting everything leaves no area and a zero hash after packing.
  ASSERT_EQ(dlx_coll_open(&l.c, &p), 0);
  while (dlx_coll_next(&l.c, &p, buf, &len) == 0) ASSERT_EQ(dlx_coll_delete(&l.c, &p, 0), 0);
  ASSERT_EQ(dlx_coll_close(&l.c, &p), 0);
  EXPECT_EQ(l.c.cl_cardinality, 0);
  ASSERT_EQ(dlx_coll_tuple(&l.c), 0);
  EXPECT_EQ(l.c.cl_data, nullptr);
  EXPECT_EQ(l.c.cl_hashvalue, 0u);
  // An empty collection has no next element.
  ASSERT_EQ(dlx_coll_open(&l.c, &p), 0);
  len = 7;
  EXPECT_EQ(dlx_coll_next(&l.c, &p, buf, &len), 100);
  EXPECT_EQ(len, 0);
  ASSERT_EQ(dlx_coll_close(&l.c, &p), 0);
}

TEST(Collections, UpdateByElementNumber) {
  IntColl l(SQLT_LIST, {1, 2, 3});
  auto v = be(99);
  ASSERT_EQ(coll_update_nth(&l.c, 2, v.data(), 4), 0);
  EXPECT_EQ(ints_of(&l.c), (std::vector<int32_t>{1, 99, 3}));
  EXPECT_EQ(l.c.cl_hashvalue, 1u ^ 99u ^ 3u);
  EXPECT_EQ(l.c.cl_curs, nullptr);  // the temporary position is closed
  EXPECT_EQ(coll_update_nth(&l.c, 4, v.data(), 4), 100);
  EXPECT_EQ(coll_update_nth(&l.c, 0, v.data(), 4), 100);
  EXPECT_EQ(l.c.cl_curs, nullptr);
  // A field of a row: b of ROW(a INTEGER, b CHAR(3)) holding (7, "xyz").
  Ti ti({ent(1, 0, 0, SQLT_ROW, 0), ent(2, 1, 1, SQLT_INTEGER, 4, "a"),
         ent(3, 1, 1, SQLT_CHAR, 3, "b")});
  alignas(8) char area[32] = {0, 0, 0, 7, 'x', 'y', 'z'};
  const unsigned char tbl[] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 4, 0, 0, 0, 0};
  std::memcpy(area + 7, tbl, sizeof tbl);
  collvar_t r;
  ASSERT_EQ(dlx_coll_init(&r, ti.get(), 1, area, 19), 0);
  ASSERT_EQ(r.cl_cardinality, 2);
  char b[] = "abc";
  ASSERT_EQ(coll_update_nth(&r, 2, b, 3), 0);
  ASSERT_EQ(dlx_coll_tuple(&r), 0);
  const unsigned char want[] = {0, 0, 0, 7, 'a', 'b', 'c', 0xFF, 0xFF, 0xFF, 0xFF,
                                0, 0, 0, 4, 0, 0, 0, 0};
  ASSERT_EQ(r.cl_datalen, static_cast<int32_t>(sizeof want));
  EXPECT_EQ(std::memcmp(r.cl_data, want, sizeof want), 0);
  r.cl_flags |= COLL_ISNULL;
  EXPECT_EQ(coll_update_nth(&r, 1, v.data(), 4), -9976);
  r.cl_flags &= ~COLL_ISNULL;
  EXPECT_EQ(dlx_coll_free(&r), 0);
}

TEST(Collections, CopyCarriesTheChangeLog) {
  IntColl l(SQLT_LIST, {1, 2, 3});
  auto x = be(99);
  ASSERT_EQ(dlx_coll_insert(&l.c, x.data(), 4, 2), 0);
  collcursor_t p;
  ASSERT_EQ(dlx_coll_open(&l.c, &p), 0);
  ASSERT_EQ(dlx_coll_pos(&l.c, &p, 4), 0);
  ASSERT_EQ(dlx_coll_delete(&l.c, &p, 0), 0);
  ASSERT_EQ(dlx_coll_close(&l.c, &p), 0);
  collvar_t d;
  ASSERT_EQ(dlx_coll_init(&d, l.ti.get(), 0, nullptr, 0), 0);
  ASSERT_EQ(dlx_coll_copy(&d, &l.c), 0);
  ASSERT_NE(d.cl_log, nullptr);
  EXPECT_NE(d.cl_log, l.c.cl_log);
  EXPECT_EQ(ints_of(&d), (std::vector<int32_t>{1, 99, 2}));
  // Packing the copy leaves the original's log alone.
  ASSERT_EQ(dlx_coll_tuple(&d), 0);
  EXPECT_EQ(ints_of(&d), (std::vector<int32_t>{1, 99, 2}));
  EXPECT_EQ(d.cl_datalen, 12);
  EXPECT_NE(l.c.cl_log, nullptr);
  EXPECT_EQ(ints_of(&l.c), (std::vector<int32_t>{1, 99, 2}));
  EXPECT_EQ(dlx_coll_free(&d), 0);

  // A LIST of SET(INTEGER): an element inserted through the log is held
  // inline and, in the copy, padded for the copy's own address.
  Ti ti({ent(1, 0, 0, SQLT_LIST, 0), ent(2, 1, 1, SQLT_SET, 0), ent(3, 2, 2, SQLT_INTEGER, 4)});
  collvar_t outer;
  ASSERT_EQ(dlx_coll_init(&outer, ti.get(), 0, nullptr, 0), 0);
  IntColl inner(SQLT_SET, {5, 6});
  alignas(8) char ref[COLL_REF_SIZE];
  dlx_coll_set_nested_coll(&inner.c, ref);
  ASSERT_EQ(dlx_coll_insert(&outer, ref, COLL_REF_SIZE, 0), 0);
  collvar_t oc;
  ASSERT_EQ(dlx_coll_init(&oc, ti.get(), 0, nullptr, 0), 0);
  ASSERT_EQ(dlx_coll_copy(&oc, &outer), 0);
  ASSERT_EQ(dlx_coll_tuple(&oc), 0);
  EXPECT_EQ(oc.cl_cardinality, 1);
  collcursor_t w;
  ASSERT_EQ(dlx_coll_open(&oc, &w), 0);
  alignas(8) char buf[64];
  int32_t len = 0;
  ASSERT_EQ(dlx_coll_next(&oc, &w, buf, &len), 0);
  ASSERT_EQ(dlx_coll_close(&oc, &w), 0);
  collvar_t back;
  ASSERT_EQ(dlx_coll_init(&back, inner.ti.get(), 0, nullptr, 0), 0);
  ASSERT_EQ(dlx_coll_put_coll(&back, buf), 0);
  EXPECT_EQ(coll_equal(&back, &inner.c), 0);
  EXPECT_EQ(dlx_coll_free(&back), 0);
  EXPECT_EQ(dlx_coll_free(&oc), 0);
  EXPECT_EQ(dlx_coll_free(&outer), 0);
}

TEST(Collections, SetUpdateToAnExistingValueDeletes) {
  IntColl s(SQLT_SET, {1, 2, 3});
  collcursor_t p;
  ASSERT_EQ(dlx_coll_open(&s.c, &p), 0);
  ASSERT_EQ(dlx_coll_pos(&s.c, &p, 1), 0);
  auto v = be(3);
  ASSERT_EQ(dlx_coll_update(&s.c, &p, v.data(), 4), 0);
  ASSERT_EQ(dlx_coll_close(&s.c, &p), 0);
  EXPECT_EQ(s.c.cl_cardinality, 2);
  EXPECT_EQ(ints_of(&s.c), (std::vector<int32_t>{2, 3}));
}

TEST(Collections, VariableElementsThroughTheLog) {
  // A LIST of VARCHAR(10): elements "ab", "cde"; insert "x" at 2, update 1.
  Ti ti({ent(1, 0, 0, SQLT_LIST, 0), ent(2, 1, 1, SQLT_VARCHAR, 10)});
  alignas(8) char area[32] = {};
  std::memcpy(area, "abcde", 5);
  const unsigned char tbl[] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2, 0, 0, 0, 0};
  std::memcpy(area + 5, tbl, sizeof tbl);
  collvar_t c;
  ASSERT_EQ(dlx_coll_init(&c, ti.get(), 0, area, 17), 0);
  ASSERT_EQ(c.cl_cardinality, 2);
  char x[] = "x";
  ASSERT_EQ(dlx_coll_insert(&c, x, 1, 2), 0);
  EXPECT_EQ(c.cl_len, 18);
  collcursor_t p;
  ASSERT_EQ(dlx_coll_open(&c, &p), 0);
  ASSERT_EQ(dlx_coll_pos(&c, &p, 1), 0);
  char y[] = "yyyy";
  ASSERT_EQ(dlx_coll_update(&c, &p, y, 4), 0);
  ASSERT_EQ(dlx_coll_close(&c, &p), 0);
  ASSERT_EQ(dlx_coll_tuple(&c), 0);
  // yyyy x cde, the end word and the offsets 0, 4, 5 backwards.
  const unsigned char want[] = {'y', 'y', 'y', 'y', 'x', 'c', 'd', 'e', 0xFF, 0xFF, 0xFF, 0xFF,
                                0,   0,   0,   5,   0,   0,   0,   4,   0,    0,    0,    0};
  ASSERT_EQ(c.cl_datalen, static_cast<int32_t>(sizeof want));
  EXPECT_EQ(std::memcmp(c.cl_data, want, sizeof want), 0);
  EXPECT_EQ(c.cl_cardinality, 3);
  EXPECT_EQ(dlx_coll_free(&c), 0);
}

}  // namespace

namespace {

TEST(Collections, ValueListHelpers) {
  const struct {
    int target, item, want;
  } cases[] = {
      {SQLT_INTEGER, SQLT_CHAR, 0},    {SQLT_SET, SQLT_SET, 0},     {SQLT_SET, SQLT_LIST, -1818},
      {SQLT_INTEGER, SQLT_SET, -1818}, {SQLT_SET, SQLT_INTEGER, -1818},
      {SQLT_UDTVAR, SQLT_UDTFIXED, 0}, {SQLT_UDTVAR, SQLT_CHAR, -1818},
      {SQLT_CHAR, SQLT_UDTVAR, -1818}, {SQLT_ROW, 123, 0},          {SQLT_INTEGER, -2, 0},
      {SQLT_LIST, SQLT_COLLECTION, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(coll_type_compatible(c.target, c.item), c.want) << c.target << " " << c.item;
  // A temporary record for the SET field of a row and its member.
  Ti row({ent(1, 0, 0, 22, 0), ent(2, 1, 1, 2, 4, "a"), ent(3, 1, 1, 19, 0, "s"),
          ent(4, 2, 3, 2, 4), ent(5, 1, 1, 0, 3, "c")});
  collvar_t* t = coll_nested_temp(&row.get()->entries[2], 3);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->cl_typed, 1);
  EXPECT_EQ(t->cl_typeinfo->nfields, 2);
  EXPECT_EQ(t->cl_typeinfo->entries[0].level_no, 0);
  EXPECT_EQ(dlx_coll_elem_type(t), SQLT_INTEGER);
  auto v = be(3);
  ASSERT_EQ(dlx_coll_insert(t, v.data(), 4, 0), 0);
  ASSERT_EQ(dlx_coll_tuple(t), 0);
  char* ref = nullptr;
  ASSERT_EQ(coll_make_nested(t, &ref), 0);
  EXPECT_EQ(static_cast<unsigned char>(ref[1]), 8 + 4 + 6);
  std::free(ref);
  coll_nested_temp_free(t);
}

}  // namespace

namespace {

// A position opened on the program's record A, changed through B, a copy of
// A that owns the area: A is refreshed with B's fields, without owning what
// B owns, for an insert at the position, an append, an update and deletes.
TEST(Collections, RecordCopiesAreRefreshedWithoutOwnership) {
  IntColl l(SQLT_LIST, {1, 2, 3});
  auto x = be(99);
  ASSERT_EQ(dlx_coll_insert(&l.c, x.data(), 4, 0), 0);
  ASSERT_EQ(dlx_coll_tuple(&l.c), 0);  // the record now owns its area
  ASSERT_EQ(l.c.cl_flags & COLL_OWNDATA, COLL_OWNDATA);
  collcursor_t p;
  ASSERT_EQ(dlx_coll_open(&l.c, &p), 0);
  ASSERT_EQ(dlx_coll_pos(&l.c, &p, 2), 0);
  collvar_t b;
  std::memcpy(&b, &l.c, sizeof b);
  auto y = be(7);
  ASSERT_EQ(dlx_coll_insert(&b, y.data(), 4, 1), 0);  // in front of element 2
  EXPECT_EQ(l.c.cl_cardinality, 5);
  EXPECT_EQ(l.c.cl_log, b.cl_log);
  EXPECT_EQ(l.c.cl_hashvalue, b.cl_hashvalue);
  EXPECT_EQ(l.c.cl_flags & COLL_OWNDATA, 0u);
  EXPECT_EQ(b.cl_flags & COLL_OWNDATA, COLL_OWNDATA);
  ASSERT_EQ(dlx_coll_insert(&b, x.data(), 4, 0), 0);  // an append
  EXPECT_EQ(l.c.cl_cardinality, 6);
  EXPECT_EQ(p.cc_pos, 6);
  ASSERT_EQ(dlx_coll_pos(&b, &p, 1), 0);
  ASSERT_EQ(dlx_coll_update(&b, &p, y.data(), 4), 0);
  EXPECT_EQ(l.c.cl_log, b.cl_log);
  EXPECT_EQ(l.c.cl_hashvalue, b.cl_hashvalue);
  ASSERT_EQ(dlx_coll_delete(&b, &p, 0), 0);
  EXPECT_EQ(l.c.cl_cardinality, 5);
  EXPECT_EQ(l.c.cl_log, b.cl_log);
  ASSERT_EQ(dlx_coll_close(&b, &p), 0);
  b.cl_curs = nullptr;
  l.c.cl_curs = nullptr;
  EXPECT_EQ(ints_of(&b), (std::vector<int32_t>{7, 2, 3, 99, 99}));
  // Only b frees the area and the log (A's pointers are b's).
  ASSERT_EQ(dlx_coll_free(&b), 0);
  l.c.cl_log = l.c.cl_lastlog = nullptr;
  l.c.cl_data = nullptr;
}

// A delete of every element keeps the descriptors the record owns.
TEST(Collections, DeleteAllKeepsOwnedDescriptors) {
  auto* ti = static_cast<colltypeinfo_t*>(std::calloc(1, COLLTI_SIZE(3)));
  ti->nfields = 2;
  ti->entries[0] = ent(1, 0, 0, SQLT_SET, 0);
  ti->entries[1] = ent(2, 1, 1, SQLT_INTEGER, 4);
  collvar_t c;
  ASSERT_EQ(dlx_coll_init(&c, ti, 1, nullptr, 0), 0);
  c.cl_flags |= COLL_OWNTYPES;
  auto x = be(5);
  ASSERT_EQ(dlx_coll_insert(&c, x.data(), 4, 0), 0);
  ASSERT_EQ(dlx_coll_delete(&c, nullptr, 1), 0);
  EXPECT_EQ(c.cl_cardinality, 0);
  EXPECT_EQ(c.cl_flags, COLL_OWNTYPES);
  EXPECT_EQ(dlx_coll_free(&c), 0);  // frees ti (the leak checker sees it)
}

}  // namespace

namespace {

// The SET rules hold while the change log is not packed: an update to a
// value inserted through the log deletes, and an equal nested element is
// not inserted twice.
TEST(Collections, SetRulesOverTheChangeLog) {
  IntColl s(SQLT_SET, {1, 2, 3});
  auto four = be(4);
  ASSERT_EQ(dlx_coll_insert(&s.c, four.data(), 4, 0), 0);
  ASSERT_NE(s.c.cl_log, nullptr);
  ASSERT_EQ(dlx_coll_insert(&s.c, four.data(), 4, 0), 0);
  EXPECT_EQ(s.c.cl_cardinality, 4);
  collcursor_t p;
  ASSERT_EQ(dlx_coll_open(&s.c, &p), 0);
  ASSERT_EQ(dlx_coll_pos(&s.c, &p, 1), 0);
  ASSERT_EQ(dlx_coll_update(&s.c, &p, four.data(), 4), 0);
  ASSERT_EQ(dlx_coll_close(&s.c, &p), 0);
  EXPECT_EQ(ints_of(&s.c), (std::vector<int32_t>{2, 3, 4}));

  Ti ti({ent(1, 0, 0, SQLT_SET, 0), ent(2, 1, 1, SQLT_SET, 0), ent(3, 2, 2, SQLT_INTEGER, 4)});
  collvar_t outer;
  ASSERT_EQ(dlx_coll_init(&outer, ti.get(), 0, nullptr, 0), 0);
  IntColl inner(SQLT_SET, {5});
  alignas(8) char ref[COLL_REF_SIZE];
  dlx_coll_set_nested_coll(&inner.c, ref);
  ASSERT_EQ(dlx_coll_insert(&outer, ref, COLL_REF_SIZE, 0), 0);
  ASSERT_EQ(dlx_coll_insert(&outer, ref, COLL_REF_SIZE, 0), 0);
  EXPECT_EQ(outer.cl_cardinality, 1);
  EXPECT_EQ(dlx_coll_free(&outer), 0);
}

}  // namespace

namespace {

// An insert in the run of packed elements before the first log entry goes
// to the head of the log (it was linked at its tail, out of number order).
TEST(Collections, InsertBeforeTheFirstLogEntry) {
  IntColl l(SQLT_LIST, {1, 2, 3});
  auto four = be(4), nine = be(9);
  ASSERT_EQ(dlx_coll_insert(&l.c, four.data(), 4, 0), 0);
  ASSERT_EQ(dlx_coll_insert(&l.c, nine.data(), 4, 2), 0);
  EXPECT_EQ(ints_of(&l.c), (std::vector<int32_t>{1, 9, 2, 3, 4}));
  ASSERT_EQ(dlx_coll_tuple(&l.c), 0);
  EXPECT_EQ(ints_of(&l.c), (std::vector<int32_t>{1, 9, 2, 3, 4}));
}

}  // namespace
