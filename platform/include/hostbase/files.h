// File-level helpers: file-name patterns, the table of local file systems,
// whole-file locks, temporary files deleted on close, path canonicalisation,
// a directory reader and a routine finder.
#pragma once

#include <stdint.h>

#include "hostbase/export.h"

HB_BEGIN_DECLS

// 1 match, 0 no match, -1 for a null argument or a malformed pattern.
// Names are components separated by '\'; '*', '?', classes [a-z] [!a-z],
// and stretches quoted with ' or " in which '*', '?' and '[' are ordinary.
// "*" and "?" never match a '.' that begins a component; "*.*" at the end
// is "*".
HB_EXPORT int32_t fmatch(const char* pattern, const char* name);

// A file-system entry and a node of the table.
typedef struct hb_fsent {
  char* fs_spec;    // file-system name
  char* fs_file;    // mount point
  char* fs_type;
  char* fs_mntops;  // options (empty)
  int32_t fs_freq;
  int32_t fs_passno;
} hb_fsent;

typedef struct hb_fstab {
  struct hb_fstab* next;
  hb_fsent* ent;
  char* drive;  // the mount point, or "REGISTRY:" / "REPAIRDISK:"
} hb_fstab;

// The table of local file systems, built on first use: every mount of a
// device (/dev/...) in the mounts file (setting CBX_MOUNTS_FILE, default
// /proc/self/mounts) with its type, then "REGISTRY:\" and "REPAIRDISK:\";
// each entry is pushed at the head, so the list starts with REPAIRDISK:\.
// *out, when given, is set to null. Shared: callers must not change it.
HB_EXPORT hb_fstab* getfstab(void** out);
HB_EXPORT void donefstab(void);
// 0 for entries whose type or options exclude them from default saves.
HB_EXPORT int32_t is_local_saveset(const hb_fstab* node);
// 1 when the file system holding root has that type name.
HB_EXPORT int32_t isfilesystemtype(const char* root, const char* type);

// Exclusive lock of the whole file, held by the open file description (so
// closing another descriptor of the file keeps it). fail_now 1: no wait.
// 0, or -1.
HB_EXPORT int32_t lockex(int fd, int32_t fail_now);
// Non-zero on success.
HB_EXPORT int32_t unlockex(int fd);
// Opens an existing file for reading and writing and removes its name, so
// it vanishes when closed. A descriptor or -1 (errno 24 when none is free).
HB_EXPORT int opentmpfile(const char* name);
// Length of prefix when path begins with it (no case, no message-id
// suffixes) and it ends at a separator of path or at its end.
HB_EXPORT int32_t preflen(const char* path, const char* prefix);
// Canonical path into out (may be path itself): single separators, no
// trailing one, no "." and ".." components; empty becomes "\".
HB_EXPORT char* canon(const char* path, char* out);

// Directory reader. Each record keeps its own listing; entry names keep
// their stored case.
typedef struct hb_dirent {
  uint32_t d_ino;      // 0
  uint16_t d_reclen;   // 0
  uint16_t d_namlen;
  char d_name[256];
} hb_dirent;
typedef struct hb_dir hb_dir;
// Stand for opendir, readdir and closedir. opendir gives null with errno 2
// when nothing is found.
HB_EXPORT hb_dir* hb_opendir(const char* path);
HB_EXPORT hb_dirent* hb_readdir(hb_dir* dir);
// Ends the listing and releases the record. Non-zero on success.
HB_EXPORT int32_t hb_closedir(hb_dir* dir);

// Finds a routine of a shared library by name (libraries kept loaded, ten
// remembered). 1 and the address, or 0 and null.
HB_EXPORT int32_t dll_find_routine(const char* library, const char* routine, void** out);

HB_END_DECLS

#ifdef __cplusplus
static_assert(sizeof(hb_dirent) == 264, "directory entry record");
#endif
