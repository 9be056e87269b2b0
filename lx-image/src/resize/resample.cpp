// Separable resampling: per-axis weight tables built once, then for each
// output row a vertical pass straight from the source rows into one float
// row, and a horizontal pass from that row into the output.
//
// Vertical first: the vertical pass walks contiguous samples (it vectorises
// fully, whatever the channel count) and the awkward horizontal pass then
// runs on the few output rows only. Every output row reads the source alone,
// so strips need no shared scratch and no row is computed twice, however
// small the strips the pool cuts.
#include "lx_image/resize.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <type_traits>
#include <vector>

#include "lx_core/simd_targets.hpp"
#include "lx_image/numeric.hpp"
#include "../simd.hpp"

#if LX_SIMD_TARGETS
// g++ 12's AVX-512 shuffles start from an undefined register, which its
// own header then reports as used uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

namespace lx_image::resize {
namespace {

// Samples per block of the vertical pass: the block's accumulators stay in
// the first-level cache while every tap adds its source row to them.
constexpr std::size_t kBlock = 256;

// Four floats as one SSE register (GCC's vector extension): a pixel of three
// or four channels accumulates in one register, one multiply-add per tap.
using V4 = float __attribute__((vector_size(16)));
// Floats behind each filtered row that the horizontal loads may touch.
constexpr std::size_t kPadding = 8;
using V4i = std::int32_t __attribute__((vector_size(16)));

// The hot loops are compiled for plain x86-64, for AVX2 and for AVX-512,
// and the loader picks the one the processor runs (all give the same bits;
// see lx_core/simd_targets.hpp).

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

double filter_support(Filter f) {
  switch (f) {
    case Filter::Triangle: return 1.0;
    case Filter::CatmullRom: return 2.0;
    case Filter::Lanczos3: return 3.0;
  }
  return 1.0;
}

double filter_value(Filter f, double x) {
  x = std::fabs(x);
  switch (f) {
    case Filter::Triangle: return x < 1.0 ? 1.0 - x : 0.0;
    case Filter::CatmullRom: {
      // Keys' cubic with a = -0.5.
      if (x < 1.0) return (1.5 * x - 2.5) * x * x + 1.0;
      if (x < 2.0) return ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0;
      return 0.0;
    }
    case Filter::Lanczos3: return x < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
  }
  return 0.0;
}

// The weights of one axis: output i reads inputs start[i] .. start[i] +
// count[i] - 1 with weights[i * taps ...].
struct Axis {
  std::vector<std::uint32_t> start;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;
  std::uint32_t taps = 0;
};

Axis make_axis(std::uint32_t in, std::uint32_t out, Filter filter) {
  Axis a;
  a.start.resize(out);
  a.count.resize(out);
  if (in == out) {
    // The same size: each output is its input (no smoothing of a kept axis).
    a.taps = 1;
    a.weights.assign(out, 1.0f);
    for (std::uint32_t i = 0; i < out; ++i) {
      a.start[i] = i;
      a.count[i] = 1;
    }
    return a;
  }
  const double scale = static_cast<double>(in) / out;
  const double filter_scale = std::max(scale, 1.0);
  const double support = filter_support(filter) * filter_scale;
  a.taps = static_cast<std::uint32_t>(std::ceil(support)) * 2 + 1;
  a.weights.assign(std::size_t{out} * a.taps, 0.0f);
  std::vector<double> w(a.taps);
  for (std::uint32_t i = 0; i < out; ++i) {
    const double center = (i + 0.5) * scale;
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(center - support + 0.5)));
    auto hi = static_cast<std::int64_t>(std::min<double>(in, std::floor(center + support + 0.5)));
    hi = std::min<std::int64_t>(hi, lo + a.taps);
    double sum = 0.0;
    std::uint32_t n = 0;
    for (std::int64_t x = lo; x < hi; ++x, ++n) {
      w[n] = filter_value(filter, (static_cast<double>(x) - center + 0.5) / filter_scale);
      sum += w[n];
    }
    if (n == 0) {  // cannot happen for in >= 1, kept for safety: nearest input
      a.start[i] = static_cast<std::uint32_t>(std::min<double>(in - 1, std::floor(center)));
      a.count[i] = 1;
      a.weights[std::size_t{i} * a.taps] = 1.0f;
      continue;
    }
    a.start[i] = static_cast<std::uint32_t>(lo);
    a.count[i] = n;
    for (std::uint32_t k = 0; k < n; ++k)
      a.weights[std::size_t{i} * a.taps + k] = static_cast<float>(sum != 0.0 ? w[k] / sum : (k == 0 ? 1.0 : 0.0));
  }
  return a;
}

template <class T>
T store(float v) noexcept {
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    return num::to_u8(v);
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return num::to_u16(v);
  } else {
    return v;
  }
}

