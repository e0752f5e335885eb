// Inner operations of dlsqlrt beside the installed sqlrt/core.h, for the
// library's own sources and its tests: not exported, not installed. The
// installed header comes first.
#pragma once

#include_next "sqlrt/core.h"

#ifdef __cplusplus
extern "C" {
#endif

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

// Sets an error with its storage-level code (16-bit, sign-extended into
// sqlerrd[1]) and parameter text (at most 71 characters kept, may be null).
SQLRT_API void sq_seterr_text(int32_t code, int32_t isam, const char* text);
// Sets the code and SQLSTATE "QX000" without a diagnostics item.
void sq_set_error_state(int32_t code, sqlthread_t* st);
// SQLSTATE (into `state`, 6 bytes) and message number of `code` from the
// SQLSTATE map ("cdtoxmsg.pam", found through the message-file search and
// loaded on first use, under its process mutex). A code 0 with an item
// state gives that state and the warning's message number. An unknown
// code gives "QX000"; -937 gives "*****". -1 when the map cannot be loaded
// (with `st` given, its error is also set in the status) or the mutex
// cannot be had.
int32_t sqlstate_lookup(char* state, int32_t code, const char* itemstate, sqlthread_t* st);
// The message number of a warning state, 0 for others.
int32_t sqlstate_warn_msgno(const char* state);
// -461 (no map file), -498 (wrong magic), -406 after a failed load, else 0.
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

// The process mutex `which` (the process initialised first), or null.
void* sq_process_mutex(int32_t which);
// Library entry: reason 1 process attach, 0 process detach, 2 thread
// attach, 3 thread detach. Always 1. The loader's start and end call it.
int32_t sq_dll_main(void* instance, uint32_t reason, void* reserved);
// Frees the calling thread's blocks (thread and process detach).
void sq_thread_free(tls_blocks_t* rec);
// Marks the transport layer initialised (process detach then sends it the
// global-termination request) or not.
void sq_set_transport_initialised(int32_t on);

// Copies the two names into the thread's current names (null: empty).
void sq_set_names(const char* server, const char* conn, sqlthread_t* st);
void sq_mark_dbstmt(sqlthread_t* st);
void sq_mark_connstmt(sqlthread_t* st);
// Clears the diagnostics for a new statement: SQLSTATE "00000", both marks
// cleared, the area made with 8 items when missing, count 0.
void sq_diag_clear(sqlthread_t* st);
// Records a warning SQLSTATE once per statement; 0 or -1.
int32_t sq_diag_warn_state(const char* state, sqlthread_t* st);
// Records the warning states of a warning-flag word (bits 0x01 .. 0x40).
int32_t sq_diag_warnflags(int32_t flags, sqlthread_t* st);
// Records a state and message sent by the server; 0 or -1.
int32_t sq_diag_server_state(const char* state, int32_t len, const char* msg);
// SQLSTATE of the current SQLCODE (state of item 0 for a warning).
void sq_derive_sqlstate(sqlthread_t* st);

void sq_set_msg_hooks(sq_msg_lookup_fn lookup, sq_msg_copy_fn copy);
// The text of a code's message with its first %-placeholder replaced by the
// status message; at most 360 bytes with the NUL.
void sq_diag_msgtext(int32_t code, char* out, const char* status);
// Copies sqlca into the saved status (the statement's first error).
void sq_sqlca_save(sqlca_t* ca, sqlthread_t* st);

int32_t sq_auth_call(void* settings);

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
// Standard stream n (0 input, 1 output, 2 error) as slot 0's mode says:
// 0 a function returning the array of the three streams, 2 a function of
// the stream number, 3 the address of an array of 24-byte stream records,
// any other the address of the array of the three streams.
FILE* cexp_iob(int32_t n);
int cexp_fprintf(FILE* f, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Exported before, now inner (tests link dlsqlrt_inner).
SQLRT_API extern cexp_table_t cexp_table;

#ifdef __cplusplus
}  // extern "C"
#endif
