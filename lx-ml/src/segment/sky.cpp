// The sky without a model: one region grown from smooth, bright or blue
// seeds in the top rows, through small colour steps, within a luma band
// around the seeds and above a lower score floor.
#include "lx_ml/sky.hpp"

#include <algorithm>
#include <cmath>

#include "lx_image/luma.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/resize.hpp"

namespace lx_ml::sky {

namespace {

// Longest side, in pixels, of the copy the detector works on.
constexpr float kWorkingSide = 384.0f;
constexpr std::uint32_t kLeastSide = 16;
constexpr float kSeedRows = 0.22f;
// Starting a region takes twice the score that joining one does, so doubtful pixels are reached
// only from convincing ones.
constexpr float kSeedScore = 0.62f;
constexpr float kGrowScore = 0.31f;
constexpr float kSmoothTexture = 0.055f;
constexpr float kColourStep = 0.055f;
constexpr float kLumaBand = 0.62f;
constexpr float kLeastShare = 0.04f;
constexpr float kMostShare = 0.97f;
// Must stay equal to the position of "sky" in kClassNames.
constexpr std::uint16_t kSkyClass = 2;

}  // namespace

std::optional<Found> detect(const lx_image::RgbImage& frame) {
  if (frame.empty()) return std::nullopt;
  // The cap of 1 means small pictures are never enlarged. 4000x3000 gives 0.096 and a working copy
  // of about 384x288.
  const float f = std::min(kWorkingSide / static_cast<float>(std::max(frame.width, frame.height)), 1.0f);
  const std::uint32_t w = lx_image::num::to_u32(static_cast<float>(frame.width) * f);
  const std::uint32_t h = lx_image::num::to_u32(static_cast<float>(frame.height) * f);
  // Besides refusing tiny strips, this guarantees at least two neighbours for each pixel, so the
  // texture mean never divides by zero.
  if (w < kLeastSide || h < kLeastSide) return std::nullopt;
  const lx_image::RgbImage small = lx_image::resize::resample(frame, w, h, lx_image::resize::Filter::Triangle);
  const std::size_t n = std::size_t{w} * h;

  std::vector<float> rgb(3 * n), luma(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < 3; ++c) rgb[3 * i + c] = static_cast<float>(small.data[3 * i + c]) / 255.0f;
    luma[i] = lx_image::luma::rec709(rgb.data() + 3 * i);
  }