// out[i] = sum over k of w[k] * rows[k][i], i < n, taps added in order k.
template <class T>
[[gnu::always_inline]] inline void vertical_kernel(const T* const* rows, const float* w, std::uint32_t count,
                                                   std::size_t n, float* out) {
  for (std::size_t i0 = 0; i0 < n; i0 += kBlock) {
    const std::size_t len = std::min(kBlock, n - i0);
    float* o = out + i0;
    const T* r0 = rows[0] + i0;
    const float w0 = w[0];
    for (std::size_t i = 0; i < len; ++i) o[i] = w0 * static_cast<float>(r0[i]);
    // Four taps per pass over the block: each sample still adds them one
    // after the other, with a quarter of the loads and stores of its sum.
    std::uint32_t k = 1;
    for (; k + 4 <= count; k += 4) {
      const T *ra = rows[k] + i0, *rb = rows[k + 1] + i0, *rc = rows[k + 2] + i0, *rd = rows[k + 3] + i0;
      const float wa = w[k], wb = w[k + 1], wc = w[k + 2], wd = w[k + 3];
      for (std::size_t i = 0; i < len; ++i)
        o[i] = (((o[i] + wa * static_cast<float>(ra[i])) + wb * static_cast<float>(rb[i])) +
                wc * static_cast<float>(rc[i])) +
               wd * static_cast<float>(rd[i]);
    }
    for (; k < count; ++k) {
      const T* r = rows[k] + i0;
      const float wk = w[k];
      for (std::size_t i = 0; i < len; ++i) o[i] += wk * static_cast<float>(r[i]);
    }
  }
}

LX_CLONES(LX_V4_TARGET, LX_V3_TARGET)
void vertical_u8(const std::uint8_t* const* rows, const float* w, std::uint32_t count, std::size_t n, float* out) {
  vertical_kernel(rows, w, count, n, out);
}
LX_CLONES(LX_V4_TARGET, LX_V3_TARGET)
void vertical_u16(const std::uint16_t* const* rows, const float* w, std::uint32_t count, std::size_t n, float* out) {
  vertical_kernel(rows, w, count, n, out);
}
LX_CLONES(LX_V4_TARGET, LX_V3_TARGET)
void vertical_f32(const float* const* rows, const float* w, std::uint32_t count, std::size_t n, float* out) {
  vertical_kernel(rows, w, count, n, out);
}

#if LX_SIMD_TARGETS
// vertical_u8 on AVX-512: four registers of sixteen sums stay in registers
// while every tap adds its row's samples to them, in order, so that a sum
// is neither stored nor loaded between taps and each sample is widened to
// a float straight from its byte. The same products and sums as
// vertical_kernel's: the same bits.
LX_LANES_AVX512 __m512 widened(const std::uint8_t* p) noexcept {
  return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}
LX_LANES_AVX512 __m512 widened(const std::uint8_t* p, __mmask16 m) noexcept {
  return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(m, p)));
}
LX_KERNEL_AVX512 void vertical_u8_lanes(const std::uint8_t* const* rows, const float* w, std::uint32_t count,
                                        std::size_t n, float* out) {
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512 w0 = _mm512_set1_ps(w[0]);
    const std::uint8_t* r = rows[0] + i;
    __m512 a = _mm512_mul_ps(w0, widened(r)), b = _mm512_mul_ps(w0, widened(r + 16));
    __m512 c = _mm512_mul_ps(w0, widened(r + 32)), d = _mm512_mul_ps(w0, widened(r + 48));
    for (std::uint32_t k = 1; k < count; ++k) {
      const __m512 wk = _mm512_set1_ps(w[k]);
      r = rows[k] + i;
      a = _mm512_add_ps(a, _mm512_mul_ps(wk, widened(r)));
      b = _mm512_add_ps(b, _mm512_mul_ps(wk, widened(r + 16)));
      c = _mm512_add_ps(c, _mm512_mul_ps(wk, widened(r + 32)));
      d = _mm512_add_ps(d, _mm512_mul_ps(wk, widened(r + 48)));
    }
    _mm512_storeu_ps(out + i, a);
    _mm512_storeu_ps(out + i + 16, b);
    _mm512_storeu_ps(out + i + 32, c);
    _mm512_storeu_ps(out + i + 48, d);
  }
  for (; i < n; i += 16) {
    const __mmask16 m = static_cast<__mmask16>(n - i >= 16 ? 0xFFFF : (1u << (n - i)) - 1);
    __m512 a = _mm512_mul_ps(_mm512_set1_ps(w[0]), widened(rows[0] + i, m));
    for (std::uint32_t k = 1; k < count; ++k)
      a = _mm512_add_ps(a, _mm512_mul_ps(_mm512_set1_ps(w[k]), widened(rows[k] + i, m)));
    _mm512_mask_storeu_ps(out + i, m, a);
  }
}
#endif

