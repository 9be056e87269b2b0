// Integer box passes; see box_passes.hpp.
#include "camera_look/box_passes.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "lx_image/parallel.hpp"
#include "simd.hpp"

namespace lx_image::camera_look::box_passes {
namespace {

// floor(n / d) for the numerators of one pass, by a multiply and a shift
// when the largest numerator allows it (Granlund and Montgomery: with
// m = ceil(2^48 / d) the quotient is exact for every n <= most as long as
// most * d < 2^48), else by a plain division.
class Divider {
 public:
  // Besides being exact, the fast path needs n * m_ to fit 64 bits. The numerators divider_for
  // promises keep it so: for 16-bit samples n is at most 65535 d + r, and since r / d is below one
  // half the product stays under 2^64.
  Divider(std::uint64_t d, std::uint64_t most) : d_(d), m_(((std::uint64_t{1} << 48) + d - 1) / d) {
    fast_ = d < (std::uint64_t{1} << 24) && most < (std::uint64_t{1} << 48) / d;
  }
  // Callers add r to the sum first, so this floor becomes rounding to nearest. With d = 3, a sum
  // of 5 gives (5 + 1) / 3 = 2 and a sum of 4 gives 5 / 3 = 1. An odd d never leaves a tie.
  std::uint64_t operator()(std::uint64_t n) const noexcept { return fast_ ? (n * m_) >> 48 : n / d_; }
  // The same with the choice made once, outside a pass's inner loop.
  template <bool Fast>
  std::uint64_t divide(std::uint64_t n) const noexcept {
    if constexpr (Fast)
      return (n * m_) >> 48;
    else
      return n / d_;
  }
  bool fast() const noexcept { return fast_; }

 private:
  std::uint64_t d_;
  // Rounded up so that exact multiples of d do not fall one short. For d = 3, m_ is 93824992236886
  // and 3 m_ = 2^48 + 2, which shifts down to 1; a multiplier rounded down would give 0.
  std::uint64_t m_;
  bool fast_ = false;
};

// The largest numerator is a window full of T's maximum plus the rounding term r. For 16-bit
// samples the multiply is chosen up to r = 32767; from r = 32768 on the plain division takes over.
template <class T>
Divider divider_for(std::uint32_t r) {
  const std::uint64_t d = 2 * std::uint64_t{r} + 1;
  return Divider(d, std::uint64_t{std::numeric_limits<T>::max()} * d + r);
}

// Columns handled together by one task of the column pass, and the rows of
// one task: each row read is one contiguous run long enough that walking
// down the plane does not cost a page-table lookup per few samples.
constexpr std::uint32_t kColumnBlock = 1024;
// Every band sums its first window of 2r + 1 rows from nothing, so the band height sets that
// overhead: at r = 10, 21 rows are added up for 64 rows written.
constexpr std::uint32_t kRowBand = 64;


#if defined(__x86_64__)

using I = __m256i;

// Eight quotients in one of two ways, as the divider was set up. The float way adds 0.5 to n,
// which puts n / d at least 0.5 / d away from a whole number, so a small rounding error does not
// tip the truncation: for d = 3, 9.5 / 3 gives 3 and 8.5 / 3 gives 2. The conversion reads lanes
// as signed, so n must stay below 2^31.
LX_LANES_AVX2 I divide(I n, const LaneDivider& div) {
  if (div.reciprocal != 0.0f)
    return _mm256_cvttps_epi32(
        _mm256_mul_ps(_mm256_add_ps(_mm256_cvtepi32_ps(n), _mm256_set1_ps(0.5f)), _mm256_set1_ps(div.reciprocal)));
  const I m = _mm256_set1_epi64x(div.m);
  const __m128i k = _mm_cvtsi32_si128(div.k);
  // The 32 x 32 bit multiply takes only the even lanes and fills 64 bits with each product. The
  // odd lanes are therefore shifted down, multiplied apart, shifted back up and blended into their
  // places.
  const I even = _mm256_srl_epi64(_mm256_mul_epu32(n, m), k);
  const I odd = _mm256_srl_epi64(_mm256_mul_epu32(_mm256_srli_epi64(n, 32), m), k);
  return _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
}

// Reads exactly eight samples, 8 or 16 bytes, and widens them with zeros, so a caller stopping at
// i + 8 <= w does not read past its row.
template <class T>
LX_LANES_AVX2 I load8(const T* p) {
  if constexpr (sizeof(T) == 1)
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  else
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Eight lanes, each within T's range.
template <class T>
LX_LANES_AVX2 void store8(T* p, I v) {
  // Packing the two 128-bit halves, rather than the whole 256-bit register, keeps the eight lanes
  // in order. For bytes a second pack follows and only its low eight bytes are stored.
  const __m128i v16 = _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  if constexpr (sizeof(T) == 1)
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v16, v16));
  else
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v16);
}

