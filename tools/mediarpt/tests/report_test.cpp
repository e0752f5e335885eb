#include <gtest/gtest.h>
#include "mediarpt.h"
#include "rpt_test_util.h"
