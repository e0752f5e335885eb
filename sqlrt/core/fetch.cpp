// FETCH: a deferred OPEN sent with the first fetch, rows delivered from
// the cursor's buffer or asked for a bufferful at a time (request 9),
// scroll cursors positioned in the buffer or asked in seven directions
// (request 23), array fetch into host arrays, the output type list
// announced for extended types, and conversion of fetched text.
#include <cstring>

#include "cursor_internal.h"
#include "sqlrt/collstmt.h"
#include "sqlrt/locglue.h"
#include "xfer_internal.h"

namespace {

using sqcurs::code_of;
using sqcurs::fail;
using sqcurs::caps;

bool defprep(sqlthread_t* st) { return st->st_stmtflags & ST_DEFER_PREPARE; }

// The most bytes one array fetch asks for. sq_fetch_seq cuts the array size down to what fits in
// this many bytes.
constexpr int32_t kMaxFetch = 32767;

// The length of held row r (numbered from the buffer's first row): its
// row length table entry, else the row size; -1 outside the table.
int64_t row_len(const sqlcurs_t* c, int32_t r) {
  if (c->cs_varcount > 0 && c->cs_rowlens && c->cs_rowlens->rl_lens) {
    // The length table holds only rl_cap entries, so a row number outside it yields -1, never a
    // read past its end.
    if (r < 0 || r >= c->cs_rowlens->rl_cap) return -1;
    return c->cs_rowlens->rl_lens[r];
  }
  return c->cs_rowsize;
}

// Puts the buffer position on absolute row n of the rows held (first row
// .. last row): the position, the rows left and the table index follow.
// 0, or -1 when a length leads outside the bytes held.
int32_t seek_row(sqlcurs_t* c, int64_t n) {
  const int64_t first = c->cs_firstrow, last = c->cs_lastrow;
  // cs_nrows is 16 bits wide. With last - first at most 32766, the count set below is at most
  // 32767 and still fits.
  if (n < first || n > last || !c->cs_buf || last - first >= 32767) return -1;
  int64_t off = 0;
  if (c->cs_varcount > 0 && c->cs_rowlens && c->cs_rowlens->rl_lens) {
    if (n - first >= c->cs_rowlens->rl_cap) return -1;  // lengths only from inside the table
    // Variable rows have no common size, so the offset is the sum of the lengths before row n.
    // With first row 5 and lengths 10, 20 and 15, row 7 starts at byte 30.
    for (int64_t r = first; r < n; ++r) {
      int64_t l = row_len(c, static_cast<int32_t>(r - first));
      if (l < 0) return -1;
      off += l;
    }
  } else {
    if (c->cs_rowsize < 0) return -1;
    off = (n - first) * c->cs_rowsize;
  }
  int64_t l = row_len(c, static_cast<int32_t>(n - first));
  // Row n must also end inside the buffer. Nothing in the cursor has been changed yet, so a
  // refused seek leaves the old position intact.
  if (l < 0 || off + l > c->cs_bufsize) return -1;
  c->cs_bufpos = c->cs_buf + off;
  // Row n itself counts as still to be delivered. With rows 11 to 20 held and n = 13, 8 rows are
  // left and the table index is 2.
  c->cs_nrows = static_cast<int16_t>(last - n + 1);
  if (c->cs_rowlens) c->cs_rowlens->rl_index = static_cast<int32_t>(n - first);
  return 0;
}

// The position value of a scroll fetch: the first item of the position
// variable in any host type, else the fetch record's position.
int32_t position_of(const sqlda* posvar, const sq_fetchspec_t* spec, int32_t* pos) {
  if (!posvar || posvar->count < 1 || !posvar->items) {
    *pos = spec ? spec->fs_pos : 0;
    return 0;
  }
  const sqlda_entry& e = posvar->items[0];
  // A type of -1 gives 0x7FFF under this mask, so an item whose type was never set is refused like
  // one without data.
  if (!e.data || (e.type & 0x7FFF) == 0x7FFF) return -402;
  int32_t t = e.type & 0x7FFF;
  // These host types are taken as a 4-byte integer in native byte order. memcpy keeps this correct
  // for data that is not aligned.
  if (t == 2 || t == 102 || t == 103) {
    std::memcpy(pos, e.data, 4);
    return 0;
  }
  // Other host types pass through a value record and come out as a 4-byte integer, high byte
  // first. The bytes 0, 0, 1, 2 give position 258.
  valrec_t v;
  std::memset(&v, 0, sizeof v);
  if (int32_t rc = rcvarval(e.data, t, &v, e.length, nullptr)) return rc;
  unsigned char b[4];
  if (int32_t rc = rvaldata(&v, reinterpret_cast<char*>(b), 2, 4)) return rc;
  *pos = static_cast<int32_t>((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3]);
  return 0;
}

// The output items of a fetch.
void outputs(sqlcurs_t* c, sqlda* out, int32_t* n, sqlda_entry** hv) {
  *n = out ? out->count : c->cs_nout;
  *hv = out ? out->items : c->cs_outvars;
}

// Refuses output items whose type is still -1. Under deferred prepare nothing is checked here, and
// a null item array passes.
int32_t check_items(int32_t n, const sqlda_entry* hv, sqlthread_t* st) {
  if (defprep(st)) return 0;
  for (int32_t i = 0; i < n && hv; ++i)
    if (hv[i].type == -1) return fail(-402);
  return 0;
}

// Announces the output type list once (servers with capability 0x4).
int32_t announce(sqlcurs_t* c, int32_t n, sqlda_entry* hv, sqlthread_t* st) {
  // SQ_CS_2000 is set by sq_outtypes_build once the list has been sent, which is what keeps later
  // fetches from sending it again.
  if (!(caps(st) & SQ_CAP_OBJREL) || (c->cs_flags & SQ_CS_2000) || n <= 0 || !hv) return 0;
  if (defprep(st) && sq_open_deferrable(c, st)) return 0;
  // 29 has bits 0x1 and 0x8 set and 0x2 clear: the list is always rebuilt as a private copy, then
  // sent.
  return sq_outtypes_build(c, st, n, hv, 29);
}

// Empties the row bookkeeping before a request. Index -1 means no current row; the fetch functions
// set it to 0 once rows have arrived.
void rows_start(sqlcurs_t* c) {
  c->cs_bufpos = c->cs_buf;
  if (c->cs_rowlens) {
    c->cs_rowlens->rl_index = -1;
    c->cs_rowlens->rl_total = 0;
  }
}

// True only for the first fetch after a deferred open, while cs_defopen is 2. sqli_curs_fetch
// moves it to 3 on the next fetch, and from then on the statement id is sent.
bool skip_stmtid(sqlcurs_t* c, sqlthread_t* st) {
  return defprep(st) && sq_open_deferrable(c, st) && c->cs_defopen == 2;
}

// Reads the replies of a fetch request. A protocol error drops the
// connection and with it every record of it, this one too: false then,
// and the record must not be touched again.
bool replies(sqlcurs_t* c, sqlthread_t* st) {
  const sqlconn_t* conn = st->st_curconn;
  sq_getreplies(c, 0, st);
  // Only the connection pointers are compared, because the record may already be gone. Sharing the
  // descriptor touches the record, so it must come after this test.
  if (st->st_curconn != conn || !conn) return false;
  sq_curs_sharedesc(c);
  return true;
}

// A linked record uses the same buffer. After sq_buf_renew it must get the new pointer and size,
// or it would go on using the old area.
void follow_linked(sqlcurs_t* c) {
  if (sqlcurs_t* p = c->cs_linked) {
    p->cs_buf = c->cs_buf;
    p->cs_bufsize = c->cs_bufsize;
  }
}

// The row-warning bit of the next delivered row; 0 or -1 (-1812).
int32_t row_warning(sqlcurs_t* c, sqlthread_t* st) {
  sq_rowwarn_t* w = sq_curs_rowwarn(c, st);
  if (w && w->rw_valid) {
    // The reply's bitmap must cover the row. A missing map or an index past rw_rows is an error,
    // not a row without warning.
    if (!w->rw_bits || w->rw_next < 0 || w->rw_next >= w->rw_rows) {
      _iqseterr(-1812);
      return -1;
    }
    // One bit per row, lowest bit first: row 10 is bit 2 of byte 1. Since rw_next moves on with
    // each call, this must run exactly once per delivered row.
    if (w->rw_bits[w->rw_next / 8] & (1 << (w->rw_next % 8))) {
      st->st_sqlca->sqlwarn.sqlwarn0 = 'W';
      st->st_sqlca->sqlwarn.sqlwarn4 = 'W';
    }
    ++w->rw_next;
  }
  return 0;
}

// Moves the position behind the row just decoded (sequential fetch: the
// table index advances).
void advance(sqlcurs_t* c, bool move_index) {
  int64_t l = c->cs_rowsize;
  // The table's length is used only while its index is in range; otherwise the fixed row size
  // applies.
  if (c->cs_varcount > 0 && c->cs_rowlens && c->cs_rowlens->rl_lens && c->cs_rowlens->rl_index >= 0 &&
      c->cs_rowlens->rl_index < c->cs_rowlens->rl_cap) {
    l = c->cs_rowlens->rl_lens[c->cs_rowlens->rl_index];
    if (move_index) ++c->cs_rowlens->rl_index;
  }
  // The step is cut at the end of the buffer, so a length too large cannot carry the position past
  // it.
  int64_t room = (c->cs_buf + c->cs_bufsize) - c->cs_bufpos;
  c->cs_bufpos += l < room ? l : room;
  // This also moves the current row, which sq_scroll_position computes as cs_lastrow - cs_nrows.
  --c->cs_nrows;
}

bool has_blob_columns(const sqlcurs_t* c) {
  for (int32_t i = 0; i < c->cs_ncols && c->cs_cols; ++i)
    if (c->cs_cols[i].cd_type == 11 || c->cs_cols[i].cd_type == 12) return true;
  return false;
}

// TEXT and BYTE values of `rows` rows from buffered row `first` on (their
// locators indexed from the FETCH's first row): request 92 with their
// count, request 4, the blob requests of each row, then each row's
// streams and the closing replies. The hosts are checked before anything
// is written.
int32_t fetch_blobs(sqlcurs_t* c, int32_t first, int32_t rows, int32_t n, sqlda_entry* hv, int32_t nullerr,
                    sqlthread_t* st) {
  // Columns without an output item, and items without a column, are left out.
  int32_t m = n < c->cs_ncols ? n : c->cs_ncols;
  if (int32_t rc = sq_blob_check_hosts(c, m, hv)) return fail(rc);
  int32_t nonnull = sq_blob_rows_nullmap_at(c, first, rows, m, hv, st);
  // With no value to ask for, nothing is written to the server. The rows are still walked when
  // nullerr is set, so that the null check is made for each.
  if (nonnull <= 0) {
    if (nullerr) {
      for (int32_t r = 0; r < rows; ++r)
        if (int32_t rc = sq_blob_recv_row_at(c, first, r, m, hv, 1, st)) return fail(rc);
    }
    return 0;
  }
  sqlstream_t* s = sq_current_stream(st);
  if (!s) return fail(-1803);
  sqs_put_short(92, s);
  sqs_put_short(nonnull, s);
  sq_send_stmtid(st, c->cs_id);
  // The requests of all rows are written before any value is read; the values then come back in
  // the same row order.
  for (int32_t r = 0; r < rows; ++r)
    if (int32_t rc = sq_blob_request_row_at(c, first, r, m, hv, st)) return fail(rc);
  sqs_put_short(12, s);
  sqs_flush(s);
  int32_t late = 0;
  for (int32_t r = 0; r < rows; ++r) {
    int32_t rc = sq_blob_recv_row_at(c, first, r, m, hv, nullerr, st);
    // These two results end the reading at once, without waiting for the closing replies. Other
    // failures are kept until the stream has been read through.
    if (rc == -3 || rc == -2) return code_of(st);
    if (rc < 0 && !late) late = rc;  // every value is read before a failure is reported
  }
  sq_blob_end_replies(c, st);
  // An error already set by the closing replies takes precedence over the kept one.
  if (late && code_of(st) >= 0) return fail(late);
  return code_of(st);
}

// The buffered row the position is on (numbered from the buffer start).
int32_t row_index(const sqlcurs_t* c) {
  if (c->cs_varcount > 0 && c->cs_rowlens && c->cs_rowlens->rl_lens) return c->cs_rowlens->rl_index;
  // Fixed rows need no table: byte offset 600 with a row size of 200 is row 3. Without a buffer or
  // a row size the answer is 0.
  if (c->cs_rowsize <= 0 || !c->cs_buf) return 0;
  return static_cast<int32_t>((c->cs_bufpos - c->cs_buf) / c->cs_rowsize);
}

}  // namespace

