/* A C program on the older layouts, built against dlsqlrt's public
   headers and library alone: it keeps its statement record and its
   descriptors in the older forms and converts around every call
   (service18 to service29). PREPARE and EXECUTE of INSERTs with older
   descriptors and older value records, a singleton SELECT into converted
   items, DESCRIBE back into an older descriptor, an older host-variable
   list, and the older copy dropped with the records at CLOSE DATABASE.
   Prints the rows it selected and the columns it described, then "ok". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sqlrt/conn.h>
#include <sqlrt/core.h>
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
  /* CLOSE DATABASE frees the records: the older copy goes with its record. */
  CHECK(sqli_db_close() == 0, "close database");
  CHECK(service29(old) == NULL, "copy forgotten");
  CHECK((service20(old, NULL, 0, NULL) & 0x10) != 0, "record freed");
  sqlexit();
  puts("ok");
  return 0;
}
