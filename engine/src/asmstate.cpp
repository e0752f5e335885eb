// Per-thread module state (asm_t), its accessors, the module tables and
// the engine's exported names.
#include <cstdlib>
#include <cstring>

#include "hostbase/dataarea.h"
#include "hostbase/osfacts.h"
#include "hostbase/utf8.h"
#include "internal.h"
#include "password_internal.h"

using namespace xfer;

extern "C" {

const char Compressasmname[] = "compressasm";
const char Nullname[] = "null";
const char Passwordname[] = "password";
const char Pw1name[] = "pw1";
const char Pw2name[] = "pw2";
const char Registryname[] = "registryasm";
const char Logfile[] = "C:\\CORBELIN.LOG";
const char Cbx_directive[] = "C:\\CORBELIN.CFG";

}  // extern "C"

namespace {

// Once per process: the platform is Windows NT (read by the file header code).
int32_t is_nt() {
  // C++ runs this initialiser once even if several threads arrive together, so the OS query is not
  // repeated. Server and workstation NT both give 1, and any other version gives 0.
  static const int32_t nt = [] {
    int32_t v = Win32OSVersion();
    return (v == HB_OS_NT_SERVER || v == HB_OS_NT_WORKSTATION) ? 1 : 0;
  }();
  return nt;
}

// Destructor that asm_t_init stores in the slot. The directives go first because directives_free
// still needs the live struct. Each buffer below is released with free, so a pointer stored
// through getMapto or getMapfrom must come from malloc or be null.
void asm_t_free(void* p) {
  auto* a = static_cast<asm_t*>(p);
  xfer::directives_free(a);
  std::free(a->pri_alloc);
  std::free(a->sec_alloc);
  std::free(a->override_rec);
  std::free(a->mapfrom);
  std::free(a->mapto);
  std::free(a->prepend);
  std::free(a);
}

}  // namespace

