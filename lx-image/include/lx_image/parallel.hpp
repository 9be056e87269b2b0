// The one parallel row helper of the image library.
//
// Every per-pixel loop of the library runs through for_rows: the rows
// [0, rows) are cut into strips and the strips run on the process-wide
// data-parallel pool (oneTBB). The body sees a half-open strip [y0, y1) and
// loops over its rows itself, keeping the inner x loop contiguous so that
// the compiler vectorises it.
//
// Determinism: the helper never reduces anything. A body must compute each
// row from its inputs alone (per-strip scratch, no shared accumulators), so
// the result is bit-identical for any strip cut and any thread count.
//
// threads = 1 runs the body inline on the calling thread in one strip: for
// callers that are themselves already parallel (one task per photo).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

namespace lx_image::parallel {

struct Options {
  // 0: the pool; 1: inline on the calling thread.
  unsigned threads = 0;
  // The work of one row in samples (or any comparable unit). Strips are made
  // large enough that each holds at least this many units times the rows
  // of a strip to be worth a task, see kStripWork.
  std::size_t row_work = 1;
};

// Each task handles at least this much work (about 64 K samples): small
// enough to keep 16 threads busy on a 2560-pixel frame, large enough that
// scheduling costs vanish.
inline constexpr std::size_t kStripWork = 64 * 1024;

namespace detail {
void run_rows(std::uint32_t rows, const Options& options, void* context,
              void (*call)(void*, std::uint32_t, std::uint32_t));
}

// Calls body(y0, y1) for strips covering [0, rows) exactly once each.
template <class Body>
void for_rows(std::uint32_t rows, const Options& options, Body&& body) {
  if (rows == 0) return;
  using B = std::remove_reference_t<Body>;
  detail::run_rows(rows, options, const_cast<void*>(static_cast<const void*>(&body)),
                   [](void* ctx, std::uint32_t y0, std::uint32_t y1) { (*static_cast<B*>(ctx))(y0, y1); });
}

// for_rows with the default options and the work of a row given.
template <class Body>
void for_rows(std::uint32_t rows, std::size_t row_work, Body&& body) {
  for_rows(rows, Options{0, row_work}, std::forward<Body>(body));
}

// Runs `now` on the calling thread while a free worker may already start
// `later`, whose result is only wanted in some cases; once `now` is done,
// `wanted()` decides. When true, returns after `later` has finished (run on
// the caller when no worker took it up). When false, a `later` not yet
// begun never runs, and one under way is waited for: it sees `dropped`
// turn true and may stop early, its work unused. With one thread, `later`
// runs after `now` only when wanted.
void run_ahead(const std::function<void()>& now, const std::function<void(const std::atomic<bool>& dropped)>& later,
               const std::function<bool()>& wanted);

// Runs `first` and `second`, side by side when a worker of the pool is
// free (the caller runs `first`); returns once both have finished. With
// one thread they run in turn, `first` first.
void both(const std::function<void()>& first, const std::function<void()>& second);

// Runs `fn` with the pool limited to `threads` workers (the caller's thread
// included): for tests that compare thread counts, for benchmarks, and for
// small work that comes many pieces at once from threads of its own (a
// grid's tile pictures), cheaper on the thread that asked than in tasks.
void with_threads(unsigned threads, const std::function<void()>& fn);

// Workers the pool may use from the calling context.
unsigned concurrency();

}  // namespace lx_image::parallel
