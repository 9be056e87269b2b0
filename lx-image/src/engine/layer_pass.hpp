// The layer pass of the develop chain (private to the engine).
#pragma once

#include "lx_image/engine/develop.hpp"

namespace lx_image::engine {

// Blends every taking-part layer of the normalised edit `e` into `picture`,
// each developed from the geometry frame `g` with e plus its own dials.
void apply_layers(const lx_core::model::EditParams& e, const RgbImage& g, RgbImage& picture, const AsShotWb& as_shot,
                  const DevelopExtras& extras);

// Whether developing a cut-out of the frame gives exactly the whole-frame
// render's pixels there: only when every operator that runs for this edit is
// a function of the pixel alone.
bool cut_out_is_exact(const lx_core::model::EditParams& layer_edit, const DevelopExtras& extras);

}  // namespace lx_image::engine
