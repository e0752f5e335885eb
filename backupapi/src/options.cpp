// Session options: the option table, NAME=value vectors, the rules that
// apply one option, and the environment reported back to the caller.
#include <ctype.h>
#include <errno.h>
#include <stdlib.h>

#include <string>

#include "cbbsa.h"
#include "cbx/asdf.h"
#include "cbx/idxns.h"
#include "hostbase/catalog.h"
#include "hostbase/sockets.h"

// The process's own environment. set_options_rule applies it before the caller's vector, so where
// both name an option the caller's value is the one that stays.
extern char** environ;

namespace {

// An id links a kProcessing row to its case in set_option_rule. The numbers give no order, since
// the table's sequence decides that. A new option needs an id, a row and a case: a row without a
// case ends in the default branch with CBBSA_RC_INVALID_OPTION.
enum : int32_t {
  OPT_BACKUP_LEVEL = 100,
  OPT_CHECKSUM = 101,
  OPT_CLIENT = 102,
  OPT_COMPRESSION = 103,
  OPT_DEBUG_FILE = 104,
  OPT_DEBUG_LEVEL = 105,
  OPT_ENCRYPTION = 106,
  OPT_ENCRYPTION_KEY = 107,
  OPT_GROUP = 108,
  OPT_NO_BUSY_ERRORS = 109,
  OPT_PROCESS_ENVIRON = 110,
  OPT_READ_SIZE = 111,
  OPT_SAVESET_NAME = 112,
  OPT_SERVER = 113,
  OPT_TMPDIR = 114,
  OPT_DATA_VOLUME_POOL = 115,
  OPT_LOG_VOLUME_POOL = 116,
};

// In processing order; TYR_PROCESS_ENVIRON is read on its own.
const cbbsa_option_row kProcessing[] = {
    {OPT_TMPDIR, "TMPDIR", 1},
    {OPT_DEBUG_LEVEL, "TYR_DEBUG_LEVEL", 1},
    {OPT_DEBUG_FILE, "TYR_DEBUG_FILE", 1},
    {OPT_BACKUP_LEVEL, "TYR_BACKUP_LEVEL", 1},
    {OPT_CHECKSUM, "TYR_CHECKSUM", 1},
    {OPT_CLIENT, "TYR_CLIENT", 0},
    {OPT_COMPRESSION, "TYR_COMPRESSION", 1},
    {OPT_ENCRYPTION, "TYR_ENCRYPTION", 1},
    {OPT_ENCRYPTION_KEY, "TYR_ENCRYPTION_KEY", 1},
    {OPT_GROUP, "TYR_GROUP", 1},
    {OPT_NO_BUSY_ERRORS, "TYR_NO_BUSY_ERRORS", 1},
    {OPT_READ_SIZE, "TYR_READ_SIZE", 1},
    {OPT_SAVESET_NAME, "TYR_SAVESET_NAME", 1},
    {OPT_DATA_VOLUME_POOL, "TYR_DATA_VOLUME_POOL", 1},
    {OPT_LOG_VOLUME_POOL, "TYR_LOG_VOLUME_POOL", 1},
    // The storage server; the local host when not given.
    {OPT_SERVER, "TYR_SERVER", 0},
};

// The smallest read size a save buffer may have, and the largest one whose
// buffer size (read size + 56 bytes of headers) still fits in 32 bits.
constexpr uint32_t kMinReadSize = 8192;
// 4294967295 - 56 = 4294967239. A value that passes this limit also survives the cast to uint32_t
// unchanged.
constexpr uint64_t kMaxReadSize = 0xFFFFFFFFull - 56;

// Length of the entry's name (before its '='); 0 when there is none.
size_t name_len(const char* entry) {
  // An entry like "=x" gives 0 too, so callers treat a missing '=' and an empty name alike.
  const char* eq = strchr(entry, '=');
  return eq ? static_cast<size_t>(eq - entry) : 0;
}

// The entry's name equals that many leading characters of the option name.
bool matches(const char* entry, const char* option) {
  // Abbreviated names match: "TYR_COMP=true" has n = 8, and those 8 characters begin
  // TYR_COMPRESSION. An abbreviation shared by several options, such as TYR_DEBUG, matches each of
  // them.
  const size_t n = name_len(entry);
  // With n = 0 the comparison below would hold for any option. A longer name cannot be a prefix:
  // "TYR_CLIENTS=x" has n = 11 against the 10 characters of TYR_CLIENT.
  if (n == 0 || n > strlen(option)) return false;
  if (vdstrncmp(entry, option, n) != 0) return false;
  // An entry that names another option in full belongs to that option only:
  // TYR_ENCRYPTION=true is not also a TYR_ENCRYPTION_KEY (which fails BSAInit).
  if (n < strlen(option))
    for (const auto& row : kProcessing)
      if (strlen(row.name) == n && vdstrncmp(entry, row.name, n) == 0) return false;
  return true;
}

// Hands back the code it has just reported, so that a rule can refuse a value in one return
// statement.
int32_t invalid(BSA_Handle h, const char* name, const char* value) {
  _cbbsa_message(h, BSA_RC_INVALID_KEYWORD, CBBSA_LONG, name, cbbsa::shown_value(name, value));
  return BSA_RC_INVALID_KEYWORD;
}

// 1 true, 0 false, -1 anything else.
int boolean(const char* v) {
  // Case is ignored, so the "True" and "False" written by _cbbsa_get_options_environment read back
  // correctly. "1", "yes" and an empty text give -1.
  if (strcasecmp(v, "true") == 0) return 1;
  if (strcasecmp(v, "false") == 0) return 0;
  return -1;
}

// Shared check behind _cbbsa_find_compression and _cbbsa_find_encryption; the option name serves
// the error message alone. A null value leaves the copy empty and is refused like any other wrong
// text.
int32_t find_filter(BSA_Handle h, void** chain, const char* value, const char* option) {
  char copy[513];
  size_t n = 0;
  // Stops at 512 characters, which leaves copy[512] for the terminator. A cut text is still far
  // longer than "false", so cutting cannot make a wrong value pass. The cast keeps bytes above 127
  // within what tolower accepts.
  for (; value && value[n] && n < 512; ++n) copy[n] = static_cast<char>(tolower(static_cast<unsigned char>(value[n])));
  copy[n] = '\0';
  if (strcmp(copy, "true") != 0 && strcmp(copy, "false") != 0) return invalid(h, option, value ? value : "");
  // Linking the filter row into a save set's chain is the save road's work;
  // validation never touches the process-wide rows.
  (void)chain;
  return 0;
}

// The pool is filed under the full option name, the same key that _cbbsa_get_options_environment
// looks up later.
int32_t set_pool(cbbsa_options_t* rec, const char* name, const char* value) {
  attrlist_set(&rec->volume_pools, name, value);
  return 0;
}

}  // namespace

