// Statement records and names: the per-connection list of named records
// (most recently located first), finding or making a record by name, the
// rules for names, the release of a record's server statement and client
// buffers, the reserved-word check and the thread's named descriptors.
#include <cstdlib>
#include <cstring>

#include <ntshim/lexicore.h>

#include "bindlist_internal.h"
#include "cursor_internal.h"
#include "conn_internal.h"
#include "oldlayout_internal.h"
#include "stmt_internal.h"
#include "sqlrt/bytes.h"
#include "sqlrt/collstmt.h"
#include "sqlrt/connect.h"
#include "sqlrt/exprop.h"
#include "sqlrt/locglue.h"
#include "sqlrt/stmt.h"
#include "sqlrt/strhash.h"
#include "sysdesc_internal.h"

namespace {

// A limit in bytes on the name as passed, trailing blanks included.
constexpr int32_t kMaxIdent = 18;
// Names taken as they are (the bind-list interface) are kept within what
// the lookup's buffer held: 35 bytes and the NUL.
constexpr int32_t kMaxAsIs = 35;
// Room in characters for widened texts; sq_name_cmp therefore sees no more than the first 256 of
// each.
constexpr int32_t kWide = 256;

// Reserved words, lower case, in byte order.
const char* const kWords[] = {
    "all", "and", "any", "as", "asc", "authorization", "avg", "begin", "between", "by", "char",
    "character", "check", "close", "cobol", "commit", "continue", "count", "create", "current",
    "cursor", "dec", "decimal", "declare", "default", "delete", "desc", "distinct", "double",
    "end", "escape", "exec", "exists", "fetch", "float", "for", "foreign", "fortran", "found",
    "from", "go", "goto", "grant", "group", "having", "in", "indicator", "insert", "int",
    "integer", "into", "is", "key", "language", "like", "max", "min", "module", "not", "null",
    "numeric", "of", "on", "open", "option", "or", "order", "pascal", "pli", "precision",
    "primary", "privileges", "procedure", "public", "real", "references", "rollback", "schema",
    "section", "select", "set", "smallint", "some", "sql", "sqlcode", "sqlerror", "sum", "table",
    "to", "union", "unique", "update", "user", "values", "view", "whenever", "where", "with",
    "work", nullptr};

int32_t g_nwords = -1;  // counted on first use

// Returns the connection's untyped list head as a reference, so that callers can relink the first
// node through it.
sqlcurs_node_t*& head_of(sqlconn_t* c) { return reinterpret_cast<sqlcurs_node_t*&>(c->cn_stmts); }

// Finds the node by the record's address. Null means the record isn't on this connection's list,
// in which case callers go without a row-warning block.
sqlcurs_node_t* node_of(sqlcurs_t* rec, sqlconn_t* c) {
  if (!rec || !c) return nullptr;
  for (sqlcurs_node_t* n = head_of(c); n; n = n->cn_next)
    if (&n->cn_curs == rec) return n;
  return nullptr;
}

// Counts without changing the text; a text of blanks only gives 0.
int32_t trimmed_len(const char* s, int32_t n) {
  while (n > 0 && s[n - 1] == ' ') --n;
  return n;
}

// Character classes of a wide character in the client locale.
enum : int32_t { kAlnum = 1, kSpace = 2, kPunct = 4, kAlpha = 8 };

// Uses ASCII rules without a locale, the table of a single-byte locale, or else the library's
// calls. A letter also carries kAlnum: without a locale 'a' gives 9, '7' gives 1, a blank 2 and
// '_' 4.
int32_t classes(locale_handle* h, nc_wchar_t wc) {
  int32_t k = 0;
  if (!h) {
    if (wc < 128) {
      int ch = static_cast<int>(wc);
      if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) k |= kAlpha | kAlnum;
      if (ch >= '0' && ch <= '9') k |= kAlnum;
      if (ch == ' ' || (ch >= '\t' && ch <= '\r')) k |= kSpace;
      if (ch > 32 && ch < 127 && !(k & kAlnum)) k |= kPunct;
    }
    return k;
  }
  if (h->single_byte && h->ctype) {
    if (wc > 255) return 0;  // outside the table: no class
    uint16_t m = h->ctype[wc];
    if (m & NC_ALPHA) k |= kAlpha | kAlnum;
    if (m & NC_DIGIT) k |= kAlnum;
    if (m & NC_SPACE) k |= kSpace;
    if (m & NC_PUNCT) k |= kPunct;
    return k;
  }
  if (_nc_im_iswctype(h, wc, NC_ALPHA)) k |= kAlpha | kAlnum;
  if (_nc_im_iswctype(h, wc, NC_DIGIT)) k |= kAlnum;
  if (_nc_im_iswctype(h, wc, NC_SPACE)) k |= kSpace;
  if (_nc_im_iswctype(h, wc, NC_PUNCT)) k |= kPunct;
  return k;
}

