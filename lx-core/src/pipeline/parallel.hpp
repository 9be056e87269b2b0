// The per-photo stages' use of the data-parallel pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "lx_core/catalog.hpp"
#include "lx_core/error.hpp"
#include "lx_core/jobs.hpp"
#include "lx_core/parallel.hpp"

namespace lx_core::pipeline::detail {

inline Result<void> for_each_parallel(std::size_t n, const std::function<Result<void>(std::size_t)>& step) {
  return lx_core::parallel::for_each(n, step);
}
using lx_core::parallel::for_each_serial;

// One per-photo stage: enters `stage`, takes every photo of the catalogue
// whose ingest bit `bit` is clear and runs `each(photo)` for each, one
// photo per task (one after the other when `serial`). A cancelled job
// starts no further photo and the stage answers Cancelled. A photo for
// which `each` answers true counts as done and sends progress (done so
// far, total, `progress`); false leaves it uncounted. Answers the number
// of photos the stage took, or the first failure. `started`, when given,
// hears the number of photos before the first one is taken on.
Result<std::uint64_t> run_stage(const jobs::JobCtx& ctx, jobs::StageName stage, const catalog::Catalog& catalog,
                                std::uint32_t bit, const std::string& progress, bool serial,
                                const std::function<Result<bool>(const model::Photo&)>& each,
                                const std::function<void(std::uint64_t total)>& started = {});

}  // namespace lx_core::pipeline::detail
