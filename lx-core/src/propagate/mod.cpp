// Style deltas: making them from an edit, averaging and leaning them, and
// solving them back into an edit for another photograph.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "lx_core/propagate.hpp"
#include "lx_core/float_order.hpp"

namespace lx_core::propagate {

namespace {

using model::Garment;
using model::kGarments;

// Every number of a delta that averages with the weights. One table, so
// that the weighted mean and any later reader agree on the list.
using Access = float& (*)(StyleDelta&);
constexpr Access kWeighted[] = {
    [](StyleDelta& d) -> float& { return d.ev; },
    [](StyleDelta& d) -> float& { return d.wb_tint; },
    [](StyleDelta& d) -> float& { return d.contrast; },
    [](StyleDelta& d) -> float& { return d.highlights; },
    [](StyleDelta& d) -> float& { return d.shadows; },
    [](StyleDelta& d) -> float& { return d.whites; },
    [](StyleDelta& d) -> float& { return d.blacks; },
    [](StyleDelta& d) -> float& { return d.midtones; },
    [](StyleDelta& d) -> float& { return d.saturation; },
    [](StyleDelta& d) -> float& { return d.vibrance; },
    [](StyleDelta& d) -> float& { return d.clarity; },
    [](StyleDelta& d) -> float& { return d.camera_look; },
    [](StyleDelta& d) -> float& { return d.lens_auto; },
    [](StyleDelta& d) -> float& { return d.camera_look_smooth; },
    [](StyleDelta& d) -> float& { return d.denoise; },
    [](StyleDelta& d) -> float& { return d.denoise_detail; },
    [](StyleDelta& d) -> float& { return d.vignette.amount; },
    [](StyleDelta& d) -> float& { return d.vignette.size; },
    [](StyleDelta& d) -> float& { return d.vignette.feather; },
    [](StyleDelta& d) -> float& { return d.lens.distortion; },
    [](StyleDelta& d) -> float& { return d.lens.ca_red; },
    [](StyleDelta& d) -> float& { return d.lens.ca_blue; },
    [](StyleDelta& d) -> float& { return d.elements.water; },
    [](StyleDelta& d) -> float& { return d.elements.earth; },
    [](StyleDelta& d) -> float& { return d.elements.air; },
    [](StyleDelta& d) -> float& { return d.details.shadows.detail; },
    [](StyleDelta& d) -> float& { return d.details.shadows.contrast; },
    [](StyleDelta& d) -> float& { return d.details.midtones.detail; },
    [](StyleDelta& d) -> float& { return d.details.midtones.contrast; },
    [](StyleDelta& d) -> float& { return d.details.highlights.detail; },
    [](StyleDelta& d) -> float& { return d.details.highlights.contrast; },
    [](StyleDelta& d) -> float& { return d.sharpen.amount; },
    [](StyleDelta& d) -> float& { return d.sharpen.radius; },
    [](StyleDelta& d) -> float& { return d.sharpen.threshold; },
    [](StyleDelta& d) -> float& { return d.sharpen.masking; },
    [](StyleDelta& d) -> float& { return d.portrait.skin_smooth; },
    [](StyleDelta& d) -> float& { return d.portrait.skin_even; },
    [](StyleDelta& d) -> float& { return d.portrait.skin_light; },
    [](StyleDelta& d) -> float& { return d.portrait.feature_detail; },
    [](StyleDelta& d) -> float& { return d.portrait.faces_smooth; },
    [](StyleDelta& d) -> float& { return d.portrait.faces_even; },
    [](StyleDelta& d) -> float& { return d.portrait.faces_light; },
    [](StyleDelta& d) -> float& { return d.portrait.faces_detail; },
    [](StyleDelta& d) -> float& { return d.portrait.faces_eyes; },
    [](StyleDelta& d) -> float& { return d.portrait.faces_blemish; },
    [](StyleDelta& d) -> float& { return d.animals.light; },
    [](StyleDelta& d) -> float& { return d.animals.detail; },
    [](StyleDelta& d) -> float& { return d.animals.texture; },
    [](StyleDelta& d) -> float& { return d.tone_anchors[0]; },
    [](StyleDelta& d) -> float& { return d.tone_anchors[1]; },
    [](StyleDelta& d) -> float& { return d.tone_anchors[2]; },
};

float read(const StyleDelta& d, Access a) { return a(const_cast<StyleDelta&>(d)); }

std::array<float, 3> anchors_of(const model::PhotoStats& s) {
  return {srgb_encode(s.p01), srgb_encode(s.p50), srgb_encode(s.p99)};
}

// fmin/fmax already answer the other operand when one is NaN.
float nan_min(float a, float b) { return std::fmin(a, b); }
float nan_max(float a, float b) { return std::fmax(a, b); }

}  // namespace

float srgb_encode(float v) noexcept {
  // std::clamp passes NaN through; a NaN statistic encodes as 0.
  if (!(v > 0.0f)) v = 0.0f;
  if (v > 1.0f) v = 1.0f;
  if (v <= 0.0031308f) return 12.92f * v;
  return 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
}

StyleDelta style_delta(const model::EditParams& edit, const model::PhotoStats& stats,
                       std::optional<float> asshot_temp) {
  // The edit as it renders: an operator switched off on this photograph
  // arrives switched off (its dials at rest), not on again with its dials.
  const auto rendered = edit.as_rendered();
  const model::EditParams& e = *rendered;
  StyleDelta d;
  d.curve = e.curve;
  d.curve_r = e.curve_r;
  d.curve_g = e.curve_g;
  d.curve_b = e.curve_b;
  d.colors = e.colors;
  for (const model::MaskLayer& layer : e.layers) {
    if (layer.class_ids.empty()) continue;
    model::MaskLayer copy = layer.clone();
    copy.mask_ids.clear();
    d.layers.push_back(std::move(copy));
  }
  if (e.ev != 0.0f) {
    const float gain = std::exp2(e.ev);
    d.exposed_p50 = gain * std::max(stats.p50, 1e-4f);
    d.exposed_p99 = gain * std::max(stats.p99, 1e-4f);
  }
  if (e.wb_temp && asshot_temp) d.mired_shift = 1e6f / *e.wb_temp - 1e6f / *asshot_temp;
  d.ev = e.ev;
  d.tone_anchors = anchors_of(stats);
  d.wb_tint = e.wb_tint;
  d.contrast = e.contrast;
  d.highlights = e.highlights;
  d.shadows = e.shadows;
  d.whites = e.whites;
  d.blacks = e.blacks;
  d.midtones = e.midtones;
  d.saturation = e.saturation;
  d.vibrance = e.vibrance;
  d.clarity = e.clarity;
  d.dehaze = e.dehaze;
  d.camera_look = e.camera_look;
  d.lens_auto = e.lens_auto;
  d.camera_look_smooth = e.camera_look_smooth;
  d.denoise = e.denoise;
  d.denoise_detail = e.denoise_detail;
  d.denoise_method = e.denoise_method;
  d.vignette = e.vignette;
  d.lens = e.lens;
  d.elements = e.elements;
  d.details = e.details;
  d.sharpen = e.sharpen;
  d.lens_blur = e.lens_blur;
  d.portrait = e.portrait;
  for (Garment g : kGarments) d.portrait.clothes.of(g).touch_up.reset();
  d.animals = e.animals;
  return d;
}

std::optional<StyleDelta> mean_delta_weighted(std::span<const StyleDelta> deltas, std::span<const float> weights) {
  if (deltas.empty()) return std::nullopt;
  std::vector<float> w(deltas.size(), 1.0f);
  if (weights.size() == deltas.size()) {
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = std::max(weights[i], 0.0f);
  }
  float sum = 0.0f;
  for (float x : w) sum += x;
  const float total = std::max(sum, 1e-6f);

  StyleDelta out;
  for (Access a : kWeighted) {
    float acc = 0.0f;
    for (std::size_t i = 0; i < deltas.size(); ++i) acc += w[i] * read(deltas[i], a);
    a(out) = acc / total;
  }
  for (Garment g : kGarments) {
    float hue = 0.0f, brightness = 0.0f, creases = 0.0f;
    for (std::size_t i = 0; i < deltas.size(); ++i) {
      const model::GarmentEdit& ge = deltas[i].portrait.clothes.of(g);
      hue += w[i] * ge.hue;
      brightness += w[i] * ge.brightness;
      creases += w[i] * ge.creases;
    }
    model::GarmentEdit& o = out.portrait.clothes.of(g);
    o.hue = hue / total;
    o.brightness = brightness / total;
    o.creases = creases / total;
    o.touch_up.reset();
  }
  out.animals.mask_id.reset();

  // Exposed median: a geometric mean over the deltas that have one.
  float log_sum = 0.0f;
  std::size_t n_p50 = 0;
  float mired_sum = 0.0f;
  std::size_t n_mired = 0;
  float dehaze_sum = 0.0f;
  std::size_t n_dehaze = 0;
  for (const StyleDelta& d : deltas) {
    if (d.exposed_p50) {
      log_sum += std::log2(std::max(*d.exposed_p50, 1e-6f));
      ++n_p50;
    }
    if (d.mired_shift) {
      mired_sum += *d.mired_shift;
      ++n_mired;
    }
    if (std::abs(d.dehaze) >= 3.0f) {
      dehaze_sum += d.dehaze;
      ++n_dehaze;
    }
  }
  if (n_p50) out.exposed_p50 = std::exp2(log_sum / static_cast<float>(n_p50));
  out.exposed_p99.reset();
  if (n_mired) out.mired_shift = mired_sum / static_cast<float>(n_mired);
  out.dehaze = n_dehaze ? dehaze_sum / static_cast<float>(n_dehaze) : 0.0f;

  // The most held method, unweighted; ties go to the one met first.
  std::size_t best_count = 0;
  for (const StyleDelta& d : deltas) {
    const auto count = static_cast<std::size_t>(std::count_if(
        deltas.begin(), deltas.end(), [&](const StyleDelta& o) { return o.denoise_method == d.denoise_method; }));
    if (count > best_count) {
      best_count = count;
      out.denoise_method = d.denoise_method;
    }
  }
  out.lens_blur = model::LensBlur{0.0f, 0.0f};
  return out;
}

StyleDelta lean_toward(const StyleDelta& from, const StyleDelta& toward, float weight) {
  // A NaN weight leans nowhere rather than poisoning every dial.
  const float w = std::isnan(weight) ? 0.0f : std::clamp(weight, 0.0f, 1.0f);
  const StyleDelta pair[] = {from, toward};
  const float weights[] = {1.0f - w, w};
  StyleDelta out = *mean_delta_weighted(pair, weights);
  out.ev = toward.ev;
  out.exposed_p50 = toward.exposed_p50;
  out.exposed_p99 = toward.exposed_p99;
  out.tone_anchors = toward.tone_anchors;
  out.colors = toward.colors;
  out.layers = toward.layers;
  out.lens_blur = toward.lens_blur;
  if (from.mired_shift || toward.mired_shift) {
    const float a = from.mired_shift.value_or(0.0f);
    const float b = toward.mired_shift.value_or(0.0f);
    out.mired_shift = a + (b - a) * w;
  } else {
    out.mired_shift.reset();
  }
  out.dehaze = from.dehaze + (toward.dehaze - from.dehaze) * w;
  auto pulled = [w](const std::vector<model::Point>& curve) {
    std::vector<model::Point> out;
    out.reserve(curve.size());
    for (const auto& [x, y] : curve) out.push_back({x, x + (y - x) * w});
    return out;
  };
  out.curve = pulled(toward.curve);
  out.curve_r = pulled(toward.curve_r);
  out.curve_g = pulled(toward.curve_g);
  out.curve_b = pulled(toward.curve_b);
  return out;
}

model::EditParams solve_member(const StyleDelta& delta, const model::PhotoStats& stats,
                               std::optional<float> asshot_temp, const std::optional<WhiteBalance>& wb_fallback,
                               EvShift ev_shift) {
  model::EditParams e;
  e.highlights = delta.highlights;
  e.shadows = delta.shadows;
  switch (ev_shift.mode()) {
    case EvShift::Mode::Automatic: {
      const float p50 = std::max(stats.p50, 1e-4f);
      const float p99 = std::max(stats.p99, 1e-4f);
      const float room = std::log2(0.98f / p99);
      const float bright =
          p99 >= 0.98f ? std::max(std::log2(std::max(stats.p01, 1e-5f) / 0.002f) - 1.5f, 0.0f) : 0.0f;
      float ev = delta.ev + std::clamp(std::max(room - 1.5f, 0.0f) - bright, -1.0f, 1.0f);
      ev = std::min(ev, std::max(room, 0.0f));
      e.ev = ev;
      const float gap = std::log2(0.18f / p50) - ev;
      if (std::abs(gap) > 1.0f) {
        const float step = std::copysign(std::min(std::abs(gap) - 1.0f, 1.25f), gap);
        if (step > 0.0f) {
          e.shadows = std::clamp(delta.shadows + 40.0f * step, -100.0f, 100.0f);
        } else if (step < 0.0f) {
          e.highlights = std::clamp(delta.highlights + 40.0f * step, -100.0f, 100.0f);
        }
      }
      break;
    }
    case EvShift::Mode::Known:
      e.ev = delta.exposed_p50 ? delta.ev + std::clamp(ev_shift.difference(), -3.0f, 3.0f) : 0.0f;
      break;
    case EvShift::Mode::Unknown:
      if (!delta.exposed_p50) {
        e.ev = 0.0f;
      } else {
        const float target = delta.exposed_p99 ? std::max(*delta.exposed_p99, 0.98f) : 0.98f;
        const float room = std::log2(target / std::max(stats.p99, 1e-4f));
        e.ev = nan_max(nan_min(delta.ev, room), delta.ev - 1.25f);
      }
      break;
  }

  if (asshot_temp && delta.mired_shift) {
    const float m = std::clamp(1e6f / *asshot_temp + *delta.mired_shift, 50.0f, 555.5555f);
    e.wb_temp = 1e6f / m;
    e.wb_tint = delta.wb_tint;
  } else if (wb_fallback && wb_fallback->temp) {
    e.wb_temp = wb_fallback->temp;
    e.wb_tint = wb_fallback->tint;
  } else {
    e.wb_temp.reset();
    e.wb_tint = delta.wb_tint;
  }

  const auto to = anchors_of(stats);
  e.curve = reanchor_curve(delta.curve, delta.tone_anchors, to);
  e.curve_r = reanchor_curve(delta.curve_r, delta.tone_anchors, to);
  e.curve_g = reanchor_curve(delta.curve_g, delta.tone_anchors, to);
  e.curve_b = reanchor_curve(delta.curve_b, delta.tone_anchors, to);

  e.contrast = delta.contrast;
  e.whites = delta.whites;
  e.blacks = delta.blacks;
  e.midtones = delta.midtones;
  e.saturation = delta.saturation;
  e.vibrance = delta.vibrance;
  e.clarity = delta.clarity;
  e.dehaze = delta.dehaze;
  e.camera_look = delta.camera_look;
  e.lens_auto = delta.lens_auto;
  e.camera_look_smooth = delta.camera_look_smooth;
  e.denoise = delta.denoise;
  e.denoise_detail = delta.denoise_detail;
  e.denoise_method = delta.denoise_method;
  e.vignette = delta.vignette;
  e.lens = delta.lens;
  e.elements = delta.elements;
  e.details = delta.details;
  e.sharpen = delta.sharpen;
  e.lens_blur = delta.lens_blur;
  e.portrait = delta.portrait;
  e.animals = delta.animals;
  e.colors = delta.colors;
  e.layers = delta.layers;
  return e;
}

std::vector<model::Point> reanchor_curve(std::span<const model::Point> points, const std::array<float, 3>& from,
                                         const std::array<float, 3>& to) {
  std::vector<model::Point> out(points.begin(), points.end());
  if (out.empty()) return out;
  auto valid = [](const std::array<float, 3>& a) { return 0.0f < a[0] && a[0] < a[1] && a[1] < a[2] && a[2] < 1.0f; };
  if (!valid(from) || !valid(to)) return out;
  const double kf[5] = {0.0, from[0], from[1], from[2], 1.0};
  const double kt[5] = {0.0, to[0], to[1], to[2], 1.0};
  for (model::Point& p : out) {
    if (std::isnan(p[0])) {
      p[0] = 1.0f;
      continue;
    }
    const double x = std::clamp(static_cast<double>(p[0]), 0.0, 1.0);
    std::size_t k = 1;
    while (k < 4 && kf[k] < x) ++k;
    const double span = std::max(kf[k] - kf[k - 1], 1e-6);
    p[0] = static_cast<float>(kt[k - 1] + (kt[k] - kt[k - 1]) * (x - kf[k - 1]) / span);
  }
  std::stable_sort(out.begin(), out.end(), [](const model::Point& a, const model::Point& b) {
    return total_order_key(a[0]) < total_order_key(b[0]);
  });
  return out;
}

LX_DEFAULT_SPECIAL_MEMBERS(StyleDelta);
bool StyleDelta::operator==(const StyleDelta&) const = default;

}  // namespace lx_core::propagate
