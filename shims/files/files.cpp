/*
 * Turns Windows names with drive letters into paths of this system through a small text table of
 * drives. map_path splits off the letter and asks drive_root, which looks it up in read_table and
 * falls back to a default directory under root(). Lookups share one cached copy of the table under
 * a mutex, checked against the file's stat data on each call. set_drive rewrites the whole file
 * and leaves the cache alone; the next lookup sees the changed file and loads it.
 */
#include "ntshim/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "ntshim/root.h"

namespace ntshim::files {

namespace {

std::string table_path() { return root() + "/files/drives"; }

// A line "c=/srv/data/" is kept as C -> "/srv/data"; a lone "/" stays. Lines of another shape are
// skipped, and of two lines for one letter the later wins.
std::map<char, std::string> load_table(const std::string& file) {
  std::map<char, std::string> t;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() >= 3 && std::isalpha(static_cast<unsigned char>(line[0])) && line[1] == '=' &&
        line[2] == '/') {
      std::string d = line.substr(2);
      while (d.size() > 1 && d.back() == '/') d.pop_back();
      t[static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])))] = d;
    }
  }
  return t;
}

// The table as last read, kept while the file stays the same (a lookup per
// path would otherwise open and read it every time).
struct Cached {
  std::string file;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{};
  std::map<char, std::string> table;
};
std::mutex g_cache_mu;
Cached g_cache;

std::map<char, std::string> read_table() {
  std::string file = table_path();
  struct stat st;
  if (stat(file.c_str(), &st) != 0) return {};
  std::lock_guard<std::mutex> lock(g_cache_mu);
  // A table replaced by rename shows up through its inode or times, an edited one through size or
  // mtime. The path is compared too, so another root() does not get this table. The initial size
  // of -1 matches no real file.
  if (g_cache.file == file && g_cache.dev == st.st_dev && g_cache.ino == st.st_ino && g_cache.size == st.st_size &&
      g_cache.mtime.tv_sec == st.st_mtim.tv_sec && g_cache.mtime.tv_nsec == st.st_mtim.tv_nsec)
    return g_cache.table;
  g_cache.table = load_table(file);
  g_cache.file = file;
  g_cache.dev = st.st_dev;
  g_cache.ino = st.st_ino;
  g_cache.size = st.st_size;
  g_cache.mtime = st.st_mtim;
  return g_cache.table;
}

}  // namespace

std::string drive_root(char letter) {
  if (!std::isalpha(static_cast<unsigned char>(letter))) return {};
  char up = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  auto t = read_table();
  auto it = t.find(up);
  if (it != t.end()) return it->second;
  // Without a line, 'C' and 'c' both give root()/files/drive_c; whether the directory exists is
  // not checked.
  return root() + "/files/drive_" + static_cast<char>(std::tolower(static_cast<unsigned char>(up)));
}

bool set_drive(char letter, std::string_view dir) {
  // A newline in dir would split the entry into two lines of the table.
  if (!std::isalpha(static_cast<unsigned char>(letter)) || dir.empty() || dir.front() != '/' ||
      dir.find('\n') != std::string_view::npos)
    return false;
  auto t = read_table();
  t[static_cast<char>(std::toupper(static_cast<unsigned char>(letter)))] = std::string(dir);
  std::string p = path("files/drives");
  if (p.empty()) return false;
  // Replace the table through a temporary file in the same directory.
  std::string tmp = p + ".XXXXXX";
  // Being in the same directory keeps the rename within one file system, where it swaps the file
  // in one step: readers see the old table or the new one.
  int fd = mkstemp(tmp.data());
  if (fd < 0) return false;
  std::ostringstream os;
  for (auto& [k, v] : t) os << k << '=' << v << '\n';
  std::string s = os.str();
  // A short write counts as failure, and the data is synced before the rename gives it the table's
  // name.
  bool ok = write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size()) && fsync(fd) == 0;
  close(fd);
  if (!ok || rename(tmp.c_str(), p.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool has_drive(std::string_view name) {
  return name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
}

std::string map_path(std::string_view name) {
  std::string rest;
  std::string out;
  if (has_drive(name)) {
    out = drive_root(name[0]);
    if (out.empty()) return {};
    rest = std::string(name.substr(2));
  } else {
    rest = std::string(name);
  }
  for (char& c : rest)
    if (c == '\\') c = '/';
  if (has_drive(name)) {
    if (rest.empty() || rest == "/") return out;
    // "X:a" is taken from the drive's root, like "X:\a"; there is no current directory per drive.
    if (rest.front() != '/') rest.insert(rest.begin(), '/');
    // For a drive mapped to "/", joining would give "//a" instead of "/a".
    if (out == "/") return rest;
    return out + rest;
  }
  return rest;
}

std::string windows_dir() { return root() + "/files/windows"; }
std::string system_dir() { return windows_dir() + "/system32"; }

}  // namespace ntshim::files
