// The animal operator: lighter or darker, and the fur brought up (single
// hairs and the clumps of the coat), where the animal's mask is. Every
// change goes through a tanh into the luma's remaining headroom, so nothing
// is pushed more than 85 % of the way to white or to black.
#include "lx_image/animal.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "lx_image/clarity.hpp"
#include "lx_image/luma.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"

namespace lx_image::animal {
namespace {

constexpr std::uint32_t kLeastSide = 8;
constexpr float kLeastMask = 0.001f;
constexpr float kHeadroom = 0.85f;

std::uint32_t rounded(double v) { return static_cast<std::uint32_t>(num::round_half_away(v)); }

// A luma step of `step`, eased into what is left towards white (up) or
// black (down).
float eased(float Y, float step) {
  const float h = kHeadroom * std::fmax(0.0f, step > 0.0f ? 1.0f - Y : Y);
  return h > 0.000001f ? h * std::tanh(step / h) : 0.0f;
}

}  // namespace

void apply(RgbImage& frame, const lx_core::model::Animals& animals, const Mask* mask) {
  const bool light_on = std::fabs(animals.light) >= 0.01f;
  if ((!light_on && !(std::fabs(animals.detail) >= 0.01f) && !(std::fabs(animals.texture) >= 0.01f)) ||
      mask == nullptr || frame.width < kLeastSide || frame.height < kLeastSide || mask->width != frame.width ||
      mask->height != frame.height || mask->data.size() < mask->pixel_count())
    return;
  const std::uint32_t W = frame.width, H = frame.height, short_side = std::min(W, H);
  const std::size_t n = frame.pixel_count();
  std::vector<float> A(n);
  for (std::size_t i = 0; i < n; ++i) A[i] = mask->data[i] / 255.0f;
  A = clarity::blur(A, W, H, std::max(1u, rounded(0.006 * short_side)));
  if (std::none_of(A.begin(), A.end(), [](float v) { return v > kLeastMask; })) return;

  std::vector<float> R(n), G(n), B(n);
  for (std::size_t i = 0; i < n; ++i)
    R[i] = frame.data[i * 3] / 255.0f, G[i] = frame.data[i * 3 + 1] / 255.0f, B[i] = frame.data[i * 3 + 2] / 255.0f;
  auto each = [&](auto body) {
    parallel::for_rows(H, W * 4, [&](std::uint32_t y0, std::uint32_t y1) {
      for (std::size_t i = std::size_t{y0} * W; i < std::size_t{y1} * W; ++i)
        if (A[i] > kLeastMask) body(i);
    });
  };

  if (light_on) {
    const float gain = std::exp2(0.6f * std::fmin(std::fmax(animals.light / 100.0f, -1.0f), 1.0f));
    each([&](std::size_t i) {
      const float w = std::fmax(luma::rec601(R[i], G[i], B[i]), 0.0001f);
      const float fade = std::fmax(0.0f, (1.0f - w) / (1.0f - kHeadroom));
      const float delta = (1.0f + A[i] * (gain - 1.0f) * (gain > 1.0f ? std::fmin(fade, 1.0f) : 1.0f)) * w - w;
      const float factor = (w + eased(w, delta)) / w;
      R[i] *= factor, G[i] *= factor, B[i] *= factor;
    });
  }

  const float ds = std::fmin(std::fmax(animals.detail / 100.0f, 0.0f), 1.0f);
  const float ts = std::fmin(std::fmax(animals.texture / 100.0f, 0.0f), 1.0f);
  if (ds >= 0.0001f || ts >= 0.0001f) {
    std::vector<float> Y(n);
    for (std::size_t i = 0; i < n; ++i) Y[i] = luma::rec601(R[i], G[i], B[i]);
    std::vector<float> Yd, Yt;
    if (ds >= 0.0001f) Yd = clarity::blur(Y, W, H, std::max(1u, rounded(0.0007 * short_side)));
    if (ts >= 0.0001f) Yt = clarity::blur(Y, W, H, std::min(short_side / 4, std::max(rounded(0.008 * short_side), 2u)));
    each([&](std::size_t i) {
      float s = 0.0f;
      if (!Yd.empty()) s += 2.4f * ds * (Y[i] - Yd[i]);
      if (!Yt.empty()) s += 1.1f * ts * (Y[i] - Yt[i]);
      const float t = A[i] * s;
      if (!(std::fabs(t) > 0.00001f)) return;
      const float add = eased(Y[i], t);
      R[i] += add, G[i] += add, B[i] += add;
    });
  }

  // Back to bytes: floor(v * 255 + 0.5) of the clamped value.
  for (std::size_t i = 0; i < n; ++i) {
    frame.data[i * 3] = num::to_u8(std::fmin(std::fmax(R[i], 0.0f), 1.0f) * 255.0f);
    frame.data[i * 3 + 1] = num::to_u8(std::fmin(std::fmax(G[i], 0.0f), 1.0f) * 255.0f);
    frame.data[i * 3 + 2] = num::to_u8(std::fmin(std::fmax(B[i], 0.0f), 1.0f) * 255.0f);
  }
}

}  // namespace lx_image::animal
