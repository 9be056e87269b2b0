#include "lx_image/denoise.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "lx_core/log.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"
#include "kernels.hpp"
#include "simd.hpp"
#include "test_frames.hpp"

namespace lx_image::denoise {
namespace {

using lx_core::log::Level;

RgbImage tagged(std::uint32_t w, std::uint32_t h, std::uint8_t v) { return test::constant(w, h, {v, v, v}); }

// ---------------------------------------------------------------- the cache

TEST(DenoiseCache, StoresFramesUpToTwelveMillionPixels) {
  Cache c(std::size_t{1} << 40);
  c.put(1, RgbImage(4000, 3000));
  c.put(2, RgbImage(12'000'001, 1));
  EXPECT_TRUE(c.get(1).has_value());
  EXPECT_FALSE(c.get(2).has_value());
  EXPECT_EQ(c.bytes(), std::size_t{36'000'000});
}

TEST(DenoiseCache, ABudgetBelowOneFrameKeepsExactlyTheNewest) {
  Cache c(10);  // bytes; every frame here is larger
  c.put(1, tagged(4, 4, 1));
  c.put(2, tagged(4, 4, 2));
  c.put(3, tagged(4, 4, 3));
  EXPECT_EQ(c.keys(), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(c.get(3)->data[0], 3);
}

TEST(DenoiseCache, EvictsTheLeastRecentlyUsedFirst) {
  Cache c(3 * 48);  // three 4 x 4 frames
  c.put(1, tagged(4, 4, 1));
  c.put(2, tagged(4, 4, 2));
  c.put(3, tagged(4, 4, 3));
  ASSERT_TRUE(c.get(1));  // 1 is now the newest
  EXPECT_EQ(c.keys(), (std::vector<std::uint64_t>{2, 3, 1}));
  c.put(4, tagged(4, 4, 4));
  EXPECT_EQ(c.keys(), (std::vector<std::uint64_t>{3, 1, 4}));
  EXPECT_FALSE(c.get(2));
  EXPECT_EQ(c.keys(), (std::vector<std::uint64_t>{3, 1, 4}));  // a miss moves nothing
}

TEST(DenoiseCache, PutUnderAStoredKeyReplacesInPlaceWithoutTrimming) {
  Cache c(2 * 48);
  c.put(1, tagged(4, 4, 1));
  c.put(2, tagged(4, 4, 2));
  c.put(1, tagged(8, 8, 9));  // larger than the budget allows with 2 beside it
  EXPECT_EQ(c.keys(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(c.bytes(), std::size_t{192 + 48});
  EXPECT_EQ(c.get(1)->width, 8u);
  // The next new key trims, oldest use first: 2, then 1.
  c.put(3, tagged(4, 4, 3));
  EXPECT_EQ(c.keys(), (std::vector<std::uint64_t>{3}));
}

TEST(DenoiseCache, TrimFollowsABudgetTheOwnerLowers) {
  Cache c(std::size_t{1} << 20);
  for (std::uint64_t k = 1; k <= 5; ++k) c.put(k, tagged(4, 4, static_cast<std::uint8_t>(k)));
  c.budget = 2 * 48;
  EXPECT_EQ(c.size(), 5u);  // nothing happens until trim
  c.trim();
  EXPECT_EQ(c.keys(), (std::vector<std::uint64_t>{4, 5}));
  c.budget = 0;
  c.trim();
  EXPECT_EQ(c.keys(), (std::vector<std::uint64_t>{5}));
  c.clear();
  EXPECT_EQ(c.size(), 0u);
  EXPECT_EQ(c.bytes(), 0u);
}

// Run by the ThreadSanitizer build too: renders on eight threads share the
// cache through apply_cached and direct gets and puts, and every frame they
// get back is the denoised frame of its own key.
TEST(DenoiseCache, EightThreadsShareOneCache) {
  constexpr int kKeys = 12;
  std::vector<RgbImage> noisy, denoised;
  for (int k = 0; k < kKeys; ++k) {
    noisy.push_back(test::with_noise(test::shapes(32, 32), 8.0f, static_cast<std::uint32_t>(k)));
    denoised.push_back(noisy.back());
    apply(denoised.back(), 30.0f);
  }
  auto shared = std::make_shared<SharedCache>();
  shared->cache.budget = 5 * 3 * 32 * 32;  // fewer frames than keys: evictions all along
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        const int key = (i * 7 + t) % kKeys;
        RgbImage f = noisy[key];
        apply_cached(f, CacheKey{shared, static_cast<std::uint64_t>(key)}, 30.0f);
        if (f != denoised[key]) ++wrong;
        std::optional<RgbImage> hit;
        {
          std::lock_guard lock(shared->mutex);
          hit = shared->cache.get(static_cast<std::uint64_t>(key));
        }
        if (hit && *hit != denoised[key]) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  std::lock_guard lock(shared->mutex);
  EXPECT_LE(shared->cache.bytes(), shared->cache.budget);
}

// ---------------------------------------------------------------- cached passes

TEST(CachedWaveletPass, MissesDenoiseAndStoreThenHitsReplaceTheFrame) {
  auto shared = std::make_shared<SharedCache>();
  shared->cache.budget = std::size_t{1} << 24;
  const RgbImage noisy = test::with_noise(test::shapes(64, 48), 12.0f);
  RgbImage direct = noisy;
  apply(direct, 40.0f);

  RgbImage f = noisy;
  apply_cached(f, CacheKey{shared, 7}, 40.0f);
  EXPECT_EQ(f, direct);
  EXPECT_EQ(shared->cache.get(7), direct);

  // A stored frame of the same size is taken as it is.
  shared->cache.put(8, tagged(64, 48, 200));
  RgbImage g = noisy;
  apply_cached(g, CacheKey{shared, 8}, 40.0f);
  EXPECT_EQ(g, tagged(64, 48, 200));

  // One of another size is a miss, and is replaced under the same key.
  shared->cache.put(9, tagged(10, 10, 200));
  RgbImage h = noisy;
  apply_cached(h, CacheKey{shared, 9}, 40.0f);
  EXPECT_EQ(h, direct);
  EXPECT_EQ(shared->cache.get(9), direct);
}

TEST(CachedWaveletPass, NoStrengthTouchesNeitherFrameNorCache) {
  for (float s : {0.0f, -3.0f}) {
    auto shared = std::make_shared<SharedCache>();
    shared->cache.put(1, tagged(64, 48, 9));
    const RgbImage noisy = test::with_noise(test::shapes(64, 48), 12.0f);
    RgbImage f = noisy;
    apply_cached(f, CacheKey{shared, 1}, s);
    EXPECT_EQ(f, noisy);
    EXPECT_EQ(shared->cache.keys(), (std::vector<std::uint64_t>{1}));
  }
}

// A learned denoiser that records its calls. It "denoises" by setting every
// byte to `result`, or fails with a text.
struct FakeModel final : External {
  bool takes = false;
  bool fails = false;
  std::uint8_t result = 100;
  std::vector<float> strengths;
  std::expected<void, std::string> denoise(RgbImage& frame, float strength) override {
    strengths.push_back(strength);
    if (fails) return std::unexpected(std::string("the model's session ended"));
    std::fill(frame.data.begin(), frame.data.end(), result);
    return {};
  }
  bool strength_reaches_the_model() const override { return takes; }
};

TEST(LearnedPass, AModelThatTakesTheStrengthRunsAtItAndIsNotBlended) {
  auto shared = std::make_shared<SharedCache>();
  shared->cache.budget = std::size_t{1} << 24;
  FakeModel m;
  m.takes = true;
  RgbImage f = tagged(20, 20, 0);
  apply_cached_with(f, CacheKey{shared, 3}, m, 45.0f);
  EXPECT_EQ(m.strengths, std::vector<float>{45.0f});
  EXPECT_EQ(f, tagged(20, 20, 100));
  EXPECT_EQ(shared->cache.get(3), tagged(20, 20, 100));
}

TEST(LearnedPass, AModelThatDoesNotTakeItRunsAtFullStrengthAndIsBlended) {
  auto shared = std::make_shared<SharedCache>();
  shared->cache.budget = std::size_t{1} << 24;
  FakeModel m;
  RgbImage f = tagged(20, 20, 0);
  apply_cached_with(f, CacheKey{shared, 3}, m, 45.0f);
  EXPECT_EQ(m.strengths, std::vector<float>{100.0f});
  EXPECT_EQ(f, tagged(20, 20, 45));                         // 45 per cent of the change
  EXPECT_EQ(shared->cache.get(3), tagged(20, 20, 100));     // the full-strength result
  // Moving the amount re-blends the stored result without the model.
  RgbImage g = tagged(20, 20, 0);
  apply_cached_with(g, CacheKey{shared, 3}, m, 80.0f);
  EXPECT_EQ(m.strengths.size(), 1u);
  EXPECT_EQ(g, tagged(20, 20, 80));
  RgbImage full = tagged(20, 20, 0);
  apply_cached_with(full, CacheKey{shared, 3}, m, 130.0f);  // above 100: the stored frame as it is
  EXPECT_EQ(full, tagged(20, 20, 100));
}

TEST(LearnedPass, AFailingModelFallsBackToTheWaveletPassWithAWarning) {
  const RgbImage noisy = test::with_noise(test::shapes(64, 48), 12.0f);
  {
    lx_core::log::ScopedCapture cap;
    FakeModel m;
    m.fails = true;
    RgbImage f = noisy, wavelet = noisy;
    apply_external(f, m, 30.0f);
    apply(wavelet, 30.0f);
    EXPECT_EQ(f, wavelet);
    EXPECT_TRUE(cap->contains(Level::Warn, "lx_image::denoise",
                              "AI denoise failed (the model's session ended); using the wavelet pass instead"));
  }
  {
    // Cached, for a model that does not take the strength: the wavelet pass
    // at 100 is blended and stored like a model result.
    lx_core::log::ScopedCapture cap;
    auto shared = std::make_shared<SharedCache>();
    shared->cache.budget = std::size_t{1} << 24;
    FakeModel m;
    m.fails = true;
    RgbImage f = noisy, full = noisy;
    apply_cached_with(f, CacheKey{shared, 5}, m, 50.0f);
    apply(full, 100.0f);
    EXPECT_EQ(shared->cache.get(5), full);
    for (std::size_t i = 0; i < f.data.size(); ++i) {
      const float b = noisy.data[i];
      const float want = b + (static_cast<float>(full.data[i]) - b) * 0.5f;
      ASSERT_EQ(f.data[i], num::to_u8(want)) << i;
    }
    EXPECT_EQ(cap->entries().size(), 1u);
  }
}

TEST(LearnedPass, NoStrengthRunsNothing) {
  FakeModel m;
  RgbImage f = tagged(20, 20, 0);
  apply_external(f, m, 0.0f);
  apply_cached_with(f, CacheKey{}, m, -1.0f);
  EXPECT_TRUE(m.strengths.empty());
  EXPECT_EQ(f, tagged(20, 20, 0));
}

// ---------------------------------------------------------------- the wavelet pass

TEST(WaveletPass, GatesLeaveTheFrameAlone) {
  struct Case {
    std::uint32_t w, h;
    float strength;
  } cases[] = {{15, 1000, 50.0f}, {1000, 15, 50.0f}, {64, 64, 0.0f}, {64, 64, -20.0f}};
  for (const Case& c : cases) {
    const RgbImage f = test::with_noise(test::shapes(c.w, c.h), 10.0f);
    RgbImage g = f;
    apply(g, c.strength);
    EXPECT_EQ(g, f) << c.w << "x" << c.h << " at " << c.strength;
  }
}

TEST(WaveletPass, StrengthAbove100ActsAs100) {
  const RgbImage f = test::with_noise(test::shapes(80, 60), 10.0f);
  RgbImage a = f, b = f;
  apply(a, 250.0f);
  apply(b, 100.0f);
  EXPECT_EQ(a, b);
}

TEST(WaveletPass, LevelCountFollowsTheLongSide) {
  EXPECT_EQ(wavelet_levels(3000, 2000), 3u);
  EXPECT_EQ(wavelet_levels(2000, 3000), 3u);
  EXPECT_EQ(wavelet_levels(3001, 16), 4u);
}

TEST(WaveletPass, FlatFramesMoveByTheDitherAtMost) {
  const RgbImage f = tagged(70, 50, 128);
  RgbImage g = f;
  apply(g, 100.0f);
  for (std::size_t i = 0; i < f.data.size(); ++i) ASSERT_NEAR(g.data[i], 128, 1) << i;
}

TEST(WaveletPass, LowersTheErrorAgainstTheCleanFrame) {
  const RgbImage clean = test::shapes(160, 120);
  for (float sigma : {4.0f, 10.0f, 20.0f}) {
    const RgbImage noisy = test::with_noise(clean, sigma);
    RgbImage d = noisy;
    apply(d, 60.0f);
    // Light noise beside hard edges and fine lines gains little; heavy noise a lot.
    EXPECT_LT(test::rmse(d, clean), (sigma < 5.0f ? 1.0 : 0.7) * test::rmse(noisy, clean)) << sigma;
  }
}

TEST(WaveletPass, SameBytesForAnyThreadCountAndInstructionSet) {
  const RgbImage noisy = test::with_noise(test::shapes(301, 207), 9.0f);
  RgbImage many = noisy, one = noisy, base = noisy;
  apply(many, 70.0f);
  parallel::with_threads(1, [&] { apply(one, 70.0f); });
  simd::force_baseline(true);
  apply(base, 70.0f);
  simd::force_baseline(false);
  EXPECT_EQ(many, one);
  EXPECT_EQ(many, base);
}

// ---------------------------------------------------------------- building blocks

TEST(DenoiseBlocks, AtrousMirrorsWithoutRepeatingTheEdgeThenClamps) {
  // Step 4 on a row of 5: column 0 reads columns 4, 4, 0, 4, 0.
  const std::vector<float> row = {1.0f, 2.0f, 3.0f, 5.0f, 8.0f};
  const std::vector<float> out = atrous_blur(row, 5, 1, 4);
  const float h = kernels::b3(8.0f, 8.0f, 1.0f, 8.0f, 1.0f);
  EXPECT_EQ(out[0], kernels::b3(h, h, h, h, h));
}

TEST(DenoiseBlocks, LocalMeanSquareCountsOnlyNeighboursInside) {
  const std::vector<float> p = {1, 2, 3, 4, 5, 6};  // 3 x 2
  const std::vector<float> m = local_mean_square(p, 3, 2);
  EXPECT_FLOAT_EQ(m[0], (1 + 4 + 16 + 25) / 4.0f);
  EXPECT_FLOAT_EQ(m[1], (1 + 4 + 9 + 16 + 25 + 36) / 6.0f);
  const std::vector<float> one = local_mean_square({3.0f}, 1, 1);
  EXPECT_FLOAT_EQ(one[0], 9.0f);
}

TEST(DenoiseBlocks, GarroteZeroesWeakDetailAndShrinksStrongDetail) {
  std::vector<float> d = {0.5f, 0.5f, -2.0f};
  garrote(d, {0.25f, 0.2f, 1.0f}, 0.5f);  // T^2 = 0.25
  EXPECT_EQ(d[0], 0.0f);                   // m == T^2
  EXPECT_EQ(d[1], 0.0f);                   // m < T^2
  EXPECT_FLOAT_EQ(d[2], -2.0f * 0.75f);
}

TEST(DenoiseBlocks, WholePlaneNoiseLevelTakesEveryThirdValueFrom120000On) {
  // Ones at every third index, zeros elsewhere: all of them counted, the
  // median is 0; every third value, the median is 1.
  for (std::size_t n : {119'999u, 120'000u}) {
    std::vector<float> v(n, 0.0f);
    for (std::size_t i = 0; i < n; i += 3) v[i] = 1.0f;
    EXPECT_FLOAT_EQ(mad_sigma(v), n < 120'000 ? 0.0f : 1.0f / 0.6745f) << n;
  }
  EXPECT_EQ(mad_sigma({}), 0.0f);
}

TEST(DenoiseBlocks, TiledNoiseLevelIgnoresTexturedTilesFromNineSix) {
  // Noise of one level everywhere, strong texture on the right half: the
  // tenth percentile of tile medians stays with the noise; the whole-plane
  // estimate is pulled up. Planes under 96 or with under 8 tiles use it.
  const auto plane = [](std::uint32_t w, std::uint32_t h) {
    std::mt19937 rng(5);
    std::normal_distribution<float> n(0.0f, 0.01f);
    std::vector<float> p(std::size_t{w} * h);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) p[std::size_t{y} * w + x] = n(rng) + (x >= w / 2 ? ((x + y) % 2 ? 0.3f : -0.3f) : 0.0f);
    return p;
  };
  for (std::uint32_t side : {95u, 96u, 144u, 480u}) {
    const auto p = plane(side, side);
    const float tiled = detail_sigma(p, side, side);
    if (side < 480) {
      EXPECT_EQ(tiled, mad_sigma(p)) << side;
    } else {
      EXPECT_NEAR(tiled, 0.01f, 0.002f);
      EXPECT_GT(mad_sigma(p), 0.05f);
    }
  }
}

// ---------------------------------------------------------------- detail preservation

TEST(PreserveDetail, NeedsFramesOfOneSizeAndMeasurableNoise) {
  const RgbImage before = test::with_noise(test::shapes(64, 48), 10.0f);
  RgbImage after = tagged(64, 40, 100);
  preserve_detail(before, after, 100.0f);
  EXPECT_EQ(after, tagged(64, 40, 100));
  RgbImage flat_after = tagged(64, 48, 100);
  preserve_detail(tagged(64, 48, 90), flat_after, 100.0f);  // no noise in either band
  EXPECT_EQ(flat_after, tagged(64, 48, 100));
  RgbImage small = tagged(15, 48, 100);
  preserve_detail(test::with_noise(test::shapes(15, 48), 10.0f), small, 100.0f);
  EXPECT_EQ(small, tagged(15, 48, 100));
}

TEST(PreserveDetail, GivesBackStrongTextureAndMoreWithMoreDetail) {
  // Fine bars well above the noise in the middle third, flat grey around
  // them; a "denoiser" flattened everything. The bars come back, more at
  // detail 100 than at 0, and the flat parts keep their grey (within the
  // dither).
  RgbImage clean = tagged(120, 90, 130);
  for (std::uint32_t y = 0; y < 90; ++y)
    for (std::uint32_t x = 40; x < 80; ++x) std::fill_n(clean.at(x, y), 3, static_cast<std::uint8_t>(x % 4 < 2 ? 90 : 170));
  const RgbImage before = test::with_noise(clean, 3.0f);
  const RgbImage flat = tagged(120, 90, 130);
  RgbImage low = flat, high = flat;
  preserve_detail(before, low, 0.0f);
  preserve_detail(before, high, 100.0f);
  EXPECT_LT(test::rmse(high, clean), test::rmse(low, clean));
  EXPECT_LT(test::rmse(low, clean), 0.9 * test::rmse(flat, clean));
  for (std::uint32_t y = 10; y < 80; ++y)
    for (std::uint32_t x = 5; x < 30; ++x) ASSERT_NEAR(high.at(x, y)[0], 130, 1) << x << "," << y;
}

}  // namespace
}  // namespace lx_image::denoise
