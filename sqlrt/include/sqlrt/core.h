// Runtime core services used across dlsqlrt: per-thread blocks, error
// recording, the replaceable C run-time table and byte-order helpers.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "sqlrt/decimal.h"
#include "sqlrt/export.h"

// ---------------------------------------------------------------------------
// Per-thread blocks. Each thread has one record of three blocks (general,
// operating system, SQL), made on first demand and freed when it ends.

// General block: state of the value functions and message files.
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
struct sqlca_t {
  int32_t sqlcode;
  char sqlerrm[72];
  char sqlerrp[8];
  int32_t sqlerrd[6];
  struct {
    char sqlwarn0, sqlwarn1, sqlwarn2, sqlwarn3, sqlwarn4, sqlwarn5, sqlwarn6, sqlwarn7;
  } sqlwarn;
};
static_assert(sizeof(sqlca_t) == 4 + 72 + 8 + 24 + 8);

// SQL block: per-thread SQL status (the fields needed so far).
struct sqlthread_t {
  sqlca_t* st_sqlca;       // status area
  int32_t* st_sqlcode;     // SQLCODE
  char* st_sqlstate;       // SQLSTATE, 5 characters and NUL
  uint16_t st_stmtflags;   // 0x8 deferred prepare, 0x2 autofree, 0x4 autofree off
  int16_t st_lvaralloc;    // LVARCHAR allocation mode
  int16_t st_inrequest;    // a request's replies are outstanding
  int32_t st_locguard;     // set while a locale failure is being reported
  char* st_scratch;        // request builders' scratch buffer (grows by 512)
  int32_t st_scratchsize;  // its size
};

// Record kept in the thread-local slot: block kinds 0, 1, 2.
struct tls_blocks_t {
  genthread_t* gen;
  void* os;
  sqlthread_t* sql;
};

extern "C" {

// The calling thread's general block, made on first use (with process
// initialisation); null when it cannot be had (callers then report -406).
SQLRT_API genthread_t* CheckGenInit(void);
// The calling thread's SQL block; null when it cannot be had.
SQLRT_API sqlthread_t* CheckGlobInit(void);
// Once-per-process initialisation; 0 or -1. Attempted once per process.
int32_t sq_proc_init(void);
bool sq_proc_initialised(void);
// 0 and the thread's block of `kind`, or -1 when an allocation fails.
int32_t sq_tls_block(int32_t* isnew, int32_t kind, void** block);

// Conversion error of the general block: -406 without a block.
int32_t gen_get_error(void);
// Records `code` (0 clears) and returns it; 0 without a block.
int32_t gen_set_error(int32_t code);
int32_t gen_get_cverror(void);
int32_t gen_set_cverror(int32_t code);
SQLRT_API int32_t fntoerrno(void);

// Status area (least form): clear, set an error, and the accessors.
SQLRT_API int32_t _sqclrca(sqlthread_t* st);
SQLRT_API void _iqseterr(int32_t code);
SQLRT_API int32_t* fnsqlcode(void);
SQLRT_API char* fnsqlstate(void);
SQLRT_API sqlca_t* fnsqlca(void);
// Sets an error with its storage-level code (16-bit, sign-extended into
// sqlerrd[1]) and parameter text (at most 71 characters kept, may be null).
SQLRT_API void sq_seterr_text(int32_t code, int32_t isam, const char* text);
// Sets the code and SQLSTATE "QX000" without a diagnostics item.
void sq_set_error_state(int32_t code, sqlthread_t* st);
// SQLSTATE (into `state`, 6 bytes) and message number of `code` from the
// SQLSTATE map ("cdtoxmsg.pam", loaded on first use); -1 when the map
// cannot be loaded (its error then reads from sqlstate_map_error). A code 0 with an item state
// gives that state. An unknown code gives "QX000"; -937 gives "*****".
int32_t sqlstate_lookup(char* state, int32_t code, const char* itemstate, sqlthread_t* st);
// -461 (no map file), -498 (wrong magic) after a failed load, else 0.
int32_t sqlstate_map_error(void);
// Forgets the map (process detach, tests).
void sqlstate_map_free(void);
// The calling thread's operating-system block is CheckOsInit's of
// sqlrt/oslayer.h (its first word is the connection-broken word).
// Makes the thread's scratch buffer at least `size` bytes, growing in
// steps of 512 and never shrinking; 0, or -1 when memory runs out (the
// old buffer is kept).
int32_t sq_scratch_grow(int32_t size, sqlthread_t* st);
// Records the current SQLCODE as the statement's outcome; 0 or -1.
int32_t sq_diag_record(sqlthread_t* st);
// Records the warning SQLSTATE of a kind: 1 "01004", 3 "01I09", 4 "01I07",
// 5 "01I08"; other kinds do nothing. 0, or -1 without an SQL block.
int32_t sq_diag_warn(int32_t kind);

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
typedef void (*cexp_fn)(void);
struct cexp_table_t {
  cexp_fn slot[CEXP_SLOTS];
  int32_t iob_mode;    // stream mode of slot 0
  int32_t errno_mode;  // error-number mode of slot 9
};
SQLRT_API extern cexp_table_t cexp_table;

// Stores `fn` in `slot` (value: the mode of slots 0 and 9; slot 67 calls
// fn once with the library's detach routine). -1 for a slot outside 0..67.
SQLRT_API int32_t _dltxcexp(int32_t slot, cexp_fn fn, int32_t value);

// Wrappers calling through the table (allocators return null on failure).
void* cexp_malloc(size_t n);
void* cexp_calloc(size_t n, size_t size);
void* cexp_realloc(void* p, size_t n);
void cexp_free(void* p);
void* cexp_memcpy(void* dst, const void* src, size_t n);  // no overlap
void* cexp_memset(void* p, int c, size_t n);
size_t cexp_strlen(const char* s);
char* cexp_strcpy(char* d, const char* s);
char* cexp_strncpy(char* d, const char* s, size_t n);
char* cexp_strcat(char* d, const char* s);
char* cexp_strncat(char* d, const char* s, size_t n);
int cexp_strcmp(const char* a, const char* b);
int cexp_atoi(const char* s);
int cexp_sprintf(char* buf, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int cexp_vsprintf(char* buf, const char* fmt, va_list ap);
int cexp_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
char* cexp_getenv(const char* name);
int* cexp_errno(void);
time_t cexp_time(time_t* t);
struct tm* cexp_localtime(const time_t* t);
char* cexp_ecvt(double v, int ndigit, int* decpt, int* sign);
int cexp_getpid(void);
int cexp_open(const char* path, int flags, int mode);
size_t cexp_fwrite(const void* p, size_t size, size_t n, FILE* f);
int cexp_fflush(FILE* f);
int cexp_fclose(FILE* f);

// Big-endian 32-bit store and load at any alignment.
SQLRT_API void stlong(int32_t v, void* p);
SQLRT_API int32_t ldlong(const void* p);

// Float display precision (starts at 16).
SQLRT_API int32_t* fndbfltprec(void);

}  // extern "C"
