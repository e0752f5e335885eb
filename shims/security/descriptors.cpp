// SID, ACL and self-relative security-descriptor codecs, the file
// descriptor xattr and the account table.
#include <grp.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "ntshim/accounts.h"
#include "ntshim/descriptors.h"
#include "ntshim/identity.h"
#include <hostbase/byteorder.h>

namespace ntshim::security {

namespace {

// Writes in place and does not grow the vector: the caller must have sized it to at least at + 2,
// or at + 4 for put32.
void put16(std::vector<uint8_t>& v, size_t at, uint16_t x) { hb_put_le16(&v[at], x); }
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) { hb_put_le32(&v[at], x); }

// encode_sid cuts longer lists to this count, while decode_sid and sid_from_text refuse them. The
// largest encoded SID is therefore 8 + 4 * 15 = 68 bytes.
constexpr size_t kMaxSub = 15;
constexpr size_t kMaxDescriptor = 65536;

struct WellKnown {
  const char* sid;
  const char* domain;
  const char* name;
  uint32_t use;
};
// lookup_sid compares these strings with the output of sid_text, so each must be spelled exactly
// as that function writes it, in decimal and without leading zeros.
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

// Gives revision, count, a six-byte authority and four bytes for each sub-authority.
// Administrators, with {32, 544}, takes 8 + 4 * 2 = 16 bytes.
std::vector<uint8_t> encode_sid(const Sid& s) {
  size_t n = std::min(s.sub.size(), kMaxSub);
  std::vector<uint8_t> v(8 + 4 * n);
  v[0] = s.revision;
  v[1] = static_cast<uint8_t>(n);
  // The authority is stored high byte first, unlike the little-endian sub-authorities: 5 becomes
  // 00 00 00 00 00 05.
  for (int i = 0; i < 6; ++i) v[2 + i] = static_cast<uint8_t>(s.authority >> (8 * (5 - i)));
  for (size_t i = 0; i < n; ++i) put32(v, 8 + 4 * i, s.sub[i]);
  return v;
}

// Returns the length used, so p may have further bytes behind the SID; 0 means malformed or cut
// short, and then out is not written.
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
  // The bound includes text.size() so that a trailing dash is caught: in "S-1-5-" the last round
  // starts at the end, finds an empty part and refuses it. Without that dash, i has already passed
  // the end.
  while (i <= text.size()) {
    size_t j = text.find('-', i);
    if (j == std::string::npos) j = text.size();
    if (j == i) return std::nullopt;
    std::string part = text.substr(i, j - i);
    // Fifteen digits hold the largest 48-bit authority, 281474976710655, and keep stoull from
    // overflowing.
    if (part.find_first_not_of("0123456789") != std::string::npos || part.size() > 15) return std::nullopt;
    parts.push_back(std::stoull(part));
    i = j + 1;
  }
  // parts holds the revision, the authority and then the sub-authorities. The shift refuses an
  // authority that does not fit six bytes; "S-1-5" with no sub-authority is accepted.
  if (parts.size() < 2 || parts[0] != 1 || parts[1] >> 48 || parts.size() - 2 > kMaxSub) return std::nullopt;
  Sid s;
  s.authority = parts[1];
  for (size_t k = 2; k < parts.size(); ++k) {
    if (parts[k] > 0xFFFFFFFFu) return std::nullopt;
    s.sub.push_back(static_cast<uint32_t>(parts[k]));
  }
  return s;
}

