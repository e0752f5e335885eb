// The fast path to server routines: lookup by signature text (message
// 101, reply 101 and for the caller who wants it reply 104), call by
// handle (messages 102, 5 and 104, reply 103 with the results and 104
// with the routine's identifying fields). The reply loop calls the three
// readers; anything the server sends is checked before it is used.
#include <cstring>

#include "fastpath_internal.h"
#include "sqlrt/int8.h"
#include "sqlrt/locglue.h"
#include "sqlrt/typeinfo.h"
#include "sqlrt/valrec.h"

namespace {

constexpr int32_t kProto = SQ_FP_PROTO;
constexpr int32_t kMaxText = 65535;

bool broken(sqlstream_t* s) { return !s || (s->ss_os && *static_cast<int32_t*>(s->ss_os) != 0); }

int32_t caps_of(sqlthread_t* st) { return st->st_curconn ? st->st_curconn->cn_caps : 0; }

int32_t code_of(sqlthread_t* st) { return *st->st_sqlcode; }

bool is_char(int32_t t) { return t == 0 || t == 13 || t == 15 || t == 16 || t == 43; }

// A type whose value part starts with the owner and name words (sent) or
// two skipped words (received), from a server with capability bit 4.
bool extended_wire(int32_t vt) {
  int32_t low = vt & 0xFF;
  return (low > 18 && low != 42) || (vt & 0x800);
}

// The text in the database code set, into *p and *len (*cv the allocation
// to free): the API-code map, else the client-to-database converter. A
// text that converts to nothing, or does not convert, is a conversion
// error; -460 above 65535 bytes. 0 or the error (set).
int32_t routine_text(sqlthread_t* st, const char* text, const char** p, int32_t* len, char** cv) {
  *cv = nullptr;
  *p = text;
  *len = static_cast<int32_t>(strnlen(text, static_cast<size_t>(kMaxText) + 1));
  if (*len > kMaxText) {
    _iqseterr(-460);
    return -460;
  }
  if (sq_dbapicode_mode()) {
    if (sq_scratch_grow(*len + 1, st) != 0) {
      _iqseterr(-406);
      return -406;
    }
    if (dbapicode_out(text, st->st_scratch, *len) != 0) {
      int32_t e = gen_get_cverror();
      _iqseterr(e ? e : -23103);
      return e ? e : -23103;
    }
    *p = st->st_scratch;
    return 0;
  }
  if (cv_client_to_db && *len > 0) {
    int32_t in = *len;
    int32_t m = loc_cv_alloc(cv_client_to_db, text, &in, cv);
    if (m <= 0 || !*cv) {
      // A non-empty text that converts to nothing did not convert.
      cexp_free(*cv);
      *cv = nullptr;
      int32_t e = gen_get_cverror();
      _iqseterr(e ? e : -23103);
      return e ? e : -23103;
    }
    if (m > kMaxText) {
      cexp_free(*cv);
      *cv = nullptr;
      _iqseterr(-460);
      return -460;
    }
    *p = *cv;
    *len = m;
  }
  return 0;
}

// A value as read from a reply 103.
struct WireValue {
  int32_t vt = 0;       // the value type word
  int32_t ind = 0;
  int32_t word = 0;     // length, precision or qualifier word
  char* bytes = nullptr;  // character, collection and opaque values (owned)
  int32_t n = 0;
  valrec_t v{};
};

// Reads n bytes and their pad into a new area of n + 1 bytes (terminated),
// or drops them when `keep` is off or memory is short (*nomem set).
char* read_area(int32_t n, bool keep, bool* nomem, sqlstream_t* s) {
  if (!keep) {
    sq_skip_exact(n + (n & 1), s);
    return nullptr;
  }
  auto* p = static_cast<char*>(cexp_malloc(static_cast<size_t>(n) + 1));
  if (!p) {
    *nomem = true;
    sq_skip_exact(n + (n & 1), s);
    return nullptr;
  }
  sqs_get_padded(p, n, s);
  p[n] = '\0';
  return p;
}

// Reads one value; kProto when its type or length leaves the stream
// unknown. With `keep` off the value is only consumed.
int32_t read_value(WireValue* w, bool keep, bool* nomem, sqlthread_t* st, sqlstream_t* s) {
  w->vt = sqs_get_ushort(s);
  if ((caps_of(st) & SQ_CAP_OBJREL) && extended_wire(w->vt)) sqs_skip_shorts(2, s);
  w->ind = sqs_get_short(s);
  w->word = sqs_get_ushort(s);
  if (broken(s)) return -1;
  const int32_t low = w->vt & 0xFF;
  valrec_t& v = w->v;
  v.v_type = static_cast<int16_t>(low);
  v.v_ind = static_cast<int16_t>(w->ind < 0 ? -1 : 0);
  v.v_qual = static_cast<int16_t>(w->word);
  switch (low) {
    case 0: case 13: case 15: case 16: case 43: case 1: case 2: case 6: case 7: case 3: case 4:
    case 5: case 8: case 10: case 14: case 17: case 18: case 19: case 20: case 21: case 23:
    case 40: case 41: case 45:
      break;
    default:
      return kProto;  // a type whose bytes the client cannot size
  }
  if (w->ind < 0) return 0;
  switch (low) {
    case 0: case 13: case 15: case 16: case 43: {
      w->n = sqs_get_ushort(s);
      w->bytes = read_area(w->n, keep, nomem, s);
      break;
    }
    case 1: v.v.v_int = static_cast<int16_t>(sqs_get_short(s)); break;
    case 2: case 6: case 7: v.v.v_int = sqs_get_long(s); break;
    case 3: sqs_get_double(&v.v.v_double, s); break;
    case 4: sqs_get_float(&v.v.v_float, s); break;
    case 5: case 8: case 10: case 14:
      if (sqs_get_decimal(&v.v.v_dec, s) != 0) return kProto;
      break;
    case 17: case 18: sqs_get_int8(&v.v.v_int8, s); break;
    case 19: case 20: case 21: case 23: case 40: case 41: case 45: {
      if (low < 40) sqs_skip_shorts(1, s);
      int32_t n = sqs_get_long(s);
      if (broken(s)) return -1;
      if (n < 0 || n > SQ_FP_MAXVALUE) return kProto;
      w->n = n;
      w->bytes = read_area(n, keep, nomem, s);
      break;
    }
  }
  return broken(s) ? -1 : 0;
}

// Puts a read value into an output item (steps 2 to 7 of the decoder);
// 0 or the value's error.
int32_t store_value(sqlda_entry* e, WireValue* w, sqlthread_t* st) {
  const int32_t itype = e->type & 0xFF;
  const int32_t t = rtosqltype(itype);
  const bool tchar = is_char(t);
  if (!e->data && (e->length != 0 || !(tchar || t == 40))) return -402;
  int32_t low = w->vt & 0xFF;
  if (w->ind < 0) {
    if (!e->data) {
      size_t sz = tchar ? 1 : sizeof(dlx_var_t);
      e->data = static_cast<char*>(cexp_calloc(1, sz));
      if (!e->data) return -406;
    }
    rsetnull(itype, e->data);
    if (e->ind) *e->ind = -1;
    return 0;
  }
  valrec_t& v = w->v;
  char* conv = nullptr;
  if (is_char(low)) {
    v.v.v_text.data = w->bytes;
    v.v.v_text.len = w->n;
    if (cv_db_to_client && !sq_dbapicode_mode() && w->n > 0) {
      int32_t in = w->n;
      int32_t m = loc_cv_alloc(cv_db_to_client, w->bytes, &in, &conv);
      if (m < 0 || !conv) {
        cexp_free(conv);
        int32_t e2 = gen_get_cverror();
        return e2 ? e2 : -23103;
      }
      v.v.v_text.data = conv;
      v.v.v_text.len = m;
    }
  } else if ((low >= 19 && low <= 23) || low == 40 || low == 41 || low == 45) {
    v.v.v_text.data = w->bytes;
    v.v.v_text.len = w->n;
  }
  if (low == 19 || low == 20 || low == 21 || low == 23) {
    // Collection values are not converted into host variables here.
    cexp_free(conv);
    return -1812;
  }
  if (low == 40 && t == 43) low = 43;
  else if (low == 40 && t == 41) low = 41;
  v.v_type = static_cast<int16_t>(low);
  if (!e->data && e->length == 0) {
    // The area follows the item's own type, so that the caller finds in it
    // what the type says: a var record for a variable udt (which only an
    // opaque value can fill), else bytes of the received value's width.
    int32_t width = 0;
    if (t == 40) {
      if (low != 40 && low != 41) {
        cexp_free(conv);
        return -1260;
      }
      auto* dv = static_cast<dlx_var_t*>(cexp_calloc(1, sizeof(dlx_var_t)));
      if (!dv) {
        cexp_free(conv);
        return -406;
      }
      dv->dv_flags = DV_RTALLOC;
      dv->dv_len = w->n;
      e->data = reinterpret_cast<char*>(dv);
      e->length = w->n;
    } else {
      if (low == 5 || low == 8 || low == 10 || low == 14) width = rtypwidth(low, w->word);
      else if (is_char(low)) width = v.v.v_text.len + 1;
      else if (low == 40 || low == 41) width = w->n + 1;
      if (width > 0) {
        e->data = static_cast<char*>(cexp_calloc(1, static_cast<size_t>(width)));
        if (!e->data) {
          cexp_free(conv);
          return -406;
        }
        e->length = width;
      }
    }
  }
  int32_t rc = 0;
  if (e->data) {
    int16_t ind = 0;
    rc = rvalcvar(&v, e->data, itype, e->length, &ind);
    if (rc == 0) rc = gen_get_error();
    if (e->ind && ind != 0) *e->ind = ind;
    else if (e->ind) *e->ind = 0;
  }
  cexp_free(conv);
  (void)st;
  return rc;
}

routine_call_t* ctx_of(sqlcurs_t* c) { return c ? static_cast<routine_call_t*>(c->cs_routine) : nullptr; }

// One parameter entry of reply 104: 7 bytes, 15 with capability bit 8.
void read_param(routine_param_t* p, unsigned char* mode, bool wide, sqlstream_t* s) {
  routine_param_t r{};
  unsigned char m = static_cast<unsigned char>(sqs_get_byte(s));
  r.rp_type = static_cast<int16_t>(sqs_get_short(s));
  r.rp_length = sqs_get_long(s);
  if (wide) {
    r.rp_xid = sqs_get_long(s);
    r.rp_w1 = static_cast<int16_t>(sqs_get_short(s));
    r.rp_w2 = static_cast<int16_t>(sqs_get_short(s));
  }
  if (p) *p = r;
  if (mode) *mode = m;
}

// Reads one parameter list into new arrays; the entries are only consumed
// when an error is already set or memory is short (-406). 0 or kProto.
int32_t read_list(int16_t* count, routine_param_t** list, unsigned char** modes, bool wide, sqlthread_t* st,
                  sqlstream_t* s) {
  int32_t n = sqs_get_short(s);
  if (broken(s)) return -1;
  if (n < 0) return kProto;
  *count = static_cast<int16_t>(n);
  if (n == 0) return 0;
  const int32_t each = wide ? 15 : 7;
  if (code_of(st) != 0) {
    sq_skip_exact(n * each, s);
    return broken(s) ? -1 : 0;
  }
  *list = static_cast<routine_param_t*>(cexp_calloc(static_cast<size_t>(n), sizeof(routine_param_t)));
  *modes = static_cast<unsigned char*>(cexp_calloc(static_cast<size_t>(n), 4));
  if (!*list || !*modes) {
    cexp_free(*list);
    cexp_free(*modes);
    *list = nullptr;
    *modes = nullptr;
    _iqseterr(-406);
    sq_skip_exact(n * each, s);
    return broken(s) ? -1 : 0;
  }
  for (int32_t i = 0; i < n && !broken(s); ++i) read_param(&(*list)[i], &(*modes)[i], wide, s);
  return broken(s) ? -1 : 0;
}

// An int8 of the stream narrowed to 32 bits; the int8 error is reported
// and reading goes on.
int32_t get_int8_narrow(sqlthread_t* st, sqlstream_t* s) {
  dlx_int8_t v{};
  sqs_get_int8(&v, s);
  int32_t out = 0;
  if (v.sign != 0) {
    int rc = dlx_int8tolong(&v, &out);
    if (rc != 0 && code_of(st) == 0) _iqseterr(rc);
  }
  return out;
}

// Statement records and contexts of one operation.
struct Operation {
  sqlcurs_t rec{};
  routine_call_t ctx{};
  Operation() {
    rec.cs_id = -1;
    rec.cs_flags = SQ_CS_NODESC;
    rec.cs_routine = &ctx;
  }
  ~Operation() {
    rec.cs_routine = nullptr;
    sq_curs_clear(&rec);
  }
};

// The shared start of both operations: the SQL state, the status cleared
// and a current connection. 0 or the code to return.
int32_t begin(sqlthread_t** stp) {
  sqlthread_t* st = *stp ? *stp : CheckGlobInit();
  if (!st) return -1;
  *stp = st;
  if (int32_t rc = _sqclrca(st)) return rc;
  if (!st->st_curconn) {
    _iqseterr(-1803);
    return -1803;
  }
  return 0;
}

}  // namespace

