// Landscape elements: water (deeper blues, murk taken out), earth (richer,
// deeper greens, leaf texture up) and air (the sky opened up with its
// brightest cloud held back from white, or closed down), each where its
// mask is, on the display-encoded values with Rec. 709 luma.
#include "lx_image/elements.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "lx_image/clarity.hpp"
#include "lx_image/luma.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"

namespace lx_image::elements {
namespace {

constexpr std::uint32_t kLeastSide = 8;
constexpr float kLeastMask = 0.001f;
constexpr float kKnee = 0.94f;  // above it the air's highlights are compressed

enum class Kind { Water, Earth, Air };

}  // namespace

// The elements run in a fixed order, water, earth, air, on shared float planes, so where masks
// overlap a later one works on the colours an earlier one left. The frame's bytes are read once at
// the start and written once at the end, which avoids rounding between elements.
void apply(RgbImage& frame, const lx_core::model::Elements& e, const Mask* water, const Mask* earth, const Mask* air) {
  // The gate is exact: any dial that is not 0 runs the operator.
  if ((e.water == 0.0f && e.earth == 0.0f && e.air == 0.0f) || frame.width < kLeastSide || frame.height < kLeastSide)
    return;
  const std::uint32_t W = frame.width, H = frame.height;
  const std::size_t n = frame.pixel_count();
  const std::uint32_t short_side = std::min(W, H);
  std::vector<float> R(n), G(n), B(n), L(n);
  parallel::for_rows(H, W, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::size_t i = std::size_t{y0} * W; i < std::size_t{y1} * W; ++i) {
      R[i] = frame.data[i * 3] / 255.0f, G[i] = frame.data[i * 3 + 1] / 255.0f, B[i] = frame.data[i * 3 + 2] / 255.0f;
      L[i] = luma::rec709(R[i], G[i], B[i]);
    }
  });
  // A short side of 1000 gives radius 20 here and 10 for the mask; the floor of 1 matters for
  // small frames, where 0.02 * 8 truncates to 0.
  const auto detail_radius = std::max(1u, static_cast<std::uint32_t>(0.02 * short_side));  // truncated
  const auto mask_radius = std::max(1u, static_cast<std::uint32_t>(num::round_half_away(0.01 * short_side)));
  std::vector<float> D = clarity::blur(L, W, H, detail_radius);
  // D now holds signed detail, luma minus its blur. It is taken before any element runs, so all of
  // them add texture from the untouched frame.
  for (std::size_t i = 0; i < n; ++i) D[i] = L[i] - D[i];

  const struct {
    Kind kind;
    float dial;
    const Mask* mask;
  } order[] = {{Kind::Water, e.water, water}, {Kind::Earth, e.earth, earth}, {Kind::Air, e.air, air}};
  std::vector<float> plane(n);
  std::vector<double> row_m(H), row_ym(H);
  for (const auto& el : order) {
    // An element without a usable mask is skipped on its own; the others still run.
    if (el.dial == 0.0f || el.mask == nullptr || el.mask->width != W || el.mask->height != H ||
        el.mask->data.size() < n)
      continue;
    for (std::size_t i = 0; i < n; ++i) plane[i] = el.mask->data[i] / 255.0f;
    // Blurring feathers the mask's edge, so the effect fades out instead of stopping at a hard
    // outline.
    const std::vector<float> m = clarity::blur(plane, W, H, mask_radius);
    if (std::none_of(m.begin(), m.end(), [](float v) { return v > kLeastMask; })) continue;
    const float s = std::fmin(std::fmax(el.dial / 100.0f, -1.0f), 1.0f);

    // The mask-weighted mean luma: sums per row in parallel, then the rows
    // in order, so every thread count gives the same bits.
    parallel::for_rows(H, W, [&](std::uint32_t y0, std::uint32_t y1) {
      for (std::uint32_t y = y0; y < y1; ++y) {
        double sm = 0.0, sym = 0.0;
        for (std::size_t i = std::size_t{y} * W; i < std::size_t{y + 1} * W; ++i) {
          sm += m[i];
          sym += static_cast<double>(luma::rec709(R[i], G[i], B[i])) * m[i];
        }
        row_m[y] = sm, row_ym[y] = sym;
      }
    });
    double sum_m = 0.0, sum_ym = 0.0;
    for (std::uint32_t y = 0; y < H; ++y) sum_m += row_m[y], sum_ym += row_ym[y];
    // Only the air branch uses the mean, as the pivot of its contrast. The planes are read as they
    // stand now, including what water and earth changed.
    const float mean = sum_m > 0.0001 ? static_cast<float>(sum_ym / sum_m) : 0.5f;

    parallel::for_rows(H, W * 4, [&](std::uint32_t y0, std::uint32_t y1) {
      for (std::size_t i = std::size_t{y0} * W; i < std::size_t{y1} * W; ++i) {
        const float w = m[i];
        if (!(w > kLeastMask)) continue;
        const float r = R[i], g = G[i], b = B[i], Y = luma::rec709(r, g, b);
        float r2, g2, b2, o;
        switch (el.kind) {
          case Kind::Water: {
            // The shift scales with luma, so black stays black. At s = 1 and Y = 0.5 red loses
            // 0.06, green 0.015, and blue gains 0.075.
            const float r1 = r - 0.12f * s * Y, g1 = g - 0.03f * s * Y, b1 = b + 0.15f * s * Y;
            const float K = luma::rec709(r1, g1, b1);
            // Blue's excess over the mean of red and green, relative to luma; the small floor
            // keeps the division finite on black.
            const float blue = std::fmin(std::fmax((b1 - (r1 + g1) / 2.0f) / std::fmax(K, 0.0001f), 0.0f), 1.0f);
            // At s = 1 saturation grows by 1.45 for a fully blue pixel but only about 1.16 for one
            // with no blue excess.
            const float k = std::fmax(0.0f, 1.0f + 0.45f * s * (0.35f + 0.65f * blue));
            r2 = K + (r1 - K) * k, g2 = K + (g1 - K) * k, b2 = K + (b1 - K) * k;
            o = 0.5f * s * D[i];
            break;
          }
          case Kind::Earth: {
            const float green = std::fmin(std::fmax((g - (r + b) / 2.0f) / std::fmax(Y, 0.0001f), 0.0f), 1.0f);
            const float k = std::fmax(0.0f, 1.0f + 0.55f * s * (0.25f + 0.75f * green));
            // Only green pixels are darkened, by a tenth at most when s = 1; a negative dial
            // brightens them instead.
            const float f = 1.0f - 0.1f * s * green;
            r2 = (Y + (r - Y) * k) * f, g2 = (Y + (g - Y) * k) * f, b2 = (Y + (b - Y) * k) * f;
            o = 0.8f * s * D[i];
            break;
          }
          case Kind::Air:
          default: {
            // Near black the gain stays 1, since dividing by Y would blow it up.
            float J = 1.0f;
            if (Y > 0.0001f) {
              // Contrast about the mean plus a lift that vanishes at white. With mean 0.5, Y = 0.8
              // and s = 1 this is 0.965 + 0.072, about 1.037.
              float t = mean + (Y - mean) * (1.0f + 0.55f * s) + 0.16f * s * std::sqrt(std::fmax(1.0f - Y, 0.0f));
              t = std::fmax(t, 0.0f);
              // The part above the knee bends towards 1 without a jump at the knee itself: 1.037
              // becomes about 0.977, so bright cloud keeps its gradation.
              if (t > kKnee) t = kKnee + (1.0f - kKnee) * (t - kKnee) / ((t - kKnee) + (1.0f - kKnee));
              J = t / Y;
            }
            const float r1 = J * r, g1 = J * g, b1 = J * b + 0.05f * s;
            const float K = luma::rec709(r1, g1, b1);
            const float k = std::fmax(0.0f, 1.0f + 0.22f * s);
            r2 = K + (r1 - K) * k, g2 = K + (g1 - K) * k, b2 = K + (b1 - K) * k;
            o = 0.6f * s * D[i];
            break;
          }
        }
        // The same detail offset goes to all three channels, changing brightness rather than
        // colour differences, and the whole result is blended in by mask weight.
        R[i] = r + (r2 + o - r) * w;
        G[i] = g + (g2 + o - g) * w;
        B[i] = b + (b2 + o - b) * w;
      }
    });
  }

  parallel::for_rows(H, W, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::size_t i = std::size_t{y0} * W; i < std::size_t{y1} * W; ++i) {
      // Clamping waits until here, so values an element pushed out of range can still be brought
      // back by the next.
      frame.data[i * 3] = num::to_u8(std::fmin(std::fmax(R[i], 0.0f), 1.0f) * 255.0f);
      frame.data[i * 3 + 1] = num::to_u8(std::fmin(std::fmax(G[i], 0.0f), 1.0f) * 255.0f);
      frame.data[i * 3 + 2] = num::to_u8(std::fmin(std::fmax(B[i], 0.0f), 1.0f) * 255.0f);
    }
  });
}

}  // namespace lx_image::elements
