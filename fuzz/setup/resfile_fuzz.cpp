// The locale resource file reader over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dibwnd.h"
#include "fmt.h"
#include "resfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dbsetup::ResourceFile f;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (f.Parse(text)) {
    for (int id : {12, 58, 71, 80})
      if (const std::string* t = f.Text(id)) {
        dbsetup::FmtArg args[] = {std::string_view("a"), std::string_view("b")};
        dbsetup::FormatChecked(*t, dbsetup::BuiltinText(id), std::span(args, 1));
        dbsetup::FormatChecked(*t, "", args);
      }
    for (const char* name : {"WIZBK_16", "WIZBK_256"})
      if (const std::string* b = f.Bitmap(name)) {
        if (auto info = dbsetup::ReadDibInfo(*b)) {
          ntshim::ui::CDC dc(16, 16);
          dbsetup::PaintDib(dc, {0, 0, 16, 16}, *b, {0, 0, info->width, info->height}, nullptr);
        }
        dbsetup::BuildDibPalette(*b);
      }
  }
  return 0;
}
