// The session's trace file: opened owner-only, never through a symbolic
// link, appended to; closed with a last line naming what follows.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cbbsa.h"
#include "cbx/mmclnt.h"
#include "hostbase/catalog.h"
#include "hostbase/paths.h"

namespace {

const char* const TRACE_NAME = "xbsa.messages";

int32_t system_error(BSA_Handle h, const char* what, const char* path) {
  std::string t = std::string(what) + " " + path;
  _cbbsa_message(h, BSA_RC_ABORT_SYSTEM_ERROR, CBBSA_LONG, t.c_str());
  return BSA_RC_ABORT_SYSTEM_ERROR;
}

}  // namespace

char* cbbsa_default_trace_path(void) {
  const char* dir = cbbsa_applogs_dir ? cbbsa_applogs_dir() : nullptr;
  const std::string path = std::string(dir ? dir : "") + "/" + TRACE_NAME;
  return strdup(path.c_str());
}

int32_t _cbbsa_open_file(BSA_Handle h, FILE** fp, const char* path) {
  return cbbsa::framed(h, ID__cbbsa_open_file, path, [&]() -> int32_t {
    if (!fp || !path) return CBBSA_RC_BAD_PARAMETER;
    *fp = nullptr;
    // The directories up to the file are made first.
    if (const char* cut = strrchr(path, '/'); cut && cut != path) {
      const std::string dir(path, static_cast<size_t>(cut - path));
      if (!mkdirpath(dir.c_str(), 0755)) {
        const std::string what = std::string(cbbsa::text(161, "could not create directory path")) + " (" + dir + ")";
        _cbbsa_message(h, BSA_RC_ABORT_SYSTEM_ERROR, CBBSA_LONG, what.c_str());
        return BSA_RC_ABORT_SYSTEM_ERROR;
      }
    }
    // The file may hold what a session did: created 0600, refused when the
    // name is a symbolic link or the file is not the caller's own regular file.
    const int fd = vdopen(path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return system_error(h, cbbsa::text(157, "could not open file"), path);
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
      close(fd);
      return system_error(h, cbbsa::text(157, "could not open file"), path);
    }
    FILE* f = fdopen(fd, "a+");
    if (!f) {
      close(fd);
      return system_error(h, cbbsa::text(157, "could not open file"), path);
    }
    *fp = f;
    return 0;
  });
}

int32_t _cbbsa_open_message_file(BSA_Handle h, cbbsa_options_t* rec) {
  return cbbsa::framed(h, ID__cbbsa_open_message_file, rec, [&]() -> int32_t {
    if (!rec) return CBBSA_RC_BAD_PARAMETER;
    if (rec->debug_fp) {
      _cbbsa_message(h, CBBSA_RC_BAD_PARAMETER, CBBSA_LONG, "debug_file_p", cbbsa::text(167, "not NULL"));
      return CBBSA_RC_BAD_PARAMETER;
    }
    // The configured path, the default in the installation's applogs
    // directory (when it is another), then the fallback in tmpdir.
    std::string candidates[3];
    int n = 0;
    if (rec->debug_file && rec->debug_file[0]) candidates[n++] = rec->debug_file;
    if (char* def = cbbsa_default_trace_path()) {
      if (n == 0 || vdstrcmp(def, candidates[0].c_str()) != 0) candidates[n++] = def;
      free(def);
    }
    if (rec->tmpdir) candidates[n++] = std::string(rec->tmpdir) + "/" + TRACE_NAME;
    for (int i = 0; i < n; ++i) {
      FILE* f = nullptr;
      if (_cbbsa_open_file(h, &f, candidates[i].c_str()) == 0 && f) {
        char* copy = strdup(candidates[i].c_str());
        if (!copy) {
          fclose(f);
          return BSA_RC_ABORT_SYSTEM_ERROR;
        }
        free(rec->debug_file);
        rec->debug_file = copy;
        rec->debug_fp = f;
        return 0;
      }
    }
    return BSA_RC_ABORT_SYSTEM_ERROR;
  });
}

int32_t _cbbsa_close_file(BSA_Handle h, cbbsa_options_t* rec) {
  return cbbsa::framed(h, ID__cbbsa_close_file, rec, [&]() -> int32_t {
    if (!rec) return CBBSA_RC_BAD_PARAMETER;
    if (!rec->debug_fp) return 0;
    cbbsa_session_t* s = cbbsa::sess(h);
    _cbbsa_flush_message_list(h, &s->message_list);
    std::string line = std::string(cbbsa::text(155, "closing message file")) + ": " +
                       (rec->debug_file ? rec->debug_file : "");
    _cbbsa_message(h, CBBSA_INFORMATION, CBBSA_LONG, line.c_str());
    FILE* f = rec->debug_fp;
    rec->debug_fp = nullptr;
    if (fclose(f) != 0)
      return system_error(h, cbbsa::text(158, "could not close the file"), rec->debug_file ? rec->debug_file : "");
    return 0;
  });
}