// Each entry is an 8-byte head (type, flags, size, mask) followed by its SID, so one for
// Administrators is 8 + 16 = 24 bytes. The total size and the count go into the header last, once
// they are known.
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
  // n may reach past the list, as decode_descriptor passes everything up to the end of its buffer.
  // From here on the list's own size is the limit.
  if (size < 8 || size > n) return false;
  Acl a;
  a.revision = p[0];
  size_t off = 8;
  for (size_t i = 0; i < count; ++i) {
    // off never exceeds size, because each entry is checked against what remains before it is
    // added; the subtraction cannot wrap.
    if (size - off < 8) return false;
    const uint8_t* e = p + off;
    size_t es = hb_get_le16(e + 2);
    // An entry needs its 8-byte head and at least the 8 bytes of a SID without sub-authorities.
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

// A 20-byte header holds the offsets of owner, group, SACL and DACL at 4, 8, 12 and 16, and the
// parts follow it. An absent part keeps offset 0. With a 16-byte owner and a DACL only, the owner
// lies at 20 and the DACL at 36.
std::vector<uint8_t> encode_descriptor(const Descriptor& d) {
  std::vector<uint8_t> v(20);
  v[0] = 1;
  uint16_t control = static_cast<uint16_t>(d.control | kSeSelfRelative);
  if (d.dacl) control |= kSeDaclPresent;
  if (d.sacl) control |= kSeSaclPresent;
  put16(v, 2, control);
  auto append = [&](const std::vector<uint8_t>& part, size_t slot) {
    // The offset must be taken before the insert, while the size is still the start of the new
    // part.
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
  // Zero means absent; any other offset must lie behind the header and inside the buffer, so n -
  // offset below is at least 1.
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
  // A list counts only when both its flag and its offset are set. Otherwise dacl stays empty, and
  // apply then leaves mode and access list alone.
  if ((d.control & kSeDaclPresent) && offs[3]) {
    if (!decode_acl(p + offs[3], n - offs[3], &a)) return false;
    d.dacl = a;
  }
  *out = std::move(d);
  return true;
}

bool get_file_descriptor(const std::string& path, Descriptor* out) {
  std::vector<uint8_t> b(kMaxDescriptor);
  // The buffer is as large as the biggest descriptor the decoder takes; a larger attribute makes
  // getxattr fail. A file without the attribute also gives false.
  ssize_t n = getxattr(path.c_str(), "user.nt.sd", b.data(), b.size());
  if (n < 0) return false;
  return decode_descriptor(b.data(), static_cast<size_t>(n), out);
}

namespace {

// rwx of an access mask: the generic rights and the file rights.
unsigned perms(uint32_t mask) {
  // 0x10000000 is in all three tests and alone gives 7; 0xA0000000 gives 4 | 1 = 5. Bits not
  // tested here add nothing.
  unsigned p = 0;
  if (mask & (0x10000000u | 0x80000000u | 0x0001u)) p |= 4;  // GENERIC_ALL, GENERIC_READ, FILE_READ_DATA
  if (mask & (0x10000000u | 0x40000000u | 0x0002u)) p |= 2;  // GENERIC_WRITE, FILE_WRITE_DATA
  if (mask & (0x10000000u | 0x20000000u | 0x0020u)) p |= 1;  // GENERIC_EXECUTE, FILE_EXECUTE
  return p;
}

void put16(std::string& b, size_t at, uint32_t v) {
  b[at] = static_cast<char>(v);
  b[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}

}  // namespace

// The POSIX access list in its extended-attribute form: version 2, then
// {tag, perm (16 bits each), id (32 bits)} entries in tag and id order.
std::string posix_acl_xattr(unsigned owner, const std::map<uint32_t, unsigned>& users, unsigned group,
                      const std::map<uint32_t, unsigned>& groups, unsigned other) {
  std::string b(4, '\0');
  put32(b, 0, 2);
  auto entry = [&](uint32_t tag, unsigned perm, uint32_t id) {
    const size_t at = b.size();
    b.resize(at + 8);
    put16(b, at, tag);
    put16(b, at + 2, perm);
    put32(b, at + 4, id);
  };
  // The mask caps what named users and all groups get, so it must cover each of them: group 5 and
  // a named user with 6 give 7. The maps are sorted by id, which yields the order the format
  // needs.
  unsigned mask = group;
  entry(0x01, owner, 0xFFFFFFFF);
  for (auto [id, p] : users) entry(0x02, p, id), mask |= p;
  entry(0x04, group, 0xFFFFFFFF);
  for (auto [id, p] : groups) entry(0x08, p, id), mask |= p;
  entry(0x10, mask, 0xFFFFFFFF);
  entry(0x20, other, 0xFFFFFFFF);
  return b;
}

namespace {

// Turns the DACL into group, mode and access list, then stores the descriptor bytes. Returns 0 or
// an errno value; steps done before a failure are not undone.
int apply(int fd, const Descriptor& d, const uint8_t* stored, size_t n, const ModeRules& r) {
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  if (d.dacl) {
    // Allowed entries become the owner's, the group's and others' modes,
    // and a POSIX access list for further accounts; denials give nothing.
    const bool directory = S_ISDIR(st.st_mode);
    const auto admins = administrators_group_id();
    std::map<uint32_t, unsigned> users, groups;
    unsigned owner = 0, group = 0, other = 0, any = 0;
    bool inherited = false;
    for (const Ace& e : d.dacl->aces) {
      if (e.type != 0) continue;
      unsigned p = perms(e.mask);
      const Sid& s = e.sid;
      if (e.flags & 3) inherited = true;  // object or container inherit
      if (s == everyone_sid()) other |= p;
      else if (s == administrators_sid()) {
        // Without an administrators group on this machine the entry has no one to go to and grants
        // nothing.
        if (admins) groups[*admins] |= p;
      } else if (s.authority == 22 && s.sub.size() == 2 && s.sub[0] == 1) users[s.sub[1]] |= p;
      else if (s.authority == 22 && s.sub.size() == 2 && s.sub[0] == 2) groups[s.sub[1]] |= p;
      else continue;
      any |= p;
    }
    // The owner keeps read and write even when no entry names them, and execute on a file if some
    // counted entry grants it: an entry with 5 for another account makes the owner 6 | 1 = 7.
    if (r.owner_keeps_access) owner = directory ? 7u : (6u | (any & 1u));
    // The file's owner is served by the owner bits, so the entry moves there and does not stay
    // among the named users.
    if (users.count(st.st_uid)) owner |= users[st.st_uid], users.erase(st.st_uid);
    if (r.take_group && !groups.empty()) {
      // The administrators group is preferred; otherwise the lowest listed gid is taken, as the
      // map is sorted.
      const gid_t want = admins && groups.count(*admins) ? *admins : groups.begin()->first;
      // Not ours to give: the group stays and gets what it is listed with.
      if (want != st.st_gid && fchown(fd, static_cast<uid_t>(-1), want) == 0) st.st_gid = want;
    }
    // This must follow the fchown, since st_gid may have just changed. The entry of the file's
    // group becomes the group bits; other groups stay named in the list.
    if (groups.count(st.st_gid)) group = groups[st.st_gid], groups.erase(st.st_gid);
    // Setuid, setgid and sticky come from the fstat made before fchown, which can clear the first
    // two; fchmod sets them again.
    mode_t keep = st.st_mode & 07000;
    if (fchmod(fd, keep | (owner << 6) | (group << 3) | other) != 0) return errno;
    // The list is written after fchmod, which would otherwise alter its mask. With no named
    // accounts left, an existing list is removed so that its old entries stop granting access.
    if (!users.empty() || !groups.empty()) {
      std::string acl = posix_acl_xattr(owner, users, group, groups, other);
      if (fsetxattr(fd, "system.posix_acl_access", acl.data(), acl.size(), 0) != 0 && errno != EOPNOTSUPP)
        return errno;
      // A directory's default list is what new entries inside it start from, so it is set only
      // when an entry carries an inherit flag.
      if (directory && inherited && fsetxattr(fd, "system.posix_acl_default", acl.data(), acl.size(), 0) != 0 &&
          errno != EOPNOTSUPP)
        return errno;
    } else if (fremovexattr(fd, "system.posix_acl_access") != 0 && errno != ENODATA && errno != EOPNOTSUPP) {
      return errno;
    }
  }
  // Stored last, so the attribute is written only after the modes were applied. With
  // store_optional, a file system without such attributes still counts as success.
  if (fsetxattr(fd, "user.nt.sd", stored, n, 0) != 0 &&
      !(r.store_optional && (errno == EOPNOTSUPP || errno == ENOTSUP)))
    return errno;
  return 0;
}

}  // namespace

int apply_descriptor(int fd, const Descriptor& d) {
  std::vector<uint8_t> b = encode_descriptor(d);
  return apply(fd, d, b.data(), b.size(), ModeRules{});
}

// Stores the caller's bytes exactly as given, where apply_descriptor stores a fresh encoding.
// Malformed input gives EBADMSG before the file is touched.
int apply_descriptor_bytes(int fd, const uint8_t* p, size_t n, const ModeRules& rules) {
  Descriptor d;
  if (!p || !decode_descriptor(p, n, &d)) return EBADMSG;
  return apply(fd, d, p, n, rules);
}

bool set_file_descriptor(const std::string& path, const Descriptor& d) {
  // O_NONBLOCK keeps the open from waiting for a writer on a FIFO, and O_NOFOLLOW makes it fail
  // when the last component is a symbolic link.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  int e = apply_descriptor(fd, d);
  close(fd);
  // close() may change errno, so the cause is set after it.
  if (e) errno = e;
  return e == 0;
}

// The fixed table is tried first, then Linux users and groups in the form user_sid and group_sid
// build; any other SID gives nothing.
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

// Returns 1 on success, or 0 with errno set: 87 for a missing argument, 1337 for a malformed SID,
// 1332 for one without an account, 122 for buffers that are too small. The first argument is not
// used.
extern "C" NTSHIM_EXPORT int32_t LookupAccountSidA(const char*, const void* sid, char* name, uint32_t* name_len,
                                                   char* domain, uint32_t* domain_len, uint32_t* use) {
  if (!sid || !name_len || !domain_len) return errno = 87, 0;
  Sid s;
  const auto* p = static_cast<const uint8_t*>(sid);
  // The caller passes no length, so it is worked out from the SID's own count byte. A count above
  // 15 is given only the 8-byte head, and decode_sid then refuses it.
  if (decode_sid(p, 8 + 4 * size_t{p[1] <= 15 ? p[1] : 0u}, &s) == 0) return errno = 1337, 0;
  std::optional<Account> a = lookup_sid(s);
  if (!a) return errno = 1332, 0;
  // Needed sizes include the final null, but the lengths reported on success do not: BUILTIN and
  // Administrators need 8 and 15, and 7 and 14 are returned.
  uint32_t nn = static_cast<uint32_t>(a->name.size() + 1), dn = static_cast<uint32_t>(a->domain.size() + 1);
  // If either buffer is absent or short, both needed sizes are reported and nothing is copied, so
  // one more call with those sizes is enough.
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
