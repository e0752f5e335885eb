/* A C program of the statements on collection and row variables, built
   against dlsqlrt's public headers and library alone, with value lists as a
   preprocessor builds them (collitem_t items: host values, literals,
   placeholders, separators, ROW constructors; field-name lists of 150-byte
   slots). On a SET, a MULTISET and a LIST of INTEGER, a LIST and a SET of
   ROW(a INTEGER, b CHAR(8)) and a ROW variable it runs PREPARE and EXECUTE,
   INSERT (at a position, with named fields), DECLARE, OPEN, FETCH, CLOSE
   and FREE of select cursors, UPDATE and DELETE at a cursor's element,
   PUT and FLUSH of an insert cursor, DESCRIBE into an sqlda and into a
   named descriptor, the singleton SELECT, UPDATE and DELETE of every
   element. It prints the same statements as SQL for the sqlite model
   (coll_model.py), each walk and SELECT it saw and each packed area, then
   "ok" or what failed. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sqlrt/coll.h>
#include <sqlrt/collitems.h>
#include <sqlrt/conn.h>
#include <sqlrt/core.h>
#include <sqlrt/cursor.h>
#include <sqlrt/sqlda.h>
#include <sqlrt/stmt.h>
#include <sqlrt/sysdesc.h>
#include <sqlrt/typeinfo.h>

#include "program_check.h"
#include "program_item.h"

/* Statement types as the preprocessor passes them. */
enum { T_SELECT = 2, T_INSERT = 6, T_UPDATE_CUR = 7, T_DELETE_CUR = 8, T_DELETE_ALL = 32, T_UPDATE_ALL = 33 };
/* A typed collection host variable, a row host variable. */
#define HOST_COLL ((int16_t)(host_collection | 0x8000))
#define HOST_ROW ((int16_t)host_row)

static int kind_rows;  /* the collection's elements are rows */
static int kind_code;  /* 19 SET, 20 MULTISET, 21 LIST, 22 ROW */
static collvar_t* var;

static collitem_t ci(void* v, int16_t type, int16_t len, int16_t lit) {
  collitem_t c;
  c.ci_value = (char*)v;
  c.ci_type = type;
  c.ci_len = len;
  c.ci_qual = 0;
  c.ci_literal = lit;
  return c;
}
static collitem_t mk(int16_t m) { return ci(NULL, m, 0, 0); }
static collitem_t endi(void) { return ci(NULL, 0, 0, 0); }
static void names_of(char* slots, const char* a, const char* b) {
  memset(slots, 0, 3 * COLL_NAME_SLOT);
  if (a) strcpy(slots, a);
  if (b) strcpy(slots + COLL_NAME_SLOT, b);
}
static sqlda_entry varitem(void) {
  sqlda_entry e;
  item(&e, kind_code == 22 ? HOST_ROW : HOST_COLL, (int32_t)sizeof(collvar_t), var, NULL);
  return e;
}
static const char* ins_verb(void) { return kind_code == 19 ? "INSERT OR IGNORE" : "INSERT"; }
static const char* upd_verb(void) { return kind_code == 19 ? "UPDATE OR REPLACE" : "UPDATE"; }
static void sqlv(char* out, size_t n, int16_t ind, int32_t a) {
  if (ind < 0) snprintf(out, n, "NULL");
  else snprintf(out, n, "%d", a);
}
static void tok_b(char* out, size_t n, int16_t ind, const char* b) {
  size_t k = strlen(b);
  if (ind < 0) {
    snprintf(out, n, "N");
    return;
  }
  while (k > 0 && b[k - 1] == ' ') --k;
  snprintf(out, n, "%.*s", (int)k, b);
}

/* The outputs of a cursor or SELECT: a, and b for rows. */
static int32_t out_a;
static char out_b[9];
static int16_t ind_a, ind_b;
static int n_outputs(sqlda_entry* out) {
  item(&out[0], host_long, 4, &out_a, &ind_a);
  item(&out[1], host_char, sizeof out_b, out_b, &ind_b);
  return kind_rows ? 2 : 1;
}
static void print_current(char* line, size_t n) {
  char a[16], b[16];
  sqlv(a, sizeof a, ind_a, out_a);
  if (ind_a < 0) strcpy(a, "N");
  if (kind_rows) tok_b(b, sizeof b, ind_b, out_b);
  else strcpy(b, "N");
  size_t k = strlen(line);
  snprintf(line + k, n - k, " %s %s", a, b);
}

