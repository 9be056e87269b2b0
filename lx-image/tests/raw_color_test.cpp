#include "lx_image/raw_color.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

#include "lx_image/decode.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"
#include "simd.hpp"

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
      // Counted in blocks on the pool: a spike split across blocks adds up.
      {"a 24 MP sensor's worth piling up at 15800", spread_with_spike(24'000'000, 15800, 60'000), 16383.0f, 15800.0f},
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
  // A plane shorter than its stated size is left alone (it was read and
  // written past its end).
  std::vector<float> short_plane = {1, 2, 3, 4, 5};
  box_blur(short_plane, 3, 3, 1);
  EXPECT_EQ(short_plane, (std::vector<float>{1, 2, 3, 4, 5}));
}

TEST(Render, RefusesAShortIntermediateAndEncodesWhiteAsFullScale) {
  const Mat3 identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_FALSE(render(4, 4, std::vector<float>(3 * 15, 0.5f), {1, 1, 1}, identity));
  const auto grey = render(4, 4, std::vector<float>(3 * 16, 0.18f), {1, 1, 1}, identity);
  ASSERT_TRUE(grey);
  // 0.18 linear is sRGB 0.46136 -> 30235.5 of 65535.
  for (auto v : grey->data) EXPECT_NEAR(v, 30235.5, 1);
}

// The rendering as the per-pixel functions define it: the measure plane,
// two box passes, then to_linear_srgb and the sRGB encoding with libm's
// power for every pixel.
Rgb16Image plain_render(std::uint32_t w, std::uint32_t h, const std::vector<float>& px, const Multipliers& g,
                        const Mat3& m) {
  std::vector<float> q(std::size_t{w} * h);
  for (std::size_t i = 0; i < q.size(); ++i) {
    const float r = num::clamp(px[i * 3], 0.0f, 1.0f), gg = num::clamp(px[i * 3 + 1], 0.0f, 1.0f),
                b = num::clamp(px[i * 3 + 2], 0.0f, 1.0f);
    q[i] = (r + gg + b) * 0.5f / 3.0f + std::min({r, gg, b}) * 0.5f;
  }
  const std::uint32_t radius = std::max<std::uint32_t>(1, std::max(w, h) / 32 / 25);
  box_blur(q, w, h, radius);
  box_blur(q, w, h, radius);
  Rgb16Image out(w, h);
  for (std::size_t i = 0; i < q.size(); ++i) {
    const Rgb v = to_linear_srgb({px[i * 3], px[i * 3 + 1], px[i * 3 + 2]}, g, m, q[i]);
    for (int c = 0; c < 3; ++c) {
      const float x = num::clamp(v[c], 0.0f, 1.0f);
      const float e = x <= 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 1.0f / 2.4f) - 0.055f;
      out.data[i * 3 + c] = num::to_u16(e * 65535.0f);
    }
  }
  return out;
}

// A camera's matrix with the negative lobes real ones have (the benchmark
// camera's), its as-shot multipliers, and an identity camera.
const Mat3 kCamera = [] {
  RawImage image;
  image.color_matrices = {{kD65, {0.9f, -0.3f, -0.1f, -0.4f, 1.2f, 0.2f, -0.05f, 0.15f, 0.6f}}};
  return *cam_to_srgb(image);
}();
constexpr Multipliers kAsShot = {2.0f, 1.0f, 1.4285715f};
constexpr Mat3 kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// The vector rendering's exp, ln and power differ from libm's in their last
// bits: a 16-bit sample may round to a neighbouring value, no more.
constexpr int kVectorUnits = 1;

TEST(Render, FollowsThePerPixelFunctionsOnATableOfRenders) {
  struct Case {
    const char* what;
    std::uint32_t w, h;
    std::function<float(std::mt19937&, std::size_t)> value;  // (rng, sample index)
    Multipliers g;
    Mat3 m;
  };
  const auto uniform = [](float lo, float hi) {
    return [lo, hi](std::mt19937& rng, std::size_t) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
  };
  // Blocks of 40 x 40 at random levels up to three times the white: the
  // blurred measure passes 0.8 inside the bright ones.
  const auto blocks = [](std::uint32_t w) {
    return [w](std::mt19937& rng, std::size_t i) {
      const std::size_t pixel = i / 3, x = pixel % w, y = pixel / w;
      std::mt19937 block(static_cast<unsigned>((y / 40) * 1000 + x / 40));
      const float level = std::uniform_real_distribution<float>(0.0f, 3.0f)(block);
      return level * std::uniform_real_distribution<float>(0.97f, 1.0f)(rng);
    };
  };
  const Case cases[] = {
      {"mid-tones through a real camera's matrix", 130, 67, uniform(0.0f, 1.0f), kAsShot, kCamera},
      {"deep shadows, where the soft floor works", 97, 31, uniform(0.0f, 0.01f), kAsShot, kCamera},
      {"clipped highlights desaturated by the measure", 200, 160, blocks(200), kAsShot, kCamera},
      {"values below black and far above white", 64, 64, uniform(-0.3f, 2.5f), kAsShot, kCamera},
      {"an identity camera's grey levels", 256, 3, uniform(0.0f, 1.2f), {1, 1, 1}, kIdentity},
      {"one pixel", 1, 1, uniform(0.0f, 1.0f), kAsShot, kCamera},
      {"a long edge that blurs at radius 2", 1700, 3, uniform(0.0f, 1.5f), kAsShot, kCamera},
  };
  for (const Case& c : cases) {
    std::mt19937 rng(7);
    std::vector<float> px(std::size_t{c.w} * c.h * 3);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = c.value(rng, i);
    const Rgb16Image want = plain_render(c.w, c.h, px, c.g, c.m);
    const auto got = render(c.w, c.h, px, c.g, c.m);
    ASSERT_TRUE(got) << c.what;
    int worst = 0, worst_level = 0;
    for (std::size_t i = 0; i < want.data.size(); ++i) {
      worst = std::max(worst, std::abs(int{got->data[i]} - int{want.data[i]}));
      const int level = std::abs(int{num::to_u8(got->data[i] / 257.0f)} - int{num::to_u8(want.data[i] / 257.0f)});
      worst_level = std::max(worst_level, level);
    }
    EXPECT_LE(worst, kVectorUnits) << c.what;
    EXPECT_LE(worst_level, 1) << c.what;
  }
}

