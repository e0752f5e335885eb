/*
 * Keeps the state, name and kind of the client slots consistent under one mutex. A slot is found
 * free, marked busy, registered and at last marked ended, after which it can be found again. Once
 * stopping is set, states and registrations are frozen, while the readers still answer from what
 * was stored.
 */
#include "slot_table.h"

#include <cstring>

namespace postora {

std::optional<size_t> SlotTable::find_free_slot_locked() const {
  for (size_t i = 0; i < slots.size(); ++i)
    if (slots[i].state != SlotState::busy) return i;
  return std::nullopt;
}

void SlotTable::set_slot_state(size_t slot, SlotState state) {
  // std::mutex is not recursive, so a caller that still holds mu after find_free_slot_locked()
  // must not call this.
  std::lock_guard<std::mutex> g(mu);
  if (stopping || slot >= slots.size()) return;
  ClientSlot& s = slots[slot];
  s.state = state;
  if (state == SlotState::ended) {
    std::memset(s.name, 0, sizeof s.name);
    s.kind = ClientKind::not_registered;
    slot_ended.notify_all();
  }
}

bool SlotTable::register_client(size_t slot, ClientKind kind, std::string_view name) {
  std::lock_guard<std::mutex> g(mu);
  if (stopping || slot >= slots.size() || slots[slot].state != SlotState::busy) return false;
  ClientSlot& s = slots[slot];
  std::memset(s.name, 0, sizeof s.name);
  // The cut to kNameMax keeps the copy inside s.name, and the zeroing before it supplies the
  // terminating NUL.
  std::string_view n = name.substr(0, kNameMax);
  if (!n.empty()) std::memcpy(s.name, n.data(), n.size());
  s.kind = kind;
  return true;
}

std::string SlotTable::client_name_of(size_t slot) {
  std::lock_guard<std::mutex> g(mu);
  if (slot >= slots.size() || slots[slot].state != SlotState::busy) return "Unknown";
  // A busy slot that has not registered gives "", not "Unknown".
  return slots[slot].name;
}

size_t SlotTable::count_named_clients() {
  std::lock_guard<std::mutex> g(mu);
  size_t n = 0;
  for (const auto& s : slots)
    if (s.state == SlotState::busy && s.kind == ClientKind::named) ++n;
  return n;
}

std::vector<std::string> SlotTable::named_clients() {
  std::lock_guard<std::mutex> g(mu);
  std::vector<std::string> out;
  for (const auto& s : slots)
    if (s.state == SlotState::busy && s.kind == ClientKind::named) out.emplace_back(s.name);
  return out;
}

}  // namespace postora
