// The SQL block and the status area: sqlca, SQLCODE and SQLSTATE per
// thread, the error setters and the saved first error of a statement, with
// a process-wide fallback status while a thread has no block.
#include <cstring>

#include "sqlrt/connect.h"
#include "sqlrt/core.h"
#include "sqlrt/oslayer.h"
#include "tls_internal.h"

// The drain of requests that OPTMSG deferred, a part of the reply loop:
// absent in programs that link the status area without it.
extern "C" int32_t sq_optmsg_drain(sqlthread_t* st) __attribute__((weak));

namespace {

sqlca_t g_fallback_ca;
int32_t g_fallback_code;
char g_fallback_state[6];

void set_fallback() {
  std::memset(&g_fallback_ca, 0, sizeof g_fallback_ca);
  g_fallback_ca.sqlcode = -406;
  g_fallback_code = -406;
  std::memcpy(g_fallback_state, "S1001", 6);
}

// The status areas of a block; a block whose reset could not allocate them
// gets them on a later call (the pointers must be valid before any status
// is set).
bool status_areas(sqlthread_t* st) {
  if (!st->st_sqlca) st->st_sqlca = static_cast<sqlca_t*>(cexp_calloc(1, sizeof(sqlca_t)));
  if (!st->st_sqlcode) st->st_sqlcode = static_cast<int32_t*>(cexp_calloc(1, sizeof(int32_t)));
  if (!st->st_sqlstate) st->st_sqlstate = static_cast<char*>(cexp_calloc(6, 1));
  return st->st_sqlca && st->st_sqlcode && st->st_sqlstate;
}

void reset_sql_block(sqlthread_t* st) {
  cexp_memset(st, 0, sizeof *st);
  st->st_ansiwarn_first = 1;
  st->st_xferfd = -1;
  status_areas(st);
}

// The thread's SQL block without the first-use steps of CheckGlobInit
// (a locale failure is reported through the block); null without one.
sqlthread_t* sql_block() {
  if (sqlthread_t* st = sqlrt::tls::cached_sql()) return st;
  int32_t isnew = 0;
  void* b = nullptr;
  if (sq_tls_block(&isnew, 2, &b) != 0) return nullptr;
  auto* st = static_cast<sqlthread_t*>(b);
  if (isnew) reset_sql_block(st);
  return status_areas(st) ? st : nullptr;
}

void set_code(sqlthread_t* st, int32_t code) {
  st->st_sqlca->sqlcode = code;
  *st->st_sqlcode = code;
}

// sqlerrd[1], the storage-level code, as an exception of its own.
void diag_isam(sqlthread_t* st) {
  int32_t isam = st->st_sqlca->sqlerrd[1];
  if (isam == 0) return;
  int32_t code = *st->st_sqlcode;
  *st->st_sqlcode = isam;
  sq_diag_record(st);
  *st->st_sqlcode = code;
}

// The locale step of every call: unless a locale failure is being
// reported, the client locale must be ready.
sqlthread_t* locale_checked(sqlthread_t* st) {
  if (!st->st_locguard) {
    int32_t rc = loc_ensure_init();
    if (rc != 0) {
      st->st_locguard = 1;
      _iqseterr(rc);
      st->st_locguard = 0;
      return nullptr;
    }
  }
  return st;
}

}  // namespace

