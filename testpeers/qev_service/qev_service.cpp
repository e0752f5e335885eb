// A QEV service built on libqev: serves the resources of one resource file
// over TCP on loopback with the library's dispatcher, handlers and access
// checks.
//
//   qev_service --file PATH --portfile PATH [--admin LIST] [--keys FILE]
//               [--hostname NAME]
//
// Types: "svc thing" (name, comment, an encrypted "secret", the
// service-location attributes) and "svc creator", of which one resource is
// seeded, creating "svc thing" for the administrators in LIST (comma
// separated, default "*@*"). The port is written to the port file, then
// "ready" to standard output. The value-scrambling key is the setting
// QEV_SVC_VALKEY. --hostname names the host the service's resources give
// as theirs (default the local host name), so that tests can place it on a
// loopback address of its own.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "callnet/svc.h"
#include "qev/qev.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: qev_service --file PATH --portfile PATH [--admin LIST] [--keys FILE] [--hostname NAME]\n");
  return 2;
}

int fail(const char* what, const errinfo* e) {
  std::fprintf(stderr, "qev_service: %s: %s\n", what, e != nullptr && e->text != nullptr ? e->text : "failed");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string file, portfile, admin = "*@*", keys, hostname;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--file") file = argv[i + 1];
    else if (k == "--portfile") portfile = argv[i + 1];
    else if (k == "--admin") admin = argv[i + 1];
    else if (k == "--keys") keys = argv[i + 1];
    else if (k == "--hostname") hostname = argv[i + 1];
    else return usage();
  }
  if (file.empty() || portfile.empty()) return usage();
  if (!keys.empty()) {
    if (errinfo* e = vrdn_load_keys(keys.c_str())) return fail("keys", e);
  }
  if (const char* k = std::getenv("QEV_SVC_VALKEY")) setqevcryptkey(k);

  auto* d = static_cast<resdb_filedesc*>(std::calloc(1, sizeof(resdb_filedesc)));
  std::snprintf(d->name, sizeof d->name, "%s", file.c_str());
  d->types = vallist_build("svc thing", "svc creator", nullptr);
  resdb* db = nullptr;
  errinfo* e = resdb_file(d, RESDB_RDWR, 0600, &db);
  vallist_free(d->types);
  std::free(d);
  if (e != nullptr) return fail("resource file", e);

  restype* thing = type_init("svc thing", 0, "A resource of the test service.", db, hand_res, nullptr, nullptr);
  attrhand_set(thing, "name", INFO_KEY, nullptr, nullptr, hand_string, nullptr, nullptr, 0);
  attrhand_set(thing, "comment", 0, nullptr, nullptr, hand_string, nullptr, nullptr, 0);
  attrhand_set(thing, "secret", INFO_ENCRYPT | INFO_HIDDEN, nullptr, nullptr, hand_string, nullptr, nullptr, 0);
  if (!hostname.empty()) {
    // Registered before the service-location attributes, so this one stays.
    vallist h = val_new(hostname.c_str());
    attrhand_set(thing, "hostname", 0x16b, nullptr, h, hand_string, nullptr, "Protocol", 1);
    vallist_free(h);
  }
  rpcsvc_attrs(thing, QEVPROG, QEVVERS, 1);
  restype* creator = type_init("svc creator", 0, nullptr, db, hand_res, nullptr, nullptr);
  attrhand_set(creator, "name", INFO_KEY, nullptr, nullptr, hand_string, nullptr, nullptr, 0);
  attrhand_set(creator, "types created", 0, nullptr, nullptr, hand_string, nullptr, nullptr, 0);
  attrhand_set(creator, "administrator", INFO_NULLOK, nullptr, nullptr, hand_string, nullptr, nullptr, 0);
  defhand_init(db);
  if ((e = resdb_typecheck(db)) != nullptr) return fail("start-up check", e);

  resource c{};
  if ((e = resdb_oneres(db, "svc creator", &c)) != nullptr) return fail("creator", e);
  if (c.attrs == nullptr) {
    attrlist_add(&c.attrs, "type", "svc creator");
    attrlist_add(&c.attrs, "name", "creator");
    attrlist_add(&c.attrs, "types created", "svc thing");
    size_t pos = 0;
    while (pos <= admin.size()) {
      size_t comma = admin.find(',', pos);
      if (comma == std::string::npos) comma = admin.size();
      attrlist_add(&c.attrs, "administrator", admin.substr(pos, comma - pos).c_str());
      pos = comma + 1;
    }
    if ((e = RESDB_CREATE(db, &c)) != nullptr) return fail("seeding the creator", e);
  }
  attrlist_free(c.attrs);

  CN_SVCXPRT* t = cn_svctcp_create(-1, 0, 0);
  if (t == nullptr || !cn_svc_register(t, QEVPROG, QEVVERS, qev_program_3, 0)) {
    std::fprintf(stderr, "qev_service: cannot serve on TCP\n");
    return 1;
  }
  FILE* pf = std::fopen(portfile.c_str(), "w");
  if (pf == nullptr) return 1;
  std::fprintf(pf, "%u\n", static_cast<unsigned>(t->xp_port));
  std::fclose(pf);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;)
    if (qev_svcrun(3600, 3600) < 0) return 1;
}
