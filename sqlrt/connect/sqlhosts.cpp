// Server-connection entries: the lookup of one server through the registry
// library, the per-server settings, groups and their members, the entry
// check and the options text.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "ntshim/hivecfg.h"
#include "sqlrt/core.h"
#include "sqlrt/envtab.h"
#include "sqlrt/srvlist.h"
#include "sqlrt/trust.h"

namespace {

// Copies at most width - 1 characters of `from` and terminates.
void copy_cut(char* to, size_t width, const char* from) {
  // A null source counts as empty, and strnlen stops at width - 1, so a source with no terminator
  // in that range is not read beyond it.
  size_t n = from ? strnlen(from, width - 1) : 0;
  std::memcpy(to, from ? from : "", n);
  to[n] = 0;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

const char* table_value(const char* name) {
  int32_t known = 0;
  return env_table_lookup(name, &known);
}

bool set(const char* v) { return v && *v; }

uint32_t default_random() {
  // (rand × seconds) / pid, all unsigned 32-bit: no signed overflow.
  uint32_t r = static_cast<uint32_t>(std::rand());
  uint32_t t = static_cast<uint32_t>(std::time(nullptr));
  uint32_t pid = static_cast<uint32_t>(getpid());
  return (r * t) / (pid ? pid : 1);
}
// Holds a callable function at all times: srv_set_random puts default_random in place of null, so
// srv_random can call it unchecked. It is atomic because one thread may swap it while another
// draws.
std::atomic<srv_random_fn> g_random{default_random};

sqlhosts_t* new_entry() { return static_cast<sqlhosts_t*>(cexp_calloc(1, sizeof(sqlhosts_t))); }

}  // namespace

extern "C" {

uint32_t srv_random(void) { return g_random.load()(); }

// Hands back the function that was installed before, so a caller can put it back later. Null
// reinstalls the default.
srv_random_fn srv_set_random(srv_random_fn fn) {
  return g_random.exchange(fn ? fn : default_random);
}

// Cuts the type from its end: the last six characters become the protocol, what stands before them
// the engine. "drsoctcp" gives "dr" and "soctcp". With six characters or fewer, as in "group",
// both parts stay empty. Call it again whenever nettype changes, since sqlhosts_check reads the
// parts.
void sqlhosts_split_nettype(sqlhosts_t* e) {
  e->engine[0] = 0;
  e->proto[0] = 0;
  size_t n = strnlen(e->nettype, sizeof e->nettype);
  if (n <= 6) return;
  const char* t = e->nettype;
  // Only the last 14 characters count, which limits the engine to 8. With 16 characters the first
  // two are skipped.
  if (n >= 15) {
    t += n - 14;
    n = 14;
  }
  std::memcpy(e->engine, t, n - 6);
  e->engine[n - 6] = 0;
  std::memcpy(e->proto, t + n - 6, 6);
  e->proto[6] = 0;
}

int32_t sqlhosts_check(const sqlhosts_t* e) {
  if (!e || !e->server[0]) return -1;
  // A "-" in any of these three fields passes the entry before the stricter tests. This must come
  // first, because a type such as "group" has no engine or protocol part and would fail below.
  if (!std::strcmp(e->nettype, "-") || !std::strcmp(e->host, "-") || !std::strcmp(e->service, "-"))
    return 0;
  if (!e->nettype[0] || !e->engine[0] || !e->proto[0] || !e->host[0] || !e->service[0]) return -1;
  for (const char* p : {"raw", "rd", "rt", "dr", "d2", "sr"})
    if (!std::strcmp(e->engine, p)) return 0;
  // These engines go with any protocol except "applu6"; the ones in the list above go with any
  // protocol at all.
  for (const char* p : {"vn", "vt", "kb"})
    if (!std::strcmp(e->engine, p)) return std::strcmp(e->proto, "applu6") ? 0 : -1;
  return -1;
}

// The two masks differ in one bit: 15 is binary 1111 and 13 is 1101, so k = 0 drops the bit of
// value 2.
int32_t sockopt_mask(int32_t k) { return k ? 15 : 13; }

// Signs and blanks are refused as non-digits, so a result of -1 can only mean null, empty,
// malformed or too large.
int32_t opt_number(const char* text) {
  if (!text || !*text) return -1;
  size_t n = std::strlen(text);
  for (size_t i = 0; i < n; ++i)
    if (text[i] < '0' || text[i] > '9') return -1;
  // Text of equal length compares like the number it spells, so ten digits can be checked against
  // the 32-bit maximum before the sum below could overflow. Eleven digits fail even when they
  // begin with zeros.
  if (n > 10 || (n == 10 && std::strcmp(text, "2147483647") > 0)) return -1;
  int32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v * 10 + (text[i] - '0');
  return v;
}

// Splits in place: the names and values point into `text`, which must stay alive and unchanged
// while they are used. "b=4096,k=0" returns 2 with the names "b" and "k". Entries beyond `max` are
// left unread without an error.
int32_t opt_split(int32_t max, char** names, char** values, char* text) {
  if (!text || max <= 0 || !names || !values) return text ? 0 : -1;
  int32_t count = 0;
  char* p = text;
  bool done = false;
  while (!done && *p && count < max) {
    while (*p && (is_blank(*p) || *p == ','))
      ++p;
    if (!*p || *p == '#') break;
    char* start = p;
    int depth = 0;
    while (*p) {
      char c = *p;
      if (c == '#') {
        done = true;
        break;
      }
      // Separators count only outside parentheses, so "csm=(a,b)" stays one entry. An unclosed "("
      // makes the entry run to "#" or the end of the text.
      if (depth == 0 && (is_blank(c) || c == ',')) break;
      if (c == '(') ++depth;
      else if (c == ')' && depth > 0) --depth;
      ++p;
    }
    // This overwrites the separator, or the "#" itself, and steps past it. After a "#" the pointer
    // is then inside the remark, and only `done` keeps the outer loop from reading it as options.
    if (*p) *p++ = 0;
    // The first "=" divides the entry, so "a=b=c" has the value "b=c". An entry without "=" or
    // with nothing after it fails the whole text.
    char* eq = std::strchr(start, '=');
    if (!eq || !eq[1]) return -1;
    *eq = 0;
    names[count] = start;
    values[count] = eq + 1;
    ++count;
  }
  return count;
}

void sqlhosts_free_options(sqlhosts_opts_t* o) {
  if (!o) return;
  cexp_free(o->csm);
  o->csm = nullptr;
}

// Sets the defaults first and lets the options change them, so an empty text succeeds with the
// defaults. On success the caller owns o->csm and releases it with sqlhosts_free_options; on
// failure it is already released.
int32_t sqlhosts_parse_options(const sqlhosts_t* e, sqlhosts_opts_t* o) {
  if (!e || !o) return SRV_E_OPTIONS;
  std::memset(o, 0, sizeof *o);
  o->security = 3;
  o->rflag = 1;
  o->k = 1;
  if (!e->options[0]) return 0;
  // opt_split writes zeros into its text, so it gets a copy and the entry stays as it was.
  char text[sizeof e->options];
  copy_cut(text, sizeof text, e->options);
  char* names[32];
  char* values[32];
  int32_t n = opt_split(32, names, values, text);
  if (n < 0) return SRV_E_OPTIONS;
  size_t plen = strnlen(e->proto, sizeof e->proto);
  bool tcp = plen >= 3 && !std::strcmp(e->proto + plen - 3, "tcp");
  auto fail = [&](int32_t code) {
    sqlhosts_free_options(o);
    return code;
  };
  for (int32_t i = 0; i < n; ++i) {
    const char* name = names[i];
    const char* v = values[i];
    if (std::strlen(name) >= 2) {
      // Of the longer names only "csm" has an effect, and its first occurrence wins. Other long
      // names are passed over without an error.
      if (std::strcmp(name, "csm") || o->csm) continue;
      size_t len = std::strlen(v);
      // One outer pair of parentheses is dropped: "(abc)" goes from length 5 to 3 and stores
      // "abc". The extra zeroed byte of the allocation ends the text.
      if (v[0] == '(') ++v, --len;
      if (len > 0 && v[len - 1] == ')') --len;
      o->csm = static_cast<char*>(cexp_calloc(1, len + 1));
      if (!o->csm) return fail(SRV_E_NOMEM);
      std::memcpy(o->csm, v, len);
      continue;
    }
    // Text that is no number gives -1, which each numeric case below rejects through its range
    // test. The cases 'e' and 'g' use the text and ignore this value.
    int32_t num = opt_number(v);
    switch (name[0]) {
      case 'b':
        if (num < 1 || num > 32768) return fail(SRV_E_OPTIONS);
        // The range is enforced for every protocol, but the size is stored only when the protocol
        // ends in "tcp". Small sizes are raised: b=100 stores 140.
        if (tcp) o->bufsize = num < 140 ? 140 : num;
        break;
      case 'c':
        if (num != 0 && num != 1) return fail(SRV_E_OPTIONS);
        // Only the value that differs from the default is stored, here and for 'k' and 'r', so
        // "c=1,c=0" leaves cflag at 1.
        if (num == 1) o->cflag = 1;
        break;
      case 'e':
        copy_cut(o->ename, sizeof o->ename, v);
        break;
      case 'g':
        copy_cut(o->group, sizeof o->group, v);
        break;
      case 'i':
        if (num < 0) return fail(SRV_E_OPTIONS);
        o->ident = num;
        break;
      case 'k':
        if (num != 0 && num != 1) return fail(SRV_E_OPTIONS);
        if (num == 0) o->k = 0;
        break;
      case 'm':
        // A number above 0 offers to share a new transport connection.
        if (num < 0) return fail(SRV_E_OPTIONS);
        o->mux = num > 0 ? 1 : 0;
        break;
      case 'r':
        if (num != 0 && num != 1) return fail(SRV_E_OPTIONS);
        if (num == 0) o->rflag = 0;
        break;
      case 's':
        if (num < 0 || num > 3) return fail(SRV_E_OPTIONS);
        // Starting from 3, the value 0 clears both bits, 1 leaves 1, 2 leaves 2 and 3 changes
        // nothing. Repeated options add up: "s=1,s=2" ends at 0.
        if (num == 0) o->security = 0;
        else if (num == 1) o->security &= static_cast<uint8_t>(~2u);
        else if (num == 2) o->security &= static_cast<uint8_t>(~1u);
        break;
      default:
        break;
    }
  }
  // Done after the loop so that csm switches sharing off whichever of the two options came first.
  if (o->csm) o->mux = 0;
  return 0;
}

// Takes s->server as input and fills the rest from the registry, then from the environment table.
// A nonzero result is the registry lookup's own code.
int32_t srv_get_settings(srvsettings_t* s) {
  if (!s) return -1;
  s->server[sizeof s->server - 1] = 0;
  // Clears everything behind the server name, which relies on `server` being the first member of
  // the structure.
  std::memset(reinterpret_cast<char*>(s) + sizeof s->server, 0, sizeof *s - sizeof s->server);
  const char* source = dlx_getenv("DALTRIXSQLHOSTS");
  hivecfg_srvrec rec{};
  copy_cut(rec.server, sizeof rec.server, s->server);
  if (int32_t rc = DltxRegSqlHostsEx(source ? source : "", 1, HIVECFG_SQLHOSTS_HIVE, 1, &rec))
    return rc;
  hivecfg_netrc cred{};
  copy_cut(cred.host, sizeof cred.host, rec.host);
  // Missing credentials are no error: the settings then go on with empty login, password and
  // askpass.
  if (DltxRegNetrc(1, &cred) != 0) {
    cred.login[0] = cred.password[0] = cred.askpass[0] = 0;
  }
  copy_cut(s->service, sizeof s->service, rec.service);
  copy_cut(s->protocol, sizeof s->protocol, rec.nettype);
  copy_cut(s->options, sizeof s->options, rec.options);
  copy_cut(s->host, sizeof s->host, rec.host);
  copy_cut(s->user, sizeof s->user, cred.login);
  copy_cut(s->password, sizeof s->password, cred.password);
  copy_cut(s->askpass, sizeof s->askpass, cred.askpass);
  std::memset(&cred, 0, sizeof cred);

  const char* srv = table_value("DALTRIXSERVER");
  // The table's values describe one server only, so they apply just when its DALTRIXSERVER is
  // exactly the name asked for.
  if (!srv || std::strcmp(srv, s->server) != 0) return 0;
  const char* v;
  if (set(v = table_value("WIN32HOST"))) copy_cut(s->host, sizeof s->host, v);
  if (set(v = table_value("WIN32USER"))) copy_cut(s->user, sizeof s->user, v);
  if (set(v = table_value("WIN32ASKPASSATCONNECT"))) copy_cut(s->askpass, sizeof s->askpass, v);
  // Tested after the override above, so the table can turn asking on or off. When it is on, the
  // registry password is dropped and WIN32PASS is not looked at.
  if (s->askpass[0] == 'Y' || s->askpass[0] == 'y') {
    std::memset(s->password, 0, sizeof s->password);
  } else if (set(v = table_value("WIN32PASS"))) {
    copy_cut(s->password, sizeof s->password, v);
  }
  if (set(v = table_value("WIN32SERVICE"))) copy_cut(s->service, sizeof s->service, v);
  if (set(v = table_value("WIN32PROTOCOL"))) copy_cut(s->protocol, sizeof s->protocol, v);
  if (set(v = table_value("WIN32OPTIONS"))) copy_cut(s->options, sizeof s->options, v);
  return 0;
}

// Looks a server up by name, or by DALTRIXSERVER if the name is null or empty. The error codes
// tell the two cases apart: a server that is not found gives SRV_E_ENVNOTFOUND for the
// environment's name and SRV_E_NOTFOUND for a given one.
int32_t service1(void*, const char* name, sqlhosts_t* e) {
  if (!e) return SRV_E_ARG;
  // The link is kept over the clearing, so an entry that already sits in a list stays linked.
  sqlhosts_t* keep = e->next;
  std::memset(e, 0, sizeof *e);
  e->next = keep;
  bool from_env = !name || !*name;
  if (from_env) {
    name = dlx_getenv("DALTRIXSERVER");
    if (!name || !*name) return SRV_E_NOSERVERENV;
    if (std::strlen(name) > SQLHOSTS_SERVER_MAX) return SRV_E_SERVERLEN;
  } else if (std::strlen(name) > SQLHOSTS_SERVER_MAX) {
    return SRV_E_NOTFOUND;
  }
  srvsettings_t s{};
  copy_cut(s.server, sizeof s.server, name);
  int32_t rc = srv_get_settings(&s);
  if (rc != 0) {
    std::memset(&s, 0, sizeof s);
    return from_env ? SRV_E_ENVNOTFOUND : SRV_E_NOTFOUND;
  }
  copy_cut(e->server, sizeof e->server, s.server);
  copy_cut(e->nettype, sizeof e->nettype, s.protocol);
  copy_cut(e->host, sizeof e->host, s.host);
  copy_cut(e->service, sizeof e->service, s.service);
  copy_cut(e->options, sizeof e->options, s.options);
  std::memset(&s, 0, sizeof s);
  sqlhosts_split_nettype(e);
  // An entry that fails the check is still filled in when SRV_E_UNUSABLE is returned.
  return sqlhosts_check(e) == 0 ? 0 : SRV_E_UNUSABLE;
}

void sqlhosts_free_list(sqlhosts_t* p) {
  while (p) {
    sqlhosts_t* n = p->next;
    cexp_free(p);
    p = n;
  }
}

// Builds a list of the group's members, which the caller releases with sqlhosts_free_list. `out`
// is filled only at the very end, so it stays empty on failure once the arguments are accepted.
int32_t sqlhosts_group_members(void*, const char* group, const sqlhosts_t* g, sqlhosts_list_t* out) {
  if (!g || !out) return SRV_E_ARG;
  out->count = 0;
  out->first = nullptr;
  bool from_env = !group || !*group;
  const char* gname = from_env ? g->server : group;
  sqlhosts_opts_t opts;
  if (int32_t rc = sqlhosts_parse_options(g, &opts)) return rc;
  // Only cflag is needed later, so the allocated part is released here and the returns below need
  // not care about it.
  sqlhosts_free_options(&opts);

  char source[16] = {};
  if (DltxRegGetEnv(0x80000002u, "DALTRIXSQLHOSTS", source, sizeof source) != 0) source[0] = 0;
  DLTXHKEY key = nullptr, sub = nullptr;
  if (OpenSqlHosts(source, &key) != 0) return 1;
  int32_t rc = DltxOpenRegSubHive(key, HIVECFG_SQLHOSTS_HIVE, 1, &sub);
  if (rc != 0) {
    DltxRegCloseKey(key);
    return rc;
  }
  int32_t n = DltxRegGetNoGroupMembers(sub, gname);
  hivecfg_memrec* recs = nullptr;
  sqlhosts_t* head = nullptr;
  // `tail` is the address of the link to fill next. It keeps the members in registry order without
  // a special case for the first, and the rotation below uses it to reach the last link.
  sqlhosts_t** tail = &head;
  int32_t count = 0;
  if (n > 0) {
    recs = static_cast<hivecfg_memrec*>(cexp_calloc(static_cast<size_t>(n), sizeof *recs));
    if (!recs) rc = SRV_E_NOMEM;
    else rc = DltxRegGetGroupMembers(sub, gname, recs, &n);
  }
  for (int32_t i = 0; rc == 0 && i < n; ++i) {
    sqlhosts_t* m = new_entry();
    if (!m) {
      rc = SRV_E_NOMEM;
      break;
    }
    copy_cut(m->server, sizeof m->server, recs[i].server);
    copy_cut(m->host, sizeof m->host, recs[i].host);
    copy_cut(m->service, sizeof m->service, recs[i].service);
    copy_cut(m->nettype, sizeof m->nettype, recs[i].nettype);
    copy_cut(m->options, sizeof m->options, recs[i].options);
    sqlhosts_split_nettype(m);
    *tail = m;
    tail = &m->next;
    ++count;
  }
  cexp_free(recs);
  DltxRegCloseKey(sub);
  DltxRegCloseKey(key);
  if (rc == 0 && count == 0) rc = from_env ? SRV_E_ENVNOTFOUND : SRV_E_NOTFOUND;
  if (rc != 0) {
    sqlhosts_free_list(head);
    return rc;
  }
  if (opts.cflag && count > 1) {
    // The start is between 1 and count. With 4 members and a draw of 10 it is 10 % 4 + 1 = 3,
    // giving the order 3, 4, 1, 2.
    uint32_t start = srv_random() % static_cast<uint32_t>(count) + 1;
    if (start > 1) {
      // Member number `start` first; those before it follow the last.
      sqlhosts_t* before_last = head;
      // Stops on the member before the new first one: for start 3 it takes one step, to member 2.
      // The list is cut there before the old head is hung on the end, otherwise it would become a
      // ring.
      for (uint32_t i = 1; i + 1 < start; ++i) before_last = before_last->next;
      sqlhosts_t* new_head = before_last->next;
      before_last->next = nullptr;
      *tail = head;
      head = new_head;
    }
  }
  out->count = count;
  out->first = head;
  return 0;
}

int32_t sqlhosts_check2(const sqlhosts_t* e) { return sqlhosts_check(e); }

// Asks twice: first without a buffer, to learn the size and count, then with one. On success the
// caller owns the buffer in *names.
int32_t sqlhosts_enum(char** names, int32_t* count) {
  if (!names || !count) return SRV_E_ARG;
  *names = nullptr;
  *count = 0;
  const char* source = dlx_getenv("DALTRIXSQLHOSTS");
  int32_t size = 0, n = 0;
  if (int32_t rc = DltxRegSqlHostsEnum(source ? source : "", HIVECFG_SQLHOSTS_HIVE, nullptr, &size, &n))
    return rc;
  auto* buf = static_cast<char*>(cexp_calloc(1, static_cast<size_t>(size) + 1));
  if (!buf) return SRV_E_NOMEM;
  if (int32_t rc = DltxRegSqlHostsEnum(source ? source : "", HIVECFG_SQLHOSTS_HIVE, buf, &size, &n)) {
    cexp_free(buf);
    return rc;
  }
  *names = buf;
  *count = n;
  return 0;
}

// Returns 0 when found, 1 when no readable group has the server, or an error code. `entry` is
// written only when found.
int32_t sqlhosts_find_in_groups(const char* server, sqlhosts_t* entry) {
  if (!server || !*server || !entry) return SRV_E_ARG;
  const char* source = dlx_getenv("DALTRIXSQLHOSTS");
  if (!source) source = "";
  int32_t n = 0;
  if (int32_t rc = DltxRegNoGroups(source, &n)) return rc;
  if (n <= 0) return 1;
  auto* groups = static_cast<char*>(cexp_calloc(static_cast<size_t>(n), 20));
  if (!groups) return SRV_E_NOMEM;
  int32_t rc = DltxRegGroupsEnum(source, groups, n * 20, &n);
  int32_t result = rc ? rc : 1;
  for (int32_t g = 0; rc == 0 && g < n && result == 1; ++g) {
    sqlhosts_t grp{};
    // Group names lie in slots of 20 bytes, so the name of group 2 starts at byte 40.
    copy_cut(grp.server, sizeof grp.server, groups + g * 20);
    std::snprintf(grp.nettype, sizeof grp.nettype, "group");
    sqlhosts_list_t l{0, nullptr};
    // A group that cannot be read is skipped; its list is still empty then, so nothing needs
    // releasing. The made-up group entry has no options, so cflag is 0 and the members come in
    // registry order.
    if (sqlhosts_group_members(nullptr, grp.server, &grp, &l) != 0) continue;
    for (sqlhosts_t* m = l.first; m; m = m->next) {
      if (std::strcmp(m->server, server) != 0) continue;
      *entry = *m;
      // The copied link would point into the list that is released just below.
      entry->next = nullptr;
      result = 0;
      break;
    }
    sqlhosts_free_list(l.first);
  }
  cexp_free(groups);
  return result;
}

// Unlike service1 it has no fallback to DALTRIXSERVER, applies no table overrides and clears the
// link of the entry too.
int32_t sqlhosts_lookup_basic(const char* server, sqlhosts_t* e) {
  if (!e || !server || !*server) return SRV_E_ARG;
  std::memset(e, 0, sizeof *e);
  if (std::strlen(server) > SQLHOSTS_SERVER_MAX) return SRV_E_NOTFOUND;
  const char* source = dlx_getenv("DALTRIXSQLHOSTS");
  hivecfg_memrec r{};
  copy_cut(r.server, sizeof r.server, server);
  if (DltxRegSqlHosts(source ? source : "", 1, HIVECFG_SQLHOSTS_HIVE, 1, &r) != 0) return SRV_E_NOTFOUND;
  copy_cut(e->server, sizeof e->server, r.server);
  copy_cut(e->host, sizeof e->host, r.host);
  copy_cut(e->service, sizeof e->service, r.service);
  copy_cut(e->nettype, sizeof e->nettype, r.nettype);
  copy_cut(e->options, sizeof e->options, r.options);
  sqlhosts_split_nettype(e);
  return sqlhosts_check2(e) == 0 ? 0 : SRV_E_UNUSABLE;
}

// Returns 0 for an entry, -1 when no line can be read and -2 for a field that is too long. The
// entry is not checked here, so fields missing from the line are simply empty.
int32_t sqlhosts_read_entry(bfile_t* b, sqlhosts_t* e) {
  if (!b || !e) return -1;
  char line[1025];
  int32_t len;
  do {
    len = bfile_read_line(b, line, 1024);
    if (len < 0) return -1;
  } while (line[0] == '#');
  sqlhosts_t* keep = e->next;
  std::memset(e, 0, sizeof *e);
  e->next = keep;
  const char* cur = line;
  // The order of this table is the order of the words in a line: "srv1 drsoctcp host1 svc1 b=4096"
  // fills the four fields and leaves "b=4096" as the options.
  struct Field {
    char* to;
    int32_t max;
  } fields[] = {{e->server, SQLHOSTS_SERVER_MAX},
                {e->nettype, SQLHOSTS_NETTYPE_MAX},
                {e->host, SQLHOSTS_HOST_MAX},
                {e->service, SQLHOSTS_SERVICE_MAX}};
  for (const Field& f : fields) {
    char word[1025];
    int32_t n = text_next_word(&cur, word, 1024);
    if (n < 0) break;
    // A long word is refused rather than cut, and the fields before it stay filled. The options
    // text, in contrast, is cut to fit.
    if (n > f.max) return -2;
    std::memcpy(f.to, word, static_cast<size_t>(n) + 1);
  }
  while (*cur && is_blank(*cur)) ++cur;
  copy_cut(e->options, sizeof e->options, cur);
  sqlhosts_split_nettype(e);
  return 0;
}

}  // extern "C"
