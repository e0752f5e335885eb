// Smart large objects against the stand-in server, whose objects are rows
// of a sqlite table: what the client writes is what Python's sqlite3 reads
// (by sha256), what it reads is what the row holds; the data request's
// pieces from the log; seek, tell and truncate against Python's view; the
// records byte for byte against Python struct; the round trips; hostile
// read and write replies.
#include "sql_fixture.h"

#include <fcntl.h>
#include <limits.h>

#include "../fastpath_internal.h"
#include "sqlrt/int8.h"
#include "sqlrt/lo.h"

namespace {

// The peer script packs the JSON description of a record and prints its bytes as lower-case hex,
// the form hex() gives, so the two compare as text. json goes between single quotes of the shell
// and must hold none itself.
std::string enc(const std::string& json, int caps = 0xBD) {
  return run(std::string("python3 ") + PEER_LOB + " enc '" + json + "' " + std::to_string(caps));
}

// Two digits for a byte, high half first: 0x5A gives "5a". The digits must stay lower case to
// match Python's hex().
std::string hex(const void* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(d[b[i] >> 4]);
    s.push_back(d[b[i] & 15]);
  }
  return s;
}

// A linear congruential generator: the same seed gives the same bytes in each run, and the
// unsigned arithmetic wraps by definition. Bits 16 to 23 are taken because the lowest bits of such
// a generator repeat after a few steps.
std::vector<char> pattern(size_t n, uint32_t seed) {
  std::vector<char> v(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    v[i] = static_cast<char>(seed >> 16);
  }
  return v;
}

// dlx_int8_t holds a sign and a magnitude, not two's complement: high 5 and low 0 are 5 * 2^32,
// and low 1000 with sign -1 is -1000.
int64_t i8(const dlx_int8_t& v) {
  int64_t m = (static_cast<int64_t>(v.high) << 32) | v.low;
  return v.sign < 0 ? -m : m;
}

// The inverse of i8(). Zero gets sign 1, as a sign of 0 would not make a plain number. v must be
// above the lowest int64_t, which has no positive counterpart.
dlx_int8_t mk8(int64_t v) {
  dlx_int8_t r{};
  r.sign = v < 0 ? -1 : 1;
  uint64_t m = static_cast<uint64_t>(v < 0 ? -v : v);
  r.low = static_cast<uint32_t>(m);
  r.high = static_cast<uint32_t>(m >> 32);
  return r;
}

// Adds no SetUp of its own: a test calls up() with the server settings it wants, calls start()
// itself, or stays unconnected. The helpers look at the objects through Python and sqlite, past
// the client code under test.
class Lo : public Sql {
 protected:
  // The macro returns from up() alone when the start fails, so a test wraps its call of up() in
  // the same macro to stop as well.
  void up(std::vector<std::string> knobs = {}) {
    ASSERT_NO_FATAL_FAILURE(start_connected(std::move(knobs), "lo"));
  }
  // A new object with a default specification (into *spec, the caller
  // frees it): its descriptor, or -1.
  int32_t create(lo_handle* h, dlx_lo_create_spec_t** spec) {
    // Once the specification is made it belongs to the caller, even when the create after it fails
    // and -1 comes back.
    int32_t err = 0;
    if (dlx_lo_def_create_spec(spec) != 0) return -1;
    int32_t fd = dlx_lo_create(*spec, 8, h, &err);
    return err == 0 ? fd : -1;
  }
  // The id is the first 8 bytes of the handle in the machine's byte order. memcpy reads them
  // whatever the alignment of lo_bytes.
  int64_t id_of(const lo_handle& h) {
    int64_t id;
    std::memcpy(&id, h.lo_bytes, 8);
    return id;
  }
  // sha256 of the object's row as Python's sqlite3 reads it.
  std::string row_sha(const lo_handle& h) {
    return run("python3 -c \"import sqlite3,hashlib; print(hashlib.sha256(sqlite3.connect('" + dir +
               "/lobs.db').execute('select data from lob where id=?',(" + std::to_string(id_of(h)) +
               ",)).fetchone()[0]).hexdigest())\"");
  }
  // The length is counted by Python on the stored blob, so it does not rest on the client's own
  // seek or stat.
  int64_t row_len(const lo_handle& h) {
    return std::stoll(run("python3 -c \"import sqlite3; print(len(sqlite3.connect('" + dir +
                          "/lobs.db').execute('select data from lob where id=?',(" + std::to_string(id_of(h)) +
                          ",)).fetchone()[0]))\""));
  }
  // The bytes go through a file so that Python does the hashing on both sides of a comparison. The
  // temporary stream closes at the end of its statement, so the file is complete before file_sha()
  // reads it. The next call overwrites it.
  std::string sha(const char* p, size_t n) {
    std::string f = dir + "/sha.bin";
    std::ofstream(f, std::ios::binary).write(p, static_cast<std::streamsize>(n));
    return file_sha(f);
  }
  std::string file_sha(const std::string& f) {
    return run("python3 -c \"import hashlib; print(hashlib.sha256(open('" + f + "','rb').read()).hexdigest())\"");
  }
  // The piece lengths of the write request in a logged request's hex.
  static std::vector<int> pieces(const std::string& hexs) {
    // The lengths are read off the wire form itself, so a test sees how the client cut the data
    // and not only that the total arrived.
    std::vector<int> out;
    // A 16-bit big-endian number at byte i. Each byte is two digits of text, so byte 3 starts at
    // digit 6 and four digits are read.
    auto at = [&](size_t i) { return std::stoi(hexs.substr(i * 2, 4), nullptr, 16); };
    // The scan moves two bytes at a time, since the items of a request start at even offsets, and
    // stops at the code 97 (0061 in hex) or near the end of the text.
    size_t pos = 0;
    while (pos * 2 + 4 <= hexs.size() && at(pos) != 97) pos += 2;  // the request's code
    // Offsets from the request's code: the operation at byte 2, the 32-bit byte count at byte 6,
    // and the first piece after 12 bytes.
    int op = at(pos + 2);
    long count = std::stol(hexs.substr((pos + 6) * 2, 8), nullptr, 16);
    pos += 12;
    // Operation 3 carries 12 more bytes before its first piece; without this step they would be
    // read as a piece length.
    if (op == 3) pos += 12;
    long got = 0;
    // The body runs before the test, so a count of 0 still records its one empty piece. An empty
    // piece also ends the loop, which could otherwise go on without got growing.
    do {
      int n = at(pos);
      out.push_back(n);
      got += n;
      // A piece is a 2-byte length, the data, and a pad byte when the length is odd: 5 bytes of
      // data take 2 + 5 + 1 = 8.
      pos += 2 + n + (n & 1);
    } while (got < count && out.back() != 0);
    return out;
  }
};