// One line: the running sum as a prefix sum of the window's changes, eight
// outputs at a time. `pad` is the line with r copies of each end sample on
// either side (n + 2r values).
template <class T>
LX_KERNEL_AVX2 void line_lanes(const std::uint32_t* pad, T* out, std::uint32_t n, std::uint32_t r,
                               const LaneDivider div) {
  std::uint32_t sum = 0;
  for (std::uint32_t k = 0; k <= 2 * r; ++k) sum += pad[k];
  out[0] = static_cast<T>(div(sum + r));
  std::uint32_t j = 1;
  // Every lane of carry holds the window sum of sample j - 1, the last one written before the
  // block.
  I carry = _mm256_set1_epi32(static_cast<std::int32_t>(sum));
  const I half = _mm256_set1_epi32(static_cast<std::int32_t>(r));
  for (; j + 8 <= n; j += 8) {
    // Window j gains pad[j + 2r] and loses pad[j - 1].
    I a = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const I*>(pad + j + 2 * r)),
                           _mm256_loadu_si256(reinterpret_cast<const I*>(pad + j - 1)));
    // Byte shifts stay inside each 128-bit half, so this step and the next build two separate
    // prefix sums of four lanes.
    a = _mm256_add_epi32(a, _mm256_slli_si256(a, 4));
    a = _mm256_add_epi32(a, _mm256_slli_si256(a, 8));
    // Joins the halves: the permute clears the low half and puts the old low half above it, and
    // the shuffle repeats that half's last lane, its total. Lanes 4 to 7 thus gain the sum of
    // lanes 0 to 3, and lane i ends with changes 0 to i.
    a = _mm256_add_epi32(a, _mm256_shuffle_epi32(_mm256_permute2x128_si256(a, a, 0x08), 0xFF));
    const I sums = _mm256_add_epi32(carry, a);
    store8(out + j, divide(_mm256_add_epi32(sums, half), div));
    // The next carry from this one and the block's total, so that one
    // block waits on the last only through an addition.
    carry = _mm256_add_epi32(carry, _mm256_permutevar8x32_epi32(a, _mm256_set1_epi32(7)));
  }
  // All lanes of carry are equal, so the lowest one hands the running sum to the scalar tail.
  sum = static_cast<std::uint32_t>(_mm256_cvtsi256_si32(carry));
  for (; j < n; ++j) {
    // The difference may be negative and wrap as an unsigned value; adding it modulo 2^32 still
    // gives the right sum, because the window sum itself is not negative and fits.
    sum += pad[j + 2 * r] - pad[j - 1];
    out[j] = static_cast<T>(div(sum + r));
  }
}

// One row of a column pass: out = (sums + r) / d, then sums += add - sub;
// returns the samples done (the rest are left to the caller).
template <class T>
LX_KERNEL_AVX2 std::uint32_t step_lanes(std::uint32_t* sums, const T* add, const T* sub, T* out, std::uint32_t w,
                                        std::uint32_t r, const LaneDivider div) {
  // Adding r before dividing by 2r + 1 rounds to nearest, as in the scalar tail.
  const I half = _mm256_set1_epi32(static_cast<std::int32_t>(r));
  std::uint32_t i = 0;
  for (; i + 8 <= w; i += 8) {
    I* at = reinterpret_cast<I*>(sums + i);
    const I s = _mm256_loadu_si256(at);
    // The output is stored before add and sub are read, so out must not overlap either row;
    // otherwise the sums would take in blurred samples.
    store8(out + i, divide(_mm256_add_epi32(s, half), div));
    _mm256_storeu_si256(at, _mm256_sub_epi32(_mm256_add_epi32(s, load8(add + i)), load8(sub + i)));
  }
  return i;
}

