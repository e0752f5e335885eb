// Large-object copies with files of the client machine (flags without bit
// 28): the stand-in server reaches them through reply 98 during the call
// (the client's transfer answers from the peer's log), and the files and
// objects compare by sha256 with what Python reads; a transfer the client
// refuses fails the call and writes nothing.
#include "sql_fixture.h"

#include <limits.h>
#include <sys/stat.h>

#include "sqlrt/lo.h"

namespace {

class LoClient : public SqlConnected {
 protected:
  lo_handle h{};
  dlx_lo_create_spec_t* spec = nullptr;
  int32_t fd = -1;
  void SetUp() override {
    unsetenv("SQLI_XFERDIR");
    conn_name = "lo";
    SqlConnected::SetUp();
    if (HasFatalFailure()) return;
    int32_t err = 0;
    ASSERT_EQ(dlx_lo_def_create_spec(&spec), 0);
    fd = dlx_lo_create(spec, 8, &h, &err);
    ASSERT_EQ(err, 0);
    ASSERT_GE(fd, 0);
  }
  void TearDown() override {
    unsetenv("SQLI_XFERDIR");
    if (fd >= 0) dlx_lo_close(fd);
    dlx_lo_spec_free(spec);
    sqlexit();
    Sql::TearDown();
  }
  // sha256 by Python: of a file, of the object's row, of a file's slice.
  std::string py(const std::string& expr) {
    return run("python3 -c \"import hashlib, sqlite3; print(hashlib.sha256(" + expr + ").hexdigest())\"");
  }
  std::string file_sha(const std::string& f, int from = 0, int to = -1) {
    std::string slice = to < 0 ? "[" + std::to_string(from) + ":]"
                               : "[" + std::to_string(from) + ":" + std::to_string(to) + "]";
    return py("open('" + f + "','rb').read()" + slice);
  }
  std::string row_sha() {
    int64_t id;
    std::memcpy(&id, h.lo_bytes, 8);
    return py("sqlite3.connect('" + dir + "/lobs.db').execute('select data from lob where id=?',(" +
              std::to_string(id) + ",)).fetchone()[0]");
  }
  std::vector<std::string> xfer_lines() {
    std::ifstream f(logpath);
    std::vector<std::string> v;
    std::string l;
    while (std::getline(f, l))
      if (l.find("\"xfer\":") != std::string::npos) v.push_back(l);
    return v;
  }
  void restart_object() {
    dlx_int8_t zero{}, pos{};
    zero.sign = 1;
    ASSERT_EQ(dlx_lo_seek(fd, &zero, 0, &pos), 0);
    ASSERT_EQ(dlx_lo_truncate(fd, &zero), 0);
  }
};

// From a client file into the object (whole, then a slice by offset and
// count), and from the object into a client file named from a template.
TEST_F(LoClient, CopiesThroughTheFileTransfer) {
  std::string in = dir + "/client_in.bin";
  ASSERT_EQ(std::system(("head -c 70001 /dev/urandom > " + in).c_str()), 0);
  ASSERT_EQ(dlx_lo_copywithoffset_from_file(fd, in.c_str(), 0, 0, -1), 0) << code() << " " << st->st_sqlca->sqlerrm;
  EXPECT_EQ(row_sha(), file_sha(in));
  auto x = xfer_lines();
  ASSERT_EQ(x.size(), 3u);  // open, send, close
  EXPECT_NE(x[1].find("[\"size\", 70001]"), std::string::npos) << x[1];
  ASSERT_NO_FATAL_FAILURE(restart_object());
  ASSERT_EQ(dlx_lo_copywithoffset_from_file(fd, in.c_str(), 0, 1000, 5000), 0) << code();
  EXPECT_EQ(row_sha(), file_sha(in, 1000, 6000));

  int32_t size = 0;
  char* name = dlx_lo_copy_to_file_sz(&h, (dir + "/out").c_str(), 0, &size);
  ASSERT_NE(name, nullptr) << code();
  EXPECT_EQ(size, 5000);
  EXPECT_EQ(std::string(name).rfind(dir + "/out.", 0), 0u) << name;
  EXPECT_EQ(file_sha(name), row_sha());
  struct stat sb{};
  ASSERT_EQ(stat(name, &sb), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(sb.st_mode & 07777, 0644u & ~static_cast<unsigned>(mask));
  std::free(name);
  char result[PATH_MAX];
  ASSERT_EQ(dlx_lo_copy_to_file(&h, (dir + "/out2").c_str(), 0, result), 0) << code();
  EXPECT_EQ(file_sha(result), row_sha());
  // dlx_lo_copy_to_lo reads a client file itself: the same bytes.
  ASSERT_NO_FATAL_FAILURE(restart_object());
  EXPECT_EQ(dlx_lo_copy_to_lo(fd, in.c_str(), 0), 0);
  EXPECT_EQ(row_sha(), file_sha(in));
}

// With transfers turned off on the client the server's call fails: no
// name comes back, no file is written, the object keeps its bytes.
TEST_F(LoClient, RefusedTransferFailsTheCall) {
  std::string in = dir + "/client_in.bin";
  ASSERT_EQ(std::system(("head -c 3000 /dev/urandom > " + in).c_str()), 0);
  ASSERT_EQ(dlx_lo_copywithoffset_from_file(fd, in.c_str(), 0, 0, -1), 0) << code() << " " << st->st_sqlca->sqlerrm;
  setenv("SQLI_XFERDIR", "off", 1);
  int32_t size = 0;
  EXPECT_EQ(dlx_lo_copy_to_file_sz(&h, (dir + "/off").c_str(), 0, &size), nullptr);
  EXPECT_EQ(code(), -9810);
  EXPECT_NE(run("ls " + dir).find("client_in.bin"), std::string::npos);
  EXPECT_EQ(run("ls " + dir + " | grep -c '^off' || true"), "0");
  EXPECT_EQ(dlx_lo_copywithoffset_from_file(fd, in.c_str(), 0, 0, -1), -9810);
  EXPECT_EQ(row_sha(), file_sha(in));
}

}  // namespace
