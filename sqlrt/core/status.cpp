// The SQL block and the status area: sqlca, SQLCODE and SQLSTATE per
// thread, with a process-wide fallback status while a thread has no block.
#include <cstring>

#include "sqlrt/connect.h"
#include "sqlrt/core.h"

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

// Allocates the status areas of a new SQL block; false when one is missing.
bool reset_sql_block(sqlthread_t* st) {
  cexp_memset(st, 0, sizeof *st);
  st->st_sqlca = static_cast<sqlca_t*>(cexp_calloc(1, sizeof(sqlca_t)));
  st->st_sqlcode = static_cast<int32_t*>(cexp_calloc(1, sizeof(int32_t)));
  st->st_sqlstate = static_cast<char*>(cexp_calloc(6, 1));
  return st->st_sqlca && st->st_sqlcode && st->st_sqlstate;
}

// SQLSTATE of the current code from the SQLSTATE map; when the map cannot
// be loaded the previous state stays (its load set its own error).
thread_local bool t_deriving = false;
void derive_state(sqlthread_t* st) {
  if (t_deriving) return;
  t_deriving = true;
  int32_t code = *st->st_sqlcode;
  char state[6];
  if (sqlstate_lookup(state, code, "", st) >= 0) {
    std::memcpy(st->st_sqlstate, state, 6);
  } else {
    // No map: the states every installation agrees on.
    std::memcpy(st->st_sqlstate, code == 0 ? "00000" : code == 100 ? "02000" : "QX000", 6);
  }
  t_deriving = false;
}

}  // namespace

extern "C" {

sqlthread_t* CheckGlobInit(void) {
  if (!sq_proc_initialised() && sq_proc_init() != 0) {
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
    if (!reset_sql_block(st)) {
      set_fallback();
      return nullptr;
    }
    _sqclrca(st);
    const char* v = dlx_getenv("DLX_AUTOFREE");
    if (v && std::strcmp(v, "1") == 0) st->st_stmtflags = (st->st_stmtflags | 0x2) & ~0x4;
    else if (v && std::strcmp(v, "0") == 0) st->st_stmtflags = (st->st_stmtflags | 0x4) & ~0x2;
    st->st_stmtflags &= ~0x8;
    v = dlx_getenv("DLX_DEFERRED_PREPARE");
    if (v && std::strcmp(v, "1") == 0) st->st_stmtflags |= 0x8;
  }
  if (!st->st_sqlca) {
    set_fallback();
    return nullptr;
  }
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

int32_t _sqclrca(sqlthread_t* st) {
  if (!st || !st->st_sqlca) return -1;
  sqlca_t* ca = st->st_sqlca;
  ca->sqlcode = 0;
  *st->st_sqlcode = 0;
  ca->sqlerrd[1] = 0;
  std::memset(&ca->sqlwarn, ' ', sizeof ca->sqlwarn);
  ca->sqlerrm[0] = '\0';
  std::memcpy(st->st_sqlstate, "00000", 6);
  if (st->st_inrequest) {
    ca->sqlcode = -439;
    *st->st_sqlcode = -439;
    derive_state(st);
  }
  return *st->st_sqlcode;
}

// The thread's SQL block without the locale check of CheckGlobInit (a
// locale failure is reported through it); null without one.
static sqlthread_t* sql_block() {
  int32_t isnew = 0;
  void* b = nullptr;
  if (sq_tls_block(&isnew, 2, &b) != 0) return nullptr;
  auto* st = static_cast<sqlthread_t*>(b);
  if (isnew && !reset_sql_block(st)) return nullptr;
  return st->st_sqlca ? st : nullptr;
}

void _iqseterr(int32_t code) {
  sqlthread_t* st = sql_block();
  if (!st) return;
  st->st_sqlca->sqlcode = code;
  *st->st_sqlcode = code;
  derive_state(st);
}

int32_t* fnsqlcode(void) {
  CheckGlobInit();  // first-use steps; the status is the block's even when they fail
  sqlthread_t* st = sql_block();
  return st ? st->st_sqlcode : &g_fallback_code;
}

char* fnsqlstate(void) {
  CheckGlobInit();  // first-use steps; the status is the block's even when they fail
  sqlthread_t* st = sql_block();
  return st ? st->st_sqlstate : g_fallback_state;
}

sqlca_t* fnsqlca(void) {
  CheckGlobInit();  // first-use steps; the status is the block's even when they fail
  sqlthread_t* st = sql_block();
  return st ? st->st_sqlca : &g_fallback_ca;
}

// Without a diagnostics area the outcome is the status itself.
int32_t sq_diag_record(sqlthread_t* st) { return st && st->st_sqlca ? 0 : -1; }

int32_t sq_diag_warn(int32_t kind) {
  const char* state = kind == 1 ? "01004" : kind == 3 ? "01I09" : kind == 4 ? "01I07"
                    : kind == 5 ? "01I08" : nullptr;
  sqlthread_t* st = sql_block();
  if (!st) return -1;
  if (!state) return 0;
  // The first warning of a clean statement becomes its SQLSTATE.
  if (*st->st_sqlcode == 0 && std::strcmp(st->st_sqlstate, "00000") == 0)
    std::memcpy(st->st_sqlstate, state, 6);
  return 0;
}

}  // extern "C"

// CheckGlobInit is also exported as service17.
SQLRT_ALIAS(sqlthread_t*, service17, CheckGlobInit, (void));

extern "C" void sq_set_error_state(int32_t code, sqlthread_t* st) {
  if (!st || !st->st_sqlca) return;
  st->st_sqlca->sqlcode = code;
  *st->st_sqlcode = code;
  std::memcpy(st->st_sqlstate, "QX000", 6);
}

extern "C" void sq_seterr_text(int32_t code, int32_t isam, const char* text) {
  sqlthread_t* st = sql_block();
  if (!st) return;
  sqlca_t* ca = st->st_sqlca;
  if (text) {
    size_t n = 0;
    while (n < sizeof ca->sqlerrm - 1 && text[n]) ++n;
    cexp_memcpy(ca->sqlerrm, text, n);
    ca->sqlerrm[n] = '\0';
  }
  ca->sqlcode = code;
  *st->st_sqlcode = code;
  ca->sqlerrd[1] = static_cast<int16_t>(isam);
  derive_state(st);
}
