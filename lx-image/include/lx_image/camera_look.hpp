// The photograph's fitted camera look: a per-photo table that bends our own
// develop of a frame towards the picture the camera itself rendered from the
// same exposure.
//
// A look is three 8-bit tone curves (R, G, B) and an optional colour grid of
// signed offsets on a 33 x 33 x 33 lattice over our RGB colour. It is fitted
// once per photograph (fit_detail reads the two frames as a pair; solve
// matches their histograms when they cannot be read as one) and applied to
// every render at the edit's strength. A fitted look never changes: the
// application shares it as shared_ptr<const LookLut>.
//
// A grid of any size other than 33^3 cells counts as absent everywhere a
// grid enters (the look then acts by its curves alone), so a look read from
// some damaged or future store can never read outside its cells.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "lx_image/image.hpp"
#include "lx_image/lens_fit.hpp"

namespace lx_image::camera_look {

using Curve = std::array<std::uint8_t, 256>;
// R, G, B.
using Curves = std::array<Curve, 3>;

// Level i maps to i in all three channels.
Curves identity_curves() noexcept;

// Nodes per axis of the colour grid; node k sits at level k * 255 / 32.
inline constexpr std::size_t kGridNodes = 33;
inline constexpr std::size_t kGridCells = kGridNodes * kGridNodes * kGridNodes;

// Signed offsets (R, G, B) in 8-bit code values at the nodes of the colour
// lattice. Cell of nodes (r, g, b) at index r * 1089 + g * 33 + b: R the
// slowest axis, B the fastest.
struct ColourGrid {
  std::vector<std::array<std::int16_t, 3>> cells;

  // Exactly kGridCells cells: the only size any operation reads.
  bool is_full() const noexcept { return cells.size() == kGridCells; }

  // The grid with the neutral part of each offset (the mean of its three
  // channels) moved towards its 12-pass smoothed value by `amount` percent;
  // the colour part (channel minus neutral) is kept. A grid that is not
  // full comes back as it is.
  ColourGrid tone_eased(float amount) const;

  // Trilinear offsets at a colour given in 8-bit levels (clamped to
  // 0 ... 255); zeros for a grid that is not full.
  std::array<float, 3> residual_at(float r, float g, float b) const noexcept;

  bool operator==(const ColourGrid&) const = default;
};

// A piecewise-linear function of one variable: rising abscissae, one
// ordinate each.
struct Points {
  std::vector<float> xs;
  std::vector<float> ys;

  // None outside [first x, last x] (and for NaN or no points).
  std::optional<float> at(float x) const noexcept;
};

struct LookLut {
  Curves curves = identity_curves();
  std::optional<ColourGrid> grid;

  // The look at `strength` percent (the edit's camera_look) with the grid
  // eased by `smooth` percent (camera_look_smooth), in place. The eased and
  // repaired grid is kept in a small process-wide cache (the four grids
  // inserted last), keyed by the grid, the curves and the rounded
  // smoothing, so renders at other strengths reuse it.
  void apply_with(RgbImage& frame, float strength, float smooth) const;

  // The curves at `strength` percent with a detail-preserving split into a
  // smooth base and its detail, plus `grid`'s correction (none when null or
  // not full), in place.
  void apply_inner(RgbImage& frame, const ColourGrid* grid, float strength) const;

  // Three tables of 256 levels (R, G, B) taking a picture that carries the
  // full look to the look at `strength` percent.
  Curves undo_to(float strength) const;

  // Identity curves and a grid that is absent, empty or within -3 ... 3
  // everywhere: a look that carries no look.
  bool is_plain() const noexcept;

  // The histogram-matching fit: the curves that carry the distribution of
  // each channel of `ours` to the camera's, regularised into one smooth
  // rising tone curve and three small departures. No grid. Works on frames
  // of any size and framing; never fails.
  static LookLut solve(const RgbImage& ours, const RgbImage& camera);

  bool operator==(const LookLut&) const = default;
};

// The pair fit: curves and a colour grid read from the two frames pixel by
// pixel in their flat areas. None when they cannot be read as a pair (aspect
// ratios more than 2 % apart, too small, too few flat samples).
std::optional<LookLut> fit_detail(const RgbImage& ours, const RgbImage& camera);

// How a look was obtained, in this order.
enum class LookHow : std::uint8_t { Fitted = 0, Matched = 1, NoTarget = 2, AlreadyRendered = 3 };

// "fitted", "matched", "no-target", "already-rendered".
std::string_view how_text(LookHow how) noexcept;

// The outcome of fitting one photograph's look.
struct Solved {
  std::optional<LookLut> look;
  std::optional<lens_fit::Fit> lens;  // the distortion the camera's rendering corrected
  LookHow how = LookHow::NoTarget;
};

// One pair fitted: the look is always present; `plain` when it carries no
// look (and then no lens measurement was made).
struct WithLens {
  Solved solved;
  bool plain = false;
};

// Fits the look of `ours` against one camera rendering (upright): the pair
// fit, else histogram matching; with `measure_lens` also the distortion the
// camera corrected. `name` only appears in the log.
WithLens with_lens(const RgbImage& ours, const RgbImage& camera, std::string_view name, bool measure_lens);

// Fits the look of `ours` (our develop of the photograph) towards the first
// of `targets` (camera-rendered files, in the order to try) that yields
// one. `already_rendered`: ours was decoded from a rendered file, so there
// is no look to fit and no file is opened. Never fails.
Solved for_source(bool already_rendered, const RgbImage& ours, const std::vector<std::filesystem::path>& targets);

}  // namespace lx_image::camera_look
