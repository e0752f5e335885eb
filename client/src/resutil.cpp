// Resource helpers and predicates on the server's resources, and the class
// and reference tables of its resource types.
#include "cbx/resutil.h"

#include <ctype.h>
#include <errno.h>
#include <netdb.h>
#include <strings.h>

#include <callnet/rpcstate.h>
#include <qev/qevclnt.h>
#include <qev/qevproto.h>
#include <qev/qevsvc.h>
#include <hostbase/catalog.h>
#include <hostbase/files.h>
#include <hostbase/output.h>
#include <hostbase/sockets.h>
#include <hostbase/sysdesc.h>

#include <mutex>
#include <string>
#include <vector>

#include "cbx/idxns.h"
#include "cbx/paths.h"
#include "cbx/svcdb.h"
#include "cbx_internal.h"

namespace {

// Size of nextline's read buffer, with the newline and the NUL included.
constexpr size_t kLineMax = 1024;

// The result points into the list: copy it before the list is freed. An attribute without values
// counts as missing.
const char* first_value(const attr* list, const char* name) {
  const attr* a = attrlist_find(list, name);
  return a && a->values ? a->values->text : nullptr;
}

// clientname's database and its one-entry cache, under one lock.
std::mutex names_mu;
// Set by set_clientname_db and not owned here. While it is null, clientname opens the resource
// file itself for each look-up the cache does not answer.
resdb* names_db;
// The host as the caller gave it, before "localhost" is replaced.
std::string cache_asked;
// Empty means that the host was looked up and no client was found; that answer is cached too.
std::string cache_answer;
bool cache_valid;

// The first resource of a query of type with name (or NULL).
reslist* find_named(resdb* db, const char* type, const char* name, attrlist wanted = nullptr) {
  if (!db || !name) return nullptr;
  attrlist q = attrlist_build("type", type, nullptr, "name", name, nullptr, nullptr);
  reslist* out = nullptr;
  errinfo* e = resdb_query(db, q, wanted, 1, &out);
  attrlist_free(q);
  // A failed query looks the same to callers as a resource that does not exist; both give NULL.
  if (e) {
    reslist_free(out);
    return nullptr;
  }
  return out;
}

// A pool attribute "Yes" (exact).
int32_t pool_says_yes(resdb* db, const char* pool, const char* name) {
  // A missing pool, a missing attribute and a null database all count as no; so does "yes" in
  // lower case.
  reslist* r = find_named(db, "CBX pool", pool);
  const char* v = r ? first_value(r->attrs, name) : nullptr;
  int32_t yes = v && strcmp(v, "Yes") == 0;
  reslist_free(r);
  return yes;
}

// The class tables: per type, lines "Class:attr|attr(weight)|...".
struct ClassTable {
  const char* type;
  // The order within a line matters, as it gives the weights: the first attribute has 1, the next
  // 2. A number in parentheses sets the weight instead.
  const char* rows;
};
// Parentheses that do not start with a digit, as in "high water mark (%)", are part of the
// attribute's name. An attribute may stand under two classes of a type; look_up_class_and_weight
// then takes the first.
const ClassTable kClasses[] = {
    {"CBX client",
     "General:name|save set|group|schedule|directive|browse policy|retention policy|administrator\n"
     "Preferences:archive services|archive users|aliases|server network interface|priority|owner notification|"
     "parallelism\n"
     "Index:index message|index operation start|index progress|index operation|index save set|index path\n"
     "Remote:remote access|remote user|password|backup command|executable path\n"
     "Client Information:server|application information|statistics|client OS type|Corbelin version|CPUs\n"
     "HSM:machine type|CPUs|hosts(5)|arch(6)\n"
     "Not Defined:SS Consolidation(0)"},
    {"CBX",
     "General:parallelism|manual saves(4)|public archives(6)|PLOV server(7)|administrator(9)|volume priority(10)\n"
     "Media Manager:mm op message|mm operation value|mm operation id|mm operation|SS cutoff size\n"
     "Company Information:contact name|company|street address|city/town|state/province|zip/postal code|country|"
     "phone|fax|email address|CompuServe address|purchase date\n"
     "Server Information:name|version|save totals|recover totals|totals since|CBX operation|message|message list\n"
     "Server Information (cont.):session|session statistics|pending|status|statistics|types created\n"
     "Not Defined:cluster(0)|index paths(0)|server mode(0)"},
    {"CBX pool",
     "General:name|pool type|label template|groups|devices|clients|save sets|levels|administrator\n"
     "Preferences:store index entries|auto media verify|Recycle to other pools|Recycle from other pools|enabled|"
     "archive only"},
    {"CBX group",
     "General:name|start time|autostart|client retries|printer|inactivity timeout|autorestart|level|schedule|"
     "administrator\n"
     "Preferences:clones|clone pool|stop now|migration clone pool|last start|interval|options\n"
     "Information:work list|schedule time|status|completion\n"
     "Not Defined:SS Consolidation(0)"},
    {"CBX policy", "General:name|number of periods|period|administrator"},
    {"CBX schedule", "General:name|period|action|override|administrator"},
    {"CBX directive", "General:name|directive|administrator"},
    {"CBX label", "General:name|fields|separator|next|administrator"},
    {"CBX notification", "General:name|event|action|priority|administrator"},
    {"CBX archive request",
     "General:name|annotation|save set|directive|archive pool|archive clone pool|archive completion|administrator\n"
     "Preferences:status|start time|client|grooming|verify|clone|stop now\n"
     "Information:log|verified|cloned|run status|completion time"},
    {"CBX device",
     "General:name|media type|enabled|write enabled|media family|administrator\n"
     "Information:message|volume name|volume write time|volume message|statistics|jukebox device\n"
     "Volume:volume label|volume default capacity|volume current capacity|volume expiration|volume pool|"
     "volume flags|volume operation|volume block size|volume id|operation arg\n"
     "Operation:cleaning required|cleaning interval|date last cleaned|auto media management|CBX operation|"
     "unlabeled volume loaded|minor mode\n"
     "Logical:logical name|logical family|logical type"},
    {"CBXLA",
     "Local Agent:name|version|migration server|refresh|types created|arch|kernel arch|CPU type|machine type|OS|"
     "CPUs|disks|MB used|IP address|administrator"},
    {"CBXLA migration",
     "Client Migration:name|save set|enabled|migrate now|high water mark (%)|low water mark (%)|last access time|"
     "last start|minimum file size (KB)\n"
     "Client Migration (cont.):file owner|file group|preserve|operation mode|operation id|log|statistics(8)|"
     "administrator(9)\n"
     "Server Migration (cont.):update statistics(7)"},
    {"CBX migration",
     "Server Migration:name|client|save set|enabled|directive|group|high water mark (%)|low water mark (%)|"
     "last access time|minimum file size (KB)\n"
     "Server Migration (cont.):file owner|file group|preserve|statistics|update statistics|administrator"},
    {"CBX loader", "General:name|model|devices|multiple pools|event message|administrator"},
    {"CBX jukebox",
     "General:name|control port|devices|number devices|administrator\n"
     "Preferences:bar code reader|match bar code labels|cleaning slots|default cleanings|auto clean|"
     "auto media management|event tag|write enabled|jukebox options|reset class\n"
     "Information:minimum space|model|physical slots|messages(5)\n"
     "Volume:available slots|volume expiration|volumes|loaded volumes|loaded bar codes|loaded slots\n"
     "STL:STL barcodes|STL device names|STL device sharing|STL device reservation|STL interface lib\n"
     "Operation:operation|operation message|operation device|operation slots|operation options|"
     "operation template|operation barcodes|operation number uses|operation volume pool|operation ports|"
     "event message"},
};
// Appended to the rows of each type found in the table, so these attributes need not be repeated
// there.
const char kProtocol[] = "Protocol:type|hostname|ONC program number|ONC version number|ONC transport";

struct ClassRow {
  std::string cls;
  std::string attr;
  int32_t weight;
};

// Expands the table text of one type into a row per attribute, in table order. The type is
// compared without regard to case; an unknown or null type gives no rows, which callers turn into
// "Miscellaneous".
std::vector<ClassRow> class_rows(const char* type) {
  std::vector<ClassRow> rows;
  for (const auto& t : kClasses) {
    if (!type || strcasecmp(t.type, type) != 0) continue;
    std::string all = std::string(t.rows) + "\n" + kProtocol;
    size_t pos = 0;
    while (pos < all.size()) {
      size_t end = all.find('\n', pos);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(pos, end - pos);
      pos = end + 1;
      size_t colon = line.find(':');
      std::string cls = line.substr(0, colon);
      // Weights start afresh on each line. "HSM:machine type|CPUs|hosts(5)|arch(6)" gives 1, 2, 5
      // and 6; an attribute without a number after these would get 7.
      int32_t w = 0;
      size_t p = colon + 1;
      while (p <= line.size()) {
        size_t bar = line.find('|', p);
        // The last attribute has no bar after it. Taking the line's end instead puts p one past
        // the size, which ends the loop.
        if (bar == std::string::npos) bar = line.size();
        std::string a = line.substr(p, bar - p);
        p = bar + 1;
        size_t open = a.rfind('(');
        // The test for npos comes first and also covers an empty name, for which back() would not
        // be valid. "manual saves(4)" passes and is cut to "manual saves" with weight 4; "minimum
        // file size (KB)" fails at the digit test and stays whole.
        if (open != std::string::npos && a.back() == ')' && isdigit(static_cast<unsigned char>(a[open + 1]))) {
          w = atoi(a.c_str() + open + 1);
          a.resize(open);
        } else {
          ++w;
        }
        rows.push_back({cls, a, w});
      }
    }
    break;
  }
  return rows;
}

// Says which resources an attribute may refer to: the query selects them, and their "name" is the
// value offered.
struct RefRow {
  const char* type;
  const char* attr;
  const char* query;  // "name=value;name=value"
};
// A type and attribute pair may stand here only once, because init_choice stops at the first
// match. Each part of a query needs its "=", on which both readers of the table split it.
const RefRow kRefs[] = {
    {"CBX archive request", "directive", "type=CBX directive"},
    {"CBX archive request", "archive pool", "type=CBX pool;enabled=Yes;pool type=Archive"},
    {"CBX archive request", "archive clone pool", "type=CBX pool;enabled=Yes;pool type=Archive Clone"},
    {"CBX client", "schedule", "type=CBX schedule"},
    {"CBX client", "browse policy", "type=CBX policy"},
    {"CBX client", "retention policy", "type=CBX policy"},
    {"CBX client", "directive", "type=CBX directive"},
    {"CBX client", "group", "type=CBX group"},
    {"CBX device", "volume pool", "type=CBX pool"},
    {"CBX group", "clone pool", "type=CBX pool;pool type=Backup Clone"},
    {"CBX group", "migration clone pool", "type=CBX pool;enabled=Yes;pool type=Migration Clone"},
    {"CBX group", "schedule", "type=CBX schedule"},
    {"CBX jukebox", "operation volume pool", "type=CBX pool"},
    {"CBX migration", "directive", "type=CBX directive"},
    {"CBX migration", "group", "type=CBX group"},
    {"CBX pool", "label template", "type=CBX label"},
    {"CBX pool", "groups", "type=CBX group"},
    {"CBX pool", "devices", "type=CBX device"},
};

// Turns a table query into an attribute list: "type=CBX pool;enabled=Yes" becomes type with the
// value "CBX pool" and enabled with the value "Yes". The caller frees the list.
attrlist ref_query(const char* q) {
  attrlist out = nullptr;
  std::string s = q;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t end = s.find(';', pos);
    if (end == std::string::npos) end = s.size();
    std::string kv = s.substr(pos, end - pos);
    size_t eq = kv.find('=');
    attrlist_add(&out, kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str());
    pos = end + 1;
  }
  return out;
}

}  // namespace