// Makes a deep copy that the caller releases with _cbbsa_delete_char_vector. A null source gives
// an empty vector, so a null result always means that memory ran out.
char** _cbbsa_duplicate_char_vector(char** v) {
  size_t n = 0;
  if (v)
    while (v[n]) ++n;
  // The extra zeroed slot is the terminator. Zeroing also keeps a half-filled array terminated,
  // which the cleanup after a failed strdup relies on.
  auto** out = static_cast<char**>(calloc(n + 1, sizeof(char*)));
  if (!out) return nullptr;
  for (size_t i = 0; i < n; ++i) {
    out[i] = strdup(v[i]);
    if (!out[i]) {
      _cbbsa_delete_char_vector(out);
      return nullptr;
    }
  }
  return out;
}

// Frees the strings as well as the array, so the vector must own both and end in a null pointer.
// Never pass environ.
void _cbbsa_delete_char_vector(char** v) {
  if (!v) return;
  for (char** p = v; *p; ++p) free(*p);
  free(v);
}

// A null value clears the field. If the copy cannot be made, the field keeps its old text.
int32_t _cbbsa_replace_char_pointer(char** field, const char* value) {
  if (!field) return CBBSA_RC_BAD_PARAMETER;
  char* copy = nullptr;
  if (value && !(copy = strdup(value))) return CBBSA_RC_ALLOCATION_FAILURE;
  // Freed only once the copy exists, so value may point into the old text itself.
  free(*field);
  *field = copy;
  return 0;
}

