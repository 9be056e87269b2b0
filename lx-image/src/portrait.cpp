// The portrait operator: skin and faces smoothed, evened, lit and
// sharpened, blemishes taken off, eyes brought out, then every garment
// handed to the garment operator. Works on the display-encoded values with
// Rec. 601 luma; every blur is clarity's.
#include "lx_image/portrait.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "lx_image/clarity.hpp"
#include "lx_image/garment.hpp"
#include "lx_image/luma.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"

namespace lx_image::portrait {
namespace {

using lx_core::model::Garment;
using lx_core::model::Portrait;

// Retouches skin, faces and eyes in an RGB frame according to the portrait dials, then recolours
// garments by their masks. apply runs retouch_skin only when one of its dials is on. That step
// spreads the frame into float planes R, G and B, derives a soft skin mask from colour, and lets
// blemish removal, evening, smoothing, light, feature detail and eyes change the same planes in
// turn, so each stage sees the result of those before it. The bytes are written back once at the
// end, and the garments work on that result.
constexpr float kOn = 0.01f;
// Weights up to this are treated as nothing. It also bounds the blurred masks used as divisors, so
// a masked mean is never taken where there is almost no mask.
constexpr float kLeast = 0.001f;
// From 8 pixels on, s / 8 is at least 1, which keeps the small blemish radius above zero.
constexpr std::uint32_t kLeastSide = 8;

// Negative dials count as on too, and a NaN counts as off, since its comparison fails.
bool on(float dial) { return std::fabs(dial) >= kOn; }
float clamp01(float v) { return std::fmin(std::fmax(v, 0.0f), 1.0f); }
// Maps 0 to 100 onto 0 to 1; a negative dial gives 0, so only the light dial, which does not use
// this, works in both directions.
float share(float dial) { return clamp01(dial / 100.0f); }
std::uint32_t rounded(double v) { return static_cast<std::uint32_t>(num::round_half_away(v)); }

// A mask that is missing, of another size or too short is refused; retouch_skin then treats it as
// not given.
bool usable(const Mask* m, const RgbImage& f) {
  return m != nullptr && m->width == f.width && m->height == f.height && m->data.size() >= m->pixel_count();
}

// One area with its own raw dial values. The mask is borrowed from a local of retouch_skin and
// must outlive the list of regions.
struct Region {
  const std::vector<float>* mask;
  float smooth, even, light, detail;
  bool face;
};

void retouch_skin(RgbImage& frame, const Portrait& p, const Mask* subject, const Mask* faces, const Mask* eyes) {
  const std::uint32_t W = frame.width, H = frame.height;
  if (W < kLeastSide || H < kLeastSide) return;
  if (!usable(subject, frame)) subject = nullptr;
  if (!usable(faces, frame)) faces = nullptr;
  if (!usable(eyes, frame)) eyes = nullptr;
  const std::size_t n = frame.pixel_count();
  const std::uint32_t s = std::min(W, H);
  // The radii follow the shorter side, so the effect scales with the picture. For s = 1000 they
  // are mask 6, small blemish 1, blemish 20, evening 150 and fine 2.
  const std::uint32_t r_mask = std::max(1u, rounded(0.006 * s));
  const std::uint32_t r_wide = rounded(0.02 * s);
  const std::uint32_t r_wide2 = std::max(r_wide, 2u);
  const std::uint32_t r_blem_small = std::min(s / 8, std::max(1u, rounded(0.001 * s)));
  // At least 4 above the small radius where the frame allows, so that a spot and its surroundings
  // are blurred differently.
  const std::uint32_t r_blem = std::min(s / 2, std::max(r_wide, r_blem_small + 4));
  const std::uint32_t r_even = std::min(s / 2, std::max(rounded(0.15 * s), 2u));
  const std::uint32_t r_fine = std::max(1u, rounded(0.002 * s));
  auto blur = [&](const std::vector<float>& v, std::uint32_t r) { return clarity::blur(v, W, H, r); };
  // Strips run in parallel, so a body may write only at its own index i; anything it reads from
  // neighbours must come from a plane blurred beforehand.
  auto each = [&](auto body) {
    parallel::for_rows(H, W * 8, [&](std::uint32_t y0, std::uint32_t y1) {
      for (std::size_t i = std::size_t{y0} * W; i < std::size_t{y1} * W; ++i) body(i);
    });
  };
  auto plane_of = [&](const Mask& m) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = m.data[i] / 255.0f;
    return v;
  };

