// The frame merger: see lx_image/stack/merge.hpp.
#include "lx_image/stack/merge.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <variant>
#include <vector>

#include "lx_image/engine/srgb.hpp"
#include "lx_image/luma.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"
#include "scratch.hpp"

namespace lx_image::stack::merge {

using pyramid::Img;
using pyramid::Samples;

namespace {
// The decoded value of every sample a 16-bit file gives the loader: level k
// is k x (1 / 65535) there, and the powf of its decode is taken once.
constexpr float kLevel16 = 1.0f / 65535.0f;
const std::vector<float>& decoded_levels() {
  static const std::vector<float> table = [] {
    std::vector<float> t(65536);
    for (std::uint32_t k = 0; k < t.size(); ++k) t[k] = lx_core::srgb::decode(static_cast<float>(k) * kLevel16);
    return t;
  }();
  return table;
}
}  // namespace

// The same value as lx_core::srgb::decode; a sample that is exactly a 16-bit
// level (most samples of a merge that was not warped) is looked up.
float decode(float v) noexcept {
  static const float* const levels = decoded_levels().data();
  if (v > 0.0f && v <= 1.0f) {
    const auto k = static_cast<std::uint32_t>(v * 65535.0f + 0.5f);
    if (static_cast<float>(k) * kLevel16 == v) return levels[k];
  }
  return lx_core::srgb::decode(v);
}
float decode_warped(float v) noexcept {
  static const float* const levels = decoded_levels().data();
  if (!(v > 0.0f && v < 1.0f)) return lx_core::srgb::decode(v);
  // In double: the position between the levels and the step keep every
  // bit of v, so the result is off the curve by the levels' own rounding.
  const double t = static_cast<double>(v) * 65535.0;
  if (const auto n = static_cast<std::uint32_t>(t + 0.5); static_cast<float>(n) * kLevel16 == v) return levels[n];
  const auto k = static_cast<std::uint32_t>(t);  // t >= 0: the level at or below
  if (k >= 65535) return lx_core::srgb::decode(v);
  const double lo = levels[k], hi = levels[k + 1];
  return static_cast<float>(lo + (t - static_cast<double>(k)) * (hi - lo));
}
float encode(float v) noexcept { return lx_core::srgb::encode(v); }

std::uint16_t to_u16(float v) noexcept {
  const float c = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;  // NaN reads as 0
  return num::to_u16(c * 65535.0f);
}

namespace {

constexpr float kLowest = -3.4028235e38f;
constexpr float kHighest = 3.4028235e38f;

// The value at position floor(m/2) of the sample in ascending total order.
template <class Sample>
float median_of(Sample& sample) {
  auto mid = sample.begin() + static_cast<std::ptrdiff_t>(sample.size() / 2);
  std::nth_element(sample.begin(), mid, sample.end(),
                   [](float a, float b) { return num::total_key(a) < num::total_key(b); });
  return *mid;
}

template <class Body>
void pixel_rows(std::size_t width, std::size_t height, Body&& body) {
  parallel::for_rows(static_cast<std::uint32_t>(height), width * 3, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::size_t p = std::size_t{y0} * width; p < std::size_t{y1} * width; ++p) body(p);
  });
}

}  // namespace

Samples linear_rgb(const Img& frame) {
  Samples out(frame.data.size());
  const std::size_t c = frame.channels;
  parallel::for_rows(static_cast<std::uint32_t>(frame.height), frame.width * c,
                     [&](std::uint32_t y0, std::uint32_t y1) {
                       for (std::size_t i = y0 * frame.width * c; i < std::size_t{y1} * frame.width * c; ++i)
                         out[i] = decode(frame.data[i]);
                     });
  return out;
}

std::vector<std::array<float, 2>> range_of(const Img& frame) {
  std::vector<std::array<float, 2>> out(frame.pixels());
  pixel_rows(frame.width, frame.height, [&](std::size_t p) {
    const float* v = frame.data.data() + p * 3;
    out[p] = {luma::rec709(v), std::max(std::max(v[0], v[1]), v[2])};
  });
  return out;
}

