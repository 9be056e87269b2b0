// The local-adjustment masks an edit needs at a photograph's size, as a
// render or an export hands them to the develop step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "lx_core/model/edit.hpp"
#include "lx_core/model/photo.hpp"
#include "lx_image/export.hpp"
#include "quillmere_lib/state/selection_models.hpp"

namespace quillmere_lib::state {

// The masks of `edit`'s layers and local tools for photograph `photo_id` at
// width x height (upright, source geometry: the develop step carries them
// through the edit's turns and crop), made only for what the edit switches
// on:
// - from the cached label map (version 1): each layer's classes joined with
//   its depth band, the region picks of painted masks, the subject mask
//   (people, animals, vehicles) when a portrait dial is set, the animal
//   mask when an animal dial is set without a painted mask of its own, and
//   the water, earth and air masks when their element dial is not 0;
// - from `faces` (fractions of the upright photograph): soft ellipses over
//   the faces and a narrow one across the eyes, when a portrait dial is set;
// - from `models.clothing_map`: one mask per garment kind whose edit is not
//   at rest;
// - from `models.depth_field`: the layers' depth bands, and for the lens
//   blur the depth map and the subject's depth (0.5 without a field).
// Model masks are snapped to the edges of the photograph's cached proxy
// when it decodes (garments led by its colours, the rest by its luma) and
// resized to width x height; without the proxy they are only resized, and
// there is no depth field. Whatever is missing leaves its mask out.
lx_image::exports::Masks masks_for(const std::filesystem::path& cache_dir, std::int64_t photo_id,
                                   const lx_core::model::EditParams& edit, std::uint32_t width, std::uint32_t height,
                                   const std::vector<lx_core::model::FaceRect>& faces,
                                   const SelectionModels& models);

}  // namespace quillmere_lib::state
