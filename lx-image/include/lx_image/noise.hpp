// The fitted Poisson-Gaussian noise-level function of a frame.
#pragma once

#include <string>

#include <fmt/format.h>

namespace lx_image::noise {

struct Nlf {
  float alpha = 0.0f;
  float sigma_sq = 0.0f;
  bool operator==(const Nlf&) const = default;
};

// The debug text written into log lines: "Nlf { alpha: .., sigma_sq: .. }".
inline std::string debug_text(const Nlf& n) {
  return fmt::format("Nlf {{ alpha: {}, sigma_sq: {} }}", n.alpha, n.sigma_sq);
}

}  // namespace lx_image::noise
