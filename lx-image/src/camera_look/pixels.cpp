// The look's per-pixel step eight or sixteen pixels at a time; see
// pixels.hpp.
//
// One lane per pixel (AVX2 or AVX-512, as simd.hpp chooses), each lane
// doing the plain step's operations in its order; the step itself is
// written once, in pixel_lanes.inc, over a small vocabulary of lane
// operations that each instruction set supplies below. Grid reads are
// plain loads put into lanes (the processors this runs on gather more
// slowly than they load); table reads are too, except where the processor
// permutes bytes: there four groups read each table at once, as 64 bytes
// permuted through the table's byte planes.
#include "camera_look/pixels.hpp"

#include <bit>
#include <cstdlib>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "simd.hpp"

namespace lx_image::camera_look::pixels {
namespace {

#if defined(__x86_64__)

// Byte q of 24 interleaved R, G, B bytes sits in lane q / 3 of channel
// q % 3. Shuffle masks between the two (-1: none).
struct Interleave {
  alignas(16) std::int8_t from_lo[3][16];  // channel c's lanes from bytes 0 ... 15
  alignas(16) std::int8_t from_hi[3][16];  // ... and from bytes 16 ... 23
  alignas(16) std::int8_t to_lo[2][16];    // output bytes 0 ... 15 from (R|G, B) lanes
  alignas(16) std::int8_t to_hi[2][16];    // output bytes 16 ... 23
};
constexpr Interleave make_interleave() {
  Interleave m{};
  for (int c = 0; c < 3; ++c)
    for (int j = 0; j < 16; ++j) {
      const int q = 3 * j + c;
      m.from_lo[c][j] = static_cast<std::int8_t>(j < 8 && q < 16 ? q : -1);
      m.from_hi[c][j] = static_cast<std::int8_t>(j < 8 && q >= 16 ? q - 16 : -1);
    }
  for (int q = 0; q < 32; ++q) {
    const int j = q / 3, c = q % 3;
    // R lanes at 0 ... 7 and G lanes at 8 ... 15 of the first source, B
    // lanes at 0 ... 7 of the second.
    const std::int8_t rg = static_cast<std::int8_t>(c == 0 ? j : c == 1 ? 8 + j : -1);
    const std::int8_t b = static_cast<std::int8_t>(c == 2 ? j : -1);
    if (q < 16) {
      m.to_lo[0][q] = rg, m.to_lo[1][q] = b;
    } else {
      m.to_hi[0][q - 16] = q < 24 ? rg : -1;
      m.to_hi[1][q - 16] = q < 24 ? b : -1;
    }
  }
  return m;
}
constexpr Interleave kInterleave = make_interleave();

LX_LANES_AVX2 __m128i mask(const std::int8_t* m) { return _mm_load_si128(reinterpret_cast<const __m128i*>(m)); }

// Eight pixels' bytes (24 from p), channel c's eight bytes among them, and
// eight pixels' channels (each eight 16-bit values of 0 ... 255) stored
// back as 24 interleaved bytes.
struct Bytes {
  __m128i lo, hi;
};
LX_LANES_AVX2 Bytes bytes_at(const std::uint8_t* p) {
  return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 16))};
}
LX_LANES_AVX2 __m128i channel_bytes(const Bytes& b, int c) {
  return _mm_or_si128(_mm_shuffle_epi8(b.lo, mask(kInterleave.from_lo[c])),
                      _mm_shuffle_epi8(b.hi, mask(kInterleave.from_hi[c])));
}
LX_LANES_AVX2 void store_bytes(std::uint8_t* p, __m128i r16, __m128i g16, __m128i b16) {
  const __m128i rg = _mm_packus_epi16(r16, g16), bb = _mm_packus_epi16(b16, b16);
  const __m128i first = _mm_or_si128(_mm_shuffle_epi8(rg, mask(kInterleave.to_lo[0])),
                                     _mm_shuffle_epi8(bb, mask(kInterleave.to_lo[1])));
  const __m128i last = _mm_or_si128(_mm_shuffle_epi8(rg, mask(kInterleave.to_hi[0])),
                                    _mm_shuffle_epi8(bb, mask(kInterleave.to_hi[1])));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), first);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 16), last);
}

