/* A C program of system descriptors, built against dlsqlrt's public
   headers and library alone: ALLOCATE, SET and GET DESCRIPTOR of a count,
   an INTEGER and a CHAR item with their names and indicators, the X/Open
   type codes, DEALLOCATE, and the WHENEVER STOP dump of an error. Prints
   "ok" (the dump goes to standard error) or what failed. */
#include <stdio.h>
#include <string.h>

#include <sqlrt/core.h>

#include "program_check.h"
#include <sqlrt/sqlda.h>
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

int main(void) {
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
