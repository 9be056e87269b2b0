// Synthetic scenes for the merge tests: a procedural texture with edges,
// gradients and fine detail, defined in linear light at any real position,
// so that frames can be made through any geometry, exposure, blur or noise
// without resampling a sampled frame.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>

#include "lx_image/stack/merge.hpp"
#include "lx_image/stack/pyramid.hpp"

namespace lx_image::stack::test {

using pyramid::Img;

// Linear radiance of channel c at (x, y): a slow gradient, a grid of
// tiles, rings and a fine sinusoid, between about 0.03 and 0.75.
inline float scene(double x, double y, int c) {
  const double g = 0.15 + 0.2 * (x / 640.0) + 0.1 * (y / 480.0);
  // Tiles whose edges rise over about three pixels: sharp, but sampled
  // without aliasing, so a frame moved by a fraction of a pixel is that.
  const double tile = 0.09 * (1.0 + std::tanh(8.0 * std::sin(M_PI * x / 37.0)) * std::tanh(8.0 * std::sin(M_PI * y / 29.0)));
  const double rx = x - 300.0, ry = y - 220.0;
  const double ring = 0.12 * std::sin(std::sqrt(rx * rx + ry * ry) / 6.0);
  const double fine = 0.06 * std::sin(x / 3.1 + c) * std::cos(y / 4.3 - c);
  const double tint = c == 0 ? 1.0 : (c == 1 ? 0.9 : 0.75);
  return static_cast<float>(std::clamp((g + tile + ring + fine + 0.12) * tint * 0.8, 0.0, 1.0));
}

// A display-encoded frame of w x h whose pixel (u, v) shows scene(at(u, v))
// at exposure `gain` (linear multiplier, clipped at 1).
inline Img frame(std::size_t w, std::size_t h, double gain,
                 const std::function<std::pair<double, double>(double, double)>& at = nullptr) {
  Img f(w, h, 3);
  for (std::size_t v = 0; v < h; ++v)
    for (std::size_t u = 0; u < w; ++u) {
      auto [x, y] = at ? at(static_cast<double>(u), static_cast<double>(v))
                       : std::pair<double, double>(static_cast<double>(u), static_cast<double>(v));
      for (int c = 0; c < 3; ++c)
        f.px(u, v)[c] = merge::encode(static_cast<float>(std::min(1.0, scene(x, y, c) * gain)));
    }
  return f;
}

// Gaussian noise of standard deviation sigma (display-encoded units), seeded.
inline Img noisy(const Img& f, float sigma, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0.0f, sigma);
  Img out = f;
  for (float& v : out.data) v += n(rng);
  return out;
}

inline double rmse(const Img& a, const Img& b) {
  double s = 0;
  for (std::size_t i = 0; i < a.data.size(); ++i) s += (a.data[i] - b.data[i]) * double(a.data[i] - b.data[i]);
  return std::sqrt(s / static_cast<double>(a.data.size()));
}

inline std::vector<float> full(const Img& f) { return std::vector<float>(f.pixels(), 1.0f); }

}  // namespace lx_image::stack::test
