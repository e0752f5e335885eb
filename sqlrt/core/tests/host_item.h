// A host variable as a descriptor item (type, declared length, address and
// 16-bit indicator, no typed indicator), for the statement-road tests.
#pragma once

#include <cstdint>

#include "sqlrt/sqlda.h"

inline sqlda_entry item(int16_t type, int32_t len, void* data, int16_t* ind = nullptr) {
  sqlda_entry e{};
  e.type = type;
  e.length = len;
  e.data = static_cast<char*>(data);
  e.ind = ind;
  e.ind_type = -1;
  return e;
}
