// The older layouts: conversions byte for byte against a Python struct
// model (native pointers), the pairing map and the marks of converted item
// arrays, and a C program on the older records against the stand-in
// server (sqlite behind it).
#include "sql_fixture.h"

#include "hex_of.h"

#include <map>
#include <sys/mman.h>

#include "../oldlayout_internal.h"
#include "../stmt_internal.h"
#include "sqlrt/cursor.h"
#include "sqlrt/stmt.h"
#include "sqlrt/typeinfo.h"

namespace {

// The model's fake pointers (copied, never followed).
template <typename T = char>
T* P(int i) {
  return reinterpret_cast<T*>(0x1111222233334444ull + static_cast<uint64_t>(i) * 0x0101010101010101ull);
}

std::string hex(const void* p, size_t n) { return hex_of(std::string(static_cast<const char*>(p), n)); }

std::map<std::string, std::string> model() {
  std::map<std::string, std::string> m;
  std::istringstream in(run(std::string("python3 ") + SQLRT_CORE_TOOLS + "/oldlayout_model.py"));
  std::string name, h;
  while (in >> name >> h) m[name] = h;
  return m;
}

class OldLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    st = CheckGlobInit();
    ASSERT_NE(st, nullptr);
    m = model();
    ASSERT_FALSE(m.empty()) << "the Python model printed nothing";
  }
  sqlthread_t* st = nullptr;
  std::map<std::string, std::string> m;
};

TEST_F(OldLayout, RecordToOlderCopyAndBack) {
  sqlcurs_t rec{};
  rec.cs_linked = P<sqlcurs_t>(0);
  rec.cs_type = 2, rec.cs_id = 7, rec.cs_flags = 0x2F8009;
  rec.cs_ncols = 3, rec.cs_nin = 2, rec.cs_nout = 1, rec.cs_nrows = 5, rec.cs_rowsize = 40;
  rec.cs_bufsize = 50000;
  rec.cs_invals = P<sqlda_entry>(1), rec.cs_outvars = P<sqlda_entry>(2), rec.cs_text = P<char*>(3);
  rec.cs_cols = P<sq_coldesc_t>(4), rec.cs_names = P(5), rec.cs_buf = P(6), rec.cs_bufpos = P(7);
  rec.cs_name = P(8), rec.cs_carried = 0x12345678, rec.cs_firstrow = 10, rec.cs_lastrow = 20;
  rec.cs_convdesc = P<void>(9), rec.cs_defopen = 3, rec.cs_saveddesc = P(10), rec.cs_savedin = P<void>(11);
  rec.cs_typelist = P<sqlda_entry>(12);  // not mirrored

  sqlcurs_old_t* old = service18(&rec);
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(hex(old, sizeof *old), m["oldcurs"]);
  EXPECT_EQ(old->oc_bufsize, -15536);
  EXPECT_EQ(service18(&rec), old);  // the same copy, filled again
  EXPECT_EQ(service29(old), &rec);
  EXPECT_EQ(sq_oldmap_count(), 1);

  // Back: the paired record; a size the older field cannot hold stays the
  // record's own, a size the program changed is taken.
  int32_t isnew = -1;
  rec.cs_flags = 0;
  EXPECT_EQ(service23(old, &isnew), &rec);
  EXPECT_EQ(isnew, 0);
  EXPECT_EQ(rec.cs_bufsize, 50000);
  EXPECT_EQ(rec.cs_flags, 0x2F8009u);
  EXPECT_EQ(rec.cs_name, P(8));
  EXPECT_EQ(rec.cs_savedin, P<void>(11));
  old->oc_bufsize = 1000;
  service23(old, &isnew);
  EXPECT_EQ(rec.cs_bufsize, 1000);
  old->oc_bufsize = -2;  // widened with its sign
  service23(old, &isnew);
  EXPECT_EQ(rec.cs_bufsize, -2);

  // service26 fills any older record.
  sqlcurs_old_t mine{};
  rec.cs_bufsize = 50000;
  service26(&rec, &mine);
  EXPECT_EQ(hex(&mine, sizeof mine), m["oldcurs"]);

  sq_olddesc_forget(&rec);
  EXPECT_EQ(rec.cs_oldcopy, nullptr);
  EXPECT_EQ(sq_oldmap_count(), 0);
  EXPECT_EQ(service29(old), nullptr);
  EXPECT_NE(service20(&mine, nullptr, 0, st) & ST_RECFREED, 0);
  EXPECT_EQ(st->st_stmtflags & ST_RECFREED, 0);
}

