/* A C program of cursors, insert cursors and TEXT/BYTE values, built
   against dlsqlrt's public headers and library alone, connected over TCP
   to the stand-in server (stores@ol_peer, database stores). One mode a
   run (argv[1]); the environment (OPTOFC, FET_BUF_SIZE,
   DLX_DEFERRED_PREPARE) is the caller's:

   seq     the table t fetched row by row, each row printed
   array   the same in arrays of 100 ("round N" before each bufferful)
   scroll  SCROLL positions: "DIR POS CODE ROW" a fetch
   open    DECLARE, OPEN, three FETCHes, CLOSE, then an OPEN closed at once
           and a FETCH after it
   defprep a deferred PREPARE opened and fetched (50 rows)
   hold    WITH HOLD and plain cursors across COMMIT
   autofree cursors under AUTOFREE fetched to their end: one closed, one
           opened again without CLOSE
   put     1000 rows PUT into p, 10 rolled back and 10 committed into q
   blob    BYTE and TEXT values of every size from every locator kind and
           file host variables, by INSERT (request 41) and by PUT, fetched
           back into every kind of locator; each value compared with what
           was sent

   Rows print as "i|c|v|d|dt|f|b" (NULL for a null, trailing blanks cut,
   decimals with two places, dates as day numbers). Ends with "ok", or
   prints what failed. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sqlrt/blob.h>
#include <sqlrt/conn.h>
#include <sqlrt/core.h>
#include <sqlrt/cursor.h>
#include <sqlrt/sqlda.h>
#include <sqlrt/stmt.h>

#include "program_check.h"

static sqlda_entry item(int16_t type, int32_t len, void* data, int16_t* ind) {
  sqlda_entry e;
  memset(&e, 0, sizeof e);
  e.type = type;
  e.length = len;
  e.data = (char*)data;
  e.ind = ind;
  e.ind_type = -1;
  return e;
}

/* One row of t in host variables. */
struct row {
  int32_t i;
  char c[21], v[41], d[32];
  int32_t dt;
  double f;
  char b[32];
  int16_t ind[7];
  sqlda_entry items[7];
  sqlda da;
};

static void row_bind(struct row* r) {
  r->items[0] = item(102, 4, &r->i, &r->ind[0]);
  r->items[1] = item(100, sizeof r->c, r->c, &r->ind[1]);
  r->items[2] = item(100, sizeof r->v, r->v, &r->ind[2]);
  r->items[3] = item(100, sizeof r->d, r->d, &r->ind[3]);
  r->items[4] = item(102, 4, &r->dt, &r->ind[4]);
  r->items[5] = item(105, 8, &r->f, &r->ind[5]);
  r->items[6] = item(100, sizeof r->b, r->b, &r->ind[6]);
  memset(&r->da, 0, sizeof r->da);
  r->da.count = 7;
  r->da.items = r->items;
}

static void trim(char* s) {
  size_t n = strlen(s);
  while (n > 0 && s[n - 1] == ' ') s[--n] = '\0';
}

static void print_row(int32_t i, char* c, char* v, char* d, int32_t dt, double f, char* b, const int16_t* ind) {
  char out[256] = "";
  char fld[64];
  for (int k = 0; k < 7; ++k) {
    if (ind[k] == -1) {
      snprintf(fld, sizeof fld, "NULL");
    } else {
      switch (k) {
        case 0: snprintf(fld, sizeof fld, "%d", (int)i); break;
        case 1: trim(c); snprintf(fld, sizeof fld, "%s", c); break;
        case 2: trim(v); snprintf(fld, sizeof fld, "%s", v); break;
        case 3: snprintf(fld, sizeof fld, "%.2f", strtod(d, NULL)); break;
        case 4: snprintf(fld, sizeof fld, "%d", (int)dt); break;
        case 5: snprintf(fld, sizeof fld, "%.17g", f); break;
        default: trim(b); snprintf(fld, sizeof fld, "%s", b); break;
      }
    }
    strcat(out, fld);
    if (k < 6) strcat(out, "|");
  }
  puts(out);
}

