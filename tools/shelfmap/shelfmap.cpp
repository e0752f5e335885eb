// shelfmap: shows and manages the physical locations of volumes in a
// server's media database. Changes are handed to the server as remote
// media-management operations in its own resource, which it carries out.
#include <cbx/product.h>
#include <cbx/svcdb.h>
#include <errno.h>
#include <hostbase/catalog.h>
#include <hostbase/dataarea.h>
#include <hostbase/errinfo.h>
#include <hostbase/getopt.h>
#include <hostbase/killevent.h>
#include <hostbase/output.h>
#include <hostbase/sockets.h>
#include <hostbase/sysdesc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "toolframe.h"

namespace {

const int kSet = 34;
const size_t kLocationMax = 64;
// Takes the text from the message catalog and falls back on def, so def must have the same format
// arguments in the same order as the catalog text.
const char* msg(int n, const char* def) { return vdcatgets(Catd, kSet, n, def); }

// The five %s are filled with the program name; both places that print this text pass it five
// times.
const char kUsage[] =
    "\t\tusage: %s [ -s server ] [-l] [ -n name | -i id | location ]\n"
    "  \t\tor   %s [ -s server ] -L\n"
    "  \t\tor   %s [ -s server ] -d location\n"
    "  \t\tor   %s [ -s server ] -c { -n name | -i id }\n"
    "  \t\tor   %s [ -s server ] -u { -n name | -i id } location\n";

// Ends the process. The option checks below rely on this and have no return after the call.
[[noreturn]] void shelfmap_usage() {
  const char* u = msg(177, kUsage);
  const char* n = getMyname();
  vdfprintf(stderr, u, n, n, n, n, n);
  exit(1);
}

// How long (in polls of a second) the wait for the server to carry out an
// operation may last: CBX_SHELFMAP_WAIT, default 600.
long wait_limit() {
  // The whole value must be a positive number: 30 gives 30, while 30s, 0, -5 or an empty value
  // give 600.
  const char* v = getenv("CBX_SHELFMAP_WAIT");
  if (v && *v) {
    char* end = nullptr;
    const long n = strtol(v, &end, 10);
    if (!*end && n > 0) return n;
  }
  return 600;
}

attrlist server_query() { return attrlist_build("type", "CBX", nullptr, nullptr); }

}  // namespace

// Writes the operation into the server's resource, then polls until the server has emptied the
// operation attribute again. Returns null on success; otherwise the error, which may be the
// server's own message. A ssid of 0 means the operation is for the whole volume.
extern "C" errinfo* remote_mm_operation(const char* server, volid_t volid, ssid_t ssid, const char* kind,
                                        const char* value) {
  attrlist q = server_query();
  // The resource's type and name go back with the update, so that it still
  // names the server's resource.
  attrlist w = attrlist_build("type", nullptr, "name", nullptr, "mm operation id", nullptr, "mm operation", nullptr,
                              "mm op message", nullptr, nullptr);
  reslist* res = nullptr;
  errinfo* e = cbx_resdb_query(server, q, w, &res);
  // The query asks for the attribute by name, so a resource that comes back without it belongs to
  // a server that does not offer these operations.
  if (!e && (!res || !attrlist_find(res->attrs, "mm operation"))) {
    char text[512];
    snprintf(text, sizeof text, msg(1, "Server %s does not support remote index operations"), server);
    e = err_setstr(5, 1, "%s", text);
  }
  if (e) {
    reslist_free(res);
    attrlist_free(q);
    attrlist_free(w);
    return e;
  }
  char id[32];
  // Volume 501 with save set 1001 gives 501/1001, and volume 501 alone gives 501.
  if (ssid)
    snprintf(id, sizeof id, "%lu/%lu", static_cast<unsigned long>(volid), static_cast<unsigned long>(ssid));
  else
    snprintf(id, sizeof id, "%lu", static_cast<unsigned long>(volid));
  tool_set(&res->attrs, "mm operation id", id);
  tool_set(&res->attrs, "mm operation", kind);
  // The value goes along with this one kind, so callers may pass null for others, as the deletion
  // does.
  if (strcmp(kind, "Specify volume location") == 0) tool_set(&res->attrs, "mm operation value", value);
  e = cbx_resdb_update(server, reinterpret_cast<resource*>(&res->attrs));
  reslist_free(res);
  // The release after the loop runs on every path, so the pointer must not keep the freed list
  // when the update failed.
  res = nullptr;
  if (!e) {
    const long limit = wait_limit();
    bool said = false;
    for (long polls = 0;; ++polls) {
      // With a limit of 600 the error comes after 600 waits of a second. It ends the waiting
      // alone: nothing here withdraws the operation from the resource.
      if (polls >= limit) {
        char text[512];
        snprintf(text, sizeof text, "server %s did not carry out \"%s\" within %ld seconds", server, kind, limit);
        e = err_setstr(5, 1, "%s", text);
        break;
      }
      // The notice appears once, and not before the first poll has found the operation still
      // pending, so a quick server causes no output.
      if (!said && polls > 0) {
        printinfo("waiting for server %s to carry out \"%s\"\n", server, kind);
        said = true;
      }
      delay(1000);
      if ((e = cbx_resdb_query(server, q, w, &res))) break;
      if (!res) {
        char text[512];
        snprintf(text, sizeof text, msg(1, "Server %s does not support remote index operations"), server);
        e = err_setstr(5, 1, "%s", text);
        break;
      }
      const char* op = res ? tool_attr(res->attrs, "mm operation") : nullptr;
      // An empty or absent operation means that the server is done with it. Whether it succeeded
      // is told by the message: any text there is turned into the returned error.
      if (!op || !*op) {
        const char* m = res ? tool_attr(res->attrs, "mm op message") : nullptr;
        if (m && *m) e = err_setstr(5, 1, "%s", m);
        break;
      }
      // Each query yields a new list, so the old one goes before the next round. The ways out of
      // the loop leave theirs to the release below it.
      reslist_free(res);
      res = nullptr;
    }
  }
  reslist_free(res);
  attrlist_free(q);
  attrlist_free(w);
  return e;
}

