// The CIEDE2000 colour difference of 8-bit sRGB frames, for tests that judge
// whether two renderings look alike to an eye rather than to a byte
// comparison: sRGB (D65) to CIE XYZ to CIELAB, then Sharma, Wu and Dalal's
// statement of the formula (Color Res. Appl. 30, 2005), in doubles.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>

#include "lx_image/engine/srgb.hpp"
#include "lx_image/image.hpp"

namespace lx_image::test {

using Lab = std::array<double, 3>;

// An sRGB code value triple as CIELAB under D65.
inline Lab lab_of(const std::uint8_t* rgb) {
  double lin[3];
  for (int c = 0; c < 3; ++c) lin[c] = lx_core::srgb::decode(static_cast<float>(rgb[c]) / 255.0f);
  // IEC 61966-2-1's sRGB to XYZ matrix, and its white (0.9505, 1, 1.089).
  const double x = 0.4124 * lin[0] + 0.3576 * lin[1] + 0.1805 * lin[2];
  const double y = 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2];
  const double z = 0.0193 * lin[0] + 0.1192 * lin[1] + 0.9505 * lin[2];
  const auto f = [](double t) {
    constexpr double d = 6.0 / 29.0;
    return t > d * d * d ? std::cbrt(t) : t / (3.0 * d * d) + 4.0 / 29.0;
  };
  const double fx = f(x / 0.9505), fy = f(y), fz = f(z / 1.089);
  return {116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

inline double ciede2000(const Lab& p, const Lab& q) {
  constexpr double kPi = 3.14159265358979323846;
  const auto deg = [](double r) { return r * 180.0 / kPi; };
  const auto rad = [](double d) { return d * kPi / 180.0; };
  const double c1 = std::hypot(p[1], p[2]), c2 = std::hypot(q[1], q[2]);
  const double cm = (c1 + c2) / 2.0;
  const double g = 0.5 * (1.0 - std::sqrt(std::pow(cm, 7) / (std::pow(cm, 7) + std::pow(25.0, 7))));
  const double a1 = (1.0 + g) * p[1], a2 = (1.0 + g) * q[1];
  const double cp1 = std::hypot(a1, p[2]), cp2 = std::hypot(a2, q[2]);
  const auto hue = [&](double b, double a) {
    if (b == 0.0 && a == 0.0) return 0.0;
    const double h = deg(std::atan2(b, a));
    return h < 0.0 ? h + 360.0 : h;
  };
  const double h1 = hue(p[2], a1), h2 = hue(q[2], a2);
  const double dl = q[0] - p[0], dc = cp2 - cp1;
  double dh = 0.0;
  if (cp1 * cp2 != 0.0) {
    dh = h2 - h1;
    if (dh > 180.0) dh -= 360.0;
    if (dh < -180.0) dh += 360.0;
  }
  const double dhh = 2.0 * std::sqrt(cp1 * cp2) * std::sin(rad(dh / 2.0));
  const double lm = (p[0] + q[0]) / 2.0, cpm = (cp1 + cp2) / 2.0;
  double hm = h1 + h2;
  if (cp1 * cp2 != 0.0) {
    if (std::fabs(h1 - h2) <= 180.0) hm = (h1 + h2) / 2.0;
    else hm = h1 + h2 < 360.0 ? (h1 + h2 + 360.0) / 2.0 : (h1 + h2 - 360.0) / 2.0;
  }
  const double t = 1.0 - 0.17 * std::cos(rad(hm - 30.0)) + 0.24 * std::cos(rad(2.0 * hm)) +
                   0.32 * std::cos(rad(3.0 * hm + 6.0)) - 0.20 * std::cos(rad(4.0 * hm - 63.0));
  const double dtheta = 30.0 * std::exp(-std::pow((hm - 275.0) / 25.0, 2));
  const double rc = 2.0 * std::sqrt(std::pow(cpm, 7) / (std::pow(cpm, 7) + std::pow(25.0, 7)));
  const double sl = 1.0 + 0.015 * (lm - 50.0) * (lm - 50.0) / std::sqrt(20.0 + (lm - 50.0) * (lm - 50.0));
  const double sc = 1.0 + 0.045 * cpm, sh = 1.0 + 0.015 * cpm * t;
  const double rt = -std::sin(rad(2.0 * dtheta)) * rc;
  const double l = dl / sl, c = dc / sc, h = dhh / sh;
  return std::sqrt(l * l + c * c + h * h + rt * c * h);
}

// The mean CIEDE2000 over the pixels of two frames of one size; -1 when the
// sizes differ or there are no pixels.
inline double mean_ciede2000(const RgbImage& a, const RgbImage& b) {
  if (a.width != b.width || a.height != b.height || a.pixel_count() == 0) return -1.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < a.pixel_count(); ++i)
    sum += ciede2000(lab_of(a.data.data() + 3 * i), lab_of(b.data.data() + 3 * i));
  return sum / static_cast<double>(a.pixel_count());
}

}  // namespace lx_image::test
