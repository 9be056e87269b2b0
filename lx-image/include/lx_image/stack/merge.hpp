// The frame merger: folds the aligned frames of a merge one at a time into
// the running state of its mode and turns that state into one picture.
//
// Frames are W x H x 3 display-encoded (sRGB curve) floats; each comes with
// a coverage plane of W x H floats, 1 where the frame has data and 0 where
// warping left it empty; a pixel takes part only where its coverage is
// above 0. The first frame added is the reference. No mode ever holds the
// whole set: mean, lighten, darken and noise keep running sums, median a
// 16-bit copy of each frame (7 bytes a pixel), hdr and focus per-level sums
// over Laplacian pyramids (exposure fusion after Mertens, Kautz and Van
// Reeth; focus stacking by the locally sharpest detail per level).
//
// Every per-pixel step is a parallel row loop writing only its own pixels,
// so the picture is the same bits for any thread count.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "lx_image/stack/pyramid.hpp"
#include "lx_image/stack/settings.hpp"

namespace lx_image::stack::merge {

// The sRGB curve of this module: decode without clamping, encode after
// clamping into [0, 1].
float decode(float v) noexcept;
// decode for the samples of a warped frame, which lie between 16-bit levels:
// a 16-bit level is decode's own value, anything else in (0, 1) is
// interpolated between the decoded levels around it (within 4e-7 of decode,
// as close to the exact curve as decode's powf, at a fraction of its cost).
float decode_warped(float v) noexcept;
float encode(float v) noexcept;
// clamp(v, 0, 1) x 65535 rounded half away from zero.
std::uint16_t to_u16(float v) noexcept;

// decode applied to every sample.
pyramid::Samples linear_rgb(const pyramid::Img& frame);
// Per pixel (luma, largest of R, G, B) of a display-encoded frame.
std::vector<std::array<float, 2>> range_of(const pyramid::Img& frame);

// The level count of both pyramid modes: halve the shorter side (rounding
// up) while it is at least 33, at most 12 levels.
std::size_t level_count(std::size_t width, std::size_t height) noexcept;
// The saturation term of the fusion weight: the HSL saturation of a
// display-encoded pixel, (max - min) / (max + min) up to a lightness of one
// half and (max - min) / (2 - max - min) above it, 0 for a grey (enfuse's
// measure too). Up to mid-lightness it is a ratio of the channels, which a
// brighter exposure of the same colour leaves nearly as it was, where the
// spread of the channels grows with the exposure and gave the brighter
// frame the larger share of coloured areas whose brightness the exposure
// weight had already judged (fused pictures came out darker than enfuse's).
// Above it, the division by the distance from white would reward a clip: a
// pixel whose brightest channel is at the top of the range (from kClipped)
// has lost how far it really was from white, and a washed-out sky whose
// blue clipped would count as fully saturated. Its saturation is the
// spread over its brightest channel instead, which does not rise toward
// white.
inline constexpr float kClipped = 0.998f;
float fusion_saturation(const float* rgb) noexcept;

// The per-pixel exposure-fusion weight plane of a frame with its coverage,
// before it is shared out among the frames.
pyramid::Img fusion_weight(const pyramid::Img& frame, std::span<const float> coverage);

// The hold on moving subjects compares every frame with the reference,
// which it keeps as 16-bit display-encoded samples (6 bytes a pixel, where
// its linear values and ranges would take 20): everything the comparison
// reads of it follows from them through the decode of the 65536 levels.
struct Anchor {
  explicit Anchor(const pyramid::Img& reference);
  // From the reference's samples already as 16-bit levels.
  explicit Anchor(lx_image::samples::Vector<std::uint16_t> levels) : samples(std::move(levels)) {}
  lx_image::samples::Vector<std::uint16_t> samples;  // written whole on the pool
};
// What the comparison found for one frame: the exposure ratio of the frame
// to the reference and the raw agreement reduced twice (the quarter-size
// plane that the agreement is expanded from).
struct Agreed {
  float ratio = 1.0f;
  pyramid::Img quarter;
};
// The comparison of a frame with the anchor; nothing when too few pixels
// are well exposed in both to measure the exposure ratio.
std::optional<Agreed> agree(const Anchor& anchor, const pyramid::Img& frame, std::span<const float> coverage);
// The frame with the pixels that disagree with the anchor replaced, in
// place, by the anchor's content brought to the frame's exposure.
void hold(const Anchor& anchor, const Agreed& agreed, pyramid::Img& frame);
// agree and hold in one: the corrected copy, or nothing.
std::optional<pyramid::Img> agreement(const Anchor& anchor, const pyramid::Img& frame, std::span<const float> coverage);

// The focus measure of one Laplacian level: |luma| box-averaged over the
// clipped (2r+1)^2 window.
pyramid::Samples local_energy(const pyramid::Img& level, std::size_t radius);

class Merger {
 public:
  // Panorama and mosaic never reach a merger.
  Merger(Mode mode, std::size_t width, std::size_t height, const Settings& settings);
  Merger(Merger&&) noexcept;
  Merger& operator=(Merger&&) noexcept;
  ~Merger();

  // A frame of W x H x 3 with its W x H coverage; the reference first. The
  // frame is taken by value: a caller that hands it over spares the copy
  // the pyramid modes would otherwise make of it.
  void add(pyramid::Img frame, std::span<const float> coverage);
  // The same with the coverage handed over: exposure fusion lets it go as
  // soon as the frame's weights are made, before the frame's pyramid is.
  void add(pyramid::Img frame, pyramid::Samples&& coverage);
  // How many times the frames go in. Exposure fusion shares each pixel's
  // weight out among the frames before the weights are blurred into their
  // pyramids (as Mertens, Kautz and Van Reeth do), so it needs every
  // frame's weight before it can blend any: its frames go in twice, first
  // to be weighed and then, after next_pass, to be blended, the same frames
  // with the same coverage in the same order both times. Every other mode
  // takes each frame once.
  std::size_t passes() const noexcept;
  void next_pass();
  // The reference's samples as 16-bit levels (each sample k / 65535
  // exactly, as a 16-bit file reads), offered before it is added: a merger
  // that keeps the reference as such levels takes them (leaving `levels`
  // empty) instead of making its own, and gives them back with
  // reference_levels for the later passes.
  void offer_levels(lx_image::samples::Vector<std::uint16_t>& levels);
  // What offer_levels took; empty when it took nothing.
  std::span<const std::uint16_t> reference_levels() const noexcept;
  // The picture, W x H x 3, display-encoded.
  pyramid::Img finish() &&;

 private:
  struct State;
  void fold(pyramid::Img frame, std::span<const float> coverage, pyramid::Samples* owned);
  std::unique_ptr<State> state_;
};

}  // namespace lx_image::stack::merge
