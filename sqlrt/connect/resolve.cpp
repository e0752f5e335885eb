// Server resolution: a database or server specification becomes the
// ordered list of places to try, each with its server, database, address,
// user and the options of its server entry.
#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "sqlrt/asf.h"
#include "sqlrt/core.h"
#include "sqlrt/dbdir.h"
#include "sqlrt/envtab.h"
#include "sqlrt/srvlist.h"
#include "sqlrt/trust.h"

namespace {

// Turns a specification into a list of entries in the order they are to be tried. asf_get_srvlist
// checks its arguments, settles the user, splits the text, looks the server up and adds an entry
// for each node found; when no server was named it may go on to the elements of DBPATH.
// srvlist_add_entry fills the next free slot with the help of srv_build_address and
// srv_set_credentials, and counts it only once it is complete. Entries own their strings, which
// are allocated here and released by asf_srventry_clear.
char* dup(const char* s) {
  if (!s) s = "";
  size_t n = std::strlen(s) + 1;
  auto* p = static_cast<char*>(cexp_calloc(1, n));
  if (p) std::memcpy(p, s, n);
  return p;
}

// Zeroes the text before it is released, so that user names and passwords do not linger in freed
// memory.
void wipe_free(char* p) {
  if (!p) return;
  std::memset(p, 0, std::strlen(p));
  cexp_free(p);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// An empty engine and the five listed ones are reached directly; any other code counts as a
// gateway.
bool is_gateway(const char* engine) {
  if (!engine[0]) return false;
  for (const char* p : {"vt", "vn", "kb", "raw", "dr"})
    if (!std::strcmp(engine, p)) return false;
  return true;
}

bool is_vt_vn(const char* engine) { return !std::strcmp(engine, "vt") || !std::strcmp(engine, "vn"); }

// The first character `c` of a text in the client code set, or null.
const char* find_char(const char* s, char c) {
  // Steps by whole characters, so a byte inside a multi-byte character that happens to equal c is
  // not taken for it.
  for (; *s; s = dbdir_next_char(s))
    if (*s == c) return s;
  return nullptr;
}

// The text up to the first white space.
std::string cut_at_space(const char* s) {
  const char* e = s;
  while (*e && !is_space(*e)) e = dbdir_next_char(e);
  return std::string(s, static_cast<size_t>(e - s));
}

bool ends_with_slash(const std::string& s) {
  if (s.empty()) return false;
  const char* last = nullptr;
  // Walks from the front because the last byte alone could be the tail of a multi-byte character.
  for (const char* p = s.c_str(); *p; p = dbdir_next_char(p)) last = p;
  return last && *last == '/';
}

// The last path component lower-cased (single-byte characters only).
std::string lower_last(const std::string& path) {
  // "/Data/Stores" becomes "/Data/stores". After a trailing slash there is no component left, so
  // the text stays as it is.
  std::string r = path;
  size_t from = 0;
  for (const char* p = r.c_str(); *p; p = dbdir_next_char(p))
    if (*p == '/') from = static_cast<size_t>(p - r.c_str()) + 1;
  for (const char* p = r.c_str() + from; *p;) {
    const char* n = dbdir_next_char(p);
    if (n == p + 1) r[static_cast<size_t>(p - r.c_str())] = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    p = n;
  }
  return r;
}

// If this machine's name cannot be read, the node counts as not local.
bool is_local_kb(const sqlhosts_t* node) {
  if (std::strcmp(node->engine, "kb") != 0) return false;
  char self[256];
  return rhostname(self, sizeof self) == 0 && strcasecmp(self, node->host) == 0;
}

bool is_dir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const char* daltrixdir() {
  const char* d = dlx_getenv("DALTRIXDIR");
  return d && *d ? d : "/usr/daltrix";
}

// An empty directory becomes "/".
std::string with_slash(const char* dir) {
  std::string s = dir;
  if (s.empty() || s.back() != '/') s.push_back('/');
  return s;
}

// Copies a list of nodes (one allocation each).
sqlhosts_t* copy_node(const sqlhosts_t* e) {
  auto* c = static_cast<sqlhosts_t*>(cexp_calloc(1, sizeof(sqlhosts_t)));
  if (c) {
    *c = *e;
    // The copy stands alone; keeping the link would make freeing it run on into the source list.
    c->next = nullptr;
  }
  return c;
}

// The nodes of a looked-up entry: its group's members, or itself.
// 0 and *nodes (possibly empty), or an error.
int32_t nodes_of(const char* named, const sqlhosts_t* entry, sqlhosts_t** nodes) {
  *nodes = nullptr;
  // A group yields its members in place of itself. A result of 1 counts as success with an empty
  // list, and the caller releases the nodes in either case.
  if (!std::strcmp(entry->nettype, "group")) {
    sqlhosts_list_t l{0, nullptr};
    int32_t rc = sqlhosts_group_members(nullptr, named, entry, &l);
    if (rc == 1) return 0;
    if (rc != 0) return rc;
    *nodes = l.first;
    return 0;
  }
  *nodes = copy_node(entry);
  return *nodes ? 0 : SRV_E_NOMEM;
}

// Whether the status of a failure is reported as it is.
int32_t report(int32_t rc) { return rc == -1 ? SRV_E_INTERNAL : rc; }

}  // namespace

extern "C" {

void asf_srventry_clear(asf_srventry_t* e) {
  if (!e) return;
  cexp_free(e->server);
  cexp_free(e->dbname);
  cexp_free(e->addr);
  wipe_free(e->user);
  wipe_free(e->password);
  sqlhosts_free_options(&e->opts);
  // Leaves null pointers behind, so the slot can be cleared again or refilled.
  std::memset(e, 0, sizeof *e);
}

// A deep copy: the result shares no server, name, address, user, password or csm text with the
// source.
asf_srventry_t* asf_srventry_copy(const asf_srventry_t* e) {
  if (!e) return nullptr;
  auto* c = static_cast<asf_srventry_t*>(cexp_calloc(1, sizeof(asf_srventry_t)));
  if (!c) return nullptr;
  *c = *e;
  // The structure assignment copied the source's pointers. They are replaced one after another
  // with no early return, so that the failure path below frees only the copy's own strings.
  c->server = e->server ? dup(e->server) : nullptr;
  c->dbname = e->dbname ? dup(e->dbname) : nullptr;
  c->addr = e->addr ? dup(e->addr) : nullptr;
  c->user = e->user ? dup(e->user) : nullptr;
  c->password = e->password ? dup(e->password) : nullptr;
  c->opts.csm = e->opts.csm ? dup(e->opts.csm) : nullptr;
  // A null in the copy is a failure only where the source had a text.
  if ((e->server && !c->server) || (e->dbname && !c->dbname) || (e->addr && !c->addr) ||
      (e->user && !c->user) || (e->password && !c->password) || (e->opts.csm && !c->opts.csm)) {
    asf_srventry_free(c);
    return nullptr;
  }
  return c;
}

void asf_srventry_free(asf_srventry_t* e) {
  if (!e) return;
  asf_srventry_clear(e);
  cexp_free(e);
}

int32_t asf_free_srvlist(asf_srvlist_t* list) {
  if (!list) return 0;
  // The entries lie inside the list, so only their contents are released one by one. The second
  // bound keeps a wrong count from running past the array.
  for (int32_t i = 0; i < list->count && i < SRVLIST_MAX; ++i) asf_srventry_clear(&list->entries[i]);
  cexp_free(list);
  return 0;
}

// Takes three forms: "stores@alpha" gives server alpha and database stores; "//alpha/data/stores"
// gives alpha and "/data/stores"; "stores" alone leaves the server empty. The '@' is looked for
// first, so it decides even in a text that begins with "//".
int32_t srv_split_spec(const char* text, char* server, size_t ssize, char* dbname, size_t dsize) {
  if (!text || !server || !dbname || !ssize || !dsize) return SRV_E_NAME;
  server[0] = dbname[0] = 0;
  std::string srv, db;
  if (const char* at = find_char(text, '@')) {
    db.assign(text, static_cast<size_t>(at - text));
    if (db.size() > SRV_DBNAME_MAX) return SRV_E_NAME;
    srv = cut_at_space(at + 1);
    if (srv.size() > SQLHOSTS_SERVER_MAX) return SRV_E_NAME;
  } else if (text[0] == '/' && text[1] == '/') {
    const char* s = text + 2;
    const char* slash = find_char(s, '/');
    srv.assign(s, slash ? static_cast<size_t>(slash - s) : std::strlen(s));
    if (srv.size() > SQLHOSTS_SERVER_MAX) return SRV_E_SLASHNAME;
    // The slash stays at the front of the database name; asf_get_srvlist removes it again for some
    // engines.
    if (slash) db = cut_at_space(slash);
    if (db.size() > SRV_DBNAME_MAX) return SRV_E_NAME;
  } else {
    // Measured before the cut, so text after the white space counts towards the limit.
    if (std::strlen(text) > SRV_DBNAME_MAX) return SRV_E_NAME;
    db = cut_at_space(text);
  }
  // Both sizes are tested before either buffer is written, so a failing call leaves two empty
  // strings.
  if (srv.size() >= ssize || db.size() >= dsize) return SRV_E_NAME;
  std::memcpy(server, srv.c_str(), srv.size() + 1);
  std::memcpy(dbname, db.c_str(), db.size() + 1);
  return 0;
}

// Joins host, service and protocol with '|'. For ipcpip the service is made a program path: host
// alpha and service "sqlexec" under /usr/daltrix give "alpha|/usr/daltrix/lib/sqlexec|ipcpip".
int32_t srv_build_address(asf_srventry_t* e, const sqlhosts_t* node) {
  std::string host, service, proto;
  if (is_gateway(e->engine)) {
    // The real target travels inside the host field, while the outer address names the local
    // gateway program. Engine xx at alpha, service 1526, protocol tcp gives
    // "||ipcpip&alpha|1526|tcp&kb&xx", then "/usr/daltrix/bin/sqlgwxxtcp" and "ipcpip".
    host = std::string("||ipcpip&") + node->host + "|" + node->service + "|" + node->proto + "&kb&" +
           e->engine;
    service = with_slash(daltrixdir()) + "bin/sqlgw" + e->engine + node->proto;
    proto = "ipcpip";
  } else {
    host = node->host;
    proto = e->proto;
    if (!std::strcmp(e->proto, "ipcpip")) {
      if (node->service[0] == '/') {
        service = node->service;
      } else {
        service = with_slash(daltrixdir());
        // Only a bare name is looked for under lib; "bin/x" is taken relative to the directory
        // itself.
        if (!std::strchr(node->service, '/')) service += "lib/";
        service += node->service;
        if (service.size() > 128) return -1;
      }
    } else {
      service = node->service;
    }
  }
  // A part that is too long fails with -1 instead of being cut, since a shortened address would
  // name another place.
  if (host.size() > 259 || service.size() > 131 || proto.size() > 11) return -1;
  std::string addr = host + "|" + service + "|" + proto;
  e->addr = dup(addr.c_str());
  if (!e->addr) return SRV_E_NOMEM;
  e->addrkind = 1;
  return 0;
}

// Relies on e->server and e->opts, so srvlist_add_entry fills those first. On failure, strings
// already stored in the entry are left for the caller to clear.
int32_t srv_set_credentials(asf_srventry_t* e, const sqlhosts_t* node, const asf_userinfo_t* u) {
  srvsettings_t s{};
  std::snprintf(s.server, sizeof s.server, "%s", e->server ? e->server : "");
  if (srv_get_settings(&s) != 0) return -1;
  if (!u->user || !*u->user) {
    std::memset(&s, 0, sizeof s);
    return -1;
  }
  // The user to present: the stored login for a server on another machine
  // when the caller gave no password and the entry's r flag allows it.
  std::string user = u->user;
  std::string password = u->password ? u->password : "";
  char self[256];
  // If this machine's name cannot be read, the server is treated as remote.
  bool remote = rhostname(self, sizeof self) != 0 || strcasecmp(self, node->host) != 0;
  if (remote && password.empty() && (u->kind == 1 || u->kind == 17) && (e->opts.rflag & 1) &&
      s.user[0]) {
    user = s.user;
  }
  // Snapshot of the stored name, so that a name set by sq_auth_call can be told from one that was
  // there all along. Without it, a stored login not chosen above would still replace the user.
  char before[sizeof s.user];
  std::memcpy(before, s.user, sizeof before);
  int32_t ok = sq_auth_call(&s);
  if (ok == 0) {
    std::memset(&s, 0, sizeof s);
    // The cause goes through _iqseterr; the return value is only -1.
    _iqseterr(SRV_E_AUTH);
    return -1;
  }
  // A user name the authentication library set replaces the chosen one.
  if (s.user[0] && std::memcmp(before, s.user, sizeof before) != 0) user = s.user;
  if (s.password[0]) password = s.password;
  // The settings may hold a password, so they are zeroed here just as on the failing exits above.
  std::memset(&s, 0, sizeof s);
  e->userkind = u->kind;
  e->user = dup(user.c_str());
  e->password = dup(password.c_str());
  std::fill(password.begin(), password.end(), '\0');
  if (!e->user || !e->password) return SRV_E_NOMEM;
  e->w4 = u->w4;
  // w5 is carried over for kind 16 only; other kinds get 0.
  e->w5 = u->kind == 16 ? u->w5 : 0;
  return 0;
}

// Fills the slot at list->count and raises the count last, so a failure leaves the entries already
// in the list untouched.
int32_t srvlist_add_entry(asf_srvlist_t* list, const sqlhosts_t* node, const char* dbname,
                          const char* named, int32_t status, const asf_userinfo_t* user) {
  if (!list || !node || !user) return -1;
  if (list->count > SRVLIST_MAX - 1) return -1;
  std::string db = dbname ? dbname : "";
  bool have_named = named && *named;
  // The database is searched for only when no server was named and the node is a kb server on this
  // machine; the path found then replaces the name.
  if (!have_named && dbname && status == 0 && is_local_kb(node)) {
    std::string name = lower_last(db);
    char result[1026], srv[32];
    int32_t rc = dbs_search(name.c_str(), result, sizeof result, srv, sizeof srv);
    if (rc != 0) return rc;
    db = result;
  }
  // The size test keeps a lone "/" intact.
  if (db.size() > 1 && ends_with_slash(db)) db.pop_back();
  asf_srventry_t* e = &list->entries[list->count];
  std::memset(e, 0, sizeof *e);
  e->status = status;
  std::snprintf(e->engine, sizeof e->engine, "%s", node->engine);
  // A gateway is itself reached over a pipe; the node's own protocol goes into the address
  // instead.
  std::snprintf(e->proto, sizeof e->proto, "%s", is_gateway(node->engine) ? "ipcpip" : node->proto);
  if (int32_t rc = sqlhosts_parse_options(node, &e->opts)) {
    std::memset(e, 0, sizeof *e);
    return rc;
  }
  int32_t rc = 0;
  e->server = dup(node->server);
  e->dbname = dup(db.c_str());
  if (!e->server || !e->dbname) rc = SRV_E_NOMEM;
  // An entry with a non-zero status carries only names and options: it marks a place that cannot
  // be tried.
  if (rc == 0 && status == 0) {
    rc = srv_build_address(e, node);
    if (rc == 0) rc = srv_set_credentials(e, node, user);
  }
  if (rc != 0) {
    asf_srventry_clear(e);
    return rc;
  }
  ++list->count;
  return 0;
}

// Adds entries for each element of DBPATH. With "//beta:/data" and database stores, server beta is
// tried with "stores", then the given nodes with "/data/stores".
int32_t srvlist_add_dbpath(asf_srvlist_t* list, const char* dbname, const sqlhosts_t* nodes,
                           const asf_userinfo_t* user) {
  const char* dbpath = dlx_getenv("DBPATH");
  if (!dbpath || !*dbpath) return 0;
  std::string all = dbpath;
  std::string db = dbname ? dbname : "";
  size_t at = 0;
  // Setting at to one past the size ends the loop, while equality still lets an empty last element
  // through. Elements after the hundredth are ignored.
  for (int32_t used = 0; used < 100 && at <= all.size(); ++used) {
    // A full list ends the search quietly; the entries found so far are kept.
    if (list->count >= SRVLIST_MAX) break;
    size_t colon = all.find(':', at);
    std::string elem = all.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    at = colon == std::string::npos ? all.size() + 1 : colon + 1;
    if (elem.size() > 127) return SRV_E_DBPATH;
    std::string server, path;
    if (elem.size() >= 2 && elem[0] == '/' && elem[1] == '/') {
      const char* s = elem.c_str() + 2;
      const char* slash = find_char(s, '/');
      server.assign(s, slash ? static_cast<size_t>(slash - s) : std::strlen(s));
      if (server.size() > SQLHOSTS_SERVER_MAX) return SRV_E_SLASHNAME;
      if (slash) path = slash;
    } else {
      path = elem;
    }
    if (server.empty() && path.empty()) continue;  // an empty element
    // Directory path: the element's path, '/', the database; an element
    // that names only a server gives the database name alone.
    std::string dir = path.empty() ? db : (ends_with_slash(path) ? path : path + "/") + db;
    // The limit applies to the joined text: "/data" or "/data/" with stores both give
    // "/data/stores".
    if (dir.size() > SRV_DBNAME_MAX) return SRV_E_DBPATH;

    // Holds only nodes looked up for this element. The list passed in belongs to the caller and is
    // reused for each element without a server.
    sqlhosts_t* owned = nullptr;
    const sqlhosts_t* these = nodes;
    if (!server.empty()) {
      sqlhosts_t entry{};
      int32_t rc = service1(nullptr, server.c_str(), &entry);
      // An unknown server does not end the search: it is recorded with SRV_E_DBPATHSRV in its
      // place in the order, and later elements are still looked at.
      if (rc == SRV_E_NOTFOUND) {
        sqlhosts_t missing{};
        std::snprintf(missing.server, sizeof missing.server, "%s", server.c_str());
        if (list->count >= SRVLIST_MAX) break;
        rc = srvlist_add_entry(list, &missing, dir.c_str(), nullptr, SRV_E_DBPATHSRV, user);
        if (rc != 0) return rc;
        continue;
      }
      if (rc != 0) return rc;
      rc = nodes_of(server.c_str(), &entry, &owned);
      if (rc != 0) return rc;
      these = owned;
    }
    // True for an element with a directory path; vt and vn nodes are skipped for those.
    bool plain_dir = !path.empty() && path.find('/') != std::string::npos &&
                     path.compare(0, 2, "//") != 0;
    int32_t rc = 0;
    for (const sqlhosts_t* n = these; n && rc == 0; n = n->next) {
      if (list->count >= SRVLIST_MAX) break;
      if (is_local_kb(n)) {
        // On this machine the database can be checked beforehand: "/data/Stores" is tried only if
        // the directory "/data/stores.dbs" exists. The entry itself still gets the text as joined,
        // without the suffix.
        std::string cand = lower_last(dir);
        if (!ends_with_slash(cand)) cand += ".dbs";
        if (!is_dir(cand)) continue;
      }
      if (is_vt_vn(n->engine) && plain_dir) continue;
      rc = srvlist_add_entry(list, n, dir.c_str(), nullptr, 0, user);
    }
    // Stays null when the element named no server, so the caller's nodes are not released.
    sqlhosts_free_list(owned);
    if (rc != 0) return rc;
  }
  return 0;
}

// Returns 0 with a list that the caller releases through asf_free_srvlist, or -1 with the cause in
// ctx. Once the arguments have passed, *out is null on failure.
int32_t asf_get_srvlist(asfctx_t* ctx, int32_t single, const asf_userinfo_t* user,
                        const asf_srvspec_t* spec, asf_srvlist_t** out) {
  // Without a context there is nowhere to put a status, so this is the one failure that leaves
  // none.
  if (!ctx) return -1;
  auto fail = [&](int32_t code) {
    asf_set_status(ctx, code, 0);
    return -1;
  };
  if (!user || !spec || !out) return fail(SRV_E_ARG);
  *out = nullptr;
  int32_t kind = spec->kind;
  if ((kind != 0 && kind != 1 && kind != 3 && kind != 7) ||
      ((kind == 1 || kind == 3) && (!spec->text || !*spec->text)) ||
      (user->kind != 0 && user->kind != 1 && user->kind != 16))
    return fail(SRV_E_ARG);
  auto* list = static_cast<asf_srvlist_t*>(cexp_calloc(1, sizeof(asf_srvlist_t)));
  if (!list) return fail(SRV_E_NOMEM);
  asf_userinfo_t u = *user;
  // No user given means the login of this process. It is marked as kind 17, which callers may not
  // pass themselves and which srv_set_credentials treats like kind 1 for the stored login.
  if (u.kind == 0 || (u.kind == 1 && (!u.user || !*u.user))) {
    const char* login = _sqgetuser();
    if (!login || !*login) {
      cexp_free(list);
      return fail(SRV_E_LOGIN);
    }
    u = asf_userinfo_t{17, login, nullptr, 0, 0};
  }
  char server[SQLHOSTS_SERVER_MAX + 1] = {};
  char db[SRV_DBNAME_MAX + 1] = {};
  int32_t rc = 0;
  if (kind == 1) rc = SRV_E_INTERNAL;  // an address form resolves to nothing
  else if (kind == 3) rc = srv_split_spec(spec->text, server, sizeof server, db, sizeof db);
  sqlhosts_t entry{};
  sqlhosts_t* nodes = nullptr;
  // The server is empty here when the specification named none; service1 is then asked with an
  // empty name.
  if (rc == 0) rc = service1(nullptr, server, &entry);
  if (rc == 0) rc = nodes_of(server, &entry, &nodes);
  // A named server that is not found (or a named group without members).
  if (rc == SRV_E_NOTFOUND && server[0]) std::snprintf(ctx->errstr, sizeof ctx->errstr, "%s", server);
  if (rc == 0) {
    std::string dbname = db;
    // For vt and vn, "//alpha/stores" means the database stores, so the slash is dropped. A real
    // path such as "/data/stores" has a second slash and is kept.
    if (kind == 3 && is_vt_vn(entry.engine) && spec->text[0] == '/' && spec->text[1] == '/' &&
        dbname.size() > 0 && dbname[0] == '/' && dbname.find('/', 1) == std::string::npos)
      dbname.erase(0, 1);
    // Kind 7, or a server named without a database, yields entries with an empty database name and
    // no DBPATH search.
    bool without_db = (server[0] && dbname.empty()) || kind == 7;
    for (const sqlhosts_t* n = nodes; n && rc == 0; n = n->next)
      rc = srvlist_add_entry(list, n, without_db ? nullptr : dbname.c_str(), server, 0, &u);
    // DBPATH is consulted only when the specification left the server open and the caller did not
    // ask for a single place.
    if (rc == 0 && !without_db && !single && !server[0])
      rc = srvlist_add_dbpath(list, dbname.c_str(), nodes, &u);
    if (rc == SRV_E_CSM)
      std::snprintf(ctx->errstr, sizeof ctx->errstr,
                    "server entry names communication support modules (csm=), which are not supported");
  }
  // The nodes are needed until the DBPATH search is over; the entries hold copies of their own.
  sqlhosts_free_list(nodes);
  if (rc != 0) {
    asf_free_srvlist(list);
    int32_t code = report(rc);
    // The error text is kept only for the two codes it was written for; for others it would be
    // left over from something else.
    if (code != SRV_E_NOTFOUND && code != SRV_E_CSM) ctx->errstr[0] = 0;
    return fail(code);
  }
  *out = list;
  ctx->errstr[0] = 0;
  asf_set_status(ctx, 0, 0);
  return 0;
}

}  // extern "C"
