// Crop fitting. Every step is 32-bit and in the order written: the develop
// engine, the page's crop tool and the tests must agree to the last bit.
#include "lx_core/model/crop.hpp"

#include <cmath>

namespace lx_core::model {

namespace {

// π / 180 as a 32-bit float.
constexpr float kDegToRad = 0.017453292f;
// Bisection steps of the scale: 24 reach the 32-bit float's resolution.
constexpr int kBisectSteps = 24;

Crop at_centre(float cx, float cy, float w, float h, float angle_deg) {
  return Crop{cx + w * -0.5f, cy + h * -0.5f, w, h, angle_deg};
}

}  // namespace

bool Crop::fits(std::uint32_t width, std::uint32_t height) const noexcept {
  const float fw = static_cast<float>(width);
  const float fh = static_cast<float>(height);
  const float cx = fw * 0.5f;
  const float cy = fh * 0.5f;
  const float theta = angle_deg * kDegToRad;
  const float s = std::sin(theta);
  const float c = std::cos(theta);
  const float left = x * fw;
  const float top = y * fh;
  const float right = x * fw + fw * w;
  const float bottom = y * fh + fh * h;
  const float corners[4][2] = {{left, top}, {right, top}, {left, bottom}, {right, bottom}};
  for (const auto& p : corners) {
    const float dx = p[0] - cx;
    const float dy = p[1] - cy;
    const float mx = cx + c * dx + s * dy;
    const float my = cy - s * dx + c * dy;
    // Written so that a NaN fails every test.
    if (!(mx >= -0.5f && mx <= fw + 0.5f && my >= -0.5f && my <= fh + 0.5f)) return false;
  }
  return true;
}

Crop Crop::shrunk_to_fit(std::uint32_t width, std::uint32_t height) const noexcept {
  if (fits(width, height)) return *this;
  float cx = x + w * 0.5f;
  float cy = y + h * 0.5f;
  const float tiny_w = 0.001f * w;
  const float tiny_h = 0.001f * h;
  if (!at_centre(cx, cy, tiny_w, tiny_h, angle_deg).fits(width, height)) {
    const float hx = (cx - 0.5f) * 0.5f + 0.5f;
    const float hy = (cy - 0.5f) * 0.5f + 0.5f;
    if (at_centre(hx, hy, tiny_w, tiny_h, angle_deg).fits(width, height)) {
      cx = hx;
      cy = hy;
    } else {
      cx = 0.5f;
      cy = 0.5f;
    }
  }
  float lo = 0.0f;
  float hi = 1.0f;
  for (int i = 0; i < kBisectSteps; ++i) {
    const float mid = (lo + hi) * 0.5f;
    if (at_centre(cx, cy, w * mid, h * mid, angle_deg).fits(width, height)) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return at_centre(cx, cy, w * lo, h * lo, angle_deg);
}

bool Crop::has_area() const noexcept { return std::isfinite(w) && std::isfinite(h) && w > 0.0f && h > 0.0f; }

std::optional<Crop> crop_to_cut(const std::optional<Crop>& crop, std::uint32_t width, std::uint32_t height) noexcept {
  if (!crop || width == 0 || height == 0 || !crop->has_area()) return std::nullopt;
  Crop fitted = crop->shrunk_to_fit(width, height);
  // A crop far larger than the frame, or one whose angle is not a number,
  // shrinks to nothing: cut nothing rather than an empty rectangle.
  if (!fitted.has_area() || !std::isfinite(fitted.x) || !std::isfinite(fitted.y)) return std::nullopt;
  return fitted;
}

}  // namespace lx_core::model
