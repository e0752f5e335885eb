// Private pieces shared by the socket, network-directory and IPX files.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

#include <array>
#include <string>

#include "hostbase/sockets.h"

namespace hb::net {

// --- IPX emulation (ipx.cpp) -------------------------------------------------
// True when the setting asks for the loopback emulation.
bool ipx_enabled();
// Creates the UDP (datagram) or TCP (stream) socket behind an IPX or SPX
// socket; -1 with a Linux errno.
int ipx_socket(int type, int protocol);
// Remembers / forgets what kind a descriptor is (every new socket passes).
void note_socket(int fd, bool ipx);
bool is_ipx(int fd);
// IPX address -> the loopback address behind it; false (errno) when the
// address is not IPX or too short.
bool ipx_to_inet(const sockaddr* a, socklen_t len, sockaddr_in* out);
// Loopback address -> the IPX address it stands for, written into a
// caller's buffer of *len bytes (cut like the system does); *len becomes 14.
void inet_to_ipx(const sockaddr_in& in, sockaddr* out, socklen_t* len);
// This host's emulated IPX address (network and node), socket 0.
bool own_ipx_address(hb_sockaddr_ipx* out);

// --- network directory (netdir.cpp) -----------------------------------------
// Parses an IPX address text (network then node) into 10 bytes.
bool parse_ipx_text(const char* text, uint8_t out[10]);

}  // namespace hb::net
