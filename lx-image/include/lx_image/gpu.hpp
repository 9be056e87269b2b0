// The GPU develop engine. This build has no GPU path yet: get() answers no
// engine, so every frame develops on the CPU; the develop chain's device
// gate is already in place.
#pragma once

#include <expected>
#include <string>

#include "lx_image/engine/tone.hpp"

namespace lx_image::gpu {

class GpuDevelop {
 public:
  std::string adapter;
  std::string backend;
  std::expected<RgbImage, std::string> develop(const RgbImage& frame, const lx_core::model::EditParams& edit,
                                               const engine::AsShotWb& as_shot) const;
};

// The process-wide engine, or nullptr when there is none.
const GpuDevelop* get();

}  // namespace lx_image::gpu
