// The registry and user-profile modules: the pseudo volume "REGISTRY:"
// shows the hive files and the user profiles as a small file system; a
// loaded hive is saved through a temporary hive written by RegSaveKey and
// recovered through one restored into the live key, or scheduled to
// replace the hive at the next start.
//
// Paths: the Windows and system directories are the files shim's (this
// system's own paths), so the mapped names use '/'; the system drive's root
// is the parent of the Windows directory. A hive that is not in use is
// recovered into a temporary file beside it, renamed over it only when the
// data came whole. Temporary hives lie in a private 0700 directory made
// exclusively in the tmp directory.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cbx/paths.h"
#include "hostbase/killevent.h"
#include "internal.h"
#include "ntshim/files.h"
#include "ntshim/registry.h"
#include "ntshim/win32files.h"

using namespace xfer;
namespace reg = ntshim::reg;

namespace {

// Below the local machine root: one subkey for each SID, whose ProfileImagePath value names the
// profile's directory.
constexpr char kProfileList[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
// Its values name the loaded hives, and their data hold the device paths of the hive files.
constexpr char kHivelist[] = "SYSTEM\\CurrentControlSet\\Control\\hivelist";
constexpr uint32_t kDirBits = HB_FILE_ATTRIBUTE_DIRECTORY;

std::vector<std::pair<std::string, std::string>> g_profiles;  // {SID, directory}

std::string slashes(std::string s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

std::string last_component(const std::string& p) {
  size_t i = p.find_last_of("/\\");
  return i == std::string::npos ? p : p.substr(i + 1);
}

// Keeps the closing slash, so a path can be appended directly: "/x/windows" gives "/x/".
std::string system_drive_root() {
  std::string w = ntshim::files::windows_dir();
  size_t i = w.find_last_of('/');
  return i == std::string::npos ? std::string("/") : w.substr(0, i + 1);
}

bool read_text(const reg::Key& k, const char* name, std::string& out) {
  uint32_t type = 0;
  if (reg::query_value(k, name, &type, &out) != reg::kOk) return false;
  // Other value types are not text and count as unreadable. Registry strings may carry their
  // closing NULs in the data; these are cut off below.
  if (type != reg::kSz && type != reg::kExpandSz) return false;
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return true;
}

// The profile directory of a ProfileImagePath value: the system directory
// up to its last separator, then the value after its first '\'.
std::string profile_directory(const std::string& value) {
  // With the system directory "/w/win/system32", the value "%SystemRoot%\Profiles\joe" gives
  // "/w/win/" plus "Profiles/joe". The variable is never expanded; it is dropped together with the
  // first backslash.
  std::string sys = ntshim::files::system_dir();
  size_t cut = sys.find_last_of('/');
  std::string base = cut == std::string::npos ? sys : sys.substr(0, cut + 1);
  size_t first = value.find('\\');
  return base + slashes(first == std::string::npos ? value : value.substr(first + 1));
}

uint32_t sys_error_of(uint32_t e) { return e; }

std::string g_tmpdir_override;

// The installation's tmp directory (this system's path).
std::string tmp_dir() {
  // The directory set by set_registry_tmpdir comes first, then the installation's, mapped when it
  // has a drive letter, and "/tmp" when neither gives anything.
  if (!g_tmpdir_override.empty()) return g_tmpdir_override;
  const char* t = find_cbxtmpdir();
  std::string base = t && *t ? (ntshim::files::has_drive(t) ? ntshim::files::map_path(t) : std::string(t)) : "";
  return base.empty() ? std::string("/tmp") : base;
}

// A private directory and the path of one file in it; make creates just the directory, and the
// file appears when something writes it. There is no destructor, so each way out must call drop,
// except where the file has to outlive the call. drop may be called again or after a failed make,
// as the empty strings then make it do nothing.
struct TempDir {
  std::string dir;
  std::string file;
  bool make(const char* prefix) {
    std::string base = tmp_dir();
    std::string templ = base + "/" + prefix + ".XXXXXX";
    // mkdtemp replaces the X's in the string itself, so templ holds the real name afterwards. The
    // members are set only on success.
    if (!mkdtemp(templ.data())) return false;
    dir = templ;
    file = dir + "/" + prefix;
    return true;
  }
  void drop() {
    // The file goes first, since rmdir removes only an empty directory.
    if (!file.empty()) ::unlink(file.c_str());
    if (!dir.empty()) ::rmdir(dir.c_str());
    dir.clear();
    file.clear();
  }
};

std::u16string wide(const std::string& p) { return ntshim::files::to_wide(p); }

intptr_t open_file(const std::string& p, uint32_t access, uint32_t share, uint32_t disp, uint32_t flags) {
  std::u16string w = wide(p);
  return CreateFileW(reinterpret_cast<const uint16_t*>(w.c_str()), access, share, nullptr, disp, flags, 0);
}

// The key of a loaded hive by the hive file's last component.
bool hive_key(const std::string& file, reg::Root* root, std::string* path, bool* profile) {
  std::string last = last_component(file);
  *profile = false;
  // Just the last component is compared, without regard to case, so the directory the file lies in
  // does not matter for these hives.
  for (const char* n : {"SAM", "SECURITY", "SOFTWARE", "SYSTEM"})
    if (strcasecmp(last.c_str(), n) == 0) {
      *root = reg::Root::LocalMachine;
      *path = n;
      return true;
    }
  if (strcasecmp(last.c_str(), "DEFAULT") == 0) {
    *root = reg::Root::Users;
    *path = ".DEFAULT";
    return true;
  }
  *profile = true;
  *root = reg::Root::Users;
  // profile and root are set by now even if no SID is found. registryasm_save relies on this: it
  // tells a locked profile from other hives by the flag although the result is false.
  const char* sid = profile_cache_sid(file.c_str());
  if (!sid) return false;
  *path = sid;
  return true;
}

// Runs the listing merely for its side effect, that each profile read is added to the cache. It
// stops when the stage leaves 0, because the later stages add no SIDs.
void fill_profile_cache() {
  int32_t i = 0, h = 0, s = 0;
  void* key = nullptr;
  char out[1100];
  while (s < 1 && enum_reg_files(&i, &h, &s, &key, out)) {
  }
}

void warn_count() { ++asm_state()->nwarnings; }

// Writes the records of one hive file from the open handle fd (or none).
int32_t write_hive(save_context* sc, asm_dosattr* da, asm_stat* st, save_handle* h, intptr_t fd, bool root) {
  // A copy, so the size correction does not reach the caller's record. The handle points to it
  // from here on, which is why the handle must be finished before this function returns.
  asm_stat dst = *st;
  if (fd >= 0) {
    // The data's own size (a temporary copy differs from the live file).
    struct stat sb {};
    if (fstat(static_cast<int>(fd), &sb) == 0) {
      dst.size_low = static_cast<uint32_t>(sb.st_size);
      dst.size_high = static_cast<uint32_t>(static_cast<uint64_t>(sb.st_size) >> 32);
      // The record's size is a single 32-bit word. A file of exactly 4 GB has a low word of 0 and
      // a high word of 1, and is entered as 0xFFFFFFFF instead of 0.
      da->size = dst.size_high ? 0xFFFFFFFFu : dst.size_low;
    }
  }
  h->fd = static_cast<int32_t>(fd);
  h->stat = &dst;
  // The record header must come before the attributes and these before the data. When the header
  // fails nothing more is written, but the handle is still finished below.
  if (h->status == ASM_DONE && output_saverec(sc, da, h) == ASM_DONE) {
    output_win32attr(sc, da, h);
    if (!root && h->fd >= 0) {
      // asdf_save_data is given dst and not da, so the flags have to be copied over first.
      dst.attributes = da->flags;
      asdf_save_data(sc, &dst, h);
    }
  }
  int32_t r = fini_save_handle(sc, da, h);
  // The descriptor passed in belongs to this function and is closed on success and failure alike.
  // For a temporary hive opened with delete-on-close this also removes the file.
  if (h->fd >= 0) {
    CloseHandle(h->fd);
    h->fd = -1;
  }
  if (r != ASM_DONE) warn_count();
  return r;
}

// Reads past the record and returns the wanted status, counting a warning on the way. If the data
// cannot be read past, ASM_FATAL replaces that status.
int32_t skip(asm_io* io, sfhead* sfh, uint32_t* attr, int32_t status) {
  if (!skip_data(io, sfh, attr)) return ASM_FATAL;
  if (status == ASM_WARN) warn_count();
  return status;
}

// Recovers the record's data into the file `path` (this system's), under
// the record's times and attributes.
int32_t recover_into(asm_io* io, sfhead* sfh, uint32_t* attr, const std::string& path) {
  // The name in the record is freed after the recover, so it must be a heap copy and not the
  // string's own buffer.
  char* n = strdup(path.c_str());
  if (!n) return skip(io, sfh, attr, ASM_FATAL);
  char* old = sfh->sf_rec.sr_name;
  sfh->sf_rec.sr_name = n;
  char saved = asm_state()->iflg;
  asm_state()->iflg = 'Y';  // the temporary file is ours
  int32_t r = default_recover(io, sfh, attr);
  asm_state()->iflg = saved;
  // Frees what the field holds now, not n, in case the name was replaced on the way. The record
  // then gets its own name back for the messages and for the caller's xdr_free.
  std::free(sfh->sf_rec.sr_name);
  sfh->sf_rec.sr_name = old;
  return r;
}

// Both kinds are recovered by the same steps. The kind picks the message texts, the prefix of the
// temporary file and the name under which the old hive is put aside.
enum class Kind { registry, profile_file };

// Recovers a hive file: directly (through a file beside it) when it is not
// in use, else through a temporary hive restored into the live key or
// scheduled to replace it.
int32_t recover_hive(asm_io* io, sfhead* sfh, uint32_t* attr, const char* name, const std::string& file, Kind kind) {
  // Opening for writing without any sharing shows whether somebody holds the hive. Only a sharing
  // violation counts as in use; a missing file or another error takes the direct way below. The
  // handle is closed at once so that the probe does not block the real work.
  intptr_t probe = open_file(file, NT_GENERIC_WRITE, 0, NT_OPEN_EXISTING, NT_FILE_FLAG_BACKUP_SEMANTICS);
  uint32_t err = probe == NT_INVALID_HANDLE ? GetLastError() : 0;
  if (probe != NT_INVALID_HANDLE) CloseHandle(probe);
  if (err != NT_ERROR_SHARING_VIOLATION) {
    // Not loaded: the data goes to a file beside the hive and replaces it
    // only when it came whole.
    std::string tmp = file + ".CBXnew";
    ::unlink(tmp.c_str());
    int32_t r = recover_into(io, sfh, attr, tmp);
    // Both names lie in one directory, so rename puts the new data in place in one step and the
    // old hive stays whole until then.
    if (r == ASM_DONE && ::rename(tmp.c_str(), file.c_str()) != 0) {
      printerr(msg(758, "%s: Cannot recover registry file: %s\n"), name, std::strerror(errno));
      r = ASM_WARN;
    }
    if (r != ASM_DONE) {
      ::unlink(tmp.c_str());
      warn_count();
    }
    return r;
  }
  reg::Root root;
  std::string keypath;
  bool profile = false;
  if (!hive_key(file, &root, &keypath, &profile)) {
    // The first try can fail only for a profile whose directory is not in the cache yet, so the
    // cache is filled and the lookup made once more.
    fill_profile_cache();
    if (!hive_key(file, &root, &keypath, &profile)) {
      printerr(msg(797, "%s: cannot recover locked profile.\n"), name);
      return skip(io, sfh, attr, ASM_WARN);
    }
  }
  TempDir t;
  if (!t.make(kind == Kind::registry ? "CBXXXX" : "CBXREG")) {
    if (kind == Kind::registry) printerr(msg(759, "Cannot get temporary file to recover %s: %s\n"), name, std::strerror(errno));
    else printerr("%s", msg(754, "Cannot make temporary file.)\n"));
    return skip(io, sfh, attr, ASM_WARN);
  }
  // All the data is taken from the stream before any key is opened. A broken stream therefore
  // leaves the live hive as it was, and the failures further down need no skip.
  int32_t r = recover_into(io, sfh, attr, t.file);
  if (r != ASM_DONE) {
    printerr(msg(800, "%s: could not recover Registry file data.\n"), name);
    t.drop();
    warn_count();
    // A fatal status is passed on; anything else becomes at least a warning.
    return r > ASM_WARN ? r : ASM_WARN;
  }
  std::string keyname = std::string(reg::root_name(root)) + "\\" + keypath;
  reg::Key k;
  reg::Error e = reg::open_key(reg::local_root(root), keypath, reg::kRead, k);
  if (e != reg::kOk) {
    if (kind == Kind::registry) printerr(msg(799, "%s: cannot open Registry key. Error %d.\n"), keyname.c_str(), e);
    else printerr(msg(753, "Cannot open registry key %s: %d\n"), keyname.c_str(), e);
    t.drop();
    warn_count();
    return ASM_WARN;
  }
  bool keep = false;
  // The restore writes the key: a key that refuses writes (a live hive in
  // use) is refused, and the hive is replaced at the next start instead.
  reg::Key w;
  // k was opened for reading only. Opening it again with an empty subkey name asks for the write
  // rights on the same key without disturbing k, which replace_key still needs.
  bool restored = reg::open_key(k, "", reg::kRead | reg::kSetValue | reg::kCreateSubKey, w) == reg::kOk &&
                  reg::restore_key(w, t.file) == reg::kOk;
  if (!restored) {
    // replace_key is told to put the old hive at this path, in the tmp directory under the hive's
    // own last component. One left from an earlier run is removed first.
    std::string old = tmp_dir() + "/" + last_component(kind == Kind::registry ? std::string(name) : file);
    ::unlink(old.c_str());
    e = reg::replace_key(k, t.file, old);
    if (e != reg::kOk) {
      if (kind == Kind::registry) printerr(msg(762, "%s: cannot replace Registry key. Error %d.\n"), name, e);
      else printerr(msg(766, "Cannot restore registry key %s: %d\n"), keyname.c_str(), e);
      r = ASM_WARN;
      warn_count();
    } else {
      keep = true;  // waits for the restart
    }
  }
  // Once the replacement is scheduled the file in t must stay until the restart, so neither it nor
  // its directory is removed.
  if (!keep) t.drop();
  if (r == ASM_DONE) {
    if (kind == Kind::registry) printerr(msg(761, "***NOTE: You must shutdown and restart to restore %s!\n"), name);
    else printerr(msg(767, "***NOTE: You must shutdown and restart to restore the registry file %s!\n"),
                  keyname.c_str());
  }
  return r;
}

}  // namespace

namespace xfer {
// A null or empty dir goes back to the installation's own tmp directory.
void set_registry_tmpdir(const char* dir) { g_tmpdir_override = dir ? dir : ""; }
}  // namespace xfer

extern "C" {

// Like config_dir, needs a buffer of at least 1024 bytes and returns it. The path ends in '/',
// which the callers count on when they append a name.
XFER_EXPORT char* profiles_dir(char* buf) {
  std::snprintf(buf, 1024, "%s/Profiles/", ntshim::files::windows_dir().c_str());
  return buf;
}

XFER_EXPORT char* config_dir(char* buf) {
  std::snprintf(buf, 1024, "%s/config/", ntshim::files::system_dir().c_str());
  return buf;
}

// Keeps one entry for each SID: a second directory for the same SID replaces the first. Adding may
// move the entries, so pointers from profile_cache_sid should not be kept across this call.
XFER_EXPORT int32_t profile_cache_add(const char* dir, const char* sid) {
  if (!dir || !sid) return 0;
  for (auto& p : g_profiles)
    if (p.first == sid) {
      if (p.second != dir) p.second = dir;
      return 1;
    }
  g_profiles.emplace_back(sid, dir);
  return 1;
}

XFER_EXPORT const char* profile_cache_sid(const char* path) {
  if (!path) return nullptr;
  // The caller may give the profile directory or the ntuser.dat in it, with either separator and
  // in any case. "\w\Profiles\Joe\NTUSER.DAT" is cut to "/w/Profiles/Joe" and compared with the
  // cached directories in the same form.
  std::string p = slashes(path);
  std::string tail = "/ntuser.dat";
  if (p.size() >= tail.size() && strcasecmp(p.c_str() + p.size() - tail.size(), tail.c_str()) == 0)
    p.resize(p.size() - tail.size());
  while (!p.empty() && p.back() == '/') p.pop_back();
  for (auto& e : g_profiles) {
    std::string d = slashes(e.second);
    while (!d.empty() && d.back() == '/') d.pop_back();
    if (strcasecmp(d.c_str(), p.c_str()) == 0) return e.first.c_str();
  }
  return nullptr;
}

// Gives one path per call and keeps its place in the caller's three numbers, which must all start
// at 0. Stage 0 lists the profiles by index, stage 1 the hive list by hindex and then "All Users",
// stage 2 "Default User", and stage 3 returns 0. A result of 1 may come with an empty out, so
// callers must test out[0]. out needs 1024 bytes.
XFER_EXPORT int32_t enum_reg_files(int32_t* index, int32_t* hindex, int32_t* stage, void** key, char* out) {
  (void)key;
  out[0] = '\0';
  reg::Key hklm = reg::local_root(reg::Root::LocalMachine);
  if (*stage == 0) {
    reg::Key list;
    std::string sid;
    if (reg::open_key(hklm, kProfileList, reg::kRead, list) == reg::kOk &&
        reg::enum_key(list, static_cast<uint32_t>(*index), sid) == reg::kOk) {
      // Moved on before the entry is read, so an unreadable one is reported once and not met again
      // at the next call.
      ++*index;
      reg::Key sub;
      std::string value;
      if (reg::open_key(list, sid, reg::kRead, sub) != reg::kOk || !read_text(sub, "ProfileImagePath", value)) {
        // One unreadable entry is reported; the listing goes on.
        printerr(msg(808, "cannot read the profile list entry %s\n"), sid.c_str());
        warn_count();
        return 1;
      }
      std::string dir = profile_directory(value);
      if (!profile_cache_add(dir.c_str(), sid.c_str())) printerr("%s", msg(801, "Error allocating profile cache.\n"));
      std::snprintf(out, 1024, "%s", dir.c_str());
      return 1;
    }
    *stage = 1;
    *hindex = 0;
  }
  if (*stage == 1) {
    reg::Key hl;
    if (reg::open_key(hklm, kHivelist, reg::kRead, hl) == reg::kOk) {
      for (;;) {
        std::string name, data;
        uint32_t type = 0;
        // The position is held in 8 bits because next_root_entry packs it into one byte of the
        // search record.
        if (reg::enum_value(hl, static_cast<uint32_t>(*hindex & 0xFF), name, &type, &data) != reg::kOk) break;
        *hindex = (*hindex + 1) & 0xFF;
        while (!data.empty() && data.back() == '\0') data.pop_back();
        if (data.empty()) continue;
        std::string upper = name;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // User hives have been listed from the profile list in stage 0. The default user's hive is
        // not among those, so a name ending in "\.DEFAULT" is let through.
        if (upper.find("USER") != std::string::npos && strcasecmp(last_component(name).c_str(), ".DEFAULT") != 0)
          continue;
        // "\Device\Harddisk0\Partition1\rest": the rest on the system drive.
        size_t p = 0;
        // Looks for the fourth backslash. In "\Device\Harddisk0\Partition1\WINNT\SAM" they stand
        // at 0, 7, 17 and 28, so "WINNT\SAM" is what remains. After the first hit each search
        // starts one further on, or it would find the same backslash again.
        for (int i = 0; i < 4 && p != std::string::npos; ++i) p = data.find('\\', p + (i ? 1 : 0));
        if (p == std::string::npos) continue;
        std::snprintf(out, 1024, "%s%s", system_drive_root().c_str(), slashes(data.substr(p + 1)).c_str());
        return 1;
      }
    }
    *hindex = 0;
    *stage = 2;
    char pd[1100];
    std::snprintf(out, 1024, "%sAll Users", profiles_dir(pd));
    return 1;
  }
  if (*stage == 2) {
    *stage = 3;
    char pd[1100];
    std::snprintf(out, 1024, "%sDefault User", profiles_dir(pd));
    return 1;
  }
  return 0;
}

// Turns a registry name into the path of the real file and returns 1, or 0 when the name does not
// qualify. The root has no file and is copied unchanged, so callers that need a file must test for
// it. out needs 1024 bytes.
XFER_EXPORT int32_t expand_registry_path(const char* path, char* out) {
  if (!path || std::strncmp(path, "REGISTRY:", 9) != 0) return 0;
  const char* rest = path + 9;
  if (!*rest || std::strcmp(rest, "\\") == 0) {
    std::snprintf(out, 1024, "%s", path);
    return 1;
  }
  if (rest[0] != '\\') return 0;
  std::vector<std::string> comps;
  std::string cur;
  for (const char* p = rest + 1;; ++p) {
    // The closing NUL ends a component just as a backslash does, so the last one is checked and
    // stored too. Doubled or trailing backslashes give empty components, which are dropped.
    if (*p == '\\' || *p == '\0') {
      // Never outside the profiles: no "." or ".." component, and no '/'
      // (this system's separator) inside one.
      if (cur == ".." || cur == "." || cur.find('/') != std::string::npos) return 0;
      if (!cur.empty()) comps.push_back(cur);
      cur.clear();
      if (!*p) break;
    } else {
      cur += *p;
    }
  }
  if (comps.empty()) return 0;
  // The first component may carry a SID after the profile name: "joe-S-1-5-21" is looked up as
  // "joe".
  size_t s = comps[0].find("-S-");
  if (s != std::string::npos) comps[0].erase(s);
  // What is left of the first component is checked again: "..-S-..." is
  // ".." once its SID part is gone.
  if (comps[0].empty() || comps[0] == "." || comps[0] == "..") return 0;
  char pd[1100];
  profiles_dir(pd);
  std::string r;
  // A single component may be a hive or a profile. The listing is searched by last component
  // first, then the Profiles directory is tried, and what is found in neither is taken as a file
  // of the config directory.
  if (comps.size() == 1) {
    int32_t i = 0, h = 0, st = 0;
    void* key = nullptr;
    char e[1100];
    while (enum_reg_files(&i, &h, &st, &key, e))
      if (e[0] && strcasecmp(last_component(e).c_str(), comps[0].c_str()) == 0) {
        r = e;
        break;
      }
    if (r.empty()) {
      struct stat sb {};
      if (strcasecmp(comps[0].c_str(), "All Users") == 0 || strcasecmp(comps[0].c_str(), "Default User") == 0 ||
          ::stat((pd + comps[0]).c_str(), &sb) == 0) {
        r = pd + comps[0];
      } else {
        char cd[1100];
        r = config_dir(cd) + comps[0];
      }
    }
  } else {
    // Longer paths always lie below Profiles: "REGISTRY:\joe\ntuser.dat" ends in
    // "/Profiles/joe/ntuser.dat".
    r = pd;
    for (size_t i = 0; i < comps.size(); ++i) r += (i ? "/" : "") + comps[i];
  }
  // Leaves room for the NUL in the caller's 1024 bytes, which the strcpy below depends on.
  if (r.size() >= 1024) return 0;
  std::strcpy(out, r.c_str());
  return 1;
}

XFER_EXPORT int32_t reg_getstats(const char* path, asm_stat* st) {
  hb_dprintf(3, "reg_getstats(): stat'ing %s\n", path);
  *st = asm_stat{};
  char m[1100];
  if (!expand_registry_path(path, m)) return -1;
  // The root stands for no file on disk, so its record is made up here instead of being looked up.
  if (std::strcmp(path, "REGISTRY:") == 0 || std::strcmp(path, "REGISTRY:\\") == 0) {
    std::snprintf(st->name, sizeof st->name, "%s", path);
    st->attributes = 0x10000010u;
  } else {
    intptr_t h = xfer::find_first(m, st);
    if (h == -1) return -1;
    // Just a handle above 0 is open and has to be closed; 0 is a success with nothing to close.
    if (h > 0) xfer::find_close(h);
  }
  st->attributes |= ASM_ATTR_REGISTRY;
  return 0;
}

}  // extern "C"

namespace {

// The next registry file of the enumeration that exists, from the state
// in the record's second reserved word.
int32_t next_root_entry(asm_stat* st) {
  // The place in the listing travels in one word: index in the upper 16 bits, hindex in the next
  // 8, stage in the lowest 8. Index 3, hindex 5 and stage 1 make 0x00030501. A word of 0 starts
  // from the beginning.
  uint32_t w = st->reserved1;
  int32_t index = static_cast<int32_t>(w >> 16), hindex = static_cast<int32_t>((w >> 8) & 0xFF),
          stage = static_cast<int32_t>(w & 0xFF);
  void* key = nullptr;
  char path[1100];
  while (enum_reg_files(&index, &hindex, &stage, &key, path)) {
    // An unreadable profile entry gives an empty path, and a listed file may be missing on disk;
    // both are passed over instead of ending the search.
    if (!path[0]) continue;
    asm_stat found{};
    intptr_t h = xfer::find_first(path, &found);
    if (h == -1) continue;
    if (h > 0) xfer::find_close(h);
    *st = found;
    std::snprintf(st->name, sizeof st->name, "%s", last_component(path).c_str());
    st->reserved0 = 0;
    // Stored after the record was overwritten with the found file's, which would otherwise wipe
    // out the place in the listing.
    st->reserved1 = (static_cast<uint32_t>(index) << 16) | (static_cast<uint32_t>(hindex & 0xFF) << 8) |
                    static_cast<uint32_t>(stage);
    st->attributes |= ASM_ATTR_REGISTRY;
    return 1;
  }
  return 0;
}

// The log that belongs to a profile's hive is left out of directory listings, in the first and in
// later steps of a search.
bool is_log(const asm_stat* st) { return strcasecmp(st->name, "ntuser.dat.log") == 0; }

}  // namespace

extern "C" {

XFER_EXPORT intptr_t reg_findfirstfile(const char* pattern, asm_stat* st) {
  hb_dprintf(3, "reg_findfirstfile: path %s\n", pattern);
  if (!pattern || std::strncmp(pattern, "REGISTRY:", 9) != 0) return -1;
  *st = asm_stat{};
  std::string p = pattern;
  size_t cut = p.find_last_of('\\');
  std::string dir = cut == std::string::npos ? p : p.substr(0, cut);
  intptr_t h = -1;
  // A second backslash means a search inside a profile. "REGISTRY:\*" leaves "REGISTRY:" and runs
  // the listing of hives and profiles; "REGISTRY:\joe\*" leaves "REGISTRY:\joe" and becomes an
  // ordinary search in that directory.
  if (dir.find('\\') != std::string::npos) {
    char m[1100];
    if (!expand_registry_path(pattern, m)) return -1;
    h = xfer::find_first(m, st);
    while (h > 0 && is_log(st))
      if (!xfer::find_next(h, st)) {
        xfer::find_close(h);
        return -1;
      }
    if (h == -1) return -1;
  } else {
    st->reserved1 = 0;
    if (!next_root_entry(st)) return -1;
    // Handle 0 marks a root search, whose whole state is in the record. reg_findnextfile must be
    // given the same record with reserved1 unchanged, and there is nothing to close.
    h = 0;
  }
  st->attributes |= ASM_ATTR_REGISTRY;
  hb_dprintf(3, "reg_findfirstfile: returning hdl %d\n", static_cast<int>(h));
  return h;
}

XFER_EXPORT int32_t reg_findnextfile(intptr_t handle, asm_stat* st) {
  hb_dprintf(3, "reg_findnextfile: hdl %d handle_special %d\n", static_cast<int>(handle), handle <= 0);
  if (handle > 0) {
    do {
      if (!xfer::find_next(handle, st)) return 0;
    } while (is_log(st));
    st->attributes |= ASM_ATTR_REGISTRY;
    return 1;
  }
  return next_root_entry(st);
}

XFER_EXPORT int32_t registry_verifydata(XDR* xdrs, sfhead* sfh) {
  int32_t whole = 0;
  // No attribute word is at hand here, so a nonzero sr_catype tells that the data is in sections;
  // sf_magic then picks the form as in skip_data.
  if (sfh && sfh->sf_rec.sr_catype != 0) whole = sfh->sf_magic == SF_MAGIC_CLEAR ? 1 : 2;
  consume_filedata(xdrs, 1, whole);
  return ASM_DONE;
}

// Tries the cheapest way first: the hive file itself, then for a locked profile a few more
// attempts, and last a copy made from the registry key. The data then comes from a temporary hive,
// while the record keeps the name and attributes of the real one.
XFER_EXPORT int32_t registryasm_save(save_context* sc, asm_stat* st) {
  const char* name = sc->name ? sc->name : "";
  hb_dprintf(3, "registryasm_save: saving file %s\n", name);
  char m[1100];
  if (!expand_registry_path(name, m)) {
    printerr(msg(752, "%s: Cannot open registry file: %d\n"), name, errno);
    warn_count();
    return ASM_WARN;
  }
  asm_dosattr local{};
  asm_dosattr* da = sc->cur_attr;
  // Attributes already built by the caller are used as they are; otherwise they are built in
  // local, which lives until the record is written.
  if (!da) {
    build_dosattr(sc, st, &local);
    da = &local;
  }
  save_handle h;
  own_attr_area(&h);
  init_save_handle(sc, da, st, -1, &h);
  bool root = std::strcmp(name, "REGISTRY:\\") == 0 || std::strcmp(name, "REGISTRY:") == 0;
  // The root and the profile directories have a header and no data.
  if (root || (da->flags & kDirBits)) return write_hive(sc, da, st, &h, -1, true);
  const std::string file = m;
  const uint32_t access = NT_GENERIC_READ;
  const uint32_t flags = NT_FILE_FLAG_BACKUP_SEMANTICS;
  intptr_t fd = open_file(file, access, NT_FILE_SHARE_READ, NT_OPEN_EXISTING, flags);
  if (fd != NT_INVALID_HANDLE) return write_hive(sc, da, st, &h, fd, false);
  uint32_t err = GetLastError();
  // A path whose directory is missing (ERROR_PATH_NOT_FOUND) has nothing to save.
  struct stat parent {};
  if (err == 3 || (err == NT_ERROR_FILE_NOT_FOUND && ::stat(file.substr(0, file.find_last_of('/') + 1).c_str(), &parent) != 0))
    return ASM_DONE;
  reg::Root r;
  std::string keypath;
  bool profile = false;
  bool known = hive_key(file, &r, &keypath, &profile);
  if (profile) {
    // For a profile only a sharing violation is worth waiting for. Any other error would not go
    // away and is reported at once.
    if (err != NT_ERROR_SHARING_VIOLATION) {
      printerr(msg(752, "%s: Cannot open registry file: %d\n"), file.c_str(), static_cast<int>(sys_error_of(err)));
      warn_count();
      return ASM_WARN;
    }
    // Gives the holder of the profile up to five seconds to let go of the file, trying again after
    // each second.
    for (int i = 0; i < 5; ++i) {
      delay(1000);
      fd = open_file(file, access, NT_FILE_SHARE_READ, NT_OPEN_EXISTING, flags);
      if (fd != NT_INVALID_HANDLE) return write_hive(sc, da, st, &h, fd, false);
    }
    // Without a SID there is no key to save from. For the other hives hive_key always succeeds, so
    // root and keypath are set from here on.
    if (!known) {
      printerr(msg(796, "Cannot save locked profile: %s\n"), file.c_str());
      warn_count();
      return ASM_WARN;
    }
  }
  std::string keyname = std::string(reg::root_name(r)) + "\\" + keypath;
  reg::Key k;
  bool loaded = false;
  reg::Error e = reg::open_key(reg::local_root(r), keypath, reg::kRead, k);
  // A profile whose key is not there is not loaded; its file is loaded under its SID for the time
  // of the save. loaded records that this function did it and so has to undo it on each way out.
  if (e != reg::kOk && profile && reg::load_key(reg::Root::Users, keypath, file) == reg::kOk) {
    loaded = true;
    e = reg::open_key(reg::local_root(r), keypath, reg::kRead, k);
  }
  if (e != reg::kOk) {
    if (e == reg::Error(NT_ERROR_SHARING_VIOLATION)) printerr(msg(796, "Cannot save locked profile: %s\n"), file.c_str());
    else printerr(msg(753, "Cannot open registry key %s: %d\n"), keyname.c_str(), e);
    if (loaded) reg::unload_key(reg::Root::Users, keypath);
    warn_count();
    return ASM_WARN;
  }
  TempDir t;
  int32_t result;
  if (!t.make("CBXREG")) {
    printerr("%s", msg(754, "Cannot make temporary file.)\n"));
    warn_count();
    result = ASM_WARN;
  } else if ((e = reg::save_key(k, t.file)) != reg::kOk) {
    printerr(msg(755, "Cannot save registry key %s: %d\n"), keyname.c_str(), e);
    warn_count();
    result = ASM_WARN;
  } else {
    // Delete-on-close lets write_hive's CloseHandle remove the copy. drop then finds no file, and
    // its unlink fails without harm before the directory is removed.
    fd = open_file(t.file, access, NT_FILE_SHARE_READ, NT_OPEN_EXISTING, flags | NT_FILE_FLAG_DELETE_ON_CLOSE);
    if (fd == NT_INVALID_HANDLE) {
      printerr(msg(756, "Cannot open temp registry file %s: %d\n"), t.file.c_str(), static_cast<int>(GetLastError()));
      warn_count();
      result = ASM_WARN;
    } else {
      result = write_hive(sc, da, st, &h, fd, false);
    }
  }
  t.drop();
  // Runs after the key's contents have been copied and written. A hive that was loaded before the
  // save began is left loaded.
  if (loaded) reg::unload_key(reg::Root::Users, keypath);
  return result;
}

XFER_EXPORT int32_t registryasm_recover(asm_io* io, sfhead* sfh, uint32_t* attr) {
  char* name = sfh->sf_rec.sr_name ? sfh->sf_rec.sr_name : const_cast<char*>("");
  // The root and directories have no hive data to restore, so the record is read past and counts
  // as done.
  if (std::strcmp(name, "REGISTRY:\\") == 0 || std::strcmp(name, "REGISTRY:") == 0 || (*attr & (kDirBits | ASM_ATTR_VOLROOT)))
    return skip(io, sfh, attr, ASM_DONE);
  asm_t* a = asm_state();
  bool rename_mode = a->iflg == 'R' || a->iflg == 'r';
  char m[1100];
  if (!expand_registry_path(name, m)) {
    if (!rename_mode) {
      printerr(msg(757, "internal error - registryasm used on non-Registry file: %s\n"), name);
      return skip(io, sfh, attr, ASM_WARN);
    }
    return default_recover(io, sfh, attr);
  }
  // With the answer 'R' the data becomes a plain file and no key is touched.
  if (rename_mode) return default_recover(io, sfh, attr);
  char* target = name;
  int32_t c = checkfile(&target, attr);
  if (target != name) {
    // Renamed by the existing-file answer: a plain file.
    return default_recover(io, sfh, attr);
  }
  if (c < 0) return skip(io, sfh, attr, ASM_DONE);
  if (createdirs(name) < 0) return skip(io, sfh, attr, ASM_WARN);
  // name is the registry name used in messages; m is the real file that is probed and replaced.
  return recover_hive(io, sfh, attr, name, m, Kind::registry);
}

// Takes the steps of registryasm_recover for a profile's hive saved under its ordinary path. The
// name needs no registry expansion, so native_path supplies the file.
XFER_EXPORT int32_t ntuserdatasm_recover(asm_io* io, sfhead* sfh, uint32_t* attr) {
  char* name = sfh->sf_rec.sr_name ? sfh->sf_rec.sr_name : const_cast<char*>("");
  if (*attr & (kDirBits | ASM_ATTR_VOLROOT)) return skip(io, sfh, attr, ASM_DONE);
  asm_t* a = asm_state();
  if (a->iflg == 'R' || a->iflg == 'r') return default_recover(io, sfh, attr);
  char* target = name;
  int32_t c = checkfile(&target, attr);
  if (target != name) return default_recover(io, sfh, attr);
  if (c < 0) return skip(io, sfh, attr, ASM_DONE);
  if (createdirs(name) < 0) {
    printerr(msg(764, "%s: Cannot create registry file\n"), name);
    return skip(io, sfh, attr, ASM_WARN);
  }
  std::string file = native_path(name);
  // An empty result means the name has no path on this system; the record is read past with a
  // warning before any hive is probed.
  if (file.empty()) {
    printerr(msg(764, "%s: Cannot create registry file\n"), name);
    return skip(io, sfh, attr, ASM_WARN);
  }
  return recover_hive(io, sfh, attr, name, file, Kind::profile_file);
}

}  // extern "C"