void vertical_row(const std::uint8_t* const* rows, const float* w, std::uint32_t count, std::size_t n, float* out) {
#if LX_SIMD_TARGETS
  if (simd::avx512()) {
    vertical_u8_lanes(rows, w, count, n, out);
    return;
  }
#endif
  vertical_u8(rows, w, count, n, out);
}
void vertical_row(const std::uint16_t* const* rows, const float* w, std::uint32_t count, std::size_t n, float* out) {
  vertical_u16(rows, w, count, n, out);
}
void vertical_row(const float* const* rows, const float* w, std::uint32_t count, std::size_t n, float* out) {
  vertical_f32(rows, w, count, n, out);
}

// num::to_u8 on four lanes at once: the same clamp, rounding and NaN rule.
[[gnu::always_inline]] inline V4i to_u8x4(V4 v) {
  const V4 zero = {0.0f, 0.0f, 0.0f, 0.0f};
  const V4 top = {255.0f, 255.0f, 255.0f, 255.0f};
  const V4 half = {0.5f, 0.5f, 0.5f, 0.5f};
  V4 c = v > zero ? v : zero;  // NaN -> 0
  c = c < top ? c : top;
  V4i i = __builtin_convertvector(c + half, V4i);
  i += __builtin_convertvector(i, V4) - half > c;  // a true lane is -1: the 0.49999997 case
  return i;
}

// One output row from one vertically filtered float row. For three channels
// each tap loads four floats (the pixel and the next pixel's first sample,
// hence one float of padding behind the row) and the fourth lane is dropped.
template <class T, unsigned C>
[[gnu::always_inline]] inline void horizontal_kernel(const float* in, const Axis& ax, T* dst) {
  const std::size_t out_w = ax.start.size();
  const float* weights = ax.weights.data();
  const std::uint32_t* starts = ax.start.data();
  const std::uint32_t* counts = ax.count.data();
  for (std::size_t x = 0; x < out_w; ++x) {
    const float* w = weights + x * ax.taps;
    const float* s = in + std::size_t{starts[x]} * C;
    const std::uint32_t count = counts[x];
    if constexpr (C == 3 || C == 4) {
      V4 acc = {0.0f, 0.0f, 0.0f, 0.0f};
      for (std::uint32_t k = 0; k < count; ++k) {
        V4 v;
        std::memcpy(&v, s + std::size_t{k} * C, sizeof v);
        acc += w[k] * v;
      }
      if constexpr (std::is_same_v<T, std::uint8_t>) {
        const V4i b = to_u8x4(acc);
        for (unsigned c = 0; c < C; ++c) dst[x * C + c] = static_cast<std::uint8_t>(b[c]);
      } else {
        for (unsigned c = 0; c < C; ++c) dst[x * C + c] = store<T>(acc[c]);
      }
    } else {
      if constexpr (C == 1) {
        // Four outputs at once: each sums its own taps in order, but the
        // four additions do not wait on each other.
        if (x + 4 <= out_w) {
          float acc[4] = {};
          const float* wl[4];
          const float* sl[4];
          for (std::size_t l = 0; l < 4; ++l) {
            wl[l] = weights + (x + l) * ax.taps;
            sl[l] = in + starts[x + l];
          }
          const std::uint32_t least = std::min(std::min(counts[x], counts[x + 1]), std::min(counts[x + 2], counts[x + 3]));
          const std::uint32_t most = std::max(std::max(counts[x], counts[x + 1]), std::max(counts[x + 2], counts[x + 3]));
          for (std::uint32_t k = 0; k < least; ++k)
            for (std::size_t l = 0; l < 4; ++l) acc[l] += wl[l][k] * sl[l][k];
          for (std::uint32_t k = least; k < most; ++k)
            for (std::size_t l = 0; l < 4; ++l)
              if (k < counts[x + l]) acc[l] += wl[l][k] * sl[l][k];
          for (std::size_t l = 0; l < 4; ++l) dst[x + l] = store<T>(acc[l]);
          x += 3;
          continue;
        }
      }
      float acc[C] = {};
      for (std::uint32_t k = 0; k < count; ++k)
        for (unsigned c = 0; c < C; ++c) acc[c] += w[k] * s[k * C + c];
      for (unsigned c = 0; c < C; ++c) dst[x * C + c] = store<T>(acc[c]);
    }
  }
}

using V8 = float __attribute__((vector_size(32)));