std::size_t level_count(std::size_t width, std::size_t height) noexcept {
  std::size_t m = std::min(width, height), levels = 1;
  while (m >= 33 && levels < 12) {
    m = (m + 1) / 2;
    ++levels;
  }
  return levels;
}

float fusion_saturation(const float* rgb) noexcept {
  const float hi = std::max(std::max(rgb[0], rgb[1]), rgb[2]), lo = std::min(std::min(rgb[0], rgb[1]), rgb[2]);
  const float spread = hi - lo, sum = hi + lo;
  if (!(spread > 0.0f)) return 0.0f;
  if (hi >= kClipped) return spread / hi;
  return spread / (sum <= 1.0f ? sum : 2.0f - sum);
}

namespace {
// fusion_weight into `out` (w x h floats), which may be the coverage
// itself: pixel p reads the coverage at p only, before it writes p.
void weigh(const Img& frame, std::span<const float> coverage, float* out) {
  const std::size_t w = frame.width, h = frame.height;
  constexpr float kDivisor = 2.0f * 0.2f * 0.2f;  // 0.080000006 in 32 bits
  parallel::for_rows(static_cast<std::uint32_t>(h), w * 3, [&](std::uint32_t y0, std::uint32_t y1) {
    // The luma of the strip's rows and of the row above and below it.
    const std::size_t first = y0 > 0 ? y0 - 1 : 0, last = std::min<std::size_t>(y1, h - 1);
    Samples g((last - first + 1) * w);
    for (std::size_t y = first; y <= last; ++y)
      for (std::size_t x = 0; x < w; ++x) g[(y - first) * w + x] = luma::rec709(frame.px(x, y));
    for (std::size_t y = y0; y < y1; ++y) {
      const float* G = g.data() + (y - first) * w;
      const float* U = g.data() + ((y > 0 ? y - 1 : 0) - first) * w;
      const float* D = g.data() + (std::min(y + 1, h - 1) - first) * w;
      for (std::size_t x = 0; x < w; ++x) {
        const std::size_t xl = x > 0 ? x - 1 : 0, xr = std::min(x + 1, w - 1);
        const float contrast = std::fabs(G[xl] + G[xr] + U[x] + D[x] - 4.0f * G[x]);
        const float* v = frame.px(x, y);
        const float mu = (v[0] + v[1] + v[2]) / 3.0f;
        const float saturation = fusion_saturation(v);
        // Well exposed by the mean of its channels: a product over the
        // channels would take a saturated colour (a deep blue sky, a red
        // sunset) for badly exposed in every frame.
        const float d = mu - 0.5f;
        const float exposed = std::exp(-(d * d) / kDivisor);
        const std::size_t p = y * w + x;
        out[p] = (saturation + 0.01f) * (contrast + 0.01f) * exposed * coverage[p] + 1e-12f;
      }
    }
  });
}
}  // namespace

Img fusion_weight(const Img& frame, std::span<const float> coverage) {
  Img out = Img::unfilled(frame.width, frame.height, 1);
  weigh(frame, coverage, out.data.data());
  return out;
}

Anchor::Anchor(const Img& reference) : samples(reference.data.size()) {
  const std::size_t row = reference.width * 3;
  parallel::for_rows(static_cast<std::uint32_t>(reference.height), row, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::size_t i = y0 * row; i < std::size_t{y1} * row; ++i) samples[i] = to_u16(reference.data[i]);
  });
}

