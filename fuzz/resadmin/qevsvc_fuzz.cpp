// QEV requests from outside, through the service's own dispatch: the first
// bytes choose the procedure and the caller's credential, the rest are the
// call's arguments. The service serves a few resources from memory (file
// access is switched off after seeding) with the library's handlers and
// access checks; replies are encoded and dropped.
#include <rpc/rpc.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "callnet/clnt.h"
#include "callnet/svc.h"
#include "qev/qev.h"

// The codecs are called through xdrproc_t, as every ONC RPC service does.
#if defined(__clang__)
#define QEV_NO_FN_CHECK __attribute__((no_sanitize("function")))
#else
#define QEV_NO_FN_CHECK
#endif

namespace {

const uint8_t* g_data = nullptr;
size_t g_size = 0;
std::vector<char> g_out(1 << 20);

QEV_NO_FN_CHECK bool_t getargs(CN_SVCXPRT*, xdrproc_t proc, void* args) {
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(const_cast<uint8_t*>(g_data)), static_cast<u_int>(g_size), XDR_DECODE);
  bool_t ok = proc(&x, args);
  xdr_destroy(&x);
  return ok;
}

QEV_NO_FN_CHECK bool_t reply(CN_SVCXPRT*, struct rpc_msg* m) {
  XDR x;
  xdrmem_create(&x, g_out.data(), static_cast<u_int>(g_out.size()), XDR_ENCODE);
  if (m->rm_reply.rp_stat == MSG_ACCEPTED && m->acpted_rply.ar_stat == SUCCESS && m->acpted_rply.ar_results.proc)
    m->acpted_rply.ar_results.proc(&x, m->acpted_rply.ar_results.where);
  xdr_destroy(&x);
  return TRUE;
}

bool_t freeargs(CN_SVCXPRT*, xdrproc_t, void*) { return TRUE; }

const cn_xp_ops kOps = {nullptr, nullptr, getargs, reply, freeargs, nullptr, nullptr};

resdb* setup() {
  std::string dir = "/tmp/qevfuzzXXXXXX";
  if (mkdtemp(dir.data()) == nullptr) std::abort();
  auto* d = static_cast<resdb_filedesc*>(calloc(1, sizeof(resdb_filedesc)));
  std::snprintf(d->name, sizeof d->name, "%s/f.res", dir.c_str());
  d->types = vallist_build("fz thing", "fz creator", nullptr);
  resdb* db = nullptr;
  if (resdb_file(d, RESDB_RDWR, 0600, &db) != nullptr) std::abort();
  vallist_free(d->types);
  free(d);
  restype* t = type_init("fz thing", 0, nullptr, db, hand_res, nullptr, nullptr);
  attrhand_set(t, "name", 0, nullptr, nullptr, hand_string, nullptr, nullptr, 0);
  attrhand_set(t, "secret", INFO_ENCRYPT, nullptr, nullptr, hand_string, nullptr, nullptr, 0);
  vallist range = vallist_build("1", "9", nullptr);
  attrhand_set(t, "level", INFO_SINGLE, nullptr, nullptr, hand_range, range, nullptr, 0);
  rpcsvc_attrs(t, QEVPROG, QEVVERS, 1);
  restype* c = type_init("fz creator", 0, nullptr, db, hand_res, nullptr, nullptr);
  attrhand_set(c, "types created", 0, nullptr, nullptr, hand_string, nullptr, nullptr, 0);
  defhand_init(db);
  // Fixed ids, so that inputs can name them.
  for (int i = 0; i < 3; ++i) {
    resource r{};
    std::memset(r.rid.id, 'a' + i, 32);
    r.rid.seq = 1;
    attrlist_add(&r.attrs, "type", i == 0 ? "fz creator" : "fz thing");
    if (i == 0) attrlist_add(&r.attrs, "types created", "fz thing");
    attrlist_add(&r.attrs, "name", "n");
    if (i == 2) attrlist_add(&r.attrs, "administrator", "root@*");
    RESDB_CREATE(db, &r);
    attrlist_free(r.attrs);
  }
  resdb_noio(db, 1);
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static resdb* db = setup();
  (void)db;
  if (size < 2 || size > 200000) return 0;
  static const uint32_t kProcs[] = {0, 101, 102, 103, 104, 105, 120, 121, 122, 7};
  cn_svcxprt x{};
  x.xp_sock = -1;
  x.xp_ops = &kOps;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons((data[1] & 1) != 0 ? 600 : 40000);
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::memcpy(x.xp_raddr, &peer, sizeof peer);
  x.xp_addrlen = sizeof peer;
  struct cn_svc_req rq {};
  rq.rq_prog = QEVPROG;
  rq.rq_vers = QEVVERS;
  rq.rq_proc = kProcs[data[0] % 10];
  rq.rq_xprt = &x;
  char host[256] = "localhost";
  gid_t gids[2] = {0, 100};
  struct authunix_parms au {};
  au.aup_machname = host;
  au.aup_uid = (data[1] & 2) != 0 ? 0 : 1000;
  au.aup_len = 2;
  au.aup_gids = gids;
  svcauth_vrdn_cred vc{};
  switch ((data[1] >> 2) % 3) {
    case 0: rq.rq_cred.oa_flavor = AUTH_NONE; break;
    case 1:
      rq.rq_cred.oa_flavor = AUTH_UNIX;
      rq.rq_clntcred = &au;
      break;
    default:
      // The argument bytes double as a credential: no key is set, so the
      // decoding fails in its own way.
      rq.rq_cred.oa_flavor = AUTH_VRDN;
      vc.bytes = reinterpret_cast<char*>(const_cast<uint8_t*>(data));
      vc.len = static_cast<uint32_t>(size);
      rq.rq_clntcred = &vc;
      break;
  }
  g_data = data + 2;
  g_size = size - 2;
  qev_program_3(&rq, &x);
  return 0;
}