// Returns 13 when an entry matches and 17 when none does; callers compare against these numbers.
// The value found points into the vector's own string: it must not be freed and lives no longer
// than that entry.
static int32_t get_environ_rule(BSA_Handle, char** value, const char* name, char** vector) {
  // *value must be null on entry, so a caller that loops has to reset it before each lookup.
  if (!value || *value || !vector || !name) return CBBSA_RC_BAD_PARAMETER;
  // The first match wins. matches() accepts an entry only if it has an '=', so the strchr below
  // cannot give null. The value begins after the first '=': "TMPDIR=/a=b" yields "/a=b".
  for (char** p = vector; *p; ++p)
    if (matches(*p, name)) {
      *value = strchr(*p, '=') + 1;
      return 13;
    }
  return 17;
}

int32_t _cbbsa_get_environ(BSA_Handle h, char** value, const char* name, char** vector) {
  return cbbsa::framed(h, ID__cbbsa_get_environ, name, [&]() -> int32_t {
    return get_environ_rule(h, value, name, vector);
  });
}

// Replaces the first matching entry or appends a new one. Entries are freed and the array is
// reallocated, so the vector must be heap-owned; *vector may be null, which starts a new one.
static int32_t set_environ_rule(BSA_Handle h, char*** vector, const char* name, const char* value) {
  if (!vector || !name) return CBBSA_RC_BAD_PARAMETER;
  // A null value becomes an empty one, for example "TYR_CLIENT=".
  const std::string text = std::string(name) + "=" + (value ? value : "");
  char* entry = strdup(text.c_str());
  if (!entry) {
    _cbbsa_message(h, CBBSA_RC_ALLOCATION_FAILURE, CBBSA_LONG, static_cast<long>(text.size() + 1), "buffer");
    return CBBSA_RC_ALLOCATION_FAILURE;
  }
  size_t n = 0;
  if (*vector)
    for (; (*vector)[n]; ++n)
      if (matches((*vector)[n], name)) {
        // The new entry is already built, so value may point into the string freed here. An
        // abbreviated entry is replaced by one with the full name.
        free((*vector)[n]);
        (*vector)[n] = entry;
        return 0;
      }
  // Room for the n old entries, the new one and the terminator: 3 entries need 5 pointers. With a
  // null *vector, n is 0 and realloc acts as malloc.
  auto** grown = static_cast<char**>(realloc(*vector, (n + 2) * sizeof(char*)));
  if (!grown) {
    // A failed realloc leaves the old array intact and still in the caller's hands, so only the
    // new entry is released.
    free(entry);
    return BSA_RC_ABORT_SYSTEM_ERROR;
  }
  grown[n] = entry;
  grown[n + 1] = nullptr;
  *vector = grown;
  return 0;
}

int32_t _cbbsa_set_environ(BSA_Handle h, char*** vector, const char* name, const char* value) {
  return cbbsa::framed(h, ID__cbbsa_set_environ, name, [&]() -> int32_t {
    return set_environ_rule(h, vector, name, value);
  });
}

int32_t _cbbsa_find_compression(BSA_Handle h, void** chain, const char* value) {
  return cbbsa::framed(h, ID__cbbsa_find_compression, value,
                       [&]() -> int32_t { return find_filter(h, chain, value, "TYR_COMPRESSION"); });
}

