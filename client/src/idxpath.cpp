// Index directories of clients (the server resource file or the database
// set for them, with a one-entry cache under a lock), the directives that
// protect the server's own directories, and the index file system's
// out-of-space and write-error handling.
#include "cbx/idxpath.h"

#include <ctype.h>
#include <stdlib.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include <hostbase/killevent.h>
#include <hostbase/osfacts.h>
#include <hostbase/output.h>
#include <hostbase/paths.h>
#include <hostbase/sysdesc.h>
#include <qev/resdb.h>

#include "cbx/fxclnt.h"
#include "cbx/paths.h"
#include "cbx/rmclnt.h"
#include "cbx_internal.h"

namespace {

// Finds the index directory of a client and the client of a directory, lists the clients, and
// reacts when the index file system fills up or fails. get_index_path answers from a one-entry
// cache or through lookup_path, which queries the database given to set_indexpath_db or else the
// resource file. index_path_to_host and gen_server_directives build on it. The mutex guards the
// database pointer and the cache and is not recursive, so no function may call get_index_path or
// enum_hosts while holding it.
constexpr size_t kPathMax = CBX_INDEX_PATH_MAX;
constexpr uint32_t kSpaceWaitMs = 10000;
constexpr uint32_t kAbortWaitMs = 20000;
constexpr uint32_t kReannounce1 = 3600;
constexpr uint32_t kReannounce2 = 14400;

std::mutex mu;
resdb* path_db;
bool cached;
std::string cache_name;
std::string cache_path;
// Misses are cached too, so asking again for an unknown client costs no second query.
bool cache_found;

// buf must have room for CBX_INDEX_PATH_MAX bytes; longer text is cut and still terminated.
void copy_out(char* buf, const std::string& s) {
  size_t n = s.size() < kPathMax - 1 ? s.size() : kPathMax - 1;
  memcpy(buf, s.data(), n);
  buf[n] = 0;
}

// The index-path database, or the server resource file opened for one
// call (*opened set).
resdb* open_db(bool* opened) {
  *opened = false;
  // This database belongs to whoever set it, so *opened stays false and the callers do not close
  // it.
  if (path_db) return path_db;
  const char* file = find_cbxresfile();
  resdb* db = nullptr;
  if (!file || cbx::open_resfile(file, RESDB_RDONLY, &db) || !db) return nullptr;
  *opened = true;
  return db;
}

const char* first_value(const attr* list, const char* name) {
  const attr* a = attrlist_find(list, name);
  return a && a->values ? a->values->text : nullptr;
}

// Looks the path up (the lock held).
bool lookup_path(const char* name, std::string* out) {
  // "localhost" is replaced by the machine's own name when that is known, since the query compares
  // with the names in the resources.
  std::string host = strcmp(name, "localhost") == 0 && getlocalhost() ? getlocalhost() : name;
  bool opened;
  resdb* db = open_db(&opened);
  if (!db) return false;
  attrlist w = attrlist_build("index path", nullptr, nullptr);
  reslist* res = nullptr;
  attrlist q = attrlist_build("type", "CBX client", nullptr, "name", host.c_str(), nullptr, nullptr);
  errinfo* e = resdb_query(db, q, w, RESDB_MAXANSWERS, &res);
  attrlist_free(q);
  // Aliases are tried only when the first query worked but found nothing, so a client's real name
  // wins over another's alias.
  if (!e && !res) {
    q = attrlist_build("type", "CBX client", nullptr, "aliases", host.c_str(), nullptr, nullptr);
    e = resdb_query(db, q, w, RESDB_MAXANSWERS, &res);
    attrlist_free(q);
  }
  attrlist_free(w);
  bool found = false;
  if (!e && res) {
    // Only the first resource is used. A client without an index path of its own still counts as
    // found and gets the default path.
    if (const char* p = first_value(res->attrs, "index path")) {
      *out = p;
    } else {
      char client[kPathMax];
      char dflt[kPathMax];
      snprintf(client, sizeof client, "%s", host.c_str());
      *out = get_dflt_index_path(client, dflt);
    }
    found = true;
  }
  reslist_free(res);
  // Closes just the resource file opened for this call, after the results have been freed.
  if (opened) RESDB_CLOSE(db);
  return found;
}

void announce(int32_t when, rm_priority prio, int32_t action) {
  rm_event ev{when, const_cast<char*>("index"), prio,
              const_cast<char*>(cbx::cat(37, "The CBX index file system is out of space!"))};
  cbxrm_event(action, &ev);
}

// A path as a directive name: double quotes, single quotes when it holds a
// double quote; empty when it cannot be written.
std::string quoted(const std::string& p) {
  bool dq = p.find('"') != std::string::npos;
  bool sq = p.find('\'') != std::string::npos;
  bool ctl = false;
  // The loop variable is unsigned so that bytes from 0x80 up are not taken for control characters.
  for (unsigned char c : p) ctl |= c < 0x20 || c == 0x7f;
  if ((dq && sq) || ctl) return "";
  // The path a"b comes back as 'a"b', an ordinary one in double quotes. An empty path gives two
  // quotes, so it cannot be confused with the empty refusal above.
  return dq ? "'" + p + "'" : "\"" + p + "\"";
}

// The path goes on a single line between quotes; a control character such as a newline would split
// the directive, so such a path is reported and skipped.
void directive(cbx_directive_out out, void* arg, const std::string& path) {
  std::string q = quoted(path);
  if (q.empty()) {
    printerr("cannot write a directive for `%s': it holds both quotes or a control character\n", path.c_str());
    return;
  }
  out(arg, "<< %s >>\n\t%s\n", q.c_str(), "allow");
}

}  // namespace

