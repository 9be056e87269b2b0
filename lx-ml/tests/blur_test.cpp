#include "lx_ml/blur.hpp"

#include <gtest/gtest.h>

#include "lx_ml/analyzer.hpp"
#include "reference_frames.hpp"
#include "test_frames.hpp"

namespace lx_ml {
namespace {

lx_image::GrayImage grey(const lx_image::RgbImage& rgb) { return analyzer::grey_working_frame(rgb); }

TEST(Sharpness, MatchesTheIndependentReferenceAndIsZeroWithoutTileInteriors) {
  struct Case {
    const char* what;
    lx_image::GrayImage frame;
    float want;  // from tests/reference/measures.py
  };
  const Case cases[] = {
      {"pattern 64x48", grey(test::pattern(64, 48)), 5557.24204f},
      {"pattern 200x120", grey(test::pattern(200, 120)), 3539.03458f},
      {"11 x 11: no tile has an interior", grey(lx_image::test::noise(11, 11)), 0.0f},
      {"8 x 8", grey(lx_image::test::noise(8, 8)), 0.0f},
      {"7 x 400", grey(lx_image::test::noise(7, 400)), 0.0f},
      {"flat", grey(lx_image::test::constant(64, 64, {90, 90, 90})), 0.0f},
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(blur::sharpness(c.frame), c.want) << c.what;
}

TEST(Sharpness, ResolvedDetailIsWhatSurvivesAtHalfSize) {
  // A one-pixel checkerboard is as sharp as a frame gets, and nothing of it
  // survives halving: every 2 x 2 block averages to the same grey.
  const lx_image::GrayImage board = grey(lx_image::test::checker(64, 64, 1, {0, 0, 0}, {255, 255, 255}));
  EXPECT_GT(blur::sharpness(board), 100000.0f);
  EXPECT_LT(blur::resolved(board), 1.0f);
  // Coarse detail survives.
  const lx_image::GrayImage coarse = grey(lx_image::test::checker(64, 64, 8, {0, 0, 0}, {255, 255, 255}));
  EXPECT_GT(blur::resolved(coarse), 1000.0f);
  // Under 16 pixels the frame is measured as it is.
  const lx_image::GrayImage small = grey(lx_image::test::noise(15, 40));
  EXPECT_EQ(blur::resolved(small), blur::sharpness(small));
}

}  // namespace
}  // namespace lx_ml
