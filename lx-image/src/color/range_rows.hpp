// Colour ranges on whole rows (private to the image library): the same
// numbers as classified and apply_ranges_judged, restructured for speed.
//
// - RangeRows applies every range to a run of pixels in blocks, with the
//   channels split into separate arrays and every branch of the per-pixel
//   function turned into a selection, so the compiler vectorises it. Each
//   lane goes through exactly the operations of apply_ranges_judged, in the
//   same order, so the bytes do not change.
// - box_pass, blur_rows and ColumnBlur are the judging blur split so that
//   the develop step can stream it: groups of rows are blurred along the
//   rows (their samples loaded piece by piece as the passes reach them),
//   then every block of columns is blurred top-down while its judged rows
//   are used at once, without a judged frame in memory. The running sums see
//   the samples in the order classified uses, so the judged values are the
//   same floats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lx_image/color/ranges.hpp"

namespace lx_image::color {

class RangeRows {
 public:
  explicit RangeRows(std::span<const RangeOps> ranges);

  // apply_ranges_judged(pixels + 3 i, judged + 3 i, ranges) for i < n.
  void apply(float* pixels, const float* judged, std::size_t n) const noexcept;

  bool empty() const noexcept { return ranges_.empty(); }

 private:
  struct Range {
    RangeOps op;
    float sin_hue = 0.0f, cos_hue = 0.0f;  // of a neutral range's tint hue
  };
  std::vector<Range> ranges_;
  bool any_neutral_ = false;
  // The hue of a pixel is in [0, 360] and every range shifts it by at most
  // its |hue_shift|: below this bound a shifted hue stays inside (-360, 720),
  // where wrapping needs no fmod.
  bool shift_small_ = false;

  void apply_block(float* pixels, const float* judged, std::size_t n) const noexcept;
  void apply_avx2(float* pixels, const float* judged, std::size_t n) const noexcept;
  void apply_avx512(float* pixels, const float* judged, std::size_t n) const noexcept;
};

// The box radius of the judging blur for a frame of w x h.
std::uint32_t judge_radius(std::uint32_t w, std::uint32_t h) noexcept;

// One running-sum box pass of radius r along i (len positions) over `lanes`
// independent lanes, element (i, l) at base[i * stride + l]; writes the
// first `count` (<= len) outputs. The window is clipped to [0, len) whatever
// `count` is. `in` and `out` must not overlap; `sum` is scratch.
void box_pass(const float* in, std::size_t in_stride, float* out, std::size_t out_stride, std::size_t len,
              std::size_t count, std::size_t lanes, std::uint32_t r, std::vector<double>& sum);

// Both row passes of the judging blur for `rows` consecutive rows of
// 3 * width samples (stride `stride`), writing the first `count` pixels of
// each blurred row to `out` (same stride). Scratch lives in `a` and `b`.
void blur_rows(const float* in, float* out, std::size_t stride, std::uint32_t width, std::uint32_t count,
               std::uint32_t rows, std::uint32_t r, std::vector<float>& a, std::vector<float>& b,
               std::vector<double>& sum);

// Where the row blur takes its samples from: load(context, k, x0, x1, dst)
// writes the 3 (x1 - x0) samples of the pixels [x0, x1) of row k to dst.
struct RowSource {
  void* context;
  void (*load)(void* context, std::uint32_t k, std::uint32_t x0, std::uint32_t x1, float* dst);
};

// blur_rows for rows whose samples come piece by piece from `source`, each
// piece asked for just before the passes reach it, so the samples move
// through the nearest cache once. The passes stream along the rows, both
// at once, in the order and with the sums of box_pass. `rows` is at most
// kMaxBlurRows; the scratch at `scratch` holds blur_scratch(width, rows)
// floats (contents undefined on entry).
inline constexpr std::uint32_t kMaxBlurRows = 16;
void blur_rows(RowSource source, float* out, std::size_t stride, std::uint32_t width, std::uint32_t count,
               std::uint32_t rows, std::uint32_t r, float* scratch);
std::size_t blur_scratch(std::uint32_t width, std::uint32_t rows) noexcept;

// Both column passes of the judging blur over one block of lanes, streamed
// top-down: next() returns the judged lanes of row 0, 1, 2, ... in turn.
// `source` holds the row-blurred frame (row stride `stride`, `lanes` lanes
// from its start), `height` rows; with `ring` > 0 it holds them in a ring
// of that many rows (row i at i % ring). Row i + 2r (or the last row) is
// the furthest next() for row i reads, row i - 1 - r the earliest, and the
// constructor reads up to row 2r.
class ColumnBlur {
 public:
  ColumnBlur(const float* source, std::size_t stride, std::size_t lanes, std::uint32_t height, std::uint32_t r,
             std::uint32_t ring = 0);
  const float* next() noexcept;

 private:
  const float* src_;
  std::size_t stride_, lanes_;
  std::uint32_t h_, r_, ring_rows_;
  std::vector<double> s1_, s2_;
  std::vector<float> ring_;  // first-pass rows, (2r + 2) of them
  std::vector<float> out_;
  std::uint32_t made_ = 0;   // first-pass rows produced
  std::uint32_t row_ = 0;    // next output row

  float* ring_row(std::uint32_t i) noexcept { return ring_.data() + (i % (2 * r_ + 2)) * lanes_; }
  const float* source_row(std::uint32_t i) const noexcept {
    return src_ + (ring_rows_ > 0 ? i % ring_rows_ : i) * stride_;
  }
  // Produces first-pass row made_. Each pass moves its window just before
  // its next output, so nothing past the last row asked for is read.
  void make_first() noexcept;
  // make_first and next, to be inlined into each version's entry.
  void first_step() noexcept;
  const float* step() noexcept;
  void first_avx2() noexcept;
  void first_avx512() noexcept;
  const float* next_avx2() noexcept;
  const float* next_avx512() noexcept;
};

}  // namespace lx_image::color
