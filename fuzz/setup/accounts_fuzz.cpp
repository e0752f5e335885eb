// The accounts' network file of the shim root over arbitrary bytes, then
// the calls of the current user that read it and the browse list.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "curuser.h"
#include "ntshim/accounts.h"
#include "ntshim/root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Runs once, on the first input; later inputs rewrite the same file. NTSHIM_ROOT is set before
  // ntshim::path is asked for the location.
  static std::string file = [] {
    char tmpl[] = "/tmp/fuzz-accounts.XXXXXX";
    if (!mkdtemp(tmpl)) __builtin_trap();
    setenv("NTSHIM_ROOT", tmpl, 1);
    // The handler reads the directory back from the environment because tmpl is gone by exit; the
    // error_code overload reports a failed removal without throwing.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(getenv("NTSHIM_ROOT"), ec);
    });
    return ntshim::path("security/network");
  }();
  {
    // The inner block closes the stream, so the bytes are flushed before sec::network() runs.
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  namespace sec = ntshim::security;
  const sec::Network n = sec::network();
  sec::Sid sid;
  sec::lookup_account_name(n.dc, n.administrators, sid);
  std::vector<sec::Sid> members;
  sec::local_group_members("\\\\" + n.dc, n.administrators, members);
  dbsetup::CsfwCurrentUser::ForgetGroupNames();
  dbsetup::CsfwCurrentUser u(0);
  u.IsAdministrator(0);
  u.IsAdministrator(1);
  u.IsBackupControllerDomainUser();
  std::vector<std::string> names, servers;
  sec::enum_network("", names);
  // Names returned for the empty string become the arguments of this second round.
  for (const auto& d : names) sec::enum_network(d, servers);
  return 0;
}
