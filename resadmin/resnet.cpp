// The network resource database: every operation a QEV call, on a handle
// to one located service or, in agent mode, through the local QEV agent
// with changes sent to each resource's controlling service and copied to
// the agent.
#include <cstdlib>
#include <cstring>
#include <string>

#include "callnet/rpcstate.h"
#include "qev/qevclnt.h"
#include "qev/resdb.h"
#include "qev_internal.h"

namespace {

using qev::qev_err;

// Implements the resdb operations as QEV calls, with the connection state held here behind resdb's
// priv pointer. resdb_net decides the mode: a non-null handle means one located service takes the
// calls, a null one means agent mode. In agent mode reads go out with a null handle, while change
// sends each modification to the resource's controlling service and then to the agent. Errors that
// must survive a later call pass through Kept. The address of kNetOps marks a database as this
// kind, which the exported functions check before they touch priv.
struct NetDb {
  CLIENT* handle = nullptr;
  attrlist description = nullptr;
  int32_t require_agent = 0;
  int32_t refresh_always = 0;
  int32_t direction = 0;
};

// Does not check the kind of database; the exported functions compare ops with kNetOps before they
// call it.
NetDb* N(resdb* db) { return db != nullptr ? static_cast<NetDb*>(db->priv) : nullptr; }

// A private copy of an error, kept across later calls.
struct Kept {
  int32_t number = 0;
  std::string text;
  bool have = false;
  void keep(const errinfo* e) {
    if (e == nullptr) return;
    number = e->number;
    text = e->text != nullptr ? e->text : "";
    have = true;
  }
  // Returns a fresh duplicate, so the result does not depend on this object's lifetime. Null if no
  // error was kept.
  errinfo* get() const {
    if (!have) return nullptr;
    errinfo tmp{number, const_cast<char*>(text.c_str())};
    return err_dup(&tmp);
  }
};

// The time-out of each call on the database's service handle, for the
// whole exchange: the setting CBX_RESNET_TIMEOUT_MS, else 5 minutes (never
// none: a stalled service must not hold the caller for ever).
void bound_timeout(CLIENT* c) {
  if (c != nullptr) cn_clnt_timeout_setting(c, "CBX_RESNET_TIMEOUT_MS", 300000);
}

using ChangeFn = errinfo* (*)(resource*, int32_t, CLIENT*);

// A change: on the database's service, or at the resource's controlling
// service with a copy to the agent ("from master").
errinfo* change(NetDb* n, resource* res, ChangeFn fn) {
  // With a service handle there is a single call and no copy to the agent.
  if (n->handle != nullptr) return fn(res, n->direction, n->handle);
  CLIENT* svc = nullptr;
  if (errinfo* e = qev_locate_service(res, &svc)) return e;
  errinfo* e = fn(res, n->direction, svc);
  Kept k;
  // Kept before the service handle is destroyed, as later calls may disturb the error's storage.
  k.keep(e);
  qev_clnt_destroy(svc);
  if (e == nullptr) {
    // The agent gets a deep copy, so this second call cannot alter the caller's resource. Its
    // result is ignored: the change has already succeeded at the controlling service.
    resource copy{};
    copy.rid = res->rid;
    copy.attrs = attrlist_dup(res->attrs);
    fn(&copy, QEV_FROM_MASTER, nullptr);
    attrlist_free(copy.attrs);
  }
  return k.get();
}

errinfo* n_create(resdb* db, resource* res) {
  NetDb* n = N(db);
  if (n == nullptr || res == nullptr) return qev_err(17, 195, "netdb_create: illegal argument");
  return change(n, res, qev_create);
}

errinfo* n_delete(resdb* db, resource* res) {
  NetDb* n = N(db);
  if (n == nullptr || res == nullptr) return qev_err(17, 196, "netdb_delete: illegal argument");
  return change(n, res, qev_delete);
}

errinfo* n_update(resdb* db, resource* res) {
  NetDb* n = N(db);
  if (n == nullptr || res == nullptr) return qev_err(17, 197, "netdb_update: illegal argument");
  uint32_t before = res->rid.seq;
  // The new sequence number has to be in place before the call, since it travels with the
  // resource. It steps from 7 to 8, and from 4294967295 to 1, so the wrap skips 0.
  res->rid.seq = before == 4294967295u ? 1 : before + 1;
  errinfo* e = change(n, res, qev_update);
  if (e != nullptr) res->rid.seq = res->rid.seq == 1 ? 4294967295u : res->rid.seq - 1;
  return e;
}

// Looks the resource up by the identifier in res and fills in its attributes and current
// identifier. An empty answer without an error is reported as error 12.
errinfo* n_retrieve(resdb* db, resource* res) {
  NetDb* n = N(db);
  if (n == nullptr || res == nullptr) return qev_err(17, 198, "netdb_retrieve: illegal argument");
  residlist id{};
  id.rid = res->rid;
  reslist* got = nullptr;
  if (errinfo* e = qev_retrieve(&id, nullptr, n->handle, &got)) return e;
  if (got == nullptr) return qev_err(12, 0, "Resource does not exist");
  res->attrs = got->attrs;
  res->rid = got->rid;
  // The attributes now belong to res, so they are detached before the answer is freed.
  got->attrs = nullptr;
  reslist_free(got);
  return nullptr;
}

errinfo* n_retlist(resdb* db, residlist* ids, attrlist wanted, reslist** out) {
  NetDb* n = N(db);
  if (n == nullptr || out == nullptr) return qev_err(17, 199, "netdb_retlist: illegal argument");
  *out = nullptr;
  errinfo* e = qev_retrieve(ids, wanted, n->handle, out);
  // Only for selected attributes in agent mode. The cast treats the attrs and rid of a list node
  // as a resource, so both types must keep these two fields in the same order and layout.
  if (e == nullptr && n->handle == nullptr && wanted != nullptr)
    for (reslist* r = *out; r != nullptr; r = r->next) qev_fill_attrs(reinterpret_cast<resource*>(&r->attrs));
  return e;
}

errinfo* n_getids(resdb* db, attrlist query, int32_t max, residlist** out) {
  NetDb* n = N(db);
  if (n == nullptr || out == nullptr) return qev_err(17, 200, "netdb_getids: illegal argument");
  return qev_getids(max, query, n->handle, nullptr, out);
}

errinfo* n_modtime(resdb*, int32_t*) { return qev_err(1, 0, "Operation not supported"); }

// Also the clean-up for failed opens in resdb_net, when the handle is still null. The release
// calls differ because NetDb comes from new and the resdb from calloc.
errinfo* n_close(resdb* db) {
  NetDb* n = N(db);
  if (n == nullptr) return qev_err(17, 194, "netdb_close: illegal argument");
  attrlist_free(n->description);
  if (n->handle != nullptr) qev_clnt_destroy(n->handle);
  delete n;
  std::free(db);
  return nullptr;
}

const resdb_ops kNetOps = {n_create, n_delete, n_update, n_retrieve, n_retlist, n_getids, n_modtime, n_close};

}  // namespace

