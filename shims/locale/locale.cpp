// Locale handles over glibc locales: opening by client locale name, the
// byte tables, and the per-character calls of the locale's code set.
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <langinfo.h>
#include <locale.h>
#include <string>

#include "locale_impl.h"
#include "ntshim/lexicore.h"

namespace {
// Builds locale handles on glibc locales and looks up code-set names. Opening creates an empty
// handle, then layers the categories one by one into a single locale_t, and only when all of them
// succeed are the code set, flags and byte tables derived from it and stored. Callers can then
// read those fields directly, while calls that depend on the thread's current locale run under a
// Guard. A failure leaves its number in the calling thread's error variable and frees the partly
// built locale.
thread_local int32_t t_nc_errno = 0;

// Decodes under a Guard because mbrtowc follows the thread's current locale. With count 3, "ab"
// stores a, b and 0 and returns 2; with count 2 it also returns 2, but no terminator is written.
// Invalid or cut-off input gives -1, with the earlier elements already stored.
int32_t h_mbstowcs(locale_handle* h, nc_wchar_t* wbuf, const char* text, int32_t count) {
  ntlocale::Guard g(h);
  std::mbstate_t st{};
  const char* p = text;
  int32_t n = 0;
  for (;;) {
    if (n >= count) return n;
    wchar_t wc;
    size_t r = std::mbrtowc(&wc, p, MB_LEN_MAX, &st);
    if (r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2)) return -1;
    wbuf[n] = static_cast<nc_wchar_t>(wc);
    if (r == 0) return n;
    ++n;
    p += r;
  }
}
}  // namespace

namespace ntlocale {

namespace {

// Several client spellings may share one iconv name; both texts are literals, so a returned name
// needs no freeing.
struct CodesetName {
  const char* client;
  const char* iconv;
};
// Client code-set names and the iconv names they stand for.
const CodesetName kCodesets[] = {
    {"8859-1", "ISO-8859-1"},   {"88591", "ISO-8859-1"},  {"iso8859-1", "ISO-8859-1"},
    {"8859-15", "ISO-8859-15"}, {"8859-2", "ISO-8859-2"}, {"8859-5", "ISO-8859-5"},
    {"8859-7", "ISO-8859-7"},   {"8859-9", "ISO-8859-9"}, {"1250", "CP1250"},
    {"1251", "CP1251"},         {"1252", "CP1252"},       {"cp1252", "CP1252"},
    {"sjis", "SHIFT_JIS"},      {"sjis-s", "SHIFT_JIS"},  {"shift_jis", "SHIFT_JIS"},
    {"ujis", "EUC-JP"},         {"eucjp", "EUC-JP"},      {"euc-jp", "EUC-JP"},
    {"utf8", "UTF-8"},          {"utf-8", "UTF-8"},       {"ascii", "ANSI_X3.4-1968"},
    {"646", "ANSI_X3.4-1968"},  {"437", "CP437"},         {"850", "CP850"},
};

bool iequal(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
      return false;
  // At least one text has ended here, so the two are equal only if both have; "utf" does not match
  // "utf8".
  return *a == *b;
}

// Candidate glibc names for a client locale name.
std::string glibc_name(const std::string& name, std::string* codeset) {
  // Turns "EN_us.1252" into "en_US.CP1252". Without a dot the whole name is the language part and
  // the code set becomes ISO-8859-1; a code set not in the table is passed on as written.
  size_t dot = name.find('.');
  std::string lang = name.substr(0, dot);
  std::string cs = dot == std::string::npos ? "" : name.substr(dot + 1);
  size_t us = lang.find('_');
  if (us != std::string::npos) {
    for (size_t i = 0; i < us; ++i) lang[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(lang[i])));
    for (size_t i = us + 1; i < lang.size(); ++i)
      lang[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(lang[i])));
  }
  const char* ic = cs.empty() ? "ISO-8859-1" : nc_codeset_name(cs.c_str());
  *codeset = ic ? ic : cs;
  return lang + "." + *codeset;
}

}  // namespace

