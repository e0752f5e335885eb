/*
 * Turns the bytes of a profile file into the entry list of one section. ReadProfileFile loads a
 * regular file of limited size into a string, LooksLikeProfile judges whether such a string can be
 * a profile at all, and GetProfileSection copies the wanted section's lines into the caller's
 * buffer. The three keep no state between calls, so the caller chains them and decides what a
 * refusal means.
 */
#include "profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dbsetup {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// "a=1" alone is refused, "a=1" followed by "[S]" is accepted, and so is a text that is empty or
// holds only comments. Bytes from 0x80 up pass.
bool LooksLikeProfile(std::string_view text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f) return false;
  bool content = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view t = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // trim does not remove a CR, so the CR is cut first and a second trim takes the blanks before
    // it.
    if (!t.empty() && t.back() == '\r') t = trim(t.substr(0, t.size() - 1));
    if (t.empty() || t.front() == ';') continue;
    if (t.front() == '[') return true;
    content = true;
  }
  return !content;
}

size_t GetProfileSection(std::string_view text, std::string_view section, char* buf, size_t size) {
  if (!buf || size < 2) return 0;
  size_t used = 0;
  bool in = false, found = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (size_t z = line.find('\0'); z != std::string_view::npos) line = line.substr(0, z);
    std::string_view t = trim(line);
    if (!t.empty() && t.front() == '[') {
      size_t close = t.find(']');
      std::string_view name = close == std::string_view::npos ? t.substr(1) : t.substr(1, close - 1);
      if (found && in) break;  // only the first section of that name
      in = same(trim(name), trim(section));
      found = found || in;
      continue;
    }
    if (!in || t.empty() || t.front() == ';') continue;
    // The 2 covers this entry's NUL and the list's final one. With size 10 and 6 bytes used, an
    // entry of 3 needs 11, so the answer is 8. A complete list of exactly 8 bytes gives the same
    // answer; only a retry with a larger buffer tells them apart.
    if (used + line.size() + 2 > size) {
      // Does not fit: what fits, as the system's reader answers.
      buf[size - 2] = '\0';
      buf[size - 1] = '\0';
      return size - 2;
    }
    std::memcpy(buf + used, line.data(), line.size());
    used += line.size();
    buf[used++] = '\0';
  }
  buf[used] = '\0';
  if (used == 0) buf[1] = '\0';
  return used;
}

bool ReadProfileFile(const std::string& path, std::string& text, int* error) {
  text.clear();
  if (error) *error = 0;
  // Not blocking: a named pipe in the script's place must not hold the run.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (error) *error = errno;
    // A missing file counts as success, yet *error still carries ENOENT: the return value decides.
    return errno == ENOENT;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxProfile) {
    if (error) *error = fstat(fd, &st) != 0 ? errno : !S_ISREG(st.st_mode) ? EINVAL : EFBIG;
    close(fd);
    return false;
  }
  char b[65536];
  ssize_t n;
  while ((n = read(fd, b, sizeof b)) > 0) {
    text.append(b, static_cast<size_t>(n));
    if (text.size() > kMaxProfile) break;
  }
  // errno is saved before close can change it. The size is tested again because the file may have
  // grown since fstat.
  const int saved = n < 0 ? errno : text.size() > kMaxProfile ? EFBIG : 0;
  close(fd);
  if (error) *error = saved;
  return saved == 0;
}

}  // namespace dbsetup