// Widens a text through the client locale: the count of characters (at
// most `cap`), or -1 for an invalid sequence. Without a locale, one byte a
// character.
int32_t widen(const char* s, nc_wchar_t* out, int32_t cap) {
  locale_handle* h = ncx_env;
  int32_t n = 0;
  int32_t left = static_cast<int32_t>(std::strlen(s));
  while (left > 0 && n < cap) {
    if (!h || (h->single_byte && h->ctype)) {
      out[n++] = static_cast<unsigned char>(*s++);
      --left;
      continue;
    }
    nc_wchar_t wc = 0;
    int32_t k = nc_full_mbtowc(h, &wc, s, left);
    // A result of 0 is treated like an invalid sequence; it would not advance the text and the
    // loop would not end.
    if (k < 1) return -1;
    out[n++] = wc;
    s += k;
    left -= k;
  }
  return n;
}

nc_wchar_t wlower(nc_wchar_t wc) {
  locale_handle* h = ncx_env;
  if (!h || (h->single_byte && h->lower)) {
    if (h && wc < 256) return h->lower[wc];
    return wc < 128 && wc >= 'A' && wc <= 'Z' ? wc + 32 : wc;
  }
  // Lower-case through the multibyte call on the character's bytes: the
  // locale library works on texts.
  if (wc < 128) return wc >= 'A' && wc <= 'Z' ? wc + 32 : wc;
  return wc;
}

// The array ends at its first null pointer; both the pieces and the array belong to the record.
void free_text(char** pieces) {
  if (!pieces) return;
  for (char** p = pieces; *p; ++p) cexp_free(*p);
  cexp_free(pieces);
}

// Frees what a node owns besides the client buffers of its record.
void free_node(sqlcurs_node_t* n) {
  sqlcurs_t* c = &n->cn_curs;
  // These three work from the record itself, so they come before anything in it is freed.
  sq_bindcopy_release(c);
  sq_oldconv_release(c, nullptr);
  sq_olddesc_forget(c);
  cexp_free(c->cs_name);
  if (c->cs_rowlens) cexp_free(c->cs_rowlens->rl_lens);
  cexp_free(c->cs_rowlens);
  cexp_free(c->cs_savedin);
  cexp_free(c->cs_saveddesc);
  cexp_free(c->cs_oldcopy);
  cexp_free(n);
}

// The client buffers of a record that is no one's partner.
void free_own_bufs(sqlcurs_t* c, sq_rowwarn_t* w) {
  sq_coldesc_free(c);
  cexp_free(c->cs_names);
  cexp_free(c->cs_buf);
  cexp_free(c->cs_convdesc);
  if (c->cs_type == 2 && w) {
    cexp_free(w->rw_bits);
    w->rw_bits = nullptr;
    w->rw_rows = 0;
    w->rw_valid = 0;
  }
}

// Breaks the pair from either side. The partner also loses its SQ_CS_LINKED flag, while the flags
// of c itself are left to the caller.
void unpair(sqlcurs_t* c) {
  if (sqlcurs_t* p = c->cs_linked) {
    p->cs_linked = nullptr;
    p->cs_flags &= ~SQ_CS_LINKED;
  }
  c->cs_linked = nullptr;
}

