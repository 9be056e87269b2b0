// The dot product of two embeddings, for every loop that compares many of
// them (learned kinds and offset anchors, album slices).
#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace lx_core::organize::detail {

// Eight running sums in a fixed order, so the compiler can keep them in
// one vector register and the result is the same on every run; the plain
// equivalent is Σ a[i]·b[i]. `b` must be at least as long as `a`.
inline double dot(std::span<const float> a, std::span<const float> b) noexcept {
  std::array<float, 8> lanes{};
  const std::size_t n = a.size();
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    for (std::size_t k = 0; k < 8; ++k) lanes[k] += a[i + k] * b[i + k];
  }
  double s = 0.0;
  for (float lane : lanes) s += lane;
  for (std::size_t i = whole; i < n; ++i) s += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return s;
}

}  // namespace lx_core::organize::detail
