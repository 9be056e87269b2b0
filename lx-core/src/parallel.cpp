#include "lx_core/parallel.hpp"

#include <atomic>
#include <mutex>
#include <optional>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

namespace lx_core::parallel {

Result<void> for_each(std::size_t n, const std::function<Result<void>(std::size_t)>& step) {
  std::atomic<bool> stop{false};
  std::mutex first_mutex;
  std::optional<Error> first;
  // A grain of 1 with the simple partitioner gives one photo per task, so
  // a slow photo never holds a chunk of others behind it.
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, n, 1),
      [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
          if (stop.load(std::memory_order_acquire)) return;
          Result<void> r = step(i);
          if (!r) {
            std::lock_guard lock(first_mutex);
            if (!first) first = std::move(r.error());
            stop.store(true, std::memory_order_release);
            return;
          }
        }
      },
      tbb::simple_partitioner());
  if (first) return error::fail(std::move(*first));
  return {};
}

Result<void> for_each_serial(std::size_t n, const std::function<Result<void>(std::size_t)>& step) {
  for (std::size_t i = 0; i < n; ++i) {
    if (Result<void> r = step(i); !r) return r;
  }
  return {};
}

}  // namespace lx_core::parallel