// The remaining client state of a record whose buffers are gone or shared.
void clear_desc(sqlcurs_t* c, sq_rowwarn_t* w, bool shared) {
  c->cs_cols = nullptr;
  c->cs_names = nullptr;
  c->cs_nameslen = 0;
  c->cs_buf = c->cs_bufpos = nullptr;
  c->cs_bufsize = 0;
  c->cs_convdesc = nullptr;
  if (shared && w) {
    w->rw_bits = nullptr;  // the statement's bitmap
    w->rw_rows = 0;
  }
  cexp_free(c->cs_typelist);
  c->cs_typelist = nullptr;
  c->cs_ntypes = 0;
  c->cs_ncols = 0;
  c->cs_varcount = 0;
  c->cs_id = -1;
  c->cs_flags &= ~SQ_CS_TYPESTATE;
  if (c->cs_rowlens) cexp_free(c->cs_rowlens->rl_lens);
  cexp_free(c->cs_rowlens);
  c->cs_rowlens = nullptr;
  cexp_free(c->cs_collbind);
  cexp_free(c->cs_collscratch);
  cexp_free(c->cs_savedin);
  c->cs_collbind = c->cs_collscratch = c->cs_savedin = nullptr;
}

void freebufs(sqlcurs_t* c, sq_rowwarn_t* w) {
  // Read before unpair clears the link. The buffers of a linked record stay with the partner,
  // which frees them when its own turn comes.
  bool shared = c->cs_linked != nullptr;
  if (shared) unpair(c);
  else free_own_bufs(c, w);
  clear_desc(c, w, shared);
}

// Unlinks the node of `c` from the list of `conn` and frees it with its
// record's state.
void remove_node(sqlcurs_t* c, sqlconn_t* conn) {
  sqlcurs_node_t* n = node_of(c, conn);
  sq_rowwarn_t* w = n ? &n->cn_rowwarn : nullptr;
  free_text(c->cs_text);
  c->cs_text = nullptr;
  sqli_curs_coll_release(c);  // a collection statement's items, names and element buffer
  if (c->cs_linked) {
    unpair(c);
    clear_desc(c, w, true);
    c->cs_flags = 0;
  } else {
    freebufs(c, w);
  }
  // A record that isn't on the list has had its client state released, but its own memory isn't
  // freed here.
  if (!n) return;
  for (sqlcurs_node_t** pp = &head_of(conn); *pp; pp = &(*pp)->cn_next) {
    if (*pp == n) {
      *pp = n->cn_next;
      break;
    }
  }
  // free_own_bufs frees the bitmap only for type 2, so one held by another type goes here; after a
  // shared or completed release the pointer is null.
  if (w) cexp_free(w->rw_bits);
  free_node(n);
}

struct desc_entry {
  char* name;  // first field: the key
  void* sqlda;
};

}  // namespace

