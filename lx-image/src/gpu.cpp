// The GPU engine's stand-in: no engine, so the chain takes the CPU road.
#include "lx_image/gpu.hpp"

#include <atomic>

#include "lx_image/device.hpp"

namespace lx_image::gpu {
namespace {
// Null unless an EngineOverride is alive, since nothing else here writes it.
std::atomic<const GpuDevelop*> g_engine{nullptr};
}  // namespace

// Fails for each frame; an empty one is told apart by its message, the same text the Vulkan engine
// gives.
std::expected<RgbImage, std::string> GpuDevelop::develop(const RgbImage& frame, const lx_core::model::EditParams&,
                                                         const engine::AsShotWb&) const {
  if (frame.empty()) return std::unexpected(std::string("empty image"));
  return std::unexpected(std::string("no GPU path in this build"));
}

const GpuDevelop* get() { return g_engine.load(std::memory_order_acquire); }

namespace testing {
// Keeps the engine it replaces and puts it back on destruction, so nested overrides must end in
// reverse order. The pointer is not owned.
EngineOverride::EngineOverride(const GpuDevelop* engine)
    : before_(g_engine.exchange(engine, std::memory_order_acq_rel)) {}
EngineOverride::~EngineOverride() { g_engine.store(before_, std::memory_order_release); }
}  // namespace testing

}  // namespace lx_image::gpu

namespace lx_image::device {

// Without an engine, adapter and backend keep their defaults. A LAST other than 1 or 2 likewise
// leaves last_used_gpu as constructed.
DeviceReport report() {
  DeviceReport r;
  const gpu::GpuDevelop* engine = gpu::get();
  if (engine) {
    r.adapter = engine->adapter;
    r.backend = engine->backend;
  }
  switch (MODE.load(std::memory_order_relaxed)) {
    case 1: r.mode = "cpu"; break;
    case 2: r.mode = "gpu"; break;
    default: r.mode = "auto"; break;
  }
  r.compiled = true;
  switch (LAST.load(std::memory_order_relaxed)) {
    case 1: r.last_used_gpu = false; break;
    case 2: r.last_used_gpu = true; break;
    default: break;
  }
  return r;
}

}  // namespace lx_image::device
