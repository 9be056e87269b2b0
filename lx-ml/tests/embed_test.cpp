/*
 * Checks the image side of the embedders without running a model: how a frame is cut into square
 * views, how a view becomes a normalised tensor, and how vectors are summed and scaled to unit
 * length. It also covers the fallback embedding, 48 colour values followed by 16 luma bins, which
 * is computed straight from the pixels. Expected values come from formulas written out in the
 * tests or from a stored reference table.
 */
#include "lx_ml/embed.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "reference_frames.hpp"
#include "test_frames.hpp"

namespace lx_ml::embed {
namespace {

double length(const std::vector<float>& v) {
  double s = 0.0;
  // Widened to double before multiplying, so the length can be checked to 1e-6 without float
  // rounding adding up.
  for (float x : v) s += static_cast<double>(x) * x;
  return std::sqrt(s);
}

TEST(EmbedViews, CountAndPlaceTheCropsByTheFramesElongation) {
  struct Case {
    std::uint32_t w, h;
    std::vector<std::uint32_t> offsets;
  };
  // The ratio of long to short side decides: no crops below 1.15, two from there, three from 1.8.
  // The last offset is long minus short, and a middle one lies halfway: 1800 - 1000 = 800 and 400.
  const Case cases[] = {
      {1000, 1000, {}},
      {1149, 1000, {}},
      {1150, 1000, {0, 150}},  // exactly 1.15: crops begin
      {1799, 1000, {0, 799}},
      {1800, 1000, {0, 400, 800}},
      {3000, 1000, {0, 1000, 2000}},
      {1000, 1500, {0, 500}},  // along y
      {1, 1, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(crop_offsets(c.w, c.h), c.offsets) << c.w << "x" << c.h;
}

TEST(EmbedViews, CropsCutTheirSquareFromTheLongSide) {
  // Red encodes the column: each crop's mean red tells where it was cut.
  lx_image::RgbImage frame(300, 100);
  for (std::uint32_t y = 0; y < 100; ++y)
    for (std::uint32_t x = 0; x < 300; ++x) frame.at(x, y)[0] = static_cast<std::uint8_t>(x * 255 / 299);
  const auto views = view_crops(frame);
  // The whole frame comes first, then the crops at 0, 100 and 200.
  ASSERT_EQ(views.size(), 4u);
  for (std::size_t i = 0; i < views.size(); ++i) {
    EXPECT_EQ(views[i].width, VIEW_SIDE);
    EXPECT_EQ(views[i].height, VIEW_SIDE);
  }
  const auto mean_red = [](const lx_image::RgbImage& v) {
    double s = 0.0;
    for (std::size_t i = 0; i < v.data.size(); i += 3) s += v.data[i];
    return s / static_cast<double>(v.pixel_count());
  };
  // Columns 0 to 99 average 49.5, which the ramp turns into 49.5 * 255 / 299, about 42. The
  // tolerance of 1 covers the ramp's rounding down to whole numbers and the resizing.
  EXPECT_NEAR(mean_red(views[0]), 127.5, 1.0);
  EXPECT_NEAR(mean_red(views[1]), 49.5 * 255 / 299, 1.0);
  EXPECT_NEAR(mean_red(views[2]), 149.5 * 255 / 299, 1.0);
  EXPECT_NEAR(mean_red(views[3]), 249.5 * 255 / 299, 1.0);
}

TEST(EmbedTensor, IsPlanarAndNormalisedPerChannel) {
  lx_image::RgbImage view = lx_image::test::constant(VIEW_SIDE, VIEW_SIDE, {0, 128, 255});
  // One differing pixel, 51 / 255 = 0.2, shows that the second value is the red of the next pixel
  // in the row and not the green of the first.
  view.at(1, 0)[0] = 51;
  const std::vector<float> t = to_tensor(view, CLIP);
  ASSERT_EQ(t.size(), TENSOR_VALUES);
  const std::size_t plane = std::size_t{VIEW_SIDE} * VIEW_SIDE;
  EXPECT_FLOAT_EQ(t[0], (0.0f - 0.48145466f) / 0.26862954f);
  EXPECT_FLOAT_EQ(t[1], (0.2f - 0.48145466f) / 0.26862954f);
  EXPECT_FLOAT_EQ(t[plane], (128.0f / 255.0f - 0.4578275f) / 0.26130258f);
  EXPECT_FLOAT_EQ(t[2 * plane + 5], (1.0f - 0.40821073f) / 0.27577711f);
}

TEST(FallbackEmbedding, AUniformFrameHasItsColourInEveryCellAndOneLumaBin) {
  for (const std::uint8_t v : {std::uint8_t{0}, std::uint8_t{17}, std::uint8_t{128}, std::uint8_t{255}}) {
    const std::vector<float> e = fallback_embedding(lx_image::test::constant(37, 23, {v, v, v}));
    ASSERT_EQ(e.size(), FALLBACK_VALUES);
    const double c = v / 255.0;
    // White gives 1.0 * 16 = 16, one past the last bin, so it is held at 15. A value of 17 gives
    // 1.07 and falls in bin 1.
    const int bin = std::min(static_cast<int>(c * 16.0), 15);
    // Before scaling there are 48 colour values of c and one luma bin of 0.5, so the squared
    // length is 48 * c * c + 0.25. For black the bin alone remains and becomes 1.
    const double norm = std::sqrt(48.0 * c * c + 0.25);
    for (int i = 0; i < 48; ++i) EXPECT_NEAR(e[i], c / norm, 1e-6) << int{v} << " value " << i;
    for (int b = 0; b < 16; ++b) EXPECT_NEAR(e[48 + b], b == bin ? 0.5 / norm : 0.0, 1e-6) << int{v} << " bin " << b;
  }
}

TEST(FallbackEmbedding, MatchesTheIndependentReference) {
  const double want[64] = {  // tests/reference/measures.py
      0.0566038809, 0.0557982826, 0.143587298,  0.112041764,  0.0471487008, 0.142320601,  0.162179659,
      0.0298495372, 0.128005331,  0.22800552,   0.0298495372, 0.136612513,  0.0566038809, 0.119260349,
      0.14728139,   0.112041764,  0.111532965,  0.141811802,  0.162179659,  0.0960781979, 0.12814313,
      0.22800552,   0.0960781979, 0.145187895,  0.0305279358, 0.162391658,  0.133570319,  0.0963537973,
      0.162391658,  0.128906329,  0.162179659,  0.162391658,  0.126712133,  0.22800552,   0.162391658,
      0.130257826,  0.0286199398, 0.182722416,  0.109874069,  0.0963537973, 0.228705119,  0.130501625,
      0.162179659,  0.228705119,  0.128858629,  0.22800552,   0.228705119,  0.131747123,  0.00228065145,
      0.00354768004, 0.00667301721, 0.00827792009, 0.00924930867, 0.0106852744, 0.0112343201, 0.0108542115,
      0.0111498515, 0.011361023,  0.0110231487, 0.0107275087, 0.00844685723, 0.00667301721, 0.00371661718,
      0.00384332004};
  const std::vector<float> e = fallback_embedding(test::pattern(64, 48));
  ASSERT_EQ(e.size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_NEAR(e[i], want[i], 1e-7) << i;
  EXPECT_NEAR(length(e), 1.0, 1e-6);
}

TEST(FallbackEmbedding, OnePixelFillsOneCellAndEmptyFramesGiveZeros) {
  const std::vector<float> one = fallback_embedding(lx_image::test::constant(1, 1, {255, 0, 0}));
  EXPECT_GT(one[0], 0.0f);
  // The single pixel belongs to the first cell, values 0 to 2. Cells that receive no pixel must be
  // exactly zero, not the result of dividing by a count of zero.
  for (int i = 3; i < 48; ++i) EXPECT_EQ(one[i], 0.0f) << i;
  EXPECT_EQ(fallback_embedding(lx_image::RgbImage(0, 4)), std::vector<float>(64, 0.0f));
}

TEST(EmbedNormalize, ScalesToUnitLengthAndLeavesZerosAlone) {
  std::vector<float> v = {3.0f, 4.0f};
  normalize(v);
  EXPECT_FLOAT_EQ(v[0], 0.6f);
  EXPECT_FLOAT_EQ(v[1], 0.8f);
  std::vector<float> zeros(5, 0.0f);
  // A zero vector has no direction to keep; dividing by its length would turn every value into
  // NaN.
  normalize(zeros);
  EXPECT_EQ(zeros, std::vector<float>(5, 0.0f));
}

TEST(EmbedNormalize, AccumulatesOverTheShorterLength) {
  std::vector<float> sum;
  const std::vector<float> a = {1, 2, 3}, b = {10, 20}, c = {1, 1, 1, 1};
  // The flag marks the first view, which sets the length to 3. After that b reaches only two
  // values and the fourth of c is dropped: 1 + 10 + 1 = 12, 2 + 20 + 1 = 23, 3 + 1 = 4.
  add_view(sum, a, true);
  add_view(sum, b, false);
  add_view(sum, c, false);
  EXPECT_EQ(sum, (std::vector<float>{12, 23, 4}));
}

}  // namespace
}  // namespace lx_ml::embed
