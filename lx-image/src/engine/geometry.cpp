// Render geometry. Turns, mirrors and crops run on the calling thread:
// they are copies, cheaper than scheduling.
#include "lx_image/engine/geometry.hpp"

#include <algorithm>
#include <cmath>

#include "lx_image/lens.hpp"
#include "lx_image/mask.hpp"
#include "lx_image/numeric.hpp"

namespace lx_image::engine {
namespace {

// clamp(round(fraction * size), 1, size) with saturation.
std::uint32_t crop_extent(float fraction, std::uint32_t size) {
  const std::uint32_t n = num::to_u32(num::clamp(fraction, 0.0f, 1.0f) * static_cast<float>(size));
  // size must be at least 1, since std::clamp is undefined when its low bound exceeds the high
  // one. The callers return early for an empty frame.
  return std::clamp<std::uint32_t>(n, 1, size);
}

// The tolerance is in pixels. NaN compares false, so a NaN origin never takes the plain copy.
bool near_whole(float v) { return std::fabs(v - num::round_half_away(v)) < 0.01f; }

bool keeps_orientation(const lx_core::model::EditParams& e) { return e.rotate90 % 4 == 0 && !e.flip_h && !e.flip_v; }

// Lens correction and crop on the oriented frame f.
RgbImage lens_and_crop(RgbImage f, const lx_core::model::EditParams& e) {
  // The lens step works in place and comes before the crop, so crop fractions refer to the
  // corrected frame.
  lens::apply(f, e.lens);
  if (e.crop) return crop_rotated(f, *e.crop);
  return f;
}

}  // namespace

RgbImage apply_edit_orientation(const RgbImage& frame, const lx_core::model::EditParams& edit) {
  const auto e = edit.as_rendered();
  const std::uint32_t w = frame.width, h = frame.height;
  const unsigned turns = e->rotate90 % 4;
  const bool odd = turns % 2 == 1;
  const std::uint32_t W = odd ? h : w, H = odd ? w : h;
  if (keeps_orientation(*e)) return frame;
  // An empty frame still swaps its sides: 0 x 5 with one quarter turn gives 5 x 0.
  if (frame.empty()) return RgbImage(W, H);
  RgbImage out = RgbImage::unfilled(W, H);  // every pixel is written below
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint32_t X, Y;
      switch (turns) {
        // With w = 4 and h = 3, one turn sends (0, 0) to (2, 0), the top right corner: a clockwise
        // quarter.
        case 1: X = h - 1 - y, Y = x; break;
        case 2: X = w - 1 - x, Y = h - 1 - y; break;
        case 3: X = y, Y = w - 1 - x; break;
        default: X = x, Y = y; break;
      }
      // Mirrors use the turned size W x H, so they act on the picture as seen after the turn.
      // source_point relies on this order.
      if (e->flip_h) X = W - 1 - X;
      if (e->flip_v) Y = H - 1 - Y;
      std::copy_n(frame.at(x, y), 3, out.at(X, Y));
    }
  return out;
}

