// The request writers: one small writer per client message of the
// statement road. Each appends its fields to the current connection's
// write buffer; the reply loop ends the request and sends it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "conn_internal.h"
#include "sqlrt/locglue.h"

namespace {

constexpr int32_t kMaxText = 65535;

sqlstream_t* out(sqlthread_t* st) {
  sqlstream_t* s = sq_current_stream(st);
  if (!s) _iqseterr(-1803);
  return s;
}

bool converting() { return cv_client_to_db && !sq_dbapicode_mode(); }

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
  if (total & 1) sqs_put_pad(s);
  return 0;
}

int32_t sq_send_textfile(sqlthread_t* st, const char* filename) {
  sqlstream_t* s = out(st);
  if (!s) return -1;
  if (!filename || std::strlen(filename) > 128) {
    _iqseterr(-461);
    return -461;
  }
  char name[129];
  std::strcpy(name, filename);
  for (size_t n = std::strlen(name); n > 0 && name[n - 1] == ' ';) name[--n] = '\0';
  struct stat sb;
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
    sqs_put_short(40, s);
    _iqseterr(-462);
    return -462;
  }
  return 0;
}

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
  int32_t rc = cv ? (sqs_put_bytes(p, len, s), 0) : put_text_bytes(p, len, st, s);
  if (len & 1) sqs_put_pad(s);
  cexp_free(cv);
  return rc;
}

int32_t sq_send_cursname(sqlthread_t* st, const sqlcurs_t* c) {
  sqlstream_t* s = out(st);
  if (!s) return -1;
  const char* name = c && c->cs_name ? c->cs_name : "";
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

int32_t sq_send_valrec0(sqlthread_t*, const void*) {
  // The value encoders belong to the input-value operations.
  _iqseterr(-1812);
  return -1812;
}

int32_t sq_send_hostvalue(sqlthread_t*, const void*, const int16_t*) {
  _iqseterr(-1812);
  return -1812;
}

int32_t sq_wire_type(int32_t hosttype) { return hosttype; }

int32_t sq_send_values(sqlthread_t* st, int32_t withcode, const void* vrecs, int32_t count) {
  if (!vrecs || count <= 0) return 0;
  sqlstream_t* s = out(st);
  if (!s) return -1;
  if (withcode) sqs_put_short(5, s);
  sqs_put_short(count, s);
  auto* p = static_cast<const char*>(vrecs);
  for (int32_t i = 0; i < count; ++i)
    if (int32_t rc = sq_send_valrec0(st, p + 88 * i)) return rc;
  return 0;
}

int32_t sq_send_valblock(sqlthread_t* st, int32_t number, const void* vrecs, int32_t count) {
  sqlstream_t* s = out(st);
  if (!s) return -1;
  sqs_put_short(33, s);
  sqs_put_short(number, s);
  return sq_send_values(st, 0, vrecs, count);
}

int32_t sq_send_typeinfo(sqlthread_t*, sqlcurs_t*, int32_t) {
  // With only built-in types on both sides nothing is written.
  return 0;
}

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
    sqs_put_short(20, s);
    sqs_put_short(0, s);
  }
}

void sq_send_fetch(sqlthread_t* st, int32_t bufsize, int32_t arrsize) {
  sqlstream_t* s = out(st);
  if (!s) return;
  sqs_put_short(9, s);
  sqs_put_short(bufsize, s);
  if (st->st_curconn && (st->st_curconn->cn_caps & (SQ_CAP_80 | SQ_CAP_100))) sqs_put_short(arrsize, s);
}

void sq_send_sfetch(sqlthread_t* st, int32_t dir, int32_t pos, int32_t bufsize) {
  sqlstream_t* s = out(st);
  if (!s) return;
  sqs_put_short(23, s);
  sqs_put_short(dir, s);
  sqs_put_long(pos, s);
  sqs_put_short(bufsize, s);
}

void sq_send_collfree(sqlthread_t* st, int32_t id) {
  if (sqlstream_t* s = out(st)) {
    sqs_put_short(105, s);
    sqs_put_long(id, s);
  }
}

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

static void put_row_size(sqlthread_t* st, sqlstream_t* s, int32_t size) {
  if (st->st_curconn && (st->st_curconn->cn_caps & SQ_CAP_10)) sqs_put_long(size, s);
  else sqs_put_short(size, s);
}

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
    p += len;
  }
  return 0;
}

int32_t sq_send_rows(sqlthread_t* st, sqlcurs_t* c, int32_t buffered) {
  if (c->cs_varcount > 0 && c->cs_rowlens && c->cs_rowlens->rl_lens && c->cs_rowlens->rl_index >= 0)
    return sq_send_rows_var(st, c);
  sqlstream_t* s = out(st);
  if (!s) return -1;
  int32_t size = c->cs_rowsize;
  int32_t rows = size > 0 ? buffered / size : c->cs_nrows;
  sqs_put_short(17, s);
  put_row_size(st, s, size);
  sqs_put_short(rows, s);
  if (size == 0) return 0;
  st->st_inrequest = 1;
  const char* p = c->cs_buf;
  int32_t rc = 0;
  for (int32_t i = 0; i < rows && rc == 0; ++i, p += size) {
    rc = put_text_bytes(p, size, st, s);
    if (size & 1) sqs_put_pad(s);
  }
  st->st_inrequest = 0;
  return rc;
}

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

SQLRT_ALIAS(void, __sqs_id, _sqs_id, (int32_t));
SQLRT_ALIAS(void, __sqs_fetch, _sqs_fetch, (int32_t, int32_t));
SQLRT_ALIAS(void, __sqs_sfetch, _sqs_sfetch, (int32_t, int32_t, int32_t));
