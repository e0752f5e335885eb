// TEXT and BYTE value transfer: values of 0 to 70000 bytes and nulls sent
// after request 5 (request 41 and chunk streams) from every locator kind
// and file host variables into the stand-in server's sqlite BLOB and TEXT
// columns, and fetched back (request 38) into every kind, compared by
// sha256 with what sqlite holds; the chunk streams byte for byte against a
// Python struct encoder; received streams with odd chunks, refusals,
// errors and hostile codes through the in-process transport; the several
// rows of a sequential fetch.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "../xfer_internal.h"
#include "fake_conn.h"
#include "hex_of.h"
#include "sql_fixture.h"
#include "sqlrt/blob.h"
#include "sqlrt/sqlda.h"
#include "sqlrt/stmt.h"

namespace {

// The id of a prepared statement on the table the values live in: the
// server answers a fetch of a value of that statement.
int32_t prepared_select_id() {
  sqlcurs_t* c = sqli_prep(nullptr, "blobsel", "select b, x from t", nullptr, 0, 0);
  return c ? c->cs_id : -1;
}

const int32_t kSizes[] = {0, 1, 1023, 1024, 1025, 2048, 70000};

std::string make_value(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string v(n, '\0');
  for (auto& c : v) c = static_cast<char>(rng());
  return v;
}

std::string file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string sha_of(const std::string& data, const std::string& dir) {
  std::string p = dir + "/sha.in";
  std::ofstream(p, std::ios::binary) << data;
  return run("sha256sum < " + p).substr(0, 64);
}

// A chunk stream as Python's struct encodes it: chunks of `size` bytes
// ({39, n, bytes, pad}), ended by {39, 0}; hex.
std::string py_stream(const std::string& data, int size, const std::string& dir) {
  std::string p = dir + "/py.in";
  std::ofstream(p, std::ios::binary) << data;
  return run("python3 -c \"import struct,sys; d=open('" + p +
             "','rb').read(); o=b''.join(struct.pack('>hh',39,len(d[i:i+" + std::to_string(size) + "]))+d[i:i+" +
             std::to_string(size) + "]+b'\\0'*(len(d[i:i+" + std::to_string(size) + "])%2) for i in range(0,len(d)," +
             std::to_string(size) + ")); print((o+struct.pack('>hh',39,0)).hex())\"");
}

struct Fn {
  static std::string give, got;
  static size_t at;
  static int32_t open(loc_t*, int32_t, int32_t) {
    at = 0;
    return 0;
  }
  static int32_t close(loc_t*) { return 0; }
  static int32_t read(loc_t*, char* b, int32_t n) {
    size_t k = std::min(static_cast<size_t>(n), give.size() - at);
    std::memcpy(b, give.data() + at, k);
    at += k;
    return static_cast<int32_t>(k);
  }
  static int32_t write(loc_t*, char* b, int32_t n) {
    got.append(b, static_cast<size_t>(n));
    return n;
  }
};
std::string Fn::give, Fn::got;
size_t Fn::at;

// Locators of each kind over `data` (sending) or empty (receiving).
struct Kinds {
  std::string dir;
  std::vector<char> buf;
  std::string path;
  int fd = -1;
  ~Kinds() {
    if (fd >= 0) ::close(fd);
  }
  loc_t make(int kind, int32_t type, const std::string& data, bool receiving) {
    loc_t l{};
    l.loc_type = type;
    l.loc_size = -1;
    switch (kind) {
      case 0:  // memory, the caller's buffer
        buf.assign(data.begin(), data.end());
        buf.resize(std::max<size_t>(data.size(), 80000));
        l.loc_loctype = LOCMEMORY;
        l.loc_buffer = buf.data();
        l.loc_u.lc_bufsize = static_cast<int32_t>(buf.size());
        l.loc_size = receiving ? -1 : static_cast<int32_t>(data.size());
        break;
      case 1:  // memory, the runtime's buffer
        l.loc_loctype = LOCMEMORY;
        l.loc_u.lc_bufsize = -1;
        break;
      case 2:  // named file
        path = dir + "/named.val";
        if (!receiving) std::ofstream(path, std::ios::binary) << data;
        l.loc_loctype = LOCFNAME;
        l.loc_u.lc_fname = path.data();
        break;
      case 3:  // open file
        path = dir + "/open.val";
        if (!receiving) std::ofstream(path, std::ios::binary) << data;
        fd = ::open(path.c_str(), receiving ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY, 0600);
        l.loc_loctype = LOCFILE;
        l.loc_position = fd;
        break;
      case 4:  // program functions
        Fn::give = data;
        Fn::got.clear();
        l.loc_loctype = LOCUSER;
        l.loc_open = reinterpret_cast<void*>(&Fn::open);
        l.loc_close = reinterpret_cast<void*>(&Fn::close);
        l.loc_read = reinterpret_cast<void*>(&Fn::read);
        l.loc_write = reinterpret_cast<void*>(&Fn::write);
        break;
    }
    return l;
  }
  // What a receiving locator holds.
  std::string held(int kind, const loc_t& l) {
    switch (kind) {
      case 0:
      case 1: return l.loc_buffer ? std::string(l.loc_buffer, static_cast<size_t>(l.loc_size)) : "";
      case 2:
      case 3: return file_bytes(path);
      default: return Fn::got;
    }
  }
};

const char* kKind[] = {"caller memory", "runtime memory", "named file", "open file", "functions"};

class BlobPeer : public Sql {
 public:
  void SetUp() override {
    Sql::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(start_connected({"blobchunk=1024"}));
    ASSERT_EQ(database("stores"), 0);
    ASSERT_EQ(statement(kTable), 0);
  }
  static constexpr const char* kTable = "create table t (id integer primary key, b byte, x text)";
  // In a test's child process: connected, in database stores with table t.
  template <class Checker>
  void child_table(Checker& k) {
    child_connect(k);
    k.eq(database("stores"), 0, "database");
    k.eq(statement(kTable), 0, "create");
  }
  int32_t insert(int32_t id, sqlda_entry* b, sqlda_entry* x) {
    char text[] = "insert into t values (?, ?, ?)";
    char* pieces[] = {text, nullptr};
    int16_t pair[2] = {0, 0};
    sqlda_entry in[3]{};
    in[0].type = 102;  // C int
    in[0].data = reinterpret_cast<char*>(&id);
    in[1] = *b;
    in[2] = *x;
    return sqli_stmt(nullptr, pair, pieces, 3, in, nullptr, nullptr, 0);
  }
  // Column col of row 1 as TEXT, announced as `size` bytes, fetched into
  // a locator r of runtime memory; its indicator into *ind.
  int32_t fetch_text(int32_t col, int32_t size, loc_t* r, int32_t* ind) {
    *r = loc_t{};
    r->loc_loctype = LOCMEMORY;
    r->loc_u.lc_bufsize = -1;
    sqlcurs_t rec{};
    rec.cs_id = static_cast<int16_t>(prepared_select_id());
    *ind = 5;
    std::string area = desc(1, col, size);
    return _sqg_blob(&rec, area.data(), 56, 12, r, ind);
  }
  // Row id with its BYTE and TEXT from locators (host type 113), the
  // TEXT's indicator xind when given.
  int32_t insert_locators(int32_t id, loc_t* lb, loc_t* lx, int16_t* xind = nullptr) {
    sqlda_entry b{}, x{};
    b.type = x.type = 113;
    b.data = reinterpret_cast<char*>(lb);
    x.data = reinterpret_cast<char*>(lx);
    x.ind = xind;
    return insert(id, &b, &x);
  }
  std::string sqlite_sha(int32_t id, const char* col) {
    return run("python3 -c \"import sqlite3,hashlib; v=sqlite3.connect('" + dir + "/stores.db').execute('select " +
               col + " from t where id=" + std::to_string(id) +
               "').fetchone()[0]; print('null' if v is None else hashlib.sha256(v if isinstance(v,bytes) else "
               "v.encode('latin-1')).hexdigest())\"");
  }
  // The descriptor a fetched row would hold for row `id`, column `col`.
  std::string desc(int32_t id, int32_t col, int32_t size, bool null = false) {
    tblob_t d{};
    d.tb_flags = null ? TB_NULL : 0;
    d.tb_long[0] = id;
    d.tb_long[1] = col;
    d.tb_long[5] = size;
    std::string a(56, '\0');
    tblobstore(&d, a.data());
    return a;
  }
};

TEST_F(BlobPeer, EveryLocatorKindBothWays) {
  int32_t id = 0;
  Kinds k;
  k.dir = dir;
  for (int32_t n : kSizes) {
    for (int kind : {0, 2, 3, 4, 5}) {  // 5: a file host variable
      ++id;
      std::string vb = make_value(static_cast<size_t>(n), static_cast<uint32_t>(id));
      std::string vx = make_value(static_cast<size_t>(n), static_cast<uint32_t>(id) + 1000);
      SCOPED_TRACE(std::to_string(n) + " bytes from " + (kind == 5 ? "a file host variable" : kKind[kind]));
      sqlda_entry b{}, x{};
      loc_t lb{}, lx{};
      Kinds kb, kx;
      kb.dir = dir + "/b";
      kx.dir = dir + "/x";
      std::system(("mkdir -p " + kb.dir + " " + kx.dir).c_str());
      std::string fb = dir + "/hv.b", fx = dir + "/hv.x";
      if (kind == 5) {
        std::ofstream(fb, std::ios::binary) << vb;
        std::ofstream(fx, std::ios::binary) << vx;
        b.type = x.type = 116;
        b.data = fb.data();
        x.data = fx.data();
      } else {
        lb = kb.make(kind, 11, vb, false);
        lx = kx.make(kind == 4 ? 0 : kind, 12, vx, false);  // one set of functions
        b.type = x.type = 113;
        b.data = reinterpret_cast<char*>(&lb);
        x.data = reinterpret_cast<char*>(&lx);
      }
      ASSERT_EQ(insert(id, &b, &x), 0) << code();
      EXPECT_EQ(sqlite_sha(id, "b"), sha_of(vb, dir));
      EXPECT_EQ(sqlite_sha(id, "x"), sha_of(vx, dir));
    }
    // Fetched back into every kind.
    sqlcurs_t rec{};
    rec.cs_id = static_cast<int16_t>(prepared_select_id());
    for (int kind = 0; kind < 5; ++kind) {
      SCOPED_TRACE(std::to_string(n) + " bytes into " + std::string(kKind[kind]));
      std::string want = make_value(static_cast<size_t>(n), static_cast<uint32_t>(id));
      Kinds r;
      r.dir = dir;
      loc_t l = r.make(kind, 11, "", true);
      std::string area = desc(id, 1, n);
      int32_t ind = 7;
      ASSERT_EQ(_sqg_blob(&rec, area.data(), 56, 11, &l, &ind), 0) << code();
      EXPECT_EQ(ind, 0);
      EXPECT_EQ(l.loc_size, n);
      EXPECT_EQ(sha_of(r.held(kind, l), dir), sha_of(want, dir));
      if (kind == 1) std::free(l.loc_buffer);
    }
    std::string got = dir + "/fetched.val";
    int32_t ind = 7;
    std::string area = desc(id, 2, n);
    ASSERT_EQ(sq_blob_get_file(&rec, area.data(), 56, got.c_str(), 0, &ind, st), 0);
    EXPECT_EQ(sha_of(file_bytes(got), dir), sha_of(make_value(static_cast<size_t>(n), static_cast<uint32_t>(id) + 1000), dir));
  }
}

TEST_F(BlobPeer, NullValues) {
  loc_t lb{}, lx{};
  lb.loc_loctype = lx.loc_loctype = LOCMEMORY;
  lb.loc_indicator = -1;  // null by the locator
  lx.loc_indicator = 0;
  lx.loc_type = 12;
  int16_t minus = -1;  // TEXT null by the indicator
  size_t before = exchanges();
  ASSERT_EQ(insert_locators(1, &lb, &lx, &minus), 0);
  EXPECT_EQ(sqlite_sha(1, "b"), "null");
  EXPECT_EQ(sqlite_sha(1, "x"), "null");
  EXPECT_EQ(field(log_lines().back(), "req"), "[1, 22, 5, 7, 11, 12]");  // no request 41
  // A null fetched into a named file: opened and closed, no exchange.
  std::string p = dir + "/null.val";
  std::ofstream(p) << "old";
  loc_t l{};
  l.loc_loctype = LOCFNAME;
  l.loc_u.lc_fname = p.data();
  sqlcurs_t rec{};
  rec.cs_id = static_cast<int16_t>(prepared_select_id());
  int32_t ind = 0;
  before = exchanges();
  ASSERT_EQ(_sqg_blob(&rec, desc(1, 1, 0, true).data(), 56, 12, &l, &ind), 0);
  EXPECT_EQ(ind, -1);
  EXPECT_EQ(l.loc_indicator, -1);
  EXPECT_EQ(file_bytes(p), "");
  EXPECT_EQ(exchanges(), before);
  // The descriptor must be 56 bytes: anything else is a protocol error.
  EXPECT_EQ(_sqg_blob(&rec, desc(1, 1, 0).data(), 40, 12, &l, &ind), -1);
  EXPECT_EQ(code(), -408);
}

// The request bytes: request 5's descriptor, request 41, the chunk streams
// byte for byte as Python's struct encodes them, and the chunks gathered
// into full send buffers.
class BlobWire : public FakeConnTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start(8192)); }
  sqlstream_t* s() { return c->cn_stream; }
};