extern "C" {

// Opens the database. A null description selects agent mode; otherwise the service it describes is
// located directly and, if that fails, with the help of the agent. On failure *out stays null and
// what was allocated is released.
QEV_EXPORT errinfo* resdb_net(attrlist description, int32_t require_agent, int32_t direction, resdb** out) {
  if (out == nullptr) return qev_err(17, 191, "resdb_net: illegal argument");
  *out = nullptr;
  auto* db = static_cast<resdb*>(std::calloc(1, sizeof(resdb)));
  if (db == nullptr) return qev::nomem_err();
  auto* n = new NetDb;
  n->require_agent = require_agent;
  n->direction = direction;
  db->ops = &kNetOps;
  db->priv = n;
  if (description == nullptr) {
    // A missing agent is an error only when require_agent is exactly 1; otherwise the database
    // opens without one.
    if (qev_client(0, nullptr, 1) == nullptr && require_agent == 1) {
      n_close(db);
      return qev_err(20, 192, "No QEV local agent found");
    }
    n->refresh_always = 1;
    *out = db;
    return nullptr;
  }
  resource want{};
  want.attrs = description;
  CLIENT* c = nullptr;
  errinfo* e = qev_locate_service(&want, &c);
  if (e == nullptr) {
    bound_timeout(c);
    n->handle = c;
    n->description = attrlist_dup(description);
    *out = db;
    return nullptr;
  }
  Kept first;
  // The error of the direct attempt is saved because the agent calls follow, and it is the better
  // answer if they explain nothing.
  first.keep(e);
  // Through the agent: the resource it holds for the service names where
  // the service runs.
  CLIENT* agent = qev_client(0, nullptr, 1);
  if (agent == nullptr) {
    n_close(db);
    return first.get();
  }
  residlist* ids = nullptr;
  reslist* found = nullptr;
  e = qev_getids(1, description, agent, nullptr, &ids);
  if (e == nullptr && ids != nullptr) e = qev_retrieve(ids, nullptr, agent, &found);
  residlist_free(ids);
  if (e != nullptr || found == nullptr) {
    Kept second;
    second.keep(e);
    reslist_free(found);
    n_close(db);
    // If the agent fails, its error is returned. If it simply knows no such resource, there is no
    // second error and the first one is given.
    return second.have ? second.get() : first.get();
  }
  // Borrows the attributes of the answer, so the answer may be freed only after the service has
  // been located.
  resource from{found->attrs, found->rid};
  e = qev_locate_service(&from, &c);
  reslist_free(found);
  if (e != nullptr) {
    Kept k;
    k.keep(e);
    n_close(db);
    return k.get();
  }
  bound_timeout(c);
  n->handle = c;
  n->description = attrlist_dup(description);
  // The service was found only through the agent, so resnet_refresh fetches again even when the
  // sequence number is not 0.
  n->refresh_always = 1;
  *out = db;
  return nullptr;
}

QEV_EXPORT errinfo* resdb_timeout(resdb* db, struct timeval* tv) {
  if (db == nullptr || db->ops != &kNetOps) return qev_err(17, 193, "resdb_timeout: illegal argument");
  // In agent mode there is no handle of the database's own: nothing to set.
  NetDb* n = N(db);
  if (n->handle != nullptr) CLNT_CONTROL(n->handle, CLSET_TIMEOUT, reinterpret_cast<char*>(tv));
  return nullptr;
}

// The handle stays the property of the database: closing the database destroys it. Null in agent
// mode or for another kind of database.
QEV_EXPORT CLIENT* resnet_share_handle(resdb* db) {
  if (db == nullptr || db->ops != &kNetOps) return nullptr;
  return N(db)->handle;
}

// Brings the attributes that have values in res up to date, along with its identifier. Without
// refresh_always, a resource with a non-zero sequence number is taken as current and no call is
// made.
QEV_EXPORT errinfo* resnet_refresh(resdb* db, resource* res) {
  NetDb* n = db != nullptr && db->ops == &kNetOps ? N(db) : nullptr;
  if (n == nullptr || res == nullptr) return qev_err(17, 201, "resnet_refresh: illegal argument");
  if (n->refresh_always == 0 && res->rid.seq != 0) return nullptr;
  attrlist wanted = nullptr;
  for (const attr* a = res->attrs; a != nullptr; a = a->next)
    if (a->values != nullptr) attrlist_add(&wanted, a->name, nullptr);
  residlist id{};
  id.rid = res->rid;
  reslist* got = nullptr;
  errinfo* e = nullptr;
  if (n->handle != nullptr) {
    e = qev_retrieve(&id, wanted, n->handle, &got);
  } else {
    CLIENT* svc = nullptr;
    e = qev_locate_service(res, &svc);
    if (e == nullptr) {
      e = qev_retrieve(&id, wanted, svc, &got);
      // The error is copied before its service handle is destroyed, then handed on as a duplicate.
      Kept k;
      k.keep(e);
      qev_clnt_destroy(svc);
      e = k.get();
    }
  }
  attrlist_free(wanted);
  if (e == nullptr && got != nullptr) {
    // Fetched values are merged into res, so attributes that were not asked for stay as they are.
    attrlist_merge(&got->attrs, &res->attrs);
    res->rid = got->rid;
  }
  reslist_free(got);
  return e;
}

}  // extern "C"
