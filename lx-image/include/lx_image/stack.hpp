// Merging frames of one scene into one picture: the entry every merge goes
// through (the merge preview on reduced frames, the merge job on full ones),
// the choice of the reference frame, the loading of a photograph's frame and
// the merged picture's two outputs (a 16-bit TIFF and a dithered 8-bit
// frame for the preview).
//
// Frames are pyramid::Img values of 3 channels of display-encoded floats.
// The merge loads one frame at a time, so memory holds the reference, one
// frame with its alignment data and the merger's running state, never the
// whole set. Callbacks are called on the calling thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lx_image/decode.hpp"
#include "lx_image/error.hpp"
#include "lx_image/image.hpp"
#include "lx_image/stack/align.hpp"
#include "lx_image/stack/merge.hpp"
#include "lx_image/stack/pyramid.hpp"
#include "lx_image/stack/settings.hpp"

namespace lx_image::stack {

// The longer side at most that frames are lined up at: a camera frame is
// lined up at a quarter or so of its size, its homography scaled back.
inline constexpr std::size_t kAlignSide = 1600;

// The merge of `count` frames onto frame `reference` (the function is
// lx_image::stack::merge in the design; C++ keeps that name for the
// namespace of the merger). Panorama and mosaic go whole to the stitcher,
// with `budget` (canvas megapixels) as its limit; `reference` is not theirs.
//
// `at_once` frames (1 or more) are loaded in turn and then lined up with
// the reference side by side on the pool before each goes into the merge
// in order: a small frame's alignment leaves most cores idle at its coarse
// levels, and a preview's frames take little memory; the picture is the
// same for any count. The job's large frames go one at a time.
// `align_side` is the longer side at most the frames are lined up at
// (signal).
Result<Outcome> merge_frames(const FrameLoader& load, std::size_t count, std::size_t reference, merge::Mode mode,
                             const Settings& settings, double budget, const Progress& progress,
                             const Cancelled& cancelled, std::size_t at_once = 1, std::size_t align_side = kAlignSide);

// The reference of a set in merge order: the middle position, or for hdr
// with every exposure known the frame of median exposure (the upper middle
// one for an even count).
std::size_t reference_for(merge::Mode mode, std::span<const std::optional<float>> exposures);

// `limit` positions of [0, count) spread evenly from the first to the
// last, ascending and distinct, `keep` (a position of the range) among
// them: a bounded look at a set too large to go through whole. All of
// them when count <= limit; none for a limit of 0; for a limit of 1,
// `keep`, or the middle one without it.
std::vector<std::size_t> evenly_spread(std::size_t count, std::size_t limit, std::optional<std::size_t> keep = std::nullopt);

// A photograph's frame, developed or decoded, upright, as 3-channel floats.
Result<pyramid::Img> load(const std::optional<std::filesystem::path>& raw,
                          const std::optional<std::filesystem::path>& image);

// The alignment signal of a frame halved until its longer side is at most
// `side` pixels, and the number of halvings.
std::pair<align::Signal, unsigned> signal(const pyramid::Img& frame, std::size_t side = kAlignSide);

struct Provenance {
  std::optional<std::int64_t> taken;  // seconds since 1970, no time zone
  std::string description;
  std::optional<std::string> model;
};

// The picture as a little-endian 16-bit RGB TIFF: Deflate strips of about a
// million bytes with horizontal differencing, and only the descriptive
// tags; "tiff: {}" when a side is 0 or a text is not 7-bit ASCII.
Result<std::vector<std::uint8_t>> tiff16(const pyramid::Img& picture, const Provenance& provenance);
// The same file written to `path` (made new: an existing file is not
// replaced) as the picture's rows come, top to bottom, so that the picture
// is never held whole: the same bytes as tiff16 of the whole picture. The
// strips are written as they fill; the directory after them by `finish`.
// Errors of the file are "could not write {path}: {reason}".
class TiffStream {
 public:
  static Result<TiffStream> create(const std::filesystem::path& path, std::size_t width, std::size_t height,
                                   const Provenance& provenance);
  TiffStream(TiffStream&&) noexcept;
  TiffStream& operator=(TiffStream&&) noexcept;
  ~TiffStream();
  // The next rows: the picture wide, 3 channels.
  Result<void> rows(const pyramid::Img& rows);
  // After the last row: the file is whole and closed.
  Result<void> finish();

 private:
  struct State;
  explicit TiffStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};
// 8-bit RGB with a triangular dither fixed by position and channel.
RgbImage to_rgb8(const pyramid::Img& picture);
// "YYYY:MM:DD HH:MM:SS" of seconds since 1970, proleptic Gregorian.
std::string exif_time(std::int64_t seconds);

}  // namespace lx_image::stack
