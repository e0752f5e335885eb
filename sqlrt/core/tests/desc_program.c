/* A C program of system descriptors, built against dlsqlrt's public
   headers and library alone: ALLOCATE, SET and GET DESCRIPTOR of a count,
   an INTEGER and a CHAR item with their names and indicators, the X/Open
   type codes, DEALLOCATE, and the WHENEVER STOP dump of an error. With the
   argument "fetch" it also connects to the stand-in server (stores@ol_peer),
   makes a table and FETCHes its rows USING SQL DESCRIPTOR, printing each
   row read back by GET DESCRIPTOR. Prints "ok" (the dump goes to standard
   error) or what failed. */
#include <stdio.h>
#include <string.h>

#include <sqlrt/conn.h>
#include <sqlrt/core.h>
#include <sqlrt/cursor.h>

#include "program_check.h"
#include <sqlrt/sqlda.h>
#include <sqlrt/stmt.h>
#include <sqlrt/sysdesc.h>

static desc_field_t field(int16_t code, int16_t type, int32_t len, void* host) {
  desc_field_t f;
  memset(&f, 0, sizeof f);
  f.df_host = host;
  f.df_code = code;
  f.df_type = type;
  f.df_len = len;
  return f;
}

/* Rows of a table fetched USING SQL DESCRIPTOR, each printed as
   "row N TEXT" from GET DESCRIPTOR (a null as "row null TEXT"). */
