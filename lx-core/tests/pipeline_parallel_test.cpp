#include "pipeline/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <tbb/task_arena.h>

namespace lx_core::pipeline::detail {
namespace {

// Once a step has failed no new step starts. On a pool of one thread
// nothing else can be in work, so exactly one step runs; without the stop
// all 10,000 would. (With more threads the steps already past their start
// finish, which no test can pin without timing.)
TEST(PipelineParallel, NoStepStartsAfterTheFirstFailure) {
  constexpr std::size_t kItems = 10000;
  std::atomic<std::size_t> started{0};
  tbb::task_arena one_thread(1);
  Result<void> r;
  one_thread.execute([&] {
    r = for_each_parallel(kItems, [&](std::size_t) -> Result<void> {
      started.fetch_add(1);
      return error::fail(Error::message(fmt::format("failure {}", started.load())));
    });
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "failure 1");
  EXPECT_EQ(started.load(), 1u);
}

TEST(PipelineParallel, EveryItemRunsOnceWhenNothingFails) {
  constexpr std::size_t kItems = 5000;
  std::vector<std::atomic<int>> seen(kItems);
  ASSERT_TRUE(for_each_parallel(kItems, [&](std::size_t i) -> Result<void> {
    ++seen[i];
    return {};
  }));
  for (std::size_t i = 0; i < kItems; ++i) ASSERT_EQ(seen[i].load(), 1) << i;
  EXPECT_TRUE(for_each_parallel(0, [](std::size_t) -> Result<void> { return error::fail(Error::message("x")); }));
}

}  // namespace
}  // namespace lx_core::pipeline::detail
