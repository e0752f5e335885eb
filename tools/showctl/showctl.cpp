// showctl: shows a server's volumes or the save sets of one volume (through
// mediarpt), its devices (through cbxmm), its administrators or its
// configuration (from its resource database).
#include <hostbase/output.h>
#include <qev/registry.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "toolframe.h"

namespace {

// Scans the command line into one shared argument record, then follows one of two routes. Volume,
// save set and device listings are handed to an external program by building its argument vector,
// and that program's result is returned. Administrators and configuration are read directly over a
// resource database connection, which needs a server name worked out first. The enumerators index
// the option table, the refusal masks and the parsed values alike, so all three must keep the same
// order.
enum { VOLUMES, VOLUME, DEVICES, ADMINS, CONFIG, SERVER, NOPT };

const tool_option kOpts[NOPT] = {{"volumes", TOOL_FLAG, 0, true},  {"volume", TOOL_VALUE, 0, true},
                                 {"devices", TOOL_FLAG, 0, false}, {"admins", TOOL_FLAG, 0, false},
                                 {"config", TOOL_FLAG, 0, false},  {"server", TOOL_VALUE, 0, false}};
constexpr uint32_t kShows = tool_bits({VOLUMES, VOLUME, DEVICES, ADMINS, CONFIG});
// One mask per option, in enum order. Each show option's mask holds all five shows, its own bit
// included; SERVER's holds only itself, so no row sets a show against -server.
const uint32_t kRefused[NOPT] = {kShows, kShows, kShows, kShows, kShows, tool_bits({SERVER})};
const char* const kLines[] = {
    "\t -admins \t[  -server name ]\n", "\t -config \t[  -server name ]\n", "\t -devices \t[  -server name ]\n",
    "\t -volume name \t[  -server name ]\n", "\t -volumes \t[  -server name ]\n",
};
const tool_usage_def kUsage = {69, 70, 71, kLines, 5};

tool_args A;

// Both volume options end here, and VOLUME alone picks the save set columns. For "-volume X" the
// vector is mediarpt, -av, whatever the server piece adds, -r, the column list, then X as the last
// word.
int32_t report() {
  std::vector<std::string> v{"mediarpt", "-av"};
  tool_server_piece(A, SERVER, &v);
  if (A.given(VOLUME)) {
    v.insert(v.end(), {"-r", "ssid (5),name,clflags,totalsize (12),savetime", A.values[VOLUME]});
  } else {
    v.insert(v.end(), {"-r", "state,volume (30),pool,volflags,written,%used,volexp"});
  }
  return run_argv(v);
}

int32_t devices() {
  std::vector<std::string> v{"cbxmm", "-C"};
  tool_server_piece(A, SERVER, &v);
  return run_argv(v);
}

// Prints one resource's typed attributes; 0 or -1.
int32_t print_one(resdb* db, const char* type, const char* name, const std::vector<const char*>& wanted) {
  reslist* res = nullptr;
  resinfo* typed = nullptr;
  if (tool_typed_resource(db, type, name, wanted, &res, &typed) != 0) return -1;
  resinfo_print(stdout, reinterpret_cast<resource*>(&res->attrs), typed, 0);
  // Flushed per resource, so the first block is already out before show_config looks up the
  // second.
  fflush(stdout);
  resinfo_free(typed);
  reslist_free(res);
  return 0;
}

int32_t show_admins(const std::string& server) {
  resdb* db = tool_connect(server);
  if (!db) return -1;
  const int32_t rc = print_one(db, "CBX", nullptr, {"administrator"});
  tool_close(db);
  return rc;
}

int32_t show_config(const std::string& server) {
  resdb* db = tool_connect(server);
  if (!db) return -1;
  int32_t rc = print_one(db, "CBX", nullptr, {"administrator", "parallelism", "name", "version", "manual saves"});
  // The client resource is looked up under the server's own name, and only once the first print
  // has succeeded. Either way the connection is closed before rc is returned.
  if (rc == 0) rc = print_one(db, "CBX client", server.c_str(), {"browse policy", "retention policy"});
  tool_close(db);
  return rc;
}

}  // namespace

extern "C" int showctl(int argc, char** argv) {
  tool_start(argc, argv, "showctl", kUsage);
  if (tool_scan(argc, argv, kOpts, NOPT, kRefused, &A) != 0) tool_usage(kUsage);
  if (A.given(VOLUMES) || A.given(VOLUME)) return report();
  if (A.given(DEVICES)) return devices();
  std::string server;
  // Past this test either ADMINS or CONFIG is set, which is why the last line can fall through to
  // show_config without checking.
  if (!A.given(ADMINS) && !A.given(CONFIG)) tool_usage(kUsage);
  if (!tool_server_name(A, SERVER, &server)) return -1;
  if (A.given(ADMINS)) return show_admins(server);
  return show_config(server);
}

int main(int argc, char** argv) { return showctl(argc, argv); }
