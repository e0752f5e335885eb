// The C run-time table: every call of the library into the C run time goes
// through one of its 68 slots, which a host program may replace.
#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <clocale>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/timeb.h>
#include <unistd.h>

#include "sqlrt/core.h"

namespace {

// Slot 0 in stream mode 0: the host's standard streams.
FILE** std_streams() {
  // The array is static because the caller gets its address, and it is refilled at each call so
  // that it follows the current values of stdin, stdout and stderr.
  static FILE* streams[3];
  streams[0] = stdin;
  streams[1] = stdout;
  streams[2] = stderr;
  return streams;
}
int* errno_location() { return &errno; }
// Rebuilds ftime from clock_gettime. Nanoseconds are cut to whole milliseconds, not rounded:
// 250999999 ns gives 250. Zone and daylight fields are set to 0, so a caller finds no local-time
// data there.
int ftime_slot(struct timeb* tb) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tb->time = ts.tv_sec;
  tb->millitm = static_cast<unsigned short>(ts.tv_nsec / 1000000);
  tb->timezone = 0;
  tb->dstflag = 0;
  return 0;
}
// There is no text or binary mode to switch on a POSIX descriptor, so this reports 0 and changes
// nothing.
int setmode_slot(int, int) { return 0; }
// Keeps the three-argument shape of the slot; the size and mode arguments are dropped, as pipe
// takes neither.
int pipe_slot(int* fds, unsigned, int) { return pipe(fds); }
// putenv keeps the pointer itself as part of the environment, so the string must stay allocated
// and unchanged for as long as the variable is in use.
int putenv_slot(const char* s) { return putenv(const_cast<char*>(s)); }
// open is variadic, while a slot is called through a fixed signature; this wrapper gives it a
// plain three-argument form.
int open_slot(const char* p, int flags, int mode) { return open(p, flags, mode); }
int creat_slot(const char* p, int mode) { return creat(p, static_cast<mode_t>(mode)); }
// glibc's ecvt through its reentrant form: the digits live in a per-thread
// buffer until the thread's next call.
char* ecvt_slot(double v, int n, int* decpt, int* sign) {
  static thread_local char buf[400];
  if (ecvt_r(v, n, decpt, sign, buf, sizeof buf) != 0) buf[0] = '\0';
  return buf;
}
void noop_detach() {}

// Erases the type of a function so that it fits a slot. The pointer must be cast back to its real
// signature before a call, which is what SLOT does in the wrappers below. Overloaded names need a
// static_cast first, or F could not be deduced.
template <typename F>
cexp_fn fn(F* f) {
  return reinterpret_cast<cexp_fn>(f);
}

}  // namespace

