// Statement entries of the fixed-length-text binding: each turns the
// caller's blank-padded fields into terminated texts (through the thread's
// text buffer or scratch names), calls the core and leaves the outcome in
// the thread's sqlca. Lengths are caller memory: a negative one is refused
// before anything is copied.
#include <cstring>

#include "ecoentries_internal.h"
#include "ecoframe_internal.h"
#include "sqlrt/conn.h"
#include "sqlrt/core.h"
#include "sqlrt/sqlda.h"
#include "sqlrt/stmt.h"
#include "sqlrt/sysdesc.h"
#include "sqlrt/asf.h"
#include "sqlrt/bindlist.h"

namespace {

using eco::get32;
using eco::put32;

constexpr int32_t kNoMemory = -406;
constexpr int32_t kBadLength = -22275;
constexpr int32_t kDescName = -483;
constexpr int32_t kStmtName = -484;
constexpr int32_t kNameMax = 18;
constexpr int32_t kListMax = 32767;  // the 16-bit count of a request list
constexpr size_t kTextStep = 256;

// The statement text buffer: grows by 256 bytes until it holds the text
// and its terminator, kept for the next call, never shrunk.
struct TextBuf {
  char* p = nullptr;
  size_t cap = 0;
  ~TextBuf() { cexp_free(p); }
};
// One buffer serves the whole thread, so a pointer from buffered() holds only until the next
// buffered() call there. An entry with two texts must keep the other one in a scratch array or in
// its own allocation.
thread_local TextBuf t_text;

// The pending field-request list of GET/SET DESCRIPTOR and GET
// DIAGNOSTICS: cap + 1 requests, the last always zero.
struct FieldList {
  desc_field_t* a = nullptr;
  int32_t cap = 0;
  // Next free place; ECO_CDS sets it back to 0 and ECO_BDS moves it up, at most to cap.
  int32_t idx = 0;
  ~FieldList() { cexp_free(a); }
};
thread_local FieldList t_fields;

// A refusal before the core is called: the status is cleared, then set.
void refuse(sqlthread_t* st, int32_t code) {
  // Clearing comes first because it would wipe the new code; when the clearing fails, the code is
  // not set.
  if (_sqclrca(st) == 0) _iqseterr(code);
}

// The trimmed text of a field in the text buffer; null with the status
// set when the length is negative or the buffer cannot grow. `full` keeps
// trailing blanks.
const char* buffered(sqlthread_t* st, const char* field, int32_t len, bool full = false) {
  if (len < 0) {
    refuse(st, kBadLength);
    return nullptr;
  }
  // With full, a null field counts as length 0, which keeps the copy below from reading it.
  const int32_t n = full ? (field ? len : 0) : eco_trimlen(field, len);
  const size_t need = static_cast<size_t>(n) + 1;
  if (t_text.cap < need) {
    // Rounded up to whole steps: 300 bytes needed give 512, while 256 needed, a text of 255, give
    // exactly 256.
    const size_t cap = (need + kTextStep - 1) / kTextStep * kTextStep;
    auto* p = static_cast<char*>(cexp_realloc(t_text.p, cap));
    if (!p) {
      refuse(st, kNoMemory);
      return nullptr;
    }
    t_text.p = p;
    t_text.cap = cap;
  }
  if (n) std::memcpy(t_text.p, field, static_cast<size_t>(n));
  t_text.p[n] = 0;
  return t_text.p;
}

// A name field copied into `out` (19 bytes); 0, or the refusal reported.
bool name_of(sqlthread_t* st, const char* field, int32_t len, char* out, int32_t toolong) {
  if (len < 0) {
    refuse(st, kBadLength);
    return false;
  }
  // Padding does not count against the limit: a 30-byte field holding c1 and blanks gives 2. A
  // name of 19 bytes is refused with the caller's code, -483 for descriptors or -484 for
  // statements and cursors, instead of being cut.
  const int32_t n = eco_trimlen(field, len);
  if (n > kNameMax) {
    refuse(st, toolong);
    return false;
  }
  if (n) std::memcpy(out, field, static_cast<size_t>(n));
  out[n] = 0;
  return true;
}

// CLOSE, FLUSH and FREE by a name field.
void* by_name(const char* name, int32_t* len, int32_t (*op)(const char*)) {
  // The result of op is dropped, since the outcome stays in the sqlca; with a refused name op is
  // not called.
  return eco::frame([&](sqlthread_t* st) {
    char n[kNameMax + 1];
    if (name_of(st, name, get32(len), n, kStmtName)) op(n);
  });
}

// A descriptor name where an empty one stands for none.
const char* or_none(const char* name) { return name[0] ? name : nullptr; }

// The pending list as the core reads it: an empty list while there is
// no array.
desc_field_t* pending() {
  thread_local desc_field_t empty;
  if (t_fields.a) return t_fields.a;
  // Set to zero again on each such call, so the reader meets a closing request at once even if
  // something was written there before.
  empty = desc_field_t{};
  return &empty;
}

// The binding's interrupt callback: it does nothing.
void eco_break_callback(int32_t) {}

// Overwrites a secret before its memory is given back (not optimised
// away: the stores go through a volatile pointer).
void wipe(char* p) {
  if (!p) return;
  for (volatile char* q = p; *q; ++q) *q = 0;
}

// A newly allocated terminated copy of a trimmed field; none for an empty
// one. False when memory is short.
bool copy_of(const char* field, int32_t len, char** out) {
  *out = nullptr;
  // Needs a length of 0 or more, which the caller checks. An empty field is a success with a null
  // copy, so a false result stands for lack of memory alone.
  const int32_t n = eco_trimlen(field, len);
  if (!n) return true;
  auto* p = static_cast<char*>(cexp_malloc(static_cast<size_t>(n) + 1));
  if (!p) return false;
  std::memcpy(p, field, static_cast<size_t>(n));
  p[n] = 0;
  *out = p;
  return true;
}

}  // namespace