// Eight lanes on AVX2.
namespace lanes8 {

// The lane vocabulary's marks for pixel_lanes.inc.
#define LX_LANES LX_LANES_AVX2
#define LX_LANES_ENTRY LX_KERNEL_AVX2

using F = __m256;
using I = __m256i;
using M = __m256;  // a compare's lanes, all ones or all zeros
constexpr std::uint32_t kLanes = 8;

LX_LANES F all(float v) { return _mm256_set1_ps(v); }
LX_LANES I all_i(std::int32_t v) { return _mm256_set1_epi32(v); }
LX_LANES I lane_index() { return _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7); }
LX_LANES F add(F a, F b) { return _mm256_add_ps(a, b); }
LX_LANES F sub(F a, F b) { return _mm256_sub_ps(a, b); }
LX_LANES F mul(F a, F b) { return _mm256_mul_ps(a, b); }
LX_LANES F div(F a, F b) { return _mm256_div_ps(a, b); }
LX_LANES I add_i(I a, I b) { return _mm256_add_epi32(a, b); }
LX_LANES I mul_i(I a, I b) { return _mm256_mullo_epi32(a, b); }
LX_LANES I xor_i(I a, I b) { return _mm256_xor_si256(a, b); }
LX_LANES I min_i(I a, I b) { return _mm256_min_epi32(a, b); }
template <int N>
LX_LANES I srl_i(I v) {
  return _mm256_srli_epi32(v, N);
}
// mask ? b : a, lane by lane.
LX_LANES F pick(F a, F b, M mask) { return _mm256_blendv_ps(a, b, mask); }
LX_LANES M lt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
LX_LANES M gt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
LX_LANES M le(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
// std::min(a, b): (b < a) ? b : a.
LX_LANES F min(F a, F b) { return pick(a, b, lt(b, a)); }
// num::clamp: v < lo ? lo : (v > hi ? hi : v); NaN passes.
LX_LANES F clamp(F v, float lo, float hi) { return pick(pick(v, all(hi), gt(v, all(hi))), all(lo), lt(v, all(lo))); }
LX_LANES F to_float(I v) { return _mm256_cvtepi32_ps(v); }

// t[k] for each lane's k (0 ... 255).
LX_LANES F take(const float* t, I k) {
  alignas(32) std::int32_t at[8];
  _mm256_store_si256(reinterpret_cast<I*>(at), k);
  return _mm256_setr_ps(t[at[0]], t[at[1]], t[at[2]], t[at[3]], t[at[4]], t[at[5]], t[at[6]], t[at[7]]);
}

// The pairs of levels a and b: t[a][0], t[a][1], t[b][0], t[b][1].
LX_LANES __m128 two_pairs(const Pairs& t, std::int32_t a, std::int32_t b) {
  const __m128 lo = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(t[a].data()));
  return _mm_loadh_pi(lo, reinterpret_cast<const __m64*>(t[b].data()));
}

LX_LANES F sample(const Pairs& t, F v) {
  const F c = clamp(v, 0.0f, 255.0f);
  const I k = _mm256_cvttps_epi32(c);
  const F f = sub(c, to_float(k));
  alignas(32) std::int32_t at[8];
  _mm256_store_si256(reinterpret_cast<I*>(at), k);
  // Lanes 0, 1, 4, 5 and 2, 3, 6, 7 as pairs; the shuffles part them into
  // t[k] and t[k + 1] in lane order.
  const F a = _mm256_set_m128(two_pairs(t, at[4], at[5]), two_pairs(t, at[0], at[1]));
  const F b = _mm256_set_m128(two_pairs(t, at[6], at[7]), two_pairs(t, at[2], at[3]));
  const F below = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
  const F above = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
  return add(mul(sub(all(1.0f), f), below), mul(f, above));
}

// grid_read::node_at.
struct Nodes {
  I k;
  F f;
};
LX_LANES Nodes node_at(F level) {
  const F c = _mm256_and_ps(clamp(level, 0.0f, 255.0f), _mm256_cmp_ps(level, level, _CMP_EQ_OQ));  // NaN -> 0
  const F v = mul(div(c, all(255.0f)), all(32.0f));
  const I k = _mm256_min_epi32(_mm256_cvttps_epi32(v), all_i(31));
  return {k, sub(v, to_float(k))};
}

