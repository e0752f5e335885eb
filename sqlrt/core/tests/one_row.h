// A cursor whose fetch buffer holds one row of varying length, for the row
// decoder's tests and fuzz target (no test framework needed).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "../conn_internal.h"
#include "../cursor_internal.h"

struct OneRow {
  sqlcurs_t c{};
  std::vector<sq_coldesc_t> cols;
  std::string row;
  OneRow(std::vector<sq_coldesc_t> d, std::string bytes) : cols(std::move(d)), row(std::move(bytes)) {
    c.cs_ncols = static_cast<int16_t>(cols.size());
    c.cs_cols = cols.data();
    c.cs_buf = row.data();
    c.cs_bufpos = row.data();
    c.cs_bufsize = static_cast<int32_t>(row.size());
    c.cs_rowsize = static_cast<int16_t>(row.size());
    c.cs_varcount = 1;
  }
  ~OneRow() {
    c.cs_cols = nullptr;
    c.cs_buf = c.cs_bufpos = nullptr;
  }
  OneRow(const OneRow&) = delete;
  OneRow& operator=(const OneRow&) = delete;
  int32_t decode(std::vector<sqlda_entry>& items, sqlthread_t* st) {
    return sq_row_decode(&c, static_cast<int32_t>(items.size()), items.data(), nullptr, 0, 0, 0, 0, st);
  }
};

// A described column of a type (its length for CHAR and INTEGER).
inline sq_coldesc_t column(int type, int32_t len = 0) {
  sq_coldesc_t d{};
  d.cd_type = static_cast<int16_t>(type);
  d.cd_typeword = static_cast<int16_t>(type);
  d.cd_len = len;
  return d;
}
