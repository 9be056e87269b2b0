/*
 * Runs one stage over the photos that still lack its bit, passing each to a callback, serially or
 * on the pool, and turning the counted ones into progress.
 */
#include "parallel.hpp"

#include <atomic>

namespace lx_core::pipeline::detail {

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
    // fetch_add answers the old value, so adding 1 gives each counted photo its own number from 1
    // up. In a parallel run the messages may still arrive out of order, 3 before 2.
    if (*counted) ctx.progress(done.fetch_add(1) + 1, total, progress);
    return {};
  };
  const Result<void> ran = serial ? for_each_serial(photos->size(), step) : for_each_parallel(photos->size(), step);
  if (!ran) return error::fail(ran.error());
  return total;
}

}  // namespace lx_core::pipeline::detail
