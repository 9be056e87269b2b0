#include "lx_image/noise.hpp"

#include <random>

#include <gtest/gtest.h>

#include "lx_image/parallel.hpp"
#include "test_frames.hpp"

namespace lx_image::noise {
namespace {

Plane plane_of(std::vector<float> v, std::size_t w, std::size_t h) { return Plane{std::move(v), w, h}; }

// The synthetic frames of these tests: known alpha and sigma_sq.
constexpr float kAlpha = 0.004f, kSigmaSq = 0.0001f;
// The first fit reads low on purpose: each bin averages the 5 to 20 per
// cent band of its sorted tile variances, so that tiles with texture do not
// raise it. On pure noise (tile estimates scattering by about a quarter) that
// band sits near 0.7 of the variance: alpha lands within these shares of the
// truth, the smaller sigma_sq within wider ones. The refit's later band
// (20 to 45 per cent) reads near 0.9.
constexpr float kFirstLow = 0.6f, kFirstHigh = 0.85f;
constexpr float kFirstSigmaLow = 0.4f, kFirstSigmaHigh = 1.0f;
constexpr float kRefitLow = 0.8f, kRefitHigh = 1.0f;

std::vector<Plane> noisy_planes(std::size_t w, std::size_t h, std::uint32_t seed = 11) {
  std::vector<Plane> p;
  for (std::uint32_t c = 0; c < 3; ++c) {
    const auto clean = test::linear_plane(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 1.0f - 0.1f * c);
    p.push_back(plane_of(test::poisson_gaussian(clean, kAlpha, kSigmaSq, seed + c), w, h));
  }
  return p;
}

TEST(NoiseSamples, OneSamplePerWholeTileInRowOrder) {
  EXPECT_TRUE(block_samples(plane_of(std::vector<float>(7 * 100, 0.5f), 7, 100)).empty());
  EXPECT_TRUE(block_samples(plane_of(std::vector<float>(100 * 7, 0.5f), 100, 7)).empty());
  // 20 x 17: two tile columns, two tile rows; the leftovers are not read.
  std::vector<float> v(20 * 17, 9.0f);
  for (std::size_t y = 0; y < 16; ++y)
    for (std::size_t x = 0; x < 16; ++x) v[y * 20 + x] = static_cast<float>((y / 8) * 2 + x / 8) * 0.1f;
  const auto s = block_samples(plane_of(v, 20, 17));
  ASSERT_EQ(s.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(s[i].mean, 0.1f * static_cast<float>(i)) << i;
}

TEST(NoiseSamples, VarianceIsTheMedianSecondDifferenceOverSix) {
  // Columns alternate 0 and c: every horizontal second difference is 2c,
  // every vertical one 0; the element at index 48 of the 96 sorted is 2c.
  const float c = 0.05f;
  std::vector<float> v(64);
  for (std::size_t i = 0; i < 64; ++i) v[i] = (i % 2) ? c : 0.0f;
  const auto s = block_samples(plane_of(v, 8, 8));
  ASSERT_EQ(s.size(), 1u);
  const float sd = 2 * c / 0.6745f;
  EXPECT_FLOAT_EQ(s[0].variance, sd * sd / 6.0f);
  // With a guide the mean is the guide's and the differences those of plane - guide.
  const Plane guide = plane_of(v, 8, 8);
  const auto g = block_samples(plane_of(v, 8, 8), &guide);
  EXPECT_FLOAT_EQ(g[0].mean, c / 2);
  EXPECT_EQ(g[0].variance, 0.0f);
}

TEST(NoiseBins, WindowMinimumCountAndBands) {
  const auto samples = [](std::initializer_list<std::pair<float, int>> groups) {
    std::vector<Sample> s;
    for (auto [mean, n] : groups)
      for (int i = 0; i < n; ++i) s.push_back({mean, 0.001f * static_cast<float>(i + 1)});
    return s;
  };
  // Means outside [0.003, 0.97) take no part; a bin of 7 is dropped, 8 kept.
  auto b = bin(samples({{0.1f, 8}, {0.5f, 7}, {0.9f, 20}, {0.002f, 50}, {0.97f, 50}}), false);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_FLOAT_EQ(b[0].mean, 0.1f);
  EXPECT_EQ(b[0].count, 8.0f);
  EXPECT_FLOAT_EQ(b[1].mean, 0.9f);  // the greatest mean falls into bin 31
  // Early band of 20 sorted variances: [1, 4) -> 0.002 ... 0.004; late: [4, 9).
  EXPECT_FLOAT_EQ(b[1].variance, 0.003f);
  b = bin(samples({{0.1f, 8}, {0.9f, 20}}), true);
  EXPECT_FLOAT_EQ(b[1].variance, 0.007f);
  EXPECT_TRUE(bin(samples({{0.5f, 30}}), false).empty());  // one mean: no range
}

TEST(NoiseFit, RobustLineRules) {
  const auto line = [](float slope, float intercept) {
    std::vector<Bin> b;
    for (int i = 0; i < 6; ++i) {
      const float x = 0.1f + 0.15f * static_cast<float>(i);
      b.push_back({x, slope * x + intercept, 50.0f});
    }
    return b;
  };
  struct Case {
    const char* what;
    std::vector<Bin> bins;
    std::optional<Nlf> want;
  } cases[] = {
      {"an exact line", line(0.004f, 0.0001f), Nlf{0.004f, 0.0001f}},
      {"negative slope, positive intercept", line(-0.001f, 0.002f), Nlf{0.002f / 32, 0.002f}},
      {"negative slope and intercept", line(-0.001f, -0.0001f), std::nullopt},
      {"negative intercept", line(0.004f, -0.0002f), Nlf{0.004f, 0.0f}},
      {"two bins", {{0.2f, 0.001f, 10.0f}, {0.6f, 0.004f, 30.0f}}, Nlf{0.00325f / 32, 0.00325f}},
      {"no bins", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = robust_fit(c.bins);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (!got) continue;
    EXPECT_NEAR(got->alpha, c.want->alpha, 1e-6f) << c.what;
    EXPECT_NEAR(got->sigma_sq, c.want->sigma_sq, 1e-6f) << c.what;
  }
  // One wild bin does not pull the Huber-weighted line far.
  auto b = line(0.004f, 0.0001f);
  b[2].variance *= 5.0f;
  const auto got = robust_fit(b);
  ASSERT_TRUE(got);
  EXPECT_NEAR(got->alpha, 0.004f, 0.0004f);
}

TEST(NoiseFit, RecoversAlphaAndSigmaOfASyntheticFrame) {
  for (std::uint32_t seed : {11u, 21u, 31u}) {
    const auto n = fit(noisy_planes(512, 384, seed));
    ASSERT_TRUE(n);
    EXPECT_GE(n->alpha, kFirstLow * kAlpha) << seed;
    EXPECT_LE(n->alpha, kFirstHigh * kAlpha) << seed;
    EXPECT_GE(n->sigma_sq, kFirstSigmaLow * kSigmaSq) << seed;
    EXPECT_LE(n->sigma_sq, kFirstSigmaHigh * kSigmaSq) << seed;
  }
  // A clean frame, or one whose tiles are all black or all clipped, has no fit.
  EXPECT_FALSE(fit(std::vector<Plane>{plane_of(std::vector<float>(64 * 64, 0.001f), 64, 64)}));
  EXPECT_FALSE(fit(std::vector<Plane>{plane_of(std::vector<float>(64 * 64, 0.98f), 64, 64)}));
  EXPECT_FALSE(fit(std::vector<Plane>{plane_of(std::vector<float>(7 * 100, 0.5f), 7, 100)}));
}

TEST(NoiseFit, TheStabilisedLevelOfTheFittedModelIsOne) {
  // The level is measured with the same low band as the fit, so the model
  // the fit found stabilises to 1; one four times too small in variance
  // leaves noise of about 2.
  const auto p = noisy_planes(512, 384);
  const auto n = fit(p);
  ASSERT_TRUE(n);
  const auto mapped = [&](const Nlf& m) {
    const Vst f(m);
    std::vector<Plane> s = p;
    for (Plane& q : s)
      for (float& v : q.data) v = f.forward(v);
    return s;
  };
  const auto level = stabilised_level(mapped(*n), p);
  ASSERT_TRUE(level);
  EXPECT_NEAR(*level, 1.0f, 0.05f);
  EXPECT_NEAR(*stabilised_level(mapped(Nlf{n->alpha / 4, n->sigma_sq / 4}), p), 2.0f, 0.15f);
  EXPECT_FALSE(stabilised_level(mapped(*n), std::span(p).first(2)));
}

TEST(NoiseFit, RefitMeasuresWhatADenoiserRemoved) {
  const auto noisy = noisy_planes(512, 384);
  std::vector<Plane> clean;
  for (std::uint32_t c = 0; c < 3; ++c) clean.push_back(plane_of(test::linear_plane(512, 384, 1.0f - 0.1f * c), 512, 384));
  const auto n = refit(noisy, clean);
  ASSERT_TRUE(n);
  EXPECT_GE(n->alpha, kRefitLow * kAlpha);
  EXPECT_LE(n->alpha, kRefitHigh * kAlpha);
  EXPECT_FALSE(refit(noisy, std::span(clean).first(2)));
  std::vector<Plane> odd = clean;
  odd[1] = plane_of(std::vector<float>(64 * 64, 0.5f), 64, 64);  // skipped: another size
  EXPECT_TRUE(refit(noisy, odd));
}

TEST(NoiseTransform, InverseUndoesForwardOnBothBranches) {
  const Vst f(Nlf{0.01f, 0.0004f});
  for (float v : {-0.5f, -0.01f, -0.00375f, 0.0f, 0.001f, 0.3f, 1.0f, 3.0f}) EXPECT_NEAR(f.inverse(f.forward(v)), v, 2e-5f) << v;
  // Continuous where the branches meet.
  EXPECT_NEAR(f.forward(-0.00375f - 1e-6f), f.forward(-0.00375f), 1e-3f);
}

TEST(NoiseTable, ExpectationMatchesSimulationAndTheBiasRules) {
  const float alpha = 0.01f, sigma_sq = 0.0004f;
  const InvTable t = InvTable::build(alpha, sigma_sq);
  ASSERT_EQ(t.xs.size(), 1024u);
  EXPECT_FLOAT_EQ(t.xs.back(), 40 * alpha);
  EXPECT_EQ(t.bias(40 * alpha), 0.0f);
  EXPECT_EQ(t.bias(1.0f), 0.0f);
  EXPECT_EQ(t.bias(-0.2f), t.bias(0.0f));
  // The table's expectation against a simulation of the same noise.
  const Vst f(Nlf{alpha, sigma_sq});
  std::mt19937_64 rng(3);
  std::normal_distribution<double> gauss(0.0, std::sqrt(sigma_sq));
  for (float x : {0.0f, 0.02f, 0.1f, 0.3f}) {
    double sum = 0.0;
    constexpr int kDraws = 200'000;
    for (int i = 0; i < kDraws; ++i) {
      const double z = x > 0 ? alpha * std::poisson_distribution<long>(x / alpha)(rng) : 0.0;
      sum += f.forward(static_cast<float>(z + gauss(rng)));
    }
    EXPECT_NEAR(t.bias(x), sum / kDraws - f.forward(x), 0.01) << x;
  }
}

TEST(NoiseTable, SameEntriesForAnyThreadCount) {
  const InvTable a = InvTable::build(0.003f, 0.00002f);
  InvTable b;
  parallel::with_threads(1, [&] { b = InvTable::build(0.003f, 0.00002f); });
  EXPECT_EQ(a.expected, b.expected);
  EXPECT_EQ(a.xs, b.xs);
}

TEST(NoiseModel, DebugTextNamesBothFields) {
  EXPECT_EQ(debug_text(Nlf{0.5f, 0.25f}), "Nlf { alpha: 0.5, sigma_sq: 0.25 }");
}

}  // namespace
}  // namespace lx_image::noise