// No server is started: the setters and accessors work on the record in memory, and the expected
// bytes come from Python, packed from the same values.
TEST_F(Lo, SpecificationByteForByteAndEveryAccessor) {
  dlx_lo_create_spec_t* s = nullptr;
  ASSERT_EQ(dlx_lo_def_create_spec(&s), 0);
  ASSERT_NE(s, nullptr);
  // The defaults are 0 for both flag words, -1 for the two sizes and the extent size, and no
  // storage space name.
  EXPECT_EQ(hex(s, sizeof *s), enc("[[\"spec\", 0, 0, -1, -1, -1, \"\"]]"));
  EXPECT_EQ(dlx_lo_specget_flags(s), 0);
  EXPECT_EQ(dlx_lo_specget_def_open_flags(s), 0);
  EXPECT_EQ(dlx_lo_specget_extsz(s), -1);
  dlx_int8_t v{};
  ASSERT_EQ(dlx_lo_specget_estbytes(s, &v), 0);
  EXPECT_EQ(i8(v), -1);
  ASSERT_EQ(dlx_lo_specget_maxbytes(s, &v), 0);
  EXPECT_EQ(i8(v), -1);
  // Set every field: an int8 with junk in its padding leaves the record's
  // padding zero.
  EXPECT_EQ(dlx_lo_specset_flags(s, 0x22), 0);
  EXPECT_EQ(dlx_lo_specset_def_open_flags(s, 0x4), 0);
  dlx_int8_t est = mk8(70000);
  reinterpret_cast<unsigned char*>(&est)[10] = 0xEE;
  reinterpret_cast<unsigned char*>(&est)[11] = 0xEE;
  EXPECT_EQ(dlx_lo_specset_estbytes(s, &est), 0);
  // The value is 21474836480, high 5 and low 0, so a setter that lost or swapped the halves would
  // show in the record.
  dlx_int8_t mx = mk8(int64_t{5} << 32);
  EXPECT_EQ(dlx_lo_specset_maxbytes(s, &mx), 0);
  EXPECT_EQ(dlx_lo_specset_extsz(s, 64), 0);
  EXPECT_EQ(dlx_lo_specset_sbspace(s, "sbsp"), 0);
  // 34 is 0x22, and the four-character name is filled up with blanks to the field's 18.
  EXPECT_EQ(hex(s, sizeof *s), enc("[[\"spec\", 34, 4, 70000, 21474836480, 64, \"sbsp              \"]]"));
  EXPECT_EQ(dlx_lo_specget_flags(s), 0x22);
  EXPECT_EQ(dlx_lo_specget_def_open_flags(s), 4);
  EXPECT_EQ(dlx_lo_specget_extsz(s), 64);
  ASSERT_EQ(dlx_lo_specget_estbytes(s, &v), 0);
  EXPECT_EQ(i8(v), 70000);
  ASSERT_EQ(dlx_lo_specget_maxbytes(s, &v), 0);
  EXPECT_EQ(i8(v), int64_t{5} << 32);
  // The storage space name: 25 characters keep 18; reading it back.
  EXPECT_EQ(dlx_lo_specset_sbspace(s, "abcdefghijklmnopqrstuvwxy"), 0);
  EXPECT_EQ(std::string(s->ls_sbspace, 18), "abcdefghijklmnopqr");
  // The length given counts the terminator: 19 is the least that returns all 18 characters, 18
  // returns 17, and 1 leaves room for the terminator alone. A length of 0 or below is refused, and
  // a null text means the buffer is not compared.
  struct {
    int32_t len;
    int32_t rc;
    const char* text;
  } cases[] = {{40, 0, "abcdefghijklmnopqr"}, {19, 0, "abcdefghijklmnopqr"}, {18, 0, "abcdefghijklmnopq"},
               {5, 0, "abcd"}, {1, 0, ""}, {0, -1, nullptr}, {-3, -1, nullptr}};
  for (auto& c : cases) {
    char buf[41];
    // The fill has no zero byte, so a missing terminator cannot pass for a shorter string.
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(dlx_lo_specget_sbspace(s, buf, c.len), c.rc) << c.len;
    if (c.text) {
      EXPECT_STREQ(buf, c.text) << c.len;
    }
  }
  // A short name after a long one: blanks must replace the rest, or "cdef" and what follows would
  // remain from the name set before.
  dlx_lo_specset_sbspace(s, "ab");
  char b19[19];
  ASSERT_EQ(dlx_lo_specget_sbspace(s, b19, 19), 0);
  EXPECT_EQ(std::string(b19), "ab                ");  // trailing blanks kept
  // Null and foreign records are refused.
  dlx_lo_stat_t foreign{};
  // A status record passed as a specification. Its kind field tells the two apart, so the cast
  // pointer gets -1 from the setter and the accessors instead of having its bytes taken for other
  // fields.
  foreign.lst_kind = DLX_LO_STAT_KIND;
  auto* fs = reinterpret_cast<dlx_lo_create_spec_t*>(&foreign);
  EXPECT_EQ(dlx_lo_specset_flags(fs, 1), -1);
  EXPECT_EQ(dlx_lo_specget_flags(fs), -1);
  EXPECT_EQ(dlx_lo_specget_extsz(nullptr), -1);
  EXPECT_EQ(dlx_lo_specset_estbytes(s, nullptr), -1);
  EXPECT_EQ(dlx_lo_specget_maxbytes(s, nullptr), -1);
  EXPECT_EQ(dlx_lo_specset_sbspace(s, nullptr), -1);
  EXPECT_EQ(dlx_lo_specget_sbspace(fs, b19, 19), -1);
  // The same the other way round, a specification passed as a status record. The accessor that
  // returns a pointer answers null where the others answer -1.
  auto* st8 = reinterpret_cast<dlx_lo_stat_t*>(s);
  EXPECT_EQ(dlx_lo_stat_uid(st8), -1);
  EXPECT_EQ(dlx_lo_stat_cspec(st8), nullptr);
  EXPECT_EQ(dlx_lo_stat_size(st8, &v), -1);
  EXPECT_EQ(dlx_lo_spec_free(nullptr), -1);
  EXPECT_EQ(dlx_lo_spec_free(s), 0);
  EXPECT_EQ(dlx_lo_stat_free(nullptr), -1);
}

