// RAW development from many long-lived threads keeps the process's thread
// count flat: photos are decoded in parallel one per task already, so the
// decoder must not start a team of helper threads for each caller (Debian's
// LibRaw is built with OpenMP, whose teams stay alive with their thread).
#include <dirent.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "decode_support.hpp"
#include "dng_fixture.hpp"
#include "lx_image/decode.hpp"

namespace lx_image {
namespace {

// Entries of /proc/self/task: the process's threads now.
std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

TEST(DevelopRawThreads, ManyDecodingThreadsAddNoHelperThreads) {
  test::ScratchDir dir;
  const auto path = dir / "bayer.dng";
  ASSERT_TRUE(test::write_dng(path, test::DngSpec{}));
  ASSERT_TRUE(decode::develop_raw_with(path, std::nullopt));  // any one-time set-up of the decoder happens here

  // Like the pool's workers: threads that live on between decodes.
  constexpr std::size_t kWorkers = 8;
  constexpr int kRounds = 3;
  // Room for threads the runtime may start once for the whole process.
  constexpr std::size_t kSlack = 4;
  const std::size_t before = thread_count();
  std::barrier decoded(kWorkers + 1);
  std::barrier counted(kWorkers + 1);
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (std::size_t w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        if (!decode::develop_raw_with(path, std::nullopt)) ++failures;
        decoded.arrive_and_wait();
        counted.arrive_and_wait();
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    decoded.arrive_and_wait();
    EXPECT_LE(thread_count(), before + kWorkers + kSlack) << "round " << round;
    counted.arrive_and_wait();
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(thread_count(), before + kSlack);
}

}  // namespace
}  // namespace lx_image
