// SAP datagrams: the answers to the general service query, read into the
// process's server cache and used by lookups by name and by address. The
// input is split into up to three answer datagrams that a stand-in agent
// on the loopback IPX emulation sends back to each query. The agent
// service is marked running with this process as its launcher, and the
// clock that ages the cache advances 1000 s at every reading, so every
// lookup queries again.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "detail.h"
#include "hostbase/netdir.h"
#include "hostbase/sockets.h"
#include "ntshim/services.h"
#include "ntshim/testroot.h"

namespace svc = ntshim::services;

namespace {

std::atomic<time_t> g_time{1000000};
std::mutex g_lock;
std::vector<std::vector<uint8_t>> g_answers;
int g_agent = -1;

void agent() {
  uint8_t buf[64];
  for (;;) {
    hb_sockaddr_ipx from{};
    socklen_t fl = sizeof from;
    int n = vdrecvfrom(g_agent, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n != 4) continue;
    std::lock_guard<std::mutex> l(g_lock);
    for (const auto& a : g_answers)
      vdsendto(g_agent, a.data(), static_cast<int>(a.size()), 0, reinterpret_cast<sockaddr*>(&from), fl);
  }
}

ntshim::TempRoot* g_root = nullptr;

}  // namespace

// The cache's clock (libhostbase reads the time of day through time()).
extern "C" __attribute__((visibility("default"))) time_t time(time_t* t) {
  time_t v = g_time.fetch_add(1000);
  if (t != nullptr) *t = v;
  return v;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = new ntshim::TempRoot();
  setenv("CBX_IPX_EMULATION", "loopback", 1);
  setenv("CBX_IPX_PORT_BASE", std::to_string(20000 + getpid() % 30000).c_str(), 1);
  setenv("CBX_SAP_TIMEOUT_MS", "3", 1);
  setenv("NTSHIM_SYSLOG", "0", 1);
  unsetenv("NWSAP");
  svc::ServiceConfig c;
  c.name = "nwsapagent";
  c.binary_path = "/bin/true";
  if (svc::open_manager() != svc::kOk || svc::create_service(c) != svc::kOk) std::abort();
  svc::detail::StoredStatus st;
  st.status.current_state = svc::kRunning;
  st.status.process_id = getpid();
  st.launcher = svc::detail::proc_id(getpid());
  if (!svc::detail::save_status(svc::record_dir("nwsapagent"), st)) std::abort();
  g_agent = vdsocket(HB_AF_IPX, SOCK_DGRAM, 1004);
  hb_sockaddr_ipx me{};
  me.sa_family = HB_AF_IPX;
  me.sa_socket = htons(0x452);
  if (g_agent < 0 || vdbind(g_agent, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) std::abort();
  std::thread(agent).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 3000) return 0;
  size_t parts = 1 + data[0] % 3;
  std::vector<std::vector<uint8_t>> answers;
  size_t rest = size - 1, each = (rest + parts - 1) / parts;
  for (size_t i = 0, at = 1; i < parts && at <= size; ++i, at += each) {
    size_t n = std::min(each, size - at);
    answers.emplace_back(data + at, data + at + n);
  }
  {
    std::lock_guard<std::mutex> l(g_lock);
    g_answers = answers;
  }
  // The name and the address of the first entry (else a name of our own).
  std::string name = "rpchost";
  uint8_t addr[10] = {};
  if (!answers.empty() && answers[0].size() >= 66) {
    const char* n = reinterpret_cast<const char*>(answers[0].data() + 4);
    name.assign(n, strnlen(n, 47));
    std::memcpy(addr, answers[0].data() + 52, 10);
  }
  vrdn_gethostbyname(name.c_str(), HB_AF_IPX);
  vrdn_gethostbyaddr(reinterpret_cast<const char*>(addr), 10, HB_AF_IPX);
  return 0;
}