  std::vector<float> R(n), G(n), B(n), Y(n), P(n);
  each([&](std::size_t i) {
    R[i] = frame.data[i * 3] / 255.0f, G[i] = frame.data[i * 3 + 1] / 255.0f, B[i] = frame.data[i * 3 + 2] / 255.0f;
    Y[i] = luma::rec601(R[i], G[i], B[i]);
    // Skin likelihood: an ellipse in the chroma plane with a smooth rim.
    float likely = 0.0f;
    if (Y[i] >= 0.08f && Y[i] <= 0.97f) {
      // The scaled differences are Rec. 601 chroma; the ellipse is centred at Cb -0.055 and Cr
      // 0.115 with half-axes 0.09 and 0.105. At the centre the likelihood is 1, at u * u + v * v =
      // 0.5 it is 0.5, and from the rim outwards 0.
      const float u = (0.564f * (B[i] - Y[i]) + 0.055f) / 0.09f, v = (0.713f * (R[i] - Y[i]) - 0.115f) / 0.105f;
      const float t = clamp01(1.0f - (u * u + v * v));
      likely = t * t * (3.0f - 2.0f * t);
    }
    P[i] = subject ? likely * subject->data[i] / 255.0f : likely;
  });
  const std::vector<float> skin = blur(P, r_mask);

  const bool face_dials = on(p.faces_smooth) || on(p.faces_even) || on(p.faces_light) || on(p.faces_detail) ||
                          on(p.faces_eyes) || on(p.faces_blemish);
  std::vector<float> F, face_skin, E;
  // face_skin stays empty without a usable face mask or an active face dial; the steps below test
  // that instead of the mask.
  if (faces && face_dials) {
    F = blur(plane_of(*faces), r_mask);
    face_skin.resize(n);
    for (std::size_t i = 0; i < n; ++i) face_skin[i] = F[i] * skin[i];
  }
  if (eyes && on(p.faces_eyes)) E = blur(plane_of(*eyes), r_mask);

  std::vector<Region> regions;
  // General and face regions overlap: a skin pixel in a face gets both sets of dials.
  if (on(p.skin_smooth) || on(p.skin_even) || on(p.skin_light) || on(p.feature_detail))
    regions.push_back({&skin, p.skin_smooth, p.skin_even, p.skin_light, p.feature_detail, false});
  if (!face_skin.empty())
    regions.push_back({&face_skin, p.faces_smooth, p.faces_even, p.faces_light, p.faces_detail, true});

  // Blemishes: spots that stand out from the skin around them are pulled
  // back to its brightness and colour.
  if (on(p.faces_blemish) && !face_skin.empty()) {
    const float strength = share(p.faces_blemish);
    const std::vector<float> Ys = blur(Y, r_blem_small);
    std::vector<float> wy(n), wb(n), wr(n);
    // Values are weighted by skin before the blur and divided by the blurred skin later, so hair
    // or background nearby does not pull the average.
    for (std::size_t i = 0; i < n; ++i)
      wy[i] = skin[i] * Y[i], wb[i] = skin[i] * (B[i] - Y[i]), wr[i] = skin[i] * (R[i] - Y[i]);
    const std::vector<float> bW = blur(skin, r_blem), bY = blur(wy, r_blem), bB = blur(wb, r_blem),
                             bR = blur(wr, r_blem);
    each([&](std::size_t i) {
      float u = strength * face_skin[i];
      if (!(u > kLeast && bW[i] > kLeast)) return;
      const float e = Ys[i] - bY[i] / bW[i];
      // Only moderate differences count: a rises from 0.02 to 0.04, b falls from 0.096 to 0.16. At
      // 0.03 the weight is half, at 0.2 it is zero, so strong contrasts stay untouched.
      const float a = clamp01((std::fabs(e) - 0.02f) / 0.02f), b = clamp01((0.16f - std::fabs(e)) / 0.064f);
      const float h = a * b;
      u *= h * h * (3.0f - 2.0f * h);
      if (!(u > kLeast)) return;
      const float y2 = Y[i] - e * u;
      const float r = R[i] - Y[i], c = B[i] - Y[i];
      const float r2 = r + (bR[i] / bW[i] - r) * u, c2 = c + (bB[i] / bW[i] - c) * u;
      R[i] = y2 + r2, B[i] = y2 + c2;
      // Solves the luma equation for green, so the new red and blue still give the luma y2.
      G[i] = (y2 - luma::kRed601 * R[i] - luma::kBlue601 * B[i]) / luma::kGreen601;
    });
  }