// grid_read::trilinear for each lane: the eight corners of a pixel added
// in the same order, four channels at once, as the plain read does.
LX_LANES void trilinear(const std::array<float, 4>* cells, F r, F g, F b, F out[3]) {
  const Nodes nr = node_at(r), ng = node_at(g), nb = node_at(b);
  const F one = all(1.0f);
  const F wr[2] = {sub(one, nr.f), nr.f}, wg[2] = {sub(one, ng.f), ng.f}, wb[2] = {sub(one, nb.f), nb.f};
  F w[8];  // by corner
  for (int a = 0; a < 2; ++a)
    for (int bb = 0; bb < 2; ++bb)
      for (int c = 0; c < 2; ++c) w[a * 4 + bb * 2 + c] = mul(mul(wr[a], wg[bb]), wb[c]);
  alignas(32) std::int32_t at[8];
  const I base = _mm256_add_epi32(
      _mm256_add_epi32(_mm256_mullo_epi32(nr.k, all_i(1089)), _mm256_mullo_epi32(ng.k, all_i(33))), nb.k);
  _mm256_store_si256(reinterpret_cast<I*>(at), base);
  constexpr int kCorner[8] = {0, 1, 33, 34, 1089, 1090, 1122, 1123};
  // Pixels j and j + 4 side by side, each half a pixel's four channels.
  F sum[4];
  for (int j = 0; j < 4; ++j) {
    const float* low = cells[at[j]].data();
    const float* high = cells[at[j + 4]].data();
    const I spread = _mm256_setr_epi32(j, j, j, j, j + 4, j + 4, j + 4, j + 4);
    F s = all(0.0f);
    for (int q = 0; q < 8; ++q)
      s = add(s, mul(_mm256_loadu2_m128(high + 4 * kCorner[q], low + 4 * kCorner[q]),
                     _mm256_permutevar8x32_ps(w[q], spread)));
    sum[j] = s;
  }
  // Pixels as rows of four channels to channels as rows of eight pixels.
  const F t0 = sum[0], t1 = sum[1], t2 = sum[2], t3 = sum[3];
  const F u0 = _mm256_unpacklo_ps(t0, t1), u1 = _mm256_unpacklo_ps(t2, t3);
  const F u2 = _mm256_unpackhi_ps(t0, t1), u3 = _mm256_unpackhi_ps(t2, t3);
  out[0] = _mm256_shuffle_ps(u0, u1, _MM_SHUFFLE(1, 0, 1, 0));
  out[1] = _mm256_shuffle_ps(u0, u1, _MM_SHUFFLE(3, 2, 3, 2));
  out[2] = _mm256_shuffle_ps(u2, u3, _MM_SHUFFLE(1, 0, 1, 0));
}

// num::to_u8 for each lane.
LX_LANES I to_u8(F v) {
  F c = _mm256_and_ps(v, gt(v, all(0.0f)));  // v > 0 ? v : 0 (NaN -> 0)
  c = pick(all(255.0f), c, lt(c, all(255.0f)));
  const I i = _mm256_cvttps_epi32(add(c, all(0.5f)));
  // The 0.49999997 case: the mask is -1 where the rounding went up too far.
  return _mm256_add_epi32(i, _mm256_castps_si256(gt(sub(to_float(i), all(0.5f)), c)));
}

LX_LANES I load_u16(const std::uint16_t* p) {
  return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
LX_LANES I load_u8(const std::uint8_t* p) {
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// Eight pixels' bytes, and channel c's eight values among them.
using Pixels = Bytes;
LX_LANES Pixels load_pixels(const std::uint8_t* p) { return bytes_at(p); }
LX_LANES I channel(const Pixels& px, int c) { return _mm256_cvtepu8_epi32(channel_bytes(px, c)); }

// Eight lanes of 0 ... 255 as eight 16-bit values.
LX_LANES __m128i narrow(I v) { return _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)); }

// Eight pixels' channels (each lane 0 ... 255) as 24 interleaved bytes at p.
LX_LANES void store_pixels(std::uint8_t* p, I r, I g, I b) { store_bytes(p, narrow(r), narrow(g), narrow(b)); }

#include "camera_look/pixel_lanes.inc"

#undef LX_LANES
#undef LX_LANES_ENTRY

}  // namespace lanes8

