// The registry environment over the registry shim.
#include "ntshim/hivecfg.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ntshim/registry.h"

namespace reg = ntshim::reg;

extern "C" {

// Rows are looked up by offset, and the buffers adjoin: DALTRIXSERVER takes 19 bytes from 0,
// DBPATH starts at 19 and its 129 bytes end where DBDATE starts, at 148. A changed maximum
// therefore shifts its neighbours.
const hivecfg_env_row hivecfg_env_layout[HIVECFG_ENV_ROWS] = {
    {"DALTRIXDIR", 0, 255, 355},       {"DALTRIXSERVER", 0, 19, 0},
    {"CLIENT_LOCALE", 2, 4, 612},      {"DB_LOCALE", 2, 4, 616},
    {"DALTRIXSQLHOSTS", 0, 255, 1241}, {"DALTRIXCONRETRY", 0, 4, 1112},
    {"DALTRIXCONTIME", 0, 4, 1116},    {"WIN32HOST", 3, 19, 1124},
    {"WIN32USER", 3, 19, 1143},        {"WIN32PASS", 3, 19, 1162},
    {"WIN32ASKPASSATCONNECT", 3, 2, 1181}, {"WIN32SERVICE", 3, 19, 1183},
    {"WIN32PROTOCOL", 3, 19, 1202},    {"WIN32OPTIONS", 3, 20, 1221},
    {"DBLANG", 0, 19, 335},            {"DBANSIWARN", 4, 1, 354},
    {"DELIMIDENT", 1, 4, 1120},        {"DBPATH", 0, 129, 19},
    {"DBDATE", 0, 6, 148},             {"DBMONEY", 0, 19, 154},
    {"DBTIME", 0, 81, 173},            {"DBTEMP", 0, 81, 254},
    {"DBNLS", 0, 3, 620},              {"COLLCHAR", 0, 3, 623},
    {"LANG", 0, 81, 626},              {"LC_COLLATE", 0, 81, 707},
    {"LC_CTYPE", 0, 81, 788},          {"LC_MONETARY", 0, 81, 869},
    {"LC_NUMERIC", 0, 81, 950},        {"LC_TIME", 0, 81, 1031},
    {"FET_BUF_SIZE", 0, 6, 1496},      {"CC8BITLEVEL", 0, 2, 1502},
    {"VORNMF", 0, 2, 1504},            {"NC_DATE", 0, 129, 1506},
    {"NC_DATETIME", 0, 129, 1635},     {"DBALSBC", 0, 2, 1764},
    {"DBAPICODE", 0, 24, 1766},        {"DBASCIIBC", 0, 2, 1790},
    {"DBCENTURY", 0, 2, 1792},         {"DBCODESET", 0, 24, 1794},
    {"DBCONNECT", 0, 2, 1818},         {"DBCSCONV", 0, 9, 1820},
    {"DBCSOVERRIDE", 0, 2, 1829},      {"DBCSWIDTH", 0, 12, 1831},
    {"DBFLTMASK", 0, 4, 1843},         {"DBMONEYSCALE", 0, 6, 1847},
    {"DBSS2", 0, 5, 1853},             {"DBSS3", 0, 5, 1858},
    {"OPTOFC", 0, 2, 1863},            {"OPTMSG", 0, 2, 1865},
    {"DLX_AUTOFREE", 0, 2, 1867},      {"DLX_DEFERRED_PREPARE", 0, 2, 1869},
    {"NODEFDAC", 0, 4, 1871},
};

}  // extern "C"