// Sets the location of one volume; an empty text clears it. The support for operation values is
// checked first, because remote_mm_operation itself looks for the operation attribute alone.
extern "C" int32_t set_location(const char* server, volid_t volid, const char* location) {
  attrlist q = server_query();
  attrlist w = attrlist_build("mm operation value", nullptr, nullptr);
  reslist* res = nullptr;
  errinfo* e = cbx_resdb_query(server, q, w, &res);
  // Has to be settled before the list is released, as the lookup reads it.
  const bool supported = !e && res && attrlist_find(res->attrs, "mm operation value");
  reslist_free(res);
  attrlist_free(q);
  attrlist_free(w);
  if (e) {
    err_print(e);
    return -1;
  }
  if (!supported) {
    vdfprintf(stderr, msg(179, "Server %s does not support remote update operations.  You must\nuse the shelfmap "
                               "program on that server.\n"),
              server);
    return -1;
  }
  if ((e = remote_mm_operation(server, volid, 0, "Specify volume location", location))) {
    err_print(e);
    return -1;
  }
  return 0;
}

// Asks about each volume at the location and deletes those confirmed. A failed deletion is printed
// and remembered in the result, but the remaining volumes are still offered. A location without
// volumes counts as success.
extern "C" int32_t remove_at_location(const char* server, const char* location) {
  vol_lst* vols = fetchvol_location(location, 0);
  if (!vols) {
    printerr(msg(180, "No volumes match location %s.\n"), location);
    return 0;
  }
  int32_t rc = 0;
  for (vol_lst* n = vols; n; n = n->next) {
    if (!n->vol || n->vol->volid == 0 || n->vol->volid == 0xffffffffu) continue;
    char question[256], answer[80];
    snprintf(question, sizeof question, msg(181, "Do you wish to remove volume %s from the media database (yes/no)"),
             n->vol->name ? n->vol->name : "");
    prompt(question, answer, "y");
    // The first letter decides, so y, Y and yes all confirm and anything else skips to the next
    // volume.
    if (answer[0] != 'y' && answer[0] != 'Y') continue;
    if (errinfo* e = remote_mm_operation(server, n->vol->volid, 0, "Delete volume", nullptr)) {
      err_print(e);
      rc = -1;
    }
  }
  tool_free_vol_lst(vols);
  return rc;
}