// Three-channel weights two taps at a time: for output x and tap pair j the
// eight lanes w[2j] x3, w[2j+1] x3, 0, 0, so that one eight-float load of two
// neighbouring pixels (and two samples beyond) takes one multiply-add.
//
// For the AVX-512 pass that makes up to sixteen outputs at once from the
// row's three channels apart, the outputs also go in groups: runs of at most
// sixteen neighbours whose first taps lie within kGroupSpread samples of the
// run's first output's. A group keeps, for each tap pair j, its outputs'
// weights of tap 2j and of tap 2j + 1 (zero past an output's own taps and in
// the lanes past its outputs), and each output's first tap counted from the
// group's. A group whose taps all lie within 32 samples of its first output's
// first tap (a mild reduction) keeps one window for all its taps. Runs of fewer than kLeastGroup outputs (a strong reduction, whose
// neighbours' taps lie far apart) are not worth sixteen lanes: their outputs
// take horizontal_rgb8's steps.
struct RgbWeights {
  std::vector<float> pairs;
  std::uint32_t in_width = 0;
  std::uint32_t padding = 0;  // samples behind each channel's row that a group may read
  struct Group {
    bool fits = false;
    bool held = false;        // every tap within the 32 samples from the first: one window
    std::uint32_t first = 0;  // its first output
    std::uint32_t outputs = 0;
    std::uint32_t base = 0;   // the first output's first tap
    std::uint32_t pairs = 0;  // tap pairs of its widest output
    std::size_t lanes = 0;    // where its weights start in `lanes`
  };
  std::vector<Group> groups;
  std::vector<std::int32_t> offsets;  // 16 a group
  std::vector<float> lanes;           // pairs x 2 x 16 a fitting group
};

constexpr std::uint32_t kGroup = 16;
// A group's window is two registers of sixteen samples of a channel, moved
// on two samples with each tap pair, so an output's first tap may lie up to
// 30 samples after the group's (its odd tap then is the window's last).
constexpr std::uint32_t kGroupSpread = 30;
constexpr std::uint32_t kLeastGroup = 8;

// Floats of the three channels' rows the sixteen-at-once pass works in.
std::size_t plane_floats(const RgbWeights& w) { return 3 * (std::size_t{w.in_width} + w.padding); }

RgbWeights rgb_pair_weights(const Axis& ax, std::uint32_t in_width) {
  const std::size_t pairs = (ax.taps + 1) / 2;
  RgbWeights out;
  out.in_width = in_width;
  // The last window starts at most 2 (pairs - 1) after the last first tap,
  // itself before the row's end, and is 32 samples wide.
  out.padding = static_cast<std::uint32_t>(2 * pairs + 2 * kGroup);
  out.pairs.assign(ax.start.size() * pairs * 8, 0.0f);
  for (std::size_t x = 0; x < ax.start.size(); ++x)
    for (std::uint32_t k = 0; k < ax.count[x]; ++k) {
      float* lane = out.pairs.data() + (x * pairs + k / 2) * 8 + (k % 2) * 3;
      lane[0] = lane[1] = lane[2] = ax.weights[x * ax.taps + k];
    }
  const std::uint32_t out_w = static_cast<std::uint32_t>(ax.start.size());
  for (std::uint32_t x0 = 0; x0 < out_w;) {
    RgbWeights::Group group;
    group.first = x0;
    group.base = ax.start[x0];
    std::uint32_t n = 1;
    while (n < kGroup && x0 + n < out_w && ax.start[x0 + n] - group.base <= kGroupSpread) ++n;
    group.outputs = n;
    group.fits = n >= kLeastGroup;
    if (group.fits) {
      std::uint32_t reach = 0;
      for (std::uint32_t l = 0; l < n; ++l) {
        const std::uint32_t p = (ax.count[x0 + l] + 1) / 2;
        group.pairs = std::max(group.pairs, p);
        reach = std::max(reach, ax.start[x0 + l] - group.base + 2 * p);
      }
      group.held = reach <= 2 * kGroup;
      group.lanes = out.lanes.size();
      out.lanes.resize(out.lanes.size() + std::size_t{group.pairs} * 2 * kGroup, 0.0f);
      const std::size_t g = out.groups.size();
      out.offsets.resize((g + 1) * kGroup, 0);
      for (std::uint32_t l = 0; l < n; ++l) {
        const std::size_t x = x0 + l;
        out.offsets[g * kGroup + l] = static_cast<std::int32_t>(ax.start[x] - group.base);
        for (std::uint32_t k = 0; k < ax.count[x]; ++k)
          out.lanes[group.lanes + (std::size_t{k / 2} * 2 + k % 2) * kGroup + l] = ax.weights[x * ax.taps + k];
      }
    } else {
      out.offsets.resize((out.groups.size() + 1) * kGroup, 0);
    }
    out.groups.push_back(group);
    x0 += n;
  }
  return out;
}

