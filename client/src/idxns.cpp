// Index name spaces, the session context as authentication attributes,
// backup level names.
#include "cbx/idxns.h"

#include <ctype.h>
#include <hostbase/output.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "cbx_internal.h"

namespace {

// Converts index name spaces and backup levels between numbers and names, and packs a session's
// settings into authentication attributes and back. cbx_info2attrs writes the attributes and
// cbx_attrs2info reads them; both rely on the same conversions, so a change on one side needs its
// counterpart on the other. Settings at their neutral value (0, -2 for the level, a null string)
// are left out when writing, and the reader fills in the same neutral values for absent
// attributes.
struct NameSpace {
  uint32_t value;
  const char* name;
};

// Searched from the top in both directions, so numbers and names must each stay unique. The order
// has no other meaning.
constexpr NameSpace kSpaces[] = {{0, "all"},       {1, "backup"},  {2, "migrated"},   {3, "archive"},
                                 {4, "cbx"},       {18, "ccmail"}, {13, "daltrix"},   {16, "msexch"},
                                 {21, "msmail"},   {14, "mssql"},  {17, "notes"},     {20, "sapmssql"},
                                 {19, "saporacle"}, {15, "sybase"}};

// Returns the attribute's own text, not a copy; it lives no longer than the list.
const char* first_value(const attr* list, const char* name) {
  const attr* a = attrlist_find(list, name);
  return a && a->values ? a->values->text : nullptr;
}

char* first_value_mut(const attr* list, const char* name) { return const_cast<char*>(first_value(list, name)); }

errinfo* ctx_error(int32_t number, const char* def, const char* arg) {
  return err_setstr(ERRT_SYSTEM, 22, cbx::cat(number, def), arg);
}

}  // namespace

extern "C" {

CBX_EXPORT const char* itoitype(uint32_t value) {
  for (const auto& s : kSpaces)
    if (s.value == value) return s.name;
  return nullptr;
}

// A missing or empty name means backup, and only "backup" is matched without regard to case. Since
// 0 is both "all" and the result for an unknown name, a caller needing the difference must look
// further, as attr2idxns does.
CBX_EXPORT uint32_t itypetoi(const char* name) {
  if (!name || !*name || strcasecmp(name, "backup") == 0) return 1;
  for (const auto& s : kSpaces)
    if (strcmp(s.name, name) == 0) return s.value;
  return 0;
}

// Stores up to two values under one attribute: the name when the number has one, then the decimal
// number. For 3 the values are "archive" and "3"; attr2idxns depends on this order.
CBX_EXPORT int32_t idxns2attrs(uint32_t value, attrlist* attrs) {
  if (const char* name = itoitype(value)) attrlist_set(attrs, "auth index name space", name);
  // The largest 32-bit value, 4294967295, has ten digits, so 16 bytes are enough.
  char text[16];
  snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(value));
  if (strtoul(text, nullptr, 10) != value) {
    hb_dprintf(1, "got %s when converting %lu to a string!\n", text, static_cast<unsigned long>(value));
    return 0;
  }
  // Added rather than set, because setting would replace the name stored above.
  attrlist_add(attrs, "auth index name space", text);
  return 1;
}

// Returns 1 when a value was found, and 0 with *value at 0 when the attribute is absent or its
// second value is not a number.
CBX_EXPORT int32_t attr2idxns(uint32_t* value, const attr* attrs) {
  *value = 0;
  const attr* a = attrlist_find(attrs, "auth index name space");
  if (!a || !a->values) return 0;
  uint32_t v = itypetoi(a->values->text);
  hb_dprintf(2, "name space '%s' converted to value %lu.\n", a->values->text, static_cast<unsigned long>(v));
  // Zero from the name is ambiguous, so the second value decides. "all" followed by "0" comes
  // through here and ends as 0 with success; an unknown name followed by "42" gives 42.
  if (v == 0 && a->values->next) {
    const char* second = a->values->next->text;
    hb_dprintf(2, "name space conversion failed.  Trying numeric conversion.\n");
    // strtoul would also accept leading blanks and a sign; the digit test keeps those out.
    if (isdigit(static_cast<unsigned char>(second[0]))) {
      char* end = nullptr;
      unsigned long n = strtoul(second, &end, 10);
      if (end != second) {
        hb_dprintf(2, "name space '%s' converted to value %lu.\n", second, n);
        hb_dprintf(2, "returning name space value %lu.\n", n);
        *value = static_cast<uint32_t>(n);
        return 1;
      }
      printerr(cbx::cat(902, "could not convert index name space value `%s'\n"), second);
    } else {
      printerr(cbx::cat(903, "could not convert non-numeric name space value '%s'\n"), second);
    }
    return 0;
  }
  hb_dprintf(2, "returning name space value %lu.\n", static_cast<unsigned long>(v));
  *value = v;
  return 1;
}

