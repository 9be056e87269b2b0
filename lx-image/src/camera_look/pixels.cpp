// The look's per-pixel step eight pixels at a time; see pixels.hpp.
//
// One AVX2 lane per pixel, each lane doing the plain step's operations in
// its order: compares and blends where it takes a branch or std::min, the
// same constants, divisions as divisions. Table and grid reads are plain
// loads put into lanes: the processors this runs on gather more slowly
// than they load.
#include "camera_look/pixels.hpp"

#include <cstdlib>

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

// Eight pixels' bytes (24 from p) and channel c's eight bytes among them.
struct Bytes {
  __m128i lo, hi;
};
LX_LANES Bytes bytes_at(const std::uint8_t* p) {
  return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 16))};
}
LX_LANES __m128i channel(const Bytes& b, int c) {
  return _mm_or_si128(_mm_shuffle_epi8(b.lo, mask(kInterleave.from_lo[c])),
                      _mm_shuffle_epi8(b.hi, mask(kInterleave.from_hi[c])));
}

// Eight lanes of 0 ... 255 as eight 16-bit values.
LX_LANES __m128i narrow(I v) { return _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)); }

// Pixels x ... x + 7 of row y, whose bytes start at p.
LX_LANES void group(const Inputs& in, std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
  const std::size_t i = std::size_t{y} * in.width + x;
  const I h = _mm256_add_epi32(
      _mm256_mullo_epi32(_mm256_add_epi32(all_i(static_cast<std::int32_t>(x)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)),
                         all_i(static_cast<std::int32_t>(0x9E3779B9u))),
      all_i(static_cast<std::int32_t>(y * 0x85EBCA6Bu)));
  const Bytes px = bytes_at(p);

  F nz[3], P[3], B[3], d[3], Tb[3], Tp[3], e[3];
  I level[3];
  for (int c = 0; c < 3; ++c) {
    nz[c] = add(dither_unit(_mm256_add_epi32(h, all_i(static_cast<std::int32_t>(kDrawA[c])))),
                dither_unit(_mm256_add_epi32(h, all_i(static_cast<std::int32_t>(kDrawB[c])))));
    const __m128i bytes = channel(px, c);
    const I b16 = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in.base[c] + i)));
    level[c] = _mm256_min_epi32(_mm256_srli_epi32(_mm256_add_epi32(b16, all_i(128)), 8), all_i(255));
    P[c] = to_float(_mm256_cvtepu8_epi32(bytes));
    B[c] = mul(to_float(b16), all(1.0f / 256.0f));  // exact, as the division by 256 is
    d[c] = sub(P[c], B[c]);
    Tb[c] = sample(in.pairs[c], add(B[c], nz[c]));
    Tp[c] = sample(in.pairs[c], add(P[c], nz[c]));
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

__attribute__((target("avx2"))) std::size_t split_groups(const std::uint8_t* rgb, std::size_t n,
                                                          std::uint16_t* const planes[3]) noexcept {
  const std::size_t whole = n / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const Bytes px = bytes_at(rgb + i * 3);
    for (int c = 0; c < 3; ++c) {
      const __m128i bytes = channel(px, c);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(planes[c] + i), _mm_slli_epi16(_mm_cvtepu8_epi16(bytes), 8));
    }
  }
  return whole;
}

// floor(v / 6) for 0 <= v < 2^15: v * ceil(2^18 / 6) / 2^18 exceeds v / 6 by
// less than v * 2 / (6 * 2^18) < 1 / 6, so the floor is exact.
__attribute__((target("avx2"))) std::size_t activity_groups(const std::uint8_t* rgb,
                                                             const std::uint16_t* const base[3], std::size_t n,
                                                             std::uint8_t* out) noexcept {
  const std::size_t whole = n / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const Bytes px = bytes_at(rgb + i * 3);
    I sum = _mm256_setzero_si256();
    for (int c = 0; c < 3; ++c) {
      const __m128i bytes = channel(px, c);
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