namespace {

// What the comparison reads of one pixel of the anchor: its linear luma and
// whether it is well exposed (luma above 0.03 and every channel below 0.94
// in display-encoded values).
struct AnchorPixel {
  float luma;
  bool exposed;
};
AnchorPixel anchor_pixel(const std::uint16_t* s, const float* levels) {
  const float lin[3] = {levels[s[0]], levels[s[1]], levels[s[2]]};
  const float v[3] = {static_cast<float>(s[0]) * kLevel16, static_cast<float>(s[1]) * kLevel16,
                      static_cast<float>(s[2]) * kLevel16};
  return {luma::rec709(lin), luma::rec709(v) > 0.03f && std::max(std::max(v[0], v[1]), v[2]) < 0.94f};
}

// The frame's linear luma at a pixel, and whether the pixel can be compared:
// covered, and well exposed in both the frame and the anchor.
struct Compared {
  float frame, anchor;
  bool usable;
};
// The frame's luma is left at 0 where the pixel cannot be compared: no
// reader looks at it there, and decoding a warped sample is a powf.
Compared compare(const Anchor& anchor, const float* levels, const float* F, std::span<const float> coverage,
                 std::size_t p) {
  const float* v = F + p * 3;
  const AnchorPixel a = anchor_pixel(anchor.samples.data() + p * 3, levels);
  const bool exposed = luma::rec709(v) > 0.03f && std::max(std::max(v[0], v[1]), v[2]) < 0.94f;
  const bool usable = coverage[p] > 0.0f && exposed && a.exposed;
  if (!usable) return {0.0f, a.luma, false};
  const float lin[3] = {decode_warped(v[0]), decode_warped(v[1]), decode_warped(v[2])};
  return {luma::rec709(lin), a.luma, true};
}

// fn(p) at every fifth pixel p = 0, 5, 10, ..., its values gathered in that
// order: the strips gather side by side and are joined in order, into
// samples of the image library's allocator (a fifth of a frame, which the
// heap would keep resident once freed).
template <class Fn>
Samples every_fifth(std::size_t n, Fn&& fn) {
  const std::size_t samples = (n + 4) / 5;
  constexpr std::size_t kChunk = 16384;
  const std::size_t chunks = (samples + kChunk - 1) / kChunk;
  std::vector<std::vector<float>> parts(chunks);
  parallel::for_rows(static_cast<std::uint32_t>(chunks), parallel::kStripWork, [&](std::uint32_t c0, std::uint32_t c1) {
    for (std::size_t c = c0; c < c1; ++c)
      for (std::size_t k = c * kChunk; k < std::min(samples, (c + 1) * kChunk); ++k)
        if (const std::optional<float> v = fn(k * 5)) parts[c].push_back(*v);
  });
  std::size_t total = 0;
  for (const auto& part : parts) total += part.size();
  Samples out(total);
  auto at = out.begin();
  for (const auto& part : parts) at = std::copy(part.begin(), part.end(), at);
  return out;
}

}  // namespace

std::optional<Agreed> agree(const Anchor& anchor, const Img& frame, std::span<const float> coverage) {
  const std::size_t w = frame.width, h = frame.height, n = w * h;
  const float* levels = decoded_levels().data();
  const float* F = frame.data.data();
  Samples sample = every_fifth(n, [&](std::size_t p) -> std::optional<float> {
    const Compared c = compare(anchor, levels, F, coverage, p);
    if (!c.usable) return std::nullopt;
    return c.frame / std::max(c.anchor, 1e-6f);
  });
  if (sample.size() < 100) return std::nullopt;
  const float ratio = std::max(median_of(sample), 1e-6f);
  auto residual = [&](const Compared& c) { return std::fabs(std::log((c.frame / ratio + 0.001f) / (0.001f + c.anchor))); };
  sample = every_fifth(n, [&](std::size_t p) -> std::optional<float> {
    const Compared c = compare(anchor, levels, F, coverage, p);
    if (!c.usable) return std::nullopt;
    return residual(c);
  });
  const float thr = std::max(median_of(sample) * 5.9304f, 0.18f);  // four robust standard deviations

  Img q = Img::unfilled(w, h, 1);
  pixel_rows(w, h, [&](std::size_t p) {
    const Compared c = compare(anchor, levels, F, coverage, p);
    const float t = (c.usable ? residual(c) : 0.0f) / thr;
    const float t2 = t * t;
    q.data[p] = 1.0f / (t2 * t2 + 1.0f);
  });
  Img half = pyramid::down(q);
  q = Img();
  return Agreed{ratio, pyramid::down(half)};
}

