// Style deltas: making them from an edit, averaging and leaning them, and
// solving them back into an edit for another photograph.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "lx_core/propagate.hpp"
#include "lx_core/float_order.hpp"
#include "lx_core/srgb.hpp"

namespace lx_core::propagate {

namespace {

using model::Garment;
using model::kGarments;

using model::Carry;
using Rows = json::Describe<model::EditParams>;

template <std::size_t I>
constexpr const auto& row_of = std::get<I>(Rows::fields);

// Calls fn(row) for every row of the edit's description, the row a
// constant expression.
template <class Fn>
void for_each_row(Fn&& fn) {
  model::for_each_dial<model::EditParams>([&](auto i) { fn.template operator()<row_of<decltype(i)::value>>(); });
}

// `out` <- the weighted mean of get(delta) over the deltas: every number of
// a described record averaged on its own, each painted-mask reference
// (an optional id) left absent.
template <class T, class Get>
void weighted_mean(T& out, std::span<const StyleDelta> deltas, const std::vector<float>& w, float total, Get get) {
  if constexpr (std::is_same_v<T, float>) {
    float acc = 0.0f;
    for (std::size_t i = 0; i < deltas.size(); ++i) acc += w[i] * get(deltas[i]);
    out = acc / total;
  } else if constexpr (std::is_same_v<T, std::optional<std::uint32_t>>) {
    out.reset();
  } else {
    static_assert(json::Described<T>, "a dial averaged by its numbers holds only numbers and mask references");
    std::apply(
        [&](const auto&... row) {
          (weighted_mean(out.*row.member, deltas, w, total,
                         [&](const StyleDelta& d) -> decltype(auto) { return get(d).*row.member; }),
           ...);
        },
        json::Describe<T>::fields);
  }
}

std::array<float, 3> anchors_of(const model::PhotoStats& s) {
  return {srgb::encode(s.p01), srgb::encode(s.p50), srgb::encode(s.p99)};
}

// fmin/fmax already answer the other operand when one is NaN.
float nan_min(float a, float b) { return std::fmin(a, b); }
float nan_max(float a, float b) { return std::fmax(a, b); }

// Whether `curve` holds exactly the fitted curve's x positions, in order.
bool at_fitted_x(std::span<const model::Point> curve) {
  if (curve.size() != kFittedCurveX.size()) return false;
  for (std::size_t k = 0; k < curve.size(); ++k)
    if (std::bit_cast<std::uint32_t>(curve[k][0]) != std::bit_cast<std::uint32_t>(kFittedCurveX[k])) return false;
  return true;
}

// The weighted mean, point by point, of the master curves at the fitted x
// positions, a delta without a curve counting as the identity; curves at
// other positions are left out, weight and all. Empty when no delta has a
// fitted curve (or the weights that take part sum to nothing).
std::vector<model::Point> mean_fitted_curve(std::span<const StyleDelta> deltas, const std::vector<float>& w) {
  bool any = false;
  float total = 0.0f;
  std::array<float, kFittedCurveX.size()> acc{};
  for (std::size_t i = 0; i < deltas.size(); ++i) {
    const auto& curve = deltas[i].curve;
    const bool fitted = at_fitted_x(curve);
    if (!fitted && !curve.empty()) continue;
    any = any || fitted;
    total += w[i];
    for (std::size_t k = 0; k < acc.size(); ++k) acc[k] += w[i] * (fitted ? curve[k][1] : kFittedCurveX[k]);
  }
  std::vector<model::Point> out;
  if (!any || !(total > 0.0f)) return out;
  for (std::size_t k = 0; k < acc.size(); ++k) out.push_back({kFittedCurveX[k], acc[k] / total});
  return out;
}

}  // namespace

StyleDelta style_delta(const model::EditParams& edit, const model::PhotoStats& stats,
                       std::optional<float> asshot_temp) {
  // The edit as it renders: an operator switched off on this photograph
  // arrives switched off, its dials at rest, not on again with its dials.
  const auto rendered = edit.as_rendered();
  const model::EditParams& e = *rendered;
  StyleDelta d;
  for_each_row([&]<const auto& row>() {
    if constexpr (row.carry != Carry::own && row.carry != Carry::mired) d.*row.member = e.*row.member;
  });
  // The parts of the carried records that are this photograph's own hand
  // work: layers made only of painted masks, the painted-mask references of
  // the others, and the garments' touch-ups.
  std::erase_if(d.layers, [](const model::MaskLayer& layer) { return layer.class_ids.empty(); });
  for (model::MaskLayer& layer : d.layers) layer.mask_ids.clear();
  for (Garment g : kGarments) d.portrait.clothes.of(g).touch_up.reset();
  if (e.ev != 0.0f) {
    const float gain = std::exp2(e.ev);
    d.exposed_p50 = gain * std::max(stats.p50, 1e-4f);
    d.exposed_p99 = gain * std::max(stats.p99, 1e-4f);
  }
  if (e.wb_temp && asshot_temp) d.mired_shift = 1e6f / *e.wb_temp - 1e6f / *asshot_temp;
  d.tone_anchors = anchors_of(stats);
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
  for_each_row([&]<const auto& row>() {
    if constexpr (row.carry == Carry::mean || row.carry == Carry::exposure) {
      weighted_mean(out.*row.member, deltas, w, total,
                    [&](const StyleDelta& d) -> decltype(auto) { return d.*row.member; });
    }
  });
  for (std::size_t k = 0; k < 3; ++k)
    weighted_mean(out.tone_anchors[k], deltas, w, total, [k](const StyleDelta& d) { return d.tone_anchors[k]; });

  // Exposed median: a geometric mean over the deltas that have one.
  float log_sum = 0.0f;
  std::size_t n_p50 = 0;
  float mired_sum = 0.0f;
  std::size_t n_mired = 0;
  for (const StyleDelta& d : deltas) {
    if (d.exposed_p50) {
      log_sum += std::log2(std::max(*d.exposed_p50, 1e-6f));
      ++n_p50;
    }
    if (d.mired_shift) {
      mired_sum += *d.mired_shift;
      ++n_mired;
    }
  }
  if (n_p50) out.exposed_p50 = std::exp2(log_sum / static_cast<float>(n_p50));
  out.exposed_p99.reset();
  if (n_mired) out.mired_shift = mired_sum / static_cast<float>(n_mired);
  for_each_row([&]<const auto& row>() {
    auto& o = out.*row.member;
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(o)>, float>) {
      if constexpr (row.carry == Carry::strong) {
        // A plain mean over the deltas that use the dial at all (magnitude
        // 3 or more); 0 when none does.
        float sum = 0.0f;
        std::size_t n = 0;
        for (const StyleDelta& d : deltas) {
          if (std::abs(d.*row.member) >= 3.0f) {
            sum += d.*row.member;
            ++n;
          }
        }
        o = n ? sum / static_cast<float>(n) : 0.0f;
      }
    }
    if constexpr (row.carry == Carry::most_held) {
      // The most held value, unweighted; ties go to the one met first.
      std::size_t best_count = 0;
      for (const StyleDelta& d : deltas) {
        const auto count = static_cast<std::size_t>(std::count_if(deltas.begin(), deltas.end(), [&](const StyleDelta& x) {
          return x.*row.member == d.*row.member;
        }));
        if (count > best_count) {
          best_count = count;
          o = d.*row.member;
        }
      }
    }
    // Colour curves, lists and what a lean takes from toward: none in a mean.
  });
  out.curve = mean_fitted_curve(deltas, w);
  return out;
}

