// POSIX calls as the runtime knows them on this platform: fixed user and
// group ids, one password entry per process, no user equivalence, and
// unique temporary names.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "sqlrt/core.h"
#include "sqlrt/oslayer.h"

namespace {

char g_name[261];
char g_empty[1];
char g_fullname[] = "Daltrix User";
char g_home[520];
os_passwd g_pw;

}  // namespace

extern "C" {

uint32_t nt_getuid(void) { return 1234; }
uint32_t nt_getgid(void) { return 0; }
int32_t nt_chown(const char*, uint32_t, uint32_t) { return 0; }

// No user-equivalence service: the trust files decide.
int32_t nt_ruserok(const char*, int32_t, const char*, const char*) { return -1; }

int32_t nt_pwent_fill(void) {
  const char* who = nullptr;
  struct passwd pw, *res = nullptr;
  char buf[1024];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) == 0 && res) who = res->pw_name;
  std::snprintf(g_name, sizeof g_name, "%s", who && *who ? who : "Daltrix");
  const char* drive = cexp_getenv("HOMEDRIVE");
  const char* path = cexp_getenv("HOMEPATH");
  std::snprintf(g_home, sizeof g_home, "%s", drive ? drive : "c:\\");
  size_t n = std::strlen(g_home);
  if (n && g_home[n - 1] != '/' && n + 1 < sizeof g_home) std::strcat(g_home, "/");
  if (path) {
    if (*path == '\\' || *path == '/') ++path;
    std::strncat(g_home, path, sizeof g_home - std::strlen(g_home) - 1);
  }
  g_pw = os_passwd{g_name, g_empty, 1234, 0, 0, g_empty, g_fullname, g_home, g_empty};
  return 1;
}

os_passwd* nt_getpwnam(const char* name) {
  nt_pwent_fill();
  return name && strcasecmp(name, g_name) == 0 ? &g_pw : nullptr;
}

os_passwd* nt_getpwuid(uint32_t uid) {
  if (uid != 1234) return nullptr;
  nt_pwent_fill();
  return &g_pw;
}

char* _sqgetuser(void) {
  nt_pwent_fill();
  return g_name[0] ? g_name : nullptr;
}

char* rmktemp(char* tmpl) {
  if (!tmpl) return nullptr;
  char* last = const_cast<char*>(path_basename(tmpl));
  char* n = std::strchr(last, 'N');
  if (!n) return nullptr;  // no counter to step
  char* x = n;
  while (*x == 'N') *x++ = 'a';
  char* xend = x;
  while (*xend == 'X') ++xend;
  unsigned pid = static_cast<unsigned>(getpid());
  for (char* d = xend; d > x;) {
    *--d = static_cast<char>('0' + pid % 10);
    pid /= 10;
  }
  // The first two letters of the former run count aa .. zz (a run of one
  // letter steps the character after it too).
  for (;;) {
    if (access(tmpl, F_OK) != 0) return tmpl;
    if (n[1] < 'z' && n[1] >= 'a') {
      ++n[1];
    } else if (n[0] < 'z') {
      ++n[0];
      n[1] = 'a';
    } else {
      return nullptr;
    }
  }
}

}  // extern "C"