// Sixteen lanes on AVX-512: the same vocabulary, compares as mask
// registers. (g++ 12 takes the AVX-512 headers' placeholders for
// undefined vectors for uninitialised values once they are inlined.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
namespace lanes16 {

#define LX_LANES LX_LANES_AVX512
#define LX_LANES_ENTRY LX_KERNEL_AVX512

using F = __m512;
using I = __m512i;
using M = __mmask16;
constexpr std::uint32_t kLanes = 16;

LX_LANES F all(float v) { return _mm512_set1_ps(v); }
LX_LANES I all_i(std::int32_t v) { return _mm512_set1_epi32(v); }
LX_LANES I lane_index() { return _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15); }
LX_LANES F add(F a, F b) { return _mm512_add_ps(a, b); }
LX_LANES F sub(F a, F b) { return _mm512_sub_ps(a, b); }
LX_LANES F mul(F a, F b) { return _mm512_mul_ps(a, b); }
LX_LANES F div(F a, F b) { return _mm512_div_ps(a, b); }
LX_LANES I add_i(I a, I b) { return _mm512_add_epi32(a, b); }
LX_LANES I mul_i(I a, I b) { return _mm512_mullo_epi32(a, b); }
LX_LANES I xor_i(I a, I b) { return _mm512_xor_si512(a, b); }
LX_LANES I min_i(I a, I b) { return _mm512_min_epi32(a, b); }
template <int N>
LX_LANES I srl_i(I v) {
  return _mm512_srli_epi32(v, N);
}
LX_LANES F pick(F a, F b, M mask) { return _mm512_mask_blend_ps(mask, a, b); }
LX_LANES M lt(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
LX_LANES M gt(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
LX_LANES M le(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_LE_OQ); }
LX_LANES F min(F a, F b) { return pick(a, b, lt(b, a)); }
LX_LANES F clamp(F v, float lo, float hi) { return pick(pick(v, all(hi), gt(v, all(hi))), all(lo), lt(v, all(lo))); }
LX_LANES F to_float(I v) { return _mm512_cvtepi32_ps(v); }

LX_LANES F take(const float* t, I k) {
  alignas(64) std::int32_t at[16];
  _mm512_store_si512(at, k);
  const __m128 q0 = _mm_setr_ps(t[at[0]], t[at[1]], t[at[2]], t[at[3]]);
  const __m128 q1 = _mm_setr_ps(t[at[4]], t[at[5]], t[at[6]], t[at[7]]);
  const __m128 q2 = _mm_setr_ps(t[at[8]], t[at[9]], t[at[10]], t[at[11]]);
  const __m128 q3 = _mm_setr_ps(t[at[12]], t[at[13]], t[at[14]], t[at[15]]);
  return _mm512_insertf32x4(_mm512_insertf32x4(_mm512_insertf32x4(_mm512_castps128_ps512(q0), q1, 1), q2, 2), q3, 3);
}

LX_LANES __m128 two_pairs(const Pairs& t, std::int32_t a, std::int32_t b) {
  const __m128 lo = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(t[a].data()));
  return _mm_loadh_pi(lo, reinterpret_cast<const __m64*>(t[b].data()));
}
// Four 128-bit quarters, the first lowest.
LX_LANES F quarters(__m128 q0, __m128 q1, __m128 q2, __m128 q3) {
  return _mm512_insertf32x4(_mm512_insertf32x4(_mm512_insertf32x4(_mm512_castps128_ps512(q0), q1, 1), q2, 2), q3, 3);
}

LX_LANES F sample(const Pairs& t, F v) {
  const F c = clamp(v, 0.0f, 255.0f);
  const I k = _mm512_cvttps_epi32(c);
  const F f = sub(c, to_float(k));
  alignas(64) std::int32_t at[16];
  _mm512_store_si512(at, k);
  // Each quarter holds four lanes' pairs: lanes 4q, 4q + 1 in a and
  // 4q + 2, 4q + 3 in b; the shuffles part them as on AVX2.
  const F a = quarters(two_pairs(t, at[0], at[1]), two_pairs(t, at[4], at[5]), two_pairs(t, at[8], at[9]),
                       two_pairs(t, at[12], at[13]));
  const F b = quarters(two_pairs(t, at[2], at[3]), two_pairs(t, at[6], at[7]), two_pairs(t, at[10], at[11]),
                       two_pairs(t, at[14], at[15]));
  const F below = _mm512_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
  const F above = _mm512_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
  return add(mul(sub(all(1.0f), f), below), mul(f, above));
}

