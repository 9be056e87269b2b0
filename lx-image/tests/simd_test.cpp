// The AVX2 and AVX-512 versions of the row kernels give the bits of their
// baseline versions (on a processor without them, the runs take the widest
// version it has).
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "color/range_rows.hpp"
#include "engine/tone_rows.hpp"
#include "kernels.hpp"
#include "lx_image/engine/srgb.hpp"
#include "lx_image/engine/tone.hpp"
#include "simd.hpp"
#include "test_frames.hpp"

namespace lx_image {
namespace {

constexpr simd::Width kLevels[] = {simd::Width::baseline, simd::Width::avx2, simd::Width::avx512};
constexpr const char* kLevelNames[] = {"baseline", "AVX2", "AVX-512"};

// Runs fn with the kernels of each level: the baseline's result, and
// whether every other level gave the same (naming the first that did not).
template <class Fn>
auto every_level(Fn fn) {
  simd::force_widest(simd::Width::baseline);
  auto base = fn();
  std::string differs;
  for (std::size_t i = 1; i < std::size(kLevels) && differs.empty(); ++i) {
    simd::force_widest(kLevels[i]);
    if (!(fn() == base)) differs = kLevelNames[i];
  }
  simd::force_baseline(false);
  return std::pair{std::move(base), differs};
}

std::vector<std::uint32_t> bits(const std::vector<float>& v) {
  std::vector<std::uint32_t> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = std::bit_cast<std::uint32_t>(v[i]);
  return out;
}

// Colours of every kind: random, out of range, greys, NaN, infinities, -0.
std::vector<float> samples(std::size_t pixels, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(-0.1f, 1.3f);
  std::vector<float> v(pixels * 3);
  for (float& x : v) x = unit(rng);
  const float specials[] = {0.0f, -0.0f, 1.0f, 0.5f, std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(), 1e-13f, 2.0f};
  for (std::size_t i = 0; i < v.size(); i += 7) v[i] = specials[(i / 7) % std::size(specials)];
  for (std::size_t p = 0; p < pixels; p += 11) v[3 * p + 1] = v[3 * p + 2] = v[3 * p];  // greys
  return v;
}

TEST(Avx2Kernels, RangeRowsGiveTheBaselineBits) {
  using color::RangeOps;
  const std::vector<RangeOps> sets[] = {
      {*RangeOps::from_dials({.hue = 220, .saturation = 30}), *RangeOps::from_dials({.hue = 30, .hue_shift = 5, .brightness = 10})},
      {*RangeOps::from_dials({.neutrals = true, .hue = 240, .saturation = 50, .tone = 30}),
       *RangeOps::from_dials({.hue = 120, .hue_shift = -90, .brightness = -60})},
      {*RangeOps::from_dials({.hue = 0, .range = 180, .hue_shift = 180}),
       *RangeOps::from_dials({.hue = 0, .range = 180, .hue_shift = 180})},
  };
  const std::size_t n = 1000;  // several blocks and a partial one
  const std::vector<float> pixels = samples(n, 1), judged = samples(n, 2);
  for (std::size_t k = 0; k < std::size(sets); ++k) {
    const color::RangeRows rows(sets[k]);
    const auto [base, differs] = every_level([&] {
      std::vector<float> p = pixels;
      rows.apply(p.data(), judged.data(), n);
      return bits(p);
    });
    EXPECT_EQ(differs, "") << "range set " << k;
  }
}

TEST(Avx2Kernels, SaturationAndVibranceGiveTheBaselineBits) {
  const std::size_t n = 999;
  const std::vector<float> pixels = samples(n, 3);
  for (const auto& [sat, vib] : {std::pair{0.2f, 0.4f}, std::pair{-1.0f, 2.0f}, std::pair{0.0f, -2.0f}}) {
    const auto [base, differs] = every_level([&] {
      std::vector<float> p = pixels;
      engine::satvib_row(p.data(), n, sat, vib);
      return bits(p);
    });
    EXPECT_EQ(differs, "") << sat << ", " << vib;
  }
}

// The Sobel magnitude of three rows: a hand-worked pixel, and every version
// giving the baseline's bits (specials included) for row lengths around the
// vector widths.
TEST(Avx2Kernels, SobelRowIsTheMagnitudeInEveryVersion) {
  // Up 1 2 3, mid 4 5 6, down 7 9 8: gx = (3 + 12 + 8) - (1 + 8 + 7) = 7,
  // gy = (7 + 18 + 8) - (1 + 4 + 3) = 25.
  const float up[] = {1, 2, 3}, mid[] = {4, 5, 6}, dn[] = {7, 9, 8};
  float one = 0.0f;
  kernels::sobel_row(up, mid, dn, &one, 1);
  EXPECT_EQ(one, std::sqrt(7.0f * 7.0f + 25.0f * 25.0f));
  for (const std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{17}, std::size_t{333}}) {
    const std::vector<float> rows = samples(n + 2, static_cast<std::uint32_t>(n));  // three rows of n + 2
    const auto [base, differs] = every_level([&] {
      std::vector<float> out(n);
      kernels::sobel_row(rows.data(), rows.data() + n + 2, rows.data() + 2 * (n + 2), out.data(), n);
      return bits(out);
    });
    EXPECT_EQ(differs, "") << n;
  }
}

TEST(EncodeRow, GivesTheOutputTableAtTheEncodedLevelInEveryVersion) {
  // Output tables that tell every level apart per channel, and one table
  // for all three channels.
  std::array<std::array<std::uint8_t, 256>, 3> apart, alike;
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 256; ++k) {
      apart[c][k] = static_cast<std::uint8_t>((k * (2 * c + 1) + 17 * c) % 256);
      alike[c][k] = static_cast<std::uint8_t>((k * 7 + 3) % 256);
    }
  // Every 97th float from 0 to just above 1, then the ends and specials.
  std::vector<float> v;
  for (std::uint32_t bits = 0; bits <= std::bit_cast<std::uint32_t>(1.0f) + 300; bits += 97)
    v.push_back(std::bit_cast<float>(bits));
  for (float x : {0.0f, -0.0f, 1.0f, -1.0f, 2.0f, 1e-30f, std::numeric_limits<float>::quiet_NaN(),
                  std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()})
    v.push_back(x);
  while (v.size() % 3 != 0) v.push_back(0.5f);
  const std::size_t n = v.size() / 3;
  for (const auto* bytes : {&apart, &alike}) {
    const auto tables = engine::encode_tables(*bytes);
    ASSERT_TRUE(tables->packed_ok);
    std::vector<std::uint8_t> expect(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) expect[i] = (*bytes)[i % 3][engine::encode_level(v[i])];
    // Without and with the one-word tables.
    for (bool packed : {false, true}) {
      tables->packed_ok = packed;
      for (std::size_t level = 0; level < std::size(kLevels); ++level) {
        simd::force_widest(kLevels[level]);
        std::vector<std::uint8_t> got(v.size());
        engine::encode_row(v.data(), got.data(), n, *tables);
        EXPECT_EQ(got, expect) << kLevelNames[level] << (packed ? ", packed" : "")
                               << (bytes == &alike ? ", one table" : "");
      }
    }
  }
  simd::force_baseline(false);
}

