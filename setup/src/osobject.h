// Base of the install objects: what every kind of object that set-up
// creates shares - its machine, its log rules and the generic removal of
// every recorded object of its kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dbsetup {

class CsfwInstallLog;

class CsfwOSObject {
 public:
  explicit CsfwOSObject(CsfwInstallLog* log = nullptr);
  virtual ~CsfwOSObject();
  CsfwOSObject(const CsfwOSObject&) = delete;
  CsfwOSObject& operator=(const CsfwOSObject&) = delete;

  virtual int32_t RemoveObject(std::string_view name);
  virtual int Exists(std::string_view name);
  virtual std::string GetLogKey(std::string_view logged_name);
  virtual int ShouldRemove(std::string_view logged_name);
  virtual void Report(std::string_view text, bool newline);
  virtual std::string LoadText(int id);
  virtual void SetStatusText(std::string_view text);

  // None or empty clears; otherwise up to two leading backslashes are
  // dropped and "\\" put in front (at most 19 characters are kept).
  void SetMachine(const char* machine);
  const std::string& GetMachine() const { return machine_; }
  CsfwInstallLog* GetLog() const { return log_; }
  const std::string& GetKind() const { return kind_; }
  int IsKeyEntry() const { return key_entry_; }
  uint8_t policy = 0;  // existing objects: 0 replace, 2 keep

  // The log rules: record a created or found object; drop its record and
  // answer the remaining count (-1 when the record could not be dropped, 1
  // when the object had no count: set-up never counted it as its own);
  // a value below a key-entry object's record.
  int LogCreate(std::string_view name, bool is_new, const char* text = nullptr);
  int32_t LogRemove(std::string_view name);
  int LogSubEntry(std::string_view name, const char* subkey, std::string_view value,
                  const char* text);

  // Removes every recorded object of this kind that no other installation
  // uses: 1 when all that were due are gone, 0 otherwise or without log.
  virtual int RemoveAll();

 protected:
  std::string LoggedName(std::string_view name) const;

  std::string machine_;
  CsfwInstallLog* log_;
  int key_entry_ = 0;
  std::string kind_ = "OS Object";
};

}  // namespace dbsetup