struct Nodes {
  I k;
  F f;
};
LX_LANES Nodes node_at(F level) {
  const F c = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(level, level, _CMP_EQ_OQ), clamp(level, 0.0f, 255.0f));
  const F v = mul(div(c, all(255.0f)), all(32.0f));
  const I k = _mm512_min_epi32(_mm512_cvttps_epi32(v), all_i(31));
  return {k, sub(v, to_float(k))};
}

// The weighted sum of the eight corners of pixels j, j + 4, j + 8 and
// j + 12 (cells at[...]), one pixel's four channels in each quarter. Corners
// 2q and 2q + 1 sit side by side (blue and the next blue): one load takes
// both, and a corner's weights are broadcast within each quarter.
template <int j>
LX_LANES F corner_sum(const std::array<float, 4>* cells, const std::int32_t* at, const F w[8]) {
  constexpr int kPair[4] = {0, 33, 1089, 1122};
  const float* p[4] = {cells[at[j]].data(), cells[at[j + 4]].data(), cells[at[j + 8]].data(), cells[at[j + 12]].data()};
  F s = all(0.0f);
  for (int q = 0; q < 4; ++q) {
    const int o = 4 * kPair[q];
    // Each pixel's two corners, then the first corners of the four pixels
    // and the second corners of the four.
    const F a = _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_loadu_ps(p[0] + o)), _mm256_loadu_ps(p[1] + o), 1);
    const F b = _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_loadu_ps(p[2] + o)), _mm256_loadu_ps(p[3] + o), 1);
    s = add(s, mul(_mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(2, 0, 2, 0)), _mm512_permute_ps(w[2 * q], j * 0x55)));
    s = add(s, mul(_mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(3, 1, 3, 1)), _mm512_permute_ps(w[2 * q + 1], j * 0x55)));
  }
  return s;
}

LX_LANES void trilinear(const std::array<float, 4>* cells, F r, F g, F b, F out[3]) {
  const Nodes nr = node_at(r), ng = node_at(g), nb = node_at(b);
  const F one = all(1.0f);
  const F wr[2] = {sub(one, nr.f), nr.f}, wg[2] = {sub(one, ng.f), ng.f}, wb[2] = {sub(one, nb.f), nb.f};
  F w[8];
  for (int a = 0; a < 2; ++a)
    for (int bb = 0; bb < 2; ++bb)
      for (int c = 0; c < 2; ++c) w[a * 4 + bb * 2 + c] = mul(mul(wr[a], wg[bb]), wb[c]);
  alignas(64) std::int32_t at[16];
  const I base = _mm512_add_epi32(
      _mm512_add_epi32(_mm512_mullo_epi32(nr.k, all_i(1089)), _mm512_mullo_epi32(ng.k, all_i(33))), nb.k);
  _mm512_store_si512(at, base);
  // Pixels j, j + 4, j + 8 and j + 12 in the four quarters of sum[j],
  // each a pixel's four channels.
  const F sum[4] = {corner_sum<0>(cells, at, w), corner_sum<1>(cells, at, w), corner_sum<2>(cells, at, w),
                    corner_sum<3>(cells, at, w)};
  // Within each quarter, pixels as rows of four channels to channels as
  // rows of four pixels: quarter k then holds pixels 4k ... 4k + 3.
  const F t0 = sum[0], t1 = sum[1], t2 = sum[2], t3 = sum[3];
  const F u0 = _mm512_unpacklo_ps(t0, t1), u1 = _mm512_unpacklo_ps(t2, t3);
  const F u2 = _mm512_unpackhi_ps(t0, t1), u3 = _mm512_unpackhi_ps(t2, t3);
  out[0] = _mm512_shuffle_ps(u0, u1, _MM_SHUFFLE(1, 0, 1, 0));
  out[1] = _mm512_shuffle_ps(u0, u1, _MM_SHUFFLE(3, 2, 3, 2));
  out[2] = _mm512_shuffle_ps(u2, u3, _MM_SHUFFLE(1, 0, 1, 0));
}

LX_LANES I to_u8(F v) {
  F c = _mm512_maskz_mov_ps(gt(v, all(0.0f)), v);  // v > 0 ? v : 0 (NaN -> 0)
  c = pick(all(255.0f), c, lt(c, all(255.0f)));
  const I i = _mm512_cvttps_epi32(add(c, all(0.5f)));
  return _mm512_mask_sub_epi32(i, gt(sub(to_float(i), all(0.5f)), c), i, all_i(1));
}

