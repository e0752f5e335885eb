// The locale resource file reader over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dibwnd.h"
#include "ntshim/ui/afx.h"
#include "fmt.h"
#include "resfile.h"

// Parses the bytes as a resource file and, only when that succeeds, uses the contents: texts go
// through the checked formatter, dialogs are built and their controls worked, bitmaps are
// measured, painted and turned into palettes. No result is compared, so a run fails only by
// crashing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dbsetup::ResourceFile f;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (f.Parse(text)) {
    for (int id : {12, 58, 71, 80})
      if (const std::string* t = f.Text(id)) {
        dbsetup::FmtArg args[] = {std::string_view("a"), std::string_view("b")};
        // The same text is formatted with one argument against the built-in text, then with both
        // against an empty one.
        dbsetup::FormatChecked(*t, dbsetup::BuiltinText(id), std::span(args, 1));
        dbsetup::FormatChecked(*t, "", args);
      }
    // A dialog built from its template: every control's group, every radio
    // button clicked, every list box filled, chosen from and emptied.
    for (int id : {1, 1225})
      if (f.Dialog(id)) {
        // The callback holds f by reference, so it must be taken out again before f goes out of
        // scope.
        ntshim::ui::set_template_source([&f](int i) { return f.Dialog(i); });
        ntshim::ui::CDialog dlg(id);
        if (dlg.Create(nullptr)) {
          for (const auto& c : dlg.Controls()) {
            dlg.GroupOf(c.get());
            c->SendMessage(ntshim::ui::BM_CLICK);
            if (auto* l = dynamic_cast<ntshim::ui::CListBox*>(c.get())) {
              l->AddString(c->GetWindowText());
              // In a list that began empty, "x" pushes the control's text to index 1; deleting 1
              // before 0 keeps both indexes valid.
              l->InsertString(0, "x");
              l->Choose(1);
              l->DeleteString(1);
              l->DeleteString(0);
            }
          }
          dlg.GetCheckedRadioButton(0, 65535);
        }
        ntshim::ui::set_template_source(nullptr);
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
