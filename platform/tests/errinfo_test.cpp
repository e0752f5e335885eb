#include <gtest/gtest.h>

#include "hostbase/hostbase.h"

TEST(ErrInfo, Placeholder) { EXPECT_EQ(err_set(2, 5)->number, 23005); }
