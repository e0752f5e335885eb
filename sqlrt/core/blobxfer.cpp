// TEXT and BYTE value transfer: the values travel outside the value
// messages as chunk streams {39, length, bytes, pad} ended by {39, 0}.
// Input values go after request 5 (request 41 and a stream a value, read
// from a locator or a file host variable); a fetched value is asked for
// with request 38 and its stream written into a locator or a file. TEXT is
// converted between the client and database code sets piece by piece, a
// character cut by a piece boundary carried (at most 4 bytes) to the next.
//
// Client chunks hold 1 to 1024 bytes: a converted piece that grew beyond
// that goes out as several chunks. Received pieces are cut so that their
// conversion fits the 4101-byte buffer (at most 4097 data bytes).
#include <cstring>

#include "sqlrt/locglue.h"
#include "xfer_internal.h"

namespace {

constexpr int32_t kProto = -408;
constexpr int32_t kChunk = 1024;      // client chunk data
constexpr int32_t kChunkBuf = 1028;   // header and data
constexpr int32_t kCvBuf = 4101;
constexpr int32_t kCvData = 4097;     // behind the 4-byte header
constexpr int32_t kCarryMax = 4;
constexpr int32_t kDescSize = 56;
constexpr int32_t kSizeField = 5;     // the descriptor's long that holds the value's size

struct Bufs {
  char* chunk = nullptr;
  char* cv = nullptr;
  ~Bufs() {
    cexp_free(chunk);
    cexp_free(cv);
  }
};
thread_local Bufs t_bufs;

bool broken(sqlstream_t* s) { return s->ss_os && *static_cast<int32_t*>(s->ss_os) != 0; }

bool eco(sqlthread_t* st) { return st && st->st_ecoflag; }

loc_cv_t* converter(int32_t type, int32_t dir, sqlthread_t* st) {
  if ((type & 0xFF) != 12 || sq_dbapicode_mode() || eco(st)) return nullptr;
  return dir == 0 ? cv_client_to_db : cv_db_to_client;
}

void abandon(sqlstream_t* s) { sqs_put_short(40, s); }

void put_chunk(const char* p, int32_t n, sqlstream_t* s) {
  sqs_put_short(39, s);
  sqs_put_short(n, s);
  sqs_put_padded(p, n, s);
}

// The data of one value from a reader (a locator or a file), unconverted
// unless `cv`; the first failure's code, or 0.
template <typename Read>
int32_t send_stream(Read read, loc_cv_t* cv, int32_t readerr, sqlstream_t* s) {
  char* in = t_bufs.chunk + 4;  // carried bytes first, then the piece
  char* cvout = t_bufs.cv + 4;
  int32_t carry = 0;
  for (;;) {
    int32_t got = 0;
    if (read(in + carry, kChunk - carry, &got) != 0) return readerr;
    if (got == 0) {
      if (carry > 0) return readerr;  // a character cut at the end of the value
      sqs_put_short(39, s);
      sqs_put_short(0, s);
      return 0;
    }
    const char* out = in;
    int32_t n = got;
    if (cv) {
      n = sq_blob_cv_chunk(in, carry + got, &carry, cvout, kCvData, 0);
      if (n < 0) return readerr;
      out = cvout;
    }
    // At most 1024 bytes a chunk. The chunks fill the send buffer and go
    // out as it fills: the server answers nothing before the request's
    // end, so a send after every chunk only multiplies the system calls.
    for (int32_t at = 0; at < n;) {
      int32_t k = n - at < kChunk ? n - at : kChunk;
      put_chunk(out + at, k, s);
      at += k;
    }
  }
}

// Skips the rest of a chunk stream (after `left` bytes of the current
// chunk); 0, or -1 on a broken link or a code that is not 39.
int32_t skip_stream(int32_t left, sqlstream_t* s) {
  sq_skip_exact(left, s);  // the pad of the current chunk is counted in
  for (;;) {
    if (broken(s)) return -1;
    int32_t code = sqs_get_short(s);
    if (code != 39) return -1;
    int32_t n = sqs_get_short(s);
    if (n < 0) return -1;
    if (n == 0) return 0;
    sqs_skip(n, s);
  }
}

// The piece size whose conversion fits the buffer.
int32_t piece_for(loc_cv_t* cv, int32_t carry) {
  int32_t p = kChunkBuf - carry;
  if (!cv) return p < kCvData ? p : kCvData;
  while (p > 1 && loc_cv_outlen(cv, p + carry) > kCvData) p /= 2;
  return p;
}

// The rest of one value after its source was opened: the stream, then the
// close; a failure abandons the request.
template <typename Read, typename Close>
int32_t stream_and_close(Read read, Close close, loc_cv_t* cv, int32_t readerr, int32_t closeerr, sqlstream_t* s) {
  if (sqs_flush(s) != 0) {  // the server reads the request up to here
    close();
    return -1;
  }
  int32_t rc = send_stream(read, cv, readerr, s);
  if (rc != 0) {
    abandon(s);
    close();
    return rc;
  }
  if (close() != 0) {
    abandon(s);
    return closeerr;
  }
  return 0;
}

// A file host variable's name (its declared length, or its text within
// 129 bytes) as a terminated path; its length, or -1 when it is empty or
// 129 bytes or more.
int32_t file_name(const char* name, int32_t len, char* path) {
  int32_t n = name ? static_cast<int32_t>(strnlen(name, len > 0 ? static_cast<size_t>(len) : 129)) : 0;
  if (n >= 129 || n == 0) return -1;
  std::memcpy(path, name, static_cast<size_t>(n));
  path[n] = '\0';
  return n;
}

}  // namespace

