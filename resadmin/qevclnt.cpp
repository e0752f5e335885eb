// The QEV client: the thread's agent handle with its fall-backs, the calls
// of procedures 101-105 with their retries, queries, and the location of
// the service that controls a resource.
#include <cstdlib>
#include <cstring>

#include "callnet/clnt.h"
#include "callnet/xdrfr.h"
#include "hostbase/killevent.h"
#include "hostbase/output.h"
#include "hostbase/retrybound.h"
#include "qev_internal.h"

namespace {

// Room for 256 characters and the terminator. An empty buffer means no default host, and
// qev_client then skips that fall-back.
char g_default_host[257];

const char* transport_of(int32_t kind) {
  switch (kind) {
    case QEV_TCP: return "tcp";
    case QEV_UDP: return "udp";
    case QEV_SPX: return "spx";
    case QEV_IPX: return "ipx";
    case QEV_SPP: return "spp";
    default: return nullptr;
  }
}

// Host name for the last fall-back in qev_client. A variable that is set but empty counts as
// unset.
const char* agent_alias() {
  const char* a = std::getenv("CBX_QEV_ALIAS");
  return a != nullptr && *a != 0 ? a : "qevagent";
}

// Gives a new handle its time-out, refresh callout and authentication.
void prepare(CLIENT* c, struct timeval tmo) {
  // CLSET_TIMEOUT takes the address of a timeval and overrides the time-out given with each
  // clnt_call, so this one value governs every call on the handle.
  CLNT_CONTROL(c, CLSET_TIMEOUT, reinterpret_cast<char*>(&tmo));
  set_authvrdn_callout(vrdn_reauth);
  auth_create_default(c, nullptr, nullptr, 0);
}

// Must run before another call on the same handle, since CLNT_GETERR reports the handle's latest
// failure.
errinfo* call_error(CLIENT* c) {
  struct rpc_err re {};
  CLNT_GETERR(c, &re);
  return err_setall(ERRT_RPC, 0, static_cast<int32_t>(re.re_status), nullptr);
}

// One attempt: the stub's reply turned into an error or success.
template <typename R, typename Stub, typename Take>
errinfo* attempt(CLIENT* c, bool_t (*codec)(XDR*, R*), Stub stub, Take take) {
  R reply;
  // A null result means the call itself failed and no reply arrived, so the handle's error is
  // returned and there is no reply to release.
  if (stub(c, &reply) == nullptr) return call_error(c);
  errinfo* e = nullptr;
  // The error is duplicated because its text belongs to the reply, which is released a few lines
  // below.
  if (reply.status == QEV_ERROR)
    e = err_dup(&reply.err);
  else
    take(&reply);
  // Running the reply's codec on __xdr releases whatever the reply still owns. A take function
  // must therefore null each pointer it keeps, or the caller would be left with freed memory.
  codec(&__xdr, &reply);
  return e;
}

// The agent handle's call time-out.
constexpr uint32_t kAgentTimeoutMs = 60000;

// The retry pattern of the five calls. Busy answers and the agent handle's
// time-outs are retried for at most QEV_RETRY_LIMIT_SECS (30 minutes by
// default; each time-out counts as the handle's whole time-out) and never
// once the process is told to stop; then the last error is returned.
template <typename F>
errinfo* with_retries(CLIENT* given, F once) {
  int32_t pause = 0;
  hb::RetryBound bound("QEV_RETRY_LIMIT_SECS", 1800);
  for (int n = 0;; ++n) {
    CLIENT* h = given;
    if (h == nullptr) {
      // From the second round on, the thread's agent handle is dropped, after a busy answer as
      // well as after a time-out. Clearing the pointer matters: qev_client would otherwise return,
      // or destroy again, a handle that is already gone.
      if (n > 0) {
        qev_t* t = get_qev_t();
        qev::destroy_client(t->agent);
        t->agent = nullptr;
      }
      // nowait 0 lets this wait for an agent under a bound of its own, separate from the one
      // counted in this loop.
      h = qev_client(0, nullptr, 0);
      if (h == nullptr) return err_setall(ERRT_RPC, 0, static_cast<int32_t>(cn_rpc_createerr.cf_stat), nullptr);
    }
    errinfo* e = once(h);
    if (e == nullptr) return nullptr;
    bool busy_service = (ERR_TYPE(e->number) == ERRT_QEV && ERR_SEVERITY(e->number) == 3) || e->number == -13;
    // Time-outs are retried only on the agent handle, which can be replaced here. A handle passed
    // in belongs to the caller, who gets the error straight away.
    bool rpc_timeout = ERR_TYPE(e->number) == ERRT_RPC && ERR_SEVERITY(e->number) == 3 && given == nullptr;
    if (!busy_service && !rpc_timeout) return e;
    if (Quit != 0) return e;  // the process is stopping: no more rounds
    if (busy_service) {
      // The pauses grow by a second each round and stay at 7: 1, 2, 3 and so on, so the first
      // seven add up to 28 seconds.
      if (pause < 7) ++pause;
      hb_dprintf(3, "QEV service busy, retrying in %d s\n", pause);
      if (!bound.another(static_cast<uint32_t>(pause) * 1000, "QEV service")) return e;
    } else {
      hb_dprintf(3, "QEV agent timed out, retrying on a new handle\n");
      // There is no pause, because the call has already used up its time. Charged at 60 seconds
      // each, about 30 time-outs fill the default limit of 1800 seconds.
      if (!bound.another(0, "QEV agent", kAgentTimeoutMs)) return e;
    }
  }
}

// An attribute that is present but has no values counts as missing, since such an entry is how a
// wanted list names what to fetch.
attr* find_valued(const attr* list, const char* name) {
  attr* a = attrlist_find(list, name);
  return a != nullptr && a->values != nullptr ? a : nullptr;
}

}  // namespace

