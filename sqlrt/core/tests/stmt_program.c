/* A C program of the statement road, built against dlsqlrt's public
   headers and library alone: on a connection over TCP and one over the
   named pipe (server-connection entries), DATABASE, CREATE TABLE, INSERTs
   with host values (CHAR, INTEGER, FLOAT, DECIMAL, DATE, a null
   indicator), UPDATE, BEGIN/COMMIT/ROLLBACK, a duplicate key with its
   SQLCODE and SQLSTATE, a singleton SELECT INTO and NOT FOUND, PREPARE and
   EXECUTE with placeholders, EXECUTE IMMEDIATE, DESCRIBE into an sqlda,
   CLOSE DATABASE and DISCONNECT ALL. Prints the rows it fetched and the
   columns it described, then "ok" or what failed; the test compares them
   with what sqlite holds. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sqlrt/conn.h>
#include <sqlrt/core.h>

#include "program_check.h"
#include "program_item.h"
#include <sqlrt/decimal.h>
#include <sqlrt/sqlda.h>
#include <sqlrt/stmt.h>


static int32_t run_text(const char* text, int32_t n, sqlda_entry* hv) {
  int16_t pair[2] = {0, 0};
  char* pieces[2] = {(char*)text, NULL};
  return sqli_stmt(NULL, pair, pieces, n, hv, NULL, NULL, 0);
}

/* A singleton SELECT of row n into host variables, printed. */
static int select_row(const char* table, int32_t key) {
  char text[200];
  snprintf(text, sizeof text, "select code, n, price, amount, day from %s where n = ?", table);
  char* pieces[2] = {text, NULL};
  char code[9];
  int32_t n = 0, day = 0;
  double price = 0;
  dec_t amount;
  int16_t ind[5];
  sqlda_entry in, out[5];
  item(&in, 103, 4, &key, NULL);
  item(&out[0], 100, sizeof code, code, &ind[0]);
  item(&out[1], 103, 4, &n, &ind[1]);
  item(&out[2], 105, 8, &price, &ind[2]);
  item(&out[3], 107, sizeof amount, &amount, &ind[3]);
  item(&out[4], 7, 4, &day, &ind[4]);
  CHECK(sqli_slct(NULL, NULL, pieces, 1, &in, 5, out, 0, NULL, 0) == 0, "select into");
  char a[40];
  CHECK(dectoasc(&amount, a, 39, -1) == 0, "decimal text");
  a[39] = '\0';
  for (size_t i = strlen(a); i > 0 && a[i - 1] == ' ';) a[--i] = '\0';
  for (size_t i = strlen(code); i > 0 && code[i - 1] == ' ';) code[--i] = '\0';
  if (ind[3] < 0) strcpy(a, "None");
  if (ind[2] < 0) printf("row %s %s %d None %s %d\n", table, code, n, a, day);
  else printf("row %s %s %d %.17g %s %d\n", table, code, n, price, a, day);
  return 0;
}

/* What the dynamic statements fetch and describe. */
static int fetched(const char* table) {
  char text[200];
  if (select_row(table, 1) || select_row(table, 2)) return 1;
  int32_t missing = 99;
  sqlda_entry in, out;
  int32_t n = 0;
  item(&in, 103, 4, &missing, NULL);
  item(&out, 103, 4, &n, NULL);
  snprintf(text, sizeof text, "select n from %s where n = ?", table);
  char* pieces[2] = {text, NULL};
  CHECK(sqli_slct(NULL, NULL, pieces, 1, &in, 1, &out, 0, NULL, 0) == 100, "not found");
  CHECK(strcmp(fnsqlstate(), "02000") == 0, "not found state");
  /* PREPARE and EXECUTE with placeholders. */
  snprintf(text, sizeof text, "insert into %s (code, n, day) values (?, ?, ?)", table);
  sqlcurs_t* ins = sqli_prep(NULL, "ins", text, NULL, 0, 0);
  CHECK(ins != NULL, "prepare");
  char code[9] = "quince";
  int32_t day = 45100;
  sqlda_entry hv[3];
  item(&hv[0], 100, sizeof code, code, NULL);
  item(&hv[1], 103, 4, &n, NULL);
  item(&hv[2], 7, 4, &day, NULL);
  sqlda da;
  memset(&da, 0, sizeof da);
  da.count = 3;
  da.items = hv;
  for (n = 3; n <= 4; ++n)
    CHECK(sqli_exec(NULL, ins, &da, NULL, NULL, NULL, NULL, NULL, 0) == 0 && fnsqlca()->sqlerrd[2] == 1, "execute");
  /* EXECUTE IMMEDIATE. */
  snprintf(text, sizeof text, "update %s set price = 0.5 where n >= 3", table);
  CHECK(sqli_exec_immed(text) == 0 && fnsqlca()->sqlerrd[2] == 2, "execute immediate");
  if (select_row(table, 3) || select_row(table, 4)) return 1;
  /* DESCRIBE into an sqlda. */
  snprintf(text, sizeof text, "select n from %s where n = 4", table);
  sqlcurs_t* sel = sqli_prep(NULL, "sel", text, NULL, 0, 0);
  CHECK(sel != NULL, "prepare select");
  /* A deferred prepare reaches the server with the first EXECUTE. */
  n = 0;
  memset(&da, 0, sizeof da);
  da.count = 1;
  da.items = &out;
  CHECK(sqli_exec(NULL, sel, NULL, NULL, NULL, &da, NULL, NULL, 0) == 0 && n == 4, "execute into");
  snprintf(text, sizeof text, "select * from %s", table);
  sel = sqli_prep(NULL, "sel", text, NULL, 0, 0);
  CHECK(sel != NULL, "prepare select");
  da.count = 0;
  CHECK(sqli_exec(NULL, sel, NULL, NULL, NULL, &da, NULL, NULL, 0) == 0 || *fnsqlcode() == -284, "execute");
  sqlda* d = NULL;
  CHECK(sqli_describe_stmt(NULL, sel, &d, NULL) == 0 && d != NULL, "describe");
  printf("describe %s", table);
  for (int i = 0; i < d->count; ++i) {
    const sqlda_entry* e = &d->items[i];
    static const char* names[] = {"CHAR", "SMALLINT", "INTEGER", "FLOAT", "SMALLFLOAT", "DECIMAL", "SERIAL", "DATE"};
    int t = e->type & 0xFF;
    if (t == 0) printf(" %s:CHAR(%d)", e->name, (int)e->length);
    else if (t == 5) printf(" %s:DECIMAL(%d,%d)", e->name, (int)(e->length >> 8), (int)(e->length & 0xFF));
    else printf(" %s:%s", e->name, t < 8 ? names[t] : "?");
  }
  printf("\n");
  free(d);
  return 0;
}

