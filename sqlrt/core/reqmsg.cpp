// The request writers: one small writer per client message of the
// statement road. Each appends its fields to the current connection's
// write buffer; the reply loop ends the request and sends it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "conn_internal.h"
#include "rowcoll_internal.h"
#include "sysdesc_internal.h"
#include "xfer_internal.h"
#include "sqlrt/decimal.h"
#include "sqlrt/locglue.h"
#include "sqlrt/sqlda.h"
#include "sqlrt/typeinfo.h"
#include "sqlrt/valrec.h"
#include "sqlrt/varrec.h"

namespace {

// The largest length that a 16-bit length field can carry.
constexpr int32_t kMaxText = 65535;

// A null result comes with -1803 already set, so callers only have to return.
sqlstream_t* out(sqlthread_t* st) {
  sqlstream_t* s = sq_current_stream(st);
  if (!s) _iqseterr(-1803);
  return s;
}

// The converter and the API-code mapping exclude each other: in API-code mode a loaded converter
// is left aside and put_text_bytes does the mapping instead.
bool converting() { return cv_client_to_db && !sq_dbapicode_mode(); }

// Returns the code it sets, so a caller can pass it on directly. The fallback -23103 covers a
// converter that left no code of its own and keeps the result from being 0.
int32_t cv_error() {
  int32_t e = gen_get_cverror();
  _iqseterr(e ? e : -23103);
  return e ? e : -23103;
}

void put_code(int32_t code, sqlthread_t* st) {
  if (sqlstream_t* s = out(st)) sqs_put_short(code, s);
}

// Writes n bytes of statement text, mapped through the outbound map in
// API-code mode; 0 or -1.
int32_t put_text_bytes(const char* p, int32_t n, sqlthread_t* st, sqlstream_t* s) {
  if (n <= 0) return 0;
  if (sq_dbapicode_mode()) {
    if (sq_scratch_grow(n + 1, st) != 0) {
      _iqseterr(-406);
      return -1;
    }
    // The mapping turns n bytes into n bytes, which keeps a length written before the text
    // correct.
    if (dbapicode_out(p, st->st_scratch, n) != 0) return -1;
    sqs_put_bytes(st->st_scratch, n, s);
    return 0;
  }
  sqs_put_bytes(p, n, s);
  return 0;
}

// A text in the database code set: a new allocation (the caller frees it)
// and its length; -1 after a conversion failure (the error is set).
int32_t converted(const char* text, int32_t len, char** res) {
  *res = nullptr;
  int32_t n = loc_cv_alloc(cv_client_to_db, text, &len, res);
  // No output for a nonempty text is a failure too, even if the returned count is not negative.
  if (n < 0 || (!*res && len > 0)) {
    cexp_free(*res);
    *res = nullptr;
    cv_error();
    return -1;
  }
  return n;
}

// The text to send: converted when a converter is loaded (*cv then holds
// the allocation to free), at most 65535 bytes; -1 after a conversion
// failure, -460 when too long (errors set).
int32_t wire_text(const char* text, int32_t* len, const char** p, char** cv) {
  *cv = nullptr;
  *p = text;
  if (converting() && *len > 0) {
    int32_t m = converted(text, *len, cv);
    if (m < 0) return -1;
    *p = *cv;
    *len = m;
  }
  // Tested after the conversion because the length on the wire counts: 40000 bytes that double on
  // the way are refused.
  if (*len > kMaxText) {
    cexp_free(*cv);
    *cv = nullptr;
    _iqseterr(-460);
    return -460;
  }
  return 0;
}

}  // namespace

