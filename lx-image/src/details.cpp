// Details by tonal band. Contrast: a 257-entry table of
// T(x) = sum_b w_b(x) k_b (x - c_b), read with linear interpolation at the
// pixel's luma, stretches tones away from each band's centre (or pulls them
// in) only where the band has weight. Detail: the pixel's difference from a
// blur of the luma, soft-limited by tanh to +-0.05 and weighted by the bands
// at the blurred luma, so a texture is judged by the tone around it.
#include "lx_image/details.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "box.hpp"
#include "kernels.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"
#include "scratch.hpp"

namespace lx_image::details {
namespace {

constexpr float kCentre[3] = {0.15f, 0.5f, 0.85f};  // shadows, midtones, highlights

}  // namespace

std::array<float, 3> band_weights(float x) noexcept {
  std::array<float, 3> w{};
  kernels::band_weights(x, w.data());
  return w;
}

std::uint32_t radius_for(std::uint32_t width, std::uint32_t height) noexcept {
  const std::uint32_t r = num::to_u32(static_cast<float>(std::max(width, height)) * 0.004f);
  return r < 3 ? 2 : r;
}

void apply(RgbImage& frame, const lx_core::model::Details& details) {
  const std::uint32_t w = frame.width, h = frame.height;
  const lx_core::model::TonalBand* bands[3] = {&details.shadows, &details.midtones, &details.highlights};
  bool any = false;
  for (const auto* b : bands) any = any || std::fabs(b->detail) >= 0.01f || std::fabs(b->contrast) >= 0.01f;
  if (!any || w < 3 || h < 3) return;

  float d[3], k[3];
  bool detail = false;
  for (int b = 0; b < 3; ++b) {
    d[b] = num::clamp(bands[b]->detail / 100.0f, -1.0f, 1.0f);
    if (d[b] > 0.0f) d[b] *= 1.6f;
    k[b] = 0.6f * num::clamp(bands[b]->contrast / 100.0f, -1.0f, 1.0f);
    detail = detail || std::fabs(d[b]) > 0.0001f;
  }

  const std::size_t n = frame.pixel_count();
  scratch::Floats l = scratch::floats(n), blurred, tmp;
  parallel::for_rows(h, std::size_t{w} * 3, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y) kernels::rec709_luma_row(frame.row(y), l.data() + std::size_t{y} * w, w);
  });
  if (detail) {
    blurred = scratch::floats(n);
    tmp = scratch::floats(n);
    box::blur3(l.data(), tmp.data(), blurred.data(), w, h, radius_for(w, h));
  }

  float table[257];
  for (int i = 0; i <= 256; ++i) {
    const float x = static_cast<float>(i) / 256.0f;
    const auto wb = band_weights(x);
    float t = 0.0f;
    for (int b = 0; b < 3; ++b) t += wb[b] * k[b] * (x - kCentre[b]);
    table[i] = t;
  }

  parallel::for_rows(h, std::size_t{w} * 10, [&](std::uint32_t y0, std::uint32_t y1) {
    std::vector<float> v(w);
    for (std::uint32_t y = y0; y < y1; ++y) {
      const std::size_t o = std::size_t{y} * w;
      kernels::details_row(l.data() + o, detail ? blurred.data() + o : nullptr, table, d[0], d[1], d[2], v.data(), w);
      kernels::add_offset_row(frame.row(y), v.data(), w);
    }
  });
}

}  // namespace lx_image::details