TEST_F(OldLayout, DescriptorsValueRecordsAndHostLists) {
  // Older descriptor -> sqlda.
  sqlda_entry_old oi[2] = {{0x102, -1, P(1), P<int16_t>(2), P(3), P<void>(4), -1, 2, P(5)},
                           {5, 0x0802, P(6), P<int16_t>(7), P(8), P<void>(9), 101, 4, P(10)}};
  sqlda_old od{};
  od.count = 2, od.items = oi, od.allocated = 2;
  std::strcpy(od.name, "olddesc");
  std::memcpy(od.reserved, "ABCDEFGHIJ", 10);
  sqlda* da = service22(&od, 1, st);
  ASSERT_NE(da, nullptr);
  ASSERT_NE(da->items, nullptr);
  EXPECT_EQ(st->st_convdesc[0], da->items);
  sqlda h = *da;
  h.items = nullptr;
  EXPECT_EQ(hex(&h, sizeof h), m["sqlda22"]);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(hex(&da->items[i], sizeof(sqlda_entry)), m["item22_" + std::to_string(i)]) << i;
  service19(da, &od, 1, 0, st);
  EXPECT_EQ(st->st_convdesc[0], nullptr);

  // sqlda -> older descriptor with a new array.
  sqlda_entry ci[2] = {};
  ci[0].type = 0x10D, ci[0].length = 70000, ci[0].data = P(11), ci[0].ind = P<int16_t>(12), ci[0].name = P(13);
  ci[0].ind_type = -1, ci[0].ind_length = 0, ci[0].ind_data = P(14), ci[0].reserved1 = P<void>(1);
  ci[1].type = 2, ci[1].length = -1, ci[1].data = P(15), ci[1].ind_type = 103, ci[1].ind_length = 4;
  ci[1].ind_data = P(0);
  sqlda cur{};
  cur.count = 2, cur.items = ci, cur.allocated = 5;
  std::strcpy(cur.name, "curdesc");
  sqlda_old back{};
  ASSERT_EQ(service27(&cur, &back, 1), 0);
  ASSERT_NE(back.items, nullptr);
  sqlda_old bh = back;
  bh.items = nullptr;
  EXPECT_EQ(hex(&bh, sizeof bh), m["sqlda27"]);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(hex(&back.items[i], sizeof(sqlda_entry_old)), m["item27_" + std::to_string(i)]);
  cexp_free(back.items);

  // Older value records -> valrec_t.
  struct {
    int16_t type, ind, len;
  } vals[] = {{0, 0, 9}, {2, 0, 0},  {3, -1, 0},  {5, 0, 0x0802}, {12, 0, 0}, {17, 0, 0},
              {102, 0, 0}, {105, 0, 0}, {100, 0, 5}, {10, 0, 0x0C0A}, {9, 0, 0}, {45, 0, 1}};
  constexpr int kVals = sizeof vals / sizeof vals[0];
  valrec_old_t ov[kVals];
  for (int i = 0; i < kVals; ++i) {
    ov[i].vo_type = vals[i].type, ov[i].vo_ind = vals[i].ind, ov[i].vo_len = vals[i].len;
    for (int k = 0; k < 56; ++k) ov[i].vo.vo_bytes[k] = static_cast<unsigned char>(i * 16 + k + 1);
  }
  valrec_t* v = service21(ov, kVals);
  ASSERT_NE(v, nullptr);
  for (int i = 0; i < kVals; ++i) EXPECT_EQ(hex(&v[i], sizeof(valrec_t)), m["val21_" + std::to_string(i)]) << i;
  cexp_free(v);

  // Older host-variable list -> current, ended by a zeroed entry.
  hostvar_old_t hl[4] = {{P<void>(1), 1, 2, -3, 4}, {P<void>(2), 0, 5, 0x7FFF, -1},
                         {P<void>(3), 6, 0, -32768, 9}, {P<void>(4), 0, 0, 77, 88}};
  hostvar_t* hv = nullptr;
  ASSERT_EQ(service28(hl, &hv), 0);
  EXPECT_EQ(hex(hv, 4 * sizeof(hostvar_t)), m["hostvar28"]);
  cexp_free(hv);
}

