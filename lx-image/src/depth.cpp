// Pass-through until its own subsystem fills it in: the develop chain
// already calls it in its place and under its gate.
#include "lx_image/depth.hpp"

#include <atomic>

namespace lx_image::depth {
namespace {
std::atomic<testing::LensBlur> g_override{nullptr};
}  // namespace

void lens_blur(RgbImage& frame, const Mask& depth, float focus, float amount) {
  if (const testing::LensBlur blur = g_override.load(std::memory_order_acquire)) blur(frame, depth, focus, amount);
}

namespace testing {
LensBlurOverride::LensBlurOverride(LensBlur blur) : before_(g_override.exchange(blur, std::memory_order_acq_rel)) {}
LensBlurOverride::~LensBlurOverride() { g_override.store(before_, std::memory_order_release); }
}  // namespace testing
}  // namespace lx_image::depth
