// The learned inpainter: MI-GAN in its pipeline export, which crops, resizes
// and blends around the hole inside the graph and so takes a window of any
// size as bytes. One run per window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "lx_ml/error.hpp"
#include "lx_ml/models.hpp"

namespace lx_ml::migan {

// A planar (1, 3, h, w) byte tensor as width x height RGB triples on 0 ... 1.
std::vector<float> unpack(std::span<const std::uint8_t> bytes, std::uint32_t width, std::uint32_t height);

// The window's bytes as the graph takes them: planar, each value
// clamp(v, 0, 1) x 255 rounded half up.
std::vector<std::uint8_t> pack(std::span<const float> window, std::uint32_t width, std::uint32_t height);

// The hole mask as the graph takes it: m - 1 modulo 256 (1, the hole,
// becomes 0; 0, known, becomes 255).
std::vector<std::uint8_t> known_mask(std::span<const std::uint8_t> hole);

namespace onnx {

class Migan {
 public:
  // The model of the manifest entry "migan", opened and warmed up; none
  // (after logging why) when its file is absent or refused.
  static std::unique_ptr<Migan> load(const models::ModelRoots& roots);
  static Result<std::unique_ptr<Migan>> open(const std::filesystem::path& path);

  // window: width x height RGB triples on 0 ... 1; hole: width x height
  // bytes, 1 to fill and 0 known. The network's answer for the whole
  // window.
  Result<std::vector<float>> inpaint(std::span<const float> window, std::uint32_t width, std::uint32_t height,
                                     std::span<const std::uint8_t> hole) const;

  struct Held;
  explicit Migan(std::unique_ptr<Held> held);
  ~Migan();
  Migan(const Migan&) = delete;
  Migan& operator=(const Migan&) = delete;

 private:
  std::unique_ptr<Held> held_;
};

}  // namespace onnx
}  // namespace lx_ml::migan
