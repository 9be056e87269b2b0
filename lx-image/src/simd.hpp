// Choice of the instruction set for the row kernels (private).
//
// A few hot row kernels are compiled twice from one body: for the baseline
// x86-64 instructions and for AVX2 (never FMA, and the project compiles
// without contraction), chosen at run time. Both versions perform the same
// IEEE operations on every lane in the same order - only the vector width
// differs - so they give the same bits; the tests compare them directly.
// Kernels may add a third version for AVX-512, from the same body or from
// intrinsics, and a fourth that also permutes bytes (VBMI), chosen here the
// same way and held to the same rule. The sets and the attributes that
// compile for them (LX_KERNEL_BODY, LX_KERNEL_AVX2, ...) are the core's
// (lx_core/simd_targets.hpp); what is chosen here is which versions run.
#pragma once

#include <atomic>

#include "lx_core/simd_targets.hpp"

namespace lx_image::simd {

// The widest versions a test allows, narrowest first.
enum class Width { baseline, avx2, avx512, avx512_vbmi };

namespace detail {
inline std::atomic<Width> widest{Width::avx512_vbmi};
}

// Whether the AVX2 versions run: the processor has AVX2 and no test asked
// for the baseline.
inline bool avx2() noexcept {
  return lx_core::simd::has_avx2() && detail::widest.load(std::memory_order_relaxed) >= Width::avx2;
}

// Whether the AVX-512 versions run: the processor has the four sets and no
// test asked for narrower versions.
inline bool avx512() noexcept {
  return lx_core::simd::has_avx512() && detail::widest.load(std::memory_order_relaxed) >= Width::avx512;
}

// Whether the AVX-512 versions that permute bytes run: those four sets,
// VBMI, and no test asked for narrower versions.
inline bool avx512_vbmi() noexcept {
  return lx_core::simd::has_avx512_vbmi() && detail::widest.load(std::memory_order_relaxed) >= Width::avx512_vbmi;
}

// For tests: run the versions up to `widest` (those the processor has).
inline void force_widest(Width widest) noexcept { detail::widest.store(widest, std::memory_order_relaxed); }

// For tests: run the baseline versions (true) or the best (false).
inline void force_baseline(bool on) noexcept { force_widest(on ? Width::baseline : Width::avx512_vbmi); }

}  // namespace lx_image::simd