TEST(EncodeRow, OneWordTablesGiveTheLevelOfEveryFloatInEveryBucket) {
  // Within a bucket the encoded byte is a step function of the float, and
  // the word form tests only the low half of its bits: checking the two
  // ends of every bucket and both sides of its step checks every float of
  // [0, 1], and below 2^-13 (bucket 0, which has no step).
  std::array<std::array<std::uint8_t, 256>, 3> bytes;
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 256; ++k) bytes[c][k] = static_cast<std::uint8_t>(255 - (k * (c + 2)) % 256);
  const engine::LevelTables& levels = engine::level_tables();
  const auto tables = engine::encode_tables(bytes);
  ASSERT_TRUE(tables->packed_ok);
  std::vector<float> v = {0.0f, 1e-30f, std::bit_cast<float>(0x38FFFFFFu)};
  for (std::uint32_t b = 0; b < engine::EncodeTables::kBuckets; ++b) {
    const std::uint32_t start = (engine::LevelTables::kFirst + b) << 16;
    const std::uint32_t end = std::min(start | 0xFFFFu, std::bit_cast<std::uint32_t>(1.0f));
    v.insert(v.end(), {std::bit_cast<float>(start), std::bit_cast<float>(start + 1), std::bit_cast<float>(end)});
    if (levels.step[b] <= 1.0f) {
      const std::uint32_t s = std::bit_cast<std::uint32_t>(levels.step[b]);
      v.insert(v.end(), {std::bit_cast<float>(s - 1), levels.step[b], std::bit_cast<float>(s + 1)});
    }
  }
  // Each value in each channel.
  std::vector<float> samples;
  for (float x : v) samples.insert(samples.end(), {x, x, x});
  std::vector<std::uint8_t> expect(samples.size()), got(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) expect[i] = bytes[i % 3][engine::encode_level(samples[i])];
  for (std::size_t level = 0; level < std::size(kLevels); ++level) {
    simd::force_widest(kLevels[level]);
    engine::encode_row(samples.data(), got.data(), samples.size() / 3, *tables);
    EXPECT_EQ(got, expect) << kLevelNames[level];
  }
  simd::force_baseline(false);
}