extern "C" {

// Builds the state and hands back its destructor through slot. Only non-default fields are set:
// logfd is -1 because 0 is a valid descriptor, and handlers points at the shared built-in list,
// which asm_t_free leaves alone.
XFER_EXPORT void* asm_t_init(asm_dtor* slot) {
  auto* a = static_cast<asm_t*>(xcalloc(1, sizeof(asm_t)));
  a->logfd = -1;
  a->iflg = 'n';
  a->perm = 0;
  std::strcpy(a->sufx, ".R");
  a->handlers = &kBuiltinHandlers;
  // The result is dropped on purpose; the call only fills the cached platform value early.
  is_nt();
  *slot = asm_t_free;
  return a;
}

XFER_EXPORT asm_ctor get_asm_t_init(void) { return asm_t_init; }

XFER_EXPORT asm_t* asm_state(void) {
  return static_cast<asm_t*>(T_GetDataAreaPtr(get_asm_t_init()));
}

// The accessors from here to getRecovererrp return the address of a field, or the first byte of an
// array field, so callers both read and write the state through them. The address belongs to the
// calling thread's asm_t and dies with it, so it must not be kept past the thread's end.
XFER_EXPORT char* getMode(void) { return &asm_state()->mode; }
XFER_EXPORT int32_t* getNflg(void) { return &asm_state()->nflg; }
XFER_EXPORT int32_t* getBflg(void) { return &asm_state()->bflg; }
XFER_EXPORT int32_t* getXflg(void) { return &asm_state()->xflg; }
XFER_EXPORT int32_t* getWhen(void) { return &asm_state()->when; }
XFER_EXPORT int32_t* getEflg(void) { return &asm_state()->eflg; }
XFER_EXPORT int32_t* getIgnor(void) { return &asm_state()->ignor; }
XFER_EXPORT char* getSufx(void) { return asm_state()->sufx; }
XFER_EXPORT char* getIflg(void) { return &asm_state()->iflg; }
XFER_EXPORT void** getCfp(void) { return &asm_state()->cfp; }
XFER_EXPORT int32_t* getPerm(void) { return &asm_state()->perm; }
XFER_EXPORT char* getName(void) { return asm_state()->name; }
XFER_EXPORT char* getHome(void) { return asm_state()->home; }
XFER_EXPORT char* getEncryptedkey(void) { return asm_state()->key; }
XFER_EXPORT char** getMapto(void) { return &asm_state()->mapto; }
XFER_EXPORT int32_t* getMaptolen(void) { return &asm_state()->maptolen; }
XFER_EXPORT char** getMapfrom(void) { return &asm_state()->mapfrom; }
XFER_EXPORT int32_t* getMapfromlen(void) { return &asm_state()->mapfromlen; }
XFER_EXPORT int32_t* getFatal(void) { return &asm_state()->fatal; }
XFER_EXPORT int32_t* getNwarnings(void) { return &asm_state()->nwarnings; }
XFER_EXPORT int32_t* getLogfd(void) { return &asm_state()->logfd; }
XFER_EXPORT int32_t* getResetArchiveBit(void) { return &asm_state()->resetarchive; }
XFER_EXPORT int32_t* getMigrate_criteria(void) { return &asm_state()->migrate_criteria; }
XFER_EXPORT int32_t** getRecovererrp(void) { return &asm_state()->recovererrp; }

// Clears 21 bytes: the 20 that assignEncryptedkey may fill plus the terminator after them.
XFER_EXPORT char* clearEncryptedkey(void) {
  char* k = asm_state()->key;
  std::memset(k, 0, 21);
  return k;
}

// Keeps at most 20 bytes of text and pads a shorter one with zeros. Byte 20 is not written here,
// so a full 20-byte key is terminated only because that byte is already zero.
XFER_EXPORT void assignEncryptedkey(const char* text) {
  char* k = asm_state()->key;
  size_t n = text ? strnlen(text, 20) : 0;
  std::memset(k, 0, 20);
  std::memcpy(k, text, n);
}

// Makes home end in a backslash, so callers can append a file name directly. A home that is
// already set is kept, and only an empty one is filled from the current directory. Returns 0 when
// that lookup fails.
XFER_EXPORT int32_t setHome(void) {
  char* home = asm_state()->home;
  if (home[0] == '\0' && !utf8_getcwd(home, 1023)) return 0;
  size_t n = std::strlen(home);
  // The largest n that passes is 1023, which puts the terminator at index 1024, so home must hold
  // at least 1025 bytes.
  if (n == 0 || (home[n - 1] != '\\' && n + 1 < 1025)) {
    home[n] = '\\';
    home[n + 1] = '\0';
  }
  return 1;
}

// Puts the working directory, ending in a backslash, into buf and returns buf. The text already in
// buf matters: it must be terminated on entry, because a trailing colon selects the drive case.
// Exits the process if the directory cannot be read.
XFER_EXPORT char* getpwd(char* buf) {
  char* name = asm_state()->name;
  // Names that are not ordinary file paths need no directory, so buf is returned untouched. The
  // bare prefixes are completed in the thread's own name field, a lasting change: "REGISTRY:"
  // becomes "REGISTRY:\".
  if (name[0] == '/' || std::strstr(name, "REGISTRY:") || std::strstr(name, "REPAIRDISK:")) {
    if (std::strcmp(name, "REGISTRY:") == 0) std::strcpy(name, "REGISTRY:\\");
    if (std::strcmp(name, "REPAIRDISK:") == 0) std::strcpy(name, "REPAIRDISK:\\");
    return buf;
  }
  size_t n = std::strlen(buf);
  // A drive alone, such as "C:", becomes its root "C:\" and the current directory is not
  // consulted. Anything else in buf is overwritten below.
  if (n > 0 && buf[n - 1] == ':') {
    buf[n] = '\\';
    buf[n + 1] = '\0';
    return buf;
  }
  if (!utf8_getcwd(buf, 1023)) {
    printerr("%s", msg(729, "getcwd failed\n"));
    std::exit(1);
  }
  n = std::strlen(buf);
  if (n == 0 || buf[n - 1] != '\\') {
    buf[n] = '\\';
    buf[n + 1] = '\0';
  }
  return buf;
}

// Returns the program's base name without its ".pure" or ".q" ending. The result points into the
// string from getMyname, and the ending is cut off in place, so that string changes too.
XFER_EXPORT char* asm_myname(void) {
  char* name = getMyname();
  if (!name) return nullptr;
  char* base = name;
  for (char* p = name; *p; ++p)
    if (*p == '\\' || *p == '/') base = p + 1;
  size_t n = std::strlen(base);
  // One ending is removed per call: "save.pure" gives "save", while "save.q.pure" gives "save.q".
  // The length tests keep the comparison from starting before base.
  if (n >= 5 && std::strcmp(base + n - 5, ".pure") == 0) base[n - 5] = '\0';
  else if (n >= 2 && std::strcmp(base + n - 2, ".q") == 0) base[n - 2] = '\0';
  return base;
}

// Copies argv into a linked list in the same order, argv[0] included. On success rec holds owned;
// if an allocation fails, owned and what it points to are freed here, so the caller must not use
// them again. A null or empty argv returns null before rec or owned is touched.
XFER_EXPORT asm_args* ar_init(asm_args* rec, char** argv, void** owned) {
  if (!argv || !argv[0]) return nullptr;
  rec->owned = owned;
  rec->word3 = 0;
  rec->args = nullptr;
  // Tail holds the address of the link to fill next, so the first node needs no special case.
  id** tail = &rec->args;
  for (char** a = argv; *a; ++a) {
    auto* node = static_cast<id*>(std::calloc(1, sizeof(id)));
    char* copy = node ? strdup(*a) : nullptr;
    if (!copy) {
      // This node is not linked yet, so it is freed separately; the loop below then releases the
      // nodes already finished, each with its name.
      std::free(node);
      for (id* n = rec->args; n;) {
        id* next = n->next;
        std::free(n->name);
        std::free(n);
        n = next;
      }
      rec->args = nullptr;
      if (owned) {
        std::free(*owned);
        std::free(owned);
      }
      return nullptr;
    }
    node->name = copy;
    *tail = node;
    tail = &node->next;
  }
  return rec;
}

}  // extern "C"