extern "C" {

// Type 0 marks a record never set up. It leaves here as -1, so a second call changes nothing.
void _sqsetup(sqlcurs_t* c) {
  if (!c || c->cs_type != 0) return;
  // Never set up: everything starts empty; a named record keeps its name.
  char* name = c->cs_name;
  void* oldcopy = c->cs_oldcopy;  // stays paired in the older-layout map
  // Released before the memset, which would lose the pointers to them.
  sq_oldconv_release(c, nullptr);
  cexp_free(c->cs_convdesc);
  std::memset(static_cast<void*>(c), 0, sizeof *c);
  c->cs_name = name;
  c->cs_oldcopy = oldcopy;
  c->cs_type = -1;
  c->cs_id = -1;
}

// Finds a named record on the current connection and moves it to the front. Kinds 0 and 1 make one
// if none exists; kind 2 matches either and never makes one. Null can mean a bad name, no
// connection, no memory or, for a lookup, no match.
sqlcurs_t* sqli_curs_locate(int32_t, const char* name, int32_t kind) {
  if (!name) return nullptr;
  int32_t len = trimmed_len(name, static_cast<int32_t>(std::strlen(name)));
  sqlthread_t* st = CheckGlobInit();
  if (!st) return nullptr;
  if (_sqclrca(st) != 0) return nullptr;
  if (_sqs_(nullptr, st) != 0) return nullptr;
  sqlconn_t* conn = st->st_curconn;
  if (!conn) return nullptr;
  const char* di = conn->cn_delimident;
  bool delim = di && (*di == 'y' || *di == 'Y');
  char clean[kMaxAsIs + 1];
  // Any of these bits asks for the name as it is, without the identifier rules; they are removed
  // before kinds are compared, so 0x65 becomes kind 1.
  if (kind & 0x64) {
    kind &= ~0x64;
    if (len > kMaxAsIs) return nullptr;  // never copied past the buffer
    std::memcpy(clean, name, static_cast<size_t>(len));
    clean[len] = '\0';
  } else if (sq_ident_check(name, delim, clean) != 0) {
    return nullptr;
  }
  // Without delimited identifiers Curs1 and curs1 are one record; with them the case counts.
  if (!delim) loc_downshift(clean);
  len = static_cast<int32_t>(std::strlen(clean));
  sqlcurs_node_t** pp = &head_of(conn);
  // pp holds the link that leads to n, so the node is taken out the same way whether it stands
  // first or later.
  for (sqlcurs_node_t* n = *pp; n; pp = &n->cn_next, n = *pp) {
    if ((kind == 2 || kind == n->cn_kind) && n->cn_curs.cs_name &&
        std::strcmp(n->cn_curs.cs_name, clean) == 0) {
      *pp = n->cn_next;
      n->cn_next = head_of(conn);
      head_of(conn) = n;
      return &n->cn_curs;
    }
  }
  if (kind != 0 && kind != 1) return nullptr;  // either kind: lookup only
  auto* n = static_cast<sqlcurs_node_t*>(cexp_calloc(1, sizeof(sqlcurs_node_t)));
  char* copy = n ? static_cast<char*>(cexp_malloc(static_cast<size_t>(len) + 1)) : nullptr;
  // A null copy stands for either allocation failing, since the second is tried only after the
  // first succeeded.
  if (!copy) {
    cexp_free(n);
    _iqseterr(-406);
    return nullptr;
  }
  std::memcpy(copy, clean, static_cast<size_t>(len) + 1);
  n->cn_kind = kind;
  n->cn_curs.cs_id = -1;
  n->cn_curs.cs_name = copy;
  n->cn_next = head_of(conn);
  head_of(conn) = n;
  return &n->cn_curs;
}

// Checks a name and writes it to out without trailing blanks; out needs 19 bytes and may be filled
// even when the result is -1. Names of 1 to 18 bytes pass the length test.
int32_t sq_ident_check(const char* name, int32_t delim, char* out) {
  if (!name || !out) return -1;
  int32_t len = static_cast<int32_t>(std::strlen(name));
  if (len < 1 || len > kMaxIdent) return -1;
  nc_wchar_t w[kWide];
  std::memcpy(out, name, static_cast<size_t>(len) + 1);
  out[trimmed_len(out, len)] = '\0';
  int32_t n = widen(name, w, kWide);
  if (n < 1) return -1;
  int32_t k = classes(ncx_env, w[0]);
  // Plain names begin with a letter or underscore and go on with letters, digits or underscores:
  // a1 passes, 1a doesn't. With delim set, blanks and punctuation are allowed anywhere, so "1 a"
  // passes too.
  if (delim ? !(k & (kAlnum | kSpace | kPunct)) : !((k & kAlpha) || w[0] == '_')) return -1;
  n = widen(out, w, kWide);
  if (n < 0) return -1;
  for (int32_t i = 0; i < n; ++i) {
    k = classes(ncx_env, w[i]);
    if (delim ? !(k & (kAlnum | kSpace | kPunct)) : !((k & kAlnum) || w[i] == '_')) return -1;
  }
  return 0;
}

// Returns 0 for a reserved word and -1 otherwise, whatever the case of the name.
int32_t a_kwcheck(const char* name) {
  if (!name) return -1;
  if (g_nwords < 0) {
    int32_t n = 0;
    while (kWords[n]) ++n;
    g_nwords = n;
  }
  char buf[40];
  size_t len = strnlen(name, sizeof buf);
  if (len >= sizeof buf) return -1;  // longer than any word
  std::memcpy(buf, name, len + 1);
  loc_downshift(buf);
  // The binary search holds only while kWords stays in strcmp order; a word added out of place
  // could be missed.
  int32_t lo = 0, hi = g_nwords - 1;
  while (lo <= hi) {
    int32_t mid = (lo + hi) / 2;
    int r = std::strcmp(buf, kWords[mid]);
    if (r == 0) return 0;
    if (r < 0) hi = mid - 1;
    else lo = mid + 1;
  }
  return -1;
}

// Compares at most n characters and ignores case for letters. Null or invalid text counts as
// empty, and a text that ends first sorts first: ab against ABC gives 0 for n = 2 and -1 for n =
// 3.
int32_t sq_name_cmp(const char* a, const char* b, int32_t n) {
  nc_wchar_t wa[kWide + 1], wb[kWide + 1];
  int32_t na = a ? widen(a, wa, kWide) : 0;
  int32_t nb = b ? widen(b, wb, kWide) : 0;
  if (na < 0) na = 0;
  if (nb < 0) nb = 0;
  for (int32_t i = 0; i < n; ++i) {
    bool ea = i >= na, eb = i >= nb;
    if (ea || eb) return ea && eb ? 0 : ea ? -1 : 1;
    if (wa[i] == wb[i]) continue;
    bool la = classes(ncx_env, wa[i]) & kAlpha, lb = classes(ncx_env, wb[i]) & kAlpha;
    if (la && lb && wlower(wa[i]) == wlower(wb[i])) continue;
    return wa[i] < wb[i] ? -1 : 1;
  }
  return 0;
}

int32_t sq_has_8bit(const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); p && *p; ++p)
    if (*p & 0x80) return 1;
  return 0;
}