TEST_F(Lo, StatusRecordByteForByteAndItsAccessors) {
  ASSERT_NO_FATAL_FAILURE(up());
  dlx_lo_create_spec_t* spec = nullptr;
  ASSERT_EQ(dlx_lo_def_create_spec(&spec), 0);
  lo_handle h{};
  // err starts at 1 so that the 0 found later proves that the call stored it.
  int32_t err = 1;
  int32_t fd = dlx_lo_create(spec, 8, &h, &err);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(dlx_lo_specget_def_open_flags(spec), 0x10000);  // bit 0x10000 set by create
  auto data = pattern(1234, 3);
  ASSERT_EQ(dlx_lo_write(fd, data.data(), 1234, &err), 1234);
  dlx_lo_stat_t* s = nullptr;
  ASSERT_EQ(dlx_lo_stat(fd, &s), 0);
  ASSERT_NE(s, nullptr);
  // The times are the server's and cannot be known beforehand, so they are read from the row and
  // put into the expected record. The row's specification comes along in hex.
  std::string times = run("python3 -c \"import sqlite3; r=sqlite3.connect('" + dir +
                          "/lobs.db').execute('select ctime, mtime, spec from lob where id=?',(" +
                          std::to_string(id_of(h)) + ",)).fetchone(); print(r[0], r[1], r[2].hex())\"");
  std::istringstream is(times);
  long ctime = 0, mtime = 0;
  std::string spechex;
  is >> ctime >> mtime >> spechex;
  // The row holds the record as it stood after create had set bit 0x10000 in it, so spec is
  // compared as it is now and not with its defaults.
  EXPECT_EQ(spechex, hex(spec, sizeof *spec));
  // mtime is passed twice because the expected access time equals the modification time; 250 is
  // the microseconds part checked below.
  EXPECT_EQ(hex(s, sizeof *s), enc("[[\"stat\", 1234, " + std::to_string(getuid()) + ", " + std::to_string(mtime) +
                                   ", " + std::to_string(mtime) + ", 250, " + std::to_string(ctime) + ", 1, \"" +
                                   spechex + "\"]]"));
  dlx_int8_t size{};
  ASSERT_EQ(dlx_lo_stat_size(s, &size), 0);
  EXPECT_EQ(i8(size), 1234);
  EXPECT_EQ(dlx_lo_stat_uid(s), static_cast<int32_t>(getuid()));
  EXPECT_EQ(dlx_lo_stat_atime(s), mtime);
  EXPECT_EQ(dlx_lo_stat_mtime_sec(s), mtime);
  EXPECT_EQ(dlx_lo_stat_mtime_usec(s), 250);
  EXPECT_EQ(dlx_lo_stat_ctime(s), ctime);
  EXPECT_EQ(dlx_lo_stat_refcnt(s), 1);
  // The specification lies inside the status record, 40 bytes in. It is not freed by itself and
  // ends with s.
  dlx_lo_create_spec_t* cs = dlx_lo_stat_cspec(s);
  EXPECT_EQ(reinterpret_cast<char*>(cs), reinterpret_cast<char*>(s) + 40);
  EXPECT_EQ(dlx_lo_specget_def_open_flags(cs), 0x10000);
  EXPECT_EQ(dlx_lo_specget_flags(reinterpret_cast<dlx_lo_create_spec_t*>(s)), -1);
  EXPECT_EQ(dlx_lo_stat_free(s), 0);
  EXPECT_EQ(dlx_lo_close(fd), 0);
  dlx_lo_spec_free(spec);
}

