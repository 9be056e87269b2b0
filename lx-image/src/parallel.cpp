// The row helper over oneTBB; see parallel.hpp for its contract.
#include "lx_image/parallel.hpp"

#include <algorithm>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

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
  tbb::parallel_for(
      tbb::blocked_range<std::uint32_t>(0, rows, grain),
      [&](const tbb::blocked_range<std::uint32_t>& r) { call(context, r.begin(), r.end()); },
      tbb::simple_partitioner());
}

}  // namespace detail

void with_threads(unsigned threads, const std::function<void()>& fn) {
  tbb::task_arena arena(static_cast<int>(std::max(threads, 1u)));
  arena.execute([&] { fn(); });
}

unsigned concurrency() { return static_cast<unsigned>(std::max(tbb::this_task_arena::max_concurrency(), 1)); }

}  // namespace lx_image::parallel
