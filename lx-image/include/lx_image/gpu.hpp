// The GPU develop engine: the per-pixel tone operators of the develop chain
// (the CPU's develop_cpu without colour ranges) as a Vulkan compute shader.
//
// The Vulkan loader is opened at run time, so a machine without it, or
// without a device, simply has no engine and develops everything on the
// CPU. get() decides that once per process and keeps the engine until the
// process ends: it is shared by every rendering thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "lx_image/engine/tone.hpp"

namespace lx_image::gpu {

// Where the time of one develop went, in milliseconds, summed over its chunks.
struct Timings {
  double upload_ms = 0.0;    // packing the pixels and bringing them to the device
  double dispatch_ms = 0.0;  // the shader's run, from submission until the device is done
  double readback_ms = 0.0;  // bringing the result back and unpacking it
};

class GpuDevelop {
 public:
  virtual ~GpuDevelop() = default;
  std::string adapter;  // the device's name
  std::string backend;  // "Vulkan"
  // The device is a processor of the CPU kind (a software driver such as
  // Mesa's lavapipe): slower than the CPU tone step itself, so only the
  // device mode "gpu" sends frames to it, never the automatic mode.
  bool software = false;

  // The frame developed by the tone operators of `edit`, or an error text.
  // It does not change the engine.
  virtual std::expected<RgbImage, std::string> develop(const RgbImage& frame, const lx_core::model::EditParams& edit,
                                                       const engine::AsShotWb& as_shot) const = 0;
  // develop, and where its time went. Engines that cannot tell leave the times 0.
  virtual std::expected<RgbImage, std::string> develop_timed(const RgbImage& frame,
                                                             const lx_core::model::EditParams& edit,
                                                             const engine::AsShotWb& as_shot, Timings& times) const {
    times = {};
    return develop(frame, edit, as_shot);
  }
};

// The process-wide engine, or nullptr when there is none. The first call
// opens it (concurrent first callers wait for that one attempt); the
// outcome never changes afterwards.
const GpuDevelop* get();

// A new engine apart from the process's one, on the Vulkan device whose name
// contains `device` (the preferred device when empty): for benchmarks, which
// measure start-up and name the device to measure. Fails with "no adapter: {}"
// or "no device: {}".
std::expected<std::unique_ptr<GpuDevelop>, std::string> open(std::string_view device = {});

namespace testing {
// Makes `engine` the process-wide engine while it lives, and the one before
// it again afterwards; nullptr stands for "no engine", whatever the machine
// has. The device gate is tested against an engine that records what it is
// given, and the CPU road against no engine. Not while frames are being
// developed.
class EngineOverride {
 public:
  explicit EngineOverride(const GpuDevelop* engine);
  ~EngineOverride();
  EngineOverride(const EngineOverride&) = delete;
  EngineOverride& operator=(const EngineOverride&) = delete;

 private:
  const GpuDevelop* engine_;
  const GpuDevelop* const* before_;
};

// While it lives, chunk `chunk` (from 0) of every develop fails after the
// device has run it, as a lost device would: the error path and the CPU
// fallback are tested on a real device.
class FailChunk {
 public:
  explicit FailChunk(int chunk);
  ~FailChunk();
  FailChunk(const FailChunk&) = delete;
  FailChunk& operator=(const FailChunk&) = delete;
};
}  // namespace testing

}  // namespace lx_image::gpu
