// TEXT and BYTE columns of rows fetched by a cursor, against the stand-in
// server (sqlite behind it): single rows (each value asked for with
// requests 4 and 38 and received into a locator or a file) and arrays of
// rows (request 92 with the count, request 4, one 38 a non-null value),
// every value compared by sha256 with what sqlite holds, and the requests
// from the peer's log.
#include "fetch_fixture.h"

#include "../cursor_internal.h"
#include "host_item.h"
#include "sqlrt/blob.h"
#include "sqlrt/sqlda.h"
#include "sqlrt/stmt.h"

namespace {

// Row i (1-based) of table t: id, a BYTE of kSizes[i-1] bytes (null in
// row 3) and a TEXT of the same size (null in row 5).
const int kSizes[] = {0, 1, 1023, 1025, 2048, 70000};
constexpr int kRows = 6;

const char* kMake =
    "import sqlite3,sys; d=sqlite3.connect(sys.argv[1]); "
    "d.execute('create table t (id integer primary key, b byte, x text)'); "
    "S=[0,1,1023,1025,2048,70000]\n"
    "for i,n in enumerate(S):\n"
    "  k=i+1; b=None if k==3 else bytes((j*7+k)%256 for j in range(n)); "
    "x=None if k==5 else ''.join(chr(97+(j*3+k)%26) for j in range(n)); "
    "d.execute('insert into t values (?,?,?)',(k,b,x))\n"
    "d.commit()";

class FetchBlob : public FetchFixture {
 public:
  FetchBlob() { script = kMake; }
  // sha256 of row id's column col as sqlite holds it ("null" for null).
  std::string sqlite_sha(int32_t id, const char* col) {
    return run("python3 -c \"import sqlite3,hashlib; v=sqlite3.connect('" + dir + "/stores.db').execute('select " +
               col + " from t where id=" + std::to_string(id) +
               "').fetchone()[0]; print('null' if v is None else hashlib.sha256(v if isinstance(v,bytes) else "
               "v.encode('latin-1')).hexdigest())\"");
  }
  std::string sha_of(const std::string& data) {
    std::string p = dir + "/sha.in";
    std::ofstream(p, std::ios::binary) << data;
    return run("sha256sum < " + p).substr(0, 64);
  }
  std::string file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::vector<std::string> reqs_since(size_t n) {
    std::vector<std::string> out;
    auto l = log_lines();
    for (size_t i = n; i < l.size(); ++i) out.push_back(field(l[i], "req"));
    return out;
  }
};

// A runtime-memory locator (the runtime allocates the room).
loc_t runtime_loc() {
  loc_t l{};
  l.loc_loctype = LOCMEMORY;
  l.loc_u.lc_bufsize = -1;
  l.loc_size = -1;
  return l;
}

TEST_F(FetchBlob, SingleRowsReceiveEachValueIntoItsLocatorOrFile) {
  ASSERT_NO_FATAL_FAILURE(begin());
  for (bool scroll : {false, true}) {
    SCOPED_TRACE(scroll ? "scroll cursor" : "sequential cursor");
    sqlcurs_t* c = declare(scroll ? "bs" : "bq", "select id, b, x from t order by id", scroll ? 0x20 : 0);
    for (int k = 1; k <= kRows; ++k) {
      SCOPED_TRACE(k);
      int32_t id = 0;
      int16_t ind[3] = {9, 9, 9};
      loc_t lb = runtime_loc();
      std::string path = dir + "/x.val";
      std::ofstream(path) << "old contents";
      sqlda_entry items[3] = {item(102, 4, &id, &ind[0]), item(113, sizeof lb, &lb, &ind[1]),
                              item(116, 0, path.data(), &ind[2])};
      sqlda d{};
      d.count = 3;
      d.items = items;
      sq_fetchspec_t spec{k, static_cast<int16_t>(scroll ? 6 : 1), 0};
      size_t before = exchanges();
      ASSERT_EQ(sqli_curs_fetch(0, c, nullptr, &d, nullptr, &spec), 0) << code();
      EXPECT_EQ(id, k);
      const int n = kSizes[k - 1];
      EXPECT_EQ(ind[1], k == 3 ? -1 : 0);
      EXPECT_EQ(lb.loc_indicator, k == 3 ? -1 : 0);
      EXPECT_EQ(ind[2], k == 5 ? -1 : 0);
      if (k != 3) {
        EXPECT_EQ(lb.loc_size, n);
        EXPECT_EQ(sha_of(lb.loc_buffer ? std::string(lb.loc_buffer, static_cast<size_t>(lb.loc_size)) : ""),
                  sqlite_sha(k, "b"));
      }
      EXPECT_EQ(sha_of(file_bytes(path)), k == 5 ? sha_of("") : sqlite_sha(k, "x"));
      // Each non-null value: its own exchange of requests 4 and 38.
      auto r = reqs_since(before);
      size_t blobs = 0;
      for (auto& x : r) blobs += x == "[4, 38, 12]";
      EXPECT_EQ(blobs, static_cast<size_t>((k == 3 ? 0 : 1) + (k == 5 ? 0 : 1))) << r.size();
      if (lb.loc_mflags & 0x1) std::free(lb.loc_buffer);
    }
    EXPECT_EQ(sqli_curs_close(0, c), 0);
  }
}

TEST_F(FetchBlob, ArraysReceiveTheValuesOfTheirRowsInOneExchange) {
  // moverows: the server sends every row in one bufferful, so the second
  // FETCH delivers rows that do not start the buffer.
  for (const char* knob : {"blobchunk=1024", "moverows=1"}) {
    SCOPED_TRACE(knob);
    ASSERT_NO_FATAL_FAILURE(begin({knob}));
    *fnFetArrSize() = 4;
    sqlcurs_t* c = declare("ba", "select id, b, x from t order by id");
    int32_t ids[4] = {};
    int16_t ind[3][4] = {};
    loc_t lb[4], lx[4];
    sqlda_entry items[3] = {item(102, 4, ids, ind[0]), item(113, sizeof(loc_t), lb, ind[1]),
                            item(113, sizeof(loc_t), lx, ind[2])};
    sqlda d{};
    d.count = 3;
    d.items = items;
    sq_fetchspec_t spec{0, 1, 0};
    int fetched = 0;
    for (int round = 0; round < 3 && fetched < kRows; ++round) {
      for (int k = 0; k < 4; ++k) lb[k] = lx[k] = runtime_loc();
      size_t before = exchanges();
      ASSERT_EQ(sqli_curs_fetch(0, c, nullptr, &d, nullptr, &spec), 0) << code();
      const int got = st->st_sqlca->sqlerrd[2];
      ASSERT_GT(got, 0);
      int nonnull = 0;
      for (int k = 0; k < got; ++k) {
        const int id = fetched + k + 1;
        SCOPED_TRACE(id);
        EXPECT_EQ(ids[k], id);
        EXPECT_EQ(ind[1][k], id == 3 ? -1 : 0);
        EXPECT_EQ(ind[2][k], id == 5 ? -1 : 0);
        if (id != 3) {
          ++nonnull;
          EXPECT_EQ(sha_of(lb[k].loc_buffer ? std::string(lb[k].loc_buffer, static_cast<size_t>(lb[k].loc_size)) : ""),
                    sqlite_sha(id, "b"));
        }
        if (id != 5) {
          ++nonnull;
          EXPECT_EQ(sha_of(lx[k].loc_buffer ? std::string(lx[k].loc_buffer, static_cast<size_t>(lx[k].loc_size)) : ""),
                    sqlite_sha(id, "x"));
        }
        for (loc_t* l : {&lb[k], &lx[k]})
          if (l->loc_mflags & 0x1) std::free(l->loc_buffer);
      }
      // The values of the delivered rows: one message of 92 (with their
      // count), 4 and a 38 for each.
      std::string want = "[92, 4";
      for (int v = 0; v < nonnull; ++v) want += ", 38";
      want += ", 12]";
      auto r = reqs_since(before);
      ASSERT_FALSE(r.empty());
      EXPECT_EQ(r.back(), want);
      auto hexes = log_lines();
      EXPECT_EQ(field(hexes.back(), "hex").substr(0, 8), "005c" + [&] {
        char b[5];
        std::snprintf(b, sizeof b, "%04x", nonnull);
        return std::string(b);
      }());
      fetched += got;
    }
    EXPECT_EQ(fetched, kRows);
    *fnFetArrSize() = 0;
    EXPECT_EQ(sqli_curs_close(0, c), 0);
    EXPECT_EQ(sqli_curs_free(0, c), 0);
    sqlexit();
    peer.reset();
    st = CheckGlobInit();
  }
}

}  // namespace

