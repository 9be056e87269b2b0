// Garment creases and colour; see garment.hpp.
#include "lx_image/garment.hpp"

#include <algorithm>
#include <cmath>

#include "lx_image/clarity.hpp"
#include "lx_image/engine/srgb.hpp"
#include "lx_image/luma.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"

namespace lx_image::garment {
namespace {

// A NaN comes out as 0, since fmax and fmin return the other operand when one is NaN.
float clamp01(float v) { return std::fmin(std::fmax(v, 0.0f), 1.0f); }
// Radii follow the frame's shorter side, so the effect looks alike at every size. The floor of 1
// matters on small frames: 0.003 of 100 pixels is 0.3, which would round to no blur.
std::uint32_t radius(double share, std::uint32_t short_side) {
  return std::max(1u, static_cast<std::uint32_t>(num::round_half_away(share * short_side)));
}

// The garment's core: nothing up to 0.3, all from 0.7.
float core(float m) { return clamp01((m - 0.3f) / 0.4f); }

struct Lab {
  float L, a, b;
};
// Takes linear light, not encoded bytes. Each row of the first matrix sums to 1, so a grey gives l
// = m = s and comes out with a and b at about 0.
Lab to_oklab(float r, float g, float b) {
  const float l = std::cbrt(0.4122214708f * r + 0.5363325363f * g + 0.0514459929f * b);
  const float m = std::cbrt(0.2119034982f * r + 0.6806995451f * g + 0.1073969566f * b);
  const float s = std::cbrt(0.0883024619f * r + 0.2817188376f * g + 0.6299787005f * b);
  return {0.2104542553f * l + 0.7936177850f * m - 0.0040720468f * s,
          1.9779984951f * l - 2.4285922050f * m + 0.4505937099f * s,
          0.0259040371f * l + 0.7827717662f * m - 0.8086757660f * s};
}
// The inverse of to_oklab. A turned colour can land outside 0 to 1 here, so the caller has to
// clamp it.
void from_oklab(const Lab& c, float& r, float& g, float& b) {
  const float l = c.L + 0.3963377774f * c.a + 0.2158037573f * c.b;
  const float m = c.L - 0.1055613458f * c.a - 0.0638541728f * c.b;
  const float s = c.L - 0.0894841775f * c.a - 1.2914855480f * c.b;
  const float l3 = l * l * l, m3 = m * m * m, s3 = s * s * s;
  r = 4.0767416621f * l3 - 3.3077115913f * m3 + 0.2309699292f * s3;
  g = -1.2684380046f * l3 + 2.6097574011f * m3 - 0.3413193965f * s3;
  b = -0.0041960863f * l3 - 0.7034186147f * m3 + 1.7076147010f * s3;
}

}  // namespace

// Subtracts a band of brightness, the fine local mean minus the coarse one, so weave finer than
// the small radius and shading wider than the large one stay. Up to 0.4 the strength only scales
// the amount; beyond that it widens the coarse radius and relaxes the edge protection. At 0.7, e
// is 0.5, f 0.049, lo 0.2, hi 0.385 and q 2.5.
void smooth_creases(RgbImage& frame, const std::vector<float>& mask, float creases) {
  const float x = clamp01(creases);
  const std::uint32_t W = frame.width, H = frame.height;
  const std::size_t n = frame.pixel_count();
  if (x < 0.005f || frame.empty() || mask.size() != n) return;
  const float a = std::fmin(x / 0.4f, 1.0f);
  const float e = clamp01((x - 0.4f) / 0.6f);
  const float f = 0.035f * (1.0f + 0.8f * e);
  const float lo = 0.1f + 0.2f * e, hi = 0.22f + 0.33f * e;
  const float q = 4.0f * (1.0f - 0.75f * e);

  std::vector<float> M(n);
  bool any = false;
  // The assignment stands left of the || so that it runs for each pixel; the other way round, M
  // would stop being filled after the first hit.
  for (std::size_t i = 0; i < n; ++i) any = (M[i] = core(mask[i])) > 0.0f || any;
  if (!any) return;
  const std::uint32_t short_side = std::min(W, H);
  const std::vector<float> S = clarity::blur(M, W, H, radius(0.003, short_side));
  std::vector<float> L(n), LS(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = frame.data.data() + i * 3;
    L[i] = luma::rec709(p[0], p[1], p[2]) / 255.0f;
    LS[i] = L[i] * S[i];
  }
  auto masked_mean = [&](std::uint32_t rho) {
    std::vector<float> num = clarity::blur(LS, W, H, rho);
    const std::vector<float> den = clarity::blur(S, W, H, rho);
    // Dividing the blurred L * S by the blurred S gives a mean over the garment alone, so a bright
    // background does not leak in. The floor avoids 0 / 0 far from the mask.
    for (std::size_t i = 0; i < n; ++i) num[i] /= std::fmax(den[i], 0.0001f);
    return num;
  };
  const std::uint32_t ra = radius(0.0025, short_side), rb = radius(0.01, short_side), rc = radius(f, short_side);
  const std::vector<float> ma = masked_mean(ra), mb = masked_mean(rb), mc = masked_mean(rc);
  std::vector<float> E1(n), E2(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Strong contrast is taken for a seam, print or edge: a deviation of 0.05 counts 0, 0.085
    // counts half and 0.12 or more counts fully.
    E1[i] = clamp01((std::fabs(L[i] - mb[i]) - 0.05f) / (0.12f - 0.05f));
    E2[i] = clamp01((std::fabs(L[i] - mc[i]) - lo) / (hi - lo));
  }
  const std::vector<float> B1 = clarity::blur(E1, W, H, rb), B2 = clarity::blur(E2, W, H, rc);
  parallel::for_rows(H, W * 4, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::size_t i = std::size_t{y0} * W; i < std::size_t{y1} * W; ++i) {
      // The blurred maps spread the protection around an edge. With the factor 4, a neighbourhood
      // average of 0.25 already protects in full.
      const float protect = std::max({E1[i], std::fmin(4.0f * B1[i], 1.0f), E2[i], std::fmin(q * B2[i], 1.0f)});
      const float u = clamp01(2.0f * (S[i] - 0.5f));
      // For a crease with ma 0.45 and mc 0.50, no protection and full strength, c is +0.05, which
      // lifts each channel by 12.75 levels.
      const float c = -(1.0f - protect) * a * u * (ma[i] - mc[i]);
      if (c == 0.0f) continue;
      for (int k = 0; k < 3; ++k) frame.data[i * 3 + k] = num::to_u8(frame.data[i * 3 + k] + 255.0f * c);
    }
  });
}

