// Small pieces of the statement road: the WHENEVER STOP status dump, the
// input check of statements on collection variables, the SQL type of the
// fixed-length-text host types and the replacement of an output type list.
#include <cstring>

#include "sysdesc_internal.h"

namespace {

// A fixed-width text of sqlca as a terminated string: programs write
// sqlca directly, so the field may hold no terminator.
template <size_t N>
void bounded(char (&out)[N + 1], const char (&field)[N]) {
  std::memcpy(out, field, N);
  out[N] = '\0';
}

}  // namespace

extern "C" {

void sqli_stop_whenever(void) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return;
  FILE* f = cexp_iob(2);
  if (!f) return;
  const sqlca_t* ca = st->st_sqlca;
  char errm[sizeof ca->sqlerrm + 1], errp[sizeof ca->sqlerrp + 1];
  bounded<sizeof ca->sqlerrm>(errm, ca->sqlerrm);
  bounded<sizeof ca->sqlerrp>(errp, ca->sqlerrp);
  cexp_fprintf(f, "\n");
  cexp_fprintf(f, "Program stopped by WHENEVER STOP\n");
  cexp_fprintf(f, "sqlca:\n");
  cexp_fprintf(f, " sqlcode:%d\n", ca->sqlcode);
  cexp_fprintf(f, " sqlerrm: '%s'\n", errm);
  cexp_fprintf(f, " sqlerrp: '%s'\n", errp);
  cexp_fprintf(f, " sqlerrd:\n");
  cexp_fprintf(f, " sqlerrd(1)=%d\n", ca->sqlerrd[0]);
  cexp_fprintf(f, "        (2)=%d\n", ca->sqlerrd[1]);
  cexp_fprintf(f, "        (3)=%d\n", ca->sqlerrd[2]);
  cexp_fprintf(f, "        (4)=%d\n", ca->sqlerrd[3]);
  cexp_fprintf(f, "        (5)=%d\n", ca->sqlerrd[4]);
  cexp_fprintf(f, "        (6)=%d\n", ca->sqlerrd[5]);
  cexp_fprintf(f, " sqlwarn.sqlwarn0:%c\n", ca->sqlwarn.sqlwarn0);
  cexp_fprintf(f, "        .sqlwarn1:%c\n", ca->sqlwarn.sqlwarn1);
  cexp_fprintf(f, "        .sqlwarn2:%c\n", ca->sqlwarn.sqlwarn2);
  cexp_fprintf(f, "        .sqlwarn3:%c\n", ca->sqlwarn.sqlwarn3);
  cexp_fprintf(f, "        .sqlwarn4:%c\n", ca->sqlwarn.sqlwarn4);
  cexp_fprintf(f, "        .sqlwarn5:%c\n", ca->sqlwarn.sqlwarn5);
  cexp_fprintf(f, "        .sqlwarn6:%c\n", ca->sqlwarn.sqlwarn6);
  cexp_fprintf(f, "        .sqlwarn7:%c\n", ca->sqlwarn.sqlwarn7);
  cexp_fprintf(f, "\n");
  cexp_fflush(f);
}

int32_t sq_curs_colltype_check(sqlcurs_t* c, const sqlda* in) {
  bool have = false;
  uint16_t type = 0;
  if (c && (c->cs_flags & SQ_CS_PREPARED)) {
    // A cursor on a prepared statement: the first item of its input.
    if (in && in->count >= 1 && in->items) {
      type = static_cast<uint16_t>(in->items[0].type);
      have = true;
    }
  } else if (c && c->cs_nin > 0 && c->cs_invals) {
    type = static_cast<uint16_t>(c->cs_invals[0].type);
    have = true;
  }
  if (have) {
    const int32_t low = type & 0xFF, low7 = type & 0x7F;
    if ((low >= 19 && low <= 23) || (low7 == 118 && (type & 0x8000)) || low7 == 123) return 1;
  }
  _iqseterr(-1825);
  return -1;
}

int32_t sq_ecotype_sqltype(int32_t) { return -1; }

sqlda_entry* sq_outtypes_alloc(sqlda_entry* list, int32_t count, int32_t n) {
  if (list) {
    for (int32_t i = 0; i < count; ++i) {
      cexp_free(list[i].ext_name);
      cexp_free(list[i].ext_owner);
    }
    cexp_free(list);
  }
  if (n <= 0) return nullptr;
  return static_cast<sqlda_entry*>(cexp_calloc(static_cast<size_t>(n), sizeof(sqlda_entry)));
}

}  // extern "C"

SQLRT_ALIAS(void, _sqli_stop_whenever, sqli_stop_whenever, (void));
