// Choice of the instruction set for the row kernels (private).
//
// A few hot row kernels are compiled twice from one body: for the baseline
// x86-64 instructions and for AVX2 (never FMA, and the project compiles
// without contraction), chosen at run time. Both versions perform the same
// IEEE operations on every lane in the same order - only the vector width
// differs - so they give the same bits; the tests compare them directly.
#pragma once

#include <atomic>

namespace lx_image::simd {

namespace detail {
inline std::atomic<bool> baseline_only{false};
}

// Whether the AVX2 versions run: the processor has AVX2 and no test asked
// for the baseline.
inline bool avx2() noexcept {
  static const bool has = __builtin_cpu_supports("avx2");
  return has && !detail::baseline_only.load(std::memory_order_relaxed);
}

// For tests: run the baseline versions (true) or the best (false).
inline void force_baseline(bool on) noexcept { detail::baseline_only.store(on, std::memory_order_relaxed); }

}  // namespace lx_image::simd

// Marks the body both versions inline, and the AVX2 version's entry.
#define LX_KERNEL_BODY [[gnu::always_inline]] inline
#define LX_KERNEL_AVX2 [[gnu::target("avx2")]]
