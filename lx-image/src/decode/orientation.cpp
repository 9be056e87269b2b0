// EXIF orientations, the luma thumbnails that compare two renderings of a
// photo, and the file-name test for RAW files.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "decode/exif.hpp"
#include "lx_image/decode.hpp"
#include "lx_image/luma.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"
#include "lx_image/resize.hpp"

namespace lx_image::decode {

namespace {

// Row y of the W x H frame `in` turned by `orientation` (2 ... 8) into `dst`.
template <class T, unsigned C>
void turned_row(const Image<T, C>& in, std::uint16_t orientation, std::uint32_t y, T* dst) noexcept {
  // Walks the output row and looks up the source pixel for each x, so rows can be made in any
  // order. For a 3 x 2 frame and orientation 6, the output is 2 wide and 3 high, and its first
  // pixel comes from sx 0, sy 1, the bottom-left corner of the source.
  const std::uint32_t W = in.width, H = in.height;
  const std::uint32_t width = is_rotated(orientation) ? H : W;
  for (std::uint32_t x = 0; x < width; ++x) {
    std::uint32_t sx = x, sy = y;
    switch (orientation) {
      case 2: sx = W - 1 - x; break;
      case 3: sx = W - 1 - x; sy = H - 1 - y; break;
      case 4: sy = H - 1 - y; break;
      case 5: sx = y; sy = x; break;                  // 90° clockwise, then mirrored
      case 6: sx = y; sy = H - 1 - x; break;          // 90° clockwise
      case 7: sx = W - 1 - y; sy = H - 1 - x; break;  // 270° clockwise, then mirrored
      case 8: sx = W - 1 - y; sy = x; break;          // 270° clockwise
      default: break;
    }
    const T* src = in.at(sx, sy);
    for (unsigned c = 0; c < C; ++c) dst[std::size_t{x} * C + c] = src[c];
  }
}

}  // namespace

template <class T, unsigned C>
Image<T, C> apply_orientation(Image<T, C> frame, std::uint16_t orientation) {
  // Orientation 1, values outside the EXIF range and empty frames come back unchanged, so
  // turned_row sees only 2 to 8.
  if (orientation < 2 || orientation > 8 || frame.empty()) return frame;
  const bool rotated = is_rotated(orientation);
  Image<T, C> out(rotated ? frame.height : frame.width, rotated ? frame.width : frame.height);
  // Each band writes its own output rows and only reads the frame, so the bands need no locking.
  parallel::for_rows(out.height, out.row_stride(), [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y) turned_row(frame, orientation, y, out.row(y));
  });
  return out;
}

void upright_row(const RgbImage& frame, std::uint16_t orientation, std::uint32_t y, std::uint8_t* out) noexcept {
  // The caller's buffer must hold one output row: three bytes per pixel, as many pixels as the
  // frame's height for a quarter turn and its width otherwise.
  if (orientation < 2 || orientation > 8) {
    std::memcpy(out, frame.row(y), std::size_t{frame.width} * 3);
    return;
  }
  turned_row(frame, orientation, y, out);
}

// The template's body lives in this source file, so each pixel type used elsewhere has to be
// instantiated here or linking fails.
#define LX_ORIENT(T, C) template Image<T, C> apply_orientation(Image<T, C>, std::uint16_t);
LX_ORIENT(std::uint8_t, 1)
LX_ORIENT(std::uint8_t, 2)
LX_ORIENT(std::uint8_t, 3)
LX_ORIENT(std::uint8_t, 4)
LX_ORIENT(std::uint16_t, 1)
LX_ORIENT(std::uint16_t, 2)
LX_ORIENT(std::uint16_t, 3)
LX_ORIENT(std::uint16_t, 4)
LX_ORIENT(float, 3)
LX_ORIENT(float, 4)
#undef LX_ORIENT

DynamicImage apply_orientation(DynamicImage frame, std::uint16_t orientation) {
  // Inside the visitor f is a concrete image, so the call picks the template above and does not
  // recurse.
  return std::visit([orientation](auto&& f) -> DynamicImage { return apply_orientation(std::move(f), orientation); },
                    std::move(frame));
}

std::vector<float> thumb_luma(const DynamicImage& frame) {
  // Both sides are forced to 32 regardless of aspect, so any two thumbnails have 1024 values and
  // compare position by position.
  const DynamicImage small = std::visit(
      [](const auto& f) -> DynamicImage { return resize::resample(f, 32, 32, resize::Filter::Triangle); }, frame);
  const RgbImage rgb = to_rgb8(small);
  std::vector<float> luma(rgb.pixel_count());
  for (std::size_t i = 0; i < luma.size(); ++i) {
    const float y = luma::rec709(rgb.data.data() + i * 3);
    luma[i] = static_cast<float>(num::to_u8(y));
  }
  return luma;
}

float luma_correlation(const std::vector<float>& a, const std::vector<float>& b) {
  // The lowest float makes vectors that cannot be compared lose against any real score.
  if (a.size() != b.size() || a.empty()) return std::numeric_limits<float>::lowest();
  const float n = static_cast<float>(a.size());
  float ma = 0.0f, mb = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ma += a[i];
    mb += b[i];
  }
  // Removing the means and dividing by the spread cancels brightness and contrast differences
  // between two renderings: {0, 2} and {1, 3} give 2 / sqrt(2 * 2) = 1.
  ma /= n;
  mb /= n;
  float sab = 0.0f, saa = 0.0f, sbb = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const float da = a[i] - ma, db = b[i] - mb;
    sab += da * db;
    saa += da * da;
    sbb += db * db;
  }
  const float denom = std::sqrt(saa * sbb);
  // A flat image has no spread to divide by, so it scores 0, meaning no evidence either way.
  if (denom <= std::numeric_limits<float>::epsilon()) return 0.0f;
  return sab / denom;
}

// Despite the name, this is not limited to JPEG; RAW paths are passed here too when LibRaw records
// no turn.
std::optional<std::uint16_t> jpeg_orientation(const Path& path) { return detail::file_orientation(path); }

}  // namespace lx_image::decode