extern "C" {

int32_t sq_blob_bufs(sqlthread_t*) {
  if (!t_bufs.chunk) t_bufs.chunk = static_cast<char*>(cexp_malloc(kChunkBuf));
  if (!t_bufs.cv) t_bufs.cv = static_cast<char*>(cexp_malloc(kCvBuf));
  if (!t_bufs.chunk || !t_bufs.cv) {
    _iqseterr(-406);
    return -406;
  }
  return 0;
}

int32_t sq_blob_cv_chunk(char* in, int32_t n, int32_t* carry, char* out, int32_t cap, int32_t dir) {
  loc_cv_t* cv = dir == 0 ? cv_client_to_db : cv_db_to_client;
  *carry = 0;
  if (n <= 0) return 0;
  // The whole piece, or the piece without the bytes of a character its end
  // cut (tried one more byte at a time, at most four).
  for (int32_t cut = 0; cut <= kCarryMax && cut < n; ++cut) {
    int32_t len = n - cut;
    int32_t trunc = 0;
    int32_t m = loc_cv_tobuf(cv, in, &len, out, cap, &trunc);
    if (m >= 0 && !trunc) {
      if (cut) std::memmove(in, in + len, static_cast<size_t>(cut));
      *carry = cut;
      gen_set_cverror(0);
      return m;
    }
    if (trunc) return -1;  // the buffer is too small: not a cut character
  }
  return -1;
}

int32_t sq_blob_put_hostvalue(sqlthread_t* st, const sqlda_entry* e, int32_t hosttype, int32_t wire,
                              int32_t null) {
  sqlstream_t* s = sq_current_stream(st);
  if (!s) return -1;
  int32_t code = hosttype & 0x7FFF;
  const loc_t* loc = code == 113 ? reinterpret_cast<const loc_t*>(e->data) : nullptr;
  if (code == 113) {
    if (!loc) {
      _iqseterr(-402);
      return -402;
    }
    int32_t t = loc->loc_type & 0xFF;
    wire = (t == 12 ? 12 : 11) | (hosttype & 0x8000);
    if (null < 0) null = loc->loc_indicator == -1;
  } else if (null < 0) {
    null = !e->data || !e->data[0];
  }
  sqs_put_short(wire, s);
  if (null) {
    sqs_put_short(-1, s);
    sqs_put_short(0, s);
    return 0;
  }
  sqs_put_short(0, s);
  sqs_put_short(0, s);
  return sq_blob_put_desc(loc, st);
}

int32_t sq_blob_put_desc(const loc_t* loc, sqlthread_t* st) {
  sqlstream_t* s = sq_current_stream(st);
  if (!s) return -1;
  tblob_t d{};
  if (loc && (loc->loc_oflags & LOC_DESCFLAG)) d.tb_flags = 16;
  char area[kDescSize];
  tblobstore(&d, area);
  sqs_put_bytes(area, kDescSize, s);
  ++st->st_blobcount;
  return 0;
}

int32_t sq_blob_send_loc(loc_t* loc, sqlthread_t* st) {
  sqlstream_t* s = sq_current_stream(st);
  if (!s) return -1;
  if (blob_open(loc, 1, 0) != 0) {
    abandon(s);
    return -452;
  }
  if ((loc->loc_loctype == LOCFNAME || loc->loc_loctype == LOCFILE) && (loc->loc_oflags & LOC_DESCFLAG))
    loc->loc_size = -1;
  return stream_and_close([&](char* p, int32_t n, int32_t* got) { return blob_read(loc, p, n, got); },
                          [&] { return blob_close(loc); }, converter(loc->loc_type, 0, st), -454, -453, s);
}

int32_t sq_blob_send_file(const char* name, int32_t len, sqlthread_t* st) {
  sqlstream_t* s = sq_current_stream(st);
  if (!s) return -1;
  char path[130];
  int32_t fd = file_name(name, len, path) < 0 ? -1 : blob_fopen(path, 1);
  if (fd < 0) {
    abandon(s);
    return -461;
  }
  // File values go unconverted.
  return stream_and_close([&](char* p, int32_t k, int32_t* got) { return blob_fread(fd, p, k, got); },
                          [&] { return blob_fclose(fd); }, nullptr, -463, -462, s);
}

// One input value: a locator or a file name, unless null.
static int32_t send_one(int32_t code, char* data, int32_t len, int32_t ind, sqlthread_t* st) {
  if (ind < 0 || !data) return 0;
  if (code == 113) {
    auto* loc = reinterpret_cast<loc_t*>(data);
    if (loc->loc_indicator == -1) return 0;
    if (int32_t rc = sq_blob_bufs(st)) return rc;
    return sq_blob_send_loc(loc, st);
  }
  if (!data[0]) return 0;
  if (int32_t rc = sq_blob_bufs(st)) return rc;
  return sq_blob_send_file(data, len, st);
}

int32_t sq_blob_send_values(int32_t count, const sqlda_entry* hv, sqlthread_t* st) {
  for (int32_t i = 0; hv && i < count; ++i) {
    int32_t code = hv[i].type & 0x7FFF;
    if (code != 113 && code != 116) continue;
    int16_t ind = 0;
    if (hv[i].ind) ind = *hv[i].ind;
    else if (hv[i].ind_data && hv[i].ind_type != -1) sq_hostind_of(&hv[i], &ind);
    if (int32_t rc = send_one(code, hv[i].data, hv[i].length, ind, st)) return rc;
  }
  return 0;
}

int32_t sq_blob_send_all(const sqlda_entry* hv, const valrec_t* vals, int32_t count, sqlthread_t* st) {
  int32_t n = st->st_blobcount;
  st->st_blobcount = 0;
  if (n == 0) return 0;
  sqlstream_t* s = sq_current_stream(st);
  if (!s) return -1803;
  sqs_put_short(41, s);
  sqs_put_short(n, s);
  st->st_inrequest = 1;
  if (hv) return sq_blob_send_values(count, hv, st);
  for (int32_t i = 0; vals && i < count; ++i) {
    int32_t t = vals[i].v_type & 0xFF;
    int32_t rc = 0;
    if (t == 11 || t == 12) rc = send_one(113, reinterpret_cast<char*>(vals[i].v.v_loc), 0, vals[i].v_ind, st);
    else if ((vals[i].v_type & 0x7FFF) == 116)
      rc = send_one(116, vals[i].v.v_text.data, vals[i].v.v_text.len, vals[i].v_ind, st);
    if (rc) return rc;
  }
  return 0;
}

int32_t sq_blob_recv_loc(loc_t* loc, sqlthread_t* st) {
  sqlstream_t* s = sq_current_stream(st);
  if (!s) return -1;
  loc_cv_t* cv = converter(loc->loc_type, 1, st);
  const bool mapping = sq_dbapicode_mode();
  char* in = t_bufs.chunk;
  char* cvout = t_bufs.cv + 4;
  int32_t carry = 0;
  for (;;) {
    int32_t code = sqs_get_short(s);
    if (broken(s)) return -2;
    if (code == 13) {
      blob_close(loc);
      if (sq_rd_error(st) != 0 || sqs_get_short(s) != 12) {
        sq_protocol_error(st);
        return -2;
      }
      return -3;  // the replies ended with the server's error
    }
    if (code != 39) {
      blob_close(loc);
      sq_protocol_error(st);
      return -2;
    }
    int32_t n = sqs_get_short(s);
    if (n < 0 || broken(s)) {
      blob_close(loc);
      sq_protocol_error(st);
      return -2;
    }
    if (n == 0) break;
    const int32_t pad = n & 1;
    while (n > 0) {
      int32_t k = piece_for(cv, carry);
      if (k > n) k = n;
      sqs_get_bytes(in + carry, k, s);
      n -= k;
      if (broken(s)) return -2;
      const char* out = in;
      int32_t m = carry + k;
      if (mapping) {
        dbapicode_in(in, cvout, m);
        out = cvout;
        carry = 0;
      } else if (cv) {
        m = sq_blob_cv_chunk(in, m, &carry, cvout, kCvData, 1);
        out = cvout;
      } else {
        carry = 0;
      }
      int32_t werr = m < 0 ? -1 : blob_write(loc, out, m);
      if (werr != 0) {
        int32_t why = m < 0 ? -454 : loc->loc_status;
        if (skip_stream(n + pad, s) != 0) {
          sq_protocol_error(st);
          return -2;
        }
        blob_close(loc);
        return why == -451 ? 1 : -1;
      }
    }
    if (pad) sqs_get_pad(s);
  }
  if (carry > 0) {  // the value ended inside a character
    blob_close(loc);
    _iqseterr(-454);
    return -1;
  }
  return blob_close(loc) == 0 ? 0 : -1;
}

int32_t sq_blob_end_replies(sqlcurs_t* c, sqlthread_t* st) {
  sqlstream_t* s = sq_current_stream(st);
  if (!s) return -1;
  for (;;) {
    int32_t code = sqs_get_short(s);
    if (broken(s)) {
      sq_protocol_error(st);
      return -1;
    }
    if (code == 10) {
      if (c) sq_stmt_mark_closed(c);
      continue;
    }
    if (code == 12) return 0;
    if (code == 13) {
      if (sq_rd_error(st) != 0 || sqs_get_short(s) != 12) {
        sq_protocol_error(st);
        return -1;
      }
      return -1;
    }
    sq_protocol_error(st);
    return -1;
  }
}

// The exchange of one fetched value: requests 4 and 38, the stream into
// the target, the closing replies. The indicator goes to *ind.
static int32_t fetch_into(sqlcurs_t* c, const tblob_t& d, const char* area, loc_t* target, int32_t* ind,
                          sqlthread_t* st) {
  sqlstream_t* s = sq_current_stream(st);
  if (!s) return -1;
  if (sq_blob_bufs(st) != 0) return -1;
  target->loc_size = d.tb_long[kSizeField] >= 0 ? d.tb_long[kSizeField] : -1;
  if (blob_open(target, 2, d.tb_long[kSizeField] > 0 ? d.tb_long[kSizeField] : 0) != 0) return -1;
  sq_send_stmtid(st, c ? c->cs_id : -1);
  sqs_put_short(38, s);
  sqs_put_bytes(area, kDescSize, s);
  if (sq_end_request(st) != 0) {
    st->st_inrequest = 0;
    blob_close(target);
    return -1;
  }
  st->st_inrequest = 0;
  int32_t r = sq_blob_recv_loc(target, st);
  if (r <= -2) return -1;  // dropped, or the replies ended with an error
  int32_t e = sq_blob_end_replies(c, st);
  if (r == 1) {
    if (ind) *ind = 1;  // cut by the target
    return e;
  }
  if (ind && r == 0) *ind = 0;
  return r == 0 ? e : -1;
}

int32_t _sqg_blob(void* stmt, const char* coldata, int32_t collen, int32_t type, loc_t* loc, int32_t* ind) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  auto* c = static_cast<sqlcurs_t*>(stmt);
  if (collen != kDescSize || !coldata || !loc) {
    sq_protocol_error(st);
    return -1;
  }
  tblob_t d;
  tblobload(&d, coldata);
  loc->loc_indicator = (d.tb_flags & TB_NULL) ? -1 : 0;
  if (d.tb_flags & 0x10) loc->loc_oflags |= LOC_DESCFLAG;
  else loc->loc_oflags &= ~LOC_DESCFLAG;
  loc->loc_type = type;
  if (d.tb_flags & TB_NULL) {
    if (ind) *ind = -1;
    if (loc->loc_loctype == LOCFNAME) {
      loc->loc_size = 0;
      if (blob_open(loc, 2, 0) != 0) return -1;
      return blob_close(loc);
    }
    return 0;
  }
  return fetch_into(c, d, coldata, loc, ind, st);
}

