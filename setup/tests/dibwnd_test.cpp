/*
 * Checks how bitmaps held as raw bytes are read, painted and placed in a window. MakeDib builds a
 * picture in memory and Colour works out the expected pixel from the same index formula, so
 * swapped rows, columns or colour bytes show up as a wrong value. The first tests call the reading
 * and painting functions directly. The Placed tests paint a CsfwDibWnd into a CDC, and the last
 * one loads bitmaps by name from the application's resource library.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "dibwnd.h"
#include "testapp.h"

using namespace dbsetup;
using namespace dbsetup::test;

namespace {

// Lowest byte first, as bitmap headers are stored, whatever the host's own order: 40 becomes 28 00
// 00 00.
void put32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b += static_cast<char>(v >> (8 * i));
}
void put16(std::string& b, uint16_t v) {
  b += static_cast<char>(v);
  b += static_cast<char>(v >> 8);
}

// An 8-bit (or 4-bit) bitmap of w x h whose pixel (x, y from the top) has
// index (y * w + x) % colours; colour i is 0x00RRGGBB = i, i, i.
std::string MakeDib(int w, int h, int bits, int32_t height_field = 0) {
  const uint32_t colours = 1u << bits;
  std::string b;
  put32(b, 40);
  put32(b, static_cast<uint32_t>(w));
  // A height_field other than 0 changes the header alone; the rows below are still h rows, written
  // bottom-up.
  put32(b, static_cast<uint32_t>(height_field ? height_field : h));
  put16(b, 1);
  put16(b, static_cast<uint16_t>(bits));
  // These zeros complete the 40-byte header. The colour count among them is 0, which means a full
  // table of 1 << bits entries.
  for (int i = 0; i < 6; ++i) put32(b, 0);
  for (uint32_t i = 0; i < colours; ++i) {
    b += static_cast<char>(i);  // blue
    b += static_cast<char>(i);  // green
    // Red is one more than the index, so exchanging red and blue is noticed. Index 255 wraps to
    // red 0, as the mask in Colour does.
    b += static_cast<char>(i + 1);  // red
    b += '\0';
  }
  // Rows are padded to a multiple of four bytes: 5 pixels of 8 bits are 40 bits, (40 + 31) / 32 =
  // 2 units, so 8 bytes.
  const size_t stride = ((static_cast<size_t>(w) * bits + 31) / 32) * 4;
  for (int row = h - 1; row >= 0; --row) {  // bottom-up
    std::string line(stride, '\0');
    for (int x = 0; x < w; ++x) {
      const unsigned idx = static_cast<unsigned>(row * w + x) % colours;
      // With 4 bits two pixels share a byte, the even x in the high half.
      if (bits == 8) line[static_cast<size_t>(x)] = static_cast<char>(idx);
      else line[static_cast<size_t>(x) / 2] |= static_cast<char>(x % 2 ? idx : idx << 4);
    }
    b += line;
  }
  return b;
}

// Index 0 gives 0x010000, not black, so even the first pixel differs from an unpainted one.
uint32_t Colour(int x, int y, int w, uint32_t colours) {
  const uint32_t i = static_cast<uint32_t>(y * w + x) % colours;
  return ((i + 1) & 0xFF) << 16 | i << 8 | i;
}

}  // namespace

TEST(Dib, HeadersAndPalettes) {
  const std::string d16 = MakeDib(4, 3, 4), d256 = MakeDib(4, 3, 8);
  auto i16 = ReadDibInfo(d16);
  ASSERT_TRUE(i16);
  EXPECT_EQ(i16->colours, 16u);
  EXPECT_EQ(i16->pixels_offset, 40u + 64u);
  EXPECT_FALSE(BuildDibPalette(d16));  // fewer than 256 colours: no palette
  auto p = BuildDibPalette(d256);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->version, 0x300);
  ASSERT_EQ(p->entries.size(), 256u);
  EXPECT_EQ(p->entries[5].red, 6);
  EXPECT_EQ(p->entries[5].green, 5);
  EXPECT_EQ(p->entries[5].blue, 5);
  EXPECT_EQ(p->entries[5].flags, 0);
  EXPECT_FALSE(ReadDibInfo(d256.substr(0, d256.size() - 1)));  // rows cut short
  // The older 12-byte header has 16-bit sizes: 2 x 1 pixels of 24 bits. The six pixel bytes need
  // two of padding, and the explicit length keeps those zeros in the string.
  std::string core;
  put32(core, 12);
  put16(core, 2);
  put16(core, 1);
  put16(core, 1);
  put16(core, 24);
  core += std::string("\x01\x02\x03\x04\x05\x06\0\0", 8);
  auto ic = ReadDibInfo(core);
  ASSERT_TRUE(ic);
  EXPECT_EQ(ic->entry_size, 3u);
  // The second pixel is stored as 04 05 06 in the order blue, green, red.
  EXPECT_EQ(DibPixel(core, *ic, 1, 0), 0x060504u);
}

TEST(Dib, OneToOneCopyKeepsRowsInPictureOrder) {
  const std::string d = MakeDib(5, 4, 8);
  CDC dc(8, 8);
  // Right and bottom edges are exclusive, so source and target are both 3 x 3 and nothing is
  // scaled.
  PaintDib(dc, {2, 1, 5, 4}, d, {1, 1, 4, 4}, nullptr);  // 3 x 3 from (1, 1)
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(dc.GetPixel(2 + x, 1 + y), Colour(1 + x, 1 + y, 5, 256)) << x << y;
  EXPECT_EQ(dc.GetPixel(1, 1), 0u);
  EXPECT_EQ(dc.GetStretchBltMode(), CDC::COLORONCOLOR);
  CDC big(10, 8);
  PaintDib(big, {0, 0, 10, 8}, d, {0, 0, 5, 4}, nullptr);  // stretched twice
  EXPECT_EQ(big.GetPixel(9, 7), Colour(4, 3, 5, 256));
  EXPECT_EQ(big.GetPixel(3, 2), Colour(1, 1, 5, 256));
}

namespace {
// pic is declared before w and so outlives the window it is given to.
struct Placed : ::testing::Test {
  std::string pic = MakeDib(10, 6, 4);
  CsfwDibWnd w;
  void Client(int cw, int ch) { w.CreateWindow("", nullptr, {0, 0, cw, ch}); }
};
}  // namespace

TEST_F(Placed, DefaultFlagsPutThePictureTopLeft) {
  Client(20, 20);
  w.SetDib(pic);
  EXPECT_FALSE(w.OwnsBitmap());
  CDC dc(20, 20);
  auto t = w.Paint(dc);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (Rect{0, 0, 10, 6}));
  EXPECT_EQ(dc.GetPixel(0, 0), Colour(0, 0, 10, 16));
}

TEST_F(Placed, CentreBottomRightFillAndStretch) {
  Client(20, 20);
  w.SetDib(pic);
  // A 10 x 6 picture in a 20 x 20 client is centred at (20 - 10) / 2 = 5 and (20 - 6) / 2 = 7.
  // Without flags it ends at the right and bottom edges, starting at 10 and 14.
  struct Case {
    uint16_t flags;
    Rect target;
  } cases[] = {
      {CsfwDibWnd::kCentre, {5, 7, 15, 13}},
      {0, {10, 14, 20, 20}},                       // bottom right
      {CsfwDibWnd::kTop, {10, 0, 20, 6}},
      {CsfwDibWnd::kStretch, {0, 0, 20, 20}},
  };
  for (const auto& c : cases) {
    w.SetMode(c.flags, 0);
    CDC dc(20, 20);
    EXPECT_EQ(w.Paint(dc), c.target) << c.flags;
  }
  w.SetMode(CsfwDibWnd::kCentre | CsfwDibWnd::kFill, 0x123456);
  CDC dc(20, 20);
  w.Paint(dc);
  EXPECT_EQ(dc.GetPixel(0, 0), 0x123456u);
  EXPECT_EQ(dc.GetPixel(19, 19), 0x123456u);
  EXPECT_EQ(dc.GetPixel(5, 7), Colour(0, 0, 10, 16));
}

// Centring would start at (1, 1), but a client just two pixels larger each way puts the picture at
// (0, 0) and leaves the rest unfilled.
TEST_F(Placed, TwoPixelsSmallerIsDrawnTopLeftWithoutFill) {
  Client(12, 8);
  w.SetDib(pic);
  w.SetMode(CsfwDibWnd::kCentre | CsfwDibWnd::kFill, 0xFFFFFF);
  CDC dc(12, 8);
  EXPECT_EQ(w.Paint(dc), (Rect{0, 0, 10, 6}));
  EXPECT_EQ(dc.GetPixel(11, 7), 0u);
}

TEST_F(Placed, BackdropFirstAndSunkenEdge) {
  Client(20, 20);
  CsfwDibWnd back;
  const std::string big = MakeDib(20, 20, 8);
  back.SetDib(big);
  w.SetDib(pic);
  w.SetBackdrop(&back);
  w.SetMode(CsfwDibWnd::kCentre, 0);
  w.ModifyStyle(0, SS_SUNKEN);
  CDC dc(20, 20);
  w.Paint(dc);
  // Outside the centred picture the backdrop shows: index 2 * 20 + 2 = 42.
  EXPECT_EQ(dc.GetPixel(2, 2), Colour(2, 2, 20, 256));
  EXPECT_TRUE(dc.HasSunkenEdge());
  // The edge is drawn last, as the backdrop's own pixel here would be 0x656464.
  EXPECT_EQ(dc.GetPixel(0, 5), 0x808080u);
}

TEST_F(AppFixture, LoadDibFromTheResourceFile) {
  auto lib = std::make_unique<ResourceFile>();
  auto hex = [](const std::string& b) {
    static const char* d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : b) h += {d[c >> 4], d[c & 15]};
    return h;
  };
  ASSERT_TRUE(lib->Parse("instncrc 1\nbitmap GOOD\nhex " + hex(MakeDib(4, 4, 8)) + "\nend\n" +
                         "bitmap UPSIDE\nhex " + hex(MakeDib(4, 4, 8, -4)) + "\nend\n" +
                         "bitmap SHORT\nhex 28000000\nend\n"));
  app->SetResourceLibrary(std::move(lib));
  CsfwDibWnd w;
  EXPECT_EQ(w.LoadDib("missing"), 0);
  EXPECT_EQ(w.LoadDib("UPSIDE"), 0);  // negative height
  EXPECT_EQ(w.LoadDib("SHORT"), 0);
  EXPECT_FALSE(w.HasBitmap());
  // The name is found whatever its case, and the earlier failures do not hinder a later load.
  ASSERT_EQ(w.LoadDib("good"), 1);
  EXPECT_TRUE(w.OwnsBitmap());
  EXPECT_TRUE(w.Palette().has_value());
  w.CreateWindow("", nullptr, {0, 0, 4, 4});
  w.Invalidate();
  w.UpdateWindow();
  ASSERT_NE(w.Surface(), nullptr);
  EXPECT_EQ(w.Surface()->GetPixel(3, 3), Colour(3, 3, 4, 256));
  CsfwDibWnd shipped;
  auto real = std::make_unique<ResourceFile>();
  ASSERT_TRUE(real->Load(EnglishResourceFile()));
  app->SetResourceLibrary(std::move(real));
  EXPECT_EQ(shipped.LoadDib("WIZBK_16"), 1);
  EXPECT_FALSE(shipped.Palette().has_value());
  EXPECT_EQ(shipped.LoadDib("WIZBK_256"), 1);
  EXPECT_EQ(shipped.Palette()->entries.size(), 256u);
}
