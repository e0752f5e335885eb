/* Database directory search: the directory of a database of the smaller
 * engine (name.dbs) as an absolute path, found from the current directory
 * without changing it. */
#ifndef SQLRT_DBDIR_H
#define SQLRT_DBDIR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DBDIR_NAME_MAX 128
#define DBDIR_CWD_SIZE 1026

/* The path to use for a database name into result (rsize bytes); the
 * server buffer is always emptied. 0 or -1 (a path does not fit). */
int32_t dbs_search(const char* name, char* result, size_t rsize, char* server, size_t ssize);
/* When the directory in buf exists, buf becomes its absolute path and
 * *found is set. 0, -1 (does not fit) or -922 (cannot be resolved). */
int32_t dir_resolve(char* buf, size_t size, int32_t* found);
/* The directory (with its '/', or ".") and the last component of a path:
 * 0 or -1 when a part does not fit. */
int32_t path_split(const char* path, char* dir, size_t dsize, char* last, size_t lsize);
/* The current directory into buf (at least 1026 bytes): 0 or -1. */
int32_t cwd_get(char* buf);
/* The next character of a text in the client code set. */
const char* dbdir_next_char(const char* s);

#ifdef __cplusplus
}
#endif

#endif /* SQLRT_DBDIR_H */
