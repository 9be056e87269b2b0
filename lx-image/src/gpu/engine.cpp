// The process-wide GPU engine, decided once, and the device report.
//
// ENGINE is set through std::call_once by the first get() (or report()) and
// never changes or is destroyed afterwards: every rendering thread holds a
// plain pointer to it, and a driver unloaded while the process runs could
// leave work or memory behind that tools would then blame on nothing.
#include "lx_image/gpu.hpp"

#include <atomic>
#include <mutex>
#include <optional>

#include "lx_core/log.hpp"
#include "lx_image/device.hpp"
#include "gpu/vulkan.hpp"

namespace lx_image::gpu {
namespace {

constexpr std::string_view kTarget = "lx_image::gpu";

std::once_flag g_once;
// Empty when the one attempt found no engine; set once, never destroyed.
GpuDevelop* ENGINE = nullptr;
// The slot of the innermost testing::EngineOverride, or nullptr.
std::atomic<const GpuDevelop* const*> g_override{nullptr};

}  // namespace

const GpuDevelop* get() {
  if (const GpuDevelop* const* slot = g_override.load(std::memory_order_acquire)) return *slot;
  std::call_once(g_once, [] {
    auto engine = open();
    if (!engine) {
      lx_core::log::info(kTarget, "no GPU develop engine ({}); using the CPU path", engine.error());
      return;
    }
    lx_core::log::info(kTarget, "GPU develop engine ready on {} ({})", (*engine)->adapter, (*engine)->backend);
    ENGINE = engine->release();  // kept until the process ends
  });
  return ENGINE;
}

namespace testing {

EngineOverride::EngineOverride(const GpuDevelop* engine)
    : engine_(engine), before_(g_override.exchange(&engine_, std::memory_order_acq_rel)) {}
EngineOverride::~EngineOverride() { g_override.store(before_, std::memory_order_release); }

FailChunk::FailChunk(int chunk) { vulkan::fail_chunk.store(chunk); }
FailChunk::~FailChunk() { vulkan::fail_chunk.store(-1); }

}  // namespace testing

}  // namespace lx_image::gpu

namespace lx_image::device {

DeviceReport report() {
  DeviceReport r;
  if (const gpu::GpuDevelop* engine = gpu::get()) {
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
