// What the preview maker and the analyser hand back to the core. The image
// and model libraries implement the makers; the catalogue stores these
// results whole (Catalog::update_proxy, Catalog::update_analysis).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "lx_core/model/photo.hpp"

namespace lx_core::traits {

// The result of building one photograph's previews.
struct ProxyOutcome {
  std::filesystem::path thumb_path;
  std::filesystem::path proxy_path;
  model::PhotoStats stats;
  std::optional<std::pair<float, float>> asshot_wb;  // kelvin, tint; when the source has one
  std::uint32_t width = 0;  // upright
  std::uint32_t height = 0;
  std::uint16_t orientation = 1;  // of the stored previews; upright previews give 1
  std::uint16_t source_orientation = 0;
};

// The result of analysing one photograph.
struct Analysis {
  std::vector<float> embedding;
  std::uint32_t embed_version = 0;
  float sharpness = 0.0f;
  float aesthetic = 0.0f;
  bool aesthetic_measured = false;
  model::QualityMetrics quality;
  std::optional<std::vector<float>> structure;
  std::uint32_t structure_version = 0;  // 0 when there is no structure
  // The faces found; nullopt when they were not looked for (the detection
  // failed), so the eye pass and a later detection look again.
  std::optional<std::vector<model::FaceRect>> faces = std::vector<model::FaceRect>{};
  std::uint32_t eyes_version = 0;  // 0 when no eyes were read
};

}  // namespace lx_core::traits
