// Access checks of the QEV service on the caller's credentials, the update
// rule, the serving loop and the statistics lines.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "callnet/clnt.h"
#include "callnet/rpcstate.h"
#include "callnet/svc.h"
#include "callnet/xdrfr.h"
#include "hostbase/catalog.h"
#include "hostbase/netdir.h"
#include "hostbase/output.h"
#include "hostbase/sockets.h"
#include "hostbase/sysdesc.h"
#include "hostbase/utf8.h"
#include "qev/qevsvc.h"
#include "qev/registry.h"
#include "qev_internal.h"

namespace {

using qev::qev_err;

const char* cat(int32_t n, const char* def) { return vdcatgets(Catd, qev::kCatSet, n, def); }

// The value counts only when the whole string is a decimal number: "300" gives 300, while "300s",
// "abc" and an empty value all give def. A negative number passes, so callers must cope with one.
long setting(const char* name, long def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == 0) return def;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return end != v && *end == 0 ? n : def;
}

// Read once per process.
bool unix_changes() {
  static const bool v = setting("QEV_UNIX_CHANGES", 0) == 1;
  return v;
}
long cred_skew() {
  // Seconds of grace added to a credential's expiry in qev_access. With the default, a credential
  // with exptime 1000 is still accepted at time 1300 and refused from 1301 on.
  static const long v = setting("QEV_CRED_SKEW", 300);
  return v;
}

// Releases the whole chain, not just its first node. qev_access calls this on its way out without
// checking whether a chain was made, hence the null test.
void free_parms(vrdnauth_parms* p) {
  if (p == nullptr) return;
  xdr_free_pointer(reinterpret_cast<xdrproc_t>(xdr_vrdnauth_parms), p);
}

// Stands in for absent texts in %s arguments, where a null pointer is undefined behaviour.
const char* nz(const char* s) { return s != nullptr ? s : "<NULL>"; }

// The caller's address when it is an IPv4 peer.
bool peer_addr(const struct cn_svc_req* rq, sockaddr_in* out) {
  // The address is copied out instead of cast, so alignment does not matter. Because the family is
  // tested after the copy, *out is also overwritten when the result is false; callers must not use
  // it then.
  if (rq == nullptr || rq->rq_xprt == nullptr) return false;
  std::memcpy(out, rq->rq_xprt->xp_raddr, sizeof *out);
  return out->sin_family == AF_INET;
}

// AUTH_UNIX proves nothing by itself: the caller must be on this machine
// (loopback or one of its own addresses) and name this machine, and uid 0
// must come from a reserved port.
bool unix_proven(const struct cn_svc_req* rq, const struct authunix_parms* au) {
  sockaddr_in a{};
  bool local = false;
  if (peer_addr(rq, &a)) {
    uint32_t ip = ntohl(a.sin_addr.s_addr);
    local = (ip >> 24) == 127;
    if (!local) {
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
      local = is_myname(buf, nullptr) != 0;
    }
  }
  const char* mach = au->aup_machname != nullptr ? au->aup_machname : "";
  // Both halves are needed: the address shows where the call came from, while the machine name is
  // only what the caller wrote into the credential.
  if (!local || !qev_same_host(mach, getlocalhost())) return false;
  // For uid 0 the source port decides: 1023 passes and 1024 does not, since binding a port below
  // 1024 normally takes privilege on Unix. Other uids are accepted as claimed once the machine
  // test has passed.
  return au->aup_uid != 0 || ntohs(a.sin_port) < 1024;
}

errinfo* denied(const vrdnauth_parms* p, const char* listname) {
  return qev_err(13, 161, "user %s on machine %s is not on %s list", nz(p->user), nz(p->machname), listname);
}

}  // namespace

namespace qev {
errinfo* check_update_access(struct cn_svc_req* rq, attrlist stored) {
  return qev_check_proc_access(rq, stored, QEVPROC_UPDATE);
}
}  // namespace qev