// Reads up to five floats past the last pixel (the padding behind the row);
// the lanes they land in carry zero weight or are dropped. Only for rows
// filtered from 8-bit samples, which are always finite.
//
// The outputs [x0, x1) of the row.
[[gnu::always_inline]] inline void horizontal_rgb8_steps(const float* in, const Axis& ax, const float* pair_weights,
                                                         std::size_t x0, std::size_t x1, std::uint8_t* dst) {
  const std::size_t pairs = (ax.taps + 1) / 2;
  for (std::size_t x = x0; x < x1; ++x) {
    const float* s = in + std::size_t{ax.start[x]} * 3;
    const float* w = pair_weights + x * pairs * 8;
    const std::uint32_t n = (ax.count[x] + 1) / 2;
    V8 acc = {};
    for (std::uint32_t j = 0; j < n; ++j) {
      V8 v, wj;
      std::memcpy(&v, s + std::size_t{j} * 6, sizeof v);
      std::memcpy(&wj, w + std::size_t{j} * 8, sizeof wj);
      acc += wj * v;
    }
    const V4 sum = V4{acc[0], acc[1], acc[2], 0.0f} + V4{acc[3], acc[4], acc[5], 0.0f};
    const V4i b = to_u8x4(sum);
    dst[x * 3] = static_cast<std::uint8_t>(b[0]);
    dst[x * 3 + 1] = static_cast<std::uint8_t>(b[1]);
    dst[x * 3 + 2] = static_cast<std::uint8_t>(b[2]);
  }
}
LX_CLONES(LX_V4_TARGET, LX_V3_TARGET)
void horizontal_rgb8(const float* in, const Axis& ax, const float* pair_weights, std::uint8_t* dst) {
  horizontal_rgb8_steps(in, ax, pair_weights, 0, ax.start.size(), dst);
}
LX_CLONES(LX_V4_TARGET, LX_V3_TARGET) void horizontal_rgba8(const float* in, const Axis& ax, std::uint8_t* dst) {
  horizontal_kernel<std::uint8_t, 4>(in, ax, dst);
}

#if LX_SIMD_TARGETS
// to_u8x4's steps on sixteen lanes.
LX_LANES_AVX512 __m512i to_u8x16(__m512 v) noexcept {
  const __m512 zero = _mm512_setzero_ps(), top = _mm512_set1_ps(255.0f), half = _mm512_set1_ps(0.5f);
  __m512 c = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(v, zero, _CMP_GT_OQ), zero, v);
  c = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(c, top, _CMP_LT_OQ), top, c);
  const __m512i i = _mm512_cvttps_epi32(_mm512_add_ps(c, half));
  const __mmask16 over = _mm512_cmp_ps_mask(_mm512_sub_ps(_mm512_cvtepi32_ps(i), half), c, _CMP_GT_OQ);
  return _mm512_mask_sub_epi32(i, over, i, _mm512_set1_epi32(1));
}

