// Accounts, identifiers and the machine's domain, over Linux users and
// groups and the network file under the shim root.
#include "ntshim/accounts.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "lookup.h"
#include "ntshim/identity.h"
#include "ntshim/names.h"
#include "ntshim/security.h"

namespace ntshim::security {
namespace {

constexpr uint64_t kWorld = 1, kNt = 5, kUnix = 22;

// Changes ASCII letters only, so the result does not depend on the locale.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string host_name() {
  // The buffer is zeroed and its last byte is never offered, so a name that fills it still ends in
  // a null.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "LOCALHOST";
  return upper(buf);
}

// "\\NAME", "NAME" -> NAME; "" or "." -> "".
std::string_view bare(std::string_view m) {
  while (!m.empty() && m.front() == '\\') m.remove_prefix(1);
  return m == "." ? std::string_view() : m;
}

enum class Where { Local, Controller, None };

// An empty name, "." and the computer's own name are Local, with or without leading backslashes.
// The configured controller is Controller, unless this computer is that controller, which makes it
// Local again. Any other name is None, which callers report as an unavailable server.
Where where(const Network& n, std::string_view machine) {
  std::string_view m = bare(machine);
  if (m.empty() || iequal(m, n.computer)) return Where::Local;
  if (!n.dc.empty() && iequal(m, n.dc)) return iequal(n.dc, n.computer) ? Where::Local : Where::Controller;
  return Where::None;
}

// Splits at commas, trims spaces and drops empty items: "a, ,b " gives "a" and "b".
std::vector<std::string> split_list(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    size_t c = s.find(',');
    std::string_view item = s.substr(0, c);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    if (c == std::string_view::npos) break;
    s.remove_prefix(c + 1);
  }
  return out;
}

}  // namespace

Sid everyone_sid() { return {.authority = kWorld, .sub = {0}}; }
Sid administrators_sid() { return {.authority = kNt, .sub = {32, 544}}; }
// The first sub-authority keeps users and groups apart: uid 1000 gives 22 with {1, 1000}, gid 1000
// gives 22 with {2, 1000}. lookup_account_sid reads the same form back.
Sid user_sid(uid_t uid) { return {.authority = kUnix, .sub = {1, static_cast<uint32_t>(uid)}}; }
Sid group_sid(gid_t gid) { return {.authority = kUnix, .sub = {2, static_cast<uint32_t>(gid)}}; }

std::string sid_bytes(const Sid& s) {
  std::vector<uint8_t> b = encode_sid(s);
  return std::string(b.begin(), b.end());
}

// Returns the number of bytes the SID took, or 0 when it is malformed, in which case s is left as
// it was.
size_t sid_from_bytes(std::string_view b, Sid& s) {
  return decode_sid(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &s);
}

// Reads the file anew on each call, so a caller takes one copy and works from that. A missing file
// is no error: the defaults at the end still give a usable result. Unknown keys are ignored, and a
// single-valued key given twice keeps its last valid value.
Network network() {
  Network n;
  std::ifstream f(ntshim::root() + "/security/network", std::ios::binary);
  std::string text;
  if (f) {
    std::ostringstream ss;
    ss << f.rdbuf();
    text = ss.str();
    // An oversized file is dropped whole, not cut, and so counts as an empty one.
    if (text.size() > 64 * 1024) text.clear();
  }
  std::istringstream in(text);
  std::string line;
  std::string computer;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 1024) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), v = line.substr(eq + 1);
    if (key == "computer") computer = v;
    else if (key == "domain") n.domain = v;
    else if (key == "role" && v.size() == 1 && v[0] >= '0' && v[0] <= '3') n.role = v[0] - '0';
    else if (key == "dc") n.dc = std::string(bare(v));
    else if (key == "user_domain") n.user_domain = v;
    else if (key == "token") n.token = v != "0";
    else if (key == "administrators") n.administrators = v;
    else if (key == "everyone") n.everyone = v;
    else if (key == "dc_admins") n.dc_admins = split_list(v);
    else if (key == "account") {
      // The form is account=NT:linux with both sides present; ":bob", "bob" and "bob:" are
      // skipped.
      const size_t colon = v.find(':');
      if (colon == 0 || colon == std::string::npos || colon + 1 == v.size()) continue;
      n.accounts.emplace_back(v.substr(0, colon), v.substr(colon + 1));
    }
    else if (key == "browse") {
      const size_t colon = v.find(':');
      const std::string domain = std::string(bare(v.substr(0, colon)));
      if (domain.empty()) continue;
      // Lines for the same domain are merged: browse=DOM:A,B followed by browse=dom:C gives one
      // entry DOM with A, B and C. A line without a colon lists the domain with no servers.
      auto it = std::find_if(n.browse.begin(), n.browse.end(), [&](const auto& d) { return iequal(d.first, domain); });
      if (it == n.browse.end()) it = n.browse.insert(n.browse.end(), {domain, {}});
      if (colon != std::string::npos)
        for (auto& s : split_list(std::string_view(v).substr(colon + 1))) it->second.push_back(std::string(bare(s)));
    }
  }
  // Defaults wait until the whole file is read, because user_domain falls back to computer and the
  // two keys may come in either order.
  n.computer = computer.empty() ? host_name() : computer;
  if (n.user_domain.empty()) n.user_domain = n.computer;
  if (n.administrators.empty()) n.administrators = "Administrators";
  if (n.everyone.empty()) n.everyone = "Everyone";
  return n;
}

