// idxrescue: rescues the storage server's indexes and resource files from
// the latest bootstrap save set. The resource directory is kept aside while
// the scanner runs, so that the recovered files end in res.R.
#include <callnet/rpcstate.h>
#include <cbx/children.h>
#include <cbx/paths.h>
#include <cbx/rmproto.h>
#include <cbx/svcdb.h>
#include <cbx/util.h>
#include <ctype.h>
#include <hostbase/catalog.h>
#include <hostbase/dataarea.h>
#include <hostbase/errinfo.h>
#include <hostbase/osfacts.h>
#include <hostbase/getopt.h>
#include <hostbase/killevent.h>
#include <hostbase/output.h>
#include <hostbase/sysdesc.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "rescue.h"
#include "toolframe.h"

#ifndef NTSTACK_VERSION
// Recovers a server's indexes by running the external scanner on one device while the server is
// held quiescent. idxrescue() refuses to start over a leftover R.org, opens the resource database,
// picks a device and frees it, asks for the save set and its position, then quiesces the server
// over RPC. run_scanner moves R aside, runs the child and, on success, swaps the directories;
// otherwise abort_run puts the original back. The globals carry the paths, the RPC handle and the
// child's pid to the exit paths and the console handler. Once quiesced is set, server_normal has
// to run before the program ends.
#define NTSTACK_VERSION "0"
#endif

