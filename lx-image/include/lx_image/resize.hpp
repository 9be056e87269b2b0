// The one resampler of the project.
//
// Every change of size (previews, model inputs, export long-edge fits,
// merges) goes through `resample`: a separable convolution with a chosen
// filter, vertical then horizontal, whose output rows run in strips on the
// data-parallel pool. The window of each output sample is clipped to the
// frame and its weights renormalised, so edges keep their brightness.
// When downscaling the filter is stretched by the scale factor (it becomes
// an area filter), when upscaling it is used as is.
//
// Determinism: each output row is computed from the same input rows in the
// same order whatever the strip cut, so the result is bit-identical for any
// thread count.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "lx_image/image.hpp"
#include "lx_image/parallel.hpp"

namespace lx_image::resize {

enum class Filter : std::uint8_t {
  Triangle,    // bilinear, support 1
  CatmullRom,  // cubic B = 0, C = 0.5, support 2
  Lanczos3,    // sinc windowed by sinc, three lobes, support 3
};

// The frame resampled to w x h (each raised to at least 1). Integer samples
// are rounded half away from zero and saturated; float samples are left
// unclamped. A frame whose buffer is shorter than its stated size gives a
// zero frame of the asked size instead of reading past its end.
template <class T, unsigned C>
Image<T, C> resample(const Image<T, C>& src, std::uint32_t w, std::uint32_t h, Filter filter,
                     const parallel::Options& options = {});

// An 8-bit RGB frame resampled to w x h with the three-lobe Lanczos filter;
// the same size gives a copy.
RgbImage rgb(const RgbImage& frame, std::uint32_t w, std::uint32_t h);

// `rgb` fed one source row at a time, top to bottom, for a source that is
// never whole in memory (a decoder's scanlines): it keeps only the rows the
// filter still needs and makes each output row as soon as its last source
// row is in, on the calling thread. The bytes are those `rgb` gives for the
// whole frame.
class RgbRowFeed {
 public:
  RgbRowFeed(std::uint32_t in_width, std::uint32_t in_height, std::uint32_t width, std::uint32_t height);
  // Output row y of the width x height output (width x 3 bytes, valid
  // during the call), in order.
  using RowSink = std::function<void(std::uint32_t y, const std::uint8_t* row, std::uint32_t width, std::uint32_t height)>;
  // A whole feed that hands each output row to `sink` as it is made and
  // keeps no frame: the output is never whole in memory (take() then gives
  // nothing of use).
  RgbRowFeed(std::uint32_t in_width, std::uint32_t in_height, std::uint32_t width, std::uint32_t height,
             RowSink sink);
  // Feeds of the output row ranges [cuts[i], cuts[i + 1]) of that
  // resampling, all writing into `out` (a frame of the output's size; each
  // writes its own rows) and sharing one set of filter weights. Each takes
  // just the source rows its output rows read (source_rows), so the ranges
  // can be fed apart and at once; their rows are the bytes of the
  // whole-frame resampler.
  static std::vector<RgbRowFeed> ranges(std::uint32_t in_width, std::uint32_t in_height, RgbImage& out,
                                        std::span<const std::uint32_t> cuts);
  RgbRowFeed(RgbRowFeed&&) noexcept;
  ~RgbRowFeed();
  RgbRowFeed(const RgbRowFeed&) = delete;
  RgbRowFeed& operator=(const RgbRowFeed&) = delete;

  // Where the next source row (in_width x 3 bytes) is to be written;
  // nullptr once every row is in.
  std::uint8_t* next_row();
  // Takes the row written at next_row().
  void commit();
  // The source rows [first, second) the feed takes, in order: all of them
  // for a whole feed.
  std::pair<std::uint32_t, std::uint32_t> source_rows() const;
  // The output frame of a whole feed; whole once every source row was
  // committed.
  RgbImage take();

 private:
  RgbRowFeed();
  struct State;
  std::unique_ptr<State> state_;
};

// The frame scaled so that its long edge is `long_edge`: a frame no larger
// than that is returned unchanged in its own pixel kind (never enlarged);
// otherwise it is converted to 8-bit RGB and resampled with `rgb` to
// round(width * s) x round(height * s), s = long_edge / max(width, height),
// each side at least 1.
DynamicImage to_long_edge(const DynamicImage& frame, std::uint32_t long_edge);

// The size `to_long_edge` gives.
struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};
Size long_edge_size(std::uint32_t width, std::uint32_t height, std::uint32_t long_edge) noexcept;

}  // namespace lx_image::resize
