/*
 * Reads device-independent bitmaps and paints them pixel by pixel into a window's drawing surface.
 * ReadDibInfo is the gate: it checks the header and sizes, and the palette, painting and loading
 * code go on only with its result, which lets DibPixel index the block without checks of its own.
 * A picture comes in through LoadDib or SetDib, which also build its palette. OnPaint then makes a
 * surface and Paint places the picture on it, over a backdrop if there is one.
 */
#include "dibwnd.h"

#include <cstring>

#include "sfwapp.h"

namespace dbsetup {

namespace {

// Builds the value from single bytes, low byte first, so the offset needs no alignment; the caller
// must make sure that four bytes are there.
uint32_t u32(std::string_view b, size_t o) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[o + static_cast<size_t>(i)]);
  return v;
}
uint16_t u16(std::string_view b, size_t o) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[o]) | static_cast<unsigned char>(b[o + 1]) << 8);
}

}  // namespace

std::optional<DibInfo> ReadDibInfo(std::string_view b) {
  if (b.size() < 12) return std::nullopt;
  DibInfo d;
  // A size of 40 means the long header with 4-byte colour entries; any other value is read as the
  // 12-byte header with 3-byte entries.
  const uint32_t hsize = u32(b, 0);
  uint32_t used = 0;
  if (hsize == 40) {
    if (b.size() < 40) return std::nullopt;
    d.width = static_cast<int32_t>(u32(b, 4));
    d.height = static_cast<int32_t>(u32(b, 8));
    d.bits = u16(b, 14);
    used = u32(b, 32);
    d.entry_size = 4;
    d.table_offset = 40;
  } else {
    d.width = u16(b, 4);
    d.height = u16(b, 6);
    d.bits = u16(b, 10);
    d.entry_size = 3;
    d.table_offset = 12;
  }
  switch (d.bits) {
    case 1: d.colours = 2; break;
    case 4: d.colours = 16; break;
    case 8: d.colours = 256; break;
    case 24: case 32: d.colours = 0; break;
    default: return std::nullopt;
  }
  // A stated count replaces the default, also at 24 and 32 bits, where a table would still lie
  // ahead of the pixels and shift their offset.
  if (hsize == 40 && used) d.colours = used;
  // These limits also keep the size arithmetic below from overflowing.
  if (d.colours > 65536 || d.width < 0 || d.height < 0 || d.width > 65535 || d.height > 65535)
    return std::nullopt;
  d.pixels_offset = d.table_offset + size_t{d.colours} * d.entry_size;
  // Rows are padded to four bytes: 10 pixels of 24 bits are 240 bits, (240 + 31) / 32 = 8 words,
  // so 32 bytes.
  d.stride = ((static_cast<size_t>(d.width) * d.bits + 31) / 32) * 4;
  // Dividing the bytes left by the stride avoids a large product; a width of 0 gives stride 0,
  // hence the 1.
  if (d.pixels_offset > b.size() || (b.size() - d.pixels_offset) / (d.stride ? d.stride : 1) <
                                        static_cast<size_t>(d.height))
    return std::nullopt;
  return d;
}

uint32_t DibPixel(std::string_view b, const DibInfo& d, int x, int y) {
  // Rows are stored bottom up, so y = 0 reads the last one. x and y must lie inside the picture.
  const size_t row = d.pixels_offset + static_cast<size_t>(d.height - 1 - y) * d.stride;
  auto byte = [&](size_t o) { return static_cast<unsigned char>(b[row + o]); };
  uint32_t index = 0;
  const auto ux = static_cast<size_t>(x);
  switch (d.bits) {
    // The leftmost pixel sits in the highest bit: x = 10 is bit 5 of byte 1.
    case 1: index = (byte(ux / 8) >> (7 - ux % 8)) & 1; break;
    case 4: index = ux % 2 ? byte(ux / 2) & 0xF : byte(ux / 2) >> 4; break;
    case 8: index = byte(ux); break;
    case 24: return uint32_t{byte(ux * 3 + 2)} << 16 | uint32_t{byte(ux * 3 + 1)} << 8 | byte(ux * 3);
    default: return uint32_t{byte(ux * 4 + 2)} << 16 | uint32_t{byte(ux * 4 + 1)} << 8 | byte(ux * 4);
  }
  // A shortened colour table can leave pixel values without an entry; they come out black.
  if (index >= d.colours) return 0;
  const size_t e = d.table_offset + index * d.entry_size;
  auto t = [&](size_t o) { return static_cast<unsigned char>(b[e + o]); };
  return uint32_t{t(2)} << 16 | uint32_t{t(1)} << 8 | t(0);
}

std::optional<CPalette> BuildDibPalette(std::string_view b) {
  auto d = ReadDibInfo(b);
  // Pictures with fewer than 256 table entries get no palette, so 16-colour ones are painted
  // without.
  if (!d || d->colours < 256) return std::nullopt;
  CPalette p;
  p.version = 0x300;
  for (uint32_t i = 0; i < d->colours; ++i) {
    const size_t e = d->table_offset + i * d->entry_size;
    p.entries.push_back({static_cast<uint8_t>(b[e + 2]), static_cast<uint8_t>(b[e + 1]),
                         static_cast<uint8_t>(b[e]), 0});
  }
  return p;
}

