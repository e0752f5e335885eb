// A window that paints a device-independent bitmap: the wizard's
// background picture, placed by flags, over an optional backdrop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ntshim/ui/afx.h"

namespace dbsetup {

using namespace ntshim::ui;

// What the header of a packed device-independent bitmap says.
struct DibInfo {
  int32_t width = 0, height = 0;
  uint16_t bits = 0;
  uint32_t colours = 0;     // entries of the colour table
  uint32_t entry_size = 0;  // 4 (information header) or 3 (core header)
  size_t table_offset = 0, pixels_offset = 0;
  size_t stride = 0;
};

// Reads the header; none when the block is too short for its header,
// colour table and rows, or the bit count is not 1, 4, 8, 24 or 32.
std::optional<DibInfo> ReadDibInfo(std::string_view dib);
// The colour of a picture pixel, (x, y) from the top-left corner.
uint32_t DibPixel(std::string_view dib, const DibInfo& info, int x, int y);
// A palette for 256 colours or more; none below.
std::optional<CPalette> BuildDibPalette(std::string_view dib);
// Paints source (picture coordinates, from the top) into target; 1:1 when
// the sizes agree, else stretched.
void PaintDib(CDC& dc, const Rect& target, std::string_view dib, const Rect& source,
              const CPalette* palette);

class CsfwDibWnd : public CWnd {
 public:
  enum : uint16_t { kCentre = 1, kStretch = 2, kTop = 4, kLeft = 8, kFill = 16 };

  CsfwDibWnd() = default;
  // From the current resource library, by name; 0 when missing or malformed.
  int LoadDib(std::string_view resource_name);
  // Shows a block that stays the caller's (it must outlive the window's use).
  void SetDib(std::string_view block);
  void SetMode(uint16_t flags, uint32_t background) {
    flags_ = flags;
    background_ = background;
  }
  void SetBackdrop(CsfwDibWnd* backdrop) { backdrop_ = backdrop; }
  CsfwDibWnd* Backdrop() const { return backdrop_; }
  uint16_t Flags() const { return flags_; }
  // The bitmap block shown (empty when none).
  std::string_view Dib() const { return dib_; }

  bool HasBitmap() const { return !dib_.empty(); }
  const std::optional<CPalette>& Palette() const { return palette_; }
  bool OwnsBitmap() const { return owns_; }
  // Paints into dc as WM_PAINT does; answers the target rectangle used.
  std::optional<Rect> Paint(CDC& dc);
  // The surface of the last WM_PAINT.
  const CDC* Surface() const { return surface_ ? &*surface_ : nullptr; }

 protected:
  void OnPaint() override;

 private:
  std::string owned_;
  std::string_view dib_;
  std::optional<CPalette> palette_;
  bool owns_ = false;
  uint16_t flags_ = 12;
  uint32_t background_ = 0;
  CsfwDibWnd* backdrop_ = nullptr;
  std::optional<CDC> surface_;
};

}  // namespace dbsetup
