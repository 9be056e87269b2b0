#include "lx_image/raw_color.hpp"

#include <gtest/gtest.h>

#include "lx_image/decode.hpp"

namespace lx_image {
namespace {

using namespace raw_color;

std::optional<float> ceiling_of(const std::vector<std::uint16_t>& v, float wf) {
  return sensor_ceiling(Samples(std::span<const std::uint16_t>(v)), wf);
}

// Samples spread smoothly over 0..14000 plus `spike` copies of one level.
std::vector<std::uint16_t> spread_with_spike(std::size_t n, std::uint16_t level, std::size_t spike) {
  std::vector<std::uint16_t> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(static_cast<std::uint16_t>((i * 7919) % 14000));
  v.insert(v.end(), spike, level);
  return v;
}

TEST(SensorCeiling, FindsTheSpikeWhereTheSensorReallySaturates) {
  struct Case {
    const char* what;
    std::vector<std::uint16_t> samples;
    float wf;
    std::optional<float> want;
  };
  std::vector<std::uint16_t> hump = spread_with_spike(100000, 0, 0);
  for (int d = -8; d <= 8; ++d) hump.insert(hump.end(), 500, static_cast<std::uint16_t>(15800 + d));
  std::vector<std::uint16_t> top = spread_with_spike(100000, 65535, 3000);
  std::vector<std::uint16_t> few(25, 15800);  // 25 > 20 x the empty neighbourhood's floor of 1
  few.push_back(100);
  std::vector<std::uint16_t> tail = spread_with_spike(100000, 15000, 3000);
  tail.insert(tail.end(), 400, 16000);  // more than a twentieth of the spike above it
  const Case cases[] = {
      {"14-bit file piling up at 15800", spread_with_spike(100000, 15800, 3000), 16383.0f, 15800.0f},
      {"a smooth hump is no spike", hump, 16383.0f, std::nullopt},
      {"a spike at 65535 is never reported", top, 16383.0f, std::nullopt},
      {"fewer than 5000 samples: spike and tail decide", few, 16383.0f, 15800.0f},
      {"a heavy tail above the spike", tail, 16383.0f, std::nullopt},
      {"no samples", {}, 16383.0f, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ceiling_of(c.samples, c.wf), c.want) << c.what;
  // Float samples count at their floor; negative and non-finite ones not at all.
  std::vector<float> f(20000, 100.0f);
  f.insert(f.end(), 3000, 15800.7f);
  f.insert(f.end(), 10, -1.0f);
  f.insert(f.end(), 10, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(sensor_ceiling(Samples(std::span<const float>(f)), 16383.0f), 15800.0f);
}

TEST(PanasonicBlack, RaisesTheBlackLevelByFifteenWhenTheDataAgrees) {
  struct Case {
    const char* make;
    std::size_t below;  // samples of 100 under the raised black, of 10000
    std::optional<float> want;
  };
  const Case cases[] = {
      {"Panasonic", 200, 143.0f},    // 2 % below: accepted
      {"PANASONIC", 0, 143.0f},
      {"Panasonic", 201, std::nullopt},
      {"Panasonic Corporation", 0, std::nullopt},
      {"Canon", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<std::uint16_t> samples(100 * 100, 400);
    std::fill_n(samples.begin(), c.below, 100);
    RawImage image;
    image.width = 100;
    image.height = 100;
    image.samples = std::span<const std::uint16_t>(samples);
    image.black_level = 128.0f;
    image.make = c.make;
    image.active_area = Rect{0, 0, 100, 100};
    EXPECT_EQ(panasonic_black(image), c.want) << c.make << " " << c.below;
  }
}

TEST(DaylightFromMatrix, IdentityGivesTheD65WhiteRatios) {
  const auto m = daylight_from_matrix({1, 0, 0, 0, 1, 0, 0, 0, 1});
  ASSERT_TRUE(m);
  EXPECT_NEAR((*m)[0], 1.0521f, 1e-3f);
  EXPECT_EQ((*m)[1], 1.0f);
  EXPECT_NEAR((*m)[2], 0.9184f, 1e-3f);
  EXPECT_FALSE(daylight_from_matrix({1, 0, 0, 0, -1, 0, 0, 0, 1}));  // a negative response
  EXPECT_FALSE(daylight_from_matrix({30, 0, 0, 0, 1, 0, 0, 0, 1}));  // ratio below 0.05
}

TEST(CamToSrgb, TakesTheD65MatrixElseAnotherAndNeedsNineValues) {
  RawImage image;
  image.color_matrices = {{17, {1, 0, 0, 0, 1, 0, 0, 0, 1}}};
  const auto m = cam_to_srgb(image);
  ASSERT_TRUE(m);
  // XYZ->camera identity: A = sRGB->XYZ with rows normalised; M = A^-1 maps
  // camera white (1, 1, 1) to sRGB white.
  for (int r = 0; r < 3; ++r) EXPECT_NEAR((*m)[r * 3] + (*m)[r * 3 + 1] + (*m)[r * 3 + 2], 1.0f, 1e-4f);
  image.color_matrices = {{17, std::vector<float>(12, 0.5f)}};
  EXPECT_FALSE(cam_to_srgb(image));
  image.color_matrices.clear();
  EXPECT_FALSE(cam_to_srgb(image));
}

TEST(ToLinearSrgb, BlackStaysBlackAndHighlightsRollOffBelowOne) {
  const Mat3 identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(to_linear_srgb({0, 0, 0}, {1, 1, 1}, identity, 0.0f), (Rgb{0, 0, 0}));
  const Rgb hot = to_linear_srgb({50, 40, 60}, {1, 1, 1}, identity, 1.0f);
  for (float v : hot) {
    EXPECT_LE(v, 1.0f);  // 0.85 + 0.14999998 rounds to 1 in single precision
    EXPECT_GT(v, 0.99f);
  }
  // Mid-tones below the knee pass unchanged; the soft floor lifts nothing there.
  const Rgb mid = to_linear_srgb({0.5f, 0.4f, 0.3f}, {1, 1, 1}, identity, 0.0f);
  EXPECT_NEAR(mid[0], 0.5f, 1e-4f);
  EXPECT_NEAR(mid[1], 0.4f, 1e-4f);
  EXPECT_NEAR(mid[2], 0.3f, 1e-4f);
}

TEST(BoxBlur, RepeatsEdgesEvenWhenTheRadiusExceedsTheFrame) {
  std::vector<float> plane = {0, 0, 3};
  box_blur(plane, 3, 1, 5);
  // x = 0: window -5..5 holds six 0s (edge), one 0 and four 3s: 12 / 11.
  EXPECT_NEAR(plane[0], 12.0f / 11.0f, 1e-6f);
  std::vector<float> flat(7 * 5, 2.0f);
  box_blur(flat, 7, 5, 9);
  for (float v : flat) EXPECT_NEAR(v, 2.0f, 1e-5f);
}

TEST(Render, RefusesAShortIntermediateAndEncodesWhiteAsFullScale) {
  const Mat3 identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_FALSE(render(4, 4, std::vector<float>(3 * 15, 0.5f), {1, 1, 1}, identity));
  const auto grey = render(4, 4, std::vector<float>(3 * 16, 0.18f), {1, 1, 1}, identity);
  ASSERT_TRUE(grey);
  // 0.18 linear is sRGB 0.46136 -> 30235.5 of 65535.
  for (auto v : grey->data) EXPECT_NEAR(v, 30235.5, 1);
}

TEST(AsShotFromRaw, ACameraSeeingSrgbReportsDaylightForAWhiteNeutral) {
  RawImage image;
  // XYZ -> camera = the inverse of sRGB -> XYZ (the camera sees linear sRGB).
  const float inv[9] = {3.2404542f, -1.5371385f, -0.4985314f, -0.9692660f, 1.8760108f,
                        0.0415560f, 0.0556434f,  -0.2040259f, 1.0572252f};
  for (int i = 0; i < 9; ++i) image.xyz_to_cam[i / 3][i % 3] = inv[i];
  image.wb_coeffs = {1.0f, 1.0f, 1.0f, 0.0f};
  const auto wb = decode::asshot_from_raw(image);
  ASSERT_TRUE(wb);
  EXPECT_NEAR(wb->temperature, 6504.0f, 60.0f);
  EXPECT_NEAR(wb->tint, 0.0f, 15.0f);
  image.wb_coeffs = {2.0f, 0.0f, 1.5f, 0.0f};
  EXPECT_FALSE(decode::asshot_from_raw(image));  // a zero coefficient: none at all
}

}  // namespace
}  // namespace lx_image