namespace {

constexpr const char* kUserKey = "SOFTWARE\\Daltrix\\Environment";

// A store that was never written is not made by reading it.
bool store_exists() {
  struct stat st;
  std::string dir = ntshim::root() + "/registry";
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// False covers a missing store, a missing key and a refused open alike; callers treat them all as
// no values.
bool open_env(reg::Root root, const std::string& sub, reg::Key& k) {
  if (!store_exists()) return false;
  return reg::open_key(reg::local_root(root), sub, reg::kQueryValue, k) == reg::kOk;
}

bool is_yn(char c) { return c == 'Y' || c == 'y' || c == 'N' || c == 'n'; }

// Stores one text into its row of the block; false when it does not fit.
bool store(hivecfg_env_block* b, const hivecfg_env_row& r, const std::string& v) {
  unsigned char* p = b->bytes + r.offset;
  switch (r.kind) {
    case 0:
      // The maximum includes the terminator, so a row of 6 such as DBDATE holds five characters.
      if (v.size() >= static_cast<size_t>(r.maximum)) return false;
      std::memcpy(p, v.data(), v.size());
      p[v.size()] = 0;
      return true;
    case 1:
    case 4:
      // Just the first character counts and is stored as given, so "yes" is kept as y.
      if (v.empty() || !is_yn(v[0])) return false;
      p[0] = static_cast<unsigned char>(v[0]);
      // A kind 4 row is a single byte. DBANSIWARN lies at 354 and DALTRIXDIR begins at 355, so a
      // terminator here would wipe the start of that directory.
      if (r.kind == 1) p[1] = 0;
      return true;
    default:
      return false;
  }
}

// A zero first byte means unset. This relies on a new block being cleared and on empty values not
// being stored.
bool row_set(const hivecfg_env_block* b, const hivecfg_env_row& r) {
  return b->bytes[r.offset] != 0;
}

}  // namespace

extern "C" {

// grow has to behave like realloc: given null it allocates, given a block it may move it but keeps
// its contents. Rows already set in a block the caller passes in keep their values.
int32_t DltxRegEnv(uint32_t root, int32_t flags, void** block, void* (*grow)(void*, size_t)) {
  if (!block || !grow) return reg::kInvalidParameter;
  if (!*block) {
    void* p = grow(nullptr, sizeof(hivecfg_env_block));
    if (!p) return 8 /* not enough memory */;
    std::memset(p, 0, sizeof(hivecfg_env_block));
    *block = p;
  }
  auto* b = static_cast<hivecfg_env_block*>(*block);
  std::string texts[2];  // the pointer variables, placed after the block
  bool have[2] = {false, false};

  auto fill = [&](const reg::Key& k) {
    for (const hivecfg_env_row& r : hivecfg_env_layout) {
      if (r.kind == 3) continue;
      std::string v;
      if (reg::get_string(k, r.name, v) != reg::kOk || v.empty()) continue;
      if (r.kind == 2) {
        int i = r.offset == 612 ? 0 : 1;
        // The first text found wins, which gives the user's key priority over the instance's key
        // read afterwards.
        if (!have[i]) texts[i] = v, have[i] = true;
      } else if (!row_set(b, r)) {
        // The result is ignored on purpose of the rule that a value not fitting its row leaves it
        // unset, so the second pass may still supply one.
        store(b, r, v);
      }
    }
  };
  reg::Key k;
  int32_t rc = reg::kOk;
  if (open_env(static_cast<reg::Root>(root), kUserKey, k)) fill(k);
  if (flags & 1) {
    // Read after the user's key was applied, since that key may be what names the server.
    std::string server(reinterpret_cast<const char*>(b->bytes));  // DALTRIXSERVER, offset 0
    if (server.empty()) {
      const char* e = std::getenv("DALTRIXSERVER");
      if (e) server = e;
    }
    // A backslash in the name would lead to a different sub-key, so such a server is passed over.
    if (!server.empty() && server.find('\\') == std::string::npos &&
        open_env(reg::Root::LocalMachine,
                 "SOFTWARE\\Daltrix\\Vantor\\" + server + "\\Environment", k))
      fill(k);
  }
  // The texts wait in local strings until their total is known. Pointers into the block can be set
  // just after the last growth, which may move it.
  size_t extra = 0;
  for (int i = 0; i < 2; ++i)
    if (have[i]) extra += texts[i].size() + 1;
  if (extra) {
    void* p = grow(*block, sizeof(hivecfg_env_block) + extra);
    if (!p) return 8 /* not enough memory */;
    *block = p;
    b = static_cast<hivecfg_env_block*>(p);
    // The texts start right behind the structure. With lengths 10 and 5, extra is 17 and the
    // second begins 11 bytes after the first. The stored pointers hold as long as the block stays
    // where it is.
    char* t = reinterpret_cast<char*>(b + 1);
    for (int i = 0; i < 2; ++i) {
      if (!have[i]) continue;
      std::memcpy(t, texts[i].c_str(), texts[i].size() + 1);
      b->ptr[i] = t;
      t += texts[i].size() + 1;
    }
  }
  return rc;
}

int32_t DltxRegGetEnv(uint32_t root, const char* name, char* buf, int32_t size) {
  if (!name || !*name || !buf || size <= 0) return reg::kInvalidParameter;
  // Emptied up front, so buf is a valid empty string on the failures below.
  buf[0] = 0;
  reg::Key k;
  if (!open_env(static_cast<reg::Root>(root), kUserKey, k)) return reg::kFileNotFound;
  std::string v;
  if (reg::get_string(k, name, v) != reg::kOk) return reg::kFileNotFound;
  // Size has to cover the terminator: a five-character value needs 6. A longer value is refused
  // whole, not cut.
  if (v.size() >= static_cast<size_t>(size)) return reg::kMoreData;
  std::memcpy(buf, v.c_str(), v.size() + 1);
  return reg::kOk;
}

}  // extern "C"
