// The server's version and what it allows: the capability bits of a
// connection from the protocol number of the connect reply or from the
// server's version text, the server-information request and the
// object-relational test.
#include <cstdio>
#include <cstring>

#include "conn_internal.h"
#include "sqlrt/trace.h"

namespace {

constexpr int32_t kVersionKeep = 8;
constexpr int32_t kInfoTextKeep = 83;

struct Row {
  const char* lo;  // v >= lo
  const char* hi;  // and v < hi, when given
  int32_t bits;
};
// First match wins; texts compare byte by byte. "7.z" sorts after every
// "7.<digits>" text.
const Row kTable[] = {
    {"9.0303", nullptr, 0xBD}, {"9.0301", nullptr, 0x3D}, {"9.03", nullptr, 0x1D},
    {"9.02", nullptr, 0x0D},   {"9.00", nullptr, 0x05},   {"7.30", "7.z", 0x143},
    {"7.23", "7.z", 0x43},     {"7.22", "7.z", 0x03},     {"6.00", nullptr, 0x01},
};

void version_reply(sqlstream_t* s, char* text) {
  int32_t n = sqs_get_ushort(s);
  int32_t keep = n < kVersionKeep ? n : kVersionKeep;
  sqs_get_bytes(text, keep, s);
  text[keep] = '\0';
  sq_skip_exact(n + (n & 1) - keep, s);  // the rest and the pad
}

}  // namespace

extern "C" {

int32_t sq_caps_of_version(const char* v) {
  for (const Row& r : kTable)
    if (std::strcmp(v, r.lo) >= 0 && (!r.hi || std::strcmp(v, r.hi) < 0)) return r.bits;
  return 0;
}

int32_t sq_srv_caps(sqlthread_t* st, int32_t* caps, int32_t protonum) {
  *caps = 0;
  char text[kVersionKeep + 16] = {};
  if (protonum != 0) {
    sqlstream_t* s = sq_current_stream(st);
    if (sqtrace_mode() != 0 && s) {
      int32_t t = protonum > 303 ? 303 : protonum;
      char b[4] = {0, 0x6E, static_cast<char>(t >> 8), static_cast<char>(t)};
      sqtrace_send(b, 4, s->ss_os, s);
      sqtrace_set_version(protonum);
    }
    std::snprintf(text, sizeof text, "9.%04d", protonum);
  } else {
    sqlstream_t* s = sq_current_stream(st);
    if (!s) return -1;
    sqs_put_short(53, s);
    sqs_put_short(12, s);
    if (sqs_flush(s) != 0) return -1;
    st->st_inrequest = 1;
    int32_t code = sqs_get_short(s);
    st->st_inrequest = 0;
    if (code != 53) {
      sq_protocol_error(st);
      return -1;
    }
    version_reply(s, text);
    if (sqs_get_short(s) != 12) {
      sq_protocol_error(st);
      return -1;
    }
    size_t len = std::strlen(text);
    bool dot = false;
    for (size_t i = 0; i < 3 && i < len; ++i) dot = dot || text[i] == '.';
    if (!dot) {
      // A two-character prefix before the number; a text too short for
      // one is not a version.
      if (len < 2) {
        sq_protocol_error(st);
        return -1;
      }
      std::memmove(text, text + 2, len - 1);
    }
  }
  *caps |= sq_caps_of_version(text);
  return 0;
}

int32_t _iqsrvinfo(sq_srvinfo_t* rec) {
  sqlthread_t* st = CheckGlobInit();
  if (!st || !rec) return -1;
  std::memset(rec, 0, sizeof *rec);
  sqlconn_t* c = st->st_curconn;
  if (!c || !(c->cn_caps & SQ_CAP_BASE)) return -1;
  sqlstream_t* s = sq_current_stream(st);
  if (!s) return -1;
  sqs_put_short(81, s);
  sqs_put_short(1, s);
  sqs_put_short(0, s);
  sqs_put_short(0, s);
  if (sqs_flush(s) != 0) return -1;
  st->st_inrequest = 1;
  int32_t code = sqs_get_short(s);
  st->st_inrequest = 0;
  if (code != 81) {
    sq_protocol_error(st);
    return -1;
  }
  for (;;) {
    int32_t kind = sqs_get_short(s);
    if (kind <= 0) break;
    int32_t n = sqs_get_ushort(s);
    switch (kind) {
      case 2: {
        if (n < 4) {
          sq_protocol_error(st);
          return -1;
        }
        rec->si_version = sqs_get_long(s);
        int32_t tl = n - 4;
        int32_t keep = tl < kInfoTextKeep ? tl : kInfoTextKeep;
        sqs_get_bytes(rec->si_text, keep, s);
        rec->si_text[keep] = '\0';
        sq_skip_exact(tl - keep + (tl & 1), s);
        break;
      }
      case 3:
      case 4: {
        int32_t* w = kind == 3 ? &rec->si_flags1 : &rec->si_flags2;
        for (int32_t i = 0; i < n / 4; ++i) *w |= sqs_get_long(s);
        // A length that is not a multiple of 4: its remainder is skipped,
        // so that the next item is read where it starts.
        sqs_skip(n % 4, s);
        break;
      }
      default:
        sqs_skip(n, s);
        break;
    }
    if (s->ss_os && *static_cast<int32_t*>(s->ss_os) != 0) return -1;  // the link broke
  }
  return 0;
}

int32_t dlx_isovs(void) {
  sqlthread_t* st = CheckGlobInit();
  if (!st || !st->st_curconn) return -1;
  return st->st_curconn->cn_caps & SQ_CAP_OBJREL ? 9 : 0;
}

}  // extern "C"
