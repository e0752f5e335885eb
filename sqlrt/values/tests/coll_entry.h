// A collection descriptor's entry from its fields, for the collection
// tests and the value-list fuzz target (no test framework needed).
#pragma once

#include <cstring>

#include "sqlrt/coll.h"

namespace colltest {

inline colltypeentry_t ent(int seq, int lvl, int par, int type, int len, const char* name = "",
                    int xid = 0) {
  colltypeentry_t e;
  std::memset(&e, 0, sizeof e);
  e.seqno = static_cast<int16_t>(seq);
  e.level_no = static_cast<int16_t>(lvl);
  e.parent_no = static_cast<int16_t>(par);
  e.type = static_cast<int16_t>(type);
  e.length = static_cast<int16_t>(len);
  e.xid = xid;
  e.fieldnmlen = static_cast<int16_t>(std::strlen(name));
  std::memcpy(e.fieldname, name, std::strlen(name));
  return e;
}

}  // namespace colltest
