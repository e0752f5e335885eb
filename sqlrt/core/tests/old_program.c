/* A C program on the older layouts, built against dlsqlrt's public
   headers and library alone: it keeps its statement record and its
   descriptors in the older forms and converts around every call
   (service18 to service29). PREPARE and EXECUTE of INSERTs with older
   descriptors and older value records, a singleton SELECT into converted
   items, DESCRIBE back into an older descriptor, an older host-variable
   list, a cursor DECLAREd with older descriptors, OPENed with its
   declared values and with older value records, FETCHed until 100 into
   its declared variables and through an older descriptor, CLOSEd and
   FREEd, and the older copy dropped with the records at CLOSE DATABASE.
   Prints the rows it selected and fetched and the columns it described,
   and, for the older-layout model, the bytes of the older record after
   each cursor call ("old"), of the converted items ("items"), of the
   value records ("vals") and of the older descriptor written back
   ("od"), with the addresses the program knows ("addr"); then "ok". */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sqlrt/conn.h>
#include <sqlrt/core.h>
#include <sqlrt/cursor.h>
#include <sqlrt/decimal.h>
#include <sqlrt/oldlayout.h>
#include <sqlrt/sqlda.h>
#include <sqlrt/stmt.h>

#include "program_check.h"

static void olditem(sqlda_entry_old* e, int16_t type, int16_t len, void* data, int16_t* ind) {
  memset(e, 0, sizeof *e);
  e->type = type;
  e->length = len;
  e->data = (char*)data;
  e->ind = ind;
  e->ind_type = -1;
}

static int run_text(const char* text) {
  int16_t pair[2] = {0, 0};
  char* pieces[2] = {(char*)text, NULL};
  return sqli_stmt(NULL, pair, pieces, 0, NULL, NULL, NULL, 0);
}

/* One INSERT through the older record and an older descriptor. */
static int insert_row(sqlcurs_old_t* old, const char* code, int32_t n, const char* amount, int null_amount) {
  char c[9];
  dec_t d;
  int16_t ind = null_amount ? -1 : 0;
  snprintf(c, sizeof c, "%s", code);
  CHECK(deccvasc(amount, (int32_t)strlen(amount), &d) == 0, "decimal");
  sqlda_entry_old items[3];
  olditem(&items[0], 100, sizeof c, c, NULL);
  olditem(&items[1], 102, 4, &n, NULL);
  olditem(&items[2], 107, sizeof d, &d, &ind);
  sqlda_old od;
  memset(&od, 0, sizeof od);
  od.count = 3;
  od.items = items;
  int32_t isnew = -1;
  sqlcurs_t* rec = service23(old, &isnew);
  CHECK(rec != NULL && isnew == 0, "paired record");
  sqlda* da = service22(&od, 1, NULL);
  CHECK(da != NULL && da->count == 3 && da->items[2].ind == &ind, "converted descriptor");
  CHECK(sqli_exec(NULL, rec, da, NULL, NULL, NULL, NULL, NULL, 0) == 0 && fnsqlca()->sqlerrd[2] == 1, "execute");
  service19(da, &od, 1, 1, NULL);
  CHECK((service20(old, rec, 0, NULL) & 0x10) == 0, "record kept");
  return 0;
}

/* One INSERT with older value records. */
static int insert_values(sqlcurs_old_t* old, char* code, int32_t n) {
  valrec_old_t v[3];
  memset(v, 0, sizeof v);
  v[0].vo_type = 0;
  v[0].vo.vo_ptr = code;
  v[1].vo_type = 2;
  v[1].vo.vo_int = n;
  v[2].vo_type = 5;
  v[2].vo_ind = -1;
  valrec_t* vals = service21(v, 3);
  CHECK(vals != NULL, "value records");
  int32_t isnew = -1;
  sqlcurs_t* rec = service23(old, &isnew);
  CHECK(rec != NULL, "paired record");
  CHECK(sqli_exec(NULL, rec, NULL, NULL, vals, NULL, NULL, NULL, 0) == 0, "execute with value records");
  service20(old, rec, 0, NULL);
  free(vals);
  return 0;
}

