// A caller's option vector (one entry per line of the input) applied to a
// fresh session as BSAInit applies it, then reported back as
// BSAGetEnvironment reports it. Entries that would name a trace file or a
// server are left out: they open files and resolve host names.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "cbbsa.h"
#include "cbx/asdf.h"

namespace {
// The entry's name is a leading part of the option's name (the library's
// matching rule).
bool names(const std::string& entry, const char* option) {
  const size_t eq = entry.find('=');
  return eq != std::string::npos && eq > 0 && eq <= strlen(option) && entry.compare(0, eq, option, eq) == 0;
}
const char* no_dir() { return "/nonexistent"; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cbbsa_applogs_dir = no_dir;
  std::vector<std::string> entries;
  std::string cur;
  for (size_t i = 0; i <= size; ++i) {
    if (i == size || data[i] == '\n') {
      if (!names(cur, "TYR_DEBUG_FILE") && !names(cur, "TYR_SERVER")) entries.push_back(cur);
      cur.clear();
    } else if (data[i] != '\0') {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  std::vector<char*> v;
  for (auto& e : entries) v.push_back(e.data());
  v.push_back(nullptr);
  BSA_Handle h = 0;
  if (_cbbsa_create_cbbsa_session_t(&h) != 0) return 0;
  cbbsa_session_t* s = cbbsa::sess(h);
  s->options.process_environ = 0;
  const uint32_t read_size = Cbx_read_size;
  const int32_t rc = _cbbsa_set_options(h, &s->options, v.data());
  if (rc != 0 && rc != BSA_RC_INVALID_KEYWORD && rc != BSA_RC_ABORT_SYSTEM_ERROR) abort();
  if (s->options.read_size < 8192) abort();
  char** out = nullptr;
  if (_cbbsa_get_options_environment(h, &s->options, &out) == 0) _cbbsa_delete_char_vector(out);
  Cbx_read_size = read_size;
  cbbsa::destroy_session(s);
  return 0;
}