// With an empty container the domains are listed; otherwise the servers of that domain, each as
// \\NAME. An unknown container gives kErrBadNetPath and an empty list, while a known domain
// without servers gives kOk and an empty list.
uint32_t enum_network(std::string_view container, std::vector<std::string>& names) {
  names.clear();
  const Network n = network();
  for (const auto& [domain, servers] : n.browse) {
    if (container.empty()) {
      names.push_back(domain);
    } else if (iequal(domain, container)) {
      for (const auto& s : servers) names.push_back("\\\\" + s);
      return kOk;
    }
  }
  return container.empty() ? kOk : ntshim::kErrBadNetPath;
}

// Tries the configured names for everyone and administrators first, then Linux users, then groups,
// so a user wins over a group of the same name. A controller's name is accepted as machine and
// answered from the same local data. sid is written only on success.
uint32_t lookup_account_name(std::string_view machine, std::string_view name, Sid& sid) {
  const Network n = network();
  if (where(n, machine) == Where::None) return kErrRpcServerUnavailable;
  // Only the part after the last backslash is looked up, so DOM\bob is searched as bob.
  if (size_t bs = name.rfind('\\'); bs != std::string_view::npos) name.remove_prefix(bs + 1);
  if (name.empty()) return kErrNoneMapped;
  if (iequal(name, n.everyone)) {
    sid = everyone_sid();
    return 0;
  }
  if (iequal(name, n.administrators)) {
    sid = administrators_sid();
    return 0;
  }
  const std::string s(name);
  passwd pw;
  std::vector<char> buf;
  if (lookup_entry(pw, buf, [&](passwd* p, char* b, size_t l, passwd** r) { return getpwnam_r(s.c_str(), p, b, l, r); })) {
    sid = user_sid(pw.pw_uid);
    return 0;
  }
  group gr;
  if (lookup_entry(gr, buf, [&](group* g, char* b, size_t l, group** r) { return getgrnam_r(s.c_str(), g, b, l, r); })) {
    sid = group_sid(gr.gr_gid);
    return 0;
  }
  return kErrNoneMapped;
}

uint32_t account_user(std::string_view account, std::string& user) {
  const Network n = network();
  std::string_view name = account;
  if (size_t bs = name.rfind('\\'); bs != std::string_view::npos) {
    const std::string_view where = name.substr(0, bs);
    // The qualifier must be ".", the computer, its domain or the user's domain. The emptiness test
    // keeps an unset domain from matching the empty qualifier of "\bob".
    if (!(where == "." || iequal(where, n.computer) || (!n.domain.empty() && iequal(where, n.domain)) ||
          iequal(where, n.user_domain)))
      return kErrNoneMapped;
    name.remove_prefix(bs + 1);
  }
  if (name.empty()) return kErrNoneMapped;
  std::string linux_name(name);
  // The mapping is compared with the name as given, not with an earlier result, so mappings do not
  // chain; of several matching lines the last one wins. Without a match the name itself is taken
  // as the Linux user.
  for (const auto& [nt, lx] : n.accounts)
    if (iequal(nt, name)) linux_name = lx;
  passwd pw;
  std::vector<char> buf;
  if (!lookup_entry(pw, buf, [&](passwd* p, char* b, size_t l, passwd** r) {
        return getpwnam_r(linux_name.c_str(), p, b, l, r);
      }))
    return kErrNoneMapped;
  user = pw.pw_name;
  return 0;
}

