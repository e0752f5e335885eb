// Association services carried by the drivers: connect with its retry
// loop and time budget, send, receive, interrupt, disconnect, listen (also
// the dynamic listener), accept with the peer check, respond and verify;
// the least forms of the server lookup and of the transport dispatcher
// that they call.
#include <arpa/inet.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "csm_int.h"
#include "mux_int.h"
#include "ntshim/lexicore.h"
#include "sqlrt/asf_drv.h"
#include "sqlrt/conpkt.h"
#include "sqlrt/connect.h"
#include "sqlrt/core.h"

namespace {

// The server's reply stands in for the connection packet exchange, which
// comes with the connection establishment layer: a connect whose transport
// opened is answered by these records.
struct standin_reply_t {
  int32_t kind;
  int32_t error;
};
standin_reply_t g_reply{0, 0};
struct standin_info_t {
  int32_t flags;
} g_info{0};

char* dup(const char* s) { return s ? asf_copy_text(1, s) : nullptr; }

// Fills one entry from a raw address "host|service|nettype"; the network
// type may carry a two-letter engine prefix. 0, -1 when the text is no
// address, -2 when memory runs out.
int32_t entry_from_addr(const char* spec, asf_srventry_t* e) {
  // A database name may come before the address, behind an '@'.
  const char* at = std::strchr(spec, '@');
  const char* b0 = std::strchr(spec, '|');
  const char* text = at && (!b0 || at < b0) ? at + 1 : spec;
  std::string db = text == spec ? std::string() : std::string(spec, static_cast<size_t>(at - spec));
  if (text != spec && (db.empty() || db.size() > SRV_DBNAME_MAX)) return -1;
  const char* b1 = std::strchr(text, '|');
  const char* b2 = b1 ? std::strchr(b1 + 1, '|') : nullptr;
  if (!b1 || !b2 || std::strchr(b2 + 1, '|')) return -1;
  const char* nt = b2 + 1;
  char proto[9] = {}, prefix[9] = {};
  // "sqlmux" is no network type but names the multiplexed listener.
  auto known = [](const char* p) { return asf_nettype_find(p) >= 0 || std::strcmp(p, "sqlmux") == 0; };
  if (!known(nt) && std::strlen(nt) == 8) {
    std::memcpy(prefix, nt, 2);
    std::memcpy(proto, nt + 2, 6);
  } else {
    std::snprintf(proto, sizeof proto, "%s", nt);
  }
  if (!known(proto) || std::strlen(proto) > SQLHOSTS_PROTO_MAX) return -1;
  std::memset(e, 0, sizeof *e);
  std::snprintf(e->engine, sizeof e->engine, "%s", prefix);
  std::snprintf(e->proto, sizeof e->proto, "%s", proto);
  size_t head = static_cast<size_t>(b2 - text);
  e->addr = static_cast<char*>(cexp_calloc(1, head + 1 + std::strlen(proto) + 1));
  // An address names no server: the server that answers there is meant.
  e->server = dup("");
  e->dbname = dup(db.c_str());
  if (!e->addr || !e->server || !e->dbname) {
    asf_srventry_clear(e);
    return -2;
  }
  std::memcpy(e->addr, text, head + 1);
  std::strcat(e->addr, proto);
  e->addrkind = 1;
  e->status = 0;
  return 0;
}

// The server list of what a caller names: a transport address gives its one
// entry; anything else is resolved through the server-connection table.
int32_t resolve(asfctx_t* ctx, int32_t single, int32_t naming, const char* text,
                const asf_userinfo_t* user, asf_srvlist_t** out) {
  if (text && std::strchr(text, '|')) return asf_addr_srvlist(ctx, text, out);
  asf_userinfo_t none{0, nullptr, nullptr, 0, 0};
  asf_srvspec_t spec{naming, text};
  return asf_get_srvlist(ctx, single, user ? user : &none, &spec, out);
}

// Seconds of the clock, replaceable by tests.
int64_t default_clock(void) { return static_cast<int64_t>(std::time(nullptr)); }
int64_t (*g_clock)(void) = default_clock;

// The wait between two attempts on one entry, replaceable by tests. The
// pause hook of the OS layer does nothing on this platform, and a refused
// TCP connect fails at once: without a real wait the loop would retry
// without pause until the entry's share of the budget is spent.
uint32_t default_retry_delay(uint32_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  return ms;
}
std::atomic<asf_delay_fn> g_retry_delay{default_retry_delay};

// Protocol area in data transfer: prepared and the transport connected.
bool in_transfer(asf_assoc_t* a) {
  asf_transport_t* t = asf_transport_of(a);
  return a && a->areastate == ASF_AREA_LIVE && t && t->state == ASF_TP_CONNECTED;
}

// Frees what a connect's reply left in the association's record.
void free_reply_records(asf_record_t* rec) {
  asf_free_service(0, static_cast<srv_service_t*>(rec->remote_service));
  rec->remote_service = nullptr;
  srv_free_envlist(static_cast<srv_envlist_t*>(rec->envlist));
  rec->envlist = nullptr;
  if (rec->credential) {
    srv_free_answer(static_cast<srv_answer_t*>(rec->credential));
    cexp_free(rec->credential);
    rec->credential = nullptr;
  }
}

// The establishment's view of a server-list entry.
srv_entry_t estab_entry(const asf_srventry_t* e) {
  srv_entry_t se{};
  std::memcpy(se.prefix, e->engine, sizeof e->engine);
  std::memcpy(se.netproto, e->proto, sizeof e->proto);
  se.server = e->server;
  se.dbname = e->dbname;
  se.addr = e->addr;
  se.userkind = e->userkind;
  se.user = e->user;
  se.password = e->password;
  se.csm = e->opts.csm;
  se.keepalive = e->opts.k;
  se.bufsize = e->opts.bufsize;
  se.mux = e->opts.mux;
  return se;
}

// One attempt over an entry: the establishment layer opens the transport,
// sends the connection request and reads the reply (an entry without an
// engine prefix, or with "raw" or "dr", only opens the transport).
int32_t open_entry(asfctx_t* ctx, asf_assoc_t* a, const asf_srventry_t* e, asf_connect_blk* cb) {
  srv_entry_t se = estab_entry(e);
  srv_connreq_t q{};
  q.svc = static_cast<srv_service_t*>(cb->service);
  q.env = static_cast<srv_envlist_t*>(cb->envlist);
  if (cb->cred) q.ans = *static_cast<srv_answer_t*>(cb->cred);
  asf_procid_t peer{};
  int32_t rc = srv_connect(ctx, &se, &q, srv_self_identity(), &peer);
  srv_state_t* st = srv_state_of(a);
  if (rc == 0 && st && st->state == 11) rc = srv_connect_finish(ctx, &q, &peer);
  asf_record_t* rec = a->rec;
  free_reply_records(rec);
  if (rc != 0) {
    asf_free_service(0, q.rsvc);
    srv_free_answer(&q.rans);
    srv_free_envlist(q.renv);
    srv_free_procid(&peer);
    return -1;
  }
  if (st && st->raw) {
    cb->reply = &g_reply;
    cb->replyinfo = &g_info;
    return asf_set_status(ctx, 0, 0);
  }
  rec->remote_service = q.rsvc;
  rec->envlist = q.renv;
  auto* ans = static_cast<srv_answer_t*>(cexp_calloc(1, sizeof(srv_answer_t)));
  if (ans) *ans = q.rans;
  else srv_free_answer(&q.rans);
  rec->credential = ans;
  cb->replyinfo = q.rsvc;
  cb->replyenv = q.renv;
  cb->reply = ans ? ans->p : nullptr;
  rec->peer.pid = peer.pid;
  rec->peer.uid = peer.uid;
  rec->peer.gid = peer.gid;
  cexp_free(rec->peer.host);
  rec->peer.host = peer.host;
  peer.host = nullptr;
  srv_free_procid(&peer);
  return asf_set_status(ctx, 0, 0);
}

void close_attempt(asfctx_t* ctx, asf_assoc_t* a) {
  asfctx_t c = *ctx;
  asf_tp_close(&c, a, 0x8000);
}

int64_t ceil_div(int64_t a, int64_t b) { return b <= 0 ? 0 : (a + b - 1) / b; }

// The retry decision after one attempt.
enum Decision { DONE, NEXT, RETRY, GIVEUP };
Decision decide(const asfctx_t* ctx) {
  int32_t s = ctx->asfcode;
  if (s == 0) return DONE;
  if ((s == ASF_REFUSED && ctx->oserr == ASF_E_NOENTRY) || s == -27000 || s == -25599 || s == -25588)
    return NEXT;
  if (s == -27001 || s == -25582 || s == ASF_E_IO || s == ASF_E_CONNECT) return RETRY;
  return GIVEUP;
}

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The connect's time-out covers all of its attempts: each attempt gets what
// is left of it (in milliseconds, by the steady clock), and none starts
// once it is spent.
int32_t connect_loop(asfctx_t* ctx, asf_record_t* rec, asf_assoc_t* a, asfreq_t* req,
                     asf_srvlist_t* list, int64_t start, int32_t budget) {
  const int32_t limit = ctx->timeout;
  const int64_t end = limit > 0 ? steady_ms() + limit : 0;
  bool tried = false;
  asf_connect_blk& cb = req->u.connect;
  // No retries: one attempt per entry.
  int32_t retries = cb.retries < 1 ? 0 : cb.retries;
  rec->remote_service = nullptr;
  rec->credential = nullptr;
  int32_t remembered = 0;
  const asf_srventry_t* last = nullptr;
  for (int32_t i = 0; i < list->count; ++i) {
    const asf_srventry_t* e = &list->entries[i];
    int64_t now = g_clock();
    if (now < start) return asf_set_status(ctx, ASF_E_CLOCK, 0), -1;
    int64_t remaining = budget - (now - start);
    if (remaining < 0) remaining = 0;
    int64_t per = ceil_div(remaining, list->count - i);
    int64_t pause = ceil_div(per, retries);
    int64_t estart = now;
    rec->timing[3] = static_cast<int32_t>(estart);
    rec->timing[4] = static_cast<int32_t>(pause);
    rec->timing[5] = static_cast<int32_t>(per);
    if (e->status) {
      remembered = e->status;
      continue;
    }
    remembered = 0;
    last = e;
    for (;;) {
      int64_t left = end ? end - steady_ms() : limit;
      if (end && left <= 0 && tried) goto failed;
      asf_set_status(ctx, 0, 0);
      ctx->timeout = static_cast<int32_t>(std::max<int64_t>(1, std::min<int64_t>(left, limit)));
      if (!end) ctx->timeout = limit;
      open_entry(ctx, a, e, &cb);
      ctx->timeout = limit;
      tried = true;
      Decision d = decide(ctx);
      if (d == DONE) {
        rec->srventry = asf_srventry_copy(e);
        if (!rec->srventry) {
          close_attempt(ctx, a);
          return asf_set_status(ctx, ASF_E_NOMEM, 12), -1;
        }
        return 0;
      }
      if (d == GIVEUP) goto failed;
      if (d == RETRY) {
        int64_t t = g_clock();
        if (t < estart) return asf_set_status(ctx, ASF_E_CLOCK, 0), -1;
        // The wait is the pause, cut to what is left of the entry's share;
        // nothing left (or no retries) moves on to the next entry.
        int64_t wait = std::min<int64_t>(pause, per - (t - estart));
        if (retries > 0 && wait > 0) {
          int32_t code = ctx->asfcode, err = ctx->oserr;
          os_alarm(static_cast<int32_t>(pause));
          g_retry_delay.load()(static_cast<uint32_t>(wait * 1000));
          close_attempt(ctx, a);
          asf_set_status(ctx, code, err);
          continue;
        }
      }
      // Next entry.
      if (i + 1 < list->count) close_attempt(ctx, a);
      break;
    }
  }
  if (remembered) asf_set_status(ctx, remembered, 0);
failed:
  if (ctx->asfcode == 0) asf_set_status(ctx, ASF_E_NOENTRY, 0);
  {
    int32_t s = ctx->asfcode;
    if ((s == -25588 || s == ASF_E_CONNECT || s == -25559 || s == -25558) && last && last->server)
      std::snprintf(ctx->errstr, sizeof ctx->errstr, "%s",
                    *last->server || !last->addr ? last->server : last->addr);
  }
  return -1;
}

// The name of a user id, or "unknown".
void user_of(int64_t uid, char* out, size_t size) {
  passwd pw{}, *res = nullptr;
  char buf[1024];
  if (uid >= 0 && getpwuid_r(static_cast<uid_t>(uid), &pw, buf, sizeof buf, &res) == 0 && res)
    std::snprintf(out, size, "%s", res->pw_name);
  else
    std::snprintf(out, size, "unknown");
}

// The uid that owns the loopback TCP socket at the other end of `s`, from
// the kernel's socket table; -1 when it is not found.
int64_t loopback_peer_uid(int s) {
  sockaddr_in me{}, peer{};
  socklen_t l1 = sizeof me, l2 = sizeof peer;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&me), &l1) != 0 ||
      getpeername(s, reinterpret_cast<sockaddr*>(&peer), &l2) != 0)
    return -1;
  FILE* f = std::fopen("/proc/net/tcp", "re");
  if (!f) return -1;
  char line[512];
  int64_t uid = -1;
  while (std::fgets(line, sizeof line, f)) {
    unsigned la, lp, ra, rp, u;
    if (std::sscanf(line, " %*d: %X:%X %X:%X %*X %*X:%*X %*X:%*X %*X %u", &la, &lp, &ra, &rp, &u) != 5)
      continue;
    if (la == peer.sin_addr.s_addr && lp == ntohs(peer.sin_port) && ra == me.sin_addr.s_addr &&
        rp == ntohs(me.sin_port)) {
      uid = u;
      break;
    }
  }
  std::fclose(f);
  return uid;
}