void PaintDib(CDC& dc, const Rect& target, std::string_view b, const Rect& source,
              const CPalette* palette) {
  auto d = ReadDibInfo(b);
  if (!d) return;
  const CPalette* old = dc.SelectPalette(palette, true);
  dc.RealizePalette();
  dc.SetStretchBltMode(CDC::COLORONCOLOR);
  // Points outside the picture report false and leave the target pixel untouched.
  auto pixel = [&](int sx, int sy, uint32_t& out) {
    if (sx < 0 || sy < 0 || sx >= d->width || sy >= d->height) return false;
    out = DibPixel(b, *d, sx, sy);
    return true;
  };
  const int tw = target.Width(), th = target.Height(), sw = source.Width(), sh = source.Height();
  if (tw == sw && th == sh) {
    for (int y = 0; y < sh; ++y)
      for (int x = 0; x < sw; ++x) {
        uint32_t c;
        if (pixel(source.left + x, source.top + y, c)) dc.SetPixel(target.left + x, target.top + y, c);
      }
  } else if (tw > 0 && th > 0 && sw > 0 && sh > 0) {
    for (int y = 0; y < th; ++y)
      for (int x = 0; x < tw; ++x) {
        uint32_t c;
        // Picks one source pixel without blending: shrinking 200 to 50, x = 49 reads 49 * 200 / 50
        // = 196. The 64-bit product cannot overflow.
        const int sx = source.left + static_cast<int>(int64_t{x} * sw / tw);
        const int sy = source.top + static_cast<int>(int64_t{y} * sh / th);
        if (pixel(sx, sy, c)) dc.SetPixel(target.left + x, target.top + y, c);
      }
  }
  dc.SelectPalette(old, true);
}

int CsfwDibWnd::LoadDib(std::string_view name) {
  CsfwApp* app = SfwApp();
  const ResourceFile* lib = app ? app->ResourceLibrary() : nullptr;
  const std::string* res = lib ? lib->Bitmap(name) : nullptr;
  if (!res) return 0;
  std::string block(res->size(), '\0');
  std::memcpy(block.data(), res->data(), res->size());
  if (block.size() < 12) return 0;
  const bool info = u32(block, 0) == 40;
  if (info && block.size() >= 40 &&
      (static_cast<int32_t>(u32(block, 4)) < 0 || static_cast<int32_t>(u32(block, 8)) < 0))
    return 0;
  // The members change only after this last check, so a failed load keeps the previous picture.
  if (!ReadDibInfo(block)) return 0;
  owned_ = std::move(block);
  dib_ = owned_;
  owns_ = true;
  palette_ = BuildDibPalette(dib_);
  return 1;
}

// Unlike LoadDib this refuses nothing: with an unreadable block the palette is empty and Paint
// returns none.
void CsfwDibWnd::SetDib(std::string_view block) {
  owned_.clear();
  owns_ = false;
  dib_ = block;
  palette_ = BuildDibPalette(dib_);
}

std::optional<Rect> CsfwDibWnd::Paint(CDC& dc) {
  auto d = ReadDibInfo(dib_);
  if (!d) return std::nullopt;
  const Rect client = GetClientRect();
  const Rect pic{0, 0, d->width, d->height};
  Rect target = client;
  if (!(flags_ & kStretch)) {
    // The backdrop goes first so that the picture covers it. Using the client area as both target
    // and source draws it unscaled.
    if (backdrop_ && backdrop_->HasBitmap())
      PaintDib(dc, client, backdrop_->dib_, client, backdrop_->palette_ ? &*backdrop_->palette_ : nullptr);
    // A picture counts as smaller only when more than 2 pixels are missing in one direction: in a
    // client 100 wide, 97 is placed by the flags, while 98 by itself is not.
    if (d->height < client.Height() - 2 || d->width < client.Width() - 2) {
      int left, top;
      if (flags_ & kCentre) {
        left = client.left + (client.Width() - d->width) / 2;
        top = client.top + (client.Height() - d->height) / 2;
      } else {
        // Without kTop and kLeft the picture sits at the bottom right.
        top = flags_ & kTop ? client.top : client.bottom - d->height;
        left = flags_ & kLeft ? client.left : client.right - d->width;
      }
      target = {left, top, left + d->width, top + d->height};
      if (flags_ & kFill) {
        // Four strips above, below, left and right of the picture are filled, leaving its own area
        // alone.
        dc.FillSolidRect({client.left, client.top, client.right, target.top}, background_);
        dc.FillSolidRect({client.left, target.bottom, client.right, client.bottom}, background_);
        dc.FillSolidRect({client.left, target.top, target.left, target.bottom}, background_);
        dc.FillSolidRect({target.right, target.top, client.right, target.bottom}, background_);
      }
    } else {
      target = pic;
    }
  }
  PaintDib(dc, target, dib_, pic, palette_ ? &*palette_ : nullptr);
  // The edge comes last, or the picture would cover it.
  if (GetStyle() & SS_SUNKEN) dc.DrawSunkenEdge(client);
  return target;
}

void CsfwDibWnd::OnPaint() {
  if (dib_.empty()) return;
  const Rect c = GetClientRect();
  // Each paint starts on a new surface of the current client size, so a resized window needs no
  // extra step.
  surface_.emplace(c.Width(), c.Height());
  Paint(*surface_);
}

}  // namespace dbsetup