// horizontal_rgb8 on AVX-512 for up to sixteen outputs at once. The row's
// three channels are first laid apart into `planes` (plane_floats floats);
// for each tap pair j of a group, its taps 2j and 2j + 1 are then picked by
// permutes from a window of 32 samples of each channel starting 2j after
// the group's first tap (or at it for every pair, when the group's taps all
// lie within it), a register of the group's outputs per channel and
// tap parity. Each output adds the products of its even taps in order,
// those of its odd taps in order, and then the two sums, as
// horizontal_rgb8's lanes do, and a tap past its own adds a product of
// zero, which changes no sum: the bytes are the same. Groups too small to
// fit go through horizontal_rgb8's steps.
LX_KERNEL_AVX512 void horizontal_rgb8_groups(const float* in, const Axis& ax, const RgbWeights& weights,
                                             float* planes, std::uint8_t* dst) {
  const std::size_t in_w = weights.in_width, plane = in_w + weights.padding;
  float* const chan[3] = {planes, planes + plane, planes + 2 * plane};
  {
    // Sixteen pixels at a time: three registers of interleaved samples to
    // three of one channel each.
    alignas(64) static constexpr std::int32_t kFirst[3][16] = {
        {0, 3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 0, 0, 0, 0, 0},
        {1, 4, 7, 10, 13, 16, 19, 22, 25, 28, 31, 0, 0, 0, 0, 0},
        {2, 5, 8, 11, 14, 17, 20, 23, 26, 29, 0, 0, 0, 0, 0, 0}};
    alignas(64) static constexpr std::int32_t kThen[3][16] = {
        {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 17, 20, 23, 26, 29},
        {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 18, 21, 24, 27, 30},
        {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 19, 22, 25, 28, 31}};
    std::size_t x = 0;
    for (; x + kGroup <= in_w; x += kGroup) {
      const float* p = in + x * 3;
      const __m512 a = _mm512_loadu_ps(p), b = _mm512_loadu_ps(p + 16), c = _mm512_loadu_ps(p + 32);
      for (int k = 0; k < 3; ++k) {
        const __m512 ab = _mm512_permutex2var_ps(a, _mm512_load_si512(kFirst[k]), b);
        _mm512_storeu_ps(chan[k] + x, _mm512_permutex2var_ps(ab, _mm512_load_si512(kThen[k]), c));
      }
    }
    for (; x < in_w; ++x)
      for (int k = 0; k < 3; ++k) chan[k][x] = in[x * 3 + k];
    for (int k = 0; k < 3; ++k) std::fill_n(chan[k] + in_w, weights.padding, 0.0f);
  }
  // Output lanes of three registers of sixteen channels' bytes, in pixel
  // order: from R and G first, then B.
  alignas(64) static constexpr std::int32_t kRg[3][16] = {
      {0, 16, 0, 1, 17, 0, 2, 18, 0, 3, 19, 0, 4, 20, 0, 5},
      {21, 0, 6, 22, 0, 7, 23, 0, 8, 24, 0, 9, 25, 0, 10, 26},
      {0, 11, 27, 0, 12, 28, 0, 13, 29, 0, 14, 30, 0, 15, 31, 0}};
  alignas(64) static constexpr std::int32_t kB[3][16] = {
      {0, 1, 16, 3, 4, 17, 6, 7, 18, 9, 10, 19, 12, 13, 20, 15},
      {0, 21, 2, 3, 22, 5, 6, 23, 8, 9, 24, 11, 12, 25, 14, 15},
      {26, 1, 2, 27, 4, 5, 28, 7, 8, 29, 10, 11, 30, 13, 14, 31}};
  for (std::size_t g = 0; g < weights.groups.size(); ++g) {
    const RgbWeights::Group& group = weights.groups[g];
    const std::size_t x0 = group.first;
    if (!group.fits) {
      horizontal_rgb8_steps(in, ax, weights.pairs.data(), x0, x0 + group.outputs, dst);
      continue;
    }
    const __m512i first = _mm512_loadu_si512(weights.offsets.data() + g * kGroup);
    const __m512i second = _mm512_add_epi32(first, _mm512_set1_epi32(1));
    const float* lanes = weights.lanes.data() + group.lanes;
    __m512i bytes[3];
    for (int k = 0; k < 3; ++k) {
      const float* window = chan[k] + group.base;
      __m512 even = _mm512_setzero_ps(), odd = _mm512_setzero_ps();
      if (group.held) {
        const __m512 lo = _mm512_loadu_ps(window), hi = _mm512_loadu_ps(window + 16);
        __m512i tap = first;
        for (std::uint32_t j = 0; j < group.pairs; ++j) {
          const __m512 ve = _mm512_permutex2var_ps(lo, tap, hi);
          const __m512 vo = _mm512_permutex2var_ps(lo, _mm512_add_epi32(tap, _mm512_set1_epi32(1)), hi);
          even = _mm512_add_ps(even, _mm512_mul_ps(_mm512_loadu_ps(lanes + (2 * j) * kGroup), ve));
          odd = _mm512_add_ps(odd, _mm512_mul_ps(_mm512_loadu_ps(lanes + (2 * j + 1) * kGroup), vo));
          tap = _mm512_add_epi32(tap, _mm512_set1_epi32(2));
        }
      } else {
        for (std::uint32_t j = 0; j < group.pairs; ++j, window += 2) {
          const __m512 lo = _mm512_loadu_ps(window), hi = _mm512_loadu_ps(window + 16);
          const __m512 ve = _mm512_permutex2var_ps(lo, first, hi);
          const __m512 vo = _mm512_permutex2var_ps(lo, second, hi);
          even = _mm512_add_ps(even, _mm512_mul_ps(_mm512_loadu_ps(lanes + (2 * j) * kGroup), ve));
          odd = _mm512_add_ps(odd, _mm512_mul_ps(_mm512_loadu_ps(lanes + (2 * j + 1) * kGroup), vo));
        }
      }
      bytes[k] = to_u8x16(_mm512_add_ps(even, odd));
    }
    __m128i stores[3];
    for (int t = 0; t < 3; ++t) {
      const __m512i rg = _mm512_permutex2var_epi32(bytes[0], _mm512_load_si512(kRg[t]), bytes[1]);
      const __m512i rgb = _mm512_permutex2var_epi32(rg, _mm512_load_si512(kB[t]), bytes[2]);
      stores[t] = _mm512_cvtepi32_epi8(rgb);
    }
    std::uint8_t* out = dst + x0 * 3;
    if (group.outputs == kGroup) {
      for (int t = 0; t < 3; ++t) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * t), stores[t]);
    } else {
      // A shorter group writes its own outputs' bytes only.
      const __m512i all =
          _mm512_inserti32x4(_mm512_inserti32x4(_mm512_castsi128_si512(stores[0]), stores[1], 1), stores[2], 2);
      _mm512_mask_storeu_epi8(out, (__mmask64{1} << (3 * group.outputs)) - 1, all);
    }
  }
}
#endif

// `planes` holds plane_floats(pair_weights) floats for an 8-bit
// RGB row.
template <class T, unsigned C>
void horizontal_row(const float* in, const Axis& ax, const RgbWeights& pair_weights, [[maybe_unused]] float* planes,
                    T* dst) {
  if constexpr (std::is_same_v<T, std::uint8_t> && C == 3) {
#if LX_SIMD_TARGETS
    if (simd::avx512()) {
      horizontal_rgb8_groups(in, ax, pair_weights, planes, dst);
      return;
    }
#endif
    horizontal_rgb8(in, ax, pair_weights.pairs.data(), dst);
  } else if constexpr (std::is_same_v<T, std::uint8_t> && C == 4) {
    horizontal_rgba8(in, ax, dst);
  } else {
    horizontal_kernel<T, C>(in, ax, dst);
  }
}

}  // namespace

