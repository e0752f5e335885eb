// The silent-script check and reader over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "profile.h"
#include "properties.h"

// Builds a property host with four named properties, feeds it the input as a silent script and
// reads each property back. The host is made anew for each input, so no values carry over between
// runs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dbsetup;
  static const char* keys[] = {"", "", "ServerName", "ServerNumber", "RoleSeparation", "Names"};
  CsfwPropertyHost host([](int id) -> std::string {
    switch (id) {
      case 1: return "ServerName";
      case 2: return "ServerNumber";
      case 3: return "RoleSeparation";
      case 4: return "Names";
      default: return "";
    }
  });
  // The last field is a pointer-sized integer: some rows store a string literal's address in it,
  // another the plain number 1.
  static const PropertyDef table[] = {{0, 1, 0x100, reinterpret_cast<intptr_t>("")},
                                      {1, 2, 0, 0},
                                      {2, 3, 0x100, 1},
                                      {3, 4, 0, reinterpret_cast<intptr_t>("a b")},
                                      {0, 0, 0, 0}};
  host.BuildFromTable(table);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The check that refuses what is not a profile file, then the reader.
  (void)LooksLikeProfile(text);
  // The check's answer is ignored, so the reader also meets text that the check refuses.
  host.ReadScriptText(text, "server instance");
  for (int id = 1; id <= 4; ++id) host.GetString(id);
  (void)keys;
  return 0;
}
