#include "quillmere_lib/state/image_caches.hpp"

#include <gtest/gtest.h>

#include "state_fixture.hpp"

namespace quillmere_lib::state {
namespace {

std::shared_ptr<const std::string> text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

TEST(ByteCache, KeepsTheMostRecentlyUsedWithinItsBudget) {
  ByteCache<std::string> cache(100);
  cache.put(1, text("a"), 40);
  cache.put(2, text("b"), 40);
  ASSERT_TRUE(cache.get(1));  // 1 is now the most recent
  cache.put(3, text("c"), 40);  // over budget: 2 goes
  EXPECT_TRUE(cache.get(1));
  EXPECT_FALSE(cache.get(2));
  EXPECT_TRUE(cache.get(3));
  EXPECT_EQ(cache.bytes(), 80u);

  // Replacing a key counts its new size only.
  cache.put(3, text("C"), 10);
  EXPECT_EQ(cache.bytes(), 50u);
  EXPECT_EQ(*cache.get(3), "C");

  // A value larger than the whole budget is not kept, and drops the key.
  cache.put(1, text("huge"), 101);
  EXPECT_FALSE(cache.get(1));
  EXPECT_EQ(cache.bytes(), 10u);

  // A smaller budget trims at once; a value handed out outlives its entry.
  auto held = cache.get(3);
  cache.set_budget(5);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(*held, "C");
}

TEST(ImageCaches, ShareTheCacheMemoryFortyFourTwentyFiveSevenThreeOne) {
  ImageCaches caches;
  const std::uint64_t bytes = 1'000'000'007;  // floor(k x B / 100) of an awkward B
  caches.resize(bytes);
  EXPECT_EQ(caches.source.budget(), 440'000'003u);
  EXPECT_EQ(caches.mask.budget(), 250'000'001u);
  EXPECT_EQ(caches.full_render.budget(), 70'000'000u);
  EXPECT_EQ(caches.preview.budget(), 30'000'000u);
  EXPECT_EQ(caches.look.budget(), 10'000'000u);
}

TEST(ImageCaches, ASettingsChangeAndAReplanReSplitTheState) {
  testing::StateFixture fx;
  ASSERT_TRUE(fx.state);
  auto& images = fx.state->images();
  const auto check = [&] {
    const std::uint64_t cache = fx.state->cache_budget_mb() * 1024 * 1024;
    EXPECT_EQ(images.source.budget(), share_of(cache, CacheShares::kSource));
    EXPECT_EQ(images.preview.budget(), share_of(cache, CacheShares::kPreview));
  };
  check();
  EXPECT_GT(images.source.budget(), 0u);
  fx.state->replan(20000, 24.0);
  check();
  const auto before = images.source.budget();
  {
    // Booked working memory leaves the caches less.
    auto guard = fx.state->reserve_working_mb(fx.state->memory_plan().working_mb + 4000, nullptr, 1.0);
    ASSERT_TRUE(guard);
    check();
    EXPECT_LT(images.source.budget(), before);
  }
}

TEST(ImageCaches, LookOutcomesLensesAndMarksAreForgottenWithTheLibrary) {
  ImageCaches caches;
  caches.record_look_outcome(7, lx_image::camera_look::LookHow::NoTarget);
  caches.keep_lens(7, lx_image::lens_fit::Fit{12.0f, 0.5f, 0.1f, 0.3f});
  caches.cache_look(7, lx_image::camera_look::LookLut{});
  caches.resize(1 << 30);
  caches.cache_look(7, lx_image::camera_look::LookLut{});
  const auto first = caches.cached_look(7);
  ASSERT_TRUE(first.look);
  caches.cache_look(7, lx_image::camera_look::LookLut{});
  EXPECT_NE(caches.cached_look(7).serial, first.serial);  // a new look, a new serial
  caches.keep_marks(99, std::make_shared<const lx_image::clipping::Marks>());
  EXPECT_TRUE(caches.marks_for(99));
  EXPECT_FALSE(caches.marks_for(98));

  caches.forget_library();
  EXPECT_FALSE(caches.look_outcome(7));
  EXPECT_FALSE(caches.kept_lens(7));
  EXPECT_FALSE(caches.cached_look(7).look);
  EXPECT_FALSE(caches.marks_for(99));
}

}  // namespace
}  // namespace quillmere_lib::state