/* A select cursor `name` declared on the variable with the outputs above
   (the lists live on while the cursor does). */
static sqlda_entry sel_in, sel_out[2];
static sqlda sel_ins, sel_outs;
static sqlcurs_t* declare_select(const char* name, const char* text) {
  sqlcurs_t* c = sqli_curs_locate(0, name, 0);
  if (!c) return NULL;
  sel_in = varitem();
  memset(&sel_ins, 0, sizeof sel_ins);
  memset(&sel_outs, 0, sizeof sel_outs);
  sel_ins.count = 1;
  sel_ins.items = &sel_in;
  sel_outs.count = (int16_t)n_outputs(sel_out);
  sel_outs.items = sel_out;
  char* pieces[] = {(char*)text, NULL};
  if (sqli_curs_decl_stat(0, c, name, pieces, &sel_ins, &sel_outs, 0, NULL, NULL, T_SELECT, 0, 1) != 0) return NULL;
  return c;
}

/* A select cursor walked to its end: the walk line for the model. With
   `describe`, DESCRIBE into an sqlda and into the named descriptor while it
   is open, checked against the element's description. */
static int walk(int describe) {
  sqlcurs_t* c = declare_select("cwalk", "select * from table(:v)");
  CHECK(c != NULL, "declare cwalk");
  if (describe) {
    sqlda* d = NULL;
    CHECK(sqli_describe_stmt(NULL, c, &d, NULL) == -259, "describe before open");
  }
  CHECK(sqli_curs_open(0, c, NULL, NULL, NULL, 0, 0) == 0, "open");
  if (describe) {
    sqlda* d = NULL;
    sqli_describe_stmt(NULL, c, &d, NULL);
    CHECK(*fnsqlcode() == 0 && d != NULL, "describe into an sqlda");
    CHECK(d->count == (kind_rows || kind_code == 22 ? 2 : 1), "described count");
    CHECK((d->items[0].type & 0xFF) == SQLT_INTEGER && d->items[0].length == 4, "described a");
    if (d->count == 2) {
      CHECK((d->items[1].type & 0xFF) == SQLT_CHAR && d->items[1].length == 8, "described b");
      CHECK(strcmp(d->items[0].name, "a") == 0 && strcmp(d->items[1].name, "b") == 0, "described names");
    }
    const int two = d->count == 2;
    free(d);
    if (two) {
      /* A descriptor of one item is too small for two fields. */
      CHECK(sqli_desc_alloc("cdesc", 1) == 0, "allocate descriptor");
      sqli_describe_stmt(NULL, c, NULL, "cdesc");
      CHECK(*fnsqlcode() == -479, "describe into a small descriptor");
      CHECK(sqli_desc_dealloc("cdesc") == 0, "deallocate descriptor");
    }
    CHECK(sqli_describe_stmt(NULL, c, NULL, "nosuch") == -469 || *fnsqlcode() == -469, "unknown descriptor");
    CHECK(sqli_desc_alloc("cdesc", 4) == 0, "allocate descriptor");
    sqli_describe_stmt(NULL, c, NULL, "cdesc");
    CHECK(*fnsqlcode() == 0, "describe into a named descriptor");
    int32_t type = 0, len = 0;
    char name[20] = "";
    desc_field_t f[4];
    memset(f, 0, sizeof f);
    f[0].df_host = &type;
    f[0].df_code = 1;
    f[0].df_type = host_long;
    f[0].df_len = 4;
    f[1].df_host = &len;
    f[1].df_code = 2;
    f[1].df_type = host_long;
    f[1].df_len = 4;
    f[2].df_host = name;
    f[2].df_code = 7;
    f[2].df_type = host_char;
    f[2].df_len = sizeof name;
    CHECK(sqli_desc_get(0, "cdesc", 1, f, 0) == 0, "get descriptor item 1");
    CHECK(type == SQLT_INTEGER && len == 4, "named descriptor item 1");
    if (kind_rows || kind_code == 22) CHECK(strncmp(name, "a", 1) == 0, "named descriptor name a");
    CHECK(sqli_desc_dealloc("cdesc") == 0, "deallocate descriptor");
  }
  char line[2048] = "walk";
  int rc;
  sq_fetchspec_t spec = {0, 1, 0};
  int fetched = 0;
  while ((rc = sqli_curs_fetch(0, c, NULL, NULL, NULL, &spec)) == 0) {
    print_current(line, sizeof line);
    if (kind_code == 22 && ++fetched == 1) break;  /* a row: its fields in one fetch */
  }
  CHECK(rc == 0 || rc == 100, "fetch");
  printf("%s\n", line);
  CHECK(sqli_curs_close(0, c) == 0, "close");
  CHECK(sqli_curs_close(0, c) == -259, "close again");
  CHECK(sqli_curs_free(0, c) == 0, "free");
  return 0;
}