// Columns x0 ... x0 + n - 1 of rows y0 ... y1 - 1: input row k (0 <= k <=
// last) at src + (k - first) * stride, output row y at dst + (y - y0) *
// out_stride.
template <class T>
LX_KERNEL_AVX2 void columns_lanes(const T* src, std::int64_t first, std::size_t stride, T* dst, std::size_t out_stride,
                                  std::int64_t last, std::uint32_t x0, std::uint32_t n, std::int64_t y0,
                                  std::int64_t y1, std::uint32_t r, const LaneDivider div, std::uint32_t* sums) {
  // Rows outside the plane repeat its first or last row. The clamp comes before first is taken
  // off, so src need only hold the rows that remain after clamping, and first must not exceed the
  // lowest of them.
  const auto in_row = [&](std::int64_t k) { return src + std::size_t(std::clamp<std::int64_t>(k, 0, last) - first) * stride + x0; };
  std::fill(sums, sums + n, 0u);
  // Builds the window centred on row y0 whatever came before, so sums is pure scratch and a band
  // depends on no other band's result.
  for (std::int64_t k = y0 - static_cast<std::int64_t>(r); k <= y0 + static_cast<std::int64_t>(r); ++k) {
    const T* in = in_row(k);
    for (std::uint32_t i = 0; i < n; ++i) sums[i] += in[i];
  }
  for (std::int64_t y = y0; y < y1; ++y) {
    T* out = dst + std::size_t(y - y0) * out_stride + x0;
    // The slide also runs after the final output row, so src must hold rows up to min(last, y1 +
    // r), one beyond the last window. With y0 = 64, y1 = 128 and r = 3 in a tall plane, rows 61 to
    // 131 are read.
    const T* add = in_row(y + r + 1);
    const T* sub = in_row(y - r);
    std::uint32_t i = step_lanes(sums, add, sub, out, n, r, div);
    // Columns beyond the last full group of eight, with the same write, add and subtract order.
    for (; i < n; ++i) {
      out[i] = static_cast<T>(div(sums[i] + r));
      sums[i] += add[i];
      sums[i] -= sub[i];
    }
  }
}

// The same three pieces sixteen lanes at a time on AVX-512. (g++ 12 takes
// the AVX-512 headers' placeholders for undefined vectors for
// uninitialised values once they are inlined.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
namespace lanes16 {

using Z = __m512i;

// Sixteen quotients by the same two ways as the eight-lane divide; mask 0xAAAA picks the odd lanes
// from the second product.
LX_LANES_AVX512 Z divide(Z n, const LaneDivider& div) {
  if (div.reciprocal != 0.0f)
    return _mm512_cvttps_epi32(
        _mm512_mul_ps(_mm512_add_ps(_mm512_cvtepi32_ps(n), _mm512_set1_ps(0.5f)), _mm512_set1_ps(div.reciprocal)));
  const Z m = _mm512_set1_epi64(div.m);
  const __m128i k = _mm_cvtsi32_si128(div.k);
  const Z even = _mm512_srl_epi64(_mm512_mul_epu32(n, m), k);
  const Z odd = _mm512_srl_epi64(_mm512_mul_epu32(_mm512_srli_epi64(n, 32), m), k);
  return _mm512_mask_blend_epi32(0xAAAA, even, _mm512_slli_epi64(odd, 32));
}

template <class T>
LX_LANES_AVX512 Z load16(const T* p) {
  if constexpr (sizeof(T) == 1)
    return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  else
    return _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// Sixteen lanes, each within T's range.
template <class T>
LX_LANES_AVX512 void store16(T* p, Z v) {
  // These conversions drop the high bits instead of saturating, so a quotient above T's maximum
  // would wrap. A mean of T samples cannot exceed that maximum.
  if constexpr (sizeof(T) == 1)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm512_cvtepi32_epi8(v));
  else
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_cvtepi32_epi16(v));
}