namespace {

const int kSet = 3;
const char* msg(int n, const char* def) { return vdcatgets(Catd, kSet, n, def); }
const char kProduct[] = "Corbelin";
// Updates refused with 35018 are repeated at most this often.
const int kMaxRefusals = 10;

// Set once in idxrescue(). If the resource directory is /x/res, Rorg is /x/res.org (the original,
// kept aside) and RR is /x/res.R (the recovered files).
std::string R, Rorg, RR, server;
CLIENT* rm = nullptr;
bool quiesced = false;
// Atomic because on_console reads it while the main thread may be waiting for the child. Zero
// means there is no child to signal.
std::atomic<int32_t> scanner_pid{0};
std::atomic<bool> abort_asked{false};
resdb* g_db = nullptr;

// Every way out closes the resource database.
void close_db() {
  // Clearing the pointer below matters because this runs twice in a successful run: once directly
  // and once through atexit.
  if (g_db) RESDB_CLOSE(g_db);
  g_db = nullptr;
}

bool is_dir(const std::string& p) {
  struct stat st;
  // lstat does not follow links, so a link to a directory does not count as one.
  return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Sets the server back to its normal state once; status 2 on failure.
void server_normal() {
  if (!quiesced) return;
  // Cleared before the request, so a failed attempt is not repeated. The failures below call exit
  // directly instead of fail(), which would lead back here.
  quiesced = false;
  int32_t r = 0;
  if (!clntrm_change_server_state_2(0, rm, &r)) {
    printerr(msg(160, "Can't set %s server back to normal state!\n"), kProduct);
    exit(2);
  }
  if (r != 1) {
    printerr(msg(158, "Unexpected reply from %s server to state setting request.\n"), kProduct);
    exit(2);
  }
  clnt_destroy(rm);
  rm = nullptr;
}

// A failure exit: the server goes back to normal first.
[[noreturn]] void fail(int status) {
  server_normal();
  // server_normal clears rm when it succeeds, so a handle is left here only if the server was
  // never quiesced.
  if (rm) clnt_destroy(rm);
  exit(status);
}

void move_dir(const std::string& from, const std::string& to) {
  // A directory cannot be renamed onto one that still has entries, so the old target is deleted
  // first. Whatever it held is lost, which is why callers must move anything worth keeping out of
  // the way beforehand.
  if (is_dir(to)) remove_tree(to);
  if (vrdn_rename(from.c_str(), to.c_str()) != 0) {
    printerr(msg(151, "Rename of %s to %s failed\n"), from.c_str(), to.c_str());
    fail(2);
  }
}

// The abort: the scanner is asked to stop, R is restored from R.org and
// the server set back to normal.
[[noreturn]] void abort_run() {
  if (int32_t pid = scanner_pid.load()) cbx_kill(pid, 2);
  // R.org can only come from this run, as idxrescue() stops early if one exists. If it is there, a
  // partly recovered R is deleted and replaced by the original; if not, R is left as it is.
  if (is_dir(Rorg)) move_dir(Rorg, R);
  server_normal();
  fputs(msg(150, "\nidxrescue aborted.\n"), stderr);
  exit(1);
}

// Console events only stop the scanner; the main thread does the rest.
void on_console(int32_t) {
  // Set even when no child is running yet, so an event that arrives before the spawn still makes
  // run_scanner return false.
  abort_asked = true;
  if (int32_t pid = scanner_pid.load()) cbx_kill(pid, 2);
}

bool run_scanner(const std::string& ssid, const std::string& device, bool quiet, bool verbose,
                 const std::string& file, const std::string& rec) {
  intptr_t h = reinterpret_cast<intptr_t>(&on_console);
  // The handler is registered before R is moved, so an event from here on is noted in abort_asked
  // and leads to abort_run, which restores R.
  for (int ev : {1, 2, 15}) regevent(ev, &h);
  if (is_dir(R)) move_dir(R, Rorg);
  // The file and rec arguments already carry their option letters. With neither flag the scanner
  // gets -q and later -v, with quiet alone only -q, with verbose alone -vv and -v, and with both
  // only -vv.
  std::vector<std::string> a = {"scanner", "-B", "-S", ssid, verbose ? "-vv" : "-q", file, rec, device,
                                "-x",      "uasm", "-r"};
  if (!quiet) a.push_back("-v");
  a.push_back("-iY");
  std::vector<char*> v;
  // The pointers refer to the strings inside a, so a must not change from here until the spawn.
  for (std::string& s : a) v.push_back(s.data());
  v.push_back(nullptr);
  bool ok = false;
  const int32_t pid = spawn(20, v.data(), nullptr, nullptr, nullptr);
  if (pid <= 0) {
    fprintf(stderr, msg(147, "%s failed\n"), "scanner");
  } else {
    scanner_pid = pid;
    int32_t status = 0;
    const int32_t r = waitchild(pid, &status, 0);
    scanner_pid = 0;
    // The low seven bits hold the ending signal and the next byte the exit code; both must be
    // zero. An exit code of 1 gives status 0x100 and counts as a failure.
    if (r == pid && (status & 0x7f) == 0 && ((status >> 8) & 0xff) == 0) {
      ok = true;
    } else {
      // A scanner ended by a signal has not recovered the indexes either.
      printf(msg(148, "scanner terminated abnormally, pid %d\n"), static_cast<int>(pid));
    }
  }
  if (ok && !abort_asked) {
    if (is_dir(Rorg)) {
      // The recovered R has to leave first, because moving R.org onto R deletes whatever is there.
      // If there was no R before the scan, there is no R.org either, and the recovered files stay
      // in R.
      if (is_dir(R)) move_dir(R, RR);
      move_dir(Rorg, R);
    }
  }
  intptr_t zero = 0;
  for (int ev : {1, 2, 15}) regevent(ev, &zero);
  return ok && !abort_asked;
}

// End of input counts as pressing the key, so the run goes on instead of waiting.
void read_line_or_end() {
  char line[1024];
  if (!fgets(line, sizeof line, stdin)) return;
}

// A device of the database: its name and what the rescue must undo first.
struct Device {
  std::string name;
  bool mounted;
  bool auto_mm;
};

// devs must not be empty; idxrescue() checks that. A single device is taken without asking, an
// empty line or end of input picks the first, and an unknown name brings the prompt back.
std::string choose(const std::vector<Device>& devs) {
  if (devs.size() == 1) return devs[0].name;
  for (const Device& d : devs) printf("%s ", d.name.c_str());
  for (;;) {
    printf("\n");
    printf(msg(127, "What is the name of the device you plan on using [%s]? "), devs[0].name.c_str());
    fflush(stdout);
    char line[1024];
    if (!fgets(line, sizeof line, stdin) || line[0] == '\n' || line[0] == '\r') return devs[0].name;
    size_t n = strlen(line);
    if (n && line[n - 1] == '\n') line[--n] = 0;
    for (const Device& d : devs)
      if (vdstrcmp(d.name.c_str(), line) == 0) return d.name;
  }
}

void disable_auto_mm(resdb* db, const std::string& device) {
  printf(msg(128,
             "\nAutomatic media management is currently enabled for %s.\nIt will be disabled for %s to proceed.  "
             "After you've completed\nthe recovery, re-enable it if you don't intend to replace your\ncurrent "
             "cbx.res file with the one recovered in the res.R directory,\nor if it's disabled in the latter "
             "file.\n"),
         device.c_str(), getMyname());
  // q selects the device's record by type and name, while w lists attributes without values to say
  // which ones are wanted.
  attrlist q = attrlist_build("type", "CBX device", nullptr, "name", device.c_str(), nullptr, nullptr);
  attrlist w = attrlist_build("type", nullptr, "auto media management", nullptr, "name", nullptr, nullptr);
  reslist* res = nullptr;
  errinfo* e = resdb_query(db, q, w, RESDB_MAXANSWERS, &res);
  attrlist_free(q);
  attrlist_free(w);
  if (e || !res) {
    if (e) err_print(e);
    printerr("%s", msg(129, "Cannot query resource database\n"));
    exit(2);
  }
  if (attr* a = attrlist_find(res->attrs, "auto media management")) {
    a->values = vallist_free(a->values);
    a->values = val_new("No");
  } else {
    attrlist_set(&res->attrs, "auto media management", "No");
  }
  for (int refused = 0;; ++refused) {
    // The cast relies on a reslist being laid out, from attrs onwards, like a resource.
    e = RESDB_UPDATE(db, reinterpret_cast<resource*>(&res->attrs));
    if (!e) break;
    // Each refusal raises the sequence number in the record's id before the next try. With refused
    // running from 0 to 9 there are ten repeats, so the eleventh refusal ends the program with
    // status 2.
    if (e->number == 35018 && refused < kMaxRefusals) {
      ++res->rid.seq;
      continue;
    }
    err_print(e);
    printerr(msg(130, "\nCannot disable auto media management for %s\n"), device.c_str());
    exit(2);
  }
  reslist_free(res);
  printf(msg(131, "\n%s: auto media management disabled\n\n"), device.c_str());
}

[[noreturn]] void usage_exit(const char* word) {
  fprintf(stderr, msg(118, "%s: illegal option -- %s\n"), getMyname(), word);
  fprintf(stderr, msg(119, "usage: %s [-v|-q]\n"), getMyname());
  exit(2);
}

}  // namespace

extern "C" int idxrescue(int argc, char** argv) {
  // Answered before any setup and before the root check, so they work for every user and without a
  // server.
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    printf("usage: idxrescue [-v|-q] [-D level]\n");
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("idxrescue (ntstack) %s\n", NTSTACK_VERSION);
    return 0;
  }
  vdinit();
  setMyname(argv[0]);
  setvbuf(stdout, nullptr, _IONBF, 0);
  tool_test_delays();
  if (geteuid() != 0) {
    printerr("%s", msg(117, "You are not authorized to run this command\n"));
    return -1;
  }
  print_timestamps(0);
  R = find_cbxresdir();
  Rorg = R + ".org";
  RR = R + ".R";
  const char* local = getlocalhost();
  server = local ? local : "localhost";
  bool quiet = false, verbose = false;
  hb_opterr = 0;
  for (int c; (c = hb_getopt(argc, argv, "D:qv")) != -1;) {
    if (c == 'D') {
      Debug = atoi(hb_optarg);
    } else if (c == 'q') {
      quiet = true;
    } else if (c == 'v') {
      verbose = true;
    } else {
      char word[2] = {static_cast<char>(hb_optopt), 0};
      usage_exit(word);
    }
  }
  // A res.org left by an interrupted run may be the only copy of the
  // original resource files: never overwrite it.
  if (is_dir(Rorg) || access(Rorg.c_str(), F_OK) == 0) {
    printerr("%s exists, left by an earlier run: it may hold the original resource files. Move it away "
             "first.\n",
             Rorg.c_str());
    return 2;
  }
  if (!quiet) printinfo(msg(120, "Using %s as server\n"), server.c_str());
  printf(msg(121, "\nNOTICE: %s is used to recover the %s\nserver's on-line file and media indexes from media\n(backup "
                  "tapes or disks) when either of the server's\non-line file or media index has been lost or "
                  "damaged.\nNote that this command will OVERWRITE the server's\nexisting on-line file and "
                  "media indexes.  %s\nis not used to recover %s clients' on-line\nindexes; normal recover "
                  "procedures may be used for\nthis purpose."),
         getMyname(), kProduct, getMyname(), kProduct);
  printf("%s", msg(123, "  See the Vordane Corbelin Installation\nand Maintenance Guide, Windows NT Version for "
                        "more\ndetails.\n\n"));
  // The call takes a pointer to writable characters, so the name is copied and given its
  // terminating zero here.
  std::vector<char> spec(server.begin(), server.end());
  spec.push_back(0);
  resdb* db = nullptr;
  if (errinfo* e = cbx_resdb_net(spec.data(), &db); e || !db) {
    if (e) err_print(e);
    printerr(msg(124, "Make sure %s is up and running\n"), kProduct);
    return 2;
  }
  g_db = db;
  // Registered once g_db is set, so the early returns below and the exit calls in the helpers all
  // close the database.
  atexit(close_db);
  attrlist q = attrlist_build("type", "CBX device", nullptr, nullptr);
  reslist* list = nullptr;
  errinfo* e = resdb_query(db, q, nullptr, RESDB_MAXANSWERS, &list);
  attrlist_free(q);
  if (e) {
    err_print(e);
    printerr("%s", msg(125, "Cannot get list of configured devices\n"));
    return 2;
  }
  std::vector<Device> devs;
  for (reslist* r = list; r; r = r->next) {
    const attr* n = attrlist_find(r->attrs, "name");
    // A record without a name could not be chosen or addressed later. A device counts as mounted
    // when its volume name is not empty.
    if (!n || !n->values) continue;
    const attr* v = attrlist_find(r->attrs, "volume name");
    const attr* a = attrlist_find(r->attrs, "auto media management");
    devs.push_back({n->values->text, v && v->values && v->values->text[0],
                    a && a->values && strcasecmp(a->values->text, "Yes") == 0});
  }
  reslist_free(list);
  if (devs.empty()) {
    fprintf(stderr,
            msg(126, "\nYou must configure %s with at least one device before running\n%s.  Use the %s or cbxadmin "
                     "command to do this.\n"),
            kProduct, getMyname(), "tovrik");
    return 2;
  }
  const std::string device = choose(devs);
  Device chosen{};
  // choose returns a name from devs, so a match exists; among equal names the last one wins.
  for (const Device& d : devs)
    if (d.name == device) chosen = d;
  if (chosen.auto_mm) disable_auto_mm(db, device);
  if (chosen.mounted) {
    reslist* chain = nullptr;
    if (errinfo* ve = cbx_qev_volop(server.c_str(), "Unmount", device.c_str(), &chain, 0, nullptr)) {
      err_print(ve);
      printerr(msg(132, "\nCannot unmount volume from %s\n"), device.c_str());
      return 2;
    }
    reslist_free(chain);
    printf("\n");
  }
  std::string ssid, file, rec;
  // Only the save set id can stop the run, at end of input, since the other two fall back to "0".
  // All three hold nothing but digits when they reach the scanner's arguments.
  if (!read_number(stdin, stdout, msg(133, "Enter the latest bootstrap save set id"), nullptr, &ssid) ||
      !read_number(stdin, stdout, msg(134, "Enter starting file number (if known)"), "0", &file) ||
      !read_number(stdin, stdout, msg(135, "Enter starting record number (if known)"), "0", &rec)) {
    printf("\n");
    return 2;
  }
  printf(msg(136, "\nPlease insert the volume on which save set id %s started\ninto %s.  When you have done this, "
                  "press <RETURN>: "),
         ssid.c_str(), device.c_str());
  read_line_or_end();
  // Contacted only after all questions are answered, so the server stays in normal service while
  // the operator types.
  rm = cn_clnt_create(server.c_str(), RMPROG, RMVERS, "tcp");
  if (!rm) {
    printerr(msg(137, "Unable to create RPC client handle for %s\n"), server.c_str());
    return 2;
  }
  int32_t reply = 0;
  if (!clntrm_change_server_state_2(1, rm, &reply)) {
    printerr(msg(159, "Can't set %s server to quiescent state!\n"), kProduct);
    // quiesced is still false here, so fail only drops the handle and exits, without sending a
    // request for the normal state.
    fail(2);
  }
  if (reply != 1) {
    printerr(msg(158, "Unexpected reply from %s server to state setting request.\n"), kProduct);
    fail(2);
  }
  quiesced = true;
  printf(msg(138, "\nScanning %s for save set %s; this may take a while...\n"), device.c_str(), ssid.c_str());
  if (!run_scanner(ssid, device, quiet, verbose, "-f" + file, "-r" + rec)) abort_run();
  server_normal();
  snooze(3);
  reslist* chain = nullptr;
  // A failed mount is reported but does not change the exit status, because the scan has already
  // succeeded.
  if (errinfo* me = cbx_qev_volop(server.c_str(), "Mount", device.c_str(), &chain, 0, nullptr)) {
    err_print(me);
    printerr(msg(139, "\nCannot mount volume on %s\n"), device.c_str());
  }
  reslist_free(chain);
  close_db();
  printf(msg(140, "\nThe bootstrap entry in the on-line index for %s has been recovered.\n"), server.c_str());
  printf("%s", msg(142, "\nIf your resource files were lost, they are now recovered in the 'res.R'\ndirectory."));
  printf(msg(145, "  Copy or move them to the 'res' directory, after you have\nshut down the %s.  Then restart the "
                  "%s.\n"),
         msg(116, "service"), msg(116, "service"));
  printf(msg(146, "\nOtherwise, just restart the %s.\n"), msg(116, "service"));
  return 0;
}

int main(int argc, char** argv) { return idxrescue(argc, argv); }