extern "C" {

// Works in two passes because the total length goes out before the text. The first pass only
// measures, so a text that is too long is refused with nothing written. The second converts each
// piece again and writes the pieces end to end.
int32_t sq_send_command(sqlthread_t* st, int32_t nvalues, const char* const* pieces) {
  sqlstream_t* s = out(st);
  if (!s) return -1;
  int64_t total = 0;
  int32_t count = 0;
  for (; pieces && pieces[count]; ++count) {
    int64_t n;
    if (converting()) {
      n = loc_cv_length(cv_client_to_db, pieces[count], nullptr);
      if (n < 0) return cv_error();
      // Takes off one so that the terminator, which is not sent, stays out of the total.
      n -= 1;
    } else {
      n = static_cast<int64_t>(std::strlen(pieces[count]));
    }
    total += n;
    if (n > kMaxText || total > kMaxText) {
      _iqseterr(-460);
      return -460;
    }
  }
  sqs_put_short(1, s);
  sqs_put_short(nvalues, s);
  sqs_put_short(static_cast<int32_t>(total), s);
  for (int32_t i = 0; i < count; ++i) {
    const char* p = pieces[i];
    int32_t n = static_cast<int32_t>(std::strlen(p));
    if (converting()) {
      char* cv = nullptr;
      int32_t m = converted(p, n, &cv);
      if (m < 0) return -1;
      sqs_put_bytes(cv, m, s);
      cexp_free(cv);
    } else if (put_text_bytes(p, n, st, s) != 0) {
      return -1;
    }
  }
  // The pad belongs to the joined text and not to each piece: pieces of 3 and 5 bytes make 8 and
  // need none.
  if (total & 1) sqs_put_pad(s);
  return 0;
}

// Sends the content of a file as message 1 in the layout of sq_send_command, with a value count of
// 0. The file is read and converted as a whole first, since its length goes before the text.
int32_t sq_send_textfile(sqlthread_t* st, const char* filename) {
  sqlstream_t* s = out(st);
  if (!s) return -1;
  // 128 characters and the terminator fill name exactly, so the copy below cannot run over.
  if (!filename || std::strlen(filename) > 128) {
    _iqseterr(-461);
    return -461;
  }
  char name[129];
  std::strcpy(name, filename);
  // Cuts the blanks of a padded name. A name of blanks alone becomes empty, and the stat call then
  // fails.
  for (size_t n = std::strlen(name); n > 0 && name[n - 1] == ' ';) name[--n] = '\0';
  struct stat sb;
  // The limit applies to the bytes on disk here; a converted text is measured again below, as it
  // may be longer.
  if (::stat(name, &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size > kMaxText) {
    _iqseterr(-461);
    return -461;
  }
  int fd = cexp_open(name, O_RDONLY | O_TEXT, 0);
  if (fd < 0) {
    _iqseterr(-461);
    return -461;
  }
  size_t size = static_cast<size_t>(sb.st_size);
  auto* buf = static_cast<char*>(cexp_malloc(size + 1));
  if (!buf) {
    ::close(fd);
    _iqseterr(-406);
    return -406;
  }
  // At most the size taken from the file: a file that grows meanwhile is
  // read as it was.
  size_t got = 0;
  for (;;) {
    // A read may bring fewer bytes than asked for, so the loop goes on to the size or to the end
    // of the file. If the file has shrunk, got is the shorter length that is sent.
    if (got == size) break;
    ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0) {
      ::close(fd);
      cexp_free(buf);
      _iqseterr(-463);
      return -463;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  int32_t len = static_cast<int32_t>(got);
  char* text = buf;
  char* cv = nullptr;
  if (converting() && len > 0) {
    int32_t m = loc_cv_alloc(cv_client_to_db, buf, &len, &cv);
    if (m < 0) {
      // On this path message 40 goes into the buffer in place of message 1.
      sqs_put_short(40, s);
      ::close(fd);
      cexp_free(buf);
      cexp_free(cv);
      _iqseterr(-463);
      return -463;
    }
    if (m > kMaxText) {
      ::close(fd);
      cexp_free(buf);
      cexp_free(cv);
      _iqseterr(-460);
      return -460;
    }
    if (m > 0) {
      text = cv;
      len = m;
    }
  }
  sqs_put_short(1, s);
  sqs_put_short(0, s);
  sqs_put_short(len, s);
  sqs_put_padded(text, len, s);
  cexp_free(buf);
  cexp_free(cv);
  if (::close(fd) != 0) {
    // Message 1 is already in the buffer at this point, so 40 follows it.
    sqs_put_short(40, s);
    _iqseterr(-462);
    return -462;
  }
  return 0;
}

// A null text is refused with -202 before anything is written. Marks are counted in the text as
// given, before the trailing blanks are cut and before conversion: "select ? + ?" gives 2.
int32_t sq_send_prepare(sqlthread_t* st, const char* text) {
  sqlstream_t* s = out(st);
  if (!s) return -1;
  if (!text) {
    _iqseterr(-202);
    return -202;
  }
  int32_t marks = 0;
  int32_t len = static_cast<int32_t>(std::strlen(text));
  for (int32_t i = 0; i < len; ++i)
    if (text[i] == '?') ++marks;
  while (len > 0 && text[len - 1] == ' ') --len;
  char* cv;
  const char* p;
  if (int32_t rc = wire_text(text, &len, &p, &cv)) return rc;
  sqs_put_short(2, s);
  sqs_put_short(marks, s);
  sqs_put_short(len, s);
  // A converted text goes out as it is, and only an unconverted one passes through the API-code
  // mapping, so no text is translated twice.
  int32_t rc = cv ? (sqs_put_bytes(p, len, s), 0) : put_text_bytes(p, len, st, s);
  if (len & 1) sqs_put_pad(s);
  cexp_free(cv);
  return rc;
}

int32_t sq_send_cursname(sqlthread_t* st, const sqlcurs_t* c) {
  sqlstream_t* s = out(st);
  if (!s) return -1;
  const char* name = c && c->cs_name ? c->cs_name : "";
  // Holds 18 converted bytes and a terminator. If the conversion fails, the name is sent
  // unconverted, and a cursor without a name sends an empty string.
  char area[19];
  int32_t len = static_cast<int32_t>(std::strlen(name));
  const char* p = name;
  if (cv_client_to_db && !sq_dbapicode_mode()) {
    int32_t cut = 0;
    int32_t n = loc_cv_tobuf(cv_client_to_db, name, &len, area, 18, &cut);
    if (n >= 0) {
      area[n] = '\0';
      p = area;
      len = n;
    }
  }
  sqs_put_short(3, s);
  sqs_put_string(p, len, s);
  return 0;
}

void sq_send_stmtid(sqlthread_t* st, int32_t id) {
  if (sqlstream_t* s = out(st)) {
    sqs_put_short(4, s);
    sqs_put_short(id, s);
  }
}

// Returns the SQL type and passes the wire type through result, because the two can differ. Bit
// 0x8000 of the host type is carried over to the wire type. An unknown host type gives -1 in both
// and writes nothing.
int32_t sq_wire_type(int32_t hosttype, const void*, int32_t* result, int32_t write, int32_t xid,
                     sqlthread_t* st) {
  int32_t base = hosttype & 0x7FFF;
  int32_t sql = base >= 200 ? sq_ecotype_sqltype(base) : rtosqltype(base == 102 ? 103 : base);
  int32_t wire = sql;
  if (sql < 0) {
    if (result) *result = -1;
    return -1;
  }
  int32_t low = sql & 0xFF;
  // With cn_warn[3] set, types 3 and 4 travel as 5, and put_value then builds the decimal from the
  // floating value.
  if ((low == 3 || low == 4) && st && st->st_curconn && st->st_curconn->cn_warn[3]) wire = 5;
  else if (low == 40 || low == 41) wire = xid == 1 ? 43 : xid == 3 ? 46 : xid == 4 ? 47 : 44;
  else if (low >= 19 && low <= 23) wire = 44;
  wire |= hosttype & 0x8000;
  if (result) *result = wire;
  if (write) {
    if (sqlstream_t* s = out(st)) sqs_put_short(wire, s);
  }
  return sql;
}

namespace {

constexpr int32_t kValues = -1812;  // value kinds this library does not send

// True for types that carry an owner and a name behind the type word. The writers must ask here
// before adding those fields, since a wrong answer would shift everything after them.
bool extended_type(int32_t wire) {
  int32_t low = wire & 0x7FFF;
  return (low > 18 && low != 42) || (wire & 0x800);
}

// A text value in the database code set: the padded string (16-bit
// length) or, with `prefix32`, a 32-bit length and the bytes. A text that
// cannot be converted, or longer than 65535 bytes (padded form), fails.
int32_t put_value_text(const char* p, int32_t n, bool prefix32, sqlthread_t* st, sqlstream_t* s) {
  // A null pointer is sent as an empty text, whatever length came with it.
  if (!p) n = 0;
  const char* q = p;
  char* cv = nullptr;
  if (converting() && n > 0) {
    int32_t m = converted(p, n, &cv);
    // Passes on the code that converted has just set; the fallback keeps a failure from being
    // returned as 0.
    if (m < 0) return *st->st_sqlcode ? *st->st_sqlcode : -23103;
    q = cv;
    n = m;
  }
  if (!prefix32 && n > kMaxText) {
    cexp_free(cv);
    _iqseterr(-460);
    return -460;
  }
  if (prefix32) {
    sqs_put_long(n, s);
    sqs_put_bytes(q, n, s);
  } else {
    sqs_put_string(q, n, s);
  }
  cexp_free(cv);
  return 0;
}

// A decimal whose digit count is outside 0..16 is refused (-415).
int32_t put_dec(const dec_t* d, sqlstream_t* s) {
  // A dec_pos of -1 marks a null decimal, whose digit count means nothing and is not looked at.
  if (d->dec_pos != -1 && (d->dec_ndgts < 0 || d->dec_ndgts > DECSIZE)) {
    _iqseterr(-415);
    return -415;
  }
  sqs_put_decimal(d, s);
  return 0;
}

// A positive length in the record is used as it stands. Otherwise the text is measured up to 65536
// bytes, one more than the limit, so that put_value_text can tell an overlong text in the 16-bit
// form from one that just fits.
int32_t text_len_of(const valrec_t* v) {
  int32_t n = v->v.v_text.len;
  const char* p = v->v.v_text.data;
  if (!p || n <= 0) return p ? static_cast<int32_t>(strnlen(p, static_cast<size_t>(kMaxText) + 1)) : 0;
  return n;
}

// The value part of a record by wire type (after the indicator and the
// length word); a text's length comes from the record when `textlen` is -1.
int32_t put_value(const valrec_t* v, int32_t wire, int32_t textlen, sqlthread_t* st, sqlstream_t* s) {
  // The mask drops the flag bits 0x800 and 0x8000. The record's own type is kept beside it because
  // a value sent as 5 may be stored as a double or a float.
  int32_t low = wire & 0x7FF;
  int32_t src = v->v_type & 0xFF;
  switch (low) {
    case 0: case 13: case 15: case 16:
      return put_value_text(v->v.v_text.data, textlen < 0 ? text_len_of(v) : textlen, false, st, s);
    case 43:
      return put_value_text(v->v.v_text.data, textlen < 0 ? text_len_of(v) : textlen, true, st, s);
    case 1: sqs_put_short(v->v.v_int, s); return 0;
    case 2: case 6: case 7: sqs_put_long(v->v.v_int, s); return 0;
    case 3: sqs_put_double(v->v.v_double, s); return 0;
    case 4: sqs_put_float(v->v.v_float, s); return 0;
    case 5: {
      if (src == 3 || src == 4) {  // FLOAT stored as DECIMAL
        dec_t d;
        if (deccvdbl(src == 3 ? v->v.v_double : v->v.v_float, &d) != 0) {
          _iqseterr(-1226);
          return -1226;
        }
        return put_dec(&d, s);
      }
      return put_dec(&v->v.v_dec, s);
    }
    case 8: case 10: case 14: return put_dec(&v->v.v_dec, s);
    case 17: case 18: sqs_put_int8(&v->v.v_int8, s); return 0;
    case 40: case 41: case 44: case 46: case 47: {
      // Opaque values in their sent forms: a 32-bit length and the bytes.
      int32_t n = v->v.v_text.data && v->v.v_text.len > 0 ? v->v.v_text.len : 0;
      sqs_put_long(n, s);
      sqs_put_bytes(v->v.v_text.data, n, s);
      return 0;
    }
    case 45: {
      // A BOOLEAN goes out as a 32-bit length of 1, the byte and a pad. The byte comes from the
      // text data when there is some, otherwise from v_int.
      sqs_put_long(1, s);
      char b = v->v.v_text.data ? v->v.v_text.data[0] : static_cast<char>(v->v.v_int);
      sqs_put_bytes(&b, 1, s);
      sqs_put_pad(s);
      return 0;
    }
    case 11: case 12: return sq_blob_put_desc(v->v.v_loc, st);  // the data follows request 5
    default:
      // BYTE and TEXT, collections, rows and opaque types travel with
      // their own transfers, not built here.
      _iqseterr(kValues);
      return kValues;
  }
}

}  // namespace

// Without prefix the text goes out as a padded string; with prefix and islong it has a 32-bit
// length. Both are left to put_value_text, and only the short prefixed form is built here. A null
// text is sent with length 0.
int32_t sq_send_string(const char* text, int32_t len, int32_t prefix, int32_t islong, sqlthread_t* st) {
  sqlstream_t* s = out(st);
  if (!s) return -1;
  if (!prefix) return put_value_text(text, len, false, st, s);
  if (islong) return put_value_text(text, len, true, st, s);
  // A 16-bit length and the bytes, no pad.
  const char* q = text;
  char* cv = nullptr;
  if (!q) len = 0;
  if (converting() && len > 0) {
    int32_t m = converted(text, len, &cv);
    if (m < 0) return *st->st_sqlcode ? *st->st_sqlcode : -23103;
    q = cv;
    len = m;
  }
  if (len > kMaxText) {
    cexp_free(cv);
    _iqseterr(-460);
    return -460;
  }
  sqs_put_short(len, s);
  sqs_put_bytes(q, len, s);
  cexp_free(cv);
  return 0;
}

// An empty record sends just the zero length.
int32_t sq_send_varbytes(const dlx_var_t* v, sqlthread_t* st) {
  sqlstream_t* s = out(st);
  if (!s) return -1;
  int32_t n = 0;
  if (int32_t rc = sq_var_bytes(v, &n)) {  // never more than the record holds
    _iqseterr(rc);
    return rc;
  }
  sqs_put_long(n, s);
  if (n) sqs_put_bytes(v->dv_data, n, s);
  return 0;
}

// Writes the type word, an owner and a name for extended types, the indicator, the qualifier and
// last the value. sq_send_hostvalue keeps the same order, so a change to one concerns both.
int32_t sq_send_valrec(sqlthread_t* st, const valrec_t* v, int32_t fltdec) {
  sqlstream_t* s = out(st);
  if (!s || !v) return -1;
  int32_t low = v->v_type & 0xFF;
  int32_t wire = low;
  if (low == 41 && v->v_xid == 5) wire = 45;
  if (fltdec && (low == 3 || low == 4)) wire = 5;
  wire |= v->v_type & 0x8000;
  sqs_put_short(wire, s);
  // The wire type was built from the low byte, so bit 0x800 is added back for this test. The two
  // zero words stand for an empty owner and an empty name.
  if (st->st_curconn && (st->st_curconn->cn_caps & SQ_CAP_OBJREL) && extended_type(wire | (v->v_type & 0x800))) {
    sqs_put_short(0, s);
    sqs_put_short(0, s);
  }
  sqs_put_short(v->v_ind, s);
  sqs_put_short(v->v_qual, s);
  // A null ends after the qualifier, with no value bytes.
  if (v->v_ind < 0) return 0;
  return put_value(v, wire, -1, st, s);
}

// Takes fltdec from cn_warn[3], the same switch that sq_wire_type uses, so that records and host
// variables send floating values in the same form.
int32_t sq_send_valrec0(sqlthread_t* st, const void* vrec) {
  int32_t flt = st && st->st_curconn ? st->st_curconn->cn_warn[3] : 0;
  return sq_send_valrec(st, static_cast<const valrec_t*>(vrec), flt);
}

// Sends one host variable as type word, names, indicator, length word and value. Declared lengths
// and name lengths are checked before the type word is written. Long data, collections and nulls
// leave early, and the rest goes through a record filled by rcvarval to put_value.
int32_t sq_send_hostvalue(sqlthread_t* st, const sqlda_entry* e, int32_t hosttype, const int16_t* ind) {
  sqlstream_t* s = out(st);
  if (!s || !e) return -1;
  int32_t wire = 0;
  int32_t sql = sq_wire_type(hosttype, e->data, &wire, 0, e->ext_id, st);
  if (sql < 0) {
    _iqseterr(-415);
    return -415;
  }
  int32_t code = (hosttype & 0x7FFF) == 102 ? 103 : hosttype & 0x7FFF;
  // The last argument is 1 for a null, 0 for a value, and -1 when there is no indicator to tell.
  if (code == 113 || code == 116)  // TEXT and BYTE: a descriptor, the data after request 5
    return sq_blob_put_hostvalue(st, e, hosttype, wire, ind ? *ind < 0 : -1);
  int32_t len = e->length;
  if (len < 0) {  // a negative declared length is no length
    _iqseterr(-1822);
    return -1822;
  }
  // Texts: within a positive declared length (an unterminated CHAR ends
  // there); a fixed-char host takes its declared length.
  int32_t textlen = 0;
  int32_t low = sql & 0xFF;
  bool is_text = low == 0 || low == 13 || low == 15 || low == 16 || low == 43;
  // The data is a var record (LVARCHAR hosts of declared length 0 too, and
  // an item of the SQL type 40).
  const bool varrec = code == 40 || code == 121 || code == 124 || ((code == 43 || code == 119) && len == 0);
  const bool named = st->st_curconn && (st->st_curconn->cn_caps & SQ_CAP_OBJREL) && extended_type(wire);
  if (named && ((e->ext_owner && e->ext_owner_len < 0) || (e->ext_name && e->ext_name_len < 0))) {
    _iqseterr(-1822);  // a negative name length is no length
    return -1822;
  }
  // Left before the type word is written here; the wire type and the need for names are handed
  // along instead.
  if (low >= 19 && low <= 23) return sq_send_collvalue(st, e, wire, named, ind);
  // For a 10-byte host that holds "abc" and a terminator, code 108 sends all 10 bytes and the
  // other codes send 3. With no declared length the text is measured up to one byte past the
  // limit.
  if (is_text && e->data && !varrec) {
    if (code == 108) textlen = len;
    else if (len > 0) textlen = static_cast<int32_t>(strnlen(e->data, static_cast<size_t>(len)));
    else textlen = static_cast<int32_t>(strnlen(e->data, static_cast<size_t>(kMaxText) + 1));
  }
  valrec_t v;
  int16_t indv = ind ? *ind : 0;
  // An indicator decides alone when there is one. Without it a null data pointer, the null flag of
  // a var record or the host type's own null form counts.
  bool null = ind ? *ind < 0
                  : !e->data || (varrec ? (reinterpret_cast<const dlx_var_t*>(e->data)->dv_flags & DV_NULL) != 0
                                        : risnull(code, e->data));
  sqs_put_short(wire, s);
  if (named) {
    // The type's owner and name, in the database code set.
    if (int32_t rc = sq_send_string(e->ext_owner, e->ext_owner ? e->ext_owner_len : 0, 0, 0, st)) return rc;
    if (int32_t rc = sq_send_string(e->ext_name, e->ext_name ? e->ext_name_len : 0, 0, 0, st)) return rc;
  }
  if (null) {
    // Indicator -1 and a zero length word; no value follows, so the next item can start here.
    sqs_put_short(-1, s);
    sqs_put_short(0, s);
    return 0;
  }
  if (int32_t rc = rcvarval(e->data, code, &v, len, &indv)) {
    if (rc == -1) rc = -415;  // a value its type cannot hold (a decimal of 17 pairs)
    _iqseterr(rc);
    return rc;
  }
  if (v.v_ind < 0) {  // null by the host's own form (a var record's null flag)
    sqs_put_short(-1, s);
    sqs_put_short(0, s);
    return 0;
  }
  // The text goes from the host variable itself (a var record's text for
  // LVARCHAR with declared length 0: the record holds it).
  if (is_text && !varrec && !(low == 43 && len == 0)) v.v.v_text.data = e->data;
  if (varrec) textlen = v.v.v_text.data ? v.v.v_text.len : 0;
  sqs_put_short(0, s);
  int32_t wl = wire & 0x7FF;
  int32_t word = 0;
  // Chooses the word between indicator and value: a fixed code for integers, the precision for
  // decimals, the qualifier for types 10 and 14, and 0 for everything else.
  switch (wl) {
    case 1: word = VQ_SMALLINT; break;
    case 2: case 6: case 7: word = VQ_INTEGER; break;
    case 17: case 18: word = VQ_INT8; break;
    case 5: case 8: {
      // Converts the floating value just as put_value will do below, so the precision sent fits
      // the decimal that follows.
      if (low == 3 || low == 4) {
        dec_t d;
        deccvdbl(low == 3 ? v.v.v_double : v.v.v_float, &d);
        word = decprec(&d);
      } else {
        word = decprec(&v.v.v_dec);
      }
      break;
    }
    case 10: case 14: word = v.v_qual; break;
    default: word = 0; break;
  }
  sqs_put_short(word, s);
  return put_value(&v, wire, textlen, st, s);
}

// Pass withcode as 0 when a message code of your own is already written, as sq_send_valblock does.
// No records means success with nothing written, not even a count. The records must lie one after
// another, and the first one that fails ends the list.
int32_t sq_send_values(sqlthread_t* st, int32_t withcode, const void* vrecs, int32_t count) {
  if (!vrecs || count <= 0) return 0;
  sqlstream_t* s = out(st);
  if (!s) return -1;
  if (withcode) sqs_put_short(5, s);
  sqs_put_short(count, s);
  auto* p = static_cast<const char*>(vrecs);
  for (int32_t i = 0; i < count; ++i)
    if (int32_t rc = sq_send_valrec0(st, p + sizeof(valrec_t) * i)) return rc;
  return 0;
}

int32_t sq_send_valblock(sqlthread_t* st, int32_t number, const void* vrecs, int32_t count) {
  sqlstream_t* s = out(st);
  if (!s) return -1;
  sqs_put_short(33, s);
  sqs_put_short(number, s);
  return sq_send_values(st, 0, vrecs, count);
}

// Each of these messages is a bare code. They return nothing: without a connection out() sets
// -1803 and the buffer stays as it was, so a caller that needs to know must look at sqlcode.
void sq_send_open(sqlthread_t* st) { put_code(6, st); }
void sq_send_execute(sqlthread_t* st) { put_code(7, st); }
void sq_send_close(sqlthread_t* st) { put_code(10, st); }
void sq_send_release(sqlthread_t* st) { put_code(11, st); }
void sq_send_execrow(sqlthread_t* st) { put_code(16, st); }
void sq_send_commit(sqlthread_t* st) { put_code(19, st); }
void sq_send_describe(sqlthread_t* st) { put_code(22, st); }
void sq_send_scroll(sqlthread_t* st) { put_code(24, st); }
void sq_send_dblist(sqlthread_t* st) { put_code(26, st); }
void sq_send_begin(sqlthread_t* st) { put_code(35, st); }
void sq_send_dbclose(sqlthread_t* st) { put_code(37, st); }
void sq_send_hold(sqlthread_t* st) { put_code(43, st); }
void sq_send_prepare_end(sqlthread_t* st) { put_code(49, st); }
void sq_send_procexec(sqlthread_t* st) { put_code(59, st); }
void sq_send_open_alt(sqlthread_t* st) { put_code(87, st); }
void sq_send_autofree(sqlthread_t* st) { put_code(108, st); }
void sq_send_describe_deferred(sqlthread_t* st) { put_code(111, st); }

void sq_send_rollback(sqlthread_t* st) {
  if (sqlstream_t* s = out(st)) {
    // Unlike the commit message, which is a code alone, this one has a 16-bit field behind the
    // code.
    sqs_put_short(20, s);
    sqs_put_short(0, s);
  }
}

void sq_send_fetch(sqlthread_t* st, int32_t bufsize, int32_t arrsize) {
  sqlstream_t* s = out(st);
  if (!s) return;
  sqs_put_short(9, s);
  sqs_put_short(bufsize, s);
  // The field exists only under one of these capabilities. Any other server would take it for the
  // code of the next message.
  if (st->st_curconn && (st->st_curconn->cn_caps & (SQ_CAP_80 | SQ_CAP_100))) sqs_put_short(arrsize, s);
}

void sq_send_sfetch(sqlthread_t* st, int32_t dir, int32_t pos, int32_t bufsize) {
  sqlstream_t* s = out(st);
  if (!s) return;
  sqs_put_short(23, s);
  sqs_put_short(dir, s);
  // The position needs 32 bits, the width in which sq_rd_position reads row numbers back; the
  // direction and the buffer size take 16.
  sqs_put_long(pos, s);
  sqs_put_short(bufsize, s);
}

void sq_send_collfree(sqlthread_t* st, int32_t id) {
  if (sqlstream_t* s = out(st)) {
    sqs_put_short(105, s);
    sqs_put_long(id, s);
  }
}

// A null name is sent as an empty one. The name is converted and measured before the code is
// written, so a failure leaves the buffer untouched.
int32_t sq_send_dbopen(sqlthread_t* st, const char* name, int32_t mode) {
  sqlstream_t* s = out(st);
  if (!s) return -1;
  if (!name) name = "";
  int32_t len = static_cast<int32_t>(std::strlen(name));
  char* cv;
  const char* p;
  if (int32_t rc = wire_text(name, &len, &p, &cv)) return rc;
  sqs_put_short(36, s);
  sqs_put_string(p, len, s);
  sqs_put_short(mode, s);
  cexp_free(cv);
  return 0;
}

// Both row writers come through here, so the width of the size field is chosen in one place.
static void put_row_size(sqlthread_t* st, sqlstream_t* s, int32_t size) {
  if (st->st_curconn && (st->st_curconn->cn_caps & SQ_CAP_10)) sqs_put_long(size, s);
  else sqs_put_short(size, s);
}

// Each row has its own length and therefore its own message 17 with a row count of 1. Without a
// length table nothing is written and the result is 0.
int32_t sq_send_rows_var(sqlthread_t* st, sqlcurs_t* c) {
  sqlstream_t* s = out(st);
  if (!s) return -1;
  const char* p = c->cs_buf;
  for (int32_t i = 0; c->cs_rowlens && i <= c->cs_rowlens->rl_index; ++i) {
    int32_t len = c->cs_rowlens->rl_lens[i];
    sqs_put_short(17, s);
    put_row_size(st, s, len);
    sqs_put_short(1, s);
    if (put_text_bytes(p, len, st, s) != 0) return -1;
    if (len & 1) sqs_put_pad(s);
    // Rows lie in the buffer without pads: after a row of 5 bytes the next starts at offset 5,
    // although 6 bytes went out.
    p += len;
  }
  return 0;
}

// Takes the road for varying lengths only when the length table holds at least one row. Otherwise
// a single message 17 covers all rows, which then share the described size.
int32_t sq_send_rows(sqlthread_t* st, sqlcurs_t* c, int32_t buffered) {
  if (c->cs_varcount > 0 && c->cs_rowlens && c->cs_rowlens->rl_lens && c->cs_rowlens->rl_index >= 0)
    return sq_send_rows_var(st, c);
  sqlstream_t* s = out(st);
  if (!s) return -1;
  int32_t size = c->cs_rowsize;
  // buffered is a number of bytes: 1000 bytes of 300-byte rows make 3 rows, and the rest is not
  // sent. A row size of 0 gives nothing to divide by, so the cursor's own count is used.
  int32_t rows = size > 0 ? buffered / size : c->cs_nrows;
  sqs_put_short(17, s);
  put_row_size(st, s, size);
  sqs_put_short(rows, s);
  if (size == 0) return 0;
  // While this is set sq_optmsg_drain does nothing, so it cannot send a half-written row message.
  // A failed row ends the loop through rc and not by a return, so the mark is cleared in that case
  // too.
  st->st_inrequest = 1;
  const char* p = c->cs_buf;
  int32_t rc = 0;
  for (int32_t i = 0; i < rows && rc == 0; ++i, p += size) {
    rc = put_text_bytes(p, size, st, s);
    // Each row is padded by itself, unlike the pieces of a command, which share one pad.
    if (size & 1) sqs_put_pad(s);
  }
  st->st_inrequest = 0;
  return rc;
}

// The strings go out unconverted, each with its own length. The zero word at the end closes the
// list, the same mark that sq_rd_names looks for when it reads one.
int32_t sq_send_strlist(sqlthread_t* st, int32_t number, const char* const* strs) {
  sqlstream_t* s = out(st);
  if (!s) return -1;
  sqs_put_short(32, s);
  sqs_put_short(number, s);
  for (int32_t i = 0; strs && strs[i]; ++i) {
    size_t n = std::strlen(strs[i]);
    if (n > static_cast<size_t>(kMaxText)) {
      _iqseterr(-460);
      return -460;
    }
    sqs_put_string(strs[i], static_cast<int32_t>(n), s);
  }
  sqs_put_short(0, s);
  return 0;
}

// Writes a length and the strings with a blank between them, but no message code, which is up to
// the caller. "ab", "cd" and "e" count 2 + 3 + 2 = 7 bytes and so get a pad. The total is checked
// before the first byte is written.
int32_t sq_send_joined(sqlthread_t* st, const char* const* strs) {
  sqlstream_t* s = out(st);
  if (!s) return -1;
  int64_t total = 0;
  int32_t count = 0;
  for (; strs && strs[count]; ++count) total += static_cast<int64_t>(std::strlen(strs[count])) + (count ? 1 : 0);
  if (total > kMaxText) {
    _iqseterr(-460);
    return -460;
  }
  sqs_put_short(static_cast<int32_t>(total), s);
  for (int32_t i = 0; i < count; ++i) {
    if (i) sqs_put_byte(' ', s);
    sqs_put_bytes(strs[i], static_cast<int32_t>(std::strlen(strs[i])), s);
  }
  if (total & 1) sqs_put_pad(s);
  return 0;
}

// For callers that hold no thread record: CheckGlobInit supplies it, and if it gives none, nothing
// is sent. The two functions below work the same way.
void _sqs_id(int32_t id) {
  if (sqlthread_t* st = CheckGlobInit()) sq_send_stmtid(st, id);
}

void _sqs_fetch(int32_t bufsize, int32_t arrsize) {
  if (sqlthread_t* st = CheckGlobInit()) sq_send_fetch(st, bufsize, arrsize);
}

void _sqs_sfetch(int32_t dir, int32_t pos, int32_t bufsize) {
  if (sqlthread_t* st = CheckGlobInit()) sq_send_sfetch(st, dir, pos, bufsize);
}

}  // extern "C"

// A second exported name for each of the three functions above; the parameter list here has to
// follow the definition when that changes.
SQLRT_ALIAS(void, __sqs_id, _sqs_id, (int32_t));
SQLRT_ALIAS(void, __sqs_fetch, _sqs_fetch, (int32_t, int32_t));
SQLRT_ALIAS(void, __sqs_sfetch, _sqs_sfetch, (int32_t, int32_t, int32_t));
