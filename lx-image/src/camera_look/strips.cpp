// The base and activity planes in strips; see strips.hpp.
#include "camera_look/strips.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "camera_look/box_passes.hpp"
#include "camera_look/pixels.hpp"
#include "lx_image/parallel.hpp"
#include "scratch.hpp"

namespace lx_image::camera_look::strips {
namespace {

using box_passes::LaneDivider;

// Carves one pool lease into a task's buffers, each on its own cache lines.
class Carver {
 public:
  explicit Carver(std::size_t bytes) : lease_(scratch::floats(bytes / sizeof(float) + 1)) {}
  template <class T>
  T* take(std::size_t count) {
    T* p = reinterpret_cast<T*>(reinterpret_cast<std::byte*>(lease_.data()) + used_);
    used_ += round_up(count * sizeof(T));
    return p;
  }
  static std::size_t round_up(std::size_t bytes) { return (bytes + 63) / 64 * 64; }

 private:
  scratch::Floats lease_;
  std::size_t used_ = 0;
};

// A line of w values with r copies of each end on either side.
void pad_ends(std::uint32_t* pad, std::uint32_t w, std::uint32_t r) {
  std::fill(pad, pad + r, pad[r]);
  std::fill(pad + r + w, pad + 2 * r + w, pad[r + w - 1]);
}

template <class T>
void widen(const T* in, std::uint32_t w, std::uint32_t* out) {
  for (std::uint32_t i = 0; i < w; ++i) out[i] = in[i];
}

struct Geometry {
  std::uint32_t w, h, r1, r2, rows;
  std::int64_t last() const { return std::int64_t{h} - 1; }
  // Rows [y0 - reach, y1 + reach) within the plane.
  std::uint32_t from(std::uint32_t y0, std::uint32_t reach) const { return y0 > reach ? y0 - reach : 0; }
  std::uint32_t to(std::uint32_t y1, std::uint32_t reach) const { return std::min<std::uint64_t>(std::uint64_t{y1} + reach, h); }
};

// A column pass whose input rows are made on demand, in order, into a ring
// of 2r + 2 rows: all that a window and its next step reach (rows clamped
// to the plane). Each `next` writes the next output row, from row y0 on;
// the sums move down only while a row is still to come (y1), so no input
// row past what the last window reaches is ever made.
template <class T, class Make>
class ColumnFeed {
 public:
  ColumnFeed(Make& make, T* ring, std::uint32_t* sums, const Geometry& g, std::uint32_t w, std::uint32_t r,
             const LaneDivider& div, std::int64_t y0, std::int64_t y1)
      : make_(make), ring_(ring), sums_(sums), w_(w), r_(r), last_(g.last()), div_(div), y_(y0), y1_(y1),
        made_(std::max<std::int64_t>(y0 - r, 0) - 1) {
    std::fill(sums_, sums_ + w_, 0u);
    for (std::int64_t k = y0 - r; k <= y0 + static_cast<std::int64_t>(r); ++k)
      box_passes::column_add(sums_, row(clamped(k)), w_);
  }
  void next(T* out) {
    // After the last row the sums are not wanted: the step adds and takes
    // away the same row.
    const bool more = y_ + 1 < y1_;
    const T* add = more ? row(clamped(y_ + r_ + 1)) : out;
    const T* sub = more ? row(clamped(y_ - r_)) : out;
    box_passes::column_step(sums_, add, sub, out, w_, r_, div_);
    ++y_;
  }

 private:
  std::int64_t clamped(std::int64_t k) const { return std::clamp<std::int64_t>(k, 0, last_); }
  // Input row j, made first if it is new (rows come in order, j at most one
  // ring past the oldest still wanted).
  const T* row(std::int64_t j) {
    for (; made_ < j; ++made_) make_(made_ + 1, slot(made_ + 1));
    return slot(j);
  }
  T* slot(std::int64_t j) const { return ring_ + std::size_t(j % (2 * r_ + 2)) * w_; }

