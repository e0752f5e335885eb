// Protocol trace: text dumps or binary records of the "sqli" traffic.
#include "sqlrt/oslayer.h"
#include "sqlrt/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "sqlrt/core.h"
#include "sqlrt/stream.h"

namespace {

// One row for each process that has a trace file of its own. A pid of 0 marks a free row; rows are
// filled from the front, so the first free row ends a search.
struct TraceEntry {
  int32_t pid;
  void* ostcb;
  FILE* file;
};

// The whole state of the trace. `file` is where output goes now: the file of row `current`, or the
// error stream when no file could be opened. `count` is the number of rows allocated, not of rows
// in use.
struct TraceState {
  int32_t mode = SQTRACE_OFF;
  FILE* file = nullptr;
  char base[SQTRACE_NAME_MAX + 1];
  TraceEntry* table = nullptr;
  int32_t count = 0;
  int32_t current = 0;
  int32_t version = 0;
};

// Plain data only: process detach may run after the static destructors.
TraceState g;

// The protocol-trace mutex (one of the process mutexes); false when it
// cannot be taken, and then nothing is traced.
struct TraceLock {
  // Declared before `held`, whose initialiser uses it. sqtrace_open and sqtrace_switch take no
  // lock themselves; the send, receive and connection entry points hold it around them.
  void* m = sq_process_mutex(SQ_MX_TRACE);
  bool held = m && os_mutex_lock(m) == 0;
  ~TraceLock() {
    if (held) os_mutex_unlock(m);
  }
};

FILE* err_stream() { return cexp_iob(2); }

void out(const void* p, size_t n) {
  if (n) cexp_fwrite(p, 1, n, g.file);
}
void out_be32(int32_t v) {
  char b[4];
  stlong(v, b);
  out(b, 4);
}
void outf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void outf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The function table keeps its entries under one generic type, so the entry is cast back to the
  // signature of vfprintf before the call.
  reinterpret_cast<int (*)(FILE*, const char*, va_list)>(cexp_table.slot[CEXP_VFPRINTF])(
      g.file, fmt, ap);
  va_end(ap);
}

int32_t fork_flag(void* ostcb) { return ostcb ? static_cast<OSTCB*>(ostcb)->os_forkflag : 0; }

// The low 32 bits of an address as lower-case hexadecimal.
std::string hex_address(const void* p) {
  char b[16];
  std::snprintf(b, sizeof b, "%" PRIx32, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)));
  return b;
}

uint32_t assoc_id(const sqlstream_t* s) {
  return s ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s->ss_ctx.ascid)) : 0;
}

void dump_bytes(const char* data, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    // A byte below 0x10 is padded with a blank, not a zero: 5 is shown as "5" in a field of two.
    outf("  %2x", static_cast<unsigned char>(data[i]));
    if ((i + 1) % 16 == 0) outf("\r\n");
  }
}

// Record layout: two tag bytes, the length, the time in seconds as the raw 8 bytes of a double in
// the machine's own byte order, then the data.
void binary_data(const char* tag, const char* data, int32_t n) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  double t = static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  out(tag, 2);
  out_be32(n);
  out(&t, 8);
  out(data, static_cast<size_t>(n));
}

// Text headers of data sent: buffers, and connection events and versions.
enum class Head { data, event };

// Writes one buffer as data sent (header "C->S") or received ("S->C").
void write_data(bool sent, const char* data, int32_t n, uint32_t assoc, Head head) {
  if (g.mode == SQTRACE_BINARY) {
    binary_data(sent ? "CS" : "SC", data, n);
  } else if (g.mode == SQTRACE_TEXT) {
    if (sent && head == Head::data)
      outf("\r\n %s (%#x) %d\r\n", "C->S", assoc, n);
    else if (sent)
      outf("\r\n %s (%#lx) %d\r\n", "C->S", static_cast<unsigned long>(assoc), n);
    else
      outf("\r\n %s (%#lx)  %d\r\n", "S->C", static_cast<unsigned long>(assoc), n);
    dump_bytes(data, n);
  }
  cexp_fflush(g.file);
}

