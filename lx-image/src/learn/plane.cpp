/*
 * Prepares float planes and scores how well a small template fits a window of a larger plane.
 * Frames become luma from 0 to 1, from which gradient and halved planes are derived as new planes,
 * leaving the input unchanged. A template's statistics are computed once and passed to each
 * correlation call, so trying many positions does not repeat that work; they have to come from the
 * same template.
 */
#include "learn/plane.hpp"

#include <cmath>

#include "kernels.hpp"
#include "planes.hpp"
#include "lx_image/luma.hpp"

namespace lx_image::learn::plane {

Plane luma(const RgbImage& frame) {
  Plane p = Plane::zeros(frame.width, frame.height);
  for (std::size_t i = 0; i < p.data.size(); ++i) {
    const std::uint8_t* px = frame.data.data() + 3 * i;
    p.data[i] = luma::rec709(px[0], px[1], px[2]) / 255.0f;
  }
  return p;
}

Plane gradient(const Plane& p) {
  Plane g = p.zeros_like();
  kernels::sobel(p.data.data(), g.data.data(), static_cast<std::uint32_t>(p.width), static_cast<std::uint32_t>(p.height));
  return g;
}

Plane halve(const Plane& p) {
  Plane h = Plane::zeros(p.width < 2 ? 1 : p.width / 2, p.height < 2 ? 1 : p.height / 2);
  // Without a full 2 x 2 block there is nothing to average, so a 1 x 8 plane gives 1 x 4 zeros.
  if (p.width <= 1 || p.height <= 1) return h;
  planes::halve(p.data.data(), static_cast<std::uint32_t>(p.width), static_cast<std::uint32_t>(p.height), 1,
                h.data.data());
  return h;
}

TemplateStats stats_of(const Plane& t) {
  TemplateStats s;
  if (t.data.empty()) return s;
  float sum = 0.0f;
  for (float x : t.data) sum += x;
  s.mean = sum / static_cast<float>(t.data.size());
  float sq = 0.0f;
  for (float x : t.data) sq += (x - s.mean) * (x - s.mean);
  s.variance = sq / static_cast<float>(t.data.size());
  return s;
}

float ncc_axis_aligned(const Plane& s, const Plane& t, std::uint32_t col, std::uint32_t row, const TemplateStats& ts) {
  if (ts.variance <= kFlat || t.data.empty()) return -1.0f;
  double sum = 0.0, sum2 = 0.0, prod = 0.0;
  for (std::uint32_t r = 0; r < t.height; ++r) {
    const float* sp = s.data.data() + std::size_t{row + r} * s.width + col;
    const float* tp = t.data.data() + std::size_t{r} * t.width;
    for (std::uint32_t j = 0; j < t.width; ++j) {
      sum += sp[j];
      sum2 += double{sp[j]} * sp[j];
      prod += double{tp[j]} * sp[j];
    }
  }
  const double n = static_cast<double>(t.width) * t.height;
  const double mean = sum / n;
  // Rounding can take this difference slightly below zero, which would make the square root NaN.
  const double var = std::max(sum2 / n - mean * mean, 0.0);
  if (var <= kFlat) return -1.0f;
  // Covariance over both standard deviations, so a change of brightness or contrast alone hardly
  // alters the score.
  return static_cast<float>((prod / n - ts.mean * mean) / (std::sqrt(double{ts.variance}) * std::sqrt(var)));
}

}  // namespace lx_image::learn::plane
