// The SQLSTATE map: SQLCODE to SQLSTATE and message number, loaded once
// per process from "cdtoxmsg.pam" (magic "dtox00", big-endian count,
// 13-byte records in descending order of SQLCODE).
#include <cstdio>
#include <cstring>
#include <string>

#include "sqlrt/connect.h"
#include "sqlrt/core.h"
#include "sqlrt/oslayer.h"

// The message-file search of the connectivity layer; absent until it is
// linked in, when the installation's message folder is used.
extern "C" char* rmsgfname(const char* name) __attribute__((weak));

namespace {

struct MapEntry {
  int32_t code;
  char state[6];
  int32_t msgno;
};

// Plain data only: process detach may run after the static destructors.
bool g_loaded = false;
MapEntry* g_map = nullptr;
int32_t g_count = 0;
int32_t g_load_error = 0;  // -461 no file, -498 bad magic, -406 memory

std::string map_path() {
  if (rmsgfname) {
    char* p = rmsgfname("cdtoxmsg.pam");
    return p ? std::string(p) : std::string();
  }
  const char* dir = dlx_getenv("DALTRIXDIR");
  if (!dir || !*dir) return {};
  return std::string(dir) + "/msg/cdtoxmsg.pam";
}

// A failed load sets its error without a diagnostics item and the next
// lookup tries again.
bool load_fail(int32_t code, sqlthread_t* st, FILE* f) {
  if (f) std::fclose(f);
  g_load_error = code;
  if (st) sq_set_error_state(code, st);
  return false;
}

bool load_map(sqlthread_t* st) {
  std::string path = map_path();
  if (path.empty()) return load_fail(-461, st, nullptr);
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return load_fail(-461, st, nullptr);
  char head[10];
  if (std::fread(head, 1, 10, f) != 10 || std::memcmp(head, "dtox00", 6) != 0)
    return load_fail(-498, st, f);
  int32_t count = ldlong(head + 6);
  if (count < 0) count = 0;
  // The count is the file's word: no more records are kept than it holds.
  long here = std::ftell(f);
  if (here >= 0 && std::fseek(f, 0, SEEK_END) == 0) {
    long end = std::ftell(f);
    long held = end > here ? (end - here) / 13 : 0;
    if (held < count) count = static_cast<int32_t>(held);
    std::fseek(f, here, SEEK_SET);
  }
  // At most count records; a short file ends the map early.
  auto* map = static_cast<MapEntry*>(cexp_calloc(static_cast<size_t>(count ? count : 1),
                                                 sizeof(MapEntry)));
  if (!map) return load_fail(-406, st, f);
  unsigned char rec[13];
  int32_t n = 0;
  while (n < count && std::fread(rec, 1, 13, f) == 13) {
    MapEntry& e = map[n++];
    e.code = ldlong(rec);
    e.msgno = ldlong(rec + 4);
    std::memcpy(e.state, rec + 8, 5);
    e.state[5] = '\0';
  }
  std::fclose(f);
  cexp_free(g_map);
  g_map = map;
  g_count = n;
  g_loaded = true;
  g_load_error = 0;
  return true;
}

int32_t warn_msgno(const char* state) {
  static const struct {
    const char* state;
    int32_t msgno;
  } table[] = {{"01000", 36001}, {"01I01", 36106}, {"01004", 36004}, {"01003", 36003},
               {"01I03", 36108}, {"01I09", 36114}, {"01I04", 36109}, {"01I07", 36111},
               {"01I06", 36112}, {"01I05", 36110}, {"01I08", 36113}, {"01006", 36006},
               {"01007", 36117}};
  for (const auto& w : table)
    if (std::strcmp(w.state, state) == 0) return w.msgno;
  return 0;
}

}  // namespace

extern "C" {

int32_t sqlstate_warn_msgno(const char* state) { return warn_msgno(state); }

int32_t sqlstate_lookup(char* state, int32_t code, const char* itemstate, sqlthread_t* st) {
  void* mx = sq_process_mutex(SQ_MX_SQLSTATE);
  if (!mx) return -1;
  if (os_mutex_lock(mx) != 0) return -1;
  if (!g_loaded && !load_map(st)) {
    os_mutex_unlock(mx);
    return -1;
  }
  int32_t lo = 0, hi = g_count, result = 0;
  bool found = false;
  while (lo < hi) {
    int32_t mid = lo + (hi - lo) / 2;
    if (g_map[mid].code == code) {
      if (code == 0 && itemstate && *itemstate) {
        std::snprintf(state, 6, "%.5s", itemstate);
        result = warn_msgno(state);
      } else {
        std::memcpy(state, g_map[mid].state, 6);
        result = g_map[mid].msgno;
      }
      found = true;
      break;
    }
    if (g_map[mid].code > code)
      lo = mid + 1;
    else
      hi = mid;
  }
  // "******" marks a user exception whose state the server sends; the
  // area holds five characters and the NUL.
  if (!found) std::memcpy(state, code == -937 ? "*****" : "QX000", 6);
  os_mutex_unlock(mx);
  return result;
}

int32_t sqlstate_map_error(void) { return g_load_error; }

void sqlstate_map_free(void) {
  void* mx = g_loaded || g_map ? sq_process_mutex(SQ_MX_SQLSTATE) : nullptr;
  if (mx) os_mutex_lock(mx);
  cexp_free(g_map);
  g_map = nullptr;
  g_count = 0;
  g_loaded = false;
  if (mx) os_mutex_unlock(mx);
}

}  // extern "C"
