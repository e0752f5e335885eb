// The uninstall log: per instance, every object set-up created or found
// ("New" or "Old" by kind), and machine-wide, how many installations use
// each object. Sub-key arguments are paths in '^' notation below the
// objects key (or the reference key for counts); "" means the key itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dbsetup {

class CsfwRegKey;

class CsfwInstallLog {
 public:
  // Both keys stay the caller's; either may be closed.
  CsfwInstallLog(CsfwRegKey* objects, CsfwRegKey* references);

  enum WriteMode { kKeepExisting = 0, kOverwrite = 2 };
  int WriteEntry(std::string_view value, const char* text, int mode, std::string_view subkey = "");
  int ReadEntry(std::string_view value, std::string& text, std::string_view subkey = "");
  int EnumEntry(uint32_t index, std::string& name, std::string_view subkey = "");
  int EnumSubEntry(uint32_t index, std::string& name, std::string_view subkey = "");
  int32_t CountEntries(int32_t* longest, std::string_view subkey = "");
  int EntryKeyExists(std::string_view subkey);
  int DeleteEntryKey(std::string_view subkey, int with_subkeys);
  int DeleteEntry(std::string_view value, std::string_view subkey = "");

  // Reference counts, read and written under the registry's change lock.
  // Results are 16-bit counts; a count above 65535 answers 65535.
  int IncrementRef(std::string_view logged_name, std::string_view kind);
  int DecrementRef(std::string_view logged_name, std::string_view kind);
  int GetRef(std::string_view logged_name, std::string_view kind);

  CsfwRegKey* ObjectsKey() const { return objects_; }
  CsfwRegKey* ReferenceKey() const { return refs_; }

 private:
  CsfwRegKey* objects_;
  CsfwRegKey* refs_;
};

}  // namespace dbsetup