// The peer check of an accepted association. Only what the transport
// proves is trusted: the kernel's credentials of a local socket, and the
// owner of a loopback TCP socket in the kernel's table. A peer whose user
// is this process's user is admitted; any other peer is refused here (the
// trust files decide for it with the connection establishment layer).
int32_t peer_check(asfctx_t* ctx, asf_record_t* rec, asf_assoc_t* a, int32_t trust) {
  if (trust != 0 && trust != 1 && trust != 0x1000000 && trust != 16)
    return asf_set_status(ctx, ASF_TRUSTFAIL, ASF_E_TRUSTMODE), -1;
  asf_peerid_t id{};
  asf_peer_identity(a, &id);
  if (id.uid >= 0 && id.uid == static_cast<int64_t>(geteuid())) {
    rec->peer.pid = id.pid;
    rec->peer.uid = static_cast<int32_t>(id.uid);
    rec->peer.gid = static_cast<int32_t>(id.gid);
    return asf_set_status(ctx, 0, 0);
  }
  char user[64], host[64];
  user_of(id.uid, user, sizeof user);
  if (id.kind == 2) {
    in_addr ia{id.addr};
    inet_ntop(AF_INET, &ia, host, sizeof host);
  } else {
    std::snprintf(host, sizeof host, "localhost");
  }
  std::snprintf(ctx->errstr, sizeof ctx->errstr, "(%s@%s)", user, host);
  return asf_set_status(ctx, ASF_TRUSTFAIL, ASF_E_UNTRUSTED), -1;
}

