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

enum { DEVICE, TYPE, ADMIN, SERVER, NOPT };

const tool_option kOpts[NOPT] = {{"device", TOOL_VALUE, 0, false},
                                 {"type", TOOL_VALUE, 0, false},
                                 {"admin", TOOL_VALUE, 0, false},
                                 {"server", TOOL_VALUE, 0, false}};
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
  attrlist attrs = attrlist_build("type", "CBX device", nullptr, "name", name.c_str(), nullptr, "media type",
                                  type.c_str(), nullptr, nullptr);
  reslist* one = reslist_new(nullptr, attrs);
  errinfo* e = RESDB_CREATE(db, reinterpret_cast<resource*>(&one->attrs));
  if (e) err_print(e);
  reslist_free(one);
  tool_close(db);
  return e ? -1 : 0;
}

int32_t add_admin(const std::string& name, const std::string& server) {
  const size_t at = name.find('@');
  if (at != std::string::npos) {
    const std::string host = name.substr(at + 1);
    if (host != "*" && !vdgethostbyname(host.c_str())) {
      printinfo("Invalid host name");
      return -1;
    }
  }
  resdb* db = tool_connect(server);
  if (!db) return -1;
  reslist* res = nullptr;
  resinfo* typed = nullptr;
  const val* list = nullptr;
  if (tool_admin_list(db, &res, &typed, &list) != 0) {
    tool_close(db);
    return -1;
  }
  int32_t rc = -1;
  if (vallist_find(list, name.c_str())) {
    printinfo("Duplicate administrator name\n");
  } else {
    vallist all = vallist_dup(list);
    vallist_add(&all, name.c_str());
    tool_setlist(&res->attrs, "administrator", all);
    vallist_free(all);
    rc = tool_update(db, res);
  }
  resinfo_free(typed);
  reslist_free(res);
  tool_close(db);
  return rc;
}

}  // namespace

extern "C" int addctl(int argc, char** argv) {
  tool_start(argc, argv, "addctl", kUsage);
  if (tool_scan(argc, argv, kOpts, NOPT, kRefused, &A) != 0) tool_usage(kUsage);
  const bool device = A.given(DEVICE) && A.given(TYPE);
  if (!device && !A.given(ADMIN)) tool_usage(kUsage);
  std::string server;
  if (!tool_server_name(A, SERVER, &server)) return -1;
  if (device) return add_device(A.values[DEVICE], A.values[TYPE], server);
  return add_admin(A.values[ADMIN], server);
}

int main(int argc, char** argv) { return addctl(argc, argv); }