// newlocale for the categories of mask from a client or glibc locale name,
// on top of base (which it takes over, also on failure: base stays valid).
locale_t open_category(int mask, const char* name, locale_t base) {
  std::string n(name);
  // newlocale may change or free the locale it builds on, so it works on a copy. The caller's base
  // stays intact until success and is still the caller's to free after a failure.
  locale_t copy = base ? duplocale(base) : nullptr;
  if (base && !copy) return nullptr;
  locale_t loc = newlocale(mask, n.c_str(), copy);
  if (!loc && n != "C" && n != "POSIX") {
    std::string cs;
    std::string g = glibc_name(n, &cs);
    // A failed newlocale leaves copy unchanged, so the second attempt can reuse it.
    loc = newlocale(mask, g.c_str(), copy);
  }
  if (!loc) {
    // freelocale may overwrite errno, which nc_locale_load reads to tell lack of memory from an
    // unknown locale.
    int e = errno;
    if (copy) freelocale(copy);
    errno = e;
    return nullptr;
  }
  if (base) freelocale(base);
  return loc;
}

// Fills a handle from its locale: the tables of the CTYPE category.
void fill_handle(locale_handle* h, locale_t loc, const char* const names[NC_CATEGORIES]) {
  // Takes ownership of loc. names must already be checked for length, or the snprintf calls would
  // cut them.
  auto* impl = static_cast<Impl*>(h->impl);
  if (impl->loc) freelocale(impl->loc);
  impl->loc = loc;
  for (int32_t i = 0; i < NC_CATEGORIES; ++i) std::snprintf(h->category[i], sizeof h->category[i], "%s", names[i]);
  std::snprintf(h->name, sizeof h->name, "%s", names[0]);
  std::snprintf(h->codeset, sizeof h->codeset, "%s", nl_langinfo_l(CODESET, loc));
  {
    // MB_CUR_MAX has no form that takes a locale, so the handle's locale is made current for this
    // one read. It needs impl->loc, set above.
    Guard g(h);
    h->mb_cur_max = static_cast<int32_t>(MB_CUR_MAX);
  }
  h->single_byte = h->mb_cur_max == 1;
  // A locale without collation rules collates in code-set order.
  intptr_t nrules = reinterpret_cast<intptr_t>(nl_langinfo_l(_NL_COLLATE_NRULES, loc));
  h->codeset_collation = nrules == 0;
  h->coll_expansion = h->codeset_collation ? 1.0 : 4.0;
  h->mbstowcs = h_mbstowcs;
  // A multibyte locale keeps these null, which tells callers to use the per-character calls.
  h->upper = h->lower = nullptr;
  h->ctype = nullptr;
  if (h->single_byte) {
    for (int c = 0; c < 256; ++c) {
      impl->upper[c] = static_cast<unsigned char>(toupper_l(c, loc));
      impl->lower[c] = static_cast<unsigned char>(tolower_l(c, loc));
      // In an ASCII-based locale 'A' gets UPPER, ALPHA, XDIGIT, PRINT and GRAPH: 0x0001 + 0x0004 +
      // 0x0010 + 0x0080 + 0x0100 = 0x0195.
      uint16_t m = 0;
      if (isupper_l(c, loc)) m |= NC_UPPER;
      if (islower_l(c, loc)) m |= NC_LOWER;
      if (isalpha_l(c, loc)) m |= NC_ALPHA;
      if (isdigit_l(c, loc)) m |= NC_DIGIT;
      if (isxdigit_l(c, loc)) m |= NC_XDIGIT;
      if (iscntrl_l(c, loc)) m |= NC_CNTRL;
      if (ispunct_l(c, loc)) m |= NC_PUNCT;
      if (isprint_l(c, loc)) m |= NC_PRINT;
      if (isgraph_l(c, loc)) m |= NC_GRAPH;
      if (isspace_l(c, loc)) m |= NC_SPACE;
      if (isblank_l(c, loc)) m |= NC_BLANK;
      impl->ctype[c] = m;
    }
    h->upper = impl->upper;
    h->lower = impl->lower;
    h->ctype = impl->ctype;
  }
}

// Null for a missing handle or one not loaded yet; Guard then leaves the thread's locale alone.
locale_t Guard::use(locale_handle* h) {
  return h && h->impl ? static_cast<Impl*>(h->impl)->loc : nullptr;
}

}  // namespace ntlocale