template <class T>
LX_KERNEL_AVX512 void line_lanes(const std::uint32_t* pad, T* out, std::uint32_t n, std::uint32_t r,
                                 const LaneDivider div) {
  std::uint32_t sum = 0;
  for (std::uint32_t k = 0; k <= 2 * r; ++k) sum += pad[k];
  out[0] = static_cast<T>(div(sum + r));
  std::uint32_t j = 1;
  Z carry = _mm512_set1_epi32(static_cast<std::int32_t>(sum));
  const Z half = _mm512_set1_epi32(static_cast<std::int32_t>(r));
  const Z zero = _mm512_setzero_si512();
  for (; j + 16 <= n; j += 16) {
    Z a = _mm512_sub_epi32(_mm512_loadu_si512(pad + j + 2 * r), _mm512_loadu_si512(pad + j - 1));
    // alignr with zero moves the whole register up by one lane, then by two, four and eight,
    // filling with zeros. It crosses the 128-bit boundaries, so four doublings complete the prefix
    // sum and no separate joining step is needed.
    a = _mm512_add_epi32(a, _mm512_alignr_epi32(a, zero, 15));
    a = _mm512_add_epi32(a, _mm512_alignr_epi32(a, zero, 14));
    a = _mm512_add_epi32(a, _mm512_alignr_epi32(a, zero, 12));
    a = _mm512_add_epi32(a, _mm512_alignr_epi32(a, zero, 8));
    const Z sums = _mm512_add_epi32(carry, a);
    store16(out + j, divide(_mm512_add_epi32(sums, half), div));
    // The next carry from this one and the block's total, so that one
    // block waits on the last only through an addition.
    carry = _mm512_add_epi32(carry, _mm512_permutexvar_epi32(_mm512_set1_epi32(15), a));
  }
  sum = static_cast<std::uint32_t>(_mm512_cvtsi512_si32(carry));
  for (; j < n; ++j) {
    sum += pad[j + 2 * r] - pad[j - 1];
    out[j] = static_cast<T>(div(sum + r));
  }
}

template <class T>
LX_KERNEL_AVX512 std::uint32_t step_lanes(std::uint32_t* sums, const T* add, const T* sub, T* out, std::uint32_t w,
                                          std::uint32_t r, const LaneDivider div) {
  const Z half = _mm512_set1_epi32(static_cast<std::int32_t>(r));
  std::uint32_t i = 0;
  for (; i + 16 <= w; i += 16) {
    const Z s = _mm512_loadu_si512(sums + i);
    store16(out + i, divide(_mm512_add_epi32(s, half), div));
    _mm512_storeu_si512(sums + i, _mm512_sub_epi32(_mm512_add_epi32(s, load16(add + i)), load16(sub + i)));
  }
  return i;
}

// Takes no column offset, unlike the eight-lane version: it works from column 0 of src and dst, so
// a caller wanting an inner block would have to move both pointers.
template <class T>
LX_KERNEL_AVX512 void columns_lanes(const T* src, std::int64_t first, std::size_t stride, T* dst,
                                    std::size_t out_stride, std::int64_t last, std::uint32_t n, std::int64_t y0,
                                    std::int64_t y1, std::uint32_t r, const LaneDivider div, std::uint32_t* sums) {
  const auto in_row = [&](std::int64_t k) { return src + std::size_t(std::clamp<std::int64_t>(k, 0, last) - first) * stride; };
  std::fill(sums, sums + n, 0u);
  for (std::int64_t k = y0 - static_cast<std::int64_t>(r); k <= y0 + static_cast<std::int64_t>(r); ++k) {
    const T* in = in_row(k);
    for (std::uint32_t i = 0; i < n; ++i) sums[i] += in[i];
  }
  for (std::int64_t y = y0; y < y1; ++y) {
    T* out = dst + std::size_t(y - y0) * out_stride;
    const T* add = in_row(y + r + 1);
    const T* sub = in_row(y - r);
    std::uint32_t i = step_lanes(sums, add, sub, out, n, r, div);
    for (; i < n; ++i) {
      out[i] = static_cast<T>(div(sums[i] + r));
      sums[i] += add[i];
      sums[i] -= sub[i];
    }
  }
}

}  // namespace lanes16
#pragma GCC diagnostic pop

