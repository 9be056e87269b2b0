// Edits shared by the develop tests and benchmarks: the typical global edit
// a photographer makes, and two mask layers over a frame, so that the
// benchmark's timed renders are the very renders the tests pin.
#pragma once

#include <cstdint>
#include <memory>

#include "lx_core/model/edit.hpp"
#include "lx_image/engine/develop.hpp"

namespace lx_image::test {

// Exposure, contrast, a curve, vibrance and two colour ranges.
inline lx_core::model::EditParams global_edit(float ev = 0.3f) {
  lx_core::model::EditParams e;
  e.ev = ev;
  e.contrast = 25.0f;
  e.curve = {{0.25f, 0.22f}, {0.75f, 0.8f}};
  e.vibrance = 20.0f;
  e.colors.push_back({.hue = 220.0f, .saturation = 30.0f});
  e.colors.push_back({.hue = 30.0f, .hue_shift = 5.0f, .brightness = 10.0f});
  return e;
}

// Two layers selected by class, their masks at a quarter of a w x h frame:
// a sky-like band over the top third, darker, and a subject in the middle
// third of the columns, brighter; both a little more saturated.
inline void add_two_layers(lx_core::model::EditParams& e, engine::DevelopExtras& x, std::uint32_t w, std::uint32_t h) {
  for (int i = 0; i < 2; ++i) {
    lx_core::model::MaskLayer l;
    l.class_ids = {static_cast<std::uint16_t>(i + 2)};
    l.params.ev = i == 0 ? -0.5f : 0.4f;
    l.params.saturation = 15.0f;
    e.layers.push_back(l);
    auto m = std::make_shared<Mask>(w / 4, h / 4);
    for (std::uint32_t y = 0; y < m->height; ++y)
      for (std::uint32_t xx = 0; xx < m->width; ++xx)
        m->row(y)[xx] = (i == 0 ? y < m->height / 3 : (xx > m->width / 3 && xx < m->width * 2 / 3)) ? 255 : 0;
    x.layer_masks.push_back(m);
  }
}

}  // namespace lx_image::test