template <class T, unsigned C>
Image<T, C> resample(const Image<T, C>& src, std::uint32_t w, std::uint32_t h, Filter filter,
                     const parallel::Options& options) {
  w = std::max<std::uint32_t>(w, 1);
  h = std::max<std::uint32_t>(h, 1);
  Image<T, C> out(w, h);
  if (src.empty() || src.data.size() < src.pixel_count() * C) return out;
  if (w == src.width && h == src.height) return src;

  const Axis ax = make_axis(src.width, w, filter);
  const Axis ay = make_axis(src.height, h, filter);
  const std::size_t in_stride = src.row_stride();
  RgbWeights pair_weights;
  std::size_t planes = 0;  // behind the filtered row
  if constexpr (std::is_same_v<T, std::uint8_t> && C == 3) {
    pair_weights = rgb_pair_weights(ax, src.width);
    planes = plane_floats(pair_weights);
  }

  parallel::Options opts = options;
  opts.row_work = in_stride * ay.taps + std::size_t{w} * C * ax.taps;
  parallel::for_rows(h, opts, [&](std::uint32_t y0, std::uint32_t y1) {
    // One vertically filtered row, plus the padding horizontal_row reads
    // and its channels' rows; only the padding needs a value before the
    // first row is filtered.
    const auto column = std::make_unique_for_overwrite<float[]>(in_stride + kPadding + planes);
    std::fill_n(column.get() + in_stride, kPadding, 0.0f);
    std::vector<const T*> rows(ay.taps);
    for (std::uint32_t y = y0; y < y1; ++y) {
      const std::uint32_t count = ay.count[y];
      for (std::uint32_t k = 0; k < count; ++k) rows[k] = src.row(ay.start[y] + k);
      vertical_row(rows.data(), ay.weights.data() + std::size_t{y} * ay.taps, count, in_stride, column.get());
      horizontal_row<T, C>(column.get(), ax, pair_weights, column.get() + in_stride + kPadding, out.row(y));
    }
  });
  return out;
}

#define LX_RESAMPLE(T, C) \
  template Image<T, C> resample(const Image<T, C>&, std::uint32_t, std::uint32_t, Filter, const parallel::Options&);
LX_RESAMPLE(std::uint8_t, 1)
LX_RESAMPLE(std::uint8_t, 2)
LX_RESAMPLE(std::uint8_t, 3)
LX_RESAMPLE(std::uint8_t, 4)
LX_RESAMPLE(std::uint16_t, 1)
LX_RESAMPLE(std::uint16_t, 2)
LX_RESAMPLE(std::uint16_t, 3)
LX_RESAMPLE(std::uint16_t, 4)
LX_RESAMPLE(float, 1)
LX_RESAMPLE(float, 3)
LX_RESAMPLE(float, 4)
#undef LX_RESAMPLE

// The rows the vertical filter still needs sit in a ring of `taps` rows:
// output row y reads source rows [start, start + count) with count <= taps,
// and both ends only grow with y, so once row start + count - 1 is in, the
// rows it needs are the last `count` ones committed.
struct RgbRowFeed::State {
  // The filter weights, shared by the feeds of one resampling's ranges.
  struct Plan {
    Axis ax, ay;
    RgbWeights pair_weights;
  };
  std::shared_ptr<const Plan> plan;
  std::size_t stride = 0;
  std::uint32_t first_source = 0, end_source = 0;  // the source rows taken
  std::uint32_t committed = 0;                     // source rows in (counted from row 0)
  std::uint32_t made = 0, last = 0;                // next output row to make, and the end
  std::vector<std::uint8_t> ring;
  std::unique_ptr<float[]> column;
  std::vector<const std::uint8_t*> rows;
  RgbImage own;
  RgbImage* out = &own;
  RowSink sink;  // when set, `own` is one row, handed to it once made

  std::uint8_t* slot(std::uint32_t row) { return ring.data() + std::size_t{row % plan->ay.taps} * stride; }

  static std::shared_ptr<const Plan> plan_for(std::uint32_t in_width, std::uint32_t in_height, std::uint32_t width,
                                              std::uint32_t height) {
    if (in_width == 0 || in_height == 0) return nullptr;
    auto p = std::make_shared<Plan>();
    p->ax = make_axis(in_width, width, Filter::Lanczos3);
    p->ay = make_axis(in_height, height, Filter::Lanczos3);
    p->pair_weights = rgb_pair_weights(p->ax, in_width);
    return p;
  }

