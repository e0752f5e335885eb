// The one directory under which every platform shim keeps its state.
#pragma once

#include <string>
#include <string_view>

#define NTSHIM_EXPORT __attribute__((visibility("default")))

namespace ntshim {

// Default when $NTSHIM_ROOT is unset or empty.
inline constexpr std::string_view kDefaultRoot = "/var/lib/ntshim";

// $NTSHIM_ROOT, read on every call so a test may change it.
NTSHIM_EXPORT std::string root();

// root() + "/" + rel, with the directory that would hold it created (0700).
// rel must be relative and must not contain "..": returns "" otherwise.
NTSHIM_EXPORT std::string path(std::string_view rel);

// mkdir -p with the given mode for each missing component; true when the
// directory exists afterwards.
NTSHIM_EXPORT bool make_dirs(const std::string& dir, unsigned mode = 0700);

}  // namespace ntshim
