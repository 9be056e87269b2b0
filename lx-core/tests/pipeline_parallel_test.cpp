#include "pipeline/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace lx_core::pipeline::detail {
namespace {

// Once a step has failed no new step starts: of 10,000 photos only those
// already in work finish. (Without the stop, all 10,000 would run.)
TEST(PipelineParallel, NoStepStartsAfterTheFirstFailure) {
  constexpr std::size_t kItems = 10000;
  std::atomic<std::size_t> started{0};
  std::atomic<bool> failing_returned{false};
  auto r = for_each_parallel(kItems, [&](std::size_t) -> Result<void> {
    if (started.fetch_add(1) == 0) {
      failing_returned = true;
      return error::fail(Error::message("first"));
    }
    while (!failing_returned.load()) std::this_thread::yield();
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "first");
  EXPECT_LT(started.load(), 200u);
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