extern "C" {

// The position of an entry is its slot number, so the order is part of the interface with the host
// and must match the CEXP_ constants: inserting a line would shift every later function. The two
// zeros at the end select the function forms of the standard streams and of errno.
cexp_table_t cexp_table = {{
    fn(std_streams),                                           // 0
    fn(static_cast<int (*)(const char*, int)>(access)),       // 1
    fn(atoi), fn(calloc), fn(chdir), fn(close), fn(creat_slot),
    fn(ctime), fn(ecvt_slot), fn(errno_location), fn(exit),
    fn(static_cast<double (*)(double)>(std::fabs)), fn(fclose), fn(feof),
    fn(ferror), fn(fflush), fn(fgetc), fn(fgets), fn(fopen), fn(vfprintf),
    fn(fread), fn(free), fn(fseek), fn(ftell), fn(ftime_slot), fn(fwrite),
    fn(getc), fn(getcwd), fn(getenv), fn(getpid), fn(localtime),
    fn(lseek), fn(malloc), fn(memcpy), fn(memset), fn(open_slot),
    fn(pipe_slot), fn(vprintf), fn(putenv_slot), fn(qsort), fn(read),
    fn(realloc), fn(rename), fn(setlocale), fn(setmode_slot), fn(vsprintf),
    fn(static_cast<int (*)(const char*, struct stat*)>(stat)), fn(strcat),
    fn(static_cast<const char* (*)(const char*, int)>(strchr)), fn(strcmp),
    fn(strcoll), fn(strcpy), fn(strcasecmp), fn(strlen), fn(strncat),
    fn(strncmp), fn(strncpy),
    fn(static_cast<const char* (*)(const char*, int)>(strrchr)),
    fn(static_cast<const char* (*)(const char*, const char*)>(strstr)),
    fn(strtok), fn(time), fn(tolower), fn(toupper), fn(tzset), fn(ungetc),
    fn(unlink), fn(write), fn(noop_detach)},
    0, 0};

// Ties the array to the bound that _dltxcexp checks; it does not count the initializers above.
static_assert(sizeof(cexp_table.slot) / sizeof(cexp_fn) == CEXP_SLOTS);

// Runs process detach on behalf of a host that unloads the library itself.
static void cexp_detach_hook() { sq_dll_main(nullptr, 0, nullptr); }

// Replaces one slot; a number outside the table gives -1 and changes nothing. The value argument
// matters only for the stream and errno slots, where it tells cexp_iob and cexp_errno how to read
// the stored pointer.
int32_t _dltxcexp(int32_t slot, cexp_fn f, int32_t value) {
  if (slot < 0 || slot >= CEXP_SLOTS) return -1;
  cexp_table.slot[slot] = f;
  if (slot == CEXP_IOB) cexp_table.iob_mode = value;
  if (slot == CEXP_ERRNO) cexp_table.errno_mode = value;
  // This slot is called as soon as it is set: the host's function receives the hook that it can
  // run later to detach the library.
  if (slot == CEXP_DETACH && f)
    reinterpret_cast<void (*)(void (*)())>(f)(cexp_detach_hook);
  return 0;
}

// Reads the slot at each use, so a replacement takes effect from the next call on. The type given
// must be the exact signature of the function stored there.
#define SLOT(i, type) reinterpret_cast<type>(cexp_table.slot[i])

// The four allocation slots belong together: a block from malloc, calloc or realloc ends up in
// cexp_free, so a host that replaces one has to replace them all consistently.
void* cexp_malloc(size_t n) { return SLOT(CEXP_MALLOC, void* (*)(size_t))(n); }
void* cexp_calloc(size_t n, size_t s) { return SLOT(CEXP_CALLOC, void* (*)(size_t, size_t))(n, s); }
void* cexp_realloc(void* p, size_t n) { return SLOT(CEXP_REALLOC, void* (*)(void*, size_t))(p, n); }
void cexp_free(void* p) { SLOT(CEXP_FREE, void (*)(void*))(p); }
void* cexp_memcpy(void* d, const void* s, size_t n) {
  return SLOT(CEXP_MEMCPY, void* (*)(void*, const void*, size_t))(d, s, n);
}
void* cexp_memset(void* p, int c, size_t n) {
  return SLOT(CEXP_MEMSET, void* (*)(void*, int, size_t))(p, c, n);
}
size_t cexp_strlen(const char* s) { return SLOT(CEXP_STRLEN, size_t (*)(const char*))(s); }
char* cexp_strcpy(char* d, const char* s) {
  return SLOT(CEXP_STRCPY, char* (*)(char*, const char*))(d, s);
}
char* cexp_strncpy(char* d, const char* s, size_t n) {
  return SLOT(CEXP_STRNCPY, char* (*)(char*, const char*, size_t))(d, s, n);
}
char* cexp_strcat(char* d, const char* s) {
  return SLOT(CEXP_STRCAT, char* (*)(char*, const char*))(d, s);
}
char* cexp_strncat(char* d, const char* s, size_t n) {
  return SLOT(CEXP_STRNCAT, char* (*)(char*, const char*, size_t))(d, s, n);
}
int cexp_strcmp(const char* a, const char* b) {
  return SLOT(CEXP_STRCMP, int (*)(const char*, const char*))(a, b);
}
int cexp_atoi(const char* s) { return SLOT(CEXP_ATOI, int (*)(const char*))(s); }
int cexp_vsprintf(char* buf, const char* fmt, va_list ap) {
  return SLOT(CEXP_VSPRINTF, int (*)(char*, const char*, va_list))(buf, fmt, ap);
}
// Goes through the vsprintf slot, so one replacement covers both forms.
int cexp_sprintf(char* buf, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = cexp_vsprintf(buf, fmt, ap);
  va_end(ap);
  return r;
}
int cexp_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = SLOT(CEXP_VPRINTF, int (*)(const char*, va_list))(fmt, ap);
  va_end(ap);
  return r;
}
char* cexp_getenv(const char* name) { return SLOT(CEXP_GETENV, char* (*)(const char*))(name); }
// With a mode other than 0 the slot holds the address of the error variable itself, not a function
// that returns it.
int* cexp_errno(void) {
  if (cexp_table.errno_mode != 0) return reinterpret_cast<int*>(cexp_table.slot[CEXP_ERRNO]);
  return SLOT(CEXP_ERRNO, int* (*)())();
}
time_t cexp_time(time_t* t) { return SLOT(CEXP_TIME, time_t (*)(time_t*))(t); }
struct tm* cexp_localtime(const time_t* t) {
  return SLOT(CEXP_LOCALTIME, struct tm* (*)(const time_t*))(t);
}
char* cexp_ecvt(double v, int n, int* decpt, int* sign) {
  return SLOT(CEXP_ECVT, char* (*)(double, int, int*, int*))(v, n, decpt, sign);
}

