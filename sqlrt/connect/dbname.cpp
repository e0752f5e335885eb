// Database specifications and the connect and session environment lists.
#include "sqlrt/dbname.h"

#include <cstring>

#include "ntshim/lexicore.h"
#include "sqlrt/connect.h"
#include "sqlrt/core.h"
#include "sqlrt/envtab.h"

namespace {

// Splits a database specification into server and database, and gathers the environment variables
// passed along at connect and at session start. Both list builders allocate arrays of fixed
// capacity with start and append through add, and on any failure give back everything through
// _osfreevlist. The names in a list point at the string literals below, while the values are
// copies the list owns, so a caller releases a finished list with _osfreevlist as well.
const char* const kConnectVars[] = {
    "DBDATE",      "DBMONEY",   "DBALSBC",     "DBCONNECT", "DBCSCONV",
    "CLIENT_LOCALE", "DALTRIXSTACKSIZE", "DBSPACETEMP", "NC_DATE", "COLLCHAR",
    "SLABEL",      "SINGLELEVEL", "LKNOTIFY",  "LOCKDOWN",  "NODEFDAC",
    "DELIMIDENT",  "SKINHIBIT", "SKALL",       "SKSHOW",
};
const char* const kLocaleVars[] = {"DB_LOCALE",  "DBNLS",       "LC_CTYPE", "LC_COLLATE",
                                   "LC_NUMERIC", "LC_MONETARY", "LC_TIME"};
// NODEFDAC stands in kConnectVars too, so when set it goes into both lists.
const char* const kSessionVars[] = {
    "DBTIME",       "DBLANG",        "DBMAXPROC",      "DBTEMP",          "DEBUG",
    "DUMPCORE",     "DUMPDIR",       "DUMPMEM",        "DUMPSHMEM",       "GCORE",
    "NOSHMSG",      "PSORT_DBTEMP",  "PSORT_NPROCS",   "TZ",              "W1",
    "W2",           "NOSORTINDEX",   "SORTINDEX",      "DBUPSPACE",       "PDQPRIORITY",
    "DLX_DIRECTIVES", "OPTCOMPIND",  "OPTOFC",         "DALTRIXCONRETRY", "DALTRIXCONTIME",
    "DALTRIXOPCACHE", "NC_DATETIME", "NC_MATCHES",     "SQLSTATS",        "DBCENTURY",
    "DBANSIWARN",   "DBPATH",        "CR_LOCKBLOB",    "LOCKSSFU",        "LIGHT_SCANS",
    "SQL_FROM_DBIMPORT", "PLOAD_LO_PATH", "DBTODAY",   "NODEFDAC",        "OPT_GOAL",
};
// Stops the build when a name is added without a look at the count. A connect list can hold
// DBPATH, these 19 and the 7 locale names, 27 in all; if the capacity were smaller, add would fail
// and with it the whole list.
static_assert(sizeof kConnectVars / sizeof *kConnectVars == 19);
static_assert(sizeof kSessionVars / sizeof *kSessionVars == 40);

// The next character of a text in the client locale (bytes when none is
// loaded): a trail byte that equals '@' or '/' is not taken for one.
const char* next_char(const char* s) {
  if (ncx_env) {
    int32_t n = nc_full_mblen(ncx_env, s, static_cast<int32_t>(std::strlen(s)));
    // Any other result, including one for a malformed character, moves on by a single byte, so a
    // walk always reaches the terminator.
    if (n > 1) return s + n;
  }
  return s + 1;
}

const char* find_char(const char* s, char c) {
  for (; *s; s = next_char(s))
    if (*s == c) return s;
  return nullptr;
}

bool put(char* out, int32_t size, const char* from, size_t len) {
  // Strictly less is needed because the terminator takes a byte: a size of 19 holds 18 characters.
  // The size must be positive, which _gpdbenv checks first, as a negative one would turn huge in
  // the cast.
  if (len >= static_cast<size_t>(size)) return false;
  std::memcpy(out, from, len);
  out[len] = 0;
  return true;
}

// Values of the lists are copied: no code-set converter between the client
// and the database is loaded by this layer yet.
char* copy_value(const char* v) {
  size_t n = std::strlen(v);
  auto* p = static_cast<char*>(cexp_malloc(n + 1));
  if (p) std::memcpy(p, v, n + 1);
  return p;
}

// Overwrites the pointers without freeing them, so a list that is still filled must go through
// _osfreevlist first.
bool start(dlx_envlist_t* list, int32_t cap) {
  list->count = 0;
  list->names = static_cast<const char**>(cexp_calloc(static_cast<size_t>(cap), sizeof(char*)));
  list->values = static_cast<char**>(cexp_calloc(static_cast<size_t>(cap), sizeof(char*)));
  return list->names && list->values;
}

bool add(dlx_envlist_t* list, int32_t cap, const char* name, const char* value) {
  if (list->count >= cap) return false;
  char* v = copy_value(value);
  if (!v) return false;
  // Only the pointer is kept, so name must outlive the list, as the string literals do.
  list->names[list->count] = name;
  list->values[list->count] = v;
  // Raised last, so that _osfreevlist visits only entries whose value is in place.
  ++list->count;
  return true;
}

int32_t fail(dlx_envlist_t* list) {
  _osfreevlist(list);
  return -1;
}

}  // namespace

