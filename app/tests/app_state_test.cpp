#include "quillmere_lib/state/app_state.hpp"

#include <atomic>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "lx_image/denoise.hpp"
#include "lx_image/device.hpp"
#include "state_fixture.hpp"

namespace quillmere_lib::state {
namespace {

namespace fs = std::filesystem;
using testing::StateFixture;

TEST(MemoryPlan, FollowsTheBudgetTiersThreadsAndDevelopCost) {
  struct Case {
    std::uint64_t budget;
    double largest;
    std::optional<unsigned> threads;
    MemoryPlan want;
  };
  const Case cases[] = {
      // Below the floor the budget is 64: one slot, nothing kept for developing.
      {0, 0.0, 8, {64, 1, 0, 64, 0.0}},
      // 24 MP costs 864 MB; 4 GiB allows two at once.
      {4096, 24.0, 8, {4096, 2, 1728, 2368, 24.0}},
      // An empty library costs 200 MB; up to 2 GiB only one runs.
      {2048, 0.0, 16, {2048, 1, 200, 1848, 0.0}},
      // Three slots fit in 16 GiB at 50 MP (1,800 MB each).
      {16384, 50.0, 32, {16384, 3, 5400, 10984, 50.0}},
      // Half the budget must hold every slot: 3 x 1,800 > 5,000.
      {10000, 50.0, 32, {10000, 2, 3600, 6400, 50.0}},
      // Threads unknown count as two: one slot.
      {32768, 0.0, std::nullopt, {32768, 1, 200, 32568, 0.0}},
      // Four threads give at most two slots whatever the budget.
      {65536, 10.0, 4, {65536, 2, 720, 64816, 10.0}},
      // A budget smaller than one develop keeps 64 MB for the caches.
      {100, 24.0, 8, {100, 1, 36, 64, 24.0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plan_memory(c.budget, c.largest, c.threads), c.want) << c.budget << " MB, " << c.largest << " MP";
  }
}

TEST(AppState, OpensTheRegistrysActiveLibraryInItsOwnFolder) {
  StateFixture f;
  ASSERT_TRUE(f.state);
  EXPECT_EQ(f.state->active_library(), (LibraryInfo{"default", "Default", false, std::nullopt}));
  EXPECT_TRUE(fs::exists(f.dir.path() / "libraries" / "default" / "catalog.db"));
  EXPECT_EQ(f.state->cache_dir(), f.dir.path() / "libraries" / "default" / "cache");
  EXPECT_EQ(f.state->pipeline()->catalog(), f.state->catalog());
  // The default settings' budget (4096 MB) with an empty library.
  EXPECT_EQ(f.state->memory_plan(), plan_memory(4096, 0.0, 8));
}

TEST(AppState, HandlesTakenBeforeASwitchKeepWorkingOnTheirLibrary) {
  StateFixture f;
  ASSERT_TRUE(f.state);
  auto old_catalog = f.state->catalog();
  auto old_pipeline = f.state->pipeline();
  ASSERT_TRUE(old_catalog->upsert_photo("/a/img_1", std::nullopt, fs::path("/a/IMG_1.jpg")));

  auto trip = f.state->add_library("Trip", false);
  ASSERT_TRUE(trip) << trip.error().to_string();
  EXPECT_EQ(f.state->active_library().id, "trip");
  EXPECT_EQ(f.state->catalog()->count_photos().value(), 0);
  EXPECT_EQ(old_catalog->count_photos().value(), 1);
  EXPECT_EQ(old_pipeline->catalog(), old_catalog);
  EXPECT_EQ(old_pipeline->cache_dir(), f.dir.path() / "libraries" / "default" / "cache");
  EXPECT_EQ(read_registry(f.dir.path()).active, "trip");
}

TEST(AppState, AFailedOpenLeavesThePreviousLibraryAndTheRegistry) {
  StateFixture f;
  ASSERT_TRUE(f.state);
  // A hand-edited registry naming a folder outside "libraries".
  Registry edited = read_registry(f.dir.path());
  edited.libraries.push_back(LibraryInfo{"../outside", "Outside", false, std::nullopt});
  ASSERT_TRUE(write_registry(f.dir.path(), edited));

  auto switched = f.state->switch_library("../outside");
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error().to_string(), "library id '../outside' cannot name a folder");
  EXPECT_EQ(f.state->active_library().id, "default");
  EXPECT_EQ(read_registry(f.dir.path()), edited);
  EXPECT_FALSE(fs::exists(f.dir.path() / "outside"));

  EXPECT_EQ(f.state->switch_library("Default").error().to_string(), "no library 'Default'");
}

TEST(AppState, RenamingTheActiveLibraryKeepsItsCatalogue) {
  StateFixture f;
  ASSERT_TRUE(f.state);
  auto catalog = f.state->catalog();
  auto renamed = f.state->rename_library("default", "  Studio ");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(f.state->active_library(), *renamed);
  EXPECT_EQ(f.state->active_library().name, "Studio");
  EXPECT_EQ(f.state->catalog(), catalog);
  EXPECT_EQ(f.state->rename_library("default", " ").error().to_string(), "a library needs a name");
}

TEST(AppState, SettingsChooseTheDevelopDeviceAndThePlan) {
  StateFixture f;
  ASSERT_TRUE(f.state);
  const std::pair<std::string_view, std::uint8_t> devices[] = {{"cpu", 1}, {"gpu", 2}, {"auto", 0}, {"GPU", 0}, {"", 0}};
  for (auto [name, mode] : devices) {
    lx_core::settings::AppSettings s;
    s.develop_device = std::string(name);
    s.memory_budget_mb = 16384;
    f.state->apply_settings(s);
    EXPECT_EQ(lx_image::device::MODE.load(), mode) << name;
    EXPECT_EQ(f.state->memory_plan(), plan_memory(16384, 0.0, 8));
  }
  lx_image::device::MODE.store(0);
}

TEST(WorkingMemory, BookingsWaitForRoomGiveItBackAndStopWhenCancelled) {
  StateFixture f;
  ASSERT_TRUE(f.state);
  f.state->replan(1064, 0.0);  // room for bookings: 1000 MB
  const auto never = [] { return false; };

  // Alone, a booking larger than the room is let in rather than waiting forever.
  {
    auto huge = f.state->reserve_working_mb(5000, never, 0.0);
    ASSERT_TRUE(huge);
    EXPECT_EQ(f.state->reserved_working_mb(), 5000u);
  }
  EXPECT_EQ(f.state->reserved_working_mb(), 0u);

  auto first = f.state->reserve_working_mb(600, never, 0.0);
  ASSERT_TRUE(first);
  EXPECT_EQ(f.state->cache_budget_mb(), 464u);
  // No room for 600 more: a cancelled wait gives nothing and books nothing.
  int asked = 0;
  EXPECT_FALSE(f.state->reserve_working_mb(600, [&] { return ++asked >= 3; }, 0.0));
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(f.state->reserved_working_mb(), 600u);
  // 400 fits beside it.
  auto second = f.state->reserve_working_mb(400, never, 0.0);
  ASSERT_TRUE(second);
  EXPECT_EQ(f.state->reserved_working_mb(), 1000u);

  // A waiting booking gets in once another is given back.
  std::latch waiting(1);
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    waiting.count_down();
    auto third = f.state->reserve_working_mb(500, never, 0.0);
    got = third.has_value();
  });
  waiting.wait();
  first.reset();
  waiter.join();
  EXPECT_TRUE(got);
  second.reset();
  EXPECT_EQ(f.state->reserved_working_mb(), 0u);
}

