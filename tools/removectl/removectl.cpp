// removectl: removes a volume from the media database (through cbxmm), a
// device resource, or one name from the server's administrator list.
#include <hostbase/output.h>
#include <qev/registry.h>
#include <qev/vrdnauth.h>
#include <string.h>

#include <string>
#include <vector>

#include "toolframe.h"

namespace {

// These values index kOpts, kRefused and the parsed values alike, so the order must be the same in
// all of them.
enum { VOLUME, DEVICE, ADMIN, FORCE, SERVER, NOPT };

const tool_option kOpts[NOPT] = {{"volume", TOOL_VALUE, 0, false},
                                 {"device", TOOL_VALUE, 0, false},
                                 {"admin", TOOL_VALUE, 0, false},
                                 {"force", TOOL_FLAG, 0, false},
                                 {"server", TOOL_VALUE, 0, false}};
// One entry per option with the options it cannot be combined with. Each entry contains its own
// option too. Volume and force do not list each other, so that pair is accepted, and server can go
// with everything but itself.
const uint32_t kRefused[NOPT] = {tool_bits({VOLUME, DEVICE, ADMIN}), tool_bits({DEVICE, VOLUME, ADMIN, FORCE}),
                                 tool_bits({DEVICE, VOLUME, ADMIN, FORCE}), tool_bits({DEVICE, ADMIN, FORCE}),
                                 tool_bits({SERVER})};
const char* const kLines[] = {
    "\t -admin name@host \t[  -server name ]\n",
    "\t -device name \t[  -server name ]\n",
    "\t -volume name \t[  -force ] \t[  -server name ]\n",
};
const tool_usage_def kUsage = {76, 77, 78, kLines, 3};

tool_args A;

// Looks the volume up first to decide whether it may go without -force, then leaves the removal
// itself to cbxmm and returns that program's result.
int32_t remove_volume(const std::string& name, const std::string& server) {
  mmdb_control(1, 1, 1);
  mmdb_server(server.c_str());
  resdb* db = tool_connect(server);
  if (!db) return -1;
  vol_lst* vols = fetchvol_name(name.c_str(), 1);
  // Worked out before the list is freed, because the check reads the volume record. A volume that
  // was not found counts as not allowed, so it too needs -force.
  const bool allowed = vols && vols->vol && tool_volume_safe(vols->vol);
  tool_free_vol_lst(vols);
  tool_close(db);
  if (!allowed && !A.given(FORCE)) {
    printinfo("force option not specified\n");
    return -1;
  }
  // Builds the command cbxmm -d, the server option, -y and the name as separate arguments, so a
  // name containing blanks stays one argument.
  std::vector<std::string> v{"cbxmm", "-d"};
  tool_server_piece(A, SERVER, &v);
  v.push_back("-y");
  v.push_back(name);
  return run_argv(v);
}

int32_t remove_device(const std::string& name, const std::string& server) {
  resdb* db = tool_connect(server);
  if (!db) return -1;
  reslist* found = nullptr;
  if (tool_query(db, "CBX device", name.c_str(), {"type", "name", "media type"}, &found) != 0) {
    tool_close(db);
    return -1;
  }
  // The query can succeed and still match nothing; that is reported separately from a failed
  // query.
  if (!found) {
    printinfo("device not found\n");
    tool_close(db);
    return -1;
  }
  tool_set(&found->attrs, "name", name.c_str());
  // The deletion works on the attributes fetched by the query, so the list has to stay allocated
  // until this call is done.
  errinfo* e = RESDB_DELETE(db, reinterpret_cast<resource*>(&found->attrs));
  if (e) err_print(e);
  reslist_free(found);
  tool_close(db);
  return e ? -1 : 0;
}

// Edit step handed to tool_edit_admins. It returns false, with the list untouched, when the name
// is not there.
bool remove_name(vallist* list, const char* name) {
  const val* match = vallist_find(*list, name);
  if (!match) {
    printinfo("Name not in administrator list\n");
    return false;
  }
  // The listed spelling goes, whatever the case of the name given.
  const std::string listed = match->text;
  vallist_remove(list, listed.c_str());
  return true;
}

int32_t remove_admin(const std::string& name, const std::string& server) {
  return tool_edit_admins(server, remove_name, name.c_str());
}

}  // namespace

extern "C" int removectl(int argc, char** argv) {
  tool_start(argc, argv, "removectl", kUsage);
  if (tool_scan(argc, argv, kOpts, NOPT, kRefused, &A) != 0) tool_usage(kUsage);
  // One of the three targets is required, so -force or -server alone ends in the usage text.
  if (!A.given(VOLUME) && !A.given(DEVICE) && !A.given(ADMIN)) tool_usage(kUsage);
  std::string server;
  if (!tool_server_name(A, SERVER, &server)) return -1;
  // The order of these tests does not matter, since kRefused keeps the three targets from being
  // given together.
  if (A.given(VOLUME)) return remove_volume(A.values[VOLUME], server);
  if (A.given(DEVICE)) return remove_device(A.values[DEVICE], server);
  return remove_admin(A.values[ADMIN], server);
}

int main(int argc, char** argv) { return removectl(argc, argv); }