int32_t _cbbsa_find_encryption(BSA_Handle h, void** chain, const char* value) {
  return cbbsa::framed(h, ID__cbbsa_find_encryption, value,
                       [&]() -> int32_t { return find_filter(h, chain, value, "TYR_ENCRYPTION"); });
}

// Applies one value to the field its row stands for. Text values are copied, so v may point into a
// vector that is freed later.
static int32_t set_option_rule(BSA_Handle h, cbbsa_options_t* rec, const cbbsa_option_row* row, const char* v) {
  if (!rec || !row || !v) return CBBSA_RC_BAD_PARAMETER;
  switch (row->id) {
    case OPT_BACKUP_LEVEL:
      rec->backup_level = nametolevel(v);
      // nametolevel has already overwritten the field, so a refused name leaves level 0, not the
      // former level.
      if (rec->backup_level == -2) {
        rec->backup_level = 0;
        return invalid(h, row->name, v);
      }
      return 0;
    case OPT_CHECKSUM:
    case OPT_NO_BUSY_ERRORS: {
      const int b = boolean(v);
      // Refused before the assignment, so the flag keeps its former value.
      if (b < 0) return invalid(h, row->name, v);
      (row->id == OPT_CHECKSUM ? rec->checksum : rec->no_busy_errors) = b;
      return 0;
    }
    // One value fills two fields with separate copies, because each field frees its own text when
    // replaced.
    case OPT_CLIENT: {
      int32_t rc = _cbbsa_replace_char_pointer(&rec->client, v);
      return rc ? rc : _cbbsa_replace_char_pointer(&rec->save_client, v);
    }
    case OPT_COMPRESSION:
    case OPT_ENCRYPTION: {
      const bool comp = row->id == OPT_COMPRESSION;
      // The value is checked first and stored afterwards as the caller wrote it, so "TRUE" stays
      // "TRUE" in the record.
      int32_t rc = comp ? _cbbsa_find_compression(h, nullptr, v) : _cbbsa_find_encryption(h, nullptr, v);
      return rc ? rc : _cbbsa_replace_char_pointer(comp ? &rec->compression : &rec->encryption, v);
    }
    case OPT_DEBUG_FILE: {
      // An unchanged name leaves the file alone. The option can arrive twice in one run, from
      // environ and from the caller's vector, and must not close and reopen the file for that.
      if (rec->debug_file && vdstrcmp(rec->debug_file, v) == 0) return 0;
      if (int32_t rc = _cbbsa_replace_char_pointer(&rec->debug_file, v)) return rc;
      // The old file's closing line names the new path.
      if (rec->debug_fp && _cbbsa_close_file(h, rec) != 0) return BSA_RC_ABORT_SYSTEM_ERROR;
      int32_t rc = _cbbsa_open_message_file(h, rec);
      // CBBSA_RC_BAD_PARAMETER from opening does not fail the option; the new name stays set.
      return rc == CBBSA_RC_BAD_PARAMETER ? 0 : rc;
    }
    case OPT_TMPDIR:
      return _cbbsa_replace_char_pointer(&rec->tmpdir, v);
    case OPT_DEBUG_LEVEL:
      // A value that does not start with a digit is ignored without an error. Otherwise a single
      // digit counts: "5" and "5 x" give 5, while "12" is refused.
      if (!isdigit(static_cast<unsigned char>(v[0]))) return 0;
      if (v[1] == '\0' || v[1] == '\n' || v[1] == ' ') {
        rec->debug_level = v[0] - '0';
        return 0;
      }
      _cbbsa_message(h, CBBSA_RC_BAD_PARAMETER, CBBSA_LONG, row->name, v);
      return CBBSA_RC_BAD_PARAMETER;
    case OPT_ENCRYPTION_KEY:
      _cbbsa_message(h, CBBSA_RC_NOT_IMPLEMENTED, CBBSA_LONG, row->name);
      return CBBSA_RC_NOT_IMPLEMENTED;
    // Kept twice: in group for the environment reported back, and as the "groups" client
    // attribute.
    case OPT_GROUP: {
      if (int32_t rc = _cbbsa_replace_char_pointer(&rec->group, v)) return rc;
      attrlist_set(&rec->client_attributes, "groups", v);
      return 0;
    }
    case OPT_READ_SIZE: {
      // strtoull would skip blanks and take a sign, turning "-1" into a huge number. Requiring a
      // digit first rules that out, along with the empty text.
      if (!isdigit(static_cast<unsigned char>(v[0]))) return invalid(h, row->name, v);
      // strtoull does not clear errno on success, so a leftover ERANGE would refuse a good value.
      errno = 0;
      char* end = nullptr;
      const unsigned long long n = strtoull(v, &end, 10);
      // "64k" fails because parsing stops at the 'k'; 4294967239 passes and 4294967240 does not.
      if (*end != '\0' || errno == ERANGE || n > kMaxReadSize) return invalid(h, row->name, v);
      // Too small a size is raised, not refused: "4096" becomes 8192 with an information message.
      if (n < kMinReadSize) {
        char line[160];
        snprintf(line, sizeof line, "using min size %u instead of %s value of %u", kMinReadSize, row->name,
                 static_cast<unsigned>(n));
        _cbbsa_message(h, CBBSA_INFORMATION, CBBSA_LONG, line);
        rec->read_size = kMinReadSize;
      } else {
        rec->read_size = static_cast<uint32_t>(n);
      }
      // The read size of save buffers is process-wide.
      Cbx_read_size = rec->read_size;
      return 0;
    }
    case OPT_SERVER:
      // The name has to resolve before it replaces the old server; what is stored is the name as
      // given.
      if (!vdgethostbyname(v)) return invalid(h, row->name, v);
      return _cbbsa_replace_char_pointer(&rec->server, v);
    case OPT_SAVESET_NAME:
      return _cbbsa_replace_char_pointer(&rec->saveset_name, v);
    case OPT_DATA_VOLUME_POOL:
    case OPT_LOG_VOLUME_POOL:
      return set_pool(rec, row->name, v);
    default:
      _cbbsa_message(h, CBBSA_RC_INVALID_OPTION, CBBSA_LONG, row->name);
      return CBBSA_RC_INVALID_OPTION;
  }
}

