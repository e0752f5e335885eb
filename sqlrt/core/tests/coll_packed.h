// A collection record packed into its counted wire form for comparing with
// the bytes a server sent: the record's own ownership bits (0x7000000) are
// taken out of the flag word it writes.
#pragma once

#include <string>

#include "sqlrt/coll.h"

inline std::string packed_as_received(collvar_t* v) {
  std::string b(static_cast<size_t>(coll_wire_size(v)), '\0');
  const int n = coll_typeinfo_pack(v, b.data());
  b.resize(n > 0 ? static_cast<size_t>(n) : 0);
  const colltypeinfo_t* ti = v->cl_typed ? v->cl_typeinfo : v->cl_svr_typeinfo;
  const size_t flags = 4 + 26 + 84 * static_cast<size_t>(ti ? ti->nfields : 0) + 8;
  if (ti && b.size() > flags) b[flags] = static_cast<char>(b[flags] & ~0x07);
  return b;
}
