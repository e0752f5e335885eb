// Request 100: the host types that the client wants the values of a
// statement in, announced only where a built-in form would not do (a value
// or a column of an extended type, or counts that differ).
#include <cstring>

#include "stmt_internal.h"

namespace {

bool extended(int32_t type) {
  int32_t low = type & 0x7FF;
  return (low > 18 && low != 42) || (type & 0x800);
}

// The fixed-length-text binding's host types (200 and above) have no wire
// type of their own: such a value takes its column's form, which the
// binding converts from and to.
bool binding_type(const sqlda_entry& e) { return (e.type & 0x7FFF) >= 200; }

// Host types whose values have a length of their own in a row.
bool varlength(int32_t host, int32_t wire) {
  int32_t w = wire & 0xFF;
  return (w >= 19 && w <= 23) || host == 40 || host == 41 || host == 43 || host == 45 ||
         (host >= 119 && host <= 122) || host == 124;
}

int32_t send_types(sqlthread_t* st, sqlcurs_t* c, int32_t header, int32_t n, const sqlda_entry* items,
                   bool count_var) {
  if (!c || n <= 0 || !items) return 0;
  const int32_t ncols = c->cs_cols ? c->cs_ncols : 0;
  // The scan: values and described columns in step; columns not described
  // yet (a statement sent as text) leave the values alone to decide.
  bool write = ncols > 0 && ncols != n;
  const int32_t scan = ncols > 0 && ncols < n ? ncols : n;
  for (int32_t i = 0; i < scan && !write; ++i) {
    int32_t wire = 0;
    if (sq_wire_type(items[i].type, items[i].data, &wire, 0, items[i].ext_id, st) < 0)
      wire = binding_type(items[i]) ? 0 : items[i].type;
    if (extended(wire) || (i < ncols && extended(c->cs_cols[i].cd_typeword | c->cs_cols[i].cd_type))) write = true;
  }
  if (!write) return 0;
  sqlstream_t* s = sq_current_stream(st);
  if (!s) return -1803;
  if (header) {
    sqs_put_short(100, s);
    sqs_put_short(1, s);
    sqs_put_short(n, s);
  }
  int32_t var = 0;
  for (int32_t i = 0; i < n; ++i) {
    const sqlda_entry& e = items[i];
    int32_t wire = 0;
    if (binding_type(e) && sq_wire_type(e.type, e.data, &wire, 0, e.ext_id, st) < 0) {
      if (i >= ncols) {
        _iqseterr(-415);
        return -415;
      }
      // The column's own form, at its length.
      wire = c->cs_cols[i].cd_type;
      sqs_put_short(static_cast<int16_t>(wire), s);
      sqs_put_long(c->cs_cols[i].cd_len, s);
      continue;
    }
    if (sq_wire_type(e.type, e.data, &wire, 1, e.ext_id, st) < 0) {
      _iqseterr(-415);
      return -415;
    }
    if ((st->st_curconn->cn_caps & SQ_CAP_OBJREL) && extended(wire)) {
      if (int32_t rc = sq_send_string(e.ext_owner, e.ext_owner ? e.ext_owner_len : 0, 0, 0, st)) return rc;
      if (int32_t rc = sq_send_string(e.ext_name, e.ext_name ? e.ext_name_len : 0, 0, 0, st)) return rc;
    }
    int32_t w = wire & 0xFF;
    int32_t len = e.length;
    if (w == 11) len = 56;
    else if ((w == 0 || w == 13 || w == 15 || w == 16 || w == 43) && len == 0 && e.data)
      len = static_cast<int32_t>(strnlen(e.data, 65535));
    sqs_put_long(len, s);
    if (varlength(e.type & 0x7FFF, wire)) ++var;
  }
  // Variable-length values: the statement's count, and room in its row
  // length table (the stored descriptions were counted when they were made).
  if (!count_var) return 0;
  if (c->cs_flags & SQ_CS_TEXTANNOUNCED) c->cs_varcount = static_cast<int16_t>(var);
  else c->cs_varcount = static_cast<int16_t>(c->cs_varcount + var);
  if (c->cs_varcount != 0) {
    if (!c->cs_rowlens) {
      c->cs_rowlens = static_cast<sq_rowlens_t*>(cexp_calloc(1, sizeof(sq_rowlens_t)));
      if (!c->cs_rowlens) {
        _iqseterr(-406);
        return -406;
      }
      c->cs_rowlens->rl_index = -1;
    }
    sq_rowlens_t& rl = *c->cs_rowlens;
    auto* p = static_cast<int32_t*>(cexp_realloc(rl.rl_lens, sizeof(int32_t) * static_cast<size_t>(rl.rl_cap + 10)));
    if (!p) {
      _iqseterr(-406);
      return -406;
    }
    rl.rl_lens = p;
    rl.rl_cap += 10;
  }
  return 0;
}

}  // namespace

extern "C" {

int32_t sq_send_typeinfo_items(sqlthread_t* st, sqlcurs_t* c, int32_t header, int32_t n, const sqlda_entry* items) {
  return send_types(st, c, header, n, items, true);
}

int32_t sq_send_typeinfo(sqlthread_t* st, sqlcurs_t* c, int32_t header) {
  // The statement's own output type list.
  if (!c) return 0;
  return send_types(st, c, header, c->cs_ntypes, c->cs_typelist, false);
}

}  // extern "C"
