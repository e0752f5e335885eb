#include "ntshim/root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace ntshim {

namespace {

// A relative $NTSHIM_ROOT is taken against the working directory of the
// first call that sees it, and kept: a later change of directory must not
// move the root of a running process.
std::mutex g_rel_mu;
std::string g_rel_value, g_rel_resolved;

std::string absolute_root(const std::string& value) {
  std::lock_guard<std::mutex> g(g_rel_mu);
  if (value == g_rel_value && !g_rel_resolved.empty()) return g_rel_resolved;
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return {};
  std::string abs = (cwd / value).lexically_normal().string();
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  g_rel_value = value;
  g_rel_resolved = abs;
  return abs;
}

}  // namespace

std::string root() {
  const char* r = std::getenv("NTSHIM_ROOT");
  std::string s = (r && *r) ? std::string(r) : std::string(kDefaultRoot);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.front() != '/') {
    std::string abs = absolute_root(s);
    // No working directory to resolve against: the default root, never a
    // path relative to wherever the process happens to be.
    return abs.empty() ? std::string(kDefaultRoot) : abs;
  }
  return s;
}

bool make_dirs(const std::string& dir, unsigned mode, std::string* why) {
  auto fail = [&](const std::string& part, int e) {
    if (why) {
      struct stat st;
      if (e == EEXIST || e == ENOTDIR) {
        // Find the component that is there but is no directory.
        for (size_t pos = 1;; ++pos) {
          pos = dir.find('/', pos);
          std::string p = dir.substr(0, pos);
          if (stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            *why = p + " is not a directory";
            return false;
          }
          if (pos == std::string::npos) break;
        }
      }
      *why = part + ": " + std::strerror(e);
    }
    return false;
  };
  if (dir.empty()) {
    if (why) *why = "empty directory name";
    return false;
  }
  for (size_t pos = 1;; ++pos) {
    pos = dir.find('/', pos);
    std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return fail(part, errno);
    if (pos == std::string::npos) break;
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return fail(dir, errno);
  if (!S_ISDIR(st.st_mode)) return fail(dir, ENOTDIR);
  return true;
}

std::string path(std::string_view rel, std::string* why) {
  if (rel.empty() || rel.front() == '/') {
    if (why) *why = "not a relative name: \"" + std::string(rel) + "\"";
    return {};
  }
  for (size_t i = 0; i < rel.size();) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    if (rel.substr(i, j - i) == "..") {
      if (why) *why = "name leaves the shim root: \"" + std::string(rel) + "\"";
      return {};
    }
    i = j + 1;
  }
  std::string full = root() + "/" + std::string(rel);
  std::string parent = full.substr(0, full.rfind('/'));
  if (!make_dirs(parent, 0700, why)) return {};
  return full;
}

}  // namespace ntshim