LX_LANES I load_u16(const std::uint16_t* p) {
  return _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
LX_LANES I load_u8(const std::uint8_t* p) {
  return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Sixteen pixels' bytes as two groups of eight.
struct Pixels {
  Bytes first, second;
};
LX_LANES Pixels load_pixels(const std::uint8_t* p) { return {bytes_at(p), bytes_at(p + 24)}; }
LX_LANES I channel(const Pixels& px, int c) {
  return _mm512_cvtepu8_epi32(_mm_unpacklo_epi64(channel_bytes(px.first, c), channel_bytes(px.second, c)));
}

LX_LANES void store_pixels(std::uint8_t* p, I r, I g, I b) {
  const __m256i r16 = _mm512_cvtepi32_epi16(r), g16 = _mm512_cvtepi32_epi16(g), b16 = _mm512_cvtepi32_epi16(b);
  store_bytes(p, _mm256_castsi256_si128(r16), _mm256_castsi256_si128(g16), _mm256_castsi256_si128(b16));
  store_bytes(p + 24, _mm256_extracti128_si256(r16, 1), _mm256_extracti128_si256(g16, 1),
              _mm256_extracti128_si256(b16, 1));
}

#include "camera_look/pixel_lanes.inc"

// Four groups at a time where the processor permutes bytes: their 64
// table reads per table as bytes through the tables' byte planes, instead
// of a load per lane, and the rest of each group's step as above.
constexpr std::uint32_t kBlock = 4 * kLanes;

// Indices 0 ... 255 of four groups, in their 32-bit lanes, as the 64 bytes
// `read` takes: quarter q holds lanes 4q ... 4q + 3 of each group in turn,
// as the packs leave them.
LX_LANES_AVX512_VBMI __m512i index_bytes(const I k[4]) {
  return _mm512_packus_epi16(_mm512_packus_epi32(k[0], k[1]), _mm512_packus_epi32(k[2], k[3]));
}

// The same order made from 64 bytes, one per pixel in order.
LX_LANES_AVX512_VBMI __m512i index_bytes(const std::uint8_t* p) {
  alignas(64) static constexpr std::array<std::uint8_t, 64> kOrder = [] {
    std::array<std::uint8_t, 64> o{};
    for (int q = 0; q < 4; ++q)
      for (int g = 0; g < 4; ++g)
        for (int m = 0; m < 4; ++m) o[16 * q + 4 * g + m] = static_cast<std::uint8_t>(16 * g + 4 * q + m);
    return o;
  }();
  return _mm512_permutexvar_epi8(_mm512_load_si512(kOrder.data()), _mm512_loadu_si512(p));
}

// Entries `idx` of a table, each group's in its lanes: each byte plane read
// by two permutes of 128 entries and a blend on the index's top bit, the
// four planes then interleaved into floats (the unpacks work within
// quarters, which is what the index order undoes).
LX_LANES_AVX512_VBMI void read(const BytePlanes& t, __m512i idx, F out[4]) {
  const __mmask64 upper = _mm512_movepi8_mask(idx);
  __m512i plane[4];
  for (int j = 0; j < 4; ++j) {
    const std::uint8_t* q = t.plane[j].data();
    const __m512i lo = _mm512_permutex2var_epi8(_mm512_load_si512(q), idx, _mm512_load_si512(q + 64));
    const __m512i hi = _mm512_permutex2var_epi8(_mm512_load_si512(q + 128), idx, _mm512_load_si512(q + 192));
    plane[j] = _mm512_mask_blend_epi8(upper, lo, hi);
  }
  const __m512i lo01 = _mm512_unpacklo_epi8(plane[0], plane[1]), hi01 = _mm512_unpackhi_epi8(plane[0], plane[1]);
  const __m512i lo23 = _mm512_unpacklo_epi8(plane[2], plane[3]), hi23 = _mm512_unpackhi_epi8(plane[2], plane[3]);
  out[0] = _mm512_castsi512_ps(_mm512_unpacklo_epi16(lo01, lo23));
  out[1] = _mm512_castsi512_ps(_mm512_unpackhi_epi16(lo01, lo23));
  out[2] = _mm512_castsi512_ps(_mm512_unpacklo_epi16(hi01, hi23));
  out[3] = _mm512_castsi512_ps(_mm512_unpackhi_epi16(hi01, hi23));
}

// `sample` of four groups.
LX_LANES_AVX512_VBMI void sample(const BytePlanes& below, const BytePlanes& above, const F v[4], F out[4]) {
  F c[4];
  I k[4];
  for (int g = 0; g < 4; ++g) {
    c[g] = clamp(v[g], 0.0f, 255.0f);
    k[g] = _mm512_cvttps_epi32(c[g]);
  }
  const __m512i idx = index_bytes(k);
  F lo[4], hi[4];
  read(below, idx, lo);
  read(above, idx, hi);
  for (int g = 0; g < 4; ++g) {
    const F f = sub(c[g], to_float(k[g]));
    out[g] = add(mul(sub(all(1.0f), f), lo[g]), mul(f, hi[g]));
  }
}

// Pixels x ... x + kBlock - 1 of row y, whose bytes start at p.
LX_LANES_AVX512_VBMI void block(const Inputs& in, std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
  const ByteTables& bt = *in.bytes;
  const std::size_t i = std::size_t{y} * in.width + x;
  F nz[4][3];
  Source src[4];
  for (int g = 0; g < 4; ++g) {
    dither(x + g * kLanes, y, nz[g]);
    src[g] = source(in, i + g * kLanes, p + g * kLanes * 3);
  }
  Read t[4];
  F v[4], out[4];
  I k[4];
  for (int c = 0; c < 3; ++c) {
    for (int g = 0; g < 4; ++g) v[g] = add(src[g].B[c], nz[g][c]);
    sample(bt.below[c], bt.above[c], v, out);
    for (int g = 0; g < 4; ++g) t[g].Tb[c] = out[g];
    for (int g = 0; g < 4; ++g) v[g] = add(src[g].P[c], nz[g][c]);
    sample(bt.below[c], bt.above[c], v, out);
    for (int g = 0; g < 4; ++g) t[g].Tp[c] = out[g];
    for (int g = 0; g < 4; ++g) k[g] = src[g].level[c];
    read(bt.slope[c], index_bytes(k), out);
    for (int g = 0; g < 4; ++g) t[g].slope[c] = out[g];
  }
  read(bt.weight, index_bytes(in.activity + i), out);
  for (int g = 0; g < 4; ++g) t[g].w = out[g];
  for (int g = 0; g < 4; ++g) finish(in, src[g], nz[g], t[g], p + g * kLanes * 3);
}

// The whole blocks of row y; returns the pixels done.
LX_KERNEL_AVX512_VBMI std::uint32_t blocks(const Inputs& in, std::uint32_t y, std::uint8_t* row) noexcept {
  const std::uint32_t whole = in.width / kBlock * kBlock;
  for (std::uint32_t x = 0; x < whole; x += kBlock) block(in, x, y, row + std::size_t{x} * 3);
  return whole;
}

#undef LX_LANES
#undef LX_LANES_ENTRY

}  // namespace lanes16
#pragma GCC diagnostic pop

using lanes8::all_i;
using lanes8::I;

LX_KERNEL_AVX2 std::size_t split_groups(const std::uint8_t* rgb, std::size_t n,
                                        std::uint16_t* const planes[3]) noexcept {
  const std::size_t whole = n / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const Bytes px = bytes_at(rgb + i * 3);
    for (int c = 0; c < 3; ++c) {
      const __m128i bytes = channel_bytes(px, c);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(planes[c] + i), _mm_slli_epi16(_mm_cvtepu8_epi16(bytes), 8));
    }
  }
  return whole;
}