static int select_row(int32_t key) {
  char text[] = "select code, n, amount from old_items where n = ?";
  char* pieces[2] = {text, NULL};
  char code[9];
  int32_t n = 0;
  dec_t amount;
  int16_t ind[3];
  sqlda_entry_old oin, oout[3];
  olditem(&oin, 102, 4, &key, NULL);
  olditem(&oout[0], 100, sizeof code, code, &ind[0]);
  olditem(&oout[1], 102, 4, &n, &ind[1]);
  olditem(&oout[2], 107, sizeof amount, &amount, &ind[2]);
  sqlda_entry* in = service24(&oin, 1, 1, NULL);
  sqlda_entry* out = service24(oout, 3, 0, NULL);
  CHECK(in != NULL && out != NULL, "converted items");
  CHECK(sqli_slct(NULL, NULL, pieces, 1, in, 3, out, 0, NULL, 0) == 0, "select into");
  free(in);
  free(out);
  for (size_t i = strlen(code); i > 0 && code[i - 1] == ' ';) code[--i] = '\0';
  char a[40] = "None";
  if (ind[2] >= 0) {
    CHECK(dectoasc(&amount, a, 39, -1) == 0, "decimal text");
    a[39] = '\0';
    for (size_t i = strlen(a); i > 0 && a[i - 1] == ' ';) a[--i] = '\0';
  }
  printf("row %s %d %s\n", code, n, a);
  return 0;
}

static void hexdump(const char* tag, const char* step, const void* p, size_t n) {
  const unsigned char* b = (const unsigned char*)p;
  printf("%s %s ", tag, step);
  for (size_t i = 0; i < n; ++i) printf("%02x", b[i]);
  printf("\n");
}

static void addr(const char* what, const void* p) { printf("addr %s %llx\n", what, (unsigned long long)(uintptr_t)p); }

/* The cursor's host variables: code, n, amount and their indicators. */
static char f_code[9];
static int32_t f_n;
static dec_t f_amount;
static int16_t f_ind[3];

static int print_fetched(const char* tag) {
  for (size_t i = strlen(f_code); i > 0 && f_code[i - 1] == ' ';) f_code[--i] = '\0';
  char a[40] = "None";
  if (f_ind[2] >= 0) {
    CHECK(dectoasc(&f_amount, a, 39, 2) == 0, "decimal text");
    a[39] = '\0';
    for (size_t i = strlen(a); i > 0 && a[i - 1] == ' ';) a[--i] = '\0';
  }
  printf("%s %s %d %s\n", tag, f_ind[0] < 0 ? "None" : f_code, f_n, a);
  return 0;
}

/* One call on the cursor the way an older program makes it: the current
   record from the older copy, the call, the older copy filled back. The
   record's older bytes are printed under `step` (unless it was freed). */
#define ON_RECORD(old, step, call)                                   \
  do {                                                               \
    int32_t isnew_ = -1;                                             \
    sqlcurs_t* rec = service23(old, &isnew_);                        \
    CHECK(rec != NULL && isnew_ == 0, "paired record");             \
    rc = (call);                                                     \
    flags = service20(old, rec, 0, NULL);                            \
    if (!(flags & 0x10)) hexdump("old", step, old, sizeof *old);     \
  } while (0)