static int select_one(void) {
  sqlda_entry in = varitem(), out[2];
  int n = n_outputs(out);
  char text[] = "select * from table(:v)";
  char* pieces[] = {text, NULL};
  out_a = 0;
  ind_a = ind_b = 0;
  memset(out_b, 0, sizeof out_b);
  int32_t rc = sqli_slct(NULL, NULL, pieces, 1, &in, n, out, 0, NULL, 1);
  char line[128];
  snprintf(line, sizeof line, "select %d", rc);
  print_current(line, sizeof line);
  printf("%s\n", line);
  return 0;
}

static int stmt(int type, collitem_t* items, const char* names, sqlcurs_t* cursor, int32_t pos,
                int32_t want) {
  collargs_t a;
  a.ca_items = items;
  a.ca_names = names;
  a.ca_cursor = cursor;
  a.ca_position = pos;
  sqlda_entry in = varitem();
  char text[] = "statement on table(:v)";
  char* pieces[] = {text, NULL};
  int16_t pair[2];
  pair[0] = (int16_t)type;
  pair[1] = -1;
  int32_t rc = sqli_stmt(NULL, pair, pieces, 1, &in, NULL, &a, 1);
  if (rc != want) {
    printf("FAIL statement %d: %d, wanted %d\n", type, rc, want);
    return 1;
  }
  return 0;
}

/* Values of a new element: a and, for rows, b. */
static int add_by_execute(int32_t a, const char* b) {
  sqlcurs_t* p;
  collitem_t holes[4];
  char names[3 * COLL_NAME_SLOT];
  collargs_t args;
  memset(&args, 0, sizeof args);
  if (kind_rows) {
    /* insert into table(:v) (b, a) values (?, ?) */
    holes[0] = mk(CI_PLACEHOLDER);
    holes[1] = mk(CI_SEPARATOR);
    holes[2] = mk(CI_PLACEHOLDER);
    holes[3] = endi();
    names_of(names, "b", "a");
    args.ca_names = names;
  } else {
    holes[0] = mk(CI_PLACEHOLDER);
    holes[1] = endi();
  }
  args.ca_items = holes;
  p = sqli_prep(NULL, "pins", "insert into table(:v) values (?)", &args, T_INSERT, 1);
  CHECK(p != NULL, "prepare");
  sqlda_entry in[3];
  in[0] = varitem();
  char bb[9];
  snprintf(bb, sizeof bb, "%s", b ? b : "");
  if (kind_rows) {
    item(&in[1], host_char, (int32_t)strlen(bb), bb, NULL);
    item(&in[2], host_long, 4, &a, NULL);
  } else {
    item(&in[1], host_long, 4, &a, NULL);
  }
  sqlda ins;
  memset(&ins, 0, sizeof ins);
  ins.count = kind_rows ? 3 : 2;
  ins.items = in;
  CHECK(sqli_exec(NULL, p, &ins, NULL, NULL, NULL, NULL, NULL, 0) == 0, "execute");
  /* Fewer values than placeholders. */
  if (kind_rows) {
    ins.count = 2;
    CHECK(sqli_exec(NULL, p, &ins, NULL, NULL, NULL, NULL, NULL, 0) == -236, "execute short of values");
  }
  CHECK(sqli_curs_free(0, p) == 0, "free prepared");
  if (kind_rows)
    printf("sql %s INTO t(pos, a, b) VALUES ((SELECT count(*) + 1 FROM t), %d, '%s')\n", ins_verb(), a, bb);
  else
    printf("sql %s INTO t(pos, a) VALUES ((SELECT count(*) + 1 FROM t), %d)\n", ins_verb(), a);
  return 0;
}

