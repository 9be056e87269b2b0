// The layer pass of the develop chain (private to the engine).
#pragma once

#include "lx_image/engine/develop.hpp"

namespace lx_image::engine {

// The picture of the normalised edit `e` with its layers: develop_body of
// the geometry frame `g`, then every taking-part layer blended into it, each
// developed from g with e plus its own dials. What a later layer replaces
// whole is not necessarily developed; the bytes are those of developing
// everything.
RgbImage develop_layered(const lx_core::model::EditParams& e, const RgbImage& g, const AsShotWb& as_shot,
                         const DevelopExtras& extras);

// develop_body(g, e, as_shot, extras) for a frame the caller keeps: when
// the tone step is the first operator to run, and runs on the CPU, it reads
// g and writes the result's own frame, instead of working on a copy.
RgbImage develop_body_of(const RgbImage& g, const lx_core::model::EditParams& e, const AsShotWb& as_shot,
                         const DevelopExtras& extras);

// Whether a layer of the normalised edit is switched on, has dials and a
// selection, so that the layer pass may blend it (its coverage can still be
// empty).
bool layer_takes_part(const lx_core::model::MaskLayer& layer);
bool any_layer_takes_part(const lx_core::model::EditParams& e);

// Whether developing a cut-out of the frame gives exactly the whole-frame
// render's pixels there: only when every operator that runs for this edit is
// a function of the pixel alone.
bool cut_out_is_exact(const lx_core::model::EditParams& layer_edit, const DevelopExtras& extras);

// Whether the tone step is the only operator of develop_body that can
// change a pixel for this edit (every other one is gated off or at rest).
// Then a region of the render is the region of the tone step's result, which
// develop_cpu_region computes exactly even with colour ranges and vignette.
bool only_tone_step(const lx_core::model::EditParams& layer_edit, const DevelopExtras& extras);

// Whether the chain's tone step develops a frame of w x h with these values
// on the CPU (the device gate, and no GPU engine to take it).
bool tone_step_on_cpu(const OpValues& values, std::uint32_t w, std::uint32_t h);

}  // namespace lx_image::engine