StyleDelta lean_toward(const StyleDelta& from, const StyleDelta& toward, float weight) {
  // A NaN weight leans nowhere rather than poisoning every dial.
  const float w = std::isnan(weight) ? 0.0f : std::clamp(weight, 0.0f, 1.0f);
  const StyleDelta pair[] = {from, toward};
  const float weights[] = {1.0f - w, w};
  StyleDelta out = *mean_delta_weighted(pair, weights);
  out.exposed_p50 = toward.exposed_p50;
  out.exposed_p99 = toward.exposed_p99;
  out.tone_anchors = toward.tone_anchors;
  if (from.mired_shift || toward.mired_shift) {
    const float a = from.mired_shift.value_or(0.0f);
    const float b = toward.mired_shift.value_or(0.0f);
    out.mired_shift = a + (b - a) * w;
  } else {
    out.mired_shift.reset();
  }
  for_each_row([&]<const auto& row>() {
    auto& o = out.*row.member;
    const auto& t = toward.*row.member;
    using M = std::remove_cvref_t<decltype(o)>;
    if constexpr (row.carry == Carry::exposure || row.carry == Carry::toward) o = t;
    if constexpr (std::is_same_v<M, float>) {
      if constexpr (row.carry == Carry::strong) o = from.*row.member + (t - from.*row.member) * w;
    }
    if constexpr (std::is_same_v<M, std::vector<model::Point>>) {
      // Toward's curve pulled toward the identity by 1 − weight.
      if constexpr (row.carry == Carry::curve) {
        o.clear();
        o.reserve(t.size());
        for (const auto& [x, y] : t) o.push_back({x, x + (y - x) * w});
      }
    }
  });
  return out;
}