// Each piece is counted by itself, and the array ends at its first null pointer.
int32_t sq_text_paramcount(char* const* pieces) {
  int32_t n = 0;
  for (char* const* p = pieces; p && *p; ++p) n += stmt_param_count(*p);
  return n;
}

void sq_curs_freebufs(sqlcurs_t* c, sqlthread_t* st) {
  if (!c) return;
  sqlcurs_node_t* n = node_of(c, st ? st->st_curconn : nullptr);
  freebufs(c, n ? &n->cn_rowwarn : nullptr);
}

// Releases the server's statement and the client's buffers but keeps the named record, so the name
// can be used again.
void sq_stmt_release(sqlcurs_t* c, sqlthread_t* st) {
  if (!c) return;
  // The server is told only when there is a valid id and a connection, and not for a collection
  // statement or one of a linked pair.
  if (!c->cs_collstmt && !c->cs_linked && c->cs_id >= 0 && st && st->st_curconn) {
    sq_send_stmtid(st, c->cs_id);
    sq_send_release(st);
    // The replies are read into a scratch record, so that they don't alter c while it is being
    // released.
    sqlcurs_t scratch{};
    scratch.cs_id = -1;
    sq_getreplies(&scratch, 1, st);
    sq_curs_clear(&scratch);
  }
  c->cs_flags = 0;
  free_text(c->cs_text);
  c->cs_text = nullptr;
  sqlcurs_t* partner = c->cs_linked;
  sq_curs_freebufs(c, st);
  if (partner) unpair(partner);
}

void sq_curs_remove(sqlcurs_t* c, sqlthread_t* st) {
  if (!c) return;
  remove_node(c, st ? st->st_curconn : nullptr);
}

void sq_curs_drop(sqlthread_t* st, sqlcurs_t* c) {
  if (!c) return;
  // Read before c is removed, because the removal breaks the link and frees c. That first removal
  // leaves the shared buffers alone; the second finds the partner unpaired and frees them.
  sqlcurs_t* partner = c->cs_linked;
  cexp_free(c->cs_typelist);
  // Set to null because the removal goes through clear_desc, which frees this pointer too.
  c->cs_typelist = nullptr;
  sq_curs_remove(c, st);
  if (partner) sq_curs_remove(partner, st);
}

// Frees all records of a connection. Of each pair, the record met first only forgets the shared
// buffers, and its partner later frees them as its own.
void sq_curs_freeall(sqlconn_t* conn) {
  if (!conn) return;
  // Pairs first, so that no record is freed under its partner's pointers.
  for (sqlcurs_node_t* n = head_of(conn); n; n = n->cn_next) {
    sqlcurs_t* c = &n->cn_curs;
    if (c->cs_linked) {
      unpair(c);
      clear_desc(c, &n->cn_rowwarn, true);
    }
  }
  while (sqlcurs_node_t* n = head_of(conn)) remove_node(&n->cn_curs, conn);
}

// Changes client flags only and sends nothing to the server; records of kind 1 are left out.
void sq_curs_closeall(sqlthread_t* st) {
  sqlconn_t* conn = st ? st->st_curconn : nullptr;
  if (!conn) return;
  for (sqlcurs_node_t* n = head_of(conn); n; n = n->cn_next)
    if (n->cn_kind == 0 && (n->cn_curs.cs_flags & SQ_CS_OPEN))
      n->cn_curs.cs_flags &= ~(SQ_CS_OPEN | SQ_CS_USEID);
}

