// The account store: "user:hash:uid" lines in an owner-only file; hashes
// are SHA-512 crypt with a random salt. Verification fails closed.
#include "ntshim/hivecfg_accounts.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// 1048576 bytes. The size is tested before reading and again while reading, since the file may
// grow in between.
constexpr size_t kMaxStore = 1 << 20;

std::string store_path() { return ntshim::path("hivecfg/accounts"); }

// A colon or line break in a name would alter the field and line structure of the store, so such
// names are refused, as are empty ones and those over 64 bytes.
bool valid_user(const char* u) {
  if (!u || !*u || std::strlen(u) > 64) return false;
  for (const char* p = u; *p; ++p)
    if (*p == ':' || *p == '\n' || *p == '\r') return false;
  return true;
}

// The store's lines; false when the file exists but may not be trusted.
bool read_store(std::vector<std::string>& lines, bool* exists) {
  lines.clear();
  *exists = false;
  std::string p = store_path();
  if (p.empty()) return false;
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // A missing file counts as an empty store, which lets the first account be created; other open
  // errors are failures.
  if (fd < 0) return errno == ENOENT;
  *exists = true;
  struct stat st{};
  // The checks use the open descriptor rather than the path, so the file examined is the one read
  // below.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) ||
      static_cast<size_t>(st.st_size) > kMaxStore) {
    ::close(fd);
    return false;
  }
  std::string all;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
    if (all.size() > kMaxStore) break;
  }
  ::close(fd);
  size_t at = 0;
  while (at < all.size()) {
    size_t nl = all.find('\n', at);
    // The last line may lack its newline; empty lines are dropped.
    if (nl == std::string::npos) nl = all.size();
    if (nl > at) lines.push_back(all.substr(at, nl - at));
    at = nl + 1;
  }
  return true;
}

// Replaces the whole store. The temporary file sits beside the target so that rename can swap it
// in at one stroke, and readers see either the old contents or the new.
bool write_store(const std::vector<std::string>& lines) {
  std::string p = store_path();
  if (p.empty()) return false;
  std::string tmp = p + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return false;
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  bool ok = fchmod(fd, 0600) == 0 && ::write(fd, all.data(), all.size()) == static_cast<ssize_t>(all.size()) &&
            fsync(fd) == 0;
  // The close stands first in the expression so that it runs even after a failed write.
  ok = ::close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), p.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::string user_of(const std::string& line) { return line.substr(0, line.find(':')); }

}  // namespace

extern "C" {

int32_t hivecfg_account_set(const char* user, const char* password, int32_t uid) {
  if (!valid_user(user) || !password) return errno = EINVAL, -1;
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, libcrypt draws the salt from the system; a count of 0 selects
  // its default cost.
  if (!crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof salt)) return -1;
  crypt_data cd{};
  const char* h = crypt_r(password, salt, &cd);
  // libcrypt may report failure as a string starting with an asterisk instead of null, so both are
  // tested.
  if (!h || h[0] == '*') return errno = EINVAL, -1;
  std::vector<std::string> lines;
  bool exists = false;
  if (!read_store(lines, &exists)) return errno = EPERM, -1;
  std::vector<std::string> out;
  // Dropping the user's old lines first leaves a single entry, placed at the end of the store.
  for (auto& l : lines)
    if (user_of(l) != user) out.push_back(l);
  // h points into cd, so the line must be built before cd is cleared.
  out.push_back(std::string(user) + ":" + h + ":" + std::to_string(uid));
  std::memset(&cd, 0, sizeof cd);
  return write_store(out) ? 0 : -1;
}

int32_t hivecfg_account_remove(const char* user) {
  if (!valid_user(user)) return errno = EINVAL, -1;
  std::vector<std::string> lines;
  bool exists = false;
  if (!read_store(lines, &exists)) return errno = EPERM, -1;
  // Nothing to remove counts as success, and no store file is created for it.
  if (!exists) return 0;
  std::vector<std::string> out;
  for (auto& l : lines)
    if (user_of(l) != user) out.push_back(l);
  return write_store(out) ? 0 : -1;
}

int32_t hivecfg_account_verify(const char* user, const char* password, int32_t* uid) {
  if (!valid_user(user) || !password) return -1;
  std::vector<std::string> lines;
  bool exists = false;
  if (!read_store(lines, &exists) || !exists) return -1;
  for (auto& l : lines) {
    // The first line of the user decides; a damaged one fails instead of falling through to a
    // later line.
    if (user_of(l) != user) continue;
    size_t c1 = l.find(':');
    size_t c2 = l.find(':', c1 + 1);
    if (c2 == std::string::npos) return -1;
    std::string hash = l.substr(c1 + 1, c2 - c1 - 1);
    if (hash.size() < 4 || hash.compare(0, 3, "$6$") != 0) return -1;
    crypt_data cd{};
    // The stored hash serves as the setting, from which crypt_r takes the method and salt, so the
    // right password reproduces the same text.
    const char* h = crypt_r(password, hash.c_str(), &cd);
    bool ok = h && h[0] != '*' && std::strlen(h) == hash.size();
    // A comparison whose time does not depend on where the texts differ.
    unsigned diff = ok ? 0u : 1u;
    for (size_t i = 0; ok && i < hash.size(); ++i) diff |= static_cast<unsigned char>(h[i] ^ hash[i]);
    std::memset(&cd, 0, sizeof cd);
    if (diff != 0) return -1;
    // Written on success alone, from the text after the second colon.
    if (uid) *uid = static_cast<int32_t>(std::strtol(l.c_str() + c2 + 1, nullptr, 10));
    return 0;
  }
  return -1;
}

}  // extern "C"
