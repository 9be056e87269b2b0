// Row kernels of the CPU tone operators; see tone_rows.hpp. Built with the
// options of the colour-range row kernel (see CMakeLists.txt): branches are
// written as selections of values computed beforehand.
#include "tone_rows.hpp"

#include <immintrin.h>

#include <bit>
#include <cmath>

#include "../simd.hpp"
#include "lx_image/engine/srgb.hpp"
#include "lx_image/luma.hpp"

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
    const float y = luma::rec709(r, g, b);
    const float r2 = (r - y) * k + y, g2 = (g - y) * k + y, b2 = (b - y) * k + y;
    p[3 * i] = r2 < 0.0f ? 0.0f : r2;
    p[3 * i + 1] = g2 < 0.0f ? 0.0f : g2;
    p[3 * i + 2] = b2 < 0.0f ? 0.0f : b2;
  }
}

void satvib_base(float* p, std::size_t n, float sat, float vib) noexcept { satvib(p, n, sat, vib); }
LX_KERNEL_AVX2 void satvib_avx2(float* p, std::size_t n, float sat, float vib) noexcept { satvib(p, n, sat, vib); }
LX_KERNEL_AVX512 void satvib_avx512(float* p, std::size_t n, float sat, float vib) noexcept { satvib(p, n, sat, vib); }

}  // namespace

void satvib_row(float* p, std::size_t n, float sat, float vib) noexcept {
  if (simd::avx512())
    satvib_avx512(p, n, sat, vib);
  else if (simd::avx2())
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

// Eight pixels (24 samples) go through three vectors of eight samples; the
// channel of a sample repeats every three, so the vectors start at channel
// 0, 2 and 1. These are the channel offsets of each vector's lanes, in units
// of one channel's table.
alignas(32) constexpr std::int32_t kChannelOf[3][8] = {
    {0, 1, 2, 0, 1, 2, 0, 1}, {2, 0, 1, 2, 0, 1, 2, 0}, {1, 2, 0, 1, 2, 0, 1, 2}};

LX_KERNEL_AVX2 __m256i channel_offsets(int j, std::int32_t unit) noexcept {
  const __m256i c = _mm256_load_si256(reinterpret_cast<const __m256i*>(kChannelOf[j]));
  return _mm256_mullo_epi32(c, _mm256_set1_epi32(unit));
}

// The low byte of each 32-bit lane, in order, as eight bytes at dst.
LX_KERNEL_AVX2 void store_low_bytes(__m256i v, std::uint8_t* dst) noexcept {
  const __m256i gathered = _mm256_shuffle_epi8(
      v, _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12, -1, -1, -1, -1,
                          -1, -1, -1, -1, -1, -1, -1, -1));
  const __m256i joined = _mm256_permutevar8x32_epi32(gathered, _mm256_setr_epi32(0, 4, 1, 1, 1, 1, 1, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(joined));
}

// encode with the packed tables, eight samples a step: the clamp as
// max(x, 0) then min(., 1) (NaN and -0 become +0, as the comparisons of
// encode give), the bucket from the high half, one gathered word, and the
// step test on the low halves.
LX_KERNEL_AVX2 void encode_packed_avx2(const float* p, std::uint8_t* dst, std::size_t n,
                                       const EncodeTables& t) noexcept {
  const std::size_t samples = 3 * n;
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
  const __m256i first = _mm256_set1_epi32(0x39000000 >> 16), low_half = _mm256_set1_epi32(0xFFFF);
  const __m256i byte = _mm256_set1_epi32(0xFF);
  const __m256i off[3] = {channel_offsets(0, EncodeTables::kBuckets), channel_offsets(1, EncodeTables::kBuckets),
                          channel_offsets(2, EncodeTables::kBuckets)};
  const int* table = &t.packed[0][0];
  std::size_t i = 0;
  for (; i + 24 <= samples; i += 24)
    for (int j = 0; j < 3; ++j) {
      const __m256 x = _mm256_loadu_ps(p + i + 8 * j);
      const __m256i bits = _mm256_castps_si256(_mm256_min_ps(_mm256_max_ps(x, zero), one));
      const __m256i key = _mm256_max_epu32(_mm256_srli_epi32(bits, 16), first);
      const __m256i index = _mm256_add_epi32(_mm256_sub_epi32(key, first), off[j]);
      const __m256i word = _mm256_i32gather_epi32(table, index, 4);
      const __m256i below = _mm256_cmpgt_epi32(_mm256_and_si256(word, low_half), _mm256_and_si256(bits, low_half));
      const __m256i lo = _mm256_and_si256(_mm256_srli_epi32(word, 16), byte);
      const __m256i hi = _mm256_srli_epi32(word, 24);
      store_low_bytes(_mm256_blendv_epi8(hi, lo, below), dst + i + 8 * j);
    }
  if (i < samples) encode(p + i, dst + i, (samples - i) / 3, t);
}

LX_KERNEL_AVX2 void encode_avx2(const float* p, std::uint8_t* dst, std::size_t n, const EncodeTables& t) noexcept {
  if (t.packed_ok)
    encode_packed_avx2(p, dst, n, t);
  else
    encode(p, dst, n, t);
}

}  // namespace

