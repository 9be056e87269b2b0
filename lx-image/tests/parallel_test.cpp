#include "lx_image/parallel.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace lx_image::parallel {
namespace {

TEST(ForRows, VisitsEveryRowExactlyOnceForAnySize) {
  for (std::uint32_t rows : {0u, 1u, 2u, 7u, 1000u, 4001u}) {
    for (std::size_t work : {std::size_t{1}, std::size_t{3000}, std::size_t{1} << 20}) {
      std::vector<std::atomic<int>> seen(rows);
      for_rows(rows, work, [&](std::uint32_t y0, std::uint32_t y1) {
        ASSERT_LT(y0, y1);
        for (std::uint32_t y = y0; y < y1; ++y) seen[y]++;
      });
      for (std::uint32_t y = 0; y < rows; ++y) ASSERT_EQ(seen[y].load(), 1) << rows << " rows, row " << y;
    }
  }
}

TEST(ForRows, OneThreadRunsInlineInOneStrip) {
  const auto caller = std::this_thread::get_id();
  int strips = 0;
  for_rows(5000, Options{1, 100000}, [&](std::uint32_t y0, std::uint32_t y1) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_EQ(y0, 0u);
    EXPECT_EQ(y1, 5000u);
    ++strips;
  });
  EXPECT_EQ(strips, 1);
}

TEST(WithThreads, LimitsThePool) {
  with_threads(1, [] { EXPECT_EQ(concurrency(), 1u); });
  with_threads(3, [] { EXPECT_EQ(concurrency(), 3u); });
}

}  // namespace
}  // namespace lx_image::parallel
