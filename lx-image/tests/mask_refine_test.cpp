// Snapping model masks to the photograph: the working size and radii, the
// numeric helpers, degenerate inputs, and that a coarse mask really ends on
// the photograph's own edge.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lx_image/mask.hpp"
#include "lx_image/parallel.hpp"
#include "test_frames.hpp"

namespace lx_image {
namespace {

TEST(MaskRefine, WorkingSizeAndRadii) {
  struct Case {
    std::uint32_t W, H;
    mask::Working want;
  };
  const Case cases[] = {
      {6000, 4000, {1024, 683, 1024, 12, 18, 2}},
      {4000, 6000, {683, 1024, 1024, 12, 18, 2}},
      {100, 60, {100, 60, 100, 2, 2, 1}},        // never enlarged; radii at their least
      {2048, 1025, {1024, 513, 1024, 12, 18, 2}},  // 512.5 rounds away from zero
      {3000, 10, {1024, 3, 1024, 12, 18, 2}},
      {5000, 1, {1024, 1, 1024, 12, 18, 2}},     // never below one pixel
      {400, 300, {400, 300, 400, 5, 7, 1}},
  };
  for (const Case& c : cases) {
    const mask::Working k = mask::working_size(c.W, c.H);
    EXPECT_EQ(std::tie(k.width, k.height, k.long_side, k.grey_radius, k.colour_radius, k.smoothing),
              std::tie(c.want.width, c.want.height, c.want.long_side, c.want.grey_radius, c.want.colour_radius,
                       c.want.smoothing))
        << c.W << "x" << c.H;
  }
}

TEST(MaskRefine, BoxPassKeepsThreeTapsAndRepeatsTheEnds) {
  // Two values at radius 0 or 1: half-width 1 with the ends repeated.
  const float two[] = {3.0f, 6.0f};
  for (std::uint32_t radius : {0u, 1u, 9u}) {
    float out[2];
    mask::pass_row(two, out, 2, radius);
    EXPECT_FLOAT_EQ(out[0], 4.0f) << radius;
    EXPECT_FLOAT_EQ(out[1], 5.0f) << radius;
  }
  // A radius wider than the row is cut to (n - 1) / 2.
  const float five[] = {0, 0, 5, 0, 0};
  float out[5];
  mask::pass_row(five, out, 5, 7);
  for (float v : out) EXPECT_FLOAT_EQ(v, 1.0f);
  // A single column blurs along its length only.
  const std::vector<float> column = {0, 0, 3, 0, 0};
  const std::vector<float> blurred = mask::box_blur(column, 1, 5, 1);
  EXPECT_EQ(blurred, (std::vector<float>{0, 1, 1, 1, 0}));
}

TEST(MaskRefine, SamplersAverageWhenShrinkingAndRepeatWhenEnlarging) {
  RgbImage two(2, 1);
  const std::uint8_t px[] = {0, 0, 0, 255, 255, 255};
  std::copy(std::begin(px), std::end(px), two.data.begin());
  const std::vector<float> up = mask::luminance_at(two, 4, 1);
  ASSERT_EQ(up.size(), 4u);
  EXPECT_FLOAT_EQ(up[0], 0.0f);
  EXPECT_FLOAT_EQ(up[1], 0.0f);
  EXPECT_NEAR(up[2], 1.0f, 1e-6f);
  EXPECT_NEAR(up[3], 1.0f, 1e-6f);
  const std::vector<float> down = mask::luminance_at(two, 1, 1);
  EXPECT_NEAR(down[0], 0.5f, 1e-6f);

  // Colours keep their channels apart; the luma weighs green most.
  const RgbImage green = test::constant(3, 3, {0, 255, 0});
  EXPECT_NEAR(mask::luminance_at(green, 1, 1)[0], 0.7152f, 1e-6f);
  const std::vector<float> rgb = mask::colour_at(test::constant(5, 4, {51, 102, 255}), 2, 2);
  ASSERT_EQ(rgb.size(), 12u);
  for (std::size_t i = 0; i < rgb.size(); i += 3) {
    EXPECT_NEAR(rgb[i], 0.2f, 1e-6f);
    EXPECT_NEAR(rgb[i + 1], 0.4f, 1e-6f);
    EXPECT_NEAR(rgb[i + 2], 1.0f, 1e-6f);
  }
}

TEST(MaskRefine, DegenerateInputsGiveAnAllZeroMaskOfAtLeastOnePixel) {
  const RgbImage photo = test::noise(40, 30);
  const Mask full = test::constant_mask(8, 6, 255);
  struct Case {
    const char* what;
    Mask got;
    std::uint32_t w, h;
  };
  const std::vector<float> field(48, 1.0f);
  const Case cases[] = {
      {"mask shorter than its size", mask::refine_by(std::span(full.data).first(47), 8, 6, photo, false), 40, 30},
      {"mask of zero width", mask::refine_by(full.data, 0, 6, photo, true), 40, 30},
      {"empty photograph", mask::refine_by(full.data, 8, 6, RgbImage(0, 30), false), 1, 30},
      {"field shorter than its size", mask::refine_field(std::span(field).first(47), 8, 6, photo), 40, 30},
      {"field of zero height", mask::refine_field(field, 8, 0, photo), 40, 30},
      {"field on an empty photograph", mask::refine_field(field, 8, 6, RgbImage()), 1, 1},
      {"upscale to nothing", mask::upscale(full, 0, 0), 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.width, c.w) << c.what;
    EXPECT_EQ(c.got.height, c.h) << c.what;
    EXPECT_EQ(c.got, test::constant_mask(c.w, c.h, 0)) << c.what;
  }
}

TEST(MaskRefine, EmptyAndFullMasksStayEmptyAndFull) {
  const RgbImage photo = test::noise(300, 200, 7);
  for (bool colour : {false, true}) {
    EXPECT_EQ(mask::refine_by(test::constant_mask(20, 10, 0).data, 20, 10, photo, colour),
              test::constant_mask(300, 200, 0));
    EXPECT_EQ(mask::refine_by(test::constant_mask(20, 10, 255).data, 20, 10, photo, colour),
              test::constant_mask(300, 200, 255));
  }
  // refine_field rounds where refine_by truncates: 0.999 is 255 there.
  EXPECT_EQ(mask::refine_field(std::vector<float>(200, 0.999f), 20, 10, photo), test::constant_mask(300, 200, 255));
  EXPECT_EQ(mask::refine_field(std::vector<float>(200, 0.0f), 20, 10, photo), test::constant_mask(300, 200, 0));
}

// A bright square on a dark ground whose edges lie `offset` pixels outside
// (positive) or inside (negative) those of the coarse mask.
struct Scene {
  RgbImage photo;
  Mask coarse;
};
Scene square_scene(std::uint32_t side, int offset) {
  Scene s{test::constant(side, side, {30, 40, 50}), test::constant_mask(64, 64, 0)};
  const int lo = static_cast<int>(side / 4) - offset, hi = static_cast<int>(3 * side / 4) + offset;
  for (int y = lo; y < hi; ++y)
    for (int x = lo; x < hi; ++x) {
      std::uint8_t* p = s.photo.at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
      p[0] = 220, p[1] = 200, p[2] = 180;
    }
  for (std::uint32_t y = 16; y < 48; ++y)
    for (std::uint32_t x = 16; x < 48; ++x) s.coarse.row(y)[x] = 255;
  return s;
}

TEST(MaskRefine, CoarseMaskMovesOntoThePhotographsEdge) {
  // The coarse mask's edge lies 10 px inside (+10) or outside (-10) the
  // photograph's; the refined mask's steepest rise moves onto the
  // photograph's edge, growing out to it or shrinking back to it.
  for (int offset : {10, -10}) {
    for (bool colour : {false, true}) {
      const Scene s = square_scene(1024, offset);
      const Mask m = mask::refine_by(s.coarse.data, 64, 64, s.photo, colour);
      const std::uint8_t* row = m.row(512);
      const int edge = 256 - offset;  // the photograph's first bright column
      int steepest = 0, at = 0;
      for (int x = 1; x < 512; ++x)
        if (row[x] - row[x - 1] > steepest) steepest = row[x] - row[x - 1], at = x;
      const std::string what = "offset " + std::to_string(offset) + (colour ? ", colour" : ", grey");
      EXPECT_LE(std::abs(at - edge), 2) << what;
      if (offset > 0) {
        EXPECT_EQ(row[edge - 3], 0) << what;   // nothing outside the photograph's edge
        EXPECT_GE(row[edge + 2], 64) << what;  // grown 8 px past the coarse edge
      } else {
        EXPECT_GE(row[edge + 2], 250) << what;  // full right inside the edge
      }
    }
  }
}

TEST(MaskRefine, SameBytesAtOneAndSixteenThreads) {
  const Scene s = square_scene(700, 6);
  for (bool colour : {false, true}) {
    Mask one, many;
    parallel::with_threads(1, [&] { one = mask::refine_by(s.coarse.data, 64, 64, s.photo, colour); });
    parallel::with_threads(16, [&] { many = mask::refine_by(s.coarse.data, 64, 64, s.photo, colour); });
    EXPECT_EQ(one, many) << colour;
  }
}

}  // namespace
}  // namespace lx_image
