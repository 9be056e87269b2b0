/*
 * Checks how rows are split among threads, how a thread limit is applied, and how two jobs run
 * side by side, using jobs that record what ran and in what order. With one thread the order is
 * fixed, so those tests append to a plain string. With four the jobs overlap, so they signal each
 * other through atomics and a bounded wait, and a job that does not start fails the test instead
 * of hanging it. The jobs write to locals of the test by reference, so each call must outlast its
 * jobs.
 */
#include "lx_image/parallel.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace lx_image::parallel {
namespace {

TEST(ForRows, VisitsEveryRowExactlyOnceForAnySize) {
  for (std::uint32_t rows : {0u, 1u, 2u, 7u, 1000u, 4001u}) {
    for (std::size_t work : {std::size_t{1}, std::size_t{3000}, std::size_t{1} << 20}) {
      // Atomic counters, since strips may run on different threads; a row handed out twice then
      // reads 2.
      std::vector<std::atomic<int>> seen(rows);
      for_rows(rows, work, [&](std::uint32_t y0, std::uint32_t y1) {
        // An empty strip is a failure too, so with 0 rows the body must not be called at all.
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

// Waits up to a minute for `flag`: long enough for any loaded machine.
bool soon(const std::atomic<bool>& flag) {
  for (int i = 0; i < 60000 && !flag.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return flag.load();
}

TEST(RunAhead, OneThreadRunsTheLaterWorkAfterOnlyWhenWanted) {
  for (const bool wanted : {true, false}) {
    std::string order;
    with_threads(1, [&] {
      run_ahead([&] { order += "now "; }, [&](const std::atomic<bool>& dropped) { order += dropped ? "dropped " : "later "; },
                [&] {
                  order += "asked ";
                  return wanted;
                });
    });
    // The exact text also shows that the flag was clear when the later work ran.
    EXPECT_EQ(order, wanted ? "now asked later " : "now asked ");
  }
  std::string order;
  with_threads(1, [&] { both([&] { order += "first "; }, [&] { order += "second "; }); });
  EXPECT_EQ(order, "first second ");
}

// With workers free, the later work starts while `now` still runs (`now`
// waits for it); unwanted, it sees the flag and is waited for.
TEST(RunAhead, TheLaterWorkRunsBesideAndIsWaitedForWhenDropped) {
  for (const bool wanted : {true, false}) {
    std::atomic<bool> started{false}, ended{false}, saw_dropped{false};
    with_threads(4, [&] {
      // Run one after the other, this wait would time out and fail.
      run_ahead([&] { EXPECT_TRUE(soon(started)); },
                [&](const std::atomic<bool>& dropped) {
                  started = true;
                  // Waits only when the work is unwanted; otherwise the flag stays clear and the
                  // wait would last the full minute.
                  if (!wanted) saw_dropped = soon(dropped);
                  ended = true;
                },
                [&] { return wanted; });
    });
    EXPECT_TRUE(ended);
    EXPECT_EQ(saw_dropped.load(), !wanted);
  }
  std::atomic<bool> second{false};
  with_threads(4, [&] { both([&] { EXPECT_TRUE(soon(second)); }, [&] { second = true; }); });
}

TEST(RunAhead, AFailureOfTheWorkNowIsPassedOnOnceTheLaterWorkHasEnded) {
  std::atomic<bool> started{false}, ended{false};
  EXPECT_THROW(with_threads(4,
                            [&] {
                              run_ahead(
                                  [&] {
                                    // The throw must come after the later work has begun, or that
                                    // work might be dropped before it could set the flag.
                                    EXPECT_TRUE(soon(started));
                                    throw std::runtime_error("now failed");
                                  },
                                  [&](const std::atomic<bool>&) {
                                    started = true;
                                    // Leaves time for an exception passed on too early to reach
                                    // the check below while the flag is still false.
                                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                    ended = true;
                                  },
                                  [] { return true; });
                            }),
               std::runtime_error);
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace lx_image::parallel
