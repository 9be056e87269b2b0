// Row kernels of the CPU tone operators; see tone_rows.hpp. Built with the
// options of the colour-range row kernel (see CMakeLists.txt): branches are
// written as selections of values computed beforehand.
#include "tone_rows.hpp"

#include <bit>
#include <cmath>

#include "../simd.hpp"

namespace lx_image::engine {

namespace {

LX_KERNEL_BODY void satvib(float* p, std::size_t n, float sat, float vib) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const float r = p[3 * i], g = p[3 * i + 1], b = p[3 * i + 2];
    // std::max({r, g, b}) and std::min({r, g, b}), spelled out.
    float mx = r < g ? g : r;
    mx = mx < b ? b : mx;
    float mn = g < r ? g : r;
    mn = b < mn ? b : mn;
    const float ratio = (mx - mn) / mx;
    const float s = mx > 1e-6f ? ratio : 0.0f;
    float k = (1.0f - s) * vib + (sat + 1.0f);
    k = k < 0.0f ? 0.0f : k;
    const float y = 0.2126f * r + 0.7152f * g + 0.0722f * b;
    const float r2 = (r - y) * k + y, g2 = (g - y) * k + y, b2 = (b - y) * k + y;
    p[3 * i] = r2 < 0.0f ? 0.0f : r2;
    p[3 * i + 1] = g2 < 0.0f ? 0.0f : g2;
    p[3 * i + 2] = b2 < 0.0f ? 0.0f : b2;
  }
}

void satvib_base(float* p, std::size_t n, float sat, float vib) noexcept { satvib(p, n, sat, vib); }
LX_KERNEL_AVX2 void satvib_avx2(float* p, std::size_t n, float sat, float vib) noexcept { satvib(p, n, sat, vib); }

}  // namespace

void satvib_row(float* p, std::size_t n, float sat, float vib) noexcept {
  if (simd::avx2())
    satvib_avx2(p, n, sat, vib);
  else
    satvib_base(p, n, sat, vib);
}

}  // namespace lx_image::engine

namespace lx_image::engine {
namespace {

LX_KERNEL_BODY void encode(const float* p, std::uint8_t* dst, std::size_t n, const EncodeTables& t) noexcept {
  for (std::size_t i = 0; i < 3 * n; i += 3) {
    for (int c = 0; c < 3; ++c) {
      // LevelTables::level, spelled out with the bucket's two outputs.
      const float x = p[i + c];
      const float v = x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f;
      std::uint32_t key = std::bit_cast<std::uint32_t>(v) >> 16;
      key = key < (0x39000000u >> 16) ? (0x39000000u >> 16) : key;
      const std::uint32_t b = key - (0x39000000u >> 16);
      dst[i + c] = static_cast<std::uint8_t>(v >= t.step[b] ? t.hi[c][b] : t.lo[c][b]);
    }
  }
}

void encode_base(const float* p, std::uint8_t* dst, std::size_t n, const EncodeTables& t) noexcept { encode(p, dst, n, t); }
LX_KERNEL_AVX2 void encode_avx2(const float* p, std::uint8_t* dst, std::size_t n, const EncodeTables& t) noexcept {
  encode(p, dst, n, t);
}

LX_KERNEL_BODY void decode(const std::uint8_t* src, float* row, std::size_t n, const float (*first)[256]) noexcept {
  for (std::size_t i = 0; i < 3 * n; i += 3)
    for (int c = 0; c < 3; ++c) row[i + c] = first[c][src[i + c]];
}

void decode_base(const std::uint8_t* s, float* r, std::size_t n, const float (*f)[256]) noexcept { decode(s, r, n, f); }
LX_KERNEL_AVX2 void decode_avx2(const std::uint8_t* s, float* r, std::size_t n, const float (*f)[256]) noexcept {
  decode(s, r, n, f);
}

}  // namespace

void encode_row(const float* p, std::uint8_t* dst, std::size_t n, const EncodeTables& t) noexcept {
  if (simd::avx2())
    encode_avx2(p, dst, n, t);
  else
    encode_base(p, dst, n, t);
}

void decode_row(const std::uint8_t* src, float* row, std::size_t n, const float (*first)[256]) noexcept {
  if (simd::avx2())
    decode_avx2(src, row, n, first);
  else
    decode_base(src, row, n, first);
}

}  // namespace lx_image::engine

namespace lx_image::engine {
namespace {

constexpr std::size_t kZoneBlock = 64;

// The exponent of the zone factor of each pixel: LinearKernel::zones up to
// its exp2, with srgb_table::encode_interpolated spelled out.
LX_KERNEL_BODY void zone_exponents(const float* p, std::size_t n, float sh_ev, float hl_ev, const float* t,
                                   float* out) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const float r = p[3 * i], g = p[3 * i + 1], b = p[3 * i + 2];
    float y = (0.2126f * r + 0.7152f * g) + 0.0722f * b;
    y = y > 0.0f ? (y < 1.0f ? y : 1.0f) : 0.0f;
    const float q = y * 4096.0f;
    const int k = static_cast<int>(q);
    const int k1 = (k < 4095 ? k : 4095) + 1;
    const float l = t[k] + (t[k1] - t[k]) * (q - static_cast<float>(k));
    out[i] = (1.0f - l) * (1.0f - l) * sh_ev + l * l * hl_ev;
  }
}

// r = max(r m, 0) for each channel, as std::max(a, 0) selects.
LX_KERNEL_BODY void zone_scale(float* p, std::size_t n, const float* m) noexcept {
  for (std::size_t i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c) {
      const float v = p[3 * i + c] * m[i];
      p[3 * i + c] = v < 0.0f ? 0.0f : v;
    }
}

LX_KERNEL_BODY void zones(float* p, std::size_t n, float sh_ev, float hl_ev, const float* t) noexcept {
  alignas(64) float m[kZoneBlock];
  for (std::size_t i0 = 0; i0 < n; i0 += kZoneBlock) {
    const std::size_t k = n - i0 < kZoneBlock ? n - i0 : kZoneBlock;
    float* block = p + 3 * i0;
    zone_exponents(block, k, sh_ev, hl_ev, t, m);
    for (std::size_t i = 0; i < k; ++i) m[i] = std::exp2(m[i]);
    zone_scale(block, k, m);
  }
}

void zones_base(float* p, std::size_t n, float s, float h, const float* t) noexcept { zones(p, n, s, h, t); }
LX_KERNEL_AVX2 void zones_avx2(float* p, std::size_t n, float s, float h, const float* t) noexcept {
  zones(p, n, s, h, t);
}

}  // namespace

void zones_row(float* p, std::size_t n, float sh_ev, float hl_ev, const float* t) noexcept {
  if (simd::avx2())
    zones_avx2(p, n, sh_ev, hl_ev, t);
  else
    zones_base(p, n, sh_ev, hl_ev, t);
}

}  // namespace lx_image::engine
