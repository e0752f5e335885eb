// Collection and row columns of fetched rows are outside input: a row of
// three columns (types and host variables chosen by the first bytes, the
// rest the row's bytes) either decodes, each collection or row variable
// then holding a record whose elements lie within its packed area and that
// packs again, or is refused with the variable left as it was.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../sqlrt/core/tests/one_row.h"
#include "sqlrt/coll.h"
#include "sqlrt/collitems.h"
#include "sqlrt/core.h"
#include "sqlrt/typeinfo.h"

namespace {

const int kCols[] = {SQLT_INTEGER, SQLT_SET, SQLT_MULTISET, SQLT_LIST, SQLT_ROW, SQLT_COLLECTION, SQLT_CHAR};
const int16_t kHosts[] = {host_collection, host_row, SQLT_SET, SQLT_ROW, host_long, host_fixchar, host_lvarchar};

void check_record(collvar_t* c) {
  for (int32_t i = 0; i < c->cl_cardinality && c->cl_datalen > 0; ++i) {
    char* e;
    int32_t len;
    if (coll_elem_at(c, i, &e, &len) != 0) continue;
    if (e < c->cl_data || len < 0 || e + len > c->cl_data + c->cl_datalen) std::abort();
  }
  std::vector<char> out(static_cast<size_t>(coll_wire_size(c)));
  if (coll_typeinfo_pack(c, out.data()) != static_cast<int>(out.size())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 1 << 14) return 0;
  sqlthread_t* st = CheckGlobInit();
  if (!st) return 0;
  _sqclrca(st);
  std::vector<sq_coldesc_t> cols;
  std::vector<sqlda_entry> items(3);
  collvar_t vars[3];
  std::memset(vars, 0, sizeof vars);
  int32_t ints[3] = {};
  char texts[3][16] = {};
  int16_t inds[3] = {};
  collvar_t* typed = nullptr;
  for (int i = 0; i < 3; ++i) {
    const int t = kCols[data[i] % 7];
    cols.push_back(column(t, t == SQLT_CHAR ? 8 : (t == SQLT_INTEGER ? 4 : 0)));
    const int16_t h = kHosts[(data[i] >> 3) % 7];
    std::memset(&items[i], 0, sizeof items[i]);
    items[i].type = h;
    items[i].ind = &inds[i];
    items[i].ind_type = -1;
    if (h == host_long) {
      items[i].length = 4;
      items[i].data = reinterpret_cast<char*>(&ints[i]);
    } else if (h == host_fixchar || h == host_lvarchar) {
      items[i].length = 8;
      items[i].data = texts[i];
    } else if (i == 0 && (data[3] & 1)) {
      // A variable the program typed: a SET of INTEGER.
      colltypeentry_t es[3] = {};
      es[0].seqno = 1;
      es[0].type = SQLT_SET;
      es[1].seqno = 2;
      es[1].level_no = 1;
      es[1].type = SQLT_INTEGER;
      es[1].length = 4;
      if (dlx_cl_alloc(&typed, es) != 0) return 0;
      items[i].data = reinterpret_cast<char*>(typed);
    } else {
      items[i].data = reinterpret_cast<char*>(&vars[i]);
    }
  }
  OneRow r(cols, std::string(reinterpret_cast<const char*>(data + 4), size - 4));
  const int32_t rc = r.decode(items, st);
  for (int i = 0; i < 3; ++i) {
    auto* v = reinterpret_cast<collvar_t*>(items[i].data);
    if (items[i].type == host_long || items[i].type == host_fixchar || items[i].type == host_lvarchar) continue;
    if (v->cl_magic == COLL_MAGIC) check_record(v);
    else if (v->cl_svr_typeinfo || v->cl_data) std::abort();  // a refused value left the record
  }
  (void)rc;
  for (collvar_t& v : vars) dlx_coll_free(&v);
  if (typed) {
    typed->cl_handle = 0;
    dlx_cl_dealloc(&typed);
  }
  return 0;
}
