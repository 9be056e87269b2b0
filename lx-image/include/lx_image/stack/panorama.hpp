// Panoramas and mosaics: overlapping frames are linked pair by pair, the
// largest linked group is placed on one canvas (a camera turning about its
// centre, or free homographies for flat pieces), evened out in exposure,
// seamed, blended over Laplacian pyramids and given a proposed crop. Also
// the spread of a frame set, which tells a panorama from a stack.
//
// Centred coordinates: a full-resolution pixel p of a W x H frame detected
// after `level` halvings sits at (p - (W - 1)/2) / 2^level (H for y). Every
// correspondence, homography and camera of the layout works in them.
//
// Only the calling thread calls `load` and `progress`; `cancelled` is also
// polled from pool threads while pairs are linked, so it must be safe to
// call from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lx_image/error.hpp"
#include "lx_image/stack/features.hpp"
#include "lx_image/stack/geometry.hpp"
#include "lx_image/stack/pyramid.hpp"
#include "lx_image/stack/settings.hpp"

namespace lx_image::stack::panorama {

using geometry::Correspondence;
using geometry::Homography;
using geometry::Mat3;
using geometry::Point;
using pyramid::Img;

// ------------------------------------------------------------ sampling

// Bilinear colour of the first three channels; nothing outside the frame.
std::optional<std::array<float, 3>> sample_rgb(const Img& image, double x, double y);
// 0.2126 c0 + 0.7152 c1 + 0.0722 c2 of the stored samples.
Img gray(const Img& image);
// 4n points: top edge left to right, right edge down, bottom edge right to
// left, left edge up, interleaved per step (the four corners first).
std::vector<Point> border(std::size_t width, std::size_t height, std::size_t n);
// At most 40 pairs, evenly thinned: index floor(k n / 40).
std::vector<Correspondence> sample(std::span<const Correspondence> pairs);

// ------------------------------------------------------------ cameras

enum class Surface : std::uint8_t { Plane = 0, Cylinder = 1, Sphere = 2 };

struct Flat {
  std::vector<Mat3> homographies;  // frame's centred coordinates -> the reference's
};
struct Turned {
  std::vector<Mat3> rotations;  // world directions -> camera coordinates
  double focal = 0;             // detection-image pixels
  Surface surface = Surface::Plane;
};

struct Cameras {
  std::variant<Flat, Turned> model;
  // The canvas point of frame i's centred (x, y), or nothing where the
  // surface or the homography is undefined.
  std::optional<Point> forward(std::size_t i, double x, double y) const;
};

struct FrameSize {
  std::size_t width = 0, height = 0;  // full resolution
  std::uint32_t level = 0;            // halvings to the detection image
};
// A full-resolution pixel position in the frame's centred coordinates, and
// back.
Point centred(const FrameSize& s, Point full);
Point full_resolution(const FrameSize& s, Point centred);

// An accepted pair of frames: inliers as (a's centred, b's centred), and
// the homography carrying a to b.
struct Link {
  std::vector<Correspondence> pairs;
  std::size_t a = 0, b = 0;
  Homography homography{};
};

struct Step {
  std::size_t parent = 0, child = 0;
  Homography h{};  // the parent's centred coordinates -> the child's
};

// What the camera estimation is given: the placed frames and how the
// spanning tree reaches them from the reference.
struct Tree {
  std::vector<FrameSize> frames;     // all of them, in input order
  std::vector<std::size_t> members;  // ascending
  std::size_t reference = 0;
  std::vector<Step> steps;   // in walk order
  std::vector<Link> links;   // the links between members, in link order
};

Cameras flat(const Tree& tree, const Cancelled& cancelled);
Cameras turned(const Tree& tree, Projection projection, const Cancelled& cancelled);

// The rules inside the estimation, exposed for their tests.
// The upper median of the candidates, or `fallback` when there is none or
// it is not finite and positive.
double choose_focal(std::vector<double> candidates, double fallback);
// Residuals longer than 2 shrink to grow with the square root of length.
std::pair<double, double> robust(double rx, double ry);
// The surface for spans of longitude and latitude (radians).
Surface choose_surface(Projection projection, double longitude_span, double latitude_span);
// Every rotation turned by one turn that levels the horizon: the world's y
// axis becomes the direction most nearly square to all the members'
// horizontal axes, and the members' summed view looks along longitude 0.
std::vector<Mat3> levelled(std::vector<Mat3> rotations, std::span<const std::size_t> members, std::size_t reference);

// ------------------------------------------------------------ refinement

// Grey samples of a frame at full resolution around each of its features,
// lightly blurred, cut while the frame is loaded: with them a matched pair
// is placed below the pixel of the frame's own resolution later, when the
// frame itself is long gone.
struct Patches {
  std::size_t radius = 0;  // a patch is 2 radius + 1 samples a side
  std::vector<std::array<std::ptrdiff_t, 2>> corner;  // full-resolution pixel of each patch's first sample
  std::vector<std::uint16_t> samples;  // grey 0 ... 1 as 0 ... 65535, patch after patch, rows top to bottom
};
// The patch radius for features found after `level` halvings: the window
// matched and how far b's point may lie from its feature.
std::size_t patch_radius(std::uint32_t level);
Patches cut_patches(const Img& full, std::span<const features::Feature> features, std::uint32_t level);
// Where in frame b the point `pa` of frame a lies (full-resolution pixels):
// a's samples around pa, carried into b by `h` (the link's homography from
// a's full-resolution pixels to b's), are found near `pb` in b's patch kb.
// Nothing when the match is weak, flat along an edge, or leaves the
// patches.
std::optional<Point> refine_point(const Patches& a, std::size_t ka, Point pa, const Patches& b, std::size_t kb, Point pb,
                                  const Homography& h, std::uint32_t b_level);

struct Refining {
  Link link;
  std::vector<std::pair<std::size_t, std::size_t>> features;  // the features of each pair, (in a, in b)
};
// Every link's pairs with b's points placed again on the frames' own
// pixels; a link keeps only the pairs so placed and its homography is
// refitted to them, unless too few were placed, when it stays as found.
void refine_links(std::vector<Refining>& links, std::span<const FrameSize> sizes, std::span<const Patches> patches);

// ------------------------------------------------------------ layout

struct Frame {
  std::vector<features::Feature> features;  // detection-image pixels
  Img reduced;                              // colour, long side at most 800
  std::size_t width = 0, height = 0;        // full resolution
  std::uint32_t level = 0;
  std::uint32_t reduced_level = 0;
};

struct Layout {
  std::vector<Frame> frames;
  std::vector<Mat3> inverses;  // mosaic: every frame's inverse homography
  std::vector<std::size_t> members;
  std::vector<std::pair<std::size_t, std::string>> left_out;
  Cameras cameras;
  double scale = 1;   // canvas units per output pixel
  double unit = 1;    // canvas units per full-resolution pixel of the reference
  Point origin;       // canvas point of output pixel (0, 0)
  std::size_t width = 0, height = 0;

