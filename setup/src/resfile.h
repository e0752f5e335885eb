// The locale resource file instncrc.dat: texts by id, dialog templates by
// id and bitmaps by name, read from one text file per locale and code set.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ntshim/ui/afx.h"

namespace dbsetup {

class ResourceFile {
 public:
  // Reads and parses the file; false with a reason in *error.
  bool Load(const std::string& path, std::string* error = nullptr);
  // Parses the file's text (used by Load and by the fuzz target).
  bool Parse(std::string_view text, std::string* error = nullptr);

  const std::string* Text(int id) const;
  const ntshim::ui::DialogTemplate* Dialog(int id) const;
  // Bitmap by name, case ignored: a packed device-independent bitmap.
  const std::string* Bitmap(std::string_view name) const;
  const std::string& Path() const { return path_; }
  size_t TextCount() const { return texts_.size(); }

  static constexpr size_t kMaxFile = 4u << 20;
  static constexpr size_t kMaxText = 4096;
  static constexpr size_t kMaxBitmap = 1u << 20;

 private:
  std::string path_;
  std::map<int, std::string> texts_;
  std::map<int, ntshim::ui::DialogTemplate> dialogs_;
  std::map<std::string, std::string> bitmaps_;  // by upper-case name
};

}  // namespace dbsetup
