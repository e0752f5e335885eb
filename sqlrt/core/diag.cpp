// The diagnostics area: exception items recorded while a statement runs,
// warning states, states sent by the server, and GET DIAGNOSTICS.
#include <cstring>

#include "ntshim/lexicore.h"
#include "sqlrt/connect.h"
#include "sqlrt/core.h"
#include "sqlrt/valrec.h"

// Message texts of the message files; absent until the connectivity
// layer's message files are linked in (texts are then empty).
extern "C" int rget_lmsg(int32_t number, char* buf, int32_t size, int32_t* len)
    __attribute__((weak));
extern "C" char* mmsgtext(int32_t number) __attribute__((weak));

namespace {

sq_msg_lookup_fn g_lookup = nullptr;
sq_msg_copy_fn g_copy = nullptr;

int32_t msg_lookup(int32_t number, char* buf, int32_t size, int32_t* len) {
  if (g_lookup) return g_lookup(number, buf, size, len);
  return rget_lmsg ? rget_lmsg(number, buf, size, len) : -1;
}
char* msg_copy(int32_t number) {
  if (g_copy) return g_copy(number);
  return mmsgtext ? mmsgtext(number) : nullptr;
}

constexpr int32_t kMsgMax = 8192;
constexpr int32_t kMsgTextMax = 360;

diag_item_t* items_of(diag_area_t* d) { return reinterpret_cast<diag_item_t*>(d + 1); }

// Behind the items of an area sits its dirty mark: every item at or above
// it has an empty state and status message, so a clear empties only the
// items below it (a statement that recorded one item costs one, whatever
// the capacity and the items' size).
int32_t& dirty_mark(diag_area_t* d, int32_t cap) {
  return *reinterpret_cast<int32_t*>(items_of(d) + cap);
}

diag_area_t* area_alloc(int32_t cap) {
  size_t size = sizeof(diag_area_t) + sizeof(diag_item_t) * static_cast<size_t>(cap) +
                sizeof(int32_t);
  auto* d = static_cast<diag_area_t*>(cexp_calloc(1, size));
  if (d) d->da_items = items_of(d);
  return d;
}

void copy_text(char* dst, size_t cap, const char* src) {
  size_t n = 0;
  if (src)
    while (n + 1 < cap && src[n]) ++n;
  if (n) cexp_memcpy(dst, src, n);
  dst[n] = '\0';
}

void put_names(diag_item_t& it, const sqlthread_t* st) {
  copy_text(it.di_server, sizeof it.di_server, st->st_server);
  copy_text(it.di_conn, sizeof it.di_conn, st->st_connname);
}

void put_error(diag_item_t& it, const sqlthread_t* st) {
  put_names(it, st);
  it.di_sqlcode = *st->st_sqlcode;
  copy_text(it.di_errm, sizeof it.di_errm, st->st_sqlca->sqlerrm);
}

void put_state(char* dst, const char* state) {
  size_t n = 0;
  while (n < 5 && state && state[n]) ++n;
  if (n) std::memcpy(dst, state, n);
  dst[n] = '\0';
}

// The first warning of a clean statement sits in item 0 before it is
// counted; later items go after it.
int32_t next_position(const sqlthread_t* st) {
  const diag_area_t* d = st->st_diag;
  if (d->da_count == 0 && d->da_items[0].di_state[0]) return 1;
  return d->da_count;
}

// Makes sure a spare item follows the counted ones; -1 (with -406) when
// the area cannot grow. Every writer of items comes here first and writes
// at most up to the spare, so the dirty mark moves up to it here.
int32_t diag_grow(sqlthread_t* st) {
  diag_area_t* d = st->st_diag;
  int32_t need = d ? next_position(st) : 0;
  if (d && need < st->st_diagcap) {
    int32_t& mark = dirty_mark(d, st->st_diagcap);
    if (mark <= need) mark = need + 1;
    return 0;
  }
  int32_t cap = st->st_diagcap;
  while (cap <= need) cap += DIAG_STEP;
  diag_area_t* n = area_alloc(cap);
  if (!n) {
    sq_set_error_state(-406, st);
    return -1;
  }
  if (d) {
    n->da_count = d->da_count;
    cexp_memcpy(n->da_items, d->da_items, sizeof(diag_item_t) * static_cast<size_t>(st->st_diagcap));
    cexp_free(d);
  }
  // The old mark is at most the old capacity, which `need` has reached.
  dirty_mark(n, cap) = need + 1;
  st->st_diag = n;
  st->st_diagcap = cap;
  return 0;
}

bool marked(const sqlthread_t* st) { return (st->st_stmtflags & ST_DBSTMT) || st->st_connstmt; }

sqlthread_t* block() { return CheckGlobInit(); }

// Stores a text or an integer into a host variable through the value
// conversions; `width` bounds the text as the item's declared size.
void store_text(const diag_request_t& r, const char* text, int32_t width) {
  if (!r.dr_host) return;
  valrec_t v{};
  v.v_type = 0;  // CHAR
  int32_t n = 0;
  while (n < width && text[n]) ++n;
  v.v.v_text.data = const_cast<char*>(text);
  v.v.v_text.len = n;
  int16_t ind = 0;
  rvalcvar(&v, r.dr_host, r.dr_type, r.dr_len > 0 ? r.dr_len : width + 1, &ind);
}

void store_int(const diag_request_t& r, int32_t value) {
  if (!r.dr_host) return;
  valrec_t v{};
  v.v_type = 2;  // INTEGER
  v.v_qual = VQ_INTEGER;
  v.v.v_int = value;
  int16_t ind = 0;
  rvalcvar(&v, r.dr_host, r.dr_type, r.dr_len, &ind);
}

// The message text of a number into buf (kMsgMax + 1 bytes); empty when
// there is none.
void message_text(int32_t number, char* buf) {
  buf[0] = '\0';
  int32_t len = 0;
  if (msg_lookup(number, buf, kMsgMax, &len) != 0) {
    buf[0] = '\0';
    return;
  }
  if (len < 0) len = 0;
  if (len > kMsgMax) len = kMsgMax;
  buf[len] = '\0';
}

}  // namespace

