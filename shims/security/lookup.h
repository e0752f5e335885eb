// The reentrant passwd and group lookups, with a buffer that grows while
// the C library asks for more room.
#pragma once

#include <cerrno>
#include <vector>

namespace ntshim::security {

// call(record, buffer, size, &result) is one of getpwuid_r, getpwnam_r,
// getgrgid_r or getgrnam_r bound to its key; true when an entry was found.
template <class Rec, class Call>
bool lookup_entry(Rec& rec, std::vector<char>& buf, Call call) {
  for (buf.resize(1024);; buf.resize(buf.size() * 2)) {
    Rec* res = nullptr;
    int r = call(&rec, buf.data(), buf.size(), &res);
    if (r == ERANGE && buf.size() < (1u << 20)) continue;
    return r == 0 && res;
  }
}

}  // namespace ntshim::security
