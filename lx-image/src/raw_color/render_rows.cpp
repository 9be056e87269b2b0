// Row kernels of the RAW colour rendering; see render_rows.hpp. Built with
// the options of the other row kernels (see CMakeLists.txt). A row is
// worked in chunks: the chunk's camera pixels are loaded into three planes,
// every step runs over the planes with its branches written as selections
// of values computed beforehand, and the result is interleaved at the end.
#include "render_rows.hpp"

#include <limits>

#include "../simd.hpp"
#include "../vmath.hpp"
#include "lx_core/srgb.hpp"
#include "lx_image/numeric.hpp"

namespace lx_image::raw_color::rows {
namespace {

constexpr std::size_t kChunk = 256;

LX_KERNEL_BODY void load(const float* px, std::size_t n, float* r, float* g, float* b) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    r[i] = px[3 * i];
    g[i] = px[3 * i + 1];
    b[i] = px[3 * i + 2];
  }
}

LX_KERNEL_BODY void load(const std::uint16_t* px, std::size_t n, float* r, float* g, float* b) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    r[i] = static_cast<float>(px[4 * i]) * (1.0f / 65535.0f);
    g[i] = static_cast<float>(px[4 * i + 1]) * (1.0f / 65535.0f);
    b[i] = static_cast<float>(px[4 * i + 2]) * (1.0f / 65535.0f);
  }
}

