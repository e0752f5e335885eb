// The server's settings, read once at start.
//
//   POSTORA_SENDER_GROUP   group (name or number) whose members may send on
//                          the pipe besides root and the service's own user;
//                          else the first line of $NTSHIM_ROOT/postora/sender_group
//   POSTORA_LIST_HOLD_MS   how long a list requester's connection is held
//                          after the list (default 60000)
//   POSTORA_FIRST_MESSAGE_MS  how long a connection may stay without sending
//                          its first message (the registration) before it
//                          is closed; for a refused sender, how long it may
//                          stay without sending a message (default 30000)
//   POSTORA_PENDING_PER_UID  connections of one user that may wait at once
//                          for their registration or be held refused; more
//                          are closed at once (default 128)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sender_check.h"

namespace postora {

inline constexpr uint32_t kDefaultFirstMessageMs = 30000;
inline constexpr uint32_t kDefaultPendingPerUid = 128;  // a burst of one user's clients; half the slots

struct Config {
  std::string pipe_name;
  uint32_t list_hold_ms;
  uint32_t first_message_ms = kDefaultFirstMessageMs;
  uint32_t pending_per_uid = kDefaultPendingPerUid;
  SenderPolicy sender;
};

// The group named by the sender-group file's content: its first line,
// without surrounding blanks; "" when there is none or it holds control
// characters.
std::string sender_group_from_file(std::string_view content);

// The defaults: the protocol's pipe, a 60 s hold, the process's own user,
// no sender group.
Config default_config();

// default_config() with the settings applied. Problems (an unknown group)
// are described in *warning; the setting is then left out.
Config load_config(std::string* warning = nullptr);

}  // namespace postora
