// Helpers of the collection tests (with the host items of host_item.h):
// descriptors from entries, INTEGER
// collections over a local area, big-endian integers and the integers of a
// collection in its logical order.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../core/tests/host_item.h"
#include "coll_entry.h"
#include "sqlrt/coll.h"
#include "sqlrt/typeinfo.h"

namespace colltest {

struct Ti {
  std::vector<char> mem;
  colltypeinfo_t* get() { return reinterpret_cast<colltypeinfo_t*>(mem.data()); }
  // The buffer is zero-filled and sized for one entry more than given, so a zeroed entry follows
  // the last real one; nfields counts the real ones alone.
  explicit Ti(std::vector<colltypeentry_t> es) : mem(COLLTI_SIZE(es.size() + 1), 0) {
    get()->nfields = static_cast<int16_t>(es.size());
    for (size_t i = 0; i < es.size(); ++i) get()->entries[i] = es[i];
  }
};

inline std::vector<char> be(int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  return {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
          static_cast<char>(u)};
}

// Walks the collection with a cursor of its own, so it needs no open position from the caller. The
// loop must end with 100, the end code; another nonzero code fails the test.
inline std::vector<int32_t> ints_of(collvar_t* c) {
  std::vector<int32_t> out;
  collcursor_t w;
  EXPECT_EQ(dlx_coll_open(c, &w), 0);
  char buf[8];
  int32_t len;
  int rc;
  while ((rc = dlx_coll_next(c, &w, buf, &len)) == 0) {
    EXPECT_EQ(len, 4);
    const auto* b = reinterpret_cast<unsigned char*>(buf);
    out.push_back(static_cast<int32_t>(uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 |
                                       uint32_t{b[2]} << 8 | b[3]));
  }
  EXPECT_EQ(rc, 100);
  EXPECT_EQ(dlx_coll_close(c, &w), 0);
  return out;
}

// The record c is set up over ti and area, so all three live in one object and it must not be
// copied while c is in use.
struct IntColl {
  Ti ti;
  alignas(8) char area[4 * 64];
  collvar_t c;
  // The area holds 64 integers of 4 bytes; a longer vals would write past it.
  IntColl(int kind, const std::vector<int32_t>& vals)
      : ti({ent(1, 0, 0, kind, 0), ent(2, 1, 1, SQLT_INTEGER, 4)}) {
    for (size_t i = 0; i < vals.size(); ++i) {
      const auto u = static_cast<uint32_t>(vals[i]);
      area[4 * i] = static_cast<char>(u >> 24);
      area[4 * i + 1] = static_cast<char>(u >> 16);
      area[4 * i + 2] = static_cast<char>(u >> 8);
      area[4 * i + 3] = static_cast<char>(u);
    }
    EXPECT_EQ(dlx_coll_init(&c, ti.get(), 0, area, static_cast<int32_t>(4 * vals.size())), 0);
  }
  // The cursor link is cleared first, so a test that ended early with a cursor still open is
  // cleaned up too.
  ~IntColl() {
    c.cl_curs = nullptr;
    dlx_coll_free(&c);
  }
};

}  // namespace colltest
