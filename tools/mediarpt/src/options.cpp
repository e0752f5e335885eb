// mediarpt's command line: options, the defaults they imply, and the run of
// the program from start to exit.
#include <hostbase/catalog.h>
#include <hostbase/dataarea.h>
#include <hostbase/errinfo.h>
#include <hostbase/getopt.h>
#include <hostbase/output.h>
#include <hostbase/sockets.h>
#include <hostbase/sysdesc.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cbx/fxclnt.h>
#include <cbx/mmdbclnt.h>
#include <cbx/resutil.h>
#include <cbx/svcdb.h>
#include <qev/resdb.h>
#include <qev/values.h>
#include <string>

#include "mediarpt.h"

#ifndef NTSTACK_VERSION
// This fallback is used only when the build does not define the macro itself; --version prints the
// string as it stands.
#define NTSTACK_VERSION "0"
#endif

// Option parsing fills this state, the query and report code reads it, and the query and report
// lists hang from it as owned memory.
mediarpt_state Rpt;
// When set, this runs first in rpt_exit, before the flush and exit, so a hook that does not return
// keeps the process from ending.
void (*rpt_exit_hook)(int) = nullptr;

// The shown callers pass 1 for usage and memory errors and 2 when the media or resource database
// cannot be reached.
void rpt_exit(int status) {
  if (rpt_exit_hook) rpt_exit_hook(status);
  fflush(stdout);
  exit(status);
}

// Empties the state so that mediarpt_main can start afresh. Both lists and the strdup'd order
// string must be freed before the final assignment, which overwrites their pointers. The server
// name is not freed because it points into argv.
void mediarpt_reset() {
  while (Rpt.query) {
    qconstraint_t* n = Rpt.query->next;
    free_constraint(Rpt.query);
    Rpt.query = n;
  }
  while (Rpt.report) {
    rptcol_t* n = Rpt.report->next;
    free(Rpt.report);
    Rpt.report = n;
  }
  free(Rpt.order);
  Rpt = mediarpt_state{};
}

namespace {

const char* kUsage174 = "usage: %s [-avV] [-o order] [-s server] [report] [query] [volname...]\n\n";
const char* kUsage175 = "<report>: [ -m | -B | -S | -X | -r reportspec ]\n";
const char* kUsage176 = "<query>:  [-c client] [-N name] [-t time] [-q queryspec]\n";

void print_usage(FILE* fp) {
  const char* me = getMyname();
  fprintf(fp, rpt_msg(174, kUsage174), me && *me ? me : "mediarpt");
  fputs(rpt_msg(175, kUsage175), fp);
  fputs(rpt_msg(176, kUsage176), fp);
}

char usagebuf[512];

}  // namespace

// Reports a command line error and ends with status 1. Callers carry on as if this never comes
// back, so the checks after each call depend on rpt_exit ending the run.
void mediarpt_usage(const char* message) {
  if (message) printerr("%s\n", message);
  fflush(stdout);
  print_usage(stderr);
  rpt_exit(1);
}

// Turns an option value into query text and passes it to parse_query, so options obey the same
// rules as -q. For savetime the comparison becomes a lower bound: the value yesterday gives
// "savetime>= yesterday". Returns null on success, otherwise a message.
const char* add_option_constraint(const char* kind, const char* value) {
  if (strcmp(kind, "volume") && strcmp(kind, "name") && strcmp(kind, "client") && strcmp(kind, "savetime"))
    return rpt_msg(335, "impossible option");
  if (strlen(value) > 255) {
    snprintf(usagebuf, sizeof usagebuf, rpt_msg(336, "value of `%s' is too long"), kind);
    return usagebuf;
  }
  const char* lead = value;
  while (*lead == ' ' || *lead == '\t') ++lead;
  std::string v = value;
  const char* quote = "";
  // A comma would end the value and start another constraint, so a,b is sent as "a,b" in quotes. A
  // value that already opens with a quote, after blanks, is passed on as typed.
  if (strchr(value, ',') && *lead != '"' && *lead != '\'') {
    quote = "\"";
    // The query reads a doubled quote as one.
    std::string d;
    for (char ch : v) {
      if (ch == '"') d += '"';
      d += ch;
    }
    v = d;
  }
  std::string text = std::string(kind) + (strcmp(kind, "savetime") == 0 ? ">" : "") + "= " + quote + v + quote;
  return parse_query(text.c_str());
}