SQLRT_ALIAS(int32_t, __sqg_blob, _sqg_blob,
            (void* stmt, const char* coldata, int32_t collen, int32_t type, loc_t* loc, int32_t* ind));

int32_t sq_blob_get_file(sqlcurs_t* c, const char* coldata, int32_t collen, const char* name, int32_t namelen,
                         int32_t* ind, sqlthread_t* st) {
  if (collen != kDescSize || !coldata) {
    sq_protocol_error(st);
    return -1;
  }
  char path[130];
  if (file_name(name, namelen, path) < 0) {
    _iqseterr(-461);
    return -1;
  }
  tblob_t d;
  tblobload(&d, coldata);
  int32_t fd = blob_fopen(path, 0);
  if (fd < 0) return -1;
  if (d.tb_flags & TB_NULL) {
    if (ind) *ind = -1;
    return blob_fclose(fd);
  }
  loc_t f{};
  f.loc_loctype = LOCFILE;
  f.loc_position = fd;
  f.loc_type = 11;  // file values go unconverted
  int32_t rc = fetch_into(c, d, coldata, &f, ind, st);
  if (blob_fclose(fd) != 0) return -1;
  return rc;
}

// Rows of a sequential fetch: element i of output host value j lies in
// buffered row first + i of the statement's fetch buffer. Rows of varying
// length are found through the row length table, and their values after
// the ones of varying length (5 + length, a collection's 4 + length).
int32_t sq_wire_valsize(int32_t type, int32_t len);  // the row decoder's column sizes

