// The panorama of the tests and the benchmark: cameras turning about their
// centre over the textured world of stack_scenes.hpp, and what they see.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "lx_image/parallel.hpp"
#include "lx_image/stack/geometry.hpp"
#include "stack_scenes.hpp"

namespace lx_image::stack::test {

// Camera to world: yaw about y, then pitch about x, then roll about z
// (degrees).
inline geometry::Mat3 turned_camera(double yaw, double pitch, double roll) {
  constexpr double deg = M_PI / 180.0;
  const double a = yaw * deg, p = pitch * deg, r = roll * deg;
  const geometry::Mat3 Ry{std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a)};
  const geometry::Mat3 Rx{1, 0, 0, 0, std::cos(p), -std::sin(p), 0, std::sin(p), std::cos(p)};
  const geometry::Mat3 Rz{std::cos(r), -std::sin(r), 0, std::sin(r), std::cos(r), 0, 0, 0, 1};
  return geometry::multiply(geometry::multiply(Ry, Rx), Rz);
}

// What a camera of focal length f (pixels) turned by C (camera to world)
// sees of the world, display-encoded; the texture's detail follows f, its
// finest detail `texel` pixels across at the view's centre.
inline Img view(const geometry::Mat3& C, std::size_t w, std::size_t h, double f, double texel = 1.5) {
  Img out(w, h, 3);
  parallel::for_rows(static_cast<std::uint32_t>(h), w * 64, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::size_t v = y0; v < y1; ++v)
      for (std::size_t u = 0; u < w; ++u) {
        const double x = (static_cast<double>(u) - (w - 1) / 2.0) / f, y = (static_cast<double>(v) - (h - 1) / 2.0) / f;
        const double d[3] = {C[0] * x + C[1] * y + C[2], C[3] * x + C[4] * y + C[5], C[6] * x + C[7] * y + C[8]};
        const double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        const auto rgb = world_rgb(d[0] / n, d[1] / n, d[2] / n, f / texel);
        for (int c = 0; c < 3; ++c) out.px(u, v)[c] = merge::encode(rgb[c]);
      }
  });
  return out;
}

// The panorama of the tests and the benchmark: six cameras 48 degrees
// apart in yaw (about 30 % of a 1200 x 800 frame at f = 900 in common, the
// same for any size of that shape at f = 0.75 of the width), each pitched
// and rolled a little.
inline constexpr std::size_t kPanoramaViews = 6;
inline geometry::Mat3 panorama_camera(std::size_t k) {
  constexpr double pitch[kPanoramaViews] = {2, -1.5, 3, 0, -2, 1}, roll[kPanoramaViews] = {1, -2, 0.5, 2, -1, 0};
  return turned_camera(48.0 * static_cast<double>(k), pitch[k], roll[k]);
}

}  // namespace lx_image::stack::test