// A volid of zero or more lists that one volume, and a negative one means that no id was given.
// The 64-bit type keeps -1 apart from all 32-bit ids. Without an id, a null location lists all
// volumes and an empty one is still used as a search.
extern "C" int32_t list_volumes(int64_t volid, const char* location) {
  vol_lst* vols = nullptr;
  if (volid >= 0) {
    vol_t* v = fetchvol_id(static_cast<volid_t>(volid), 0);
    if (!v) {
      printinfo("%s", msg(186, "volume not found\n"));
      return 0;
    }
    // The single record is wrapped in a list node so that the printing and the release below serve
    // both cases; calloc leaves the next pointer null, which ends the list.
    vols = static_cast<vol_lst*>(calloc(1, sizeof(vol_lst)));
    if (!vols) {
      printinfo("%s", msg(187, "out of memory\n"));
      tool_free_vol(v);
      return 0;
    }
    vols->vol = v;
  } else {
    vols = location ? fetchvol_location(location, 0) : fetchvol_name(nullptr, 0);
    if (!vols) {
      printinfo("%s", msg(185, "no volumes found\n"));
      return 0;
    }
  }
  // The first pass finds the longest name and the second prints with it. For A1 and VOL501 the
  // width is 6, and A1 is padded with four blanks before the tab.
  int width = 0;
  for (vol_lst* n = vols; n; n = n->next)
    if (n->vol && n->vol->name) width = std::max(width, static_cast<int>(strlen(n->vol->name)));
  const std::string fmt = msg(182, "%-*s\t%s\n");
  const std::string vol_word = msg(329, "Volume");
  vdfprintf(stdout, fmt.c_str(), width, vol_word.c_str(), msg(184, "Location"));
  for (vol_lst* n = vols; n; n = n->next)
    if (n->vol)
      vdfprintf(stdout, fmt.c_str(), width, n->vol->name ? n->vol->name : "",
                n->vol->location ? n->vol->location : "");
  tool_free_vol_lst(vols);
  return 0;
}

extern "C" int32_t list_locations() {
  char** locs = enum_all_locations();
  if (!locs) {
    printinfo("%s", msg(188, "No locations found.\n"));
    return 0;
  }
  // The array ends with a null pointer. Empty locations are not printed, but their strings are
  // freed like the others, and the array itself goes last.
  for (char** p = locs; *p; ++p) {
    if (**p) printf("%s\n", *p);
    free(*p);
  }
  free(locs);
  return 0;
}