TEST_F(BlobWire, InputStreamsByteForByte) {
  for (int32_t n : kSizes) {
    SCOPED_TRACE(n);
    std::string v = make_value(static_cast<size_t>(n), static_cast<uint32_t>(n));
    loc_t l{};
    l.loc_loctype = LOCMEMORY;
    l.loc_buffer = v.data();
    l.loc_u.lc_bufsize = n;
    l.loc_size = n;
    l.loc_type = 12;
    l.loc_oflags = LOC_DESCFLAG;  // the server's flag 0x10 sent back
    sqlda_entry e{};
    e.type = 113;
    e.data = reinterpret_cast<char*>(&l);
    fake.sent.clear();
    fake.sends.clear();
    st->st_blobcount = 0;
    sqs_put_short(5, s());
    sqs_put_short(1, s());
    ASSERT_EQ(sq_send_hostvalue(st, &e, 113, nullptr), 0);
    EXPECT_EQ(st->st_blobcount, 1);
    ASSERT_EQ(sq_blob_send_all(&e, nullptr, 1, st), 0);
    sqs_put_short(12, s());
    ASSERT_EQ(sqs_flush(s()), 0);
    std::string desc(56, '\0');
    desc[3] = 16;  // flags
    std::string want = "00050001" "000c" "0000" "0000" + hex_of(desc) + "0029" "0001" + py_stream(v, 1024, dir) + "000c";
    EXPECT_EQ(hex_of(fake.sent), want);
    // Sends: up to the first chunk, then the chunks in full send buffers
    // (several a send: the server answers only after the request's end),
    // then the rest with 12.
    const size_t stream = want.size() / 2 - (2 + 2 + 6 + 56 + 4);
    ASSERT_EQ(fake.sends.size(), 1 + (stream + 8191) / 8192);
    EXPECT_EQ(fake.sends[0], 2 + 2 + 6 + 56 + 4);
    for (size_t i = 1; i + 1 < fake.sends.size(); ++i) EXPECT_EQ(fake.sends[i], 8192);
  }
  // A value record's locator: the same descriptor (flags 0 here).
  std::string v = "abc";
  loc_t l{};
  l.loc_loctype = LOCMEMORY;
  l.loc_buffer = v.data();
  l.loc_u.lc_bufsize = 3;
  l.loc_size = 3;
  l.loc_type = 11;
  valrec_t r{};
  r.v_type = 11;
  r.v.v_loc = &l;
  fake.sent.clear();
  st->st_blobcount = 0;
  ASSERT_EQ(sq_send_values(st, 1, &r, 1), 0);
  ASSERT_EQ(sq_blob_send_all(nullptr, &r, 1, st), 0);
  ASSERT_EQ(sqs_flush(s()), 0);
  EXPECT_EQ(hex_of(fake.sent), "00050001" "000b" "0000" "0000" + std::string(112, '0') + "0029" "0001" "0027" "0003" "61626300" "0027" "0000");
}