// ---- Module tables ---------------------------------------------------

namespace {

#define RROW(var, nxt, nm, rec, cmp, chunk) const asm_rrow var = {nxt, nm, rec, cmp, chunk}
// Each row links to the one defined before it, so the list is built from its tail and r_asm is the
// head. A new row must be spliced into this chain, or find_recover_row will not reach it.
RROW(r_ntuser, nullptr, "ntuserdatasm", ntuserdatasm_recover, default_compare, nullptr);
RROW(r_registry, &r_ntuser, "registryasm", registryasm_recover, default_compare, nullptr);
RROW(r_rdisk, &r_registry, "rdiskasm", rdiskasm_recover, rdiskasm_compare, nullptr);
RROW(r_pw1, &r_rdisk, "pw1", pw1_recover, default_compare, nullptr);
RROW(r_pw2, &r_pw1, "pw2", pw2_recover, default_compare, pw2_filterdata);
RROW(r_big, &r_pw2, "bigasm", bigasm_recover, nullptr, nullptr);
RROW(r_raw, &r_big, "rawasm", rawasm_recover, nullptr, nullptr);
RROW(r_atime, &r_raw, "atimeasm", default_recover, nullptr, nullptr);
RROW(r_swap, &r_atime, "swapasm", swapasm_recover, nullptr, nullptr);
RROW(r_mail, &r_swap, "mailasm", mailasm_recover, nullptr, nullptr);
RROW(r_holey, &r_mail, "holey", holey_recover, nullptr, nullptr);
RROW(r_log, &r_holey, "logasm", logasm_recover, nullptr, nullptr);
RROW(r_compress, &r_log, "compressasm", compressasm_recover, nullptr, compress_filterdata);
RROW(r_xlate, &r_compress, "xlateasm", xlateasm_recover, nullptr, xlate_filterdata);
RROW(r_asm, &r_xlate, "asm", default_recover, default_compare, nullptr);
#undef RROW

// In the rule and switch columns -1 is an active reset, unlike 0, which leaves the option as
// earlier rows set it.
constexpr int32_t M = -1;
// Rows whose functions belong to modules not built yet carry null there.
#define SROW(var, nxt, nm, sel, cnt, sav, dat, fd, pct, rd, flt, w11, w12, w13, w14, w15, w16, w17, w18) \
  const asm_srow var = {nxt, nm, sel, cnt, sav, dat, fd, pct, rd, flt, w11, w12, w13, w14, {w15, w16, w17, w18}, M}
SROW(s_registry, nullptr, "registryasm", nullptr, default_count, registryasm_save, nullptr, nullptr, 0, nullptr, nullptr, 0, 1, 0, 0, M, M, M, M);
SROW(s_rdisk, &s_registry, "rdiskasm", nullptr, default_count, rdiskasm_save, nullptr, nullptr, 0, nullptr, nullptr, 0, 1, 0, 0, M, M, M, M);
SROW(s_pw1, &s_rdisk, "pw1", nullptr, default_count, nullptr, pw1_data, nullptr, 0, nullptr, nullptr, 1, 1, 0, 0, 0, 0, M, M);
SROW(s_pw2, &s_pw1, "pw2", nullptr, default_count, nullptr, pw2_data, pw2_filterdata, 0, nullptr, &Pw2_wrapper, 1, 1, 0, 0, 0, 0, M, M);
SROW(s_big, &s_pw2, "bigasm", nullptr, bigasm_count, bigasm_save, nullptr, nullptr, 0, nullptr, nullptr, 0, 1, M, M, 1, M, M, M);
SROW(s_raw, &s_big, "rawasm", rawasm_select, nullptr, rawasm_save, nullptr, nullptr, 0, rawasm_read, nullptr, 0, 1, 0, M, 1, 0, 0, 0);
SROW(s_always, &s_raw, "always", nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 1, 1, 1, 0, 0, 0, 0, 0);
SROW(s_swap, &s_always, "swapasm", nullptr, swapasm_count, swapasm_save, nullptr, nullptr, 0, nullptr, nullptr, 0, 1, 0, 1, 1, 0, 0, 0);
SROW(s_atime, &s_swap, "atimeasm", nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 1, 1, 0, 0, 0, 1, 0, 0);
SROW(s_holey, &s_atime, "holey", nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 1, 1, 0, 1, 0, 0, 0, 0);
SROW(s_mail, &s_holey, "mailasm", nullptr, nullptr, mailasm_save, nullptr, nullptr, 0, nullptr, nullptr, 0, 1, 0, 0, 0, 1, 0, 0);
SROW(s_log, &s_mail, "logasm", nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 1, 1, 0, 0, 1, 0, 0, 0);
SROW(s_compress, &s_log, "compressasm", nullptr, nullptr, nullptr, nullptr, compress_filterdata, 55, nullptr, &Compress_wrapper, 1, 1, 0, 0, 0, 0, 0, 0);
SROW(s_xlate, &s_compress, "xlateasm", nullptr, nullptr, nullptr, nullptr, xlate_filterdata, 100, nullptr, &Xlate_wrapper, 1, 1, 0, 0, 0, 0, 0, 0);
SROW(s_crc, &s_xlate, "posixcrcasm", nullptr, nullptr, nullptr, nullptr, nullptr, 100, nullptr, &PosixCRC_wrapper, 1, 1, 0, 0, 0, 0, 0, 0);
SROW(s_skip, &s_crc, "skip", nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 1, 1, 0, 0, 0, 0, 1, 1);
SROW(s_nullasm, &s_skip, "nullasm", nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 1, 1, 0, 0, 0, 0, 0, 1);
SROW(s_null, &s_nullasm, "null", nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 1, 1, 0, 0, 0, 0, 0, 1);
// Head of the save list. Its rule and switch columns are all M, so applying it restores the
// thread's when value and zeroes sparse and the four switches. Its null functions leave any
// function set by an earlier row in place.
SROW(s_asm, &s_null, "asm", nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 1, 1, M, M, M, M, M, M);
#undef SROW

const asm_keyword k_password = {nullptr, "password", password};
const asm_keyword k_forget = {&k_password, "forget", forget};
const asm_keyword k_allow = {&k_forget, "allow", allow};
// Head of the keyword list; asm_keywords must return whichever entry is linked last.
const asm_keyword k_ignore = {&k_allow, "ignore", ignore};

// These four pointers are shared by the whole process, unlike asm_t. The getters below return
// their addresses, so a caller can put another row at the head for every thread.
const asm_rrow* g_default_r = &r_asm;
const asm_rrow* g_current_r = &r_asm;
const asm_srow* g_default_s = &s_asm;
const asm_srow* g_current_s = &s_asm;

}  // namespace

