#include "learn/plane.hpp"

#include <cmath>

#include "kernels.hpp"
#include "planes.hpp"
#include "lx_image/luma.hpp"

namespace lx_image::learn::plane {

Plane Plane::luma(const RgbImage& frame) {
  Plane p{frame.width, frame.height, std::vector<float>(std::size_t{frame.width} * frame.height)};
  for (std::size_t i = 0; i < p.v.size(); ++i) {
    const std::uint8_t* px = frame.data.data() + 3 * i;
    p.v[i] = luma::rec709(px[0], px[1], px[2]) / 255.0f;
  }
  return p;
}

Plane Plane::gradient() const {
  Plane g{width, height, std::vector<float>(v.size())};
  kernels::sobel(v.data(), g.v.data(), width, height);
  return g;
}

Plane Plane::halve() const {
  Plane h{width < 2 ? 1u : width / 2, height < 2 ? 1u : height / 2, {}};
  h.v.assign(std::size_t{h.width} * h.height, 0.0f);
  if (width <= 1 || height <= 1) return h;
  planes::halve(v.data(), width, height, 1, h.v.data());
  return h;
}

TemplateStats stats_of(const Plane& t) {
  TemplateStats s;
  if (t.v.empty()) return s;
  float sum = 0.0f;
  for (float x : t.v) sum += x;
  s.mean = sum / static_cast<float>(t.v.size());
  float sq = 0.0f;
  for (float x : t.v) sq += (x - s.mean) * (x - s.mean);
  s.variance = sq / static_cast<float>(t.v.size());
  return s;
}

float ncc_axis_aligned(const Plane& s, const Plane& t, std::uint32_t col, std::uint32_t row, const TemplateStats& ts) {
  if (ts.variance <= kFlat || t.v.empty()) return -1.0f;
  double sum = 0.0, sum2 = 0.0, prod = 0.0;
  for (std::uint32_t r = 0; r < t.height; ++r) {
    const float* sp = s.v.data() + std::size_t{row + r} * s.width + col;
    const float* tp = t.v.data() + std::size_t{r} * t.width;
    for (std::uint32_t j = 0; j < t.width; ++j) {
      sum += sp[j];
      sum2 += double{sp[j]} * sp[j];
      prod += double{tp[j]} * sp[j];
    }
  }
  const double n = static_cast<double>(t.width) * t.height;
  const double mean = sum / n;
  const double var = std::max(sum2 / n - mean * mean, 0.0);
  if (var <= kFlat) return -1.0f;
  return static_cast<float>((prod / n - ts.mean * mean) / (std::sqrt(double{ts.variance}) * std::sqrt(var)));
}

}  // namespace lx_image::learn::plane