namespace cbx {
// Opens a resource file through a descriptor that is needed for the length of the call only.
errinfo* open_resfile(const char* path, int32_t flags, resdb** out) {
  auto* fd = static_cast<resdb_filedesc*>(calloc(1, sizeof(resdb_filedesc)));
  if (!fd) return err_setall(ERRT_SYSTEM, 0, 12, nullptr);
  snprintf(fd->name, sizeof fd->name, "%s", path);
  errinfo* e = resdb_file(fd, flags, 0600, out);
  // The types list hangs off the descriptor and is not reached by free(fd), so it goes first. Both
  // are released whether or not the opening succeeded.
  vallist_free(fd->types);
  free(fd);
  return e;
}
}  // namespace cbx

extern "C" {

// The value handed out still belongs to attrs, although its type would let the caller change or
// free it. With out null the call just tests that the attribute has a value.
CBX_EXPORT errinfo* get_attr_v(attrlist attrs, const char* name, char** out) {
  const char* v = first_value(attrs, name);
  if (!v) return err_setstr(ERRT_QEV, 17, cbx::cat(26, "Attribute '%s' is missing or corrupted"), name ? name : "");
  if (out) *out = const_cast<char*>(v);
  return nullptr;
}

// The database must stay open until another one, or NULL, is set. The cached answer came from the
// old database and is dropped with it.
CBX_EXPORT void set_clientname_db(resdb* db) {
  std::lock_guard<std::mutex> g(names_mu);
  names_db = db;
  cache_valid = false;
}

// Returns the client resource's own name for a host name or alias, in lower case, as a copy for
// the caller to free; NULL if there is none. The lock is held through the query, so callers on
// other threads wait for it.
CBX_EXPORT char* clientname(const char* host) {
  if (!host) return nullptr;
  std::lock_guard<std::mutex> g(names_mu);
  // A repeated question, in whatever case, is answered without a query, including one whose answer
  // was that no client exists.
  if (cache_valid && strcasecmp(cache_asked.c_str(), host) == 0)
    return cache_answer.empty() ? nullptr : strdup(cache_answer.c_str());
  // Cleared before the work starts, so that a return because the file cannot be found or opened
  // leaves nothing cached and the next call tries again.
  cache_valid = false;
  // Only the exact spelling "localhost" is replaced by this machine's name.
  std::string name = strcmp(host, "localhost") == 0 && getlocalhost() ? getlocalhost() : host;
  resdb* db = names_db;
  bool opened = false;
  if (!db) {
    const char* file = find_cbxresfile();
    if (!file) return nullptr;
    if (cbx::open_resfile(file, RESDB_RDONLY, &db) || !db) return nullptr;
    opened = true;
  }
  attrlist wanted = attrlist_build("aliases", nullptr, "name", nullptr, nullptr);
  reslist* out = find_named(db, "CBX client", name.c_str(), wanted);
  // A client of that very name is preferred; aliases are searched only when there is none.
  if (!out) {
    attrlist q = attrlist_build("type", "CBX client", nullptr, "aliases", name.c_str(), nullptr, nullptr);
    if (resdb_query(db, q, wanted, 1, &out) != nullptr) {
      reslist_free(out);
      out = nullptr;
    }
    attrlist_free(q);
  }
  attrlist_free(wanted);
  std::string answer;
  // The name points into out, so it is copied before the list is freed.
  if (const char* n = out ? first_value(out->attrs, "name") : nullptr) {
    answer = n;
    for (char& c : answer) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  reslist_free(out);
  // Only a database opened by this call is closed; the one set by set_clientname_db belongs to its
  // owner.
  if (opened) RESDB_CLOSE(db);
  cache_asked = host;
  cache_answer = answer;
  cache_valid = true;
  return answer.empty() ? nullptr : strdup(answer.c_str());
}

// Gives the names of the host at an address: the client name first if there is one, then the
// resolver's official name and its aliases. NULL if the address is not known; the caller frees the
// list.
CBX_EXPORT vallist vallistbyaddr(const char* addr, int32_t len, int32_t family) {
  hostent* h = vdgethostbyaddr(addr, len, family);
  if (!h) return nullptr;
  // The entry is the resolver's: copy what is needed before the next look-up.
  std::vector<std::string> names;
  if (h->h_name) names.push_back(h->h_name);
  for (char** a = h->h_aliases; a && *a; ++a) names.push_back(*a);
  vallist out = nullptr;
  if (!names.empty())
    if (char* c = clientname(names[0].c_str())) {
      vallist_add(&out, c);
      free(c);
    }
  for (auto& n : names) vallist_add(&out, n.c_str());
  return out;
}

// Collects the names a host is known by: client name, official name and aliases, the name asked
// for, and the names found for its address. An unresolved name still gives a list holding the name
// itself.
CBX_EXPORT vallist vallistbyname(const char* name) {
  if (!name) return nullptr;
  hostent* h = vdgethostbyname(name);
  vallist out = nullptr;
  std::vector<std::string> names;
  std::string addr;
  int family = 0;
  if (h) {
    if (h->h_name) names.push_back(h->h_name);
    for (char** a = h->h_aliases; a && *a; ++a) names.push_back(*a);
    // The address is copied out because the reverse look-up at the end may reuse the resolver's
    // entry. Only the first address is taken, and only up to 32 bytes.
    if (h->h_length <= 32 && h->h_addr_list && h->h_addr_list[0]) {
      addr.assign(h->h_addr_list[0], static_cast<size_t>(h->h_length));
      family = h->h_addrtype;
    }
  }
  // The official name, or the first alias if there is none, is what gets looked up as a client.
  if (!names.empty())
    if (char* c = clientname(names[0].c_str())) {
      vallist_add(&out, c);
      free(c);
    }
  for (auto& n : names) vallist_add(&out, n.c_str());
  vallist_add(&out, name);
  // Looking the address up again adds names that the resolver knows only in that direction.
  if (!addr.empty()) {
    vallist more = vallistbyaddr(addr.data(), static_cast<int32_t>(addr.size()), family);
    for (val* v = more; v; v = v->next) vallist_add(&out, v->text);
    vallist_free(more);
  }
  return out;
}

// True as soon as one name is in both lists; an empty first list matches nothing.
CBX_EXPORT int32_t matchnames(const val* a, const val* b) {
  for (; a; a = a->next)
    if (vallist_find(b, a->text)) return 1;
  return 0;
}

CBX_EXPORT int32_t similarname(const val* list, const char* name) {
  if (!list || !name) return 0;
  // A name that stands in the list needs no resolver, so this is tried before the slower look-up.
  if (vallist_find(list, name)) return 1;
  vallist names = vallistbyname(name);
  int32_t r = matchnames(names, list);
  vallist_free(names);
  return r;
}

// Compares from cheap to costly: the two texts, then b among the names of a, and only then the
// names of b against the names of a. Two different names of one host match this way.
CBX_EXPORT int32_t similarnames(const char* a, const char* b) {
  if (!a || !b) return 0;
  if (strcasecmp(a, b) == 0) return 1;
  vallist names = vallistbyname(a);
  int32_t r = similarname(names, b);
  vallist_free(names);
  return r;
}

// Returns NULL when an entry of the access list admits the user and host, otherwise an error
// naming both. The first matching entry decides. A missing or empty list admits nobody.
CBX_EXPORT errinfo* cbx_index_access(const vrdnauth_parms* parms, const char* owner, const attr* access) {
  const char* user = parms && parms->user ? parms->user : "";
  const char* host = parms && parms->machname ? parms->machname : "";
  // Resolved once before the loop, since each entry may be compared with these names.
  vallist aliases = vallistbyname(host);
  bool ok = false;
  for (const val* v = access ? access->values : nullptr; v && !ok; v = v->next) {
    // The parser gets a writable copy, so the entry in the list stays unchanged; u and h are used
    // only while this copy lives.
    std::string text = v->text;
    char* u = nullptr;
    char* h = nullptr;
    char sep = 0;
    parse_user_host(text.data(), &u, &h, &sep, 0);
    // A part that is missing, empty or "*" matches anyone. Both parts must match in the same
    // entry: the user from one and the host from another do not add up.
    bool user_ok = !u || !*u || strcmp(u, "*") == 0 || strcasecmp(u, user) == 0;
    // The tests run from cheap to costly; similarname comes last because it may have to ask the
    // resolver.
    bool host_ok = !h || !*h || strcmp(h, "*") == 0 || domain_ok(parms ? parms->domain : nullptr, h) ||
                   similarname(aliases, h);
    ok = user_ok && host_ok;
  }
  vallist_free(aliases);
  if (ok) return nullptr;
  return err_setstr(ERRT_QEV, 13, cbx::cat(140, "user %s on machine %s is not on %s's %s list"), user, host,
                    owner ? owner : "", access ? access->name : "");
}

// Device names are treated as having no host part, so the path is the whole name and device_host
// has nothing to give. The argument itself is returned, not a copy.
CBX_EXPORT char* device_path(char* name) { return name; }
CBX_EXPORT char* device_host(char*) { return nullptr; }

// Path "/dev/nst0" with host "alpha" gives "alpha:/dev/nst0"; without a host the path is copied
// alone. The caller frees the result.
CBX_EXPORT char* device_full(const char* path, const char* host) {
  if (!path) return nullptr;
  std::string full = host ? std::string(host) + ":" + path : std::string(path);
  hb_dprintf(3, "device_full(), devfull: %s.\n", full.c_str());
  return strdup(full.c_str());
}

// Sets *full to the device name as the server should see it and returns 1, or 0 if there is no
// name. The caller frees *full.
CBX_EXPORT int32_t check_addhost(const char* device, char** full, const char* server_host, resdb* db) {
  if (!device || !full) return 0;
  // On the server's own host, or with no server named, the device keeps its plain name.
  if (!server_host || is_myname(server_host, nullptr)) {
    *full = strdup(device);
    return *full != nullptr;
  }
  // Devices remote to the server: the server's device names carry no host
  // part, so the name is this host's.
  if (db) {
    attrlist q = attrlist_build("type", "CBX device", nullptr, nullptr);
    attrlist w = attrlist_build("name", nullptr, nullptr);
    reslist* out = nullptr;
    resdb_query(db, q, w, RESDB_MAXANSWERS, &out);
    reslist_free(out);
    attrlist_free(q);
    attrlist_free(w);
  }
  const char* me = getlocalhost();
  *full = device_full(device, me ? me : "localhost");
  return *full != nullptr;
}

// Decided by the host alone; the first argument is not looked at, and a null host gives 0.
CBX_EXPORT int32_t is_on_host(const char*, const char* host) { return host && is_myname(host, nullptr) ? 1 : 0; }

// True when b begins with a, ignoring case, so the order of the arguments matters: "def" is like
// "Default", but not the other way round. An empty a is like everything.
CBX_EXPORT int32_t islike(const char* a, const char* b) {
  if (!a || !b) return 0;
  return strncasecmp(a, b, strlen(a)) == 0;
}

// Asks the resource database on this host for devices holding the volume; a failed query counts as
// not mounted.
CBX_EXPORT int32_t is_mounted(const char* volume) {
  const char* me = getlocalhost();
  if (!volume || !me) return 0;
  attrlist q = attrlist_build("type", "CBX device", nullptr, "volume name", volume, nullptr, nullptr);
  reslist* out = nullptr;
  errinfo* e = cbx_resdb_query(me, q, nullptr, &out);
  attrlist_free(q);
  int32_t found = 0;
  for (reslist* r = e ? nullptr : out; r && !found; r = r->next) {
    const attr* a = attrlist_find(r->attrs, "volume name");
    // The names returned are compared once more, ignoring case, so the result does not rest on the
    // query's own matching.
    for (const val* v = a ? a->values : nullptr; v; v = v->next) found |= strcasecmp(v->text, volume) == 0;
  }
  reslist_free(out);
  return found;
}

// A pool restricts devices only by listing some. An unknown pool, a pool without a list and a null
// device all give 0, so 0 does not prove that the pool exists.
CBX_EXPORT int32_t is_not_allowed(resdb* db, const char* device, const char* pool) {
  reslist* r = find_named(db, "CBX pool", pool);
  const attr* a = r ? attrlist_find(r->attrs, "devices") : nullptr;
  int32_t no = a && a->values && device && !vallist_find(a->values, device);
  reslist_free(r);
  return no;
}

// Returns NULL for a usable pool, otherwise an error saying what is wrong. A disabled pool is
// refused only when check is 1; with other values existence is enough.
CBX_EXPORT errinfo* is_valid_pool(resdb* db, const char* pool, int32_t check) {
  if (!db || !pool) return err_set(ERRT_QEV, 17);
  attrlist q = attrlist_build("type", "CBX pool", nullptr, "name", pool, nullptr, nullptr);
  attrlist w = attrlist_build("name", nullptr, "status", nullptr, "enabled", nullptr, nullptr);
  reslist* out = nullptr;
  errinfo* e = resdb_query(db, q, w, RESDB_MAXANSWERS, &out);
  attrlist_free(q);
  attrlist_free(w);
  if (e) {
    reslist_free(out);
    return e;
  }
  reslist* found = nullptr;
  for (reslist* r = out; r && !found; r = r->next) {
    const char* n = first_value(r->attrs, "name");
    // The name must agree exactly, case included, whatever the query itself let through.
    if (n && strcmp(n, pool) == 0) found = r;
  }
  errinfo* res = nullptr;
  if (!found) {
    res = err_setstr(ERRT_QEV, 12, cbx::cat(39, "There is no pool named `%s'."), pool);
  } else if (check == 1) {
    const char* en = first_value(found->attrs, "enabled");
    // Only the value "No" disables a pool; a pool without the attribute passes.
    if (en && strcmp(en, "No") == 0) res = err_setstr(ERRT_QEV, 5, "%s", cbx::cat(40, "Cannot use disabled pool."));
  }
  // found and the texts read from it lie in this list, so it is freed last.
  reslist_free(out);
  return res;
}

// A device that is unknown or has no such attribute counts as enabled; any first value other than
// "Yes" makes it disabled.
CBX_EXPORT int32_t is_enabled(resdb* db, const char* device) {
  reslist* r = find_named(db, "CBX device", device);
  const char* v = r ? first_value(r->attrs, "enabled") : nullptr;
  int32_t on = !v || strcmp(v, "Yes") == 0;
  reslist_free(r);
  return on;
}

CBX_EXPORT int32_t is_jb_device(resdb* db, const char* device) {
  if (!db || !device) return 0;
  attrlist q = attrlist_build("type", "CBX jukebox", nullptr, "devices", device, nullptr, nullptr);
  residlist* ids = nullptr;
  // Whether a jukebox lists the device is all that matters, so one resource id is asked for and no
  // attributes.
  errinfo* e = RESDB_GETIDS(db, q, 1, &ids);
  attrlist_free(q);
  int32_t yes = !e && ids != nullptr;
  residlist_free(ids);
  return yes;
}

CBX_EXPORT int32_t is_pool_auto_verify(resdb* db, const char* pool) {
  reslist* r = find_named(db, "CBX pool", pool);
  const attr* a = r ? attrlist_find(r->attrs, "auto media verify") : nullptr;
  // Any of the attribute's values may be "Yes" here, whereas pool_says_yes looks at the first
  // alone.
  int32_t yes = a && vallist_find(a->values, "Yes");
  reslist_free(r);
  return yes;
}

CBX_EXPORT int32_t is_recycle_to_other_pools(resdb* db, const char* pool) {
  return pool_says_yes(db, pool, "Recycle to other pools");
}

CBX_EXPORT int32_t is_recycle_from_other_pools(resdb* db, const char* pool) {
  return pool_says_yes(db, pool, "Recycle from other pools");
}

// Like a plain query, but keeps only resources that have a value for each attribute the query
// names. The caller frees the list, which may be empty without that being an error.
CBX_EXPORT errinfo* resdb_retrieve(resdb* db, attrlist query, reslist** out) {
  if (!db || !out) return err_set(ERRT_QEV, 17);
  *out = nullptr;
  errinfo* e = resdb_query(db, query, nullptr, RESDB_MAXANSWERS, out);
  if (e) return e;
  // link is the address of the pointer to the current resource, so the first one is unlinked in
  // the same way as the others.
  reslist** link = out;
  while (*link) {
    reslist* r = *link;
    bool keep = true;
    for (const attr* q = query; q && keep; q = q->next) {
      const attr* a = attrlist_find(r->attrs, q->name);
      keep = a && a->values;
    }
    if (keep) {
      link = &r->next;
    } else {
      *link = r->next;
      // Cut off from the list first, because reslist_free frees what follows as well.
      r->next = nullptr;
      reslist_free(r);
    }
  }
  return nullptr;
}

// Returns the next line that is not empty, cut to fit buf, or NULL at the end of the file or on a
// read error; only the error is reported.
CBX_EXPORT char* nextline(FILE* fp, const char* file, char* buf, int32_t size, int32_t strip) {
  if (!fp || !buf || size <= 1) return nullptr;
  char line[kLineMax];
  for (;;) {
    if (!vdfgets(line, sizeof line, fp)) {
      if (ferror(fp))
        printerr(cbx::cat(130, "error reading from file \"%s\": %s\n"), file ? file : "", strerror(errno));
      return nullptr;
    }
    size_t n = strlen(line);
    // A full buffer holds 1023 characters. If the last is not the newline, the line goes on, and
    // reading it in pieces would pass its rest off as further lines.
    if (n == sizeof line - 1 && line[n - 1] != '\n') {
      // 1024 bytes or more: reported, the rest skipped.
      printerr(cbx::cat(129, "%s[...]: line to long\n"), line);
      int c;
      while ((c = fgetc(fp)) != EOF && c != '\n') {
      }
      continue;
    }
    if (strip && n && line[n - 1] == '\n') line[--n] = 0;
    // With strip set, a blank line has length 0 by now and is skipped; without it, the newline
    // remains and the line is returned.
    if (n == 0) continue;
    // With size 10, at most 9 characters and the NUL are stored; the rest of the line is dropped,
    // not returned by the next call.
    if (n >= static_cast<size_t>(size)) n = static_cast<size_t>(size) - 1;
    memcpy(buf, line, n);
    buf[n] = 0;
    return buf;
  }
}

// Lists the drive of each local file system once; the argument is not used.
CBX_EXPORT vallist local_saveset_list(const char*) {
  vallist out = nullptr;
  for (hb_fstab* f = getfstab(nullptr); f; f = f->next) {
    if (!is_local_saveset(f) || !f->drive) continue;
    if (!vallist_find_exact(out, f->drive)) vallist_add(&out, f->drive);
  }
  return out;
}

CBX_EXPORT int32_t locatecore(void) { return 1; }

// Returns 1 in every case: an unknown type or attribute gives class "Miscellaneous" with weight 0.
// The first row wins, so "CPUs" of "CBX client" is in "Client Information" with weight 6, not in
// "HSM". The caller frees *class_.
CBX_EXPORT int32_t look_up_class_and_weight(const char* type, const char* name, char** class_, int32_t* weight) {
  std::string cls = "Miscellaneous";
  int32_t w = 0;
  for (const auto& r : class_rows(type))
    if (name && strcasecmp(r.attr.c_str(), name) == 0) {
      cls = r.cls;
      w = r.weight;
      break;
    }
  if (class_) *class_ = strdup(cls.c_str());
  if (weight) *weight = w;
  return 1;
}

// The classes come in table order, each once, although every attribute row carries its class: "CBX
// policy" gives "General" and "Protocol".
CBX_EXPORT vallist look_up_classes(const char* type) {
  auto rows = class_rows(type);
  if (rows.empty()) return vallist_build("Miscellaneous", nullptr);
  vallist out = nullptr;
  for (const auto& r : rows)
    if (!vallist_find(out, r.cls.c_str())) vallist_add(&out, r.cls.c_str());
  return out;
}

// Adds three values per matching row: the attribute, the query as text, and "name", the attribute
// whose value is offered. Readers must take the list in steps of three.
CBX_EXPORT vallist look_up_references(const char* type) {
  vallist out = nullptr;
  for (const auto& r : kRefs) {
    if (!type || strcasecmp(r.type, type) != 0) continue;
    // The query in table order: "name: value; name: value".
    std::string text;
    std::string q = r.query;
    size_t pos = 0;
    while (pos < q.size()) {
      size_t end = q.find(';', pos);
      if (end == std::string::npos) end = q.size();
      std::string kv = q.substr(pos, end - pos);
      size_t eq = kv.find('=');
      // The separator goes in front of each pair but the first: "type=CBX pool;pool type=Backup
      // Clone" becomes "type: CBX pool; pool type: Backup Clone".
      if (!text.empty()) text += "; ";
      text += kv.substr(0, eq) + ": " + kv.substr(eq + 1);
      pos = end + 1;
    }
    vallist_add(&out, r.attr);
    vallist_add(&out, text.c_str());
    vallist_add(&out, "name");
  }
  return out;
}

// Without a matching row neither output is touched, so callers must set both to NULL beforehand to
// tell. On a match they own the query list and the string.
CBX_EXPORT void init_choice(const char* type, const char* name, attrlist* query, char** offered) {
  for (const auto& r : kRefs) {
    if (!type || !name || strcasecmp(r.type, type) != 0 || strcasecmp(r.attr, name) != 0) continue;
    if (query) *query = ref_query(r.query);
    if (offered) *offered = strdup("name");
    return;
  }
}

}  // extern "C"
