// Network directory: services and hosts from the system's files, the IPX
// hosts file, literal IPX addresses and SAP, in the published servent and
// hostent shapes, held per thread.
//
// Files: the services and hosts files are "drivers/etc/services" and
// "drivers/etc/hosts" of the system directory (the file shim's), or
// /etc/services and /etc/hosts when the system directory has none. The IPX
// hosts file is $NWIPXHost, else "drivers/etc/hosts.ipx" of the system
// directory.
#pragma once

#include <netdb.h>
#include <stdint.h>

#include "hostbase/dataarea.h"
#include "hostbase/export.h"

HB_BEGIN_DECLS

// s_port is in network byte order (as the system's lookups give it).
HB_EXPORT struct servent* vrdn_getservbyname(const char* name, const char* proto);
// port: the number as written in the file.
HB_EXPORT struct servent* vrdn_getservbyport(int port, const char* proto);
// family: 0 any, 2 IP, 6 IPX.
HB_EXPORT struct hostent* vrdn_gethostbyname(const char* name, int family);
HB_EXPORT struct hostent* vrdn_gethostbyaddr(const char* addr, int len, int family);

// Advertises an RPC service at an IPX socket address over SAP; 0 on success
// or when SAP is not in use, -1 (errno) on failure.
HB_EXPORT int32_t advertiseaddr(const char* service, const struct sockaddr* addr);

// Constructor of the calling thread's net-directory data area.
HB_EXPORT dataarea_ctor get_netdir_init(void);

// Parses an IPX address text (network number, then node number) into 10
// bytes; 1 or 0 when invalid.
HB_EXPORT int32_t hb_ipx_aton(const char* text, uint8_t out[10]);

HB_END_DECLS
