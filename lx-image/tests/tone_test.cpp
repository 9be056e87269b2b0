#include "lx_image/engine/tone.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "lx_image/engine/srgb.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"
#include "test_frames.hpp"

namespace lx_image::engine {
namespace {

// Decoding through the 256-entry table and encoding by the formula do not
// round-trip every level exactly; one level either way is the most they miss by.
constexpr int kLutRoundTripSlack = 1;

TEST(CurveLut, EmptyCurveIsTheIdentity) {
  const CurveLut lut = build_curve_lut({});
  for (int i = 0; i < 256; ++i) EXPECT_NEAR(lut[i], i / 255.0f, 1e-6f) << i;
}

TEST(CurveLut, AnchorsAndCloseNeighboursFollowTheirRules) {
  struct Case {
    const char* name;
    std::vector<CurvePoint> points;
    int index;
    float expect;
  } cases[] = {
      // (0, 0.2) loses to the anchor (0, 0): the curve still starts at 0.
      {"point at x=0 loses to the anchor", {{0.0f, 0.2f}}, 0, 0.0f},
      // (1, 0.8) replaces the anchor (1, 1).
      {"point at x=1 replaces the anchor", {{1.0f, 0.8f}}, 255, 0.8f},
      {"point clamped into the unit square", {{1.5f, 2.0f}}, 255, 1.0f},
      {"a mid point is hit exactly at its level", {{0.6f, 0.3f}}, 153, 0.3f},
      // The second of two points 0.00005 apart is dropped: the first one's y holds.
      {"second of two close points dropped", {{0.6f, 0.3f}, {0.60005f, 0.9f}}, 153, 0.3f},
  };
  for (const Case& c : cases) EXPECT_NEAR(build_curve_lut(c.points)[c.index], c.expect, 1e-6f) << c.name;
}

TEST(CurveLut, IsMonotoneForMonotonePointsAndStaysInRange) {
  const std::vector<CurvePoint> pts = {{0.2f, 0.05f}, {0.5f, 0.6f}, {0.7f, 0.62f}, {0.9f, 0.99f}};
  const CurveLut lut = build_curve_lut(pts);
  for (int i = 1; i < 256; ++i) {
    EXPECT_GE(lut[i], lut[i - 1]) << i;
    EXPECT_LE(lut[i], 1.0f);
  }
}

TEST(OutputLuts, MidtonesPointAppearsFromHalfAUnit) {
  // Midtones 0.4 add no point; 0.5 adds (0.5, 0.5024).
  const OutputLuts none = build_output_luts(CurveDials{.midtones = 0.4f});
  const OutputLuts some = build_output_luts(CurveDials{.midtones = 0.5f});
  for (int i = 0; i < 256; ++i) EXPECT_NEAR(none[0][i], i / 255.0f, 1e-6f);
  // The curve through (0.5, 0.5024) lifts level 128 (x = 0.50196) above its identity value.
  EXPECT_GT(some[1][128], 128 / 255.0f + 0.001f);
}

TEST(OutputLuts, TheMidtonesDialIsTheCurvePointItAlwaysWas) {
  // The master table of a midtones dial m is the curve through the single
  // point (0.5, 0.5 + 0.48 m / 100), kept within 0.02 ... 0.98, from half a
  // unit either way; stored edits rely on these exact tables.
  for (float m : {-100.0f, -150.0f, -37.5f, -0.5f, -0.49f, 0.5f, 10.0f, 63.25f, 100.0f, 120.0f, NAN}) {
    std::vector<CurvePoint> point;
    if (std::fabs(m) >= 0.5f) point.push_back({0.5f, std::clamp(0.5f + m / 100.0f * 0.48f, 0.02f, 0.98f)});
    const CurveLut mid = build_curve_lut(point);
    const CurveLut identity = build_curve_lut({});
    const OutputLuts luts = build_output_luts(CurveDials{.midtones = m});
    for (int i = 0; i < 256; ++i)
      ASSERT_EQ(luts[1][i], identity[num::to_u8(mid[i] * 255.0f)]) << "midtones " << m << " level " << i;
  }
}

TEST(OutputLuts, WhitesAndBlacksMoveTheEnds) {
  struct Case {
    const char* name;
    float whites, blacks;
    int level;
    float expect;
  } cases[] = {
      {"blacks +100 lift the output black", 0, 100, 0, 106.0f / 255.0f},
      {"blacks -100 raise the input black point", 0, -100, 106, 0.0f},
      {"whites +100 lower the input white point", 100, 0, 149, 1.0f},
      {"whites -100 lower the output white", -100, 0, 255, 149.0f / 255.0f},
  };
  for (const Case& c : cases) {
    const OutputLuts t = build_output_luts(CurveDials{.whites = c.whites, .blacks = c.blacks});
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(t[ch][c.level], c.expect, 1e-6f) << c.name;
  }
}

TEST(WhiteBalance, MultipliersFollowTheTargetAndItsLimits) {
  const AsShotWb shot = std::pair{5000.0f, 0.0f};
  const auto same = wb_multipliers(5000.0f, 0.0f, shot);
  EXPECT_NEAR(same.first, 1.0f, 1e-6f);
  EXPECT_NEAR(same.second, 1.0f, 1e-6f);
  // A warmer target raises red and lowers blue.
  const auto warm = wb_multipliers(8000.0f, 0.0f, shot);
  EXPECT_GT(warm.first, 1.0f);
  EXPECT_LT(warm.second, 1.0f);
  // Out-of-range targets behave as the limits.
  EXPECT_EQ(wb_multipliers(1000.0f, 0.0f, shot), wb_multipliers(1800.0f, 0.0f, shot));
  EXPECT_EQ(wb_multipliers(20000.0f, 0.0f, shot), wb_multipliers(15000.0f, 0.0f, shot));
  // No as-shot value reads as 6500 K, tint 0.
  EXPECT_EQ(wb_multipliers(4000.0f, 10.0f, std::nullopt), wb_multipliers(4000.0f, 10.0f, std::pair{6500.0f, 0.0f}));
  // A tint alone, without a temperature, switches nothing on.
  EXPECT_FALSE(op_values(ToneDials{.wb_tint = 40.0f}, shot).wb_on);
}

TEST(OpValues, DialEndsGiveTheDocumentedStrengths) {
  const OpValues v = op_values(ToneDials{.ev = 1.0f, .contrast = 100.0f, .highlights = 100.0f, .shadows = -250.0f,
                                         .saturation = 150.0f, .vibrance = -50.0f},
                               std::nullopt);
  EXPECT_EQ(v.gain, 2.0f);
  EXPECT_EQ(v.c_exp, 1.75f);
  EXPECT_NEAR(v.hl_ev, 2.5f, 1e-6f);
  EXPECT_NEAR(v.sh_ev, -2.5f, 1e-6f);
  EXPECT_EQ(v.sat, 1.0f);
  EXPECT_EQ(v.vib, -1.0f);
  EXPECT_TRUE(v.contrast_on && v.zones_on && v.satvib_on);
  const OpValues vig = op_values(ToneDials{.vignette_amount = -30.0f}, std::nullopt);
  EXPECT_TRUE(vig.vignette_on);
  EXPECT_NEAR(vig.vig_inner, 0.4385f, 1e-6f);
  EXPECT_NEAR(vig.vig_outer, 1.2065f, 1e-6f);
  EXPECT_FALSE(op_values(ToneDials{.vignette_amount = 0.009f}, std::nullopt).vignette_on);
  EXPECT_TRUE(op_values(ToneDials{.contrast = std::nanf("")}, std::nullopt).contrast_on);
}

LinearImage linear_of(std::initializer_list<float> rgb, std::uint32_t w = 1, std::uint32_t h = 1) {
  LinearImage l;
  l.width = w;
  l.height = h;
  for (std::uint32_t i = 0; i < w * h; ++i) l.data.insert(l.data.end(), rgb);
  return l;
}

TEST(LinearOps, PivotsHighlightsAndVignetteActAsSpecified) {
  {  // Contrast +100 keeps 18 % grey.
    LinearImage l = linear_of({0.18f, 0.18f, 0.18f});
    apply_linear_ops(l, op_values(ToneDials{.contrast = 100.0f}, std::nullopt));
    EXPECT_NEAR(l.data[0], 0.18f, 1e-6f);
  }
  {  // Highlights +100 multiply a white pixel by about 2^2.5.
    LinearImage l = linear_of({1.0f, 1.0f, 1.0f});
    apply_linear_ops(l, op_values(ToneDials{.highlights = 100.0f}, std::nullopt));
    EXPECT_NEAR(l.data[1], std::exp2(2.5f), 1e-3f);
  }
  {  // Vignette -100: x0.25 at and beyond vig_outer, untouched inside vig_inner.
    LinearImage l = linear_of({0.5f, 0.5f, 0.5f}, 101, 101);
    const OpValues v = op_values(ToneDials{.vignette_amount = -100.0f, .vignette_size = 100.0f,
                                           .vignette_feather = 0.0f},
                                 std::nullopt);
    ASSERT_LT(v.vig_outer, 1.0f);  // inner 0.07, outer 0.13
    apply_linear_ops(l, v);
    EXPECT_FLOAT_EQ(l.data[(50 * 101 + 50) * 3], 0.5f);  // the centre
    EXPECT_FLOAT_EQ(l.data[0], 0.125f);                  // a corner
  }
}

TEST(DevelopCpu, NeutralValuesKeepEveryGreyLevel) {
  RgbImage grey(256, 1);
  for (int i = 0; i < 256; ++i) std::fill_n(grey.at(i, 0), 3, static_cast<std::uint8_t>(i));
  const RgbImage out = develop_cpu(grey, op_values(ToneDials{}, std::nullopt), build_output_luts(CurveDials{}));
  for (int i = 0; i < 256; ++i)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(out.at(i, 0)[c], i, kLutRoundTripSlack) << i;
}

TEST(DevelopCpu, FusedPathEqualsTheStepByStepSequence) {
  const RgbImage frame = test::scene(67, 41);
  ToneDials d{.wb_temp = 4200.0f, .wb_tint = 12.0f, .ev = 0.3f, .contrast = 35.0f, .highlights = -40.0f,
              .shadows = 30.0f, .saturation = 20.0f, .vibrance = 15.0f, .vignette_amount = -25.0f};
  const std::vector<CurvePoint> curve = {{0.25f, 0.2f}, {0.75f, 0.82f}};
  const OutputLuts luts = build_output_luts(CurveDials{.midtones = 10.0f, .whites = 5.0f, .curve = curve});
  for (bool ranges : {false, true}) {
    if (ranges) d.ranges = {*color::RangeOps::from_dials({.hue = 20.0f, .saturation = 40.0f, .brightness = 10.0f})};
    const OpValues v = op_values(d, std::pair{5500.0f, 3.0f});
    // The plain sequence: linear frame, operators, encode, tables.
    LinearImage l = LinearImage::from_rgb8(frame);
    apply_linear_ops(l, v);
    RgbImage expect(frame.width, frame.height);
    for (std::size_t i = 0; i < l.data.size(); ++i) {
      const float s = lx_core::srgb::encode(l.data[i]);
      const int k = num::to_u8(s * 255.0f);
      expect.data[i] = num::to_u8(luts[i % 3][k] * 255.0f);
    }
    EXPECT_EQ(develop_cpu(frame, v, luts), expect) << (ranges ? "with ranges" : "without ranges");
  }
}

TEST(DevelopCpu, SameBytesFromOneAndManyThreads) {
  const RgbImage frame = test::scene(641, 403);
  ToneDials d{.ev = -0.2f, .contrast = 20.0f, .shadows = 40.0f, .vibrance = 30.0f, .vignette_amount = 30.0f};
  d.ranges = {*color::RangeOps::from_dials({.hue = 220.0f, .saturation = -50.0f}),
              *color::RangeOps::from_dials({.neutrals = true, .hue = 40.0f, .saturation = 30.0f})};
  const OpValues v = op_values(d, std::nullopt);
  const OutputLuts luts = build_output_luts(CurveDials{.blacks = -10.0f});
  RgbImage one, many;
  parallel::with_threads(1, [&] { one = develop_cpu(frame, v, luts); });
  parallel::with_threads(8, [&] { many = develop_cpu(frame, v, luts); });
  EXPECT_EQ(one, many);
}

TEST(LinearStats, OnePixelGivesItsLumaForEveryPercentile) {
  const LinearImage l = linear_of({0.5f, 0.25f, 1.0f});
  const LinearStats s = l.stats();
  const float y = (0.2126f * 0.5f + 0.7152f * 0.25f) + 0.0722f * 1.0f;
  EXPECT_EQ(s.p01, y);
  EXPECT_EQ(s.p50, y);
  EXPECT_EQ(s.p99, y);
  EXPECT_EQ(s.mean_rgb, (std::array<float, 3>{0.5f, 0.25f, 1.0f}));
  EXPECT_EQ(LinearImage{}.stats().p50, 0.0f);
}

TEST(LinearStats, EightBitFramesMeasureExactlyAsTheirLinearImage) {
  // Sizes below and above the sampling threshold (every pixel, then every
  // second one), one pixel and none.
  struct Case {
    std::uint32_t w, h;
  };
  const Case cases[] = {{61, 47}, {700, 600}, {1, 1}, {0, 0}};
  for (const Case& c : cases) {
    const RgbImage frame = test::noise(c.w, c.h, 11);
    const LinearStats direct = LinearImage::stats_of_rgb8(frame);
    const LinearStats via = LinearImage::from_rgb8(frame).stats();
    EXPECT_EQ(direct.p01, via.p01) << c.w << "x" << c.h;
    EXPECT_EQ(direct.p50, via.p50) << c.w << "x" << c.h;
    EXPECT_EQ(direct.p99, via.p99) << c.w << "x" << c.h;
    EXPECT_EQ(direct.mean_rgb, via.mean_rgb) << c.w << "x" << c.h;
  }
}

TEST(LinearStats, PercentilesOfARampSortInTotalOrder) {
  LinearImage l;
  l.width = 100;
  l.height = 1;
  for (int i = 99; i >= 0; --i) l.data.insert(l.data.end(), {i / 100.0f, i / 100.0f, i / 100.0f});
  const LinearStats s = l.stats();
  EXPECT_NEAR(s.p01, 0.0f, 1e-6f);   // index floor(0.01 * 99) = 0
  EXPECT_NEAR(s.p50, 0.49f, 1e-6f);  // index 49
  EXPECT_NEAR(s.p99, 0.98f, 1e-6f);  // index 98
}

// The percentiles are the values a full sort of the lumas in IEEE total
// order puts at their ranks, whatever the lumas hold: ties, both zeros,
// infinities and NaNs of both signs, few pixels or many.
TEST(LinearStats, PercentilesAreThoseOfAFullSortInTotalOrder) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const float specials[] = {0.0f, -0.0f, inf, -inf, nan, -nan, 0.25f, 0.25f, 1e-30f, -1e-30f};
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> pick(0, 12);
  std::uniform_real_distribution<float> any(-2.0f, 2.0f);
  for (const std::uint32_t n : {1u, 2u, 3u, 7u, 100u, 101u, 1000u, 250000u}) {
    LinearImage l;
    l.width = n;
    l.height = 1;
    for (std::uint32_t i = 0; i < n; ++i) {
      const int k = pick(rng);
      const float v = k < 10 ? specials[k] : (k == 10 ? any(rng) : std::round(any(rng) * 4.0f) / 4.0f);
      l.data.insert(l.data.end(), {v, v, v});
    }
    // The lumas the statistics sample (every pixel up to 200,000, then a step).
    const std::uint32_t step = std::max<std::uint32_t>(1, n / 200000);
    std::vector<float> lumas;
    for (std::uint32_t i = 0; i < n; i += step) {
      const float* p = l.data.data() + std::size_t{i} * 3;
      lumas.push_back((0.2126f * p[0] + 0.7152f * p[1]) + 0.0722f * p[2]);
    }
    const auto key = [](float f) {
      const auto i = std::bit_cast<std::int32_t>(f);
      return i ^ ((i >> 31) & 0x7FFFFFFF);
    };
    std::sort(lumas.begin(), lumas.end(), [&](float a, float b) { return key(a) < key(b); });
    const float last = static_cast<float>(lumas.size() - 1);
    const LinearStats s = l.stats();
    EXPECT_EQ(std::bit_cast<std::uint32_t>(s.p01), std::bit_cast<std::uint32_t>(lumas[static_cast<std::size_t>(0.01f * last)])) << n;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(s.p50), std::bit_cast<std::uint32_t>(lumas[static_cast<std::size_t>(0.5f * last)])) << n;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(s.p99), std::bit_cast<std::uint32_t>(lumas[static_cast<std::size_t>(0.99f * last)])) << n;
  }
}

}  // namespace
}  // namespace lx_image::engine
