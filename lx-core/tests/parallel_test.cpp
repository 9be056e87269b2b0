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

}  // namespace
}  // namespace lx_core::parallel
