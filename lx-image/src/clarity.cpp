// Clarity and the wide blur. The blur is three box passes along rows and
// columns (box.hpp), each costing the same for any radius; clarity adds
// D = 0.08 tanh((L - B) / 0.08) k (1 - (2L - 1)^2) to all three bytes of a
// pixel, L its luma and B the blurred luma: the tanh limits the change to
// +-0.08 and the last factor keeps black and white where they are.
#include "lx_image/clarity.hpp"

#include <algorithm>
#include <cmath>

#include "box.hpp"
#include "kernels.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"
#include "scratch.hpp"

namespace lx_image::clarity {

std::vector<float> blur(const std::vector<float>& plane, std::uint32_t width, std::uint32_t height,
                        std::uint32_t radius) {
  if (width == 0 || height == 0 || plane.size() != std::size_t{width} * height) return plane;
  std::vector<float> out(plane.size());
  scratch::Floats tmp = scratch::floats(plane.size());
  box::blur3(plane.data(), tmp.data(), out.data(), width, height, radius);
  return out;
}

std::uint32_t radius_for(std::uint32_t width, std::uint32_t height) noexcept {
  const std::uint32_t r = num::to_u32(static_cast<float>(std::max(width, height)) * 0.012f);
  return r < 3 ? 2 : r;
}

namespace {

// The offset of every pixel from its luma `l` and the blurred luma `b`.
void add_offsets(RgbImage& frame, const float* l, const float* b, float amount) {
  const std::uint32_t w = frame.width, h = frame.height;
  float k = num::clamp(amount / 100.0f, -1.0f, 1.0f);
  if (k > 0.0f) k *= 1.15f;
  parallel::for_rows(h, std::size_t{w} * 8, [&](std::uint32_t y0, std::uint32_t y1) {
    std::vector<float> d(w);
    for (std::uint32_t y = y0; y < y1; ++y) {
      kernels::clarity_row(l + std::size_t{y} * w, b + std::size_t{y} * w, k, d.data(), w);
      kernels::add_offset_row(frame.row(y), d.data(), w);
    }
  });
}

void luma_plane(const RgbImage& frame, float* l) {
  const std::uint32_t w = frame.width;
  parallel::for_rows(frame.height, std::size_t{w} * 3, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y) kernels::rec709_luma_row(frame.row(y), l + std::size_t{y} * w, w);
  });
}

// The luma `l` and its wide blur `b`, both of the frame's size.
void lumas_into(const RgbImage& frame, float* l, float* b) {
  scratch::Floats tmp = scratch::floats(frame.pixel_count());
  luma_plane(frame, l);
  box::blur3(l, tmp.data(), b, frame.width, frame.height, radius_for(frame.width, frame.height));
}

bool too_small(const RgbImage& frame) { return frame.width <= 2 || frame.height <= 2; }

}  // namespace

void apply(RgbImage& frame, float amount) {
  if (!(std::fabs(amount) >= 0.01f) || too_small(frame)) return;
  const std::size_t n = frame.pixel_count();
  scratch::Floats l = scratch::floats(n), b = scratch::floats(n);
  lumas_into(frame, l.data(), b.data());
  add_offsets(frame, l.data(), b.data(), amount);
}

void apply(RgbImage& frame, float amount, std::optional<Lumas>& lumas) {
  if (!(std::fabs(amount) >= 0.01f) || too_small(frame)) return;
  const std::size_t n = frame.pixel_count();
  if (!lumas || lumas->luma.size() != n) {
    Lumas& out = lumas.emplace();
    out.luma.resize(n);
    out.blurred.resize(n);
    lumas_into(frame, out.luma.data(), out.blurred.data());
  }
  add_offsets(frame, lumas->luma.data(), lumas->blurred.data(), amount);
}

}  // namespace lx_image::clarity
