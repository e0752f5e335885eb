// The server's resource database: opening it from a server specification,
// the thread's cached connection with its query, update and retlist calls,
// and volume operations on a device with their polling.
#include "cbx/svcdb.h"

#include <errno.h>
#include <unistd.h>

#include <callnet/clnt.h>
#include <hostbase/catalog.h>
#include <hostbase/errinfo.h>
#include <hostbase/killevent.h>
#include <hostbase/osfacts.h>
#include <hostbase/output.h>
#include <callnet/pmap.h>
#include <callnet/rpcstate.h>
#include <hostbase/sockets.h>
#include <hostbase/sysdesc.h>
#include <netinet/in.h>
#include <qev/qev.h>
#include <qev/qevclnt.h>
#include <qev/resdb.h>
#include <qev/vrdnauth.h>

#include <functional>
#include <string>

#include "cbx/resutil.h"
#include "cbx/rmproto.h"
#include "cbx/saveproto.h"
#include "cbx_internal.h"

namespace {

constexpr size_t kSpecMax = 88;
constexpr uint32_t kVolopPollMs = 2000;

// The shared answer of this file's calls to bad arguments, such as a null pointer or an overlong
// server specification.
errinfo* illegal() { return err_set(ERRT_QEV, 17); }

// Long call time-out, and a poll that cancels a call running past 40 s
// once the process is asked to quit.
void tune(resdb* db) {
  struct timeval tmo = {180, 0};
  resdb_timeout(db, &tmo);
  if (CLIENT* c = resnet_share_handle(db)) {
    clnt_poll p{5, 0, cbx_resdb_net2_callback, nullptr};
    clnt_control(c, CLSET_POLL, reinterpret_cast<char*>(&p));
  }
}

// In the attribute list a null ends the values of each attribute and one more null ends the list.
// Only a connection that opened is tuned; on failure the error goes back as it is.
errinfo* open_net(const char* host, const char* prog, const char* vers, resdb** out) {
  attrlist d = attrlist_build("hostname", host, nullptr, "ONC program number", prog, nullptr, "ONC version number",
                              vers, nullptr, nullptr);
  errinfo* e = resdb_net(d, 1, 0, out);
  attrlist_free(d);
  if (!e) tune(*out);
  return e;
}

// Returns a pointer into the list, not a copy, so it is good only until the list is freed. A
// missing attribute and one without values both give null.
const char* first_value(const attr* list, const char* name) {
  const attr* a = attrlist_find(list, name);
  return a && a->values ? a->values->text : nullptr;
}

// The cached database of server, opened when missing.
errinfo* cached(const char* server, resdb** db) {
  cbx_t* t = cbx::state();
  if (!t) return err_setall(ERRT_SYSTEM, 0, ENOMEM, nullptr);
  if (!server || strlen(server) > kSpecMax) return illegal();
  // The comparison is exact, so another spelling of the same host reopens the connection. The
  // cleanup has to come before the copy, because it empties svcdb_host.
  if (strcmp(server, t->svcdb_host) != 0) {
    Svcdb_cleanup();
    snprintf(t->svcdb_host, sizeof t->svcdb_host, "%s", server);
  }
  if (!t->svcdb) {
    char spec[kSpecMax + 1];
    // Works on a copy because cbx_resdb_net2 writes NULs over the colons in its argument. If
    // opening fails, svcdb stays null and the next call tries again.
    snprintf(spec, sizeof spec, "%s", server);
    resdb* d = nullptr;
    if (errinfo* e = cbx_resdb_net(spec, &d)) return e;
    t->svcdb = d;
  }
  *db = t->svcdb;
  return nullptr;
}

// An error drops the cached connection; the next call opens it again.
errinfo* dropped_on(errinfo* e) {
  if (!e) return nullptr;
  // The error is copied before the connection is closed, so the result does not depend on what
  // closing does to the original. The second copy is the one returned, and the text of the first
  // is freed.
  errinfo keep{};
  err_dup2(e, &keep);
  Svcdb_cleanup();
  errinfo* out = err_dup(&keep);
  free(keep.text);
  return out;
}

struct VolopIo {
  // The device's resource by name (first look-up), or by id (polls).
  std::function<errinfo*(reslist** out)> lookup;
  std::function<errinfo*(reslist** out, const resource* dev)> poll;
  std::function<errinfo*(resource* dev)> update;
};

// Starts one operation on a device and waits for its end. The update writes the operation name
// into the device's resource; the loop then reads the resource back until that name is gone or has
// changed. VolopIo hides whether the calls go through the cached connection or a caller's own.
errinfo* volop(const VolopIo& io, const char* op, const char* device, reslist** chain, int32_t verbose,
               const char* write_enabled) {
  if (!chain || !op || !device) return illegal();
  // A chain passed in by the caller is used as it stands, including its volume label. Only a
  // freshly looked up device has the label cleared. The chain stays with the caller, even on an
  // error.
  if (!*chain) {
    if (errinfo* e = io.lookup(chain)) return e;
    if (*chain) attrlist_set(&(*chain)->attrs, "volume label", nullptr);
  }
  if (!*chain) return err_setstr(ERRT_QEV, 12, cbx::cat(205, "no device named %s"), device);
  reslist* dev = *chain;
  attrlist_set(&dev->attrs, "volume operation", op);
  attrlist_set(&dev->attrs, "message", nullptr);
  attrlist_set(&dev->attrs, "volume message", nullptr);
  attrlist_set(&dev->attrs, "volume name", nullptr);
  if (strcasecmp(op, "Mount") == 0) attrlist_set(&dev->attrs, "write enabled", write_enabled);
  // The update may replace the attribute list or the id, so both are written back before the error
  // is tested. Otherwise the chain could go on holding stale values.
  resource r{dev->attrs, dev->rid};
  errinfo* e = io.update(&r);
  dev->attrs = r.attrs;
  dev->rid = r.rid;
  if (e) return e;
  std::string last;
  std::string volmsg;
  for (;;) {
    reslist* got = nullptr;
    if ((e = io.poll(&got, &r))) return e;
    // A device that is no longer found ends the wait without an error.
    if (!got) return nullptr;
    const char* now = first_value(got->attrs, "volume operation");
    // A missing value or a different name both count as the end; case is ignored. For "Mount", a
    // reading of "mount" keeps polling.
    bool ended = !now || strcasecmp(now, op) != 0;
    const char* msg = first_value(got->attrs, "message");
    const char* vm = first_value(got->attrs, "volume message");
    volmsg = vm ? vm : "";
    // last is filled only when verbose is set, so the prints after the loop stay silent otherwise.
    // It takes a copy because msg points into got, which is freed next.
    bool fresh = verbose && msg && last != msg;
    if (fresh) last = msg;
    reslist_free(got);
    if (ended) break;
    // A new message is shown; the next read still waits its turn.
    if (fresh) printerr("%s: %s", device, last.c_str());
    // Quitting is tested on both sides of the pause, so that a request made during the wait does
    // not lead to another poll. The operation on the device is not undone.
    if (quit_now()) return err_setall(ERRT_RPC, 0, 27, nullptr);
    delay(kVolopPollMs);
    if (quit_now()) return err_setall(ERRT_RPC, 0, 27, nullptr);
  }
  // A volume message in the final reading turns the result into an error carrying that text. The
  // last progress message is printed first unless it says the same.
  if (!volmsg.empty()) {
    if (!last.empty() && last != volmsg) printerr("%s: %s", device, last.c_str());
    return err_setall(0, 0, 5, volmsg.c_str());
  }
  if (!last.empty()) printerr("%s: %s", device, last.c_str());
  return nullptr;
}

attrlist polled_attrs() {
  attrlist w = nullptr;
  for (const char* n : {"volume operation", "volume message", "volume label", "volume current capacity",
                        "volume expiration", "message", "media type", "volume type"})
    attrlist_add(&w, n, nullptr);
  return w;
}

attrlist device_query(const char* device) {
  return attrlist_build("type", "CBX device", nullptr, "name", device, nullptr, nullptr);
}

// The fixed server alias: a host name that sites map to their server.
constexpr const char* kServerAlias = "cbxserver";

// Adds an answering server of the broadcast to the thread's candidates.
int32_t heard(void*, void* sender) {
  cbx_t* t = cbx::state();
  if (!t || !sender) return 0;
  const auto* sa = static_cast<const sockaddr*>(sender);
  vallist names = nullptr;
  // The address is turned into host names, and only the first is used. A name similar to one
  // already listed is skipped, so a server that answers twice, or was found by the resource query,
  // is not added again.
  if (sa->sa_family == AF_INET) {
    const auto* sin = static_cast<const sockaddr_in*>(sender);
    names = vallistbyaddr(reinterpret_cast<const char*>(&sin->sin_addr), 4, AF_INET);
  } else {
    // IPX: network and node, 10 bytes after the family and socket.
    names = vallistbyaddr(reinterpret_cast<const char*>(sender) + 2, 10, sa->sa_family);
  }
  if (names && !similarname(t->servers, names->text)) {
    if (vallist_addsort(&t->servers, names->text)) ++t->nservers;
  }
  vallist_free(names);
  return 0;  // always more answers
}

void forget_candidates(cbx_t* t) {
  t->servers = vallist_free(t->servers);
  t->nservers = 0;
}

// An error and an empty answer both count as no. When it returns true the caller must free *out.
bool query_one(const char* server, attrlist q, reslist** out) {
  *out = nullptr;
  return cbx_resdb_query_count(server, q, nullptr, 1, out) == nullptr && *out != nullptr;
}

// Tests by creating a client handle and destroying it at once; no call is made on it. Null and
// empty names give false.
bool serves_savedaemon(const char* host) {
  if (!host || !*host) return false;
  CLIENT* c = cn_clnt_create(host, CBXPROG, CBXVERS, nullptr);
  if (!c) return false;
  cbx::destroy_client(c);
  return true;
}

}  // namespace

