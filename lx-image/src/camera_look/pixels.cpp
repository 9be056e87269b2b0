// The look's per-pixel step eight pixels at a time; see pixels.hpp.
//
// One AVX2 lane per pixel, each lane doing the plain step's operations in
// its order: compares and blends where it takes a branch or std::min, the
// same constants, divisions as divisions. Table and grid reads are plain
// loads put into lanes: the processors this runs on gather more slowly
// than they load.
#include "camera_look/pixels.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace lx_image::camera_look::pixels {
namespace {

#if defined(__x86_64__)

#define LX_LANES __attribute__((target("avx2"), always_inline)) inline

using F = __m256;
using I = __m256i;

LX_LANES F all(float v) { return _mm256_set1_ps(v); }
LX_LANES I all_i(std::int32_t v) { return _mm256_set1_epi32(v); }
LX_LANES F add(F a, F b) { return _mm256_add_ps(a, b); }
LX_LANES F sub(F a, F b) { return _mm256_sub_ps(a, b); }
LX_LANES F mul(F a, F b) { return _mm256_mul_ps(a, b); }
LX_LANES F div(F a, F b) { return _mm256_div_ps(a, b); }
// mask ? b : a, lane by lane.
LX_LANES F pick(F a, F b, F mask) { return _mm256_blendv_ps(a, b, mask); }
LX_LANES F lt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
LX_LANES F gt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
LX_LANES F le(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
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

LX_LANES F dither_unit(I v) {
  const I z = _mm256_mullo_epi32(_mm256_xor_si256(_mm256_srli_epi32(v, 15), v), all_i(0x2545F491));
  const I t = _mm256_xor_si256(_mm256_srli_epi32(z, 8), _mm256_srli_epi32(z, 21));  // < 2^24: exact as float
  return sub(mul(to_float(t), all(1.0f / 16777216.0f)), all(0.5f));
}

LX_LANES F sample(const Table& t, F v) {
  const F c = clamp(v, 0.0f, 255.0f);
  const I k = _mm256_cvttps_epi32(c);
  const F f = sub(c, to_float(k));
  const I k1 = _mm256_add_epi32(_mm256_min_epi32(k, all_i(254)), all_i(1));
  return add(mul(sub(all(1.0f), f), take(t.data(), k)), mul(f, take(t.data(), k1)));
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
  alignas(32) float w[8][8];  // [corner][pixel]
  for (int a = 0; a < 2; ++a)
    for (int bb = 0; bb < 2; ++bb)
      for (int c = 0; c < 2; ++c) _mm256_store_ps(w[a * 4 + bb * 2 + c], mul(mul(wr[a], wg[bb]), wb[c]));
  alignas(32) std::int32_t at[8];
  const I base = _mm256_add_epi32(
      _mm256_add_epi32(_mm256_mullo_epi32(nr.k, all_i(1089)), _mm256_mullo_epi32(ng.k, all_i(33))), nb.k);
  _mm256_store_si256(reinterpret_cast<I*>(at), base);
  constexpr int kCorner[8] = {0, 1, 33, 34, 1089, 1090, 1122, 1123};
  __m128 sum[8];
  for (int j = 0; j < 8; ++j) {
    const float* cell = cells[at[j]].data();
    __m128 s = _mm_setzero_ps();
    for (int q = 0; q < 8; ++q) s = _mm_add_ps(s, _mm_mul_ps(_mm_loadu_ps(cell + 4 * kCorner[q]), _mm_set1_ps(w[q][j])));
    sum[j] = s;
  }
  // Pixels as rows of four channels to channels as rows of eight pixels.
  const F t0 = _mm256_set_m128(sum[4], sum[0]), t1 = _mm256_set_m128(sum[5], sum[1]);
  const F t2 = _mm256_set_m128(sum[6], sum[2]), t3 = _mm256_set_m128(sum[7], sum[3]);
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

LX_LANES __m128i mask(const std::int8_t* m) { return _mm_load_si128(reinterpret_cast<const __m128i*>(m)); }

// Eight lanes of 0 ... 255 as eight 16-bit values.
LX_LANES __m128i narrow(I v) { return _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)); }

// Pixels x ... x + 7 of row y, whose bytes start at p.
LX_LANES void group(const Inputs& in, std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
  const std::size_t i = std::size_t{y} * in.width + x;
  const I h = _mm256_add_epi32(
      _mm256_mullo_epi32(_mm256_add_epi32(all_i(static_cast<std::int32_t>(x)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)),
                         all_i(static_cast<std::int32_t>(0x9E3779B9u))),
      all_i(static_cast<std::int32_t>(y * 0x85EBCA6Bu)));
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 16));

  F nz[3], P[3], B[3], d[3], Tb[3], Tp[3], e[3];
  I level[3];
  for (int c = 0; c < 3; ++c) {
    nz[c] = add(dither_unit(_mm256_add_epi32(h, all_i(static_cast<std::int32_t>(kDrawA[c])))),
                dither_unit(_mm256_add_epi32(h, all_i(static_cast<std::int32_t>(kDrawB[c])))));
    const __m128i bytes = _mm_or_si128(_mm_shuffle_epi8(lo, mask(kInterleave.from_lo[c])),
                                       _mm_shuffle_epi8(hi, mask(kInterleave.from_hi[c])));
    const I b16 = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in.base[c] + i)));
    level[c] = _mm256_min_epi32(_mm256_srli_epi32(_mm256_add_epi32(b16, all_i(128)), 8), all_i(255));
    P[c] = to_float(_mm256_cvtepu8_epi32(bytes));
    B[c] = mul(to_float(b16), all(1.0f / 256.0f));  // exact, as the division by 256 is
    d[c] = sub(P[c], B[c]);
    Tb[c] = sample(in.curve[c], add(B[c], nz[c]));
    Tp[c] = sample(in.curve[c], add(P[c], nz[c]));
    e[c] = sub(Tp[c], Tb[c]);
  }
  const F m = div(add(add(d[0], d[1]), d[2]), all(3.0f));
  const F ebar = div(add(add(e[0], e[1]), e[2]), all(3.0f));
  F res[3] = {all(0.0f), all(0.0f), all(0.0f)};
  F G = all(0.0f);
  if (in.cells != nullptr) {
    trilinear(in.cells, add(P[0], nz[0]), add(P[1], nz[1]), add(P[2], nz[2]), res);
    F t = div(sub(min(min(P[0], P[1]), P[2]), all(kGridFadeFrom)), all(kGridFadeSpan));
    t = clamp(t, 0.0f, 1.0f);
    const F smooth = mul(mul(t, t), sub(all(3.0f), mul(all(2.0f), t)));
    G = mul(all(in.strength), sub(all(1.0f), smooth));
  }
  const F w = take(in.weight->data(), _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in.activity + i))));
  const F mm = div(m, all(kDetailScale));
  const F one = all(1.0f);
  I out[3];
  for (int c = 0; c < 3; ++c) {
    const F slope = take(in.slope[c].data(), level[c]);
    const F s1 = min(slope, one);
    const F gentle = le(slope, one);
    const F g = pick(div(add(s1, mul(sub(slope, s1), w)), slope), one, gentle);
    const F kappa = pick(
        mul(ebar, sub(one, div(mul(mul(all(kDamping), min(sub(slope, one), one)), sub(one, w)), add(one, mul(mm, mm))))),
        ebar, gentle);
    const F dc = div(sub(d[c], m), all(kDetailScale));
    const F delta = sub(one, div(mul(all(kDamping), sub(one, w)), add(one, mul(dc, dc))));
    const F local = add(Tb[c], mul(g, add(mul(delta, sub(e[c], ebar)), kappa)));
    const F dd = div(d[c], all(kDetailScale));
    const F beta = div(one, add(one, mul(dd, dd)));
    out[c] = to_u8(add(add(Tp[c], mul(beta, sub(local, Tp[c]))), mul(G, res[c])));
  }
  const __m128i r16 = narrow(out[0]), g16 = narrow(out[1]), b16 = narrow(out[2]);
  const __m128i rg = _mm_packus_epi16(r16, g16), bb = _mm_packus_epi16(b16, b16);
  const __m128i first = _mm_or_si128(_mm_shuffle_epi8(rg, mask(kInterleave.to_lo[0])),
                                     _mm_shuffle_epi8(bb, mask(kInterleave.to_lo[1])));
  const __m128i last = _mm_or_si128(_mm_shuffle_epi8(rg, mask(kInterleave.to_hi[0])),
                                    _mm_shuffle_epi8(bb, mask(kInterleave.to_hi[1])));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), first);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 16), last);
}

// The whole groups of eight of row y; returns the pixels done.
__attribute__((target("avx2"))) std::uint32_t groups(const Inputs& in, std::uint32_t y, std::uint8_t* row) noexcept {
  const std::uint32_t whole = in.width / 8 * 8;
  for (std::uint32_t x = 0; x < whole; x += 8) group(in, x, y, row + std::size_t{x} * 3);
  return whole;
}

#endif

}  // namespace

bool grouped() noexcept {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
#else
  return false;
#endif
}

void row(const Inputs& in, std::uint32_t y, std::uint8_t* row, bool plain_only) noexcept {
  std::uint32_t x = 0;
#if defined(__x86_64__)
  if (!plain_only && grouped()) x = groups(in, y, row);
#endif
  for (; x < in.width; ++x) plain(in, x, y, row + std::size_t{x} * 3);
}

}  // namespace lx_image::camera_look::pixels