// row is tested here because its name is read for the frame before set_option_rule makes its own
// null check.
int32_t _cbbsa_set_option(BSA_Handle h, cbbsa_options_t* rec, const cbbsa_option_row* row, const char* v) {
  return cbbsa::framed(h, ID__cbbsa_set_option, row ? row->name : nullptr, [&]() -> int32_t {
    return set_option_rule(h, rec, row, v);
  });
}

// Reports nothing back: the flag keeps the caller's value when the option is missing, the vector
// is null, or the text is neither true nor false.
void _cbbsa_set_boolean_option(BSA_Handle h, int32_t* flag, const char* name, char** vector) {
  cbbsa::framed(h, ID__cbbsa_set_boolean_option, name, [&]() -> int32_t {
    char* value = nullptr;
    if (!flag || _cbbsa_get_environ(h, &value, name, vector) != 13) return 0;
    const int b = boolean(value);
    if (b >= 0) *flag = b;
    return 0;
  });
}

// Walks the table, not the vector, so options take effect in table order however the caller sorted
// them, and entries matching no row are passed over. A failure ends the walk, with the earlier
// options already applied.
static int32_t process_env_vector_rule(BSA_Handle h, cbbsa_options_t* rec, char** vector) {
  if (!rec || !vector) return CBBSA_RC_BAD_PARAMETER;
  int32_t rc = 0;
  for (const cbbsa_option_row& row : kProcessing) {
    char* value = nullptr;
    const int32_t found = _cbbsa_get_environ(h, &value, row.name, vector);
    if (found == 17 || found == CBBSA_RC_BAD_PARAMETER) continue;
    if (found != 13) return BSA_RC_ABORT_SYSTEM_ERROR;
    rc = _cbbsa_set_option(h, rec, &row, value);
    // The order of these tests matters, since the second sees what the first left in rc. Whatever
    // is still nonzero after both ends the walk.
    if (rc == CBBSA_RC_BAD_PARAMETER || rc == CBBSA_RC_INVALID_OPTION) _cbbsa_change_result(h, &rc, 0, 1);
    if (rc >= CBBSA_RC_ABORT_SEQUENCE) _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
    if (rc != 0) return rc;
    // Recorded after the option was applied, and under the row's full name even if the entry
    // abbreviated it.
    int32_t set = _cbbsa_set_environ(h, &rec->environment, row.name, value);
    if (set == CBBSA_RC_BAD_PARAMETER) {
      _cbbsa_message(h, CBBSA_RC_BAD_PARAMETER, CBBSA_LONG, row.name, cbbsa::shown_value(row.name, value));
    } else if (set != 0) {
      return BSA_RC_ABORT_SYSTEM_ERROR;
    }
  }
  return 0;
}

