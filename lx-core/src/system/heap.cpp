// Giving the heaps' free pages back to the system, now or a moment later.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lx_core/system.hpp"

namespace lx_core::system {
namespace {

// How long after the last ask the heaps are walked.
constexpr auto kSettle = std::chrono::milliseconds(300);

std::atomic<std::uint64_t> g_asked{0};

// One thread, started at the first ask and kept for the process's life:
// it waits for an ask, lets the burst settle, then walks the heaps.
struct Releaser {
  std::mutex mutex;
  std::condition_variable asked;
  bool pending = false;

  Releaser() {
    std::thread([this] {
      std::unique_lock lock(mutex);
      for (;;) {
        asked.wait(lock, [this] { return pending; });
        // Until no ask came for a whole pause: a burst costs one walk.
        do {
          pending = false;
          lock.unlock();
          std::this_thread::sleep_for(kSettle);
          lock.lock();
        } while (pending);
        lock.unlock();
        release_heap();
        lock.lock();
      }
    }).detach();
  }
};

}  // namespace

void release_heap() noexcept {
  // One walk at a time: where nothing else has set the C library's heap up
  // (a sanitized build allocates through its own), the first walk does, and
  // two threads doing it at once each took its main arena as their own,
  // which ended the process when the second of them ended.
  static std::mutex walking;
  std::lock_guard lock(walking);
  malloc_trim(0);
}

void release_heap_soon() {
  g_asked.fetch_add(1, std::memory_order_relaxed);
  // Never destroyed: the detached thread uses it until the process ends.
  static Releaser* releaser = new Releaser();
  {
    std::lock_guard lock(releaser->mutex);
    releaser->pending = true;
  }
  releaser->asked.notify_one();
}

std::uint64_t heap_releases_asked() noexcept { return g_asked.load(std::memory_order_relaxed); }

}  // namespace lx_core::system
