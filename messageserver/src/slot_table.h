// The 256 client slots of the message server and the lock that guards them.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ntshim/pipes.h"
#include "protocol.h"

namespace postora {

enum class SlotState : uint32_t { never_used = 0, busy = 1, ended = 2 };
enum class ClientKind : uint32_t { not_registered = 0, named = 1, list_requester = 2 };

struct ClientSlot {
  std::thread listener;                       // the thread that owns the slot
  SlotState state = SlotState::never_used;
  ntshim::pipes::Pipe* pipe = nullptr;        // the connection, while its thread runs
  char name[20] = {};                         // NUL-terminated, at most 18 characters
  ClientKind kind = ClientKind::not_registered;
};

// Every member takes the table's lock itself unless its name ends in
// _locked (the caller holds `mu`).
class SlotTable {
 public:
  std::mutex mu;
  std::condition_variable slot_ended;  // the free-slot event
  std::array<ClientSlot, kSlotCount> slots;
  // Set under `mu` (waits on slot_ended see it); a connection's read loop
  // looks at it without the lock.
  std::atomic<bool> stopping{false};

  // First slot, in table order, that is not busy.
  std::optional<size_t> find_free_slot_locked() const;

  // Stores the state; for ended it also clears name and kind and wakes a
  // waiting starter. Does nothing once a stop has begun.
  void set_slot_state(size_t slot, SlotState state);

  // Stores the registration of a busy slot; false (nothing stored) when the
  // slot is not busy or a stop has begun.
  bool register_client(size_t slot, ClientKind kind, std::string_view name);

  // The slot's name, or "Unknown" when the slot is not busy.
  std::string client_name_of(size_t slot);

  size_t count_named_clients();

  // Names of the busy named clients, in table order.
  std::vector<std::string> named_clients();
};

}  // namespace postora
