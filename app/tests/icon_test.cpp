/*
 * Checks the icon that the program gives its window, the icon files that the build leaves in a
 * folder, and the desktop entry. The 32-pixel window icon is the reference and is checked exactly
 * at every pixel for its permitted colours; 32x32.png must equal it. The ICO and ICNS tests walk
 * the tables of their container, cut out each embedded PNG, decode it and pass it to
 * expect_the_drawing, which samples the same few spots at any size.
 */
#include "quillmere_lib/shell/icon.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "lx_core/files.hpp"
#include "lx_image/decode.hpp"
#include "quillmere_lib/shell/context.hpp"

namespace quillmere_lib::shell {
namespace {

namespace fs = std::filesystem;
using icon::Colour;

// Pixels lie row after row, four bytes each: at side 32, (15, 6) starts at byte (6 * 32 + 15) * 4
// = 828. The caller must keep x and y within the image, as nothing is checked here.
Colour pixel(std::span<const std::uint8_t> rgba, int side, int x, int y) {
  const std::size_t i = (static_cast<std::size_t>(y) * side + x) * 4;
  return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
}

TEST(WindowIcon, IsTheTileWithRoundedCornersBearingTheMark) {
  const std::vector<std::uint8_t> px = build_context({}).window_icon;
  // 32 x 32 pixels of 4 bytes. An assertion that stops the test, because the reads below would run
  // past the end of a shorter buffer.
  ASSERT_EQ(px.size(), 4096u);
  // Clear: the six pixels of each corner (3 + 2 + 1 along the edges), and
  // nothing else.
  std::set<std::pair<int, int>> corners;
  // Walks the triangle x + y < 3 of one corner and mirrors each pixel with 31 - v: (0, 2) also
  // gives (31, 2), (0, 29) and (31, 29).
  for (int x : {0, 1, 2})
    for (int y = 0; x + y < 3; ++y)
      for (auto [cx, cy] : {std::pair{x, y}, std::pair{31 - x, y}, std::pair{x, 31 - y}, std::pair{31 - x, 31 - y}})
        corners.insert({cx, cy});
  ASSERT_EQ(corners.size(), 24u);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      const Colour c = pixel(px, 32, x, y);
      if (corners.contains({x, y}))
        EXPECT_EQ(c, icon::kClear) << x << "," << y;
      else
        EXPECT_TRUE(c == icon::kTile || c == icon::kMark) << x << "," << y;
    }
  // The mark: a ring around (15, 15) from radius 6.5 to 9.5 in pixel
  // centres, and a tail one pixel either side of the diagonal from (17, 17)
  // to (25, 25).
  struct Point {
    int x, y;
    Colour colour;
  };
  // Distances run from the middle of a pixel, (x + 0.5, y + 0.5), to the point (15, 15). That is
  // why the ring looks lopsided in whole numbers: (6, 15) is 8.5 away and on the ring, while (24,
  // 15) is 9.5 and a little more away and off it.
  const Point points[] = {
      {15, 15, icon::kTile},  {15, 5, icon::kTile},  {15, 6, icon::kMark},  {15, 8, icon::kMark},
      {15, 9, icon::kTile},   {6, 15, icon::kMark},  {23, 15, icon::kMark}, {24, 15, icon::kTile},
      {15, 23, icon::kMark},  {15, 24, icon::kTile},
      {8, 8, icon::kMark},    {10, 10, icon::kTile}, {25, 25, icon::kMark}, {25, 24, icon::kMark},
      {24, 22, icon::kTile},  {26, 26, icon::kTile}, {3, 0, icon::kTile},   {1, 1, icon::kClear},
      {2, 1, icon::kTile},    {0, 28, icon::kTile},  {0, 29, icon::kClear}, {30, 30, icon::kClear},
  };
  for (const Point& p : points) EXPECT_EQ(pixel(px, 32, p.x, p.y), p.colour) << p.x << "," << p.y;
}

// The bundle's icons, drawn by the build beside the program.
const fs::path kIcons = QUILLMERE_ICONS;

// A file that can't be read is reported here and comes back as an empty string, so the caller goes
// on to its own checks.
std::string bytes_of(const fs::path& file) {
  auto bytes = lx_core::files::read_file(file);
  EXPECT_TRUE(bytes) << file;
  return bytes ? *bytes : std::string();
}

lx_image::RgbaImage decoded_png(std::string_view bytes) {
  EXPECT_TRUE(bytes.starts_with("\x89PNG")) << "not a PNG";
  auto image = lx_image::decode::decode_bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  EXPECT_TRUE(image) << (image ? "" : image.error().to_string());
  // EXPECT does not leave the function, so this return has to come before the image is read.
  if (!image) return {};
  auto* rgba = std::get_if<lx_image::RgbaImage>(&*image);
  EXPECT_NE(rgba, nullptr) << "not RGBA";
  return rgba ? *rgba : lx_image::RgbaImage();
}

// What every size of the drawing shows: clear corners, the tile in the
// middle of the ring, the mark at the ring's top and on the tail (near the
// colour: the large sizes are smoothed, and at 16 pixels the tail is one
// pixel wide).
void expect_the_drawing(const lx_image::RgbaImage& image, std::uint32_t side, const std::string& what) {
  // A failed ASSERT below leaves only this function, so a test that loops over sizes goes on to
  // the next one; the trace tells which size failed.
  SCOPED_TRACE(what);
  ASSERT_EQ(image.width, side);
  ASSERT_EQ(image.height, side);
  // At side 256, (15, 7) reads pixel (120, 56); at side 16 it reads (7, 3), the fraction being cut
  // off.
  auto at = [&](double ux, double uy) {  // in units of the 32-pixel icon
    const auto* p = image.at(static_cast<std::uint32_t>(ux * side / 32), static_cast<std::uint32_t>(uy * side / 32));
    return Colour{p[0], p[1], p[2], p[3]};
  };
  auto near = [](Colour c, Colour want) {
    auto close = [](int a, int b) { return std::abs(a - b) <= 48; };
    return close(c.r, want.r) && close(c.g, want.g) && close(c.b, want.b) && close(c.a, want.a);
  };
  EXPECT_LT(at(0.2, 0.2).a, 32);
  EXPECT_LT(at(31.8, 0.2).a, 32);
  EXPECT_LT(at(31.8, 31.8).a, 32);
  // This spot and the next lie well away from any edge, so smoothing can't reach them and the
  // exact colour is required.
  EXPECT_EQ(at(15, 15), icon::kTile);
  EXPECT_EQ(at(28, 4), icon::kTile);
  EXPECT_TRUE(near(at(15, 7), icon::kMark));
  EXPECT_TRUE(near(at(24, 24), icon::kMark));
  // The tail's spot mirrored to the lower left, so a drawing flipped sideways fails.
  EXPECT_TRUE(near(at(7, 24), icon::kTile));
}

TEST(BundleIcons, AreDrawnAtTheSizesTheirNamesSay) {
  const std::map<std::string, std::uint32_t> pngs{
      {"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}, {"icon.png", 512}};
  for (const auto& [name, side] : pngs) expect_the_drawing(decoded_png(bytes_of(kIcons / name)), side, name);
  // The small one is the window's own icon, pixel for pixel.
  const auto small = decoded_png(bytes_of(kIcons / "32x32.png"));
  EXPECT_EQ(small.data, window_icon());
}

// Starts at the last byte, so the least significant comes first in the file: bytes 00 01 with n =
// 2 give 256. Without the cast, a char of 0x80 or more could be negative and overwrite the higher
// bits with ones. Four bytes are the most that fit.
std::uint32_t le(std::string_view b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(b[at + i]);
  return v;
}
// The opposite byte order, which ICNS uses for its lengths.
std::uint32_t be32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<std::uint8_t>(b[at + i]);
  return v;
}

TEST(BundleIcons, TheWindowsIconHoldsEachSizeOnce) {
  const std::string ico = bytes_of(kIcons / "icon.ico");
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(le(ico, 0, 2), 0u);
  EXPECT_EQ(le(ico, 2, 2), 1u);  // an icon, not a cursor
  const std::uint32_t count = le(ico, 4, 2);
  // Entries of 16 bytes follow the 6-byte header, so six of them need 102 bytes. Checked first, so
  // that no read in the loop passes the end.
  ASSERT_GE(ico.size(), 6 + 16 * count);
  std::set<std::uint32_t> sides;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = 6 + 16 * i;
    // One byte can't hold 256, so the format writes that side as 0.
    const std::uint32_t side = le(ico, entry, 1) == 0 ? 256 : le(ico, entry, 1);
    EXPECT_EQ(le(ico, entry + 1, 1) == 0 ? 256 : le(ico, entry + 1, 1), side);
    const std::uint32_t size = le(ico, entry + 8, 4), offset = le(ico, entry + 12, 4);
    ASSERT_LE(std::size_t{offset} + size, ico.size());
    expect_the_drawing(decoded_png(std::string_view(ico).substr(offset, size)), side, "icon.ico " + std::to_string(side));
    sides.insert(side);
  }
  EXPECT_EQ(sides, (std::set<std::uint32_t>{16, 24, 32, 48, 64, 256}));
}

TEST(BundleIcons, TheMacIconSetHoldsItsTypedSizes) {
  const std::string icns = bytes_of(kIcons / "icon.icns");
  ASSERT_GE(icns.size(), 8u);
  EXPECT_EQ(icns.substr(0, 4), "icns");
  EXPECT_EQ(be32(icns, 4), icns.size());
  const std::map<std::string, std::uint32_t> sides_of{{"ic07", 128}, {"ic08", 256}, {"ic09", 512}, {"ic10", 1024}};
  std::set<std::string> found;
  for (std::size_t at = 8; at < icns.size();) {
    ASSERT_LE(at + 8, icns.size());
    const std::string type = icns.substr(at, 4);
    const std::uint32_t length = be32(icns, at + 4);
    // The length includes the chunk's own 8-byte header. A smaller one would make length - 8 wrap
    // round, and a zero would keep the loop in the same place for ever.
    ASSERT_GE(length, 8u);
    ASSERT_LE(at + length, icns.size());
    ASSERT_TRUE(sides_of.contains(type)) << type;
    expect_the_drawing(decoded_png(std::string_view(icns).substr(at + 8, length - 8)), sides_of.at(type), type);
    found.insert(type);
    at += length;
  }
  // Each type found was checked to be a key of sides_of, so equal counts mean that none is absent.
  EXPECT_EQ(found.size(), sides_of.size());
}

// The launcher shows the program under the name, icon and words of its
// own identity.
TEST(DesktopEntry, NamesTheProgramAsItsIdentityDoes) {
  // A set, so the order of the lines doesn't matter and further lines are allowed, but each wanted
  // line must match whole.
  std::set<std::string> lines;
  std::istringstream entry(bytes_of(QUILLMERE_DESKTOP_ENTRY));
  for (std::string line; std::getline(entry, line);) lines.insert(line);
  const AppContext context = build_context({});
  for (const std::string& line :
       {std::string("[Desktop Entry]"), std::string("Type=Application"), std::string("Exec=quillmere"),
        "Name=" + context.identity.product_name, "Icon=" + context.identity.identifier,
        "Comment=" + context.package.description})
    EXPECT_TRUE(lines.contains(line)) << line;
}

}  // namespace
}  // namespace quillmere_lib::shell