static int fetch_rows(void) {
  int32_t two = 2, integer = 2, character = 0, eight = 8, n = 0;
  char text[16];
  int16_t ind_n = 0, ind_c = 0;
  desc_field_t f[4];
  sqli_connect_open(NULL, 0, "stores@ol_peer", "descs", NULL, 0);
  CHECK(*fnsqlcode() == 0, "connect");
  CHECK(sqli_db_open("stores", 0) == 0, "database");
  CHECK(sqli_exec_immed("create table dfetch (n integer, c char(8))") == 0, "create table");
  CHECK(sqli_exec_immed("insert into dfetch values (1, 'one')") == 0, "insert 1");
  CHECK(sqli_exec_immed("insert into dfetch values (2, 'two')") == 0, "insert 2");
  CHECK(sqli_exec_immed("insert into dfetch values (NULL, 'none')") == 0, "insert a null");
  CHECK(sqli_desc_alloc("fd", 2) == 0, "allocate");
  f[0] = field(0, 102, 4, &two);
  f[1] = field(0, 0, 0, NULL);
  CHECK(sqli_desc_set(1, "fd", -1, f, 0) == 0, "set count");
  f[0] = field(1, 102, 4, &integer);
  f[1] = field(0, 0, 0, NULL);
  CHECK(sqli_desc_set(1, "fd", 1, f, 0) == 0, "set the integer item");
  f[0] = field(1, 102, 4, &character);
  f[1] = field(2, 102, 4, &eight);
  f[2] = field(0, 0, 0, NULL);
  CHECK(sqli_desc_set(1, "fd", 2, f, 0) == 0, "set the char item");
  sqlcurs_t* c = sqli_curs_locate(0, "dc", 0);
  CHECK(c != NULL, "cursor record");
  char sel[] = "select n, c from dfetch order by c";
  char* pieces[] = {sel, NULL};
  CHECK(sqli_curs_decl_stat(0, c, "dc", pieces, NULL, NULL, 0, NULL, NULL, 0, 0, 0) == 0, "declare");
  CHECK(sqli_curs_open(0, c, NULL, NULL, NULL, 0, 0) == 0, "open");
  sq_fetchspec_t spec = {0, 1, 0};
  for (int i = 0; i < 10; ++i) {
    int32_t rc = sqli_curs_fetch(0, c, NULL, NULL, "fd", &spec);
    if (rc == 100) break;
    CHECK(rc == 0, "fetch using the descriptor");
    f[0] = field(5, 101, 2, &ind_n);
    f[1] = field(0, 0, 0, NULL);
    CHECK(sqli_desc_get(1, "fd", 1, f, 0) == 0, "get the indicator");
    if (ind_n == 0) {
      f[0] = field(6, 102, 4, &n);
      CHECK(sqli_desc_get(1, "fd", 1, f, 0) == 0, "get the integer");
    }
    f[0] = field(6, 109, (int32_t)sizeof text, text);
    f[1] = field(5, 101, 2, &ind_c);
    f[2] = field(0, 0, 0, NULL);
    CHECK(sqli_desc_get(1, "fd", 2, f, 0) == 0, "get the text");
    size_t l = strlen(text);
    while (l > 0 && text[l - 1] == ' ') text[--l] = 0;
    if (ind_n == 0) printf("row %d %s\n", (int)n, text);
    else printf("row null %s\n", text);
  }
  CHECK(sqli_curs_close(0, c) == 0, "close");
  CHECK(sqli_desc_dealloc("fd") == 0, "deallocate");
  sqlexit();
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "fetch") == 0 && fetch_rows() != 0) return 1;
  int32_t two = 2, integer = 2, character = 0, ten = 10, value = 4711, count = 0, type = 0, len = 0;
  char name1[] = "amount", name2[] = "label", text[] = "hello", out[32];
  int16_t ind = -1;
  desc_field_t f[5];
  CHECK(sqli_desc_alloc("io_desc", 4) == 0, "allocate");
  CHECK(sqli_desc_alloc("io_desc", 4) == -480, "allocate twice");
  f[0] = field(0, 102, 4, &two);
  f[1] = field(0, 0, 0, NULL);
  CHECK(sqli_desc_set(1, "io_desc", -1, f, 0) == 0, "set count");
  f[0] = field(1, 102, 4, &integer);
  f[1] = field(7, 100, (int32_t)strlen(name1), name1);
  f[2] = field(6, 102, 4, &value);
  f[3] = field(0, 0, 0, NULL);
  CHECK(sqli_desc_set(1, "io_desc", 1, f, 0) == 0, "set an integer item");
  f[0] = field(1, 102, 4, &character);
  f[1] = field(2, 102, 4, &ten);
  f[2] = field(7, 100, (int32_t)strlen(name2), name2);
  f[3] = field(6, 100, (int32_t)sizeof text, text);
  f[4] = field(0, 0, 0, NULL);
  CHECK(sqli_desc_set(1, "io_desc", 2, f, 0) == 0, "set a char item");

  f[0] = field(0, 102, 4, &count);
  f[1] = field(0, 0, 0, NULL);
  CHECK(sqli_desc_get(1, "io_desc", -1, f, 0) == 0 && count == 2, "get count");
  value = 0;
  f[0] = field(6, 102, 4, &value);
  f[1] = field(5, 101, 2, &ind);
  f[2] = field(1, 102, 4, &type);
  f[3] = field(0, 0, 0, NULL);
  CHECK(sqli_desc_get(1, "io_desc", 1, f, 1) == 0 && value == 4711 && ind == 0 && type == 4,
        "get the integer item (X/Open type 4)");
  f[0] = field(7, 109, (int32_t)sizeof out, out);
  f[1] = field(2, 103, 4, &len);
  f[2] = field(0, 0, 0, NULL);
  CHECK(sqli_desc_get(1, "io_desc", 2, f, 0) == 0 && strcmp(out, "label") == 0 && len == 10, "get a name");
  f[0] = field(6, 109, (int32_t)sizeof out, out);
  f[1] = field(5, 101, 2, &ind);
  f[2] = field(0, 0, 0, NULL);
  CHECK(sqli_desc_get(1, "io_desc", 2, f, 0) == 0 && strcmp(out, "hello") == 0, "get the char data");
  f[0] = field(7, 100, 3, out);
  f[1] = field(0, 0, 0, NULL);
  CHECK(_sqli_desc_get(1, "io_desc", 2, f, 0) == -477, "a name into 3 bytes");
  CHECK(sqli_desc_dealloc("io_desc") == 0, "deallocate");
  CHECK(_sqli_desc_dealloc("io_desc") == -469, "deallocate twice");
  _sqli_stop_whenever();
  printf("ok\n");
  return 0;
}
