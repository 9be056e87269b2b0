#include <sys/wait.h>
#include <unistd.h>

#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lx_core/system.hpp"

namespace {

// In a process whose allocations go elsewhere (a sanitized build), the
// first walk of the heaps also sets the C library's heap up; two threads
// doing that at once each took its main arena as their own, and the second
// to end aborted in the library's thread-exit bookkeeping. Each try runs in
// a fresh child, where the walk is the first.
TEST(ReleaseHeap, ManyThreadsWalkingAtOnceAsTheFirstWalkEndCleanly) {
  constexpr int kTries = 24;
  constexpr int kThreads = 32;
  int aborted = 0;
  for (int t = 0; t < kTries; ++t) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::latch go(kThreads);
      std::vector<std::thread> threads;
      for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
          go.arrive_and_wait();
          lx_core::system::release_heap();
        });
      for (auto& th : threads) th.join();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++aborted;
  }
  EXPECT_EQ(aborted, 0) << "of " << kTries << " tries";
}

}  // namespace