// Opens a trace file owner-only, never through a symbolic link. The name
// is predictable: a file found there is used only when it is a regular
// file of ours with no other name, and it is then emptied and made
// owner-only (the trace shows what went to and from the server).
FILE* open_trace_file(const std::string& name) {
  if (name.size() > SQTRACE_NAME_MAX) return nullptr;
  // There is no O_TRUNC here: a file that already exists must pass the checks below before its
  // contents are touched.
  int fd = cexp_open(name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      st.st_nlink != 1 || fchmod(fd, 0600) != 0 || ftruncate(fd, 0) != 0) {
    close(fd);
    return nullptr;
  }
  FILE* f = fdopen(fd, "wb");
  // Once fdopen succeeds the stream owns the descriptor, so it is closed here only on failure.
  if (!f) close(fd);
  return f;
}

void version_record() {
  // The version goes high byte first: 303 is 0x012F, which gives the bytes 00 6E 01 2F.
  char b[4] = {0, 0x6E, static_cast<char>(g.version >> 8), static_cast<char>(g.version)};
  write_data(true, b, 4, 0, Head::event);
}

}  // namespace

// A file by the trace files' rule, for the other dumps of the library.
FILE* sqtrace_open_owner_file(const char* name) { return name ? open_trace_file(name) : nullptr; }