/* INSERT at position 1 of a LIST: a ROW constructor or a literal. */
static int insert_first(void) {
  int32_t a = 70;
  char b[] = "first";
  collitem_t it[6];
  if (kind_rows) {
    it[0] = ci(NULL, SQLT_ROW, 0, 1);
    it[1] = ci(&a, SQLT_INTEGER, 4, 0);
    it[2] = mk(CI_SEPARATOR);
    it[3] = ci(b, SQLT_CHAR, (int16_t)strlen(b), 0);
    it[4] = mk(CI_CLOSE);
    it[5] = endi();
  } else {
    it[0] = ci("70", SQLT_CHAR, 2, 1);
    it[1] = endi();
  }
  if (stmt(T_INSERT, it, NULL, NULL, 1, 0)) return 1;
  printf("sql UPDATE t SET pos = pos + 1\n");
  printf(kind_rows ? "sql INSERT INTO t(pos, a, b) VALUES (1, 70, 'first')\n"
                   : "sql INSERT INTO t(pos, a) VALUES (1, 70)\n");
  return 0;
}

/* Where the model finds the element a cursor stood on. */
static void where_of(char* out, size_t n, int k) {
  char a[16];
  sqlv(a, sizeof a, ind_a, out_a);
  if (kind_code == 21) {
    snprintf(out, n, "pos = %d", k);
    return;
  }
  if (kind_rows) {
    char b[16];
    tok_b(b, sizeof b, ind_b, out_b);
    snprintf(out, n, "rowid = (SELECT rowid FROM t WHERE a IS %s AND b IS %s%s%s LIMIT 1)", a,
             ind_b < 0 ? "" : "'", ind_b < 0 ? "NULL" : b, ind_b < 0 ? "" : "'");
  } else {
    snprintf(out, n, "rowid = (SELECT rowid FROM t WHERE a IS %s LIMIT 1)", a);
  }
}

/* An update cursor: the second element updated, the one after it deleted. */
static int change_at_cursor(void) {
  sqlcurs_t* c = declare_select("cupd", "select * from table(:v) for update");
  CHECK(c != NULL, "declare cupd");
  sq_fetchspec_t spec = {0, 1, 0};
  CHECK(sqli_curs_fetch(0, c, NULL, NULL, NULL, &spec) == -400, "fetch before open");
  CHECK(sqli_curs_open(0, c, NULL, NULL, NULL, 0, 0) == 0, "open");
  CHECK(sqli_curs_fetch(0, c, NULL, NULL, NULL, &spec) == 0, "fetch 1");
  CHECK(sqli_curs_fetch(0, c, NULL, NULL, NULL, &spec) == 0, "fetch 2");
  char where[200];
  where_of(where, sizeof where, 2);
  int32_t nine = 9;
  char upd[] = "upd";
  char names[3 * COLL_NAME_SLOT];
  collitem_t it[2];
  if (kind_rows) {
    it[0] = ci(upd, SQLT_CHAR, 3, 0);
    names_of(names, "b", NULL);
  } else {
    it[0] = ci(&nine, SQLT_INTEGER, 4, 0);
  }
  it[1] = endi();
  if (stmt(T_UPDATE_CUR, it, kind_rows ? names : NULL, c, 0, 0)) return 1;
  if (kind_rows) printf("sql %s t SET b = 'upd' WHERE %s\n", upd_verb(), where);
  else printf("sql %s t SET a = 9 WHERE %s\n", upd_verb(), where);
  int rc = sqli_curs_fetch(0, c, NULL, NULL, NULL, &spec);
  CHECK(rc == 0 || rc == 100, "fetch 3");
  if (rc == 0) {
    /* The element after it: deleted at the cursor. For a LIST it is the
       third (a SET may have dropped the updated element instead). */
    where_of(where, sizeof where, 3);
    if (stmt(T_DELETE_CUR, NULL, NULL, c, 0, 0)) return 1;
    printf("sql DELETE FROM t WHERE %s\n", where);
    if (kind_code == 21) printf("sql UPDATE t SET pos = pos - 1 WHERE pos > 3\n");
  }
  CHECK(sqli_curs_close(0, c) == 0, "close");
  CHECK(sqli_curs_free(0, c) == 0, "free");
  return 0;
}