int32_t write_dynamic_listener(const char* text) {
  int fd;
  do {
    fd = ::open("DLTXTMP/.dynamic_listener", O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  size_t n = std::strlen(text);
  ssize_t w = ::write(fd, text, n);
  ::close(fd);
  return w == static_cast<ssize_t>(n) ? 0 : -1;
}

// The listening set-up of listen modes 0 and 3.
int32_t listen_setup(asfctx_t* ctx, asf_record_t* rec, asf_listen_blk& b) {
  if ((b.trust != 0 && b.trust != 1 && b.trust != 0x1000000) || !b.addr || !*b.addr)
    return asf_set_status(ctx, ASF_E_ARG, 0), -1;
  asf_srvlist_t* list = nullptr;
  if (resolve(ctx, 1, 3, b.addr, nullptr, &list) != 0) return -1;
  int32_t rc = -1;
  asf_srventry_t* e = list && list->count > 0 ? &list->entries[0] : nullptr;
  if (!e) {
    asf_set_status(ctx, ASF_E_NOENTRY, 0);
  } else if (e->status) {
    asf_set_status(ctx, e->status, 0);
  } else {
    char label[9] = {};
    std::memcpy(label, b.label[0] ? b.label : e->engine, 8);
    rec->peer = asf_peerinfo_t{0, -1, -1, nullptr, nullptr, nullptr, -1, -1, -1, -1, nullptr};
    srv_entry_t se = estab_entry(e);
    srv_layers_t layers{{}, b.negotiated, {}, -1, 0};
    std::memcpy(layers.name1, label, 8);
    if (srv_listen(ctx, &se, 0, &layers) == 0) {
      {
        rec->negotiated = b.negotiated == -1 ? 61 : b.negotiated;
        rec->trust = b.trust;
        rec->srventry = asf_srventry_copy(e);
        rc = rec->srventry ? asf_set_status(ctx, 0, 0) : (asf_set_status(ctx, ASF_E_NOMEM, 12), -1);
      }
    }
  }
  asf_free_srvlist(list);
  return rc;
}

// Accepting with the establishment exchange: the request is read and
// decoded into the accept request's targets and the client's login checked
// (a refused client is answered with the error and the result is status 8).
int32_t accept_established(asfctx_t* ctx, asf_record_t* rec, asf_assoc_t* l, asf_assoc_t* na,
                           asf_accept_blk& b) {
  asf_record_t* nr = na->rec;
  auto* le = static_cast<asf_srventry_t*>(rec->srventry);
  srvargs_set_local_server(le ? le->server : nullptr);
  srv_acceptreq_t q{};
  q.level = b.negotiated;
  asf_procid_t peer{};
  ctx->ascid = l;
  uint32_t optword = le ? le->opts.security : 0;
  int32_t rc = srv_accept_verified(ctx, na, &q, &peer, optword);
  srvargs_set_local_server(nullptr);
  if (rc != 0) {
    int32_t code = ctx->asfcode, err = ctx->oserr;
    asf_free_service(0, q.svc);
    srv_free_answer(&q.ans);
    srv_free_envlist(q.env);
    srv_free_procid(&peer);
    // A refused login (status 8) leaves the association for the caller to
    // release, as the transport's own peer check does.
    if (code < 0) {
      asfreq_t rel{};
      rel.service = ASF_RELEASE;
      rel.u.release.mode = 0x8000;
      asfctx_t c = *ctx;
      asf_close_unlink(&c, na, &rel);
    }
    return asf_set_status(ctx, code, err), -1;
  }
  if (le && srventry_has_csm(le)) {
    // The entry's module chain: a continuation reply, then the chain's
    // handshake; the second reply travels through the chain.
    asfctx_t c = *ctx;
    c.ascid = na;
    srv_replyreq_t cont{0, -1, -1, {0, nullptr}};
    srv_login_t* peer_login = q.svc ? &q.svc->login : nullptr;
    if (srv_reply_continue(&c, &cont, srv_self_identity()) != 0 ||
        csm_accept(&c, nullptr, srv_self_identity(), nullptr, peer_login, &peer, q.svc, le->server, le->addr, le,
                   le->opts.csm) != 0) {
      int32_t code = c.asfcode, err = c.oserr;
      std::memcpy(ctx->errstr, c.errstr, sizeof ctx->errstr);
      asf_free_service(0, q.svc);
      srv_free_answer(&q.ans);
      srv_free_envlist(q.env);
      srv_free_procid(&peer);
      asfreq_t rel{};
      rel.service = ASF_RELEASE;
      rel.u.release.mode = 0x8000;
      asfctx_t r = *ctx;
      asf_close_unlink(&r, na, &rel);
      return asf_set_status(ctx, code ? code : ASF_E_IO, err), -1;
    }
  }
  nr->remote_service = q.svc;
  nr->envlist = q.env;
  auto* ans = static_cast<srv_answer_t*>(cexp_calloc(1, sizeof(srv_answer_t)));
  if (ans) *ans = q.ans;
  else srv_free_answer(&q.ans);
  nr->credential = ans;
  b.service = q.svc;
  b.envlist = q.env;
  b.cred = ans;
  nr->peer.pid = peer.pid;
  nr->peer.uid = peer.uid;
  nr->peer.gid = peer.gid;
  nr->peer.host = peer.host;
  peer.host = nullptr;
  srv_free_procid(&peer);
  srv_state_t* s = srv_state_of(na);
  int32_t v = b.negotiated < rec->negotiated && b.negotiated > 0 ? b.negotiated : rec->negotiated;
  if (s && s->peer_level > 0 && s->peer_level < v) v = s->peer_level;
  b.negotiated = nr->negotiated = v;
  nr->srventry = le ? asf_srventry_copy(le) : nullptr;
  nr->trust = rec->trust;
  return asf_set_status(ctx, 0, 0);
}

}  // namespace

extern "C" {

void asf_free_reply_records(asf_record_t* rec) { free_reply_records(rec); }

void asf_free_entry(void* p) { asf_srventry_free(static_cast<asf_srventry_t*>(p)); }

void asf_set_clock(int64_t (*fn)(void)) { g_clock = fn ? fn : default_clock; }

asf_delay_fn asf_set_retry_delay(asf_delay_fn fn) {
  return g_retry_delay.exchange(fn ? fn : default_retry_delay);
}

int32_t asf_addr_srvlist(asfctx_t* ctx, const char* text, asf_srvlist_t** out) {
  *out = nullptr;
  if (!text || !*text) return asf_set_status(ctx, ASF_E_NOGLOBAL, 0), -1;
  auto* l = static_cast<asf_srvlist_t*>(cexp_calloc(1, sizeof(asf_srvlist_t)));
  if (!l) return asf_set_status(ctx, ASF_E_NOMEM, 12), -1;
  // A text that is no address of a known network type gives no entry.
  int32_t rc = entry_from_addr(text, &l->entries[0]);
  if (rc == -2) {
    cexp_free(l);
    return asf_set_status(ctx, ASF_E_NOMEM, 12), -1;
  }
  l->count = rc == 0 ? 1 : 0;
  *out = l;
  return asf_set_status(ctx, 0, 0);
}

int32_t asf_split_listener_addr(const char* text, char* name, size_t nsize, char* second, size_t ssize) {
  if (!text || !name || !second || nsize == 0 || ssize == 0) return -909;
  const char* b1 = std::strchr(text, '|');
  if (!b1) return -909;
  const char* b2 = std::strchr(b1 + 1, '|');
  size_t hl = static_cast<size_t>(b1 - text);
  const char* s = b1 + 1;
  size_t sl = b2 ? static_cast<size_t>(b2 - s) : std::strlen(s);
  if (hl >= nsize || sl >= ssize) return -909;
  std::memcpy(name, text, hl);
  name[hl] = 0;
  std::memcpy(second, s, sl);
  second[sl] = 0;
  return 0;
}

int32_t asf_peer_identity(asf_assoc_t* a, asf_peerid_t* out) {
  *out = asf_peerid_t{0, -1, -1, -1, 0, 0};
  asf_transport_t* t = asf_transport_of(a);
  if (!t || !t->blk.drvrec) return -1;
  asf_drvblk_t* b = &t->blk;
  int fd = -1;
  if (b->netnum == ASF_NET_NMP) {
    fd = nmp_fd(b);
  } else if (b->netnum == ASF_NET_TCP) {
    int32_t w[2] = {-1, -1};
    asf_options_blk q{12, w};
    asfctx_t c{};
    if (b->ops.info && b->ops.info(b, &q, &c) == 0) fd = w[0];
  }
  if (fd < 0) return -1;
  if (b->netnum == ASF_NET_NMP) {
    ucred uc{};
    socklen_t l = sizeof uc;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &l) != 0) return -1;
    *out = asf_peerid_t{1, uc.pid, uc.uid, uc.gid, 0, 0};
    return 0;
  }
  sockaddr_in peer{};
  socklen_t pl = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) return -1;
  out->kind = 2;
  out->addr = peer.sin_addr.s_addr;
  out->port = peer.sin_port;
  if ((ntohl(peer.sin_addr.s_addr) >> 24) == 127) out->uid = loopback_peer_uid(fd);
  return 0;
}

