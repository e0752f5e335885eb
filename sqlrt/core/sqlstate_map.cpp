// The SQLSTATE map: SQLCODE to SQLSTATE and message number, loaded once
// per process from "cdtoxmsg.pam" (magic "dtox00", big-endian count,
// 13-byte records in descending order of SQLCODE).
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "sqlrt/connect.h"
#include "sqlrt/core.h"

namespace {

struct MapEntry {
  int32_t code;
  char state[6];
  int32_t msgno;
};

std::mutex g_map_mutex;  // the SQLSTATE-map mutex
bool g_loaded = false;
std::vector<MapEntry> g_map;

// Until the message-file search of the connectivity layer exists, the map
// is looked for in the installation's message folder.
std::string map_path() {
  const char* dir = dlx_getenv("DALTRIXDIR");
  if (!dir || !*dir) return {};
  return std::string(dir) + "/msg/cdtoxmsg.pam";
}

// The error of the last failed load (-461 no file, -498 bad magic). The
// lookup's callers decide whether it replaces the status: deriving the
// state of another error must not hide that error.
int32_t g_load_error = 0;
void map_error(int32_t code) { g_load_error = code; }

bool load_map() {
  std::string path = map_path();
  FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
  if (!f) {
    map_error(-461);
    return false;
  }
  char head[10];
  if (std::fread(head, 1, 10, f) != 10 || std::memcmp(head, "dtox00", 6) != 0) {
    std::fclose(f);
    map_error(-498);
    return false;
  }
  int32_t count = ldlong(head + 6);
  std::vector<MapEntry> map;
  unsigned char rec[13];
  // Read at most count records; a short file ends the map early.
  for (int32_t i = 0; i < count && std::fread(rec, 1, 13, f) == 13; ++i) {
    MapEntry e{};
    e.code = ldlong(rec);
    e.msgno = ldlong(rec + 4);
    std::memcpy(e.state, rec + 8, 5);
    e.state[5] = '\0';
    map.push_back(e);
  }
  std::fclose(f);
  g_map = std::move(map);
  g_loaded = true;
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

int32_t sqlstate_lookup(char* state, int32_t code, const char* itemstate, sqlthread_t*) {
  std::unique_lock<std::mutex> lock(g_map_mutex);
  if (!g_loaded && !load_map()) return -1;
  size_t lo = 0, hi = g_map.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (g_map[mid].code == code) {
      if (code == 0 && itemstate && *itemstate) {
        std::snprintf(state, 6, "%.5s", itemstate);
        return warn_msgno(state);
      }
      std::memcpy(state, g_map[mid].state, 6);
      return g_map[mid].msgno;
    }
    if (g_map[mid].code > code)
      lo = mid + 1;
    else
      hi = mid;
  }
  // "******" marks a user exception whose state the server sends; the
  // area holds five characters and the NUL.
  std::memcpy(state, code == -937 ? "*****" : "QX000", 6);
  return 0;
}

int32_t sqlstate_map_error(void) {
  std::lock_guard<std::mutex> lock(g_map_mutex);
  return g_load_error;
}

void sqlstate_map_free(void) {
  std::lock_guard<std::mutex> lock(g_map_mutex);
  g_map.clear();
  g_loaded = false;
}

}  // extern "C"
