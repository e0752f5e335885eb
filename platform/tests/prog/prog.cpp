// Test program: run by the tests as <tmp>/cbx/bin/prog to exercise what
// depends on the installation directory, the process's start-up and its
// end. The first argument names the scenario.
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostbase/hostbase.h"
#include "ntshim/sync.h"

namespace {

int order_seq = 0;
char order[16];

void* make_a(dataarea_dtor* d) {
  *d = [](void* p) {
    order[order_seq++] = 'A';
    std::free(p);
  };
  return std::malloc(1);
}
void* make_b(dataarea_dtor* d) {
  *d = [](void* p) {
    order[order_seq++] = 'B';
    std::free(p);
  };
  return std::malloc(1);
}
void* make_c(dataarea_dtor* d) {
  *d = [](void* p) {
    order[order_seq++] = 'C';
    std::free(p);
  };
  return std::malloc(1);
}

void handler(int32_t code) {
  std::printf("handler %d\n", code);
  std::fflush(stdout);
  _exit(40 + code);
}

}  // namespace

int main(int argc, char** argv) {
  setMyname(argv[0]);
  if (argc < 2) return 2;
  std::string what = argv[1];
  if (what == "appdir") {
    std::printf("%s\n", find_appdir("cbx"));
    return 0;
  }
  vdinit();
  if (what == "errprint") {
    // Debug level from the second argument.
    if (argc > 2) Debug = std::atoi(argv[2]);
    err_print(err_set(2, 5));
    return 0;
  }
  if (what == "cat") {
    // cat SET NUMBER DEFAULT
    std::printf("%s\n", vdcatgets(Catd, std::atoi(argv[2]), std::atoi(argv[3]), argv[4]));
    std::printf("lang=%s mast=%d\n", get_lang_subdir() ? get_lang_subdir() : "(none)", Mast_flag);
    return 0;
  }
  if (what == "getopt") {
    // getopt LETTERS ARGS...: prints each result, then the operands.
    const char* letters = argv[2];
    int n = argc - 2;
    char** v = argv + 2;
    v[0] = argv[0];
    int c;
    hb_opterr = 1;
    while ((c = hb_getopt(n, v, letters)) != -1)
      std::printf("opt %c %s\n", c, hb_optarg ? hb_optarg : "-");
    while (char* a = getarg(n, v)) std::printf("arg %s\n", a);
    return 0;
  }
  if (what == "order") {
    T_GetDataAreaPtr(make_a);
    T_GetDataAreaPtr(make_b);
    T_GetDataAreaPtr(make_c);
    T_threadexit();
    std::printf("%s\n", order);
    return 0;
  }
  if (what == "kill") {
    // kill [handler]: announces itself, then waits for its kill event.
    if (argc > 2) {
      intptr_t rec[1] = {reinterpret_cast<intptr_t>(&handler)};
      regevent(0, rec);
    }
    std::printf("ready %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    for (;;) pause();
  }
  if (what == "setkill") {
    // setkill PID: sets another process's kill event.
    bool ok = ntshim::sync::set_kill_event(static_cast<pid_t>(std::atoi(argv[2])));
    std::printf("%s\n", ok ? "set" : std::strerror(errno));
    return ok ? 0 : 1;
  }
  if (what == "getenv") {
    std::printf("%u\n", getenv_ulong(argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10))));
    return 0;
  }
  if (what == "time") {
    // time T...: every text of each T, one per line.
    for (int i = 2; i < argc; ++i) {
    int32_t t = static_cast<int32_t>(std::strtol(argv[i], nullptr, 10));
    char b[600];
    std::printf("pc_ctime=%s", pc_ctime(&t));
    std::printf("nctime=%s\n", nctime(&t, b));
    std::printf("friendly=%s\n", friendly_time(&t, b));
    std::printf("gmt=%s\n", gmt_ctime(&t, b));
    std::printf("dtime=%s\n", dtime(&t, b));
    std::printf("short=%s\n", short_time(t, b));
    std::printf("long=%s\n", long_time(t, b));
    std::printf("dayhm=%s\n", day_hm(t, b));
    std::printf("i18n_long=%s\n", i18n_long_time(t, b));
    std::printf("i18n_short=%s\n", i18n_short_time(t, b));
    std::printf("i18n_time=%s\n", i18n_time_only(t, b));
    std::printf("i18n_duration=%s\n", i18n_duration(t, b));
    std::printf("i18n_dayhm=%s\n", i18n_day_hm(t, b));
    std::printf("east=%d\n", seceastgmt(pc_localtime(&t)));
    }
    return 0;
  }
  return 2;
}
