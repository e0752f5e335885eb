// The Windows system error that stands for an errno value.
#pragma once

#include <cerrno>
#include <cstdint>

namespace dbsetup {

inline int32_t SystemError(int e) {
  switch (e) {
    case 0: return 0;
    case ENOENT: return 2;         // ERROR_FILE_NOT_FOUND
    case ENOTDIR: return 3;        // ERROR_PATH_NOT_FOUND
    case EMFILE: case ENFILE: return 4;
    case EACCES: case EPERM: return 5;
    case ENOMEM: return 8;
    case EROFS: return 19;         // ERROR_WRITE_PROTECT
    case ETXTBSY: case EBUSY: return 32;  // ERROR_SHARING_VIOLATION
    case EINVAL: return 87;
    case ENOSPC: return 112;
    case ENOTEMPTY: return 145;    // ERROR_DIR_NOT_EMPTY
    case EEXIST: return 183;       // ERROR_ALREADY_EXISTS
    case ENAMETOOLONG: return 206;
    case ELOOP: return 1921;       // ERROR_CANT_RESOLVE_FILENAME
    default: return 31;            // ERROR_GEN_FAILURE
  }
}

}  // namespace dbsetup
