// mediarpt: reports on the media database. The attribute table and the query
// language, report columns and their layout, the sort comparisons, the long
// save-set form and the summary, and the report run that picks the
// media-database requests. The program's main is a thin wrapper around
// mediarpt_main.
#pragma once

#include <cbx/mmdbproto.h>
#include <stdint.h>
#include <stdio.h>

// Value types of the attribute table.
enum { RT_TEXT = 1, RT_SIGNED, RT_UNSIGNED, RT_BYTES, RT_KB, RT_TIME, RT_FLAGS, RT_LEVEL };
// Comparators a query may use.
enum { RC_LT = 1, RC_EQ = 2, RC_GT = 4, RC_RANGE = 8, RC_FLAG = 0x10, RC_REP = 0x20 };
// Operator bits of a query constraint.
enum { QO_UPPER = 1, QO_EQ = 2, QO_LOWER = 4, QO_BOTH = 8, QO_FLAG = 0x10, QO_LIST = 0x20 };

struct rptattr_t {
  const char* name;
  const char* heading;
  const char* sheading;  // null: the row exists only for queries
  int32_t width;         // default width, or the bit of a flag row
  int16_t code;
  uint16_t comparators;
  uint16_t type;
  int16_t cat_heading, cat_sheading, cat_name;  // set 34 numbers, 0: not looked up
};

struct qconstraint_t {
  qconstraint_t* next;
  const rptattr_t* attr;
  uint32_t op;
  uint32_t low;   // value, lower bound, flag mask, or the count of a text list
  uint32_t high;  // upper bound, or the expected flag bits
  char** texts;   // text values (one, or the list of a repeatable attribute)
  char* regex0;   // unused slot kept zero
};

struct rptcol_t {
  rptcol_t* next;
  const rptattr_t* attr;
  int32_t width;
};

struct rptrow_t {
  rptrow_t* next;
  vol_t* vol;
  ss_t* ss;
  ssclone_t* clone;
  ssfrag_t* frag;
};

// Codes of the attributes the code refers to.
enum {
  AC_SPACE = -1, AC_NEWLINE = -2, AC_CAPACITY = 2, AC_WRITTEN = 4, AC_READ = 6, AC_NEXT = 8, AC_NREC = 10,
  AC_VOLEXP = 14, AC_VOLACCESS = 16, AC_OLABEL = 18, AC_LABELED = 20, AC_MOUNTS = 22, AC_RECYCLED = 24,
  AC_AVAIL = 26, AC_METRIC = 28, AC_SAVESETS = 30, AC_STATE = 32, AC_PCTUSED = 34, AC_LOCATION = 102,
  AC_FAMILY = 104, AC_TYPE = 106, AC_POOL = 110, AC_VOLFLAGS = 114, AC_VOLUME = 150, AC_BARCODE = 152,
  AC_VOLID = 160, AC_PSSID = 1, AC_SSFLAGS = 3, AC_TOTALSIZE = 5, AC_NFILES = 7, AC_SSEXP = 9, AC_CLONEID = 11,
  AC_CLFLAGS = 13, AC_COPIES = 15, AC_CLONETIME = 17, AC_FIRST = 19, AC_LAST = 21, AC_MEDIAFILE = 23,
  AC_MEDIAREC = 25, AC_MEDIAMARK = 27, AC_SSACCESS = 29, AC_FRAGFLAGS = 31, AC_FRAGSIZE = 33, AC_SUMFLAGS = 35,
  AC_SUMSIZE = 37, AC_ATTRS = 49, AC_SAVETIME = 51, AC_LEVEL = 55, AC_CLIENT = 57, AC_NAME = 61,
  AC_ANNOTATION = 65, AC_NSAVETIME = 171, AC_SSID = 173
};

// Process state filled by option processing and read by the run.
struct mediarpt_state {
  qconstraint_t* query;
  rptcol_t* report;
  char* order;  // null until chosen
  int m, B, S, X, v, V, r;
  int qcount, timelimit;
  const char* server;
};
extern mediarpt_state Rpt;
// Drops every list and counter (tests run several reports in one process).
void mediarpt_reset();

// The message text (set 34) with its built-in default.
const char* rpt_msg(int number, const char* def);
// Parser messages: formatted into one shared buffer, overwritten by the next.
extern char rpt_msgbuf[512];
const char* rpt_attr_message(int number, const char* def, const rptattr_t* a);
inline bool rpt_blank(char c) { return c == ' ' || c == '\t'; }
const char* rpt_skip(const char* p);

// Attribute table and query language.
extern const rptattr_t rpt_attrs[];
extern const int rpt_nattrs;
const rptattr_t* lookup_attr(const char* text, size_t len);
void localize_attr(const rptattr_t* a, const char** heading, const char** sheading, const char** name);
const char* parse_query(const char* text);
int filter_volumes(vol_lst** list, qconstraint_t* query);
int filter_savesets(vol_t* vol, ss_lst** list, qconstraint_t* query, int full, int* fragtest);
int match_fragment(ssclone_t* clone, ssfrag_t* frag, qconstraint_t* query);
// Whether the save set passes the save-set level constraints.
bool match_ss_level(const ss_t* ss, qconstraint_t* query);
bool match_volume(const vol_t* vol, qconstraint_t* query);
qconstraint_t* find_constraint(qconstraint_t* query, int code);
void free_constraint(qconstraint_t* q);
const char* ss_annotation(const ss_t* ss);

// Reports.
const char* parse_report(const char* text);
void end_report_with_newline();
void print_header();
void print_line(vol_t* vol, ss_t* ss, ssclone_t* clone, ssfrag_t* frag, int findfrag);
int format_value(const rptcol_t* col, const vol_t* vol, const ss_t* ss, const ssclone_t* clone,
                 const ssfrag_t* frag, const ssfrag_t* lastfrag, char* buf, size_t size);
void flag_letters(uint32_t word, char letter, char* out);
void percent_used(const vol_t* vol, char* out);
void print_ss_long(const ss_t* ss);
void print_summary(const char* client);
int compare_rows(const rptrow_t* a, const rptrow_t* b);
int compare_savesets(const ss_t* a, const ss_t* b);
int compare_volumes(const vol_t* a, const vol_t* b);
int compare_volnames(const vol_t* a, const vol_t* b);

// The report run.
struct report_needs {
  bool V, SS, FULL, CLONE, FRAG, FRAGDETAIL, QSS, SAVESETS;
};
// Ends the program (exit) with no matches or no data; returns otherwise.
void run_report();
rptrow_t* expand_rows(vol_t* vol, ss_lst* list, int* count, int perfrag);
int print_savesets(vol_t* vol, ss_lst* list, int count, const report_needs& needs, int fragtest);
void prune_query(int primary);
void free_rows(rptrow_t* rows);

// Options and modes; returns the exit status (exits for usage errors).
int mediarpt_main(int argc, char** argv);
[[noreturn]] void mediarpt_usage(const char* message);
const char* add_option_constraint(const char* kind, const char* value);
// Ends the program with the given status; tests replace it to keep running.
[[noreturn]] void rpt_exit(int status);
