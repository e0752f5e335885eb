// TEXT and BYTE locators: memory (caller and runtime buffers), named-file,
// open-file and program-function locators through open, read, write and
// close; the file host variable calls; initlocator and remloctmp; the
// errors of each kind and the bounds of memory buffers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../xfer_internal.h"
#include "sqlrt/blob.h"
#include "sqlrt/core.h"

namespace {

std::string file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class Locator : public ::testing::Test {
 protected:
  sqlthread_t* st = nullptr;
  std::string dir;
  void SetUp() override {
    char tmpl[] = "/tmp/sqlocXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    st = CheckGlobInit();
    ASSERT_NE(st, nullptr);
    _sqclrca(st);
  }
  void TearDown() override { ASSERT_EQ(std::system(("rm -rf " + dir).c_str()), 0); }
  int32_t code() { return *fnsqlcode(); }
  loc_t mem(int32_t bufsize, char* buf, int32_t type = 11) {
    loc_t l{};
    l.loc_loctype = LOCMEMORY;
    l.loc_u.lc_bufsize = bufsize;
    l.loc_buffer = buf;
    l.loc_type = type;
    l.loc_size = -1;
    return l;
  }
  // Receives `data` into a locator as the transfer routines do: the size
  // announced, open for writing, the pieces, close.
  int32_t receive(loc_t* l, const std::string& data, size_t piece = 1024) {
    l->loc_size = static_cast<int32_t>(data.size());
    if (blob_open(l, 2, static_cast<int32_t>(data.size())) != 0) return -1;
    for (size_t i = 0; i < data.size(); i += piece) {
      std::string p = data.substr(i, piece);
      if (blob_write(l, p.data(), static_cast<int32_t>(p.size())) != 0) return -1;
    }
    return blob_close(l);
  }
  std::string send(loc_t* l, size_t piece = 1024) {
    std::string out;
    if (blob_open(l, 1, 0) != 0) return "open failed";
    char buf[1024];
    for (;;) {
      int32_t n = -1;
      if (blob_read(l, buf, static_cast<int32_t>(piece), &n) != 0) return "read failed";
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    blob_close(l);
    return out;
  }
};

TEST_F(Locator, MemoryBuffers) {
  // Runtime buffer, 0 bytes: a null buffer of size 0.
  loc_t l = mem(-1, nullptr);
  EXPECT_EQ(receive(&l, ""), 0);
  EXPECT_EQ(l.loc_buffer, nullptr);
  EXPECT_EQ(l.loc_u.lc_bufsize, 0);
  // A 10-byte caller buffer for 20 bytes: -451, indicator 20.
  char small[10];
  l = mem(10, small);
  _sqclrca(st);
  EXPECT_EQ(receive(&l, std::string(20, 'x')), -1);
  EXPECT_EQ(code(), -451);
  EXPECT_EQ(l.loc_status, -451);
  EXPECT_EQ(l.loc_indicator, 20);
  // A runtime buffer of 100 bytes receiving 200: replaced by 200 bytes.
  l = mem(-1, nullptr);
  _sqclrca(st);
  ASSERT_EQ(receive(&l, std::string(100, 'a')), 0);
  EXPECT_EQ(l.loc_u.lc_bufsize, 100);
  EXPECT_EQ(l.loc_mflags & 1, 1);
  std::string v200(200, 'b');
  v200[199] = 'z';
  ASSERT_EQ(receive(&l, v200, 7), 0);
  EXPECT_EQ(l.loc_u.lc_bufsize, 200);
  EXPECT_EQ(std::string(l.loc_buffer, 200), v200);
  EXPECT_EQ(l.loc_size, 200);
  // Sent back from the runtime buffer, in pieces.
  EXPECT_EQ(send(&l, 64), v200);
  std::free(l.loc_buffer);
  // A caller buffer of 64 bytes holding a 10-byte value: a 100-byte read
  // gives the 10 bytes.
  char buf[64];
  std::memcpy(buf, "0123456789", 10);
  l = mem(64, buf);
  l.loc_size = 10;
  ASSERT_EQ(blob_open(&l, 1, 0), 0);
  char out[100];
  int32_t n = -1;
  ASSERT_EQ(blob_read(&l, out, 100, &n), 0);
  EXPECT_EQ(n, 10);
  EXPECT_EQ(std::string(out, 10), "0123456789");
  ASSERT_EQ(blob_read(&l, out, 100, &n), 0);
  EXPECT_EQ(n, 0);
  // A size larger than the buffer, or below 0, for sending: -451.
  l = mem(8, buf);
  l.loc_size = 9;
  EXPECT_EQ(blob_open(&l, 1, 0), -1);
  EXPECT_EQ(code(), -451);
  l.loc_size = -1;
  EXPECT_EQ(blob_open(&l, 1, 0), -1);
  // A write beyond the size announced: -451, nothing written past it.
  l = mem(64, buf);
  l.loc_size = 4;
  ASSERT_EQ(blob_open(&l, 2, 4), 0);
  EXPECT_EQ(blob_write(&l, "abcdef", 6), -1);
  EXPECT_EQ(code(), -451);
  // Rooms beyond the 32-bit buffer size: -465, nothing allocated.
  l = mem(-1, nullptr);
  l.loc_size = 0x7fffffff;
  EXPECT_EQ(blob_open(&l, 2, 0x7fffffff), -1);
  EXPECT_EQ(code(), -465);
  EXPECT_EQ(l.loc_buffer, nullptr);
}

TEST_F(Locator, NamedAndOpenFiles) {
  std::string p = dir + "/v.bin";
  std::vector<char> name(p.begin(), p.end());
  name.push_back('\0');
  loc_t l{};
  l.loc_loctype = LOCFNAME;
  l.loc_u.lc_fname = name.data();
  l.loc_type = 11;
  l.loc_oflags = LOC_APPEND;
  // Append to a file that does not exist: it is made (0600).
  std::string data(3000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  l.loc_size = -1;
  ASSERT_EQ(blob_open(&l, 2, 3000), 0);
  ASSERT_EQ(blob_write(&l, data.data(), 3000), 0);
  ASSERT_EQ(blob_close(&l), 0);
  EXPECT_EQ(l.loc_position, -1);
  EXPECT_EQ(file_bytes(p), data);
  struct stat sb{};
  ASSERT_EQ(stat(p.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // Appending records the end position.
  l.loc_size = -1;
  ASSERT_EQ(blob_open(&l, 2, 3), 0);
  EXPECT_EQ(l.loc_mflags, 3000);
  ASSERT_EQ(blob_write(&l, "end", 3), 0);
  ASSERT_EQ(blob_close(&l), 0);
  EXPECT_EQ(file_bytes(p), data + "end");
  // Without append the file is replaced; read back in pieces.
  l.loc_oflags = 0;
  l.loc_size = -1;
  ASSERT_EQ(blob_open(&l, 2, 3000), 0);
  ASSERT_EQ(blob_write(&l, data.data(), 3000), 0);
  ASSERT_EQ(blob_close(&l), 0);
  l.loc_size = -1;
  EXPECT_EQ(send(&l, 1000), data);
  // Trailing blanks are not part of the name.
  std::string blanks = p + "   ";
  l.loc_u.lc_fname = blanks.data();
  l.loc_size = -1;
  EXPECT_EQ(send(&l), data);
  // An open file (kind 3): the program's descriptor.
  int fd = ::open(p.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  loc_t f{};
  f.loc_loctype = LOCFILE;
  f.loc_position = fd;
  f.loc_size = -1;
  EXPECT_EQ(send(&f, 333), data);
  ::close(fd);
  f.loc_size = -2;
  EXPECT_EQ(blob_open(&f, 1, 0), -1);
  EXPECT_EQ(code(), -451);
}

TEST_F(Locator, FileNames) {
  // 128 bytes are taken, 129 refused; an empty name and no name refused;
  // a name is measured within 129 bytes (this one has no terminator).
  std::string base = dir + "/";
  std::string n128 = base + std::string(128 - base.size(), 'n');
  std::string n129 = n128 + "n";
  std::vector<char> unterminated(300, 'u');
  struct {
    const char* name;
    int32_t err;
  } rows[] = {{n128.c_str(), 0}, {n129.c_str(), -461}, {"", -461}, {"    ", -461}, {nullptr, -461},
              {unterminated.data(), -461}};
  for (auto& r : rows) {
    _sqclrca(st);
    loc_t l{};
    l.loc_loctype = LOCFNAME;
    l.loc_u.lc_fname = const_cast<char*>(r.name);
    l.loc_size = -1;
    int32_t rc = blob_open(&l, 2, 0);
    EXPECT_EQ(rc == 0 ? 0 : code(), r.err) << (r.name ? r.name : "(null)");
    if (rc == 0) blob_close(&l);
  }
  // File host variables: -466 for the name, read and write otherwise.
  EXPECT_EQ(blob_fopen(n129.c_str(), 1), -1);
  EXPECT_EQ(code(), -466);
  EXPECT_EQ(blob_fopen("", 0), -1);
  EXPECT_EQ(code(), -466);
  EXPECT_EQ(blob_fopen((dir + "/none").c_str(), 1), -1);
  EXPECT_EQ(code(), -461);
  int32_t fd = blob_fopen((dir + "/hv  ").c_str(), 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(blob_fwrite(fd, "host", 4), 0);
  EXPECT_EQ(blob_fclose(fd), 0);
  fd = blob_fopen((dir + "/hv").c_str(), 1);
  char b[8];
  int32_t n = 0;
  EXPECT_EQ(blob_fread(fd, b, 8, &n), 0);
  EXPECT_EQ(std::string(b, static_cast<size_t>(n)), "host");
  EXPECT_EQ(blob_fclose(fd), 0);
  EXPECT_EQ(blob_fclose(fd), -1);
  EXPECT_EQ(code(), -462);
  EXPECT_EQ(blob_fread(fd, b, 8, &n), -1);
  EXPECT_EQ(code(), -463);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(blob_fwrite(fd, "x", 1), -1);
  EXPECT_EQ(code(), -464);
}

struct Prog {
  static std::string got;
  static std::string give;
  static size_t at;
  static int32_t open_rc, extra;
  static int32_t open(loc_t*, int32_t, int32_t) { return open_rc; }
  static int32_t close(loc_t*) { return 0; }
  static int32_t read(loc_t*, char* b, int32_t n) {
    int32_t k = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(n), give.size() - at));
    std::memcpy(b, give.data() + at, static_cast<size_t>(k));
    at += static_cast<size_t>(k);
    return k ? k + extra : 0;
  }
  static int32_t write(loc_t*, char* b, int32_t n) {
    got.append(b, static_cast<size_t>(n));
    return n;
  }
};
std::string Prog::got, Prog::give;
size_t Prog::at;
int32_t Prog::open_rc, Prog::extra;

TEST_F(Locator, ProgramFunctions) {
  loc_t l{};
  l.loc_loctype = LOCUSER;
  l.loc_open = reinterpret_cast<void*>(&Prog::open);
  l.loc_close = reinterpret_cast<void*>(&Prog::close);
  l.loc_read = reinterpret_cast<void*>(&Prog::read);
  l.loc_write = reinterpret_cast<void*>(&Prog::write);
  l.loc_size = -1;
  Prog::give = std::string(2500, 'p');
  EXPECT_EQ(send(&l), Prog::give);
  EXPECT_EQ(l.loc_oflags & 3, 1);
  ASSERT_EQ(receive(&l, "written by the server"), 0);
  EXPECT_EQ(Prog::got, "written by the server");
  EXPECT_EQ(l.loc_oflags & 3, 2);
  // A read function returning more than asked: -454.
  Prog::at = 0;
  Prog::extra = 5;
  l.loc_size = -1;
  ASSERT_EQ(blob_open(&l, 1, 0), 0);
  char b[16];
  int32_t n = -1;
  EXPECT_EQ(blob_read(&l, b, 16, &n), -1);
  EXPECT_EQ(code(), -454);
  EXPECT_EQ(n, 0);
  Prog::extra = 0;
  // A failing open: -452 with the function's result as the second code.
  Prog::open_rc = -77;
  EXPECT_EQ(blob_open(&l, 1, 0), -1);
  EXPECT_EQ(code(), -452);
  EXPECT_EQ(st->st_sqlca->sqlerrd[1], -77);
  Prog::open_rc = 0;
  // Unknown kinds.
  l.loc_loctype = 9;
  _sqclrca(st);
  EXPECT_EQ(blob_open(&l, 1, 0), -1);
  EXPECT_EQ(code(), -450);
  EXPECT_EQ(blob_read(&l, b, 1, &n), -1);
  EXPECT_EQ(blob_write(&l, b, 1), -1);
  EXPECT_EQ(blob_close(&l), -1);
  EXPECT_EQ(l.loc_status, -450);
}

// initlocator sets up the TEXT and BYTE items' locators without a name:
// they give -461 at open and remloctmp skips them; named ones are removed.
TEST_F(Locator, InitlocatorAndRemloctmp) {
  sqlda_entry items[5]{};
  int16_t types[5] = {2, 11, 0, 12, 11};
  for (int i = 0; i < 5; ++i) items[i].type = types[i];
  sqlda d{};
  d.count = 5;
  d.items = items;
  loc_t locs[2];
  std::memset(locs, 0x5a, sizeof locs);
  EXPECT_EQ(initlocator(locs, 2, &d), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(locs[i].loc_loctype, LOCFNAME);
    EXPECT_EQ(locs[i].loc_u.lc_fname, nullptr);
    EXPECT_EQ(locs[i].loc_indicator, 0);
    EXPECT_EQ(locs[i].loc_size, -1);
    EXPECT_EQ(locs[i].loc_oflags, 3);
  }
  EXPECT_EQ(locs[0].loc_type, 11);
  EXPECT_EQ(locs[1].loc_type, 12);
  EXPECT_EQ(blob_open(&locs[0], 2, 0), -1);
  EXPECT_EQ(code(), -461);
  EXPECT_EQ(remloctmp(2, locs), 2);
  std::string p = dir + "/tmpval";
  std::ofstream(p) << "x";
  std::vector<char> nm(p.begin(), p.end());
  nm.push_back('\0');
  locs[1].loc_u.lc_fname = nm.data();
  EXPECT_EQ(remloctmp(2, locs), 2);
  EXPECT_NE(access(p.c_str(), F_OK), 0);
}

// Every file call goes through the run-time table.
TEST_F(Locator, FileCallsThroughTheRunTimeTable) {
  static int opens;
  opens = 0;
  auto myopen = +[](const char* p, int f, int m) -> int {
    ++opens;
    return ::open(p, f, m);
  };
  cexp_fn saved = cexp_table.slot[CEXP_OPEN];
  _dltxcexp(CEXP_OPEN, reinterpret_cast<cexp_fn>(myopen), 0);
  int32_t fd = blob_fopen((dir + "/t").c_str(), 0);
  cexp_table.slot[CEXP_OPEN] = saved;
  EXPECT_GE(fd, 0);
  EXPECT_EQ(opens, 1);
  blob_fclose(fd);
}

}  // namespace
