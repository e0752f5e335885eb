// Error records, the registry of error types and err_print.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <string>

#include "hb_internal.h"

extern "C" {
HB_EXPORT char* rpc_errlist[28];
}

namespace {

// A catalog number (set 17) and its default text.
struct CatText {
  int32_t number;
  const char* text;
};

constexpr CatText kRpcTexts[28] = {
    {224, "Success"},
    {225, "Can't encode arguments"},
    {226, "Can't decode result"},
    {227, "Unable to send"},
    {228, "Unable to receive"},
    {229, "Timed out"},
    {230, "Incompatible versions of RPC"},
    {231, "Authentication error"},
    {232, "Program unavailable"},
    {233, "Program/version mismatch"},
    {234, "Procedure unavailable"},
    {235, "Server can't decode arguments"},
    {236, "Remote system error"},
    {237, "Unknown host"},
    {238, "Port mapper failure"},
    {239, "Program not registered"},
    {240, "Failed (unspecified error)"},
    {241, "Unknown protocol"},
    {242, "Call interrupted"},
    {243, "Remote address unknown"},
    {244, "TLI error"},
    {245, "Broadcasting not supported"},
    {246, "Name to address translation failed"},
    {247, "Recv got uderr indication"},
    {248, "Async rpc in progress"},
    {249, "Stale remote asynchronous handle"},
    {250, "Invalid handle"},
    {251, "Cancelled"},
};

// Severities of the RPC statuses. 18 to 27 are local failures of the call
// (interrupted, cancelled, bad handle...): 5, not worth a retry.
constexpr int32_t kRpcSeverities[28] = {1, 5, 5, 4, 4, 3, 4, 4, 4, 5, 5, 5, 4, 5,
                                        4, 4, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};

constexpr const char* kQevTexts[33] = {
    "",
    "Operation not supported",
    "Bad getids arguments",
    "Bad create arguments",
    "Bad delete arguments",
    "Bad update arguments",
    "Bad retrieve arguments",
    "Bad or missing hostname",
    "Bad or missing version number",
    "Bad or missing program number",
    "Bad or missing attribute name",
    "No such type",
    "Resource does not exist",
    "Permission denied",
    "Create permission denied",
    "Unknown area",
    "Unknown master",
    "system error",
    "sequence number mismatch",
    "Resource already exists",
    "Resource database failure",
    "Resource parse error",
    "Illegal values selection",
    "Illegal numeric value",
    "Too many values",
    "Read-only attribute",
    "No such attribute in this type",
    "No type attribute specified",
    "No such host",
    "No such netgroup",
    "No such attribute",
    "Bad resource database pointer",
    "Resource database busy",
};

// errno 135 + i: catalog number and default text.
constexpr CatText kSockTexts[37] = {
    {141, "Operation would block"},
    {98, "Operation now in progress"},
    {99, "Operation already in progress"},
    {100, "Socket operation on non-socket"},
    {101, "Destination address required"},
    {102, "Message too long"},
    {103, "Protocol wrong type for socket"},
    {104, "Protocol not available"},
    {105, "Protocol not supported"},
    {106, "Socket type not supported"},
    {107, "Operation not supported on socket"},
    {108, "Protocol family not supported"},
    {142, "Address family not supported by protocol family"},
    {110, "Address already in use"},
    {111, "Can't assign requested address"},
    {112, "Network is down"},
    {113, "Network is unreachable"},
    {114, "Network dropped connection on reset"},
    {115, "Software caused connection abort"},
    {116, "Connection reset by peer"},
    {117, "No buffer space available"},
    {118, "Socket is already connected"},
    {119, "Socket is not connected"},
    {120, "Can't send after socket shutdown"},
    {121, "Too many references: can't splice"},
    {122, "Connection timed out"},
    {123, "Connection refused"},
    {124, "Too many levels of symbolic links"},
    {143, "File name too long"},
    {126, "Host is down"},
    {127, "No route to host"},
    {131, "Directory not empty"},
    {144, "Too many processes"},
    {145, "Too many users"},
    {146, "Disc quota exceeded"},
    {147, "Stale NFS file handle"},
    {148, "Too many levels of remote in path"},
};

char* unknown_text = nullptr;
const char* qev_texts[33];
int32_t qev_severities[33];
std::once_flag rpc_once;
std::once_flag builtin_once;

char* dup_text(const char* s) { return xstrdup(s); }

void make_texts() {
  unknown_text = dup_text(hb::cat(252, "Unknown error"));
  init_rpc_errlist();
  for (int i = 0; i < 33; ++i) {
    qev_texts[i] = dup_text(hb::cat(191 + i, kQevTexts[i]));
    qev_severities[i] = i == 0 ? 1 : 5;
  }
}

// The built-in types go into the process's data area: a forked child has
// an area of its own and gets them again.
void register_builtins() {
  hb::ProcArea* p = hb::proc();
  hb::ProcLock l;
  auto put = [&](int t, int32_t count, const char* name, const char* const* texts,
                 const int32_t* sev, bool always) {
    if (!always && p->types[t].count != 0) return;
    hb::ErrType& e = p->types[t];
    e.count = count;
    std::snprintf(e.name, sizeof e.name, "%s", name);
    e.texts = texts;
    e.severities = sev;
  };
  put(1, 1, "SYSTEM", nullptr, nullptr, true);
  put(2, 27, "RPC", rpc_errlist, kRpcSeverities, true);
  put(3, 32, "QEV", qev_texts, qev_severities, true);
  put(4, 1, "KESP", nullptr, nullptr, false);
  put(5, 1, "Corbelin", nullptr, nullptr, false);
  put(6, 1, "Jukebox", nullptr, nullptr, false);
  put(7, 1, "File index", nullptr, nullptr, false);
}

std::atomic<int32_t> builtin_pid{0};

void ensure_builtins() {
  std::call_once(builtin_once, make_texts);
  const int32_t pid = hb::pid();
  if (builtin_pid.load(std::memory_order_acquire) == pid) return;
  register_builtins();
  builtin_pid.store(pid, std::memory_order_release);
}

int32_t system_severity(int32_t code) {
  switch (code) {
    case 0: return 1;
    case 4: case 150: case 152: case 154: case 160: return 3;
    default: return 5;
  }
}

}  // namespace