TEST(DecodeRow, ReadsEachChannelsTableAtEveryByteInBothVersions) {
  float first[3][256];
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 256; ++k) first[c][k] = static_cast<float>(1000 * c + k) + 0.5f;
  // Every byte in every channel, on rows of several lengths (whole vector
  // steps and a tail).
  for (std::size_t n : {std::size_t{256}, std::size_t{259}, std::size_t{7}}) {
    std::vector<std::uint8_t> src(3 * n);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i / 3 + 85 * (i % 3));
    std::vector<float> expect(src.size());
    for (std::size_t i = 0; i < src.size(); ++i) expect[i] = first[i % 3][src[i]];
    for (std::size_t level = 0; level < std::size(kLevels); ++level) {
      simd::force_widest(kLevels[level]);
      std::vector<float> got(src.size());
      engine::decode_row(src.data(), got.data(), n, first);
      EXPECT_EQ(got, expect) << n << " " << kLevelNames[level];
    }
  }
  simd::force_baseline(false);
}

TEST(Avx2Kernels, JudgingBlurAndTheToneStepGiveTheBaselineBytes) {
  // The whole CPU tone step with ranges runs every dispatched kernel: the
  // row and column box passes, the ranges, saturation and vibrance.
  const RgbImage frame = test::scene(331, 207);
  engine::ToneDials d{.ev = 0.3f, .contrast = 25.0f, .shadows = 20.0f, .vibrance = 20.0f, .vignette_amount = 15.0f};
  d.ranges = {*color::RangeOps::from_dials({.hue = 220.0f, .saturation = 30.0f}),
              *color::RangeOps::from_dials({.neutrals = true, .hue = 40.0f, .saturation = 30.0f})};
  const engine::OpValues v = engine::op_values(d, std::nullopt);
  const engine::OutputLuts luts = engine::build_output_luts(engine::CurveDials{.midtones = 10.0f});
  EXPECT_EQ(every_level([&] { return engine::develop_cpu(frame, v, luts); }).second, "");
  // The streamed judging blur on its own, in every version, against the
  // plain definition, in groups of 8 rows and of 16 (which AVX-512
  // transposes in registers), the last group short.
  const std::uint32_t w = 97, h = 61;
  // Finite samples, as the tone step's linear values are.
  std::vector<float> lin(std::size_t{w} * h * 3);
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> unit(0.0f, 4.0f);
  for (float& x : lin) x = unit(rng) * unit(rng);
  const std::uint32_t r = color::judge_radius(w, h);
  const std::size_t stride = std::size_t{w} * 3;
  const std::vector<std::uint32_t> expect = bits(color::classified(lin, w, h));
  for (const std::uint32_t group : {8u, 16u}) {
    const auto streamed = [&] {
      std::vector<float> rows(lin.size()), a, b, judged;
      std::vector<double> sum;
      for (std::uint32_t y = 0; y < h; y += group)
        color::blur_rows(lin.data() + y * stride, rows.data() + y * stride, stride, w, w, std::min(group, h - y), r,
                         a, b, sum);
      color::ColumnBlur columns(rows.data(), stride, stride, h, r);
      for (std::uint32_t y = 0; y < h; ++y) {
        const float* row = columns.next();
        judged.insert(judged.end(), row, row + stride);
      }
      return bits(judged);
    };
    const auto [judged_base, differs] = every_level(streamed);
    EXPECT_EQ(judged_base, expect) << "groups of " << group;
    EXPECT_EQ(differs, "") << "groups of " << group;
  }
}

}  // namespace
}  // namespace lx_image
