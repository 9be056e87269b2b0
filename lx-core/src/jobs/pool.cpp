// The blocking pool: a FIFO of tasks and up to max_threads threads that take
// them in arrival order. A thread is started only when a task arrives and no
// thread is idle, so a quiet program keeps few threads.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "lx_core/jobs.hpp"
#include "lx_core/log.hpp"

namespace lx_core::jobs {

struct BlockingPool::State {
  explicit State(std::size_t max) : max_threads(max == 0 ? 1 : max) {}

  const std::size_t max_threads;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Task> queue;
  std::vector<std::thread> threads;
  std::size_t idle = 0;
  bool stopping = false;
};

BlockingPool::BlockingPool(std::size_t max_threads) : state_(std::make_shared<State>(max_threads)) {}

BlockingPool::~BlockingPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    threads.swap(state_->threads);
  }
  state_->wake.notify_all();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      // The last owner let go from inside a task: that thread cannot join
      // itself. It holds the state alive and ends after its task.
      t.detach();
    } else {
      t.join();
    }
  }
}

std::size_t BlockingPool::max_threads() const noexcept { return state_->max_threads; }

void BlockingPool::spawn(Task task) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopping) {
    lock.unlock();
    return;  // `task` is destroyed unrun, outside the lock
  }
  state_->queue.push_back(std::move(task));
  // Each idle thread will take one queued task; any task beyond those needs
  // a thread of its own while the limit allows.
  if (state_->queue.size() > state_->idle && state_->threads.size() < state_->max_threads) {
    // The thread owns a reference, so a detached thread keeps its state.
    state_->threads.emplace_back([s = state_] { work(*s); });
    return;
  }
  lock.unlock();
  state_->wake.notify_one();
}

void BlockingPool::work(State& state) {
  State* s = &state;
  std::unique_lock lock(s->mutex);
  for (;;) {
    ++s->idle;
    s->wake.wait(lock, [&] { return !s->queue.empty() || s->stopping; });
    --s->idle;
    if (s->queue.empty()) return;  // stopping, and nothing left to run
    auto task = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      log::error("lx_core::jobs", "a blocking task failed: {}", e.what());
    } catch (...) {
      log::error("lx_core::jobs", "a blocking task failed: no further detail");
    }
    task = nullptr;  // its captures die outside the lock
    lock.lock();
  }
}

}  // namespace lx_core::jobs
