#include "lx_core/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

namespace lx_core::parallel {

Result<void> for_each(std::size_t n, const std::function<Result<void>(std::size_t)>& step) {
  std::atomic<bool> stop{false};
  std::mutex first_mutex;
  std::optional<Error> first;
  // A grain of 1 with the simple partitioner gives one photo per task, so
  // a slow photo never holds a chunk of others behind it. Each step is
  // isolated: while it waits on its own loops its thread takes up only
  // their pieces, never another photograph, which would hold the first one
  // (and its frames) until the other ends and put more photographs in
  // memory at once than there are threads.
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, n, 1),
      [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
          if (stop.load(std::memory_order_acquire)) return;
          Result<void> r;
          tbb::this_task_arena::isolate([&] { r = step(i); });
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

Result<void> for_each_lanes(std::size_t n, std::size_t lanes,
                            const std::function<Result<void>(std::size_t)>& step) {
  if (lanes < 2) return for_each_serial(n, step);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  return for_each(std::min(lanes, n), [&](std::size_t) -> Result<void> {
    for (;;) {
      if (failed.load(std::memory_order_acquire)) return {};
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return {};
      // Isolated, so that while a step waits on its own loops its thread
      // never takes up another lane: that would hold the step (and what it
      // holds, such as its memory) until the other lane's last step ends.
      Result<void> r;
      tbb::this_task_arena::isolate([&] { r = step(i); });
      if (!r) {
        failed.store(true, std::memory_order_release);
        return r;
      }
    }
  });
}

struct Foreground::Loop {
  std::size_t n = 0, grain = 1, chunks = 0;
  const std::function<void(std::size_t, std::size_t)>* body = nullptr;
  std::atomic<std::size_t> next{0}, done{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;

  void work() noexcept {
    for (;;) {
      const std::size_t c = next.fetch_add(1, std::memory_order_relaxed);
      if (c >= chunks) return;
      try {
        (*body)(c * grain, std::min(n, (c + 1) * grain));
      } catch (...) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
      }
      done.fetch_add(1, std::memory_order_release);
    }
  }
};

void Foreground::for_chunks(std::size_t n, std::size_t grain,
                            const std::function<void(std::size_t, std::size_t)>& body) {
  if (n == 0) return;
  Loop loop;
  loop.n = n;
  loop.grain = std::max<std::size_t>(grain, 1);
  loop.chunks = n / loop.grain + (n % loop.grain != 0);
  loop.body = &body;
  current_.store(&loop);
  // One task per thread of the pool for the idle workers; isolated, so
  // that this thread, while it waits for them, takes up no background task.
  const int tasks = std::max(1, tbb::this_task_arena::max_concurrency());
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(
        tbb::blocked_range<int>(0, tasks, 1), [&](const tbb::blocked_range<int>&) { loop.work(); },
        tbb::simple_partitioner());
  });
  // Chunks that background tasks took may still be in work.
  while (loop.done.load(std::memory_order_acquire) != loop.chunks) std::this_thread::yield();
  // No helper may still hold the loop when it goes: a helper counts itself
  // in before it reads the loop, so once the loop is withdrawn and none is
  // counted, none can reach it.
  current_.store(nullptr);
  while (helpers_.load() != 0) std::this_thread::yield();
  if (loop.failure) std::rethrow_exception(loop.failure);
}

void Foreground::give_way() noexcept {
  if (!current_.load(std::memory_order_relaxed)) return;
  helpers_.fetch_add(1);
  if (Loop* loop = current_.load()) loop->work();
  helpers_.fetch_sub(1);
}

}  // namespace lx_core::parallel