// Closes the association's transport through the establishment layer: an
// orderly release of an association in data transfer, an abort otherwise.
int32_t asf_tp_close(asfctx_t* ctx, asf_assoc_t* a, int32_t flags) {
  mux_listener_close(a);  // a multiplexed listener has no transport
  if (!asf_transport_of(a)) return 0;
  mux_drop_buffers(a);
  void* saved = ctx->ascid;
  ctx->ascid = a;
  int32_t rc = 0;
  srv_state_t* s = srv_state_of(a);
  if (s && !(flags & 0x100)) {
    bool orderly = !(flags & 0x8000) && s->state == 20;
    rc = srv_release(ctx, orderly ? 9 : 0x800A, nullptr);
  }
  // What the layer did not release (no state block, saved for another
  // owner, or left over) goes to the driver.
  if (asf_transport_of(a)) rc = asf_drv_release(ctx, flags);
  ctx->ascid = saved;
  return rc;
}

int32_t asf_svc_srvlist(asfctx_t* ctx, asf_record_t*, asfreq_t* req) {
  struct Blk { int32_t mode; int32_t naming; char* name; int32_t w1, w2; asf_srvlist_t* out; };
  auto* b = reinterpret_cast<Blk*>(&req->u);
  if (b->mode != 0) return asf_set_status(ctx, 0, 0);
  return resolve(ctx, 0, b->naming, b->name, nullptr, &b->out) == 0 ? 0 : -1;
}

