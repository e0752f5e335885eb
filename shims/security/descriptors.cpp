// SID, ACL and self-relative security-descriptor codecs, the file
// descriptor xattr and the account table.
#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ntshim/descriptors.h"
#include <hostbase/byteorder.h>

namespace ntshim::security {

namespace {

void put16(std::vector<uint8_t>& v, size_t at, uint16_t x) { hb_put_le16(&v[at], x); }
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) { hb_put_le32(&v[at], x); }

constexpr size_t kMaxSub = 15;
constexpr size_t kMaxDescriptor = 65536;

struct WellKnown {
  const char* sid;
  const char* domain;
  const char* name;
  uint32_t use;
};
const WellKnown kWellKnown[] = {
    {"S-1-1-0", "", "Everyone", 5},
    {"S-1-3-0", "", "CREATOR OWNER", 5},
    {"S-1-3-1", "", "CREATOR GROUP", 5},
    {"S-1-5-18", "NT AUTHORITY", "SYSTEM", 5},
    {"S-1-5-11", "NT AUTHORITY", "Authenticated Users", 5},
    {"S-1-5-32-544", "BUILTIN", "Administrators", 4},
    {"S-1-5-32-545", "BUILTIN", "Users", 4},
    {"S-1-5-32-551", "BUILTIN", "Backup Operators", 4},
};

}  // namespace

std::vector<uint8_t> encode_sid(const Sid& s) {
  size_t n = std::min(s.sub.size(), kMaxSub);
  std::vector<uint8_t> v(8 + 4 * n);
  v[0] = s.revision;
  v[1] = static_cast<uint8_t>(n);
  for (int i = 0; i < 6; ++i) v[2 + i] = static_cast<uint8_t>(s.authority >> (8 * (5 - i)));
  for (size_t i = 0; i < n; ++i) put32(v, 8 + 4 * i, s.sub[i]);
  return v;
}

size_t decode_sid(const uint8_t* p, size_t n, Sid* out) {
  if (n < 8 || p[0] != 1 || p[1] > kMaxSub) return 0;
  size_t need = 8 + 4 * size_t{p[1]};
  if (n < need) return 0;
  Sid s;
  s.revision = p[0];
  for (int i = 0; i < 6; ++i) s.authority = s.authority << 8 | p[2 + i];
  for (size_t i = 0; i < p[1]; ++i) s.sub.push_back(hb_get_le32(p + 8 + 4 * i));
  *out = std::move(s);
  return need;
}

std::string sid_text(const Sid& s) {
  std::string t = "S-" + std::to_string(s.revision) + "-" + std::to_string(s.authority);
  for (uint32_t x : s.sub) t += "-" + std::to_string(x);
  return t;
}

std::optional<Sid> sid_from_text(const std::string& text) {
  if (text.rfind("S-", 0) != 0) return std::nullopt;
  std::vector<uint64_t> parts;
  size_t i = 2;
  while (i <= text.size()) {
    size_t j = text.find('-', i);
    if (j == std::string::npos) j = text.size();
    if (j == i) return std::nullopt;
    std::string part = text.substr(i, j - i);
    if (part.find_first_not_of("0123456789") != std::string::npos || part.size() > 15) return std::nullopt;
    parts.push_back(std::stoull(part));
    i = j + 1;
  }
  if (parts.size() < 2 || parts[0] != 1 || parts[1] >> 48 || parts.size() - 2 > kMaxSub) return std::nullopt;
  Sid s;
  s.authority = parts[1];
  for (size_t k = 2; k < parts.size(); ++k) {
    if (parts[k] > 0xFFFFFFFFu) return std::nullopt;
    s.sub.push_back(static_cast<uint32_t>(parts[k]));
  }
  return s;
}

std::vector<uint8_t> encode_acl(const Acl& a) {
  std::vector<uint8_t> v(8);
  v[0] = a.revision;
  for (const Ace& e : a.aces) {
    std::vector<uint8_t> sid = encode_sid(e.sid);
    size_t at = v.size();
    v.resize(at + 8 + sid.size());
    v[at] = e.type;
    v[at + 1] = e.flags;
    put16(v, at + 2, static_cast<uint16_t>(8 + sid.size()));
    put32(v, at + 4, e.mask);
    std::memcpy(v.data() + at + 8, sid.data(), sid.size());
  }
  put16(v, 2, static_cast<uint16_t>(v.size()));
  put16(v, 4, static_cast<uint16_t>(a.aces.size()));
  return v;
}

bool decode_acl(const uint8_t* p, size_t n, Acl* out) {
  if (n < 8 || (p[0] != 2 && p[0] != 4)) return false;
  size_t size = hb_get_le16(p + 2), count = hb_get_le16(p + 4);
  if (size < 8 || size > n) return false;
  Acl a;
  a.revision = p[0];
  size_t off = 8;
  for (size_t i = 0; i < count; ++i) {
    if (size - off < 8) return false;
    const uint8_t* e = p + off;
    size_t es = hb_get_le16(e + 2);
    if (es < 16 || es % 4 != 0 || es > size - off) return false;
    Ace ace;
    ace.type = e[0];
    ace.flags = e[1];
    ace.mask = hb_get_le32(e + 4);
    if (ace.type > 2) return false;  // only the SID-carrying basic kinds
    if (decode_sid(e + 8, es - 8, &ace.sid) == 0) return false;
    a.aces.push_back(std::move(ace));
    off += es;
  }
  *out = std::move(a);
  return true;
}

