// Lens correction: one pass over the output, per pixel one square root and
// per channel one bilinear sample of four bytes; rows in parallel.
#include "lx_image/lens.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"

namespace lx_image::lens {
namespace {

// Dials below this in size do nothing.
constexpr float kAtRest = 0.01f;
// Distortion coefficient at the dial's end, and the colour planes' scale.
constexpr float kDistortion = -0.25f;
constexpr float kFringe = 0.002f;

// A NaN or infinite dial counts as 0, so one bad value leaves the other two corrections working.
float dial(float v) noexcept { return std::isfinite(v) ? v : 0.0f; }

}  // namespace

void apply(RgbImage& frame, const lx_core::model::Lens& lens) {
  const float distortion = dial(lens.distortion), ca_red = dial(lens.ca_red), ca_blue = dial(lens.ca_blue);
  if (std::fabs(distortion) < kAtRest && std::fabs(ca_red) < kAtRest && std::fabs(ca_blue) < kAtRest) return;
  const std::uint32_t W = frame.width, H = frame.height;
  if (W < 2 || H < 2 || frame.data.size() != frame.pixel_count() * 3) return;

  const float d = num::clamp(distortion / 100.0f, -1.0f, 1.0f);
  const float k = kDistortion * d;
  // For a negative dial k is positive and the corners would be sampled outside the frame. At -100,
  // k is 0.25 and a corner (r = 1) would read at 1.25 times its radius; dividing by s0 = 1.25
  // brings it back to 1. For a positive dial s0 stays 1.
  const float s0 = 1.0f + std::max(k, 0.0f);
  const float scale[3] = {1.0f + kFringe * num::clamp(ca_red / 100.0f, -1.0f, 1.0f), 1.0f,
                          1.0f + kFringe * num::clamp(ca_blue / 100.0f, -1.0f, 1.0f)};
  const float cx = static_cast<float>(W) / 2.0f, cy = static_cast<float>(H) / 2.0f;
  const float R = std::sqrt(cx * cx + cy * cy);
  const float last_x = static_cast<float>(W - 1), last_y = static_cast<float>(H - 1);

  // The result goes into a second image because each output pixel reads source pixels that other
  // rows, perhaps on another thread, would already have overwritten.
  RgbImage out(W, H);
  const RgbImage& src = frame;
  parallel::for_rows(H, std::size_t{W} * 12, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y) {
      std::uint8_t* o = out.row(y);
      const float dy = (static_cast<float>(y) + 0.5f) - cy;
      for (std::uint32_t x = 0; x < W; ++x) {
        const float dx = (static_cast<float>(x) + 0.5f) - cx;
        const float r = std::sqrt(dx * dx + dy * dy) / R;
        // At dial +100, k is -0.25, so the centre keeps its scale of 1 while a corner samples at
        // 0.75 of its radius.
        const float base = (1.0f + k * r * r) / s0;
        for (int c = 0; c < 3; ++c) {
          const float s = scale[c] * base;
          // Offsets are measured between pixel centres, so the half added in dx is taken off again
          // to get an index; with s = 1 this gives back x.
          const float sx = cx + s * dx - 0.5f;
          const float sy = cy + s * dy - 0.5f;
          const float fx0 = std::floor(sx), fy0 = std::floor(sy);
          const float fx = sx - fx0, fy = sy - fy0;
          // Neighbours clamped into the frame; the weights keep the fractions.
          const auto xa = static_cast<std::uint32_t>(num::clamp(fx0, 0.0f, last_x));
          // Past the left edge, fx0 = -1 makes xa and xb both 0, so the edge pixel is repeated.
          const auto xb = static_cast<std::uint32_t>(num::clamp(fx0 + 1.0f, 0.0f, last_x));
          const auto ya = static_cast<std::uint32_t>(num::clamp(fy0, 0.0f, last_y));
          const auto yb = static_cast<std::uint32_t>(num::clamp(fy0 + 1.0f, 0.0f, last_y));
          const float tl = src.at(xa, ya)[c], tr = src.at(xb, ya)[c];
          const float bl = src.at(xa, yb)[c], br = src.at(xb, yb)[c];
          const float v = (1.0f - fy) * ((1.0f - fx) * tl + fx * tr) + fy * ((1.0f - fx) * bl + fx * br);
          o[std::size_t{x} * 3 + c] = num::to_u8(v);
        }
      }
    }
  });
  frame = std::move(out);
}

}  // namespace lx_image::lens