model::EditParams solve_member(const StyleDelta& delta, const model::PhotoStats& stats,
                               std::optional<float> asshot_temp, const std::optional<WhiteBalance>& wb_fallback,
                               EvShift ev_shift) {
  // Every carried dial as the delta holds it; what belongs to a photograph
  // of its own is at its default there already.
  model::EditParams e = static_cast<const model::EditParams&>(delta);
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
        // Held to the dials' own ranges.
        constexpr model::Slider shadows = model::slider_of<model::EditParams>(&model::EditParams::shadows);
        constexpr model::Slider highlights = model::slider_of<model::EditParams>(&model::EditParams::highlights);
        if (step > 0.0f) {
          e.shadows = std::clamp(delta.shadows + 40.0f * step, shadows.min, shadows.max);
        } else if (step < 0.0f) {
          e.highlights = std::clamp(delta.highlights + 40.0f * step, highlights.min, highlights.max);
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
  for_each_row([&]<const auto& row>() {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(e.*row.member)>, std::vector<model::Point>>) {
      if constexpr (row.carry == Carry::curve) e.*row.member = reanchor_curve(delta.*row.member, delta.tone_anchors, to);
    }
  });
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
  const auto map = [&](float v) {
    const double x = std::clamp(static_cast<double>(v), 0.0, 1.0);
    std::size_t k = 1;
    while (k < 4 && kf[k] < x) ++k;
    const double span = std::max(kf[k] - kf[k - 1], 1e-6);
    return static_cast<float>(kt[k - 1] + (kt[k] - kt[k - 1]) * (x - kf[k - 1]) / span);
  };
  // Both ends of a point go through the map: a point that leaves its tone
  // where it is on the one photograph leaves the matching tone where it is
  // on the other, and a lift at the one's median is a lift of about the
  // same size at the other's. (Mapping x alone and keeping y turned a point
  // on the identity into a darkening or a lift of the other photograph.)
  for (model::Point& p : out) {
    if (std::isnan(p[0])) {
      p[0] = 1.0f;
      continue;
    }
    p[0] = map(p[0]);
    if (!std::isnan(p[1])) p[1] = map(p[1]);
  }
  std::stable_sort(out.begin(), out.end(), [](const model::Point& a, const model::Point& b) {
    return total_order_key(a[0]) < total_order_key(b[0]);
  });
  return out;
}

LX_DEFAULT_SPECIAL_MEMBERS(StyleDelta);
bool StyleDelta::operator==(const StyleDelta&) const = default;

}  // namespace lx_core::propagate