// The parameter is the object's size in bytes. The test seeks back 1000 bytes from the end, so a
// size below 1000 does not fit it.
class LoSizes : public Lo, public ::testing::WithParamInterface<int32_t> {};

TEST_P(LoSizes, WrittenEqualsTheRowAndReadEqualsWritten) {
  const int32_t n = GetParam();
  ASSERT_NO_FATAL_FAILURE(up());
  auto data = pattern(static_cast<size_t>(n), static_cast<uint32_t>(n));
  const std::string want = sha(data.data(), data.size());
  // From a buffer.
  lo_handle h1{};
  int32_t err = 1;
  ASSERT_EQ(dlx_lo_from_buffer(&h1, n, data.data(), &err), 0);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(row_sha(h1), want);
  // Create and write: the pieces in the log.
  dlx_lo_create_spec_t* spec = nullptr;
  ASSERT_EQ(dlx_lo_def_create_spec(&spec), 0);
  lo_handle h2{};
  int32_t fd = dlx_lo_create(spec, 8, &h2, &err);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(dlx_lo_write(fd, data.data(), n, &err), n);
  EXPECT_EQ(err, 0);
  std::vector<int> expect_pieces;
  // 70000 bytes give pieces of 32000, 32000 and 6000; 1048576 bytes give 32 full pieces and one of
  // 24576.
  for (int32_t left = n; left > 0; left -= 32000) expect_pieces.push_back(left < 32000 ? left : 32000);
  // The write must be the last request in the log here, so no call to the server may come between
  // it and this line.
  EXPECT_EQ(pieces(field(log_lines().back(), "hex")), expect_pieces);
  EXPECT_EQ(row_sha(h2), want);
  // Read back from the start, in one request.
  std::vector<char> back(static_cast<size_t>(n) + 16, '\x5A');
  // back has 16 bytes beyond n, filled with 0x5A: the byte at n shows whether the read stored more
  // than it was asked for.
  dlx_int8_t zero = mk8(0);
  size_t before = exchanges();
  ASSERT_EQ(dlx_lo_readwithseek(fd, back.data(), n, &zero, 0, &err), n);
  EXPECT_EQ(exchanges(), before + 1);
  EXPECT_EQ(sha(back.data(), static_cast<size_t>(n)), want);
  EXPECT_EQ(back[static_cast<size_t>(n)], '\x5A');
  // read goes on from the position: at the end nothing is left.
  EXPECT_EQ(dlx_lo_read(fd, back.data(), 100, &err), 0);
  EXPECT_EQ(err, 0);
  // seek and tell against Python's view of the blob.
  dlx_int8_t off = mk8(0), pos{};
  // Origin 2 counts from the end, 1 from the current position and 0 from the start. Offset 0 from
  // the end therefore gives the object's length.
  ASSERT_EQ(dlx_lo_seek(fd, &off, 2, &pos), 0);
  EXPECT_EQ(i8(pos), row_len(h2));
  off = mk8(-1000);
  // The position is at the end after the seek before, so -1000 leads to n - 1000, which is 69000
  // for 70000 bytes.
  ASSERT_EQ(dlx_lo_seek(fd, &off, 1, &pos), 0);
  EXPECT_EQ(i8(pos), n - 1000);
  ASSERT_EQ(dlx_lo_tell(fd, &pos), 0);
  EXPECT_EQ(i8(pos), n - 1000);
  // 5000 bytes are asked for where 1000 are left: the count returned is what there was, and that
  // is no error.
  ASSERT_EQ(dlx_lo_read(fd, back.data(), 5000, &err), 1000);
  EXPECT_EQ(std::memcmp(back.data(), data.data() + n - 1000, 1000), 0);
  // Truncate: Python sees the shorter blob.
  dlx_int8_t cut = mk8(n / 2);
  ASSERT_EQ(dlx_lo_truncate(fd, &cut), 0);
  EXPECT_EQ(row_len(h2), n / 2);
  // The hash of the first half shows that truncate kept the front of the object, which the length
  // alone would not.
  EXPECT_EQ(row_sha(h2), sha(data.data(), static_cast<size_t>(n / 2)));
  EXPECT_EQ(dlx_lo_close(fd), 0);
  // To a buffer (the first object, whole).
  char* buf = nullptr;
  // h1 is a separate object, so the truncation of h2 must not show in it. The call allocates the
  // buffer and the test frees it with free().
  ASSERT_EQ(dlx_lo_to_buffer(&h1, n, &buf, &err), 0);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(sha(buf, static_cast<size_t>(n)), want);
  free(buf);
  dlx_lo_spec_free(spec);
}

