// DESCRIBE: a statement's column description (from the describe reply)
// as a new sqlda, one block that the caller frees; the type word and
// length of an item from a column; the statement type as the result for
// statements other than SELECT.
#include <cstring>

#include "sqlrt/collstmt.h"
#include "sqlrt/locglue.h"
#include "sqlrt/oslayer.h"
#include "sqlrt/stmt.h"
#include "stmt_internal.h"
#include "sysdesc_internal.h"

namespace {

int32_t fail(int32_t code) {
  _iqseterr(code);
  return code;
}

}  // namespace

extern "C" {

// The result is a base type with mark bits or'ed on top; on a null pointer nothing is written and
// -1 comes back.
int32_t sq_coldesc_to_item(const sq_coldesc_t* d, int16_t* type, int32_t* len) {
  if (!d || !type || !len) return -1;
  int32_t tw = static_cast<uint16_t>(d->cd_typeword);
  int32_t t;
  int32_t l;
  if (tw & 0x400) {  // a float carried in its own form
    // The second byte of cd_len picks the size: 0x0800 has 8 there, so type 4 with length 4; other
    // values give type 3 with length 8.
    bool small = ((d->cd_len >> 8) & 0xFF) == 8;
    t = small ? 4 : 3;
    l = small ? 4 : 8;
  } else {
    // A distinct column is shown as its source type when cd_v3 is 0 to 18 or 42; with cd_v3 = 41
    // it keeps cd_type and cd_len.
    bool distinct = (d->cd_flags & SQ_CD_DISTINCT) && d->cd_v3 >= 0 && (d->cd_v3 < 19 || d->cd_v3 == 42);
    t = distinct ? d->cd_v3 : d->cd_type;
    l = distinct && d->cd_baselen ? d->cd_baselen : d->cd_len;
    if ((t == 0 || t == 13 || t == 15 || t == 16) && cv_db_to_client) l = loc_cv_outlen(cv_db_to_client, l);
  }
  // At most one of these three marks is set, tested from 8 down to 2: flags 0x0C give
  // SQ_DT_BOOLEAN alone. The mark after them is independent and can join it.
  if (d->cd_flags & 8) t |= SQ_DT_BOOLEAN;
  else if (d->cd_flags & 4) t |= SQ_DT_LVARCHAR;
  else if (d->cd_flags & 2) t |= SQ_DT_DISTINCT;
  if (d->cd_flags & (0x20 | 0x40)) t |= SQ_DT_MARKED;
  *type = static_cast<int16_t>(t);
  *len = l;
  return 0;
}

int32_t sq_describe_sqlda(sqlcurs_t* c, sqlda** out, sqlthread_t*) {
  if (!c || !out) return -1;
  const int32_t n = c->cs_ncols > 0 && c->cs_cols ? c->cs_ncols : 0;
  size_t size = sizeof(sqlda) + sizeof(sqlda_entry) * static_cast<size_t>(n);
  auto* da = static_cast<sqlda*>(cexp_calloc(1, size));
  if (!da) return fail(-406);
  da->count = static_cast<int16_t>(n);
  // The entries lie directly behind the header in the same block. Names and type texts still point
  // into the cursor's data, so they last no longer than that data does.
  da->items = n ? reinterpret_cast<sqlda_entry*>(da + 1) : nullptr;
  for (int32_t i = 0; i < n; ++i) {
    const sq_coldesc_t& d = c->cs_cols[i];
    sqlda_entry& e = da->items[i];
    sq_coldesc_to_item(&d, &e.type, &e.length);
    e.ind_type = -1;
    e.ind_length = 0;
    if (c->cs_names && d.cd_nameoff < c->cs_nameslen) e.name = c->cs_names + d.cd_nameoff;
    e.ext_name = d.cd_typename;
    e.ext_name_len = static_cast<int16_t>(d.cd_typename ? std::strlen(d.cd_typename) : 0);
    e.ext_owner = d.cd_owner;
    e.ext_owner_len = static_cast<int16_t>(d.cd_owner ? std::strlen(d.cd_owner) : 0);
    e.ext_id = d.cd_xid;
    if (d.cd_flags & SQ_CD_DISTINCT) e.source_type = static_cast<int16_t>(d.cd_v3);
    else e.source_id = d.cd_v3;
  }
  *out = da;
  return 0;
}

int32_t sqli_describe_stmt(void*, sqlcurs_t* rec, sqlda** out, const char* descname) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  if (int32_t rc = _sqclrca(st)) return rc;
  st->st_sqlca->sqlerrd[2] = 0;
  if (rec && rec->cs_collstmt) return sqli_describe_stmt_coll(rec, out, descname);
  if (!rec) return fail(-404);
  // Both this test and the next see cs_id -1, so the deferred case must come first; once its
  // linked cursor is open it falls through to -410.
  if ((rec->cs_flags & SQ_CS_DEFERRED) && rec->cs_id == -1 &&
      (!rec->cs_linked || !(rec->cs_linked->cs_flags & SQ_CS_OPEN)))
    return fail(-1826);  // the statement has not reached the server yet
  if (rec->cs_id == -1) return fail(-410);
  if (out) {
    if (int32_t rc = sq_describe_sqlda(rec, out, st)) return rc;
  } else if (sq_describe_sysdesc(rec, descname, st) != 0) {
    return *st->st_sqlcode;
  }
  if (rec->cs_type != 2) {
    st->st_sqlca->sqlcode = rec->cs_type;
    *st->st_sqlcode = rec->cs_type;
    if (rec->cs_type == 32 || rec->cs_type == 33) {
      st->st_sqlca->sqlwarn.sqlwarn0 = 'W';
      st->st_sqlca->sqlwarn.sqlwarn4 = 'W';
      sq_diag_warn(4);
    }
  }
  // A statement type must not reach sq_diag_record, which would store it as an item's code and,
  // for types 32 and 33, replace the 01I07 warning just added.
  if (*st->st_sqlcode == 0) sq_diag_record(st);
  return *st->st_sqlcode;
}

}  // extern "C"