static int run_cursor(int optofc) {
  char text[] = "select code, n, amount from old_items where n > ? order by n";
  char* pieces[2] = {text, NULL};
  int32_t rc = 0, flags = 0, key = 0, key2 = 0;
  sqlcurs_t* c = sqli_curs_locate(0, "c_old", 0);
  CHECK(c != NULL, "locate cursor");
  sqlcurs_old_t* old = service18(c);
  CHECK(old != NULL && service29(old) == c, "cursor's older copy");
  hexdump("old", "located", old, sizeof *old);

  /* DECLARE with an older input and output descriptor: the converted
     arrays are the record's, the descriptors end at once. */
  sqlda_entry_old oin, oout[3];
  olditem(&oin, 102, 4, &key, NULL);
  olditem(&oout[0], 100, sizeof f_code, f_code, &f_ind[0]);
  olditem(&oout[1], 102, 4, &f_n, &f_ind[1]);
  olditem(&oout[2], 107, sizeof f_amount, &f_amount, &f_ind[2]);
  sqlda_old odin, odout;
  memset(&odin, 0, sizeof odin);
  memset(&odout, 0, sizeof odout);
  odin.count = 1, odin.items = &oin;
  odout.count = 3, odout.items = oout;
  sqlda* din = service22(&odin, 1, NULL);
  sqlda* dout = service22(&odout, 0, NULL);
  CHECK(din != NULL && dout != NULL, "converted descriptors");
  sqlda_entry* kin = din->items;
  sqlda_entry* kout = dout->items;
  addr("key", &key);
  addr("code", f_code), addr("n", &f_n), addr("amount", &f_amount);
  addr("ind0", &f_ind[0]), addr("ind1", &f_ind[1]), addr("ind2", &f_ind[2]);
  addr("kin", kin), addr("kout", kout), addr("oout", oout);
  ON_RECORD(old, "declare", sqli_curs_decl_stat(0, rec, "c_old", pieces, din, dout, 0, NULL, NULL, 0, 0, 0));
  CHECK(rc == 0, "declare");
  hexdump("items", "kin", kin, sizeof *kin);
  hexdump("items", "kout", kout, 3 * sizeof *kout);
  service19(din, &odin, 1, 0, NULL);
  service19(dout, &odout, 0, 0, NULL);

  /* OPEN with the declared values (the kept input array), FETCH into the
     declared variables (the kept output array) until 100. */
  ON_RECORD(old, "open", sqli_curs_open(0, rec, NULL, NULL, NULL, 0, 0));
  CHECK(rc == 0, "open");
  sq_fetchspec_t next = {0, 1, 0};
  int rows = 0;
  for (;;) {
    memset(f_ind, 0, sizeof f_ind);
    ON_RECORD(old, rows == 0 ? "fetch1" : "fetch", sqli_curs_fetch(0, rec, NULL, NULL, NULL, &next));
    if (rc == 100) break;
    CHECK(rc == 0 && rows < 1000, "fetch");
    ++rows;
    if (print_fetched("fetched")) return 1;
  }
  hexdump("old", "end", old, sizeof *old);
  ON_RECORD(old, "close", sqli_curs_close(0, rec));
  CHECK(rc == 0, "close");

  /* OPEN again with older value records (with OPTOFC: with an older input
     descriptor, which the OPEN keeps a copy of for the first FETCH), then
     FETCH through an older descriptor converted for each call and written
     back after it. */
  if (!optofc) {
    valrec_old_t ov[1];
    memset(ov, 0, sizeof ov);
    ov[0].vo_type = 2;
    ov[0].vo.vo_int = 200;
    valrec_t* vals = service21(ov, 1);
    CHECK(vals != NULL, "value records");
    hexdump("vals", "open2", vals, sizeof *vals);
    ON_RECORD(old, "open2", sqli_curs_open(0, rec, NULL, NULL, vals, 0, 0));
    CHECK(rc == 0, "open with value records");
    free(vals);
  } else {
    key2 = 200;
    sqlda_entry_old oin2;
    olditem(&oin2, 102, 4, &key2, NULL);
    sqlda_old odin2;
    memset(&odin2, 0, sizeof odin2);
    odin2.count = 1, odin2.items = &oin2;
    sqlda* d = service22(&odin2, 1, NULL);
    CHECK(d != NULL, "converted input descriptor");
    ON_RECORD(old, "open2", sqli_curs_open(0, rec, d, NULL, NULL, 0, 0));
    CHECK(rc == 0, "open with an older descriptor");
    service19(d, &odin2, 1, 0, NULL);
    key2 = -1; /* the kept copy is sent */
  }
  memset(odout.reserved, 0x5A, sizeof odout.reserved);
  for (int i = 0; i < 3; ++i) oout[i].reserved = (void*)(uintptr_t)(0xA0 + i);
  int first = 1;
  for (;;) {
    sqlda* d = service22(&odout, 0, NULL);
    CHECK(d != NULL, "converted output descriptor");
    memset(f_ind, 0, sizeof f_ind);
    ON_RECORD(old, first ? "fetch2" : "fetch", sqli_curs_fetch(0, rec, NULL, d, NULL, &next));
    service19(d, &odout, 0, 1, NULL);
    if (first) {
      hexdump("od", "header", &odout, sizeof odout);
      hexdump("od", "items", oout, sizeof oout);
      first = 0;
    }
    if (rc == 100) break;
    CHECK(rc == 0 && rows < 2000, "fetch through the older descriptor");
    ++rows;
    if (print_fetched("fetched2")) return 1;
  }
  ON_RECORD(old, "close2", sqli_curs_close(0, rec));
  CHECK(rc == 0, "close again");

  /* FREE: the record goes, with its older copy and its kept arrays. */
  ON_RECORD(old, "free", sqli_curs_free(0, rec));
  CHECK(rc == 0, "free");
  CHECK((flags & 0x10) != 0, "record freed with its copy");
  CHECK(service29(old) == NULL, "cursor's copy forgotten");
  return 0;
}

