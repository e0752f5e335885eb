/*
 * Decides by the first test that settles it: unknown credentials, then the uid, then the groups
 * the peer came with.
 */
#include "sender_check.h"

#include <algorithm>

#include "ntshim/security.h"

namespace postora {

bool sender_allowed(const ntshim::pipes::PeerCredentials& peer, const SenderPolicy& policy) {
  if (peer.uid == static_cast<uid_t>(-1)) return false;  // credentials unknown
  if (peer.uid == 0 || peer.uid == policy.service_uid) return true;
  if (!policy.group) return false;
  gid_t g = *policy.group;
  if (peer.gid == g) return true;
  if (std::find(peer.groups.begin(), peer.groups.end(), g) != peer.groups.end()) return true;
  // Asked last, for a membership the credentials do not list.
  return ntshim::security::is_member_of_group(peer.uid, g);
}

}  // namespace postora
