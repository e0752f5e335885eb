// The server's settings, read once at start.
//
//   POSTORA_SENDER_GROUP   group (name or number) whose members may send on
//                          the pipe besides root and the service's own user;
//                          else the first line of $NTSHIM_ROOT/postora/sender_group
//   POSTORA_LIST_HOLD_MS   how long a list requester's connection is held
//                          after the list (default 60000)
#pragma once

#include <cstdint>
#include <string>

#include "sender_check.h"

namespace postora {

struct Config {
  std::string pipe_name;
  uint32_t list_hold_ms;
  SenderPolicy sender;
};

// The defaults: the protocol's pipe, a 60 s hold, the process's own user,
// no sender group.
Config default_config();

// default_config() with the settings applied. Problems (an unknown group)
// are described in *warning; the setting is then left out.
Config load_config(std::string* warning = nullptr);

}  // namespace postora
