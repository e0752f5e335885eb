// The services, hosts and IPX hosts file readers and the IPX address text
// over arbitrary file contents.
#include <arpa/inet.h>
#include <netdb.h>
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "hostbase/netdir.h"
#include "hostbase/sockets.h"
#include "ntshim/files.h"
#include "ntshim/testroot.h"

namespace {

// One private shim root for the whole run; the files are rewritten for
// every input.
struct Files {
  ntshim::TempRoot root;
  std::string etc;
  // The IP hosts file is read only after the system resolver: that is
  // asked only when it cannot reach any network.
  bool private_net = unshare(CLONE_NEWNET) == 0;
  Files() {
    etc = ntshim::files::system_dir() + "/drivers/etc";
    std::filesystem::create_directories(etc);
    setenv("NWIPXHost", (etc + "/hosts.ipx").c_str(), 1);
    unsetenv("CBX_IPX_EMULATION");
  }
  void write(const char* name, const uint8_t* data, size_t size) {
    FILE* f = std::fopen((etc + "/" + name).c_str(), "wb");
    if (!f) abort();
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
};

void touch(const servent* s) {
  if (!s) return;
  volatile size_t n = std::strlen(s->s_name) + std::strlen(s->s_proto);
  for (char** a = s->s_aliases; a && *a; ++a) n = n + std::strlen(*a);
}

void touch(const hostent* h) {
  if (!h) return;
  volatile size_t n = std::strlen(h->h_name);
  for (char** a = h->h_aliases; a && *a; ++a) n = n + std::strlen(*a);
  for (char** a = h->h_addr_list; a && *a; ++a) n = n + static_cast<unsigned char>((*a)[h->h_length - 1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Files files;
  files.write("services", data, size);
  files.write("hosts", data, size);
  files.write("hosts.ipx", data, size);
  touch(vrdn_getservbyname("fuzz", nullptr));
  touch(vrdn_getservbyname("a", "tcp"));
  touch(vrdn_getservbyport(21, nullptr));
  touch(vrdn_gethostbyname("zz-not-a-host", 6));
  const char ip[4] = {10, 0, 0, 1};
  if (files.private_net) touch(vrdn_gethostbyaddr(ip, 4, AF_INET));
  const char ipx[10] = {0, 0, 0, 1, 0, 0, 0, 0, 0, 1};
  touch(vrdn_gethostbyaddr(ipx, 10, 6));
  std::string text(reinterpret_cast<const char*>(data), size);
  uint8_t out[10];
  hb_ipx_aton(text.c_str(), out);
  return 0;
}