static int64_t be32_at(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<int32_t>((uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3]);
}

static const char* row_desc(sqlcurs_t* c, int32_t row, int32_t col) {
  if (!c->cs_buf || !c->cs_cols || col < 0 || col >= c->cs_ncols || row < 0) return nullptr;
  int64_t at = 0, len = c->cs_rowsize;
  const sq_rowlens_t* rl = c->cs_rowlens;
  const bool varying = c->cs_varcount > 0 && rl && rl->rl_lens;
  if (varying) {
    if (row >= rl->rl_cap) return nullptr;
    for (int32_t r = 0; r < row; ++r) at += rl->rl_lens[r];
    len = rl->rl_lens[row];
  } else {
    if (c->cs_rowsize <= 0) return nullptr;
    at = static_cast<int64_t>(row) * c->cs_rowsize;
  }
  if (at < 0 || len < 0 || at + len > c->cs_bufsize) return nullptr;
  int64_t off = c->cs_cols[col].cd_valoff;
  if (varying) {
    const char* p = c->cs_buf + at;
    off = 0;
    for (int32_t j = 0; j < col; ++j) {
      const sq_coldesc_t& d = c->cs_cols[j];
      const int32_t t = d.cd_type & 0xFF;
      if (t == 40 || t == 41 || t == 43 || t == 45) {
        if (off + 5 > len) return nullptr;
        int64_t n = be32_at(p + off + 1);
        if (n < 0) return nullptr;
        off += 5 + n;
      } else if (t >= 19 && t <= 23) {
        if (off + 4 > len) return nullptr;
        int64_t n = be32_at(p + off);
        if (n < 0) return nullptr;
        off += 4 + n;
      } else {
        off += sq_wire_valsize(t, d.cd_len);
      }
      if (off > len) return nullptr;
    }
  }
  if (off < 0 || off + kDescSize > len) return nullptr;
  return c->cs_buf + at + off;
}

