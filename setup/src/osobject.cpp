/*
 * Keeps the install log and the reference counts in step for the objects that set-up creates or
 * finds. LogCreate records an object and counts it, LogRemove drops the record and answers how
 * many users remain, and RemoveAll runs through the records of one kind and deletes what nobody
 * else uses. The kind, the key-entry flag and the machine decide under which name an object is
 * logged, so SetMachine has to come before the logging calls.
 */
#include "osobject.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "fmt.h"
#include "installlog.h"
#include "regkey.h"
#include "sfwapp.h"
#include "winhelpers.h"

namespace dbsetup {

CsfwOSObject::CsfwOSObject(CsfwInstallLog* log) : log_(log) {}
CsfwOSObject::~CsfwOSObject() = default;

// Defaults for kinds that don't override them: removal reports success without doing anything, no
// object exists, and every record is due for removal.
int32_t CsfwOSObject::RemoveObject(std::string_view) { return 0; }
int CsfwOSObject::Exists(std::string_view) { return 0; }
int CsfwOSObject::ShouldRemove(std::string_view) { return 1; }

// Key-entry kinds give each object its own log key, such as "OS Object^name". The others share the
// kind's key and keep one value per object.
std::string CsfwOSObject::GetLogKey(std::string_view logged_name) {
  if (!key_entry_) return kind_;
  return kind_ + '^' + std::string(logged_name);
}

void CsfwOSObject::Report(std::string_view text, bool newline) {
  if (CsfwApp* app = SfwApp()) app->LogLine(std::string(text).c_str(), newline);
}

std::string CsfwOSObject::LoadText(int id) {
  CsfwApp* app = SfwApp();
  return app ? app->LoadText(id) : std::string();
}

void CsfwOSObject::SetStatusText(std::string_view text) { dbsetup::SetStatusText(text); }

void CsfwOSObject::SetMachine(const char* machine) {
  // A string_view must not be built from a null pointer, hence the empty text.
  std::string_view m = machine ? machine : "";
  if (m.empty()) {
    machine_.clear();
    return;
  }
  // "HOST", "\HOST" and "\\HOST" all end up as "\\HOST", so one machine gives one logged name.
  for (int i = 0; i < 2 && !m.empty() && m[0] == '\\'; ++i) m.remove_prefix(1);
  machine_ = Clip("\\\\" + std::string(m), 20);
}

std::string CsfwOSObject::LoggedName(std::string_view name) const {
  if (machine_.empty()) return std::string(name);
  return machine_ + '\\' + std::string(name);
}

int CsfwOSObject::LogCreate(std::string_view name, bool is_new, const char* text) {
  if (!log_) return 0;
  const std::string logged = LoggedName(name);
  const std::string entry = GetLogKey(logged);
  // The counts and the entry change together, under the registry's lock.
  std::optional<ntshim::reg::ChangeLock> lock;
  // The lock lasts until the function returns. Without an open reference key the changes go ahead
  // unlocked.
  if (CsfwRegKey* refs = log_->ReferenceKey(); refs && refs->IsOpen()) lock.emplace(refs->Handle());
  std::string old;
  // An object already in this log is not counted again, so repeating an installation leaves its
  // count alone.
  const bool have = key_entry_ ? log_->EntryKeyExists(entry) != 0
                               : log_->ReadEntry(logged, old, kind_) != 0;
  if (!have) {
    // A found object nobody has counted yet gets a second count. Removal then goes from 2 to 1 and
    // the object stays, while a new object goes from 1 to 0 and may be deleted.
    if (log_->IncrementRef(logged, kind_) == 1 && !is_new) log_->IncrementRef(logged, kind_);
  }
  const std::string value = key_entry_ ? "Object" : logged;
  if (key_entry_ && have) log_->ReadEntry(value, old, entry);
  // An object recorded as found ("Old") keeps that record.
  int mode = is_new && old != "Old" ? CsfwInstallLog::kOverwrite : CsfwInstallLog::kKeepExisting;
  log_->WriteEntry(value, text ? text : (is_new ? "New" : "Old"), mode, entry);
  return 1;
}

int32_t CsfwOSObject::LogRemove(std::string_view name) {
  if (!log_) return -1;
  const std::string logged = LoggedName(name);
  const std::string entry = GetLogKey(logged);
  std::optional<ntshim::reg::ChangeLock> lock;
  if (CsfwRegKey* refs = log_->ReferenceKey(); refs && refs->IsOpen()) lock.emplace(refs->Handle());
  // An object without a count was never counted as created by set-up
  // (its count is missing or the counts cannot be read): its entry goes,
  // the object stays, as if another installation still used it.
  const int before = log_->GetRef(logged, kind_);
  // The record goes first, and the count is lowered only if that worked, so a failed deletion
  // leaves the count untouched.
  int ok = key_entry_ ? log_->DeleteEntryKey(entry, 1) : log_->DeleteEntry(logged, kind_);
  if (!ok) return -1;
  const int left = log_->DecrementRef(logged, kind_);
  return before == 0 ? 1 : left;
}

int CsfwOSObject::LogSubEntry(std::string_view name, const char* subkey, std::string_view value,
                              const char* text) {
  // Only key-entry kinds have a key of their own to hold further values; for the others nothing is
  // written and the answer is 0.
  if (!log_ || !key_entry_) return 0;
  std::string entry = GetLogKey(LoggedName(name));
  if (subkey && *subkey) entry += '^' + std::string(subkey);
  log_->WriteEntry(value, text, CsfwInstallLog::kOverwrite, entry);
  return 1;
}

int CsfwOSObject::RemoveAll() {
  if (!log_) return 0;
  int32_t longest = 0;
  if (log_->CountEntries(&longest, kind_) <= 0) return 1;
  std::vector<std::string> names;
  std::string n;
  // All names are collected before anything is removed, because LogRemove deletes entries and
  // would shift the index of those still to come.
  for (uint32_t i = 0; log_->EnumEntry(i, n, kind_); ++i) names.push_back(n);
  // Longest first puts "HKEY_USERS\A\B" ahead of "HKEY_USERS\A", so a sub-key is handled before
  // the key that contains it.
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  bool kept = false, failed = false;
  for (std::string name : names) {
    if (!ShouldRemove(name)) {
      kept = true;
      continue;
    }
    std::string machine;
    // LogRemove finds the record through LoggedName, which uses the current machine. It therefore
    // has to be set for each entry, and cleared for a local one so that the previous machine
    // doesn't stick.
    if (name.starts_with("\\\\") && SplitMachinePath(name, machine)) SetMachine(machine.c_str());
    else SetMachine(nullptr);
    // The count and the object go together under the counts' lock: another
    // set-up program cannot count the object again before it is deleted.
    std::optional<ntshim::reg::ChangeLock> lock;
    if (CsfwRegKey* refs = log_->ReferenceKey(); refs && refs->IsOpen()) lock.emplace(refs->Handle());
    // Only a remaining count of 0 allows deletion. A positive count or a record that could not be
    // dropped leaves the object in place.
    if (LogRemove(name) != 0) continue;
    // The logged name starts with the root: "HKEY_USERS\A\B" splits into "HKEY_USERS" and "A\B".
    size_t cut = name.find('\\');
    if (cut == std::string::npos) continue;
    const std::string root_name = name.substr(0, cut), rest = name.substr(cut + 1);
    Root root;
    if (root_name == "HKEY_LOCAL_MACHINE") root = HKEY_LOCAL_MACHINE;
    else if (root_name == "HKEY_CURRENT_USER") root = HKEY_CURRENT_USER;
    else if (root_name == "HKEY_CLASSES_ROOT") root = HKEY_CLASSES_ROOT;
    else if (root_name == "HKEY_USERS") root = HKEY_USERS;
    else continue;
    auto* key = dynamic_cast<CsfwRegKey*>(this);
    if (!key) continue;
    if (key->RemoveAt(rest, root) != 0) {
      FmtArg args[] = {root_name, rest};
      Report(FormatChecked(LoadText(71), BuiltinText(71), args), true);
      failed = true;
    }
  }
  // Entries refused by ShouldRemove still need their records, so the kind's key goes only when
  // there were none.
  if (!kept) log_->DeleteEntryKey(kind_, 1);
  return failed ? 0 : 1;
}

}  // namespace dbsetup
