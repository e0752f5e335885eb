// The wire form of a collection value is outside input: any bytes either
// load a record whose every element lies within its packed area (walked,
// hashed, described and packed again to the same length) or are refused.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sqlrt/coll.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  std::vector<char> buf(data, data + size);
  collvar_t c;
  std::memset(&c, 0, sizeof c);
  const int rc = coll_typeinfo_unpack(buf.data(), static_cast<int32_t>(buf.size()), &c, 1);
  if (rc != 0) {
    if (c.cl_magic != 0) std::abort();  // a refused form leaves the record
    return 0;
  }
  if (c.cl_datalen > 0 && reinterpret_cast<uintptr_t>(c.cl_data) % 8 != 0) std::abort();
  for (int32_t i = 0; i < c.cl_cardinality; ++i) {
    char* e;
    int32_t len;
    if (coll_elem_at(&c, i, &e, &len) != 0) continue;
    if (e < c.cl_data || len < 0 || e + len > c.cl_data + c.cl_datalen) std::abort();
  }
  uint32_t h;
  coll_hash_all(&c, &h);
  dlx_coll_elem_len(&c);
  dlx_coll_elem_type(&c);
  char* text = nullptr;
  if (dlx_cltypetostr(c.cl_svr_typeinfo, 1, &text) == 0) std::free(text);
  colltypeinfo_t* sub = nullptr;
  for (int n = 0; n < 4; ++n)
    if (dlx_coll_elem_typeinfo(&c, &sub, n) == 0 && !sub) std::abort();
  std::free(sub);
  std::vector<char> out(static_cast<size_t>(coll_wire_size(&c)));
  if (coll_typeinfo_pack(&c, out.data()) != static_cast<int>(out.size())) std::abort();
  // Walk, delete the first element and pack the change.
  collcursor_t pos;
  if (dlx_coll_open(&c, &pos) == 0) {
    char buf[64];
    int32_t len;
    int steps = 0;
    while (steps++ < 1000 && dlx_coll_next(&c, &pos, nullptr, &len) == 0) {
      if (dlx_coll_elem_len(&c) <= static_cast<int>(sizeof buf)) {
        char* e;
        int32_t l;
        coll_elem_at_pos(&pos, nullptr, &e, &l);
      }
    }
    if (dlx_coll_pos(&c, &pos, 1) == 0 && !(c.cl_flags & COLL_ISNULL) &&
        c.cl_svr_typeinfo->nfields > 0 && (c.cl_svr_typeinfo->entries[0].type & 0xff) != 22)
      dlx_coll_delete(&c, &pos, 0);
    dlx_coll_close(&c, &pos);
    dlx_coll_tuple(&c);
  }
  dlx_coll_free(&c);
  return 0;
}
