// Runtime core services used across dlsqlrt: per-thread blocks, error
// recording, the replaceable C run-time table and byte-order helpers.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "sqlrt/decimal.h"
#include "sqlrt/export.h"
#include "sqlrt/sqlda.h"

// ---------------------------------------------------------------------------
// Per-thread blocks. Each thread has one record of three blocks (general,
// operating system, SQL), made on first demand and freed when it ends.

// General block: state of the value functions and message files.
typedef struct genthread_t genthread_t;
struct genthread_t {
  int32_t gt_error;        // conversion error (gen_get_error / gen_set_error)
  int32_t gt_initstat;     // 0 when the block is sound
  int32_t gt_cverror;      // code-set conversion error
  int32_t gt_escwarn;      // set by the matchers on a malformed escape
  char* gt_cvtbuf;         // conversion text buffer (capacity + 2 bytes), or null
  int32_t gt_cvtcap;       // its capacity in characters, 0 initially
  uint32_t gt_flags;       // GT_TODAY_* bits below
  intrvl_t gt_todayoff;    // DBTODAY offset (valid with GT_TODAY_OFFSET)
  int32_t gt_today;        // cached today, day count; 0 in a new block
  int32_t gt_todayhour;    // clock hour (epoch seconds / 3600) of gt_today
  int32_t gt_dbtoday;      // day computed from DBTODAY
  void* gt_decwork;        // decimal work area (freed with the block)
  void* gt_msgfile;        // open message file state (freed with the block)
};
#define GT_TODAY_LOADING 0x2   // DBTODAY being read
#define GT_TODAY_OFFSET 0x4    // DBTODAY offset valid
#define GT_TODAY_NONE 0x8      // no DBTODAY offset

// sqlca, the status area read directly by host programs.
typedef struct sqlca_t sqlca_t;
struct sqlca_t {
  int32_t sqlcode;
  char sqlerrm[72];
  char sqlerrp[8];
  int32_t sqlerrd[6];
  struct {
    char sqlwarn0, sqlwarn1, sqlwarn2, sqlwarn3, sqlwarn4, sqlwarn5, sqlwarn6, sqlwarn7;
  } sqlwarn;
};
SQLRT_STATIC_ASSERT(sizeof(sqlca_t) == 4 + 72 + 8 + 24 + 8);

// One exception item of the diagnostics area (GET DIAGNOSTICS).
typedef struct diag_item_t diag_item_t;
struct diag_item_t {
  char di_state[6];       // the item's SQLSTATE; empty for a plain error item
  int32_t di_sqlcode;     // code of the exception, 0 for a warning item
  char di_server[256];    // current server when the item was written
  char di_conn[256];      // current connection when the item was written
  int32_t di_msglen;      // length of a server-supplied message
  char di_msg[8192];      // a server-supplied message (user exceptions)
  char di_errm[256];      // copy of sqlerrm when the item was written
};

// The diagnostics area: the count, the first item, then the items, one
// allocation. The item at position count is always allocated (a spare).
typedef struct diag_area_t diag_area_t;
struct diag_area_t {
  int32_t da_count;
  diag_item_t* da_items;
};
#define DIAG_STEP 8

typedef struct sqlconn_t sqlconn_t;
typedef struct strhash_t strhash_t;

// A server's request to reconnect elsewhere (read from a reply).
typedef struct sq_redirect_t sq_redirect_t;
struct sq_redirect_t {
  int32_t rd_kind;
  int32_t rd_flags;
  char* rd_server;
  char* rd_database;
  int32_t rd_second;  // stays zero
  int32_t rd_extra;   // stays zero
};