extern "C" {

HB_EXPORT void init_rpc_errlist(void) {
  std::call_once(rpc_once, [] {
    for (int i = 0; i < 28; ++i) rpc_errlist[i] = xstrdup(hb::cat(kRpcTexts[i].number, kRpcTexts[i].text));
  });
}

HB_EXPORT void err_settype(int32_t type, int32_t count, const char* name, const char* const* texts,
                           const int32_t* severities) {
  if (type < 0 || type > ERRT_MAX) return;
  hb::ProcArea* p = hb::proc();
  hb::ProcLock l;
  hb::ErrType& e = p->types[type];
  e.count = count;
  // Names longer than 127 characters are cut.
  std::snprintf(e.name, sizeof e.name, "%s", name ? name : "");
  e.texts = texts;
  e.severities = severities;
}

HB_EXPORT errinfo* err_setall(int32_t type, int32_t severity, int32_t code, const char* text) {
  ensure_builtins();
  hb::ThreadArea* t = hb::thread();
  const char* ttext = unknown_text;
  int32_t tsev = 0;
  if (type >= 1 && type <= ERRT_MAX) {
    hb::ErrType& e = hb::proc()->types[type];
    if (e.count != 0) {
      if (type == ERRT_SYSTEM) {
        ttext = vrdn_strerror(code);
        tsev = system_severity(code);
      } else if (code >= 1 && code <= e.count) {
        if (e.texts && e.texts[code]) ttext = e.texts[code];
        if (e.severities) tsev = e.severities[code];
      }
    }
  }
  t->current.text = const_cast<char*>(text ? text : ttext);
  int32_t s = severity != 0 ? severity : tsev;
  t->current.number = type * 10000 + s * 1000 + code;
  return &t->current;
}

HB_EXPORT errinfo* err_set(int32_t type, int32_t v) {
  return err_setall(type, (v / 1000) % 10, v % 1000, nullptr);
}

HB_EXPORT errinfo* err_vsetstr(int32_t type, int32_t v, const char* fmt, va_list ap) {
  if (!fmt) return nullptr;
  ensure_builtins();
  hb::ThreadArea* t = hb::thread();
  if (!t->fmtbuf) t->fmtbuf = static_cast<char*>(std::malloc(1024));
  if (!t->fmtbuf) return nullptr;
  va_list cp;
  va_copy(cp, ap);
  std::vsnprintf(t->fmtbuf, 1024, fmt, cp);
  va_end(cp);
  return err_setall(type, (v / 1000) % 10, v % 1000, t->fmtbuf);
}

HB_EXPORT errinfo* err_setstr(int32_t type, int32_t v, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  errinfo* r = err_vsetstr(type, v, fmt, ap);
  va_end(ap);
  return r;
}

HB_EXPORT errinfo* err_dup(const errinfo* rec) {
  if (!rec) return nullptr;
  int32_t n = rec->number;
  // The text may be the thread's format buffer itself: copy it first.
  std::string text = rec->text ? rec->text : "";
  return err_setstr(n / 10000, n, "%s", text.c_str());
}

HB_EXPORT void err_dup2(const errinfo* src, errinfo* dst) {
  if (!dst) return;
  if (!src) {
    dst->number = 0;
    dst->text = nullptr;
    return;
  }
  dst->number = src->number;
  dst->text = src->text ? xstrdup(src->text) : nullptr;
}

HB_EXPORT errinfo* err_save(const errinfo* rec) {
  hb::ThreadArea* t = hb::thread();
  if (t->saved.text) {
    hb_dprintf(1, "err_save: overwriting old tmperr <%s>\n", t->saved.text);
  }
  char* old = t->saved.text;
  if (rec) {
    t->saved.number = rec->number;
    t->saved.text = rec->text ? xstrdup(rec->text) : nullptr;
  } else {
    t->saved.number = 0;
    t->saved.text = nullptr;
  }
  std::free(old);
  return &t->saved;
}

HB_EXPORT errinfo* err_restore(errinfo* saved) {
  if (!saved || !saved->text) return nullptr;
  errinfo* r = err_dup(saved);
  std::free(saved->text);
  saved->text = nullptr;
  return r;
}

HB_EXPORT void err_print(const errinfo* rec) {
  if (!rec) return;
  ensure_builtins();
  int32_t n = rec->number;
  int32_t type = n / 10000;
  const char* name = nullptr;
  if (type >= 1 && type <= 9) {
    hb::ErrType& e = hb::proc()->types[type];
    if (e.count != 0) name = e.name;
  }
  char suffix[256] = "";
  if (Debug != 0 && n != 0) {
    if (name) {
      std::snprintf(suffix, sizeof suffix, " (severity %u, number %u)",
                    static_cast<unsigned>((n / 1000) % 10), static_cast<unsigned>(n % 1000));
    } else if (n < 0) {
      std::snprintf(suffix, sizeof suffix, " (number %d)", n);
    } else {
      std::snprintf(suffix, sizeof suffix, " (type %u, severity %u, number %u)",
                    static_cast<unsigned>(type), static_cast<unsigned>((n / 1000) % 10),
                    static_cast<unsigned>(n % 1000));
    }
  }
  const char* text = rec->text ? rec->text : "";
  if (name) printerr(hb::cat(253, "%s error, %s%s\n"), name, text, suffix);
  else printerr(hb::cat(254, "error, %s%s\n"), text, suffix);
}

HB_EXPORT char* vrdn_strerror(int32_t e) {
  if (e >= 135 && e <= 171) return hb::cat(kSockTexts[e - 135].number, kSockTexts[e - 135].text);
  hb::ThreadArea* t = hb::thread();
  // strerror_r into the thread's buffer keeps the text stable per thread.
  char tmp[256];
  const char* s = strerror_r(e, tmp, sizeof tmp);
  if (s && *s) {
    std::snprintf(t->scratch, sizeof t->scratch, "%s", s);
  } else {
    std::snprintf(t->scratch, sizeof t->scratch, hb::cat(149, "Error %d\n"), e);
  }
  return t->scratch;
}

HB_EXPORT void vdperror(const char* text) {
  int e = errno;
  vdfprintf(stderr, "%s: %s\n", text ? text : "", vrdn_strerror(e));
}

}  // extern "C"
