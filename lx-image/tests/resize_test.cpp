#include "lx_image/resize.hpp"

#include <gtest/gtest.h>

#include "test_frames.hpp"

namespace lx_image {
namespace {

using resize::Filter;

constexpr Filter kFilters[] = {Filter::Triangle, Filter::CatmullRom, Filter::Lanczos3};

TEST(Resample, ConstantFramesStayConstantAtEverySizeAndFilter) {
  struct Case {
    std::uint32_t w, h, to_w, to_h;
  };
  const Case cases[] = {{64, 48, 17, 13}, {64, 48, 200, 150}, {1, 1, 5, 3}, {37, 5, 1, 1}, {9, 400, 9, 31}};
  for (const Filter f : kFilters)
    for (const Case& c : cases) {
      const RgbImage in = test::constant(c.w, c.h, {10, 128, 250});
      const RgbImage out = resize::resample(in, c.to_w, c.to_h, f);
      ASSERT_EQ(out.width, c.to_w);
      ASSERT_EQ(out.height, c.to_h);
      EXPECT_EQ(out, test::constant(c.to_w, c.to_h, {10, 128, 250}))
          << "filter " << static_cast<int>(f) << " " << c.w << "x" << c.h << " -> " << c.to_w << "x" << c.to_h;
    }
}

TEST(Resample, DownscalingAveragesFineDetailInsteadOfAliasing) {
  // A one-pixel checker shrunk four times must become mid-grey: the filter is
  // stretched to the scale, so it averages rather than picks samples.
  const RgbImage in = test::checker(256, 256, 1, {0, 0, 0}, {255, 255, 255});
  for (const Filter f : kFilters) {
    const RgbImage out = resize::resample(in, 64, 64, f);
    for (std::size_t i = 0; i < out.data.size(); ++i) ASSERT_NEAR(out.data[i], 128, 3) << static_cast<int>(f);
  }
}

TEST(Resample, GivesTheSameBitsOnOneThreadAndOnThePool) {
  const RgbImage in = test::noise(613, 401, 7);
  for (const Filter f : kFilters) {
    RgbImage one;
    parallel::with_threads(1, [&] { one = resize::resample(in, 250, 163, f); });
    EXPECT_EQ(resize::resample(in, 250, 163, f), one);
    Rgb16Image in16(613, 401);
    for (std::size_t i = 0; i < in16.data.size(); ++i) in16.data[i] = static_cast<std::uint16_t>(in.data[i] * 257);
    Rgb16Image one16;
    parallel::with_threads(1, [&] { one16 = resize::resample(in16, 300, 210, f); });
    EXPECT_EQ(resize::resample(in16, 300, 210, f), one16);
  }
}

TEST(Resample, FloatSamplesKeepValuesBeyondTheByteRange) {
  Image<float, 1> in(8, 8);
  std::fill(in.data.begin(), in.data.end(), 3.5f);
  const auto out = resize::resample(in, 3, 3, Filter::Lanczos3);
  for (float v : out.data) EXPECT_NEAR(v, 3.5f, 1e-5f);
}

TEST(Resample, AShortBufferGivesAZeroFrameRatherThanAnOverread) {
  RgbImage broken(10, 10);
  broken.data.resize(20);
  EXPECT_EQ(resize::resample(broken, 4, 4, Filter::Lanczos3), RgbImage(4, 4));
}

TEST(LongEdge, SizesFollowTheRoundedScale) {
  struct Case {
    std::uint32_t w, h, edge, to_w, to_h;
  };
  const Case cases[] = {
      {600, 400, 2560, 600, 400},    // never enlarged
      {600, 400, 320, 320, 213},     // round(400 * 320 / 600)
      {6000, 4000, 2560, 2560, 1707},
      {4000, 6000, 2560, 1707, 2560},
      {4, 5000, 320, 1, 320},        // round(4 * 0.064) is 0, raised to 1
      {640, 640, 640, 640, 640},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resize::long_edge_size(c.w, c.h, c.edge), (resize::Size{c.to_w, c.to_h})) << c.w << "x" << c.h;
}

TEST(LongEdge, AFrameNoLargerThanTheTargetKeepsItsPixelKind) {
  Rgb16Image in(60, 40);
  in.data[5] = 1234;
  const DynamicImage out = resize::to_long_edge(in, 640);
  ASSERT_TRUE(std::holds_alternative<Rgb16Image>(out));
  EXPECT_EQ(std::get<Rgb16Image>(out), in);
  const DynamicImage smaller = resize::to_long_edge(in, 30);
  ASSERT_TRUE(std::holds_alternative<RgbImage>(smaller));
  EXPECT_EQ(width_of(smaller), 30u);
  EXPECT_EQ(height_of(smaller), 20u);
}

}  // namespace
}  // namespace lx_image
