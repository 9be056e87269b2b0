// Selection masks made from a photograph's label map and depth field, in
// the source frame's geometry and at the map's (or field's) own size: the
// develop engine fits them onto the rendered frame.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "lx_core/model/edit.hpp"
#include "lx_image/depth.hpp"
#include "lx_image/image.hpp"
#include "lx_ml/segment.hpp"

namespace quillmere_lib::state {

// 255 where the map's label is one of `classes`.
lx_image::Mask class_selection(const lx_ml::segment::LabelMap& map, const std::vector<std::uint16_t>& classes);

// The region picks of every painted mask that has some, rasterised on the
// map: each pick's connected region added (per-pixel maximum) or, for an
// erasing pick, taken away, in the order picked. By painted-mask id.
std::vector<std::pair<std::uint32_t, std::shared_ptr<const lx_image::Mask>>> region_masks(
    const lx_ml::segment::LabelMap& map, const lx_core::model::EditParams& edit);

// `mask` kept only where `limit` (resampled to its size) covers it: the
// per-pixel minimum.
void keep_within(lx_image::Mask& mask, const lx_image::Mask& limit);

// A mask layer's selection: its classes on the map joined with its depth
// band on the field (either may be absent), brought to one size (the map's
// when there is one); null when the layer selects neither.
std::shared_ptr<const lx_image::Mask> layer_selection(const lx_core::model::MaskLayer& layer,
                                                      const lx_ml::segment::LabelMap* map,
                                                      const lx_image::depth::Field* field);

}  // namespace quillmere_lib::state