extern "C" {

void sq_routine_info_clear(routine_info_t* info) {
  if (!info) return;
  cexp_free(info->ri_list1);
  cexp_free(info->ri_modes1);
  cexp_free(info->ri_list2);
  cexp_free(info->ri_modes2);
  std::memset(info, 0, sizeof *info);
}

int32_t sq_send_getroutine(sqlthread_t* st, const char* text, int32_t want) {
  sqlstream_t* s = sq_current_stream(st);
  if (!s) {
    _iqseterr(-1803);
    return -1803;
  }
  const char* p = nullptr;
  int32_t len = 0;
  char* cv = nullptr;
  if (int32_t rc = routine_text(st, text ? text : "", &p, &len, &cv)) return rc;
  sqs_put_short(101, s);
  sqs_put_string(p, len, s);
  sqs_put_short(want ? 1 : 0, s);
  cexp_free(cv);
  return 0;
}

void sq_send_fastpath(sqlthread_t* st, int32_t handle, int32_t nin, int32_t withinfo) {
  sqlstream_t* s = sq_current_stream(st);
  if (!s) return;
  sqs_put_short(102, s);
  sqs_put_long(handle, s);
  sqs_put_short(nin, s);
  sqs_put_short(withinfo ? 1 : 0, s);
}

int32_t sq_send_routine_info(sqlthread_t* st, const routine_info_t* info) {
  sqlstream_t* s = sq_current_stream(st);
  if (!s || !info) return -1;
  dlx_int8_t id{};
  if (int rc = dlx_int8cvlong(info->ri_id, &id)) {
    _iqseterr(rc);
    return rc;
  }
  sqs_put_short(104, s);
  sqs_put_int8(&id, s);
  sqs_put_long(info->ri_worda, s);
  sqs_put_byte(info->ri_flag, s);
  return 0;
}

int32_t sq_send_fastpath_values(sqlthread_t* st, int32_t n, const sqlda_entry* items) {
  if (n <= 0) return 0;
  sqlstream_t* s = sq_current_stream(st);
  if (!s) return -1803;
  if (!items) {
    _iqseterr(-1822);
    return -1822;
  }
  sqs_put_short(5, s);
  sqs_put_short(n, s);
  for (int32_t i = 0; i < n; ++i)
    if (int32_t rc = sq_send_hostvalue(st, &items[i], items[i].type, items[i].ind)) return rc;
  return 0;
}

int32_t sq_reply_routine_handle(sqlcurs_t* c, sqlthread_t* st) {
  sqlstream_t* s = sq_current_stream(st);
  int32_t h = sqs_get_long(s);
  if (broken(s)) return -1;
  if (routine_call_t* ctx = ctx_of(c)) ctx->rc_handle = h;
  return 0;
}

int32_t sq_reply_routine_info(sqlcurs_t* c, sqlthread_t* st) {
  sqlstream_t* s = sq_current_stream(st);
  routine_call_t* ctx = ctx_of(c);
  // Without a record to fill (a lookup that asked for none, or no fast
  // path at all) the reply is read in the lookup's form and dropped.
  routine_info_t scratch{};
  routine_info_t* ri = ctx && ctx->rc_info ? ctx->rc_info : &scratch;
  const bool full = !(ctx && ctx->rc_info && ctx->rc_fullinfo);
  // A lookup's record holds only lists of this runtime (a second reply
  // 104 replaces them); a call's record keeps the caller's lists out.
  if (full) sq_routine_info_clear(ri);
  else std::memset(ri, 0, sizeof *ri);
  ri->ri_tag = ROUTINE_INFO_TAG;
  ri->ri_id = get_int8_narrow(st, s);
  ri->ri_worda = sqs_get_long(s);
  ri->ri_flag = static_cast<unsigned char>(sqs_get_byte(s));
  int32_t rc = broken(s) ? -1 : 0;
  if (rc == 0 && full) {
    const bool wide = caps_of(st) & SQ_CAP_08;
    ri->ri_wordb = sqs_get_long(s);
    ri->ri_wordc = get_int8_narrow(st, s);
    ri->ri_wordd = sqs_get_long(s);
    rc = read_list(&ri->ri_count1, &ri->ri_list1, &ri->ri_modes1, wide, st, s);
    if (rc == 0) rc = read_list(&ri->ri_count2, &ri->ri_list2, &ri->ri_modes2, wide, st, s);
  }
  if (rc != 0 || code_of(st) != 0 || ri == &scratch) sq_routine_info_clear(ri);
  return rc;
}

int32_t sq_fastpath_value_decode(sqlda_entry* item, int32_t* err, sqlthread_t* st) {
  sqlstream_t* s = sq_current_stream(st);
  WireValue w;
  bool nomem = false;
  int32_t rc = read_value(&w, item != nullptr, &nomem, st, s);
  if (rc == 0 && item) {
    int32_t e = nomem ? -406 : store_value(item, &w, st);
    if (err) *err = e;
  }
  cexp_free(w.bytes);
  return rc;
}

int32_t sq_reply_fastpath_values(sqlcurs_t* c, sqlthread_t* st) {
  sqlstream_t* s = sq_current_stream(st);
  int32_t n = sqs_get_ushort(s);
  if (broken(s)) return -1;
  const int32_t nout = c ? c->cs_nout : 0;
  sqlda_entry* items = c ? c->cs_outvars : nullptr;
  // A count that does not match the call's results: the values are read
  // and dropped so that the stream stays in step, then -254.
  const bool mismatch = n != nout || (n > 0 && !items);
  int32_t first = 0;
  for (int32_t i = 0; i < n; ++i) {
    const bool keep = !mismatch && first == 0 && code_of(st) == 0;
    int32_t e = 0;
    if (int32_t rc = sq_fastpath_value_decode(keep ? &items[i] : nullptr, &e, st)) return rc;
    if (e != 0 && first == 0) first = e;
  }
  if (mismatch) {
    if (code_of(st) == 0) _iqseterr(-254);
  } else if (first != 0 && code_of(st) == 0) {
    _iqseterr(first);
  }
  return 0;
}

int32_t _sqgetroutine(const char* text, routine_info_t* info, int32_t* handle, sqlthread_t* st) {
  if (int32_t rc = begin(&st)) return rc;
  Operation op;
  routine_info_t scratch{};
  if (info) {
    op.ctx.rc_info = &scratch;
    op.ctx.rc_fullinfo = 0;
  }
  if (sq_send_getroutine(st, text, info != nullptr) != 0) return code_of(st);
  sq_getreplies(&op.rec, 0, st);
  if (code_of(st) == 0) {
    if (handle) *handle = op.ctx.rc_handle;
    if (info) *info = scratch;
  } else {
    sq_routine_info_clear(&scratch);
  }
  return code_of(st);
}

int32_t _sqfastpath(int32_t handle, sqlda* in, sqlda* out, routine_info_t* info, sqlthread_t* st) {
  if (int32_t rc = begin(&st)) return rc;
  Operation op;
  const int32_t nin = in ? in->count : 0;
  op.rec.cs_nin = static_cast<int16_t>(nin);
  op.rec.cs_invals = in ? in->items : nullptr;
  op.rec.cs_nout = static_cast<int16_t>(out ? out->count : 0);
  op.rec.cs_outvars = out ? out->items : nullptr;
  if (info) {
    op.ctx.rc_info = info;
    op.ctx.rc_fullinfo = 1;
  }
  sqlstream_t* s = st->st_curconn->cn_stream;
  char* mark = s->ss_wr;
  int32_t markleft = s->ss_sndleft;
  char* sent = s->ss_reqstart;
  sq_send_fastpath(st, handle, nin, info != nullptr);
  int32_t failed = sq_send_fastpath_values(st, nin, op.rec.cs_invals);
  if (failed == 0 && info) failed = sq_send_routine_info(st, info);
  if (failed != 0) {
    // A call whose values cannot all be written is taken back while
    // nothing of it went out (the server never sees a broken value
    // list); else the request ends and its replies are read. The value's
    // failure is what the caller sees.
    if (s->ss_reqstart == sent && mark && s->ss_wr >= mark) {
      s->ss_wr = mark;
      s->ss_sndleft = markleft;
      st->st_inrequest = 0;
    } else {
      sq_getreplies(&op.rec, 0, st);
    }
    _sqclrca(st);
    _iqseterr(failed);
    return st->st_sqlca->sqlcode;
  }
  sq_getreplies(&op.rec, 0, st);
  return st->st_sqlca->sqlcode;
}

}  // extern "C"

SQLRT_ALIAS(int32_t, __sqgetroutine, _sqgetroutine, (const char*, routine_info_t*, int32_t*, sqlthread_t*));
SQLRT_ALIAS(int32_t, __sqfastpath, _sqfastpath, (int32_t, sqlda*, sqlda*, routine_info_t*, sqlthread_t*));
