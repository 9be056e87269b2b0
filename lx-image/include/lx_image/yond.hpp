// The YOND noise-model denoiser's classical stage and its network interface.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "lx_image/noise.hpp"

namespace lx_image::yond {

// The classical stage: levels (at most 6 are used) and strength (<= 0: no change).
struct Starlet {
  unsigned levels = 5;
  float strength = 0.0f;
};

// The optional network stage; one call per YOND round.
class Network {
 public:
  virtual ~Network() = default;
  struct Plane {
    std::vector<float> samples;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  virtual std::expected<std::vector<Plane>, std::string> denoise(const std::vector<Plane>& planes, float sigma,
                                                                 float black, float white) = 0;
};

// Denoises three colour planes (each width x height) in place; the fitted
// noise model, or nothing when there was nothing worth removing.
std::optional<noise::Nlf> denoise_planes(std::vector<std::vector<float>>& planes, std::uint32_t width,
                                         std::uint32_t height, const Starlet& stage, Network* network, float detail);

}  // namespace lx_image::yond