bool lanes() noexcept { return simd::avx2(); }

#else

// Without x86-64 the vector kernels are not compiled, and the scalar loops below do all the work.
bool lanes() noexcept { return false; }

#endif

}  // namespace

// Bounds the largest numerator, 65535 (2r + 1) + r for 16-bit samples, below 2^30, so sums and
// their intermediate values fit signed 32-bit lanes. For 16-bit samples that admits r up to 8191.
template <class T>
bool fits_lanes(std::uint32_t r) noexcept {
  const std::uint64_t d = 2 * std::uint64_t{r} + 1;
  return std::uint64_t{std::numeric_limits<T>::max()} * d + r < (std::uint64_t{1} << 30);
}

bool runs_in_lanes() noexcept { return lanes(); }

// Picks the widest kernel the processor has, else runs the same recurrence sample by sample. The
// radius is not tested here: sums are 32-bit on every path, so the caller must keep to fits_lanes.
// It must also supply n + 2r padded values and n of at least 1.
template <class T>
void row_from_pad(const std::uint32_t* pad, T* out, std::uint32_t n, std::uint32_t r, const LaneDivider& div) noexcept {
#if defined(__x86_64__)
  if (simd::avx512()) {
    lanes16::line_lanes(pad, out, n, r, div);
    return;
  }
  if (lanes()) {
    line_lanes(pad, out, n, r, div);
    return;
  }
#endif
  std::uint32_t sum = 0;
  for (std::uint32_t k = 0; k <= 2 * r; ++k) sum += pad[k];
  out[0] = static_cast<T>(div(sum + r));
  for (std::uint32_t j = 1; j < n; ++j) {
    sum += pad[j + 2 * r] - pad[j - 1];
    out[j] = static_cast<T>(div(sum + r));
  }
}

// Blurs rows y0 to y1 - 1 of a plane of which only part need be in memory: in points at row first,
// while last is the plane's final row and decides where edges repeat. Output starts at out with
// row y0. sums needs w entries and is cleared on entry.
template <class T>
void column_run(const T* in, std::int64_t first, std::int64_t last, std::uint32_t w, std::int64_t y0, std::int64_t y1,
                std::uint32_t r, const LaneDivider& div, T* out, std::uint32_t* sums) noexcept {
#if defined(__x86_64__)
  if (simd::avx512()) {
    lanes16::columns_lanes(in, first, w, out, w, last, w, y0, y1, r, div, sums);
    return;
  }
  if (lanes()) {
    columns_lanes(in, first, w, out, w, last, 0, w, y0, y1, r, div, sums);
    return;
  }
#endif
  const auto in_row = [&](std::int64_t k) { return in + std::size_t(std::clamp<std::int64_t>(k, 0, last) - first) * w; };
  std::fill(sums, sums + w, 0u);
  for (std::int64_t k = y0 - static_cast<std::int64_t>(r); k <= y0 + static_cast<std::int64_t>(r); ++k)
    for (std::uint32_t i = 0; i < w; ++i) sums[i] += in_row(k)[i];
  for (std::int64_t y = y0; y < y1; ++y) {
    T* o = out + std::size_t(y - y0) * w;
    const T* add = in_row(y + r + 1);
    const T* sub = in_row(y - r);
    for (std::uint32_t i = 0; i < w; ++i) {
      o[i] = static_cast<T>(div(sums[i] + r));
      sums[i] += add[i];
      sums[i] -= sub[i];
    }
  }
}

