// A frame in linear light: interleaved f32 R, G, B in the sRGB primaries
// with a D65 white. The CPU tone operators work on it inside one step of the
// develop chain; the preview statistics and the style learner measure
// frames with it.
#pragma once

#include <cstdint>
#include <vector>

#include "lx_core/model/photo.hpp"
#include "lx_image/image.hpp"
#include "lx_image/plane.hpp"

namespace lx_image::engine {

// The measures of LinearImage::stats: luma percentiles and channel means.
using LinearStats = lx_core::model::PhotoStats;

// A float image of three channels (lx_image/plane.hpp): `data` holds
// 3 * width * height samples, row-major.
struct LinearImage : BasicPlane<> {
  LinearImage() : BasicPlane{{}, 0, 0, 3} {}

  // Each byte replaced by the linear value of its sRGB level.
  static LinearImage from_rgb8(const RgbImage& frame);

  // Luma percentiles p01, p50, p99 and the mean of each channel, measured on
  // at most about 400,000 evenly spaced pixels.
  LinearStats stats() const;

  // from_rgb8(frame).stats(), bit for bit, without building the float frame
  // (the statistics read a few hundred thousand pixels of it at most).
  static LinearStats stats_of_rgb8(const RgbImage& frame);
};

// stats_of_rgb8 of a width x height frame given a row at a time, top to
// bottom (a frame never whole in memory): the same pixels read in the same
// order, so the same bits. Rows past the height are ignored.
class Rgb8StatsRows {
 public:
  Rgb8StatsRows(std::uint32_t width, std::uint32_t height);
  // The next row, width x 3 bytes.
  void add(const std::uint8_t* row);
  LinearStats finish();

 private:
  std::uint32_t width_ = 0, n_ = 0, step_ = 1;
  std::uint64_t next_ = 0, row_start_ = 0;  // the next pixel read, and where the next row starts
  std::vector<float> lumas_;
  double sum_[3] = {0, 0, 0};
};

}  // namespace lx_image::engine
