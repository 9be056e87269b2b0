// The fast colour-range and tone paths against their plain definitions:
// the row kernel against apply_ranges_judged pixel by pixel, the streamed
// judging blur against classified, and a region render against the whole.
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "color/range_rows.hpp"
#include "engine/tone_region.hpp"
#include "lx_image/engine/srgb.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"
#include "test_frames.hpp"

namespace lx_image {
namespace {

using color::RangeDials;
using color::RangeOps;

// Compares representations, not values: 0.0f and -0.0f differ here though == calls them equal, and
// a NaN matches a NaN with the same bits though == would refuse it.
bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// Keeps the order of the dials but drops any for which from_dials returns no value, so the list
// can be shorter than the one passed in.
std::vector<RangeOps> ops(std::initializer_list<RangeDials> dials) {
  std::vector<RangeOps> out;
  for (const RangeDials& d : dials)
    if (auto o = RangeOps::from_dials(d)) out.push_back(*o);
  return out;
}

TEST(RangeRows, EveryLaneMatchesThePixelFunctionBitForBit) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // Each entry is one list of operators applied together. Hues 350 and 10 in the second set lie 20
  // degrees apart across the zero point, so their ranges have to work through the wrap.
  const std::vector<std::vector<RangeOps>> sets = {
      ops({{.hue = 220, .saturation = 30}, {.hue = 30, .hue_shift = 5, .brightness = 10}}),
      ops({{.hue = 350, .range = 30, .saturation = -100}, {.hue = 10, .saturation = -100, .falloff = 100}}),
      ops({{.neutrals = true, .hue = 240, .saturation = 50, .tone = 30}, {.hue = 120, .hue_shift = -90, .brightness = -60}}),
      ops({{.neutrals = true, .hue = 40, .saturation = -30, .brightness = 40, .falloff = 100, .tone_range = 0}}),
      // Shifts adding past half a turn take the general wrap.
      ops({{.hue = 0, .range = 180, .hue_shift = 180}, {.hue = 0, .range = 180, .hue_shift = 180},
           {.hue = 90, .range = 180, .hue_shift = 170, .opacity = 60}}),
      ops({{.hue = 60, .range = 2, .hue_shift = 30, .falloff = 100}, {.neutrals = true, .hue = -0.0f, .saturation = 20}}),
  };
  // The fixed seed gives the same pixels on each run, so a reported sample index can be looked up
  // again.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> pixels, judged;
  // Random colours, their neighbours as judged pixels, greys, saturated
  // primaries, exact hue boundaries and values outside [0, 1].
  for (int i = 0; i < 3000; ++i) {
    const float r = unit(rng), g = unit(rng), b = unit(rng);
    pixels.insert(pixels.end(), {r, g, b});
    // Every third judged pixel equals its source. For the others k runs from 0.9 to 1.1 and scales
    // red and blue but not green, so the judged colour drifts slightly from the pixel being
    // changed: red 0.5 with k = 1.1 is judged as 0.55.
    const float k = i % 3 == 0 ? 1.0f : 0.9f + 0.2f * unit(rng);
    judged.insert(judged.end(), {r * k, g, b * k});
  }
  const float specials[][3] = {{0, 0, 0},     {1, 1, 1},       {0.5f, 0.5f, 0.5f}, {1, 0, 0},      {0, 1, 0},
                               {0, 0, 1},     {1, 1, 0},       {0, 1, 1},          {1, 0, 1},      {2, 0.5f, 0.1f},
                               {-0.1f, 0.3f, 0.2f}, {1e-13f, 0, 0}, {0.25f, 0.25f, 0.2499f}, {kNaN, 0.2f, 0.1f},
                               {kInf, 0.3f, 0.1f}, {-0.0f, -0.0f, 0.0f}, {0.64f, 0.04f, 0.04f}, {0.3f, 0.3f, 0.3f}};
  // Pairs each special pixel with each special judged colour, 18 x 18 = 324 pairs, so a NaN or
  // infinity on one side also meets ordinary values on the other.
  for (const auto& p : specials)
    for (const auto& j : specials) {
      pixels.insert(pixels.end(), p, p + 3);
      judged.insert(judged.end(), j, j + 3);
    }
  const std::size_t n = pixels.size() / 3;
  for (std::size_t s = 0; s < sets.size(); ++s) {
    // Both paths write in place, so each gets its own copy; the judged pixels are shared input.
    std::vector<float> expect = pixels, got = pixels;
    for (std::size_t i = 0; i < n; ++i) color::apply_ranges_judged(expect.data() + 3 * i, judged.data() + 3 * i, sets[s]);
    color::RangeRows(sets[s]).apply(got.data(), judged.data(), n);
    std::size_t mismatches = 0;
    // Two NaNs count as a match whatever their payload bits; everything else must agree to the
    // bit, including the sign of zero.
    for (std::size_t i = 0; i < got.size(); ++i)
      if (!same_bits(got[i], expect[i]) && !(std::isnan(got[i]) && std::isnan(expect[i]))) {
        // Only the first five mismatches of a set are printed, but the count goes on. The index
        // counts floats: sample 3001 is channel 1 of pixel 1000.
        if (++mismatches <= 5) ADD_FAILURE() << "set " << s << " sample " << i << ": " << got[i] << " vs " << expect[i];
      }
    EXPECT_EQ(mismatches, 0u) << "set " << s;
  }
}

TEST(StreamedBlur, GivesTheJudgedFrameOfClassified) {
  // Radii 1 to 4, frames shorter than the window, and odd widths.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{3, 3}, {1300, 7}, {7, 1100}, {401, 203}, {1603, 5}};
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> unit(0.0f, 4.0f);
  for (const auto& [w, h] : sizes) {
    std::vector<float> samples(std::size_t{w} * h * 3);
    // The product of two draws spreads from 0 to 16 and leans towards small values, so the blur
    // also sees samples far above 1.
    for (float& v : samples) v = unit(rng) * unit(rng);
    const std::vector<float> expect = color::classified(samples, w, h);
    // Both passes must be given this same radius, or their result could not equal the one from
    // classified.
    const std::uint32_t r = color::judge_radius(w, h);
    const std::size_t stride = std::size_t{w} * 3;
    std::vector<float> rows(samples.size()), a, b;
    std::vector<double> sum;
    // Rows go through in groups of eight with a shorter last one: a height of 203 gives 25 full
    // groups and one of 3, a height of 3 a single group of 3.
    for (std::uint32_t y = 0; y < h; y += 8) {
      const std::uint32_t n = std::min(8u, h - y);
      color::blur_rows(samples.data() + y * stride, rows.data() + y * stride, stride, w, w, n, r, a, b, sum);
    }
    // Built only after the loop above has filled every row. Each next() is then taken as the
    // following output row, top to bottom, so it is called exactly h times.
    color::ColumnBlur columns(rows.data(), stride, stride, h, r);
    std::size_t mismatches = 0;
    for (std::uint32_t y = 0; y < h; ++y) {
      const float* got = columns.next();
      for (std::size_t l = 0; l < stride; ++l) mismatches += !same_bits(got[l], expect[y * stride + l]);
    }
    EXPECT_EQ(mismatches, 0u) << w << " x " << h;
  }
}

// The vignette depends on the position in the whole frame and the ranges' judging blur on
// neighbouring pixels, so a region treated as a small frame of its own would differ.
TEST(DevelopRegion, GivesTheWholeRendersBytesInsideTheRegion) {
  using namespace engine;
  const RgbImage frame = test::ramp(301, 197);
  ToneDials d{.ev = 0.2f, .contrast = 20.0f, .highlights = -30.0f, .shadows = 25.0f, .vibrance = 30.0f,
              .vignette_amount = -40.0f};
  const OutputLuts luts = build_output_luts(CurveDials{.midtones = 8.0f});
  // The order matters: d is shared by both passes and its ranges are never cleared, so the pass
  // without them has to come first.
  for (bool ranges : {false, true}) {
    if (ranges)
      d.ranges = {*RangeOps::from_dials({.hue = 200.0f, .saturation = -40.0f, .brightness = 20.0f}),
                  *RangeOps::from_dials({.neutrals = true, .hue = 30.0f, .saturation = 40.0f})};
    const OpValues v = op_values(d, std::nullopt);
    const RgbImage whole = develop_cpu(frame, v, luts);
    // The whole frame, two opposite corners (290 + 11 = 301 and 180 + 17 = 197 touch the far
    // edges), a single row and a single column.
    const Region regions[] = {{0, 0, 301, 197}, {0, 0, 10, 10}, {290, 180, 11, 17}, {120, 60, 33, 1}, {7, 3, 1, 150}};
    for (const Region& rc : regions) {
      const RgbImage part = develop_cpu_region(frame, v, luts, rc);
      // ASSERT rather than EXPECT, because the loop below reads rows by the region's height and
      // must not run on a part of another size.
      ASSERT_EQ(part.width, rc.width);
      ASSERT_EQ(part.height, rc.height);
      for (std::uint32_t y = 0; y < rc.height; ++y)
        EXPECT_TRUE(std::equal(part.row(y), part.row(y) + part.row_stride(), whole.at(rc.x0, rc.y0 + y)))
            << (ranges ? "with ranges, " : "") << "region at " << rc.x0 << "," << rc.y0 << " row " << y;
    }
  }
}

TEST(DevelopRegion, BandsOfEveryHeightGiveThePlainSequencesBytes) {
  // The ranges' judging blur goes through the frame in bands, its rows in a
  // ring: bands of one group, a few, and the whole frame, on one thread and
  // on several, for the whole frame in place and for regions, against the
  // plain sequence (linear frame, operators, encode, tables).
  using namespace engine;
  const RgbImage frame = test::scene(301, 197);  // a judging blur of radius 1
  ToneDials d{.ev = 0.2f, .contrast = 20.0f, .shadows = 25.0f, .vibrance = 30.0f, .vignette_amount = -40.0f};
  d.ranges = {*RangeOps::from_dials({.hue = 200.0f, .saturation = -40.0f, .brightness = 20.0f}),
              *RangeOps::from_dials({.neutrals = true, .hue = 30.0f, .saturation = 40.0f})};
  const OpValues v = op_values(d, std::nullopt);
  const OutputLuts luts = build_output_luts(CurveDials{.midtones = 8.0f});
  LinearImage l = LinearImage::from_rgb8(frame);
  apply_linear_ops(l, v);
  RgbImage expect(frame.width, frame.height);
  // Samples are interleaved, so i % 3 picks the channel's table. The encoded value is reduced to 8
  // bits before the lookup and the entry again after it: 0.2 becomes index 51, and an entry of 0.4
  // would give 102.
  for (std::size_t i = 0; i < l.data.size(); ++i)
    expect.data[i] = num::to_u8(luts[i % 3][num::to_u8(lx_core::srgb::encode(l.data[i]) * 255.0f)] * 255.0f);
  // A full-width strip at the bottom, a full-height strip that crosses every band, a block at the
  // right edge and a single row.
  const Region regions[] = {{0, 150, 301, 47}, {120, 0, 33, 197}, {290, 100, 11, 60}, {5, 37, 200, 1}};
  // The frame's 197 rows are no multiple of any non-zero height here: 16, 32 and 48 leave 5 rows
  // over, 112 leaves 85.
  for (const std::uint32_t band : {16u, 32u, 48u, 112u, 0u})
    for (const unsigned threads : {1u, 8u}) {
      force_band_rows(band);
      parallel::with_threads(threads, [&] {
        // A fresh copy for each run, since the render overwrites its input.
        RgbImage in_place = frame;
        develop_cpu_in_place(in_place, v, luts);
        EXPECT_EQ(in_place, expect) << "bands of " << band << ", " << threads << " thread(s)";
        for (const Region& rc : regions) {
          const RgbImage part = develop_cpu_region(frame, v, luts, rc);
          for (std::uint32_t y = 0; y < rc.height; ++y)
            EXPECT_TRUE(std::equal(part.row(y), part.row(y) + part.row_stride(), expect.at(rc.x0, rc.y0 + y)))
                << "bands of " << band << ", " << threads << " thread(s), region at " << rc.x0 << "," << rc.y0;
        }
      });
    }
  // The forced height outlives the test, so it is put back to 0 whatever order the loop tries the
  // heights in.
  force_band_rows(0);
}

TEST(LevelTables, InlineLevelEqualsTheFormula) {
  const engine::LevelTables& t = engine::level_tables();
  // Every 61st float from 0 to 1 (about 17 million values), then the ends.
  std::size_t mismatches = 0;
  // Bit patterns of non-negative floats rise with their values, so stepping the integer walks from
  // 0 through the subnormals up towards 1. The steps of 61 miss 1.0f itself by 50, which is why
  // the ends are checked below.
  for (std::uint32_t bits = 0; bits <= std::bit_cast<std::uint32_t>(1.0f); bits += 61) {
    const float x = std::bit_cast<float>(bits);
    mismatches += t.level(x) != num::to_u8(lx_core::srgb::encode(x) * 255.0f);
  }
  EXPECT_EQ(mismatches, 0u);
  // Inputs below 0, above 1 and NaN are held against encode_level instead of the written-out
  // formula.
  for (float x : {-1.0f, 0.0f, 1e-30f, 1.0f, 5.0f, std::numeric_limits<float>::quiet_NaN()})
    EXPECT_EQ(t.level(x), engine::encode_level(x)) << x;
}

}  // namespace
}  // namespace lx_image