LX_KERNEL_AVX2 std::size_t channel_groups(const std::uint8_t* rgb, std::size_t n, int c, std::uint32_t* out) noexcept {
  const std::size_t whole = n / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8)
    _mm256_storeu_si256(reinterpret_cast<I*>(out + i),
                        _mm256_slli_epi32(_mm256_cvtepu8_epi32(channel_bytes(bytes_at(rgb + i * 3), c)), 8));
  return whole;
}

// floor(v / 6) for 0 <= v < 2^15: v * ceil(2^18 / 6) / 2^18 exceeds v / 6 by
// less than v * 2 / (6 * 2^18) < 1 / 6, so the floor is exact.
LX_KERNEL_AVX2 std::size_t activity_groups(const std::uint8_t* rgb, const std::uint16_t* const base[3], std::size_t n,
                                           std::uint8_t* out) noexcept {
  const std::size_t whole = n / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const Bytes px = bytes_at(rgb + i * 3);
    I sum = _mm256_setzero_si256();
    for (int c = 0; c < 3; ++c) {
      const __m128i bytes = channel_bytes(px, c);
      const I b16 = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(base[c] + i)));
      const I level = _mm256_srli_epi32(_mm256_add_epi32(b16, all_i(128)), 8);
      sum = _mm256_add_epi32(sum, _mm256_sub_epi32(_mm256_cvtepu8_epi32(bytes), level));
    }
    const I v = _mm256_add_epi32(_mm256_slli_epi32(_mm256_abs_epi32(sum), 5), all_i(3));
    const I a = _mm256_min_epi32(_mm256_srli_epi32(_mm256_mullo_epi32(v, all_i(43691)), 18), all_i(255));
    const __m128i a16 = _mm_packus_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(a16, a16));
  }
  return whole;
}

