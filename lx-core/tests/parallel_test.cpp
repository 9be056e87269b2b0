#include "lx_core/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <tbb/task_arena.h>

namespace lx_core::parallel {
namespace {

// Background work elsewhere takes chunks of the path's loop when it gives
// way, and each chunk still runs exactly once with the bounds of its grain.
// The pool has one thread, so only the calling thread and the background
// thread (which gives way in a loop) can take chunks; the first chunk the
// calling thread takes waits until the background has taken one.
TEST(Foreground, BackgroundWorkThatGivesWayTakesChunksAndEachRunsOnce) {
  constexpr std::size_t kItems = 1000, kGrain = 7;
  Foreground path;
  std::vector<std::atomic<int>> seen(kItems);
  std::atomic<bool> stop{false}, background_ran{false}, bounds_ok{true};
  std::thread background([&] {
    while (!stop.load()) path.give_way();
  });
  const std::thread::id caller = std::this_thread::get_id();
  tbb::task_arena one_thread(1);
  one_thread.execute([&] {
    path.for_chunks(kItems, kGrain, [&](std::size_t first, std::size_t last) {
      if (first % kGrain != 0 || last != std::min(kItems, first + kGrain)) bounds_ok = false;
      for (std::size_t i = first; i < last; ++i) ++seen[i];
      if (std::this_thread::get_id() != caller) {
        background_ran = true;
        return;
      }
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!background_ran.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    });
    // Everything was done before the loop returned.
    for (std::size_t i = 0; i < kItems; ++i) EXPECT_EQ(seen[i].load(), 1) << i;
  });
  stop = true;
  background.join();
  EXPECT_TRUE(background_ran.load());
  EXPECT_TRUE(bounds_ok.load());
  // Nothing to do is done at once; giving way with no loop does nothing.
  path.for_chunks(0, kGrain, [&](std::size_t, std::size_t) { ADD_FAILURE(); });
  path.give_way();
}

// A chunk that throws does not stop the others, and the loop rethrows its
// exception once every chunk has ended.
TEST(Foreground, AChunkThatThrowsIsRethrownOnceEveryChunkHasEnded) {
  Foreground path;
  std::atomic<int> ended{0};
  EXPECT_THROW(path.for_chunks(100, 1,
                               [&](std::size_t first, std::size_t) {
                                 if (first == 3) throw std::runtime_error("chunk 3");
                                 std::this_thread::sleep_for(std::chrono::microseconds(50));
                                 ++ended;
                               }),
               std::runtime_error);
  EXPECT_EQ(ended.load(), 99);
}

// Lanes keep at most their number of steps under way, yet a slow step
// holds none of the later ones: step 0 waits until every other step has
// ended, which batches of two would never let happen.
TEST(ForEachLanes, AtMostTheLanesAtOnceAndNoStepWaitsForASlowerOne) {
  constexpr std::size_t kSteps = 40, kLanes = 2;
  std::vector<std::atomic<int>> ran(kSteps);
  std::atomic<int> under_way{0}, most{0}, ended{0};
  tbb::task_arena four(4);
  Result<void> r;
  four.execute([&] {
    r = for_each_lanes(kSteps, kLanes, [&](std::size_t i) -> Result<void> {
      const int now = ++under_way;
      for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      if (i == 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (ended.load() < static_cast<int>(kSteps) - 1 && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(ended.load(), static_cast<int>(kSteps) - 1) << "the later steps waited for the slow one";
      }
      ++ran[i];
      --under_way;
      ++ended;
      return {};
    });
  });
  EXPECT_TRUE(r);
  for (std::size_t i = 0; i < kSteps; ++i) EXPECT_EQ(ran[i].load(), 1) << i;
  EXPECT_LE(most.load(), static_cast<int>(kLanes));
}

// After the first failure no further step starts, the steps already
// running finish, and that failure comes back; one lane runs the steps in
// order on the calling thread and stops at the failure.
TEST(ForEachLanes, TheFirstFailureStopsTheRest) {
  constexpr std::size_t kSteps = 100;
  std::atomic<int> started{0}, finished{0};
  std::atomic<bool> five_failed{false};
  tbb::task_arena four(4);
  Result<void> r;
  four.execute([&] {
    r = for_each_lanes(kSteps, 3, [&](std::size_t i) -> Result<void> {
      ++started;
      if (i == 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ++finished;
        five_failed = true;
        return error::fail(Error::message("step 5 failed"));
      }
      // A step taken after the failing one is held until that step has
      // failed, and a little longer, so the other lanes cannot race ahead
      // however the threads are scheduled: each may have one step in
      // flight, none may start another.
      if (i > 5) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!five_failed.load() && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ++finished;
      return {};
    });
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "step 5 failed");
  EXPECT_EQ(started.load(), finished.load());
  EXPECT_LE(started.load(), 8) << "steps kept starting after the failure";

  std::vector<std::size_t> order;
  const auto caller = std::this_thread::get_id();
  r = for_each_lanes(10, 1, [&](std::size_t i) -> Result<void> {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    order.push_back(i);
    if (i == 3) return error::fail(Error::message("step 3 failed"));
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace lx_core::parallel