int32_t asf_svc_connect(asfctx_t* ctx, asf_record_t* rec, asfreq_t* req) {
  asf_connect_blk& cb = req->u.connect;
  rec->kind = ASF_CLIENT;
  if (rec->status) rec->status[0] = 1;
  if (!cb.service || !cb.cred) return asf_set_status(ctx, ASF_E_ARG, 0), -1;
  asf_assoc_t* a = asf_assoc_of(ctx->ascid);
  if (!a || !a->rec) return asf_set_status(ctx, ASF_E_NOASSOC, 0), -1;
  rec->candidates = nullptr;
  rec->candidx = 0;
  std::memset(rec->timing, 0, sizeof rec->timing);
  rec->peer = asf_peerinfo_t{0, -1, -1, nullptr, nullptr, nullptr, -1, -1, -1, -1, nullptr};
  cb.replyinfo = nullptr;
  cb.reply = nullptr;
  // The service record: name (12 characters), then the user block after
  // four pointers and three words.
  auto* sv = static_cast<srv_service_t*>(cb.service);
  char sname[13] = {};
  std::memcpy(sname, sv->name, 12);
  bool srvdltx = std::strcmp(sname, "srvdltx") == 0;
  if (sv->login.flag == 1 && sv->login.user && *sv->login.user && (!sv->login.password || !*sv->login.password) &&
      !srvdltx)
    return asf_set_status(ctx, ASF_E_NOPASS, 0), -1;
  int32_t budget;
  if (ctx->timeout < 0) {
    ctx->timeout = 15000;
    budget = 15;
  } else {
    budget = (ctx->timeout + 999) / 1000;
  }
  asfctx_t* caller = rec->slot[ASF_SLOT_A].caller;
  if (caller) caller->timeout = ctx->timeout;
  asf_srvlist_t* list = nullptr;
  asf_userinfo_t user{sv->login.flag, sv->login.user, sv->login.password, 0, 0};
  if (resolve(ctx, 0, cb.naming, cb.server, &user, &list) != 0) return -1;
  if (!list) return asf_set_status(ctx, ASF_E_NOGLOBAL, 0), -1;
  if (list->count == 0) {
    asf_free_srvlist(list);
    return asf_set_status(ctx, ASF_E_NOENTRY, 0), -1;
  }
  int64_t start = g_clock();
  if (start < 0) {
    asf_free_srvlist(list);
    return asf_set_status(ctx, ASF_E_CLOCK, 0), -1;
  }
  rec->timing[0] = static_cast<int32_t>(start);
  rec->timing[1] = budget;
  rec->timing[2] = cb.retries;
  if (!srvdltx && asf_global()) asf_global()->self.pid = static_cast<int32_t>(getpid());
  int32_t rc = connect_loop(ctx, rec, a, req, list, start, budget);
  asf_free_srvlist(list);
  return rc;
}