RgbImage crop_rotated(const RgbImage& frame, const lx_core::model::Crop& crop) {
  const std::uint32_t W = frame.width, H = frame.height;
  if (frame.empty()) return frame;
  const lx_core::model::Crop c = crop.shrunk_to_fit(W, H);
  const std::uint32_t ow = crop_extent(c.w, W), oh = crop_extent(c.h, H);
  const float fw = static_cast<float>(W), fh = static_cast<float>(H);
  const float left = num::clamp(c.x, 0.0f, 1.0f) * fw;
  const float top = num::clamp(c.y, 0.0f, 1.0f) * fh;

  // The copy keeps the bytes exact where resampling would only soften them. The ignored angle is
  // tiny: 0.001 degrees shifts a pixel 5000 away from the centre by about 0.09.
  if (std::fabs(c.angle_deg) < 0.001f && near_whole(left) && near_whole(top)) {
    // Where rounding the origin and the extent separately would reach one
    // pixel past the frame, the copy moves in by that pixel so the result
    // keeps the developed size.
    const std::uint32_t x0 = std::min(std::min(num::to_u32(left), W - 1), W - ow);
    // With H = 100, top = 100 and oh = 1, this gives row 99. H - oh cannot wrap, because
    // crop_extent caps oh at H.
    const std::uint32_t y0 = std::min(std::min(num::to_u32(top), H - 1), H - oh);
    RgbImage out = RgbImage::unfilled(ow, oh);
    for (std::uint32_t y = 0; y < oh; ++y) std::copy_n(frame.at(x0, y0 + y), std::size_t{ow} * 3, out.row(y));
    return out;
  }

  const float theta = c.angle_deg * 0.017453292f;
  const float cs = std::cos(theta), sn = std::sin(theta);
  const float cx = fw / 2.0f, cy = fh / 2.0f;
  // Not unfilled as above: the loop skips pixels that have no source, and those must already be
  // black.
  RgbImage out(ow, oh);
  for (std::uint32_t oy = 0; oy < oh; ++oy) {
    std::uint8_t* dst = out.row(oy);
    for (std::uint32_t ox = 0; ox < ow; ++ox) {
      // Offsets run from pixel centres to the centre of the whole frame, not of the crop. At angle
      // 0 with left = 10.5, column 0 samples sx = 10.5, halfway between columns 10 and 11.
      const float dx = static_cast<float>(ox) + left + 0.5f - cx;
      const float dy = static_cast<float>(oy) + top + 0.5f - cy;
      const float sx = cx + dx * cs + dy * sn - 0.5f;
      const float sy = cy - dx * sn + dy * cs - 0.5f;
      // This test must stay ahead of the integer casts, which are undefined for NaN or huge
      // values.
      if (!(sx <= fw && sy <= fh && sx >= -1.0f && sy >= -1.0f)) continue;  // black (NaN too)
      // floor, not truncation: sx = -0.25 must give column -1 with fx = 0.75, keeping both weights
      // within 0 to 1.
      const float flx = std::floor(sx), fly = std::floor(sy);
      const auto x0 = static_cast<std::int64_t>(flx), y0 = static_cast<std::int64_t>(fly);
      const float fx = sx - flx, fy = sy - fly;
      auto px = [&](std::int64_t x, std::int64_t y, int ch) -> float {
        // Neighbours outside count as black, so edges fade: at sx = -0.25 a border value of 200
        // contributes 150. Signed 64-bit coordinates keep -1 from wrapping.
        if (x < 0 || y < 0 || x >= W || y >= H) return 0.0f;
        return frame.at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y))[ch];
      };
      for (int ch = 0; ch < 3; ++ch) {
        const float p00 = px(x0, y0, ch), p10 = px(x0 + 1, y0, ch);
        const float p01 = px(x0, y0 + 1, ch), p11 = px(x0 + 1, y0 + 1, ch);
        const float v = (p11 * fx + p01 * (1.0f - fx)) * fy + (p10 * fx + p00 * (1.0f - fx)) * (1.0f - fy);
        dst[3 * ox + ch] = num::to_u8(v);
      }
    }
  }
  return out;
}

RgbImage geometry_only(const RgbImage& frame, const lx_core::model::EditParams& edit) {
  const auto e = edit.as_rendered();
  return lens_and_crop(apply_edit_orientation(frame, *e), *e);
}

// Reuses the caller's pixels when there is no turn or mirror. Otherwise the frame is only read, as
// the orientation step writes a new image.
RgbImage geometry_only(RgbImage&& frame, const lx_core::model::EditParams& edit) {
  const auto e = edit.as_rendered();
  if (keeps_orientation(*e)) return lens_and_crop(std::move(frame), *e);
  return lens_and_crop(apply_edit_orientation(frame, *e), *e);
}

// Errs towards false: a crop that spans the full frame, or a lens value too small for source_point
// to act on, still answers false.
bool geometry_keeps_frame(const lx_core::model::EditParams& edit) {
  const auto e = edit.as_rendered();
  const auto& l = e->lens;
  return keeps_orientation(*e) && !e->crop && l.distortion == 0.0f && l.ca_red == 0.0f && l.ca_blue == 0.0f;
}