std::vector<uint8_t> encode_descriptor(const Descriptor& d) {
  std::vector<uint8_t> v(20);
  v[0] = 1;
  uint16_t control = static_cast<uint16_t>(d.control | kSeSelfRelative);
  if (d.dacl) control |= kSeDaclPresent;
  if (d.sacl) control |= kSeSaclPresent;
  put16(v, 2, control);
  auto append = [&](const std::vector<uint8_t>& part, size_t slot) {
    put32(v, slot, static_cast<uint32_t>(v.size()));
    v.insert(v.end(), part.begin(), part.end());
  };
  if (d.owner) append(encode_sid(*d.owner), 4);
  if (d.group) append(encode_sid(*d.group), 8);
  if (d.sacl) append(encode_acl(*d.sacl), 12);
  if (d.dacl) append(encode_acl(*d.dacl), 16);
  return v;
}

bool decode_descriptor(const uint8_t* p, size_t n, Descriptor* out) {
  if (n < 20 || n > kMaxDescriptor || p[0] != 1) return false;
  Descriptor d;
  d.control = hb_get_le16(p + 2);
  if (!(d.control & kSeSelfRelative)) return false;
  uint32_t offs[4] = {hb_get_le32(p + 4), hb_get_le32(p + 8), hb_get_le32(p + 12), hb_get_le32(p + 16)};
  for (uint32_t o : offs)
    if (o != 0 && (o < 20 || o >= n)) return false;
  Sid s;
  if (offs[0]) {
    if (!decode_sid(p + offs[0], n - offs[0], &s)) return false;
    d.owner = s;
  }
  if (offs[1]) {
    if (!decode_sid(p + offs[1], n - offs[1], &s)) return false;
    d.group = s;
  }
  Acl a;
  if ((d.control & kSeSaclPresent) && offs[2]) {
    if (!decode_acl(p + offs[2], n - offs[2], &a)) return false;
    d.sacl = a;
  }
  if ((d.control & kSeDaclPresent) && offs[3]) {
    if (!decode_acl(p + offs[3], n - offs[3], &a)) return false;
    d.dacl = a;
  }
  *out = std::move(d);
  return true;
}

bool get_file_descriptor(const std::string& path, Descriptor* out) {
  std::vector<uint8_t> b(kMaxDescriptor);
  ssize_t n = getxattr(path.c_str(), "user.nt.sd", b.data(), b.size());
  if (n < 0) return false;
  return decode_descriptor(b.data(), static_cast<size_t>(n), out);
}

bool set_file_descriptor(const std::string& path, const Descriptor& d) {
  std::vector<uint8_t> b = encode_descriptor(d);
  return setxattr(path.c_str(), "user.nt.sd", b.data(), b.size(), 0) == 0;
}

std::optional<Account> lookup_sid(const Sid& s) {
  std::string t = sid_text(s);
  for (const WellKnown& w : kWellKnown)
    if (t == w.sid) return Account{w.domain, w.name, w.use};
  if (s.authority == 22 && s.sub.size() == 2 && (s.sub[0] == 1 || s.sub[0] == 2)) {
    std::vector<char> buf(16384);
    if (s.sub[0] == 1) {
      passwd pw, *res = nullptr;
      if (getpwuid_r(s.sub[1], &pw, buf.data(), buf.size(), &res) == 0 && res) return Account{"Unix User", pw.pw_name, 1};
    } else {
      group gr, *res = nullptr;
      if (getgrgid_r(s.sub[1], &gr, buf.data(), buf.size(), &res) == 0 && res) return Account{"Unix Group", gr.gr_name, 2};
    }
  }
  return std::nullopt;
}

}  // namespace ntshim::security

using namespace ntshim::security;

extern "C" NTSHIM_EXPORT int32_t LookupAccountSidA(const char*, const void* sid, char* name, uint32_t* name_len,
                                                   char* domain, uint32_t* domain_len, uint32_t* use) {
  if (!sid || !name_len || !domain_len) return errno = 87, 0;
  Sid s;
  const auto* p = static_cast<const uint8_t*>(sid);
  if (decode_sid(p, 8 + 4 * size_t{p[1] <= 15 ? p[1] : 0u}, &s) == 0) return errno = 1337, 0;
  std::optional<Account> a = lookup_sid(s);
  if (!a) return errno = 1332, 0;
  uint32_t nn = static_cast<uint32_t>(a->name.size() + 1), dn = static_cast<uint32_t>(a->domain.size() + 1);
  if (!name || !domain || *name_len < nn || *domain_len < dn) {
    *name_len = nn;
    *domain_len = dn;
    return errno = 122, 0;
  }
  std::memcpy(name, a->name.c_str(), nn);
  std::memcpy(domain, a->domain.c_str(), dn);
  *name_len = nn - 1;
  *domain_len = dn - 1;
  if (use) *use = a->use;
  return 1;
}
