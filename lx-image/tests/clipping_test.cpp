/*
 * Checks which pixels are painted as clipped highlights or shadows, and what share of the frame
 * each kind makes up. A highlight turns red and a shadow blue. One test marks a row of pixels in
 * place; the others find the marks first and paint them in a second step.
 */
#include "lx_image/clipping.hpp"

#include <gtest/gtest.h>

namespace lx_image::clipping {
namespace {

TEST(ClippingMarks, PixelsAreMarkedByLumaAndByEveryChannel) {
  // The last pixel stays although its luma is below that of {0, 1, 0}: one channel at 2 keeps it
  // out of the shadows.
  struct Case {
    std::array<std::uint8_t, 3> in;
    std::array<std::uint8_t, 3> out;
  } cases[] = {
      {{254, 254, 254}, {255, 40, 40}},   // luma exactly 254
      {{253, 253, 253}, {253, 253, 253}}, // not marked at all
      {{255, 255, 247}, {255, 40, 40}},   // blue well below 254, still a highlight
      {{255, 255, 0}, {255, 255, 0}},
      {{1, 1, 1}, {70, 120, 255}},
      {{0, 1, 0}, {70, 120, 255}},
      {{2, 0, 0}, {2, 0, 0}},
  };
  RgbImage f(7, 1);
  for (std::size_t i = 0; i < 7; ++i) std::copy(cases[i].in.begin(), cases[i].in.end(), f.at(i, 0));
  const auto [hi, sh] = mark(f);
  for (std::size_t i = 0; i < 7; ++i)
    EXPECT_TRUE(std::equal(cases[i].out.begin(), cases[i].out.end(), f.at(i, 0))) << i;
  EXPECT_FLOAT_EQ(hi, 2.0f / 7.0f);
  EXPECT_FLOAT_EQ(sh, 2.0f / 7.0f);
}

TEST(ClippingMarks, PaintOnlyOntoTheSizeTheyWereFoundOn) {
  RgbImage found(100, 80);  // all black: every pixel a shadow
  const Marks m = Marks::find(found);
  RgbImage other(80, 100);
  EXPECT_EQ(m.paint(other), (std::pair{0.0f, 0.0f}));
  EXPECT_EQ(other, RgbImage(80, 100));
  RgbImage same(100, 80);
  EXPECT_EQ(m.paint(same), (std::pair{0.0f, 1.0f}));
  // 100 x 80 = 8000 pixels, 64 to an element, make 125.
  EXPECT_EQ(m.highlight.size(), 125u);
}

TEST(ClippingMarks, AFrameWithoutPixelsGivesEmptyMarks) {
  RgbImage none(0, 0);
  const Marks m = Marks::find(none);
  EXPECT_TRUE(m.highlight.empty());
  EXPECT_EQ(m.paint(none), (std::pair{0.0f, 0.0f}));
}

}  // namespace
}  // namespace lx_image::clipping