/* An insert cursor: two PUTs reading the host variables at each put, FLUSH. */
static int put_two(void) {
  sqlcurs_t* c = sqli_curs_locate(0, "cput", 0);
  CHECK(c != NULL, "locate cput");
  sqlda_entry in = varitem();
  sqlda ins;
  memset(&ins, 0, sizeof ins);
  ins.count = 1;
  ins.items = &in;
  int32_t a = 11;
  char b[9] = "put";
  collitem_t it[6];
  if (kind_rows) {
    it[0] = ci(NULL, SQLT_ROW, 0, 1);
    it[1] = ci(&a, SQLT_INTEGER, 4, 0);
    it[2] = mk(CI_SEPARATOR);
    it[3] = ci(b, SQLT_CHAR, 3, 0);
    it[4] = mk(CI_CLOSE);
    it[5] = endi();
  } else {
    it[0] = ci(&a, SQLT_INTEGER, 4, 0);
    it[1] = endi();
  }
  char text[] = "insert into table(:v) values (:a)";
  char* pieces[] = {text, NULL};
  CHECK(sqli_curs_decl_stat(0, c, "cput", pieces, &ins, NULL, 0, it, NULL, T_INSERT, 0, 1) == 0, "declare");
  CHECK(sqli_curs_put(0, c, NULL, NULL) == -413, "put before open");
  CHECK(sqli_curs_open(0, c, NULL, NULL, NULL, 0, 0) == 0, "open");
  for (int k = 0; k < 2; ++k) {
    a = 11 + k;
    b[2] = (char)('a' + k);
    CHECK(sqli_curs_put(0, c, NULL, NULL) == 0, "put");
    if (kind_rows)
      printf("sql %s INTO t(pos, a, b) VALUES ((SELECT count(*) + 1 FROM t), %d, '%.3s')\n", ins_verb(), a, b);
    else
      printf("sql %s INTO t(pos, a) VALUES ((SELECT count(*) + 1 FROM t), %d)\n", ins_verb(), a);
  }
  CHECK(sqli_curs_flush(0, c) == 0, "flush");
  CHECK(sqli_curs_close(0, c) == 0, "close");
  CHECK(sqli_curs_free(0, c) == 0, "free");
  return 0;
}

static int packed_area(void) {
  CHECK(dlx_coll_tuple(var) == 0, "pack");
  printf("area ");
  for (int32_t i = 0; i < var->cl_datalen; ++i) printf("%02x", (unsigned char)var->cl_data[i]);
  printf("\n");
  return 0;
}

static int update_all(void) {
  int32_t four = 4;
  char all[] = "all";
  char names[3 * COLL_NAME_SLOT];
  collitem_t it[4];
  if (kind_rows) {
    /* update table(:v) set (a, b) = (4, 'all') */
    it[0] = ci(&four, SQLT_INTEGER, 4, 0);
    it[1] = mk(CI_SEPARATOR);
    it[2] = ci(all, SQLT_CHAR, 3, 0);
    it[3] = endi();
    names_of(names, "a", "b");
  } else {
    it[0] = ci(&four, SQLT_INTEGER, 4, 0);
    it[1] = endi();
  }
  if (stmt(T_UPDATE_ALL, it, kind_rows ? names : NULL, NULL, 0, 0)) return 1;
  printf(kind_rows ? "sql %s t SET a = 4, b = 'all'\n" : "sql %s t SET a = 4\n", upd_verb());
  return 0;
}

static colltypeentry_t ent(int seq, int lvl, int type, int len, const char* name) {
  colltypeentry_t e;
  memset(&e, 0, sizeof e);
  e.seqno = (int16_t)seq;
  e.level_no = (int16_t)lvl;
  e.parent_no = (int16_t)(lvl ? lvl : 0);
  e.type = (int16_t)type;
  e.length = (int16_t)len;
  e.fieldnmlen = (int16_t)strlen(name);
  memcpy(e.fieldname, name, strlen(name));
  return e;
}

