/*
 * Blends a watermark image into a frame and makes small PNG previews of such images. Both paths
 * work on the RGBA form that load decodes from disk. For a frame, place turns the percentages of
 * the settings into a pixel rectangle, which may lie partly or wholly outside the frame; apply
 * then resamples the mark to that size, clips it to the frame and mixes it in by alpha, row by row
 * in parallel. A mark or opacity that would show nothing leaves the frame as it was.
 */
#include "lx_image/watermark.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "lx_core/paths.hpp"
#include "lx_core/text.hpp"
#include "lx_image/decode.hpp"
#include "lx_image/encode.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"
#include "lx_image/resize.hpp"

namespace lx_image::watermark {
namespace {

using lx_core::settings::Placement;

constexpr std::uint32_t kSmallestThumb = 16;
constexpr std::uint32_t kLargestThumb = 1024;

// The test goes by the lower-cased file name alone, so load can refuse a path before any decoding
// starts.
bool image_extension(const std::filesystem::path& path) {
  const auto name = lx_core::paths::file_name(path);
  if (!name) return false;
  const std::string ext = lx_core::text::to_lower(lx_core::paths::split_name(*name).extension.value_or(""));
  return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "tif" || ext == "tiff" || ext == "webp";
}

// A float to an unsigned 32-bit number: negatives and NaN 0, too large the
// largest value.
std::uint32_t to_u32(float v) {
  // The negated test also catches NaN, for which v > 0 is false.
  if (!(v > 0.0f)) return 0;
  // As a float this constant is 2^32, so whatever passes the test is below 2^32 and fits the cast.
  if (v >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// Rounds towards minus infinity where plain division would round towards zero: -3 gives -2, not
// -1.
std::int64_t floor_half(std::int64_t v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }

}  // namespace

std::expected<RgbaImage, std::string> load(const std::filesystem::path& path) {
  const std::string shown = lx_core::paths::display(path);
  if (!image_extension(path)) return std::unexpected(fmt::format("{}: the file name does not name an image format", shown));
  auto decoded = decode::decode_file(path);
  if (!decoded) {
    // A codec error contributes its bare text, other errors their full description; the path goes
    // in front of either.
    const auto* codec = decoded.error().get_if<Error::Codec>();
    return std::unexpected(fmt::format("{}: {}", shown, codec ? codec->text : decoded.error().to_string()));
  }
  return to_rgba8(*decoded);
}

Geometry place(std::uint32_t W, std::uint32_t H, std::uint32_t mark_w, std::uint32_t mark_h,
               const lx_core::settings::Watermark& settings) {
  // Width and margin are shares of the longer side, so a portrait and a landscape frame of one
  // size get equal marks. For a 6000 x 4000 frame, a 300 x 100 mark, width 10 and margin 2, the
  // mark becomes 600 x 200 with a margin of 120, and BottomRight puts it at x 5280, y 3680.
  const std::uint32_t L = std::max(W, H);
  const std::uint32_t tw =
      std::clamp<std::uint32_t>(to_u32(num::round_half_away(settings.width_pct * static_cast<float>(L) / 100.0f)), 1,
                                std::max<std::uint32_t>(W, 1));
  const float shape = static_cast<float>(tw) / static_cast<float>(std::max<std::uint32_t>(mark_w, 1));
  const std::uint32_t th = std::clamp<std::uint32_t>(
      to_u32(num::round_half_away(static_cast<float>(mark_h) * shape)), 1, std::max<std::uint32_t>(H, 1));
  const double margin = std::round(static_cast<double>(L) * static_cast<double>(settings.margin_pct) / 100.0);
  // Casting NaN or an out-of-range double to an integer is undefined, so those cases are caught
  // first. A quarter of the 64-bit range leaves room for the subtractions below, which could
  // otherwise overflow.
  const std::int64_t m = std::isnan(margin) ? 0
                         : margin >= 9.2e18  ? std::numeric_limits<std::int64_t>::max() / 4
                         : margin <= -9.2e18 ? std::numeric_limits<std::int64_t>::min() / 4
                                             : static_cast<std::int64_t>(margin);
  const std::int64_t w = W, h = H;
  const std::int64_t left = m, center_x = floor_half(w - tw), right = w - m - tw;
  const std::int64_t top = m, center_y = floor_half(h - th), bottom = h - th - m;
  std::int64_t x = left, y = top;
  switch (settings.placement) {
    case Placement::TopLeft: x = left; y = top; break;
    case Placement::TopCenter: x = center_x; y = top; break;
    case Placement::TopRight: x = right; y = top; break;
    case Placement::CenterLeft: x = left; y = center_y; break;
    case Placement::Center: x = center_x; y = center_y; break;
    case Placement::CenterRight: x = right; y = center_y; break;
    case Placement::BottomLeft: x = left; y = bottom; break;
    case Placement::BottomCenter: x = center_x; y = bottom; break;
    case Placement::BottomRight: x = right; y = bottom; break;
  }
  return Geometry{tw, th, x, y};
}

void apply(RgbImage& frame, const RgbaImage& mark, const lx_core::settings::Watermark& settings) {
  const float a = std::clamp(settings.opacity_pct / 100.0f, 0.0f, 1.0f);
  // The clamp passes NaN through, and the negated comparison rejects it along with zero opacity.
  // The size test keeps the resampler from a buffer shorter than four bytes per pixel.
  if (mark.empty() || frame.empty() || !(a > 0.0f) || mark.data.size() < mark.pixel_count() * 4) return;
  const Geometry g = place(frame.width, frame.height, mark.width, mark.height, settings);
  const RgbaImage sized = resize::resample(mark, g.width, g.height,
                                           g.width < mark.width ? resize::Filter::Lanczos3 : resize::Filter::Triangle);
  // Rows and columns of the mark that fall inside the frame.
  const std::int64_t row0 = std::max<std::int64_t>(g.y, 0);
  const std::int64_t row1 = std::min<std::int64_t>(g.y + g.height, frame.height);
  const std::int64_t col0 = std::max<std::int64_t>(g.x, 0);
  const std::int64_t col1 = std::min<std::int64_t>(g.x + g.width, frame.width);
  // A large or negative margin can push the mark wholly outside, and then the unsigned row count
  // below would wrap.
  if (row0 >= row1 || col0 >= col1) return;
  parallel::for_rows(static_cast<std::uint32_t>(row1 - row0), static_cast<std::size_t>(col1 - col0) * 3,
                     [&](std::uint32_t r0, std::uint32_t r1) {
                       for (std::uint32_t r = r0; r < r1; ++r) {
                         const auto fy = static_cast<std::uint32_t>(row0 + r);
                         const std::uint8_t* src = sized.row(static_cast<std::uint32_t>(fy - g.y));
                         std::uint8_t* dst = frame.row(fy);
                         for (std::int64_t fx = col0; fx < col1; ++fx) {
                           const std::uint8_t* m = src + (fx - g.x) * 4;
                           // Pixel alpha and overall opacity multiply: alpha 128 at half opacity
                           // gives about 0.25, so a frame value of 100 under a mark value of 200
                           // becomes about 125.
                           const float k = static_cast<float>(m[3]) / 255.0f * a;
                           if (!(k > 0.0f)) continue;
                           std::uint8_t* p = dst + fx * 3;
                           for (int c = 0; c < 3; ++c)
                             p[c] = num::to_u8(static_cast<float>(p[c]) * (1.0f - k) + static_cast<float>(m[c]) * k);
                         }
                       }
                     });
}

std::expected<std::vector<std::uint8_t>, std::string> thumbnail(const std::filesystem::path& path,
                                                                std::uint32_t largest) {
  auto mark = load(path);
  if (!mark) return std::unexpected(std::move(mark.error()));
  const std::uint32_t side = std::clamp(largest, kSmallestThumb, kLargestThumb);
  const std::uint32_t w = std::max<std::uint32_t>(mark->width, 1);
  const std::uint32_t h = std::max<std::uint32_t>(mark->height, 1);
  const std::uint32_t long_side = std::max(w, h);
  RgbaImage out = std::move(*mark);
  // Images are shrunk but never enlarged; one that already fits is encoded at its own size.
  if (side < long_side) {
    const double s = static_cast<double>(side) / long_side;
    // The floor of 1 keeps very thin images valid: 2000 x 10 at side 64 scales to 64 x 0.32, which
    // would round to no rows.
    const auto tw = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(w * s)));
    const auto th = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(h * s)));
    out = resize::resample(out, tw, th, resize::Filter::Lanczos3);
  }
  return encode::png(out, lx_core::settings::PngCompression::Fast);
}

}  // namespace lx_image::watermark