// Both sizes exceed what a 16-bit length can hold and need several pieces.
INSTANTIATE_TEST_SUITE_P(Sizes, LoSizes, ::testing::Values(70000, 1 << 20));

TEST_F(Lo, RoundTripsFromTheLog) {
  ASSERT_NO_FATAL_FAILURE(up());
  auto data = pattern(70000, 9);
  lo_handle h{};
  int32_t err = 0;
  ASSERT_EQ(dlx_lo_from_buffer(&h, 70000, data.data(), &err), 0);
  // The first open of a thread: the lookup (101) and the call (102).
  size_t before = exchanges();
  int32_t fd = dlx_lo_open(&h, 4, &err);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(exchanges(), before + 2);
  auto lines = log_lines();
  EXPECT_EQ(field(lines[lines.size() - 2], "req"), "[101, 12]");
  EXPECT_EQ(field(lines.back(), "req"), "[102, 12]");
  // 42 is the length of the routine's text without its terminator; it must change together with
  // the text.
  EXPECT_NE(field(lines[lines.size() - 2], "hex").find(hex("function daltrix.dlx_lo_open(blob,integer)", 42)),
            std::string::npos);
  before = exchanges();
  // The lookup of the first open is kept, so the second sends only the call.
  int32_t fd2 = dlx_lo_open(&h, 4, &err);
  ASSERT_GE(fd2, 0);
  EXPECT_EQ(exchanges(), before + 1);
  std::vector<char> back(70000);
  before = exchanges();
  ASSERT_EQ(dlx_lo_read(fd2, back.data(), 70000, &err), 70000);
  EXPECT_EQ(exchanges(), before + 1);
  EXPECT_EQ(back, data);
  // Another thread looks the routine up once itself.
  std::thread t([&] {
    // The routine cache hangs on each thread's own state, so it starts empty here although the
    // main thread has just filled its own. A failed ASSERT leaves only the lambda.
    sqlthread_t* ts = CheckGlobInit();
    ASSERT_NE(ts, nullptr);
    EXPECT_EQ(ts->st_routines, nullptr);
  });
  t.join();
  dlx_lo_close(fd);
  dlx_lo_close(fd2);
}

TEST_F(Lo, TheRoutineCacheIsPerConnection) {
  ASSERT_NO_FATAL_FAILURE(up());
  lo_handle h{};
  int32_t err = 0;
  char one = 'x';
  ASSERT_EQ(dlx_lo_from_buffer(&h, 1, &one, &err), 0);
  size_t before = exchanges();
  connect("stores@ol_peer", "lo2");
  ASSERT_EQ(code(), 0);
  // Counted after the connect, so that exchanges of the connect itself do not blur the two
  // expected of the open.
  size_t after_connect = exchanges();
  // The handle made on the first connection serves on the second, since it names the stored
  // object; the looked-up routine does not carry over.
  int32_t fd = dlx_lo_open(&h, 4, &err);
  ASSERT_GE(fd, 0);
  // Another connection: its own lookup first.
  EXPECT_EQ(exchanges(), after_connect + 2);
  (void)before;
  dlx_lo_close(fd);
}