// Send, receive and interrupt go through the establishment layer, which
// knows what of the transport's bytes it has read already (the bytes that
// came behind a reply) and how the data is framed.
int32_t asf_svc_send(asfctx_t* ctx, asf_record_t* rec, asfreq_t* req) {
  asf_assoc_t* a = asf_assoc_of_record(rec);
  asf_xfer_blk& x = req->u.xfer;
  rscbufctl* cur = nullptr;
  if (!a || asf_buf_take(a, 0x11, &cur) != 0 || cur != x.buf) return asf_set_status(ctx, ASF_E_ARG, 0), -1;
  if (x.buf->size == 0) {
    asf_buf_reset(x.buf);
    return asf_set_status(ctx, 0, 0);
  }
  if (!in_transfer(a)) return asf_set_status(ctx, ASF_E_NOASSOC, 0), -1;
  if (x.field != -1) return asf_set_status(ctx, ASF_E_ARG, 0), -1;
  asf_buf_take(a, 1, &cur);
  void* saved = ctx->ascid;
  ctx->ascid = a;
  int32_t rc = srv_send(ctx, -1, cur);
  ctx->ascid = saved;
  if (rc != 0) {
    // The buffer stays the association's whatever the failure.
    if (asf_buf_take(a, 0x11, &cur) != 0) asf_buf_put(a, 1, x.buf);
    return -1;
  }
  return asf_set_status(ctx, 0, 0);
}

int32_t asf_svc_receive(asfctx_t* ctx, asf_record_t* rec, asfreq_t* req) {
  asf_assoc_t* a = asf_assoc_of_record(rec);
  asf_xfer_blk& x = req->u.xfer;
  if (!in_transfer(a)) return asf_set_status(ctx, ASF_E_NOASSOC, 0), -1;
  int32_t fw = 0;
  void* got = nullptr;
  void* saved = ctx->ascid;
  ctx->ascid = a;
  int32_t rc = srv_receive(ctx, &fw, &got);
  ctx->ascid = saved;
  if (rc != 0 || !got) {
    x.field = 0;
    x.buf = nullptr;
    return -1;
  }
  // The receive buffer stays the association's: it is reused by the next
  // receive, and the caller reads it until then.
  auto* b = static_cast<rscbufctl*>(got);
  b->type = -1;
  x.field = -1;
  x.buf = b;
  return asf_set_status(ctx, 0, 0);
}

int32_t asf_svc_interrupt(asfctx_t* ctx, asf_record_t* rec, asfreq_t* req) {
  asf_assoc_t* a = asf_assoc_of_record(rec);
  if (!in_transfer(a)) return asf_set_status(ctx, ASF_E_NOASSOC, 0), -1;
  srv_state_t* s = srv_state_of(a);
  if (s && !s->raw) {
    // An established association interrupts with its own byte.
    void* saved = ctx->ascid;
    ctx->ascid = a;
    asf_set_status(ctx, 0, 0);
    int32_t rc = srv_interrupt(ctx);
    ctx->ascid = saved;
    if (rc != 0 && ctx->asfcode == 0) asf_set_status(ctx, ASF_E_IO, ctx->oserr);
    return rc == 0 ? 0 : -1;
  }
  rscbufctl* b = nullptr;
  if (asf_buf_take(a, 5, &b) != 0) return asf_set_status(ctx, ASF_E_NOINTBUF, 0), -1;
  struct Blk { int32_t mode; int32_t value; };
  b->buff[0] = static_cast<char>(reinterpret_cast<Blk*>(&req->u)->value);
  b->p = b->buff;
  b->size = 1;
  asf_set_status(ctx, 0, 0);
  int32_t rc = asf_drv_interrupt(ctx, b);
  // A driver that sent nothing (the server side) leaves the buffer with
  // the caller: it goes back to the association.
  rscbufctl* tmp = nullptr;
  if (asf_buf_take(a, 0x15, &tmp) != 0) asf_buf_put(a, 5, b);
  if (rc != 0) {
    if (ctx->asfcode == 0) asf_set_status(ctx, ASF_E_IO, ctx->oserr);
    return -1;
  }
  return 0;
}

