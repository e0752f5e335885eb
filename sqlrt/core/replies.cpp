// The reply loop and the reply handlers: ends a request with message 12,
// sends it and reads the server's replies until 12 or 56 into the
// statement record, sqlca, SQLSTATE, the diagnostics, the thread block and
// the connection. Anything a server sends is checked before it is used: a
// reply that does not fit what it describes is a protocol error (-408),
// which drops the connection.
#include <cstdlib>
#include <cstring>

#include "conn_internal.h"
#include "fastpath_internal.h"
#include "sqlrt/connect.h"
#include "sqlrt/locglue.h"
#include "sqlrt/msgfile.h"

namespace {

// Readers hand this back as a plain result. The reply loop passes a nonzero result to
// sq_protocol_error, which sets the code only when sqlcode is not negative already, so an earlier
// error stays visible.
constexpr int32_t kProto = -408;
// Ceiling for the buffer that g_fetarrsize asks for in sq_rd_describe: 100 rows of 400 bytes would
// want 40000 and get 32767. The other sources of the size are signed 16-bit values or a row size
// up to 0x7fff, so none of them exceeds it.
constexpr int32_t kMaxFetchBuf = 32767;
// The longest row a server may send: a fetch buffer grows to hold a row of
// variable-length columns, but not without bound.
constexpr int32_t kMaxVarRow = 1 << 20;

// Process-wide, unlike the thread-local values below. The fn functions hand out the addresses, so
// a caller changes a setting in place, and sq_rd_describe uses the first two for descriptions read
// after that.
int16_t g_fetbufsize = 4096;
int16_t g_fetarrsize = 0;
int16_t g_optmsg = 0;

thread_local int32_t t_rowwarn_flag;     // the thread's flag 0x10
thread_local int32_t t_ansiwarn;         // DBANSIWARN was found set
thread_local unsigned char t_serial8[10];

// A nonzero first 32-bit word behind ss_os marks the link as failed. The getters return the value
// and not a status, so readers take several fields and then test here once before acting on them.
// A stream without ss_os counts as unbroken.
bool broken(sqlstream_t* s) { return s->ss_os && *static_cast<int32_t*>(s->ss_os) != 0; }

// With no current connection the word is 0, which selects the narrow reply layouts.
int32_t caps_of(sqlthread_t* st) { return st->st_curconn ? st->st_curconn->cn_caps : 0; }

// Bit i sets the character i + 1 places after sqlwarn0, so flags of 0x10 put 'W' in places 0 and
// 5. The warning characters must lie next to each other in the struct. Bits from 7 up set no
// character of their own, and characters already set are not cleared.
void set_warn_chars(int32_t flags, sqlca_t* ca) {
  char* w = &ca->sqlwarn.sqlwarn0;
  w[0] = 'W';
  for (int i = 0; i < 7; ++i)
    if (flags & (1 << i)) w[i + 1] = 'W';
}

// FET_BUF_SIZE as a signed 16-bit number; 0 when unset.
int32_t fet_buf_env() {
  const char* v = dlx_getenv("FET_BUF_SIZE");
  if (!v || !*v) return 0;
  // The cast wraps at 16 bits: 40000 becomes -25536, which the tests in sq_rd_describe then treat
  // as no usable setting.
  return static_cast<int16_t>(std::strtol(v, nullptr, 10));
}

// Bytes a value of a fixed-size type takes in a row; 0 when only its
// start can be checked.
int32_t row_width(int32_t type, int32_t len) {
  // A width of 0 relaxes only the end check in sq_rd_describe; the start must still lie within the
  // row. A CHAR of length 20 at offset 10 needs a row size of at least 30.
  switch (type) {
    case 0: case 15: return len;   // CHAR, NCHAR
    case 1: return 2;              // SMALLINT
    case 2: case 4: case 6: case 7: return 4;
    case 3: return 8;              // FLOAT
    default: return 0;
  }
}

}  // namespace

// The texts go before the array that holds them, so cs_ncols must still match the array on entry.
// The count is left for the caller to reset.
void sq_coldesc_free(sqlcurs_t* c) {
  for (int32_t i = 0; c->cs_cols && i < c->cs_ncols; ++i) {
    cexp_free(c->cs_cols[i].cd_typename);
    cexp_free(c->cs_cols[i].cd_owner);
  }
  cexp_free(c->cs_cols);
  c->cs_cols = nullptr;
}

namespace {

// A string field into a new text (the caller frees it), or null for an
// empty one; -1 when memory runs out (the field is skipped).
int32_t get_text(sqlstream_t* s, char** out) {
  *out = nullptr;
  int32_t n = sqs_get_ushort(s);
  if (n == 0) return 0;
  auto* p = static_cast<char*>(cexp_malloc(static_cast<size_t>(n) + 1));
  if (!p) {
    // The bytes must still leave the stream, or the next field would be read from the middle of
    // this text.
    sqs_skip(n, s);
    return -1;
  }
  sqs_get_padded(p, n, s);
  p[n] = '\0';
  *out = p;
  return 0;
}

// The exit reply: acknowledge it and close the current connection,
// keeping the status that the request set.
void on_exit(sqlthread_t* st) {
  sqlconn_t* c = st->st_curconn;
  if (!c) return;
  sqlstream_t* s = c->cn_stream;
  // The answer has to be flushed before the close below, while the stream can still be used.
  sqs_put_short(56, s);
  sqs_flush(s);
  if (!(c->cn_caps & SQ_CAP_BASE)) c->cn_dbopen = 0;
  sqli_connect_close(3, nullptr, 2, 1);
}

}  // namespace