// Writes one row and slides the window to the next. On entry sums must hold the 2r + 1 rows around
// the row being written, edge repeats included; column_add over those rows sets that up. add is
// the row entering the next window and sub the row leaving this one, and out must overlap neither.
template <class T>
void column_step(std::uint32_t* sums, const T* add, const T* sub, T* out, std::uint32_t w, std::uint32_t r,
                 const LaneDivider& div) noexcept {
  // The kernel returns how many columns it finished and the scalar loop continues from there: for
  // w = 30, AVX-512 stops at 16 and AVX2 at 24.
  std::uint32_t i = 0;
#if defined(__x86_64__)
  if (simd::avx512())
    i = lanes16::step_lanes(sums, add, sub, out, w, r, div);
  else if (lanes())
    i = step_lanes(sums, add, sub, out, w, r, div);
#endif
  for (; i < w; ++i) {
    out[i] = static_cast<T>(div(sums[i] + r));
    sums[i] += add[i];
    sums[i] -= sub[i];
  }
}

// Adds without clearing, so sums must start at zero for a new window, and an edge row that counts
// several times is added several times.
template <class T>
void column_add(std::uint32_t* sums, const T* row, std::uint32_t w) noexcept {
  for (std::uint32_t i = 0; i < w; ++i) sums[i] += row[i];
}

// src and dst must be separate: the scalar path writes out[j] and later still subtracts in[j] from
// the sum, which would then be the blurred value.
template <class T>
void blur_rows(const T* src, T* dst, std::uint32_t w, std::uint32_t h, std::uint32_t r) {
  if (w == 0 || h == 0) return;
#if defined(__x86_64__)
  if (lanes() && fits_lanes<T>(r)) {
    // The factor 2 * r + 1 is computed in 32 bits, which cannot wrap here because fits_lanes has
    // already bounded r.
    const LaneDivider div(2 * std::uint64_t{r} + 1, std::uint64_t{std::numeric_limits<T>::max()} * (2 * r + 1) + r);
    parallel::for_rows(h, w, [&](std::uint32_t y0, std::uint32_t y1) {
      // One padded line per task, refilled for each row; the copies at both ends spare the kernel
      // all clamping.
      std::vector<std::uint32_t> pad(std::size_t{w} + 2 * std::size_t{r});
      for (std::uint32_t y = y0; y < y1; ++y) {
        const T* in = src + std::size_t{y} * w;
        std::fill(pad.begin(), pad.begin() + r, in[0]);
        std::copy(in, in + w, pad.begin() + r);
        std::fill(pad.begin() + r + w, pad.end(), in[w - 1]);
        line_lanes(pad.data(), dst + std::size_t{y} * w, w, r, div);
      }
    });
    return;
  }
#endif
  const Divider div = divider_for<T>(r);
  const std::int64_t last = w - 1;
  const auto pass = [&]<bool Fast>() {
    parallel::for_rows(h, w, [&](std::uint32_t y0, std::uint32_t y1) {
      for (std::uint32_t y = y0; y < y1; ++y) {
        const T* in = src + std::size_t{y} * w;
        T* out = dst + std::size_t{y} * w;
        // 64 bits, since this path also serves radii whose sums would not fit the 32-bit lanes.
        std::uint64_t sum = 0;
        // The divisor stays 2r + 1 even when the window is wider than the row. With r = 3 and the
        // row 10 20, the first window is four tens and three twenties, 100, and (100 + 3) / 7
        // gives 14.
        for (std::int64_t k = -static_cast<std::int64_t>(r); k <= static_cast<std::int64_t>(r); ++k)
          sum += in[std::clamp<std::int64_t>(k, 0, last)];
        for (std::int64_t j = 0; j <= last; ++j) {
          out[j] = static_cast<T>(div.template divide<Fast>(sum + r));
          sum += in[std::min<std::int64_t>(j + r + 1, last)];
          sum -= in[std::max<std::int64_t>(j - r, 0)];
        }
      }
    });
  };
  // Chosen once per pass, so the inner loops carry no test for the kind of division.
  if (div.fast())
    pass.template operator()<true>();
  else
    pass.template operator()<false>();
}

