/*
 * Loads a whole log into memory, cuts it at newlines, has parse_record decode each line, and
 * returns the matching events sorted by record number. No lock is taken, so it may run while a
 * line is being appended.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "ntshim/eventlog.h"

namespace ntshim::eventlog {

std::vector<Event> read_events(std::string_view log, uint64_t after, std::string_view source) {
  std::vector<Event> out;
  std::string lp = log_path(log);
  if (lp.empty()) return out;
  int fd = ::open(lp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return out;
  std::string all;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    if (nl == std::string::npos) break;  // a line still being written
    auto e = parse_record(std::string_view(all).substr(pos, nl - pos));
    pos = nl + 1;
    // A line that does not parse is skipped, so one damaged line does not hide the rest; after =
    // 12 makes 13 the lowest record possible.
    if (!e || e->record <= after) continue;
    if (!source.empty() && e->source != source) continue;
    out.push_back(std::move(*e));
  }
  // Concurrent writers may append in another order than they numbered.
  std::stable_sort(out.begin(), out.end(), [](const Event& a, const Event& b) { return a.record < b.record; });
  return out;
}

}  // namespace ntshim::eventlog
