// SAP: whether it is in use, the process's cache of servers filled by the
// general service query, lookups by name and address, and advertising the
// program's RPC services with the broadcast thread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <string>

#include "hb_internal.h"
#include "hb_net.h"
#include "hostbase/netdir.h"
#include "hostbase/sockets.h"
#include "ntshim/services.h"

namespace {

constexpr uint16_t kSapSocket = 0x452;
constexpr int32_t kCacheAge = 120;
// The storage server's and the resource-administration agent's alias
// names: never looked up over SAP.
constexpr const char* kAliases[] = {"cbxserver", "qevagent"};

struct Server {
  std::string name;
  uint8_t addr[10];
};

std::mutex cache_lock;
std::list<Server> cache;
int64_t last_query = 0;
bool queried = false;

// The process-wide result of a SAP lookup.
hostent sap_host{};
char sap_name[48];
char sap_addr[10];
char* sap_addr_list[2] = {sap_addr, nullptr};
char* sap_aliases[1] = {nullptr};

int fd_lock = -1;  // the broadcaster's lock, held for the life of the process
std::mutex advertise_lock;

// A forked child has no broadcast thread: its copy of the lock would keep
// the machine's marker after the broadcaster ended.
void drop_lock_in_child() {
  if (fd_lock >= 0) close(fd_lock);
  fd_lock = -1;
}
__attribute__((constructor)) void watch_forks() { pthread_atfork(nullptr, nullptr, drop_lock_in_child); }

uint32_t receive_timeout_ms() { return getenv_ulong("CBX_SAP_TIMEOUT_MS=1500,1:60000", 1500); }

hb_sockaddr_ipx broadcast_address() {
  hb_sockaddr_ipx to{};
  to.sa_family = HB_AF_IPX;
  std::memset(to.sa_nodenum, 0xff, 6);
  to.sa_socket = htons(kSapSocket);
  return to;
}

int open_ipx_datagram() {
  int s = vdsocket(HB_AF_IPX, SOCK_DGRAM, 1004);
  if (s < 0) return -1;
  hb_sockaddr_ipx any{};
  any.sa_family = HB_AF_IPX;
  int on = 1;
  if (vdbind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
      vdsetsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    int e = errno;
    vdsoclose(s);
    errno = e;
    return -1;
  }
  return s;
}

// Runs the general service query and replaces the cache with the answers.
void sap_query() {
  int s = open_ipx_datagram();
  if (s < 0) return;
  uint32_t ms = receive_timeout_ms();
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  vdsetsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const uint8_t query[4] = {0x00, 0x01, 0xff, 0xff};
  hb_sockaddr_ipx to = broadcast_address();
  if (vdsendto(s, query, 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != 4) {
    vdsoclose(s);
    return;
  }
  std::lock_guard<std::mutex> l(cache_lock);
  cache.clear();
  uint8_t buf[834];
  for (;;) {
    int n = vdrecvfrom(s, buf, sizeof buf, 0, nullptr, nullptr);
    if (n < 0) break;
    if (n < 2) continue;
    int count = (n - 2) / 64;
    for (int i = count - 1; i >= 0; --i) {
      const uint8_t* e = buf + 2 + 64 * i;
      uint16_t type = static_cast<uint16_t>(e[0] << 8 | e[1]);
      if (type != 4 && type != 15 && type != 1600) continue;
      Server sv;
      char name[48] = {};
      std::memcpy(name, e + 2, 47);
      sv.name = name;
      for (auto& c : sv.name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::memcpy(sv.addr, e + 50, 10);
      cache.push_front(sv);
    }
  }
  last_query = std::time(nullptr);
  queried = true;
  vdsoclose(s);
}

void refresh() {
  bool old;
  {
    std::lock_guard<std::mutex> l(cache_lock);
    old = !queried || std::time(nullptr) - last_query > kCacheAge;
  }
  if (old) sap_query();
}

hostent* hit(const Server& s) {
  std::memset(sap_name, 0, sizeof sap_name);
  std::memcpy(sap_name, s.name.data(), std::min<size_t>(s.name.size(), 47));
  std::memcpy(sap_addr, s.addr, 10);
  sap_host.h_name = sap_name;
  sap_host.h_aliases = sap_aliases;
  sap_host.h_addrtype = HB_AF_IPX;
  sap_host.h_length = 10;
  sap_host.h_addr_list = sap_addr_list;
  return &sap_host;
}

void* broadcast_thread(void*) {
  hb_sockaddr_ipx own{};
  if (!hb::net::own_ipx_address(&own)) {
    errno = 143;
    return nullptr;
  }
  uint8_t pkt[66] = {};
  pkt[1] = 2;   // general service response
  pkt[3] = 15;  // server type
  char host[65] = {};
  vdgethostname(host, 64);
  std::memcpy(pkt + 4, host, std::min<size_t>(std::strlen(host), 47));
  std::memcpy(pkt + 52, own.sa_netnum, 4);
  std::memcpy(pkt + 56, own.sa_nodenum, 6);
  int s = open_ipx_datagram();
  if (s < 0) return nullptr;
  hb_sockaddr_ipx to = broadcast_address();
  auto send = [&] { vdsendto(s, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&to), sizeof to); };
  for (int i = 0; i < 3; ++i) send();
  for (;;) {
    delay(60000);
    send();
  }
  return nullptr;
}

}  // namespace

namespace hb::net {

// NWSAP unset or "yes", IPX available, and the SAP agent service running.
bool sap_enabled() {
  const char* e = std::getenv("NWSAP");
  if (e && strcasecmp(e, "yes") != 0) return false;
  if (!ipx_enabled()) return false;
  namespace svc = ntshim::services;
  if (uint32_t err = svc::open_manager()) {
    errno = static_cast<int>(err);
    return false;
  }
  svc::ServiceStatus st;
  if (uint32_t err = svc::query_status("nwsapagent", st)) {
    errno = static_cast<int>(err);
    return false;
  }
  return st.current_state == svc::kRunning;
}

hostent* sap_lookup_name(const char* name) {
  if (!name || !sap_enabled()) return nullptr;
  std::string cut(name, strnlen(name, 47));
  size_t d = cut.find('.');
  if (d != std::string::npos) cut.resize(d);
  for (const char* a : kAliases)
    if (strcasecmp(cut.c_str(), a) == 0) return nullptr;
  refresh();
  std::lock_guard<std::mutex> l(cache_lock);
  for (auto& s : cache)
    if (strcasecmp(s.name.c_str(), cut.c_str()) == 0) return hit(s);
  return nullptr;
}

hostent* sap_lookup_addr(const uint8_t addr[10]) {
  if (!sap_enabled()) return nullptr;
  refresh();
  std::lock_guard<std::mutex> l(cache_lock);
  for (auto& s : cache)
    if (std::memcmp(s.addr, addr, 10) == 0) return hit(s);
  return nullptr;
}

}  // namespace hb::net

extern "C" {

HB_EXPORT int32_t advertiseaddr(const char* service, const sockaddr* addr) {
  if (!addr || addr->sa_family != HB_AF_IPX) {
    errno = 143;
    return -1;
  }
  if (!service) return -1;
  if (!hb::net::sap_enabled()) return 0;
  // There is no name-space service to register with here; the broadcast
  // is what other machines see.
  std::lock_guard<std::mutex> l(advertise_lock);
  if (fd_lock >= 0) return 0;
  std::string p = ntshim::path("sap/SAPBroadcastObject");
  if (p.empty()) {
    errno = 12;
    return -1;
  }
  int fd = open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    errno = 12;
    return -1;
  }
  // The lock is the machine-wide marker that one process broadcasts; it
  // goes away with its process.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return 0;
  }
  fd_lock = fd;
  pthread_t th;
  pthread_attr_t at;
  pthread_attr_init(&at);
  pthread_attr_setdetachstate(&at, PTHREAD_CREATE_DETACHED);
  int r = pthread_create(&th, &at, broadcast_thread, nullptr);
  pthread_attr_destroy(&at);
  if (r != 0) {
    errno = 12;
    return -1;
  }
  return 0;
}

}  // extern "C"