  // The output rectangle (x0, y0, x1, y1), ends exclusive, of a frame drawn
  // at `factor` times the layout's size.
  std::optional<std::array<std::size_t, 4>> bounds(std::size_t frame, double factor) const;
  // The full-resolution pixel of `frame` shown at output pixel (x, y).
  std::optional<Point> source(std::size_t frame, double x, double y, double factor) const;
};

Result<Layout> lay_out(const FrameLoader& load, std::size_t count, bool mosaic, Projection projection,
                       double megapixels, const Progress& progress, const Cancelled& cancelled);

// The steps of lay_out after linking, exposed for their tests.
// Whether a pair with this many matches and RANSAC inliers is linked.
bool accepted(std::size_t matches, std::size_t inliers);
struct Joined {
  std::vector<std::size_t> members;
  std::size_t reference = 0;
  std::vector<Step> steps;
  std::vector<Link> links;  // between members, in link order
};
// The largest group the strongest links join, its reference and the walk.
Joined join(std::size_t count, const std::vector<Link>& links);
// Places the members of `tree` under `cameras` on a canvas of at most
// `megapixels`; the layout's frames, inverses and left_out are not filled.
Result<Layout> place(const Tree& tree, Cameras cameras, bool mosaic, double megapixels);

// ------------------------------------------------------------ stitching

// A member drawn on the small canvas of the decisions.
struct Small {
  std::vector<float> luminance;  // linear luma
  std::vector<float> weight;     // 1 at the frame's centre, 0 at its edges
  std::size_t left = 0, top = 0, width = 0;
  std::size_t height() const noexcept { return width == 0 ? 0 : weight.size() / width; }
};

inline constexpr std::uint16_t kNoOwner = 0xffff;

// Brown and Lowe's gains, by blending position; all 1 unless `even`.
std::vector<float> gains(const std::vector<Small>& smalls, bool even);
// The owner of every small-canvas pixel: the largest positive weight, the
// earlier frame on a tie; kNoOwner where none reaches.
std::vector<std::uint16_t> labels(const std::vector<Small>& smalls, std::size_t width, std::size_t height);
// The largest rectangle of owned pixels after a one-pixel erosion, as
// fractions of the small canvas; nothing when it is empty.
std::optional<Crop> crop_of(const std::vector<std::uint16_t>& labels, std::size_t width, std::size_t height);
// Levels of the blend for a canvas: halvings of the short side down to 32, at most 8.
std::size_t blend_levels(std::size_t width, std::size_t height);
// The canvas rectangle (x0, y0, x1, y1), ends exclusive, a frame of these
// bounds is warped over in a blend of `levels` levels: widened by the
// margin 2^levels on every side, its left and top rounded down to a
// multiple of 2^(levels - 1) so that every level's tile starts on a whole
// pixel of that level, and kept inside the width x height canvas.
std::array<std::size_t, 4> blend_tile(const std::array<std::size_t, 4>& bounds, std::size_t width, std::size_t height,
                                      std::size_t levels);

// How the blend is split. A canvas of up to `whole_megapixels` is blended
// whole: every level's accumulators over the whole canvas, each frame loaded
// and added in turn. A larger one is blended in bands of rows, so that its
// size is not bounded by memory: each frame is loaded once, its coarse levels
// added into a canvas drawn 2^kFineLevels times smaller and a 16-bit copy of
// it kept; then each band warps the kept frames over its rows and a margin,
// blends their fine levels on top of the coarse picture under the band and
// hands its rows on, top to bottom.
struct Banding {
  double whole_megapixels = 4;
  std::size_t band_rows = 0;  // rows a band finishes (rounded up to whole coarse pixels); 0 chooses them
};
inline constexpr std::size_t kFineLevels = 4;
// About this many pixels a band works on, margins included.
inline constexpr double kBandMegapixels = 12;
// The rows a band finishes on a canvas `width` wide: at least four margins,
// a multiple of 2^fine_levels.
std::size_t band_rows(std::size_t width, std::size_t fine_levels, const Banding& banding);

// The stitch without its picture, which went to the row sink.
struct Stitched {
  std::size_t width = 0, height = 0;
  std::vector<std::size_t> used;
  std::vector<std::pair<std::size_t, std::string>> left_out;
  std::optional<Crop> crop;
};
// Finished rows of the picture, top to bottom: `rows` is the canvas wide,
// 3 channels, and its first row is canvas row `y0`; `stitch` is all that
// is known of the stitch besides the picture (the same with every call).
// An error stops the stitch and is returned by it.
using RowSink = std::function<Result<void>(Img rows, std::size_t y0, const Stitched& stitch)>;
Result<Stitched> stitch_rows(const FrameLoader& load, std::size_t count, bool mosaic, const Settings& settings,
                             double budget, const Progress& progress, const Cancelled& cancelled, const RowSink& rows,
                             const Banding& banding = {});
// The stitch with its picture gathered whole.
Result<Outcome> stitch(const FrameLoader& load, std::size_t count, bool mosaic, const Settings& settings,
                       double budget, const Progress& progress, const Cancelled& cancelled,
                       const Banding& banding = {});

// ------------------------------------------------------------ spread

// The median step between neighbouring frames as a fraction of the width;
// nothing for fewer than two frames or when no pair matches.
std::optional<double> spread(std::span<const Img> frames);
// The long side at most that spread describes a frame at: a larger one is
// halved until it fits, so a loader may decode a large frame at any size
// that still covers it.
inline constexpr std::uint32_t kSpreadSide = 800;
// The same of `count` frames loaded as it asks for them, each let go once
// described, a window of them at a time (memory holds one window's points,
// whatever the count); the first load's error when a frame cannot be
// loaded, and no frame after that window's is loaded. With `pairs` below
// the count's neighbouring pairs, the median is taken over that many of
// them spread evenly along the set (stack::evenly_spread), and only their
// frames are loaded: the steps of a set shot one way are much alike, and a
// year of photographs would take minutes of every core.
Result<std::optional<double>> spread(std::size_t count, const FrameLoader& load,
                                     std::size_t pairs = static_cast<std::size_t>(-1));
// The median of the steps, a failed pair (nothing) counting 1.
std::optional<double> median_step(std::span<const std::optional<double>> steps);

}  // namespace lx_image::stack::panorama