static sqlcurs_t* declare(const char* name, const char* text, int32_t flags) {
  sqlcurs_t* c = sqli_curs_locate(0, name, 0);
  char* pieces[2] = {(char*)text, NULL};
  if (!c || sqli_curs_decl_stat(0, c, name, pieces, NULL, NULL, flags, NULL, NULL, 0, 0, 0) != 0) return NULL;
  return c;
}

/* A cursor declared and opened; null when either failed. */
static sqlcurs_t* opened(const char* name, const char* text, int32_t flags) {
  sqlcurs_t* c = declare(name, text, flags);
  return c && sqli_curs_open(0, c, NULL, NULL, NULL, 0, 0) == 0 ? c : NULL;
}

static int32_t fetch(sqlcurs_t* c, struct row* r, int16_t dir, int32_t pos) {
  sq_fetchspec_t spec;
  memset(&spec, 0, sizeof spec);
  spec.fs_pos = pos;
  spec.fs_dir = dir;
  row_bind(r);
  memset(r->ind, 0, sizeof r->ind);
  return sqli_curs_fetch(0, c, NULL, &r->da, NULL, &spec);
}

static void show(struct row* r) { print_row(r->i, r->c, r->v, r->d, r->dt, r->f, r->b, r->ind); }

static int run_seq(void) {
  sqlcurs_t* c = opened("c_seq", "select * from t order by i", 0);
  CHECK(c != NULL, "declare and open");
  struct row r;
  int32_t rc;
  while ((rc = fetch(c, &r, 1, 0)) == 0) show(&r);
  CHECK(rc == 100, "fetch to the end");
  CHECK(fetch(c, &r, 1, 0) == 100, "fetch past the end");
  CHECK(sqli_curs_close(0, c) == 0, "close");
  CHECK(sqli_curs_free(0, c) == 0, "free");
  return 0;
}

enum { kArr = 100 };
static int32_t a_i[kArr], a_dt[kArr];
static char a_c[kArr][21], a_v[kArr][41], a_d[kArr][32], a_b[kArr][32];
static double a_f[kArr];
static int16_t a_ind[7][kArr];

static int run_array(void) {
  *fnFetArrSize() = kArr;
  sqlcurs_t* c = opened("c_arr", "select * from t order by i", 0);
  CHECK(c != NULL, "declare and open");
  sqlda_entry it[7] = {item(102, 4, a_i, a_ind[0]),  item(100, 21, a_c, a_ind[1]), item(100, 41, a_v, a_ind[2]),
                       item(100, 32, a_d, a_ind[3]), item(102, 4, a_dt, a_ind[4]), item(105, 8, a_f, a_ind[5]),
                       item(100, 32, a_b, a_ind[6])};
  sqlda d;
  memset(&d, 0, sizeof d);
  d.count = 7;
  d.items = it;
  sq_fetchspec_t spec = {0, 1, 0};
  int32_t rc;
  for (int round = 1; (rc = sqli_curs_fetch(0, c, NULL, &d, NULL, &spec)) == 0; ++round) {
    int got = fnsqlca()->sqlerrd[2];
    CHECK(got > 0 && got <= kArr, "rows of an array fetch");
    CHECK(it[0].data == (char*)a_i && it[6].ind == a_ind[6], "the caller's pointers kept");
    printf("round %d\n", round);
    for (int k = 0; k < got; ++k) {
      int16_t ind[7];
      for (int j = 0; j < 7; ++j) ind[j] = a_ind[j][k];
      print_row(a_i[k], a_c[k], a_v[k], a_d[k], a_dt[k], a_f[k], a_b[k], ind);
    }
  }
  CHECK(rc == 100 && fnsqlca()->sqlerrd[2] == 0, "the end of the rows");
  *fnFetArrSize() = 0;
  CHECK(sqli_curs_free(0, c) == 0, "free");
  return 0;
}

