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

// One field request of GET or SET DESCRIPTOR (code, host type, length and
// address of the host variable).
#include "sqlrt/sysdesc.h"

inline desc_field_t desc_req(int16_t code, int16_t type, int32_t len, void* host) {
  desc_field_t f{};
  f.df_host = host;
  f.df_code = code;
  f.df_type = type;
  f.df_len = len;
  return f;
}
