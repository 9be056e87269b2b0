// Colour ranges: selective hue and neutral-tone adjustments.
//
// Each range that can change something becomes one RangeOps record. Pixels
// are judged (how strongly each range applies) on a blurred copy of the
// linear frame so that selection does not break up on noise, and adjusted on
// the sharp pixel. Judging and adjusting work in a perceptual space: the
// square roots of the linear values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lx_core::model {
struct ColorRange;
struct EditParams;
}  // namespace lx_core::model

namespace lx_image::color {

// The dials of one range as plain numbers (a colour range of an edit, or of
// a layer's dials).
struct RangeDials {
  bool neutrals = false;  // target "neutrals", else "hue"
  float hue = 0.0f;       // degrees
  float range = 30.0f;    // degrees
  float hue_shift = 0.0f;
  float saturation = 0.0f;
  float brightness = 0.0f;
  float tone = 50.0f;
  float falloff = 0.0f;
  float tone_range = 100.0f;
  bool enabled = true;
  float opacity = 100.0f;
};

struct RangeOps {
  float hue = 0.0f;         // centre, degrees in [0, 360)
  float inner = 0.0f;       // hue distance of full effect
  float outer = 0.0f;       // hue distance of no effect
  float hue_shift = 0.0f;   // degrees
  float sat = 0.0f;         // saturation change, -1 ... 1
  float lift = 0.0f;        // encoded lift, brightening only
  float ev = 0.0f;          // stops
  float tone = 0.0f;        // neutral band centre, 0 ... 1
  float tone_inner = 0.0f;  // tone distance of full effect
  float tone_outer = 0.0f;  // tone distance of no effect
  float weight = 0.0f;      // opacity, 0 ... 1
  std::uint8_t neutral = 0; // 1 for a neutral-tone range

  // Absent when the range takes no part (disabled, opacity <= 0, nothing to do).
  static std::optional<RangeOps> from_dials(const RangeDials& d);
  static std::optional<RangeOps> make(const lx_core::model::ColorRange& range);

  // How strongly this range applies to a judged pixel of hue h (degrees),
  // saturation s and value v; in [0, 1].
  float weight_of(float h, float s, float v) const noexcept;

  bool operator==(const RangeOps&) const = default;
};

// RangeOps::make of every colour range of the edit that takes part, in order.
std::vector<RangeOps> range_ops(const lx_core::model::EditParams& edit);

// The judged frame: the samples box-blurred twice by rows and by columns with
// a radius of a quarter percent of the long edge (at least 1). Frames of 2
// pixels or fewer in a dimension, or with a wrong sample count, come back
// unblurred.
std::vector<float> classified(std::span<const float> samples, std::uint32_t width, std::uint32_t height);

// Applies every range to one linear pixel (3 floats, changed in place) judged
// by `judged` (3 floats of the judged frame).
void apply_ranges_judged(float* pixel, const float* judged, std::span<const RangeOps> ranges) noexcept;

}  // namespace lx_image::color
