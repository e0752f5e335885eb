// Who may send on the message pipe: root, the service's own user, or a
// member of the configured sender group.
#pragma once

#include <sys/types.h>

#include <optional>

#include "ntshim/pipes.h"

namespace postora {

struct SenderPolicy {
  uid_t service_uid = 0;
  std::optional<gid_t> group;  // none: only root and the service's user
};

bool sender_allowed(const ntshim::pipes::PeerCredentials& peer, const SenderPolicy& policy);

}  // namespace postora