// A locator that fails while sending: request 40 abandons the request.
TEST_F(BlobWire, FailuresAbandonTheRequest) {
  loc_t l{};
  l.loc_loctype = LOCFNAME;
  std::string missing = dir + "/missing";
  l.loc_u.lc_fname = missing.data();
  l.loc_size = -1;
  fake.sent.clear();
  ASSERT_EQ(sq_blob_bufs(st), 0);
  EXPECT_EQ(sq_blob_send_loc(&l, st), -452);
  ASSERT_EQ(sqs_flush(s()), 0);
  EXPECT_EQ(hex_of(fake.sent), "0028");
  fake.sent.clear();
  EXPECT_EQ(sq_blob_send_file(missing.c_str(), 0, st), -461);
  EXPECT_EQ(sq_blob_send_file(std::string(129, 'a').c_str(), 0, st), -461);
  ASSERT_EQ(sqs_flush(s()), 0);
  EXPECT_EQ(hex_of(fake.sent), "00280028");
}

// Received streams: odd and empty chunks, a locator that refuses (-451:
// indicator 1 and success, the rest of the stream read), the server's
// error, reply 10, hostile codes and lengths.
TEST_F(BlobWire, ReceivedStreams) {
  sqlcurs_t rec{};
  rec.cs_id = 9;
  auto stream = [](const std::vector<std::string>& chunks) {
    std::string b;
    for (auto& p : chunks) {
      b += std::string{0, 39, static_cast<char>(p.size() >> 8), static_cast<char>(p.size())} + p;
      if (p.size() & 1) b.push_back('\0');
    }
    return b + std::string{0, 39, 0, 0};
  };
  tblob_t d{};
  d.tb_long[5] = 9;
  std::string area(56, '\0');
  tblobstore(&d, area.data());
  char buf[64];
  auto memloc = [&](int32_t size) {
    loc_t l{};
    l.loc_loctype = LOCMEMORY;
    l.loc_buffer = buf;
    l.loc_u.lc_bufsize = size;
    l.loc_type = 11;
    return l;
  };
  // Odd chunks: 9 bytes in 1, 3 and 5; then 10 and 12.
  fake.replies.push_back(stream({"a", "bcd", "efghi"}) + std::string{0, 10, 0, 12});
  loc_t l = memloc(64);
  int32_t ind = 5;
  fake.sent.clear();
  ASSERT_EQ(_sqg_blob(&rec, area.data(), 56, 11, &l, &ind), 0);
  EXPECT_EQ(std::string(buf, 9), "abcdefghi");
  EXPECT_EQ(ind, 0);
  EXPECT_TRUE(rec.cs_flags & SQ_CS_SRVCLOSED);
  EXPECT_EQ(hex_of(fake.sent), "00040009" "0026" + hex_of(area) + "000c");
  // A 4-byte buffer for 9 bytes announced: refused at open, -451.
  l = memloc(4);
  EXPECT_EQ(_sqg_blob(&rec, area.data(), 56, 11, &l, &ind), -1);
  EXPECT_EQ(*fnsqlcode(), -451);
  // A value longer than announced: the write is refused, the rest read,
  // indicator 1 and success; the next exchange is in step.
  _sqclrca(st);
  fake.replies.push_back(stream({"0123456789", "abcdefghij"}) + std::string{0, 12});
  l = memloc(64);
  ASSERT_EQ(_sqg_blob(&rec, area.data(), 56, 11, &l, &ind), 0);
  EXPECT_EQ(ind, 1);
  // The server's error instead of the stream.
  fake.replies.push_back(std::string{0, 13, static_cast<char>(0xff), static_cast<char>(0x38), 0, 0, 0, 0, 0, 0, 0, 12});
  l = memloc(64);
  EXPECT_EQ(_sqg_blob(&rec, area.data(), 56, 11, &l, &ind), -1);
  EXPECT_EQ(*fnsqlcode(), -200);
  // A code that is not 39: protocol error, the connection dropped.
  _sqclrca(st);
  fake.replies.push_back(std::string{0, 40, 0, 3, 'a', 'b', 'c', 0});
  l = memloc(64);
  EXPECT_EQ(_sqg_blob(&rec, area.data(), 56, 11, &l, &ind), -1);
  EXPECT_EQ(*fnsqlcode(), -408);
}