// SQL block: per-thread SQL state.
typedef struct sqlthread_t sqlthread_t;
struct sqlthread_t {
  void* st_cvbuf[2];         // conversion buffers of the request writers
  int32_t st_ansiwarn_first; // 1 after reset; DBANSIWARN read once per thread
  int32_t st_blobcount;      // TEXT/BYTE values the request will transfer
  int16_t st_inrequest;      // a request's replies are outstanding
  sqlconn_t* st_curconn;     // the connection current in this thread
  sq_redirect_t st_redirect; // reconnect request of a server
  int16_t st_redirpending;   // a redirect record has arrived
  int32_t st_tpopts;         // transport option word (ECO_SIG sets 4)
  strhash_t* st_desctab;     // named descriptors (freed with the block)
  strhash_t* st_routines;    // routine cache of the large-object calls
  int32_t st_locguard;       // set while a locale failure is being reported
  int16_t st_lvaralloc;      // LVARCHAR allocation mode
  diag_area_t* st_diag;      // GET DIAGNOSTICS area (freed with the block)
  char st_server[256];       // server of the current connection
  char st_connname[256];     // name of the current connection
  uint16_t st_stmtflags;     // 0x1 database statement, 0x2 autofree, 0x4 autofree off,
                             // 0x8 deferred prepare
  int16_t st_connstmt;       // connection-statement mark
  int32_t st_diagcap;        // items allocated in the diagnostics area
  char* st_scratch;          // request builders' scratch buffer (grows by 512)
  int32_t st_scratchsize;    // its size
  sqlca_t* st_sqlca;         // status area
  int32_t* st_sqlcode;       // SQLCODE
  char* st_sqlstate;         // SQLSTATE, 5 characters and NUL
  sqlda st_inbind, st_outbind;  // bind lists: count announced, items, allocated
                                // (item arrays freed with the block)
  int32_t st_incount, st_outcount;  // index of the next item to bind
  int32_t st_binderr;        // deferred binding error, cleared by _sqclrca
  char st_xfername[500];     // file of a server-driven file transfer
  int32_t st_xferlen;        // bytes left of that transfer
  int32_t st_xferfd;         // its open file, -1 none
  int32_t st_errsaved;       // the first error of the statement is saved
  sqlca_t st_savedca;        // the saved status
  void* st_convdesc[2];      // descriptors converted last, input and output
  int32_t st_ecoflag;        // set by the fixed-length-text entries
  int32_t st_srvenum;        // the server list is being read for a connect
};
#define ST_DBSTMT 0x1
#define ST_AUTOFREE 0x2
#define ST_AUTOFREE_OFF 0x4
#define ST_DEFER_PREPARE 0x8

// Record kept in the thread-local slot: block kinds 0, 1, 2.
typedef struct tls_blocks_t tls_blocks_t;
struct tls_blocks_t {
  genthread_t* gen;
  void* os;
  sqlthread_t* sql;
};

