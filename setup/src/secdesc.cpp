#include "secdesc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "fmt.h"
#include "ntshim/accounts.h"
#include "ntshim/identity.h"
#include "syserr.h"
#include <hostbase/byteorder.h>

namespace dbsetup {

namespace sec = ntshim::security;

namespace {

void put16(std::string& b, size_t at, uint32_t v) { hb_put_le16(&b[at], static_cast<uint16_t>(v)); }
void put32(std::string& b, size_t at, uint32_t v) { hb_put_le32(&b[at], v); }
uint32_t get16(std::string_view b, size_t at) { return hb_get_le16(b.data() + at); }
uint32_t get32(std::string_view b, size_t at) { return hb_get_le32(b.data() + at); }

// rwx of an access mask.
unsigned perms(uint32_t mask) {
  unsigned p = 0;
  if (mask & (GENERIC_ALL | GENERIC_READ)) p |= 4;
  if (mask & (GENERIC_ALL | GENERIC_WRITE)) p |= 2;
  if (mask & (GENERIC_ALL | GENERIC_EXECUTE)) p |= 1;
  return p;
}

// The POSIX access list in its extended-attribute form: version 2, then
// {tag, perm (16 bits each), id (32 bits)} entries in tag and id order.
std::string posix_acl(unsigned owner, const std::map<uint32_t, unsigned>& users, unsigned group,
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
  unsigned mask = group;
  entry(0x01, owner, 0xFFFFFFFF);
  for (auto [id, p] : users) entry(0x02, p, id), mask |= p;
  entry(0x04, group, 0xFFFFFFFF);
  for (auto [id, p] : groups) entry(0x08, p, id), mask |= p;
  entry(0x10, mask, 0xFFFFFFFF);
  entry(0x20, other, 0xFFFFFFFF);
  return b;
}

}  // namespace

void CsfwSecurityDescriptor::SetMachine(const char* machine) {
  std::string_view m = machine ? machine : "";
  for (int i = 0; i < 2 && !m.empty() && m[0] == '\\'; ++i) m.remove_prefix(1);
  machine_ = m.empty() ? std::string() : Clip("\\\\" + std::string(m), 20);
}

int32_t CsfwSecurityDescriptor::Init() {
  entries_.clear();
  blob_.clear();
  init_ = true;
  return 0;
}

int32_t CsfwSecurityDescriptor::AddAccount(std::string_view account, uint32_t mask, uint8_t type,
                                           uint8_t flags) {
  if (!init_) return 87;
  sec::Sid sid;
  if (uint32_t e = sec::lookup_account_name(machine_, account, sid)) return static_cast<int32_t>(e);
  const std::string id = sec::sid_bytes(sid);
  std::string ace(8, '\0');
  ace[0] = static_cast<char>(type);
  ace[1] = static_cast<char>(flags);
  put16(ace, 2, static_cast<uint32_t>(id.size() + 8));
  put32(ace, 4, mask);
  ace += id;
  size_t used = 8;
  for (const auto& e : entries_) used += e.size();
  if (used + ace.size() > kAclSize) return 1344;  // ERROR_ALLOTTED_SPACE_EXCEEDED
  entries_.insert(entries_.begin(), ace);
  return 0;
}

const SecurityBlob* CsfwSecurityDescriptor::GetDescriptor() {
  if (!init_) return nullptr;
  blob_.assign(kHeaderSize + kAclSize, '\0');
  blob_[0] = 1;                       // revision
  put16(blob_, 2, 0x0004 | 0x8000);   // DACL present, self-relative
  put32(blob_, 16, kHeaderSize);      // offset of the access list
  const size_t acl = kHeaderSize;
  blob_[acl] = 2;                     // list revision
  put16(blob_, acl + 2, kAclSize);
  put16(blob_, acl + 4, static_cast<uint32_t>(entries_.size()));
  size_t at = acl + 8;
  for (const auto& e : entries_) {
    blob_.replace(at, e.size(), e);
    at += e.size();
  }
  return &blob_;
}

std::optional<std::vector<AccessEntry>> ReadDescriptor(std::string_view b) {
  constexpr size_t hdr = CsfwSecurityDescriptor::kHeaderSize;
  if (b.size() < hdr || b[0] != 1) return std::nullopt;
  const uint32_t control = get16(b, 2);
  if (!(control & 0x0004) || !(control & 0x8000)) return std::nullopt;
  const uint32_t off = get32(b, 16);
  if (off < hdr || off > b.size() || b.size() - off < 8) return std::nullopt;
  std::string_view acl = b.substr(off);
  if (acl[0] != 2 && acl[0] != 4) return std::nullopt;
  const uint32_t size = get16(acl, 2), count = get16(acl, 4);
  if (size < 8 || size > acl.size()) return std::nullopt;
  acl = acl.substr(0, size);
  std::vector<AccessEntry> out;
  size_t at = 8;
  for (uint32_t i = 0; i < count; ++i) {
    if (acl.size() - at < 8) return std::nullopt;
    const uint32_t len = get16(acl, at + 2);
    if (len < 8 || len > acl.size() - at) return std::nullopt;
    AccessEntry e;
    e.type = static_cast<uint8_t>(acl[at]);
    e.flags = static_cast<uint8_t>(acl[at + 1]);
    e.mask = get32(acl, at + 4);
    e.sid = std::string(acl.substr(at + 8, len - 8));
    out.push_back(std::move(e));
    at += len;
  }
  return out;
}

int32_t ApplyDescriptor(const std::string& path, const SecurityBlob& blob, bool directory) {
  auto entries = ReadDescriptor(blob);
  if (!entries) return 87;
  const auto admins = sec::administrators_group_id();
  std::map<uint32_t, unsigned> users, groups;
  unsigned other = 0;
  bool inherited = false;
  std::optional<uint32_t> file_group;
  // Entries in list order; allowed entries only (denials have no place in
  // the modes: the account simply gets nothing from them).
  for (const auto& e : *entries) {
    if (e.type != ACCESS_ALLOWED_ACE_TYPE) continue;
    sec::Sid sid;
    if (sec::sid_from_bytes(e.sid, sid) != e.sid.size()) return 87;
    const unsigned p = perms(e.mask);
    if (e.flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) inherited = true;
    if (sid == sec::everyone_sid()) {
      other |= p;
    } else if (sid == sec::administrators_sid()) {
      if (admins) groups[*admins] |= p;
    } else if (sid.authority == 22 && sid.sub.size() == 2 && sid.sub[0] == 1) {
      users[sid.sub[1]] |= p;
    } else if (sid.authority == 22 && sid.sub.size() == 2 && sid.sub[0] == 2) {
      groups[sid.sub[1]] |= p;
    }
  }
  // The file's group: Administrators when listed, else the first group.
  if (admins && groups.count(*admins)) file_group = *admins;
  else if (!groups.empty()) file_group = groups.begin()->first;
  // Through one descriptor that does not follow a link in the object's place.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY |
                                        (directory ? O_DIRECTORY : 0));
  if (fd < 0) return errno == ELOOP ? 5 : SystemError(errno);
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) return SystemError(errno);
  unsigned owner = directory ? 7 : 6;
  for (auto [id, p] : users)
    if (id == st.st_uid) owner |= p;
  if (!directory && ((other | [&] { unsigned a = 0; for (auto [i, p] : groups) a |= p; for (auto [i, p] : users) a |= p; return a; }()) & 1))
    owner |= 1;
  users.erase(st.st_uid);
  unsigned group = 0;
  if (file_group) {
    if (fchown(fd, static_cast<uid_t>(-1), *file_group) == 0) {
      group = groups[*file_group];
      groups.erase(*file_group);
    } else {
      file_group.reset();  // not ours to give: the group stays and gets nothing
    }
  }
  if (!file_group) {
    auto g = groups.find(st.st_gid);
    if (g != groups.end()) {
      group = g->second;
      groups.erase(g);
    }
  }
  if (fchmod(fd, (owner << 6) | (group << 3) | other) != 0) return SystemError(errno);
  if (!users.empty() || !groups.empty()) {
    const std::string acl = posix_acl(owner, users, group, groups, other);
    if (fsetxattr(fd, "system.posix_acl_access", acl.data(), acl.size(), 0) != 0 &&
        errno != EOPNOTSUPP)
      return SystemError(errno);
    if (directory && inherited &&
        fsetxattr(fd, "system.posix_acl_default", acl.data(), acl.size(), 0) != 0 &&
        errno != EOPNOTSUPP)
      return SystemError(errno);
  }
  if (fsetxattr(fd, kDescriptorAttribute, blob.data(), blob.size(), 0) != 0 &&
      errno != EOPNOTSUPP && errno != ENOTSUP)
    return SystemError(errno);
  return 0;
}

}  // namespace dbsetup