static int run_scroll(void) {
  sqlcurs_t* c = opened("c_scr", "select * from t order by i", 0x20);
  CHECK(c != NULL, "declare and open");
  static const struct {
    int16_t dir;
    int32_t pos;
  } steps[] = {{5, 0}, {3, 0}, {1, 0}, {2, 0},    {2, 0},    {4, 0}, {6, 1}, {6, 500}, {6, 1000},
               {6, 1001}, {6, 500}, {7, -10}, {5, 0}, {1, 0}, {4, 0}, {1, 0}, {6, 0}};
  for (size_t k = 0; k < sizeof steps / sizeof steps[0]; ++k) {
    struct row r;
    int32_t rc = fetch(c, &r, steps[k].dir, steps[k].pos);
    printf("%d %d %d ", steps[k].dir, (int)steps[k].pos, (int)rc);
    if (rc == 0) show(&r);
    else printf("-\n");
  }
  CHECK(sqli_curs_close(0, c) == 0, "close");
  return 0;
}

static int run_open(void) {
  sqlcurs_t* c = opened("c_open", "select * from t order by i", 0);
  CHECK(c != NULL, "declare and open");
  puts("opened");
  fflush(stdout);
  struct row r;
  for (int k = 0; k < 3; ++k) {
    CHECK(fetch(c, &r, 1, 0) == 0, "fetch");
    show(&r);
  }
  CHECK(sqli_curs_close(0, c) == 0, "close");
  CHECK(sqli_curs_open(0, c, NULL, NULL, NULL, 0, 0) == 0, "open again");
  CHECK(sqli_curs_close(0, c) == 0, "close at once");
  printf("fetch after close %d\n", (int)fetch(c, &r, 1, 0));
  CHECK(sqli_curs_free(0, c) == 0, "free");
  return 0;
}

static int run_defprep(void) {
  CHECK(sqli_defprep_set(1) == 0, "set deferred prepare");
  sqlcurs_t* s = sqli_prep(NULL, "s_dp", "select * from t order by i", NULL, 0, 0);
  CHECK(s != NULL, "prepare");
  sqlcurs_t* c = sqli_curs_locate(0, "c_dp", 0);
  CHECK(c != NULL && sqli_curs_decl_dynm(0, c, "c_dp", s, 0, 0) == 0, "declare on the statement");
  CHECK(sqli_curs_open(0, c, NULL, NULL, NULL, 0, 0) == 0, "open");
  struct row r;
  for (int k = 0; k < 50; ++k) {
    CHECK(fetch(c, &r, 1, 0) == 0, "fetch");
    show(&r);
  }
  CHECK(sqli_curs_close(0, c) == 0, "close");
  CHECK(sqli_curs_free(0, c) == 0, "free");
  CHECK(sqli_defprep_set(0) == 0, "deferred prepare off");
  return 0;
}

static int run_hold(void) {
  CHECK(sqli_trans_begin() == 0, "begin");
  sqlcurs_t* h = declare("c_hold", "select * from t order by i", 0x1000);
  sqlcurs_t* p = declare("c_plain", "select * from t order by i", 0);
  CHECK(h != NULL && p != NULL, "declare");
  CHECK(sqli_curs_open(0, h, NULL, NULL, NULL, 0, 0) == 0, "open the hold cursor");
  CHECK(sqli_curs_open(0, p, NULL, NULL, NULL, 0, 0) == 0, "open the plain cursor");
  struct row r;
  for (int k = 0; k < 5; ++k) {
    CHECK(fetch(h, &r, 1, 0) == 0, "fetch hold");
    CHECK(fetch(p, &r, 1, 0) == 0, "fetch plain");
  }
  CHECK(sqli_trans_commit() == 0, "commit");
  int32_t rc = fetch(h, &r, 1, 0);
  printf("hold after commit %d ", (int)rc);
  if (rc == 0) show(&r);
  else printf("-\n");
  printf("plain after commit %d\n", (int)fetch(p, &r, 1, 0));
  /* The hold cursor goes on to its end. */
  int n = 6;
  while (fetch(h, &r, 1, 0) == 0) ++n;
  printf("hold rows %d\n", n);
  CHECK(sqli_curs_close(0, h) == 0, "close the hold cursor");
  return 0;
}

