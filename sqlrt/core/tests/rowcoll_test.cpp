// Collection and row columns of fetched rows: the row decoder hands a SET,
// LIST or ROW column (its 4-byte length and the counted wire form, bytes
// from coll_wire.py's struct encoder) to the client variable's record. The
// record then holds exactly those bytes (packed again, byte for byte), its
// elements and the server's handle; a null value gives indicator -1; a ROW
// into a collection variable, a collection into a row variable, a typed
// variable of another description and a value cut short are refused and
// leave the variable as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../conn_internal.h"
#include "../cursor_internal.h"
#include "coll_packed.h"
#include "hex_of.h"
#include "one_row.h"
#include "host_item.h"
#include "thread_fixture.h"
#include "sqlrt/coll.h"
#include "sqlrt/collitems.h"
#include "sqlrt/core.h"
#include "sqlrt/typeinfo.h"

namespace {

std::string unhex(const std::string& h) {
  std::string b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

// The wire forms of coll_wire.py's cases, by name.
const std::map<std::string, std::string>& wire() {
  static std::map<std::string, std::string> m = [] {
    std::map<std::string, std::string> r;
    FILE* p = popen("python3 " SQLRT_TEST_TOOLS "/coll_wire.py", "r");
    char line[8192];
    while (p && std::fgets(line, sizeof line, p)) {
      std::string s(line);
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      const size_t sp = s.find(' ');
      if (sp != std::string::npos) r[s.substr(0, sp)] = unhex(s.substr(sp + 1));
    }
    if (p) pclose(p);
    return r;
  }();
  return m;
}

class RowColl : public ThreadTest {
 protected:
  void SetUp() override {
    ThreadTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(wire().size(), 4u) << "coll_wire.py did not run";
  }
  static std::string repacked(collvar_t* v) { return packed_as_received(v); }
};

TEST_F(RowColl, ColumnsLandInTheirVariablesByteForByte) {
  struct Case {
    const char* name;
    int coltype;
    int16_t host;
    int32_t card, handle;
    uint32_t flags;  // beyond the ownership bits
    int16_t ind;
  } cases[] = {
      {"set_int", SQLT_SET, host_collection, 3, 7, 0, 0},
      {"set_int", SQLT_SET, SQLT_SET, 3, 7, 0, 0},
      {"list_rows", SQLT_LIST, host_collection, 3, 11, 0, 0},
      {"row", SQLT_ROW, host_row, 2, -2, COLL_NEXTONLY, 0},
      {"row", SQLT_ROW, SQLT_ROW, 2, -2, COLL_NEXTONLY, 0},
      {"null_list", SQLT_LIST, host_collection, 0, 0, COLL_ISNULL, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.name) + " into host " + std::to_string(k.host));
    const std::string& w = wire().at(k.name);
    // An INTEGER column before the value and one behind it: the value's
    // own length places the next column.
    std::string row = unhex("00000005") + w + unhex("fffffff6");
    OneRow r({column(SQLT_INTEGER), column(k.coltype), column(SQLT_INTEGER)}, row);
    collvar_t v{};
    int32_t before = 0, after = 0;
    int16_t ind[3] = {9, 9, 9};
    std::vector<sqlda_entry> items = {item(host_long, 4, &before, &ind[0]), item(k.host, 0, &v, &ind[1]),
                                      item(host_long, 4, &after, &ind[2])};
    ASSERT_EQ(r.decode(items, st), 0);
    EXPECT_EQ(before, 5);
    EXPECT_EQ(after, -10);
    EXPECT_EQ(ind[1], k.ind);
    EXPECT_EQ(v.cl_cardinality, k.card);
    EXPECT_EQ(v.cl_handle, k.handle);
    EXPECT_EQ(v.cl_flags & ~(COLL_OWNTYPES | COLL_OWNDATA | COLL_SHIFTED), k.flags);
    EXPECT_EQ(v.cl_typed, 0);
    if (!k.ind) {
      // The packed area is the wire's, and the record packs back to the
      // same bytes (the flag word aside for the null value).
      const int32_t D = static_cast<int32_t>(w.size()) - 4 - 38 - 84 * v.cl_svr_typeinfo->nfields;
      ASSERT_EQ(v.cl_datalen, D);
      EXPECT_EQ(hex_of(std::string(v.cl_data, static_cast<size_t>(D))), hex_of(w.substr(w.size() - D)));
      EXPECT_EQ(hex_of(repacked(&v)), hex_of(w));
    }
    EXPECT_EQ(dlx_coll_free(&v), 0);
  }
}

TEST_F(RowColl, ElementsReadBackAsTheEncoderWroteThem) {
  collvar_t set{}, row{};
  int16_t ind[2];
  std::string bytes = wire().at("set_int") + wire().at("row");
  OneRow r({column(SQLT_SET), column(SQLT_ROW)}, bytes);
  std::vector<sqlda_entry> items = {item(host_collection, 0, &set, &ind[0]), item(host_row, 0, &row, &ind[1])};
  ASSERT_EQ(r.decode(items, st), 0);
  collcursor_t p;
  ASSERT_EQ(dlx_coll_open(&set, &p), 0);
  std::vector<int32_t> got;
  char el[32];
  int32_t len;
  while (dlx_coll_next(&set, &p, el, &len) == 0) {
    ASSERT_EQ(len, 4);
    got.push_back(static_cast<int32_t>((uint32_t(uint8_t(el[0])) << 24) | (uint32_t(uint8_t(el[1])) << 16) |
                                       (uint32_t(uint8_t(el[2])) << 8) | uint8_t(el[3])));
  }
  EXPECT_EQ(got, (std::vector<int32_t>{5, 1, 9}));
  dlx_coll_close(&set, &p);
  ASSERT_EQ(dlx_coll_open(&row, &p), 0);
  ASSERT_EQ(dlx_coll_next(&row, &p, el, &len), 0);
  EXPECT_EQ(hex_of(std::string(el, 4)), "0000002a");
  ASSERT_EQ(dlx_coll_next(&row, &p, el, &len), 0);
  EXPECT_EQ(std::string(el, static_cast<size_t>(len)), "abcdefghij");
  EXPECT_EQ(dlx_coll_next(&row, &p, el, &len), 100);
  dlx_coll_close(&row, &p);
  dlx_coll_free(&set);
  dlx_coll_free(&row);
}

// A variable the program typed keeps its own description when the server's
// agrees with it, and is refused (unchanged) when it does not.
TEST_F(RowColl, TypedVariableMustMatchTheDescribedType) {
  struct Case {
    int16_t elem_type, elem_len;
    int32_t rc;
  } cases[] = {{SQLT_INTEGER, 4, 0}, {SQLT_SMALLINT, 2, -1818}, {SQLT_INTEGER | 0x800, 0, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.elem_type);
    colltypeentry_t es[3] = {};
    es[0].seqno = 1;
    es[0].type = SQLT_SET;
    es[1].seqno = 2;
    es[1].level_no = 1;
    es[1].type = k.elem_type;
    es[1].length = k.elem_len;
    collvar_t* v = nullptr;
    ASSERT_EQ(dlx_cl_alloc(&v, es), 0);
    colltypeinfo_t* own = v->cl_typeinfo;
    int16_t ind = 5;
    OneRow r({column(SQLT_SET)}, wire().at("set_int"));
    std::vector<sqlda_entry> items = {item(host_collection, 0, v, &ind)};
    _sqclrca(st);
    EXPECT_EQ(r.decode(items, st), k.rc);
    EXPECT_EQ(*st->st_sqlcode, k.rc);
    EXPECT_EQ(v->cl_typeinfo, own);
    EXPECT_EQ(v->cl_typed, 1);
    if (k.rc == 0) {
      EXPECT_EQ(v->cl_cardinality, 3);
      EXPECT_EQ(v->cl_handle, 7);
      EXPECT_EQ(ind, 0);
      // A described-form field takes the server's type and length.
      EXPECT_EQ(own->entries[1].type & 0xFF, SQLT_INTEGER);
      EXPECT_EQ(own->entries[1].length, 4);
    } else {
      EXPECT_EQ(v->cl_cardinality, 0);
      EXPECT_EQ(v->cl_svr_typeinfo, nullptr);
      EXPECT_EQ(ind, 5);
    }
    v->cl_handle = 0;  // no server to release it on
    ASSERT_EQ(dlx_cl_dealloc(&v), 0);
  }
}

TEST_F(RowColl, RefusedColumnsLeaveTheVariableAsItWas) {
  const std::string set = wire().at("set_int");
  std::string longer = set;
  longer[3] = static_cast<char>(longer[3] + 1);  // one byte more than the row holds
  std::string shorter = set;
  shorter[3] = static_cast<char>(shorter[3] - 1);  // the wire form's own length disagrees
  std::string brokenarea = set;
  brokenarea[set.size() - 20] = 0x7F;  // the area's length word beyond the value
  struct Case {
    const char* what;
    int coltype;
    int16_t host;
    std::string bytes;
    int32_t rc;
  } cases[] = {
      {"ROW into a collection", SQLT_ROW, host_collection, wire().at("row"), -1818},
      {"ROW into a SET", SQLT_ROW, SQLT_SET, wire().at("row"), -1818},
      {"SET into a row", SQLT_SET, host_row, set, -1818},
      {"LIST into a ROW", SQLT_LIST, SQLT_ROW, wire().at("list_rows"), -1818},
      {"SET into an integer", SQLT_SET, host_long, set, -1818},
      {"length past the row", SQLT_SET, host_collection, longer, -408},
      {"length short of the form", SQLT_SET, host_collection, shorter, -408},
      {"area past the value", SQLT_SET, host_collection, brokenarea, -408},
      {"no length word", SQLT_SET, host_collection, std::string("\0\0", 2), -408},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The variable holds a LIST already: a refusal keeps it.
    collvar_t v{};
    const std::string& prev = wire().at("list_rows");
    ASSERT_EQ(coll_typeinfo_unpack(prev.data(), static_cast<int32_t>(prev.size()), &v, 1), 0);
    int32_t n = 0;
    int16_t ind = 3;
    OneRow r({column(k.coltype)}, k.bytes);
    std::vector<sqlda_entry> items = {item(k.host, 4, k.host == host_long ? static_cast<void*>(&n) : &v, &ind)};
    _sqclrca(st);
    EXPECT_EQ(r.decode(items, st), k.rc);
    EXPECT_EQ(*st->st_sqlcode, k.rc);
    EXPECT_EQ(ind, 3);
    EXPECT_EQ(hex_of(repacked(&v)), hex_of(prev));
    dlx_coll_free(&v);
  }
}

// A character host takes the column as a text of its own type and length
// (as the server sends it once the host type was announced); an lvarchar
// host as a length-prefixed text.
TEST_F(RowColl, TextHostsTakeTheColumnAsText) {
  char text[8];
  int16_t ind = 9;
  OneRow r({column(SQLT_LIST), column(SQLT_INTEGER)}, std::string("list{1} ", 8) + unhex("0000002a"));
  int32_t after = 0;
  std::vector<sqlda_entry> items = {item(host_fixchar, 8, text, &ind), item(host_long, 4, &after)};
  ASSERT_EQ(r.decode(items, st), 0);
  EXPECT_EQ(std::string(text, 8), "list{1} ");
  EXPECT_EQ(ind, 0);
  EXPECT_EQ(after, 42);

  char lv[16];
  OneRow q({column(SQLT_SET)}, unhex("0000000006") + "set{2}");
  items = {item(host_lvarchar, sizeof lv, lv, &ind)};
  ASSERT_EQ(q.decode(items, st), 0);
  EXPECT_STREQ(lv, "set{2}");
}

}  // namespace
