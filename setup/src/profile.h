// Reading one section of a profile (INI) file the way the system's
// profile-section reader does: entries as NUL-terminated texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dbsetup {

// Copies the entries of the named section (name compared without regard to
// case) into buf: each line as stored, NUL-terminated, the list ended by a
// second NUL. Answers the number of bytes copied without the final NUL, or
// size - 2 when the section did not fit. A missing file or section gives
// an empty list (0). Lines starting with ';' and empty lines are skipped;
// a CR before the line end is dropped.
size_t GetProfileSection(std::string_view file_text, std::string_view section, char* buf,
                         size_t size);

// True when the text can be a profile file: no control bytes but tab, CR
// and LF, and, when it holds any line that is not empty or a comment, at
// least one section line ("[...]").
bool LooksLikeProfile(std::string_view file_text);

// Reads the file (at most kMaxProfile bytes); false when it is larger, not
// a regular file or cannot be read, with the reason (an errno value: EFBIG
// too large, EINVAL not a regular file) in *error. A missing file reads as
// empty.
bool ReadProfileFile(const std::string& path, std::string& text, int* error = nullptr);
inline constexpr size_t kMaxProfile = 8u << 20;

}  // namespace dbsetup
