// The one directory under which every platform shim keeps its state.
#pragma once

#include <string>
#include <string_view>

#define NTSHIM_EXPORT __attribute__((visibility("default")))

namespace ntshim {

// Default when $NTSHIM_ROOT is unset or empty.
inline constexpr std::string_view kDefaultRoot = "/var/lib/ntshim";

// $NTSHIM_ROOT, read on every call so a test may change it. A relative
// value is made absolute against the working directory of the first call
// that sees it and stays so for the process, whatever directory it moves to.
NTSHIM_EXPORT std::string root();

// root() + "/" + rel, with the directory that would hold it created (0700).
// rel must be relative and must not contain "..": returns "" otherwise.
// On failure *why (when given) names the path and the cause.
NTSHIM_EXPORT std::string path(std::string_view rel, std::string* why = nullptr);

// mkdir -p with the given mode for each missing component; true when the
// directory exists afterwards. On failure *why (when given) names the
// component and the cause ("/x is not a directory", "/x/y: Permission denied").
NTSHIM_EXPORT bool make_dirs(const std::string& dir, unsigned mode = 0700, std::string* why = nullptr);

}  // namespace ntshim