static int run_autofree(void) {
  sqlcurs_t* c = declare("c_af", "select * from t where i <= 3 order by i", 0);
  CHECK(c != NULL, "declare");
  CHECK(sqli_autofree_set(0, c, 0) == 0, "set autofree");
  CHECK(sqli_curs_open(0, c, NULL, NULL, NULL, 0, 0) == 0, "open");
  struct row r;
  int32_t rc;
  int n = 0;
  while ((rc = fetch(c, &r, 1, 0)) == 0) ++n;
  printf("rows %d end %d\n", n, (int)rc);
  fflush(stdout);
  /* Every statement finds the record by its name (under OPTOFC the FETCH
     after the end has freed it with the server's cursor). */
  c = sqli_curs_locate(0, "c_af", 0);
  CHECK(c != NULL, "locate");
  printf("close %d\n", (int)sqli_curs_close(0, c));
  /* Exhausted and freed by the server, then opened again without CLOSE. */
  sqlcurs_t* d = declare("c_af2", "select * from t where i <= 2 order by i", 0);
  CHECK(d != NULL, "declare again");
  CHECK(sqli_autofree_set(0, d, 0) == 0, "set autofree again");
  CHECK(sqli_curs_open(0, d, NULL, NULL, NULL, 0, 0) == 0, "open again");
  while ((rc = fetch(d, &r, 1, 0)) == 0) {
  }
  /* The record is found by its name again, as every statement finds it. */
  d = sqli_curs_locate(0, "c_af2", 0);
  CHECK(d != NULL, "locate again");
  printf("reopen %d\n", (int)sqli_curs_open(0, d, NULL, NULL, NULL, 0, 0));
  return 0;
}

static int run_put(void) {
  CHECK(sqli_exec_immed("create table p (k integer, s char(96))") == 0, "create p");
  CHECK(sqli_exec_immed("create table q (k integer, v varchar(30))") == 0, "create q");
  int32_t k = 0;
  char s[97];
  sqlda_entry in[2] = {item(102, 4, &k, NULL), item(100, sizeof s, s, NULL)};
  sqlda din;
  memset(&din, 0, sizeof din);
  din.count = 2;
  din.items = in;
  sqlcurs_t* c = sqli_curs_locate(0, "c_put", 0);
  char text[] = "insert into p values (?, ?)";
  char* pieces[2] = {text, NULL};
  CHECK(sqli_curs_decl_stat(0, c, "c_put", pieces, &din, NULL, 0, NULL, NULL, 0, 0, 0) == 0, "declare");
  CHECK(sqli_curs_open(0, c, NULL, NULL, NULL, 0, 0) == 0, "open");
  for (k = 1; k <= 1000; ++k) {
    snprintf(s, sizeof s, "row %d", (int)k);
    CHECK(sqli_curs_put(0, c, NULL, NULL) == 0, "put");
  }
  CHECK(sqli_curs_flush(0, c) == 0, "flush");
  printf("flushed %d\n", (int)fnsqlca()->sqlerrd[2]);
  CHECK(sqli_curs_flush(0, c) == 0 && fnsqlca()->sqlerrd[2] == 0, "flush with nothing buffered");
  CHECK(sqli_curs_close(0, c) == 0, "close");
  CHECK(sqli_curs_free(0, c) == 0, "free");
  /* ROLLBACK drops the rows still buffered, COMMIT sends them. */
  char v[31];
  sqlda_entry qin[2] = {item(102, 4, &k, NULL), item(100, sizeof v, v, NULL)};
  din.items = qin;
  for (int commit = 0; commit < 2; ++commit) {
    CHECK(sqli_trans_begin() == 0, "begin");
    sqlcurs_t* q = sqli_curs_locate(0, "c_q", 0);
    char qt[] = "insert into q values (?, ?)";
    char* qp[2] = {qt, NULL};
    CHECK(sqli_curs_decl_stat(0, q, "c_q", qp, &din, NULL, 0, NULL, NULL, 0, 0, 0) == 0, "declare q");
    CHECK(sqli_curs_open(0, q, NULL, NULL, NULL, 0, 0) == 0, "open q");
    for (k = 1; k <= 10; ++k) {
      snprintf(v, sizeof v, "%s %d", commit ? "kept" : "dropped", (int)k);
      CHECK(sqli_curs_put(0, q, NULL, NULL) == 0, "put q");
    }
    CHECK((commit ? sqli_trans_commit() : sqli_trans_rollback()) == 0, "end of the transaction");
    CHECK(sqli_curs_free(0, q) == 0, "free q");
  }
  return 0;
}

