// Where command bodies run: an executor of fire-and-forget tasks.
//
// The dispatcher only needs "run this later, on some thread"; the shell may
// hand it any executor (its own event loop's pool, a test's manual queue).
// ThreadPool is the one the program uses until the shell brings another.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quillmere_lib::runtime {

using Task = std::move_only_function<void()>;

class Executor {
 public:
  virtual ~Executor() = default;
  // Queues `task` and returns at once, never running it in place. An
  // executor that cannot take it any more destroys it unrun; callers that
  // must answer exactly once rely on their task's destructor for that case.
  virtual void spawn(Task task) = 0;
};

// A fixed set of worker threads taking tasks in arrival order.
//
// Invariants: a task runs at most once; an exception leaving a task is
// swallowed (the worker lives on); destruction stops new tasks, lets the
// workers finish every task already queued, then joins them.
class ThreadPool final : public Executor {
 public:
  // At least one thread.
  explicit ThreadPool(std::size_t threads);
  ~ThreadPool() override;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void spawn(Task task) override;

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quillmere_lib::runtime
