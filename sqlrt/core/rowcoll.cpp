// Collection and row columns (SET, MULTISET, LIST, ROW, COLLECTION) of
// fetched rows. Into a collection or row host variable the value (a 4-byte
// length and the counted wire form behind it) is unpacked into the
// variable's record; a variable with its own type description keeps it and
// must agree with what the server describes. A character host receives the
// column as a text of its own type and length (the server sends it so once
// the host's type was announced), an lvarchar host as a length-prefixed
// text. Input values of such variables go to the server packed into the
// same wire form.
#include <cstring>

#include "cursor_internal.h"
#include "rowcoll_internal.h"
#include "sqlrt/stream.h"
#include "hostbase/byteorder.h"
#include "sqlrt/coll.h"
#include "sqlrt/collitems.h"

namespace {

using sqcurs::fail;

// Host variables that take a collection or a row, by their low type byte.
bool row_host(int32_t host) { return host == SQLT_ROW || host == host_row; }
bool coll_host(int32_t host) {
  return host == SQLT_SET || host == SQLT_MULTISET || host == SQLT_LIST || host == SQLT_COLLECTION ||
         host == host_collection;
}
bool char_host(int32_t host) {
  switch (host) {
    case 0: case 13: case 15: case 16:
    case host_char: case host_fixchar: case host_string: case host_varchar:
      return true;
    default:
      return false;
  }
}
bool lvarchar_host(int32_t host) { return host == 43 || host == host_lvarchar || host == host_lvarcharptr; }

// The column as a text of the host's type and length.
int32_t decode_text(sqlda_entry* e, const char* p, int64_t left, int64_t* used, int16_t* ind) {
  const int32_t host = e->type & 0x7FFF;
  const int32_t wt = host < 100 ? host : rtosqltype(host) & 0xFF;
  const int32_t len = e->length;
  if (len < 1) return fail(-402);
  const int64_t size = sq_wire_valsize(wt, len);
  if (size > left) return fail(-408);
  if ((wt == 13 || wt == 16) && static_cast<unsigned char>(p[0]) > (len & 0xFF)) return fail(-408);
  valrec_t v;
  std::memset(&v, 0, sizeof v);
  int32_t rc = rdataval(p, wt, len, &v);
  if (rc == 0) rc = _sqvalhost(&v, e, ind);
  if (rc != 0 && rc != -1207) return fail(rc);
  *used = size;
  return 0;
}

// What a refused wire form means to the program: no memory, a position
// still open on the variable, or bytes that are not a collection value.
int32_t unpack_error(int32_t rc) {
  if (rc == -406 || rc == CL_E_OPENPOS) return rc;
  return -408;
}

}  // namespace

extern "C" {

int32_t sq_row_decode_coll(sqlda_entry* e, const sq_coldesc_t* d, const char* p, int64_t left, int64_t* used,
                           int16_t* ind, sqlthread_t* st) {
  *used = 0;
  const int32_t host = e->type & 0x7FFF;
  if (char_host(host)) return decode_text(e, p, left, used, ind);
  if (lvarchar_host(host)) {
    int32_t n = 0;
    const int32_t rc = sq_xvalue_decode(e, p, left > INT32_MAX ? INT32_MAX : static_cast<int32_t>(left), &n, ind, st);
    *used = n;
    return rc;
  }
  const bool row_col = (d->cd_type & 0xFF) == SQLT_ROW;
  const int32_t low = host & 0xFF;
  if (!(row_host(host) || row_host(low) || coll_host(host) || coll_host(low))) return fail(-1818);
  const bool into_row = row_host(host) || row_host(low);
  if (row_col != into_row) return fail(-1818);
  if (left < 4) return fail(-408);
  const int64_t n = static_cast<int32_t>(hb_get_be32(p));
  if (n < 0 || n > left - 4) return fail(-408);
  auto* var = reinterpret_cast<collvar_t*>(e->data);
  const int32_t total = static_cast<int32_t>(n + 4);
  if (var->cl_typed && var->cl_typeinfo) {
    // The variable's own description must agree before its value changes.
    collvar_t got;
    std::memset(&got, 0, sizeof got);
    int32_t rc = coll_typeinfo_unpack(p, total, &got, 1);
    if (rc != 0) return fail(unpack_error(rc));
    rc = sq_rowdesc_match(var->cl_typeinfo, got.cl_svr_typeinfo);
    dlx_coll_free(&got);
    if (rc != 0) return fail(-1818);
  }
  const int32_t rc = coll_typeinfo_unpack(p, total, var, 1);
  if (rc != 0) return fail(unpack_error(rc));
  *used = total;
  *ind = (var->cl_flags & COLL_ISNULL) ? -1 : 0;
  return 0;
}

int32_t sq_send_collvalue(sqlthread_t* st, const sqlda_entry* e, int32_t wire, int32_t named, const int16_t* ind) {
  sqlstream_t* s = sq_current_stream(st);
  if (!s) return fail(-1803);
  auto* var = reinterpret_cast<collvar_t*>(e->data);
  const bool null = (ind && *ind < 0) || !var || (var->cl_flags & COLL_ISNULL);
  if (!null) {
    // Refused before a byte is written: a record without descriptor, or a
    // change log that does not pack (the wire form carries the area alone).
    if (!(var->cl_typed ? var->cl_typeinfo : var->cl_svr_typeinfo)) return fail(CL_E_NODESC);
    if (int32_t rc = dlx_coll_tuple(var)) return fail(rc);
  }
  sqs_put_short(static_cast<int16_t>(wire), s);
  if (named) {
    if (int32_t rc = sq_send_string(e->ext_owner, e->ext_owner ? e->ext_owner_len : 0, 0, 0, st)) return rc;
    if (e->ext_name) {
      if (int32_t rc = sq_send_string(e->ext_name, e->ext_name_len, 0, 0, st)) return rc;
    } else {
      char* text = var ? cl_type_text(var) : nullptr;
      const int32_t rc = sq_send_string(text, text ? static_cast<int32_t>(std::strlen(text)) : 0, 0, 0, st);
      cexp_free(text);
      if (rc) return rc;
    }
  }
  if (null) {
    sqs_put_short(-1, s);
    sqs_put_short(0, s);
    return 0;
  }
  sqs_put_short(0, s);
  sqs_put_short(0, s);
  sqs_put_typedesc(var, s);
  return 0;
}

}  // extern "C"
