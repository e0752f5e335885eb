// Record lookups by name, clone choice, mounted volumes, service
// registration on every transport and the local-caller check.
#include "cbx/volchoice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include <callnet/pmap.h>
#include <callnet/xdrfr.h>
#include <hostbase/ipx.h>
#include <callnet/rpcstate.h>
#include <hostbase/killevent.h>
#include <hostbase/output.h>
#include <hostbase/sockets.h>
#include <hostbase/sysdesc.h>

#include "cbx/mmdbclnt.h"
#include "cbx/recover.h"
#include "cbx/savefile.h"
#include "cbx/svcdb.h"
#include "cbx_internal.h"

namespace {

constexpr size_t kNameMax = 1023;
// Both bits make pick_one_clone treat a clone as second choice. A clone with kSuspect also needs
// the caller's allow flag, while kSuspect2 alone does not.
constexpr uint32_t kSuspect = 0x10000;
constexpr uint32_t kSuspect2 = 0x20000;
constexpr uint32_t kNearLine = 0x1;

bool ends_with_backslash(const std::string& s) { return !s.empty() && s.back() == '\\'; }

// True only if the call succeeded, the status is 0 and a record came back. The reply may hold data
// even after false, so callers release it in both cases. The key borrows the text of name for the
// length of the call.
bool lookup(const std::string& name, int32_t time, mlookup_reply* reply) {
  cbx_key key{};
  key.kind = 0;
  key.u.name = const_cast<char*>(name.c_str());
  cbx_qtime qt{1, time};
  if (cbx_lookup(&key, &qt, reply) != nullptr) return false;
  return reply->status.status == 0 && reply->rec != nullptr;
}

// Only the exact value "1" switches this on, and it is read anew at each call.
bool allow_unreserved() {
  const char* v = getenv("CBX_LOCAL_UNRESERVED");
  return v && strcmp(v, "1") == 0;
}

}  // namespace

