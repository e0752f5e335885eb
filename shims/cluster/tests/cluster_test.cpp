#include <gtest/gtest.h>

#include "ntshim/cluster.h"
#include "ntshim/testroot.h"

using namespace ntshim::cluster;

// Without membership nothing opens; a member opens its cluster by no name
// or by its name (any case), not by another; the switch fails every open.
TEST(Cluster, OpensOnlyTheClusterThisMachineBelongsTo) {
  ntshim::TempRoot root;
  uint32_t e = 0;
  EXPECT_EQ(open_cluster(nullptr, &e), 0u);
  EXPECT_EQ(e, kErrClusterNodeNotMember);
  ASSERT_TRUE(set_cluster_name("DBCLUSTER"));
  Handle h = open_cluster(nullptr, &e);
  EXPECT_NE(h, 0u);
  EXPECT_EQ(e, 0u);
  const std::u16string empty, mine = u"dbcluster", other = u"OTHER";
  Handle h2 = open_cluster(&mine, &e);
  EXPECT_NE(h2, 0u);
  EXPECT_EQ(open_cluster(&other, &e), 0u);
  EXPECT_EQ(e, kErrClusterNotFound);
  EXPECT_EQ(open_handles(), 2);
  EXPECT_TRUE(close_cluster(h));
  EXPECT_FALSE(close_cluster(h));
  EXPECT_TRUE(close_cluster(h2));
  EXPECT_EQ(cluster_close_enum(0), 6u);
  EXPECT_EQ(cluster_close_enum(7), 0u);
  ASSERT_TRUE(set_open_failure(1722));
  EXPECT_EQ(open_cluster(&empty, &e), 0u);
  EXPECT_EQ(e, 1722u);
  ASSERT_TRUE(set_open_failure(0));
  h = open_cluster(&empty, &e);
  EXPECT_NE(h, 0u);
  close_cluster(h);
}