/* ---- TEXT and BYTE ---- */

static const int32_t kSizes[] = {0, 1, 1023, 1024, 1025, 2048, 70000};
enum { kNSizes = 7, kMax = 70000 };
static const char* kKinds[] = {"memory", "named", "open", "functions", "file"};
enum { kNKinds = 5 };

/* The value of row id, column col (1 BYTE, 2 TEXT): bytes of a
   linear-congruential sequence seeded by id * 7 + col. */
static void value_of(int32_t id, int32_t col, int32_t n, char* out) {
  uint32_t x = (uint32_t)(id * 7 + col);
  for (int32_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = (char)(x >> 24);
  }
}

static const char* g_dir;
static char g_give[kMax];
static int32_t g_give_len, g_give_at;
static char g_got[kMax + 1];
static int32_t g_got_len;

static int32_t fn_open(loc_t* l, int32_t mode, int32_t len) {
  (void)l;
  (void)mode;
  (void)len;
  g_give_at = 0;
  g_got_len = 0;
  return 0;
}
static int32_t fn_close(loc_t* l) {
  (void)l;
  return 0;
}
static int32_t fn_read(loc_t* l, char* b, int32_t n) {
  (void)l;
  int32_t k = g_give_len - g_give_at < n ? g_give_len - g_give_at : n;
  memcpy(b, g_give + g_give_at, (size_t)k);
  g_give_at += k;
  return k;
}
static int32_t fn_write(loc_t* l, char* b, int32_t n) {
  (void)l;
  if (g_got_len + n > kMax) return -1;
  memcpy(g_got + g_got_len, b, (size_t)n);
  g_got_len += n;
  return n;
}

static void write_file(const char* path, const char* data, int32_t n) {
  FILE* f = fopen(path, "wb");
  if (!f) return;
  if (n > 0) fwrite(data, 1, (size_t)n, f);
  fclose(f);
}

static int32_t read_file(const char* path, char* out, int32_t cap) {
  FILE* f = fopen(path, "rb");
  if (!f) return -1;
  int32_t n = (int32_t)fread(out, 1, (size_t)cap, f);
  fclose(f);
  return n;
}

/* A sending host value of kind k over data (n bytes, null when n < 0):
   a locator (kinds 0 to 3) or a file host variable (4). */
struct sendval {
  loc_t loc;
  char path[160];
  int fd;
  int16_t ind;
  char mem[kMax];
};
static struct sendval g_send[2];

static sqlda_entry send_item(struct sendval* sv, int kind, int32_t type, int32_t col, const char* data, int32_t n) {
  memset(&sv->loc, 0, sizeof sv->loc);
  sv->fd = -1;
  sv->ind = n < 0 ? -1 : 0;
  sv->loc.loc_type = type;
  sv->loc.loc_size = -1;
  sv->loc.loc_indicator = n < 0 ? -1 : 0;
  snprintf(sv->path, sizeof sv->path, "%s/send%d.val", g_dir, (int)col);
  if (n >= 0 && kind != 0 && kind != 3) write_file(sv->path, data, n);
  switch (kind) {
    case 0:
      if (n > 0) memcpy(sv->mem, data, (size_t)n);
      sv->loc.loc_loctype = LOCMEMORY;
      sv->loc.loc_buffer = sv->mem;
      sv->loc.loc_u.lc_bufsize = kMax;
      sv->loc.loc_size = n < 0 ? 0 : n;
      break;
    case 1:
      sv->loc.loc_loctype = LOCFNAME;
      sv->loc.loc_u.lc_fname = sv->path;
      break;
    case 2:
      sv->loc.loc_loctype = LOCFILE;
      sv->fd = open(sv->path, O_RDONLY);
      sv->loc.loc_position = sv->fd;
      break;
    case 3:
      if (n > 0) memcpy(g_give, data, (size_t)n);
      g_give_len = n < 0 ? 0 : n;
      sv->loc.loc_loctype = LOCUSER;
      sv->loc.loc_open = (void*)fn_open;
      sv->loc.loc_close = (void*)fn_close;
      sv->loc.loc_read = (void*)fn_read;
      sv->loc.loc_write = (void*)fn_write;
      break;
    default:
      return item(116, 0, sv->path, &sv->ind);
  }
  return item(113, sizeof(loc_t), &sv->loc, &sv->ind);
}