#endif

}  // namespace

void split(const std::uint8_t* rgb, std::size_t n, std::uint16_t* const planes[3], bool plain_only) noexcept {
  std::size_t i = 0;
#if defined(__x86_64__)
  if (!plain_only && grouped()) i = split_groups(rgb, n, planes);
#endif
  for (; i < n; ++i)
    for (int c = 0; c < 3; ++c) planes[c][i] = static_cast<std::uint16_t>(rgb[i * 3 + c] << 8);
}

void channel_values(const std::uint8_t* rgb, std::size_t n, int c, std::uint32_t* out) noexcept {
  std::size_t i = 0;
#if defined(__x86_64__)
  if (grouped()) i = channel_groups(rgb, n, c, out);
#endif
  for (; i < n; ++i) out[i] = std::uint32_t{rgb[i * 3 + c]} << 8;
}

void activity(const std::uint8_t* rgb, const std::uint16_t* const base[3], std::size_t n, std::uint8_t* out,
              bool plain_only) noexcept {
  std::size_t i = 0;
#if defined(__x86_64__)
  if (!plain_only && grouped()) i = activity_groups(rgb, base, n, out);
#endif
  for (; i < n; ++i) {
    const std::uint8_t* p = rgb + i * 3;
    const int sum = (p[0] - ((base[0][i] + 128) >> 8)) + (p[1] - ((base[1][i] + 128) >> 8)) +
                    (p[2] - ((base[2][i] + 128) >> 8));
    const int a = (32 * std::abs(sum) + 3) / 6;
    out[i] = static_cast<std::uint8_t>(std::min(a, 255));
  }
}

bool grouped() noexcept {
#if defined(__x86_64__)
  return simd::avx2();
#else
  return false;
#endif
}

bool reads_byte_planes() noexcept {
#if defined(__x86_64__)
  return simd::avx512_vbmi();
#else
  return false;
#endif
}

void fill_byte_tables(const Inputs& in, ByteTables& out) noexcept {
  const auto fill = [](auto value, BytePlanes& t) {
    for (int k = 0; k < 256; ++k) {
      const auto bits = std::bit_cast<std::uint32_t>(value(k));
      for (int j = 0; j < 4; ++j) t.plane[j][k] = static_cast<std::uint8_t>(bits >> (8 * j));
    }
  };
  for (int c = 0; c < 3; ++c) {
    fill([&](int k) { return in.pairs[c][k][0]; }, out.below[c]);
    fill([&](int k) { return in.pairs[c][k][1]; }, out.above[c]);
    fill([&](int k) { return in.slope[c][k]; }, out.slope[c]);
  }
  fill([&](int k) { return (*in.weight)[k]; }, out.weight);
}

void row(const Inputs& in, std::uint32_t y, std::uint8_t* row, bool plain_only) noexcept {
  std::uint32_t x = 0;
#if defined(__x86_64__)
  if (!plain_only && simd::avx512()) {
    if (in.bytes != nullptr && simd::avx512_vbmi()) x = lanes16::blocks(in, y, row);
    x = lanes16::groups(in, y, row, x);
  } else if (!plain_only && simd::avx2()) {
    x = lanes8::groups(in, y, row, x);
  }
#endif
  for (; x < in.width; ++x) plain(in, x, y, row + std::size_t{x} * 3);
}

}  // namespace lx_image::camera_look::pixels
