// The stand-in database server for the core's benchmarks: its database
// folder under /dev/shm (kept off the disk), its log, the server over
// loopback TCP, and the server-connection entry that names it.
#pragma once

#include <ntest/peer.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "sqli_loopback.h"

namespace sqliloop {

struct PeerRun {
  std::string dir, log;
  std::unique_ptr<ntest::PythonScript> peer;
};

// Makes the folder (`prefix` names it), runs `prepare` on it (the
// database file, made before the server opens it), starts the server and
// registers it as `entry`; false on any failure.
template <class Prepare>
bool start_sql_peer(const char* prefix, const char* peer_py, const char* authlib, const char* entry, PeerRun& r,
                    Prepare prepare) {
  std::string tmpl = std::string("/dev/shm/") + prefix + "XXXXXX";
  if (!mkdtemp(tmpl.data())) return false;
  r.dir = tmpl;
  r.log = r.dir + "/p.log";
  if (!prepare(r.dir)) return false;
  r.peer = std::make_unique<ntest::PythonScript>(
      peer_py, std::vector<std::string>{"serve", "--tcp", "--db", r.dir, "--log", r.log}, true);
  int port = r.peer->port();
  std::string ready;
  if (port <= 0 || !r.peer->read_line(&ready)) return false;
  return register_server(port, authlib, entry);
}

}  // namespace sqliloop