  void start(std::shared_ptr<const Plan> shared, std::uint32_t in_width, std::uint32_t first, std::uint32_t end) {
    made = first;
    last = end;
    plan = std::move(shared);
    if (!plan || first >= end) return;
    const Axis& ay = plan->ay;
    stride = std::size_t{in_width} * 3;
    ring.resize(stride * ay.taps);
    column = std::make_unique_for_overwrite<float[]>(stride + kPadding + plane_floats(plan->pair_weights));
    std::fill_n(column.get() + stride, kPadding, 0.0f);
    rows.resize(ay.taps);
    // Output rows read ever later source rows, so the range's first row
    // starts what it reads and its last row ends it.
    first_source = ay.start[first];
    end_source = ay.start[end - 1] + ay.count[end - 1];
    committed = first_source;
  }
};

RgbRowFeed::RgbRowFeed(std::uint32_t in_width, std::uint32_t in_height, std::uint32_t width, std::uint32_t height)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.own = RgbImage(std::max<std::uint32_t>(width, 1), std::max<std::uint32_t>(height, 1));
  s.start(State::plan_for(in_width, in_height, s.own.width, s.own.height), in_width, 0, s.own.height);
  // A whole feed takes every row, also those past what its last output row
  // reads.
  if (s.stride != 0) {
    s.first_source = s.committed = 0;
    s.end_source = in_height;
  }
}

RgbRowFeed::RgbRowFeed(std::uint32_t in_width, std::uint32_t in_height, std::uint32_t width, std::uint32_t height,
                       RowSink sink)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.sink = std::move(sink);
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  s.own = RgbImage(width, 1);
  s.start(State::plan_for(in_width, in_height, width, height), in_width, 0, height);
  if (s.stride != 0) {
    s.first_source = s.committed = 0;
    s.end_source = in_height;
  }
}

RgbRowFeed::RgbRowFeed() : state_(std::make_unique<State>()) {}

std::vector<RgbRowFeed> RgbRowFeed::ranges(std::uint32_t in_width, std::uint32_t in_height, RgbImage& out,
                                           std::span<const std::uint32_t> cuts) {
  std::vector<RgbRowFeed> feeds;
  if (cuts.size() < 2) return feeds;
  const std::shared_ptr<const State::Plan> plan = State::plan_for(in_width, in_height, out.width, out.height);
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    RgbRowFeed feed;
    feed.state_->out = &out;
    feed.state_->start(plan, in_width, std::min(cuts[i], out.height), std::min(cuts[i + 1], out.height));
    feeds.push_back(std::move(feed));
  }
  return feeds;
}

RgbRowFeed::RgbRowFeed(RgbRowFeed&&) noexcept = default;
RgbRowFeed::~RgbRowFeed() = default;

std::uint8_t* RgbRowFeed::next_row() {
  State& s = *state_;
  return s.committed < s.end_source ? s.slot(s.committed) : nullptr;
}

void RgbRowFeed::commit() {
  State& s = *state_;
  if (s.committed >= s.end_source) return;
  ++s.committed;
  const Axis& ay = s.plan->ay;
  while (s.made < s.last && ay.start[s.made] + ay.count[s.made] <= s.committed) {
    const std::uint32_t y = s.made++;
    const std::uint32_t count = ay.count[y];
    for (std::uint32_t k = 0; k < count; ++k) s.rows[k] = s.slot(ay.start[y] + k);
    vertical_row(s.rows.data(), ay.weights.data() + std::size_t{y} * ay.taps, count, s.stride, s.column.get());
    std::uint8_t* dst = s.sink ? s.own.row(0) : s.out->row(y);
    horizontal_row<std::uint8_t, 3>(s.column.get(), s.plan->ax, s.plan->pair_weights,
                                    s.column.get() + s.stride + kPadding, dst);
    if (s.sink) s.sink(y, dst, s.own.width, s.last);
  }
}

std::pair<std::uint32_t, std::uint32_t> RgbRowFeed::source_rows() const {
  return {state_->first_source, state_->end_source};
}

RgbImage RgbRowFeed::take() { return std::move(state_->own); }

RgbImage rgb(const RgbImage& frame, std::uint32_t w, std::uint32_t h) {
  return resample(frame, w, h, Filter::Lanczos3);
}

Size long_edge_size(std::uint32_t width, std::uint32_t height, std::uint32_t long_edge) noexcept {
  const std::uint32_t m = std::max(width, height);
  if (long_edge >= m) return {width, height};
  const float s = static_cast<float>(long_edge) / static_cast<float>(m);
  const auto side = [s](std::uint32_t v) {
    return std::max<std::uint32_t>(1, num::to_u32(static_cast<float>(v) * s));
  };
  return {side(width), side(height)};
}

DynamicImage to_long_edge(const DynamicImage& frame, std::uint32_t long_edge) {
  const std::uint32_t w = width_of(frame);
  const std::uint32_t h = height_of(frame);
  if (long_edge >= std::max(w, h)) return frame;
  const Size size = long_edge_size(w, h, long_edge);
  if (const auto* rgb8 = std::get_if<RgbImage>(&frame)) return rgb(*rgb8, size.width, size.height);
  return rgb(to_rgb8(frame), size.width, size.height);
}

}  // namespace lx_image::resize