// Several rows of a sequential fetch: null flags and indicators, request
// 38 for each non-null value, then the streams into the rows' locators.
TEST_F(BlobWire, RowsOfASequentialFetch) {
  sqlcurs_t rec{};
  rec.cs_id = 4;
  sq_coldesc_t cols[2]{};
  cols[0].cd_type = 2;
  cols[0].cd_valoff = 0;
  cols[1].cd_type = 11;
  cols[1].cd_valoff = 4;
  rec.cs_cols = cols;
  rec.cs_ncols = 2;
  rec.cs_rowsize = 60;
  char rows[180] = {};
  rec.cs_buf = rows;
  rec.cs_bufsize = sizeof rows;
  for (int r = 0; r < 3; ++r) {
    tblob_t d{};
    d.tb_flags = r == 1 ? TB_NULL : 0;
    d.tb_long[0] = r;
    d.tb_long[5] = 4;
    tblobstore(&d, rows + r * 60 + 4);
  }
  loc_t locs[3]{};
  char mem[3][8];
  for (int r = 0; r < 3; ++r) {
    locs[r].loc_loctype = LOCMEMORY;
    locs[r].loc_buffer = mem[r];
    locs[r].loc_u.lc_bufsize = 8;
  }
  int16_t inds[3] = {9, 9, 9};
  sqlda_entry out[2]{};
  out[0].type = 102;
  out[1].type = 113;
  out[1].data = reinterpret_cast<char*>(locs);
  out[1].ind = inds;
  EXPECT_EQ(sq_blob_rows_nullmap(&rec, 3, 2, out, st), 2);
  EXPECT_EQ(inds[0], 0);
  EXPECT_EQ(inds[1], -1);
  EXPECT_EQ(locs[1].loc_indicator, -1);
  EXPECT_EQ(locs[0].loc_type, 11);
  fake.sent.clear();
  for (int r = 0; r < 3; ++r) ASSERT_EQ(sq_blob_request_row(&rec, r, 2, out, st), 0);
  ASSERT_EQ(sqs_flush(s()), 0);
  EXPECT_EQ(fake.sent.size(), 2u * 58);
  EXPECT_EQ(hex_of(fake.sent.substr(0, 2)), "0026");
  fake.replies.push_back(std::string{0, 39, 0, 4, 'r', 'o', 'w', '0', 0, 39, 0, 0} +
                         std::string{0, 39, 0, 5, 'r', 'o', 'w', '2', '!', 0, 0, 39, 0, 0} + std::string{0, 12});
  for (int r = 0; r < 3; ++r) ASSERT_EQ(sq_blob_recv_row(&rec, r, 2, out, st), 0);
  ASSERT_EQ(sq_blob_end_replies(&rec, st), 0);
  EXPECT_EQ(std::string(mem[0], 4), "row0");
  EXPECT_EQ(inds[0], 0);
  EXPECT_EQ(inds[2], 1);  // cut at the 4 bytes announced
  EXPECT_EQ(st->st_sqlca->sqlwarn.sqlwarn1, 'W');
  // A file host variable in this path: -999; an unusable type: -608.
  out[1].type = 116;
  EXPECT_EQ(sq_blob_request_row(&rec, 0, 2, out, st), -999);
  out[1].type = 100;
  EXPECT_EQ(sq_blob_request_row(&rec, 0, 2, out, st), -608);
  rec.cs_cols = nullptr;
  rec.cs_buf = nullptr;
}

}  // namespace

