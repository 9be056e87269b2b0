// The GPU develop engine. This build has no GPU path yet: get() answers no
// engine, so every frame develops on the CPU; the develop chain's device
// gate is already in place, tested through testing::EngineOverride.
#pragma once

#include <expected>
#include <string>

#include "lx_image/engine/tone.hpp"

namespace lx_image::gpu {

class GpuDevelop {
 public:
  virtual ~GpuDevelop() = default;
  std::string adapter;
  std::string backend;
  virtual std::expected<RgbImage, std::string> develop(const RgbImage& frame, const lx_core::model::EditParams& edit,
                                                       const engine::AsShotWb& as_shot) const;
};

// The process-wide engine, or nullptr when there is none.
const GpuDevelop* get();

namespace testing {
// Makes `engine` the process-wide engine while it lives, and the one before
// it again afterwards: the device gate is tested against an engine that
// records what it is given. Not while frames are being developed.
class EngineOverride {
 public:
  explicit EngineOverride(const GpuDevelop* engine);
  ~EngineOverride();
  EngineOverride(const EngineOverride&) = delete;
  EngineOverride& operator=(const EngineOverride&) = delete;

 private:
  const GpuDevelop* before_;
};
}  // namespace testing

}  // namespace lx_image::gpu