extern "C" {

// Gathers candidates from the resource query and two broadcasts, then filters them into a new list
// that the caller must free. With client set, a server stays only if it knows that client. The
// thread's cached connection is closed along the way, so a pointer from get_Svcdb does not survive
// this call.
CBX_EXPORT vallist cbx_servers_for_client(const char* client, int32_t check) {
  cbx_t* t = cbx::state();
  if (!t) return nullptr;
  // heard() appends to the thread's list, so names left from an earlier search would otherwise mix
  // with the new ones.
  forget_candidates(t);
  if (qev_client(0, nullptr, 1)) {
    attrlist q = attrlist_build("type", "CBX", nullptr, nullptr);
    reslist* out = nullptr;
    if (qev_query(q, nullptr, 64, &out) == nullptr)
      for (reslist* r = out; r; r = r->next)
        if (const char* h = first_value(r->attrs, "hostname"))
          if (vallist_addsort(&t->servers, h)) ++t->nservers;
    reslist_free(out);
    attrlist_free(q);
  }
  cn_clnt_broadcast(RMPROG, 2, 0, cbx::xp(cbx::void_codec), nullptr, cbx::xp(cbx::void_codec), nullptr, heard);
  clnt_ipx_broadcast(RMPROG, 2, 0, cbx::xp(cbx::void_codec), nullptr, cbx::xp(cbx::void_codec), nullptr,
                     heard);
  vallist result = nullptr;
  if (check == 0 || client) {
    for (val* v = t->servers; v; v = v->next) {
      // Each candidate starts with no cached connection, and the two queries below then share the
      // one opened for it.
      Svcdb_cleanup();
      reslist* out = nullptr;
      if (client) {
        attrlist q = attrlist_build("type", "CBX client", nullptr, "name", client, nullptr, nullptr);
        bool known = query_one(v->text, q, &out);
        attrlist_free(q);
        reslist_free(out);
        if (!known) continue;
      }
      if (check) {
        attrlist q = attrlist_build("type", "CBX", nullptr, nullptr);
        bool found = query_one(v->text, q, &out);
        attrlist_free(q);
        // rs points into out, so the "Test" state has to be read before out is freed.
        const attr* rs = found ? attrlist_find(out->attrs, "release state") : nullptr;
        bool test = rs && vallist_find(rs->values, "Test");
        reslist_free(out);
        if (!found || test) continue;
      }
      vallist_addsort(&result, v->text);
    }
  } else {
    result = vallist_dup(t->servers);
  }
  forget_candidates(t);
  Svcdb_cleanup();
  return result;
}

// Tries in turn the servers found on the network, the client's own host, the second host, the
// fixed alias and at last the local host. The result is allocated with strdup, so the caller frees
// it and must allow for null when memory runs out.
CBX_EXPORT char* cbx_findserver(const char* client, const char* second, int32_t verbose) {
  vallist servers = cbx_servers_for_client(client, 0);
  if (servers) {
    const char* chosen = servers->text;
    if (servers->next) {
      if (verbose) {
        std::string list;
        for (val* v = servers; v; v = v->next) list += std::string(list.empty() ? "" : ", ") + v->text;
        printerr("%s (%s)\n", cbx::cat(5, "Warning - extra servers registered"), list.c_str());
      }
      // The first name in the sorted list is the default, but a client that is itself a listed
      // server is preferred. With servers "alpha" and "beta" and client "beta", "beta" is chosen.
      for (val* v = servers; v; v = v->next)
        if (client && strcasecmp(v->text, client) == 0) chosen = v->text;
    }
    if (verbose) printinfo(cbx::cat(3, "Using %s as server for %s\n"), chosen, client ? client : "");
    // chosen points into the list, so it is copied before the list is freed.
    char* out = strdup(chosen);
    vallist_free(servers);
    if (!out && verbose) printerr("%s", vdcatgets(Catd, 1, 1, "finding server: out of memory"));
    return out;
  }
  if (serves_savedaemon(client)) {
    if (verbose) printinfo(cbx::cat(4, "Using %s as server\n"), client);
    return strdup(client);
  }
  // A second host equal to the client is skipped, since it has just been tried.
  if (second && (!client || strcasecmp(second, client) != 0) && serves_savedaemon(second)) {
    if (verbose) printinfo(cbx::cat(4, "Using %s as server\n"), second);
    return strdup(second);
  }
  if (hostent* h = vdgethostbyname(kServerAlias)) {
    // The host's own name is returned where the look-up gives one, and the alias otherwise.
    std::string name = h->h_name ? h->h_name : kServerAlias;
    if (verbose)
      printinfo(cbx::cat(6, "Using %s (the host %s) as server for %s\n"), kServerAlias, name.c_str(),
                client ? client : "");
    return strdup(name.c_str());
  }
  const char* me = getlocalhost();
  if (verbose)
    printinfo(cbx::cat(7, "%s is not in the host table; using the local host %s as server\n"), kServerAlias,
              me ? me : "localhost");
  return strdup(me ? me : "localhost");
}

CBX_EXPORT int32_t cbx_resdb_net2_callback(const struct timeval* elapsed, void*) {
  // Whole seconds are compared, so a call can be cancelled from 41 seconds on. Returning 1 asks
  // for the cancel, and only when quit_now() reports 1.
  if (!elapsed || elapsed->tv_sec <= 40) return 0;
  return quit_now() == 1 ? 1 : 0;
}

// Takes "host", "host:program" or "host:program:version" and opens the database there. The
// specification must be writable: its colons are overwritten, so the caller is left with just the
// host part.
CBX_EXPORT errinfo* cbx_resdb_net2(char* spec, resdb** db, resdb** db2) {
  if (!db) return illegal();
  *db = nullptr;
  if (db2) *db2 = nullptr;
  vrdn_authinit(nullptr, "cbxd", -1, nullptr);
  if (!spec || strlen(spec) > kSpecMax) return illegal();
  char* host = spec;
  char* prog = nullptr;
  char* vers = nullptr;
  if (char* c = strchr(host, ':')) {
    *c = 0;
    prog = c + 1;
    if (char* c2 = strchr(prog, ':')) {
      *c2 = 0;
      vers = c2 + 1;
    }
  }
  // Base 0 also accepts hexadecimal, and turning the number back into decimal makes the comparison
  // below work for either form. An empty part takes the default, so "host::3" keeps program 390109
  // and asks for version 3.
  std::string p = prog && *prog ? std::to_string(strtoul(prog, nullptr, 0)) : "390109";
  std::string v = vers && *vers ? std::to_string(strtoul(vers, nullptr, 0)) : "2";
  // Another program number needs the other authentication name, and it has to be set before the
  // connection is opened.
  if (p != "390109") vrdn_authinit(nullptr, "cbxexec", -1, nullptr);
  if (errinfo* e = open_net(host, p.c_str(), v.c_str(), db)) return e;
  if (db2) {
    resdb* d2 = nullptr;
    // The second connection is optional: if it cannot be opened, *db2 stays null and the call
    // still succeeds.
    if (!open_net(host, "390110", "1", &d2)) *db2 = d2;
  }
  return nullptr;
}

CBX_EXPORT errinfo* cbx_resdb_net(char* spec, resdb** db) { return cbx_resdb_net2(spec, db, nullptr); }

// The thread's state keeps ownership. The pointer is null before the first query and goes stale
// when the server changes or a call fails.
CBX_EXPORT resdb* get_Svcdb(void) {
  cbx_t* t = cbx::state();
  return t ? t->svcdb : nullptr;
}

// May be called repeatedly. Emptying the host name makes the next cached() call see a new server
// and store its name again.
CBX_EXPORT void Svcdb_cleanup(void) {
  cbx_t* t = cbx::state();
  if (!t) return;
  if (t->svcdb) RESDB_CLOSE(t->svcdb);
  t->svcdb = nullptr;
  t->svcdb_host[0] = 0;
}

CBX_EXPORT errinfo* cbx_resdb_query_count(const char* server, attrlist query, attrlist wanted, int32_t count,
                                          reslist** out) {
  resdb* db = nullptr;
  if (errinfo* e = cached(server, &db)) return e;
  return dropped_on(resdb_query(db, query, wanted, count, out));
}

CBX_EXPORT errinfo* cbx_resdb_query(const char* server, attrlist query, attrlist wanted, reslist** out) {
  return cbx_resdb_query_count(server, query, wanted, RESDB_MAXANSWERS, out);
}

CBX_EXPORT errinfo* cbx_resdb_update(const char* server, resource* res) {
  resdb* db = nullptr;
  if (errinfo* e = cached(server, &db)) return e;
  return dropped_on(RESDB_UPDATE(db, res));
}

CBX_EXPORT errinfo* cbx_resdb_retlist(const char* server, residlist* ids, attrlist wanted, reslist** out) {
  resdb* db = nullptr;
  if (errinfo* e = cached(server, &db)) return e;
  return dropped_on(RESDB_RETLIST(db, ids, wanted, out));
}

CBX_EXPORT char* get_rcmd_path(attrlist attrs) {
  const char* v = first_value(attrs, "executable path");
  if (!v || !*v) return nullptr;
  size_t n = strlen(v);
  bool slash = v[n - 1] == '/';
  // Two spare bytes cover an added slash and the NUL: "/usr/bin" has 8 characters and gets 10
  // bytes for "/usr/bin/". The caller frees the result.
  char* out = static_cast<char*>(malloc(n + 2));
  if (!out) return nullptr;
  memcpy(out, v, n);
  if (!slash) out[n++] = '/';
  out[n] = 0;
  return out;
}

CBX_EXPORT errinfo* cbx_qev_volop(const char* server, const char* op, const char* device, reslist** chain,
                                  int32_t verbose, const char* write_enabled) {
  // The lambdas capture by reference, which holds because volop uses them only before this
  // function returns.
  VolopIo io;
  io.lookup = [&](reslist** out) {
    attrlist q = device_query(device);
    errinfo* e = cbx_resdb_query_count(server, q, nullptr, 1, out);
    attrlist_free(q);
    return e;
  };
  io.poll = [&](reslist** out, const resource* dev) {
    // Polls by the resource id that the update left in r, not by name, and asks only for the
    // attributes listed in polled_attrs.
    residlist id{};
    id.rid = dev->rid;
    attrlist w = polled_attrs();
    errinfo* e = cbx_resdb_retlist(server, &id, w, out);
    attrlist_free(w);
    return e;
  };
  io.update = [&](resource* dev) { return cbx_resdb_update(server, dev); };
  return volop(io, op, device, chain, verbose, write_enabled);
}

// Does the same work as cbx_qev_volop on a connection the caller owns. It bypasses the thread's
// cache, so an error does not close db.
CBX_EXPORT errinfo* qev_volume_operation(resdb* db, const char* op, const char* device, reslist** chain,
                                         int32_t verbose, const char* write_enabled) {
  if (!db) return illegal();
  VolopIo io;
  io.lookup = [&](reslist** out) {
    attrlist q = device_query(device);
    errinfo* e = resdb_query(db, q, nullptr, 1, out);
    attrlist_free(q);
    return e;
  };
  // The resource argument goes unused here: each poll looks the device up again by its name.
  io.poll = [&](reslist** out, const resource*) {
    attrlist q = device_query(device);
    attrlist w = polled_attrs();
    errinfo* e = resdb_query(db, q, w, 1, out);
    attrlist_free(q);
    attrlist_free(w);
    return e;
  };
  io.update = [&](resource* dev) { return RESDB_UPDATE(db, dev); };
  return volop(io, op, device, chain, verbose, write_enabled);
}

CBX_EXPORT char* cbx_findindex(char* server, char* path, int32_t) {
  if (!path) {
    char cwd[1024];
    if (!getcwd(cwd, sizeof cwd)) {
      printerr("%s", cbx::cat(153, "cannot discover current directory\n"));
      return server;
    }
  }
  return server;
}

}  // extern "C"
