// Choice of the tagger's scoring kernel (private; tests use it).
//
// The kernel is compiled three times from one body: for AVX-512, for AVX2
// and for the baseline x86-64 instructions, chosen at run time by the
// processor. Only the vector width and the tile's shape differ: every lane
// is one keyword's sum, multiplied and added in value order without
// contraction, so all three give the same bits.
#pragma once

namespace lx_ml::tags::detail {

enum class Kernel { best, avx2, baseline };

// For tests: run the given kernel (one the processor lacks falls back to
// the next narrower), or the best again.
void force_kernel(Kernel kernel) noexcept;

}  // namespace lx_ml::tags::detail
