// The release of a collection variable whose value has a copy on the
// server: dlx_cl_dealloc sends request 105 with the copy's id (bytes from
// the stand-in server's log) and reads the replies; a variable without a
// server copy sends nothing.
#include "sql_fixture.h"

#include "sqlrt/collitems.h"

namespace {

class CollFree : public Sql {
 public:
  void SetUp() override {
    Sql::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(start({}));
    connect("stores@ol_peer", "t");
    ASSERT_EQ(code(), 0);
  }
};

TEST_F(CollFree, ServerCopyIsReleasedWithRequest105) {
  colltypeentry_t es[3] = {};
  es[0].seqno = 1;
  es[0].type = 19;  // SET
  es[1].seqno = 2;
  es[1].level_no = 1;
  es[1].type = 2;  // INTEGER
  es[1].length = 4;
  collvar_t* v = nullptr;
  ASSERT_EQ(dlx_cl_alloc(&v, es), 0);
  size_t n = exchanges();
  ASSERT_EQ(dlx_cl_dealloc(&v), 0);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(exchanges(), n);  // no server copy: nothing sent
  ASSERT_EQ(dlx_cl_alloc(&v, es), 0);
  v->cl_handle = 0x01020304;
  ASSERT_EQ(dlx_cl_dealloc(&v), 0);
  EXPECT_EQ(v, nullptr);
  ASSERT_TRUE(wait_exchanges(n + 1));
  const std::string last = log_lines().back();
  EXPECT_EQ(field(last, "req"), "[105, 12]");
  EXPECT_EQ(field(last, "hex"), "00690102030400" "0c");
}

}  // namespace
