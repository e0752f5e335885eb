// The server's resource database: opening it from a server specification
// ("host[:program[:version]]"), the thread's cached connection, and volume
// operations on a device.
#pragma once

#include <stdint.h>
#include <sys/time.h>

#include <hostbase/errinfo.h>
#include <qev/resdb.h>
#include <qev/resource.h>

#include "cbx/export.h"

CBX_BEGIN_DECLS

// Splits spec in place at its colons (the caller's text keeps the host
// only) and opens the database; with db2, also program 390110 version 1
// (its failure leaves *db2 NULL). A spec of more than 88 characters: QEV
// code 17.
CBX_EXPORT errinfo* cbx_resdb_net2(char* spec, resdb** db, resdb** db2);
CBX_EXPORT errinfo* cbx_resdb_net(char* spec, resdb** db);
// Poll callback of the database's handle: cancels a call running past 40 s
// when the process is asked to quit.
CBX_EXPORT int32_t cbx_resdb_net2_callback(const struct timeval* elapsed, void* arg);

// One operation on the thread's cached database of server (opened when
// missing or when another server is named; an error drops it).
CBX_EXPORT errinfo* cbx_resdb_query_count(const char* server, attrlist query, attrlist wanted, int32_t count,
                                          reslist** out);
CBX_EXPORT errinfo* cbx_resdb_query(const char* server, attrlist query, attrlist wanted, reslist** out);
CBX_EXPORT errinfo* cbx_resdb_update(const char* server, resource* res);
CBX_EXPORT errinfo* cbx_resdb_retlist(const char* server, residlist* ids, attrlist wanted, reslist** out);
CBX_EXPORT resdb* get_Svcdb(void);
CBX_EXPORT void Svcdb_cleanup(void);

// The first "executable path" value, ending in "/" (malloc'ed), or NULL.
CBX_EXPORT char* get_rcmd_path(attrlist attrs);

// Runs a volume operation on a device (looked up by name when *chain is
// NULL) and polls it until it ends; a "volume message" at the end is the
// error (number 5). Polls stop at the quit request.
CBX_EXPORT errinfo* cbx_qev_volop(const char* server, const char* op, const char* device, reslist** chain,
                                  int32_t verbose, const char* write_enabled);
CBX_EXPORT errinfo* qev_volume_operation(resdb* db, const char* op, const char* device, reslist** chain,
                                         int32_t verbose, const char* write_enabled);

// The servers that know client (NULL: every server found), sorted: those
// named by the local agent's "CBX" resources and those answering the
// resource manager's broadcast; with check, only released servers.
CBX_EXPORT vallist cbx_servers_for_client(const char* client, int32_t check);
// The server of client (a copy; never NULL): one that knows it (the
// namesake of the client host first), else the client host or the second
// host when it runs the save daemon, else the server alias, else this host.
CBX_EXPORT char* cbx_findserver(const char* client, const char* second, int32_t verbose);

// Returns server; the path buffer is left as it is.
CBX_EXPORT char* cbx_findindex(char* server, char* path, int32_t flag);

CBX_END_DECLS
