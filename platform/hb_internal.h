// Private state of libhostbase: the library's process and thread areas and
// helpers shared between its source files.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "hostbase/hostbase.h"

namespace hb {

struct ErrType {
  int32_t count = 0;  // 0 = not registered
  char name[128] = {};
  const char* const* texts = nullptr;
  const int32_t* severities = nullptr;
};

// libhostbase's process area.
struct ProcArea {
  char* myname;  // 31-byte buffer
  pthread_mutex_t lock;
  ErrType types[ERRT_MAX + 1];
  int (*delay_peek)(void);
  int32_t delay_type;
  char hostname[64];
  vfprintf_fn out;
  bool tz_ready;
};

// Option-parser state (fields in the documented order).
struct OptState {
  int opterr;
  int optind;
  int optopt;
  char* optarg;
  const char* pos;        // inside the current command-line option word
  FILE* rfile;            // open response file
  char* pending;          // operand that ended response-file options
  char* tok;              // current response-file token
  char* cursor;           // scan position in the current line
  char* end;              // end of the current line
  const char* rpos;       // inside the current response-file option token
  char line[256];
  void* kept;             // texts handed out (std::vector<char*>), see getopt.cpp
};
void opt_release(OptState* s);

// libhostbase's thread area.
struct ThreadArea {
  char scratch[1024];
  OptState opt;
  errinfo saved;
  errinfo current;
  char* fmtbuf;  // 1024 bytes, on the first err_setstr
};

ProcArea* proc();
ThreadArea* thread();

// Process-wide lock of the process area (recursive).
struct ProcLock {
  ProcLock();
  ~ProcLock();
  ProcLock(const ProcLock&) = delete;
  ProcLock& operator=(const ProcLock&) = delete;
};

// Starts the kill-event thread once per process (again after fork).
void kill_thread_start();
// True once vdinit completed.
bool initialised();
void set_initialised();
// The process runs as a service (never, until the service framework says so).
bool run_by_service();
// Text of the catalog of this library's set.
inline char* cat(int32_t number, const char* def) { return vdcatgets(Catd, HB_CATSET, number, def); }

// Formats into a std::string (cut at limit bytes).
std::string vformat(const char* fmt, va_list ap, size_t limit);
// Converts UTF-8 for a user stream (the locale's character set, '?' where
// a character has no form there).
std::string to_user_text(std::string_view utf8);
// The POSIX form of a name given with a drive letter or '\\' separators
// (through the file shim's drive table); other names unchanged.
std::string native_path(const char* name);
// The components of a path split at '/' (and '\\' when backslash_too),
// with empty and "." components dropped and each ".." removing the one
// before it (never beyond the start).
std::vector<std::string> path_components(std::string_view path, bool backslash_too);
// Raised by every process teardown (cached area pointers become stale).
extern std::atomic<uint32_t> teardown_epoch;
// The process id (kept current across fork).
int32_t pid();
// Thread id used as data-area key.
uint32_t thread_id();

}  // namespace hb
