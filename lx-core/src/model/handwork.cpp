// Carrying hand-made local work from a photograph's previous edit into an
// edit made elsewhere (a pasted look, a learned style, a scene's key edit).
//
// Hand work belongs to the photograph it was made on: retouch spots and
// their removal mode, painted masks, the layers that use painted masks and
// the painted-mask references of garments and animals. Everything else is
// look and comes from the new edit. Every painted-mask id in the result
// comes from the previous edit together with the masks it names.
#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "lx_core/model/edit.hpp"

namespace lx_core::model {

namespace {

// Look layers of the new edit: those chosen by segmentation class, and
// those chosen by a depth band alone (no classes, no painted masks), which
// are look too and would otherwise be lost.
bool is_look_layer(const MaskLayer& layer) {
  return !layer.class_ids.empty() || (layer.mask_ids.empty() && layer.depth.has_value());
}

bool is_handwork_layer(const MaskLayer& layer) { return !layer.mask_ids.empty(); }

// Numbers the own layers after the highest carried id, in 64 bits. When
// that would run past the 32-bit range, the remaining layers take the
// lowest ids that no layer holds, so no id ever wraps or repeats.
void renumber(std::vector<MaskLayer>& own, const std::vector<MaskLayer>& carried) {
  if (carried.empty() || own.empty()) return;
  std::uint64_t next = 0;
  for (const MaskLayer& l : carried) next = std::max<std::uint64_t>(next, l.id);
  ++next;
  std::unordered_set<std::uint32_t> taken;
  for (const MaskLayer& l : carried) taken.insert(l.id);
  std::uint64_t free_probe = 1;
  for (MaskLayer& layer : own) {
    if (next <= UINT32_MAX) {
      layer.id = static_cast<std::uint32_t>(next++);
    } else {
      while (taken.contains(static_cast<std::uint32_t>(free_probe))) ++free_probe;
      layer.id = static_cast<std::uint32_t>(free_probe++);
    }
    taken.insert(layer.id);
  }
}

}  // namespace

EditParams EditParams::keeping_handwork_of(const EditParams* previous) && {
  static const EditParams kNone{};
  const EditParams& p = previous ? *previous : kNone;

  retouch = p.retouch;
  remove_mode = p.remove_mode;
  painted = p.painted;

  std::vector<MaskLayer> carried;
  for (const MaskLayer& layer : p.layers)
    if (is_handwork_layer(layer)) carried.push_back(layer);

  std::vector<MaskLayer> own;
  for (MaskLayer& layer : layers) {
    if (!is_look_layer(layer)) continue;
    layer.mask_ids.clear();
    own.push_back(std::move(layer));
  }
  renumber(own, carried);
  own.insert(own.end(), std::make_move_iterator(carried.begin()), std::make_move_iterator(carried.end()));
  layers = std::move(own);

  for (Garment g : kGarments) portrait.clothes.of(g).touch_up = p.portrait.clothes.of(g).touch_up;
  animals.mask_id = p.animals.mask_id;
  return std::move(*this);
}

EditParams EditParams::keeping_handwork_of(const EditParams* previous) const& {
  return EditParams(*this).keeping_handwork_of(previous);
}

}  // namespace lx_core::model