TEST_F(Lo, CopiesBetweenFilesAndObjects) {
  // The setting names the directory of the server's files. It is the test's own, so both sides'
  // files can be compared.
  ASSERT_NO_FATAL_FAILURE(up({"lob_srvfile=" + dir}));
  auto data = pattern(70000, 17);
  std::string in = dir + "/client_in.bin";
  std::ofstream(in, std::ios::binary).write(data.data(), 70000);
  dlx_lo_create_spec_t* spec = nullptr;
  lo_handle h{};
  int32_t fd = create(&h, &spec);
  ASSERT_GE(fd, 0);
  // A client file through the data requests (32000-byte reads).
  size_t before = exchanges();
  EXPECT_EQ(dlx_lo_copy_to_lo(fd, in.c_str(), 0), 0);
  // 70000 bytes in reads of 32000 make three writes, of 32000, 32000 and 6000 bytes, with one
  // exchange each.
  EXPECT_EQ(exchanges(), before + 3);
  EXPECT_EQ(row_sha(h), file_sha(in));
  // The three failures have their own codes: the file cannot be opened, the name is null, the
  // reading fails. The hash after them shows that none of them changed the object.
  EXPECT_EQ(dlx_lo_copy_to_lo(fd, (dir + "/none.bin").c_str(), 0), -461);
  EXPECT_EQ(dlx_lo_copy_to_lo(fd, nullptr, 0), -1822);
  EXPECT_EQ(dlx_lo_copy_to_lo(fd, dir.c_str(), 0), -463);  // opens, but cannot be read
  EXPECT_EQ(row_sha(h), file_sha(in));
  // A server file: the from_file routine with offset 0 and count -1.
  std::string srvname = "server_in.bin";
  std::ofstream(dir + "/" + srvname, std::ios::binary).write(data.data(), 5000);
  dlx_int8_t zero = mk8(0), pos{};
  // Going back to the start and cutting to nothing leaves the 5000 bytes of the next copy as the
  // whole object, not as an addition to the 70000.
  ASSERT_EQ(dlx_lo_seek(fd, &zero, 0, &pos), 0);
  ASSERT_EQ(dlx_lo_truncate(fd, &zero), 0);
  EXPECT_EQ(dlx_lo_copy_to_lo(fd, srvname.c_str(), 0x10000000), 0);
  std::string req = field(log_lines().back(), "hex");
  // Three integer arguments, each ending in its 4-byte value: the flags 10000000, the offset 0,
  // and the count -1 as ffffffff.
  EXPECT_NE(req.find("000200000a0010000000" "000200000a0000000000" "000200000a00ffffffff"), std::string::npos) << req;
  EXPECT_EQ(row_sha(h), sha(data.data(), 5000));
  // To a server file: the name comes back; the file equals the object.
  int32_t size = 0;
  char* name = dlx_lo_copy_to_file_sz(&h, "out", 0x10000000, &size);
  ASSERT_NE(name, nullptr) << code();
  EXPECT_EQ(size, 5000);
  EXPECT_EQ(file_sha(dir + "/" + name), sha(data.data(), 5000));
  char result[PATH_MAX];
  ASSERT_EQ(dlx_lo_copy_to_file(&h, "out2", 0x10000000, result), 0);
  // name + 3 skips "out": the server's suffix is the same for both copies of this object, whatever
  // the name before it. name is still needed here, so it is freed after this line.
  EXPECT_EQ(std::string(result), std::string("out2") + (name + 3));
  free(name);
  EXPECT_EQ(dlx_lo_copy_to_file(&h, "out3", 0x10000000, nullptr), -1822);
  // The file name template routine and the column information.
  char fname[64];
  ASSERT_EQ(dlx_lo_filename(&h, "tmpl", fname, sizeof fname), 0);
  // result + 4 skips "out2" and leaves the suffix of the copy above, which the template routine
  // must give again.
  EXPECT_EQ(std::string(fname), std::string("tmpl") + (result + 4));
  dlx_lo_create_spec_t* ci = nullptr;
  ASSERT_EQ(dlx_lo_def_create_spec(&ci), 0);
  ASSERT_EQ(dlx_lo_col_info("tab.col", ci), 0);
  EXPECT_EQ(dlx_lo_specget_extsz(ci), 16);
  char sb[19];
  dlx_lo_specget_sbspace(ci, sb, 19);
  EXPECT_STREQ(sb, "sbspace1          ");
  // Alter: the row's specification becomes the one sent.
  dlx_lo_specset_extsz(ci, 99);
  // ci holds the column's values with the extent size changed to 99; the row is compared with the
  // whole record, not with that field alone.
  ASSERT_EQ(dlx_lo_alter(&h, ci), 0);
  EXPECT_EQ(run("python3 -c \"import sqlite3; print(sqlite3.connect('" + dir +
                "/lobs.db').execute('select spec from lob where id=?',(" + std::to_string(id_of(h)) +
                ",)).fetchone()[0].hex())\""),
            hex(ci, sizeof *ci));
  EXPECT_EQ(dlx_lo_release(&h), 0);
  EXPECT_EQ(dlx_lo_close(fd), 0);
  dlx_lo_spec_free(ci);
  dlx_lo_spec_free(spec);
}

