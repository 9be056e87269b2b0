#include "lx_image/resize.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

#include "simd.hpp"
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

// The plain definition of the separable convolution, in double precision:
// the filter stretched by the scale when shrinking, its window clipped to the
// frame and renormalised. The resampler's vectorised passes must agree with
// it to the last rounding step.
double lanczos3(double x) {
  const auto sinc = [](double v) { return v == 0.0 ? 1.0 : std::sin(v * std::numbers::pi) / (v * std::numbers::pi); };
  return std::fabs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
}

std::vector<std::pair<std::uint32_t, double>> reference_weights(std::uint32_t in, std::uint32_t out, std::uint32_t i) {
  if (in == out) return {{i, 1.0}};
  const double scale = static_cast<double>(in) / out;
  const double stretch = std::max(scale, 1.0);
  const double centre = (i + 0.5) * scale;
  std::vector<std::pair<std::uint32_t, double>> w;
  double sum = 0.0;
  for (std::int64_t x = 0; x < in; ++x) {
    const double v = lanczos3((x + 0.5 - centre) / stretch);
    if (std::fabs(x + 0.5 - centre) < 3.0 * stretch && v != 0.0) {
      w.emplace_back(static_cast<std::uint32_t>(x), v);
      sum += v;
    }
  }
  for (auto& [x, v] : w) v /= sum;
  return w;
}

template <class T, unsigned C>
Image<T, C> reference_resample(const Image<T, C>& in, std::uint32_t w, std::uint32_t h) {
  Image<T, C> out(w, h);
  const double top = static_cast<double>(std::numeric_limits<T>::max());
  for (std::uint32_t y = 0; y < h; ++y) {
    const auto wy = reference_weights(in.height, h, y);
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto wx = reference_weights(in.width, w, x);
      for (unsigned c = 0; c < C; ++c) {
        double acc = 0.0;
        for (const auto& [sy, vy] : wy)
          for (const auto& [sx, vx] : wx) acc += vy * vx * in.at(sx, sy)[c];
        out.at(x, y)[c] = static_cast<T>(std::clamp(std::round(acc), 0.0, top));
      }
    }
  }
  return out;
}

template <class T, unsigned C>
Image<T, C> noise_frame(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  Image<T, C> f(w, h);
  for (std::size_t i = 0; i < f.data.size(); ++i)
    f.data[i] = static_cast<T>(lx_core::random::mix32(static_cast<std::uint32_t>(i) * 2654435761U + seed) >>
                               (32 - 8 * sizeof(T)));
  return f;
}

template <class T, unsigned C>
int largest_difference(const Image<T, C>& a, const Image<T, C>& b) {
  int most = 0;
  for (std::size_t i = 0; i < a.data.size(); ++i) most = std::max(most, std::abs(int{a.data[i]} - int{b.data[i]}));
  return most;
}

// Rows fed one at a time give the bytes of the whole-frame resampler, for
// reductions of every ratio, enlargements, unchanged sides, one-pixel frames
// and filters wider than the frame.
TEST(RgbRowFeed, GivesTheWholeFramesBytes) {
  struct Case {
    std::uint32_t w, h, to_w, to_h;
  };
  const Case cases[] = {{613, 401, 250, 163}, {600, 400, 599, 399}, {97, 61, 7, 3},   {64, 48, 200, 150},
                        {64, 48, 64, 20},     {64, 48, 20, 48},     {1, 1, 5, 3},     {37, 5, 1, 1},
                        {9, 400, 9, 31},      {3000, 8, 640, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " -> " + std::to_string(c.to_w) + "x" +
                 std::to_string(c.to_h));
    const RgbImage in = test::noise(c.w, c.h, c.w + c.h);
    resize::RgbRowFeed feed(c.w, c.h, c.to_w, c.to_h);
    for (std::uint32_t y = 0; y < c.h; ++y) {
      std::uint8_t* row = feed.next_row();
      ASSERT_NE(row, nullptr);
      std::copy_n(in.row(y), in.row_stride(), row);
      feed.commit();
    }
    EXPECT_EQ(feed.next_row(), nullptr);
    const RgbImage whole = resize::rgb(in, c.to_w, c.to_h);
    EXPECT_EQ(feed.take(), whole);
    // Row ranges fed apart, each only the source rows it asks for, fill
    // one frame with the same bytes; an empty range takes nothing.
    RgbImage shared(whole.width, whole.height);
    const std::uint32_t cuts[] = {0, whole.height / 3, whole.height / 3, whole.height - whole.height / 4, whole.height};
    std::vector<resize::RgbRowFeed> parts = resize::RgbRowFeed::ranges(c.w, c.h, shared, cuts);
    ASSERT_EQ(parts.size(), std::size(cuts) - 1);
    for (std::size_t r = parts.size(); r-- > 0;) {  // the last range first: no range relies on another
      resize::RgbRowFeed& part = parts[r];
      const auto [first, end] = part.source_rows();
      if (cuts[r] == cuts[r + 1]) {
        EXPECT_EQ(part.next_row(), nullptr);
      }
      for (std::uint32_t y = first; y < end; ++y) {
        std::uint8_t* row = part.next_row();
        ASSERT_NE(row, nullptr);
        std::copy_n(in.row(y), in.row_stride(), row);
        part.commit();
      }
      EXPECT_EQ(part.next_row(), nullptr);
    }
    EXPECT_EQ(shared, whole);
  }
}