std::unique_ptr<EncodeTables> encode_tables(const std::array<std::array<std::uint8_t, 256>, 3>& bytes) {
  static_assert(LevelTables::kShift == 16 && LevelTables::kFirst == (0x39000000u >> 16),
                "EncodeTables spells out the level buckets");
  const LevelTables& levels = level_tables();
  auto t = std::make_unique<EncodeTables>();
  t->step = levels.step;
  for (int c = 0; c < 3; ++c)
    for (std::uint32_t b = 0; b < EncodeTables::kBuckets; ++b) {
      const std::uint8_t level = levels.base[b];
      t->lo[c][b] = bytes[c][level];
      t->hi[c][b] = bytes[c][level < 255 ? level + 1 : 255];  // 255's step is never reached
    }
  t->pack();
  return t;
}

void EncodeTables::pack() noexcept {
  packed_ok = step[0] > 1.0f;  // bucket 0 also takes every float below it: it must have no step
  for (std::uint32_t b = 0; b < kBuckets; ++b) {
    const float s = step[b];
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(s);
    const bool has_step = s <= 1.0f;
    if (has_step && bits >> 16 != (0x39000000u >> 16) + b) packed_ok = false;
    for (int c = 0; c < 3; ++c) {
      const std::uint32_t l = static_cast<std::uint32_t>(lo[c][b]) & 0xFF;
      const std::uint32_t h = has_step ? static_cast<std::uint32_t>(hi[c][b]) & 0xFF : l;
      if (lo[c][b] != static_cast<std::int32_t>(l) || (has_step && hi[c][b] != static_cast<std::int32_t>(h)))
        packed_ok = false;  // not a byte
      packed[c][b] = static_cast<std::int32_t>((has_step ? bits & 0xFFFF : 0u) | l << 16 | h << 24);
    }
  }
}

void encode_row(const float* p, std::uint8_t* dst, std::size_t n, const EncodeTables& t) noexcept {
  if (simd::avx2())
    encode_avx2(p, dst, n, t);
  else
    encode_base(p, dst, n, t);
}

// A plain look-up per sample on every processor: on AMD's Zen 5 a gather
// (eight or sixteen look-ups in one instruction) takes longer than as many
// loads of their own.
void decode_row(const std::uint8_t* src, float* row, std::size_t n, const float (*first)[256]) noexcept {
  for (std::size_t i = 0; i < 3 * n; i += 3)
    for (int c = 0; c < 3; ++c) row[i + c] = first[c][src[i + c]];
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
    float y = luma::rec709(r, g, b);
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
LX_KERNEL_AVX512 void zones_avx512(float* p, std::size_t n, float s, float h, const float* t) noexcept {
  zones(p, n, s, h, t);
}

}  // namespace

void zones_row(float* p, std::size_t n, float sh_ev, float hl_ev, const float* t) noexcept {
  if (simd::avx512())
    zones_avx512(p, n, sh_ev, hl_ev, t);
  else if (simd::avx2())
    zones_avx2(p, n, sh_ev, hl_ev, t);
  else
    zones_base(p, n, sh_ev, hl_ev, t);
}

}  // namespace lx_image::engine