extern "C" {

QEV_EXPORT int32_t qev_unix_believed(struct cn_svc_req* rq, const struct authunix_parms* au, int32_t change) {
  if (rq == nullptr || au == nullptr) return 0;
  // change 0 asks only whether the identity is believed. Any other value also requires
  // QEV_UNIX_CHANGES to be 1, the same rule qev_access applies to lists other than the read list.
  return unix_proven(rq, au) && (change == 0 || unix_changes()) ? 1 : 0;
}

// A missing pattern or a lone "*" accepts every domain, even a null one; any other pattern needs a
// domain. The comparison covers the whole name, so "*.lab" is not treated as a wildcard.
QEV_EXPORT int32_t domain_ok(const char* domain, const char* pattern) {
  if (pattern == nullptr || std::strcmp(pattern, "*") == 0) return 1;
  if (domain == nullptr) return 0;
  return vdstricmp(domain, pattern) == 0 ? 1 : 0;
}

// Goes from cheap to costly: the names as text, then IPv4 lookups, then IPX lookups, and finally
// whether both names belong to this machine. A null name matches nothing.
QEV_EXPORT int32_t qev_same_host(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return 0;
  std::string sa = vdstricmp(a, "localhost") == 0 ? getlocalhost() : a;
  if (vdstricmp(sa.c_str(), b) == 0) return 1;
  // The official name and address of a are copied out before b is looked up, because
  // gethostbyname-style results may live in storage that the next lookup reuses.
  std::string off_a;
  uint32_t addr_a = 0;
  bool have_a = false;
  if (hostent* h = vrdn_gethostbyname(sa.c_str(), AF_INET)) {
    off_a = h->h_name != nullptr ? h->h_name : "";
    if (h->h_addr_list != nullptr && h->h_addr_list[0] != nullptr) {
      // Only the first address of each host is compared. The bytes stay in network order, which is
      // enough for a test of equality.
      std::memcpy(&addr_a, h->h_addr_list[0], 4);
      have_a = true;
    }
    if (hostent* g = vrdn_gethostbyname(b, AF_INET)) {
      if (g->h_name != nullptr && vdstricmp(off_a.c_str(), g->h_name) == 0) return 1;
      if (g->h_addr_list != nullptr && g->h_addr_list[0] != nullptr && have_a) {
        uint32_t addr_b = 0;
        std::memcpy(&addr_b, g->h_addr_list[0], 4);
        if (addr_a == addr_b) return 1;
        // Once both hosts have IPv4 addresses and these differ, the answer is settled here and IPX
        // is not tried. Two names for different interfaces of this machine still count as the same
        // host.
        return is_myname(sa.c_str(), nullptr) != 0 && is_myname(b, nullptr) != 0 ? 1 : 0;
      }
    }
  }
  // Then as IPX hosts: the same official name, or the same address over
  // the length of b's.
  if (hostent* h = vrdn_gethostbyname(sa.c_str(), HB_AF_IPX)) {
    std::string name_a = h->h_name != nullptr ? h->h_name : "";
    // A std::string is used as a byte buffer here. It is filled with an explicit length, since an
    // address may contain zero bytes.
    std::string bytes_a;
    if (h->h_addr_list != nullptr && h->h_addr_list[0] != nullptr && h->h_length > 0)
      bytes_a.assign(h->h_addr_list[0], static_cast<size_t>(h->h_length));
    if (hostent* g = vrdn_gethostbyname(b, HB_AF_IPX)) {
      if (g->h_name != nullptr && !name_a.empty() && name_a == g->h_name) return 1;
      // The length test comes before memcmp so that the comparison cannot read past the bytes
      // saved for a. If a has 10 bytes and b has 12, they do not match.
      if (g->h_addr_list != nullptr && g->h_addr_list[0] != nullptr && g->h_length > 0 &&
          static_cast<size_t>(g->h_length) <= bytes_a.size() &&
          std::memcmp(bytes_a.data(), g->h_addr_list[0], static_cast<size_t>(g->h_length)) == 0)
        return 1;
    }
  }
  return is_myname(sa.c_str(), nullptr) != 0 && is_myname(b, nullptr) != 0 ? 1 : 0;
}

// A null result means access is granted. One entry must match on both host and user, so a host
// match from one entry never combines with a user match from another.
QEV_EXPORT errinfo* qev_vrdn_access(vrdnauth_parms* p, const val* list, const char* listname) {
  if (p == nullptr) return qev_err(13, 160, "unknown machine access");
  // The trace shows the first node of the chain only. The number fields are printed unsigned, so
  // an application of -1 appears as 4294967295.
  if (Debug >= 3) {
    std::fprintf(stderr, " clientcred = 0x%lx\n", reinterpret_cast<unsigned long>(p->next));
    std::fprintf(stderr, "       time = %lu\n", static_cast<unsigned long>(static_cast<uint32_t>(p->time)));
    std::fprintf(stderr, "    exptime = %lu\n", static_cast<unsigned long>(static_cast<uint32_t>(p->exptime)));
    std::fprintf(stderr, " domaintype = %s\n", nz(p->domaintype));
    std::fprintf(stderr, "     domain = %s\n", nz(p->domain));
    std::fprintf(stderr, "canonclient = %s\n", p->canonclient != 0 ? "TRUE" : "FALSE");
    std::fprintf(stderr, "   machname = %s\n", nz(p->machname));
    std::fprintf(stderr, "application = %lu\n", static_cast<unsigned long>(static_cast<uint32_t>(p->application)));
    std::fprintf(stderr, "       user = %s\n", nz(p->user));
    std::fprintf(stderr, " groups_len = %u\n", p->groups_len);
    if (p->groups_len > 0) {
      std::fprintf(stderr, "     groups =");
      for (uint32_t i = 0; i < p->groups_len; ++i) std::fprintf(stderr, " %s", nz(p->groups[i]));
      std::fprintf(stderr, "\n");
    }
    attrlist_print(stderr, p->attributes);
  }
  if (p->machname == nullptr || *p->machname == 0) return qev_err(13, 160, "unknown machine access");
  // The list name selects behaviour here and is not just message text: for this exact string, a
  // caller that names a machine passes without the entries being looked at. Changing the string
  // means changing it in qev_access and qev_check_proc_access too.
  if (listname != nullptr && std::strcmp(listname, "QEV read access") == 0) return nullptr;
  for (const val* e = list; e != nullptr; e = e->next) {
    // parse_user_host writes a NUL over the separator, so it gets a copy and the stored list stays
    // intact. user and host point into this copy and are valid only within this round.
    std::string entry = e->text;
    char* user = nullptr;
    char* host = nullptr;
    char sep = 0;
    // Mode 1 makes an entry without a separator a user name with no host. "ann" thus matches ann
    // on any machine, while "ann@hosta" and "hosta/ann" both limit her to hosta.
    parse_user_host(entry.data(), &user, &host, &sep, 1);
    bool host_ok = host == nullptr || std::strcmp(host, "*") == 0 || qev_same_host(host, p->machname) ||
                   domain_ok(p->domain, host);
    if (!host_ok) continue;
    if (user == nullptr) continue;
    if (std::strcmp(user, "*") == 0 || (p->user != nullptr && vdstricmp(user, p->user) == 0)) return nullptr;
    // The user part of an entry may also name a group. The host part has already matched at this
    // point, so "staff@hosta" admits members of staff coming from hosta.
    for (uint32_t i = 0; i < p->groups_len; ++i)
      if (p->groups[i] != nullptr && vdstricmp(user, p->groups[i]) == 0) return nullptr;
  }
  // Reached when no entry matched, which includes an empty list. This machine's administrator
  // still gets in, but here the user name must match exactly by strcmp, and the caller's machine
  // must be the local one.
  const char* admin = getadminname();
  if (p->user != nullptr && admin != nullptr && std::strcmp(p->user, admin) == 0 &&
      qev_same_host(p->machname, getlocalhost()))
    return nullptr;
  return denied(p, listname != nullptr ? listname : "");
}

// Turns the credential of either flavour into one parameter chain, so that a single list check
// serves both. Null means allowed, which is also the answer for a local call without a request and
// for a resource with no list.
QEV_EXPORT errinfo* qev_access(struct cn_svc_req* rq, const val* list, const char* listname) {
  if (rq == nullptr || list == nullptr) return nullptr;
  vrdnauth_parms* parms = nullptr;
  bool read = listname != nullptr && std::strcmp(listname, "QEV read access") == 0;
  if (rq->rq_cred.oa_flavor == AUTH_VRDN) {
    auto* c = static_cast<svcauth_vrdn_cred*>(rq->rq_clntcred);
    errinfo* e = nullptr;
    char* server = nullptr;
    if (c == nullptr || c->bytes == nullptr)
      e = qev_err(1, 159, "Unsupported authentication type");
    else
      e = vrdn_auth_decode(c->bytes, c->len, nullptr, &server, &parms);
    if (e != nullptr) {
      if (Debug >= 1) {
        std::fprintf(stderr, "qev_access AUTH_VRDN failed...\n");
        err_print(e);
      }
      std::free(server);
      return e;
    }
    hb_dprintf(2, "qev_access AUTH_VRDN from %s...\n", nz(server));
    std::free(server);
    // An expired credential proves nothing (2147483647: for ever).
    if (parms != nullptr && parms->exptime != 2147483647 &&
        static_cast<long long>(parms->exptime) + cred_skew() < static_cast<long long>(std::time(nullptr))) {
      // The expiry sum above is formed in 64 bits because it can exceed 32: 2147483600 plus 300 is
      // 2147483900, past the largest int32_t.
      free_parms(parms);
      return qev_err(13, 0, "credential expired");
    }
  } else if (rq->rq_cred.oa_flavor == AUTH_UNIX && rq->rq_clntcred != nullptr) {
    auto* au = static_cast<struct authunix_parms*>(rq->rq_clntcred);
    errinfo* e = vrdn_auth_authunix(au, &parms);
    if (e != nullptr) {
      if (Debug >= 1) {
        std::fprintf(stderr, "qev_access AUTH_UNIX failed...\n");
        err_print(e);
      }
      return e;
    }
    hb_dprintf(2, "qev_access AUTH_UNIX...\n");
    // A read needs only a proven identity. For any other list, QEV_UNIX_CHANGES must be 1 as well,
    // and after that the list itself still has to admit the caller.
    if (!unix_proven(rq, au) || (!read && !unix_changes())) {
      errinfo* d = denied(parms, listname != nullptr ? listname : "");
      free_parms(parms);
      return d;
    }
  } else {
    // AUTH_UNIX without decoded parameters ends up here too, because the branch above requires
    // rq_clntcred.
    return qev_err(1, 159, "Unsupported authentication type");
  }
  errinfo* e = qev_vrdn_access(parms, list, listname);
  // The error record may point into the parameters' texts: copy first.
  if (e != nullptr) {
    errinfo keep{e->number, strdup(e->text != nullptr ? e->text : "")};
    free_parms(parms);
    e = err_dup(&keep);
    std::free(keep.text);
    return e;
  }
  free_parms(parms);
  return nullptr;
}

// Finds the resource whose "types created" attribute names this type and hands back its
// administrator and type attributes. On success the caller owns *creator and *listname; on an
// error neither has been set, so there is nothing to free.
QEV_EXPORT errinfo* qev_check_type_access(attrlist attrs, attrlist* creator, char** listname, int32_t proc) {
  const char* type = attrlist_type(attrs);
  if (type == nullptr) return qev_err(27, 0, "No type attribute specified");
  std::string t = type;
  attrlist q = attrlist_build("types created", t.c_str(), nullptr, nullptr);
  residlist* ids = nullptr;
  errinfo* e = queryhand_call(q, &ids, nullptr, 1);
  attrlist_free(q);
  const char* what = proc == QEVPROC_DELETE ? cat(6, "deleted") : cat(7, "created");
  // A failed query and an empty result are reported alike, as a type that cannot be created or
  // deleted. The query's own error is not passed on.
  if (e != nullptr || ids == nullptr) {
    residlist_free(ids);
    return qev_err(27, 5, "type:%s cannot be %s", t.c_str(), what);
  }
  resource c{};
  // The id is copied by value before the list that holds it is freed. If several resources match,
  // the first one decides.
  c.rid = ids->rid;
  residlist_free(ids);
  e = retrvhand_call(&c, nullptr);
  if (e != nullptr) {
    attrlist_free(c.attrs);
    return qev_err(27, 8, "unable to retrieve creator of type:%s", t.c_str());
  }
  // Two attribute names without values: a null closes each value list and a last null closes the
  // whole. Both are needed later, "administrator" for the access list and "type" for the list name
  // built below.
  attrlist keys = attrlist_build("administrator", nullptr, "type", nullptr, nullptr);
  attrlist_intersect(&keys, &c.attrs);
  attrlist_free(keys);
  const char* ctype = attrlist_type(c.attrs);
  char* name = nullptr;
  // The text names the creating resource's type, not the type being created: with the default
  // wording, "type:host's administrator". asprintf leaves the pointer undefined on failure, so it
  // is reset to null, which qev_check_proc_access turns into an empty name.
  if (asprintf(&name, cat(9, "type:%s's %s"), ctype != nullptr ? ctype : "", "administrator") < 0) name = nullptr;
  if (listname != nullptr)
    *listname = name;
  else
    std::free(name);
  if (creator != nullptr)
    *creator = c.attrs;
  else
    attrlist_free(c.attrs);
  return nullptr;
}

// Retrieve and update are judged by the resource's own administrator list, create and delete by
// that of the resource that creates its type. Other procedure numbers are not checked here.
QEV_EXPORT errinfo* qev_check_proc_access(struct cn_svc_req* rq, attrlist attrs, int32_t proc) {
  if (proc == QEVPROC_RETRIEVE || proc == QEVPROC_UPDATE) {
    const attr* a = attrlist_find(attrs, "administrator");
    // A resource without administrator values is open to both procedures.
    if (a == nullptr || a->values == nullptr) return nullptr;
    // The name passed here also picks the rules: "QEV read access" takes the read path in
    // qev_access and qev_vrdn_access, while "administrator" takes the stricter one.
    return qev_access(rq, a->values, proc == QEVPROC_RETRIEVE ? "QEV read access" : "administrator");
  }
  if (proc == QEVPROC_CREATE || proc == QEVPROC_DELETE) {
    attrlist creator = nullptr;
    char* name = nullptr;
    if (errinfo* e = qev_check_type_access(attrs, &creator, &name, proc)) return e;
    const attr* a = attrlist_find(creator, "administrator");
    errinfo* e = nullptr;
    if (a != nullptr && a->values != nullptr) e = qev_access(rq, a->values, name != nullptr ? name : "");
    if (e != nullptr) {
      // The error may refer to the list name or to the creator's values, so its number and text
      // are saved before both are freed.
      errinfo keep{e->number, strdup(e->text != nullptr ? e->text : "")};
      attrlist_free(creator);
      std::free(name);
      e = err_dup(&keep);
      std::free(keep.text);
      return e;
    }
    attrlist_free(creator);
    std::free(name);
    return nullptr;
  }
  return nullptr;
}

// Every check uses the stored resource, fetched first, and not the submitted one. An update
// therefore cannot pass by bringing its own administrator or type.
QEV_EXPORT errinfo* reshand_update(resource* res, struct cn_svc_req* rq) {
  if (res == nullptr) return qev_err(17, 123, "reshand_call: illegal argument");
  resource cur{};
  cur.rid = res->rid;
  if (errinfo* e = retrvhand_call(&cur, nullptr)) {
    attrlist_free(cur.attrs);
    return e;
  }
  errinfo* e = qev::check_update_access(rq, cur.attrs);
  // An update must carry the number right after the stored one: stored 7 expects 8. After
  // 4294967295 comes 1, so 0 is skipped; qev_locate_service treats 0 as a resource that cannot be
  // fetched.
  uint32_t want = cur.rid.seq == 4294967295u ? 1 : cur.rid.seq + 1;
  if (e == nullptr && res->rid.seq != want)
    e = qev_err(18, 121, "update handler got seq. number %lu, should be %lu", static_cast<unsigned long>(res->rid.seq),
                static_cast<unsigned long>(want));
  const char* type = attrlist_type(cur.attrs);
  if (e == nullptr && type == nullptr) e = qev_err(27, 0, "No type attribute specified");
  if (e == nullptr) {
    // The type is copied because reshand_call is given the address of the very list that type
    // points into.
    std::string t = type;
    e = reshand_call(t.c_str(), res, &cur.attrs, RES_UPDATE);
  }
  attrlist_free(cur.attrs);
  return e;
}

// last is the highest index, not a count: 3 covers four slots and -1 none. The elapsed line comes
// first and is present even when names or counts is null.
QEV_EXPORT vallist svc_stats(const char** names, const int32_t* counts, int32_t last, uint32_t elapsed) {
  vallist out = nullptr;
  // snprintf cuts a line that would not fit, so a very long name is shortened and cannot overrun
  // the buffer.
  char b[1100];
  std::snprintf(b, sizeof b, "elapsed = %lu", static_cast<unsigned long>(elapsed));
  vallist_add(&out, b);
  for (int32_t i = 0; names != nullptr && counts != nullptr && i <= last; ++i) {
    if (names[i] == nullptr || *names[i] == 0) continue;
    std::snprintf(b, sizeof b, "%s = %d", names[i], counts[i]);
    vallist_add(&out, b);
  }
  return out;
}

QEV_EXPORT const char* direction_string(int32_t direction) {
  switch (direction) {
    case 0: return "to server";
    case 1: return "from server";
    case 2: return "from master";
    default: return "unknown";
  }
}

// Serves for a random time from least up to, but not including, most: 10 and 15 give 10 to 14
// seconds.
QEV_EXPORT int32_t qev_svcrun(int32_t least, int32_t most) {
  static thread_local std::minstd_rand rng{static_cast<unsigned>(std::time(nullptr))};
  // An empty or reversed spread serves for `least` seconds.
  int32_t spread = most > least ? static_cast<int32_t>(rng() % static_cast<uint32_t>(most - least)) : 0;
  // The sum is 64-bit so that a large least plus the spread cannot overflow. The return below caps
  // it at 2147483 seconds, the most whose milliseconds still fit an int32_t.
  int64_t secs = int64_t{least} + spread;
  if (secs < 1) return 0;
  // Served as svc_run serves: a reply the peer does not take waits in its
  // connection while the others are served, instead of holding up the
  // thread until the send limit.
  return cn_svc_run_for(static_cast<int32_t>(std::min<int64_t>(secs, INT32_MAX / 1000) * 1000));
}

}  // extern "C"