extern "C" {

// The length held in the item is the answer for fixed-length types and type 116; other types get
// theirs from rtypmsize. A null item gives -1.
int32_t sq_hostvar_size(const sqlda_entry* e) {
  if (!e) return -1;
  int32_t t = e->type & 0x7FFF;
  if (sq_type_fixedlen(t) && t != 116) return e->length;
  if (t == 116) return e->length;
  return rtypmsize(t, e->length);
}

// Returns 1 when owner and name both agree. Two empty texts of equal length agree, but a positive
// length with a null text on either side does not.
int32_t sq_outtype_match(const sqlda_entry* kept, const sqlda_entry* item) {
  if (!kept || !item) return 0;
  auto same = [](const char* a, int32_t la, const char* b, int32_t lb) {
    if (la != lb) return false;
    return la <= 0 || (a && b && sq_name_cmp(a, b, la) == 0);
  };
  return same(kept->ext_owner, kept->ext_owner_len, item->ext_owner, item->ext_owner_len) &&
         same(kept->ext_name, kept->ext_name_len, item->ext_name, item->ext_name_len);
}

// Checks an item against the entry kept from the announcement: 0 when it still fits, -1820 when it
// does not. Without one of the two there is nothing to compare and the result is 0.
int32_t sq_outtype_check(const sqlda_entry* kept, const sqlda_entry* item, int32_t wire) {
  if (!kept || !item) return 0;
  if ((kept->type & 0xFF) != (wire & 0xFF)) return -1820;
  int32_t w = wire & 0xFF;
  // For extended types the type number alone does not identify the type, so owner and name must
  // agree as well.
  if ((w > 18 && w != 42) || (wire & 0x800)) {
    if (!sq_outtype_match(kept, item)) return -1820;
  }
  int32_t host = item->type & 0x7FFF;
  // For these host types, and for wire types 11 and 12, a changed length is accepted.
  const bool lenfree = host == 43 || host == 119 || host == 124 || host == 121 || host == 113 || host == 116 ||
                       w == 11 || w == 12;
  if (!lenfree && kept->length != item->length) return -1820;
  return 0;
}

// Keeps and announces the output type list. Mode bit 0x8 builds a private copy, bit 0x1 sends the
// items, and bit 0x2 leaves the list alone when the items are that very list. A count of zero or
// less frees the list.
int32_t sq_outtypes_build(sqlcurs_t* c, sqlthread_t* st, int32_t count, sqlda_entry* items, int32_t mode) {
  if (!c) return -1;
  if (count <= 0) {
    cexp_free(c->cs_typelist);
    c->cs_typelist = nullptr;
    c->cs_ntypes = 0;
    return 0;
  }
  if (!items) return 0;
  if (!(mode & 0x2) || !c->cs_typelist || c->cs_typelist != items) {
    if (mode & 0x8) {
      // One block: the items, then copies of their owner and name texts.
      size_t total = sizeof(sqlda_entry) * static_cast<size_t>(count);
      // Each item adds its two texts and two terminators: an owner of 3 bytes and a name of 5 add
      // 10. The conditions must match those of the copy loop below, or the texts would overrun the
      // block.
      for (int32_t i = 0; i < count; ++i)
        total += static_cast<size_t>(items[i].ext_owner && items[i].ext_owner_len > 0 ? items[i].ext_owner_len : 0) +
                 static_cast<size_t>(items[i].ext_name && items[i].ext_name_len > 0 ? items[i].ext_name_len : 0) + 2;
      auto* list = static_cast<sqlda_entry*>(cexp_calloc(1, total));
      if (!list) return fail(-406);
      // The texts start right behind the last item, so freeing the list frees them too.
      char* p = reinterpret_cast<char*>(list + count);
      for (int32_t i = 0; i < count; ++i) {
        sqlda_entry& o = list[i];
        const sqlda_entry& e = items[i];
        int32_t wire = e.type;
        // The kept type is the one that goes over the wire, since sq_outtype_check compares it
        // with a wire type. If no wire type is found, the host type stays.
        if (sq_wire_type(e.type, e.data, &wire, 0, e.ext_id, st) < 0) wire = e.type;
        o.type = static_cast<int16_t>(wire);
        o.length = e.length;
        const int32_t low = wire & 0xFF;
        if ((low > 18 && low != 42) || (wire & 0x800)) o.reserved3 = SQ_OUTTYPE_MARKED;
        o.ext_id = e.ext_id;
        o.ind_type = -1;
        // An absent text leaves its pointer null from cexp_calloc, but its terminator is still
        // written, as counted in the size.
        if (e.ext_owner && e.ext_owner_len > 0) {
          std::memcpy(p, e.ext_owner, static_cast<size_t>(e.ext_owner_len));
          o.ext_owner = p;
          o.ext_owner_len = e.ext_owner_len;
          p += e.ext_owner_len;
        }
        *p++ = '\0';
        if (e.ext_name && e.ext_name_len > 0) {
          std::memcpy(p, e.ext_name, static_cast<size_t>(e.ext_name_len));
          o.ext_name = p;
          o.ext_name_len = e.ext_name_len;
          p += e.ext_name_len;
        }
        *p++ = '\0';
      }
      // The old list goes only after the new one is complete, so running out of memory leaves it
      // in place. It is not freed when it is the input itself, which is still read for sending
      // below.
      if (c->cs_typelist != items) cexp_free(c->cs_typelist);
      c->cs_typelist = list;
      c->cs_ntypes = static_cast<int16_t>(count);
      c->cs_flags |= SQ_CS_8000;
    }
  }
  if (mode & 0x1) {
    if (int32_t rc = sq_send_typeinfo_items(st, c, 1, count, items)) return fail(rc);
    // Set only after the items were sent, so a failed announcement is tried again by the next
    // fetch.
    c->cs_flags |= SQ_CS_2000;
  }
  return 0;
}

// Converts database text into a buffer and returns the bytes written, or a negative error. *cut
// receives the number of bytes that did not fit, at most 32767.
int32_t sq_cv_fromdb(const char* in, int32_t inlen, char* out, int32_t outlen, int32_t pad, int32_t* cut) {
  if (cut) *cut = 0;
  if (!in || !out || inlen < 0 || outlen < 0) return -23113;
  loc_cv_t* cv = cv_db_to_client && !sq_dbapicode_mode() ? cv_db_to_client : nullptr;
  int32_t n;
  if (!cv || inlen == 0) {
    // The bytes are the client's: copied within the room.
    n = inlen < outlen ? inlen : outlen;
    std::memcpy(out, in, static_cast<size_t>(n));
    if (inlen > outlen && cut) *cut = inlen - outlen > 32767 ? 32767 : inlen - outlen;
  } else {
    int32_t trunc = 0;
    n = outlen > 0 ? loc_cv_tobuf(cv, in, &inlen, out, outlen, &trunc) : 0;
    if (n < 0) return gen_get_cverror() == LOC_E_ILSEQ ? LOC_E_ILSEQ : LOC_E_CVFAIL;
    // With no room at all the converter is not called, so non-empty input must be counted as cut
    // here.
    if (trunc || (outlen == 0 && inlen > 0)) {
      // What did not fit, counted in converted bytes.
      int32_t whole = loc_cv_length(cv, in, &inlen);
      if (whole < 0) return LOC_E_ILSEQ;
      // If the whole text converts to 12 bytes and 8 fitted, 4 were cut. Truncation with nothing
      // left over is contradictory and is reported as a bad sequence.
      int32_t left = whole - n;
      if (left <= 0) return LOC_E_ILSEQ;
      if (cut) *cut = left > 32767 ? 32767 : left;
    }
  }
  // With 3 bytes in a room of 5, a pad character fills the last two, while pad 0 writes one
  // terminator. A full buffer gets no terminator, so callers must go by the returned length.
  if (n < outlen) {
    if (pad) std::memset(out + n, pad, static_cast<size_t>(outlen - n));
    else out[n] = '\0';
  }
  return n;
}

// Decides where a scroll fetch gets its row: 0 when the buffer is positioned on it, 1 when the
// server must be asked with the updated *dir and *pos, -1 when an error or 100 is set.
int32_t sq_scroll_position(sqlcurs_t* c, int32_t* dir, int32_t* pos) {
  // The row last delivered. With last row 20 and 7 rows left it is 13, and NEXT means row 14.
  const int64_t cur = static_cast<int64_t>(c->cs_lastrow) - c->cs_nrows;
  switch (*dir) {
    case 1:  // NEXT
      if (c->cs_nrows <= 0) return 1;
      // Scroll fetches do not move the table index when they deliver a row, so it is computed
      // here. With first row 11 and current row 13, the next row has index 3.
      if (c->cs_rowlens && c->cs_firstrow > 0) c->cs_rowlens->rl_index = static_cast<int32_t>(cur + 1 - c->cs_firstrow);
      return 0;
    case 2:  // PREVIOUS
      if (c->cs_firstrow == 0 || cur - 1 < c->cs_firstrow) {
        // On row 1, or before any row, nothing comes before, so 100 is set without a request.
        // Otherwise the row exists but is not held, and the server is asked.
        if (cur <= 1) {
          _iqseterr(100);
          return -1;
        }
        return 1;
      }
      // A position that cannot be reached in the buffer is not an error; the server is asked
      // instead.
      return seek_row(c, cur - 1) == 0 ? 0 : 1;
    case 3:  // FIRST
      *dir = 6;
      *pos = 1;
      break;
    case 4:  // LAST
      return 1;
    case 5:  // CURRENT
      if (c->cs_firstrow == 0) {
        _iqseterr(-423);
        return -1;
      }
      return seek_row(c, cur) == 0 ? 0 : 1;
    case 7: {  // RELATIVE
      // RELATIVE 0 is the current row. The call recurses once at most, since direction 5 does not
      // recurse.
      if (*pos == 0) {
        *dir = 5;
        return sq_scroll_position(c, dir, pos);
      }
      // Added in 64 bits, so it cannot overflow. From row 13, RELATIVE -5 becomes ABSOLUTE 8,
      // which the buffer test at the end may serve.
      int64_t n = cur + *pos;
      if (n < 1) {
        _iqseterr(100);
        return -1;
      }
      if (n > INT32_MAX) {
        *dir = 6;
        *pos = INT32_MAX;
        return 1;
      }
      *dir = 6;
      *pos = static_cast<int32_t>(n);
      break;
    }
    case 6:
      break;
    default:
      _iqseterr(-482);
      return -1;
  }
  // ABSOLUTE n.
  if (*pos < 1) {
    _iqseterr(100);
    return -1;
  }
  // A first row of 0 means that no row range is held.
  if (c->cs_firstrow == 0 || *pos < c->cs_firstrow || *pos > c->cs_lastrow) return 1;
  return seek_row(c, *pos) == 0 ? 0 : 1;
}

// Delivers the next row, or up to an array of rows, and asks the server only when the buffer is
// empty. One call never mixes buffered rows with newly requested ones.
int32_t sq_fetch_seq(sqlcurs_t* c, sqlda* out, int32_t sysdesc, int32_t nullerr, const char*) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  _sqsetup(c);
  // The server already reported the end and the buffer is used up, so 100 is returned without a
  // request.
  if (c->cs_nrows <= 0 && (c->cs_flags & SQ_CS_END)) {
    if (sq_open_deferrable(c, st) && (c->cs_flags & SQ_CS_SRVCLOSED) && !(c->cs_flags & SQ_CS_SCROLL) &&
        (c->cs_flags & SQ_CS_SRVFREE))
      sq_curs_drop(st, c);
    // In array fetch sqlerrd[2] carries the number of rows delivered, so it must be cleared here
    // too.
    if (*fnFetArrSize() > 0 && !sysdesc) st->st_sqlca->sqlerrd[2] = 0;
    return fail(100);
  }
  int32_t n;
  sqlda_entry* hv;
  outputs(c, out, &n, &hv);
  if (int32_t rc = check_items(n, hv, st)) return rc;
  int32_t arr = *fnFetArrSize();
  const bool array = arr > 0 && !sysdesc;
  bool refilled = false;
  if (c->cs_nrows <= 0) {
    rows_start(c);
    if (array && c->cs_rowsize > 0) {
      int32_t wanted = c->cs_rowsize * arr;
      // With rows of 100 bytes and an array size of 500, 50000 bytes are cut to 32767 and the
      // array size to 327. The smaller size is written back to the setting itself.
      if (wanted > kMaxFetch) {
        wanted = kMaxFetch;
        *fnFetArrSize() = static_cast<int16_t>(kMaxFetch / c->cs_rowsize);
        arr = *fnFetArrSize();
      }
      // The buffer only grows here; one that is already large enough is kept.
      if (c->cs_bufsize < wanted) {
        if (sq_buf_renew(&c->cs_buf, &c->cs_bufsize, wanted) != 0) {
          follow_linked(c);
          return fail(-406);
        }
        c->cs_bufpos = c->cs_buf;
        follow_linked(c);
      }
    }
    if (int32_t rc = _sqs_(nullptr, st)) return rc;
    if (!skip_stmtid(c, st)) sq_send_stmtid(st, c->cs_id);
    if (int32_t rc = announce(c, n, hv, st)) return rc;
    if (defprep(st) && sq_open_deferrable(c, st) && c->cs_bufsize == 0) {
      int32_t b = *fnFetBufSize();
      c->cs_bufsize = b;
    }
    sq_send_fetch(st, c->cs_bufsize, array ? arr : 0);
    // The warning bits of the last bufferful are made invalid before the reply, or they would be
    // applied to the new rows.
    if (sq_rowwarn_t* w = sq_curs_rowwarn(c, st)) {
      w->rw_next = 0;
      w->rw_valid = 0;
    }
    if (!replies(c, st)) return code_of(st);
    if (code_of(st) < 0) {
      if (code_of(st) == -276 && sq_autofree_applies(c, st)) sq_curs_drop(st, c);
      return code_of(st);
    }
    if (c->cs_nrows <= 0) {
      if (array) st->st_sqlca->sqlerrd[2] = 0;
      return fail(100);
    }
    c->cs_bufpos = c->cs_buf;
    if (c->cs_rowlens) c->cs_rowlens->rl_index = 0;
    refilled = true;
  }
  if (!array) {
    // A failed decode returns before advance, so the position stays on that row. A nonzero result
    // without a negative code still delivers it.
    if (sq_row_decode(c, n, hv, out, sysdesc, nullerr, 0, 0, st) != 0 && code_of(st) < 0) return code_of(st);
    if (row_warning(c, st) != 0) return -1;
    advance(c, true);
  } else {
    // At most the array size per FETCH; more buffered rows wait for the next.
    const int32_t rows = c->cs_nrows < arr ? c->cs_nrows : arr;
    // Taken before the loop, because advance moves the position and fetch_blobs needs the index of
    // the first row.
    const int32_t first = row_index(c);
    int32_t done = 0;
    for (; done < rows; ++done) {
      // A failing row ends the loop without being counted; the rows before it remain delivered and
      // are reported in sqlerrd[2].
      if (sq_row_decode(c, n, hv, out, sysdesc, nullerr, 1, done, st) != 0 && code_of(st) < 0) break;
      if (row_warning(c, st) != 0) break;
      advance(c, true);
    }
    if (code_of(st) >= 0 && done > 0 && has_blob_columns(c)) fetch_blobs(c, first, done, n, hv, nullerr, st);
    st->st_sqlca->sqlerrd[2] = done;
  }
  // A fetch served wholly from the buffer never ran the reply loop, so its result is recorded
  // here.
  if (!refilled && code_of(st) == 0) sq_diag_record(st);
  return code_of(st);
}