#include "../../values/tests/child_process.h"

namespace {

// Shift_JIS client, UTF-8 database (a child process: the locale is loaded
// once per process). Characters cross the 1024-byte boundaries both ways:
// what sqlite holds equals iconv of what was sent, and what arrives equals
// iconv of what sqlite holds. The converted pieces grow beyond 1024 bytes
// and go out as several chunks.
class BlobChild : public BlobPeer {
 public:
  BlobChild() { init_in_parent = false; }
  void SetUp() override {
    Sql::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(start({"blobchunk=1024"}));
  }
};

TEST_F(BlobChild, ShiftJisTextAcrossChunkBoundaries) {
  std::string sjis;
  for (int i = 0; i < 3; ++i) sjis += std::string(1023, 'a') + "\x93\xfa\x96\x7b\x8c\xea";  // three kanji
  std::string in = dir + "/sjis.in";
  std::ofstream(in, std::ios::binary) << sjis;
  std::string utf8_of_sjis = run("iconv -f SHIFT_JIS -t UTF-8 < " + in + " | xxd -p | tr -d '\\n'");
  childtest::run({{"CLIENT_LOCALE", "ja_jp.sjis"}, {"DB_LOCALE", "en_US.UTF-8"}}, [&](childtest::Checker& k) {
    child_table(k);
    k.expect(cv_client_to_db != nullptr && cv_db_to_client != nullptr, "converters");
    std::vector<char> buf(sjis.begin(), sjis.end());
    loc_t lx{}, lb{};
    lx.loc_loctype = lb.loc_loctype = LOCMEMORY;
    lx.loc_buffer = lb.loc_buffer = buf.data();
    lx.loc_u.lc_bufsize = lb.loc_u.lc_bufsize = static_cast<int32_t>(buf.size());
    lx.loc_size = lb.loc_size = static_cast<int32_t>(buf.size());
    lx.loc_type = 12;
    lb.loc_type = 11;  // BYTE goes unconverted
    k.eq(insert_locators(1, &lb, &lx), 0, "insert");
    std::string held = run("python3 -c \"import sqlite3; print(sqlite3.connect('" + dir +
                           "/stores.db').execute('select x, b from t').fetchone()[0].hex())\"");
    k.eq(held, utf8_of_sjis, "sqlite holds iconv of the Shift_JIS text");
    std::string heldb = run("python3 -c \"import sqlite3; print(sqlite3.connect('" + dir +
                            "/stores.db').execute('select b from t').fetchone()[0].hex())\"");
    k.eq(heldb, hex_of(sjis), "BYTE unconverted");
    // Client chunks stayed within 1024 bytes: request 41's two streams.
    bool small = true, found = false;
    for (auto& l : log_lines()) {
      std::string h = field(l, "hex");
      size_t p = h.find("00290002");
      if (p == std::string::npos) continue;
      found = true;
      p += 8;
      for (int v = 0; v < 2 && p + 8 <= h.size(); ++v) {
        for (;;) {
          if (h.substr(p, 4) != "0027") {
            small = false;
            break;
          }
          size_t len = std::stoul(h.substr(p + 4, 4), nullptr, 16);
          p += 8 + 2 * (len + len % 2);
          if (len == 0) break;
          if (len > 1024) small = false;
        }
      }
    }
    k.expect(found, "request 41 in the log");
    k.expect(small, "no chunk over 1024 bytes");
    // Back: UTF-8 chunks of 1024 from the server, converted on arrival.
    loc_t r;
    int32_t ind = 0;
    k.eq(fetch_text(2, static_cast<int32_t>(utf8_of_sjis.size() / 2), &r, &ind), 0, "fetch");
    k.eq(ind, 0, "indicator");
    std::string got = r.loc_buffer ? std::string(r.loc_buffer, static_cast<size_t>(r.loc_size)) : "";
    std::string utf8_in = dir + "/utf8.in";
    run("python3 -c \"import sqlite3; open('" + utf8_in + "','wb').write(sqlite3.connect('" + dir +
        "/stores.db').execute('select x from t').fetchone()[0])\"");
    k.eq(hex_of(got), run("iconv -f UTF-8 -t SHIFT_JIS < " + utf8_in + " | xxd -p | tr -d '\\n'"),
         "arrived as iconv of sqlite's bytes");
    std::free(r.loc_buffer);
    sqlexit();
  });
}

}  // namespace

