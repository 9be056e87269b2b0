// The sensor noise model (see noise.hpp).
#include "lx_image/noise.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "lx_image/parallel.hpp"

namespace lx_image::noise {
namespace {

// Median absolute deviation to standard deviation of a normal distribution.
constexpr float kMad = 0.6745f;
// Intensity window of the bins: below, the sensor's black clips the noise;
// from 0.97 on, its white does.
constexpr float kLow = 0.003f, kHigh = 0.97f;
// Tied to the factor 0.03125 = 1/32 that sets the bin width in bin(); change both together.
constexpr int kBins = 32;
// Bins with fewer samples are dropped, as a low band of so few sorted variances would say little.
constexpr std::size_t kMinSamples = 8;

// Ascending order with values that do not compare last, so selections stay
// well defined whatever the data.
constexpr auto ascending = [](float a, float b) noexcept {
  // A NaN on the right is greater than every number but not than another NaN, and a NaN on the
  // left is never less. That keeps the strict weak ordering std::sort requires, which a plain a <
  // b breaks once NaN occurs.
  if (std::isnan(b)) return !std::isnan(a);
  return a < b;
};

// Weighted least squares of y = slope x + intercept; none when degenerate.
struct Line {
  double slope, intercept;
};
// Solves the normal equations in closed form, with bin mean as x and variance as y; w must hold
// one weight per bin. With unit weights, the points (0.1, 2) and (0.3, 4) give d = 2 * 0.1 - 0.4 *
// 0.4 = 0.04, slope 0.4 / 0.04 = 10 and intercept 0.04 / 0.04 = 1.
std::optional<Line> weighted_line(const std::vector<Bin>& bins, const std::vector<double>& w) {
  double sw = 0, sx = 0, sxx = 0, sy = 0, sxy = 0;
  for (std::size_t i = 0; i < bins.size(); ++i) {
    const double x = bins[i].mean, y = bins[i].variance;
    sw += w[i];
    sx += w[i] * x;
    sxx += w[i] * x * x;
    sy += w[i] * y;
    sxy += w[i] * x * y;
  }
  const double d = sw * sxx - sx * sx;
  // The determinant vanishes when the bins share one mean or the weights are zero. The negated
  // comparison also turns NaN away.
  if (!(std::fabs(d) >= 1e-24)) return std::nullopt;
  return Line{(sw * sxy - sy * sx) / d, (sxx * sy - sxy * sx) / d};
}

}  // namespace

// ---------------------------------------------------------------- transform

InvTable InvTable::build(float alpha, float sigma_sq) {
  // Tabulates, for 1024 true intensities x from 0 to 40 alpha, the mean of the stabilising
  // transform f over the noise: a Poisson count of mean x / a scaled by a, plus Gaussian noise of
  // variance sigma_sq. The sum over k handles the Poisson part, the quadrature the Gaussian one.
  constexpr int kPoints = 1024;
  // Gauss-Hermite, ten points: the five positive nodes and their weights.
  constexpr double kNode[5] = {0.3429013272237046, 1.0366108297895138, 1.7566836492998819, 2.5327316742327897,
                               3.4361591188377374};
  constexpr double kWeight[5] = {0.6108626337353258, 0.2401386110823147, 0.03387439445548111,
                                 0.001343645746781232, 7.640432855232641e-6};
  constexpr double kInvSqrtPi = 0.5641895835477563;
  InvTable t;
  t.alpha = alpha;
  t.sigma_sq = sigma_sq;
  t.xs.resize(kPoints);
  t.expected.resize(kPoints);
  // The floors on a and sigma keep the divisions in f finite for a zero gain or zero read noise;
  // the table still stores the parameters as given.
  const double a = std::max(static_cast<double>(alpha), 1e-12);
  const double s = std::max(static_cast<double>(sigma_sq), 0.0);
  const double sigma = std::sqrt(std::max(s, 1e-20));
  // The square root carries on as a straight line below -0.375 a. There both branches equal 2
  // sigma / a with slope 1 / sigma, so value and derivative join without a step as long as
  // sigma_sq is not below its floor.
  const auto f = [&](double v) {
    if (v >= -0.375 * a) return (2.0 / a) * std::sqrt(std::max(a * v + 0.375 * a * a + s, 0.0));
    return (v + 0.375 * a) / sigma + 2.0 * sigma / a;
  };
  const double top = static_cast<double>(40.0f * static_cast<float>(a));
  parallel::for_rows(kPoints, 4096, [&](std::uint32_t i0, std::uint32_t i1) {
    for (std::uint32_t i = i0; i < i1; ++i) {
      const double x = static_cast<double>(i) * top / (kPoints - 1);
      const double lambda = x / a;
      // Counts up to eight standard deviations above the mean, plus a margin: 29 terms at lambda 0
      // and 111 at lambda 40.
      const auto terms = static_cast<std::uint64_t>(std::floor(lambda + 8.0 * std::sqrt(std::max(lambda, 1.0)))) + 21;
      const double log_lambda = std::log(lambda);
      double log_p = -lambda, sum = 0.0;
      for (std::uint64_t k = 0; k < terms; ++k) {
        // Builds the Poisson probability in logarithms, where a power or factorial cannot
        // overflow. At lambda 0 the logarithm is minus infinity, so only k = 0 contributes, with p
        // = 1.
        if (k > 0) log_p += log_lambda - std::log(static_cast<double>(k));
        const double p = std::exp(log_p);
        // Stops only past the mean, since early terms can be tiny too: at lambda 40 the first is
        // e^-40, about 4e-18, and would end the sum before it began.
        if (static_cast<double>(k) > lambda + 1.0 && p < 1e-15) break;
        const double centre = a * static_cast<double>(k);
        double gh = 0.0;
        for (int j = 0; j < 5; ++j) {
          const double off = std::numbers::sqrt2 * sigma * kNode[j];
          // The nodes are symmetric about zero, so each stored one serves both signs.
          gh += kWeight[j] * (f(centre + off) + f(centre - off));
        }
        sum += p * gh * kInvSqrtPi;
      }
      t.xs[i] = static_cast<float>(x);
      t.expected[i] = static_cast<float>(sum);
    }
  });
  return t;
}

// ---------------------------------------------------------------- estimation

namespace {

// The tiles of a plane: the mean of each 8 x 8 tile of `means_of` and, when
// `variances` is set, the noise variance of the values map(plane) - guide
// (guide optional). One sample per tile, tile row by tile row.
template <class Map>
std::vector<Sample> tiles(const Plane& plane, const Plane* guide, const Plane& means_of, bool variances, Map map) {
  const std::size_t w = plane.width, h = plane.height;
  // Planes without one whole tile, or whose data does not match their size, yield no samples.
  // Columns and rows beyond the last whole tile are ignored: 20 x 17 gives 2 x 2 tiles. means_of
  // is not checked itself, so callers must pass the plane or its guide.
  if (w < 8 || h < 8 || plane.data.size() != w * h) return {};
  if (guide && (guide->width != w || guide->height != h || guide->data.size() != w * h)) return {};
  const std::size_t tx = w / 8, ty = h / 8;
  std::vector<Sample> out(tx * ty);
  parallel::for_rows(static_cast<std::uint32_t>(ty), tx * 64, [&](std::uint32_t r0, std::uint32_t r1) {
    float v[64];
    // |a - 2b + c| as the bits of a non-negative float: those order like
    // the values, with NaN after everything, and compare as integers.
    std::uint32_t d[96];
    const auto key = [](float x) { return std::bit_cast<std::uint32_t>(std::fabs(x)); };
    for (std::size_t r = r0; r < r1; ++r)
      for (std::size_t c = 0; c < tx; ++c) {
        double sum = 0.0;
        for (std::size_t y = 0; y < 8; ++y)
          for (std::size_t x = 0; x < 8; ++x) {
            const std::size_t i = (r * 8 + y) * w + c * 8 + x;
            sum += means_of.data[i];
            if (variances) v[y * 8 + x] = guide ? map(plane.data[i]) - guide->data[i] : map(plane.data[i]);
          }
        float variance = 0.0f;
        if (variances) {
          std::size_t k = 0;
          // Six starts in each of eight rows give 48 differences, and the columns below another
          // 48, filling d exactly.
          for (std::size_t y = 0; y < 8; ++y)
            for (std::size_t x = 0; x < 6; ++x) d[k++] = key(v[y * 8 + x] - 2.0f * v[y * 8 + x + 1] + v[y * 8 + x + 2]);
          for (std::size_t x = 0; x < 8; ++x)
            for (std::size_t y = 0; y < 6; ++y) d[k++] = key(v[y * 8 + x] - 2.0f * v[(y + 1) * 8 + x] + v[(y + 2) * 8 + x]);
          std::nth_element(d, d + 48, d + 96);
          // A second difference cancels flat areas and linear ramps, and for independent noise has
          // variance (1 + 4 + 1) times that of one value, hence the 6. A median of 0.06745 gives
          // sd 0.1 and variance 0.01 / 6, about 0.00167.
          const float sd = std::bit_cast<float>(d[48]) / kMad;
          variance = sd * sd / 6.0f;
        }
        // The fixed slot per tile lets strips write without sharing and lets stabilised_level pair
        // two planes by index.
        out[r * tx + c] = Sample{static_cast<float>(sum / 64.0), variance};
      }
  });
  return out;
}

constexpr auto kSame = [](float v) { return v; };

// The level of pooled (linear mean, stabilised variance) samples: the
// square root of the middle qualifying bin variance.
std::optional<float> level_of(const std::vector<Sample>& all) {
  std::vector<float> v;
  for (const Bin& b : bin(all, false))
    if (b.variance > 0.0f && std::isfinite(b.variance)) v.push_back(b.variance);
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  // With an even count this is the upper of the two middle values: 0.81, 1.0, 1.21 and 1.44 choose
  // 1.21, a level of 1.1.
  const float chosen = v[v.size() / 2];
  if (!(chosen > 0.0f) || !std::isfinite(chosen)) return std::nullopt;
  return std::sqrt(chosen);
}

}  // namespace

// With a guide, the variance comes from plane minus guide and the brightness from the guide, so
// the noise being measured does not shift the tile's brightness.
std::vector<Sample> block_samples(const Plane& plane, const Plane* guide) {
  return tiles(plane, guide, guide ? *guide : plane, true, kSame);
}

// Sorts samples by brightness into equal bins over the range found, then averages a low band of
// each bin's variances. Image texture raises a tile's variance, so the lower part tends to come
// from flat tiles; `late` takes a higher band, which refit uses on residuals.
std::vector<Bin> bin(const std::vector<Sample>& samples, bool late) {
  std::vector<Sample> used;
  used.reserve(samples.size());
  for (const Sample& s : samples)
    if (s.mean >= kLow && s.mean < kHigh && std::isfinite(s.variance)) used.push_back(s);
  if (used.empty()) return {};
  float lo = used.front().mean, hi = lo;
  for (const Sample& s : used) {
    lo = std::min(lo, s.mean);
    hi = std::max(hi, s.mean);
  }
  // A single brightness has no width to divide and gives no bins.
  if (!(hi > lo) || !std::isfinite(lo) || !std::isfinite(hi)) return {};
  const float width = (hi - lo) * 0.03125f;
  std::vector<std::vector<float>> variances(kBins);
  std::vector<double> means(kBins, 0.0);
  for (const Sample& s : used) {
    const float f = (s.mean - lo) / width;
    // The brightest sample gives f = 32 and is put into bin 31. The cap at 1e9 comes before the
    // cast, because converting an out-of-range float to an integer is undefined.
    const std::size_t i = f > 0.0f ? std::min<std::size_t>(static_cast<std::size_t>(std::min(f, 1e9f)), kBins - 1) : 0;
    variances[i].push_back(s.variance);
    means[i] += s.mean;
  }
  std::vector<Bin> out;
  for (int b = 0; b < kBins; ++b) {
    auto& v = variances[b];
    const std::size_t n = v.size();
    if (n < kMinSamples) continue;
    std::sort(v.begin(), v.end(), ascending);
    // For 100 samples the band is [5, 20), or [20, 45) when late; for the minimum of 8 it is [0,
    // 1) or [1, 3).
    std::size_t start = late ? n / 5 : n / 20;
    std::size_t end = late ? std::max<std::size_t>(45 * n / 100, 1) : std::max<std::size_t>(n / 5, 1);
    start = std::min(start, n - 1);
    end = std::min(end, n);
    if (end <= start) end = start + 1;
    double band = 0.0;
    for (std::size_t i = start; i < end; ++i) band += v[i];
    // The mean and the count cover all samples of the bin, only the variance is limited to the
    // band.
    out.push_back(Bin{static_cast<float>(means[b] / static_cast<double>(n)),
                      static_cast<float>(band / static_cast<double>(end - start)), static_cast<float>(n)});
  }
  return out;
}

std::optional<Nlf> robust_fit(const std::vector<Bin>& bins) {
  if (bins.empty()) return std::nullopt;
  // Too few bins for a trustworthy slope: the count-weighted mean variance becomes the intercept,
  // and a 32nd of it the slope. Variances 0.001 (10 samples) and 0.003 (30) give 0.1 / 40 = 0.0025
  // and a slope of 0.000078125.
  if (bins.size() < 3) {
    double num = 0.0, count = 0.0;
    for (const Bin& b : bins) {
      num += static_cast<double>(b.variance) * b.count;
      count += b.count;
    }
    if (!(count > 0.0)) return std::nullopt;
    const double v = num / count;
    if (!(v > 0.0) || !std::isfinite(v)) return std::nullopt;
    return Nlf{static_cast<float>(v * 0.03125), static_cast<float>(v)};
  }
  std::vector<double> w(bins.size());
  // A bin with 400 samples weighs twice as much as one with 100.
  for (std::size_t i = 0; i < bins.size(); ++i) w[i] = std::sqrt(static_cast<double>(bins[i].count));
  auto line = weighted_line(bins, w);
  std::vector<float> r(bins.size()), sorted;
  for (int refit = 0; refit < 5 && line; ++refit) {
    for (std::size_t i = 0; i < bins.size(); ++i)
      r[i] = static_cast<float>(std::fabs(bins[i].variance - (line->slope * bins[i].mean + line->intercept)));
    // Sorted as a copy, since r must stay in bin order for the weights below.
    sorted = r;
    std::sort(sorted.begin(), sorted.end(), ascending);
    // Huber weights: the median residual over kMad estimates the spread, and residuals beyond
    // 1.345 spreads count less. With a spread of 0.001 the limit is 0.001345, so a residual of
    // 0.00269 gets half weight. The floor keeps the limit positive when the line fits exactly.
    const float c = std::max(sorted[sorted.size() / 2] / kMad, 1e-12f) * 1.345f;
    for (std::size_t i = 0; i < bins.size(); ++i)
      w[i] = std::sqrt(static_cast<double>(bins[i].count)) * (r[i] <= c ? 1.0 : static_cast<double>(c / r[i]));
    line = weighted_line(bins, w);
  }
  if (!line || !std::isfinite(line->slope) || !std::isfinite(line->intercept)) return std::nullopt;
  double slope = line->slope;
  // Variance cannot be negative at zero brightness, so the intercept is raised to 0. A slope that
  // is not positive is replaced as in the short case above, and without a positive intercept
  // either there is no model.
  const double intercept = std::max(line->intercept, 0.0);
  if (!(slope > 0.0)) {
    if (!(intercept > 0.0)) return std::nullopt;
    slope = intercept * 0.03125;
  }
  return Nlf{static_cast<float>(slope), static_cast<float>(intercept)};
}

std::optional<Nlf> fit(std::span<const Plane> planes) {
  std::vector<Sample> all;
  for (const Plane& p : planes) {
    const auto s = block_samples(p);
    all.insert(all.end(), s.begin(), s.end());
  }
  return robust_fit(bin(all, false));
}

// Measures the noise left in noisy minus denoised. The lists must be equally long; a pair whose
// sizes differ is skipped and the others still count.
std::optional<Nlf> refit(std::span<const Plane> noisy, std::span<const Plane> denoised) {
  if (noisy.size() != denoised.size()) return std::nullopt;
  std::vector<Sample> all;
  for (std::size_t i = 0; i < noisy.size(); ++i) {
    if (noisy[i].width != denoised[i].width || noisy[i].height != denoised[i].height) continue;
    const auto s = block_samples(noisy[i], &denoised[i]);
    all.insert(all.end(), s.begin(), s.end());
  }
  return robust_fit(bin(all, true));
}

std::optional<float> stabilised_level(std::span<const Plane> stabilised, std::span<const Plane> linear) {
  if (stabilised.size() != linear.size()) return std::nullopt;
  std::vector<Sample> all;
  for (std::size_t i = 0; i < stabilised.size(); ++i) {
    const auto s = block_samples(stabilised[i]);
    // Only the linear tiles' means are used.
    const auto l = tiles(linear[i], nullptr, linear[i], false, kSame);
    // Both lists run tile row by tile row, so equal k means the same tile for planes of equal
    // size. An unusable plane gives an empty list and adds nothing.
    for (std::size_t k = 0; k < std::min(s.size(), l.size()); ++k) all.push_back(Sample{l[k].mean, s[k].variance});
  }
  return level_of(all);
}

std::optional<float> stabilised_level(std::span<const Plane> linear, const Nlf& model) {
  const Vst f(model);
  std::vector<Sample> all;
  for (const Plane& p : linear) {
    // The transform runs on each value inside the tile loop, so no stabilised plane is stored; the
    // means stay those of the linear values, which bin() expects.
    const auto s = tiles(p, nullptr, p, true, [&](float v) { return f.forward(v); });
    all.insert(all.end(), s.begin(), s.end());
  }
  return level_of(all);
}

}  // namespace lx_image::noise