static int statements(const char* table) {
  char text[200];
  CHECK(sqli_db_open("stores", 0) == 0, "database");
  snprintf(text, sizeof text,
           "create table %s (code char(8), n integer primary key, price float, amount decimal(8,2), day date)",
           table);
  CHECK(run_text(text, 0, NULL) == 0, "create table");
  snprintf(text, sizeof text, "insert into %s values (?, ?, ?, ?, ?)", table);
  char code[9] = "apple";
  int32_t n = 1, day = 45000;
  double price = 1.25;
  int16_t ind = 0, null = -1;
  dec_t amount;
  CHECK(deccvasc("12.50", 5, &amount) == 0, "decimal");
  sqlda_entry hv[5];
  item(&hv[0], 100, sizeof code, code, NULL);
  item(&hv[1], 103, 4, &n, NULL);
  item(&hv[2], 105, 8, &price, &ind);
  item(&hv[3], 107, sizeof amount, &amount, NULL);
  item(&hv[4], 7, 4, &day, NULL);
  CHECK(run_text(text, 5, hv) == 0 && fnsqlca()->sqlerrd[2] == 1, "insert");
  strcpy(code, "pear");
  n = 2;
  hv[2].ind = &null;
  CHECK(run_text(text, 5, hv) == 0, "insert with a null");
  CHECK(run_text(text, 5, hv) == -239, "duplicate key");
  CHECK(strcmp(fnsqlstate(), "23000") == 0, "duplicate key state");
  CHECK(sqli_trans_begin() == 0, "begin");
  snprintf(text, sizeof text, "update %s set price = 9.5 where n = 1", table);
  CHECK(run_text(text, 0, NULL) == 0 && fnsqlca()->sqlerrd[2] == 1, "update");
  CHECK(sqli_trans_rollback() == 0, "rollback");
  CHECK(sqli_trans_begin() == 0, "begin again");
  snprintf(text, sizeof text, "update %s set price = 2.5 where n = 1", table);
  CHECK(run_text(text, 0, NULL) == 0, "update again");
  CHECK(sqli_trans_commit() == 0, "commit");
  if (fetched(table)) return 1;
  CHECK(sqli_db_close() == 0, "close database");
  return 0;
}

int main(int argc, char** argv) {
  /* An optional suffix names the tables of a second run. */
  const char* suffix = argc > 1 ? argv[1] : "";
  char tcp[40], pipe[40], local[40];
  snprintf(tcp, sizeof tcp, "items_tcp%s", suffix);
  snprintf(pipe, sizeof pipe, "items_pipe%s", suffix);
  snprintf(local, sizeof local, "items_local%s", suffix);
  sqli_connect_open(NULL, 0, "stores@ol_peer", "over_tcp", NULL, 0);
  CHECK(*fnsqlcode() == 0, "connect over TCP");
  if (statements(tcp)) return 1;
  sqli_connect_open(NULL, 0, "stores@ol_pipe", "over_pipe", NULL, 0);
  CHECK(*fnsqlcode() == 0, "connect over the pipe");
  if (statements(pipe)) return 1;
  sqli_connect_open(NULL, 0, "stores@ol_local", "over_local_pipe", NULL, 0);
  CHECK(*fnsqlcode() == 0, "connect over the local pipe");
  if (statements(local)) return 1;
  sqlexit();
  CHECK(*fnsqlcode() == 0, "disconnect all");
  puts("ok");
  return 0;
}
