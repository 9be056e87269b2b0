#include "parallel.hpp"

#include <atomic>
#include <mutex>
#include <optional>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

namespace lx_core::pipeline::detail {

Result<void> for_each_parallel(std::size_t n, const std::function<Result<void>(std::size_t)>& step) {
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

Result<std::uint64_t> run_stage(const jobs::JobCtx& ctx, jobs::StageName stage, const catalog::Catalog& catalog,
                                std::uint32_t bit, const std::string& progress, bool serial,
                                const std::function<Result<bool>(const model::Photo&)>& each,
                                const std::function<void(std::uint64_t total)>& started) {
  ctx.enter(stage);
  auto photos = catalog.photos_missing_stage(bit);
  if (!photos) return error::fail(std::move(photos.error()));
  const std::uint64_t total = photos->size();
  if (started) started(total);
  std::atomic<std::uint64_t> done{0};
  const auto step = [&](std::size_t i) -> Result<void> {
    if (ctx.is_cancelled()) return error::fail(Error::cancelled());
    auto counted = each((*photos)[i]);
    if (!counted) return error::fail(std::move(counted.error()));
    if (*counted) ctx.progress(done.fetch_add(1) + 1, total, progress);
    return {};
  };
  const Result<void> ran = serial ? for_each_serial(photos->size(), step) : for_each_parallel(photos->size(), step);
  if (!ran) return error::fail(ran.error());
  return total;
}

}  // namespace lx_core::pipeline::detail