extern "C" {

// Reads the outcome of the previous call without clearing it; when the thread has no sqlca, the
// caller's fields are left untouched.
void eco_sqlca_copy(void* area, int32_t* code, int32_t* warn, char* state) {
  sqlthread_t* st = CheckGlobInit();
  if (!st || !st->st_sqlca) return;
  const sqlca_t& ca = *st->st_sqlca;
  if (area) {
    // Built in a local and copied bytewise at the end, so the caller's area needs no alignment.
    eco_sqlca e;
    e.sqlcode = ca.sqlcode;
    // The length is bounded in case sqlerrm fills its array without a terminator. A message of 5
    // bytes gives msglen 5 and blanks for the rest of the field, with no zero byte.
    size_t l = strnlen(ca.sqlerrm, sizeof ca.sqlerrm);
    if (l > sizeof e.message) l = sizeof e.message;
    e.msglen = static_cast<int16_t>(l);
    std::memcpy(e.message, ca.sqlerrm, l);
    std::memset(e.message + l, ' ', sizeof e.message - l);
    std::memcpy(e.sqlerrp, ca.sqlerrp, sizeof e.sqlerrp);
    std::memcpy(e.sqlerrd, ca.sqlerrd, sizeof e.sqlerrd);
    std::memcpy(e.sqlwarn, &ca.sqlwarn, sizeof e.sqlwarn);
    std::memcpy(area, &e, sizeof e);
  }
  put32(code, ca.sqlcode);
  put32(warn, ca.sqlwarn.sqlwarn0 == 'W' ? 1 : 0);
  if (state) {
    const char* s = st->st_sqlstate ? st->st_sqlstate : "";
    // Five bytes are written, blank-padded and without a terminator; the caller's field needs room
    // for just those.
    const size_t n = strnlen(s, 5);
    std::memcpy(state, s, n);
    std::memset(state + n, ' ', 5 - n);
  }
}

size_t eco_textbuf_capacity(void) { return t_text.cap; }

void eco_fieldlist_state(int32_t* capacity, int32_t* index, const desc_field_t** array) {
  // A capacity of -1 tells a missing array from one with room for 0 requests, which ECO_CDS makes
  // for a count of 0.
  if (capacity) *capacity = t_fields.a ? t_fields.cap : -1;
  if (index) *index = t_fields.idx;
  if (array) *array = t_fields.a;
}

// --- Status and control -----------------------------------------------------

void* ECO_GST(void* area) {
  return eco::frame([&](sqlthread_t*) { eco_sqlca_copy(area, nullptr, nullptr, nullptr); });
}

void* ECO_SQC(void* area, int32_t* code, int32_t* warn, char* state) {
  return eco::frame([&](sqlthread_t*) { eco_sqlca_copy(area, code, warn, state); });
}

void* ECO_STP(void) {
  return eco::frame([](sqlthread_t*) { sqli_stop_whenever(); });
}

void* ECO_SQS(void) {
  return eco::frame([](sqlthread_t*) { (void)sqlstart(); });
}

void* ECO_SQE(int32_t* result) {
  return eco::frame([&](sqlthread_t*) { put32(result, sqlexit()); });
}

void* ECO_SQB(void) {
  return eco::frame([](sqlthread_t*) { (void)sqlbreak(); });
}

void* ECO_SQD(int32_t* result) {
  return eco::frame([&](sqlthread_t*) { put32(result, sqldone()); });
}

void* ECO_SQBCB(int32_t* timeout, const char* name, int32_t* len, int32_t* status) {
  return eco::frame([&](sqlthread_t*) {
    const int32_t n = get32(len);
    // A bad length is reported in the caller's status word, not through refuse() as in the entries
    // that take names.
    if (n < 0 || n > kNameMax) {
      put32(status, kBadLength);
      return;
    }
    char scratch[kNameMax + 1] = {};
    if (name && n) std::memcpy(scratch, name, static_cast<size_t>(n));
    // The name's text is not used beyond this test: a length of 0 or blanks alone pass a null
    // callback, while a name such as cb passes eco_break_callback.
    bool blank = true;
    for (int32_t i = 0; i < n; ++i)
      if (scratch[i] != ' ') blank = false;
    put32(status, sqlbreakcallback(get32(timeout), blank ? nullptr : eco_break_callback));
  });
}

void* ECO_SIG(int16_t* mode) {
  return eco::frame([&](sqlthread_t* st) {
    // The process's signal word is always 0 at the transport's global
    // initialisation; the option word is the thread's.
    st->st_tpopts = 4;
    int16_t m = 0;
    // Copied bytewise since the caller's word may be unaligned; a null mode counts as 0, and 0
    // skips asf_sigcatch.
    if (mode) std::memcpy(&m, mode, sizeof m);
    if (m) asf_sigcatch(reinterpret_cast<void*>(static_cast<intptr_t>(m)));
  });
}

// --- Connections, databases, transactions -------------------------------------

void* ECO_CONN(int32_t* kind, const char* env, const char* name, const char* user, const char* password,
               int32_t* option, int32_t* envlen, int32_t* namelen, int32_t* userlen, int32_t* passlen) {
  return eco::frame([&](sqlthread_t* st) {
    const int32_t k = get32(kind);
    const int32_t el = get32(envlen), nl = get32(namelen), ul = get32(userlen), pl = get32(passlen);
    // The lengths are checked together before any copy. The environment length counts for kind 0
    // only, the one kind that uses env.
    if (nl < 0 || ul < 0 || pl < 0 || (k == 0 && el < 0)) {
      refuse(st, kBadLength);
      return;
    }
    const char* spec = nullptr;
    // This text occupies the thread's buffer until the connect, so the three other fields get
    // allocations of their own.
    if (k == 0 && !(spec = buffered(st, env, el))) return;
    char *cname = nullptr, *cuser = nullptr, *cpass = nullptr;
    dlx_conn_user_t* rec = nullptr;
    // Stops at the first failure; the pointers not yet reached are still null, so the common
    // cleanup below fits every outcome.
    bool ok = copy_of(name, nl, &cname) && copy_of(user, ul, &cuser) && copy_of(password, pl, &cpass);
    if (!ok) refuse(st, kNoMemory);
    if (ok && (cuser || cpass) && !(rec = dlx_alloc_conn_user(cuser, cpass))) ok = false;
    if (ok) sqli_mt_connect(reinterpret_cast<void*>(1), k, spec, cname, rec, get32(option));
    dlx_free_conn_user(&rec);
    // Reached on success and on failure alike; wipe stops at the terminator that copy_of set, so
    // it must run on the whole copy before the free.
    wipe(cpass);
    cexp_free(cpass);
    cexp_free(cuser);
    cexp_free(cname);
  });
}

void* ECO_DCON(int32_t* kind, const char* name, int32_t* len) {
  return eco::frame([&](sqlthread_t* st) {
    // A blank name reaches the core as null, which stands for no name given.
    if (const char* n = buffered(st, name, get32(len))) sqli_mt_disconnect(get32(kind), or_none(n));
  });
}

void* ECO_SCON(int32_t* kind, const char* name, int32_t* len) {
  return eco::frame([&](sqlthread_t* st) {
    if (const char* n = buffered(st, name, get32(len))) sqli_mt_setconnect(get32(kind), or_none(n));
  });
}

void* ECO_DB(const char* name, int32_t* mode, int32_t* len) {
  return eco::frame([&](sqlthread_t* st) {
    // Unlike in the two entries above, an empty name is passed as an empty text, not as null.
    if (const char* n = buffered(st, name, get32(len))) sqli_mt_database(n, get32(mode));
  });
}

void* ECO_CDB(void) {
  return eco::frame([](sqlthread_t*) { sqli_db_close(); });
}
void* ECO_BWK(void) {
  return eco::frame([](sqlthread_t*) { sqli_trans_begin(); });
}
void* ECO_CMT(void) {
  return eco::frame([](sqlthread_t*) { sqli_trans_commit(); });
}
void* ECO_RLB(void) {
  return eco::frame([](sqlthread_t*) { sqli_trans_rollback(); });
}

// --- Statements -----------------------------------------------------------------

void* ECO_STM(const char* text, int32_t* nin, int32_t* len) {
  return eco::frame([&](sqlthread_t* st) {
    const char* t = buffered(st, text, get32(len));
    if (!t) return;
    // The core takes a list of text pieces closed by a null; here the whole text is one piece.
    char* pieces[] = {const_cast<char*>(t), nullptr};
    sqli_mt_stmnt(pieces, get32(nin));
  });
}

void* ECO_SLC(const char* text, int32_t* nin, int32_t* nout, int32_t* option, int32_t* len) {
  return eco::frame([&](sqlthread_t* st) {
    // The text keeps its trailing blanks here and in ECO_XIM; ECO_STM and ECO_PRE trim them.
    const char* t = buffered(st, text, get32(len), true);
    if (!t) return;
    char* pieces[] = {const_cast<char*>(t), nullptr};
    sqli_mt_slct(pieces, get32(nin), get32(nout), get32(option));
  });
}

void* ECO_XIM(const char* text, int32_t* len) {
  return eco::frame([&](sqlthread_t* st) {
    if (const char* t = buffered(st, text, get32(len), true)) sqli_exec_immed(t);
  });
}

void* ECO_PRE(const char* name, const char* text, int32_t* namelen, int32_t* textlen) {
  return eco::frame([&](sqlthread_t* st) {
    char sname[kNameMax + 1];
    // The name lives on the stack, so buffering the statement text cannot overwrite it. A refused
    // name ends the call before the text is looked at.
    if (!name_of(st, name, get32(namelen), sname, kStmtName)) return;
    if (const char* t = buffered(st, text, get32(textlen)))
      sqli_mt_prepare(sname, t);
  });
}

void* ECO_XE(const char* name, int32_t* nin, const char* indesc, int32_t* nout, const char* outdesc,
             int32_t* namelen, int32_t* inlen, int32_t* outlen, int32_t* option) {
  return eco::frame([&](sqlthread_t* st) {
    char dname_in[kNameMax + 1], dname_out[kNameMax + 1], sname[kNameMax + 1];
    // The order decides which refusal is seen: with both an overlong descriptor name and an
    // overlong statement name the code is -483, as the descriptors are checked first.
    if (!name_of(st, indesc, get32(inlen), dname_in, kDescName) ||
        !name_of(st, outdesc, get32(outlen), dname_out, kDescName) ||
        !name_of(st, name, get32(namelen), sname, kStmtName))
      return;
    sqli_mt_execute(sname, get32(nin), or_none(dname_in), get32(nout), or_none(dname_out), get32(option));
  });
}

void* ECO_DSC(const char* name, const char* desc, int32_t* namelen, int32_t* desclen) {
  return eco::frame([&](sqlthread_t* st) {
    char dname[kNameMax + 1], sname[kNameMax + 1];
    if (!name_of(st, desc, get32(desclen), dname, kDescName) ||
        !name_of(st, name, get32(namelen), sname, kStmtName))
      return;
    sqli_mt_describe(reinterpret_cast<void*>(1), sname, nullptr, dname);
  });
}

void* ECO_CRP(const char* file, int32_t* len) {
  return eco::frame([&](sqlthread_t* st) {
    if (const char* f = buffered(st, file, get32(len))) sqli_proc_create(f);
  });
}

void* ECO_EXP(const char* text, int32_t* nin, int32_t* nout, int32_t* option, int32_t* len) {
  return eco::frame([&](sqlthread_t* st) {
    // The core takes a writable text; it gets the thread's buffer, so the caller's field is not
    // exposed to changes.
    if (const char* t = buffered(st, text, get32(len))) sqli_mt_exproc(const_cast<char*>(t), get32(nin), get32(nout), get32(option));
  });
}

// --- Cursors ----------------------------------------------------------------------

void* ECO_DCL(const char* text, const char* cursor, int32_t* nin, int32_t* nout, int32_t* option, int32_t* textlen,
              int32_t* namelen) {
  return eco::frame([&](sqlthread_t* st) {
    char cname[kNameMax + 1];
    if (!name_of(st, cursor, get32(namelen), cname, kStmtName)) return;
    const char* t = buffered(st, text, get32(textlen));
    if (!t) return;
    char* pieces[] = {const_cast<char*>(t), nullptr};
    sqli_mt_dclcur(reinterpret_cast<void*>(1), cname, pieces, get32(nin), get32(nout), get32(option), nullptr,
                   nullptr, 0, 0, 0);
  });
}

void* ECO_DYN(const char* cursor, const char* stmt, int32_t* option, int32_t* cursorlen, int32_t* stmtlen) {
  return eco::frame([&](sqlthread_t* st) {
    char cname[kNameMax + 1], sname[kNameMax + 1];
    if (!name_of(st, cursor, get32(cursorlen), cname, kStmtName) ||
        !name_of(st, stmt, get32(stmtlen), sname, kStmtName))
      return;
    sqli_mt_dyndcl(cname, sname, get32(option));
  });
}

void* ECO_COPN(const char* cursor, int32_t* nin, const char* desc, int32_t* option1, int32_t* cursorlen,
               int32_t* desclen, int32_t* option2) {
  return eco::frame([&](sqlthread_t* st) {
    char dname[kNameMax + 1], cname[kNameMax + 1];
    if (!name_of(st, desc, get32(desclen), dname, kDescName) ||
        !name_of(st, cursor, get32(cursorlen), cname, kStmtName))
      return;
    // A blank descriptor name becomes null here; option1 and option2 are passed on without a
    // check.
    sqli_mt_copen(reinterpret_cast<void*>(1), cname, get32(nin), nullptr, or_none(dname), get32(option1),
                  get32(option2));
  });
}

void* ECO_NF(const char* cursor, int32_t* nout, int32_t* nin, int32_t* f2, int32_t* f1, int32_t* f3, const char* desc,
             int32_t* cursorlen, int32_t* desclen) {
  return eco::frame([&](sqlthread_t* st) {
    char dname[kNameMax + 1], cname[kNameMax + 1];
    if (!name_of(st, desc, get32(desclen), dname, kDescName) ||
        !name_of(st, cursor, get32(cursorlen), cname, kStmtName))
      return;
    // The flags arrive as f2, f1, f3 and leave in that order, with two nulls before f3; all are
    // 32-bit numbers, so a swap would still compile.
    sqli_mt_nftch(reinterpret_cast<void*>(1), cname, get32(nout), get32(nin), get32(f2), get32(f1), nullptr, nullptr,
                  get32(f3), or_none(dname));
  });
}

void* ECO_ISP(const char* cursor, int32_t* nin, const char* desc, int32_t* cursorlen, int32_t* desclen) {
  return eco::frame([&](sqlthread_t* st) {
    char cname[kNameMax + 1], dname[kNameMax + 1];
    // The cursor is checked before the descriptor here, the reverse of ECO_COPN and ECO_NF, so two
    // overlong names give -484.
    if (!name_of(st, cursor, get32(cursorlen), cname, kStmtName) ||
        !name_of(st, desc, get32(desclen), dname, kDescName))
      return;
    sqli_mt_insput(reinterpret_cast<void*>(1), cname, get32(nin), nullptr, or_none(dname));
  });
}

// Close, flush and free differ in the core call alone; the 18-byte limit and -484 are the same.
void* ECO_CLS(const char* cursor, int32_t* len) { return by_name(cursor, len, sqli_mt_close); }
void* ECO_FLS(const char* cursor, int32_t* len) { return by_name(cursor, len, sqli_mt_flush); }
void* ECO_FRE(const char* name, int32_t* len) { return by_name(name, len, sqli_mt_free); }

// --- Bind lists ---------------------------------------------------------------------

void* ECO_IC(int32_t* n) {
  return eco::frame([&](sqlthread_t*) { sqli_mt_ibc(get32(n)); });
}
void* ECO_OC(int32_t* n) {
  return eco::frame([&](sqlthread_t*) { sqli_mt_obc(get32(n)); });
}

void* ECO_IBC(int32_t* type, void* host, int32_t* len, int32_t* indtype, void* ind, int32_t* indlen) {
  return eco::frame([&](sqlthread_t*) {
    // The host and indicator addresses are passed on as they are, while the numbers are read out
    // of the caller's words at this moment.
    sqli_mt_ibind(get32(type), host, get32(len), get32(indtype), ind, get32(indlen), 0, nullptr, 0, nullptr, 0,
                  nullptr, 0, 0);
  });
}
void* ECO_BIC(int32_t* type, void* host, int32_t* len) {
  return eco::frame([&](sqlthread_t*) {
    // The form without an indicator: its type and length are 0 and its address is null.
    sqli_mt_ibind(get32(type), host, get32(len), 0, nullptr, 0, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0);
  });
}
void* ECO_OBC(int32_t* type, void* host, int32_t* len, int32_t* indtype, void* ind, int32_t* indlen) {
  return eco::frame([&](sqlthread_t*) {
    sqli_mt_obind(get32(type), host, get32(len), get32(indtype), ind, get32(indlen), 0, nullptr, 0, nullptr, 0,
                  nullptr, 0, 0);
  });
}
void* ECO_BOC(int32_t* type, void* host, int32_t* len) {
  return eco::frame([&](sqlthread_t*) {
    sqli_mt_obind(get32(type), host, get32(len), 0, nullptr, 0, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0);
  });
}

// --- System descriptors and diagnostics ---------------------------------------

void* ECO_ALC(const char* desc, int32_t* count, int32_t* len) {
  return eco::frame([&](sqlthread_t* st) {
    char dname[kNameMax + 1];
    if (name_of(st, desc, get32(len), dname, kDescName)) sqli_desc_alloc(dname, get32(count));
  });
}

void* ECO_DLC(const char* desc, int32_t* len) {
  return eco::frame([&](sqlthread_t* st) {
    char dname[kNameMax + 1];
    if (name_of(st, desc, get32(len), dname, kDescName)) sqli_desc_dealloc(dname);
  });
}

void* ECO_CDS(int32_t* np) {
  return eco::frame([&](sqlthread_t* st) {
    const int32_t n = get32(np);
    FieldList& l = t_fields;
    // Starts a new list. The order of calls is ECO_CDS, one ECO_BDS for each request, then
    // ECO_GDS, ECO_SDS or ECO_DIA.
    l.idx = 0;
    if (n < 0 || n > kListMax) {  // more than a 16-bit count can hold
      // The old array goes too, so ECO_BDS adds nothing and pending() gives an empty list until a
      // later ECO_CDS succeeds.
      cexp_free(l.a);
      l.a = nullptr;
      l.cap = 0;
      refuse(st, kNoMemory);
      return;
    }
    // A large enough array is reused with its old cap: after a list of 10, a count of 4 keeps cap
    // 10.
    if (!l.a || l.cap < n) {
      cexp_free(l.a);
      l.a = static_cast<desc_field_t*>(cexp_malloc((static_cast<size_t>(n) + 1) * sizeof(desc_field_t)));
      if (!l.a) {
        l.cap = 0;
        refuse(st, kNoMemory);
        return;
      }
      l.cap = n;
    }
    // All cap + 1 places are cleared, not just n, because requests of an earlier list may lie
    // further up and sqli_diag_get reads on until the first zero code.
    std::memset(l.a, 0, (static_cast<size_t>(l.cap) + 1) * sizeof(desc_field_t));
  });
}

void* ECO_BDS(int32_t* code, int32_t* type, int32_t* qual, void* host, int32_t* hostlen) {
  return eco::frame([&](sqlthread_t*) {
    FieldList& l = t_fields;
    // Requests beyond cap are dropped without a status, which keeps the last place zero: with cap
    // 3, the fourth call does nothing.
    if (!l.a || l.idx >= l.cap) return;  // the list is full
    desc_field_t& f = l.a[l.idx++];
    std::memset(&f, 0, sizeof f);
    const int32_t t = get32(type);
    f.df_host = host;
    f.df_code = static_cast<int16_t>(get32(code));
    f.df_type = static_cast<int16_t>(t);
    f.df_len = get32(hostlen);
    // The qualifier is read for types 112 and 115 alone; with other types the field is 0 and the
    // caller's word is not looked at.
    f.df_qual = t == 112 || t == 115 ? static_cast<int16_t>(get32(qual)) : 0;
  });
}

void* ECO_GDS(const char* desc, int32_t* item, int32_t* xopen, int32_t* len) {
  return eco::frame([&](sqlthread_t* st) {
    char dname[kNameMax + 1];
    // The list and idx stay as they are, so a second call without ECO_CDS sends the same requests
    // again.
    if (name_of(st, desc, get32(len), dname, kDescName)) sqli_desc_get(1, dname, get32(item), pending(), get32(xopen));
  });
}

void* ECO_SDS(const char* desc, int32_t* item, int32_t* xopen, int32_t* len) {
  return eco::frame([&](sqlthread_t* st) {
    char dname[kNameMax + 1];
    if (name_of(st, desc, get32(len), dname, kDescName)) sqli_desc_set(1, dname, get32(item), pending(), get32(xopen));
  });
}

// GET DIAGNOSTICS reads the same requests: host, item code, host type and
// length lie where a field request keeps them.
static_assert(sizeof(diag_request_t) == sizeof(desc_field_t));
// The cast in ECO_DIA rests on these offsets; a field moved in one struct must move in the other,
// or the build stops here.
static_assert(offsetof(diag_request_t, dr_host) == offsetof(desc_field_t, df_host));
static_assert(offsetof(diag_request_t, dr_item) == offsetof(desc_field_t, df_code));
static_assert(offsetof(diag_request_t, dr_type) == offsetof(desc_field_t, df_type));
static_assert(offsetof(diag_request_t, dr_len) == offsetof(desc_field_t, df_len));

void* ECO_DIA(int32_t* number) {
  return eco::frame([&](sqlthread_t*) {
    // Number -1 asks for statement items, and 1 up to the recorded count for one exception; other
    // numbers end in -489. The walk stops at the first item code 0, which is why the list needs
    // its closing zero request.
    sqli_diag_get(reinterpret_cast<void*>(1), reinterpret_cast<diag_request_t*>(pending()), get32(number));
  });
}

}  // extern "C"
