/*
 * Answers cluster calls from one-line files under root()/cluster and keeps the handles it gave out
 * in a process-wide set. Each open reads the files anew, so a changed name or failure switch takes
 * effect at the next open. One mutex guards the set and the counter behind it. Handle numbers
 * count up from 1, so a closed one does not come back and 0 can stand for failure.
 */
#include "ntshim/cluster.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "ntshim/names.h"

namespace ntshim::cluster {

namespace {

std::mutex g_mu;
std::set<Handle> g_open;
Handle g_next = 1;

std::string read_line(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return {};
  std::string s(buf, static_cast<size_t>(n));
  s = s.substr(0, s.find_first_of("\r\n"));
  return s;
}

bool write_line(const std::string& name, const std::string& text) {
  const std::string dir = ntshim::root() + "/cluster";
  if (!ntshim::make_dirs(dir)) return false;
  const std::string path = dir + "/" + name;
  // Clearing a value means removing its file, so a file that was not there counts as success.
  if (text.empty()) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  const std::string tmp = path + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string line = text + "\n";
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // close stands first in the test so that it runs after a failed write too. The rename follows a
  // complete write, so a reader finds the old line or the new one.
  ok = ::close(fd) == 0 && ok;
  return ok && ::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

std::string cluster_name() { return read_line(ntshim::root() + "/cluster/name"); }

Handle open_cluster(const std::u16string* name, uint32_t* err) {
  uint32_t e = 0;
  const std::string fail = read_line(ntshim::root() + "/cluster/fail");
  const std::string mine = cluster_name();
  if (!fail.empty() && std::strtoul(fail.c_str(), nullptr, 10) != 0) {
    e = static_cast<uint32_t>(std::strtoul(fail.c_str(), nullptr, 10));
  } else if (mine.empty()) {
    e = kErrClusterNodeNotMember;
  } else if (name && !name->empty()) {
    std::string narrow;
    for (char16_t c : *name) narrow += c < 0x80 ? static_cast<char>(c) : '?';
    if (!ntshim::iequal(narrow, mine)) e = kErrClusterNotFound;
  }
  if (err) *err = e;
  if (e) return 0;
  std::lock_guard<std::mutex> l(g_mu);
  Handle h = g_next++;
  g_open.insert(h);
  return h;
}

bool close_cluster(Handle h) {
  std::lock_guard<std::mutex> l(g_mu);
  return g_open.erase(h) == 1;
}

uint32_t cluster_close_enum(EnumHandle e) { return e ? 0 : 6; }

bool set_open_failure(uint32_t error) { return write_line("fail", error ? std::to_string(error) : std::string()); }
bool set_cluster_name(const std::string& name) { return write_line("name", name); }

int open_handles() {
  std::lock_guard<std::mutex> l(g_mu);
  return static_cast<int>(g_open.size());
}

}  // namespace ntshim::cluster
