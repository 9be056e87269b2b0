// Per-item loops on the process-wide data-parallel pool, for work measured
// in photographs rather than pixels: one item per task, so a slow photograph
// never holds others behind it, and the first failure stops the rest.
#pragma once

#include <cstddef>
#include <functional>

#include "lx_core/error.hpp"

namespace lx_core::parallel {

// Runs step(i) for every i below n on the data-parallel pool, one item per
// task, the calling thread waiting (and helping) until all are done. After
// the first step that fails no further step starts; steps already running
// finish, and the first failure is returned.
Result<void> for_each(std::size_t n, const std::function<Result<void>(std::size_t)>& step);

// The same, one item after the other on the calling thread.
Result<void> for_each_serial(std::size_t n, const std::function<Result<void>(std::size_t)>& step);

}  // namespace lx_core::parallel
