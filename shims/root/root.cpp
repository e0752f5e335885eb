#include "ntshim/root.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace ntshim {

std::string root() {
  const char* r = std::getenv("NTSHIM_ROOT");
  std::string s = (r && *r) ? std::string(r) : std::string(kDefaultRoot);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool make_dirs(const std::string& dir, unsigned mode) {
  if (dir.empty()) return false;
  for (size_t pos = 1;; ++pos) {
    pos = dir.find('/', pos);
    std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
    if (pos == std::string::npos) break;
  }
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string path(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return {};
  for (size_t i = 0; i < rel.size();) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    if (rel.substr(i, j - i) == "..") return {};
    i = j + 1;
  }
  std::string full = root() + "/" + std::string(rel);
  std::string parent = full.substr(0, full.rfind('/'));
  if (!make_dirs(parent)) return {};
  return full;
}

}  // namespace ntshim
