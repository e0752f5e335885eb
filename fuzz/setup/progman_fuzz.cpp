// The Program Manager's DDE commands and its group store over arbitrary
// bytes: the input is split at the first NUL into a stored group file and
// the commands executed against it, then the group is requested and its
// description read as set-up reads it.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "ntshim/root.h"
#include "ntshim/ui/dde.h"

namespace dde = ntshim::ui::dde;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string root = [] {
    char tmpl[] = "/tmp/fuzz-progman.XXXXXX";
    if (!mkdtemp(tmpl)) __builtin_trap();
    std::string r = tmpl;
    setenv("NTSHIM_ROOT", r.c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(getenv("NTSHIM_ROOT"), ec);
    });
    return r;
  }();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t cut = in.find('\0');
  const std::string_view store = in.substr(0, cut);
  const std::string_view commands = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  const std::string file = ntshim::path("progman/personal/g.grp");
  {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f << store;
  }
  dde::Instance inst = 0;
  dde::Conversation conv = 0;
  dde::initialize(inst);
  if (dde::connect(inst, "PROGMAN", "PROGMAN", conv) == 0) {
    dde::execute(conv, "[ShowGroup(g, 1, 0)]", 10000);
    dde::execute(conv, commands, 10000);
    std::string reply;
    dde::request(conv, "g", reply, 10000);
    dde::request(conv, "Groups", reply, 10000);
    dde::disconnect(conv);
  }
  dde::uninitialize(inst);
  return 0;
}
