/*
 * Appends log text to one file through a descriptor, fd_, which is -1 while closed. Write opens
 * the default file when none is open, so any other path needs Open first, and again after Close.
 */
#include "textlog.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace dbsetup {

std::string CsfwTextLog::DefaultPath() {
  const char* t = std::getenv("TMPDIR");
  std::string dir = t && *t ? t : "/tmp";
  if (dir.back() != '/') dir += '/';
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string base = n > 0 ? std::string(exe, static_cast<size_t>(n)) : "dbsetup";
  base = base.substr(base.rfind('/') + 1);
  // "setup.bin" becomes "setup", while a name such as ".setup" keeps its leading dot.
  if (size_t dot = base.rfind('.'); dot != std::string::npos && dot > 0) base.resize(dot);
  return dir + base + ".log";
}

int CsfwTextLog::Open(const char* path) {
  // While a file is open, a new path is ignored.
  if (fd_ >= 0) return 1;
  std::string p = path && *path ? std::string(path) : DefaultPath();
  if (p.size() >= kMaxPath) return 0;
  // Without blocking, so that a pipe put in the log's place fails at once
  // instead of holding the program until someone reads it.
  int fd = open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return 0;
  struct stat st;
  // The checks use the descriptor, so they describe the very file that was opened. F_SETFL with
  // O_APPEND alone turns non-blocking mode off again.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 ||
      fcntl(fd, F_SETFL, O_APPEND) != 0) {
    close(fd);
    return 0;
  }
  if ((st.st_mode & 077) != 0) fchmod(fd, 0600);
  fd_ = fd;
  path_ = p;
  return 1;
}

int CsfwTextLog::Write(std::string_view text, int newline) {
  if (fd_ < 0 && !Open()) return 0;
  std::string out(text);
  if (newline) out += '\n';
  size_t off = 0;
  // write may take only part of the text, so the rest is sent from off onwards.
  while (off < out.size()) {
    ssize_t w = write(fd_, out.data() + off, out.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    off += static_cast<size_t>(w);
  }
  return 1;
}

void CsfwTextLog::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace dbsetup