// src and dst must not overlap: a band reads up to r rows above and r + 1 below itself, which
// other tasks may be writing in dst at the same time.
template <class T>
void blur_cols(const T* src, T* dst, std::uint32_t w, std::uint32_t h, std::uint32_t r, std::uint32_t planes) {
  if (w == 0 || h == 0 || planes == 0) return;
  const Divider div = divider_for<T>(r);
  const std::int64_t last = h - 1;
  // Tasks are bands of rows across blocks of columns: each starts its
  // running sums afresh at its band's first row, so any cut gives the same
  // integers.
  const std::uint32_t blocks = (w + kColumnBlock - 1) / kColumnBlock;
  const std::uint32_t bands = (h + kRowBand - 1) / kRowBand;
  // Tasks number the blocks along a band, then the bands, then the planes. With w = 3000, h = 100
  // and two planes there are 3 blocks and 2 bands, 6 tasks a plane; task 10 is plane 1, task 4
  // within it, so x0 = 1024 and y0 = 64, ending at row 100.
  const std::uint32_t per_plane = blocks * bands;
  const std::size_t plane_size = std::size_t{w} * h;
#if defined(__x86_64__)
  if (lanes() && fits_lanes<T>(r)) {
    const LaneDivider div(2 * std::uint64_t{r} + 1, std::uint64_t{std::numeric_limits<T>::max()} * (2 * r + 1) + r);
    parallel::for_rows(per_plane * planes, std::size_t{kRowBand} * kColumnBlock, [&](std::uint32_t t0, std::uint32_t t1) {
      std::vector<std::uint32_t> sums(kColumnBlock);
      for (std::uint32_t t = t0; t < t1; ++t) {
        const std::size_t at = t / per_plane * plane_size;
        const std::uint32_t task = t % per_plane;
        const std::uint32_t x0 = (task % blocks) * kColumnBlock;
        const std::int64_t y0 = std::int64_t{task / blocks} * kRowBand;
        // dst is moved down to row y0 because the kernel counts output rows from y0, while src
        // stays at the plane's start with first = 0 because input rows are counted from the
        // plane's top. The kernel adds x0 to both.
        columns_lanes(src + at, 0, w, dst + at + std::size_t(y0) * w, w, last, x0, std::min(kColumnBlock, w - x0), y0,
                      std::min<std::int64_t>(y0 + kRowBand, h), r, div, sums.data());
      }
    });
    return;
  }
#endif
  const T* const src_all = src;
  T* const dst_all = dst;
  const auto pass = [&]<bool Fast>() {
    parallel::for_rows(per_plane * planes, std::size_t{kRowBand} * kColumnBlock, [&](std::uint32_t t0, std::uint32_t t1) {
      std::vector<std::uint64_t> sums(kColumnBlock);
      for (std::uint32_t t = t0; t < t1; ++t) {
        const T* const src = src_all + t / per_plane * plane_size;
        T* const dst = dst_all + t / per_plane * plane_size;
        const std::uint32_t task = t % per_plane;
        const std::uint32_t x0 = (task % blocks) * kColumnBlock;
        const std::uint32_t n = std::min(kColumnBlock, w - x0);
        const std::int64_t y0 = std::int64_t{task / blocks} * kRowBand;
        const std::int64_t y1 = std::min<std::int64_t>(y0 + kRowBand, h);
        std::fill(sums.begin(), sums.begin() + n, 0);
        for (std::int64_t k = y0 - static_cast<std::int64_t>(r); k <= y0 + static_cast<std::int64_t>(r); ++k) {
          const T* in = src + std::size_t(std::clamp<std::int64_t>(k, 0, last)) * w + x0;
          for (std::uint32_t i = 0; i < n; ++i) sums[i] += in[i];
        }
        for (std::int64_t y = y0; y < y1; ++y) {
          T* out = dst + std::size_t(y) * w + x0;
          // Clamping to this plane's own last row keeps the window from running into the plane
          // stored after it.
          const T* add = src + std::size_t(std::min<std::int64_t>(y + r + 1, last)) * w + x0;
          const T* sub = src + std::size_t(std::max<std::int64_t>(y - r, 0)) * w + x0;
          for (std::uint32_t i = 0; i < n; ++i) {
            out[i] = static_cast<T>(div.template divide<Fast>(sums[i] + r));
            sums[i] += add[i];
            sums[i] -= sub[i];
          }
        }
      }
    });
  };
  if (div.fast())
    pass.template operator()<true>();
  else
    pass.template operator()<false>();
}