TEST_F(Lo, ArgumentChecksSendNothing) {
  ASSERT_NO_FATAL_FAILURE(up());
  size_t before = exchanges();
  char buf[8];
  int32_t err = 0;
  // The descriptors here were never opened. A call that got past its argument check would go to
  // the server, and the count of exchanges at the end would show it.
  EXPECT_EQ(dlx_lo_read(-1, buf, 8, &err), -1);
  EXPECT_EQ(err, -1822);
  EXPECT_EQ(dlx_lo_read(1, buf, -1, &err), -1);
  EXPECT_EQ(dlx_lo_write(1, nullptr, 8, &err), -1);
  EXPECT_EQ(err, -1822);
  EXPECT_EQ(dlx_lo_readwithseek(1, buf, 8, nullptr, 0, &err), -1);
  EXPECT_EQ(dlx_lo_open(nullptr, 4, &err), -1);
  EXPECT_EQ(err, -1822);
  EXPECT_EQ(dlx_lo_seek(1, nullptr, 0, nullptr), -1822);
  EXPECT_EQ(dlx_lo_tell(1, nullptr), -1822);
  EXPECT_EQ(dlx_lo_stat(1, nullptr), -1822);
  EXPECT_EQ(dlx_lo_col_info(nullptr, nullptr), -1822);
  char* out = nullptr;
  lo_handle h{};
  // A size of 0 is refused with -1 as the error, not the -1822 of the other checks, and out stays
  // null.
  EXPECT_EQ(dlx_lo_to_buffer(&h, 0, &out, &err), -1);
  EXPECT_EQ(err, -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(exchanges(), before);
}

// up() is not called, so there is no connection to use. read and write return -1 and put the code
// into err, while close returns the code itself.
TEST_F(Lo, NoConnectionIsMinus1803) {
  char buf[8];
  int32_t err = 0;
  EXPECT_EQ(dlx_lo_read(1, buf, 8, &err), -1);
  EXPECT_EQ(err, -1803);
  EXPECT_EQ(dlx_lo_write(1, buf, 8, &err), -1);
  EXPECT_EQ(err, -1803);
  EXPECT_EQ(dlx_lo_close(1), -1803);
}

// Hostile or failing read and write replies.
struct WireCase {
  const char* name;
  const char* knob;
  bool write;
  int32_t nbytes;
  int32_t result;
  int32_t error;
  // Whether the client has given up the connection after the call, seen as a null st_curconn.
  bool dropped;
};

class LoReplies : public Lo, public ::testing::WithParamInterface<WireCase> {};

TEST_P(LoReplies, ResultAndErrorAndTheLinkAfter) {
  const WireCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(up());
  auto data = pattern(100, 1);
  lo_handle h{};
  int32_t err = 0;
  // The object is made with a server that has no special setting, so the odd reply meets only the
  // call under test and not the preparation.
  ASSERT_EQ(dlx_lo_from_buffer(&h, 40, data.data(), &err), 0);
  int32_t fd = dlx_lo_open(&h, 4, &err);
  ASSERT_GE(fd, 0);
  sqlexit();
  peer.reset();
  ASSERT_NO_FATAL_FAILURE(start({c.knob}, "q"));
  connect("stores@ol_peer", "lo");
  // The descriptor ended with the first session, so the object is opened again by its handle. The
  // handle still names the same 40-byte row.
  fd = dlx_lo_open(&h, 4, &err);
  ASSERT_GE(fd, 0) << err;
  // 200 bytes are more than any case asks for, and the fill 0x11 shows what the read left alone.
  std::vector<char> buf(200, '\x11');
  int32_t r = c.write ? dlx_lo_write(fd, data.data(), c.nbytes, &err) : dlx_lo_read(fd, buf.data(), c.nbytes, &err);
  EXPECT_EQ(r, c.result);
  EXPECT_EQ(err, c.error);
  EXPECT_EQ(st->st_curconn == nullptr, c.dropped);
  if (!c.write && c.result > 0) {
    EXPECT_EQ(std::memcmp(buf.data(), data.data(), static_cast<size_t>(c.result)), 0);
    EXPECT_EQ(buf[static_cast<size_t>(c.result)], '\x11');  // nothing beyond what was asked
  }
  if (!c.dropped) {
    // The close gets a proper answer only if the reply before it was read to its end. Surplus
    // bytes left in the stream would be taken for the reply to this call.
    EXPECT_EQ(dlx_lo_close(fd), 0);  // the stream is still in step
    EXPECT_EQ(st->st_inrequest, 0);
  }
}

// The object has 40 bytes, so asking for 100 gives 40. In the two cases with too many bytes the
// caller gets the 10 or 20 asked for and the rest is thrown away. The last argument names the
// cases, and gtest allows only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(
    Table, LoReplies,
    ::testing::Values(
        WireCase{"ReadFewerThanAsked", "lob_srvfile=.", false, 100, 40, 0, false},
        WireCase{"ReadZero", "lob_srvfile=.", false, 0, 0, 0, false},
        WireCase{"MoreBytesThanAsked", "lob_more=3000", false, 10, 10, 0, false},
        WireCase{"MoreThanOnePieceTooMany", "lob_more=70000", false, 20, 20, 0, false},
        WireCase{"NegativeTotal", "lob_negtotal", false, 10, -1, -463, false},
        WireCase{"NegativePiece", "lob_negpiece", false, 10, -1, -463, false},
        WireCase{"WriteAnswered13", "lob_write13", true, 10, -1, -408, true},
        WireCase{"WriteZeroIsOneEmptyPiece", "lob_srvfile=.", true, 0, 0, 0, false}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(Lo, CProgram) {
  // Only the server is started; the program opens its own connection. Its error output is merged
  // in, so a failed check shows in the message below.
  ASSERT_NO_FATAL_FAILURE(start({"lob_srvfile=" + dir}));
  std::string out = run(std::string(SQLRT_LO_PROGRAM) + " " + dir + " 2>&1");
  size_t at = out.find("ok id=");
  ASSERT_NE(at, std::string::npos) << out;
  // The program's first line is "file=NAME", so the name begins at character 5 and ends before the
  // first line break.
  std::string file = out.substr(5, out.find('\n') - 5);
  std::vector<char> data(70000);
  // The same formula as in lo_program.c; the two must change together.
  for (int i = 0; i < 70000; ++i) data[static_cast<size_t>(i)] = static_cast<char>(i * 7 + (i >> 8));
  EXPECT_EQ(file_sha(dir + "/" + file), sha(data.data(), data.size()));
  std::vector<char> three;
  // The object holds the bytes three times, 210000 in all: the program's write, then the server
  // file and the client file, both appended at the end.
  for (int k = 0; k < 3; ++k) three.insert(three.end(), data.begin(), data.end());
  lo_handle h{};
  // "ok id=" is six characters, and stoll stops after the digits. Only the first 8 bytes of the
  // handle are filled, which is all that row_sha() uses.
  int64_t id = std::stoll(out.substr(at + 6));
  std::memcpy(h.lo_bytes, &id, 8);
  EXPECT_EQ(row_sha(h), sha(three.data(), three.size()));
}

TEST_F(Lo, ACopyThatTheObjectTakesShortIsAnError) {
  ASSERT_NO_FATAL_FAILURE(up({"lob_short"}));
  std::string in = dir + "/short.bin";
  auto data = pattern(100, 5);
  std::ofstream(in, std::ios::binary).write(data.data(), 100);
  dlx_lo_create_spec_t* spec = nullptr;
  lo_handle h{};
  int32_t fd = create(&h, &spec);
  ASSERT_GE(fd, 0);
  // The server takes fewer bytes than the client sent, and this must not pass as a finished copy.
  // The close after it shows that the descriptor still works.
  EXPECT_EQ(dlx_lo_copy_to_lo(fd, in.c_str(), 0), -464);
  EXPECT_EQ(dlx_lo_close(fd), 0);
  dlx_lo_spec_free(spec);
}

TEST_F(Lo, ACopiedFileNameBeyondPathMaxIsRefused) {
  // The lookup is request 1, the call request 2: its reply brings the size
  // and a name of PATH_MAX characters (no room for the terminator).
  std::string name(PATH_MAX, 'n');
  // Four hex digits and the terminator: a PATH_MAX of 4096 gives "1000", the length put before the
  // name in the reply.
  char len[5];
  std::snprintf(len, sizeof len, "%04x", PATH_MAX);
  std::string hexname = hex(name.data(), name.size());
  ASSERT_NO_FATAL_FAILURE(up({"replyat=2:0067" "0002" "000200000a0000000005" "002b" "00000000" "0000" "0000" +
                              std::string(len) + hexname}));
  lo_handle h{};
  // The 16 spare bytes keep a name copied with its terminator inside the test's own memory, so a
  // failure would show as a changed 'r'.
  std::vector<char> result(PATH_MAX + 16, 'r');
  EXPECT_EQ(dlx_lo_copy_to_file(&h, "x", 0x10000000, result.data()), -1823);
  EXPECT_EQ(result[0], 'r');
  // The name is refused after the reply has been read, so the connection stays.
  EXPECT_NE(st->st_curconn, nullptr);
}

TEST_F(Lo, AWriteResultBelowZeroIsTheError) {
  ASSERT_NO_FATAL_FAILURE(up());
  int32_t err = 0;
  EXPECT_EQ(dlx_lo_write(99, "abc", 3, &err), -1);  // the peer has no descriptor 99
  EXPECT_EQ(err, -9810);
  EXPECT_NE(st->st_curconn, nullptr);
  char b[4];
  // The read reports the unknown descriptor as -463, the code that a negative total gets in the
  // table above, where the write passes on the server's own -9810.
  EXPECT_EQ(dlx_lo_read(99, b, 3, &err), -1);
  EXPECT_EQ(err, -463);
}

}  // namespace