extern "C" {

// Accepts "db@srv", "//srv/db" and a bare "db". Both outputs are emptied first, and a refused
// specification leaves them empty.
int32_t _gpdbenv(const char* spec, char* server, int32_t server_size, char* database,
                 int32_t database_size, int32_t* is_path, int32_t* server_form) {
  if (server && server_size > 0) server[0] = 0;
  if (database && database_size > 0) database[0] = 0;
  if (is_path) *is_path = 0;
  if (server_form) *server_form = 0;
  if (!spec || !*spec || !server || !database || server_size <= 0 || database_size <= 0)
    return -1;
  // Has to come before the first find_char, which steps by the characters of the loaded locale. If
  // loading fails, the split goes by bytes.
  loc_ensure_init();
  const char* db = database;
  // Tested before the "//" form, so "//a/b@c" gives database "//a/b" and server "c". An empty
  // server as in "db@" is refused, but "@srv" passes with an empty database.
  if (const char* at = find_char(spec, '@')) {
    size_t slen = std::strlen(at + 1);
    if (!put(database, database_size, spec, static_cast<size_t>(at - spec)) || slen == 0 ||
        !put(server, server_size, at + 1, slen)) {
      server[0] = database[0] = 0;
      return -1;
    }
  } else if (spec[0] != '/' || spec[1] != '/') {
    if (!put(database, database_size, spec, std::strlen(spec))) return -1;
  } else {
    if (server_form) *server_form = 1;
    const char* s = spec + 2;
    const char* slash = find_char(s, '/');
    // "//srv" without a second slash is valid and leaves the database empty.
    size_t slen = slash ? static_cast<size_t>(slash - s) : std::strlen(s);
    if (slen == 0 || !put(server, server_size, s, slen)) {
      server[0] = 0;
      return -1;
    }
    if (slash) {
      // The copy starts at the slash, so "//srv/db" stores "/db". The path test skips that first
      // slash: "/db" is no path, "/a/b" is one.
      if (!put(database, database_size, slash, std::strlen(slash))) {
        server[0] = 0;
        return -1;
      }
      db = database + 1;  // the leading '/' does not make it a path
    }
  }
  if (is_path && find_char(db, '/')) *is_path = 1;
  return 0;
}

int32_t _oscpevlist(dlx_envlist_t* list, const char* dbpath) {
  if (!list) return -1;
  const int32_t cap = DLX_CONNECT_LIST_CAP;
  if (!start(list, cap)) return fail(list);
  // The search path comes from the argument, not from the environment, and is first in the list. A
  // null becomes an empty value.
  if (!add(list, cap, "DBPATH", dbpath ? dbpath : "")) return fail(list);
  for (const char* name : kConnectVars)
    if (const char* v = dlx_getenv(name))
      if (!add(list, cap, name, v)) return fail(list);
  const char* nls = dlx_getenv("DBNLS");
  // Only exactly "1" or "2" sends the whole locale group. With any other value, or none, DB_LOCALE
  // alone is added.
  bool nls_mode = nls && (std::strcmp(nls, "1") == 0 || std::strcmp(nls, "2") == 0);
  if (!nls_mode) {
    if (const char* v = dlx_getenv("DB_LOCALE"))
      if (!add(list, cap, "DB_LOCALE", v)) return fail(list);
  } else {
    for (const char* name : kLocaleVars)
      if (const char* v = dlx_getenv(name))
        if (!add(list, cap, name, v)) return fail(list);
  }
  return 0;
}

int32_t _oscsevlist(dlx_envlist_t* list) {
  if (!list) return -1;
  const int32_t cap = DLX_SESSION_LIST_CAP;
  if (!start(list, cap)) return fail(list);
  // Variables that are not set are left out, while one set to an empty text is still listed.
  for (const char* name : kSessionVars)
    if (const char* v = dlx_getenv(name))
      if (!add(list, cap, name, v)) return fail(list);
  return 0;
}

// Also copes with a half-built list: values may be null, and the count covers only finished
// entries. The name strings are not freed, only their array. The list structure itself stays the
// caller's and can be filled again.
dlx_envlist_t* _osfreevlist(dlx_envlist_t* list) {
  if (!list) return list;
  if (list->values) {
    for (int32_t i = 0; i < list->count; ++i) cexp_free(list->values[i]);
    cexp_free(list->values);
  }
  cexp_free(list->names);
  list->names = nullptr;
  list->values = nullptr;
  list->count = 0;
  return list;
}

}  // extern "C"
