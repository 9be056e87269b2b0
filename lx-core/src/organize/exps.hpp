// e^x of many doubles at once, bit for bit what std::exp gives each.
#pragma once

#include <span>

namespace lx_core::organize::detail {

// out[i] = std::exp(x[i]) for every i, with exactly its bits; `out` is at
// least as long as `x`. Where the C library is known to compute exp as
// below (checked once, on a probe of values), the common range runs eight
// values at a time; everything else goes to std::exp.
void exps(std::span<const double> x, std::span<double> out) noexcept;

// Whether exps runs eight values at a time on this machine.
bool exps_in_eights() noexcept;

}  // namespace lx_core::organize::detail
