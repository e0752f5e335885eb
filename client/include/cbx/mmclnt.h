// Client of the storage server's media daemons (program 390104): handles,
// connections, save sets, chunks, marks, recover and clone streams, label,
// device and session set-up calls, and mkdirpath.
#pragma once

#include <rpc/rpc.h>
#include <stdint.h>

#include <hostbase/errinfo.h>

#include "cbx/export.h"

CBX_BEGIN_DECLS

typedef struct mm_handle {
  CLIENT* clnt;      // first: a handle is also a pointer to a client handle
  char* host;        // NULL: the local host
  uint32_t version;  // 5 + 100 * daemon number
  int32_t last_ping; // time of the last good mm_null; 0 until then
  int32_t clone;     // 1 while a clone save stream is open
} mm_handle;

CBX_EXPORT void mm_exit(mm_handle** hp);

CBX_END_DECLS
