// The test binary replaces the global operator new with one that counts
// the allocations of each thread, so a test can tell that a call allocated
// nothing.
#pragma once

#include <cstddef>

namespace lx_core::testing {
std::size_t allocations_on_this_thread() noexcept;
}  // namespace lx_core::testing
