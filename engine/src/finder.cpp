// The server finder: names of the backup clients a storage server knows,
// and of the storage servers that answer a broadcast over IP and IPX.
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "callnet/pmap.h"
#include "cbx/cbxstate.h"
#include "cbx/svcdb.h"
#include "hostbase/netdir.h"
#include "hostbase/osfacts.h"
#include "hostbase/sockets.h"
#include "internal.h"
#include "qev/qevdata.h"
#include "qev/values.h"

namespace {

constexpr uint32_t kServerProg = 390109;
constexpr int32_t kMaxAnswers = 32767;
constexpr int kFamilyIpx = 6;

// The broadcast calls carry neither arguments nor results, so this coder handles both and reports
// success without touching the stream.
bool_t xdr_nothing(XDR*, void*) { return TRUE; }

// The host name of a sender, or empty.
std::string sender_name(const sockaddr* sa) {
  if (sa->sa_family == kFamilyIpx) {
    // Network and node: 10 bytes after the family and socket words.
    hostent* h = vdgethostbyaddr(reinterpret_cast<const char*>(sa) + 2, 10, kFamilyIpx);
    if (!h || !h->h_name) return {};
    std::string name = h->h_name;
    const char* text = net_ntoa(sa);
    if (text && strcasecmp(name.c_str(), text) == 0) return {};  // only the address text
    // The name found over IPX is looked up again over IP and replaced by that answer if there is
    // one. A server that replies on both networks can then appear under one name and be dropped as
    // a duplicate.
    if (hostent* ip = vrdn_gethostbyname(name.c_str(), 2))
      if (ip->h_name) name = ip->h_name;
    return name;
  }
  if (sa->sa_family != AF_INET) return {};
  const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
  hostent* h = vdgethostbyaddr(reinterpret_cast<const char*>(&sin->sin_addr), 4, AF_INET);
  return h && h->h_name ? std::string(h->h_name) : std::string();
}

}  // namespace

extern "C" {

// Adds the names of the clients known to the server to a list that may already hold entries. The
// result counts only names that were new, and a failed query adds none.
XFER_EXPORT int32_t finder(const char* server, vallist* list) {
  if (!list) return 0;
  attrlist q = attrlist_build("type", "CBX client", nullptr, nullptr);
  attrlist want = attrlist_build("name", nullptr, nullptr);
  reslist* out = nullptr;
  errinfo* e = cbx_resdb_query_count(server, q, want, kMaxAnswers, &out);
  attrlist_free(q);
  attrlist_free(want);
  int32_t added = 0;
  if (!e)
    for (reslist* r = out; r; r = r->next) {
      const attr* a = r->attrs;
      if (!a || !a->values) continue;
      const char* name = a->values->text;
      if (!vallist_find(*list, name) && vallist_addsort(list, name)) ++added;
    }
  reslist_free(out);
  return added;
}

// Runs for each answer to a broadcast and collects names in the shared state, where
// buildserverlist picks them up. Senders without a usable name and names already listed are left
// out, so nservers matches the list.
XFER_EXPORT int32_t serverlist_reply(void*, void* sender) {
  cbx_t* t = cbx_get_t();
  if (t && sender) {
    std::string name = sender_name(static_cast<const sockaddr*>(sender));
    if (!name.empty() && !vallist_find(t->servers, name.c_str()) && vallist_addsort(&t->servers, name.c_str()))
      ++t->nservers;
  }
  auto* ov = static_cast<asm_override*>(asm_state()->override_rec);
  if (ov && ov->w7) return reinterpret_cast<int32_t (*)(void)>(ov->w7)();
  return quit_now();
}

XFER_EXPORT int32_t buildserverlist(vallist* out) {
  cbx_t* t = cbx_get_t();
  if (!t || !out) return 0;
  // Clears what an earlier run may have left, because both broadcasts below add to this one list.
  t->servers = vallist_free(t->servers);
  t->nservers = 0;
  auto xv = reinterpret_cast<xdrproc_t>(xdr_nothing);
  cn_clnt_broadcast(kServerProg, 2, 0, xv, nullptr, xv, nullptr, serverlist_reply);
  clnt_ipx_broadcast(kServerProg, 2, 0, xv, nullptr, xv, nullptr, serverlist_reply);
  *out = t->servers;
  int32_t n = t->nservers;
  // The list now belongs to the caller. If the state kept its pointer, the next run would free it
  // under the caller.
  t->servers = nullptr;
  t->nservers = 0;
  return n;
}

XFER_EXPORT int32_t buildfullserverlist(vallist* out) { return buildserverlist(out); }

}  // extern "C"
