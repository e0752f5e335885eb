// addctl: adds a device resource or an administrator name to a server's
// resource database.
#include <hostbase/output.h>
#include <hostbase/sockets.h>
#include <qev/registry.h>
#include <string.h>

#include <string>
#include <vector>

#include "toolframe.h"

namespace {

// The order is the index into kOpts, kRefused and the vectors of A, so a new option needs its row
// at the same place in both tables.
enum { DEVICE, TYPE, ADMIN, SERVER, NOPT };

const tool_option kOpts[NOPT] = {{"device", TOOL_VALUE, 0, false},
                                 {"type", TOOL_VALUE, 0, false},
                                 {"admin", TOOL_VALUE, 0, false},
                                 {"server", TOOL_VALUE, 0, false}};
// A row holds the options that may not stand before its own, and naming the option itself refuses
// a repeat. So -type may follow -device, but -admin after either one is refused.
const uint32_t kRefused[NOPT] = {tool_bits({DEVICE, ADMIN}), tool_bits({TYPE, ADMIN}),
                                 tool_bits({DEVICE, ADMIN, TYPE}), tool_bits({SERVER})};
const char* const kLines[] = {
    "\t -device name -type type \t[  -server name ]\n",
    "\t -admin name@host \t[  -server name ]\n",
};
const tool_usage_def kUsage = {1, 2, 3, kLines, 2};

tool_args A;

int32_t add_device(const std::string& name, const std::string& type, const std::string& server) {
  resdb* db = tool_connect(server);
  if (!db) return -1;
  // An attribute is a name, its values and a null; the extra null at the end closes the list.
  attrlist attrs = attrlist_build("type", "CBX device", nullptr, "name", name.c_str(), nullptr, "media type",
                                  type.c_str(), nullptr, nullptr);
  reslist* one = reslist_new(nullptr, attrs);
  errinfo* e = RESDB_CREATE(db, reinterpret_cast<resource*>(&one->attrs));
  if (e) err_print(e);
  reslist_free(one);
  tool_close(db);
  return e ? -1 : 0;
}

// Passed to tool_edit_admins, which writes the list back only on true, so a duplicate leaves the
// database as it was and the tool returns -1.
bool add_name(vallist* list, const char* name) {
  if (vallist_find(*list, name)) {
    printinfo("Duplicate administrator name\n");
    return false;
  }
  vallist_add(list, name);
  return true;
}

int32_t add_admin(const std::string& name, const std::string& server) {
  const size_t at = name.find('@');
  if (at != std::string::npos) {
    const std::string host = name.substr(at + 1);
    // For root@* the host part is "*" and needs no lookup; a name without @ skips this check
    // altogether.
    if (host != "*" && !vdgethostbyname(host.c_str())) {
      printinfo("Invalid host name");
      return -1;
    }
  }
  return tool_edit_admins(server, add_name, name.c_str());
}

}  // namespace

extern "C" int addctl(int argc, char** argv) {
  tool_start(argc, argv, "addctl", kUsage);
  if (tool_scan(argc, argv, kOpts, NOPT, kRefused, &A) != 0) tool_usage(kUsage);
  const bool device = A.given(DEVICE) && A.given(TYPE);
  // Half of the -device and -type pair is no complete request and ends in the usage text.
  if (!device && !A.given(ADMIN)) tool_usage(kUsage);
  std::string server;
  if (!tool_server_name(A, SERVER, &server)) return -1;
  if (device) return add_device(A.values[DEVICE], A.values[TYPE], server);
  return add_admin(A.values[ADMIN], server);
}

int main(int argc, char** argv) { return addctl(argc, argv); }
