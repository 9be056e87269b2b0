// Colour temperature and tint of a neutral colour: McCamy's formula for the
// temperature, the distance from Krystek's Planckian locus for the tint;
// and that locus.
#include <algorithm>
#include <cmath>

#include "lx_core/color_temperature.hpp"

namespace lx_core::cct {

std::pair<float, float> planckian_uv(float t) noexcept {
  const float tt = t * t;
  const float u = (0.860117757f + 1.54118254e-4f * t + 1.28641212e-7f * tt) /
                  (1.0f + 8.42420235e-4f * t + 7.08145163e-7f * tt);
  const float v = (0.317398726f + 4.22806245e-5f * t + 4.20481691e-8f * tt) /
                  (1.0f - 2.89741816e-5f * t + 1.61456053e-7f * tt);
  return {u, v};
}

std::pair<float, float> neutral_xyz_to_cct_tint(float X, float Y, float Z) noexcept {
  const float s = X + Y + Z;
  if (!(s > 0.0f)) return {6500.0f, 0.0f};
  const float x = X / s;
  const float y = Y / s;
  const float n = (x - 0.332f) / (0.1858f - y);
  float t = 449.0f * n * n * n + 3525.0f * n * n + 6823.3f * n + 5520.33f;
  // A NaN (a colour on the formula's pole) reads as the cold end.
  t = std::isnan(t) ? 20000.0f : std::clamp(t, 1800.0f, 20000.0f);

  const auto [up, vp] = planckian_uv(std::clamp(t, 1000.0f, 15000.0f));
  const float d = X + 15.0f * Y + 3.0f * Z;
  float u = 0.2105f, v = 0.3158f;
  if (d > 0.0f) {
    u = 4.0f * X / d;
    v = 6.0f * Y / d;
  }
  float tint = 3000.0f * std::hypot(u - up, v - vp);
  if (v > vp) tint = -tint;
  return {t, tint};
}

}  // namespace lx_core::cct