int main(void) {
  sqli_connect_open(NULL, 0, "stores@ol_peer", "old", NULL, 0);
  CHECK(*fnsqlcode() == 0, "connect");
  CHECK(sqli_db_open("stores", 0) == 0, "database");
  CHECK(run_text("create table old_items (code char(8), n integer, amount decimal(8,2))") == 0, "create");
  sqlcurs_t* rec = sqli_prep(NULL, "ins", "insert into old_items values (?, ?, ?)", NULL, 0, 0);
  CHECK(rec != NULL, "prepare");
  sqlcurs_old_t* old = service18(rec);
  CHECK(old != NULL && service18(rec) == old && service29(old) == rec, "older copy");
  if (insert_row(old, "apple", 1, "12.50", 0) || insert_row(old, "pear", 2, "-3.05", 1)) return 1;
  char plum[] = "plum";
  if (insert_values(old, plum, 3)) return 1;
  /* Rows for the cursor: several bufferfuls, some amounts null. */
  for (int i = 0; i < 240; ++i) {
    char code[9], amount[16];
    snprintf(code, sizeof code, "r%03d", i);
    snprintf(amount, sizeof amount, "%d.%02d", (i * 37) % 1000, i % 100);
    if (insert_row(old, code, 10 + i, amount, i % 9 == 4)) return 1;
  }
  for (int32_t k = 1; k <= 3; ++k)
    if (select_row(k)) return 1;
  /* DESCRIBE into an older descriptor. */
  sqlcurs_t* sel = sqli_prep(NULL, "sel", "select * from old_items", NULL, 0, 0);
  CHECK(sel != NULL, "prepare select");
  sqlda* d = NULL;
  CHECK(sqli_describe_stmt(NULL, sel, &d, NULL) == 0 && d != NULL, "describe");
  sqlda_old od;
  memset(&od, 0, sizeof od);
  CHECK(service27(d, &od, 1) == 0 && od.count == d->count, "older descriptor");
  printf("describe");
  for (int i = 0; i < od.count; ++i) printf(" %s:%d:%d", od.items[i].name, od.items[i].type & 0xFF, od.items[i].length);
  printf("\n");
  free(od.items);
  free(d);
  /* An older host-variable list. */
  int32_t x = 0;
  hostvar_old_t hl[3] = {{&x, 2, 4, -1, 7}, {&x, 0, 1, 2, 3}, {NULL, 0, 0, 0, 0}};
  hostvar_t* cur = NULL;
  CHECK(service28(hl, &cur) == 0 && cur[0].hv_w3 == -1 && cur[1].hv_w2 == 1 && cur[2].hv_addr == NULL &&
            cur[2].hv_w1 == 0 && cur[2].hv_w2 == 0,
        "host-variable list");
  free(cur);
  const char* o = getenv("OPTOFC");
  if (run_cursor(o != NULL && strcmp(o, "1") == 0)) return 1;
  /* CLOSE DATABASE frees the records: the older copy goes with its record. */
  CHECK(sqli_db_close() == 0, "close database");
  CHECK(service29(old) == NULL, "copy forgotten");
  CHECK((service20(old, NULL, 0, NULL) & 0x10) != 0, "record freed");
  sqlexit();
  puts("ok");
  return 0;
}
