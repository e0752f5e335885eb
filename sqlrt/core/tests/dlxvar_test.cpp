// Var records through the exported dlx_var entries: creation, the
// runtime's own buffers against a caller's, null flags, lengths and the
// errors of each entry.
#include <gtest/gtest.h>

#include <cstring>

#include "../conn_internal.h"
#include "sqlrt/core.h"
#include "sqlrt/dlxvar.h"

namespace {

int32_t sqlcode() { return *fnsqlcode(); }

TEST(DlxVar, RuntimeRecordsGrowAndFree) {
  dlx_var_t* v = nullptr;
  ASSERT_EQ(dlx_var_init(&v), 0);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->dv_flags, DV_RTALLOC);
  EXPECT_EQ(dlx_var_alloc(&v, 8), 0);
  EXPECT_EQ(v->dv_size, 8);
  EXPECT_EQ(v->dv_len, 8);
  EXPECT_EQ(std::memcmp(v->dv_data, "\0\0\0\0\0\0\0\0", 8), 0);
  EXPECT_EQ(dlx_var_setdata(&v, "hello, world", 12), 0);  // grows
  EXPECT_EQ(dlx_var_getlen(&v), 12);
  EXPECT_EQ(std::memcmp(dlx_var_getdata(&v), "hello, world", 12), 0);
  EXPECT_EQ(dlx_var_setlen(&v, 5), 0);
  EXPECT_EQ(dlx_var_getlen(&v), 5);
  EXPECT_EQ(dlx_var_setlen(&v, 13), -1823);
  EXPECT_EQ(dlx_var_setlen(&v, -1), -1822);
  EXPECT_EQ(dlx_var_setnull(&v, 1), 0);
  EXPECT_EQ(dlx_var_isnull(&v), 1);
  EXPECT_EQ(dlx_var_getdata(&v), nullptr);
  EXPECT_EQ(dlx_var_setdata(&v, "x", 1), 0);  // clears the null flag
  EXPECT_EQ(dlx_var_isnull(&v), 0);
  EXPECT_EQ(dlx_var_setnull(&v, 2), -1822);
  EXPECT_EQ(dlx_var_flag(&v, 0), 0);  // frees the runtime's data
  EXPECT_EQ(v->dv_data, nullptr);
  EXPECT_EQ(dlx_var_getdata(&v), nullptr);
  EXPECT_EQ(dlx_var_flag(&v, 3), -1822);
  EXPECT_EQ(dlx_var_alloc(&v, 0), -1822);
  EXPECT_EQ(dlx_var_alloc(&v, 4), 0);  // the new buffer is the runtime's
  EXPECT_EQ(v->dv_flags & DV_RTALLOC, DV_RTALLOC);
  EXPECT_EQ(dlx_var_dealloc(&v), 0);
  EXPECT_EQ(v->dv_size, 0);
  cexp_free(v);
  // setdata on no record makes one of the length.
  dlx_var_t* w = nullptr;
  EXPECT_EQ(dlx_var_setdata(&w, "abc", 3), 0);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->dv_size, 3);
  EXPECT_EQ(dlx_var_freedata(&w), 0);
  cexp_free(w);
}

TEST(DlxVar, CallersBuffersAreNeverFreedOrReplaced) {
  char buf[50] = "caller";
  dlx_var_t rec{};
  rec.dv_data = buf;
  rec.dv_size = 50;
  rec.dv_len = 6;
  dlx_var_t* v = &rec;
  char big[100];
  std::memset(big, 'b', sizeof big);
  EXPECT_EQ(dlx_var_setdata(&v, big, 100), -1823);
  EXPECT_EQ(sqlcode(), -1823);
  EXPECT_EQ(rec.dv_data, buf);  // unchanged
  EXPECT_EQ(rec.dv_len, 6);
  EXPECT_STREQ(buf, "caller");
  EXPECT_EQ(dlx_var_setdata(&v, "fits", 4), 0);
  EXPECT_EQ(std::memcmp(buf, "fits", 4), 0);
  // Dropping the data of a caller's buffer forgets it without freeing (the
  // leak checker and the stack buffer show it).
  EXPECT_EQ(dlx_var_dealloc(&v), 0);
  EXPECT_EQ(rec.dv_data, nullptr);
  rec.dv_data = buf;
  rec.dv_size = 50;
  EXPECT_EQ(dlx_var_flag(&v, 0), 0);
  EXPECT_EQ(rec.dv_data, nullptr);
  // Mode 1 hands allocation to the runtime: the caller's buffer is let go,
  // never freed later.
  rec.dv_data = buf;
  rec.dv_size = 50;
  EXPECT_EQ(dlx_var_flag(&v, 1), 0);
  EXPECT_EQ(rec.dv_data, nullptr);
  EXPECT_EQ(dlx_var_freedata(&v), 0);
  rec.dv_flags = 0;
  rec.dv_data = buf;
  rec.dv_size = 10;
  EXPECT_EQ(dlx_var_alloc(&v, 20), 0);  // a larger buffer of the runtime's own
  EXPECT_NE(rec.dv_data, buf);
  EXPECT_EQ(rec.dv_flags & DV_RTALLOC, DV_RTALLOC);
  EXPECT_EQ(dlx_var_freedata(&v), 0);
}

TEST(DlxVar, MissingRecords) {
  dlx_var_t* none = nullptr;
  struct {
    const char* what;
    int32_t rc, want;
  } cases[] = {
      {"dealloc", dlx_var_dealloc(&none), -1822},
      {"setlen", dlx_var_setlen(&none, 1), -1820},
      {"setnull", dlx_var_setnull(&none, 1), -1822},
      {"isnull", dlx_var_isnull(&none), -1822},
      {"getlen", dlx_var_getlen(&none), -1820},
      {"setdata 0", dlx_var_setdata(&none, "x", 0), -1822},
      {"freedata", dlx_var_freedata(&none), -1822},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rc, c.want) << c.what;
  EXPECT_EQ(dlx_var_getdata(&none), nullptr);
  EXPECT_EQ(sqlcode(), -1820);
  EXPECT_EQ(none, nullptr);
}

}  // namespace
