/*
 * Translates between Linux user and group ids and their names, and lists the groups of a user. The
 * database queries for single entries go through lookup_entry(), which grows the caller's buffer,
 * while group lists come from getgrouplist(). Names made only of digits are taken as ids before
 * any database is asked.
 */
#include "ntshim/security.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "lookup.h"

namespace ntshim::security {
namespace {

// Accepts 0 to 4294967294. The next value, 4294967295, is the id -1 that system calls use for "no
// id", so it is refused; the limit of ten digits keeps v from overflowing 64 bits.
std::optional<unsigned long> number(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  unsigned long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v > 0xfffffffeul) return std::nullopt;
  return v;
}

bool get_pw(uid_t uid, passwd& pw, std::vector<char>& buf) {
  return lookup_entry(pw, buf, [uid](passwd* p, char* b, size_t n, passwd** r) { return getpwuid_r(uid, p, b, n, r); });
}

}  // namespace

std::string user_name(uid_t uid) {
  passwd pw;
  // pw_name points into buf, so the name is copied out before buf goes away.
  std::vector<char> buf;
  return get_pw(uid, pw, buf) ? std::string(pw.pw_name) : std::string();
}

std::string current_user_name() { return user_name(geteuid()); }

std::string local_system_name() { return user_name(0); }

std::optional<uid_t> user_id(std::string_view name) {
  // A number is returned without asking whether such a user exists.
  if (auto n = number(name)) return static_cast<uid_t>(*n);
  std::string s(name);
  passwd pw;
  std::vector<char> buf;
  if (!lookup_entry(pw, buf, [&s](passwd* p, char* b, size_t n, passwd** r) { return getpwnam_r(s.c_str(), p, b, n, r); }))
    return std::nullopt;
  return pw.pw_uid;
}

std::optional<gid_t> group_id(std::string_view name) {
  if (auto n = number(name)) return static_cast<gid_t>(*n);
  std::string s(name);
  group gr;
  std::vector<char> buf;
  if (!lookup_entry(gr, buf, [&s](group* g, char* b, size_t n, group** r) { return getgrnam_r(s.c_str(), g, b, n, r); }))
    return std::nullopt;
  return gr.gr_gid;
}

std::vector<gid_t> groups_of_user(uid_t uid) {
  passwd pw;
  std::vector<char> buf;
  if (!get_pw(uid, pw, buf)) return {};
  std::vector<gid_t> g(32);
  for (int tries = 0; tries < 8; ++tries) {
    int n = static_cast<int>(g.size());
    // With too little room getgrouplist() returns -1 and puts the needed count in n, which sizes
    // the next try. After eight tries only the primary group is reported.
    if (getgrouplist(pw.pw_name, pw.pw_gid, g.data(), &n) >= 0) {
      g.resize(static_cast<size_t>(n));
      return g;
    }
    g.resize(static_cast<size_t>(n) + 8);
  }
  return {pw.pw_gid};
}

bool is_member_of_group(uid_t uid, gid_t gid) {
  auto g = groups_of_user(uid);
  return std::find(g.begin(), g.end(), gid) != g.end();
}

}  // namespace ntshim::security