int32_t asf_svc_disconnect(asfctx_t* ctx, asf_record_t* rec, asfreq_t*) {
  asf_assoc_t* a = asf_assoc_of_record(rec);
  if (!a) return asf_set_status(ctx, ASF_E_NOASSOC, 0), -1;
  free_reply_records(rec);
  if (asf_tp_close(ctx, a, 0) != 0) return -1;
  if (rec->kind != ASF_SERVER) {
    asf_free_entry(rec->srventry);
    rec->srventry = nullptr;
  }
  return asf_set_status(ctx, 0, 0);
}

int32_t asf_svc_listen(asfctx_t* ctx, asf_record_t* rec, asfreq_t* req) {
  asf_assoc_t* a = asf_assoc_of_record(rec);
  if (!a) return asf_set_status(ctx, ASF_E_NOASSOC, 0), -1;
  rec->kind = a->kind = ASF_LISTENER;
  asf_listen_blk& b = req->u.listen;
  b.assoc = a;
  int32_t mode = b.mode & ~0x10;
  if (mode < 0 || mode > 3) return asf_set_status(ctx, ASF_E_LISTENMODE, 0), -1;
  if (mode == 1 || mode == 2) return asf_drv_listen(ctx, nullptr, mode) == 0 ? asf_set_status(ctx, 0, 0) : -1;
  char dyn[400] = {};
  if (mode == 3) {
    char host[257];
    if (nt_hostname(host, sizeof host) != 0) return asf_set_status(ctx, ASF_E_NOMEM, 0), -1;
    char name[128] = {}, second[128] = {};
    if (b.addrkind == 3 && b.addr &&
        asf_split_listener_addr(b.addr, name, sizeof name, second, sizeof second) != 0)
      return asf_set_status(ctx, -909, 0), -1;
    char proto[9] = {};
    std::memcpy(proto, b.netproto, 8);
    if (!*proto) std::strcpy(proto, "ipcshm");
    std::memcpy(b.netproto, proto, 8);
    if (std::strncmp(proto + 3, "tcp", 3) == 0) {
      int32_t port = static_cast<int32_t>((g_clock() & 0x4FFF) + 20480);
      std::snprintf(dyn, sizeof dyn, "%s%s%d%s%s%c", host, "|", port, "|", proto, '\n');
    } else {
      std::snprintf(dyn, sizeof dyn, "%s%s%d%s%s%c", host, "|", 0, "|", name, '\n');
    }
    if (b.addr) std::snprintf(b.addr, 400, "%s", dyn);
    b.addrkind = 1;
  }
  a->status = rec->status = b.status;
  asf_global_t* g = asf_global();
  if (!g || asf_list_insert(g->mutex, &g->heads[1], &g->counts[2], rec) != 0) {
    rec->state = ASF_ST_FAILED;
    if (rec->status) rec->status[0] = mode == 3 ? 1 : 0;
    return asf_set_status(ctx, ASF_E_NOASSOC, 0), -1;
  }
  // The address the drivers parse has no trailing newline.
  char addr[400];
  std::snprintf(addr, sizeof addr, "%s", b.addr ? b.addr : "");
  addr[std::strcspn(addr, "\n")] = 0;
  char* given = b.addr;
  b.addr = addr;
  int32_t rc = listen_setup(ctx, rec, b);
  b.addr = given;
  if (rc != 0) {
    int32_t code = ctx->asfcode, err = ctx->oserr;
    asfreq_t rel{};
    rel.service = ASF_RELEASE;
    rel.u.release.mode = 0x8000;
    asfctx_t c = *ctx;
    asf_close_unlink(&c, a, &rel);
    rec->state = ASF_ST_FAILED;
    asf_set_status(ctx, code, err);
    if (rec->status) rec->status[0] = mode == 3 ? 1 : 0;
    return -1;
  }
  if (rec->status) rec->status[0] = 0;
  if (mode == 3 && write_dynamic_listener(dyn) != 0) return asf_set_status(ctx, -1, errno), -1;
  return 0;
}

