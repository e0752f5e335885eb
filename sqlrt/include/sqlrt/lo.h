// Smart large objects: objects the server keeps in its storage spaces,
// worked on through a descriptor much like a file (create, open, read,
// write, seek, tell, truncate, close, status, alter, copies to and from
// files and buffers), and the create specification and status records
// that go with them. The records travel to and from the server as their
// raw bytes, so their layouts are binding; programs reach their fields
// through the accessors. C and C++.
#pragma once

#include <stdint.h>

#include "sqlrt/export.h"
#include "sqlrt/int8.h"

// The 72-byte handle of an object (server type "blob").
#define DLX_LO_HANDLE_SIZE 72
typedef struct lo_handle lo_handle;
struct lo_handle {
  unsigned char lo_bytes[DLX_LO_HANDLE_SIZE];
};

#define DLX_LO_SPEC_KIND 0xDADAFEEDu
#define DLX_LO_STAT_KIND 0xFEDABABEu
#define DLX_LO_SPEC_FREED 0x25250112u
#define DLX_LO_STAT_FREED 0x01254541u

// The create specification, 164 bytes (server type "dlx_lo_spec").
typedef struct dlx_lo_create_spec_t dlx_lo_create_spec_t;
struct dlx_lo_create_spec_t {
  uint32_t ls_kind;          // DLX_LO_SPEC_KIND
  int32_t ls_flags;          // create flags
  int32_t ls_defopen;        // default open flags
  dlx_int8_t ls_estbytes;    // estimated size
  dlx_int8_t ls_maxbytes;    // maximum size
  int32_t ls_extsz;          // extent size
  char ls_sbspace[18];       // storage space, blank padded, no terminator
  char ls_reserved1[82];
  int32_t ls_reserved2;      // -1 in a new specification
  int32_t ls_reserved3;      // -1 in a new specification
  char ls_reserved4[16];
};
SQLRT_STATIC_ASSERT(sizeof(dlx_lo_create_spec_t) == 164);

// The status record, 212 bytes (server type "dlx_lo_stat"), filled from
// the server's reply.
typedef struct dlx_lo_stat_t dlx_lo_stat_t;
struct dlx_lo_stat_t {
  uint32_t lst_kind;         // DLX_LO_STAT_KIND
  dlx_int8_t lst_size;
  int32_t lst_uid;
  int32_t lst_atime;
  int32_t lst_mtime_sec;
  int32_t lst_mtime_usec;
  int32_t lst_ctime;
  int32_t lst_refcnt;
  dlx_lo_create_spec_t lst_spec;
  char lst_reserved[8];
};
SQLRT_STATIC_ASSERT(sizeof(dlx_lo_stat_t) == 212);

