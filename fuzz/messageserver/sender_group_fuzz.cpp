// postora's sender-group file: the input is the file's content. The group
// it names is looked up and the settings are loaded from it as postora does
// at start.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "ntshim/security.h"
#include "settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = [] {
    std::string t = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/postora-fuzz.XXXXXX";
    if (!mkdtemp(t.data())) std::abort();
    setenv("NTSHIM_ROOT", t.c_str(), 1);
    unsetenv("POSTORA_SENDER_GROUP");
    if (std::system(("mkdir -p '" + t + "/postora'").c_str()) != 0) std::abort();
    return t;
  }();
  std::string_view content(reinterpret_cast<const char*>(data), size);
  std::string group = postora::sender_group_from_file(content);
  for (char c : group)
    if (static_cast<unsigned char>(c) < 0x20) __builtin_trap();
  if (group.size() > content.size()) __builtin_trap();
  {
    std::ofstream f(root + "/postora/sender_group", std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  std::string warning;
  postora::Config c = postora::load_config(&warning);
  if (c.sender.group) (void)ntshim::security::is_member_of_group(0, *c.sender.group);
  return 0;
}
