// Product information: product.res of the installation read as a file
// resource database, its accessors, the console question and the edition
// test.
#include "cbx/product.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <hostbase/output.h>
#include <qev/resdb.h>

#include "cbx/paths.h"
#include "cbx_internal.h"

namespace {

// Upper bound of 16777216 bytes on what product_bitmap allocates, since its sizes come from the
// text of the resource file.
constexpr size_t kBitmapMax = 1u << 24;
// Characters of an answer without the closing NUL; the buffer given to prompt must therefore hold
// 64 bytes.
constexpr int kAnswerMax = 63;

// Looks at the first resource of the list only. The text still belongs to the list and is valid no
// longer than it.
const char* first_value(const reslist* r, const char* name) {
  if (!r) return nullptr;
  const attr* a = attrlist_find(r->attrs, name);
  return a && a->values ? a->values->text : nullptr;
}

// The copy outlives the list and is the caller's to free; NULL when there is no value.
char* copy_value(const reslist* r, const char* name) {
  const char* v = first_value(r, name);
  return v ? strdup(v) : nullptr;
}

// A decimal number of the whole text, or -1.
long number(const char* text) {
  // Empty text must be refused here: strtol would return 0 for it with nothing left over. "12"
  // gives 12, "12x" gives -1 because of the rest, and an out-of-range number gives -1 through
  // errno.
  if (!text || !*text) return -1;
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  return errno || *end ? -1 : v;
}

}  // namespace

extern "C" {

CBX_EXPORT errinfo* read_conf(const char* dir, const char* name, reslist** out) {
  if (!out) return err_set(ERRT_QEV, 17);
  *out = nullptr;
  const char* base = dir ? dir : find_cbxdir();
  std::string path = std::string(base ? base : ".") + "/product.res";
  resdb* db = nullptr;
  if (errinfo* e = cbx::open_resfile(path.c_str(), 0, &db)) return e;
  attrlist q = nullptr;
  attrlist_set(&q, "type", "product information");
  attrlist_set(&q, "name", name);
  if (name) attrlist_set(&q, "product name", nullptr);
  errinfo* e = resdb_query(db, q, nullptr, RESDB_MAXANSWERS, out);
  attrlist_free(q);
  if (e) {
    // The error is kept in a local copy while the list and the database are released, so nothing
    // those calls do to the current error changes what is returned. err_dup then makes it current
    // again.
    errinfo keep{};
    err_dup2(e, &keep);
    reslist_free(*out);
    *out = nullptr;
    RESDB_CLOSE(db);
    e = err_dup(&keep);
    free(keep.text);
    return e;
  }
  RESDB_CLOSE(db);
  return nullptr;
}

CBX_EXPORT char* product_name(const reslist* r) { return copy_value(r, "product name"); }
CBX_EXPORT char* product_nickname(const reslist* r) { return copy_value(r, "product nickname"); }
CBX_EXPORT char* product_release(const reslist* r) { return copy_value(r, "product release"); }
CBX_EXPORT char* company_name(const reslist* r) { return copy_value(r, "company"); }
CBX_EXPORT char* company_nickname(const reslist* r) { return copy_value(r, "company nickname"); }
CBX_EXPORT char* icon_file_name(const reslist* r) { return copy_value(r, "icon file"); }
CBX_EXPORT char* product_support_phone_number(const reslist* r) { return copy_value(r, "support phone number"); }
CBX_EXPORT char* product_support_fax_number(const reslist* r) { return copy_value(r, "support FAX number"); }
CBX_EXPORT char* product_support_email_address(const reslist* r) {
  return copy_value(r, "support e-mail address");
}
CBX_EXPORT char* product_copyright(const reslist* r) { return copy_value(r, "copyright"); }

CBX_EXPORT unsigned char* product_bitmap(const reslist* r, int32_t* width, int32_t* height, int32_t* depth) {
  long w = number(first_value(r, "bitmap width"));
  long h = number(first_value(r, "bitmap height"));
  long d = number(first_value(r, "bitmap depth"));
  // A size that is missing or unreadable is -1 here and leaves the caller's variable as it was.
  // The sizes are stored even when no bitmap is returned.
  if (width && w >= 0) *width = static_cast<int32_t>(w);
  if (height && h >= 0) *height = static_cast<int32_t>(h);
  if (depth && d >= 0) *depth = static_cast<int32_t>(d);
  const attr* bits = r ? attrlist_find(r->attrs, "bitmap bits") : nullptr;
  if (!bits || !bits->values || w <= 0 || h <= 0 || w > INT32_MAX || h > INT32_MAX) return nullptr;
  // One bit per pixel, so 32 by 32 gives 1024 / 8 = 128 bytes; the depth plays no part.
  size_t size = static_cast<size_t>(w) * static_cast<size_t>(h) / 8;
  if (size == 0 || size > kBitmapMax) return nullptr;
  std::vector<unsigned char> buf;
  buf.reserve(size);
  // Values beyond the computed size are ignored.
  for (const val* v = bits->values; v && buf.size() < size; v = v->next) {
    char* end = nullptr;
    errno = 0;
    // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal. One value that is not a byte
    // makes the whole bitmap fail.
    long b = strtol(v->text, &end, 0);
    if (errno || end == v->text || *end || b < 0 || b > 255) return nullptr;
    buf.push_back(static_cast<unsigned char>(b));
  }
  // Zeroed, so bytes for which there were too few values read as 0. The caller frees the result.
  auto* out = static_cast<unsigned char*>(calloc(size, 1));
  if (!out) return nullptr;
  memcpy(out, buf.data(), buf.size());
  return out;
}

CBX_EXPORT int32_t prompt(const char* question, char* answer, const char* dflt) {
  char text[128];
  if (dflt)
    snprintf(text, sizeof text, "%s? [%s] ", question ? question : "", dflt);
  else
    snprintf(text, sizeof text, "%s? ", question ? question : "");
  for (;;) {
    fputs(text, stdout);
    fflush(stdout);
    // Room for 63 characters, the newline and the NUL.
    char line[kAnswerMax + 2];
    if (!fgets(line, sizeof line, stdin)) {
      printerr("%s", cbx::cat(151, "\nExiting.\n"));
      exit(1);
    }
    size_t n = strlen(line);
    if (n && line[n - 1] == '\n') {
      line[--n] = 0;
    } else if (n == sizeof line - 1) {
      // Longer than an answer: the rest of the line is not the next answer.
      int c;
      while ((c = getchar()) != EOF && c != '\n') {
      }
      // Without a newline 64 characters can have been read; the last is cut to keep to the limit
      // of 63.
      if (n > kAnswerMax) line[--n] = 0;
    }
    if (n && line[n - 1] == '\r') line[--n] = 0;
    if (n) {
      memcpy(answer, line, n + 1);
      // The length counts the NUL: "yes" returns 4.
      return static_cast<int32_t>(n + 1);
    }
    // An empty line takes the default; without a default the question is put again.
    if (dflt) {
      snprintf(answer, kAnswerMax + 1, "%s", dflt);
      return static_cast<int32_t>(strlen(answer) + 1);
    }
  }
}

CBX_EXPORT int32_t is_tallmark(void) { return 0; }

}  // extern "C"