void hold(const Anchor& anchor, const Agreed& agreed, Img& frame) {
  const std::size_t w = frame.width, h = frame.height;
  const float* levels = decoded_levels().data();
  const Img smooth = pyramid::up(
      pyramid::up(agreed.quarter, std::max<std::size_t>(1, (w + 1) / 2), std::max<std::size_t>(1, (h + 1) / 2)), w, h);
  pixel_rows(w, h, [&](std::size_t p) {
    const float s = std::clamp(smooth.data[p], 0.0f, 1.0f);
    const float A = s * s;
    if (A >= 0.999f) return;
    float* F = frame.data.data() + p * 3;
    const std::uint16_t* a = anchor.samples.data() + p * 3;
    for (int c = 0; c < 3; ++c) {
      const float v = std::min(levels[a[c]] * agreed.ratio, 1.0f) * (1.0f - A) + decode_warped(F[c]) * A;
      F[c] = encode(v);
    }
  });
}

std::optional<Img> agreement(const Anchor& anchor, const Img& frame, std::span<const float> coverage) {
  const std::optional<Agreed> agreed = agree(anchor, frame, coverage);
  if (!agreed) return std::nullopt;
  Img out = frame;
  hold(anchor, *agreed, out);
  return out;
}

Samples local_energy(const Img& level, std::size_t radius) {
  const std::size_t w = level.width, h = level.height;
  Samples e0(w * h), e1(w * h), e(w * h);
  pixel_rows(w, h, [&](std::size_t p) { e0[p] = std::fabs(luma::rec709(level.data.data() + p * 3)); });
  // Each window sum runs from zero over its samples in ascending order; the
  // loops visit the window's offsets outermost so that the inner loop runs
  // along a row, the same additions in the same order for every sample.
  parallel::for_rows(static_cast<std::uint32_t>(h), w * (2 * radius + 1), [&](std::uint32_t y0, std::uint32_t y1) {
    std::vector<float> s(w);
    for (std::size_t y = y0; y < y1; ++y) {
      const float* in = e0.data() + y * w;
      float* out = e1.data() + y * w;
      // The columns whose window is clipped by an edge, one by one.
      auto clipped = [&](std::size_t x) {
        const std::size_t lo = x > radius ? x - radius : 0, hi = std::min(w - 1, x + radius);
        float acc = 0.0f;
        for (std::size_t k = lo; k <= hi; ++k) acc += in[k];
        out[x] = acc / static_cast<float>(hi - lo + 1);
      };
      if (w <= 2 * radius) {
        for (std::size_t x = 0; x < w; ++x) clipped(x);
        continue;
      }
      const std::size_t x1 = w - radius;  // columns [radius, x1) see their whole window
      std::fill(s.begin() + radius, s.begin() + x1, 0.0f);
      for (std::size_t t = 0; t <= 2 * radius; ++t) {
        for (std::size_t x = radius; x < x1; ++x) s[x] += in[x - radius + t];
      }
      const auto n = static_cast<float>(2 * radius + 1);
      for (std::size_t x = radius; x < x1; ++x) out[x] = s[x] / n;
      for (std::size_t x = 0; x < radius; ++x) clipped(x);
      for (std::size_t x = x1; x < w; ++x) clipped(x);
    }
  });
  parallel::for_rows(static_cast<std::uint32_t>(h), w * (2 * radius + 1), [&](std::uint32_t y0, std::uint32_t y1) {
    std::vector<float> s(w);
    for (std::size_t y = y0; y < y1; ++y) {
      const std::size_t lo = y > radius ? y - radius : 0, hi = std::min(h - 1, y + radius);
      std::fill(s.begin(), s.end(), 0.0f);
      for (std::size_t k = lo; k <= hi; ++k) {
        const float* row = e1.data() + k * w;
        for (std::size_t x = 0; x < w; ++x) s[x] += row[x];
      }
      const auto n = static_cast<float>(hi - lo + 1);
      float* out = e.data() + y * w;
      for (std::size_t x = 0; x < w; ++x) out[x] = s[x] / n;
    }
  });
  return e;
}

// ------------------------------------------------------------ the states

