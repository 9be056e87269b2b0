/*
 * Checks how turns, mirrors, crops and straightening angles move pixels and change frame sizes, on
 * small synthetic frames whose results can be worked out by hand. Most tests run a table of named
 * cases and attach the name to a failure. The size prediction, the pixel rendering, the point
 * mapping and the mask fitting are tested separately, but they must agree on one order: turn, then
 * mirror, then crop as fractions of the turned frame.
 */
#include "lx_image/engine/geometry.hpp"

#include <gtest/gtest.h>

#include "test_frames.hpp"

namespace lx_image::engine {
namespace {

using lx_core::model::Crop;
using lx_core::model::EditParams;

EditParams turned(std::uint8_t r, bool fh = false, bool fv = false) {
  EditParams e;
  e.rotate90 = r;
  e.flip_h = fh;
  e.flip_v = fv;
  return e;
}

// The turn-then-mirror case pins the order. A clockwise turn gives rows 3 0, 4 1, 5 2, and
// mirroring those gives 0 3, 1 4, 2 5; mirroring first would give 5 2, 4 1, 3 0 instead.
TEST(Orientation, QuarterTurnsAndMirrorsMovePixelsAsSpecified) {
  // A 3 x 2 frame whose red channel numbers the pixels.
  RgbImage f(3, 2);
  for (std::uint32_t i = 0; i < 6; ++i) f.data[3 * i] = static_cast<std::uint8_t>(i);
  struct Case {
    const char* name;
    EditParams edit;
    std::uint32_t w, h;
    std::vector<int> reds;  // row-major
  } cases[] = {
      {"none", turned(0), 3, 2, {0, 1, 2, 3, 4, 5}},
      {"90 clockwise", turned(1), 2, 3, {3, 0, 4, 1, 5, 2}},
      {"180", turned(2), 3, 2, {5, 4, 3, 2, 1, 0}},
      {"270 clockwise", turned(3), 2, 3, {2, 5, 1, 4, 0, 3}},
      {"5 behaves as 1", turned(5), 2, 3, {3, 0, 4, 1, 5, 2}},
      {"4 behaves as 0", turned(4), 3, 2, {0, 1, 2, 3, 4, 5}},
      {"mirror left-right", turned(0, true), 3, 2, {2, 1, 0, 5, 4, 3}},
      {"mirror top-bottom", turned(0, false, true), 3, 2, {3, 4, 5, 0, 1, 2}},
      {"turn then mirror", turned(1, true), 2, 3, {0, 3, 1, 4, 2, 5}},
  };
  for (const Case& c : cases) {
    const RgbImage out = apply_edit_orientation(f, c.edit);
    ASSERT_EQ(out.width, c.w) << c.name;
    ASSERT_EQ(out.height, c.h) << c.name;
    std::vector<int> reds;
    for (std::size_t i = 0; i < out.pixel_count(); ++i) reds.push_back(out.data[3 * i]);
    EXPECT_EQ(reds, c.reds) << c.name;
  }
  EditParams off = turned(1, true);
  off.disabled = {"crop"};  // the crop operator resets the turns and mirrors
  EXPECT_EQ(apply_edit_orientation(f, off), f);
}

TEST(CropRotated, WholePixelCropsAreCopiedAndTinyAnglesResampled) {
  // Large enough that 0.002 degrees moves the far rows by a visible part of a pixel.
  const RgbImage f = test::noise(2000, 1500);
  // The two small angles bracket the cutoff below which a crop counts as unrotated and is copied
  // byte for byte.
  struct Case {
    const char* name;
    float angle;
    bool exact_copy;
  } cases[] = {{"angle 0", 0.0f, true}, {"angle 0.0005", 0.0005f, true}, {"angle 0.002", 0.002f, false}};
  for (const Case& c : cases) {
    const RgbImage out = crop_rotated(f, Crop{0.25f, 0.2f, 0.5f, 0.6f, c.angle});
    // The size checks must stop the test on failure, because the loop below reads 900 rows of 3000
    // bytes from the result.
    ASSERT_EQ(out.width, 1000u) << c.name;
    ASSERT_EQ(out.height, 900u) << c.name;
    bool same = true;
    // The crop starts at column 0.25 * 2000 = 500 and row 0.2 * 1500 = 300, and each row holds
    // 1000 pixels of 3 bytes.
    for (std::uint32_t y = 0; y < 900; ++y)
      same = same && std::equal(out.row(y), out.row(y) + 3000, f.at(500, 300 + y));
    EXPECT_EQ(same, c.exact_copy) << c.name;
  }
}

TEST(CropRotated, ZeroWidthGivesOnePixelAndStraightenedCropsKeepTheirSize) {
  const RgbImage f = test::ramp(50, 40);
  EXPECT_EQ(crop_rotated(f, Crop{0.5f, 0.0f, 0.0f, 1.0f, 0.0f}).width, 1u);
  EditParams e;
  e.crop = Crop{0.1f, 0.1f, 0.8f, 0.7f, 7.5f};
  const RgbImage g = geometry_only(f, e);
  // The predicted size has to match the rendered one, with a straightening angle and, below, with
  // a quarter turn added.
  EXPECT_EQ(std::pair(g.width, g.height), developed_size(50, 40, e));
  e.rotate90 = 1;
  const RgbImage t = geometry_only(f, e);
  EXPECT_EQ(std::pair(t.width, t.height), developed_size(50, 40, e));
}

// In the last case 4000 x 3000 turns into 3000 x 4000 before the crop halves the width, hence 1500
// x 4000.
TEST(DevelopedSize, FollowsTurnsAndShrunkCrops) {
  struct Case {
    const char* name;
    EditParams edit;
    std::pair<std::uint32_t, std::uint32_t> size;
  } cases[] = {
      {"plain", turned(0), {4000, 3000}},
      {"odd turn swaps", turned(3), {3000, 4000}},
      {"crop of half", [] { EditParams e; e.crop = Crop{0.0f, 0.0f, 0.5f, 0.5f, 0.0f}; return e; }(), {2000, 1500}},
      {"crop after a turn", [] { EditParams e = turned(1); e.crop = Crop{0.0f, 0.0f, 0.5f, 1.0f, 0.0f}; return e; }(), {1500, 4000}},
  };
  for (const Case& c : cases) EXPECT_EQ(developed_size(4000, 3000, c.edit), c.size) << c.name;
}

// Coordinates are continuous and run to the frame's edge, so the corner case gives y = 60, not 59.
// On this 40 x 60 source a quarter turn maps (x, y) back to (y, 60 - x), and the crop case adds
// its offset: 0.25 * 40 + 1 = 11 and 0.5 * 60 + 2 = 32.
TEST(SourcePoint, MapsDevelopedPointsBackToTheSource) {
  struct Case {
    const char* name;
    EditParams edit;
    float x, y;
    float sx, sy;
  } cases[] = {
      {"centre after a quarter turn", turned(1), 30.0f, 20.0f, 20.0f, 30.0f},
      {"corner after a quarter turn", turned(1), 0.0f, 0.0f, 0.0f, 60.0f},
      {"half turn", turned(2), 10.0f, 5.0f, 30.0f, 55.0f},
      {"mirror", turned(0, true), 10.0f, 5.0f, 30.0f, 5.0f},
      {"plain crop offset", [] { EditParams e; e.crop = Crop{0.25f, 0.5f, 0.5f, 0.5f, 0.0f}; return e; }(), 1.0f, 2.0f, 11.0f, 32.0f},
      {"chromatic aberration alone moves nothing", [] { EditParams e; e.lens.ca_red = 5.0f; return e; }(), 7.0f, 9.0f, 7.0f, 9.0f},
  };
  for (const Case& c : cases) {
    const auto [x, y] = source_point(c.edit, 40, 60, c.x, c.y);
    EXPECT_NEAR(x, c.sx, 1e-4f) << c.name;
    EXPECT_NEAR(y, c.sy, 1e-4f) << c.name;
  }
}

TEST(GeometryForMask, SmallMaskFollowsTheTurnAndCropOfALargePhoto) {
  // A 100 x 75 mask for a 4000 x 3000 photograph: left half covered.
  Mask m(100, 75);
  for (std::uint32_t y = 0; y < 75; ++y)
    for (std::uint32_t x = 0; x < 50; ++x) m.row(y)[x] = 255;
  EditParams e = turned(1);  // the left half becomes the top half
  e.crop = Crop{0.0f, 0.25f, 1.0f, 0.5f, 0.0f};
  // The turned photograph is 3000 x 4000 and the crop keeps rows 1000 to 3000. Coverage ends at
  // row 2000, which is the middle of the crop.
  const auto [w, h] = developed_size(4000, 3000, e);
  const Mask fitted = geometry_for_mask(m, e, w, h);
  ASSERT_EQ(fitted.width, w);
  ASSERT_EQ(fitted.height, h);
  EXPECT_EQ(fitted.row(h / 4)[w / 2], 255);      // the upper half of the crop is covered
  EXPECT_EQ(fitted.row(h * 3 / 4)[w / 2], 0);    // the lower half is not
  // A target with a zero side gives an empty mask.
  EXPECT_EQ(geometry_for_mask(m, e, 0, 10).data.size(), 0u);
}

}  // namespace
}  // namespace lx_image::engine
