/*
 * Builds access lists as descriptor bytes, decodes such bytes and applies them to files and
 * folders. Init comes first, then AddAccount for each entry, then GetDescriptor, which lays the
 * collected entries out in blob_. The machine must be set before accounts are added, because names
 * are looked up at that moment. ReadDescriptor and ApplyDescriptor work from the bytes alone.
 */
#include "secdesc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "fmt.h"
#include "ntshim/accounts.h"
#include "ntshim/descriptors.h"
#include "ntshim/identity.h"
#include "syserr.h"
#include <hostbase/byteorder.h>

namespace dbsetup {

namespace sec = ntshim::security;

namespace {

void put16(std::string& b, size_t at, uint32_t v) { hb_put_le16(&b[at], static_cast<uint16_t>(v)); }
void put32(std::string& b, size_t at, uint32_t v) { hb_put_le32(&b[at], v); }

}  // namespace

void CsfwSecurityDescriptor::SetMachine(const char* machine) {
  std::string_view m = machine ? machine : "";
  // At most two backslashes are dropped, so "HOST" and "\\HOST" both end as "\\HOST".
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
  // Starts with the 8-byte list header that GetDescriptor writes. With 28-byte identifiers an
  // entry takes 36 bytes: 28 entries make 1016 and fit, a 29th would make 1052 and is refused.
  size_t used = 8;
  for (const auto& e : entries_) used += e.size();
  if (used + ace.size() > kAclSize) return 1344;  // ERROR_ALLOTTED_SPACE_EXCEEDED
  entries_.insert(entries_.begin(), ace);
  return 0;
}

const SecurityBlob* CsfwSecurityDescriptor::GetDescriptor() {
  if (!init_) return nullptr;
  // Rebuilt from zeros on each call, so the owner, group and system list offsets stay 0, meaning
  // absent. The caller gets a pointer to blob_ itself, which Init empties.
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
    // Equal lengths keep the blob's size fixed, and the limit in AddAccount keeps the entries
    // inside the list.
    blob_.replace(at, e.size(), e);
    at += e.size();
  }
  return &blob_;
}

std::optional<std::vector<AccessEntry>> ReadDescriptor(std::string_view b) {
  sec::Descriptor d;
  if (!sec::decode_descriptor(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &d) || !d.dacl ||
      !(d.control & sec::kSeSelfRelative))
    return std::nullopt;
  // An access list without entries gives an empty vector, which differs from none.
  std::vector<AccessEntry> out;
  for (const sec::Ace& a : d.dacl->aces) {
    const std::vector<uint8_t> sid = sec::encode_sid(a.sid);
    out.push_back(AccessEntry{a.type, a.flags, a.mask, std::string(sid.begin(), sid.end())});
  }
  return out;
}

int32_t ApplyDescriptor(const std::string& path, const SecurityBlob& blob, bool directory) {
  // Through one descriptor that does not follow a link in the object's place.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY |
                                        (directory ? O_DIRECTORY : 0));
  // For a file, O_NOFOLLOW makes a link fail with ELOOP, reported as 5, a refused change.
  if (fd < 0) return errno == ELOOP ? 5 : SystemError(errno);
  // The security shim's mapping, with what set-up's own objects need: the
  // installing owner keeps its access and the object gets the listed group.
  sec::ModeRules rules;
  rules.owner_keeps_access = true;
  rules.take_group = true;
  rules.store_optional = true;
  const int e = sec::apply_descriptor_bytes(fd, reinterpret_cast<const uint8_t*>(blob.data()), blob.size(), rules);
  close(fd);
  if (e == EBADMSG) return 87;
  return e ? SystemError(e) : 0;
}

}  // namespace dbsetup