extern "C" {

QEV_EXPORT void qev_default_host(const char* name) {
  // Clearing all 257 bytes first keeps the text terminated, because strncpy adds no NUL to a name
  // of 256 characters or more. A null name simply clears the default.
  std::memset(g_default_host, 0, sizeof g_default_host);
  if (name != nullptr) std::strncpy(g_default_host, name, 256);
}

// Returns the live buffer, so a later qev_default_host changes the text behind a pointer obtained
// earlier.
QEV_EXPORT const char* qev_get_default_host(void) { return g_default_host; }

QEV_EXPORT void qev_clnt_destroy(CLIENT* clnt) { qev::destroy_client(clnt); }

// Returns the thread's cached handle or makes a new one, trying the null host first, then the
// default host, then the alias. The handle stays in the thread's record, and a later call may
// destroy and replace it.
QEV_EXPORT CLIENT* qev_client(int32_t kind, void*, int32_t nowait) {
  const char* proto = transport_of(kind);
  qev_t* t = get_qev_t();
  if (t->agent != nullptr && t->agent_kind == kind && t->agent_uses < 20) {
    // A count of 0 marks a handle made with the null host, which is reused without limit. A
    // fall-back starts at 1 and is reused until it reaches 20; the next call then tries the null
    // host again.
    if (t->agent_uses != 0) ++t->agent_uses;
    return t->agent;
  }
  // Without an agent, one is waited for (2 s a time) for at most
  // QEV_RETRY_LIMIT_SECS and never once the process is told to stop.
  hb::RetryBound bound("QEV_RETRY_LIMIT_SECS", 1800);
  for (;;) {
    CLIENT* c = cn_clnt_create(nullptr, QEVPROG, QEVVERS, proto);
    int32_t uses = 0;
    if (c == nullptr) {
      if (t->agent != nullptr) {
        // The first choice is still unreachable, so the current handle is kept and its count
        // starts over, which puts off the next try by another 19 uses.
        t->agent_uses = 1;
        return t->agent;
      }
      if (g_default_host[0] != 0) c = cn_clnt_create(g_default_host, QEVPROG, QEVVERS, proto);
      if (c == nullptr) c = cn_clnt_create(agent_alias(), QEVPROG, QEVVERS, proto);
      uses = 1;
    }
    if (c != nullptr) {
      // The old handle is destroyed only now that its replacement exists, so a failed attempt
      // never costs a working one.
      qev::destroy_client(t->agent);
      t->agent = c;
      t->agent_uses = uses;
      t->agent_kind = kind;
      prepare(c, {kAgentTimeoutMs / 1000, 0});
      return c;
    }
    // nowait 1 gives up after a single round of hosts. Otherwise rounds follow 2 seconds apart
    // until the bound refuses another.
    if (nowait == 1 || !bound.another(2000, "QEV agent")) return nullptr;
  }
}

QEV_EXPORT errinfo* qev_getids(int32_t max, attrlist query, CLIENT* clnt, int32_t* modtime, residlist** ids) {
  // Cleared before anything can fail, so after an error the caller sees an empty list and no stale
  // pointer.
  if (ids != nullptr) *ids = nullptr;
  if (query == nullptr) return qev::qev_err(17, 11, "Null query");
  return with_retries(clnt, [&](CLIENT* h) {
    return attempt(
        h, xdr_getids_reply, [&](CLIENT* c, getids_reply* r) { return clntqevproc_getids_3(max, query, c, r); },
        [&](getids_reply* r) {
          if (modtime != nullptr) *modtime = r->modtime;
          if (ids != nullptr) {
            *ids = r->ids;
            // The list now belongs to the caller; without this, the release in attempt would free
            // it. When ids is null, the list stays in the reply and is freed there.
            r->ids = nullptr;
          }
        });
  });
}

QEV_EXPORT errinfo* qev_retrieve(residlist* ids, attrlist wanted, CLIENT* clnt, reslist** out) {
  if (out != nullptr) *out = nullptr;
  // No ids means nothing to fetch: success with an empty result and no call made.
  if (ids == nullptr) return nullptr;
  return with_retries(clnt, [&](CLIENT* h) {
    return attempt(
        h, xdr_retrieve_reply,
        [&](CLIENT* c, retrieve_reply* r) { return clntqevproc_retrieve_3(8192, ids, nullptr, wanted, c, r); },
        [&](retrieve_reply* r) {
          if (out != nullptr) {
            reslist_free(*out);
            *out = r->resources;
            r->resources = nullptr;
          }
        });
  });
}

QEV_EXPORT errinfo* qev_create(resource* res, int32_t direction, CLIENT* clnt) {
  return with_retries(clnt, [&](CLIENT* h) {
    return attempt(
        h, xdr_create_reply,
        [&](CLIENT* c, create_reply* r) { return clntqevproc_create_3(res, direction, c, r); },
        [&](create_reply* r) {
          // Runs on success only, so a retry sends the original attributes again. Afterwards res
          // holds the attributes and the id from the reply, and the pointers to its old attributes
          // are invalid.
          attrlist_free(res->attrs);
          res->attrs = r->res.attrs;
          res->rid = r->res.rid;
          r->res.attrs = nullptr;
        });
  });
}

// On success only the id is taken from the reply; the attributes in res stay as the caller sent
// them.
QEV_EXPORT errinfo* qev_update(resource* res, int32_t direction, CLIENT* clnt) {
  return with_retries(clnt, [&](CLIENT* h) {
    return attempt(
        h, xdr_update_reply,
        [&](CLIENT* c, update_reply* r) { return clntqevproc_update_3(res, direction, c, r); },
        [&](update_reply* r) { res->rid = r->rid; });
  });
}

QEV_EXPORT errinfo* qev_delete(resource* res, int32_t direction, CLIENT* clnt) {
  return with_retries(clnt, [&](CLIENT* h) {
    return attempt(
        h, xdr_delete_reply,
        [&](CLIENT* c, delete_reply* r) { return clntqevproc_delete_3(res, direction, c, r); },
        [](delete_reply*) {});
  });
}

// Works in two calls, first the matching ids and then their attributes. No match is a success with
// *out null.
QEV_EXPORT errinfo* qev_query(attrlist query, attrlist wanted, int32_t max, reslist** out) {
  *out = nullptr;
  residlist* ids = nullptr;
  if (errinfo* e = qev_getids(max, query, nullptr, nullptr, &ids)) return e;
  if (ids == nullptr) return nullptr;
  errinfo* e = qev_retrieve(ids, wanted, nullptr, out);
  residlist_free(ids);
  // Values the agent left empty are fetched from each resource's own service, but only when
  // particular attributes were asked for. The cast relies on a reslist being laid out like a
  // resource from attrs onwards, so the two types must change together.
  if (e == nullptr && wanted != nullptr)
    for (reslist* r = *out; r != nullptr; r = r->next) qev_fill_attrs(reinterpret_cast<resource*>(&r->attrs));
  return e;
}

// Connects to the service named by the resource's host, program and version attributes; the
// transport is optional. On success the caller owns *out, which is separate from the thread's
// agent handle.
QEV_EXPORT errinfo* qev_locate_service(resource* res, CLIENT** out) {
  *out = nullptr;
  static const char* const kNames[4] = {"hostname", "ONC program number", "ONC version number", "ONC transport"};
  attrlist from = res->attrs;
  reslist* fetched = nullptr;
  if (find_valued(from, kNames[0]) == nullptr || find_valued(from, kNames[1]) == nullptr ||
      find_valued(from, kNames[2]) == nullptr) {
    // With sequence number 0 the missing attributes are not looked up, so the caller has to supply
    // them.
    if (res->rid.seq == 0)
      return qev::qev_err(7, 10, "Need %s, %s, and %s", kNames[0], kNames[1], kNames[2]);
    attrlist wanted = nullptr;
    for (const char* n : kNames) attrlist_add(&wanted, n, nullptr);
    residlist id{};
    id.rid = res->rid;
    errinfo* e = qev_retrieve(&id, wanted, nullptr, &fetched);
    attrlist_free(wanted);
    if (e != nullptr) return e;
    from = fetched != nullptr ? fetched->attrs : nullptr;
  }
  // These pointers lead into res or into the fetched list, which is why the fetched list is freed
  // only at the very end.
  attr* host = find_valued(from, kNames[0]);
  attr* prog = find_valued(from, kNames[1]);
  attr* vers = find_valued(from, kNames[2]);
  attr* tran = find_valued(from, kNames[3]);
  errinfo* e = nullptr;
  if (host == nullptr)
    e = qev::qev_err(7, 0, "Bad or missing hostname");
  else if (prog == nullptr)
    e = qev::qev_err(9, 0, "Bad or missing program number");
  else if (vers == nullptr)
    e = qev::qev_err(8, 0, "Bad or missing version number");
  if (e == nullptr) {
    uint32_t p = static_cast<uint32_t>(std::atol(prog->values->text));
    uint32_t v = static_cast<uint32_t>(std::atol(vers->values->text));
    CLIENT* c = cn_clnt_create(host->values->text, p, v, tran != nullptr ? tran->values->text : nullptr);
    if (c == nullptr) {
      e = err_setall(ERRT_RPC, 0, static_cast<int32_t>(cn_rpc_createerr.cf_stat), nullptr);
    } else {
      // For this program the process's server name is switched to the target host. That has to
      // come before auth_create_default, so that the authentication is set up against the new
      // name.
      if (p == CBXDPROG) vrdn_authinit(host->values->text, nullptr, -1, nullptr);
      set_authvrdn_callout(vrdn_reauth);
      auth_create_default(c, nullptr, nullptr, 0);
      *out = c;
    }
  }
  reslist_free(fetched);
  return e;
}

// Completes the attributes that have no values by asking the service controlling the resource. It
// reports nothing: if the service cannot be reached or the call fails, those attributes stay
// empty.
QEV_EXPORT void qev_fill_attrs(resource* res) {
  attrlist wanted = nullptr;
  for (attr* a = res->attrs; a != nullptr; a = a->next)
    if (a->values == nullptr) attrlist_add(&wanted, a->name, nullptr);
  // Leaves before any connection is made when every attribute already has a value.
  if (wanted == nullptr) return;
  CLIENT* c = nullptr;
  if (qev_locate_service(res, &c) != nullptr) {
    attrlist_free(wanted);
    return;
  }
  residlist id{};
  id.rid = res->rid;
  reslist* got = nullptr;
  errinfo* e = qev_retrieve(&id, wanted, c, &got);
  qev::destroy_client(c);
  if (e == nullptr && got != nullptr) attrlist_merge(&got->attrs, &res->attrs);
  reslist_free(got);
  attrlist_free(wanted);
}

// Splits text in place; *user and *host point into it and live as long as it does. "ann@hosta" and
// "hosta/ann" give the same pair. The result is the place of the overwritten separator, so a
// caller can restore it from *sep.
QEV_EXPORT char* parse_user_host(char* text, char** user, char** host, char* sep, int32_t mode) {
  // '@' is looked for first, so "a/b@c" is user "a/b" on host "c". Only the first '@' splits.
  char* at = std::strchr(text, '@');
  if (at != nullptr) {
    *at = 0;
    *user = text;
    *host = at + 1;
    if (sep != nullptr) *sep = '@';
    return at;
  }
  char* sl = std::strchr(text, '/');
  if (sl != nullptr) {
    *sl = 0;
    *host = text;
    *user = sl + 1;
    if (sep != nullptr) *sep = '/';
    return sl;
  }
  // Without a separator, mode decides what the text is: 1 makes it a user, anything else a host.
  // *sep is left as it was and the result is null.
  if (mode == 1) {
    *user = text;
    *host = nullptr;
  } else {
    *host = text;
    *user = nullptr;
  }
  return nullptr;
}

}  // extern "C"