namespace {

struct MeanState {
  Samples sums, counts;
};
struct PickState {  // lighten and darken
  Samples chosen;
  std::vector<float> chosen_luma;
  bool lighten;
};
struct MedianState {
  struct Stored {
    std::unique_ptr<std::uint16_t[]> samples;  // every one written when the frame is stored
    std::unique_ptr<std::uint8_t[]> flags;
  };
  std::vector<Stored> frames;
};
struct NoiseState {
  Samples anchor, sums, weights;
  bool hold;
};
// Exposure fusion in two passes over the frames: the first weighs them
// (the hold on movement compares each with the anchor, and the weights are
// summed per pixel), the second blends each frame's Laplacian pyramid with
// the Gaussian pyramid of its share of every pixel's weight. The shares of
// a pixel add up to 1, and so do their blurred levels, so the blend needs
// no sums of weights.
struct HdrState {
  bool hold;
  std::size_t pass = 0, seen = 0;
  std::optional<Anchor> anchor;
  bool offered = false;                       // the anchor is the reference's own levels
  std::vector<std::optional<Agreed>> agreed;  // per frame of the first pass
  Samples total;                              // every frame's weight, summed per pixel
  std::vector<Img> colour;                    // per-level sums of the blend
};
struct FocusState {
  std::size_t radius;
  std::vector<Img> detail;
  std::vector<std::vector<float>> best;
  Img residual, counts;
};

// w x h x c zero samples, written on the pool.
Samples zeros(std::size_t w, std::size_t h, std::size_t c) { return std::move(Img(w, h, c).data); }

}  // namespace

struct Merger::State {
  std::size_t width, height;
  std::variant<MeanState, PickState, MedianState, NoiseState, HdrState, FocusState> s;
};

Merger::Merger(Mode mode, std::size_t width, std::size_t height, const Settings& settings)
    : state_(std::make_unique<State>()) {
  state_->width = width;
  state_->height = height;
  const std::size_t n = width * height;
  switch (mode) {
    case Mode::Mean:
      state_->s = MeanState{zeros(width, height, 3), zeros(width, height, 1)};
      break;
    case Mode::Lighten:
    case Mode::Darken: {
      const bool lighten = mode == Mode::Lighten;
      state_->s = PickState{zeros(width, height, 3), std::vector<float>(n, lighten ? kLowest : kHighest), lighten};
      break;
    }
    case Mode::Median:
      state_->s = MedianState{};
      break;
    case Mode::Noise:
      state_->s = NoiseState{{}, zeros(width, height, 3), zeros(width, height, 1), settings.hold_movement};
      break;
    case Mode::Hdr: {
      HdrState hdr;
      hdr.hold = settings.hold_movement;
      state_->s = std::move(hdr);
      break;
    }
    case Mode::Focus:
    default:  // panorama and mosaic never come here
      state_->s = FocusState{std::max<std::size_t>(1, std::min<std::size_t>(settings.transitions, 8)), {}, {}, {}, {}};
      break;
  }
}

Merger::Merger(Merger&&) noexcept = default;
Merger& Merger::operator=(Merger&&) noexcept = default;
Merger::~Merger() = default;

void Merger::add(Img frame, std::span<const float> coverage) { fold(std::move(frame), coverage, nullptr); }

void Merger::add(Img frame, Samples&& coverage) {
  Samples owned = std::move(coverage);
  fold(std::move(frame), owned, &owned);
}