static bool blob_col(sqlcurs_t* c, int32_t j) {
  return c->cs_cols && j < c->cs_ncols && (c->cs_cols[j].cd_type == 11 || c->cs_cols[j].cd_type == 12);
}

// The descriptor of row `row`'s TEXT or BYTE column `col` into *d; null
// for another column or a row outside the buffer.
static const char* row_blob(sqlcurs_t* c, int32_t row, int32_t col, tblob_t* d) {
  const char* area = blob_col(c, col) ? row_desc(c, row, col) : nullptr;
  if (area) tblobload(d, area);
  return area;
}

static void set_ind(sqlda_entry* e, int32_t row, int16_t v) {
  if (e->ind) e->ind[row] = v;
  else if (e->ind_data && e->ind_type != -1)
    _sqindhost(v, e->ind_type, e->ind_data + static_cast<int64_t>(row) * (e->ind_length > 0 ? e->ind_length : 2),
               e->ind_length);
}

static bool has_ind(const sqlda_entry& e) { return e.ind || (e.ind_data && e.ind_type != -1); }

int32_t sq_blob_rows_nullmap(sqlcurs_t* c, int32_t nrows, int32_t nout, sqlda_entry* out, sqlthread_t* st) {
  return sq_blob_rows_nullmap_at(c, 0, nrows, nout, out, st);
}

