// The lens measurement: 49 edge agreements (31 coarse, 17 fine, one at 0),
// each one warp of a private copy of the reduced develop, one luma plane and
// one edge map. The candidates of a scan are scored in parallel; the best is
// then chosen in scan order (a later one only when strictly greater), so the
// result does not depend on the number of workers.
#include "lx_image/lens_fit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernels.hpp"
#include "lx_image/lens.hpp"
#include "lx_image/luma.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"
#include "lx_image/resize.hpp"

namespace lx_image::lens_fit {
namespace {

constexpr std::uint32_t kLeastWidth = 64;
constexpr float kWorkingSide = 640.0f;
constexpr std::uint32_t kLeastSide = 32;
// Only the outer ring, where distortion shows, is compared.
constexpr double kRingFrom = 0.45;
constexpr std::size_t kLeastPairs = 64;
constexpr float kCoarseEnd = 60.0f, kCoarseStep = 4.0f;
constexpr float kFineReach = 4.0f, kFineStep = 0.5f;
constexpr float kLeastPeak = 0.25f;
constexpr float kLeastMargin = 0.02f;

std::vector<float> luma_of(const RgbImage& f) {
  std::vector<float> out(f.pixel_count());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t* p = f.data.data() + i * 3;
    out[i] = luma::rec709(p);
  }
  return out;
}

class Scorer {
 public:
  Scorer(RgbImage ours, const RgbImage& camera) : ours_(std::move(ours)) {
    W_ = camera.width;
    H_ = camera.height;
    cam_edges_ = edges(luma_of(camera), W_, H_);
    const double hw = W_ / 2.0, hh = H_ / 2.0;
    const double R = std::sqrt(hw * hw + hh * hh);
    for (std::uint32_t y = 0; y < H_; ++y)
      for (std::uint32_t x = 0; x < W_; ++x) {
        const double dx = x - hw, dy = y - hh;
        const double rn = std::sqrt(dx * dx + dy * dy) / R;
        if (rn >= kRingFrom && rn <= 1.0) ring_.push_back(std::size_t{y} * W_ + x);
      }
  }

  // The Pearson correlation of our edges warped by `d` with the camera's,
  // over the ring; 0 with too few pairs or a flat side.
  float agreement(float d) const {
    if (ring_.size() < kLeastPairs) return 0.0f;
    std::vector<float> eo;
    if (std::fabs(d) < 0.01f) {
      eo = edges(luma_of(ours_), W_, H_);
    } else {
      RgbImage warped = ours_;
      lens::apply(warped, lx_core::model::Lens{d, 0.0f, 0.0f});
      eo = edges(luma_of(warped), W_, H_);
    }
    double so = 0.0, sc = 0.0;
    for (const std::size_t i : ring_) so += eo[i], sc += cam_edges_[i];
    const double n = static_cast<double>(ring_.size());
    const double mo = so / n, mc = sc / n;
    double cross = 0.0, vo = 0.0, vc = 0.0;
    for (const std::size_t i : ring_) {
      const double a = eo[i] - mo, b = cam_edges_[i] - mc;
      cross += a * b;
      vo += a * a;
      vc += b * b;
    }
    if (!(vo > 0.0) || !(vc > 0.0)) return 0.0f;
    return static_cast<float>(cross / (std::sqrt(vo) * std::sqrt(vc)));
  }

  // Scores of every candidate, computed in parallel.
  std::vector<float> scores(const std::vector<float>& ds) const {
    std::vector<float> out(ds.size());
    parallel::for_rows(static_cast<std::uint32_t>(ds.size()), parallel::kStripWork,
                       [&](std::uint32_t i0, std::uint32_t i1) {
                         for (std::uint32_t i = i0; i < i1; ++i) out[i] = agreement(ds[i]);
                       });
    return out;
  }

 private:
  RgbImage ours_;
  std::uint32_t W_ = 0, H_ = 0;
  std::vector<float> cam_edges_;
  std::vector<std::size_t> ring_;
};

}  // namespace

std::vector<float> edges(std::span<const float> luma, std::uint32_t width, std::uint32_t height) {
  std::vector<float> out(std::size_t{width} * height, 0.0f);
  if (luma.size() >= out.size()) kernels::sobel(luma.data(), out.data(), width, height);
  return out;
}

std::optional<Fit> solve(const RgbImage& ours, const RgbImage& camera) {
  if (ours.width < kLeastWidth || camera.width < kLeastWidth || ours.empty() || camera.empty()) return std::nullopt;
  const float scale = kWorkingSide / static_cast<float>(std::max(camera.width, camera.height));
  const std::uint32_t W = std::max(kLeastSide, num::to_u32(static_cast<float>(camera.width) * scale));
  const std::uint32_t H = std::max(kLeastSide, num::to_u32(static_cast<float>(camera.height) * scale));
  const Scorer scorer(resize::resample(ours, W, H, resize::Filter::Triangle),
                      resize::resample(camera, W, H, resize::Filter::Triangle));

  std::vector<float> coarse_d;
  for (float d = -kCoarseEnd; d <= kCoarseEnd; d += kCoarseStep) coarse_d.push_back(d);
  const std::vector<float> coarse = scorer.scores(coarse_d);
  float best = -std::numeric_limits<float>::infinity(), best_d = 0.0f;
  for (std::size_t i = 0; i < coarse.size(); ++i)
    if (coarse[i] > best) best = coarse[i], best_d = coarse_d[i];

  std::vector<float> fine_d;
  for (int i = 0; i <= static_cast<int>(2 * kFineReach / kFineStep); ++i)
    fine_d.push_back(best_d - kFineReach + static_cast<float>(i) * kFineStep);
  const std::vector<float> fine = scorer.scores(fine_d);
  for (std::size_t i = 0; i < fine.size(); ++i)
    if (fine[i] > best) best = fine[i], best_d = fine_d[i];

  std::vector<float> sorted = coarse;
  std::stable_sort(sorted.begin(), sorted.end(), [](float a, float b) { return a < b; });
  const float median = sorted[sorted.size() / 2];
  if (!(best >= kLeastPeak) || !(best - median >= kLeastMargin) || !(std::fabs(best_d) < kCoarseEnd))
    return std::nullopt;
  return Fit{best_d, best, best - median, scorer.agreement(0.0f)};
}

lx_core::bypass::Rendered<lx_core::model::EditParams> with_measured(const lx_core::model::EditParams& edit,
                                                                    const std::optional<Fit>& fit) {
  // A NaN distortion counts as not 0 and is added like any other.
  if (!fit || fit->distortion == 0.0f || !(edit.lens_auto > 0.0f))
    return lx_core::bypass::Rendered<lx_core::model::EditParams>::borrowed(edit);
  lx_core::model::EditParams adjusted = edit;
  adjusted.lens.distortion += fit->distortion * std::min(edit.lens_auto / 100.0f, 1.0f);
  adjusted.lens_auto = 0.0f;
  return lx_core::bypass::Rendered<lx_core::model::EditParams>::owned(std::move(adjusted));
}

}  // namespace lx_image::lens_fit