// Positions by sq_scroll_position first and sends request 23 only when the row is not held.
// Without a fetch record the direction is NEXT.
int32_t sq_fetch_scroll(sqlcurs_t* c, sqlda* posvar, sqlda* out, int32_t sysdesc, sq_fetchspec_t* spec,
                        const char*) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  int32_t pos = 0;
  if (int32_t rc = position_of(posvar, spec, &pos)) return fail(rc);
  int32_t n;
  sqlda_entry* hv;
  outputs(c, out, &n, &hv);
  if (int32_t rc = check_items(n, hv, st)) return rc;
  int32_t dir = spec ? spec->fs_dir : 1;
  int32_t r = sq_scroll_position(c, &dir, &pos);
  if (r < 0) return code_of(st);
  if (r == 1) {
    // Kept so that a scroll past either end (100) leaves the cursor on the row it was on.
    const int16_t saved_rows = c->cs_nrows;
    char* saved_pos = c->cs_bufpos;
    const int32_t saved_first = c->cs_firstrow, saved_last = c->cs_lastrow;
    c->cs_nrows = 0;
    rows_start(c);
    if (int32_t rc = _sqs_(nullptr, st)) return rc;
    if (!skip_stmtid(c, st)) sq_send_stmtid(st, c->cs_id);
    if (int32_t rc = announce(c, n, hv, st)) return rc;
    if (defprep(st) && sq_open_deferrable(c, st) && c->cs_bufsize == 0) c->cs_bufsize = *fnFetBufSize();
    sq_send_sfetch(st, dir, pos, c->cs_bufsize);
    if (!replies(c, st)) return code_of(st);
    if (code_of(st) < 0 || c->cs_nrows <= 0) {
      if (code_of(st) < 0) c->cs_flags |= SQ_CS_SCROLLFAIL;
      else _iqseterr(100);
      // The rows held before stay as they were (a failed reply may have
      // overwritten bytes: the held range is forgotten then).
      c->cs_nrows = code_of(st) < 0 ? 0 : saved_rows;
      c->cs_bufpos = code_of(st) < 0 ? c->cs_buf : saved_pos;
      c->cs_firstrow = code_of(st) < 0 ? 0 : saved_first;
      c->cs_lastrow = code_of(st) < 0 ? 0 : saved_last;
      if (code_of(st) == 100 && saved_rows == 0) {
        c->cs_firstrow = saved_first;
        c->cs_lastrow = saved_last;
      }
      return code_of(st);
    }
    c->cs_bufpos = c->cs_buf;
    if (c->cs_rowlens) c->cs_rowlens->rl_index = 0;
  }
  if (code_of(st) == 0 && c->cs_nrows > 0) {
    if (sq_row_decode(c, n, hv, out, sysdesc, 0, 0, 0, st) != 0 && code_of(st) < 0) return code_of(st);
    // The index stays on the delivered row; sq_scroll_position sets it again before the next one.
    advance(c, false);
  }
  return code_of(st);
}

