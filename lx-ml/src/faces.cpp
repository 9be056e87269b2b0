#include "lx_ml/faces.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "lx_core/log.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/resize.hpp"

namespace lx_ml::faces {

namespace {

constexpr std::string_view kTarget = "lx_ml::faces";
constexpr float kMinScore = 0.6f;

// The total order of floats as a signed key: negative NaN lowest, then
// -inf ... -0, +0 ... +inf, positive NaN highest.
std::int32_t total_key(float v) noexcept {
  auto bits = std::bit_cast<std::int32_t>(v);
  bits ^= static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
  return bits;
}

}  // namespace

Letterbox letterbox(std::uint32_t width, std::uint32_t height, std::uint32_t side) {
  const float s = static_cast<float>(side);
  const float fw = static_cast<float>(width), fh = static_cast<float>(height);
  Letterbox box;
  box.scale = std::fmin(s / fw, s / fh);  // a quotient that is not a number yields the other
  const float sw = fw * box.scale, sh = fh * box.scale;
  box.rw = std::max<std::uint32_t>(lx_image::num::to_u32(sw), 1);
  box.rh = std::max<std::uint32_t>(lx_image::num::to_u32(sh), 1);
  box.padx = (s - sw) / 2.0f;
  box.pady = (s - sh) / 2.0f;
  return box;
}

std::vector<float> input_tensor(const lx_image::RgbImage& image, const Letterbox& box, std::uint32_t side) {
  const std::size_t plane = std::size_t{side} * side;
  std::vector<float> tensor(3 * plane, 0.0f);
  const lx_image::RgbImage scaled =
      lx_image::resize::resample(image, box.rw, box.rh, lx_image::resize::Filter::Triangle);
  const float last = static_cast<float>(side - 1);
  for (std::uint32_t y = 0; y < scaled.height; ++y) {
    const float row = std::round(static_cast<float>(y) + box.pady);
    if (!(row >= 0.0f && row <= last)) continue;
    const std::size_t r = static_cast<std::size_t>(row) * side;
    const std::uint8_t* px = scaled.row(y);
    for (std::uint32_t x = 0; x < scaled.width; ++x, px += 3) {
      const float col = std::round(static_cast<float>(x) + box.padx);
      if (!(col >= 0.0f && col <= last)) continue;
      const std::size_t at = r + static_cast<std::size_t>(col);
      tensor[at] = px[2];              // blue
      tensor[plane + at] = px[1];      // green
      tensor[2 * plane + at] = px[0];  // red
    }
  }
  return tensor;
}

void decode_stride(const StrideOutputs& o, const Letterbox& box, std::uint32_t width, std::uint32_t height,
                   std::vector<FaceBox>& out, std::uint32_t side) {
  const std::uint32_t cols = side / o.stride;
  const std::size_t n = std::size_t{cols} * cols;
  if (o.cls.size() < n || o.obj.size() < n || o.bbox.size() < 4 * n) {
    lx_core::log::warn(kTarget, "face model stride {}: expected {} cells, got cls {} obj {} bbox {}", o.stride, n,
                       o.cls.size(), o.obj.size(), o.bbox.size());
    return;
  }
  const bool landmarks = o.kps && o.kps->size() >= 10 * n;
  const float s = static_cast<float>(o.stride);
  const float fw = static_cast<float>(width), fh = static_cast<float>(height);
  for (std::size_t i = 0; i < n; ++i) {
    const float score = std::sqrt(std::clamp(o.cls[i], 0.0f, 1.0f) * std::clamp(o.obj[i], 0.0f, 1.0f));
    if (score < kMinScore) continue;  // a NaN score goes on, and the filter drops it
    const float col = static_cast<float>(i % cols), row = static_cast<float>(i / cols);
    const float* b = o.bbox.data() + 4 * i;
    const float bw = std::exp(b[2]) * s, bh = std::exp(b[3]) * s;
    const float cx = (col + b[0]) * s, cy = (row + b[1]) * s;
    FaceBox face;
    face.x = (cx - bw / 2.0f - box.padx) / box.scale / fw;
    face.y = (cy - bh / 2.0f - box.pady) / box.scale / fh;
    face.w = bw / box.scale / fw;
    face.h = bh / box.scale / fh;
    face.score = score;
    if (landmarks) {
      const float* k = o.kps->data() + 10 * i;
      const auto point = [&](float kx, float ky) {
        return Point{((kx + col) * s - box.padx) / box.scale / fw, ((ky + row) * s - box.pady) / box.scale / fh};
      };
      face.eyes = std::pair{point(k[0], k[1]), point(k[2], k[3])};
    }
    out.push_back(face);
  }
}

std::vector<FaceBox> plausible(std::vector<FaceBox> candidates) {
  std::erase_if(candidates, [](const FaceBox& f) {
    const bool keep = f.score >= kMinScore && f.w > 0.005f && f.h > 0.005f && f.w <= 1.5f && f.h <= 1.5f &&
                      f.x > -0.25f && f.y > -0.25f && f.x + f.w < 1.25f && f.y + f.h < 1.25f;
    return !keep;
  });
  return candidates;
}

float overlap(const FaceBox& a, const FaceBox& b) noexcept {
  const float iw = std::fmax(std::fmin(a.x + a.w, b.x + b.w) - std::fmax(a.x, b.x), 0.0f);
  const float ih = std::fmax(std::fmin(a.y + a.h, b.y + b.h) - std::fmax(a.y, b.y), 0.0f);
  const float inter = iw * ih;
  const float uni = std::fmax(a.w * a.h, 0.0f) + std::fmax(b.w * b.h, 0.0f) - inter;
  if (uni <= 1e-9f) return 0.0f;
  return inter / uni;
}

std::vector<FaceBox> nms(std::vector<FaceBox> boxes, float threshold) {
  std::stable_sort(boxes.begin(), boxes.end(),
                   [](const FaceBox& a, const FaceBox& b) { return total_key(a.score) > total_key(b.score); });
  std::vector<FaceBox> kept;
  for (const FaceBox& box : boxes) {
    const bool clear =
        std::all_of(kept.begin(), kept.end(), [&](const FaceBox& k) { return overlap(box, k) < threshold; });
    if (clear) kept.push_back(box);
  }
  return kept;
}

}  // namespace lx_ml::faces
