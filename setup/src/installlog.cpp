/*
 * Keeps the install log's entries below the objects key and the use counts below the reference
 * key. Each call reaches its key through Sub or opens it by name, and an opened sub-key is let go
 * on return, so only the two borrowed pointers last between calls. Apart from CountEntries, the
 * entry calls answer 1 or 0, with 0 also standing for a closed key. Changes to a count hold the
 * registry's change lock from the read to the write, so two installations cannot both start from
 * the same old count.
 */
#include "installlog.h"

#include <memory>

#include "regkey.h"

namespace dbsetup {

namespace reg = ntshim::reg;

namespace {

int clamp16(uint64_t v) { return v > 0xFFFF ? 0xFFFF : static_cast<int>(v); }

// The key itself for "", else its sub-key opened with the mode.
struct Sub {
  // key stays null when the base is missing or closed or the sub-key does not open, so callers
  // test the object before using it. For "" the key is borrowed and owned stays empty.
  Sub(CsfwRegKey* k, std::string_view sub, int mode) {
    if (!k || !k->IsOpen()) return;
    if (sub.empty()) {
      key = k;
    } else {
      owned = k->OpenSubKey(sub, mode);
      key = owned.get();
    }
  }
  explicit operator bool() const { return key != nullptr; }
  CsfwRegKey* operator->() const { return key; }
  CsfwRegKey* key = nullptr;
  std::unique_ptr<CsfwRegKey> owned;
};

}  // namespace

CsfwInstallLog::CsfwInstallLog(CsfwRegKey* objects, CsfwRegKey* references)
    : objects_(objects), refs_(references) {}

int CsfwInstallLog::WriteEntry(std::string_view value, const char* text, int mode,
                               std::string_view subkey) {
  Sub k(objects_, subkey, CsfwRegKey::kCreate);
  if (!k) return 0;
  if (mode == kKeepExisting) {
    std::string old;
    int32_t e = k->GetString(value, old);
    // Only a value reported as not found is written; any other outcome, a read error included,
    // leaves it alone and answers 0.
    if (e != reg::kFileNotFound) return 0;
  }
  return k->SetString(value, text ? text : "") == 0 ? 1 : 0;
}

int CsfwInstallLog::ReadEntry(std::string_view value, std::string& text, std::string_view subkey) {
  Sub k(objects_, subkey, CsfwRegKey::kOpenAll);
  return k && k->GetString(value, text) == 0 ? 1 : 0;
}

int CsfwInstallLog::EnumEntry(uint32_t index, std::string& name, std::string_view subkey) {
  Sub k(objects_, subkey, CsfwRegKey::kOpenAll);
  return k && k->EnumValue(index, name) == 0 ? 1 : 0;
}

int CsfwInstallLog::EnumSubEntry(uint32_t index, std::string& name, std::string_view subkey) {
  Sub k(objects_, subkey, CsfwRegKey::kOpenAll);
  return k && k->EnumSubKey(index, name) == 0 ? 1 : 0;
}

int32_t CsfwInstallLog::CountEntries(int32_t* longest, std::string_view subkey) {
  if (!objects_ || !objects_->IsOpen()) return 0;
  Sub k(objects_, subkey, CsfwRegKey::kOpenAll);
  if (!k) return 0;
  return k->GetValueCount(longest);
}

int CsfwInstallLog::EntryKeyExists(std::string_view subkey) {
  Sub k(objects_, subkey, CsfwRegKey::kOpenAll);
  return k ? 1 : 0;
}

int CsfwInstallLog::DeleteEntryKey(std::string_view subkey, int with_subkeys) {
  // An empty name would mean the objects key itself, so it is refused.
  if (!objects_ || !objects_->IsOpen() || subkey.empty()) return 0;
  if (with_subkeys) {
    auto k = objects_->OpenSubKey(subkey, CsfwRegKey::kOpenAll);
    // What lies below goes first; if that fails, or the key does not exist, nothing more is
    // deleted.
    if (!k || k->DeleteSubKeys() != 0) return 0;
  }
  return objects_->DeleteSubKey(subkey) == 0 ? 1 : 0;
}

int CsfwInstallLog::DeleteEntry(std::string_view value, std::string_view subkey) {
  Sub k(objects_, subkey, CsfwRegKey::kOpenAll);
  return k && k->DeleteValue(value) == 0 ? 1 : 0;
}

int CsfwInstallLog::IncrementRef(std::string_view name, std::string_view kind) {
  if (!refs_ || !refs_->IsOpen()) return 0;
  reg::ChangeLock lock(refs_->Handle());
  Sub k(refs_, kind, CsfwRegKey::kCreate);
  if (!k) return 0;
  uint32_t count = 0;
  // A missing or unreadable count starts at 0, so the first user writes 1.
  if (k->GetDword(name, count) != 0) count = 0;
  // A full count stays as it is, since adding 1 would wrap to 0 and make the object look unused. A
  // failed write answers the old count.
  if (count == 0xFFFFFFFFu || k->SetDword(name, count + 1) != 0) return clamp16(count);
  // The stored count is not clamped, only the answer: 70000 in the registry answers 65535.
  return clamp16(uint64_t{count} + 1);
}

int CsfwInstallLog::DecrementRef(std::string_view name, std::string_view kind) {
  if (!refs_ || !refs_->IsOpen()) return 0;
  reg::ChangeLock lock(refs_->Handle());
  // Opens without creating, so taking a use away leaves no empty key behind.
  Sub k(refs_, kind, CsfwRegKey::kOpenAll);
  if (!k) return 0;
  uint32_t count = 0;
  int32_t e = k->GetDword(name, count);
  if (e == reg::kFileNotFound) return 0;
  // A count of 1 (or a value that holds no count) leaves with its last user.
  if (e != 0 || count <= 1) {
    k->DeleteValue(name);
    return 0;
  }
  if (k->SetDword(name, count - 1) != 0) return clamp16(count);
  return clamp16(count - 1);
}

// Takes no lock and opens for reading only; an absent or unreadable count answers 0.
int CsfwInstallLog::GetRef(std::string_view name, std::string_view kind) {
  if (!refs_ || !refs_->IsOpen()) return 0;
  Sub k(refs_, kind, CsfwRegKey::kOpenRead);
  uint32_t count = 0;
  if (!k || k->GetDword(name, count) != 0) return 0;
  return clamp16(count);
}

}  // namespace dbsetup