using ntlocale::Impl;


extern "C" {

// The address belongs to the calling thread. Functions here set the number on failure and do not
// clear it on success, so check the result first.
int32_t* _nc_ext_errno(void) { return &t_nc_errno; }

// Iconv names match as well as client names, so passing a result back in returns the same name.
const char* nc_codeset_name(const char* cs) {
  if (!cs) return nullptr;
  for (const auto& c : ntlocale::kCodesets)
    if (ntlocale::iequal(cs, c.client) || ntlocale::iequal(cs, c.iconv)) return c.iconv;
  return nullptr;
}

locale_handle* nc_locale_open(const char* name) {
  locale_handle* h = nc_locale_create();
  if (!h) return nullptr;
  // A null or empty name means the "C" locale here, whereas nc_locale_load rejects it.
  if (!name || !*name) name = "C";
  const char* names[NC_CATEGORIES] = {name, name, name, name, name, name};
  if (nc_locale_load(h, names) != 0) {
    int32_t e = t_nc_errno;
    nc_locale_close(h);
    // Other causes, such as a name that is too long, are reported as NC_E_NOLOCALE.
    t_nc_errno = e == NC_E_NOMEM ? NC_E_NOMEM : NC_E_NOLOCALE;
    return nullptr;
  }
  return h;
}

locale_handle* nc_locale_create(void) {
  auto* impl = new (std::nothrow) Impl;
  auto* h = static_cast<locale_handle*>(std::calloc(1, sizeof(locale_handle)));
  // Both allocations are checked together; delete and free accept the null one.
  if (!impl || !h) {
    delete impl;
    std::free(h);
    t_nc_errno = NC_E_NOMEM;
    return nullptr;
  }
  h->impl = impl;
  // calloc left status 0, which means loaded, and nc_locale_load would refuse the handle.
  h->status = NC_E_NOLOCALE;
  return h;
}

int32_t nc_locale_load(locale_handle* h, const char* const names[NC_CATEGORIES]) {
  // A loaded object keeps its locale (its conventions are read once).
  if (!h || !h->impl || !names || h->status == 0) return t_nc_errno = NC_E_BADNAME, -1;
  // Also records the cause in the handle. The check above sets only the thread's number, so a
  // loaded handle keeps status 0.
  auto fail = [&](int32_t st) {
    h->status = st;
    t_nc_errno = st;
    return -1;
  };
  for (int32_t i = 0; i < NC_CATEGORIES; ++i)
    if (!names[i] || !*names[i] || std::strlen(names[i]) >= sizeof h->category[i]) return fail(NC_E_BADNAME);
  // glibc's categories for ours; every category a glibc locale has beyond
  // these follows CTYPE.
  static const int kMasks[NC_CATEGORIES] = {LC_ALL_MASK, LC_COLLATE_MASK, LC_NUMERIC_MASK,
                                            LC_MONETARY_MASK, LC_TIME_MASK, LC_MESSAGES_MASK};
  locale_t loc = nullptr;
  // The first pass sets every category from the CTYPE name; each later pass replaces one category
  // on top of it. loc owns the result so far and is freed if a pass fails.
  for (int32_t i = 0; i < NC_CATEGORIES; ++i) {
    locale_t next = ntlocale::open_category(kMasks[i], names[i], loc);
    if (!next) {
      int32_t e = errno;
      if (loc) freelocale(loc);
      return fail(e == ENOMEM ? NC_E_NOMEM : i == 0 ? NC_E_NOLOCALE : NC_E_NOCATEGORY);
    }
    loc = next;
  }
  ntlocale::fill_handle(h, loc, names);
  h->status = 0;
  return 0;
}

// Also takes a handle that was never loaded, whose loc is null. No Guard on this handle may still
// be alive.
void nc_locale_close(locale_handle* h) {
  if (!h) return;
  auto* impl = static_cast<Impl*>(h->impl);
  if (impl) {
    if (impl->loc) freelocale(impl->loc);
    delete impl;
  }
  std::free(h);
}

}  // extern "C"
