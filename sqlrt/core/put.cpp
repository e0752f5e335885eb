// Insert cursors: PUT packs one row of host values into the cursor's
// buffer; the rows travel in one request 17 when the buffer is full, at
// FLUSH, CLOSE, COMMIT or the next OPEN. Every value is checked against
// the room left in the row and in the buffer before a byte is written.
#include <cstring>

#include "cursor_internal.h"
#include "sqlrt/collstmt.h"
#include "sqlrt/blob.h"
#include "xfer_internal.h"
#include "sqlrt/varrec.h"
#include "sqlrt/locglue.h"
#include "sqlrt/coll.h"

namespace {

using sqcurs::code_of;
using sqcurs::fail;
using sqcurs::caps;


constexpr int32_t kMaxCountOnly = 32767;
constexpr int32_t kBlobDesc = 56;
constexpr int32_t kScratch = 256;

bool varying(const sqlcurs_t* c) { return c->cs_varcount > 0; }

void reset_rows(sqlcurs_t* c) {
  c->cs_bufpos = c->cs_buf;
  if (c->cs_ncols == 0 || c->cs_rowsize <= 0) {
    c->cs_nrows = 0;
  } else if (varying(c)) {
    if (c->cs_rowlens) {
      c->cs_rowlens->rl_total = 0;
      c->cs_rowlens->rl_index = -1;
      if (c->cs_rowlens->rl_lens && c->cs_rowlens->rl_cap > 0)
        std::memset(c->cs_rowlens->rl_lens, 0, sizeof(int32_t) * static_cast<size_t>(c->cs_rowlens->rl_cap));
    }
    c->cs_nrows = 0;
  } else {
    c->cs_nrows = static_cast<int16_t>(c->cs_bufsize / c->cs_rowsize);
  }
}

int32_t rows_packed(const sqlcurs_t* c) {
  if (varying(c)) return c->cs_rowlens ? c->cs_rowlens->rl_index + 1 : 0;
  if (c->cs_rowsize <= 0 || !c->cs_buf || !c->cs_bufpos) return 0;
  return static_cast<int32_t>((c->cs_bufpos - c->cs_buf) / c->cs_rowsize);
}

// Flushes and reads the replies (no deferral); 0 or the SQLCODE.
int32_t flush_now(sqlcurs_t* c, sqlthread_t* st) {
  if (sq_put_flush(c, st) == 0) sq_getreplies(c, 0, st);
  return code_of(st) < 0 ? code_of(st) : 0;
}

// The entry of the row length table for one more row of `len` bytes.
int32_t table_add(sqlcurs_t* c, int32_t len) {
  if (!c->cs_rowlens) {
    c->cs_rowlens = static_cast<sq_rowlens_t*>(cexp_calloc(1, sizeof(sq_rowlens_t)));
    if (!c->cs_rowlens) return -406;
    c->cs_rowlens->rl_index = -1;
  }
  sq_rowlens_t& rl = *c->cs_rowlens;
  if (rl.rl_index + 1 >= rl.rl_cap) {
    auto* p = static_cast<int32_t*>(cexp_realloc(rl.rl_lens, sizeof(int32_t) * static_cast<size_t>(rl.rl_cap + 10)));
    if (!p) return -406;
    rl.rl_lens = p;
    rl.rl_cap += 10;
  }
  rl.rl_lens[++rl.rl_index] = len;
  rl.rl_total += len;
  return 0;
}

bool is_locator(int32_t host) { return host == 113 || host == 116; }

// Var-record hosts (dlx_var_t): a value's bytes are the record's data of
// its length (an unsound length is refused when the value is packed).
bool is_var_host(int32_t host) { return host == 40 || host == 121 || host == 124; }
int64_t var_len(const sqlda_entry& e) {
  int32_t n = 0;
  if (!e.data || sq_var_bytes(reinterpret_cast<const dlx_var_t*>(e.data), &n) != 0) return 0;
  return n;
}

bool is_coll_col(int32_t col) { return col >= 19 && col <= 23; }
bool is_coll_host(int32_t host) { return host == 118 || host == 123; }

// The bytes a collection or row value takes in a row: its counted wire
// form (a 4-byte length, the 38-byte type header and the 84-byte entries
// of its type description, then its data).
// A value of another host type for such a column packs nothing of its own
// (it fails): the room of an empty form.
int64_t coll_room(const sqlda_entry& e) {
  const bool coll = e.data && is_coll_host(e.type & 0x7FFF);
  const int32_t n = coll ? coll_wire_size(reinterpret_cast<collvar_t*>(const_cast<char*>(e.data))) : -1;
  return n < 4 + 38 ? 4 + 38 : n;
}

// Values whose type must stay the first PUT's: an extended entry kept, or
// a column of a type the server checks by its texts (var and fixed
// binary, boolean, collections and rows, lvarchar from an lvarchar host).
bool typed_column(const sqlda_entry& kept, int32_t col, int32_t host) {
  const int32_t kt = kept.type & 0x7FFF;
  if ((kt > 18 && kt != 42) || (kept.type & 0x800)) return true;
  return col == 40 || col == 41 || col == 45 || is_coll_col(col) ||
         (col == 43 && (host == 119 || host == 124 || host == 43));
}

bool same_text(const char* a, int32_t alen, const char* b, int32_t blen) {
  alen = a && alen > 0 ? alen : 0;
  blen = b && blen > 0 ? blen : 0;
  return alen == blen && (alen == 0 || std::memcmp(a, b, static_cast<size_t>(alen)) == 0);
}

// The value's wire type and type texts against the kept entry's.
bool same_type(const sqlda_entry& e, const sqlda_entry& kept, sqlthread_t* st) {
  int32_t wire = e.type;
  if (sq_wire_type(e.type, e.data, &wire, 0, e.ext_id, st) < 0) wire = e.type;
  return (wire & 0x7FFF) == (kept.type & 0x7FFF) && same_text(e.ext_name, e.ext_name_len, kept.ext_name, kept.ext_name_len) &&
         same_text(e.ext_owner, e.ext_owner_len, kept.ext_owner, kept.ext_owner_len);
}

// Host forms of text: C strings and fixed, varying and national characters.
bool is_text_host(int32_t host) {
  return host == 100 || host == 108 || host == 109 || host == 114 || host == 0 || host == 13 || host == 15 ||
         host == 16;
}

// Character columns a converted text is packed into (lvarchar too).
bool is_text_col(int32_t col) { return col == 0 || col == 13 || col == 15 || col == 16 || col == 43; }

// Text values go in the database code set when it differs from the
// client's (not in API-code mapping mode, nor under the fixed-length-text
// binding, which packs the program's bytes).
bool converting_text(const sqlthread_t* st) { return cv_client_to_db && !sq_dbapicode_mode() && !st->st_ecoflag; }

// The text of a character host value: its bytes and their count (fixed
// forms their declared length, the others up to the terminator).
int32_t host_text(const sqlda_entry& e) {
  const int32_t host = e.type & 0x7FFF;
  if (host == 108 || host == 0 || host == 15) return e.length > 0 ? e.length : 0;
  return static_cast<int32_t>(strnlen(e.data, e.length > 0 ? static_cast<size_t>(e.length) : 0x7FFFFFFE));
}

// The room of a character value in an lvarchar place: its character
// length (sq_put_charlen), widened by the code set's expansion when it is
// converted.
int64_t text_room(const sqlda_entry& e, const sqlthread_t* st) {
  const int32_t len = sq_put_charlen(&e);
  if (len <= 0 || !e.data || !is_text_host(e.type & 0x7FFF) || !converting_text(st)) return len;
  const int32_t wide = loc_cv_outlen(cv_client_to_db, len);
  return wide > len ? wide : len;
}

// A text value converted into `scratch` (room for `cap` bytes and a
// terminator) as a C string; its length, or -1 when a character cannot be
// converted. A conversion that does not fit is cut where the room ends.
int32_t convert_text(const sqlda_entry& e, char* scratch, int32_t cap) {
  int32_t n = host_text(e);
  int32_t trunc = 0;
  int32_t m = n > 0 ? loc_cv_tobuf(cv_client_to_db, e.data, &n, scratch, cap, &trunc) : 0;
  if (m < 0) return -1;
  if (m > cap) m = cap;
  scratch[m] = '\0';
  return m;
}

}  // namespace

