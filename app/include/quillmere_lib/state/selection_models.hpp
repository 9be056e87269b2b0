// What selections are made from: the object model of segmentation (when
// the installation has its file), the sky pass that needs no model, and the
// depth add-on's depth field, and the clothing add-on's garment map. The state keeps them so that tests can put
// stand-ins in their place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "lx_image/depth.hpp"
#include "lx_image/image.hpp"
#include "lx_ml/models.hpp"
#include "lx_ml/segment.hpp"
#include "lx_ml/sky.hpp"

namespace quillmere_lib::state {

// The photograph's depth field for a frame of its proxy (cache folder,
// photo id, the frame); none when the depth add-on is missing, switched off
// or fails.
using DepthFieldSource = std::function<std::optional<lx_image::depth::Field>(
    const std::filesystem::path& cache_dir, std::int64_t photo_id, const lx_image::RgbImage& frame)>;

// The photograph's clothing map (cache folder, photo id): garment kinds 1 ...
// 9 per pixel, 0 elsewhere, in source geometry; none when the clothing
// add-on is missing, switched off or fails.
using ClothingMapSource =
    std::function<std::optional<lx_image::Mask>(const std::filesystem::path& cache_dir, std::int64_t photo_id)>;


struct SelectionModels {
  std::function<std::unique_ptr<lx_ml::segment::FrameSegmenter>(const lx_ml::models::ModelRoots&)> load_segmenter =
      &lx_ml::segment::load_segmenter;
  std::function<std::optional<lx_ml::sky::Found>(const lx_image::RgbImage&)> find_sky = &lx_ml::sky::detect;
  // Empty: the depth add-on of the state's data folder.
  DepthFieldSource depth_field;
  // Empty: the clothing add-on of the state's data folder.
  ClothingMapSource clothing_map;
};

}  // namespace quillmere_lib::state
