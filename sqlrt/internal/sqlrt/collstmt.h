// Statements on collection and row variables (not installed): the
// collection block of a statement record and the operations that the
// statement entry points hand such statements to. They run against the
// variable's record and never reach the server.
#pragma once

#include <stdint.h>

#include "sqlrt/collitems.h"
#include "sqlrt/sqlda.h"

typedef struct sqlcurs_t sqlcurs_t;

// What a collection statement keeps beyond the core's record fields, held
// behind the record's collection host-variable pointer (cs_collhostvar);
// the collection itself is cs_coll, the marker cs_collstmt.
typedef struct collstmt_t collstmt_t;
struct collstmt_t {
  collcursor_t cs_pos;       // the cursor's position; cc_elembuf its element buffer
  collitem_t* cs_items;      // the bound item list (a copy)
  collitem_t* cs_template;   // its template with the placeholders
  char* cs_fieldnames;       // field-name list (a copy, 150-byte slots)
  int32_t cs_inspos;         // insert position
  int32_t cs_elemsize;       // bytes of the element buffer
  int16_t cs_open;           // 1 open
};

// Statement types acted on.
#define CS_T_SELECT 2
#define CS_T_INSERT 6
#define CS_T_UPDATE_CURRENT 7
#define CS_T_DELETE_CURRENT 8
#define CS_T_DELETE_ALL 32
#define CS_T_UPDATE_ALL 33

#ifdef __cplusplus
extern "C" {
#endif

// The collection block of a record (made when `create`), or null.
collstmt_t* sqli_curs_collblock(sqlcurs_t* rec, int create);

sqlcurs_t* sqli_prep_coll(const char* name, const char* text, collitem_t* items, const char* names,
                          int32_t type, int32_t position);
int32_t sqli_curs_decl_coll(sqlcurs_t* cursor, const char* name, char** texts, sqlda* inputs,
                            sqlda* outputs, collitem_t* items, const char* names, int32_t type,
                            int32_t position);
int32_t sqli_curs_decl_dynm_coll(sqlcurs_t* cursor, const char* name, sqlcurs_t* statement);
int32_t sqli_curs_open_coll(sqlcurs_t* cursor, sqlda* inputs, const char* descname);
int32_t sqli_curs_fetch_coll(sqlcurs_t* cursor, sqlda* outputs, const char* descname);
int32_t sqli_curs_put_coll(sqlcurs_t* cursor, sqlda* inputs, const char* descname);
int32_t sqli_curs_flush_coll(sqlcurs_t* cursor);
int32_t sqli_curs_close_coll(sqlcurs_t* cursor);
int32_t sqli_curs_free_coll(sqlcurs_t* cursor);
// Releases the collection block: item list, template, names, element buffer.
void sqli_curs_coll_release(sqlcurs_t* cursor);
int32_t sqli_describe_stmt_coll(sqlcurs_t* statement, sqlda** out, const char* descname);
int32_t sqli_exec_coll(sqlcurs_t* statement, sqlda* inputs, const char* indescname, sqlda* outputs,
                       const char* outdescname);
int32_t sqli_slct_coll(sqlda_entry* var, int32_t count, sqlda_entry* outputs, const char* names);
int32_t sqli_stmt_coll(int32_t count, sqlda_entry* inputs, collitem_t* items, const char* names,
                       sqlcurs_t* cursor, int32_t type, int32_t position);

// Text lists of a statement record.
void free_text_list(char** list);
int32_t save_text_list(char** texts, sqlcurs_t* rec);
int32_t cmp_text_lists(char** a, char** b);

#ifdef __cplusplus
}  // extern "C"
#endif