extern "C" {

int32_t sqtrace_mode(void) { return g.mode; }

void sqtrace_set_version(int32_t version) {
  if (version < 0) version = 0;
  g.version = version > 303 ? 303 : version;
}

void sqtrace_init(void) {
  CheckOsInit();
  int32_t pid = cexp_getpid();
  const char* v = cexp_getenv("SQLIDEBUG");
  g.mode = SQTRACE_OFF;
  if (!v) return;
  const char* name = nullptr;
  if (v[0] == '1') {
    g.mode = SQTRACE_TEXT;
    // The colon is optional in text mode: "1:log" and "1log" both give the name "log". A lone "1"
    // gives an empty name, and the file is then "_" and the pid.
    name = v[1] == ':' ? v + 2 : v + 1;
  } else if (v[0] == '2') {
    if (v[1] != ':' || v[2] == '\0') {
      if (FILE* e = err_stream()) {
        cexp_fprintf(e, "Invalid syntax for SQLIDEBUG environment variable.\n");
        cexp_fflush(e);
      }
      return;
    }
    g.mode = SQTRACE_BINARY;
    name = v + 2;
  } else {
    return;
  }
  sqtrace_open(name, 0, pid);
}

// Opens the file for one process and enters it in the table. `index` is 0 for the first file, a
// free row for a later process, or -1 when the table is full.
void sqtrace_open(const char* name, int32_t index, int32_t pid) {
  std::string composed = std::string(name ? name : "") + "_" + std::to_string(pid);
  FILE* f = open_trace_file(composed);
  if (!f) {
    if (g.mode == SQTRACE_BINARY) {
      std::string shown = composed.substr(0, 4 * SQTRACE_NAME_MAX);
      if (FILE* e = err_stream()) {
        cexp_fprintf(e, "SQLIDEBUG: Can't open file %s.\n", shown.c_str());
        cexp_fflush(e);
      }
      // A binary trace is switched off when its file cannot be opened; a text trace goes on to the
      // error stream instead.
      g.mode = SQTRACE_OFF;
    }
    g.file = err_stream();
    return;
  }
  g.file = f;
  if (g.mode == SQTRACE_BINARY) {
    out("SQLI", 4);
    out_be32(1);
    cexp_fflush(f);
  }
  // Only the first file sets the base name, so later processes build on it: name "log" in process
  // 100 gives "log_100", and its child 200 writes "log_100_200".
  if (index == 0) std::snprintf(g.base, sizeof g.base, "%s", composed.c_str());
  // `g.file` is already the new file, so a later process's file gets its own version record near
  // its start.
  if (g.table && index != 0) version_record();
  if (!g.table || index == -1) {
    auto* t = static_cast<TraceEntry*>(
        cexp_realloc(g.table, sizeof(TraceEntry) * static_cast<size_t>(g.count + 10)));
    if (!t) {
      cexp_printf("Out of memory.\n");
      g.file = err_stream();
      return;
    }
    // Zeroing the new rows gives them pid 0, which marks them free. A full table of 10 rows grows
    // to 20 and the new process takes row 10.
    std::memset(t + g.count, 0, sizeof(TraceEntry) * 10);
    index = g.count;
    g.table = t;
    g.count += 10;
  }
  g.table[index] = {pid, CheckOsInit(), f};
  g.current = index;
}

// Called before each record is written, so that a change of thread is noted in the trace and a
// forked process moves to its own file.
void sqtrace_switch(int32_t pid, void* ostcb) {
  if (!g.table) return;
  TraceEntry& cur = g.table[g.current];
  if (cur.ostcb == ostcb && cur.pid == pid) return;
  if (cur.ostcb != ostcb) {
    cur.ostcb = ostcb;
    std::string a = hex_address(ostcb);
    if (g.mode == SQTRACE_BINARY) {
      char b[8] = {};
      // The address has no leading zeros, so a short one leaves zero bytes at the end of the
      // 8-byte field: "1234" is followed by four.
      std::memcpy(b, a.data(), a.size() < 8 ? a.size() : 8);
      out("MT", 2);
      out(b, 8);
    } else {
      outf("\nCLIENT THREAD OSTCB ADDRESS: 0x%s\n", a.c_str());
    }
  }
  // Output on the error stream is shared by all processes, so no file is looked up or opened for a
  // new pid.
  if (g.file == err_stream() || pid == cur.pid) return;
  int32_t use = -1;
  for (int32_t i = 0; i < g.count; ++i) {
    if (g.table[i].pid == pid) {
      g.current = i;
      g.file = g.table[i].file;
      return;
    }
    if (g.table[i].pid == 0) {
      use = i;
      break;
    }
  }
  bool forked = fork_flag(ostcb) != 0;
  if (g.mode == SQTRACE_BINARY) {
    // The fork notice is written to the old file, before sqtrace_open moves `g.file` to the new
    // one.
    out(forked ? "SF" : "CF", 2);
    out_be32(pid);
  } else {
    outf("\r\n %s PID %d\r\n", forked ? "S->F FORKED PROCESS" : "C->F FORKED PROCESS", pid);
  }
  cexp_fflush(g.file);
  sqtrace_open(g.base, use, pid);
}

void sqtrace_send(const char* data, int32_t n, void* ostcb, sqlstream_t* s) {
  TraceLock lock;
  if (!lock.held || g.mode == SQTRACE_OFF || !g.file) return;
  sqtrace_switch(cexp_getpid(), ostcb);
  if (n > 0) write_data(true, data, n, assoc_id(s), Head::data);
  // Needed even when n is 0 or less, since the switch may have written a thread notice.
  cexp_fflush(g.file);
}

void sqtrace_recv(int32_t n, const char* data, void* ostcb, sqlstream_t* s) {
  TraceLock lock;
  if (!lock.held || g.mode == SQTRACE_OFF || !g.file) return;
  sqtrace_switch(cexp_getpid(), ostcb);
  // Unlike a send, an empty or failed receive still leaves a header, with length 0.
  write_data(false, data, n < 0 ? 0 : n, assoc_id(s), Head::data);
}

void sqtrace_conn(int32_t event, const char* dbspec, const char* connname, int32_t kind) {
  if (g.mode == SQTRACE_OFF) return;
  TraceLock lock;
  if (!lock.held || !g.file) return;
  // Large enough for the longest record: 4 bytes of head and two texts of 2 + 80 bytes make 168.
  char rec[8 + 82 + 82];
  int32_t at = 0;
  rec[at++] = 0;
  rec[at++] = static_cast<char>(0x70 + (event & 3));
  rec[at++] = static_cast<char>(kind >> 8);
  rec[at++] = static_cast<char>(kind);
  for (const char* text : {dbspec, connname}) {
    size_t n = text ? std::strlen(text) : 0;
    if (n > 80) n = 80;
    rec[at++] = static_cast<char>(n >> 8);
    rec[at++] = static_cast<char>(n);
    if (n) std::memcpy(rec + at, text, n);
    at += static_cast<int32_t>(n);
    // An odd text gets a zero byte so that the next field starts at an even offset; the stored
    // length leaves it out. "abc" becomes 00 03 61 62 63 00.
    if (n & 1) rec[at++] = 0;
  }
  sqtrace_switch(cexp_getpid(), CheckOsInit());
  write_data(true, rec, at, 0, Head::event);
}

void sqtrace_end(void) {
  if (g.mode == SQTRACE_OFF && !g.table) return;
  TraceLock lock;
  for (int32_t i = 0; i < g.count; ++i)
    if (g.table[i].file && g.table[i].file != err_stream()) cexp_fclose(g.table[i].file);
  cexp_free(g.table);
  // Back to mode off with no table, so later sends and receives write nothing until sqtrace_init
  // runs again.
  g = TraceState{};
}

}  // extern "C"