// Each round goes from plane to scratch and back, so the result is in plane whatever times is, and
// zero rounds leave it unchanged. scratch must hold all planes, w * h * planes samples. Every pass
// rounds to T, so the rounds cannot be merged into one wider filter with identical integers.
template <class T>
void blur(T* plane, T* scratch, std::uint32_t w, std::uint32_t h, std::uint32_t r, int times, std::uint32_t planes) {
  for (int i = 0; i < times; ++i) {
    // The planes one above the other are one plane to the row pass.
    blur_rows(plane, scratch, w, h * planes, r);
    // Columns need the plane count, unlike rows: taken as one tall plane, the last rows of one
    // would blend into the first rows of the next.
    blur_cols(scratch, plane, w, h, r, planes);
  }
}

// The templates are defined in this source file, so other sources can link only against the sample
// types instantiated here, 8 and 16 bits unsigned. A further type needs its own lines, and load8
// and store8 treat whatever is not one byte wide as 16-bit.
template bool fits_lanes<std::uint8_t>(std::uint32_t) noexcept;
template bool fits_lanes<std::uint16_t>(std::uint32_t) noexcept;
template void row_from_pad<std::uint8_t>(const std::uint32_t*, std::uint8_t*, std::uint32_t, std::uint32_t,
                                         const LaneDivider&) noexcept;
template void row_from_pad<std::uint16_t>(const std::uint32_t*, std::uint16_t*, std::uint32_t, std::uint32_t,
                                          const LaneDivider&) noexcept;
template void column_run<std::uint8_t>(const std::uint8_t*, std::int64_t, std::int64_t, std::uint32_t, std::int64_t,
                                       std::int64_t, std::uint32_t, const LaneDivider&, std::uint8_t*,
                                       std::uint32_t*) noexcept;
template void column_run<std::uint16_t>(const std::uint16_t*, std::int64_t, std::int64_t, std::uint32_t, std::int64_t,
                                        std::int64_t, std::uint32_t, const LaneDivider&, std::uint16_t*,
                                        std::uint32_t*) noexcept;
template void column_step<std::uint8_t>(std::uint32_t*, const std::uint8_t*, const std::uint8_t*, std::uint8_t*,
                                        std::uint32_t, std::uint32_t, const LaneDivider&) noexcept;
template void column_step<std::uint16_t>(std::uint32_t*, const std::uint16_t*, const std::uint16_t*, std::uint16_t*,
                                         std::uint32_t, std::uint32_t, const LaneDivider&) noexcept;
template void column_add<std::uint8_t>(std::uint32_t*, const std::uint8_t*, std::uint32_t) noexcept;
template void column_add<std::uint16_t>(std::uint32_t*, const std::uint16_t*, std::uint32_t) noexcept;
template void blur_rows<std::uint8_t>(const std::uint8_t*, std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t);
template void blur_rows<std::uint16_t>(const std::uint16_t*, std::uint16_t*, std::uint32_t, std::uint32_t,
                                       std::uint32_t);
template void blur_cols<std::uint8_t>(const std::uint8_t*, std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t,
                                      std::uint32_t);
template void blur_cols<std::uint16_t>(const std::uint16_t*, std::uint16_t*, std::uint32_t, std::uint32_t,
                                       std::uint32_t, std::uint32_t);
template void blur<std::uint8_t>(std::uint8_t*, std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t, int,
                                 std::uint32_t);
template void blur<std::uint16_t>(std::uint16_t*, std::uint16_t*, std::uint32_t, std::uint32_t, std::uint32_t, int,
                                  std::uint32_t);

}  // namespace lx_image::camera_look::box_passes
