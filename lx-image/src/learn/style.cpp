// Learned deltas and the style summary over stored learning records.
#include "lx_image/learn/style.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "lx_core/text.hpp"

namespace lx_image::learn::style {

namespace {

using lx_core::model::EditParams;

// The dials the summary averages, besides the white-balance temperature.
constexpr std::array<float EditParams::*, 11> kAveraged{
    &EditParams::ev,     &EditParams::wb_tint,     &EditParams::contrast, &EditParams::highlights,
    &EditParams::shadows, &EditParams::whites,     &EditParams::blacks,   &EditParams::camera_look,
    &EditParams::denoise, &EditParams::saturation, &EditParams::vibrance};

// The value at round(q (n - 1)), the product in 32-bit floats and halves
// rounded away from zero.
float at_quantile(const std::vector<float>& sorted, float q) {
  // For 10 values and q 0.9 the product is 8.1, giving index 8; for 4 values and q 0.5 it is 1.5,
  // giving index 2, the upper of the middle two. The list has to be sorted and not empty, since
  // size() - 1 would wrap at zero.
  const float index = std::round(q * static_cast<float>(sorted.size() - 1));
  return sorted[static_cast<std::size_t>(index)];
}

struct MeanAndSpread {
  double mean = 0.0;
  double spread = 0.0;
};

// The spread is the population standard deviation, divided by n and not n - 1. It needs at least
// one value; callers check this.
MeanAndSpread mean_and_spread(const std::vector<float>& values) {
  MeanAndSpread m;
  for (float v : values) m.mean += v;
  m.mean /= static_cast<double>(values.size());
  for (float v : values) m.spread += (v - m.mean) * (v - m.mean);
  m.spread = std::sqrt(m.spread / static_cast<double>(values.size()));
  return m;
}

}  // namespace

// Turns each reliable record into a delta and averages them by weight. Weights are matched to
// `records` by index, unreliable ones included, so callers must not leave those out. Without a
// reliable record there is no delta.
std::optional<lx_core::propagate::StyleDelta> learned_delta_weighted(std::span<const PairRecord> records,
                                                                     std::span<const float> weights) {
  std::vector<lx_core::propagate::StyleDelta> deltas;
  std::vector<float> kept_weights;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const PairRecord& r = records[i];
    if (!r.fit.reliable) continue;
    // The fitted dials as fitted: a style taught by pairs that all carry
    // contrast 25 and saturation 30 applies contrast 25 and saturation 30.
    // (Halving exposure, contrast and the positive saturation and vibrance
    // here gave back half the look the pairs taught.)
    EditParams learned = r.fitted_edit;
    // Set to the same value for each record, whatever the fit holds, so the stored camera_look has
    // no influence on the learned style.
    learned.camera_look = 100.0f;
    std::optional<float> asshot;
    if (r.asshot_wb) asshot = (*r.asshot_wb)[0];
    deltas.push_back(lx_core::propagate::style_delta(learned, r.source_stats, asshot));
    // Pushed together with its delta so that the two lists stay in step. A record beyond the end
    // of `weights` counts as 1.
    kept_weights.push_back(i < weights.size() ? weights[i] : 1.0f);
  }
  if (deltas.empty()) return std::nullopt;
  return lx_core::propagate::mean_delta_weighted(deltas, kept_weights);
}

// The total, crop, levelled and stale counts cover all records, while the error figures and dial
// averages use the reliable ones only.
StyleSummary summarize(std::span<const PairRecord> records) {
  StyleSummary s;
  s.pairs_total = records.size();
  std::vector<const PairRecord*> used;
  for (const PairRecord& r : records) {
    if (r.fit.reliable) {
      used.push_back(&r);
    } else {
      s.rejected.push_back({lx_core::text::utf8_lossy(r.source), lx_core::text::utf8_lossy(r.finished), r.fit.rmse,
                            r.fit.rejected.value_or("the fit did not explain this pair")});
    }
    if (r.geometry.crop) {
      ++s.cropped;
      // Tilt in either direction counts, but only beyond 0.05 degrees: -0.3 is levelled, 0.02 is
      // not.
      if (std::fabs(r.geometry.crop->angle_deg) > 0.05f) ++s.levelled;
    }
    if (r.fit.fitter_version < kFitterVersion) ++s.stale;
  }
  // Largest error first; equal errors keep the order of the records.
  std::stable_sort(s.rejected.begin(), s.rejected.end(),
                   [](const RejectedPair& a, const RejectedPair& b) { return a.rmse > b.rmse; });
  s.pairs_used = used.size();
  // The quantiles and means below need at least one value. The counts and the rejected list are
  // already filled in.
  if (used.empty()) return s;

  std::vector<float> rmse;
  for (const PairRecord* r : used) rmse.push_back(r->fit.rmse);
  std::stable_sort(rmse.begin(), rmse.end(), [](float a, float b) { return a < b; });
  s.median_rmse = at_quantile(rmse, 0.5f);
  s.p90_rmse = at_quantile(rmse, 0.9f);
  s.worst_rmse = rmse.back();

  for (auto dial : kAveraged) {
    std::vector<float> values;
    for (const PairRecord* r : used) values.push_back(r->fitted_edit.*dial);
    const MeanAndSpread m = mean_and_spread(values);
    s.mean_edit.*dial = static_cast<float>(m.mean);
    // A single record has no spread, so the field keeps its default.
    if (used.size() > 1) s.spread.*dial = static_cast<float>(m.spread);
  }
  // The temperature is optional in an edit, so it is averaged over the records that have one. If
  // none has, both fields stay as they were; if just one has, only the mean is set.
  std::vector<float> temps;
  for (const PairRecord* r : used)
    if (r->fitted_edit.wb_temp) temps.push_back(*r->fitted_edit.wb_temp);
  if (!temps.empty()) {
    const MeanAndSpread m = mean_and_spread(temps);
    s.mean_edit.wb_temp = static_cast<float>(m.mean);
    if (temps.size() > 1) s.spread.wb_temp = static_cast<float>(m.spread);
  }
  return s;
}

}  // namespace lx_image::learn::style