int mediarpt_main(int argc, char** argv) {
  // Both long options work only as the sole argument and are answered before any set-up of the
  // library or the databases.
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    setMyname(argv[0]);
    print_usage(stdout);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("mediarpt (ntstack) %s\n", NTSTACK_VERSION);
    return 0;
  }
  vdinit();
  setMyname(argv[0]);
  const std::string t167 = rpt_msg(167, "only one of -m, -B, -S, -X or -r may be specified");
  vallist clients = nullptr;
  bool have_c = false;
  int nB = 0;
  getopt_init();
  int ch;
  while ((ch = hb_getopt(argc, argv, "aBSvVXc:mN:o:s:t:r:q:")) != -1) {
    const char* m = nullptr;
    switch (ch) {
      // A nonzero timelimit suppresses the default savetime constraint added after the loop; that
      // is all -a does here.
      case 'a': ++Rpt.timelimit; break;
      case 'B':
        if (nB++) mediarpt_usage(t167.c_str());
        ++Rpt.B;
        break;
      case 'S':
        if (Rpt.S) mediarpt_usage(t167.c_str());
        ++Rpt.S;
        break;
      case 'm':
        if (Rpt.m) mediarpt_usage(t167.c_str());
        ++Rpt.m;
        ++Rpt.timelimit;
        break;
      case 'v': ++Rpt.v; break;
      case 'V': ++Rpt.V; break;
      case 'X': ++Rpt.X; break;
      // Collects the name as typed and the host name it resolves to. The constraints are built
      // later, once the resource database is open and clientname can supply further names.
      case 'c': {
        have_c = true;
        vallist_addsort(&clients, hb_optarg);
        if (struct hostent* h = vdgethostbyname(hb_optarg))
          if (h->h_name && *h->h_name) vallist_addsort(&clients, h->h_name);
        break;
      }
      case 'N':
        m = add_option_constraint("name", hb_optarg);
        ++Rpt.timelimit;
        break;
      case 'o':
        if (Rpt.order) mediarpt_usage(rpt_msg(170, "only one -o allowed"));
        // The two lengths agree only when each letter is in the set: tR gives 2 and 2, while tx
        // gives 1 and 2 and is refused.
        if (strspn(hb_optarg, "celmnotR") != strlen(hb_optarg))
          mediarpt_usage(rpt_msg(169, "invalid sorting order specifier, choose from `celmnotR'"));
        Rpt.order = strdup(hb_optarg);
        ++Rpt.timelimit;
        break;
      case 'q':
        m = parse_query(hb_optarg);
        ++Rpt.timelimit;
        ++Rpt.qcount;
        break;
      case 'r':
        m = parse_report(hb_optarg);
        // Set rather than incremented, so several -r options add columns to one report and still
        // count once in the check below.
        Rpt.r = 1;
        break;
      case 's':
        if (Rpt.server) mediarpt_usage(rpt_msg(171, "only one -s allowed"));
        Rpt.server = hb_optarg;
        break;
      case 't':
        m = add_option_constraint("savetime", hb_optarg);
        ++Rpt.timelimit;
        break;
      default: mediarpt_usage(nullptr);
    }
    if (m) mediarpt_usage(m);
  }
  if (Rpt.S + Rpt.m + Rpt.r + Rpt.X + Rpt.B > 1) mediarpt_usage(t167.c_str());
  // Reached with zero only when none of -a, -m, -N, -o, -q and -t was given. Thus -c or a volume
  // name alone still looks no further back than yesterday.
  if (Rpt.timelimit == 0)
    if (const char* m = add_option_constraint("savetime", "yesterday")) mediarpt_usage(m);
  for (int i = hb_optind; i < argc; ++i) {
    // The empty string merely marks failure: whatever the parser said, the user sees the volume
    // name message instead.
    const char* m = argv[i][0] == '-' ? "" : add_option_constraint("volume", argv[i]);
    if (m) {
      snprintf(usagebuf, sizeof usagebuf, rpt_msg(172, "invalid volume name `%.60s'"), argv[i]);
      mediarpt_usage(usagebuf);
    }
  }
  if (!Rpt.r && !Rpt.S && !Rpt.X) {
    const char* m = nullptr;
    if (Rpt.m) {
      // Since parse_report appends, -v and -V lengthen the -m line instead of replacing it. In the
      // default report further down, -V is tested first and wins over -v.
      m = parse_report("state, volume, written, %used, read, space, volexp, mounts(5), space(2), capacity");
      if (!m && Rpt.v) m = parse_report("volid, next, space, type");
      if (!m && Rpt.V) m = parse_report("space, volflags");
    } else if (Rpt.B) {
      m = parse_report("savetime(17), space, level(6), ssid, mediafile(6), mediarec(8), space(3), volume");
    } else if (Rpt.V) {
      m = parse_report(
          "volume, client, savetime(17), space, fragsize, space(2), level(6), space(2), name, newline, nsavetime, "
          "ssid, first, last, mediafile, mediarec, volid, totalsize, fragflags");
    } else if (Rpt.v) {
      m = parse_report("volume, client, savetime(17), space, sumsize, ssid(11), sumflags(3), level, space, name");
    } else {
      m = parse_report("volume, client, savetime, sumsize, space(2), level(6), space(2), name");
    }
    if (m) mediarpt_usage(m);
  }
  if (!Rpt.qcount && !Rpt.m && !Rpt.V && !Rpt.v && !Rpt.X) {
    bool ss_col = false;
    // Positive odd codes belong to save sets and even ones to volumes. One save-set column is
    // enough to bring in the default filter; -S has no columns and so gets none.
    for (rptcol_t* c = Rpt.report; c; c = c->next) ss_col |= c->attr->code > 0 && c->attr->code % 2 == 1;
    if (ss_col)
      if (const char* m = parse_query("!incomplete, !recoverable")) mediarpt_usage(m);
  }
  mmdb_control(1, 1, 0);
  mmdb_server(Rpt.server);
  if (!mmdb_get_client()) {
    printerr("%s", rpt_msg(173, "media database not responding\n"));
    rpt_exit(2);
  }
  resdb* db = nullptr;
  std::string server = Rpt.server ? Rpt.server : "";
  if (have_c || Rpt.X) {
    if (server.empty()) {
      const char* h = getlocalhost();
      server = h ? h : "localhost";
    }
    // The call takes a writable buffer, so it gets its own copy and server stays intact for
    // clientname further on.
    std::string spec = server;
    errinfo* e = cbx_resdb_net2(spec.data(), &db, nullptr);
    if (e) {
      err_print(e);
      mmdb_server(nullptr);
      rpt_exit(2);
    }
    set_clientname_db(db);
  }
  if (have_c) {
    // New names go to a second list because adding to clients while walking it would change the
    // list under the loop. They are merged afterwards, and each clientname result is freed here.
    vallist canon = nullptr;
    for (val* v = clients; v; v = v->next) {
      char* c = clientname(v->text);
      if (c && *c && !vallist_find(clients, c) && !vallist_find(canon, c)) vallist_add(&canon, c);
      free(c);
    }
    for (val* v = canon; v; v = v->next) vallist_addsort(&clients, v->text);
    vallist_free(canon);
    for (val* v = clients; v; v = v->next)
      if (const char* m = add_option_constraint("client", v->text)) mediarpt_usage(m);
    vallist_free(clients);
    clients = nullptr;
  }
  if (Rpt.X) {
    set_indexpath_db(db);
    char* c = clientname(server.c_str());
    print_summary(c && *c ? c : server.c_str());
    free(c);
    set_indexpath_db(nullptr);
  } else {
    if (!Rpt.S) end_report_with_newline();
    run_report();
  }
  if (db) {
    // The lookup must let go of the handle before it is closed.
    set_clientname_db(nullptr);
    RESDB_CLOSE(db);
  }
  mmdb_server(nullptr);
  fflush(stdout);
  return 0;
}
