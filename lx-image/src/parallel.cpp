// The row helper over oneTBB; see parallel.hpp for its contract.
#include "lx_image/parallel.hpp"

#include <algorithm>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_group.h>
#include <oneapi/tbb/task_arena.h>

#if defined(__SANITIZE_THREAD__)
// oneTBB is not instrumented, so ThreadSanitizer cannot see that the strips
// start after the caller's writes and end before the caller goes on. Without
// these edges every pixel a strip touches in memory that is later reused
// (a driver's mapped buffer, the caller's stack) reads as a race, and the
// sanitizer's bookkeeping of them grows until a test takes hours.
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#define LX_FORK_JOIN_EDGE(kind, addr) __tsan_##kind(addr)
#else
#define LX_FORK_JOIN_EDGE(kind, addr) ((void)(addr))
#endif

namespace lx_image::parallel {
namespace detail {

void run_rows(std::uint32_t rows, const Options& options, void* context,
              void (*call)(void*, std::uint32_t, std::uint32_t)) {
  const std::size_t work = std::max<std::size_t>(options.row_work, 1);
  const std::size_t grain = std::max<std::size_t>(1, kStripWork / work);
  if (options.threads == 1 || grain >= rows) {
    call(context, 0, rows);
    return;
  }
  // simple_partitioner: strips are cut by the grain alone, never by how busy
  // the pool is, which keeps the cut independent of timing.
  int edge = 0;
  LX_FORK_JOIN_EDGE(release, &edge);
  tbb::parallel_for(
      tbb::blocked_range<std::uint32_t>(0, rows, grain),
      [&](const tbb::blocked_range<std::uint32_t>& r) {
        LX_FORK_JOIN_EDGE(acquire, &edge);
        call(context, r.begin(), r.end());
        LX_FORK_JOIN_EDGE(release, &edge);
      },
      tbb::simple_partitioner());
  LX_FORK_JOIN_EDGE(acquire, &edge);
}

}  // namespace detail

void run_ahead(const std::function<void()>& now, const std::function<void(const std::atomic<bool>& dropped)>& later,
               const std::function<bool()>& wanted) {
  std::atomic<bool> dropped{false};
  int edge = 0;
  LX_FORK_JOIN_EDGE(release, &edge);
  tbb::task_group group;
  group.run([&] {
    LX_FORK_JOIN_EDGE(acquire, &edge);
    if (!dropped.load(std::memory_order_acquire)) later(dropped);
    LX_FORK_JOIN_EDGE(release, &edge);
  });
  try {
    // Isolated, so that while `now` waits on its own loops this thread
    // never takes up `later` itself: that would hold `now` until `later` ends.
    tbb::this_task_arena::isolate([&] { now(); });
    if (!wanted()) dropped.store(true, std::memory_order_release);
  } catch (...) {
    // `later` never outlives this frame, whatever it or `now` throws.
    dropped.store(true, std::memory_order_release);
    try {
      group.wait();
    } catch (...) {
    }
    throw;
  }
  group.wait();
  LX_FORK_JOIN_EDGE(acquire, &edge);
}

void both(const std::function<void()>& first, const std::function<void()>& second) {
  run_ahead(first, [&](const std::atomic<bool>&) { second(); }, [] { return true; });
}

void with_threads(unsigned threads, const std::function<void()>& fn) {
  tbb::task_arena arena(static_cast<int>(std::max(threads, 1u)));
  arena.execute([&] { fn(); });
}

unsigned concurrency() { return static_cast<unsigned>(std::max(tbb::this_task_arena::max_concurrency(), 1)); }

}  // namespace lx_image::parallel