// Stores the value high byte first, whatever the byte order of the machine, and needs no alignment
// of p: 258 becomes 00 01 02 after a leading 00.
void stlong(int32_t v, void* p) {
  auto* b = static_cast<unsigned char*>(p);
  uint32_t u = static_cast<uint32_t>(v);
  b[0] = static_cast<unsigned char>(u >> 24);
  b[1] = static_cast<unsigned char>(u >> 16);
  b[2] = static_cast<unsigned char>(u >> 8);
  b[3] = static_cast<unsigned char>(u);
}
// The inverse of stlong. Each byte is widened to unsigned before the shift, so that a high bit in
// b[0] does not overflow a signed int: FF FF FF FE gives -2.
int32_t ldlong(const void* p) {
  auto* b = static_cast<const unsigned char*>(p);
  return static_cast<int32_t>((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) |
                              (uint32_t{b[2]} << 8) | uint32_t{b[3]});
}

// Gives out the address, not the value, so a caller can change the precision for the whole
// process.
int32_t* fndbfltprec(void) {
  static int32_t prec = 16;
  return &prec;
}

}  // extern "C"

extern "C" {
// Finds stream n (0 input, 1 output, 2 error) by the form the host registered; other numbers give
// null. Mode 0 calls a function returning an array of pointers, mode 2 a function taking n, and
// the default takes the slot as the array of pointers itself.
FILE* cexp_iob(int32_t n) {
  if (n < 0 || n > 2) return nullptr;
  cexp_fn slot = cexp_table.slot[CEXP_IOB];
  switch (cexp_table.iob_mode) {
    case 0: {
      FILE** streams = reinterpret_cast<FILE** (*)()>(slot)();
      return streams ? streams[n] : nullptr;
    }
    case 2: return reinterpret_cast<FILE* (*)(int)>(slot)(n);
    // Here the slot is the address of stream records of 24 bytes laid end to end, so stream 2 lies
    // at offset 48. The cast to char* makes the offset count in bytes.
    case 3: return reinterpret_cast<FILE*>(reinterpret_cast<char*>(slot) + 24 * n);
    default: return reinterpret_cast<FILE**>(slot)[n];
  }
}

int cexp_fprintf(FILE* f, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = SLOT(CEXP_VFPRINTF, int (*)(FILE*, const char*, va_list))(f, fmt, ap);
  va_end(ap);
  return r;
}

int cexp_getpid(void) { return SLOT(CEXP_GETPID, int (*)())(); }
int cexp_open(const char* path, int flags, int mode) {
  return SLOT(CEXP_OPEN, int (*)(const char*, int, int))(path, flags, mode);
}
size_t cexp_fwrite(const void* p, size_t size, size_t n, FILE* f) {
  return SLOT(CEXP_FWRITE, size_t (*)(const void*, size_t, size_t, FILE*))(p, size, n, f);
}
int cexp_fflush(FILE* f) { return SLOT(CEXP_FFLUSH, int (*)(FILE*))(f); }
int cexp_fclose(FILE* f) { return SLOT(CEXP_FCLOSE, int (*)(FILE*))(f); }
}  // extern "C"