extern "C" {

int16_t* fnFetBufSize(void) { return &g_fetbufsize; }
int16_t* fnFetArrSize(void) { return &g_fetarrsize; }
int16_t* fnOptMsg(void) { return &g_optmsg; }

// The caller supplies room for 10 bytes. They are the raw bytes of the last reply 94 on the
// calling thread, all zero until one has arrived, and they stay until another reply 94 replaces
// them.
int32_t dlx_getserial8(void* packed) {
  if (!packed) return -1;
  std::memcpy(packed, t_serial8, sizeof t_serial8);
  return 0;
}

// Discards exactly n bytes and adds no pad, so callers count an odd row's pad byte themselves, as
// in len + (len & 1). Works in pieces: 300 bytes go as 128, 128 and 44. Zero or a negative n reads
// nothing.
void sq_skip_exact(int32_t n, sqlstream_t* s) {
  char junk[128];
  while (n > 0 && !broken(s)) {  // a broken link has nothing more to give
    int32_t k = n < static_cast<int32_t>(sizeof junk) ? n : static_cast<int32_t>(sizeof junk);
    sqs_get_bytes(junk, k, s);
    n -= k;
  }
}

// Frees what the cursor holds for a result. The inner length array goes before the record that
// points to it, and the pointers are nulled so that a second call finds nothing to free. Sizes and
// counts such as cs_bufsize and cs_ncols keep their old values.
void sq_curs_clear(sqlcurs_t* c) {
  sq_coldesc_free(c);
  cexp_free(c->cs_names);
  cexp_free(c->cs_buf);
  if (c->cs_rowlens) cexp_free(c->cs_rowlens->rl_lens);
  cexp_free(c->cs_rowlens);
  c->cs_names = c->cs_buf = c->cs_bufpos = nullptr;
  c->cs_rowlens = nullptr;
}

// The new descriptors are zeroed, so their owner and type name start as null and can be freed at
// any time. Setting cs_ncols is left to the caller, which must do it only after success.
int32_t sq_coldesc_alloc(sqlcurs_t* c, int32_t n) {
  sq_coldesc_free(c);
  c->cs_cols = static_cast<sq_coldesc_t*>(cexp_calloc(static_cast<size_t>(n), sizeof(sq_coldesc_t)));
  return c->cs_cols ? 0 : -406;
}

// Makes room for len more bytes behind those in use, plus one spare. With 900 bytes used, 200 to
// come and a size of 1024, need is 1101 and the buffer grows to just that. After a failure the
// fields still describe the old buffer.
int32_t sq_buf_growvar(sqlcurs_t* c, int32_t len) {
  // The position is carried over as an offset because the reallocation may move the block.
  size_t used = c->cs_buf && c->cs_bufpos ? static_cast<size_t>(c->cs_bufpos - c->cs_buf) : 0;
  size_t need = used + static_cast<size_t>(len) + 1;
  if (c->cs_buf && need <= static_cast<size_t>(c->cs_bufsize)) return 0;
  if (need > 0x7fffffff) return -1;
  auto* p = static_cast<char*>(cexp_realloc(c->cs_buf, need));
  if (!p) return -1;
  c->cs_buf = p;
  c->cs_bufpos = p + used;
  c->cs_bufsize = static_cast<int32_t>(need);
  if (sqlcurs_t* l = c->cs_linked) {  // a cursor and its statement share the buffer
    // Without this the linked record would keep a pointer to the old block after a move. Its
    // position goes back to the start of the buffer, not to the offset in use here.
    l->cs_buf = p;
    l->cs_bufsize = c->cs_bufsize;
    l->cs_bufpos = p;
  }
  return 0;
}

// Forgets pointers and counts but frees nothing, so it belongs after the release of the
// association. The null ss_sndbuf also tells sq_optmsg_drain that there is nothing to send.
void sq_stream_detach(sqlstream_t* s) {
  // The association and its buffers are gone with the release.
  s->ss_ctx.ascid = nullptr;
  s->ss_sndbuf = s->ss_rcvbuf = nullptr;
  s->ss_sndleft = s->ss_rcvleft = 0;
  s->ss_rd = s->ss_wr = s->ss_rcvstart = s->ss_rcvmark = s->ss_sndstart = s->ss_reqstart = nullptr;
}

// Callers return at once after this: the connection is closed, so its stream must not be read any
// more.
void sq_protocol_error(sqlthread_t* st) {
  if (*st->st_sqlcode >= 0) _iqseterr(kProto);
  if (st->st_curconn) sqli_connect_close(3, nullptr, 1, 1);
}

// DBANSIWARN is looked up only while the thread's first-call mark is set, and the answer is then
// kept. Without it bit 0x10 is masked out: flags of 0x10 alone leave no trace, and 0x12 is handled
// as 0x02.
void sq_rd_warnings(int32_t flags, sqlthread_t* st) {
  if (st->st_ansiwarn_first) {
    st->st_ansiwarn_first = 0;
    t_ansiwarn = dlx_getenv("DBANSIWARN") != nullptr;
  }
  if (!t_ansiwarn) flags &= ~0x10;
  if (!flags) return;
  sq_diag_warnflags(flags, st);
  set_warn_chars(flags, st->st_sqlca);
}

// Used by sq_getreplies at reply 12 when an error was saved during that loop, since later replies
// may have overwritten the status. Clearing st_errsaved lets the next request start without a
// saved error.
void sq_status_restore(sqlthread_t* st) {
  *st->st_sqlca = st->st_savedca;
  *st->st_sqlcode = st->st_savedca.sqlcode;
  // SQLSTATE of the saved error: the state of its own diagnostics item
  // (the newest item may belong to a later error of the same request).
  diag_area_t* d = st->st_diag;
  const char* state = nullptr;
  for (int32_t i = 0; d && i < d->da_count && !state; ++i)
    if (d->da_items[i].di_sqlcode == st->st_savedca.sqlcode && d->da_items[i].di_state[0])
      state = d->da_items[i].di_state;
  // When no item carries the saved code, the newest item's state serves. If that is empty too,
  // SQLSTATE stays as it is.
  if (!state && d && d->da_count > 0 && d->da_items[d->da_count - 1].di_state[0])
    state = d->da_items[d->da_count - 1].di_state;
  if (state) std::memcpy(st->st_sqlstate, state, 6);
  st->st_errsaved = 0;
}

// Reads the body of an error reply. A result of 0 means that the body was read, not that the
// statement succeeded: the error itself is left in sqlcode and the sqlca. Only a failed link gives
// -1.
int32_t sq_rd_error(sqlthread_t* st) {
  sqlstream_t* s = sq_current_stream(st);
  sqlca_t* ca = st->st_sqlca;
  int32_t code = sqs_get_short(s);
  // This code is read past to keep the stream in step, and neither the sqlca nor sqlcode changes.
  if (code == -619) {
    sqs_get_short(s);
    sqs_get_short(s);
    sqs_skip(sqs_get_ushort(s), s);
    return 0;
  }
  int32_t isam = sqs_get_short(s);
  int32_t offset = sqs_get_short(s);
  if (code != -368) {
    int32_t n = sqs_get_ushort(s);
    // At most 71 bytes are kept, which leaves one place for the terminator. A text of 100 bytes
    // keeps 71 and skips 29; one of 5 bytes keeps all and skips just the pad byte.
    int32_t keep = n < 71 ? n : 71;
    sqs_get_bytes(ca->sqlerrm, keep, s);
    ca->sqlerrm[keep] = '\0';
    sq_skip_exact(n + (n & 1) - keep, s);
    if (cv_db_to_client && !sq_dbapicode_mode() && keep > 0) {
      int32_t cut = 0;
      int32_t m = loc_cv_inplace(cv_db_to_client, ca->sqlerrm, &keep, 71, &cut);
      ca->sqlerrm[m >= 0 && m <= 71 ? m : 0] = '\0';
    }
  }
  // Tested before the numbers and the code are stored, so that a reply cut off in the middle is
  // not reported as a server error.
  if (broken(s)) return -1;
  ca->sqlerrd[1] = isam;
  ca->sqlerrd[4] = offset;
  if (code != 0) _iqseterr(code);
  else if (!(caps_of(st) & SQ_CAP_OBJREL)) _iqseterr(-407);
  int32_t now = *st->st_sqlcode;
  // A state and a message follow on the wire only in these two cases. The test thus decides how
  // many bytes are read, and it needs sqlcode as the lines above have just left it.
  if (now == 0 || now == -937) {
    char state[6] = {};
    sqs_get_bytes(state, 6, s);
    state[5] = '\0';
    int32_t n = sqs_get_ushort(s);
    // The area has room for at least 1024 characters even when the server's message is short or
    // empty, because the library's own text for -1824 may be read into it below.
    auto* msg = static_cast<char*>(cexp_malloc(static_cast<size_t>(n > 1024 ? n : 1024) + 1));
    if (!msg) {
      sqs_skip(n, s);
      _iqseterr(-406);
      return 0;
    }
    sqs_get_padded(msg, n, s);
    msg[n] = '\0';
    int32_t len = n;
    if (n == 0) {
      len = 0;
      if (rget_lmsg(-1824, msg, 1024, &len) != 0 || len < 0) len = 0;
      msg[len > 1024 ? 1024 : len] = '\0';
    }
    sq_diag_server_state(state, len, msg);
    cexp_free(msg);
  }
  return broken(s) ? -1 : 0;
}

// Reads the fixed fields of n columns and then desclen bytes of names. Contents that do not fit
// are noted in bad and refused after the names were read. A lack of memory is noted in nomem and
// ends as -406 with result 0, which lets the reply loop go on.
int32_t sq_rd_describe(sqlcurs_t* c, sqlthread_t* st) {
  sqlstream_t* s = sq_current_stream(st);
  const int32_t caps = caps_of(st);
  const bool wide = caps & SQ_CAP_OBJREL;
  int16_t type = static_cast<int16_t>(sqs_get_short(s));
  c->cs_type = type;
  c->cs_id = static_cast<int16_t>(sqs_get_short(s));
  st->st_sqlca->sqlerrd[3] = sqs_get_long(s);
  int32_t rowsize = sqs_get_ushort(s);
  int32_t n = sqs_get_ushort(s);
  int32_t desclen = sqs_get_ushort(s);
  if (broken(s)) return -1;
  // Later arithmetic leans on this bound: with both factors within signed 16 bits, rowsize *
  // g_fetarrsize fits in 32 bits.
  if (rowsize > 0x7fff || n > 0x7fff) return kProto;
  // Decided only after the header, because cs_type, cs_id and sqlerrd[3] are wanted for statements
  // that keep no description as well.
  bool keep = type == 2 || type == 3 || type == 56 ||
              ((type == 4 || type == 6 || type == 7 || type == 33) && !(c->cs_flags & SQ_CS_NODESC));
  if (!keep) {
    for (int32_t i = 0; i < n && !broken(s); ++i) {
      if (wide) {
        // These widths mirror the wide fields read in the main loop below. A change to that layout
        // has to be made in both places.
        sqs_skip(2 + 4 + 2 + 4, s);
        sqs_skip(sqs_get_ushort(s), s);
        sqs_skip(sqs_get_ushort(s), s);
        sqs_skip(2 + 2 + 4 + 4, s);
      } else {
        // Four 16-bit fields: name offset, value offset, type word and length.
        sqs_skip(8, s);
      }
    }
    sqs_skip(desclen, s);
    if (type == 1 || type == 12 || type == 38) sq_mark_dbstmt(st);
    return broken(s) ? -1 : 0;
  }
  c->cs_flags &= ~(SQ_CS_2000 | SQ_CS_8000);
  // Frees by the old cs_ncols, so the count may be reset only after this call.
  sq_coldesc_free(c);
  c->cs_rowsize = rowsize;
  c->cs_ncols = 0;
  // After a failed allocation the count stays 0, so no later loop over the columns touches a
  // missing array. The loop below still reads all n entries from the stream.
  bool nomem = n > 0 && sq_coldesc_alloc(c, n) != 0;
  if (!nomem) c->cs_ncols = n;
  int32_t varcount = 0, bufsize = -1;
  const int32_t fet = fet_buf_env();
  int32_t bad = 0;
  uint32_t prevoff = 0;
  for (int32_t i = 0; i < n; ++i) {
    sq_coldesc_t d{};
    d.cd_nameoff = static_cast<uint16_t>(sqs_get_ushort(s));
    d.cd_valoff = wide ? sqs_get_long(s) : sqs_get_ushort(s);
    int32_t tw = sqs_get_ushort(s);
    if (wide) {
      d.cd_xid = sqs_get_long(s);
      if (get_text(s, &d.cd_owner) != 0 || get_text(s, &d.cd_typename) != 0) nomem = true;
      d.cd_v1 = static_cast<int16_t>(sqs_get_short(s));
      d.cd_v2 = static_cast<int16_t>(sqs_get_short(s));
      d.cd_v3 = sqs_get_long(s);
      d.cd_len = sqs_get_long(s);
    } else {
      d.cd_len = sqs_get_ushort(s);
    }
    d.cd_typeword = static_cast<int16_t>(tw);
    int32_t t = tw & 0xFF;
    d.cd_type = static_cast<int16_t>(t);
    // The bit works in reverse: a column may hold nulls when 0x100 is absent.
    if (!(tw & 0x100)) d.cd_flags |= SQ_CD_NULLABLE;
    d.cd_flags |= (tw & 0x2000) ? 4 : (tw & 0x4000) ? 8 : (tw & 0x800) ? 2 : 0;
    // A distinct type over a built-in one is turned into type 40, with the built-in type kept in
    // cd_v3 and its length in cd_baselen. The type word 0x0802 gives cd_v3 = 2 and cd_type = 40.
    if ((t < 19 || t == 42) && (tw & 0x800)) {
      d.cd_v3 = t;
      d.cd_baselen = d.cd_len;
      d.cd_type = 40;
      d.cd_flags |= SQ_CD_DISTINCT;
      t = 40;
    }
    // Opaque columns vary in length in a row, also those taken as LVARCHAR
    // or BOOLEAN below (a length-prefixed value): counted before that.
    if ((t >= 19 && t <= 23) || t == 40 || t == 41 || t == 43) ++varcount;
    // The order counts: each match rewrites t, so a column turned into 43 or 45 no longer meets
    // the tests after it, while varcount has already seen it as 40 or 41.
    if ((t == 40 || t == 41) && d.cd_xid == 1 && !(tw & 0x2000)) t = d.cd_type = 43;
    if ((t == 40 || t == 41) && d.cd_xid == 5 && !(tw & 0x4000)) t = d.cd_type = 45;
    if ((t == 40 || t == 41) && (tw & 0x1000)) d.cd_flags |= 0x20;
    if (tw & 0x1000) d.cd_flags |= 0x40;
    // With such a column the size starts at one row, or at FET_BUF_SIZE for a deferred cursor if
    // that holds a row, and the roomier defaults below are passed over. The process-wide minimum
    // still applies.
    if (t == 11 || t == 12) bufsize = (c->cs_flags & SQ_CS_DEFERRED) && fet >= rowsize ? fet : rowsize;
    // Names start inside the description bytes, in order; a value lies
    // inside the row.
    if (d.cd_nameoff >= desclen || d.cd_nameoff < prevoff) bad = 1;
    prevoff = d.cd_nameoff;
    int32_t width = row_width(t, d.cd_len);
    // The sum is taken in 64 bits because an offset near 2147483647 plus a width would overflow 32
    // bits and could slip past the comparison.
    if (d.cd_valoff < 0 || width < 0 || static_cast<int64_t>(d.cd_valoff) + (width > 0 ? width : 0) > rowsize)
      bad = 1;
    if (d.cd_len < 0) bad = 1;
    // Storing the copy hands the owner and type name texts to the array. With no array to take
    // them they are freed here instead.
    if (c->cs_cols && i < c->cs_ncols) c->cs_cols[i] = d;
    else {
      cexp_free(d.cd_owner);
      cexp_free(d.cd_typename);
    }
    if (broken(s)) return -1;
  }
  if (bufsize < 0) {
    // Rows of 100 bytes start from 1024, rows of 600 from 2048, and rows of 3000 from a single
    // row's size. FET_BUF_SIZE and the process-wide settings can then only raise the figure.
    bufsize = rowsize <= 512 ? 1024 : rowsize <= 1024 ? 2048 : rowsize;
    if (fet > 0 && fet >= bufsize) bufsize = fet;
  }
  if (bufsize < g_fetbufsize) bufsize = g_fetbufsize;
  if (g_fetarrsize > 0 && rowsize * g_fetarrsize > bufsize)
    bufsize = rowsize * g_fetarrsize > kMaxFetchBuf ? kMaxFetchBuf : rowsize * g_fetarrsize;
  cexp_free(c->cs_buf);
  cexp_free(c->cs_names);
  c->cs_names = nullptr;
  c->cs_nameslen = 0;
  c->cs_buf = static_cast<char*>(cexp_malloc(static_cast<size_t>(bufsize)));
  c->cs_bufsize = c->cs_buf ? bufsize : 0;
  c->cs_bufpos = c->cs_buf;
  c->cs_nrows = 0;
  if (!c->cs_buf) nomem = true;
  if (desclen > 0) {
    c->cs_names = static_cast<char*>(cexp_malloc(static_cast<size_t>(desclen) + 1));
    if (!c->cs_names) {
      sqs_skip(desclen, s);
      nomem = true;
    } else {
      sqs_get_padded(c->cs_names, desclen, s);
      c->cs_names[desclen] = '\0';
      c->cs_nameslen = desclen;
      // Every name ends before the next one starts, and the last one
      // before the end of the bytes.
      for (int32_t i = 0; i < c->cs_ncols && c->cs_cols && !bad; ++i) {
        int32_t end = i + 1 < c->cs_ncols ? c->cs_cols[i + 1].cd_nameoff : desclen;
        if (!std::memchr(c->cs_names + c->cs_cols[i].cd_nameoff, '\0',
                         static_cast<size_t>(end - c->cs_cols[i].cd_nameoff)))
          bad = 1;
      }
    }
  } else if (n > 0) {
    bad = 1;  // names promised, none sent
  }
  if (broken(s)) return -1;
  // A description that does not fit ends the connection even when memory ran out as well, so this
  // test comes first.
  if (bad) return kProto;
  if (nomem) {
    _iqseterr(-406);
    return 0;
  }
  if (c->cs_names && desclen > 0) {
    if (sq_dbapicode_mode()) {
      auto* m = static_cast<char*>(cexp_malloc(static_cast<size_t>(desclen) + 1));
      // The mapped copy replaces the names only after the whole mapping worked; otherwise the
      // names stay as received.
      if (!m || dbapicode_in(c->cs_names, m, desclen) != 0) {
        cexp_free(m);
        if (!m) _iqseterr(-406);
      } else {
        cexp_free(c->cs_names);
        c->cs_names = m;
      }
    } else if (cv_db_to_client) {
      sq_names_convert(c);
    }
  }
  if (c->cs_flags & SQ_CS_TEXTANNOUNCED) c->cs_varcount += varcount;
  else c->cs_varcount = varcount;
  // For type 6 the field holds how many fixed-length rows fit in the buffer: 4096 / 100 gives 40.
  // With columns of varying length no such number exists, and it is 0.
  if (type == 6) c->cs_nrows = static_cast<int16_t>(rowsize >= 1 && varcount == 0 ? bufsize / rowsize : 0);
  if (type == 2) {
    if (sq_rowwarn_t* w = sq_curs_rowwarn(c, st)) {
      // One bit for each row the buffer can hold, plus a spare byte: 40 rows take 40 / 8 + 1 = 6
      // bytes. An empty row has no size to divide by and gets 4 rows.
      int32_t rows = rowsize < 1 ? 4 : bufsize / rowsize;
      cexp_free(w->rw_bits);
      w->rw_bits = static_cast<unsigned char*>(cexp_calloc(static_cast<size_t>(rows / 8 + 1), 1));
      w->rw_rows = w->rw_bits ? rows : 0;
      w->rw_next = 0;
      if (!w->rw_bits) _iqseterr(-406);
    } else {
      t_rowwarn_flag |= 0x10;
    }
  }
  return 0;
}

// Packs the names into a new area in the client's code set and moves the offsets along. It relies
// on what sq_rd_describe has checked: offsets in rising order and a terminator within each range.
int32_t sq_names_convert(sqlcurs_t* c) {
  if (!cv_db_to_client || !c->cs_names || c->cs_ncols <= 0) return 0;
  int32_t cap = loc_cv_outlen(cv_db_to_client, c->cs_nameslen) + c->cs_ncols + 1;
  auto* area = static_cast<char*>(cexp_malloc(static_cast<size_t>(cap)));
  if (!area) {
    _iqseterr(-406);
    return -406;
  }
  int32_t pos = 0;
  for (int32_t i = 0; i < c->cs_ncols; ++i) {
    // Entry i is rewritten further down, so its old offset is taken first. Entry i + 1 still has
    // its old value because the loop runs upwards.
    int32_t start = c->cs_cols[i].cd_nameoff;
    int32_t end = i + 1 < c->cs_ncols ? c->cs_cols[i + 1].cd_nameoff : c->cs_nameslen;
    int32_t len = static_cast<int32_t>(strnlen(c->cs_names + start, static_cast<size_t>(end - start)));
    int32_t cut = 0;
    int32_t m = loc_cv_tobuf(cv_db_to_client, c->cs_names + start, &len, area + pos, cap - pos - 1, &cut);
    // A nonempty name that converts to nothing counts as a failure too.
    if (m < 0 || (m == 0 && len > 0)) {
      cexp_free(area);
      _iqseterr(-406);
      return -406;
    }
    c->cs_cols[i].cd_nameoff = static_cast<uint16_t>(pos);
    pos += m;
    area[pos++] = '\0';
  }
  cexp_free(c->cs_names);
  c->cs_names = area;
  c->cs_nameslen = pos;
  return 0;
}

// Appends one row at cs_bufpos. A lack of memory or an unexpected length in a fixed layout takes
// the row off the stream, sets an error and returns 0, so that the loop still reaches the closing
// reply. A row beyond the limits or the buffer is a protocol error.
int32_t sq_rd_row(sqlcurs_t* c, sqlthread_t* st) {
  sqlstream_t* s = sq_current_stream(st);
  int32_t warn = sqs_get_ushort(s);
  // Bit 0x100 concerns this row alone and is held back for the row warning bits further down.
  if (warn & ~0x100) set_warn_chars(warn & ~0x100, st->st_sqlca);
  int32_t len = (caps_of(st) & SQ_CAP_OBJREL) ? sqs_get_long(s) : sqs_get_ushort(s);
  if (broken(s)) return -1;
  // cs_nrows is a 16-bit count, so a row that would push it past 32767 is refused.
  if (len < 0 || len > kMaxVarRow || c->cs_nrows == INT16_MAX) return kProto;
  // Rows of a statement with values of varying length all enter the row
  // length table, also those as long as the described row.
  if (len != c->cs_rowsize || c->cs_varcount > 0) {
    // No column varies, so the length should have matched. The row is taken off with its pad: a
    // length of 7 skips 8 bytes.
    if (c->cs_varcount == 0) {
      sq_skip_exact(len + (len & 1), s);
      _iqseterr(-403);
      return 0;
    }
    if (sq_buf_growvar(c, len) != 0) {
      sq_skip_exact(len + (len & 1), s);
      _iqseterr(-406);
      return 0;
    }
    if (!c->cs_rowlens) {
      c->cs_rowlens = static_cast<sq_rowlens_t*>(cexp_calloc(1, sizeof(sq_rowlens_t)));
      if (!c->cs_rowlens) {
        sq_skip_exact(len + (len & 1), s);
        _iqseterr(-406);
        return 0;
      }
      c->cs_rowlens->rl_index = -1;  // before the first row
    }
    sq_rowlens_t& rl = *c->cs_rowlens;
    // rl_index is the last entry in use, so the table grows when index 9 meets a capacity of 10,
    // and then holds 20.
    if (rl.rl_index + 1 >= rl.rl_cap) {
      int32_t ncap = rl.rl_cap + 10;
      auto* p = static_cast<int32_t*>(cexp_realloc(rl.rl_lens, sizeof(int32_t) * static_cast<size_t>(ncap)));
      if (!p) {
        sq_skip_exact(len + (len & 1), s);
        _iqseterr(-406);
        return 0;
      }
      rl.rl_lens = p;
      rl.rl_cap = ncap;
    }
    rl.rl_lens[++rl.rl_index] = len;
    rl.rl_total += len;
  }
  // The row must fit what is left of the fetch buffer.
  int64_t room = c->cs_buf && c->cs_bufpos ? (c->cs_buf + c->cs_bufsize) - c->cs_bufpos : 0;
  // Rows of a fixed layout do not grow the buffer, so here a server that sends more of them than
  // fit is stopped. Rows of varying length have just been given their room above.
  if (len > room) return kProto;
  sqs_get_padded(c->cs_bufpos, len, s);
  if (broken(s)) return -1;
  if (warn & 0x100) {
    int32_t r = c->cs_nrows;
    if (sq_rowwarn_t* w = sq_curs_rowwarn(c, st)) {
      // Old bits are wiped only when the first warning arrives while rw_valid is 0.
      if (!w->rw_valid) {
        if (w->rw_bits) std::memset(w->rw_bits, 0, static_cast<size_t>(w->rw_rows / 8 + 1));
        w->rw_valid = 1;
      }
      if (!w->rw_bits || r >= w->rw_rows) {
        _iqseterr(-1812);
        return 0;
      }
      // Rows count from 0 here: row 10 sets bit 2 of byte 1.
      w->rw_bits[r / 8] |= static_cast<unsigned char>(1 << (r % 8));
    } else if (t_rowwarn_flag & 0x10) {
      st->st_sqlca->sqlwarn.sqlwarn0 = 'W';
      st->st_sqlca->sqlwarn.sqlwarn4 = 'W';
    } else {
      _iqseterr(-1812);
      return 0;
    }
  }
  ++c->cs_nrows;
  c->cs_bufpos += len;
  c->cs_flags &= ~SQ_CS_END;
  return 0;
}

// All numbers are read before any is stored. The cursor may be null, as when sq_rd_doneseq calls.
int32_t sq_rd_done(sqlcurs_t* c, sqlthread_t* st) {
  sqlstream_t* s = sq_current_stream(st);
  sq_diag_record(st);
  int32_t warn = sqs_get_short(s);
  int32_t rows = sqs_get_long(s);
  int32_t v5 = sqs_get_long(s);
  int32_t v1 = sqs_get_long(s);
  if (broken(s)) return -1;
  sq_rd_warnings(warn & 0xFFFF, st);
  sqlca_t* ca = st->st_sqlca;
  // For type 6 with values of varying length the count sent is not stored. Each such reply adds
  // one to cs_pending, and reply 12 puts the sum into sqlerrd[2].
  if (c && c->cs_type == 6 && c->cs_varcount > 0) ++c->cs_pending;
  else ca->sqlerrd[2] = rows;
  ca->sqlerrd[5] = v5;
  ca->sqlerrd[1] = v1;
  if (c) c->cs_flags |= SQ_CS_END;
  return 0;
}

int32_t sq_rd_rows_error(sqlcurs_t*, sqlthread_t* st) {
  sqlstream_t* s = sq_current_stream(st);
  st->st_sqlca->sqlerrd[2] = sqs_get_long(s);
  return sq_rd_error(st);
}

// The number sent belongs to the first row held: 5 rows and a value of 11 make rows 11 to 15. With
// no rows held it is read and dropped.
int32_t sq_rd_position(sqlcurs_t* c, sqlthread_t* st) {
  sqlstream_t* s = sq_current_stream(st);
  c->cs_flags &= ~SQ_CS_SCROLLFAIL;
  int32_t v = sqs_get_long(s);
  if (broken(s)) return -1;
  if (c->cs_nrows > 0) {
    // The rows held must have row numbers: first + rows - 1 within 32 bits.
    if (v < 1 || static_cast<int64_t>(v) + c->cs_nrows - 1 > INT32_MAX) return kProto;
    c->cs_firstrow = v;
    c->cs_lastrow = v + (c->cs_nrows - 1);  // the last row may be INT32_MAX
  }
  return 0;
}

int32_t sq_rd_counts(sqlthread_t* st) {
  sqlstream_t* s = sq_current_stream(st);
  st->st_sqlca->sqlerrd[0] = sqs_get_long(s);
  st->st_sqlca->sqlerrd[3] = sqs_get_long(s);
  return broken(s) ? -1 : 0;
}

int32_t sq_rd_serial8(sqlthread_t* st) {
  sqlstream_t* s = sq_current_stream(st);
  sqs_get_bytes(t_serial8, sizeof t_serial8, s);
  return broken(s) ? -1 : 0;
}

int32_t sq_rd_xactevent(sqlthread_t* st) {
  sqlstream_t* s = sq_current_stream(st);
  // Collected in a local first, so a failed link leaves cn_xact as it was.
  int16_t v[3];
  for (auto& w : v) w = static_cast<int16_t>(sqs_get_short(s));
  if (broken(s)) return -1;
  if (sqlconn_t* c = st->st_curconn) std::memcpy(c->cn_xact, v, sizeof v);
  return 0;
}

void sq_stmt_mark_closed(sqlcurs_t* c) { c->cs_flags |= SQ_CS_SRVCLOSED; }

// Ends the request, then lets one reader handle each reply. A reader returns 0 to go on, also
// after it has recorded a server error, and anything else drops the connection. The cursor must
// not be null; sq_optmsg_drain passes an empty one for that reason.
int32_t sq_getreplies(sqlcurs_t* c, int32_t defer, sqlthread_t* st) {
  sqlconn_t* conn = st->st_curconn;
  if (!conn) {
    _iqseterr(-1803);
    return -1803;
  }
  // The request stays unsent in the write buffer, to go out with a later one or through
  // sq_optmsg_drain.
  if (conn->cn_optmsg && defer == 1) return 0;
  // Only an error saved during this loop is restored at its end; one saved earlier is left to
  // whoever saved it.
  const int32_t saved_before = st->st_errsaved;
  sqlstream_t* s = conn->cn_stream;
  if (sq_end_request(st) != 0) {
    st->st_inrequest = 0;
    return *st->st_sqlcode;
  }
  for (;;) {
    int32_t code = sqs_get_short(s);
    st->st_inrequest = 0;
    if (broken(s)) {
      sq_protocol_error(st);
      return *st->st_sqlcode;
    }
    int32_t rc = 0;
    switch (code) {
      case 8: {
        // The linked record takes the description when its prepare was put off, and the cursor
        // then gets a copy, so that both describe the same row.
        sqlcurs_t* l = c->cs_linked;
        bool into_linked = (c->cs_flags & SQ_CS_LINKED) && l &&
                           ((st->st_stmtflags & ST_DEFER_PREPARE) || (l->cs_flags & SQ_CS_DEFERRED));
        rc = sq_rd_describe(into_linked ? l : c, st);
        if (rc == 0 && into_linked) sq_curs_copydesc(c, l);
        break;
      }
      case 10: sq_stmt_mark_closed(c); break;
      case 12:
        if (c->cs_type == 6 && c->cs_varcount > 0 && c->cs_pending > 0) {
          st->st_sqlca->sqlerrd[2] = c->cs_pending;
          c->cs_pending = 0;
        }
        if (!saved_before && st->st_errsaved) sq_status_restore(st);
        st->st_inrequest = 0;
        return *st->st_sqlcode;
      case 13: rc = sq_rd_error(st); break;
      case 14: rc = sq_rd_row(c, st); break;
      case 15: rc = sq_rd_done(c, st); break;
      case 18: rc = sq_rd_rows_error(c, st); break;
      case 25: rc = sq_rd_position(c, st); break;
      case 55: rc = sq_rd_counts(st); break;
      case 56:
        on_exit(st);
        st->st_inrequest = 0;
        return *st->st_sqlcode;
      case 86: rc = sq_redirect_read(st); break;
      case 94: rc = sq_rd_serial8(st); break;
      case 98: rc = sq_rd_filexfer(st); break;
      case 99: rc = sq_rd_xactevent(st); break;
      case 101: rc = sq_reply_routine_handle(c, st); break;
      case 103: rc = sq_reply_fastpath_values(c, st); break;
      case 104: rc = sq_reply_routine_info(c, st); break;
      // The length of an unknown reply is unknown as well, so nothing behind it could be read in
      // step.
      default: rc = kProto; break;
    }
    if (rc != 0) {
      sq_protocol_error(st);
      st->st_inrequest = 0;
      return *st->st_sqlcode;
    }
  }
}

// Starts from a code the caller has already read and takes any number of error replies before the
// end. A result of 0 means an orderly end; errors met on the way stand in sqlcode.
int32_t sq_rd_endseq(int32_t code, sqlthread_t* st) {
  sqlstream_t* s = sq_current_stream(st);
  if (!s) return -1;
  while (code == 13) {
    if (sq_rd_error(st) != 0) {
      sq_protocol_error(st);
      return -1;
    }
    code = sqs_get_short(s);
  }
  if (code == 56) {
    on_exit(st);
    return 0;
  }
  if (code != 12) {
    sq_protocol_error(st);
    return -1;
  }
  return 0;
}

// Ends and sends the request and reads the first reply code into *code;
// false when the request could not be sent.
static bool send_and_read(sqlthread_t* st, sqlstream_t* s, int32_t* code) {
  if (sq_end_request(st) != 0) {
    st->st_inrequest = 0;
    return false;
  }
  *code = sqs_get_short(s);
  st->st_inrequest = 0;
  return true;
}

int32_t sq_rd_endreq(sqlthread_t* st) {
  sqlstream_t* s = sq_current_stream(st);
  int32_t code = 0;
  if (!s || !send_and_read(st, s, &code)) return -1;
  return sq_rd_endseq(code, st);
}

// Accepts an optional 94, then one of 13, 15 or 18, then an optional 55 and the end sequence. It
// sends nothing, so the request or the acknowledgement must be out already.
int32_t sq_rd_doneseq(sqlthread_t* st) {
  sqlstream_t* s = sq_current_stream(st);
  if (!s) return -1;
  int32_t code = sqs_get_short(s);
  int32_t rc = 0;
  if (code == 94) {
    rc = sq_rd_serial8(st);
    code = sqs_get_short(s);
  }
  if (rc == 0) {
    if (code == 13) rc = sq_rd_error(st);
    else if (code == 15) rc = sq_rd_done(nullptr, st);
    else if (code == 18) {
      st->st_sqlca->sqlerrd[2] = sqs_get_long(s);
      rc = sq_rd_error(st);
    } else rc = kProto;
  }
  if (rc != 0) {
    sq_protocol_error(st);
    return -1;
  }
  code = sqs_get_short(s);
  if (code == 55) {
    if (sq_rd_counts(st) != 0) {
      sq_protocol_error(st);
      return -1;
    }
    code = sqs_get_short(s);
  }
  return sq_rd_endseq(code, st);
}

// Reads names up to a zero length and packs them from *cursor on, each with suffix and terminator;
// ptrs point into that area of the caller's. A name that does not fit is skipped without an error,
// so *count and not the result tells how many were stored.
int32_t sq_rd_names(int32_t* count, char** ptrs, int32_t cap, char** cursor, int32_t* left,
                    const char* suffix, sqlthread_t* st) {
  sqlstream_t* s = sq_current_stream(st);
  const int32_t sl = suffix ? static_cast<int32_t>(std::strlen(suffix)) : 0;
  for (;;) {
    int32_t n = sqs_get_ushort(s);
    if (broken(s)) return -1;
    if (n == 0) return 0;
    if (n == 65535) return kProto;
    // Measured before conversion: a name of 3 bytes with a suffix of 4 needs 8, terminator
    // included.
    if (*count >= cap || !cursor || !*cursor || n + sl + 1 > *left) {
      sqs_skip(n, s);
      continue;
    }
    char* at = *cursor;
    int32_t stored = n;
    if (cv_db_to_client) {
      char* tmp = static_cast<char*>(cexp_malloc(static_cast<size_t>(n) + 1));
      if (!tmp) {
        sqs_skip(n, s);
        continue;
      }
      sqs_get_padded(tmp, n, s);
      int32_t cut = 0;
      stored = loc_cv_tobuf(cv_db_to_client, tmp, &n, at, *left - sl - 1, &cut);
      cexp_free(tmp);
      // Neither the count nor the cursor has moved yet, so the next name simply overwrites the one
      // dropped here.
      if (stored < 0 || cut) continue;
    } else {
      sqs_get_padded(at, n, s);
    }
    if (sl) cexp_memcpy(at + stored, suffix, static_cast<size_t>(sl));
    at[stored + sl] = '\0';
    ptrs[(*count)++] = at;
    *cursor = at + stored + sl + 1;
    *left -= stored + sl + 1;
  }
}

int32_t sq_rd_namelist(int32_t* count, char** ptrs, int32_t cap, char** cursor, int32_t* left,
                       const char* suffix, sqlthread_t* st) {
  sqlstream_t* s = sq_current_stream(st);
  int32_t code = 0;
  if (!s || !send_and_read(st, s, &code)) return -1;
  int32_t rc = 0;
  auto ack = [&]() {
    sqs_put_short(56, s);
    sqs_flush(s);
    return sq_rd_doneseq(st);
  };
  if (code == 13) {
    rc = sq_rd_error(st);
  } else if (code == 26 || code == 57) {
    rc = sq_rd_names(count, ptrs, cap, cursor, left, suffix, st);
    // A list under 57 is acknowledged at once. After 26 the next code decides: 56 asks for the
    // same acknowledgement and 12 ends the exchange.
    if (rc == 0 && code == 57) return ack();
  } else {
    rc = kProto;
  }
  if (rc != 0) {
    sq_protocol_error(st);
    return -1;
  }
  code = sqs_get_short(s);
  if (code == 56) return ack();
  if (code != 12) {
    sq_protocol_error(st);
    return -1;
  }
  return 0;
}

// Sends requests held back in the write buffer and reads their replies. Does nothing while another
// request is in progress or when nothing lies beyond the start of the request.
int32_t sq_optmsg_drain(sqlthread_t* st) {
  sqlconn_t* c = st->st_curconn;
  if (!c || !c->cn_optmsg || st->st_inrequest) return 0;
  sqlstream_t* s = c->cn_stream;
  if (!s->ss_sndbuf || s->ss_wr <= s->ss_reqstart) return 0;
  // Switched off for the time of the loop, so a nested call returns at its first test.
  c->cn_optmsg = 0;
  sqlcurs_t scratch{};
  sq_getreplies(&scratch, 0, st);
  sq_curs_clear(&scratch);
  // The loop may have closed the connection, so c is touched again only if it is still the current
  // one.
  if (st->st_curconn == c) c->cn_optmsg = 1;
  return *st->st_sqlcode;
}

}  // extern "C"