extern "C" {

int32_t sq_put_buffered(const sqlcurs_t* c) {
  if (!c) return 0;
  if (c->cs_rowsize > 0 && c->cs_ncols > 0) return c->cs_buf && c->cs_bufpos && c->cs_bufpos > c->cs_buf;
  return c->cs_nrows > 0;
}

void sq_put_drop(sqlcurs_t* c) { reset_rows(c); }

int32_t sq_put_flush(sqlcurs_t* c, sqlthread_t* st) {
  if (int32_t rc = _sqs_(nullptr, st)) return rc;
  sq_send_stmtid(st, c->cs_id);
  if ((caps(st) & SQ_CAP_OBJREL) && !(c->cs_flags & SQ_CS_2000) && c->cs_ncols > 0 && c->cs_typelist) {
    if (int32_t rc = sq_outtypes_build(c, st, c->cs_ntypes, c->cs_typelist, 3)) return rc;
  }
  int32_t held = c->cs_buf && c->cs_bufpos ? static_cast<int32_t>(c->cs_bufpos - c->cs_buf) : 0;
  if (c->cs_ncols == 0) held = 0;
  if (sq_send_rows(st, c, held) != 0) return code_of(st) ? code_of(st) : fail(-1803);
  reset_rows(c);
  return 0;
}

void sq_put_abort(sqlcurs_t* c, int32_t code, sqlthread_t* st) {
  int32_t rows = c ? rows_packed(c) : 0;
  if (rows > 0) {
    if (sq_put_flush(c, st) == 0) sq_getreplies(c, *fnOptMsg(), st);
  }
  if (code_of(st) >= 0) {
    _sqclrca(st);
    _iqseterr(code);
    st->st_sqlca->sqlerrd[2] = rows;
  }
}

int32_t sq_put_charlen(const sqlda_entry* e) {
  if (!e) return 0;
  int32_t t = e->type & 0x7FFF;
  if (t == 108 || t == 0 || t == 15) return e->length;  // fixed-char forms: the declared length
  return e->data ? static_cast<int32_t>(strnlen(e->data, 0x7FFFFFFE)) + 1 : 0;
}

int32_t sq_put_nullsize(sqlda_entry* e, const sqlda_entry* kept) {
  if (!e || !kept) return -1820;
  int16_t ind = 0;
  sq_hostind_of(e, &ind);
  if (ind != -1) return -1820;
  e->length = kept->length;
  return 0;
}

int32_t sq_put_varsize(sqlcurs_t* c, int32_t n, const sqlda_entry* items, sqlthread_t* st, int32_t* size) {
  int64_t total = c->cs_rowsize;
  const int32_t m = n < c->cs_ncols ? n : c->cs_ncols;
  for (int32_t i = 0; i < m; ++i) {
    const sqlda_entry& e = items[i];
    const sq_coldesc_t& d = c->cs_cols[i];
    int32_t host = e.type & 0x7FFF;
    int32_t col = d.cd_type & 0xFF;
    bool builtin_col = col <= 18 && !(d.cd_typeword & 0x800);
    if (is_coll_host(host) || is_coll_col(col)) {
      // The whole counted form (the type description's entries of 84
      // bytes and the data), which the row must hold.
      total += coll_room(e);
    } else if (is_var_host(host) && e.data) {
      total += var_len(e) + 5 - (builtin_col ? d.cd_len : 0);
    } else if (host == 41 || host == 45) {
      total += static_cast<int64_t>(e.length) + 5 - (builtin_col ? d.cd_len : 0);
    } else if (col == 43) {
      int64_t len = text_room(e, st);
      total += len == 0 ? 85 : len + 5;
    }
  }
  // Request 17 carries a row's length in 16 bits unless the server takes 32.
  const int64_t limit = (caps(st) & SQ_CAP_10) ? 0x7FFFFFF0LL : 0xFFFFLL;
  if (total < 0 || total > limit) return fail(-408);
  *size = static_cast<int32_t>(total);
  int32_t held = c->cs_buf && c->cs_bufpos ? static_cast<int32_t>(c->cs_bufpos - c->cs_buf) : 0;
  if (held > 0 && static_cast<int64_t>(held) + total > c->cs_bufsize) {
    if (int32_t rc = flush_now(c, st)) return rc;
    held = 0;
  }
  if (static_cast<int64_t>(held) + total > c->cs_bufsize) {
    if (sq_buf_ensure(&c->cs_buf, &c->cs_bufsize, static_cast<int32_t>(total)) != 0) return fail(-406);
    c->cs_bufpos = c->cs_buf;
    if (c->cs_linked) {
      c->cs_linked->cs_buf = c->cs_buf;
      c->cs_linked->cs_bufsize = c->cs_bufsize;
    }
  }
  return 0;
}

int32_t sq_put_pack(sqlcurs_t* c, int32_t n, sqlda_entry* items, int32_t checking, sqlthread_t* st) {
  int32_t rowlen = c->cs_rowsize;
  if (varying(c)) {
    if (int32_t rc = sq_put_varsize(c, n, items, st, &rowlen)) {
      sq_put_abort(c, rc, st);
      return code_of(st);
    }
  }
  // The row must fit the buffer: a full buffer goes out first.
  if (!c->cs_buf || !c->cs_bufpos || c->cs_bufpos + rowlen > c->cs_buf + c->cs_bufsize) {
    if (sq_put_buffered(c) && flush_now(c, st)) return code_of(st);
    if (rowlen > c->cs_bufsize || !c->cs_buf) {
      if (sq_buf_ensure(&c->cs_buf, &c->cs_bufsize, rowlen) != 0) return fail(-406);
      c->cs_bufpos = c->cs_buf;
      if (!varying(c)) c->cs_nrows = static_cast<int16_t>(c->cs_bufsize / (rowlen > 0 ? rowlen : 1));
    }
  }
  char* row = c->cs_bufpos;
  std::memset(row, 0, static_cast<size_t>(rowlen));
  int32_t m = n < c->cs_ncols ? n : c->cs_ncols;
  if (c->cs_typelist && c->cs_ntypes < m) m = c->cs_ntypes;
  int32_t blobs = 0;
  char* place = row;
  for (int32_t i = 0; i < m; ++i) {
    // A copy: lengths taken for this row (a null value's from the first
    // PUT) leave the caller's item as it was.
    sqlda_entry e = items[i];
    const sq_coldesc_t& d = c->cs_cols[i];
    const int32_t host = e.type & 0x7FFF;
    const int32_t size = sq_wire_valsize(d.cd_type, d.cd_len);
    int16_t ind_now = 0;
    if (e.data) sq_hostind_of(&e, &ind_now);
    const bool convert = e.data && ind_now != -1 && is_text_host(host) && is_text_col(d.cd_type & 0xFF) &&
                         converting_text(st);
    char* at = varying(c) ? place : row + d.cd_valoff;
    if (!e.data) {
      int16_t ind = 0;
      sq_hostind_of(&e, &ind);
      if (ind == 0) {
        sq_put_abort(c, -419, st);
        return code_of(st);
      }
    }
    if (checking && c->cs_typelist && i < c->cs_ntypes) {
      const sqlda_entry& k = c->cs_typelist[i];
      const int32_t kt = k.type & 0xFF;
      const bool dt = kt == 10 || kt == 14;
      if (typed_column(k, d.cd_type & 0xFF, host) && !same_type(e, k, st)) {
        sq_put_abort(c, -1820, st);
        return code_of(st);
      }
      if ((sq_type_fixedlen(host) || dt) && e.length != k.length && e.length != 0) {
        if (sq_put_nullsize(&e, &k) != 0) {
          sq_put_abort(c, -1820, st);
          return code_of(st);
        }
      }
    }
    // Room for the value inside the row (a length-prefixed value: its flag
    // byte, 32-bit length and bytes).
    int64_t need = size;
    const bool coll = is_coll_host(host) || is_coll_col(d.cd_type & 0xFF);
    if (coll) {
      need = coll_room(e);
    } else if (size == 0) {
      if (is_var_host(host) && e.data) need = 5 + var_len(e);
      else if (host == 41 || host == 45) need = 5 + static_cast<int64_t>(e.length > 0 ? e.length : 1);
      else if (sq_type_fixedlen(host) || host == 43 || host == 108 || host == 119)
        need = 5 + (e.data ? text_room(e, st) : 0);
      else
        need = 5 + 80;  // a number or date as its text
    }
    if ((!varying(c) && d.cd_valoff < 0) || at < row || (at - row) + need > rowlen) {
      sq_put_abort(c, -408, st);
      return code_of(st);
    }
    if (is_locator(host)) {
      if (size < kBlobDesc || at + kBlobDesc > row + rowlen) {
        sq_put_abort(c, -408, st);
        return code_of(st);
      }
      int16_t ind = 0;
      sq_hostind_of(&e, &ind);
      // The blob descriptor: all zero but its flags (16 for a locator that
      // keeps the server's descriptor flag, 1 for null).
      tblob_t b{};
      if (host == 113 && e.data && (reinterpret_cast<const loc_t*>(e.data)->loc_oflags & LOC_DESCFLAG)) b.tb_flags = 16;
      if (ind == -1) b.tb_flags |= TB_NULL;
      tblobstore(&b, at);
      if (ind != -1) ++blobs;
    } else if (coll) {
      // Packed in place: the room for its whole form was checked above.
      if (sq_hostvar_to_row(c, &e, at, d.cd_type, d.cd_len, st, 0, 0, 0) != 0) return code_of(st);
    } else if (convert) {
      // Converted into a scratch text of the column's length + 1 (an
      // lvarchar column: the room the conversion may need), packed from there.
      const int32_t col = d.cd_type & 0xFF;
      int32_t cap = col == 13 || col == 16 ? (d.cd_len & 0xFF) : d.cd_len;
      if (col == 43 || cap <= 0) cap = loc_cv_outlen(cv_client_to_db, host_text(e));
      char* scratch = static_cast<char*>(cexp_malloc(static_cast<size_t>(cap > 0 ? cap : 0) + 1));
      if (!scratch) return fail(-406);
      const int32_t m = convert_text(e, scratch, cap > 0 ? cap : 0);
      if (m < 0) {
        cexp_free(scratch);
        sq_put_abort(c, -23103, st);
        return code_of(st);
      }
      sqlda_entry t = e;
      t.type = static_cast<int16_t>(100 | (e.type & ~0x7FFF));
      t.data = scratch;
      t.length = m + 1;
      int32_t rc = 0;
      if (size > 0 && size <= kScratch) {
        char tmp[kScratch + 64];
        std::memset(tmp, 0, sizeof tmp);
        rc = sq_hostvar_to_row(c, &t, tmp, d.cd_type, d.cd_len, st, 0, 0, 0);
        if (rc == 0) std::memcpy(at, tmp, static_cast<size_t>(size));
      } else {
        rc = sq_hostvar_to_row(c, &t, at, d.cd_type, d.cd_len, st, 0, 0, 0);
      }
      cexp_free(scratch);
      if (rc != 0) return code_of(st);
    } else if (size > 0 && size <= kScratch) {
      // Small column forms are packed aside and copied by the column's
      // size: the form's writer may take more bytes than the description
      // gives (a decimal whose length word disagrees with its digits).
      char tmp[kScratch + 64];
      std::memset(tmp, 0, sizeof tmp);
      if (sq_hostvar_to_row(c, &e, tmp, d.cd_type, d.cd_len, st, 0, 0, 0) != 0) return code_of(st);
      std::memcpy(at, tmp, static_cast<size_t>(size));
    } else if (sq_hostvar_to_row(c, &e, at, d.cd_type, d.cd_len, st, 0, 0, 0) != 0) {
      return code_of(st);  // the row's failure went through sq_put_abort
    }
    if (varying(c)) {
      int32_t adv = size;
      if (coll) {  // its 4-byte length and what it counts
        const auto* u = reinterpret_cast<const unsigned char*>(at);
        adv = static_cast<int32_t>((uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3]) + 4;
      } else if (size == 0) {  // a length-prefixed value: flag byte and 32-bit length
        if (at + 5 > row + rowlen) {
          sq_put_abort(c, -408, st);
          return code_of(st);
        }
        const auto* u = reinterpret_cast<const unsigned char*>(at + 1);
        adv = static_cast<int32_t>((uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3]) + 5;
      }
      if (adv < 0 || place + adv > row + rowlen) {
        sq_put_abort(c, -408, st);
        return code_of(st);
      }
      place += adv;
    }
  }
  if (varying(c)) {
    const int32_t used = static_cast<int32_t>(place - row) > c->cs_rowsize ? static_cast<int32_t>(place - row) : rowlen;
    if (table_add(c, used) != 0) return fail(-406);
    ++c->cs_nrows;
    c->cs_bufpos += used;
  } else {
    --c->cs_nrows;
    c->cs_bufpos += rowlen;
  }
  if ((!varying(c) && c->cs_nrows <= 0) || blobs > 0) {
    if (sq_put_flush(c, st) != 0) return code_of(st);
    if (blobs > 0) {
      if (int32_t rc = sq_blob_send_values(m, items, st)) {
        sq_getreplies(c, 0, st);
        _sqclrca(st);
        sq_put_abort(c, rc, st);
        return code_of(st);
      }
    }
    sq_getreplies(c, 0, st);
  }
  return code_of(st);
}

int32_t sq_put_row(sqlcurs_t* c, int32_t n, sqlda_entry* items, sqlthread_t* st) {
  if (c->cs_ncols == 0) {
    ++c->cs_nrows;
    if (c->cs_nrows >= kMaxCountOnly) flush_now(c, st);
    return code_of(st);
  }
  if (n <= 0 || !items) {
    sq_put_abort(c, -418, st);
    return code_of(st);
  }
  int32_t checking = 0;
  if (caps(st) & SQ_CAP_OBJREL) {
    if (n != c->cs_ncols) return fail(-254);
    if (c->cs_flags & SQ_CS_8000) checking = 1;
    else if (int32_t rc = sq_outtypes_build(c, st, n, items, 26)) return rc;
  }
  return sq_put_pack(c, n, items, checking, st);
}

int32_t sqli_curs_put(int32_t, sqlcurs_t* rec, sqlda* in, const char* descname) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  if (rec && rec->cs_collstmt) return sqli_curs_put_coll(rec, in, descname);
  sqlda* desc = in;
  if (descname) {
    desc = static_cast<sqlda*>(sq_desc_find(descname, st));
    if (!desc) {
      _sqclrca(st);
      return fail(-469);
    }
  }
  if (int32_t rc = _sqclrca(st)) return rc;
  st->st_sqlca->sqlerrd[2] = 0;
  if (!rec) return fail(-414);
  const bool insert = rec->cs_type == 6 || rec->cs_type == 56;
  if (!(rec->cs_flags & SQ_CS_OPEN)) return fail(!insert && rec->cs_defopen == 1 ? -488 : -413);
  if (!insert) return fail(-488);
  if (desc && desc->count > 0) return sq_put_row(rec, desc->count, desc->items, st);
  return sq_put_row(rec, rec->cs_nin, rec->cs_invals, st);
}

int32_t sqli_curs_flush(int32_t, sqlcurs_t* rec) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  if (int32_t rc = _sqclrca(st)) return rc;
  st->st_sqlca->sqlerrd[2] = 0;
  if (rec && rec->cs_collstmt) return sqli_curs_flush_coll(rec);
  if (!rec || (!rec->cs_text && !(rec->cs_flags & SQ_CS_PREPARED))) return fail(-404);
  if (!(rec->cs_flags & SQ_CS_OPEN)) return fail(-422);
  if (rec->cs_id != -1) {
    if (rec->cs_type != 6) return fail(-417);
    if (sq_put_buffered(rec)) {
      rec->cs_pending = 0;
      flush_now(rec, st);
      if (varying(rec) && code_of(st) >= 0) st->st_sqlca->sqlerrd[2] = rec->cs_pending;
      rec->cs_pending = 0;
    }
  }
  return code_of(st);
}

}  // extern "C"