static void send_done(struct sendval* sv) {
  if (sv->fd >= 0) close(sv->fd);
  sv->fd = -1;
}

/* Column col of row id fetched back into a locator of kind k (0 caller
   memory, 1 runtime memory, 2 named file, 3 open file, 4 functions); the
   value's bytes into out, their count or -1 for null. */
static int32_t fetch_back(sqlcurs_t* sel, int32_t id, int32_t col, int32_t type, int32_t size, int kind, char* out,
                          int32_t* code) {
  static char mem[kMax];
  unsigned char d[56];
  memset(d, 0, sizeof d);
  /* The descriptor as the server's rows carry it: flags, the row id, the
     column, the size (big-endian longs from byte 4). */
  uint32_t longs[6] = {(uint32_t)id, (uint32_t)col, 0, 0, 0, (uint32_t)size};
  for (int j = 0; j < 6; ++j)
    for (int b = 0; b < 4; ++b) d[4 + 4 * j + b] = (unsigned char)(longs[j] >> (24 - 8 * b));
  loc_t l;
  memset(&l, 0, sizeof l);
  l.loc_type = type;
  l.loc_size = -1;
  char path[160];
  snprintf(path, sizeof path, "%s/back.val", g_dir);
  int fd = -1;
  switch (kind) {
    case 0:
      l.loc_loctype = LOCMEMORY;
      l.loc_buffer = mem;
      l.loc_u.lc_bufsize = kMax;
      break;
    case 1:
      l.loc_loctype = LOCMEMORY;
      l.loc_u.lc_bufsize = -1;
      break;
    case 2:
      l.loc_loctype = LOCFNAME;
      l.loc_u.lc_fname = path;
      break;
    case 3:
      fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      l.loc_loctype = LOCFILE;
      l.loc_position = fd;
      break;
    default:
      l.loc_loctype = LOCUSER;
      l.loc_open = (void*)fn_open;
      l.loc_close = (void*)fn_close;
      l.loc_read = (void*)fn_read;
      l.loc_write = (void*)fn_write;
      break;
  }
  int32_t ind = 5;
  *code = _sqg_blob(sel, (const char*)d, 56, type, &l, &ind);
  if (fd >= 0) close(fd);
  int32_t n = -1;
  if (*code == 0) {
    if (kind <= 1) {
      n = l.loc_size;
      if (n > 0) memcpy(out, l.loc_buffer, (size_t)n);
      if (kind == 1) free(l.loc_buffer);
    } else if (kind <= 3) {
      n = read_file(path, out, kMax + 1);
    } else {
      n = g_got_len;
      memcpy(out, g_got, (size_t)n);
    }
  }
  return n;
}

/* Whether locator l (its indicator ind) holds the value of row id, column
   col: null for the first row of every eight, else the size of its place. */
static int holds(const loc_t* l, int16_t ind, int32_t id, int32_t col, char* scratch) {
  int32_t n = (id - 1) % 8 == 0 ? -1 : kSizes[(id - 1) % 8 - 1];
  if (n < 0) return ind == -1 && l->loc_indicator == -1;
  if (ind != 0 || l->loc_size != n) return 0;
  value_of(id, col, n, scratch);
  return n == 0 || memcmp(l->loc_buffer, scratch, (size_t)n) == 0;
}

static void runtime_memory(loc_t* l, int32_t type) {
  memset(l, 0, sizeof *l);
  l->loc_loctype = LOCMEMORY;
  l->loc_u.lc_bufsize = -1;
  l->loc_type = type;
  l->loc_size = -1;
}

/* Every row of bt read back through the rows' own descriptors by a cursor
   in arrays of 10, into runtime-memory locators. */
