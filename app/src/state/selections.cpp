/*
 * Builds masks from a label map and a depth field: one for each painted layer that has picked
 * regions, and one for a mask layer from its class ids, its depth range or both. A criterion whose
 * map or field is null is left out, and a layer left with none gets a null mask.
 */
#include "quillmere_lib/state/selections.hpp"

#include <algorithm>

#include "lx_image/mask.hpp"

namespace quillmere_lib::state {

lx_image::Mask class_selection(const lx_ml::segment::LabelMap& map, const std::vector<std::uint16_t>& classes) {
  return lx_image::Mask(map.width, map.height, map.mask(classes));
}

std::vector<std::pair<std::uint32_t, std::shared_ptr<const lx_image::Mask>>> region_masks(
    const lx_ml::segment::LabelMap& map, const lx_core::model::EditParams& edit) {
  std::vector<std::pair<std::uint32_t, std::shared_ptr<const lx_image::Mask>>> out;
  for (const auto& painted : edit.painted) {
    if (painted.regions.empty()) continue;
    lx_image::Mask m(map.width, map.height);
    for (const auto& pick : painted.regions) {
      auto hit = map.component(pick.seed[0], pick.seed[1]);
      // A pick without a component, or with one of another size, is skipped, but the layer still
      // gets its entry.
      if (!hit || hit->second.size() != m.data.size()) continue;
      for (std::size_t i = 0; i < m.data.size(); ++i) {
        const std::uint8_t v = hit->second[i];
        // Picks apply in order. Erasing caps the value at 255 - v: a pixel at 200 erased with v =
        // 100 drops to 155.
        m.data[i] = pick.erase ? std::min<std::uint8_t>(m.data[i], 255 - v) : std::max(m.data[i], v);
      }
    }
    out.emplace_back(painted.id, std::make_shared<const lx_image::Mask>(std::move(m)));
  }
  return out;
}

void keep_within(lx_image::Mask& mask, const lx_image::Mask& limit) {
  // The limit may have another size, so it is fitted first; the loop reads both masks at the same
  // index.
  const lx_image::Mask fitted = lx_image::mask::upscale(limit, mask.width, mask.height);
  for (std::size_t i = 0; i < mask.data.size(); ++i) mask.data[i] = std::min(mask.data[i], fitted.data[i]);
}

std::shared_ptr<const lx_image::Mask> layer_selection(const lx_core::model::MaskLayer& layer,
                                                      const lx_ml::segment::LabelMap* map,
                                                      const lx_image::depth::Field* field) {
  std::optional<lx_image::Mask> classes, depth;
  if (!layer.class_ids.empty() && map) classes = class_selection(*map, layer.class_ids);
  if (layer.depth && field) depth = lx_image::depth::band(*field, layer.depth->near, layer.depth->far);
  if (classes && depth) {
    // Both: the pixels of the classes that also lie in the range.
    keep_within(*classes, *depth);
    return std::make_shared<const lx_image::Mask>(std::move(*classes));
  }
  if (classes) return std::make_shared<const lx_image::Mask>(std::move(*classes));
  if (depth) return std::make_shared<const lx_image::Mask>(std::move(*depth));
  return nullptr;
}

}  // namespace quillmere_lib::state