/* One collection: its statements and the model's lines. */
static int collection(int kind, int rows) {
  colltypeentry_t es[6];
  memset(es, 0, sizeof es);
  kind_code = kind;
  kind_rows = rows;
  es[0] = ent(1, 0, kind, 0, "");
  if (rows) {
    es[1] = ent(2, 1, SQLT_ROW, 0, "");
    es[2] = ent(3, 2, SQLT_INTEGER, 4, "a");
    es[3] = ent(4, 2, SQLT_CHAR, 8, "b");
  } else {
    es[1] = ent(2, 1, SQLT_INTEGER, 4, "");
  }
  CHECK(dlx_cl_alloc(&var, es) == 0, "allocate the variable");
  printf("kind %s%s\n", kind == 19 ? "SET" : kind == 20 ? "MULTISET" : "LIST", rows ? "" : " ints");
  static const int32_t vals[] = {3, 1, 3, 2};
  static const char* words[] = {"x", "yy", "x", "zzz"};
  for (int k = 0; k < 4; ++k)
    if (add_by_execute(vals[k], words[k])) return 1;
  if (kind == 21 && insert_first()) return 1;
  if (walk(1)) return 1;
  if (change_at_cursor()) return 1;
  if (walk(0)) return 1;
  if (put_two()) return 1;
  if (select_one()) return 1;
  if (packed_area()) return 1;
  if (update_all()) return 1;
  if (walk(0) || select_one() || packed_area()) return 1;
  if (stmt(T_DELETE_ALL, NULL, NULL, NULL, 0, 0)) return 1;
  printf("sql DELETE FROM t\n");
  if (walk(0) || select_one()) return 1;
  CHECK(dlx_cl_dealloc(&var) == 0 && var == NULL, "release the variable");
  return 0;
}

/* A ROW(a INTEGER, b CHAR(8)) variable. */
static int row_variable(void) {
  colltypeentry_t es[4];
  memset(es, 0, sizeof es);
  kind_code = 22;
  kind_rows = 1;
  es[0] = ent(1, 0, SQLT_ROW, 0, "");
  es[1] = ent(2, 1, SQLT_INTEGER, 4, "a");
  es[2] = ent(3, 1, SQLT_CHAR, 8, "b");
  CHECK(dlx_cl_alloc(&var, es) == 0, "allocate the row");
  printf("kind ROW\n");
  /* update table(:r) set (a, b) = (5, 'five'): an empty row takes them. */
  int32_t five = 5;
  char w5[] = "five", bee[] = "bee";
  collitem_t it[4];
  it[0] = ci(&five, SQLT_INTEGER, 4, 0);
  it[1] = mk(CI_SEPARATOR);
  it[2] = ci(w5, SQLT_CHAR, 4, 0);
  it[3] = endi();
  if (stmt(T_UPDATE_ALL, it, NULL, NULL, 0, 0)) return 1;
  printf("sql INSERT INTO t(pos, a, b) VALUES (1, 5, 'five')\n");
  if (select_one() || walk(1) || packed_area()) return 1;
  /* update table(:r) set b = 'bee' */
  char names[3 * COLL_NAME_SLOT];
  names_of(names, "b", NULL);
  it[0] = ci(bee, SQLT_CHAR, 3, 0);
  it[1] = endi();
  if (stmt(T_UPDATE_ALL, it, names, NULL, 0, 0)) return 1;
  printf("sql UPDATE t SET b = 'bee'\n");
  /* INSERT and DELETE do not apply to a row. */
  if (stmt(T_INSERT, it, NULL, NULL, 0, -1825) || stmt(T_DELETE_ALL, NULL, NULL, NULL, 0, -1825)) return 1;
  if (select_one() || walk(0) || packed_area()) return 1;
  CHECK(dlx_cl_dealloc(&var) == 0 && var == NULL, "release the row");
  return 0;
}

int main(void) {
  sqli_connect_open(NULL, 0, "stores@ol_peer", "colls", NULL, 0);
  CHECK(*fnsqlcode() == 0, "connect");
  static const int kinds[][2] = {{19, 0}, {20, 0}, {21, 0}, {21, 1}, {19, 1}};
  for (size_t k = 0; k < sizeof kinds / sizeof kinds[0]; ++k)
    if (collection(kinds[k][0], kinds[k][1])) return 1;
  if (row_variable()) return 1;
  sqlexit();
  puts("ok");
  return 0;
}