// The conversions' edge cases and the rules of the marks, one case each.
TEST_F(OldLayout, EdgeCases) {
  struct Case {
    const char* what;
    std::function<void()> check;
  } cases[] = {
      {"service23 of an older copy never registered: a new record, flag set",
       [&] {
         sqlcurs_old_t o{};
         o.oc_type = 2, o.oc_id = 4, o.oc_bufsize = 4096;
         int32_t isnew = 0;
         sqlcurs_t* r = service23(&o, &isnew);
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(isnew, 1);
         EXPECT_EQ(r->cs_id, 4);
         EXPECT_EQ(r->cs_bufsize, 4096);
         EXPECT_EQ(service29(&o), nullptr);
         service20(&o, r, 1, st);  // frees the record it made
       }},
      {"16-bit flags with 0x8000: 0x8000 and only the high bits the high flags give",
       [&] {
         sqlcurs_old_t o{};
         o.oc_flags = 0x8001, o.oc_hiflags = OC_HI_DEFERRED | OC_HI_REOPT;
         int32_t isnew = 0;
         sqlcurs_t* r = service23(&o, &isnew);
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(r->cs_flags, 0x8001u | SQ_CS_DEFERRED | SQ_CS_REOPT);
         service20(&o, r, 1, st);
       }},
      {"length -1 of an older item stays -1",
       [&] {
         sqlda_entry_old oi{};
         oi.length = -1;
         sqlda_entry* e = service24(&oi, 1, 0, st);
         ASSERT_NE(e, nullptr);
         EXPECT_EQ(e->length, -1);
         EXPECT_EQ(e->owned & SQ_CONV_COPY, SQ_CONV_COPY);
         EXPECT_EQ(st->st_convdesc[1], e);
         sqlvar_free_converted(e, nullptr);
         st->st_convdesc[1] = nullptr;
       }},
      {"service19 on items a DECLARE keeps frees only the header",
       [&] {
         sqlda_entry_old oi[2] = {};
         sqlda_old od{};
         od.count = 2, od.items = oi;
         sqlda* da = service22(&od, 0, st);
         ASSERT_NE(da, nullptr);
         sqlda_entry* items = da->items;
         items[0].owned |= SQ_CONV_KEPT;
         service19(da, &od, 0, 0, st);
         EXPECT_EQ(st->st_convdesc[1], nullptr);
         EXPECT_EQ(items[0].owned & SQ_CONV_KEPT, SQ_CONV_KEPT);  // still there (the leak checker
         sqlvar_free_converted(items, nullptr);                  // would report it otherwise)
       }},
      {"sqlvar_free_converted: the thread's array loses its mark only, unmarked arrays stay",
       [&] {
         sqlda_entry_old oi{};
         sqlda_entry* e = service24(&oi, 1, 1, st);
         ASSERT_NE(e, nullptr);
         e[0].owned |= SQ_CONV_KEPT;
         sqlvar_free_converted(e, st->st_convdesc[0]);
         EXPECT_EQ(e[0].owned, SQ_CONV_COPY);
         sqlda_entry plain{};
         sqlvar_free_converted(&plain, nullptr);  // not a converted copy: untouched
         sqlvar_free_converted(e, nullptr);
         st->st_convdesc[0] = nullptr;
       }},
      {"service20 copies back, and not after the record was freed",
       [&] {
         sqlcurs_t r{};
         r.cs_id = 9;
         sqlcurs_old_t o{};
         st->st_stmtflags = 0;
         EXPECT_EQ(service20(&o, &r, 0, st), 0);
         EXPECT_EQ(o.oc_id, 9);
         o.oc_id = 1;
         st->st_stmtflags = ST_RECFREED;
         EXPECT_EQ(service20(&o, &r, 0, st), ST_RECFREED);
         EXPECT_EQ(o.oc_id, 1);
         EXPECT_EQ(st->st_stmtflags, 0);
       }},
      {"null and empty arguments",
       [&] {
         EXPECT_EQ(service18(nullptr), nullptr);
         EXPECT_EQ(service23(nullptr, nullptr), nullptr);
         EXPECT_EQ(service29(nullptr), nullptr);
         EXPECT_EQ(service22(nullptr, 1, st), nullptr);
         EXPECT_EQ(service24(nullptr, 3, 1, st), nullptr);
         EXPECT_EQ(service21(nullptr, 2), nullptr);
         sqlda_old od{};
         sqlda* da = service22(&od, 1, st);  // no items
         ASSERT_NE(da, nullptr);
         EXPECT_EQ(da->items, nullptr);
         service19(da, &od, 1, 1, st);
         hostvar_t* hv = nullptr;
         ASSERT_EQ(service28(nullptr, &hv), 0);
         ASSERT_NE(hv, nullptr);
         EXPECT_EQ(hv[0].hv_w1, 0);
         cexp_free(hv);
         EXPECT_EQ(service28(nullptr, nullptr), -1);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.check();
  }
}

// Two older copies whose addresses agree in their low 32 bits keep two
// entries (a key of 32 bits made them one).
TEST_F(OldLayout, MapKeyTakesTheWholeAddress) {
  const size_t page = 4096;
  void* a = mmap(reinterpret_cast<void*>(0x7e0000000000ull), page, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  void* b = mmap(reinterpret_cast<void*>(0x7e0100000000ull), page, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (a == MAP_FAILED || b == MAP_FAILED) GTEST_SKIP() << "the fixed addresses are taken";
  // The older copies come from the run-time table's calloc: hand out the
  // two pages in turn.
  static void* pages[2];
  static int next;
  pages[0] = a, pages[1] = b, next = 0;
  cexp_fn saved = cexp_table.slot[CEXP_CALLOC];
  auto fake = +[](size_t n, size_t s) -> void* {
    if (n * s != sizeof(sqlcurs_old_t) || next > 1) return std::calloc(n, s);
    void* p = pages[next++];
    std::memset(p, 0, n * s);
    return p;
  };
  _dltxcexp(CEXP_CALLOC, reinterpret_cast<cexp_fn>(fake), 0);
  sqlcurs_t r1{}, r2{};
  sqlcurs_old_t* o1 = service18(&r1);
  sqlcurs_old_t* o2 = service18(&r2);
  _dltxcexp(CEXP_CALLOC, saved, 0);
  ASSERT_EQ(o1, a);
  ASSERT_EQ(o2, b);
  EXPECT_EQ(sq_oldmap_count(), 2);
  EXPECT_EQ(service29(o1), &r1);
  EXPECT_EQ(service29(o2), &r2);
  // The map forgets them; the pages go back by munmap, not free.
  cexp_fn savedfree = cexp_table.slot[CEXP_FREE];
  auto nofree = +[](void* p) {
    if (p != pages[0] && p != pages[1]) std::free(p);
  };
  _dltxcexp(CEXP_FREE, reinterpret_cast<cexp_fn>(nofree), 0);
  sq_olddesc_forget(&r1);
  sq_olddesc_forget(&r2);
  _dltxcexp(CEXP_FREE, savedfree, 0);
  EXPECT_EQ(sq_oldmap_count(), 0);
  munmap(a, page);
  munmap(b, page);
  st->st_stmtflags = 0;
}

class OldProgram : public Sql {
 public:
  void SetUp() override {
    Sql::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(start({}));
  }
};

// A record's input and output arrays that the library did not convert are
// the program's own: whatever their first item's flags word holds (a
// program's array, or stack memory reused after it ended), they are
// neither read for marks nor freed with the record.
TEST_F(OldProgram, ProgramArraysAreNeverFreedWithTheRecord) {
  connect("stores@ol_peer", "t");
  ASSERT_EQ(code(), 0);
  ASSERT_EQ(sqli_db_open("stores", 0), 0);
  sqlcurs_t* rec = sqli_curs_locate(0, "s2", 1);
  ASSERT_NE(rec, nullptr);
  static sqlda_entry mine[2];
  mine[0].owned = SQ_CONV_COPY;  // looks like a converted copy, is not one
  rec->cs_invals = mine;
  rec->cs_outvars = mine;
  ASSERT_EQ(sqli_db_close(), 0);  // frees every record of the connection
  EXPECT_EQ(mine[0].owned, SQ_CONV_COPY);
  sqlexit();
}

// A named record's older copy goes with the record (CLOSE DATABASE).
TEST_F(OldProgram, CopyGoesWithItsRecord) {
  connect("stores@ol_peer", "t");
  ASSERT_EQ(code(), 0);
  ASSERT_EQ(sqli_db_open("stores", 0), 0);
  sqlcurs_t* rec = sqli_curs_locate(0, "s1", 1);
  ASSERT_NE(rec, nullptr);
  sqlcurs_old_t* old = service18(rec);
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(service29(old), rec);
  // Converted items the record keeps are freed with it.
  sqlda_entry_old oi{};
  rec->cs_invals = service24(&oi, 1, 1, st);
  ASSERT_NE(rec->cs_invals, nullptr);
  rec->cs_invals[0].owned |= SQ_CONV_KEPT;
  st->st_convdesc[0] = nullptr;
  st->st_stmtflags = 0;
  ASSERT_EQ(sqli_db_close(), 0);
  EXPECT_EQ(sq_oldmap_count(), 0);
  EXPECT_EQ(service29(old), nullptr);
  EXPECT_NE(st->st_stmtflags & ST_RECFREED, 0);
  st->st_stmtflags = 0;
  sqlexit();
}

// DECLARE keeps its converted input and output arrays: they are marked,
// outlive the converted descriptors' end (service19 frees the headers
// only), go when the record declares other arrays or is freed, and a
// program's own array is left as it was.
TEST_F(OldProgram, DeclareKeepsConvertedArrays) {
  connect("stores@ol_peer", "t");
  ASSERT_EQ(code(), 0);
  ASSERT_EQ(sqli_db_open("stores", 0), 0);
  const int32_t held = sq_oldconv_count();
  char text[] = "select n from old_marks where n > ?";
  char* pieces[] = {text, nullptr};
  sqlda_entry_old oin{}, oout[2] = {};
  sqlda_old odin{}, odout{};
  odin.count = 1, odin.items = &oin;
  odout.count = 2, odout.items = oout;
  auto declare = [&](sqlcurs_t* c, sqlda* in, sqlda* out) {
    return sqli_curs_decl_stat(0, c, "mk", pieces, in, out, 0, nullptr, nullptr, 0, 0, 0);
  };
  sqlcurs_t* c = sqli_curs_locate(0, "mk", 0);
  ASSERT_NE(c, nullptr);

  // Marked at DECLARE; the converted descriptors end, the arrays stay.
  sqlda* din = service22(&odin, 1, st);
  sqlda* dout = service22(&odout, 0, st);
  ASSERT_TRUE(din && dout);
  sqlda_entry* in1 = din->items;
  sqlda_entry* out1 = dout->items;
  ASSERT_EQ(declare(c, din, dout), 0);
  EXPECT_EQ(in1[0].owned, SQ_CONV_COPY | SQ_CONV_KEPT);
  EXPECT_EQ(out1[0].owned, SQ_CONV_COPY | SQ_CONV_KEPT);
  service19(din, &odin, 1, 0, st);
  service19(dout, &odout, 0, 0, st);
  EXPECT_EQ(sq_oldconv_count(), held + 2);
  EXPECT_EQ(in1[0].owned, SQ_CONV_COPY | SQ_CONV_KEPT);  // still the record's

  // Declared again with the same input array and a new output array: the
  // input array stays kept, the old output array goes.
  sqlda inagain{};
  inagain.count = 1, inagain.items = in1;
  dout = service22(&odout, 0, st);
  ASSERT_NE(dout, nullptr);
  sqlda_entry* out2 = dout->items;
  ASSERT_EQ(declare(c, &inagain, dout), 0);
  service19(dout, &odout, 0, 0, st);
  EXPECT_EQ(sq_oldconv_count(), held + 2);
  EXPECT_EQ(in1[0].owned, SQ_CONV_COPY | SQ_CONV_KEPT);
  EXPECT_EQ(out2[0].owned, SQ_CONV_COPY | SQ_CONV_KEPT);

  // A program's own arrays replace them: never marked, the converted
  // ones go.
  sqlda_entry mine[2] = {};
  mine[0].owned = SQ_CONV_COPY;  // looks like a converted copy, is not one
  sqlda own{};
  own.count = 2, own.items = mine;
  ASSERT_EQ(declare(c, &own, &own), 0);
  EXPECT_EQ(mine[0].owned, SQ_CONV_COPY);
  EXPECT_EQ(sq_oldconv_count(), held);

  // Kept while the thread still holds it in its slot: FREE leaves it to
  // service19, which then frees it.
  din = service22(&odin, 1, st);
  ASSERT_NE(din, nullptr);
  ASSERT_EQ(declare(c, din, nullptr), 0);
  EXPECT_EQ(din->items[0].owned, SQ_CONV_COPY | SQ_CONV_KEPT);
  ASSERT_EQ(sqli_curs_free(0, c), 0);
  EXPECT_EQ(din->items[0].owned, SQ_CONV_COPY);
  EXPECT_EQ(sq_oldconv_count(), held + 1);
  service19(din, &odin, 1, 0, st);
  EXPECT_EQ(sq_oldconv_count(), held);

  // Kept after its descriptor ended: FREE frees it.
  c = sqli_curs_locate(0, "mk", 0);
  ASSERT_NE(c, nullptr);
  dout = service22(&odout, 0, st);
  ASSERT_NE(dout, nullptr);
  ASSERT_EQ(declare(c, nullptr, dout), 0);
  service19(dout, &odout, 0, 0, st);
  EXPECT_EQ(sq_oldconv_count(), held + 1);
  ASSERT_EQ(sqli_curs_free(0, c), 0);
  EXPECT_EQ(sq_oldconv_count(), held);
  sqlexit();
}

// The program's rows against Python sqlite3 reading the file, its older
// records, converted items, value records and written-back descriptor
// against the Python struct model of the layouts; with OPTOFC the OPENs
// wait in the older record for the first FETCH.
class OldCursorProgram : public OldProgram, public ::testing::WithParamInterface<const char*> {};

TEST_P(OldCursorProgram, CProgramOnTheOlderRecords) {
  const bool optofc = std::string(GetParam()) == "optofc";
  std::string out = run(std::string(optofc ? "OPTOFC=1 " : "") + SQLRT_OLD_PROGRAM + " 2>&1");
  std::string rows, bytes;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    bool model_line = false;
    for (const char* tag : {"old ", "items ", "vals ", "od ", "addr "})
      if (l.rfind(tag, 0) == 0) model_line = true;
    (model_line ? bytes : rows) += l + "\n";
  }
  auto sqlite = [&](const char* tag, const char* where, const char* amount = "r[2]") {
    return run("python3 -c \"import sqlite3\nfor r in sqlite3.connect('" + dir +
               "/stores.db').execute('select code, n, amount from old_items where " + where +
               " order by n'): print('" + tag + "', r[0], r[1], " + amount + ")\"");
  };
  const char* cents = "'%.2f' % r[2] if r[2] is not None else None";
  std::string want = sqlite("row", "n <= 3");
  EXPECT_EQ(want, "row apple 1 12.5\nrow pear 2 None\nrow plum 3 None");
  // The described columns: CHAR(8), INTEGER, DECIMAL(8,2).
  EXPECT_EQ(rows, want + "\ndescribe code:0:8 n:2:4 amount:5:2050\n" + sqlite("fetched", "n > 0", cents) + "\n" +
                      sqlite("fetched2", "n > 200", cents) + "\nok\n");
  std::string file = dir + "/old_program.bytes";
  std::ofstream(file) << bytes;
  EXPECT_EQ(run(std::string("python3 ") + SQLRT_CORE_TOOLS + "/oldlayout_model.py program " + file + " " + GetParam()),
            "ok");
}

INSTANTIATE_TEST_SUITE_P(Modes, OldCursorProgram, ::testing::Values("plain", "optofc"));

}  // namespace