namespace {

// A UTF-8 client of a Shift_JIS database: received TEXT grows by half on
// conversion. A runtime buffer is made with the converter's room, so the
// value arrives whole (indicator 0, the size the bytes written), not cut
// at the size the server announced.
TEST_F(BlobChild, ExpandingConversionIsNotCutAtTheAnnouncedSize) {
  std::string sjis;
  for (int i = 0; i < 700; ++i) sjis += "\x93\xfa\x96\x7b";  // 2 bytes a kanji, 3 in UTF-8
  std::string in = dir + "/sjis2.in";
  std::ofstream(in, std::ios::binary) << sjis;
  std::string want = run("iconv -f SHIFT_JIS -t UTF-8 < " + in + " | xxd -p | tr -d '\\n'");
  childtest::run({{"CLIENT_LOCALE", "en_US.UTF-8"}, {"DB_LOCALE", "ja_jp.sjis"}}, [&](childtest::Checker& k) {
    child_table(k);
    k.expect(cv_db_to_client != nullptr, "converter");
    std::vector<char> buf(sjis.begin(), sjis.end());
    loc_t lb{}, lx{};
    lb.loc_loctype = lx.loc_loctype = LOCMEMORY;
    lb.loc_buffer = lx.loc_buffer = buf.data();
    lb.loc_u.lc_bufsize = lx.loc_u.lc_bufsize = static_cast<int32_t>(buf.size());
    lb.loc_size = static_cast<int32_t>(buf.size());
    lx.loc_size = 0;
    lb.loc_type = 11;  // the Shift_JIS bytes stored as they are
    lx.loc_type = 12;
    k.eq(insert_locators(1, &lb, &lx), 0, "insert");
    // Fetched as TEXT: converted from Shift_JIS on arrival.
    loc_t r;
    int32_t ind = 0;
    k.eq(fetch_text(1, static_cast<int32_t>(sjis.size()), &r, &ind), 0, "fetch");
    k.eq(ind, 0, "not cut");
    k.eq(r.loc_size, static_cast<int32_t>(want.size() / 2), "size: the bytes written");
    k.eq(hex_of(r.loc_buffer ? std::string(r.loc_buffer, static_cast<size_t>(r.loc_size)) : ""), want, "whole");
    std::free(r.loc_buffer);
    sqlexit();
  });
}

}  // namespace
