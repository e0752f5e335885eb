// libkesp: the paged record store of the storage-manager server's databases.
// Volumes of segment files with a header, a buffer pool, stored files and
// slotted record pages. Every function returns 0 or a non-negative result on
// success and a negative error number on failure (-1..-299: a negated system
// error number; -301..-611: the store's own numbers, see kesp_errormsg).
#pragma once

#include <stdint.h>

#include "kesp/errors.h"

#define KESP_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// Record id {page, slot}; (-1, -1) means no record.
typedef struct RID {
  int32_t page;
  int32_t slot;
} RID;

// Key descriptor of an index: field offset, length (1..15 bytes) and key
// type (1 int32, 2 uint32, 3 uint16, 4 float, 5 double, 6 string, 7 bytes).
typedef struct kesp_key {
  int16_t offset;
  int16_t length;
  int32_t type;
} kesp_key;

// Predicate of a scan (312 bytes): the record's field at offset, of length
// bytes and the value type (the key types), compared with value by op:
// 0 =, 1 !=, 2 <, 3 <=, 4 >, 5 >=, 6 >= keeping the largest field passed in
// value, 7 <= keeping the smallest.
typedef struct kesp_pred {
  int32_t op;
  int16_t offset;
  int16_t length;
  int32_t type;
  char value[300];
} kesp_pred;

// Status record of a stored file (64 bytes).
typedef struct kesp_fstat {
  char name[40];
  int32_t entry;
  int32_t kind;
  int32_t pages;
  int32_t size;  // pages on disk: sum over segment files of size / 8192
  int32_t records;
  int32_t keys;
} kesp_fstat;

// Disk-full handler: gets the descriptor of the volume's VolHdr file.
typedef void (*kesp_diskfull_fn)(int fd);
// Write-error handler: gets the message text and the system error number.
typedef void (*kesp_writeerr_fn)(const char* text, int32_t err);

// Library.
KESP_EXPORT int32_t kesp_init(int32_t nbufs);
KESP_EXPORT void kesp_final(void);
KESP_EXPORT void kesp_sethandlers(kesp_diskfull_fn diskfull, kesp_writeerr_fn writeerr);
KESP_EXPORT const char* kesp_errormsg(int32_t err);

// Volumes.
#define KESP_MOUNT_WRITE 1
#define KESP_MOUNT_REPAIR 4
KESP_EXPORT int32_t kesp_format(const char* path, const char* title);
KESP_EXPORT int32_t kesp_mount(const char* path, int32_t flags, int32_t lock, int32_t nowait);
KESP_EXPORT int32_t kesp_dismount(int32_t vol, int32_t flush);
KESP_EXPORT int32_t kesp_flushvol(int32_t vol);
KESP_EXPORT int32_t kesp_isdirty(int32_t vol);
KESP_EXPORT int32_t kesp_volck(const char* path);
KESP_EXPORT int32_t kesp_destroyvol(const char* path);
KESP_EXPORT int32_t kesp_renamevol(const char* oldpath, const char* newpath);
KESP_EXPORT int32_t kesp_dirstat(int32_t vol, kesp_fstat* records, int32_t max);

// Stored files. mode 0 read, 1 write.
KESP_EXPORT int32_t kesp_createfile(int32_t* ofn, int32_t vol, const char* name, int32_t mode,
                                    int32_t nkeys, const kesp_key* keys);
KESP_EXPORT int32_t kesp_openfile(int32_t* ofn, int32_t vol, const char* name, int32_t mode);
KESP_EXPORT int32_t kesp_closefile(int32_t ofn);
KESP_EXPORT int32_t kesp_rmfile(int32_t vol, const char* name, int32_t with_indexes);
KESP_EXPORT int32_t kesp_rename(int32_t vol, const char* oldname, const char* newname);
KESP_EXPORT int32_t kesp_stat(int32_t vol, const char* name, kesp_fstat* st);

// Indexes.
KESP_EXPORT int32_t kesp_addindex(int32_t ofn, int32_t count, const kesp_key* keys);
KESP_EXPORT int32_t kesp_rmindex(int32_t ofn, int32_t count, const kesp_key* keys);
KESP_EXPORT int32_t kesp_indexkeys(int32_t ofn, int32_t max, kesp_key* keys);

// Scans. mode 2 update scan, 1 update scan through which records are not
// changed, 3 read scan.
KESP_EXPORT int32_t kesp_openscan(int32_t ofn, int32_t npreds, const kesp_pred* preds, int32_t mode);
KESP_EXPORT int32_t kesp_adjpred(int32_t scanid, const kesp_pred* pred);
KESP_EXPORT int32_t kesp_closescan(int32_t scanid);
KESP_EXPORT int32_t kesp_firstrec(int32_t scanid);
KESP_EXPORT int32_t kesp_lastrec(int32_t scanid);
KESP_EXPORT int32_t kesp_nextrec(int32_t scanid);
KESP_EXPORT int32_t kesp_prevrec(int32_t scanid);
KESP_EXPORT int32_t kesp_getpos(int32_t scanid, RID* rid);
KESP_EXPORT int32_t kesp_setpos(int32_t scanid, const RID* rid);
KESP_EXPORT int32_t kesp_readrec(int32_t scanid, int32_t offset, void* buf, int32_t len);
KESP_EXPORT int32_t kesp_reclen(int32_t scanid);
KESP_EXPORT int32_t kesp_writerec(int32_t scanid, int32_t offset, const void* buf, int32_t len);
KESP_EXPORT int32_t kesp_addrec(int32_t scanid, int32_t mode, const void* data, int32_t len);
KESP_EXPORT int32_t kesp_replacerec(int32_t scanid, int32_t direction, const void* data, int32_t len);
KESP_EXPORT int32_t kesp_removerec(int32_t scanid, int32_t direction);

// Deferred-update transactions. kind 1 adds records, 0 removes them.
KESP_EXPORT int32_t kesp_opentrans(int32_t ofn, int32_t kind);
KESP_EXPORT int32_t kesp_addtrans(int32_t tid, const void* data, int32_t len);
KESP_EXPORT int32_t kesp_rmtrans(int32_t tid, int32_t scanid);
// The name returned is a new string (free, or pass it to kesp_resumetrans).
KESP_EXPORT int32_t kesp_suspendtrans(int32_t tid, char** name);
KESP_EXPORT int32_t kesp_resumetrans(int32_t ofn, int32_t kind, char** name);
// namebuf (40 bytes or more) or null.
KESP_EXPORT int32_t kesp_completetrans(int32_t tid, char* namebuf);
KESP_EXPORT int32_t kesp_closetrans(int32_t tid);
KESP_EXPORT int32_t kesp_aborttrans(int32_t tid);

#ifdef __cplusplus
}
static_assert(sizeof(RID) == 8);
static_assert(sizeof(kesp_pred) == 312);
static_assert(sizeof(kesp_key) == 8);
static_assert(sizeof(kesp_fstat) == 64);
#endif