static int fetch_rows(int32_t rows, char* scratch) {
  int32_t good = 0;
  enum { kRows = 10 };
  static int32_t ids[kRows];
  static loc_t bs[kRows], xs[kRows];
  static int16_t iid[kRows], ibs[kRows], ixs[kRows];
  *fnFetArrSize() = kRows;
  sqlcurs_t* c = opened("c_btarr", "select id, b, x from bt order by id", 0);
  CHECK(c != NULL, "declare and open the array cursor");
  sqlda_entry it[3] = {item(102, 4, ids, iid), item(113, sizeof(loc_t), bs, ibs), item(113, sizeof(loc_t), xs, ixs)};
  sqlda d;
  memset(&d, 0, sizeof d);
  d.count = 3;
  d.items = it;
  sq_fetchspec_t spec = {0, 1, 0};
  int32_t seen = 0, rc;
  for (;;) {
    for (int k = 0; k < kRows; ++k) {
      runtime_memory(&bs[k], 11);
      runtime_memory(&xs[k], 12);
    }
    if ((rc = sqli_curs_fetch(0, c, NULL, &d, NULL, &spec)) != 0) break;
    int got = fnsqlca()->sqlerrd[2];
    for (int k = 0; k < got; ++k, ++seen) {
      good += holds(&bs[k], ibs[k], ids[k], 1, scratch) + holds(&xs[k], ixs[k], ids[k], 2, scratch);
      free(bs[k].loc_buffer);
      free(xs[k].loc_buffer);
    }
  }
  *fnFetArrSize() = 0;
  if (rc != 100) printf("array fetch: %d\n", (int)rc);
  CHECK(rc == 100 && seen == rows, "array fetch of every row");
  printf("array rows %d checked %d\n", (int)seen, (int)good);
  CHECK(sqli_curs_close(0, c) == 0, "close the array cursor");
  return 0;
}

/* Every row of bt read back one row a FETCH, into runtime-memory locators. */
static int fetch_single(int32_t rows, char* scratch) {
  int32_t good = 0, id = 0, seen = 0, rc;
  loc_t b, x;
  int16_t iid = 0, ib = 0, ix = 0;
  sqlcurs_t* c = opened("c_btone", "select id, b, x from bt order by id", 0);
  CHECK(c != NULL, "declare and open the single-row cursor");
  sqlda_entry it[3] = {item(102, 4, &id, &iid), item(113, sizeof(loc_t), &b, &ib), item(113, sizeof(loc_t), &x, &ix)};
  sqlda d;
  memset(&d, 0, sizeof d);
  d.count = 3;
  d.items = it;
  sq_fetchspec_t spec = {0, 1, 0};
  for (;;) {
    runtime_memory(&b, 11);
    runtime_memory(&x, 12);
    if ((rc = sqli_curs_fetch(0, c, NULL, &d, NULL, &spec)) != 0) break;
    ++seen;
    good += holds(&b, ib, id, 1, scratch) + holds(&x, ix, id, 2, scratch);
    free(b.loc_buffer);
    free(x.loc_buffer);
  }
  if (rc != 100) printf("single-row fetch: %d\n", (int)rc);
  CHECK(rc == 100 && seen == rows, "single-row fetch of every row");
  printf("single rows %d checked %d\n", (int)seen, (int)good);
  CHECK(sqli_curs_close(0, c) == 0, "close the single-row cursor");
  return 0;
}