// `owned`, when given, holds the coverage and may be let go once read.
void Merger::fold(Img frame, std::span<const float> coverage, Samples* owned) {
  // The frame's fusion weights; a coverage handed over becomes them, so
  // that the frame never holds both.
  auto weight_of = [&](const Img& frame) {
    if (!owned) return fusion_weight(frame, coverage);
    weigh(frame, coverage, owned->data());
    coverage = {};
    return Img(frame.width, frame.height, 1, std::move(*owned));
  };
  const std::size_t w = state_->width, h = state_->height, n = w * h;
  const float* F = frame.data.data();
  std::visit(
      [&]<class S>(S& st) {
        if constexpr (std::is_same_v<S, MeanState>) {
          pixel_rows(w, h, [&](std::size_t p) {
            if (!(coverage[p] > 0.0f)) return;
            for (int c = 0; c < 3; ++c) st.sums[p * 3 + c] += decode(F[p * 3 + c]);
            st.counts[p] += 1.0f;
          });
        } else if constexpr (std::is_same_v<S, PickState>) {
          pixel_rows(w, h, [&](std::size_t p) {
            if (!(coverage[p] > 0.0f)) return;
            const float Y = luma::rec709(F + p * 3);
            if (st.lighten ? Y > st.chosen_luma[p] : Y < st.chosen_luma[p]) {
              st.chosen_luma[p] = Y;
              std::copy_n(F + p * 3, 3, st.chosen.data() + p * 3);
            }
          });
        } else if constexpr (std::is_same_v<S, MedianState>) {
          MedianState::Stored stored{std::make_unique_for_overwrite<std::uint16_t[]>(n * 3),
                                     std::make_unique_for_overwrite<std::uint8_t[]>(n)};
          pixel_rows(w, h, [&](std::size_t p) {
            for (int c = 0; c < 3; ++c) stored.samples[p * 3 + c] = to_u16(F[p * 3 + c]);
            stored.flags[p] = coverage[p] > 0.0f ? 1 : 0;
          });
          st.frames.push_back(std::move(stored));
        } else if constexpr (std::is_same_v<S, NoiseState>) {
          Samples lin = linear_rgb(frame);
          if (st.anchor.empty()) st.anchor = lin;
          Samples d(n);
          pixel_rows(w, h, [&](std::size_t p) {
            d[p] = std::fabs(luma::rec709(lin.data() + p * 3) - luma::rec709(st.anchor.data() + p * 3));
          });
          std::vector<float> sample;
          for (std::size_t p = 0; p < n; p += 7)
            if (coverage[p] > 0.0f) sample.push_back(d[p]);
          const float sigma = sample.empty() ? 1e-4f : std::max(1.4826f * median_of(sample), 1e-4f);
          pixel_rows(w, h, [&](std::size_t p) {
            if (!(coverage[p] > 0.0f)) return;
            float wt = 1.0f;
            if (st.hold) {
              const float a = d[p] / (3.0f * sigma);
              const float b = 1.0f + a * a;
              wt = 1.0f / (b * b);
            }
            for (int c = 0; c < 3; ++c) st.sums[p * 3 + c] += wt * lin[p * 3 + c];
            st.weights[p] += wt;
          });
        } else if constexpr (std::is_same_v<S, HdrState>) {
          if (st.pass == 0) {
            if (st.hold) {
              if (st.agreed.empty()) {  // the reference
                if (!st.anchor) st.anchor.emplace(frame);
                st.agreed.emplace_back();
              } else {
                std::optional<Agreed> a = agree(*st.anchor, frame, coverage);
                st.agreed.push_back(std::move(a));
              }
              if (st.agreed.back()) hold(*st.anchor, *st.agreed.back(), frame);
              // What the comparison let go (the smoothed agreement, frame-sized)
              // would sit idle beside the weights and pyramids to come.
              scratch::release_idle();
            }
            const Img weight = weight_of(frame);
            if (st.total.empty()) st.total = zeros(w, h, 1);
            pixel_rows(w, h, [&](std::size_t p) { st.total[p] += weight.data[p]; });
            return;
          }
          const std::size_t k = st.seen++;
          if (st.hold && k < st.agreed.size() && st.agreed[k]) {
            hold(*st.anchor, *st.agreed[k], frame);
            scratch::release_idle();
          }
          Img share = weight_of(frame);
          pixel_rows(w, h, [&](std::size_t p) { share.data[p] /= st.total[p]; });
          const std::size_t L = level_count(w, h);
          // The first frame's products are the sums so far: they are made in
          // place in its own levels, which become the sums (a pyramid of
          // zeros beside the frame's levels would be the pass's peak).
          const bool first = st.colour.empty();
          // Level by level, so that only two Gaussian levels of the frame
          // and of its share are held at a time: level l of the Laplacian is
          // made in place from G_l and G_l+1 and folded in at once.
          Img g = std::move(frame);
          for (std::size_t l = 0; l < L; ++l) {
            Img coarser, coarser_share;
            if (l + 1 < L) {
              coarser = pyramid::down(g);
              coarser_share = pyramid::down(share);
              pyramid::subtract_expanded(g, coarser);
            }
            if (first) {
              pixel_rows(g.width, g.height, [&](std::size_t p) {
                const float gv = share.data[p];
                for (int c = 0; c < 3; ++c) g.data[p * 3 + c] = gv * g.data[p * 3 + c];
              });
              st.colour.push_back(std::move(g));
            } else {
              Img& cs = st.colour[l];
              pixel_rows(g.width, g.height, [&](std::size_t p) {
                const float gv = share.data[p];
                for (int c = 0; c < 3; ++c) cs.data[p * 3 + c] += gv * g.data[p * 3 + c];
              });
            }
            g = std::move(coarser);
            share = std::move(coarser_share);
          }
        } else {  // FocusState
          const std::size_t L = level_count(w, h);
          const std::vector<Img> lap = pyramid::laplacian(std::move(frame), L);
          // A frame that covers every pixel (every frame that was not
          // warped) covers every pixel of every level too: the reduce's
          // weights add up to exactly 1, so its mask pyramid is all ones.
          const bool whole = std::all_of(coverage.begin(), coverage.end(), [](float v) { return v == 1.0f; });
          std::vector<Img> m;
          if (!whole) m = pyramid::gaussian(Img(w, h, 1, Samples(coverage.begin(), coverage.end())), L);
          auto covered = [&](std::size_t l, std::size_t p) { return whole || m[l].data[p] > 0.99f; };
          if (st.residual.data.empty()) {
            for (std::size_t l = 0; l + 1 < L; ++l) {
              st.detail.emplace_back(lap[l].width, lap[l].height, 3);
              st.best.emplace_back(lap[l].pixels(), kLowest);
            }
            st.residual = Img(lap[L - 1].width, lap[L - 1].height, 3);
            st.counts = Img(lap[L - 1].width, lap[L - 1].height, 1);
          }
          for (std::size_t l = 0; l + 1 < L; ++l) {
            const Samples e = local_energy(lap[l], st.radius);
            const Img& lp = lap[l];
            pixel_rows(lp.width, lp.height, [&](std::size_t p) {
              if (covered(l, p) && e[p] > st.best[l][p]) {
                st.best[l][p] = e[p];
                std::copy_n(lp.data.data() + p * 3, 3, st.detail[l].data.data() + p * 3);
              }
            });
          }
          const Img& top = lap[L - 1];
          pixel_rows(top.width, top.height, [&](std::size_t p) {
            if (!covered(L - 1, p)) return;
            for (int c = 0; c < 3; ++c) st.residual.data[p * 3 + c] += top.data[p * 3 + c];
            st.counts.data[p] += 1.0f;
          });
        }
      },
      state_->s);
}

