/* CHECK of the runtime's C test programs: prints what failed with SQLCODE
   and the error text, and ends main with 1. */
#pragma once

#include <stdio.h>

#include <sqlrt/core.h>

#define CHECK(cond, what)                                                           \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      printf("FAIL %s: SQLCODE %d %s\n", what, *fnsqlcode(), fnsqlca()->sqlerrm); \
      return 1;                                                                     \
    }                                                                               \
  } while (0)
