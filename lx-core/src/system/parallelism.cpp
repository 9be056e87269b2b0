/*
 * Tells how many processors the calling thread may run on, falling back to the standard library's
 * hint and then to none.
 */
#include <sched.h>

#include <thread>

#include "lx_core/system.hpp"

namespace lx_core::system {

std::optional<unsigned> available_parallelism() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  if (hw > 0) return hw;
  return std::nullopt;
}

}  // namespace lx_core::system