// Predicts the size of geometry_only's result without pixels, so the turn, the fit and the
// rounding must stay in step with crop_rotated. Lens values play no part.
std::pair<std::uint32_t, std::uint32_t> developed_size(std::uint32_t w, std::uint32_t h,
                                                       const lx_core::model::EditParams& edit) {
  const auto e = edit.as_rendered();
  const bool odd = e->rotate90 % 2 == 1;
  const std::uint32_t W = odd ? h : w, H = odd ? w : h;
  if (W == 0 || H == 0) return {W, H};
  if (!e->crop) return {W, H};
  const lx_core::model::Crop c = e->crop->shrunk_to_fit(W, H);
  return {crop_extent(c.w, W), crop_extent(c.h, H)};
}

// Maps a point of the developed picture back to the w x h frame before any turn, undoing crop,
// lens, mirrors and turn in that order. Coordinates are continuous, with pixel i centred at i +
// 0.5, so the half-pixel terms of crop_rotated are absent. The result is not clamped and can lie
// outside the frame.
std::pair<float, float> source_point(const lx_core::model::EditParams& edit, std::uint32_t w, std::uint32_t h,
                                     float x, float y) {
  const auto e = edit.as_rendered();
  const bool odd = e->rotate90 % 2 == 1;
  const std::uint32_t Wi = odd ? h : w, Hi = odd ? w : h;
  const float W = static_cast<float>(Wi), H = static_cast<float>(Hi);
  if (e->crop) {
    const lx_core::model::Crop c = e->crop->shrunk_to_fit(Wi, Hi);
    const float left = num::clamp(c.x, 0.0f, 1.0f) * W, top = num::clamp(c.y, 0.0f, 1.0f) * H;
    // The same test as in crop_rotated, so the point follows the branch the pixels took, including
    // its whole-pixel origin.
    if (std::fabs(c.angle_deg) < 0.001f && near_whole(left) && near_whole(top)) {
      x += num::round_half_away(left);
      y += num::round_half_away(top);
    } else {
      const float theta = c.angle_deg * 0.017453292f;
      const float cs = std::cos(theta), sn = std::sin(theta);
      const float cx = W / 2.0f, cy = H / 2.0f;
      const float dx = x + left - cx, dy = y + top - cy;
      x = cx + dx * cs + dy * sn;
      y = cy - dx * sn + dy * cs;
    }
  }
  const auto& l = e->lens;
  if ((std::fabs(l.distortion) >= 0.01f || std::fabs(l.ca_red) >= 0.01f || std::fabs(l.ca_blue) >= 0.01f) &&
      W >= 2.0f && H >= 2.0f) {
    const float hw = W / 2.0f, hh = H / 2.0f;
    const float rmax = std::sqrt(hw * hw + hh * hh);
    const float k = -0.25f * num::clamp(l.distortion / 100.0f, -1.0f, 1.0f);
    // Keeps s at or below 1 inside the frame, so points only move towards the centre. Distortion
    // -100 gives k = 0.25 and norm = 1.25: s is 0.8 at the centre and 1 at the corners.
    const float norm = 1.0f + std::max(k, 0.0f);
    const float r = std::sqrt((x - hw) * (x - hw) + (y - hh) * (y - hh)) / rmax;
    const float s = (1.0f + k * r * r) / norm;
    x = hw + (x - hw) * s;
    y = hh + (y - hh) * s;
  }
  if (e->flip_v) y = H - y;
  if (e->flip_h) x = W - x;
  switch (e->rotate90 % 4) {
    // Inverse of the forward turn, without its - 1 because the coordinates are continuous. For a 4
    // x 3 frame W is 3, and (2.5, 0.5) returns to (0.5, 0.5), the centre of the first pixel.
    case 1: return {y, W - x};
    case 2: return {W - x, H - y};
    case 3: return {H - y, x};
    default: return {x, y};
  }
}

Mask geometry_for_mask(const Mask& m, const lx_core::model::EditParams& edit, std::uint32_t width,
                       std::uint32_t height) {
  // Exactly the frame's size, also when that is empty (a resampled mask is
  // at least 1 x 1).
  if (width == 0 || height == 0) return Mask(width, height);
  if (geometry_keeps_frame(edit)) return mask::upscale(m, width, height);  // the same mask, without the round trip
  // The mask takes the picture's own geometry at its own resolution, then is scaled. Crop
  // fractions are relative, so they hold at either size, and areas turned in from outside become
  // 0, not covered.
  return mask::upscale(first_channel(geometry_only(mask_to_rgb(m), edit)), width, height);
}

}  // namespace lx_image::engine