// Modes 1 (browse) and 2 (clone) default to 0, all name spaces; any other mode defaults to 1,
// backup.
CBX_EXPORT uint32_t defaultidxns(int32_t mode) {
  uint32_t v = (mode == 1 || mode == 2) ? 0 : 1;
  hb_dprintf(2, "index name space value is %lu.\n", static_cast<unsigned long>(v));
  return v;
}

CBX_EXPORT errinfo* cbx_info2attrs(int32_t mode, uint32_t idxns, const char* index, const char* ssname,
                                   uint32_t savetime, int32_t level, uint32_t expiry, uint32_t esize,
                                   int32_t store, const char* server, attrlist* attrs) {
  static const char* const kModes[] = {"save", "browse", "clone"};
  // Checked before kModes is indexed and before anything is written, so a bad mode leaves attrs
  // untouched.
  if (mode < 0 || mode > 2) return err_setstr(ERRT_SYSTEM, 22, cbx::cat(136, "unknown ctxmode mode %d\n"), mode);
  attrlist_set(attrs, "auth mode", kModes[mode]);
  idxns2attrs(idxns, attrs);
  if (index) attrlist_set(attrs, "auth index", index);
  if (ssname) attrlist_set(attrs, "auth ssname", ssname);
  char text[16];
  // Zero means not set and writes nothing. The buffer is shared by the calls, one number at a
  // time.
  auto number = [&](const char* name, uint32_t v) {
    if (!v) return;
    snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(v));
    attrlist_set(attrs, name, text);
  };
  number("auth sstime", savetime);
  if (level != -2) attrlist_set(attrs, "auth level", leveltoname(level));
  number("auth expiry", expiry);
  number("auth esize", esize);
  // Three states: negative is "No", positive is "Yes", and 0 leaves the attribute out. Reading
  // gives -1, 1 and 0.
  if (store) attrlist_set(attrs, "store index entries", store < 0 ? "No" : "Yes");
  if (server) attrlist_set(attrs, "auth server", server);
  return nullptr;
}

