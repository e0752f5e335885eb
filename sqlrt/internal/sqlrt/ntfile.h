// Inner operations of dlsqlrt beside the installed sqlrt/ntfile.h, for the
// library's own sources and its tests: not exported, not installed. The
// installed header comes first.
#pragma once

#include_next "sqlrt/ntfile.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Status word of the path helpers (0, or one of the OS_E_ values) and of
 * nt_remove / nt_rename (the error number the call left). */
extern int32_t os_lasterr;

/* Path helpers: a new text freed through the run-time table, or null
 * with os_lasterr set. */
char* nt_path_join3(const char* dir, const char* name, const char* suffix);

char* nt_path_join_colon(const char* first, const char* second);
/* The element at *cursor up to the next ';' (or the end); the cursor
 * moves past it. */
char* nt_path_next(const char** cursor);
char* nt_basename(const char* path, const char* suffix);

int32_t nt_remove(const char* path);
int32_t nt_rename(const char* from, const char* to);
/* Fills "NNNXXXXX" in the template: the X's with the last five digits of
 * the process id, the N's with the next three-letter sequence whose name
 * does not exist. Null after one whole cycle of the 17576 sequences (error
 * number EEXIST), for a missing template (-7) or no "NNNXXXXX" (-4). A
 * name that does not exist now may exist by the time it is created: create
 * it with nt_mktemp_open, which opens with create and exclusive. */
char* nt_mktemp(char* tmpl);
/* nt_mktemp, then nt_open with create and exclusive (and `flags`), the
 * next name taken while one exists; a handle or -1. */
int32_t nt_mktemp_open(char* tmpl, int32_t flags);
int32_t nt_readable(const char* path);

int32_t nt_open(const char* path, int32_t flags);
int32_t nt_creat(const char* path);
int32_t nt_read(int32_t h, void* buf, int32_t count);
int32_t nt_write(int32_t h, const void* buf, int32_t count);
int32_t nt_close(int32_t h);
int32_t nt_lseek(int32_t h, int32_t offset, int32_t origin);
int32_t nt_umask(int32_t mask);
int32_t nt_unlink(const char* path);
/* Only the mode (0x8000 regular file, 0x4000 directory, 0x2000 device) and
 * the size (its low 32 bits) are filled; the rest is cleared. */
int32_t nt_fstat(int32_t h, struct stat* st);
int32_t nt_stat(const char* path, struct stat* st);
int32_t nt_is_device(const char* path);

int32_t nt_read_ov(int32_t h, void* buf, int32_t count, uint32_t* done, nt_overlapped* ov);
int32_t nt_write_ov(int32_t h, const void* buf, int32_t count, uint32_t* done, nt_overlapped* ov);

#ifdef __cplusplus
}  // extern "C"
#endif
