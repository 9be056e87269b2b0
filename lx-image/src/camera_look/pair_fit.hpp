// The pair fit of a look (private): our develop and the camera's rendering
// compared pixel by pixel in their flat areas, giving three tone curves and
// a colour grid. The pieces are declared here for the tests; fit_detail in
// camera_look.hpp is the entry point.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "camera_look/fitters.hpp"
#include "camera_look/repair.hpp"
#include "lx_image/camera_look.hpp"

namespace lx_image::camera_look::pair {

using fit::Levels;
using fit::Steps;

// One channel of one frame: the rounded mean and the range (max - min) of
// each pixel's 3 x 3 neighbourhood; border pixels keep mean 0 and range 255.
struct LocalStats {
  std::vector<std::uint8_t> mean;
  std::vector<std::uint8_t> range;
};
LocalStats local_stats(const RgbImage& frame, int channel);

// The range under which 45 % of the interior pixels lie, clamped to 4 ... 24.
std::uint8_t flat_threshold(std::span<const std::uint8_t> range);

// Per channel: both working frames' statistics and flat thresholds
// (index 0 ours, 1 the camera's).
struct ChannelStats {
  std::array<LocalStats, 2> frame;
  std::array<std::uint8_t, 2> flat{};
};

// Joint histogram of flat samples: row our local mean, column the camera's.
struct Paired {
  std::vector<std::uint32_t> joint = std::vector<std::uint32_t>(256 * 256, 0);
  std::array<std::uint64_t, 256> rows{};
  std::uint64_t samples = 0;

  std::uint32_t at(int row, int col) const { return joint[static_cast<std::size_t>(row) * 256 + col]; }
  void add(const Paired& other);
};
Paired paired(const ChannelStats& stats);

// 1 / (s^2 + 1) with s a sixth of the rows' middle spread around each level.
Levels confidence(const Paired& p);
// The median of the non-zero totals; 1 when all are zero.
double median_occupied(const std::array<std::uint64_t, 256>& rows);
// Bin edges: a bin closes as soon as its total reaches `least`.
std::vector<int> bin_edges(const std::array<std::uint64_t, 256>& rows, std::uint64_t least);
// One point per bin with samples: the mean of our levels and the median
// camera level less the reference curve.
Points bin_points(const Paired& p, std::span<const int> edges, const std::array<float, 256>& ref);
// bin_points against a curve; none when fewer than six points result.
std::optional<Points> colour_points(const Paired& p, std::span<const int> edges, const Levels& ref);

struct Departure {
  Levels y;
  Levels w;
};
Departure channel_departure(const Paired& p, const Points& points);
// A departure within +-0.25 per level with at most one turn.
Levels shaped_departure(const Levels& y, const Levels& w);
// The same ending exactly at `pin` at level 255.
Levels pinned_departure(double pin, const Levels& y, const Levels& w);

// ---- the colour grid stage ------------------------------------------------

// The base (rounded mean of a cell's offsets) and the three deviations from it.
struct Split {
  std::vector<std::int32_t> base;
  std::array<std::vector<std::int32_t>, 3> dev;
};
Split split(const grid::Offsets& g);
grid::Offsets totals(const Split& s);
// Limits how far a lattice of signed values may stand out from its
// neighbours: a peak at most `step` above each, a trough at most `step`
// below, opposite-signed neighbours counting as -+ floor(step / 2).
void shave(std::vector<std::int32_t>& values, std::int32_t step);
// The base with step 8 and the deviations with step 4, in parallel.
void shave_all(Split& s);

// The grid measured from the pair, filled, smoothed and rounded; none when
// too few cells are well sampled.
std::optional<grid::Offsets> measured_grid(const std::array<ChannelStats, 3>& stats, const Curves& curves);
// A measured grid made safe for `curves`: it passes safe_nodes' step test,
// and no offset grows or changes sign against the measurement.
grid::Offsets made_safe(const grid::Offsets& measured, const Curves& curves);
// Both, stored as a look's grid.
std::optional<ColourGrid> fit_grid(const std::array<ChannelStats, 3>& stats, const Curves& curves);

}  // namespace lx_image::camera_look::pair