  if (!regions.empty()) {
    // Evening: colour only, every touched pixel back on its starting luma.
    for (const Region& reg : regions) {
      if (!on(reg.even)) continue;
      // With st = 0.5 and a mask value of 0.8, the colour moves 40 percent of the way to the
      // masked mean around it.
      const float st = share(reg.even);
      const std::vector<float>& M = *reg.mask;
      std::vector<float> mb(n), mr(n);
      for (std::size_t i = 0; i < n; ++i) mb[i] = (B[i] - Y[i]) * M[i], mr[i] = (R[i] - Y[i]) * M[i];
      const std::vector<float> bM = blur(M, r_even), bB = blur(mb, r_even), bR = blur(mr, r_even);
      each([&](std::size_t i) {
        const float m = st * M[i];
        if (!(m > kLeast && bM[i] > kLeast)) return;
        const float r = R[i] - Y[i], c = B[i] - Y[i];
        R[i] = Y[i] + r + (bR[i] / bM[i] - r) * m;
        B[i] = Y[i] + c + (bB[i] / bM[i] - c) * m;
        G[i] = (Y[i] - luma::kRed601 * R[i] - luma::kBlue601 * B[i]) / luma::kGreen601;
      });
    }

    auto current_luma = [&] {
      std::vector<float> Yc(n);
      for (std::size_t i = 0; i < n; ++i) Yc[i] = luma::rec601(R[i], G[i], B[i]);
      return Yc;
    };

    // Smoothing: fine texture goes, strong edges stay.
    if (std::any_of(regions.begin(), regions.end(), [](const Region& r) { return on(r.smooth); })) {
      // Taken afresh because evening and blemish removal changed the planes, and before the loop,
      // so no pixel sees a neighbour already smoothed.
      const std::vector<float> Yc = current_luma(), Yb = blur(Yc, r_fine);
      each([&](std::size_t i) {
        float g = 0.0f;
        for (const Region& reg : regions)
          if (on(reg.smooth)) g += share(reg.smooth) * (*reg.mask)[i];
        // Where regions overlap their strengths add up; the cap keeps the step from removing more
        // than the detail itself.
        g = std::fmin(g, 1.0f);
        if (!(g > kLeast)) return;
        const float d = Yc[i] - Yb[i];
        // Small differences go almost whole, large ones hardly: at full strength 0.01 loses about
        // 0.0097, 0.055 loses half, and 0.22 only about 0.013.
        const float t = g * d / (1.0f + (d / 0.055f) * (d / 0.055f));
        // The same amount off each channel changes the brightness and keeps the colour
        // differences.
        R[i] -= t, G[i] -= t, B[i] -= t;
      });
    }

    // Light: brightening eases off as the luma rises from 0.85 to 1.
    for (const Region& reg : regions) {
      if (!on(reg.light)) continue;
      // A dial of 100 gives 2^0.6, about 1.52, and -100 about 0.66.
      const float gain = std::exp2(0.6f * std::fmin(std::fmax(reg.light / 100.0f, -1.0f), 1.0f));
      each([&](std::size_t i) {
        const float m = (*reg.mask)[i];
        if (!(m > kLeast)) return;
        const float fade = clamp01((1.0f - std::fmax(luma::rec601(R[i], G[i], B[i]), 0.0001f)) / (1.0f - 0.85f));
        // Only brightening fades near white. At full dial and mask with luma 0.925 the fade is 0.5
        // and the factor about 1.26.
        const float factor = 1.0f + m * (gain - 1.0f) * (gain > 1.0f ? fade : 1.0f);
        R[i] *= factor, G[i] *= factor, B[i] *= factor;
      });
    }

    // Feature detail: just beside skin, where it is not skin (eyes, brows, lips).
    if (std::any_of(regions.begin(), regions.end(), [](const Region& r) { return on(r.detail); })) {
      const std::vector<float> Sw = blur(skin, r_wide2);
      const std::vector<float> Ps = subject ? blur(plane_of(*subject), r_mask) : skin;
      const std::vector<float> Yc = current_luma(), Yb = blur(Yc, r_fine);
      each([&](std::size_t i) {
        // Strongest where the pixel is not skin but its wider surroundings are: skin 0 with Sw 0.5
        // gives 1, while full skin gives 0.
        const float k = clamp01(2.0f * (1.0f - skin[i]) * Sw[i]);
        float w = std::fmax(Sw[i], Ps[i]) * k;
        float amount = 0.0f;
        for (const Region& reg : regions)
          if (on(reg.detail)) amount += share(reg.detail) * (reg.face ? F[i] : 1.0f);
        w *= std::fmin(1.0f, amount);
        if (!(w > kLeast)) return;
        const float add = 1.6f * w * (Yc[i] - Yb[i]);
        R[i] += add, G[i] += add, B[i] += add;
      });
    }
  }

