/* Preloaded into a child of the crash tests: once armed, the process ends
 * with SIGKILL at the N-th write, positional write, rename or unlink that
 * it starts (the call itself is not made). Writes to descriptors 0 to 2 are
 * not counted. kesp_crash_arm(n) arms it (n = 0 counts without ending the
 * process, n < 0 stops counting); kesp_crash_calls() tells how many calls
 * were counted since. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

static long g_at = -1, g_calls;

EXPORT void kesp_crash_arm(long n) {
  g_at = n;
  g_calls = 0;
}

EXPORT long kesp_crash_calls(void) { return g_calls; }

static void count(void) {
  if (g_at < 0) return;
  if (++g_calls == g_at) {
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, NULL);
    raise(SIGKILL);
  }
}

#define NEXT(name) \
  static __typeof__(&name) next_##name; \
  if (!next_##name) next_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

EXPORT ssize_t write(int fd, const void* buf, size_t n) {
  NEXT(write);
  if (fd > 2) count();
  return next_write(fd, buf, n);
}

EXPORT ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  NEXT(pwrite);
  count();
  return next_pwrite(fd, buf, n, off);
}

EXPORT ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) {
  NEXT(pwrite64);
  count();
  return next_pwrite64(fd, buf, n, off);
}

EXPORT int rename(const char* a, const char* b) {
  NEXT(rename);
  count();
  return next_rename(a, b);
}

EXPORT int renameat(int da, const char* a, int db, const char* b) {
  NEXT(renameat);
  count();
  return next_renameat(da, a, db, b);
}

EXPORT int unlink(const char* p) {
  NEXT(unlink);
  count();
  return next_unlink(p);
}

EXPORT int unlinkat(int d, const char* p, int flags) {
  NEXT(unlinkat);
  count();
  return next_unlinkat(d, p, flags);
}