namespace {
// Batcher's odd-even merge sort of m elements as its comparators (a, b),
// a < b: after min into a and max into b for each in turn, the elements are
// in ascending order. (The network of the next power of two, less the
// comparators that reach past m: those would compare with +infinity.)
std::vector<std::pair<std::size_t, std::size_t>> sorting_network(std::size_t m) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t p = 1; p < m; p *= 2)
    for (std::size_t k = p; k >= 1; k /= 2)
      for (std::size_t j = k % p; j + k < m; j += 2 * k)
        for (std::size_t i = 0; i < std::min(k, m - j - k); ++i)
          if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) out.emplace_back(i + j, i + j + k);
  return out;
}

void clamp_unit(Img& img) {
  pixel_rows(img.width, img.height, [&](std::size_t p) {
    for (int c = 0; c < 3; ++c) img.data[p * 3 + c] = std::clamp(img.data[p * 3 + c], 0.0f, 1.0f);
  });
}
}  // namespace

std::size_t Merger::passes() const noexcept { return std::holds_alternative<HdrState>(state_->s) ? 2 : 1; }

void Merger::offer_levels(lx_image::samples::Vector<std::uint16_t>& levels) {
  auto* st = std::get_if<HdrState>(&state_->s);
  if (!st || !st->hold || st->pass != 0 || !st->agreed.empty() || st->anchor) return;
  st->anchor.emplace(std::move(levels));
  levels = {};
  st->offered = true;
}

std::span<const std::uint16_t> Merger::reference_levels() const noexcept {
  const auto* st = std::get_if<HdrState>(&state_->s);
  if (!st || !st->offered || !st->anchor) return {};
  return st->anchor->samples;
}

void Merger::next_pass() {
  if (auto* st = std::get_if<HdrState>(&state_->s)) {
    st->pass = 1;
    st->seen = 0;
  }
}