static int run_blob(const char* dir) {
  g_dir = dir;
  CHECK(sqli_exec_immed("create table bt (id integer primary key, b byte, x text)") == 0, "create bt");
  sqlcurs_t* sel = sqli_prep(NULL, "s_bt", "select b, x from bt", NULL, 0, 0);
  CHECK(sel != NULL, "prepare the select");
  /* The insert cursor of the PUT half. */
  int32_t pid = 0;
  sqlda_entry pin[3];
  sqlda pda;
  memset(&pda, 0, sizeof pda);
  pda.count = 3;
  pda.items = pin;
  sqlcurs_t* ic = sqli_curs_locate(0, "c_bt", 0);
  char itext[] = "insert into bt values (?, ?, ?)";
  char* ipieces[2] = {itext, NULL};
  CHECK(sqli_curs_decl_stat(0, ic, "c_bt", ipieces, NULL, NULL, 0, NULL, NULL, 0, 0, 0) == 0, "declare c_bt");
  CHECK(sqli_curs_open(0, ic, NULL, NULL, NULL, 0, 0) == 0, "open c_bt");
  static char vb[kMax], vx[kMax], got[kMax + 1];
  int32_t id = 0, checked = 0;
  for (int route = 0; route < 2; ++route) {
    for (int kind = 0; kind < kNKinds; ++kind) {
      for (int si = -1; si < kNSizes; ++si) {
        ++id;
        int32_t n = si < 0 ? -1 : kSizes[si];
        if (n > 0) {
          value_of(id, 1, n, vb);
          value_of(id, 2, n, vx);
        }
        /* The TEXT value comes from memory when the BYTE one uses the
           functions (one set of them) and from the same kind otherwise. */
        int xkind = kind == 3 ? 0 : kind;
        sqlda_entry eb = send_item(&g_send[0], kind, 11, 1, vb, n);
        sqlda_entry ex = send_item(&g_send[1], xkind, 12, 2, vx, n);
        if (route == 0) {
          char text[] = "insert into bt values (?, ?, ?)";
          char* pieces[2] = {text, NULL};
          int16_t pair[2] = {0, 0};
          sqlda_entry in[3];
          in[0] = item(102, 4, &id, NULL);
          in[1] = eb;
          in[2] = ex;
          int32_t rc = sqli_stmt(NULL, pair, pieces, 3, in, NULL, NULL, 0);
          if (rc != 0) printf("insert %s %d: %d\n", kKinds[kind], (int)n, (int)rc);
          CHECK(rc == 0, "insert");
        } else {
          pid = id;
          pin[0] = item(102, 4, &pid, NULL);
          pin[1] = eb;
          pin[2] = ex;
          int32_t rc = sqli_curs_put(0, ic, &pda, NULL);
          if (rc != 0) printf("put %s %d: %d\n", kKinds[kind], (int)n, (int)rc);
          CHECK(rc == 0, "put");
        }
        send_done(&g_send[0]);
        send_done(&g_send[1]);
        /* Back into every kind of locator: the BYTE column. */
        for (int back = 0; back < 5; ++back) {
          int32_t code = 0;
          int32_t m = fetch_back(sel, id, 1, 11, n < 0 ? 0 : n, back, got, &code);
          if (n < 0) continue;  /* null values are stored NULL: the test reads sqlite */
          if (code != 0 || m != n || (n > 0 && memcmp(got, vb, (size_t)n) != 0)) {
            printf("fetch %s %d into kind %d: code %d, %d bytes\n", kKinds[kind], (int)n, back, (int)code, (int)m);
            return 1;
          }
          ++checked;
        }
        if (n >= 0) {
          int32_t code = 0;
          int32_t m = fetch_back(sel, id, 2, 12, n, 0, got, &code);
          CHECK(code == 0 && m == n && (n == 0 || memcmp(got, vx, (size_t)n) == 0), "TEXT fetched back");
        }
      }
    }
  }
  CHECK(sqli_curs_close(0, ic) == 0, "close c_bt");
  printf("values %d checked %d\n", (int)id, (int)checked);
  if (fetch_rows(id, vb) != 0) return 1;
  return fetch_single(id, vb);
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* mode = argv[1];
  sqli_connect_open(NULL, 0, "stores@ol_peer", "curs", NULL, 0);
  CHECK(*fnsqlcode() == 0, "connect");
  CHECK(sqli_db_open("stores", 0) == 0, "database");
  int rc = 2;
  if (strcmp(mode, "seq") == 0) rc = run_seq();
  else if (strcmp(mode, "array") == 0) rc = run_array();
  else if (strcmp(mode, "scroll") == 0) rc = run_scroll();
  else if (strcmp(mode, "open") == 0) rc = run_open();
  else if (strcmp(mode, "defprep") == 0) rc = run_defprep();
  else if (strcmp(mode, "hold") == 0) rc = run_hold();
  else if (strcmp(mode, "autofree") == 0) rc = run_autofree();
  else if (strcmp(mode, "put") == 0) rc = run_put();
  else if (strcmp(mode, "blob") == 0 && argc > 2) rc = run_blob(argv[2]);
  if (rc != 0) return rc;
  sqlexit();
  puts("ok");
  return 0;
}
