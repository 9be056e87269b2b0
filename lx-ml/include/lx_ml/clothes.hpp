// The clothing parser: which garment kind covers each pixel of a small copy
// of the photograph (long side 224). The pure steps (probabilities, kinds
// straight from the logits, the zoom box, the merge of readings, the kinds
// found) are tested on their own; the network (an optional add-on) uses
// them.
//
// Kind values: 0 no garment, 1 ... 9 the garment kinds of the edit record
// (tops, jackets, bottoms, dresses, scarves, shoes, bags, hats, robes).
// Worn kinds (1, 2, 3, 4, 5, 9) share what the accessories (6, 7, 8) leave.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "lx_core/model/dials.hpp"
#include "lx_image/image.hpp"
#include "lx_ml/error.hpp"

namespace lx_ml::clothes {

inline constexpr std::uint32_t kKinds = 10;  // 0 and the nine garments
inline constexpr std::uint32_t kInputSide = 448;
inline constexpr std::uint32_t kMapSide = 224;

// x0, y0, x1, y1 as fractions of the photograph's width and height.
using Box = std::array<float, 4>;
inline constexpr Box kWhole{0.0f, 0.0f, 1.0f, 1.0f};

// One reading of the picture (or of a part of it).
struct Look {
  std::vector<float> probabilities;  // 10 planes of height x width
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Box box = kWhole;
};

// The raw outputs of one run of the graph.
struct Logits {
  std::vector<float> clothing;  // H x W
  std::vector<float> kinds;     // 10 x H x W
  std::uint32_t height = 0;
  std::uint32_t width = 0;
};

// The ten probability planes: accessories by a softmax over all ten kinds,
// worn kinds sharing the rest scaled by the clothing sigmoid, and no garment
// what is left. Each position's ten values sum to 1.
std::vector<float> probabilities(std::span<const float> clothing, std::span<const float> kinds, std::uint32_t height,
                                 std::uint32_t width);

// A width x height kind map straight from the logits (aims the zoom): the
// best kind (lowest on ties) when it is an accessory; else 0 when the
// clothing logit is below 0 or not a number; else the best worn kind, the
// later in 1, 2, 3, 4, 5, 9 on ties.
std::vector<std::uint8_t> clothing_kinds(std::span<const float> clothing, std::span<const float> kinds,
                                         std::uint32_t height, std::uint32_t width);

// The box to read a second time: around the map's garments with a margin,
// no narrower than half its height and no lower than half its width (in
// the photograph's pixels); none without garments or when it covers 0.7 of
// the picture or more.
std::optional<Box> zoom_box(std::span<const std::uint8_t> map, std::uint32_t width, std::uint32_t height,
                            std::uint32_t photo_width, std::uint32_t photo_height);

// The kind map of `width` x `height` from the readings in order: the first
// weighs 0.25 everywhere, later ones 1 inside their box, feathered over 6 %
// of it at edges inside the frame; each pixel takes the kind with the most
// (the lowest on ties).
lx_image::Mask merge(std::span<const Look> looks, std::uint32_t width, std::uint32_t height);

// The garments present, largest share first (equal shares in kind order);
// values above 9 are not counted.
std::vector<std::pair<lx_core::model::Garment, float>> kinds_found(std::span<const std::uint8_t> map);

// The kind map's size for a W x H photograph: long side 224.
std::pair<std::uint32_t, std::uint32_t> map_size(std::uint32_t width, std::uint32_t height) noexcept;

namespace onnx {

// The parser: one input, outputs "clothing" (1, 1, H, W) and "kinds" (1,
// 10, H, W).
class ClothingParser {
 public:
  // Opens, checks and warms up the graph at `path`.
  static Result<std::shared_ptr<const ClothingParser>> open(const std::filesystem::path& path);

  // The kind map of the picture, read whole and, when its garments cover
  // less than 0.7 of it, a second time zoomed onto them.
  Result<lx_image::Mask> parse(const lx_image::RgbImage& image) const;
  // One run on the picture resized to 448 x 448.
  Result<Logits> look(const lx_image::RgbImage& image) const;

  struct Held;
  explicit ClothingParser(std::unique_ptr<Held> held);
  ~ClothingParser();

 private:
  std::unique_ptr<Held> held_;
};

}  // namespace onnx
}  // namespace lx_ml::clothes