  // Texture: the mean luma step to the direct neighbours inside the frame.
  std::vector<float> texture(n);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::size_t i = std::size_t{y} * w + x;
      float sum = 0.0f;
      int count = 0;
      const auto add = [&](std::size_t j) {
        sum += std::fabs(luma[i] - luma[j]);
        ++count;
      };
      if (x > 0) add(i - 1);
      if (x + 1 < w) add(i + 1);
      if (y > 0) add(i - w);
      if (y + 1 < h) add(i + w);
      texture[i] = sum / static_cast<float>(count);
    }

  std::vector<float> score(n);
  for (std::uint32_t y = 0; y < h; ++y) {
    // Full marks for the top 15 % of rows, then a straight fall towards 0 at the bottom: 0.575 of
    // the way down gives 1 - 0.425 / 0.85 = 0.5.
    const float high = lx_image::num::clamp(
        1.0f - std::max(static_cast<float>(y) / static_cast<float>(h) - 0.15f, 0.0f) / 0.85f, 0.0f, 1.0f);
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::size_t i = std::size_t{y} * w + x;
      const float r = rgb[3 * i], g = rgb[3 * i + 1], b = rgb[3 * i + 2];
      const float most = std::max({r, g, b}), least = std::min({r, g, b});
      // The factor can push this above 1; the clamp on pale takes care of the negative result.
      // Near-black pixels count as colourless, which avoids dividing by zero.
      const float sat = most > 0.0001f ? (most - least) / most * 1.4f : 0.0f;
      const float blue = lx_image::num::clamp((b - r) / 0.35f, 0.0f, 1.0f);
      const float bright = std::pow((r + g + b) / 3.0f, 0.7f);
      const float pale = lx_image::num::clamp((1.0f - sat) * bright, 0.0f, 1.0f);
      // The larger of the two, so either a clear blue or a pale, bright overcast is enough.
      const float colour = std::max(blue, pale);
      const float smooth = lx_image::num::clamp(1.0f - texture[i] / kSmoothTexture, 0.0f, 1.0f);
      // The weights add up to 1, which keeps the score in 0 to 1. A perfectly smooth mid-grey
      // (0.5) in the top row has pale near 0.62 and scores about 0.26 + 0.38 + 0.2 = 0.84, enough
      // for a seed.
      score[i] = 0.42f * colour + 0.38f * smooth + 0.2f * high;
    }
  }

  std::vector<std::uint8_t> mark(n, 0);
  std::vector<std::size_t> pending;
  // At 288 rows this is the top 63; there is always at least one.
  const std::uint32_t seed_rows = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(static_cast<float>(h) * kSeedRows));
  double seed_luma = 0.0;
  for (std::size_t i = 0; i < std::size_t{seed_rows} * w; ++i)
    if (score[i] >= kSeedScore && texture[i] <= kSmoothTexture) {
      mark[i] = 1;
      pending.push_back(i);
      seed_luma += luma[i];
    }
  // Without seeds there is no region, and the mean below would have no divisor.
  if (pending.empty()) return std::nullopt;
  const float reference = static_cast<float>(seed_luma / static_cast<double>(pending.size()));
  float least = 1.0f, most = 0.0f;
  for (float v : luma) {
    least = std::min(least, v);
    most = std::max(most, v);
  }
  // The band scales with the picture's luma range: 0.1 to 0.9 allows 0.496 either side of the
  // seeds' mean. The floor of 0.05 leaves some room in a nearly flat picture.
  const float tolerance = std::max(most - least, 0.05f) * kLumaBand;

  // Seeds are already marked, so they are counted here and visit adds only newcomers.
  std::size_t count = pending.size();
  while (!pending.empty()) {
    const std::size_t p = pending.back();
    pending.pop_back();
    const std::uint32_t px = static_cast<std::uint32_t>(p % w), py = static_cast<std::uint32_t>(p / w);
    const auto visit = [&](std::size_t q) {
      if (mark[q] || texture[q] > kSmoothTexture) return;
      // Colour is compared with the pixel just left, so a slow gradient can be followed; the luma
      // test against the fixed reference limits how far it may drift.
      const float step = std::max({std::fabs(rgb[3 * q] - rgb[3 * p]), std::fabs(rgb[3 * q + 1] - rgb[3 * p + 1]),
                                   std::fabs(rgb[3 * q + 2] - rgb[3 * p + 2])});
      if (step > kColourStep || std::fabs(luma[q] - reference) > tolerance || score[q] < kGrowScore) return;
      // Marked when pushed, so no pixel is counted or queued twice.
      mark[q] = 1;
      ++count;
      pending.push_back(q);
    };
    if (px > 0) visit(p - 1);
    if (px + 1 < w) visit(p + 1);
    if (py > 0) visit(p - w);
    if (py + 1 < h) visit(p + w);
  }

  const float share = static_cast<float>(count) / static_cast<float>(n);
  if (share < kLeastShare || share > kMostShare) return std::nullopt;

  std::array<double, 3> in{}, out{};
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < 3; ++c) (mark[i] ? in : out)[c] += rgb[3 * i + c];
  float confidence = 0.0f;
  // Both means need pixels to divide by; the share limits above already rule out an empty or a
  // full region.
  if (count > 0 && count < n) {
    float largest = 0.0f;
    for (std::size_t c = 0; c < 3; ++c)
      largest = std::max(largest, static_cast<float>(std::fabs(in[c] / static_cast<double>(count) -
                                                               out[c] / static_cast<double>(n - count))));
    // The largest channel difference between region and rest, doubled: 0.2 gives 0.4, and 0.5 or
    // more gives full confidence.
    confidence = std::min(1.0f, 2.0f * largest);
  }

  Found found;
  found.map.width = w;
  found.map.height = h;
  found.map.labels.resize(n);
  for (std::size_t i = 0; i < n; ++i) found.map.labels[i] = mark[i] ? kSkyClass : segment::kUnclassified;
  found.map.model_version = segment::kModelVersion;
  found.map.engine = segment::Engine::SkyOnly;
  found.share = share;
  found.confidence = confidence;
  return found;
}

}  // namespace lx_ml::sky