// Each output pointer may be null when the caller does not want that setting. The strings handed
// back point into attrs, so the caller must neither free them nor use them after the list is gone.
CBX_EXPORT errinfo* cbx_attrs2info(int32_t* mode, uint32_t* idxns, char** index, char** ssname, uint32_t* savetime,
                                   int32_t* level, uint32_t* expiry, uint32_t* esize, int32_t* store,
                                   char** server, const attr* attrs) {
  // Defaults are stored first, so an early error return still leaves the outputs defined.
  if (mode) *mode = 0;
  if (idxns) *idxns = 0;
  if (index) *index = nullptr;
  if (ssname) *ssname = nullptr;
  if (savetime) *savetime = 0;
  if (level) *level = -2;
  if (expiry) *expiry = 0;
  if (esize) *esize = 0;
  if (store) *store = 0;
  if (server) *server = nullptr;
  // The mode is required only when the caller asks for it. "recover" is accepted as another word
  // for "browse".
  if (mode) {
    const char* m = first_value(attrs, "auth mode");
    if (!m) return err_setstr(ERRT_SYSTEM, 22, "%s", cbx::cat(137, "no mode found"));
    if (strcmp(m, "save") == 0) *mode = 0;
    else if (strcmp(m, "clone") == 0) *mode = 2;
    else if (strcmp(m, "recover") == 0 || strcmp(m, "browse") == 0) *mode = 1;
    else return ctx_error(138, "unknown ctxmode mode `%s'\n", m);
  }
  // Needs *mode already decoded. Without a usable name space attribute, "browse" gives 0 and
  // "save" gives 1; when the caller passed no mode pointer the value stays 0.
  if (idxns && !attr2idxns(idxns, attrs) && mode) *idxns = defaultidxns(*mode);
  if (index) *index = first_value_mut(attrs, "auth index");
  if (ssname) *ssname = first_value_mut(attrs, "auth ssname");
  if (server) *server = first_value_mut(attrs, "auth server");
  auto number = [&](uint32_t* out, const char* name) {
    if (!out) return;
    if (const char* v = first_value(attrs, name)) *out = static_cast<uint32_t>(strtoul(v, nullptr, 10));
  };
  number(savetime, "auth sstime");
  number(expiry, "auth expiry");
  number(esize, "auth esize");
  if (level) {
    if (const char* v = first_value(attrs, "auth level")) *level = nametolevel(v);
  }
  if (store) {
    if (const char* v = first_value(attrs, "store index entries")) *store = strcmp(v, "No") == 0 ? -1 : 1;
  }
  return nullptr;
}

CBX_EXPORT const char* daltrix_convert_resource_to_str(const char* kind) {
  static const struct {
    const char* code;
    const char* name;
  } kKinds[] = {{"B", "blobspace"},     {"CD", "crit dbspace"}, {"L", "logical log"},
                {"MR", "mstr rootdbs"}, {"ND", "dbspace"},      {"R", "rootdbs"}};
  if (kind)
    for (const auto& k : kKinds)
      if (strcmp(k.code, kind) == 0) return k.name;
  return "Unknown";
}

// Handles numbers outside the table as well: -7 gives "full" and 12 gives "incr". For -3 to 10,
// nametolevel turns the text back into the same number.
CBX_EXPORT const char* leveltoname(int32_t level) {
  static const char* const kDigits[] = {"full", "1", "2", "3", "4", "5", "6", "7", "8", "9", "incr"};
  switch (level) {
    case -1:
      return "skip";
    case -2:
      return "";
    case -3:
      return "migration";
    default:
      break;
  }
  if (level < 0) return "full";
  if (level > 10) return "incr";
  return kDigits[level];
}

// Accepts a single digit or one of four words, in any case and possibly shortened; everything else
// is -2, which is also what the empty text of level -2 gives.
CBX_EXPORT int32_t nametolevel(const char* text) {
  if (!text) return -2;
  if (isdigit(static_cast<unsigned char>(text[0]))) {
    char next = text[1];
    // Only one digit is allowed, so "5" is 5 but "10" is refused; level 10 is spelled "incr".
    if (next == '\0' || next == '\n' || next == ' ') return text[0] - '0';
    return -2;
  }
  static const struct {
    const char* word;
    int32_t level;
  } kWords[] = {{"full", 0}, {"incr", 10}, {"migration", -3}, {"skip", -1}};
  for (const auto& w : kWords) {
    // The four words start with different letters, so the first letter picks the candidate and a
    // later mismatch can return at once. A new word sharing a first letter would break that.
    if (tolower(static_cast<unsigned char>(text[0])) != w.word[0]) continue;
    size_t len = strlen(text);
    size_t wlen = strlen(w.word);
    // Comparing over the shorter length permits abbreviations: "i" gives 10 and "Mig" gives -3.
    size_t cmp = len < wlen ? len : wlen;
    if (strncasecmp(text, w.word, cmp) != 0) return -2;
    // Longer text must continue with a blank or newline after the full word, so "incr x" passes
    // and "incremental" does not.
    if (len > wlen && text[wlen] != ' ' && text[wlen] != '\n') return -2;
    return w.level;
  }
  return -2;
}

}  // extern "C"