extern "C" {

XFER_EXPORT const asm_rrow** getDefaultrfuncs(void) { return &g_default_r; }
XFER_EXPORT const asm_rrow** getAsmrfuncs(void) { return &g_current_r; }
XFER_EXPORT const asm_srow** getDefaultsfuncs(void) { return &g_default_s; }
XFER_EXPORT const asm_srow** getAsmsfuncs(void) { return &g_current_s; }
XFER_EXPORT const asm_keyword* asm_keywords(void) { return &k_ignore; }

// Searches from the current row to the tail, not from the default row. If the current row were
// r_pw2, "bigasm" would not be found, since it sits ahead of it. Returns null when nothing
// matches.
XFER_EXPORT const asm_rrow* find_recover_row(const char* name) {
  for (const asm_rrow* r = g_current_r; r; r = r->next)
    if (std::strcmp(r->name, name) == 0) return r;
  return nullptr;
}

XFER_EXPORT const asm_srow* find_save_row(const char* name) {
  for (const asm_srow* r = g_current_s; r; r = r->next)
    if (std::strcmp(r->name, name) == 0) return r;
  return nullptr;
}

// Adds node at the front and returns the new head. Rows count as duplicates when their filter
// functions match; head then comes back unchanged and node stays unlinked. The node is not copied,
// so the caller must keep it alive as long as the chain.
XFER_EXPORT asdf_chain* asdf_chain_push(asdf_chain* head, asdf_chain* node, const asdf_wrapper* row) {
  for (asdf_chain* c = head; c; c = c->next)
    if (c->row->filter == row->filter) return head;
  node->row = row;
  node->next = head;
  return node;
}

// Lays one row over the options gathered so far. Null functions keep the earlier choice, so
// modules combine, while defcompat and sections are always replaced by the last row applied.
XFER_EXPORT void asm_apply_srow(save_options* o, const asm_srow* r, asdf_chain* node) {
  if (r->select) o->select = r->select;
  if (r->count) o->count = r->count;
  if (r->save) o->save = r->save;
  if (r->data) o->data = r->data;
  // The estimate travels with its filter: compressasm followed by swapasm keeps
  // compress_filterdata and 55, because swapasm has no filterdata.
  if (r->filterdata) {
    o->filterdata = r->filterdata;
    o->estpct = r->estpct;
  }
  if (r->read) o->read = r->read;
  if (r->filter && node) o->chain = asdf_chain_push(o->chain, node, r->filter);
  o->defcompat = r->defcompat;
  o->sections = r->sections;
  if (r->when_rule == 1) o->when = 0;
  else if (r->when_rule == -1) o->when = asm_state()->when;
  // Sparse is a count, not a flag: applying swapasm and then holey to 0 gives 2, and a later row
  // with -1 takes it back to 0.
  if (r->sparse_rule == 1) o->sparse += 1;
  else if (r->sparse_rule == -1) o->sparse = 0;
  for (int i = 0; i < 4; ++i) {
    if (r->sw[i] == 1) o->sw[i] = 1;
    else if (r->sw[i] == -1) o->sw[i] = 0;
  }
}

}  // extern "C"