extern "C" {

CBX_EXPORT struct resdb* set_indexpath_db(struct resdb* db) {
  std::lock_guard<std::mutex> g(mu);
  path_db = db;
  // The entry may come from the previous database, so it must not answer for the new one.
  cached = false;
  return db;
}

// Returns buf, or nullptr for an unknown client or a null argument. The cached name is compared
// without regard to case. An entry stays until another client is looked up or the database is set
// again.
CBX_EXPORT char* get_index_path(const char* client, char* buf) {
  if (!client || !buf) return nullptr;
  std::lock_guard<std::mutex> g(mu);
  if (cached && strcasecmp(cache_name.c_str(), client) == 0) {
    if (!cache_found) return nullptr;
    copy_out(buf, cache_path);
    return buf;
  }
  // The entry stays invalid until all its fields are stored, so an exception in between cannot
  // leave a mixed one in use.
  cached = false;
  std::string path;
  bool found = lookup_path(client, &path);
  cache_name = client;
  cache_path = path;
  cache_found = found;
  cached = true;
  if (!found) return nullptr;
  copy_out(buf, path);
  return buf;
}

// The environment mapping is tried first, then the last component of the path: "/cbx/index/venus"
// suggests the client "venus", which must be known to get_index_path.
CBX_EXPORT char* index_path_to_host(const char* dir, char* buf) {
  if (!dir || !buf) return nullptr;
  if (const char* map = getenv("CBX_INDEX_PATH_MAP")) {
    // The mapping is one "client:directory" pair split at the first colon, so the directory itself
    // may contain colons.
    if (const char* colon = strchr(map, ':')) {
      std::string client(map, static_cast<size_t>(colon - map));
      if (strcmp(colon + 1, dir) == 0) {
        copy_out(buf, client);
        return buf;
      }
    }
  }
  const char* slash = strrchr(dir, '/');
  const char* back = strrchr(dir, '\\');
  const char* last = slash > back ? slash : back;
  if (!last) return nullptr;
  std::string client = last + 1;
  char path[kPathMax];
  if (!get_index_path(client.c_str(), path)) return nullptr;
  // A different configured path only causes a warning; the client found is still returned.
  if (strcmp(path, dir) != 0)
    printerr(cbx::cat(890, "Warning: index path for client %s has changed from %s to %s\n"), client.c_str(), dir,
             path);
  copy_out(buf, client);
  return buf;
}

// Returns the number of names and hands the caller an array to free, string by string and then as
// a whole. The array ends with a null pointer. With no names, 0 is returned and *out is null.
CBX_EXPORT int32_t enum_hosts(char*** out) {
  if (!out) return 0;
  *out = nullptr;
  std::lock_guard<std::mutex> g(mu);
  bool opened;
  resdb* db = open_db(&opened);
  if (!db) return 0;
  attrlist q = attrlist_build("type", "CBX client", nullptr, nullptr);
  attrlist w = attrlist_build("name", nullptr, "index path", nullptr, nullptr);
  reslist* res = nullptr;
  errinfo* e = resdb_query(db, q, w, RESDB_MAXANSWERS, &res);
  attrlist_free(q);
  attrlist_free(w);
  std::vector<std::string> names;
  for (reslist* r = e ? nullptr : res; r; r = r->next)
    if (const char* n = first_value(r->attrs, "name")) {
      // Several resources can carry the same name; each name is kept once, in the order first met.
      bool seen = false;
      for (auto& x : names) seen |= x == n;
      if (!seen) names.push_back(n);
    }
  reslist_free(res);
  if (opened) RESDB_CLOSE(db);
  if (names.empty()) return 0;
  auto** arr = static_cast<char**>(calloc(names.size() + 1, sizeof(char*)));
  if (!arr) {
    printerr("%s", cbx::cat(35, "out of memory\n"));
    return 0;
  }
  int32_t n = 0;
  for (auto& name : names) {
    arr[n] = strdup(name.c_str());
    // When a copy fails, the names copied so far are still returned; calloc has already put the
    // null behind them.
    if (!arr[n]) break;
    ++n;
  }
  if (n == 0) {
    free(arr);
    return 0;
  }
  *out = arr;
  return n;
}

// Blocks the caller until enough space is free again or the process is told to quit. A quit
// returns without announcing that space is back.
CBX_EXPORT void out_of_space_handler(int32_t fd) {
  int32_t start = static_cast<int32_t>(time(nullptr));
  announce(start, 4, 0);
  bool have_threshold = false;
  uint64_t threshold = 0;
  uint64_t waited = 0;  // seconds slept so far
  bool again1 = false, again2 = false;
  for (;;) {
    hb_statfs_rec st{};
    if (hb_fstatfs(fd, &st) != 0) {
      rm_event ev{start, const_cast<char*>("index"), 1,
                  const_cast<char*>(cbx::cat(36, "The Out of Space Handler had a statfs error"))};
      cbxrm_error(&ev);
      delay(kAbortWaitMs);
      abort();
    }
    // Widened to 64 bits so that total * 2 cannot overflow.
    uint64_t freec = static_cast<uint32_t>(st.f_bfree);
    uint64_t total = static_cast<uint32_t>(st.f_blocks);
    if (!have_threshold) {
      // Fixed on the first pass: free blocks then, plus two percent of the total, plus one. With
      // 1,000,000 blocks and 500 free it is 20,501, so the first pass cannot succeed and a few
      // freed blocks do not end the wait.
      threshold = freec + total * 2 / 100 + 1;
      have_threshold = true;
    }
    if (freec > threshold) {
      announce(static_cast<int32_t>(time(nullptr)), 4, 1);
      return;
    }
    if (quit_now()) return;
    delay(kSpaceWaitMs);
    // Ten seconds per round, counted from the sleeps and not from the clock, so setting the clock
    // does not move the reminders. They come once each, after 360 and 1440 rounds.
    waited += kSpaceWaitMs / 1000;
    if (quit_now()) return;
    if (!again1 && waited >= kReannounce1) {
      again1 = true;
      announce(static_cast<int32_t>(time(nullptr)), 2, 0);
    }
    if (!again2 && waited >= kReannounce2) {
      again2 = true;
      announce(static_cast<int32_t>(time(nullptr)), 3, 0);
    }
  }
}

CBX_EXPORT int32_t critical_write_error(const char* message, int32_t status) {
  // These two values are passed back to the caller; any other status ends the process after the
  // event and a twenty-second delay.
  if (status == 0 || status == 4) return status;
  rm_event ev{0, const_cast<char*>("index"), 1, const_cast<char*>(message ? message : "")};
  cbxrm_error(&ev);
  delay(kAbortWaitMs);
  abort();
}

CBX_EXPORT void gen_server_directives(cbx_directive_out out, void* arg) {
  if (!out) return;
  char** hosts = nullptr;
  int32_t n = enum_hosts(&hosts);
  if (n <= 0) return;
  std::string inst = find_cbxdir() ? find_cbxdir() : "";
  directive(out, arg, inst);
  // The slash matters: with "/cbx/" as prefix, "/cbx2/index" is not mistaken for a directory
  // inside "/cbx".
  std::string prefix = inst + "/";
  for (int32_t i = 0; i < n; ++i) {
    char path[kPathMax];
    // Paths below the installation directory are covered by the directive already written. Each
    // name is freed here whether or not a directive is written.
    if (get_index_path(hosts[i], path) && strncmp(path, prefix.c_str(), prefix.size()) != 0)
      directive(out, arg, path);
    free(hosts[i]);
  }
  free(hosts);
}

}  // extern "C"
