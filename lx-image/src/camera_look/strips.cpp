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

// Base planes and the activity blurred along its rows once, rows y0 ... y1.
void first_pass(const RgbImage& frame, const Geometry& g, std::uint32_t y0, std::uint32_t y1, std::uint16_t* base,
                std::uint8_t* rows_once) {
  const std::uint32_t w = g.w, r1 = g.r1, r2 = g.r2;
  const std::size_t n = std::size_t{w} * g.h;
  const LaneDivider d1 = box_passes::divider_of<std::uint16_t>(r1);
  const LaneDivider d2 = box_passes::divider_of<std::uint8_t>(r2);
  // Rows of the first row pass, and of the first column and second row
  // passes: what the windows of the next pass reach.
  const std::uint32_t lo1 = g.from(y0, 2 * r1), hi1 = g.to(y1, 2 * r1);
  const std::uint32_t lo2 = g.from(y0, r1), hi2 = g.to(y1, r1);
  Carver carve(Carver::round_up(std::size_t{hi1 - lo1} * w * 2) + Carver::round_up(std::size_t{hi2 - lo2} * w * 2) +
               Carver::round_up((std::size_t{w} + 2 * std::max(r1, r2)) * 4) + Carver::round_up(std::size_t{w} * 4) +
               Carver::round_up(w));
  auto* a = carve.take<std::uint16_t>(std::size_t{hi1 - lo1} * w);
  auto* b = carve.take<std::uint16_t>(std::size_t{hi2 - lo2} * w);
  auto* pad = carve.take<std::uint32_t>(std::size_t{w} + 2 * std::max(r1, r2));
  auto* sums = carve.take<std::uint32_t>(w);
  auto* raw = carve.take<std::uint8_t>(w);
  for (int c = 0; c < 3; ++c) {
    for (std::uint32_t y = lo1; y < hi1; ++y) {
      pixels::channel_values(frame.row(y), w, c, pad + r1);
      pad_ends(pad, w, r1);
      box_passes::row_from_pad(pad, a + std::size_t{y - lo1} * w, w, r1, d1);
    }
    box_passes::column_run(a, lo1, g.last(), w, lo2, hi2, r1, d1, b, sums);
    for (std::uint32_t y = lo2; y < hi2; ++y) {
      widen(b + std::size_t{y - lo2} * w, w, pad + r1);
      pad_ends(pad, w, r1);
      box_passes::row_from_pad(pad, a + std::size_t{y - lo2} * w, w, r1, d1);
    }
    box_passes::column_run(a, lo2, g.last(), w, y0, y1, r1, d1, base + c * n + std::size_t{y0} * w, sums);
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
