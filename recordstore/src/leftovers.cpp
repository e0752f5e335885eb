// What processes that ended in the middle of their work leave on a volume:
// scratch files, index files that no directory names and files of stored
// files whose entry is gone. A writable mount removes them; kesp_volck
// reports them, with the other disagreements a mount relies on not to
// find.
#include "leftovers.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "btree.h"

namespace kesp {

namespace {

std::string entry_name(const kesp_file_entry& e) { return std::string(e.name, strnlen(e.name, kMaxName)); }

// The stored file a file of the volume directory belongs to: its segment
// files are "<name>.<1 to 7 base-36 digits>", its page bitmap is "<name>".
std::string owner_of(const std::string& f) {
  const size_t dot = f.rfind('.');
  if (dot == std::string::npos || dot + 1 == f.size() || f.size() - dot - 1 > 7) return f;
  for (size_t i = dot + 1; i < f.size(); ++i)
    if (!((f[i] >= '0' && f[i] <= '9') || (f[i] >= 'A' && f[i] <= 'Z'))) return f;
  return f.substr(0, dot);
}

// Files of the volume directory that no used entry names. Link files and
// the header are the volume's own and never listed.
std::vector<std::string> stray_files(const char* path, const VolHdr* h) {
  std::set<std::string> names;
  for (int32_t i = 0; i <= h->filehwm; ++i)
    if (h->entries[i].kind != -1) names.insert(entry_name(h->entries[i]));
  std::vector<std::string> out;
  DIR* d = opendir(path);
  if (!d) return out;
  while (dirent* de = readdir(d)) {
    std::string f = de->d_name;
    if (f == "." || f == ".." || f == "VolHdr" || (f.size() > 4 && f.compare(f.size() - 4, 4, ".lnk") == 0)) continue;
    char full[kPathMax];
    snprintf(full, sizeof full, "%s/%s", path, f.c_str());
    struct stat st;
    if (lstat(full, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (names.count(f) || names.count(owner_of(f))) continue;
    out.push_back(f);
  }
  closedir(d);
  return out;
}

// Entries whose page-bitmap file is not there.
std::vector<std::string> without_bitmap(const char* path, const VolHdr* h) {
  std::vector<std::string> out;
  for (int32_t i = 0; i <= h->filehwm; ++i) {
    if (h->entries[i].kind == -1) continue;
    char base[kPathMax];
    snprintf(base, sizeof base, "%s/%s", path, entry_name(h->entries[i]).c_str());
    struct stat st;
    if (lnk_stat(base, &st)) out.push_back(entry_name(h->entries[i]));
  }
  return out;
}

// Names of the indexes that the data files' directories name; false when
// a directory cannot be read (nothing is then known to be unnamed).
bool named_indexes(int32_t vol, std::set<std::string>* out, std::vector<std::string>* findings) {
  kesp_vol* v = vol_get(vol);
  bool all = true;
  for (int32_t i = 0; i <= v->hdr->filehwm; ++i) {
    const kesp_file_entry& e = v->hdr->entries[i];
    if (e.kind != 0 || e.index < 0) continue;
    const std::string dname = entry_name(e);
    int32_t ofn;
    if (ofile_open(&ofn, vol, dname.c_str(), 0) < 0) {
      all = false;
      continue;
    }
    std::vector<kesp_key> keys;
    std::vector<int32_t> slots;
    int32_t extent;
    if (list_keys(ofn, &keys, &slots, &extent) < 0) {
      all = false;
      if (findings) findings->push_back("file " + dname + ": its index directory cannot be read");
    }
    for (int32_t j : slots) {
      char n[kMaxName + 8];
      index_name(ofn, j, n, sizeof n);
      out->insert(n);
    }
    kesp_file_close(ofn);
  }
  return all;
}

// Whether the files of an entry that holds pages are all there.
bool files_whole(const char* path, const kesp_file_entry& e) {
  char base[kPathMax];
  snprintf(base, sizeof base, "%s/%s", path, entry_name(e).c_str());
  struct stat st;
  if (lnk_stat(base, &st)) return false;
  int32_t size;
  return e.pages <= 0 || segs_size(base, e.segmap, &size) == nullptr;
}

}  // namespace

void mount_remove_scratch(int32_t vol) {
  kesp_vol* v = vol_get(vol);
  if (!v || !v->writable) return;
  for (int32_t i = 0; i <= v->hdr->filehwm; ++i) {
    const kesp_file_entry& e = v->hdr->entries[i];
    // An index or a list whose files are gone was being removed when a
    // process ended (the files went before the entry): its removal is
    // finished; an index the directory still names is built again.
    if ((e.kind == 1 || e.kind == 3) && !files_whole(v->path, e)) {
      const std::string n = entry_name(e);
      if (kesp_file_remove(vol, n.c_str()) == 0)
        printerr("%s: %s lost its files while it was removed; its removal is finished\n", v->path, n.c_str());
      continue;
    }
    if (e.kind != 2) continue;
    const std::string n = entry_name(e);
    int32_t rc = kesp_file_remove(vol, n.c_str());
    if (rc) printerr("%s: scratch file %s left behind; removing it failed (%s)\n", v->path, n.c_str(), kesp_errormsg(rc));
    else printerr("%s: scratch file %s left behind; removed\n", v->path, n.c_str());
  }
}

void mount_remove_leftovers(int32_t vol) {
  kesp_vol* v = vol_get(vol);
  if (!v || !v->writable) return;
  // Index files that no directory names: their build or their removal was
  // not finished.
  std::set<std::string> named;
  if (named_indexes(vol, &named, nullptr))
    for (int32_t i = 0; i <= v->hdr->filehwm; ++i) {
      const kesp_file_entry& e = v->hdr->entries[i];
      if (e.kind != 1 || named.count(entry_name(e))) continue;
      const std::string n = entry_name(e);
      int32_t rc = kesp_file_remove(vol, n.c_str());
      if (rc) printerr("%s: index file %s is named by no data file; removing it failed (%s)\n", v->path, n.c_str(), kesp_errormsg(rc));
      else printerr("%s: index file %s is named by no data file; removed\n", v->path, n.c_str());
    }
  // Files of removed stored files. While an entry lacks its files they may
  // be its own under another name (a rename that did not finish): then
  // nothing is removed.
  if (!without_bitmap(v->path, v->hdr).empty()) return;
  for (const std::string& f : stray_files(v->path, v->hdr)) {
    char full[kPathMax];
    vol_path(v, f.c_str(), full, sizeof full);
    if (utf8_unlink(full) == 0) printerr("%s: %s belongs to no stored file; removed\n", v->path, f.c_str());
  }
}

std::vector<std::string> volck_header_findings(const char* path, const VolHdr* h) {
  std::vector<std::string> out;
  for (int32_t i = 0; i <= h->filehwm; ++i) {
    const kesp_file_entry& e = h->entries[i];
    if (e.kind == -1) continue;
    const std::string n = entry_name(e);
    if (!files_whole(path, e)) out.push_back("file " + n + ": its page bitmap or a segment file is missing");
    if (e.kind == 2) out.push_back("scratch file " + n + " left behind");
    if (e.kind == 3) {
      const int32_t state = e.userword & 7;
      if ((e.userword & ~23) != 0 || (state != 1 && state != 2 && state != 4))
        out.push_back("transaction " + n + ": state word " + std::to_string(e.userword));
      else if (e.openkey != -1 && state != 4)
        out.push_back("transaction " + n + " left open by a process that ended");
    }
  }
  for (const std::string& f : stray_files(path, h)) out.push_back(f + " belongs to no stored file");
  return out;
}

std::vector<std::string> volck_index_findings(int32_t vol) {
  std::vector<std::string> out;
  kesp_vol* v = vol_get(vol);
  if (!v) return out;
  std::set<std::string> named;
  const bool all = named_indexes(vol, &named, &out);
  for (int32_t i = 0; all && i <= v->hdr->filehwm; ++i) {
    const kesp_file_entry& e = v->hdr->entries[i];
    if (e.kind == 1 && !named.count(entry_name(e))) out.push_back("index file " + entry_name(e) + " is named by no data file");
  }
  for (int32_t i = 0; i <= v->hdr->filehwm; ++i) {
    const kesp_file_entry& e = v->hdr->entries[i];
    if (e.kind != 0 || e.index < 0) continue;
    const std::string dname = entry_name(e);
    int32_t ofn;
    if (ofile_open(&ofn, vol, dname.c_str(), 0) < 0) continue;
    std::vector<kesp_key> keys;
    std::vector<int32_t> slots;
    int32_t extent;
    list_keys(ofn, &keys, &slots, &extent);
    for (size_t k = 0; k < keys.size(); ++k) {
      const kesp_key& key = keys[k];
      char iname[kMaxName + 8];
      index_name(ofn, slots[k], iname, sizeof iname);
      const std::string what = "index " + std::string(iname) + " of " + dname;
      int32_t idx;
      if (index_open(ofn, slots[k], &idx, 0)) {
        out.push_back(what + ": the directory names it, its file is missing");
        continue;
      }
      // The index holds exactly the records whose key is whole and not all
      // zero, each once, in key order.
      std::set<std::pair<int32_t, int32_t>> want;
      RID r;
      int32_t rc = kesp_rec_first(ofn, &r);
      for (; rc == 0; rc = kesp_rec_next(ofn, &r, &r)) {
        char kb[kMaxKey];
        int32_t n = kesp_rec_read(ofn, &r, key.offset, kb, key.length);
        if (n == key.length && !key_zero(kb, n)) want.insert({r.page, r.slot});
      }
      if (rc != KESP_E_EOF) {
        out.push_back(what + ": its data file cannot be read (" + kesp_errormsg(rc) + ")");
        kesp_file_close(idx);
        continue;
      }
      std::set<std::pair<int32_t, int32_t>> have;
      std::string prev;
      size_t twice = 0, disorder = 0;
      Bounds all_keys;
      Cursor c;
      rc = cur_first(idx, all_keys, &c, &r);
      for (size_t steps = 0; rc == 0 && steps <= want.size() + 1; rc = cur_next(idx, all_keys, &c, &r), ++steps) {
        if (!have.insert({r.page, r.slot}).second) ++twice;
        char kb[kMaxKey];
        if (kesp_rec_read(ofn, &r, key.offset, kb, key.length) != key.length) continue;
        std::string kv(kb, size_t(key.length));
        if (!prev.empty() && key_compare(key.type, prev.data(), key.length, kv.data(), key.length) > 0) ++disorder;
        prev = kv;
      }
      if (rc != KESP_E_EOF && rc != KESP_E_NOKEY && rc != 0)
        out.push_back(what + ": " + kesp_errormsg(rc));
      size_t missing = 0, extra = 0;
      for (const auto& p : want) missing += !have.count(p);
      for (const auto& p : have) extra += !want.count(p);
      if (missing || extra || twice || disorder || rc == 0)
        out.push_back(what + ": " + std::to_string(missing) + " records missing, " + std::to_string(extra) +
                      " record ids of no record with its key, " + std::to_string(twice) + " listed twice, " +
                      std::to_string(disorder) + " out of key order");
      kesp_file_close(idx);
    }
    kesp_file_close(ofn);
  }
  return out;
}

}  // namespace kesp