// Entry point of FETCH: clears the status, hands collection cursors over, completes a deferred
// open, checks the cursor's state and type, then picks the scroll or the sequential path.
int32_t sqli_curs_fetch(int32_t, sqlcurs_t* rec, sqlda* posvar, sqlda* out, const char* descname,
                        sq_fetchspec_t* spec) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  if (int32_t rc = _sqclrca(st)) return rc;
  if (rec && rec->cs_collstmt) return sqli_curs_fetch_coll(rec, out, descname);
  if (!rec) return fail(-404);
  _sqsetup(rec);
  if (sq_open_deferrable(rec, st)) {
    switch (rec->cs_defopen) {
      case 0:
        if (!(rec->cs_flags & SQ_CS_OPEN)) return fail(-400);
        break;
      case 1: {
        // State 1 is an open still waiting to be sent. It becomes 2 before the fetch request is
        // built, which makes skip_stmtid leave out the statement id.
        rec->cs_defopen = 2;
        auto* saved = static_cast<sqlda*>(rec->cs_savedin);
        sqlda copy{};
        if (saved) copy = *saved;
        char* name = rec->cs_saveddesc;
        // The name is taken out of the record before the open, so that this function alone owns it
        // and frees it once.
        rec->cs_saveddesc = nullptr;
        sqli_curs_open(0, rec, name ? nullptr : (saved ? &copy : nullptr), name, nullptr, 2,
                       (rec->cs_flags & SQ_CS_REOPT) ? 1 : 0);
        cexp_free(name);
        if (code_of(st) != 0) return code_of(st);
        break;
      }
      default:
        rec->cs_defopen = 3;
        break;
    }
  }
  if (!(rec->cs_flags & SQ_CS_OPEN)) return fail(-400);
  if (rec->cs_type != 2 && rec->cs_type != 56) return fail(-488);
  sqlda* desc = out;
  int32_t sysdesc = 0;
  if (descname) {
    desc = static_cast<sqlda*>(sq_desc_find(descname, st));
    if (!desc) return fail(-469);
    // A named descriptor also turns array fetch off in sq_fetch_seq.
    sysdesc = 1;
  }
  const int32_t nullerr = spec ? spec->fs_nullerr : 0;
  if (rec->cs_flags & SQ_CS_SCROLL) return sq_fetch_scroll(rec, posvar, desc, sysdesc, spec, descname);
  // A cursor that is not a scroll cursor can only go forward, so any direction but NEXT is
  // refused.
  if (spec && spec->fs_dir != 1) return fail(-482);
  return sq_fetch_seq(rec, desc, sysdesc, nullerr, descname);
}

}  // extern "C"