Img Merger::finish() && {
  const std::size_t w = state_->width, h = state_->height;
  Img out;
  std::visit(
      [&]<class S>(S& st) {
        if constexpr (std::is_same_v<S, MeanState>) {
          out = Img::unfilled(w, h, 3);
          pixel_rows(w, h, [&](std::size_t p) {
            const float d = std::max(st.counts[p], 1.0f);
            for (int c = 0; c < 3; ++c) out.data[p * 3 + c] = encode(st.sums[p * 3 + c] / d);
          });
        } else if constexpr (std::is_same_v<S, PickState>) {
          out = Img(w, h, 3, std::move(st.chosen));
        } else if constexpr (std::is_same_v<S, MedianState>) {
          out = Img(w, h, 3);  // a pixel no frame covers stays black
          const std::size_t m = st.frames.size(), row = w * 3;
          const auto network = sorting_network(m);
          parallel::for_rows(static_cast<std::uint32_t>(h), row * m, [&](std::uint32_t y0, std::uint32_t y1) {
            std::vector<std::uint16_t> values, lanes(m * row);
            values.reserve(m);
            for (std::size_t y = y0; y < y1; ++y) {
              const std::size_t p0 = y * w;
              const bool whole = std::all_of(st.frames.begin(), st.frames.end(), [&](const auto& f) {
                return std::all_of(f.flags.get() + p0, f.flags.get() + p0 + w, [](std::uint8_t v) { return v != 0; });
              });
              if (whole) {
                // Every frame covers the row: its samples are sorted across
                // the frames all at once, lane by lane.
                for (std::size_t k = 0; k < m; ++k)
                  std::copy_n(st.frames[k].samples.get() + p0 * 3, row, lanes.data() + k * row);
                for (const auto& [a, b] : network) {
                  std::uint16_t* A = lanes.data() + a * row;
                  std::uint16_t* B = lanes.data() + b * row;
                  for (std::size_t i = 0; i < row; ++i) {
                    const std::uint16_t lo = std::min(A[i], B[i]), hi = std::max(A[i], B[i]);
                    A[i] = lo;
                    B[i] = hi;
                  }
                }
                const std::uint16_t* mid = lanes.data() + (m / 2) * row;
                for (std::size_t i = 0; i < row; ++i) out.data[p0 * 3 + i] = static_cast<float>(mid[i]) / 65535.0f;
                continue;
              }
              for (std::size_t p = p0; p < p0 + w; ++p)
                for (int c = 0; c < 3; ++c) {
                  values.clear();
                  for (const auto& f : st.frames)
                    if (f.flags[p]) values.push_back(f.samples[p * 3 + c]);
                  if (values.empty()) continue;
                  auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
                  std::nth_element(values.begin(), mid, values.end());
                  out.data[p * 3 + c] = static_cast<float>(*mid) / 65535.0f;
                }
            }
          });
        } else if constexpr (std::is_same_v<S, NoiseState>) {
          out = Img::unfilled(w, h, 3);
          pixel_rows(w, h, [&](std::size_t p) {
            const float d = st.weights[p] > 1e-6f ? st.weights[p] : 1e-6f;
            for (int c = 0; c < 3; ++c) out.data[p * 3 + c] = encode(st.sums[p * 3 + c] / d);
          });
        } else if constexpr (std::is_same_v<S, HdrState>) {
          st.anchor.reset();
          st.total = {};
          if (st.colour.empty()) {  // never blended: finish called before the second pass
            out = Img(w, h, 3);
            return;
          }
          out = pyramid::collapse(std::move(st.colour));
          clamp_unit(out);
        } else {
          Img& res = st.residual;
          pixel_rows(res.width, res.height, [&](std::size_t p) {
            const float d = std::max(st.counts.data[p], 1.0f);
            for (int c = 0; c < 3; ++c) res.data[p * 3 + c] /= d;
          });
          st.detail.push_back(std::move(res));
          out = pyramid::collapse(std::move(st.detail));
          clamp_unit(out);
        }
      },
      state_->s);
  state_.reset();
  return out;
}

}  // namespace lx_image::stack::merge
