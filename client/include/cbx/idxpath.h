// Index directories of clients, the server's own directives, and the
// index file system's out-of-space and write-error handling.
#pragma once

#include <stdint.h>

#include "cbx/export.h"

CBX_BEGIN_DECLS

// The directory of the client's index in buf (1560 bytes), or NULL.
CBX_EXPORT char* get_index_path(const char* client, char* buf);
// The client owning an index directory, in buf (1560 bytes), or NULL.
CBX_EXPORT char* index_path_to_host(const char* dir, char* buf);
// The distinct names of all clients (a NULL-ended array in *out, the
// caller's); their count.
CBX_EXPORT int32_t enum_hosts(char*** out);

// Reports the full index file system to the resource manager and waits
// (10 s steps) until 2 % of it is free again, or the process must quit.
CBX_EXPORT void out_of_space_handler(int32_t fd);
// Status 0 or 4 comes back; any other is reported and the process aborts.
CBX_EXPORT int32_t critical_write_error(const char* message, int32_t status);

// Writes "<< "dir" >>\n\tallow\n" for the installation directory and every
// client index directory outside it. A path holding a double quote is
// written in single quotes; one holding both quotes or a control character
// is skipped with a message.
typedef int (*cbx_directive_out)(void* arg, const char* fmt, ...);
CBX_EXPORT void gen_server_directives(cbx_directive_out out, void* arg);

CBX_END_DECLS