TEST(Render, TheDecodersLayoutThreadsAndInstructionSetsGiveTheSameBytes) {
  constexpr std::uint32_t w = 301, h = 203;
  std::mt19937 rng(3);
  std::vector<std::uint16_t> quads(std::size_t{w} * h * 4);
  for (auto& v : quads) v = static_cast<std::uint16_t>(rng() % 65536);
  std::vector<float> floats(std::size_t{w} * h * 3);
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i)
    for (int c = 0; c < 3; ++c) floats[i * 3 + c] = quads[i * 4 + c] * (1.0f / 65535.0f);
  const std::span<const std::uint16_t[4]> decoded(reinterpret_cast<const std::uint16_t(*)[4]>(quads.data()),
                                                  std::size_t{w} * h);
  const auto want = render(w, h, floats, kAsShot, kCamera);
  ASSERT_TRUE(want);
  std::optional<Rgb16Image> one, baseline;
  parallel::with_threads(1, [&] { one = render(w, h, decoded, kAsShot, kCamera); });
  simd::force_baseline(true);
  baseline = render(w, h, decoded, kAsShot, kCamera);
  simd::force_baseline(false);
  // Every row is reported read once, in order, in bands.
  std::uint32_t next = 0, bands = 0;
  const auto many = render(w, h, decoded, kAsShot, kCamera, [&](std::uint32_t y0, std::uint32_t y1) {
    EXPECT_EQ(y0, next);
    EXPECT_GT(y1, y0);
    next = y1;
    ++bands;
  });
  EXPECT_EQ(next, h);
  EXPECT_GT(bands, 1u);
  EXPECT_EQ(many, want);
  EXPECT_EQ(one, want);
  EXPECT_EQ(baseline, want);
  EXPECT_FALSE(render(w, h, decoded.first(decoded.size() - 1), kAsShot, kCamera));
}

TEST(BoxBlur, ColumnStripsInPlaceGiveTheBitsOfWholeRowPasses) {
  // The passes as written over whole rows, with a copy of the source.
  const auto whole = [](std::vector<float> p, std::int64_t w, std::int64_t h, std::int64_t r) {
    const float inv = 1.0f / static_cast<float>(2 * r + 1);
    const auto at = [](std::int64_t i, std::int64_t n) { return std::clamp<std::int64_t>(i, 0, n - 1); };
    for (std::int64_t y = 0; y < h; ++y) {
      const std::vector<float> row(p.begin() + y * w, p.begin() + (y + 1) * w);
      float sum = 0.0f;
      for (std::int64_t k = -r; k <= r; ++k) sum += row[at(k, w)];
      for (std::int64_t x = 0; x < w; ++x) {
        p[y * w + x] = sum * inv;
        sum += row[at(x + r + 1, w)] - row[at(x - r, w)];
      }
    }
    const std::vector<float> src = p;
    std::vector<float> sums(w, 0.0f);
    for (std::int64_t k = -r; k <= r; ++k)
      for (std::int64_t x = 0; x < w; ++x) sums[x] += src[at(k, h) * w + x];
    for (std::int64_t y = 0; y < h; ++y)
      for (std::int64_t x = 0; x < w; ++x) {
        p[y * w + x] = sums[x] * inv;
        sums[x] += src[at(y + r + 1, h) * w + x] - src[at(y - r, h) * w + x];
      }
    return p;
  };
  struct Case {
    std::uint32_t w, h, r;
  };
  // Several strips of columns with a short last one; a radius beyond the
  // height; a single row and a single column.
  const Case cases[] = {{300, 257, 1}, {300, 257, 7}, {129, 20, 40}, {500, 1, 3}, {1, 90, 2}};
  for (const Case& c : cases) {
    std::mt19937 rng(c.w * 31 + c.r);
    std::vector<float> plane(std::size_t{c.w} * c.h);
    for (auto& v : plane) v = std::uniform_real_distribution<float>(0.0f, 1.0f)(rng);
    const std::vector<float> want = whole(plane, c.w, c.h, c.r);
    box_blur(plane, c.w, c.h, c.r);
    EXPECT_EQ(plane, want) << c.w << " x " << c.h << " radius " << c.r;
  }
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
