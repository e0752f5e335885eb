// Error texts of the store and the conversion of error records into the
// store's negative numbers.
#include <errno.h>
#include <string.h>

#include "internal.h"

namespace kesp {
namespace {

struct ErrText {
  int32_t number;
  int32_t catno;
  const char* text;
};

// Built from the public list, so a number, its name and its text are kept in
// one place.
constexpr ErrText kErrors[] = {
#define KESP_ERROR_TEXT(name, number, catno, text) {number, catno, text},
    KESP_ERROR_LIST(KESP_ERROR_TEXT)
#undef KESP_ERROR_TEXT
};

}  // namespace

int32_t kesp_errcode(errinfo* e) {
  if (!e) return 0;
  if (ERR_TYPE(e->number) == ERRT_SYSTEM) return -(e->number % 1000);
  printerr("%s", "Incompatible error type\n");
  err_print(e);
  return KESP_E_FOREIGN;
}

errinfo* sys_error(int e, const char* what) {
  return err_setstr(ERRT_SYSTEM, e, "%s: %s", what ? what : "", vrdn_strerror(e));
}

}  // namespace kesp

extern "C" KESP_EXPORT const char* kesp_errormsg(int32_t err) {
  using namespace kesp;
  if (err >= 0) return cat(29, "No Errors");
  if (err >= -299) return vrdn_strerror(-err);
  for (const ErrText& t : kErrors)
    if (t.number == err) return cat(t.catno, t.text);
  return cat(95, "unknown error code");
}