  // Independent of the regions and the face mask: E is filled whenever the eye dial is on and the
  // eye mask is usable. The factor 1 - skin below holds the sharpening off the lids and other
  // skin.
  if (!E.empty()) {
    const float st = share(p.faces_eyes);
    std::vector<float> Yc(n);
    for (std::size_t i = 0; i < n; ++i) Yc[i] = luma::rec601(R[i], G[i], B[i]);
    const std::vector<float> Yb = blur(Yc, r_fine);
    each([&](std::size_t i) {
      const float m = (1.0f - skin[i]) * st * E[i];
      if (!(m > kLeast)) return;
      const float add = 2.2f * m * (Yc[i] - Yb[i]);
      R[i] += add, G[i] += add, B[i] += add;
    });
  }

  // The planes may leave 0 to 1 during the steps; they are clamped only here, before rounding to
  // bytes.
  each([&](std::size_t i) {
    frame.data[i * 3] = num::to_u8(clamp01(R[i]) * 255.0f);
    frame.data[i * 3 + 1] = num::to_u8(clamp01(G[i]) * 255.0f);
    frame.data[i * 3 + 2] = num::to_u8(clamp01(B[i]) * 255.0f);
  });
}

}  // namespace

void apply(RgbImage& frame, const Portrait& p, const GarmentMasks& garments, const Mask* subject, const Mask* face,
           const Mask* eyes) {
  if (on(p.skin_smooth) || on(p.skin_even) || on(p.skin_light) || on(p.feature_detail) || on(p.faces_smooth) ||
      on(p.faces_even) || on(p.faces_light) || on(p.faces_detail) || on(p.faces_eyes) || on(p.faces_blemish))
    retouch_skin(frame, p, subject, face, eyes);
  for (const auto& [kind, mask] : garments) {
    // Checked before the cast, so a kind outside 1 to 9 is passed over and never reaches the
    // lookup.
    if (kind < 1 || kind > 9) continue;
    const auto g = static_cast<Garment>(kind);
    const lx_core::model::GarmentEdit& edit = p.clothes.of(g);
    if (!(on(edit.hue) || on(edit.brightness) || on(edit.creases)) || !usable(&mask, frame)) continue;
    std::vector<float> plane(mask.pixel_count());
    for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = mask.data[i] / 255.0f;
    // Shoes, bags and hats keep their creases whatever the dial says. For the others the creases
    // go first, so recolouring works on the smoothed cloth.
    if (g != Garment::Shoes && g != Garment::Bags && g != Garment::Hats)
      garment::smooth_creases(frame, plane, edit.creases / 100.0f);
    garment::recolour(frame, plane, edit.hue, edit.brightness / 100.0f);
  }
}

}  // namespace lx_image::portrait