extern "C" {

void sq_set_msg_hooks(sq_msg_lookup_fn lookup, sq_msg_copy_fn copy) {
  g_lookup = lookup;
  g_copy = copy;
}

void sq_set_names(const char* server, const char* conn, sqlthread_t* st) {
  if (!st) return;
  copy_text(st->st_server, sizeof st->st_server, server);
  copy_text(st->st_connname, sizeof st->st_connname, conn);
}

void sq_mark_dbstmt(sqlthread_t* st) {
  if (st) st->st_stmtflags |= ST_DBSTMT;
}

void sq_mark_connstmt(sqlthread_t* st) {
  if (st) st->st_connstmt = 1;
}

void sq_diag_clear(sqlthread_t* st) {
  if (!st) return;
  std::memcpy(st->st_sqlstate, "00000", 6);
  st->st_stmtflags &= ~ST_DBSTMT;
  st->st_connstmt = 0;
  if (!st->st_diag) {
    st->st_diag = area_alloc(DIAG_STEP);
    st->st_diagcap = st->st_diag ? DIAG_STEP : 0;
  }
  if (diag_area_t* d = st->st_diag) {
    int32_t& mark = dirty_mark(d, st->st_diagcap);
    for (int32_t i = 0; i < mark; ++i) {
      d->da_items[i].di_state[0] = '\0';
      d->da_items[i].di_errm[0] = '\0';
    }
    mark = 0;
    d->da_count = 0;
  }
}

int32_t sq_diag_record(sqlthread_t* st) {
  if (!st || !st->st_sqlca) return -1;
  if (diag_grow(st) != 0) return -1;
  diag_area_t* d = st->st_diag;
  diag_item_t* it = d->da_items;
  int32_t code = *st->st_sqlcode;
  int32_t count = d->da_count;
  if (code == 0 && count > 0) {
    for (int32_t i = 0; i < count; ++i) put_names(it[i], st);
    return 0;
  }
  if (code != 0 && code != -937 && count > 0 && std::strncmp(it[0].di_state, "01", 2) == 0) {
    // Only warnings so far: the error replaces them.
    put_error(it[0], st);
    std::memcpy(it[0].di_state, "00000", 6);
    for (int32_t i = 1; i < count; ++i) {
      it[i].di_state[0] = '\0';
      it[i].di_errm[0] = '\0';
    }
    d->da_count = 1;
    return 0;
  }
  if (code != 0 && count > 0 && it[count - 1].di_sqlcode == 0 && !it[count - 1].di_state[0]) {
    put_error(it[count - 1], st);
    return 0;
  }
  put_error(it[count], st);
  it[count].di_msglen = 0;
  d->da_count = count + 1;
  return 0;
}

int32_t sq_diag_warn_state(const char* state, sqlthread_t* st) {
  if (!st || !st->st_sqlca || !state) return -1;
  if (diag_grow(st) != 0) return -1;
  diag_area_t* d = st->st_diag;
  int32_t pos = next_position(st);
  for (int32_t i = 0; i < pos; ++i)
    if (std::strncmp(d->da_items[i].di_state, state, 5) == 0) return 0;
  if (*st->st_sqlcode != 0 || std::strcmp(st->st_sqlstate, "00000") != 0) {
    diag_item_t& it = d->da_items[pos];
    it.di_sqlcode = 0;
    put_names(it, st);
    put_state(it.di_state, state);
    it.di_errm[0] = '\0';
    it.di_msglen = 0;
    d->da_count = pos + 1;
    return 0;
  }
  // First warning of a clean statement: counted by the statement's closing
  // sq_diag_record.
  put_state(st->st_sqlstate, state);
  diag_item_t& it = d->da_items[0];
  put_state(it.di_state, state);
  it.di_sqlcode = 0;
  it.di_msglen = 0;
  put_names(it, st);
  return 0;
}

int32_t sq_diag_warn(int32_t kind) {
  const char* state = kind == 1 ? "01004" : kind == 3 ? "01I09" : kind == 4 ? "01I07"
                    : kind == 5 ? "01I08" : nullptr;
  sqlthread_t* st = block();
  if (!st) return -1;
  if (!state) return 0;
  return sq_diag_warn_state(state, st);
}

int32_t sq_diag_warnflags(int32_t flags, sqlthread_t* st) {
  static const struct {
    int32_t bit;
    const char* marked;
    const char* plain;
  } table[] = {{0x01, "01I01", "01006"}, {0x02, "01I03", "01003"}, {0x04, "01I04", "01007"},
               {0x08, "01I05", "01I05"}, {0x10, "01I06", "01I06"}, {0x20, "01I10", "01I11"}};
  if (!st) return -1;
  int32_t rc = 0;
  for (const auto& w : table)
    if ((flags & w.bit) && sq_diag_warn_state(marked(st) ? w.marked : w.plain, st) != 0) rc = -1;
  return rc;
}

int32_t sq_diag_server_state(const char* state, int32_t len, const char* msg) {
  sqlthread_t* st = block();
  if (!st || !state) return -1;
  if (diag_grow(st) != 0) return -1;
  if (*st->st_sqlcode == 0 && std::strcmp(st->st_sqlstate, "00000") == 0)
    put_state(st->st_sqlstate, state);
  diag_area_t* d = st->st_diag;
  int32_t count = d->da_count;
  auto put_msg = [&](diag_item_t& it) {
    if (len <= 0 || !msg) return;
    int32_t n = len > kMsgMax - 1 ? kMsgMax - 1 : len;
    cexp_memcpy(it.di_msg, msg, static_cast<size_t>(n));
    it.di_msg[n] = '\0';
    it.di_msglen = n;
  };
  if (count > 0) {
    diag_item_t& last = d->da_items[count - 1];
    if (last.di_sqlcode == -937 &&
        (!last.di_state[0] || std::strncmp(last.di_state, "01", 2) == 0)) {
      put_msg(last);
      put_state(last.di_state, state);
      if (st->st_sqlstate[0] == '*') put_state(st->st_sqlstate, state);
      return 0;
    }
  }
  int32_t pos = next_position(st);
  diag_item_t& it = d->da_items[pos];
  it.di_msglen = 0;
  put_msg(it);
  it.di_sqlcode = 0;
  put_state(it.di_state, state);
  put_names(it, st);
  it.di_errm[0] = '\0';
  d->da_count = pos + 1;
  return 0;
}

// The text of `code`'s message with its first '%' placeholder (and the
// character after it) replaced by the status message; at most 360 bytes.
void sq_diag_msgtext(int32_t code, char* out, const char* status) {
  char* text = msg_copy(code);
  const char* src = text ? text : "";
  size_t n = 0;
  bool replaced = false;
  for (size_t i = 0; src[i];) {
    if (!replaced && src[i] == '%') {
      replaced = true;
      for (size_t k = 0; status && status[k] && n + 1 < kMsgTextMax; ++k) out[n++] = status[k];
      i += src[i + 1] ? 2 : 1;
      continue;
    }
    // Characters are copied whole (the client locale gives their length):
    // stop before one that would not fit.
    size_t rest = std::strlen(src + i);
    int32_t len = ncx_env ? nc_full_mblen(ncx_env, src + i, static_cast<int32_t>(rest)) : 1;
    size_t avail = len < 1 ? 1 : static_cast<size_t>(len);
    if (avail > rest) avail = rest;
    if (n + avail + 1 > kMsgTextMax) break;
    std::memcpy(out + n, src + i, avail);
    n += avail;
    i += avail;
  }
  out[n] = '\0';
  cexp_free(text);
}

int32_t sqli_diag_get(void*, diag_request_t* items, int32_t number) {
  sqlthread_t* st = block();
  if (!st) return -1;
  if (!items) return *st->st_sqlcode;
  diag_area_t* d = st->st_diag;
  int32_t count = d ? d->da_count : 0;
  if (number == -1) {
    for (diag_request_t* r = items; r->dr_item != 0; ++r) {
      switch (r->dr_item) {
        case 1: store_int(*r, count); break;
        case 2: store_text(*r, "N", 1); break;
        case 8: store_int(*r, st->st_sqlca->sqlerrd[2]); break;
        default:
          sq_set_error_state(-489, st);
          return -1;
      }
    }
    return *st->st_sqlcode;
  }
  if (number < 1 || number > count) {
    sq_set_error_state(-489, st);
    return -1;
  }
  const diag_item_t& it = d->da_items[number - 1];
  char state[6];
  int32_t msgno = sqlstate_lookup(state, it.di_sqlcode, it.di_state, st);
  if (msgno < 0) return *st->st_sqlcode;  // the map's error is set
  static thread_local char text[kMsgMax + 1];
  int32_t kind = 0;  // 1 standard state, 2 the item's own message, 3 others
  if (msgno != 0) {
    message_text(msgno, text);
    kind = 1;
  } else if ((it.di_sqlcode == 0 && it.di_state[0]) || it.di_sqlcode == -937) {
    int32_t n = it.di_msglen < 0 ? 0 : it.di_msglen > kMsgMax ? kMsgMax : it.di_msglen;
    cexp_memcpy(text, it.di_msg, static_cast<size_t>(n));
    text[n] = '\0';
    put_state(state, it.di_state);
    kind = 2;
  } else if (it.di_errm[0]) {
    sq_diag_msgtext(it.di_sqlcode, text, it.di_errm);
    kind = 3;
  } else {
    message_text(it.di_sqlcode, text);
    kind = 3;
  }
  size_t tlen = std::strlen(text);
  if (tlen && text[tlen - 1] == '\n') text[--tlen] = '\0';
  const char* cls = kind == 1 ? "ISO 9075" : kind == 2 ? "U0001" : "QX";
  const char* sub = kind == 1 ? "ISO 9075" : kind == 2 ? "U0001" : "QX000";
  for (diag_request_t* r = items; r->dr_item != 0; ++r) {
    switch (r->dr_item) {
      case 3: store_text(*r, state, 6); break;
      case 4: store_text(*r, cls, 20); break;
      case 5: store_text(*r, sub, 20); break;
      case 6: store_text(*r, text, kMsgMax); break;
      case 7: store_int(*r, static_cast<int32_t>(tlen)); break;
      case 9: store_text(*r, it.di_server, 256); break;
      case 10: store_text(*r, it.di_conn, 256); break;
      case 11: store_int(*r, it.di_sqlcode); break;
      default: break;
    }
  }
  return *st->st_sqlcode;
}

}  // extern "C"
