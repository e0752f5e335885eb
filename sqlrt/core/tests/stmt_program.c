/* A C program of the statement road, built against dlsqlrt's public
   headers and library alone: on a connection over TCP and one over the
   named pipe (server-connection entries), DATABASE, CREATE TABLE, INSERTs
   with host values (CHAR, INTEGER, FLOAT, DECIMAL, DATE, a null
   indicator), UPDATE, BEGIN/COMMIT/ROLLBACK, a duplicate key with its
   SQLCODE and SQLSTATE, CLOSE DATABASE and DISCONNECT ALL. Prints "ok" or
   what failed; the test reads the rows from sqlite. */
#include <stdio.h>
#include <string.h>

#include <sqlrt/conn.h>
#include <sqlrt/core.h>

#include "program_check.h"
#include <sqlrt/decimal.h>
#include <sqlrt/sqlda.h>
#include <sqlrt/stmt.h>


static int32_t run_text(const char* text, int32_t n, sqlda_entry* hv) {
  int16_t pair[2] = {0, 0};
  char* pieces[2] = {(char*)text, NULL};
  return sqli_stmt(NULL, pair, pieces, n, hv, NULL, NULL, 0);
}

static void item(sqlda_entry* e, int16_t type, int32_t len, void* data, int16_t* ind) {
  memset(e, 0, sizeof *e);
  e->type = type;
  e->length = len;
  e->data = (char*)data;
  e->ind = ind;
  e->ind_type = -1;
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
  CHECK(sqli_db_close() == 0, "close database");
  return 0;
}

int main(void) {
  sqli_connect_open(NULL, 0, "stores@ol_peer", "over_tcp", NULL, 0);
  CHECK(*fnsqlcode() == 0, "connect over TCP");
  if (statements("items_tcp")) return 1;
  sqli_connect_open(NULL, 0, "stores@ol_pipe", "over_pipe", NULL, 0);
  CHECK(*fnsqlcode() == 0, "connect over the pipe");
  if (statements("items_pipe")) return 1;
  sqlexit();
  CHECK(*fnsqlcode() == 0, "disconnect all");
  puts("ok");
  return 0;
}
