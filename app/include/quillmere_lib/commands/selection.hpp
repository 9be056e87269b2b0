// Selections of the editor: dividing a photograph into labelled regions
// (the segmentation job and what it left), the region under a click, and
// the depth of the photograph's subject.
//
// The label map of a photograph lives in the library's cache as a JSON
// file ("labels/{id}.json"); nothing keeps it in memory, so every reader
// sees the file as it is now. The job writes it to a temporary name beside
// it and renames it into place, so a reader never meets half a map and a
// failed rewrite leaves the previous map whole.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lx_ml/segment.hpp"
#include "quillmere_lib/commands/dispatcher.hpp"

namespace quillmere_lib::state {
class AppState;
}

namespace quillmere_lib::commands {

inline constexpr std::string_view kObjectModelMissing =
    "The object model is missing from this installation, so only the sky can be found - it needs no model. "
    "Subject, vegetation, water, ground and buildings need it.";

// What this installation can segment with.
struct SegmentationStatus {
  bool available = true;
  std::string engine;  // "model" or "sky_only"
  std::optional<std::string> reason;
  bool model_downloaded = false;
  bool downloadable = false;
  bool onnx_support = true;
};

struct RegionDto {
  std::uint16_t class_id = 0;
  std::string label;
  float coverage = 0.0f;
};

struct PresetDto {
  std::string id;
  std::string label;
  std::vector<std::uint16_t> class_ids;
  float coverage = 0.0f;
};

struct SegmentationDto {
  SegmentationStatus status;
  std::optional<lx_ml::segment::Engine> map_engine;
  bool analysed = false;
  std::vector<RegionDto> regions;
  std::vector<PresetDto> presets;
  std::optional<std::array<std::uint32_t, 2>> map_size;
};

// What lies under a click, in the source frame's coordinates.
struct RegionHit {
  std::array<float, 2> seed{};
  std::uint16_t class_id = 0;
  std::string label;
  float coverage = 0.0f;  // share of the map in the clicked connected area
};

// The object model of the manifest entry "segmentation-ade20k" found in the
// state's model roots, or the sky pass. Never fails.
SegmentationStatus segmentation_status(const state::AppState& state);
// The photograph's cached label map; none when the file is missing,
// unreadable, malformed or of another model_version.
std::optional<lx_ml::segment::LabelMap> load_label_map(const std::filesystem::path& cache_dir, std::int64_t photo_id);
// The presets found on a map (coverage at least 0.005), fullest first,
// equal coverages in the table's order.
std::vector<PresetDto> presets_of(const lx_ml::segment::LabelMap& map);

// "segment_photo" {"photoId"}: a job of kind "segmenting"; its id at once.
// The engine is chosen now, from the installation's status.
Reply segment_photo(Call& call);
// "photo_segmentation" {"photoId"}: the status and what the cached map holds.
Reply photo_segmentation(Call& call);
// "clear_photo_segmentation" {"photoId"}: deletes the cached map (a missing
// one is success).
Reply clear_photo_segmentation(Call& call);
// "region_at" {"photoId", "x", "y"}: the labelled region under a point of
// the edited frame, or null.
Reply region_at(Call& call);
// "depth_subject" {"photoId"}: the subject plane on the 0 (nearest) ... 100
// distance scale, or null without a preview or a depth field.
Reply depth_subject(Call& call);

}  // namespace quillmere_lib::commands

template <>
struct lx_core::json::Describe<quillmere_lib::commands::SegmentationStatus> {
  using D = quillmere_lib::commands::SegmentationStatus;
  static constexpr std::string_view name = "SegmentationStatus";
  static constexpr auto fields = std::tuple{
      json::field("available", &D::available),
      json::field("engine", &D::engine),
      json::field("reason", &D::reason),
      json::field("model_downloaded", &D::model_downloaded),
      json::field("downloadable", &D::downloadable),
      json::field("onnx_support", &D::onnx_support),
  };
};

template <>
struct lx_core::json::Describe<quillmere_lib::commands::RegionDto> {
  using D = quillmere_lib::commands::RegionDto;
  static constexpr std::string_view name = "RegionDto";
  static constexpr auto fields = std::tuple{
      json::field("class_id", &D::class_id),
      json::field("label", &D::label),
      json::field("coverage", &D::coverage),
  };
};

template <>
struct lx_core::json::Describe<quillmere_lib::commands::PresetDto> {
  using D = quillmere_lib::commands::PresetDto;
  static constexpr std::string_view name = "PresetDto";
  static constexpr auto fields = std::tuple{
      json::field("id", &D::id),
      json::field("label", &D::label),
      json::field("class_ids", &D::class_ids),
      json::field("coverage", &D::coverage),
  };
};

template <>
struct lx_core::json::Describe<quillmere_lib::commands::SegmentationDto> {
  using D = quillmere_lib::commands::SegmentationDto;
  static constexpr std::string_view name = "SegmentationDto";
  static constexpr auto fields = std::tuple{
      json::field("status", &D::status),
      json::field("map_engine", &D::map_engine),
      json::field("analysed", &D::analysed),
      json::field("regions", &D::regions),
      json::field("presets", &D::presets),
      json::field("map_size", &D::map_size),
  };
};

template <>
struct lx_core::json::Describe<quillmere_lib::commands::RegionHit> {
  using D = quillmere_lib::commands::RegionHit;
  static constexpr std::string_view name = "RegionHit";
  static constexpr auto fields = std::tuple{
      json::field("seed", &D::seed),
      json::field("class_id", &D::class_id),
      json::field("label", &D::label),
      json::field("coverage", &D::coverage),
  };
};