TEST(WorkingMemory, ALargerPhotographReplansFirst) {
  StateFixture f;
  ASSERT_TRUE(f.state);
  f.state->replan(8192, 10.0);
  auto guard = f.state->reserve_working_mb(100, [] { return false; }, 40.0);
  ASSERT_TRUE(guard);
  EXPECT_EQ(f.state->memory_plan(), plan_memory(8192, 40.0, 8));
  // A guard outliving the state gives its booking back harmlessly.
  f.state.reset();
  guard.reset();
}

TEST(DenoiseCache, GetsAFifthOfTheCacheMemoryAndIsEmptiedByALibrarySwitch) {
  StateFixture f;
  ASSERT_TRUE(f.state);
  auto& shared = *f.state->denoise_cache();
  f.state->replan(1064, 24.0);  // one 864 MB develop leaves 200 MB to the caches
  EXPECT_EQ(f.state->memory_plan().cache_mb, 200u);
  {
    std::lock_guard lock(shared.mutex);
    EXPECT_EQ(shared.cache.budget, std::size_t{200} * 1024 * 1024 / 5);
    for (std::uint64_t k = 0; k < 4; ++k) shared.cache.put(k, lx_image::RgbImage(4000, 2000));  // 24 MB each
    EXPECT_EQ(shared.cache.size(), 1u);  // 40 MB hold one of them
  }
  f.state->replan(16384, 24.0);
  {
    std::lock_guard lock(shared.mutex);
    EXPECT_EQ(shared.cache.budget, std::size_t{f.state->memory_plan().cache_mb} * 1024 * 1024 / 5);
    shared.cache.put(9, lx_image::RgbImage(4000, 2000));
    EXPECT_EQ(shared.cache.size(), 2u);
  }
  // Shrinking the plan trims what no longer fits.
  f.state->replan(1064, 24.0);
  {
    std::lock_guard lock(shared.mutex);
    EXPECT_EQ(shared.cache.keys(), std::vector<std::uint64_t>{9});
  }
  ASSERT_TRUE(f.state->add_library("Trip", false));
  std::lock_guard lock(shared.mutex);
  EXPECT_EQ(shared.cache.size(), 0u);
}

}  // namespace
}  // namespace quillmere_lib::state