extern "C" {

sqlthread_t* CheckGlobInit(void) {
  // A block made before with its status areas: the thread functions, the
  // process start and the block's first-use steps are done.
  if (sqlthread_t* st = sqlrt::tls::cached_sql()) return locale_checked(st);
  if (!os_thrfuncs_installed() && os_init_thrfuncs() != 0) return nullptr;
  if (sq_proc_init() != 0) {
    // No slot and no mutexes: the failure can only be told through the
    // fallback status.
    set_fallback();
    return nullptr;
  }
  int32_t isnew = 0;
  void* b = nullptr;
  if (sq_tls_block(&isnew, 2, &b) != 0) {
    set_fallback();
    return nullptr;
  }
  auto* st = static_cast<sqlthread_t*>(b);
  if (isnew) {
    reset_sql_block(st);
    if (status_areas(st)) {
      _sqclrca(st);
      const char* v = dlx_getenv("DLX_AUTOFREE");
      if (v && std::strcmp(v, "1") == 0)
        st->st_stmtflags = (st->st_stmtflags | ST_AUTOFREE) & ~ST_AUTOFREE_OFF;
      else if (v && std::strcmp(v, "0") == 0)
        st->st_stmtflags = (st->st_stmtflags | ST_AUTOFREE_OFF) & ~ST_AUTOFREE;
      st->st_stmtflags &= ~ST_DEFER_PREPARE;
      v = dlx_getenv("DLX_DEFERRED_PREPARE");
      if (v && std::strcmp(v, "1") == 0) st->st_stmtflags |= ST_DEFER_PREPARE;
    }
  }
  if (!status_areas(st)) {
    set_fallback();
    return nullptr;
  }
  return locale_checked(st);
}

int32_t _sqclrca(sqlthread_t* st) {
  if (!st || !st->st_sqlca) return -1;
  sqlca_t* ca = st->st_sqlca;
  st->st_binderr = 0;
  set_code(st, 0);
  ca->sqlerrd[1] = 0;
  std::memset(&ca->sqlwarn, ' ', sizeof ca->sqlwarn);
  ca->sqlerrm[0] = '\0';
  sq_diag_clear(st);
  if (st->st_inrequest) _iqseterr(-439);
  st->st_errsaved = 0;
  return *st->st_sqlcode;
}

void sq_derive_sqlstate(sqlthread_t* st) {
  if (!st || !st->st_sqlstate) return;
  int32_t code = *st->st_sqlcode;
  const char* item0 = st->st_diag ? st->st_diag->da_items[0].di_state : "";
  char state[6];
  // Deriving the state of an error must not replace that error by the
  // map's own load error: the lookup gets no block to set it in.
  if (sqlstate_lookup(state, code, item0, nullptr) >= 0) {
    std::memcpy(st->st_sqlstate, state, 6);
  } else {
    // No map: the states every installation agrees on.
    std::memcpy(st->st_sqlstate, code == 0 ? "00000" : code == 100 ? "02000" : "QX000", 6);
  }
}

void sq_sqlca_save(sqlca_t* ca, sqlthread_t* st) {
  if (!ca || !st) return;
  std::memcpy(&st->st_savedca, ca, sizeof(sqlca_t));
  diag_area_t* d = st->st_diag;
  if (d && d->da_count > 0 && st->st_sqlstate[0] != '*')
    std::memcpy(d->da_items[d->da_count - 1].di_state, st->st_sqlstate, 6);
  st->st_errsaved = 1;
}

void _iqseterr(int32_t code) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) {
    // A locale failure is being reported: the block exists.
    st = sql_block();
    if (!st || !st->st_locguard) return;
  }
  // Requests that OPTMSG left unsent are answered first; an error among
  // their replies is the one that stays.
  if (st->st_curconn && sq_optmsg_drain && sq_optmsg_drain(st) != 0) return;
  set_code(st, code);
  sq_diag_record(st);
  sq_derive_sqlstate(st);
  diag_isam(st);
  if (!st->st_errsaved) sq_sqlca_save(st->st_sqlca, st);
}

void _sqseterr(int32_t number) { _iqseterr(number - 400); }

sqlthread_t* sq_entry_begin(int32_t* rc) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) {
    *rc = -1;
    return nullptr;
  }
  if ((*rc = _sqclrca(st)) != 0) return nullptr;
  st->st_sqlca->sqlerrd[2] = 0;
  return st;
}

void sq_seterr_text(int32_t code, int32_t isam, const char* text) {
  sqlthread_t* st = sql_block();
  if (!st) return;
  sqlca_t* ca = st->st_sqlca;
  if (text) {
    size_t n = 0;
    while (n < sizeof ca->sqlerrm - 1 && text[n]) ++n;
    cexp_memcpy(ca->sqlerrm, text, n);
    ca->sqlerrm[n] = '\0';
  }
  set_code(st, code);
  sq_diag_record(st);
  sq_derive_sqlstate(st);
  ca->sqlerrd[1] = static_cast<int16_t>(isam);
  diag_isam(st);
}

void sq_set_error_state(int32_t code, sqlthread_t* st) {
  if (!st || !st->st_sqlca) return;
  set_code(st, code);
  std::memcpy(st->st_sqlstate, "QX000", 6);
}

int32_t* fnsqlcode(void) {
  CheckGlobInit();  // first-use steps; the status is the block's even when they fail
  sqlthread_t* st = sql_block();
  return st ? st->st_sqlcode : &g_fallback_code;
}

char* fnsqlstate(void) {
  CheckGlobInit();
  sqlthread_t* st = sql_block();
  return st ? st->st_sqlstate : g_fallback_state;
}

sqlca_t* fnsqlca(void) {
  CheckGlobInit();
  sqlthread_t* st = sql_block();
  return st ? st->st_sqlca : &g_fallback_ca;
}

}  // extern "C"

// CheckGlobInit is also exported as service17.
SQLRT_ALIAS(sqlthread_t*, service17, CheckGlobInit, (void));
