// Per-item loops on the process-wide data-parallel pool, for work measured
// in photographs rather than pixels: one item per task (or per lane), so a
// slow photograph never holds others behind it, and the first failure stops
// the rest.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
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

// Runs step(i) for every i below n, in order of i, with at most `lanes`
// steps under way at once: `lanes` tasks on the pool, each taking the next
// i as its previous step ends, so that no step waits for a slower one
// before it starts (as batches of `lanes` would). After the first step that
// fails no further step starts; steps already running finish, and the
// first failure is returned. Fewer than 2 lanes run the steps one after the
// other on the calling thread.
Result<void> for_each_lanes(std::size_t n, std::size_t lanes,
                            const std::function<Result<void>(std::size_t)>& step);

// The loops of a path that the whole waits on, run while background work
// on the same pool goes on beside them. A worker busy with background work
// returns to the pool only between its own pieces, and then takes more of
// its own before anything else: without help, the path's loops would wait
// for the background. So background tasks call give_way() between their
// pieces, which works chunks of the path's current loop first; the calling
// thread and idle workers take chunks too. Each chunk runs exactly once,
// wherever it runs, so results do not depend on who took it.
class Foreground {
 public:
  Foreground() = default;
  Foreground(const Foreground&) = delete;
  Foreground& operator=(const Foreground&) = delete;

  // Runs body(begin, end) over [0, n) in chunks of `grain` items (0 reads
  // as 1) and returns when all are done; rethrows the first exception a
  // chunk threw, once every chunk has ended. One loop at a time.
  void for_chunks(std::size_t n, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& body);

  // For background tasks, between their pieces of work: works chunks of
  // the current loop until none is left to take. Cheap when there is none.
  void give_way() noexcept;

 private:
  struct Loop;
  std::atomic<Loop*> current_{nullptr};
  std::atomic<int> helpers_{0};
};

}  // namespace lx_core::parallel
