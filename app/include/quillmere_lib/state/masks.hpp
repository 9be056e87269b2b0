// The local-adjustment masks an edit needs at a photograph's size, as an
// export hands them to the develop step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "lx_core/model/edit.hpp"
#include "lx_core/model/photo.hpp"
#include "lx_image/export.hpp"

namespace quillmere_lib::state {

// The masks of `edit`'s layers and local tools for photograph `photo_id` at
// width x height (upright): segmentation classes, painted regions, faces,
// clothing, animals, elements and depth, from the library's cache folder.
// Until the mask models are part of the program this answers no masks, and
// the develop step renders the edit's global dials and its masks' own
// drawing only.
lx_image::exports::Masks masks_for(const std::filesystem::path& cache_dir, std::int64_t photo_id,
                                   const lx_core::model::EditParams& edit, std::uint32_t width, std::uint32_t height,
                                   const std::vector<lx_core::model::FaceRect>& faces);

}  // namespace quillmere_lib::state