int32_t sq_blob_request_row(sqlcurs_t* c, int32_t row, int32_t nout, sqlda_entry* out, sqlthread_t* st) {
  return sq_blob_request_row_at(c, 0, row, nout, out, st);
}

int32_t sq_blob_recv_row(sqlcurs_t* c, int32_t row, int32_t nout, sqlda_entry* out, sqlthread_t* st) {
  return sq_blob_recv_row_at(c, 0, row, nout, out, 1, st);
}

}  // extern "C"

extern "C" {

int32_t sq_blob_rows_nullmap_at(sqlcurs_t* c, int32_t first, int32_t nrows, int32_t nout, sqlda_entry* out,
                                sqlthread_t*) {
  int32_t nonnull = 0;
  for (int32_t r = 0; r < nrows; ++r) {
    for (int32_t j = 0; j < nout; ++j) {
      tblob_t d;
      const char* area = row_blob(c, first + r, j, &d);
      if (!area) continue;
      bool null = d.tb_flags & TB_NULL;
      const int32_t code = out[j].type & 0x7FFF;
      if ((code == 113 || code == 11 || code == 12) && out[j].data) {
        loc_t* l = reinterpret_cast<loc_t*>(out[j].data) + r;
        l->loc_indicator = null ? -1 : 0;
        if (d.tb_flags & 0x10) l->loc_oflags |= LOC_DESCFLAG;
        else l->loc_oflags &= ~LOC_DESCFLAG;
        l->loc_type = c->cs_cols[j].cd_type;
        l->loc_status = 0;
        l->loc_xfercount = 0;
      }
      set_ind(&out[j], r, null ? -1 : 0);
      if (!null) ++nonnull;
    }
  }
  return nonnull;
}

int32_t sq_blob_check_hosts(sqlcurs_t* c, int32_t nout, const sqlda_entry* out) {
  for (int32_t j = 0; j < nout; ++j) {
    if (!blob_col(c, j)) continue;
    const int32_t code = out[j].type & 0x7FFF;
    if (!out[j].data) return -402;
    if (code == 116) return -999;
    if (code != 113 && code != 11 && code != 12) return -608;
  }
  return 0;
}

int32_t sq_blob_request_row_at(sqlcurs_t* c, int32_t first, int32_t row, int32_t nout, sqlda_entry* out,
                               sqlthread_t* st) {
  sqlstream_t* s = sq_current_stream(st);
  if (!s) return -1;
  for (int32_t j = 0; j < nout; ++j) {
    tblob_t d;
    const char* area = row_blob(c, first + row, j, &d);
    if (!area) continue;
    if (d.tb_flags & TB_NULL) continue;
    int32_t code = out[j].type & 0x7FFF;
    if (!out[j].data) return -402;
    if (code == 116) return -999;
    if (code != 113 && code != 11 && code != 12) return -608;
    sqs_put_short(38, s);
    sqs_put_bytes(area, kDescSize, s);
  }
  return 0;
}

int32_t sq_blob_recv_row_at(sqlcurs_t* c, int32_t first, int32_t row, int32_t nout, sqlda_entry* out,
                            int32_t nullerr, sqlthread_t* st) {
  if (sq_blob_bufs(st) != 0) return -1;
  int32_t late = 0;  // -467 reported after the row's other values were read
  for (int32_t j = 0; j < nout; ++j) {
    tblob_t d;
    const char* area = row_blob(c, first + row, j, &d);
    if (!area) continue;
    if (d.tb_flags & TB_NULL) {
      if (nullerr && !has_ind(out[j]) && !late) late = -467;
      continue;
    }
    loc_t* l = reinterpret_cast<loc_t*>(out[j].data) + row;
    l->loc_size = d.tb_long[kSizeField] >= 0 ? d.tb_long[kSizeField] : -1;
    if (blob_open(l, 2, d.tb_long[kSizeField] > 0 ? d.tb_long[kSizeField] : 0) != 0) {
      // The server sends the value anyway: it is read and dropped.
      sqlstream_t* s = sq_current_stream(st);
      if (!s || skip_stream(0, s) != 0) {
        sq_protocol_error(st);
        return -2;
      }
      if (!late) late = *st->st_sqlcode < 0 ? *st->st_sqlcode : -451;
      continue;
    }
    int32_t r = sq_blob_recv_loc(l, st);
    if (r == -2 || r == -3) return r;
    if (r < 0) {  // a local failure: the stream was read to its end
      if (!late) late = *st->st_sqlcode < 0 ? *st->st_sqlcode : -1812;
      continue;
    }
    if (r == 1) {
      st->st_sqlca->sqlwarn.sqlwarn0 = 'W';
      st->st_sqlca->sqlwarn.sqlwarn1 = 'W';
      sq_diag_warn(1);
    }
    set_ind(&out[j], row, r == 1 ? 1 : 0);
  }
  if (late) {
    _iqseterr(late);
    return late;
  }
  return 0;
}

}  // extern "C"
