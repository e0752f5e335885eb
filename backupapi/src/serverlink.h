// The storage client's save-session calls as the save road makes them, as a
// table that tests may replace (a save set's server, media stream and
// commit without a network).
#pragma once

#include <stdint.h>

#include "hostbase/errinfo.h"
#include "qev/values.h"

struct cbbsa_server_ops {
  // cbx_init with the server's host name.
  errinfo* (*init)(const char* server);
  // cbx_start of a save session: client, save-set name, file-index name
  // space, mode and two values, the proposed time (replaced by the approved
  // one), backup level, client attributes, the engine's e flag.
  errinfo* (*start)(const char* client, const char* ssname, int32_t name_space, int32_t mode, int32_t v1,
                    int32_t v2, int32_t* save_time, int32_t level, attr* attributes, int32_t* eflag);
  // cbx_end with a zeroed status record.
  errinfo* (*end)();
  // cbx_exit.
  void (*exit)();
  // The save-set id of a session started through the server (the indirect
  // road), found at the media database named by `server` by the session's
  // client and approved save time; 0 on the direct road, where the id is
  // the storage client's own. Null: always 0.
  uint32_t (*server_ssid)(const char* server, const char* client, int32_t save_time);
};

// The table in use.
const cbbsa_server_ops& cbbsa_server();
// Replaces the table (null: the storage client's calls); returns the old one.
const cbbsa_server_ops* cbbsa_set_server(const cbbsa_server_ops* ops);