// Inverse of lookup_account_name for the SIDs built above. name and domain are set only on
// success; a uid or gid without an entry is kErrNoneMapped, not a number in text form.
uint32_t lookup_account_sid(std::string_view machine, const Sid& sid, std::string& name,
                            std::string& domain) {
  const Network n = network();
  if (where(n, machine) == Where::None) return kErrRpcServerUnavailable;
  if (sid == everyone_sid()) {
    name = n.everyone;
    domain.clear();
    return 0;
  }
  if (sid == administrators_sid()) {
    name = n.administrators;
    domain = "BUILTIN";
    return 0;
  }
  if (sid.authority == kUnix && sid.sub.size() == 2 && (sid.sub[0] == 1 || sid.sub[0] == 2)) {
    std::string found = sid.sub[0] == 1 ? user_name(static_cast<uid_t>(sid.sub[1]))
                                        : group_name(static_cast<gid_t>(sid.sub[1]));
    if (found.empty()) return kErrNoneMapped;
    name = found;
    // The user this process runs as is reported under user_domain, every other user and all groups
    // under the computer's name.
    domain = sid.sub[0] == 1 && sid.sub[1] == static_cast<uint32_t>(geteuid()) ? n.user_domain : n.computer;
    return 0;
  }
  return kErrNoneMapped;
}

uint32_t process_user_sid(Sid& sid) {
  // With token=0 in the network file the caller is told there is no token, and sid stays
  // untouched.
  if (!network().token) return kErrNoToken;
  sid = user_sid(geteuid());
  return 0;
}

uint32_t get_dc_name(std::string_view domain, std::string& dc) {
  const Network n = network();
  if (n.domain.empty() || n.dc.empty() || !iequal(bare(domain), n.domain)) return kErrDcNotFound;
  // network() has stripped leading backslashes from dc, so exactly two are put in front here.
  dc = "\\\\" + n.dc;
  return 0;
}

uint32_t user_modals_role(int& role) {
  role = network().role;
  return 0;
}

// For the controller the members come from dc_admins; for this machine, from the Linux
// administrators group. Names that have no Linux user are left out without an error.
uint32_t local_group_members(std::string_view machine, std::string_view group_name_text,
                             std::vector<Sid>& members) {
  const Network n = network();
  const Where w = where(n, machine);
  if (w == Where::None) return kErrRpcServerUnavailable;
  if (!iequal(group_name_text, n.administrators)) return kErrNoneMapped;
  members.clear();
  if (w == Where::Controller) {
    for (const auto& u : n.dc_admins)
      if (auto id = user_id(u)) members.push_back(user_sid(*id));
    return 0;
  }
  auto gid = administrators_group_id();
  // A machine without such a group has no members, which is a success with an empty list.
  if (!gid) return 0;
  // The users whose primary group it is and the group's listed members.
  struct group gr;
  std::vector<char> buf;
  if (lookup_entry(gr, buf, [&](struct group* g, char* b, size_t l, struct group** r) { return getgrgid_r(*gid, g, b, l, r); }))
    for (char** m = gr.gr_mem; m && *m; ++m)
      if (auto id = user_id(*m)) members.push_back(user_sid(*id));
  // Group entries usually do not list users who have the group as their primary one, so the user
  // database is walked as well. It starts from the first entry because getpwent continues from a
  // position shared by the whole process; users already found are not added twice.
  setpwent();
  while (passwd* p = getpwent())
    if (p->pw_gid == *gid && !(std::find(members.begin(), members.end(), user_sid(p->pw_uid)) != members.end()))
      members.push_back(user_sid(p->pw_uid));
  endpwent();
  return 0;
}

}  // namespace ntshim::security
