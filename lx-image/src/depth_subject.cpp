/*
 * Turns a depth field, where larger values are nearer, into the two things a focus effect needs.
 * One function boils the field down to a single focus depth, taken from the faces when some
 * qualify and from the centre of the frame otherwise. The other marks a range of distances as a
 * soft-edged 8-bit mask. They share no state and can be called in either order.
 */
#include <algorithm>
#include <cmath>

#include "lx_image/depth.hpp"

namespace lx_image::depth {
namespace {

constexpr float kLeastScore = 0.2f;
constexpr float kLeastAreaShare = 0.25f;  // of the largest face's area
constexpr float kBehindFaces = 0.03f;     // the plane sits this much farther than the farthest face

// The value at index k of `v` in ascending order (selection, not a sort).
float nth(std::vector<float>& v, std::size_t k) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

}  // namespace

float subject_plane(const Field& field, const std::vector<lx_core::model::FaceRect>& faces) {
  const std::uint32_t dw = field.width, dh = field.height;
  if (dw == 0 || dh == 0 || field.values.size() < std::size_t{dw} * dh) return 0.5f;
  // Clamped reads let a face box that starts past the right or bottom edge fall back to the last
  // column or row.
  auto at = [&](std::uint32_t x, std::uint32_t y) {
    return field.values[std::size_t{std::min(y, dh - 1)} * dw + std::min(x, dw - 1)];
  };

  float largest = 0.0f;
  for (const auto& f : faces)
    if (f.score >= kLeastScore && f.w > 0.0f && f.h > 0.0f) largest = std::max(largest, f.w * f.h);
  std::vector<float> medians;
  for (const auto& f : faces) {
    if (!(f.score >= kLeastScore && f.w > 0.0f && f.h > 0.0f) || f.w * f.h < kLeastAreaShare * largest) continue;
    const auto x0 = static_cast<std::uint32_t>(std::max(f.x, 0.0f) * dw);
    const auto y0 = static_cast<std::uint32_t>(std::max(f.y, 0.0f) * dh);
    // At least one column is kept, so the box below is not empty and its median exists.
    const auto x1 = std::max(std::min(static_cast<std::uint32_t>(std::ceil((f.x + f.w) * dw)), dw), x0 + 1);
    const auto y1 = std::max(std::min(static_cast<std::uint32_t>(std::ceil((f.y + f.h) * dh)), dh), y0 + 1);
    std::vector<float> box;
    box.reserve(std::size_t{x1 - x0} * (y1 - y0));
    for (std::uint32_t y = y0; y < y1; ++y)
      for (std::uint32_t x = x0; x < x1; ++x) box.push_back(at(x, y));
    medians.push_back(nth(box, box.size() / 2));
  }
  // The smallest median belongs to the farthest face: medians 0.8 and 0.6 give 0.57, which keeps
  // both faces in front of the plane.
  if (!medians.empty()) return std::clamp(*std::min_element(medians.begin(), medians.end()) - kBehindFaces, 0.0f, 1.0f);

  // No face to go by: the nearest tenth of the centre is the subject.
  const std::uint32_t r0 = dh / 4, r1 = std::max(3 * dh / 4, r0 + 1);
  const std::uint32_t c0 = dw / 4, c1 = std::max(3 * dw / 4, c0 + 1);
  std::vector<float> centre;
  centre.reserve(std::size_t{r1 - r0} * (c1 - c0));
  for (std::uint32_t y = r0; y < r1; ++y)
    for (std::uint32_t x = c0; x < c1; ++x) centre.push_back(at(x, y));
  // With 100 samples, 0.9 * 99 truncates to index 89, leaving ten nearer or equal values above it.
  return nth(centre, static_cast<std::size_t>(0.9 * static_cast<double>(centre.size() - 1)));
}

Mask band(const Field& field, float near, float far) {
  Mask out(field.width, field.height);
  const float lo = std::min(near, far) / 100.0f, hi = std::max(near, far) / 100.0f;
  constexpr float kEdge = 0.08f;
  auto smooth = [](float t) {
    t = std::clamp(t, 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
  };
  const std::size_t n = std::min(out.data.size(), field.values.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Flipped into a distance, 0 being nearest, to match the percent limits.
    const float d = 1.0f - field.values[i];
    float v = 1.0f;
    // The edge is centred on the limit: half weight at lo, full 0.04 beyond it. A limit of 0 is
    // skipped, since the ramp would halve the nearest pixels.
    if (lo > 0.0f) v *= smooth((d - lo) / kEdge + 0.5f);
    if (hi < 1.0f) v *= smooth((hi - d) / kEdge + 0.5f);
    out.data[i] = static_cast<std::uint8_t>(std::clamp(std::round(255.0f * v), 0.0f, 255.0f));
  }
  return out;
}

}  // namespace lx_image::depth