#ifdef __cplusplus
extern "C" {
#endif

// The calling thread's general block, made on first use (with process
// initialisation); null when it cannot be had (callers then report -406).
SQLRT_API genthread_t* CheckGenInit(void);
// The calling thread's SQL block; null when it cannot be had.
SQLRT_API sqlthread_t* CheckGlobInit(void);

SQLRT_API int32_t fntoerrno(void);

// Status area (least form): clear, set an error, and the accessors.
SQLRT_API int32_t _sqclrca(sqlthread_t* st);
SQLRT_API void _iqseterr(int32_t code);
SQLRT_API int32_t* fnsqlcode(void);
SQLRT_API char* fnsqlstate(void);
SQLRT_API sqlca_t* fnsqlca(void);

// ---------------------------------------------------------------------------
// Library start and end.

// The nine process mutexes, made by sq_proc_init in this order.
enum sq_mutex_id {
  SQ_MX_CONNLIST = 0, SQ_MX_TPINIT, SQ_MX_PATH, SQ_MX_TRACE, SQ_MX_ENV,
  SQ_MX_SQLSTATE, SQ_MX_OLDDESC, SQ_MX_SHARING, SQ_MX_LOCALE, SQ_MX_COUNT
};
typedef enum sq_mutex_id sq_mutex_id;

// ---------------------------------------------------------------------------
// Status and diagnostics.

// Sets the error `number` - 400.
SQLRT_API void _sqseterr(int32_t number);
// Message texts: rget_lmsg (number, buffer, size, place of the length; 0 or
// an error) and mmsgtext (number; a copy the caller frees through the
// run-time table's free, or none) of the message files. Tests may put
// stand-ins in their place; null restores the message files' own.
typedef int32_t (*sq_msg_lookup_fn)(int32_t number, char* buf, int32_t size, int32_t* len);
typedef char* (*sq_msg_copy_fn)(int32_t number);
// GET DIAGNOSTICS: `items` is an array of 32-byte requests ended by item
// code 0; `number` -1 asks for statement information, else an exception
// number from 1. Returns SQLCODE, or -1.
typedef struct diag_request_t diag_request_t;
struct diag_request_t {
  void* dr_host;      // host variable
  int16_t dr_item;    // item code
  int16_t dr_type;    // host type
  int32_t dr_len;     // host length
  char dr_rest[16];
};
SQLRT_STATIC_ASSERT(sizeof(diag_request_t) == 32);
SQLRT_API int32_t sqli_diag_get(void* ignored, diag_request_t* items, int32_t number);

// Calls the authentication library for a server entry's settings record
// (its first 136 bytes are handed over and copied back); 1, 0 or the
// library's result. The library is loaded by absolute path: SQLAUTHLIB,
// else DALTRIXDIR "/lib/vornauth.so".
#define SQ_AUTH_COPY 136

// ---------------------------------------------------------------------------
// C run-time table: 68 slots through which the library calls the C run
// time; a host program may replace slots with _dltxcexp before it uses the
// library from several threads.
#define CEXP_SLOTS 68
enum cexp_slot {
  CEXP_IOB = 0, CEXP_ACCESS = 1, CEXP_ATOI = 2, CEXP_CALLOC = 3, CEXP_CHDIR = 4,
  CEXP_CLOSE = 5, CEXP_CREAT = 6, CEXP_CTIME = 7, CEXP_ECVT = 8, CEXP_ERRNO = 9,
  CEXP_EXIT = 10, CEXP_FABS = 11, CEXP_FCLOSE = 12, CEXP_FEOF = 13, CEXP_FERROR = 14,
  CEXP_FFLUSH = 15, CEXP_FGETC = 16, CEXP_FGETS = 17, CEXP_FOPEN = 18, CEXP_VFPRINTF = 19,
  CEXP_FREAD = 20, CEXP_FREE = 21, CEXP_FSEEK = 22, CEXP_FTELL = 23, CEXP_FTIME = 24,
  CEXP_FWRITE = 25, CEXP_GETC = 26, CEXP_GETCWD = 27, CEXP_GETENV = 28, CEXP_GETPID = 29,
  CEXP_LOCALTIME = 30, CEXP_LSEEK = 31, CEXP_MALLOC = 32, CEXP_MEMCPY = 33, CEXP_MEMSET = 34,
  CEXP_OPEN = 35, CEXP_PIPE = 36, CEXP_VPRINTF = 37, CEXP_PUTENV = 38, CEXP_QSORT = 39,
  CEXP_READ = 40, CEXP_REALLOC = 41, CEXP_RENAME = 42, CEXP_SETLOCALE = 43, CEXP_SETMODE = 44,
  CEXP_VSPRINTF = 45, CEXP_STAT = 46, CEXP_STRCAT = 47, CEXP_STRCHR = 48, CEXP_STRCMP = 49,
  CEXP_STRCOLL = 50, CEXP_STRCPY = 51, CEXP_STRICMP = 52, CEXP_STRLEN = 53, CEXP_STRNCAT = 54,
  CEXP_STRNCMP = 55, CEXP_STRNCPY = 56, CEXP_STRRCHR = 57, CEXP_STRSTR = 58, CEXP_STRTOK = 59,
  CEXP_TIME = 60, CEXP_TOLOWER = 61, CEXP_TOUPPER = 62, CEXP_TZSET = 63, CEXP_UNGETC = 64,
  CEXP_UNLINK = 65, CEXP_WRITE = 66, CEXP_DETACH = 67
};
typedef enum cexp_slot cexp_slot;
// The C run time's binary and text open modes: one and the same on Linux.
#ifndef O_BINARY
#define O_BINARY 0
#endif
#ifndef O_TEXT
#define O_TEXT 0
#endif
typedef void (*cexp_fn)(void);
typedef struct cexp_table_t cexp_table_t;
struct cexp_table_t {
  cexp_fn slot[CEXP_SLOTS];
  int32_t iob_mode;    // stream mode of slot 0
  int32_t errno_mode;  // error-number mode of slot 9
};

// Stores `fn` in `slot` (value: the mode of slots 0 and 9; slot 67 calls
// fn once with the library's detach routine). -1 for a slot outside 0..67.
SQLRT_API int32_t _dltxcexp(int32_t slot, cexp_fn fn, int32_t value);

// Big-endian 32-bit store and load at any alignment.
SQLRT_API void stlong(int32_t v, void* p);
SQLRT_API int32_t ldlong(const void* p);

// Float display precision (starts at 16).
SQLRT_API int32_t* fndbfltprec(void);

#ifdef __cplusplus
}  // extern "C"
#endif
