// The table of local file systems saved by default, with the registry and
// repair-disk pseudo file systems, and the file-system type of a path.
#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hb_internal.h"
#include "hostbase/files.h"

namespace {

// Head of a linked list owned by this module. getfstab hands out the list itself, not a copy, so
// donefstab makes every pointer a caller still holds invalid.
hb_fstab* table = nullptr;
bool built = false;

// Compared as whole names, ignoring case, by is_local_saveset.
const char* const excluded_types[] = {
    "hsfs",  "proc",  "fd",    "cachefs", "lofs",  "nfs",    "brfs",    "msdos", "dfs",  "iso9660", "swap",  "swapfs",
    "tmp",   "tmpfs", "nucfs", "nucam",   "fdfs",  "xx",     "remote",  "pc",    "ramdisk", "ignore", "lo", "cdrom",
};

std::string mounts_file() {
  const char* s = std::getenv("CBX_MOUNTS_FILE");
  return s && *s ? s : "/proc/self/mounts";
}

// Mount points in the mounts file have blanks and the like as \ooo.
std::string unescape(const std::string& s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    // The first digit stops at 3 so the value fits in a byte. "\040" gives 0 * 64 + 4 * 8 + 0 =
    // 32, a blank; a backslash without three such digits is copied as it is.
    if (s[i] == '\\' && i + 3 < s.size() + 0 && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      r += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      r += s[i];
    }
  }
  return r;
}

struct Mount {
  std::string device, dir, type;
};

// An unreadable mounts file gives an empty list, not an error: build then adds just the pseudo
// file systems, and isfilesystemtype reports that it found no volume.
std::vector<Mount> read_mounts() {
  std::vector<Mount> v;
  FILE* f = std::fopen(mounts_file().c_str(), "re");
  if (!f) return v;
  char line[4096];
  while (std::fgets(line, sizeof line, f)) {
    char dev[1024], dir[1024], type[256];
    // The widths are one below the buffer sizes, leaving room for the closing zero.
    if (std::sscanf(line, "%1023s %1023s %255s", dev, dir, type) != 3) continue;
    // Decoding must follow the split into fields, or a decoded blank would cut a mount point in
    // two.
    v.push_back({unescape(dev), unescape(dir), type});
  }
  std::fclose(f);
  return v;
}

// Adds at the head, so the finished table runs backwards: REPAIRDISK, REGISTRY, then the mounts
// from last to first. Every string is a copy of its own, because donefstab frees each one
// separately.
void push(const std::string& name, const std::string& type, const std::string& drive) {
  auto* e = static_cast<hb_fsent*>(xcalloc(1, sizeof(hb_fsent)));
  e->fs_spec = xstrdup(name.c_str());
  e->fs_file = xstrdup(name.c_str());
  e->fs_type = xstrdup(type.c_str());
  e->fs_mntops = xstrdup("");
  auto* n = static_cast<hb_fstab*>(xcalloc(1, sizeof(hb_fstab)));
  n->ent = e;
  n->drive = xstrdup(drive.c_str());
  n->next = table;
  table = n;
}

void build() {
  // Local file systems: those mounted from a device node (/dev/...).
  for (const Mount& m : read_mounts()) {
    if (m.device.compare(0, 5, "/dev/") != 0) continue;
    push(m.dir, m.type, m.dir);
  }
  push("REGISTRY:\\", "REGISTRY:\\", "REGISTRY:");
  push("REPAIRDISK:\\", "REPAIRDISK:\\", "REPAIRDISK:");
}

}  // namespace

extern "C" {

HB_EXPORT hb_fstab* getfstab(void** out) {
  if (out) *out = nullptr;
  hb::ProcLock l;
  if (!built) {
    build();
    built = true;
  }
  return table;
}

// Clearing built as well makes the next getfstab read the mounts afresh.
HB_EXPORT void donefstab(void) {
  hb::ProcLock l;
  while (table) {
    hb_fstab* n = table;
    table = n->next;
    std::free(n->ent->fs_spec);
    std::free(n->ent->fs_file);
    std::free(n->ent->fs_type);
    std::free(n->ent->fs_mntops);
    std::free(n->ent);
    std::free(n->drive);
    std::free(n);
  }
  built = false;
}

// Missing options or a missing type do not exclude an entry. Entries made by push have empty
// options, so for them the type alone decides.
HB_EXPORT int32_t is_local_saveset(const hb_fstab* node) {
  if (!node || !node->ent) return 0;
  const hb_fsent* e = node->ent;
  if (e->fs_mntops && (std::strcmp(e->fs_mntops, "ignore") == 0 || std::strcmp(e->fs_mntops, "nobackups") == 0))
    return 0;
  for (const char* t : excluded_types)
    if (e->fs_type && strcasecmp(e->fs_type, t) == 0) return 0;
  return 1;
}

HB_EXPORT int32_t isfilesystemtype(const char* root, const char* type) {
  if (!type || !root) return 0;
  // The type of the mount that holds root: the longest mount point that is
  // a prefix of its absolute name.
  std::string path = hb::native_path(root);
  char* full = realpath(path.c_str(), nullptr);
  if (!full) {
    printerr(hb::cat(187, "%s: unable to get volume information about file system - LastError %Ld.\n"), root,
             static_cast<long long>(errno));
    return 0;
  }
  std::string abs = full;
  std::free(full);
  std::string best_type;
  size_t best = 0;
  for (const Mount& m : read_mounts()) {
    const std::string& d = m.dir;
    // The character after the mount point must be '/', so "/database" is not taken to lie under
    // "/data". For "/data/x" both "/" and "/data" fit, and the longer one wins.
    bool under = abs == d || d == "/" ||
                 (abs.size() > d.size() && abs.compare(0, d.size(), d) == 0 && abs[d.size()] == '/');
    // With equal lengths the later line wins, which is the mount laid over the earlier one.
    if (under && d.size() >= best) {
      best = d.size();
      best_type = m.type;
    }
  }
  if (best_type.empty()) {
    printerr(hb::cat(187, "%s: unable to get volume information about file system - LastError %Ld.\n"), root,
             static_cast<long long>(2));
    return 0;
  }
  // Case counts here, unlike in is_local_saveset.
  return best_type == type ? 1 : 0;
}

}  // extern "C"
