// Loopback emulation of IPX and SPX (address family 6).
//
// Linux has no IPX. With the setting CBX_IPX_EMULATION unset or "absent",
// IPX and SPX sockets cannot be made (errno 147) and SAP is not in use. With
// CBX_IPX_EMULATION=loopback an IPX datagram socket is a UDP socket and an
// SPX socket a TCP socket on 127.0.0.1; IPX socket number s (1..65535) is
// port ((s - 1 + base) mod 65535) + 1, a one-to-one map, and socket number 0
// (any) is port 0. Every IPX node, the broadcast node included, is this
// host. Settings (environment, read at each use):
//   CBX_IPX_EMULATION  "absent" (default) or "loopback"
//   CBX_IPX_PORT_BASE  base of the map, 0..65534 (default 30000)
//   CBX_IPX_NETWORK    this host's network number, 8 hex digits (default
//                      00000001); the node number is 00:00:7f:00:00:01.
#pragma once

#include <stdint.h>

#include "hostbase/export.h"

HB_BEGIN_DECLS

// 1 when the emulation is on.
HB_EXPORT int32_t hb_ipx_enabled(void);
// UDP/TCP port of an IPX socket number (host order both), and back.
HB_EXPORT uint16_t hb_ipx_port(uint16_t ipx_socket);
HB_EXPORT uint16_t hb_ipx_socket_of_port(uint16_t port);

HB_END_DECLS