#ifdef __cplusplus
extern "C" {
#endif

// Operations on objects. Each returns the thread's SQLCODE (or what the
// line says), -1 when the thread's SQL state cannot be had; those with an
// error address store the status there.
SQLRT_API int32_t dlx_lo_col_info(const char* column, dlx_lo_create_spec_t* spec);
SQLRT_API int32_t dlx_lo_create(dlx_lo_create_spec_t* spec, int32_t flags, lo_handle* handle, int32_t* error);
SQLRT_API int32_t dlx_lo_release(lo_handle* handle);
SQLRT_API int32_t dlx_lo_open(lo_handle* handle, int32_t mode, int32_t* error);  // the descriptor
SQLRT_API int32_t dlx_lo_close(int32_t fd);
SQLRT_API int32_t dlx_lo_seek(int32_t fd, dlx_int8_t* offset, int32_t whence, dlx_int8_t* newpos);
SQLRT_API int32_t dlx_lo_tell(int32_t fd, dlx_int8_t* pos);
SQLRT_API int32_t dlx_lo_truncate(int32_t fd, dlx_int8_t* offset);
SQLRT_API int32_t dlx_lo_filename(lo_handle* handle, const char* fname, char* result, int32_t reslen);
SQLRT_API int32_t dlx_lo_alter(lo_handle* handle, dlx_lo_create_spec_t* spec);
// A new status record into *stat (the caller frees it with dlx_lo_stat_free).
SQLRT_API int32_t dlx_lo_stat(int32_t fd, dlx_lo_stat_t** stat);
// Bytes read or written, or -1.
SQLRT_API int32_t dlx_lo_read(int32_t fd, char* buf, int32_t nbytes, int32_t* error);
SQLRT_API int32_t dlx_lo_readwithseek(int32_t fd, char* buf, int32_t nbytes, dlx_int8_t* offset, int32_t whence,
                                      int32_t* error);
SQLRT_API int32_t dlx_lo_write(int32_t fd, const char* buf, int32_t nbytes, int32_t* error);
SQLRT_API int32_t dlx_lo_writewithseek(int32_t fd, const char* buf, int32_t nbytes, dlx_int8_t* offset,
                                       int32_t whence, int32_t* error);
SQLRT_API int32_t dlx_lo_copy_to_lo(int32_t fd, const char* fname, int32_t flags);
// The name of the file written (the caller frees it), or null.
SQLRT_API char* dlx_lo_copy_to_file_sz(lo_handle* handle, const char* fname, int32_t flags, int32_t* size);
// The same into `result`, which holds at most PATH_MAX bytes with the
// terminator (a longer name is refused).
SQLRT_API int32_t dlx_lo_copy_to_file(lo_handle* handle, const char* fname, int32_t flags, char* result);
SQLRT_API int32_t dlx_lo_copywithoffset_from_file(int32_t fd, const char* fname, int32_t flags, int32_t offset,
                                                  int32_t nbytes);
// 0 or -1.
SQLRT_API int32_t dlx_lo_to_buffer(lo_handle* handle, int32_t size, char** buffer, int32_t* error);
SQLRT_API int32_t dlx_lo_from_buffer(lo_handle* handle, int32_t size, const char* buffer, int32_t* error);

// The create specification and status records. dlx_lo_def_create_spec is
// an SQL operation (SQLCODE); the accessors touch no SQL state and answer
// -1 (or null) for a missing or foreign record.
SQLRT_API int32_t dlx_lo_def_create_spec(dlx_lo_create_spec_t** spec);
SQLRT_API int32_t dlx_lo_spec_free(dlx_lo_create_spec_t* spec);
SQLRT_API int32_t dlx_lo_specset_flags(dlx_lo_create_spec_t* spec, int32_t flags);
SQLRT_API int32_t dlx_lo_specset_def_open_flags(dlx_lo_create_spec_t* spec, int32_t flags);
SQLRT_API int32_t dlx_lo_specset_estbytes(dlx_lo_create_spec_t* spec, const dlx_int8_t* size);
SQLRT_API int32_t dlx_lo_specset_maxbytes(dlx_lo_create_spec_t* spec, const dlx_int8_t* size);
SQLRT_API int32_t dlx_lo_specset_extsz(dlx_lo_create_spec_t* spec, int32_t size);
SQLRT_API int32_t dlx_lo_specset_sbspace(dlx_lo_create_spec_t* spec, const char* name);
SQLRT_API int32_t dlx_lo_specget_flags(const dlx_lo_create_spec_t* spec);
SQLRT_API int32_t dlx_lo_specget_def_open_flags(const dlx_lo_create_spec_t* spec);
SQLRT_API int32_t dlx_lo_specget_estbytes(const dlx_lo_create_spec_t* spec, dlx_int8_t* size);
SQLRT_API int32_t dlx_lo_specget_maxbytes(const dlx_lo_create_spec_t* spec, dlx_int8_t* size);
SQLRT_API int32_t dlx_lo_specget_extsz(const dlx_lo_create_spec_t* spec);
// A length of 19 or more gives all 18 characters and a terminator;
// shorter lengths n give n - 1 characters and a terminator.
SQLRT_API int32_t dlx_lo_specget_sbspace(const dlx_lo_create_spec_t* spec, char* buf, int32_t len);
SQLRT_API int32_t dlx_lo_stat_free(dlx_lo_stat_t* stat);
SQLRT_API int32_t dlx_lo_stat_size(const dlx_lo_stat_t* stat, dlx_int8_t* size);
SQLRT_API int32_t dlx_lo_stat_uid(const dlx_lo_stat_t* stat);
SQLRT_API int32_t dlx_lo_stat_atime(const dlx_lo_stat_t* stat);
SQLRT_API int32_t dlx_lo_stat_mtime_sec(const dlx_lo_stat_t* stat);
SQLRT_API int32_t dlx_lo_stat_mtime_usec(const dlx_lo_stat_t* stat);
SQLRT_API int32_t dlx_lo_stat_ctime(const dlx_lo_stat_t* stat);
SQLRT_API int32_t dlx_lo_stat_refcnt(const dlx_lo_stat_t* stat);
SQLRT_API dlx_lo_create_spec_t* dlx_lo_stat_cspec(dlx_lo_stat_t* stat);

#ifdef __cplusplus
}  // extern "C"
#endif
