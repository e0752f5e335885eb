// Database directory search. Absolute paths come from realpath: the
// process's current directory is never changed, so threads resolving
// paths neither wait for nor disturb one another.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ntshim/lexicore.h"
#include "sqlrt/connect.h"
#include "sqlrt/csio.h"
#include "sqlrt/dbdir.h"
#include "sqlrt/locglue.h"

namespace {

// Finds the directory a database name stands for and returns its absolute path. dbs_search builds
// a candidate, dir_resolve tests it and makes it absolute, and path_split lets the search fall
// back to the parent when the directory does not exist yet. Paths are walked by character in the
// loaded locale, so a trail byte equal to '/' is not taken for a separator.
bool put(char* out, size_t size, const std::string& v) {
  if (!out || v.size() >= size) return false;
  std::memcpy(out, v.c_str(), v.size() + 1);
  return true;
}

// The position of the last '/' that is a whole character, or npos.
size_t last_slash(const char* s) {
  size_t at = std::string::npos;
  for (const char* p = s; *p; p = dbdir_next_char(p))
    if (*p == '/') at = static_cast<size_t>(p - s);
  return at;
}

// Testing n first matters: for an empty string n - 1 would wrap round to the value of npos and
// match.
bool ends_with_slash(const char* s) {
  size_t n = std::strlen(s);
  return n > 0 && last_slash(s) == n - 1;
}

}  // namespace

extern "C" {

// Must not be called at the terminator, which it would step over. Bytes that form no longer
// character advance by one, so loops still end.
const char* dbdir_next_char(const char* s) {
  if (ncx_env) {
    int32_t n = nc_full_mblen(ncx_env, s, static_cast<int32_t>(std::strlen(s)));
    if (n > 1) return s + n;
  }
  return s + 1;
}

// The current directory in the client code set; -1 when it cannot be
// read, or cannot be converted whole.
int32_t cwd_get(char* buf) {
  if (!buf) return -1;
  // No size is passed in, so buf must hold at least DBDIR_CWD_SIZE bytes too.
  char os[DBDIR_CWD_SIZE];
  if (!getcwd(os, sizeof os)) return -1;
  if (!loc_conv_os2c) {
    std::memcpy(buf, os, std::strlen(os) + 1);
    return 0;
  }
  int32_t cut = 0;
  int32_t n = loc_cv_tobuf(loc_conv_os2c, os, nullptr, buf, DBDIR_CWD_SIZE, &cut);
  // A cut path could name a different directory, so it is cleared and reported as a failure.
  if (n < 0 || cut) {
    buf[0] = 0;
    return -1;
  }
  return 0;
}

// Replaces buf with the absolute path. A missing path or one that is no directory is not an error:
// it returns 0 with *found 0 and buf unchanged.
int32_t dir_resolve(char* buf, size_t size, int32_t* found) {
  if (!buf || !found) return -1;
  *found = 0;
  if (cs_access(buf, 0) != 0) return 0;
  struct stat st;
  if (cs_stat(buf, &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  char* abs = realpath(buf, nullptr);
  if (!abs) return -922;
  *found = 1;
  bool ok = put(buf, size, abs);
  // realpath allocates with malloc, so the block goes back through std::free.
  std::free(abs);
  return ok ? 0 : -1;
}

int32_t path_split(const char* path, char* dir, size_t dsize, char* last, size_t lsize) {
  if (!path || !dir || !last) return -1;
  size_t at = last_slash(path);
  // The directory part keeps its slash, so "/x" splits into "/" and "x". A name without a slash
  // gets ".".
  std::string d = at == std::string::npos ? "." : std::string(path, at + 1);
  std::string l = at == std::string::npos ? path : path + at + 1;
  if (!put(dir, dsize, d) || !put(last, lsize, l)) return -1;
  return 0;
}

int32_t dbs_search(const char* name, char* result, size_t rsize, char* server, size_t ssize) {
  if (result && rsize) result[0] = 0;
  if (server && ssize) server[0] = 0;
  if (!name) return 0;
  if (!result || !rsize) return -1;
  bool ext = false;
  std::string cand;
  if (!*name) cand = "./";
  else if (ends_with_slash(name)) cand = name;
  else cand = std::string(name) + ".dbs", ext = true;
  if (cand.size() > DBDIR_NAME_MAX) return -1;
  char buf[DBDIR_CWD_SIZE];
  std::memcpy(buf, cand.c_str(), cand.size() + 1);
  int32_t found = 0;
  if (int32_t rc = dir_resolve(buf, sizeof buf, &found)) return rc;
  bool split = false;
  char last[DBDIR_NAME_MAX + 1] = {};
  if (ext && !found) {
    // For "/data/new" the candidate "/data/new.dbs" may not exist yet. It splits into "/data/" and
    // "new.dbs"; if the parent resolves, the result is "/data/new".
    if (path_split(cand.c_str(), buf, sizeof buf, last, sizeof last) != 0) return -1;
    if (int32_t rc = dir_resolve(buf, sizeof buf, &found)) return rc;
    split = true;
  }
  // Neither directory exists, so the caller gets the name back as given, without the added ".dbs".
  if (!found) return put(result, rsize, name) ? 0 : -1;
  std::string r = buf;
  if (split) {
    if (!ends_with_slash(r.c_str())) r.push_back('/');
    r += last;
  }
  // Removes the suffix only if it was added here. The check is still needed, since a symbolic link
  // may resolve to a name that ends differently.
  if (ext && r.size() >= 4 && r.compare(r.size() - 4, 4, ".dbs") == 0) r.resize(r.size() - 4);
  return put(result, rsize, r) ? 0 : -1;
}

}  // extern "C"
