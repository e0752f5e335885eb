// Absolute paths in on-disk case, stat and statfs, opening files, temporary
// names and string helpers.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include "hostbase/export.h"

HB_BEGIN_DECLS

#define HB_PATH_MAX 1560
// fullpath2 flag: directory form (a directory's name ends in a separator).
#define HB_FULLPATH_DIR 2

HB_EXPORT char* fullpath2(const char* name, char* out, size_t room, int32_t flags);
HB_EXPORT char* fullpath(const char* name);
HB_EXPORT int32_t resolveCase(const char* name, char* out, size_t room);
HB_EXPORT int32_t real_name(const char* name, char* buf);
HB_EXPORT int vdstat(const char* name, struct stat* st);

// The statfs record: seven 32-bit fields. Blocks are of f_bsize bytes.
typedef struct hb_statfs_rec {
  int32_t f_type;
  int32_t f_bsize;
  int32_t f_blocks;
  int32_t f_bfree;
  int32_t f_bavail;
  int32_t f_files;
  int32_t f_ffree;
} hb_statfs_rec;

// Stand for statfs and fstatfs.
HB_EXPORT int hb_statfs(const char* name, hb_statfs_rec* rec);
HB_EXPORT int hb_fstatfs(int fd, hb_statfs_rec* rec);

// open(2) flags; the descriptor is not inherited; permission 0600 unless
// creating with a permission given.
HB_EXPORT int vdopen(const char* name, int flags, int perm);
HB_EXPORT FILE* vdfopen(const char* name, const char* mode);
// Stands for getdtablesize: 256.
HB_EXPORT int hb_getdtablesize(void);
HB_EXPORT char* endstrcpy(char* dst, const char* src);
HB_EXPORT char* endstrncpy(char* dst, const char* src, size_t n);
HB_EXPORT char* nt_syserror(uint32_t number);

typedef struct hb_timeval {
  int32_t tv_sec;
  int32_t tv_usec;
} hb_timeval;
// Stands for gettimeofday: seconds of the system clock, microseconds 0.
HB_EXPORT int hb_gettimeofday(hb_timeval* tv);

// Stands for mkstemp: creates the file exclusively, owner-only (0600).
HB_EXPORT int hb_mkstemp(char* tmpl);
// "<dir>/<name>.XXXXXX" with the X's replaced; the caller frees it and
// creates the file with O_EXCL.
HB_EXPORT char* mk_tempname(const char* dir, const char* name);

HB_END_DECLS