LX_KERNEL_BODY float unit(float v) noexcept { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

template <class Sample, std::size_t Stride>
LX_KERNEL_BODY void measure_body(const Sample* px, float* q, std::size_t n) noexcept {
  alignas(64) float r[kChunk], g[kChunk], b[kChunk];
  for (std::size_t x0 = 0; x0 < n; x0 += kChunk) {
    const std::size_t k = n - x0 < kChunk ? n - x0 : kChunk;
    load(px + x0 * Stride, k, r, g, b);
    for (std::size_t i = 0; i < k; ++i) {
      const float cr = unit(r[i]), cg = unit(g[i]), cb = unit(b[i]);
      // std::min({r, g, b}): the first smallest.
      float mn = cg < cr ? cg : cr;
      mn = cb < mn ? cb : mn;
      q[x0 + i] = (cr + cg + cb) * 0.5f / 3.0f + mn * 0.5f;
    }
  }
}

// The soft floor of one channel v with its camera value a, s = 0.05 mx.
LX_KERNEL_BODY float soft_floor(float v, float a, float s, float lim, float mx) noexcept {
  const float base = 0.35f * (a < 0.0f ? 0.0f : a);
  float d = v - base;
  const float soft = s * vmath::log(1.0f + vmath::exp(d / s));
  d = d <= lim ? soft : d;
  const float x = base + d;
  return mx > 0.0f ? (x < 0.0f ? 0.0f : x) : 0.0f;
}

// The highlight shoulder of one channel.
LX_KERNEL_BODY float shoulder(float x) noexcept {
  constexpr float knee = 0.85f;
  constexpr float room = 1.0f - knee;
  const float rolled = knee + room * (1.0f - vmath::exp(-(x - knee) / room));
  return x <= knee ? (x < 0.0f ? 0.0f : x) : rolled;
}

// Whether any of n values exceeds `limit` (an OR over lanes, so it
// vectorises): a chunk with none skips the step that only such values take.
LX_KERNEL_BODY bool any_above(const float* v, std::size_t n, float limit) noexcept {
  int any = 0;
  for (std::size_t i = 0; i < n; ++i) any |= v[i] > limit ? 1 : 0;
  return any != 0;
}

// to_linear_srgb over a chunk's planes, in place, a step at a time over the
// chunk (one channel a loop where the step is per channel): short loops the
// compiler keeps in registers. The desaturation and the shoulder change
// nothing where no value reaches them, so a chunk without such values
// skips them.
LX_KERNEL_BODY void to_linear(float* r, float* g, float* b, const float* q, std::size_t n, const Multipliers& gain,
                              const Mat3& m) noexcept {
  constexpr float lowest = -std::numeric_limits<float>::infinity();
  constexpr float knee = 0.85f;
  alignas(64) float a0[kChunk], a1[kChunk], a2[kChunk], s[kChunk], lim[kChunk], mx[kChunk];
  const float g0 = gain[0], g1 = gain[1], g2 = gain[2];
  for (std::size_t i = 0; i < n; ++i) {
    a0[i] = r[i] * g0;
    a1[i] = g[i] * g1;
    a2[i] = b[i] * g2;
    const float v0 = m[0] * a0[i] + m[1] * a1[i] + m[2] * a2[i];
    const float v1 = m[3] * a0[i] + m[4] * a1[i] + m[5] * a2[i];
    const float v2 = m[6] * a0[i] + m[7] * a1[i] + m[8] * a2[i];
    // The largest channel, NaN passed over.
    float top = v0 > lowest ? v0 : lowest;
    top = v1 > top ? v1 : top;
    top = v2 > top ? v2 : top;
    r[i] = v0;
    g[i] = v1;
    b[i] = v2;
    mx[i] = top;
    s[i] = 0.05f * top;
    lim[i] = 20.0f * s[i];
  }
  // Soft floor: s ln(1 + e^(d / s)) where d <= 20 s, when mx > 0.
  for (std::size_t i = 0; i < n; ++i) r[i] = soft_floor(r[i], a0[i], s[i], lim[i], mx[i]);
  for (std::size_t i = 0; i < n; ++i) g[i] = soft_floor(g[i], a1[i], s[i], lim[i], mx[i]);
  for (std::size_t i = 0; i < n; ++i) b[i] = soft_floor(b[i], a2[i], s[i], lim[i], mx[i]);
  // Highlight desaturation towards the largest channel (the first largest).
  if (any_above(q, n, 0.8f)) {
    for (std::size_t i = 0; i < n; ++i) {
      const float v0 = r[i], v1 = g[i], v2 = b[i];
      const float t = unit((q[i] - 0.8f) / (1.0f - 0.8f));
      const float w = t * t * (3.0f - 2.0f * t);
      float top = v0 < v1 ? v1 : v0;
      top = top < v2 ? v2 : top;
      const bool desaturate = q[i] > 0.8f;
      r[i] = desaturate ? v0 + (top - v0) * w : v0;
      g[i] = desaturate ? v1 + (top - v1) * w : v1;
      b[i] = desaturate ? v2 + (top - v2) * w : v2;
    }
  }
  // Shoulder; below the knee it is max(v, 0), which the floor already gave.
  if (any_above(r, n, knee))
    for (std::size_t i = 0; i < n; ++i) r[i] = shoulder(r[i]);
  if (any_above(g, n, knee))
    for (std::size_t i = 0; i < n; ++i) g[i] = shoulder(g[i]);
  if (any_above(b, n, knee))
    for (std::size_t i = 0; i < n; ++i) b[i] = shoulder(b[i]);
}

// The sRGB encoding of a linear value clamped to [0, 1], times 65535.
LX_KERNEL_BODY float encoded(float v) noexcept {
  const auto power = [](float x) { return vmath::exp(vmath::log(x) * lx_core::srgb::kInverseGamma); };
  return lx_core::srgb::encode_with(unit(v), power) * 65535.0f;
}

template <class Sample, std::size_t Stride>
LX_KERNEL_BODY void render_body(const Sample* px, const float* q, std::uint16_t* out, std::size_t n,
                                const Multipliers& gain, const Mat3& m) noexcept {
  alignas(64) float r[kChunk], g[kChunk], b[kChunk];
  for (std::size_t x0 = 0; x0 < n; x0 += kChunk) {
    const std::size_t k = n - x0 < kChunk ? n - x0 : kChunk;
    load(px + x0 * Stride, k, r, g, b);
    to_linear(r, g, b, q + x0, k, gain, m);
    for (std::size_t i = 0; i < k; ++i) {
      r[i] = encoded(r[i]);
      g[i] = encoded(g[i]);
      b[i] = encoded(b[i]);
    }
    std::uint16_t* o = out + x0 * 3;
    for (std::size_t i = 0; i < k; ++i) {
      o[3 * i] = num::to_u16(r[i]);
      o[3 * i + 1] = num::to_u16(g[i]);
      o[3 * i + 2] = num::to_u16(b[i]);
    }
  }
}

void measure_f32_base(const float* p, float* q, std::size_t n) noexcept { measure_body<float, 3>(p, q, n); }
LX_KERNEL_AVX2 void measure_f32_avx2(const float* p, float* q, std::size_t n) noexcept {
  measure_body<float, 3>(p, q, n);
}
void measure_u16_base(const std::uint16_t* p, float* q, std::size_t n) noexcept {
  measure_body<std::uint16_t, 4>(p, q, n);
}
LX_KERNEL_AVX2 void measure_u16_avx2(const std::uint16_t* p, float* q, std::size_t n) noexcept {
  measure_body<std::uint16_t, 4>(p, q, n);
}

void render_f32_base(const float* p, const float* q, std::uint16_t* o, std::size_t n, const Multipliers& g,
                     const Mat3& m) noexcept {
  render_body<float, 3>(p, q, o, n, g, m);
}
LX_KERNEL_AVX2 void render_f32_avx2(const float* p, const float* q, std::uint16_t* o, std::size_t n,
                                    const Multipliers& g, const Mat3& m) noexcept {
  render_body<float, 3>(p, q, o, n, g, m);
}
void render_u16_base(const std::uint16_t* p, const float* q, std::uint16_t* o, std::size_t n, const Multipliers& g,
                     const Mat3& m) noexcept {
  render_body<std::uint16_t, 4>(p, q, o, n, g, m);
}
LX_KERNEL_AVX2 void render_u16_avx2(const std::uint16_t* p, const float* q, std::uint16_t* o, std::size_t n,
                                    const Multipliers& g, const Mat3& m) noexcept {
  render_body<std::uint16_t, 4>(p, q, o, n, g, m);
}

}  // namespace

void measure(const float* pixels, float* q, std::size_t n) noexcept {
  if (simd::avx2())
    measure_f32_avx2(pixels, q, n);
  else
    measure_f32_base(pixels, q, n);
}

void measure(const std::uint16_t* pixels, float* q, std::size_t n) noexcept {
  if (simd::avx2())
    measure_u16_avx2(pixels, q, n);
  else
    measure_u16_base(pixels, q, n);
}

void render(const float* pixels, const float* q, std::uint16_t* out, std::size_t n, const Multipliers& g,
            const Mat3& m) noexcept {
  if (simd::avx2())
    render_f32_avx2(pixels, q, out, n, g, m);
  else
    render_f32_base(pixels, q, out, n, g, m);
}

void render(const std::uint16_t* pixels, const float* q, std::uint16_t* out, std::size_t n, const Multipliers& g,
            const Mat3& m) noexcept {
  if (simd::avx2())
    render_u16_avx2(pixels, q, out, n, g, m);
  else
    render_u16_base(pixels, q, out, n, g, m);
}

}  // namespace lx_image::raw_color::rows