int32_t _cbbsa_process_env_vector(BSA_Handle h, cbbsa_options_t* rec, char** vector) {
  return cbbsa::framed(h, ID__cbbsa_process_env_vector, rec, [&]() -> int32_t {
    return process_env_vector_rule(h, rec, vector);
  });
}

// Settles first whether the process environment counts, then the default debug level, then applies
// environ and last the caller's vector.
static int32_t set_options_rule(BSA_Handle h, cbbsa_options_t* rec, char** vector) {
  if (!rec) return CBBSA_RC_BAD_PARAMETER;
  // The caller's vector is asked first. If it says false, the process environment is not even
  // consulted for the switch.
  if (rec->process_environ == 1) {
    _cbbsa_set_boolean_option(h, &rec->process_environ, "TYR_PROCESS_ENVIRON", vector);
    if (rec->process_environ == 1) _cbbsa_set_boolean_option(h, &rec->process_environ, "TYR_PROCESS_ENVIRON", environ);
  }
  // A negative level means not set. The default goes in before either vector is applied, so that a
  // given TYR_DEBUG_LEVEL overrides it.
  if (rec->debug_level < 0) rec->debug_level = 2;
  if (rec->process_environ == 1 && environ) {
    int32_t rc = _cbbsa_process_env_vector(h, rec, environ);
    if (rc == BSA_RC_ABORT_SYSTEM_ERROR) return rc;
    // Dropped so that the caller's vector is still processed; the other failures return before
    // reaching it.
    if (rc == CBBSA_RC_BAD_PARAMETER) rc = 0;
    if (rc != 0) {
      _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
      return rc;
    }
  }
  // Overwrites what environ set: TYR_READ_SIZE=65536 there and 32768 here leaves 32768. A null
  // vector comes back as CBBSA_RC_BAD_PARAMETER and is handled below.
  int32_t rc = _cbbsa_process_env_vector(h, rec, vector);
  if (rc == 0 || rc == BSA_RC_ABORT_SYSTEM_ERROR) return rc;
  if (rc == CBBSA_RC_BAD_PARAMETER) {
    _cbbsa_change_result(h, &rc, 0, 1);
    return rc;
  }
  _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
  return rc;
}

int32_t _cbbsa_set_options(BSA_Handle h, cbbsa_options_t* rec, char** vector) {
  return cbbsa::framed(h, ID__cbbsa_set_options, rec, [&]() -> int32_t {
    return set_options_rule(h, rec, vector);
  });
}

