// Label maps: one ADE20K scene class per pixel of a working-size copy of a
// photograph, their queries, their file form, the class names and the mask
// presets; and the shape of a loaded segmenter.
//
// A label map is a plain, immutable value. Labels 0 ... 149 are the ADE20K
// classes of the name table; 65535 is "not classified" and never forms a
// region or a component; any other value is an unnamed class ("unknown").
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "lx_core/json_record.hpp"
#include "lx_image/image.hpp"
#include "lx_ml/error.hpp"

namespace lx_ml::segment {

inline constexpr std::uint16_t kUnclassified = 65535;
inline constexpr std::uint32_t kModelVersion = 1;
// No map made here is larger than 512 on a side; a cached file claiming
// more than this is not one of ours and is refused.
inline constexpr std::uint32_t kMaxSide = 8192;

// What made a map.
enum class Engine : std::uint8_t { Model = 0, SkyOnly = 1 };

// The 150 class names by id, lower case.
extern const std::array<std::string_view, 150> kClassNames;
// The table's name for ids 0 ... 149, "unclassified" for 65535, "unknown"
// for any other id.
std::string_view class_name(std::uint16_t id) noexcept;

struct Region {
  std::string label;
  float coverage = 0.0f;  // share of all the map's pixels
  std::uint16_t class_id = 0;
  bool operator==(const Region&) const = default;
};

struct LabelMap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint16_t> labels;  // width x height, row by row from the top left
  std::uint32_t model_version = kModelVersion;
  Engine engine = Engine::Model;

  // 255 where the label is one of `classes`, else 0; one byte per label.
  std::vector<std::uint8_t> mask(const std::vector<std::uint16_t>& classes) const;
  // Every class (65535 left out) covering at least `least_share` of the
  // map, largest share first.
  std::vector<Region> regions(float least_share) const;
  // The 4-connected area of one class under the point (fractions of the
  // width and height, each in [0, 1)): its label and a width x height mask
  // of 255 on it; none outside [0, 1) or on an unclassified pixel.
  std::optional<std::pair<std::uint16_t, std::vector<std::uint8_t>>> component(float x, float y) const;

  // The compact JSON of the labels cache file, keys in declaration order.
  std::expected<std::string, lx_core::json::JsonError> to_json() const;
  // Reads that text; "engine" may be missing (model). A map whose labels
  // are not width x height long, or with a side over kMaxSide, is refused
  // too: the file is outside input.
  static std::expected<LabelMap, lx_core::json::JsonError> from_json(std::string_view text);

  bool operator==(const LabelMap&) const = default;
};

// The mask presets offered for a segmented photograph, in this order.
enum class Preset : std::uint8_t { Sky, Subject, Vegetation, Water, Ground, Architecture };

struct PresetInfo {
  Preset preset;
  std::string_view id;     // the enumeration name in lower case
  std::string_view label;  // what the page shows
  std::vector<std::uint16_t> class_ids;
};
const std::vector<PresetInfo>& presets();

// A loaded segmentation model as its callers see it: one label map of a
// whole frame per call (engine model, version 1), or the model's error.
class FrameSegmenter {
 public:
  virtual ~FrameSegmenter() = default;
  virtual std::expected<LabelMap, Error> segment(const lx_image::RgbImage& frame) = 0;
};

}  // namespace lx_ml::segment

template <>
struct lx_core::json::EnumNames<lx_ml::segment::Engine> {
  static constexpr std::array values{
      std::pair{lx_ml::segment::Engine::Model, std::string_view("model")},
      std::pair{lx_ml::segment::Engine::SkyOnly, std::string_view("sky_only")},
  };
};

template <>
struct lx_core::json::Describe<lx_ml::segment::LabelMap> {
  using R = lx_ml::segment::LabelMap;
  static constexpr std::string_view name = "LabelMap";
  static constexpr auto fields = std::tuple{
      field("width", &R::width).req(),
      field("height", &R::height).req(),
      field("labels", &R::labels).req(),
      field("model_version", &R::model_version).req(),
      field("engine", &R::engine),
  };
};

namespace lx_ml::models {
class ModelRoots;
}

namespace lx_ml::segment {

// The side of the square the model sees.
inline constexpr std::uint32_t kInputSide = 512;

// Where a W x H photograph lands in the model's square: resized to w x h
// (long side 512; small pictures are enlarged too) and placed centred at
// column x0, row y0.
struct Placement {
  std::uint32_t w = 1;
  std::uint32_t h = 1;
  std::uint32_t x0 = 0;
  std::uint32_t y0 = 0;
  bool operator==(const Placement&) const = default;
};
Placement placement(std::uint32_t width, std::uint32_t height) noexcept;

// The model's input: a zeroed 1 x 3 x 512 x 512 tensor holding the frame
// resized (triangle filter) into the placement, ImageNet-normalised.
std::vector<float> input_tensor(const lx_image::RgbImage& frame, const Placement& at);

// The label map of the placed picture from the model's output of `shape`
// (negative dimensions taken as 0): (1, C, H', W') class scores, the lowest
// class winning ties, or (1, H', W') / (1, 1, H', W') class ids, rounded
// and clamped to 0 ... 65535; sampled back by nearest neighbour over the
// picture's area only. Shape and size refusals are Messages.
Result<LabelMap> labels_from(std::span<const float> values, std::span<const std::int64_t> shape, const Placement& at);

namespace onnx {

// The ADE20K segmenter: one input, one output (scores or ids).
class Segmenter final : public FrameSegmenter {
 public:
  // The model of the manifest entry "segmentation-ade20k" when its file is
  // in the roots and loads; null otherwise, saying why (info when absent, a
  // warning when refused).
  static std::unique_ptr<Segmenter> load(const models::ModelRoots& roots);
  // The same for one graph file; the refusal as an error.
  static Result<std::unique_ptr<Segmenter>> open(const std::filesystem::path& path);

  // One segmentation of the whole frame (engine model, version 1).
  // Serialised by the session's lock ("segmenter mutex poisoned").
  Result<LabelMap> segment(const lx_image::RgbImage& frame) override;

  struct Held;
  explicit Segmenter(std::unique_ptr<Held> held);
  ~Segmenter() override;

 private:
  std::unique_ptr<Held> held_;
};

}  // namespace onnx

// Segmenter::load as the shape the application holds.
std::unique_ptr<FrameSegmenter> load_segmenter(const models::ModelRoots& roots);

}  // namespace lx_ml::segment
