// Synthetic scenes for the merge tests: a procedural texture with edges,
// gradients and fine detail, defined in linear light at any real position,
// so that frames can be made through any geometry, exposure, blur or noise
// without resampling a sampled frame.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>

#include "lx_image/stack/geometry.hpp"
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

// Smooth value noise in 3-D, about 0 ... 1, from a hashed lattice: not
// periodic, so features found in it match in one place only.
inline double lattice(std::int64_t x, std::int64_t y, std::int64_t z) {
  std::uint64_t h = static_cast<std::uint64_t>(x) * 0x9e3779b97f4a7c15ull ^ static_cast<std::uint64_t>(y) * 0xc2b2ae3d27d4eb4full ^
                    static_cast<std::uint64_t>(z) * 0x165667b19e3779f9ull;
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 29;
  return static_cast<double>(h >> 11) / 9007199254740992.0;
}
inline double noise3(double x, double y, double z) {
  const double fx = std::floor(x), fy = std::floor(y), fz = std::floor(z);
  const auto s = [](double t) { return t * t * (3 - 2 * t); };
  const double tx = s(x - fx), ty = s(y - fy), tz = s(z - fz);
  const auto ix = static_cast<std::int64_t>(fx), iy = static_cast<std::int64_t>(fy), iz = static_cast<std::int64_t>(fz);
  double v = 0;
  for (int c = 0; c < 8; ++c) {
    const int a = c & 1, b = (c >> 1) & 1, d = c >> 2;
    v += lattice(ix + a, iy + b, iz + d) * (a ? tx : 1 - tx) * (b ? ty : 1 - ty) * (d ? tz : 1 - tz);
  }
  return v;
}

// Linear radiance of channel c at a point of a textured world, the point
// given in units of the texture's finest detail (about 1.5 of them per
// pixel keeps it sampled without aliasing): blotches at three scales,
// shapes with sharp edges, and shading by `light` (0 ... 1).
// All three channels at once: the same values as texture() per channel, at
// a third of the cost.
inline std::array<float, 3> texture_rgb(double x, double y, double z, double light) {
  const double blotch = 0.5 * noise3(x / 16, y / 16, z / 16) + 0.3 * noise3(x / 6, y / 6, z / 6 + 7) +
                        0.2 * noise3(x / 2.5, y / 2.5, z / 2.5 + 13);
  const double shapes = 0.5 + 0.5 * std::tanh(6.0 * (noise3(x / 10 + 31, y / 10, z / 10) - 0.5));
  const double tints[3] = {1.0, 0.85 + 0.3 * noise3(x / 40, y / 40, z / 40 + 5), 0.7};
  std::array<float, 3> out{};
  for (int c = 0; c < 3; ++c)
    out[c] = static_cast<float>(std::clamp((0.08 + 0.35 * blotch + 0.3 * shapes) * tints[c] * (0.55 + 0.45 * light), 0.0, 1.0));
  return out;
}
inline float texture(double x, double y, double z, double light, int c) { return texture_rgb(x, y, z, light)[c]; }

// The world seen by a panorama camera, in the direction (x, y, z) (unit,
// y downwards): the texture on the sphere, lit from above. `k` is texture
// units per radian: f / 1.5 keeps the finest detail at 1.5 pixels for a
// camera of focal length f pixels.
inline float world(double x, double y, double z, int c, double k = 900.0 / 1.5) {
  return texture(x * k, y * k, z * k, 0.5 - 0.5 * y, c);
}
inline std::array<float, 3> world_rgb(double x, double y, double z, double k) {
  return texture_rgb(x * k, y * k, z * k, 0.5 - 0.5 * y);
}

// A flat sheet of the same texture, position in pixels.
inline float sheet(double x, double y, int c) { return texture(x / 1.5, y / 1.5, 0.5, 0.5 + 0.3 * std::sin(x / 700), c); }

inline double rmse(const Img& a, const Img& b) {
  double s = 0;
  for (std::size_t i = 0; i < a.data.size(); ++i) s += (a.data[i] - b.data[i]) * double(a.data[i] - b.data[i]);
  return std::sqrt(s / static_cast<double>(a.data.size()));
}

// Where a homography (reference pixel -> frame pixel) puts the four corner
// pixels of a w x h reference: top left, top right, bottom left, bottom right.
inline std::array<geometry::Point, 4> corners_through(const geometry::Homography& h, double w, double hgt) {
  return {geometry::apply(h, {0, 0}), geometry::apply(h, {w - 1, 0}), geometry::apply(h, {0, hgt - 1}),
          geometry::apply(h, {w - 1, hgt - 1})};
}

// The largest distance between two placings of the same four corners.
inline double corner_error(const std::array<geometry::Point, 4>& got, const std::array<geometry::Point, 4>& want) {
  double worst = 0;
  for (std::size_t k = 0; k < 4; ++k) worst = std::max(worst, std::hypot(got[k].x - want[k].x, got[k].y - want[k].y));
  return worst;
}
inline double corner_error(const geometry::Homography& got, const geometry::Homography& want, double w, double h) {
  return corner_error(corners_through(got, w, h), corners_through(want, w, h));
}

inline std::vector<float> full(const Img& f) { return std::vector<float>(f.pixels(), 1.0f); }

}  // namespace lx_image::stack::test