// Goes by the table's last column: "TYR_CLIENT=x" and "TYR_SERVER=x" give 0, as does an entry
// without a name.
int32_t _cbbsa_is_resettable_option(const char* entry) {
  if (!entry || name_len(entry) == 0) return 0;
  for (const cbbsa_option_row& row : kProcessing)
    if (row.resettable && matches(entry, row.name)) return 1;
  return 0;
}

static int32_t create_resettable_env_vector_rule(BSA_Handle h, char*** out, char** vector) {
  if (!out) return CBBSA_RC_BAD_PARAMETER;
  if (!vector) {
    _cbbsa_message(h, CBBSA_RC_BAD_PARAMETER, CBBSA_LONG, "source_pp", "NULL");
    return CBBSA_RC_BAD_PARAMETER;
  }
  // Every entry is checked before anything is copied, so one refused entry leaves *out untouched.
  for (char** p = vector; *p; ++p)
    if (!_cbbsa_is_resettable_option(*p)) {
      _cbbsa_message(h, CBBSA_RC_BAD_PARAMETER, CBBSA_LONG, *p, "not permitted");
      return CBBSA_RC_BAD_PARAMETER;
    }
  *out = _cbbsa_duplicate_char_vector(vector);
  return *out ? 0 : CBBSA_RC_ALLOCATION_FAILURE;
}

int32_t _cbbsa_create_resettable_env_vector(BSA_Handle h, char*** out, char** vector) {
  return cbbsa::framed(h, ID__cbbsa_create_resettable_env_vector, vector, [&]() -> int32_t {
    return create_resettable_env_vector_rule(h, out, vector);
  });
}

// Starts from a copy of the recorded entries and overwrites it with the current fields, leaving
// the record unchanged. Options not listed below, such as TYR_CHECKSUM, appear only as they were
// recorded. The caller owns the result.
int32_t _cbbsa_get_options_environment(BSA_Handle h, cbbsa_options_t* rec, char*** out) {
  char** v = _cbbsa_duplicate_char_vector(rec->environment);
  if (!v) return BSA_RC_ABORT_SYSTEM_ERROR;
  auto pool = [&](const char* name) -> const char* {
    attr* a = attrlist_find(rec->volume_pools, name);
    return a && a->values ? a->values->text : "Default";
  };
  // A named variable, because the table below keeps a pointer into its text until the loop is
  // done.
  const std::string level = std::to_string(rec->debug_level);
  // Null texts, such as a server not yet set, come out as "TYR_SERVER=", since set_environ_rule
  // turns null into an empty value.
  const std::pair<const char*, const char*> items[] = {
      {"TYR_BACKUP_LEVEL", leveltoname(rec->backup_level)},
      {"TYR_CLIENT", rec->client},
      {"TYR_COMPRESSION", rec->compression ? rec->compression : "False"},
      {"TYR_DEBUG_FILE", rec->debug_file},
      {"TYR_DEBUG_LEVEL", level.c_str()},
      {"TYR_GROUP", rec->group ? rec->group : "Default"},
      {"TYR_NO_BUSY_ERRORS", rec->no_busy_errors == 1 ? "True" : "False"},
      {"TYR_PROCESS_ENVIRON", rec->process_environ == 1 ? "True" : "False"},
      {"TYR_SAVESET_NAME", rec->saveset_name ? rec->saveset_name : "Default"},
      {"TYR_SERVER", rec->server},
      {"TYR_LOG_VOLUME_POOL", pool("TYR_LOG_VOLUME_POOL")},
      {"TYR_DATA_VOLUME_POOL", pool("TYR_DATA_VOLUME_POOL")},
  };
  for (const auto& [name, value] : items) {
    int32_t rc = _cbbsa_set_environ(h, &v, name, value);
    if (rc != 0 && rc != CBBSA_RC_BAD_PARAMETER) {
      // The half-updated copy is dropped, and *out is not written.
      _cbbsa_delete_char_vector(v);
      return BSA_RC_ABORT_SYSTEM_ERROR;
    }
  }
  *out = v;
  return 0;
}