namespace {

// A program read function that gives 10 bytes, then fails.
int32_t g_reads = 0;
int32_t fn_open(loc_t*, int32_t, int32_t) {
  g_reads = 0;
  return 0;
}
int32_t fn_close(loc_t*) { return 0; }
int32_t fn_read(loc_t*, char* b, int32_t n) {
  if (g_reads++ > 0) return -7;
  std::memset(b, 'q', static_cast<size_t>(n < 10 ? n : 10));
  return n < 10 ? n : 10;
}

TEST_F(FetchBlob, AnOpenWhoseTextCannotBeReadIsAbandoned) {
  // The OPEN's TEXT input value fails after its first chunk: request 40
  // follows in place of the next chunk, the OPEN reports -454, the
  // stand-in runs nothing of the request and the connection goes on.
  ASSERT_NO_FATAL_FAILURE(begin());
  loc_t l{};
  l.loc_loctype = LOCUSER;
  l.loc_type = 12;
  l.loc_size = -1;
  l.loc_open = reinterpret_cast<void*>(&fn_open);
  l.loc_close = reinterpret_cast<void*>(&fn_close);
  l.loc_read = reinterpret_cast<void*>(&fn_read);
  sqlda_entry in = item(113, sizeof l, &l);
  sqlda din{};
  din.count = 1;
  din.items = &in;
  sqlcurs_t* c = sqli_curs_locate(0, "ab", 0);
  char* pieces[] = {const_cast<char*>("select id from t where x = ?"), nullptr};
  ASSERT_EQ(sqli_curs_decl_stat(0, c, "ab", pieces, &din, nullptr, 0, nullptr, nullptr, 0, 0, 0), 0);
  size_t before = exchanges();
  EXPECT_EQ(sqli_curs_open(0, c, nullptr, nullptr, nullptr, 0, 0), -454);
  auto l2 = log_lines();
  ASSERT_GT(l2.size(), before);
  const std::string hex = field(l2.back(), "hex");
  // Request 41 with one value, a chunk of 10 bytes, then 40.
  EXPECT_NE(hex.find("00290001" "0027000a" "71717171717171717171" "0028"), std::string::npos) << hex;
  EXPECT_EQ(field(l2.back(), "reply").find("13"), std::string::npos);
  // The connection still serves.
  sqlcurs_t* d = declare("ok", "select id from t where id = 4");
  int32_t id = 0;
  sqlda_entry out = item(102, 4, &id);
  sqlda dout{};
  dout.count = 1;
  dout.items = &out;
  sq_fetchspec_t spec{0, 1, 0};
  EXPECT_EQ(sqli_curs_fetch(0, d, nullptr, &dout, nullptr, &spec), 0);
  EXPECT_EQ(id, 4);
}

}  // namespace

