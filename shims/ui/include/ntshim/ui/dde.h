// The Program Manager's DDE interface (service and topic "PROGMAN") as a
// small command interpreter over a store of groups and items.
//
// Store: ntshim::root()/progman/<common|personal>/<key>.grp, one file per
// group (key: the name in lower case, bytes outside [a-z0-9._-] as %XX):
//   line 1   the group's name as given
//   then     one line per item, fields separated by TAB:
//            name, command line, icon path, icon index, working folder,
//            minimise flag
// Names compare without regard to case; a name holds no TAB, CR or LF.
//
// Execute takes one or more "[Command(arg, arg, ...)]"; an argument may be
// in double quotes (then it may hold ',' ')' or blanks). Commands:
//   CreateGroup(name[, path][, common])   ShowGroup(name, show[, common])
//   DeleteGroup(name[, common])           AddItem(command[, name[, icon
//   [, index[, x, y[, folder[, hotkey[, minimise]]]]]]])
//   DeleteItem(name)                      ReplaceItem(name)
// ShowGroup of a group that does not exist creates it (it opens the
// group's window). AddItem and the item commands work on the group shown or
// created last in the conversation.
//
// Request(item) answers, for a group's name, the group's description (of
// the group shown last when it has that name, else of the personal group,
// then of the common one):
//   "<name>",<store path>,<number of items>  then one line per item
//   "<name>","<command>",<folder>,<icon>,0,0,<index>,0,<minimise>
// lines ended by CR LF; for "Groups" the group names, one a line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ntshim/ui/types.h"

namespace ntshim::ui::dde {

// DDE error numbers.
inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kErrDllNotInitialized = 0x4003;
inline constexpr uint32_t kErrInvalidParameter = 0x4006;
inline constexpr uint32_t kErrNoConvEstablished = 0x400A;
inline constexpr uint32_t kErrNotProcessed = 0x4009;
inline constexpr uint32_t kErrExecAckTimeout = 0x4005;

using Instance = uint32_t;      // 0: none
using Conversation = uintptr_t; // 0: none

// DdeInitialize (client only).
NTSHIM_UI_EXPORT uint32_t initialize(Instance& out);
NTSHIM_UI_EXPORT void uninitialize(Instance inst);
// DdeConnect: only service and topic "PROGMAN" (any case) answer.
NTSHIM_UI_EXPORT uint32_t connect(Instance inst, std::string_view service, std::string_view topic,
                                  Conversation& out);
NTSHIM_UI_EXPORT void disconnect(Conversation conv);
// An execute transaction; kErrNotProcessed when a command fails.
NTSHIM_UI_EXPORT uint32_t execute(Conversation conv, std::string_view commands, uint32_t timeout_ms);
// A text request transaction.
NTSHIM_UI_EXPORT uint32_t request(Conversation conv, std::string_view item, std::string& reply,
                                  uint32_t timeout_ms);

// Test switches: the next n transactions of any conversation fail with the
// error (0: none).
NTSHIM_UI_EXPORT void fail_transactions(uint32_t error, int n);

}  // namespace ntshim::ui::dde