int32_t asf_svc_accept(asfctx_t* ctx, asf_record_t* rec, asfreq_t* req) {
  asf_accept_blk& b = req->u.accept;
  asf_assoc_t* l = asf_assoc_of_record(rec);
  if (!l) return asf_set_status(ctx, ASF_E_NOASSOC, 0), -1;
  if (b.status) b.status[0] = 1;
  asfctx_t mk{};
  asf_assoc_t* na = asf_create_assoc(&mk, ASF_SERVER, b.status);
  if (!na) return asf_set_status(ctx, ASF_E_NOASSOC, 0), -1;
  na->rec->slot[ASF_SLOT_B].caller = rec->slot[ASF_SLOT_B].caller;
  na->rec->slot[ASF_SLOT_B].req = rec->slot[ASF_SLOT_B].req;
  na->rec->state = rec->state;
  if (b.mode & 0x10) na->flags |= ASF_SERIAL;
  b.assoc = na;
  if (ctx->flags != 1 && ctx->flags != 2) return asf_set_status(ctx, ASF_E_ARG, 0), -1;
  asf_record_t* nr = na->rec;
  nr->peer = asf_peerinfo_t{0, -1, -1, nullptr, nullptr, nullptr, -1, -1, -1, -1, nullptr};
  srv_state_t* ls = srv_state_of(l);
  if (ls && !ls->raw) return accept_established(ctx, rec, l, na, b);
  // The new association's protocol area, with the listener's labels.
  ctx->ascid = na;
  int32_t rc = asf_area_prepare(ctx, 1, l->plabel[0], l->plabel[1]);
  ctx->ascid = l;
  if (rc != 0) return -1;
  asf_addrrec_t* ar = nullptr;
  rc = asf_drv_accept(ctx, na, &ar);
  if (rc == 0) {
    if (ar && ar->val) nr->peer.tptext = asf_copy_text(1, ar->val->text);
    asf_free_addrrec(ar);
    int32_t v = b.negotiated < rec->negotiated && b.negotiated > 0 ? b.negotiated : rec->negotiated;
    b.negotiated = nr->negotiated = v;
    nr->srventry = rec->srventry ? asf_srventry_copy(static_cast<asf_srventry_t*>(rec->srventry)) : nullptr;
    nr->trust = rec->trust;
    // No establishment exchange: the association is in data transfer.
    if (srv_state_t* ns = srv_state_of(na)) {
      if (ls) *ns = *ls;
      ns->raw = 1;
      ns->state = 20;
      ns->peer_level = ns->reply_level = -1;
    }
    asf_set_status(ctx, 0, 0);
    // Every trust mode checks the peer; none admits it unchecked.
    rc = peer_check(ctx, nr, na, nr->trust);
  }
  if (rc != 0 && ctx->asfcode < 0) {
    asfreq_t rel{};
    rel.service = ASF_RELEASE;
    rel.u.release.mode = 0x8000;
    asfctx_t c = *ctx;
    asf_close_unlink(&c, na, &rel);
  }
  return rc;
}

int32_t asf_svc_respond(asfctx_t* ctx, asf_record_t* rec, asfreq_t* req) {
  rec->kind = ASF_SERVER;
  if (!asf_global()) return asf_set_status(ctx, ASF_E_NOGLOBAL, 0), -1;
  asf_assoc_t* a = asf_assoc_of_record(rec);
  if (!a) return asf_set_status(ctx, ASF_E_NOASSOC, 0), -1;
  int32_t v = req->u.respond.proposed;
  if (v > rec->negotiated) {
    rec->state = ASF_ST_ESTAB;
    return asf_set_status(ctx, ASF_E_RESPVAL, 0), -1;
  }
  rec->negotiated = v;
  srv_state_t* s = srv_state_of(a);
  if (s && !s->raw && (s->state == 13 || s->state == 15 || s->state == 17)) {
    // The reply of the establishment: accepting, or refusing (mode 7, with
    // the error in the first word, -956 when none is given).
    srv_status_t st{};
    st.kind = SRV_INNER_STATUS;
    int32_t code = req->u.respond.mode == 7 ? 7 : 0;
    if (code) st.err = req->u.respond.w1 ? req->u.respond.w1 : ASF_E_UNTRUSTED;
    srv_replyreq_t rr{code, -1, -1, {SRV_ANS_REPLY, &st}};
    void* saved = ctx->ascid;
    ctx->ascid = a;
    int32_t rc = srv_reply(ctx, &rr, srv_self_identity());
    ctx->ascid = saved;
    if (rc != 0) return -1;
  }
  return asf_set_status(ctx, 0, 0);
}

int32_t asf_svc_verify(asfctx_t* ctx, asf_record_t* rec, asfreq_t*) {
  rec->kind = ASF_SERVER;
  if (!asf_global()) return asf_set_status(ctx, ASF_E_NOGLOBAL, 0), -1;
  asf_assoc_t* a = asf_assoc_of_record(rec);
  if (!a) return asf_set_status(ctx, ASF_E_NOASSOC, 0), -1;
  int32_t trust = rec->trust;
  if (trust == 0x1000000) {
    auto* e = static_cast<asf_srventry_t*>(rec->srventry);
    trust = e && e->opts.csm ? 16 : 1;
  }
  // Without a module chain, mode 16 has nothing to exchange; the check
  // itself decides.
  return peer_check(ctx, rec, a, trust);
}

int32_t asf_svc_driver_options(asfctx_t* ctx, asf_record_t* rec, asfreq_t* req) {
  asf_assoc_t* a = asf_assoc_of_record(rec);
  if (!a || a->areastate != ASF_AREA_LIVE) return asf_set_status(ctx, ASF_E_NOASSOC, 0), -1;
  asf_options_blk& o = req->u.options;
  if (o.code == 9) return asf_set_status(ctx, ASF_E_NOASSOC, 0), -1;  // no multiplexer
  void* saved = ctx->ascid;
  ctx->ascid = a;
  int32_t rc = asf_drv_info(ctx, &o);
  ctx->ascid = saved;
  return rc == 0 ? asf_set_status(ctx, 0, 0) : -1;
}

}  // extern "C"