// Hue is in degrees and brightness in stops, held to one stop either way, so gain runs from 0.5 to
// 2.
void recolour(RgbImage& frame, const std::vector<float>& mask, float hue, float brightness) {
  const bool hue_on = std::fabs(hue) >= 0.05f, bright_on = std::fabs(brightness) >= 0.0005f;
  const std::uint32_t W = frame.width, H = frame.height;
  if ((!hue_on && !bright_on) || frame.empty() || mask.size() != frame.pixel_count()) return;
  const std::array<float, 256>& linear = engine::decode_table();
  const float turn = hue * 0.017453292f;
  const float cs = std::cos(turn), sn = std::sin(turn);
  const float gain = std::exp2(std::fmin(std::fmax(brightness, -1.0f), 1.0f));
  parallel::for_rows(H, W * 16, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y) {
      std::uint8_t* p = frame.row(y);
      const float* m = mask.data() + std::size_t{y} * W;
      for (std::uint32_t x = 0; x < W; ++x, p += 3) {
        float J = core(m[x]);
        J = J * J * (3.0f - 2.0f * J);
        if (J == 0.0f) continue;
        float r = linear[p[0]], g = linear[p[1]], b = linear[p[2]];
        if (bright_on) {
          const float Y = luma::rec709(r, g, b);
          // Near black the ratio Y2 / Y would be unstable, so such pixels keep their value.
          if (Y > 0.000001f) {
            // Up: compressed towards white instead of clipping; down: a plain scale.
            const float Y2 = gain > 1.0f ? gain * Y / ((gain - 1.0f) * Y + 1.0f) : gain * Y;
            const float k = Y2 / Y;
            r *= k, g *= k, b *= k;
          }
        }
        if (hue_on) {
          Lab c = to_oklab(r, g, b);
          // A plain rotation in the a, b plane, which leaves L and the distance from grey
          // unchanged.
          const float a2 = c.a * cs - c.b * sn, b2 = c.a * sn + c.b * cs;
          c.a = a2, c.b = b2;
          from_oklab(c, r, g, b);
        }
        const float out[3] = {r, g, b};
        for (int k = 0; k < 3; ++k) {
          const float o = p[k] / 255.0f;
          const float enc = lx_core::srgb::encode(clamp01(out[k]));
          // The blend is made on encoded values, so a half-covered edge pixel lands midway between
          // the old byte and the new one.
          p[k] = num::to_u8((o + (enc - o) * J) * 255.0f);
        }
      }
    }
  });
}

}  // namespace lx_image::garment