  Make& make_;
  T* ring_;
  std::uint32_t* sums_;
  std::uint32_t w_, r_;
  std::int64_t last_;
  LaneDivider div_;
  std::int64_t y_, y1_, made_;
};

// Base planes and the activity blurred along its rows once, rows y0 ... y1.
// Per channel the four passes run as one stream down the strip: row pass,
// column feed, row pass, column feed, each feed holding only its ring.
void first_pass(const RgbImage& frame, const Geometry& g, std::uint32_t y0, std::uint32_t y1, std::uint16_t* base,
                std::uint8_t* rows_once) {
  const std::uint32_t w = g.w, r1 = g.r1, r2 = g.r2;
  const std::size_t n = std::size_t{w} * g.h;
  const LaneDivider d1 = box_passes::divider_of<std::uint16_t>(r1);
  const LaneDivider d2 = box_passes::divider_of<std::uint8_t>(r2);
  // Rows of the first column pass's output: what the last pass's windows
  // reach.
  const std::uint32_t lo2 = g.from(y0, r1), hi2 = g.to(y1, r1);
  const std::size_t ring = std::size_t{2 * r1 + 2} * w;
  Carver carve(2 * Carver::round_up(ring * 2) + Carver::round_up(std::size_t{w} * 2) +
               Carver::round_up((std::size_t{w} + 2 * std::max(r1, r2)) * 4) + 2 * Carver::round_up(std::size_t{w} * 4) +
               Carver::round_up(w));
  auto* ring_a = carve.take<std::uint16_t>(ring);
  auto* ring_c = carve.take<std::uint16_t>(ring);
  auto* between = carve.take<std::uint16_t>(w);
  auto* pad = carve.take<std::uint32_t>(std::size_t{w} + 2 * std::max(r1, r2));
  auto* sums_a = carve.take<std::uint32_t>(w);
  auto* sums_c = carve.take<std::uint32_t>(w);
  auto* raw = carve.take<std::uint8_t>(w);
  for (int c = 0; c < 3; ++c) {
    // The channel along each row, then down the columns, then along the
    // rows again, then down again into the base.
    auto rows_first = [&](std::int64_t j, std::uint16_t* out) {
      pixels::channel_values(frame.row(static_cast<std::uint32_t>(j)), w, c, pad + r1);
      pad_ends(pad, w, r1);
      box_passes::row_from_pad(pad, out, w, r1, d1);
    };
    ColumnFeed<std::uint16_t, decltype(rows_first)> down_first(rows_first, ring_a, sums_a, g, w, r1, d1, lo2, hi2);
    auto rows_again = [&](std::int64_t, std::uint16_t* out) {
      down_first.next(between);
      widen(between, w, pad + r1);
      pad_ends(pad, w, r1);
      box_passes::row_from_pad(pad, out, w, r1, d1);
    };
    ColumnFeed<std::uint16_t, decltype(rows_again)> down_again(rows_again, ring_c, sums_c, g, w, r1, d1, y0, y1);
    for (std::uint32_t y = y0; y < y1; ++y) down_again.next(base + c * n + std::size_t{y} * w);
  }
  for (std::uint32_t y = y0; y < y1; ++y) {
    const std::size_t at = std::size_t{y} * w;
    const std::uint16_t* const planes[3] = {base + at, base + n + at, base + 2 * n + at};
    pixels::activity(frame.row(y), planes, w, raw, false);
    widen(raw, w, pad + r2);
    pad_ends(pad, w, r2);
    box_passes::row_from_pad(pad, rows_once + at, w, r2, d2);
  }
}

// The activity's column, row and column passes, rows y0 ... y1, and the
// count of each level among them.
void second_pass(const Geometry& g, std::uint32_t y0, std::uint32_t y1, const std::uint8_t* rows_once,
                 std::uint8_t* activity, std::array<std::uint32_t, 256>& counts) {
  const std::uint32_t w = g.w, r2 = g.r2;
  const LaneDivider d2 = box_passes::divider_of<std::uint8_t>(r2);
  const std::uint32_t lo = g.from(y0, r2), hi = g.to(y1, r2);
  Carver carve(2 * Carver::round_up(std::size_t{hi - lo} * w) + Carver::round_up((std::size_t{w} + 2 * r2) * 4) +
               Carver::round_up(std::size_t{w} * 4));
  auto* a = carve.take<std::uint8_t>(std::size_t{hi - lo} * w);
  auto* b = carve.take<std::uint8_t>(std::size_t{hi - lo} * w);
  auto* pad = carve.take<std::uint32_t>(std::size_t{w} + 2 * r2);
  auto* sums = carve.take<std::uint32_t>(w);
  box_passes::column_run(rows_once, 0, g.last(), w, lo, hi, r2, d2, a, sums);
  for (std::uint32_t y = lo; y < hi; ++y) {
    widen(a + std::size_t{y - lo} * w, w, pad + r2);
    pad_ends(pad, w, r2);
    box_passes::row_from_pad(pad, b + std::size_t{y - lo} * w, w, r2, d2);
  }
  std::uint8_t* out = activity + std::size_t{y0} * w;
  box_passes::column_run(b, lo, g.last(), w, y0, y1, r2, d2, out, sums);
  // Four sets of counts taken in turn: the activity is smooth, so one set
  // would wait on its own last increment at almost every sample.
  std::array<std::array<std::uint32_t, 256>, 4> sets{};
  const std::size_t total = std::size_t{y1 - y0} * w;
  std::size_t i = 0;
  for (; i + 4 <= total; i += 4)
    for (int k = 0; k < 4; ++k) ++sets[k][out[i + k]];
  for (; i < total; ++i) ++sets[0][out[i]];
  for (int j = 0; j < 256; ++j) counts[j] = sets[0][j] + sets[1][j] + sets[2][j] + sets[3][j];
}

}  // namespace

bool usable(std::uint32_t r1, std::uint32_t r2) noexcept {
  return box_passes::runs_in_lanes() && box_passes::fits_lanes<std::uint16_t>(r1) &&
         box_passes::fits_lanes<std::uint8_t>(r2);
}

std::uint32_t strip_rows(std::uint32_t height, std::uint32_t r1, std::uint32_t r2, unsigned workers) noexcept {
  const std::uint64_t share = (std::uint64_t{height} + 2 * workers - 1) / (2 * std::uint64_t{std::max(workers, 1u)});
  const std::uint64_t least = std::max<std::uint64_t>(2 * (std::uint64_t{r1} + r2), 16);
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(std::max(share, least), 1, std::max(height, 1u)));
}