// Acts only when c is the calling thread's current connection; the type passed on is 36 for a
// rollback and 35 otherwise.
void sq_curs_txend(sqlconn_t* c, int32_t rollback) {
  sqlthread_t* st = CheckGlobInit();
  if (st && c && c == st->st_curconn) sq_curs_txend_type(rollback ? 36 : 35, st);
}

// Copies pointers, not contents, so afterwards both records refer to the same buffers. The link
// isn't set here: without cs_linked, releasing both records would free the buffers twice.
void sq_curs_copydesc(sqlcurs_t* to, sqlcurs_t* from) {
  if (!to || !from || to == from) return;
  to->cs_type = from->cs_type;
  to->cs_id = from->cs_id;
  to->cs_ncols = from->cs_ncols;
  to->cs_cols = from->cs_cols;
  to->cs_names = from->cs_names;
  to->cs_nameslen = from->cs_nameslen;
  to->cs_buf = from->cs_buf;
  to->cs_bufpos = from->cs_bufpos;
  to->cs_rowsize = from->cs_rowsize;
  to->cs_bufsize = from->cs_bufsize;
  to->cs_nrows = from->cs_nrows;
  to->cs_varcount = from->cs_varcount;
  sqlthread_t* st = CheckGlobInit();
  sqlconn_t* conn = st ? st->st_curconn : nullptr;
  sqlcurs_node_t* nt = node_of(to, conn);
  sqlcurs_node_t* nf = node_of(from, conn);
  // The bitmap lives in the nodes and is shared only when both records are on the current
  // connection's list.
  if (nt && nf) {
    nt->cn_rowwarn.rw_bits = nf->cn_rowwarn.rw_bits;
    nt->cn_rowwarn.rw_rows = nf->cn_rowwarn.rw_rows;
  }
}

sq_rowwarn_t* sq_curs_rowwarn(sqlcurs_t* c, sqlthread_t* st) {
  sqlcurs_node_t* n = node_of(c, st ? st->st_curconn : nullptr);
  return n ? &n->cn_rowwarn : nullptr;
}

// Stores the descriptor's address under a name of len bytes, which needs no terminator. Returns 1,
// or 0 for bad arguments, no memory or a refused entry; the table is made on first use.
int32_t sq_desc_register(const char* name, int32_t len, void* sqlda, sqlthread_t* st) {
  if (!name || !st || len < 0) return 0;
  if (!st->st_desctab && !(st->st_desctab = strhash_new(13))) return 0;
  // The entry and its name share one block, so a single free releases both: a name of 5 bytes
  // takes 6 beyond the struct.
  auto* e = static_cast<desc_entry*>(cexp_malloc(sizeof(desc_entry) + static_cast<size_t>(len) + 1));
  if (!e) return 0;
  e->name = reinterpret_cast<char*>(e + 1);
  std::memcpy(e->name, name, static_cast<size_t>(len));
  e->name[len] = '\0';
  e->sqlda = sqlda;
  if (!strhash_add(st->st_desctab, e)) {
    cexp_free(e);
    return 0;
  }
  return 1;
}

void* sq_desc_find(const char* name, sqlthread_t* st) {
  if (!name || !st || !st->st_desctab) return nullptr;
  auto* e = static_cast<desc_entry*>(strhash_find(st->st_desctab, name));
  return e ? e->sqlda : nullptr;
}

// Frees the entry but not the descriptor, whose address goes back to the caller; sq_desc_freeall,
// by contrast, frees the descriptors too.
void* sq_desc_unregister(const char* name, sqlthread_t* st) {
  if (!name || !st || !st->st_desctab) return nullptr;
  auto* e = static_cast<desc_entry*>(strhash_remove(st->st_desctab, name));
  if (!e) return nullptr;
  void* d = e->sqlda;
  cexp_free(e);
  return d;
}

void sq_desc_freeall(sqlthread_t* st) {
  if (!st || !st->st_desctab) return;
  strhash_t* t = st->st_desctab;
  for (int32_t i = 0; i < t->nbuckets; ++i)
    for (strhash_node_t* n = t->buckets[i]; n; n = n->next) {
      // The thread's descriptors go with it.
      sq_desc_block_free(static_cast<desc_entry*>(n->entry)->sqlda);
      cexp_free(n->entry);
    }
  // Freed after the entries, since the loop walks its nodes; the null pointer lets
  // sq_desc_register make a new table.
  strhash_free(t);
  st->st_desctab = nullptr;
}

}  // extern "C"