extern "C" {

// Tries the name as given, then with a backslash added. After 1 the caller owns the reply and must
// release it with xdr_mlookup_reply, as dircont does. After 0 the reply is all zero.
CBX_EXPORT int32_t getlr(const char* name, int32_t time, mlookup_reply* reply) {
  if (!name || !reply) return 0;
  std::string n = name;
  if (lookup(n, time, reply)) return 1;
  // The xdr calls on __xdr release what a structure points to. This clears the failed answer
  // before the reply is filled again.
  xdr_mlookup_reply(&__xdr, reply);
  if (!ends_with_backslash(n)) {
    // The directory form, on a copy of the caller's text.
    if (lookup(n + "\\", time, reply)) return 1;
    xdr_mlookup_reply(&__xdr, reply);
  }
  memset(reply, 0, sizeof *reply);
  return 0;
}

// Joins dir and name with a backslash where dir lacks one. The returned entries belong to the
// caller. Null means that no record was found or that it gave no entries.
CBX_EXPORT dosdirentry* dircont(const char* dir, const char* name, int32_t time) {
  std::string path = dir ? dir : "";
  if (!path.empty() && !ends_with_backslash(path)) path += '\\';
  path += name ? name : "";
  mlookup_reply reply{};
  if (!getlr(path.c_str(), time, &reply)) {
    if (!Quit) printerr(cbx::cat(210, "Could not find directory continuation %s\n"), path.c_str());
    return nullptr;
  }
  dosattr attrs{};
  dosdirentry* out = nullptr;
  if (getua(reply.rec, &attrs)) {
    out = attrs.entries;
    // Detached first, so that releasing attrs below does not free the list being returned.
    attrs.entries = nullptr;
  }
  xdr_dosattr(&__xdr, &attrs);
  xdr_mlookup_reply(&__xdr, &reply);
  return out;
}

// Mode -1 accepts the first record found. Any other mode insists on the directory form: for "C:\a"
// a record under that very name is dropped and "C:\a\" is looked up. The result is freed with
// freesr.
CBX_EXPORT cbx_srpair* getsrbyname(const char* name, int32_t time, int32_t mode) {
  if (!name || strlen(name) >= kNameMax) return nullptr;
  auto* attrs = static_cast<dosattr*>(calloc(1, sizeof(dosattr)));
  if (!attrs) {
    printerr("%s", cbx::cat(27, "out of memory!\n"));
    return nullptr;
  }
  std::string n = name;
  mlookup_reply reply{};
  bool found = false;
  for (;;) {
    found = lookup(n, time, &reply);
    if (found) {
      // A record whose attributes cannot be read ends the search, without a try at the directory
      // form.
      if (!getua(reply.rec, attrs)) {
        found = false;
        xdr_mlookup_reply(&__xdr, &reply);
        break;
      }
      if (mode == -1 || ends_with_backslash(n)) break;
    }
    // Reply and attributes are both released and zeroed, so that the second lookup starts from
    // empty structures.
    xdr_mlookup_reply(&__xdr, &reply);
    memset(&reply, 0, sizeof reply);
    xdr_dosattr(&__xdr, attrs);
    memset(attrs, 0, sizeof *attrs);
    found = false;
    // Ends the loop after two rounds at most, since the second name always ends in a backslash.
    if (ends_with_backslash(n)) break;
    n += '\\';
  }
  if (!found) {
    free(attrs);
    return nullptr;
  }
  auto* pair = static_cast<cbx_srpair*>(calloc(1, sizeof(cbx_srpair)));
  if (!pair) {
    xdr_mlookup_reply(&__xdr, &reply);
    xdr_dosattr(&__xdr, attrs);
    free(attrs);
    return nullptr;
  }
  pair->sr = reply.rec;
  // The record now belongs to the pair, so it is taken out before the rest of the reply is
  // released.
  reply.rec = nullptr;
  xdr_mlookup_reply(&__xdr, &reply);
  pair->attrs = attrs;
  return pair;
}

// Takes null, and pairs with either half missing. The xdr calls release what the structures point
// to, and free then releases the structures themselves.
CBX_EXPORT void freesr(cbx_srpair* pair) {
  if (!pair) return;
  if (pair->attrs) {
    xdr_dosattr(&__xdr, pair->attrs);
    free(pair->attrs);
  }
  if (pair->sr) {
    xdr_saverec(&__xdr, pair->sr);
    free(pair->sr);
  }
  free(pair);
}

CBX_EXPORT void set_DisableCattrMess(int32_t flag) {
  if (cbx_t* t = cbx::state()) t->disable_cattr_mess = flag;
}

// Walks the clones in order. One with a fragment on a volume in ids is returned at once, then one
// on a near-line volume is favoured, then the first without suspect flags, and last a suspect one.
// The result points into ss and must not be freed on its own.
CBX_EXPORT ssclone_t* pick_one_clone(ss_t* ss, const volid_t* ids, int32_t count, int32_t allow) {
  if (!ss) return nullptr;
  ssclone_t* preferred = nullptr;
  ssclone_t* fallback = nullptr;
  for (u_int c = 0; c < ss->clones.clones_len; ++c) {
    ssclone_t* cl = &ss->clones.clones_val[c];
    if (cl->flags & (kSuspect | kSuspect2)) {
      // Among suspect clones, one without kSuspect replaces one that has it. Suspect clones are
      // not compared with ids.
      if (!fallback || ((fallback->flags & kSuspect) && !(cl->flags & kSuspect))) fallback = cl;
      continue;
    }
    bool skip = false;
    for (u_int f = 0; f < cl->frags.frags_len && !skip; ++f) {
      volid_t v = cl->frags.frags_val[f].volid;
      for (int32_t i = 0; i < count; ++i)
        if (ids && ids[i] == v) return cl;
      // Looked up only after the comparison with ids, so a volume listed there needs no record. A
      // clone with an unknown volume is passed over.
      vol_t* vol = find_vol(v);
      if (!vol) {
        skip = true;
        break;
      }
      if ((vol->availability & kNearLine) && !preferred) preferred = cl;
    }
    if (skip) continue;
    if (preferred) return preferred;
    // The first clone without flags displaces a suspect fallback and is then kept against later
    // ones.
    if (!fallback || (fallback->flags & (kSuspect | kSuspect2))) fallback = cl;
  }
  if (!fallback) return nullptr;
  if ((fallback->flags & kSuspect) && !allow) return nullptr;
  return fallback;
}

// Returns 1 if the id was added or already present, and 0 for null arguments or lack of memory,
// with the list unchanged.
CBX_EXPORT int32_t add_vid(volid_t id, volid_t** list, int32_t* count) {
  if (!list || !count) return 0;
  for (int32_t i = 0; i < *count; ++i)
    if ((*list)[i] == id) return 1;
  // Space is added two slots at a time, so an even count means the array is full: it grows at 0,
  // 2, 4 and so on. The old block is freed, so *list must be null or come from malloc, and must
  // have been grown in this same way.
  if (*count % 2 == 0) {
    auto* grown = static_cast<volid_t*>(malloc(sizeof(volid_t) * static_cast<size_t>(*count + 2)));
    if (!grown) return 0;
    if (*count) memcpy(grown, *list, sizeof(volid_t) * static_cast<size_t>(*count));
    free(*list);
    *list = grown;
  }
  (*list)[(*count)++] = id;
  return 1;
}

// The count restarts at 0, but *list is not cleared. The first add_vid frees it, so it must hold
// null or an allocated block on entry.
CBX_EXPORT void get_mounted_vols(resdb* db, volid_t** list, int32_t* count) {
  if (!list || !count) return;
  *count = 0;
  attrlist q = attrlist_build("type", "CBX device", nullptr, nullptr);
  attrlist w = attrlist_build("volume name", nullptr, nullptr);
  reslist* devs = nullptr;
  errinfo* e;
  if (db) {
    e = resdb_query(db, q, w, RESDB_MAXANSWERS, &devs);
  } else {
    const char* me = getlocalhost();
    e = cbx_resdb_query(me ? me : "localhost", q, w, &devs);
  }
  attrlist_free(q);
  attrlist_free(w);
  // A failed query is treated like an empty answer and leaves the count at 0.
  for (reslist* r = e ? nullptr : devs; r; r = r->next) {
    const attr* a = attrlist_find(r->attrs, "volume name");
    if (!a || !a->values || !a->values->text[0]) continue;
    vol_lst* vols = fetchvol_name(a->values->text, 0);
    bool ok = true;
    // Volumes that appear more than once are stored once, because add_vid drops duplicates. If
    // memory runs out, the ids gathered so far remain.
    for (vol_lst* n = vols; n && ok; n = n->next)
      if (n->vol) ok = add_vid(n->vol->volid, list, count) != 0;
    if (vols) {
      xdr_vol_lst(&__xdr, vols);
      free(vols);
    }
    if (!ok) break;
  }
  reslist_free(devs);
}

// The table ends at a row with a null name. Each row is offered to every transport that suits it,
// and one success is enough to mark it as registered. Returns null once all rows are marked.
CBX_EXPORT errinfo* cbx_rpc_initsvc(cbx_svctab* table) {
  if (!table) return nullptr;
  bool dgram = false, big = false;
  for (cbx_svctab* r = table; r->name; ++r) {
    // Removes an earlier mapping for this program and version before it is registered again.
    cn_pmap_unset(r->prog, r->vers);
    // One row that asks for datagrams or large receives is enough to set up the shared transports
    // that way.
    dgram |= (r->flags & CBX_SVC_DGRAM) != 0;
    big |= (r->flags & CBX_SVC_BIGRECV) != 0;
  }
  struct Transport {
    CN_SVCXPRT* xprt;
    int32_t protocol;
    const char* label;
    int32_t number;
  };
  Transport ts[4] = {};
  int nt = 0;
  int s = vdsocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s >= 0) {
    if (CN_SVCXPRT* x = cn_svctcp_create(s, 15360, big ? 32768 : 18432)) {
      int sz = 30720;
      setsockopt(s, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
      setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
      ts[nt++] = {x, IPPROTO_TCP, "TCP", 182};
    } else {
      // No transport took over the socket, so it has to be closed here.
      close(s);
    }
  }
  constexpr int32_t kSpxProtocol = 1256;
  constexpr int32_t kIpxProtocol = 1000;
  if (hb_ipx_enabled()) {
    if (CN_SVCXPRT* x = svcspx_create(-1, 15360, 18432)) ts[nt++] = {x, kSpxProtocol, "SPX", 226};
  }
  if (dgram && hb_ipx_enabled()) {
    if (CN_SVCXPRT* x = svcipx_create(-1)) ts[nt++] = {x, kIpxProtocol, "IPX", 183};
  }
  if (dgram) {
    int u = vdsocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (u >= 0) {
      if (CN_SVCXPRT* x = cn_svcudp_create(u))
        ts[nt++] = {x, IPPROTO_UDP, "UDP", 184};
      else
        close(u);
    }
  }
  errinfo* last = nullptr;
  for (cbx_svctab* r = table; r->name; ++r) {
    for (int i = 0; i < nt; ++i) {
      bool datagram = ts[i].protocol == IPPROTO_UDP || ts[i].protocol == kIpxProtocol;
      // Rows without the datagram flag are registered on stream transports only.
      if (datagram && !(r->flags & CBX_SVC_DGRAM)) continue;
      if (cn_svc_register(ts[i].xprt, r->prog, r->vers, r->dispatch, ts[i].protocol)) {
        hb_dprintf(1, "%s protocol version %lu on %s\n", r->name, static_cast<unsigned long>(r->vers), ts[i].label);
        r->flags |= CBX_SVC_REGISTERED;
      } else {
        last = err_setstr(2, 12, cbx::cat(ts[i].number, "unable to register %s number %lu version %lu on %s\n"), r->name,
                          static_cast<unsigned long>(r->prog), static_cast<unsigned long>(r->vers), ts[i].label);
        if (Debug > 0) err_print(last);
      }
    }
  }
  for (cbx_svctab* r = table; r->name; ++r)
    if (!(r->flags & CBX_SVC_REGISTERED)) return last;
  return nullptr;
}

// Returns 1 to admit the caller and 0 to refuse. A null transport is admitted. The quiet flag only
// silences the messages and does not change the result.
CBX_EXPORT int32_t local_root_clnt(CN_SVCXPRT* xprt, int32_t quiet) {
  if (!xprt) return 1;
  uint16_t family = 0;
  // Copied out bytewise, so the address field needs no particular type or alignment.
  memcpy(&family, xprt->xp_raddr, sizeof family);
  if (family == AF_UNIX) {
    // A local socket: the peer must run as root.
    struct ucred cred{};
    socklen_t len = sizeof cred;
    // SO_PEERCRED reports the credentials of the process at the other end. If they cannot be read,
    // the caller is refused.
    if (getsockopt(xprt->xp_sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == 0) return 1;
    if (!quiet) printerr("%s", "Access violation - local client is not root\n");
    return 0;
  }
  if (family == AF_INET) {
    sockaddr_in sin{};
    memcpy(&sin, xprt->xp_raddr, sizeof sin);
    int port = ntohs(sin.sin_port);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
    bool local = sin.sin_addr.s_addr == htonl(INADDR_LOOPBACK) || is_myaddr(AF_INET, &sin.sin_addr, 4);
    // Binding a low port normally takes privilege, so the port stands in for proof of root. A
    // loopback call from port 1023 is admitted, while one from port 40000 is refused unless
    // CBX_LOCAL_UNRESERVED is "1".
    if (port > 1024) {
      hb_dprintf(1, "access from unreserved port %d on %s\n", port, text);
      // Anyone on this machine can use an unreserved port.
      if (local && !allow_unreserved()) {
        if (!quiet) printerr(cbx::cat(204, "Access violation - (addr %s) is a non-local TCP client"), text);
        return 0;
      }
    }
    if (local) return 1;
    if (!quiet) printerr(cbx::cat(204, "Access violation - (addr %s) is a non-local TCP client"), text);
    return 0;
  }
  if (family == 6) {
    if (!quiet) printerr("%s", cbx::cat(956, "Access violation from non-local IPX client"));
    return 0;
  }
  if (!quiet) printerr(cbx::cat(957, "Access violation from unknown client type %u"), family);
  return 0;
}

}  // extern "C"