namespace {

TEST_F(FetchBlob, SingletonSelectReceivesItsValues) {
  // SELECT ... INTO of one row: each non-null value asked for after the
  // row (requests 4 and 38), into a locator and a file host variable.
  ASSERT_NO_FATAL_FAILURE(begin());
  for (int k : {4, 6, 3}) {
    SCOPED_TRACE(k);
    int16_t ind[2] = {9, 9};
    loc_t lb = runtime_loc();
    std::string path = dir + "/single.val";
    std::ofstream(path) << "old";
    sqlda_entry out[2] = {item(113, sizeof lb, &lb, &ind[0]), item(116, 0, path.data(), &ind[1])};
    std::string q = "select b, x from t where id = " + std::to_string(k);
    char* pieces[] = {q.data(), nullptr};
    ASSERT_EQ(sqli_slct(nullptr, nullptr, pieces, 0, nullptr, 2, out, 0, nullptr, 0), 0) << code();
    EXPECT_EQ(ind[0], k == 3 ? -1 : 0);
    EXPECT_EQ(ind[1], 0);
    if (k != 3) {
      EXPECT_EQ(sha_of(lb.loc_buffer ? std::string(lb.loc_buffer, static_cast<size_t>(lb.loc_size)) : ""),
                sqlite_sha(k, "b"));
    }
    EXPECT_EQ(sha_of(file_bytes(path)), sqlite_sha(k, "x"));
    if (lb.loc_mflags & 0x1) std::free(lb.loc_buffer);
  }
}

}  // namespace
