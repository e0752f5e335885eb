// Security identifiers, access-control lists and self-relative security
// descriptors in their published binary layouts, a file's descriptor kept in
// the xattr user.nt.sd, and an account table seeded with the well-known SIDs
// (Linux users are S-1-22-1-<uid>, groups S-1-22-2-<gid>).
//
// SIDs: see sid.h.
// ACL: revision, 0, size (16 bits), ACE count (16 bits), 0 (16 bits), then
// the ACEs: type, flags, size (16 bits), access mask, SID.
// Descriptor (self-relative): revision 1, 0, control (16 bits, 0x8000 set),
// offsets of owner, group, SACL and DACL (32 bits each, 0 for none), then
// owner, group, SACL and DACL in that order. All little-endian.
#pragma once

#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ntshim/root.h"
#include "ntshim/sid.h"

namespace ntshim::security {

struct Ace {
  uint8_t type = 0;  // 0 allowed, 1 denied, 2 audit
  uint8_t flags = 0;
  uint32_t mask = 0;
  Sid sid;
  bool operator==(const Ace&) const = default;
};

struct Acl {
  uint8_t revision = 2;
  std::vector<Ace> aces;
  bool operator==(const Acl&) const = default;
};

constexpr uint16_t kSeDaclPresent = 0x0004;
constexpr uint16_t kSeSaclPresent = 0x0010;
constexpr uint16_t kSeSelfRelative = 0x8000;

struct Descriptor {
  uint16_t control = kSeSelfRelative;
  std::optional<Sid> owner, group;
  std::optional<Acl> sacl, dacl;
  bool operator==(const Descriptor&) const = default;
};

NTSHIM_EXPORT std::vector<uint8_t> encode_acl(const Acl& a);
NTSHIM_EXPORT bool decode_acl(const uint8_t* p, size_t n, Acl* out);

NTSHIM_EXPORT std::vector<uint8_t> encode_descriptor(const Descriptor& d);
NTSHIM_EXPORT bool decode_descriptor(const uint8_t* p, size_t n, Descriptor* out);

// The descriptor of a file (xattr user.nt.sd); false when it has none or
// it does not decode.
NTSHIM_EXPORT bool get_file_descriptor(const std::string& path, Descriptor* out);
// Setting a descriptor also gives the file the modes of its DACL's allowed
// entries (owner, group, Everyone as others) and a POSIX access list for
// further accounts; a descriptor without a DACL leaves the modes. The path
// is not followed when it is a link.
NTSHIM_EXPORT bool set_file_descriptor(const std::string& path, const Descriptor& d);
// The same on an open file; 0 or an errno value.
NTSHIM_EXPORT int apply_descriptor(int fd, const Descriptor& d);

// What a program that protects its own new objects adds to the mapping.
struct ModeRules {
  // The owner keeps rw (rwx on folders) and, on files, x when any entry
  // grants it.
  bool owner_keeps_access = false;
  // The file's group becomes Administrators when listed, else the first
  // group listed, where the process may give it.
  bool take_group = false;
  // A file system without user attributes does not fail the call.
  bool store_optional = false;
};
// The one mapping of a descriptor to modes, POSIX access lists and the
// stored descriptor, from its stored bytes (kept as given); 0, an errno
// value, or EBADMSG when the bytes are no descriptor. The rules of every
// caller: allowed entries only; Everyone gives others' modes, Administrators
// the administrators group, S-1-22-1-N user N, S-1-22-2-N group N; accounts
// beyond the file's owner and group go into the access list (and, on a
// folder with an inherited entry, into its default list).
NTSHIM_EXPORT int apply_descriptor_bytes(int fd, const uint8_t* p, size_t n, const ModeRules& rules);
// The POSIX access list in its extended-attribute form (version 2, then
// {tag, perm, id} entries in tag and id order): owner, further users, the
// group, further groups, the mask and others.
NTSHIM_EXPORT std::string posix_acl_xattr(unsigned owner, const std::map<uint32_t, unsigned>& users, unsigned group,
                                          const std::map<uint32_t, unsigned>& groups, unsigned other);

struct Account {
  std::string domain;
  std::string name;
  uint32_t use = 0;  // 1 user, 2 group, 4 alias, 5 well-known group
};
// The account of a SID: the well-known table, then the system's users and
// groups.
NTSHIM_EXPORT std::optional<Account> lookup_sid(const Sid& s);

}  // namespace ntshim::security

extern "C" {
// Names the account of a binary SID. With buffers too small: 0, the needed
// sizes (terminators included) in *name_len and *domain_len, errno 122
// (insufficient buffer). Unknown SID: 0, errno 1332.
NTSHIM_EXPORT int32_t LookupAccountSidA(const char* system, const void* sid, char* name, uint32_t* name_len,
                                        char* domain, uint32_t* domain_len, uint32_t* use);
}
