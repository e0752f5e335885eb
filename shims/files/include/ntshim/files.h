// The drive table: Windows names with drive letters, as stored formats and
// peers carry them, mapped to directories of this system.
//
// The table is the file ntshim::root()/files/drives, one "X=/directory"
// line per drive. A letter without a line maps to root()/files/drive_x.
#pragma once

#include <string>
#include <string_view>

#define NTSHIM_FILES_EXPORT __attribute__((visibility("default")))

namespace ntshim::files {

// Directory of drive letter (A-Z, either case); "" for anything else.
NTSHIM_FILES_EXPORT std::string drive_root(char letter);
// Records the drive's directory (absolute) in the table; false on failure.
NTSHIM_FILES_EXPORT bool set_drive(char letter, std::string_view dir);
// True when name begins with a drive letter and a colon.
NTSHIM_FILES_EXPORT bool has_drive(std::string_view name);
// "X:\a\b" or "X:/a/b" -> drive_root(X) + "/a/b"; "X:" alone -> the root;
// names without a drive have '\' turned into '/'. "" on a bad drive.
NTSHIM_FILES_EXPORT std::string map_path(std::string_view name);
// The system's Windows and system directories (root()/files/windows and
// its system32).
NTSHIM_FILES_EXPORT std::string windows_dir();
NTSHIM_FILES_EXPORT std::string system_dir();

}  // namespace ntshim::files