void base_and_activity(const RgbImage& frame, std::uint32_t r1, std::uint32_t r2, std::uint32_t strip_rows,
                       std::uint16_t* base, std::uint8_t* activity, std::uint8_t* rows_once,
                       std::array<std::uint64_t, 256>& counts) {
  const Geometry g{frame.width, frame.height, r1, r2, std::max(strip_rows, 1u)};
  const std::uint32_t strips = (g.h + g.rows - 1) / g.rows;
  const parallel::Options one_each{0, parallel::kStripWork};  // a task per strip
  parallel::for_rows(strips, one_each, [&](std::uint32_t s0, std::uint32_t s1) {
    for (std::uint32_t s = s0; s < s1; ++s)
      first_pass(frame, g, s * g.rows, std::min(g.h, (s + 1) * g.rows), base, rows_once);
  });
  std::vector<std::array<std::uint32_t, 256>> strip_counts(strips);
  parallel::for_rows(strips, one_each, [&](std::uint32_t s0, std::uint32_t s1) {
    for (std::uint32_t s = s0; s < s1; ++s)
      second_pass(g, s * g.rows, std::min(g.h, (s + 1) * g.rows), rows_once, activity, strip_counts[s]);
  });
  counts.fill(0);
  for (const auto& c : strip_counts)
    for (int j = 0; j < 256; ++j) counts[j] += c[j];
}

}  // namespace lx_image::camera_look::strips
