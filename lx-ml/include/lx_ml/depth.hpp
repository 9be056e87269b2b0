// Depth from one photograph: an optional add-on network whose output is
// normalised into a 16-bit map of nearness (0 the farthest, 65535 the
// nearest) at the network's own grid size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <utility>

#include "lx_image/image.hpp"
#include "lx_ml/error.hpp"

namespace lx_ml::depth {

inline constexpr std::uint32_t kShortSide = 518;
inline constexpr std::uint32_t kPatch = 14;
inline constexpr std::uint32_t kLongestSide = 1554;  // 111 patches
inline constexpr std::uint16_t kFlat = 32768;

// The size the network runs at for a W x H picture: short side 518, both
// sides multiples of 14, neither above 1554.
std::pair<std::uint32_t, std::uint32_t> input_size(std::uint32_t width, std::uint32_t height) noexcept;

// The map of `width` x `height` from the first width x height values: the
// 1st to 99th percentiles of the finite values stretched over 0 ... 65535;
// a value that is not finite, or every value of a flat output, 32768; all 0
// when nothing is finite.
lx_image::Gray16Image normalise(std::span<const float> values, std::uint32_t width, std::uint32_t height);

// The map from one run's output of `shape` (negative dimensions taken as
// 0): (1, 1, H, W) or (1, H, W), normalised; other shapes and short outputs
// are Messages.
Result<lx_image::Gray16Image> map_from(std::span<const float> values, std::span<const std::int64_t> shape);

namespace onnx {

class DepthModel {
 public:
  // Opens, checks and warms up the graph at `path`; a graph without an
  // input or an output is refused here.
  static Result<std::shared_ptr<const DepthModel>> open(const std::filesystem::path& path);

  // The depth map at the output grid's size, not the picture's.
  Result<lx_image::Gray16Image> estimate(const lx_image::RgbImage& image) const;

  struct Held;
  explicit DepthModel(std::unique_ptr<Held> held);
  ~DepthModel();

 private:
  std::unique_ptr<Held> held_;
};

}  // namespace onnx
}  // namespace lx_ml::depth