extern "C" int shelfmap(int argc, char** argv) {
  // Answered before any library setup or contact with a server, so both work on a machine without
  // one.
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "--version") == 0)) {
    // The first letter after the two dashes is enough here, since the test above has let just
    // these two words through.
    if (argv[1][2] == 'v') {
      printf("shelfmap (ntstack) %s\n", NTSTACK_VERSION);
    } else {
      printf(kUsage, "shelfmap", "shelfmap", "shelfmap", "shelfmap", "shelfmap");
    }
    return 0;
  }
  vdinit();
  setMyname(argv[0]);
  tool_test_delays();
  // Turns off the messages of the option parser; a bad option reaches the default case and prints
  // the usage text.
  hb_opterr = 0;
  mmdb_control(1, 1, 1);
  int modes = 0;
  char mode = 0;
  const char* name = nullptr;
  // Stays -1 until a volume is chosen, which is how the checks below tell whether -i was given.
  int64_t volid = -1;
  const char* server_opt = nullptr;
  bool have_location = false;
  std::string location;
  for (int c; (c = hb_getopt(argc, argv, "cdfi:lLn:s:u")) != -1;) {
    switch (c) {
      case 'c':
      case 'd':
      case 'l':
      case 'L':
      case 'u':
        // Counts the mode letters, so a second one is refused even if it repeats the first.
        if (modes++) {
          printinfo("%s", msg(178, "Only one of -c, -d, -l, -L or -u allowed.\n"));
          shelfmap_usage();
        }
        mode = static_cast<char>(c);
        // With -l and no operand the search is for the empty location. Without any mode letter
        // have_location stays false, and all volumes are listed.
        if (c == 'l') {
          have_location = true;
          location.clear();
        }
        break;
      case 'f':
        break;
      case 'i': {
        if (name) {
          printinfo("%s", msg(189, "Cannot use both -n and -i\n"));
          shelfmap_usage();
        }
        errno = 0;
        char* end = nullptr;
        const unsigned long long v = strtoull(hb_optarg, &end, 10);
        // strtoull accepts a minus sign and wraps the value, so a leading one is refused
        // explicitly. 4294967295 is the largest id taken; 4294967296, an empty text or trailing
        // letters end in the usage text.
        if (errno || !*hb_optarg || *end || hb_optarg[0] == '-' || v > 0xffffffffull) shelfmap_usage();
        volid = static_cast<int64_t>(v);
        break;
      }
      case 'n':
        if (volid >= 0) {
          printinfo("%s", msg(189, "Cannot use both -n and -i\n"));
          shelfmap_usage();
        }
        name = hb_optarg;
        break;
      case 's':
        server_opt = hb_optarg;
        if (!vdgethostbyname(server_opt)) {
          printinfo(msg(190, "unknown host name: %s\n"), server_opt);
          return 1;
        }
        break;
      default:
        shelfmap_usage();
    }
  }
  const char* local = getlocalhost();
  // The -s option comes first, then the local host name, then localhost.
  const std::string server = server_opt ? server_opt : (local ? local : "localhost");
  mmdb_server(server.c_str());
  // Checked before the lookups below, so that a server that is down is not reported as a missing
  // volume.
  if (mmdb_getstatus() == -1) {
    printinfo(msg(191, "media data base server on %s is not responding\n"), server.c_str());
    return 1;
  }
  bool have_volume = false;
  if (name) {
    vol_lst* vols = fetchvol_name(name, 0);
    if (!vols || !vols->vol) {
      printinfo(msg(192, "No volume %s.\n"), name);
      return 1;
    }
    // A name must lead to exactly one volume, because the later steps work on the id alone.
    if (vols->next && vols->next->vol) {
      printinfo(msg(193, "More than one volume with name %s.  Specify volid instead.\n"), vols->vol->name);
      return 1;
    }
    volid = vols->vol->volid;
    have_volume = true;
    tool_free_vol_lst(vols);
  } else if (volid >= 0) {
    // The record is fetched just to make sure that the id exists, and is released at once.
    vol_t* v = fetchvol_id(static_cast<volid_t>(volid), 0);
    if (!v) {
      printinfo(msg(194, "No volume for volid %lu.\n"), static_cast<unsigned long>(volid));
      return 1;
    }
    tool_free_vol(v);
    have_volume = true;
  }
  int optind = hb_optind;
  if (mode == 'u' && optind >= argc) {
    printinfo("%s", msg(195, "Location is needed with the -u option.\n"));
    shelfmap_usage();
  }
  if ((mode == 'u' || mode == 'c') && !have_volume) {
    printinfo("%s", msg(196, "Must specify a volume name or id (use -n or -i)\n"));
    shelfmap_usage();
  }
  // These three modes take one location operand. For -l it replaces the empty location set during
  // option parsing; a second operand is an error.
  if ((mode == 'l' || mode == 'u' || mode == 'd') && optind < argc) {
    location = argv[optind++];
    have_location = true;
    if (optind < argc) shelfmap_usage();
  }
  // Reached with operands left over when the mode is -c, -L or absent, as those take none.
  if (optind < argc) {
    printinfo("%s", msg(197, "Cannot specify a location without -u or -d flags\n"));
    shelfmap_usage();
  }
  if (mode == 'd' && have_volume) {
    printinfo("%s", msg(198, "Cannot specify -d and volume\n"));
    shelfmap_usage();
  }
  if (mode == 'd' && !have_location) shelfmap_usage();
  // A longer location is cut to 64 characters after the warning, and the shortened text is used
  // for setting, listing and removing alike.
  if (location.size() > kLocationMax) {
    printerr(msg(199, "Warning: location being truncated to %d character maximum!\n"), static_cast<int>(kLocationMax));
    location.resize(kLocationMax);
  }
  int32_t rc = 0;
  switch (mode) {
    case 'u': rc = set_location(server.c_str(), static_cast<volid_t>(volid), location.c_str()); break;
    case 'd': rc = remove_at_location(server.c_str(), location.c_str()); break;
    case 'L': rc = list_locations(); break;
    // Clearing is done by setting an empty location, so it takes the same path through the server
    // as -u.
    case 'c': rc = set_location(server.c_str(), static_cast<volid_t>(volid), ""); break;
    // Covers both -l and no mode at all. A chosen volume takes precedence, since list_volumes
    // looks at the location when no id is given.
    default: rc = list_volumes(have_volume ? volid : -1, have_location ? location.c_str() : nullptr); break;
  }
  mmdb_server(nullptr);
  return rc == 0 ? 0 : 1;
}

int main(int argc, char** argv) { return shelfmap(argc, argv); }