// The AVX-512 horizontal pass makes up to sixteen outputs of an 8-bit RGB
// row at once; it gives the bytes of the pass that makes them one by one,
// for shrinking and enlarging (whole groups; shorter groups, as a 24 MP
// frame's 6000 samples to 2560 and a fourfold reduction take; reductions
// too strong for any group), a kept width, output widths with a part group
// after the whole ones, and outputs near the row's ends, whose windows are
// clipped.
TEST(Resample, TheSixteenAtOnceRowPassGivesTheOneByOneBytes) {
  if (!simd::avx512()) GTEST_SKIP() << "this processor has no AVX-512";
  struct Case {
    std::uint32_t w, h, to_w, to_h;
  };
  const Case cases[] = {{3000, 20, 2560, 17}, {300, 20, 250, 17}, {1000, 8, 999, 8}, {613, 41, 250, 16},
                        {6000, 20, 2560, 9},  {2560, 30, 640, 8}, {2400, 9, 280, 3}, {100, 9, 43, 9},
                        {97, 61, 7, 3},       {31, 17, 70, 40},   {64, 9, 64, 4},    {40, 9, 33, 9},
                        {13, 50, 2, 50},      {7, 7, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " -> " + std::to_string(c.to_w));
    const RgbImage in = test::noise(c.w, c.h, c.w * 7 + c.to_w);
    const RgbImage at_once = resize::rgb(in, c.to_w, c.to_h);
    resize::RgbRowFeed feed(c.w, c.h, c.to_w, c.to_h);
    for (std::uint32_t y = 0; y < c.h; ++y) {
      std::copy_n(in.row(y), in.row_stride(), feed.next_row());
      feed.commit();
    }
    simd::force_widest(simd::Width::avx2);
    const RgbImage one = resize::rgb(in, c.to_w, c.to_h);
    simd::force_widest(simd::Width::avx512_vbmi);
    EXPECT_EQ(at_once, one);
    EXPECT_EQ(feed.take(), one);
  }
}

TEST(Resample, LanczosAgreesWithThePlainConvolutionWithinOneStep) {
  struct Case {
    std::uint32_t w, h, to_w, to_h;
  };
  // Shrinking by whole and odd factors, enlarging, one axis kept, one pixel.
  const Case cases[] = {{97, 61, 41, 26}, {120, 80, 30, 20}, {31, 17, 70, 40},
                        {64, 9, 64, 4},   {13, 50, 5, 50},   {7, 7, 1, 1}};
  for (const Case& c : cases) {
    const auto rgb = noise_frame<std::uint8_t, 3>(c.w, c.h, 3);
    EXPECT_LE(largest_difference(resize::resample(rgb, c.to_w, c.to_h, Filter::Lanczos3),
                                 reference_resample(rgb, c.to_w, c.to_h)), 1)
        << "rgb " << c.w << "x" << c.h << " -> " << c.to_w << "x" << c.to_h;
    const auto grey = noise_frame<std::uint8_t, 1>(c.w, c.h, 4);
    EXPECT_LE(largest_difference(resize::resample(grey, c.to_w, c.to_h, Filter::Lanczos3),
                                 reference_resample(grey, c.to_w, c.to_h)), 1)
        << "grey " << c.w << "x" << c.h;
    const auto rgba = noise_frame<std::uint8_t, 4>(c.w, c.h, 5);
    EXPECT_LE(largest_difference(resize::resample(rgba, c.to_w, c.to_h, Filter::Lanczos3),
                                 reference_resample(rgba, c.to_w, c.to_h)), 1)
        << "rgba " << c.w << "x" << c.h;
    const auto deep = noise_frame<std::uint16_t, 3>(c.w, c.h, 6);
    EXPECT_LE(largest_difference(resize::resample(deep, c.to_w, c.to_h, Filter::Lanczos3),
                                 reference_resample(deep, c.to_w, c.to_h)), 1)
        << "rgb16 " << c.w << "x" << c.h;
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
