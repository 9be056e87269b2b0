// Retouch spots, painted in list order on the frame the geometry step hands
// on. Each spot is a brush stroke: a soft mask over the spot's box decides
// how much of the fix lands. Remove fills are the costly part and are cached
// under a key chained over every active spot before them, so a key changes
// exactly when the pixels under the spot can.
#include "lx_image/retouch.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "bilinear.hpp"
#include "lx_core/hash.hpp"
#include "box.hpp"

namespace lx_image::retouch {
namespace {

using lx_core::model::Point;
using lx_core::model::RetouchKind;
using lx_core::model::Spot;

// Null means the real remove_fill runs. The value is process-wide, so an override affects fills on
// every thread until it is restored.
std::atomic<testing::RemoveFill> g_override{nullptr};

constexpr float kLeastOpacity = 0.005f;
constexpr float kLeastMask = 0.002f;  // below this a pixel is left exactly as it is
constexpr float kHoleMask = 0.02f;    // above this a pixel is part of the hole to fill
constexpr std::uint32_t kLeastFrame = 4;

// spot_keys is the gate that uses this: a spot that does not pass gets no key, is not painted and
// leaves the key chain untouched. Opacity is tested by magnitude, so -0.5 passes here, but
// paint_spot clamps it to 0 and then paints nothing.
bool active(const Spot& s) {
  // A NaN radius or opacity passes, as the comparisons say.
  return !s.off && !s.points.empty() && !(s.radius <= 0.0f) && !(std::fabs(s.opacity) < kLeastOpacity);
}

float clamp01(float v) { return std::fmin(std::fmax(v, 0.0f), 1.0f); }  // NaN -> 0

std::vector<float> remove_fill_of(const RgbImage& frame, const Box& box, const std::vector<float>& mask,
                                  inpaint::Guide* guide, float r) {
  if (const testing::RemoveFill fill = g_override.load(std::memory_order_acquire))
    return fill(frame, box, mask, guide, r);
  return remove_fill(frame, box, mask, guide, r);
}

// Reads the frame at a fixed pixel offset and returns interleaved RGB in 0..1, in the box's row
// order. The 0.5 aims at pixel centres, so a whole-pixel offset copies without blending. sample
// clamps to the frame, so an offset pointing outside repeats the border pixels.
std::vector<float> clone_fill(const RgbImage& frame, const Box& box, float dx, float dy) {
  std::vector<float> fill(std::size_t{box.width()} * box.height() * 3);
  std::size_t o = 0;
  for (std::uint32_t y = box.y0; y < box.y1; ++y)
    for (std::uint32_t x = box.x0; x < box.x1; ++x)
      for (int c = 0; c < 3; ++c)
        fill[o++] = sample(frame, c, static_cast<float>(x) + 0.5f + dx, static_cast<float>(y) + 0.5f + dy);
  return fill;
}

// The source's detail on the destination's local average.
std::vector<float> heal_fill(const RgbImage& frame, const Box& box, float r, float dx, float dy) {
  // The box grows by 1.5 r so the averages near its edge see real neighbours. With r = 10, u is
  // 15, and a box starting at x = 8 grows to 8 - min(8, 15) = 0; the min keeps the unsigned
  // subtraction from wrapping.
  const auto u = static_cast<std::uint32_t>(std::ceil(std::fmax(1.5f * r, 0.0f)));
  const Box heal{box.x0 - std::min(box.x0, u), box.y0 - std::min(box.y0, u), std::min(box.x1 + u, frame.width),
                 std::min(box.y1 + u, frame.height)};
  const std::vector<float> dst = patch(frame, heal);
  const std::vector<float> src = clone_fill(frame, heal, dx, dy);
  const auto k = std::max(static_cast<std::uint32_t>(std::round(1.5f * r)), 1u);
  const std::uint32_t hw = heal.width(), hh = heal.height();
  std::vector<float> fill(std::size_t{box.width()} * box.height() * 3);
  std::vector<float> s(std::size_t{hw} * hh), d(s.size());
  for (int c = 0; c < 3; ++c) {
    // blur_patch works on one value per pixel, so each channel is pulled out of the interleaved
    // data first.
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = src[i * 3 + c], d[i] = dst[i * 3 + c];
    const std::vector<float> bs = blur_patch(s, hw, hh, k), bd = blur_patch(d, hw, hh, k);
    std::size_t o = 0;
    for (std::uint32_t y = box.y0; y < box.y1; ++y)
      for (std::uint32_t x = box.x0; x < box.x1; ++x, ++o) {
        const std::size_t i = std::size_t{y - heal.y0} * hw + (x - heal.x0);
        // Source 0.6 with local average 0.5, landing where the average is 0.3, gives 0.4. The sum
        // can leave 0..1; paint_spot clamps after blending.
        fill[o * 3 + c] = s[i] - bs[i] + bd[i];
      }
  }
  return fill;
}

// The lock covers only the lookup and the store, never the slow fill. Two threads that miss on the
// same key therefore both compute it, and the later store replaces the earlier one.
std::vector<float> cached_remove_fill(const RgbImage& frame, const Box& box, const std::vector<float>& mask,
                                      inpaint::Guide* guide, float r, const std::optional<FillsKey>& cache,
                                      std::uint64_t key) {
  const std::size_t want = std::size_t{box.width()} * box.height() * 3;
  const bool caching = cache && cache->fills;
  if (caching) {
    std::optional<std::vector<float>> hit;
    {
      std::lock_guard lock(cache->fills->mutex);
      hit = cache->fills->fills.take(key);
    }
    // An entry whose size does not fit this box is treated as a miss and computed again.
    if (hit && hit->size() == want) return std::move(*hit);
  }
  std::vector<float> fill = remove_fill_of(frame, box, mask, guide, r);
  if (caching) {
    std::lock_guard lock(cache->fills->mutex);
    cache->fills->fills.store(key, fill);
  }
  return fill;
}

// Builds the mask, gets a fill for the same box, then blends the two into the frame in place. The
// fill is complete before the first pixel is written, so a clone or heal never reads its own
// output.
void paint_spot(RgbImage& frame, const Spot& spot, std::uint64_t key, const std::optional<FillsKey>& cache,
                const GuideSetting& guide) {
  const std::uint32_t W = frame.width, H = frame.height;
  const float Wf = static_cast<float>(W), Hf = static_cast<float>(H), short_side = std::min(Wf, Hf);
  // The radius is a fraction of the short side: 0.02 on a 4000 x 3000 frame is 60 pixels. The
  // floor of half a pixel also catches a NaN radius, since fmax returns the other operand.
  const float r = std::fmax(spot.radius * short_side, 0.5f);
  std::vector<Point> pts;
  float minX = std::numeric_limits<float>::infinity(), minY = minX, maxX = -minX, maxY = -minX;
  for (const Point& p : spot.points) {
    pts.push_back({p[0] * Wf, p[1] * Hf});
    if (!std::isnan(pts.back()[0])) minX = std::min(minX, pts.back()[0]), maxX = std::max(maxX, pts.back()[0]);
    if (!std::isnan(pts.back()[1])) minY = std::min(minY, pts.back()[1]), maxY = std::max(maxY, pts.back()[1]);
  }
  // An axis with no usable coordinate still has its infinite starting bounds, min above max, and
  // ends here.
  if (!(minX <= maxX && minY <= maxY)) return;
  const float pad = r + 2.0f;
  // Clamping comes before the cast because converting a negative or too large float to an unsigned
  // integer is undefined; 4.0e9 still fits in 32 bits.
  auto lo = [](float v) { return static_cast<std::uint32_t>(std::fmin(std::fmax(std::floor(v), 0.0f), 4.0e9f)); };
  auto hi = [](float v, std::uint32_t side) {
    return static_cast<std::uint32_t>(std::fmin(std::fmax(std::ceil(v), 0.0f), static_cast<float>(side)));
  };
  const Box box{std::min(lo(minX - pad), W), std::min(lo(minY - pad), H), hi(maxX + pad, W), hi(maxY + pad, H)};
  if (box.x0 >= box.x1 || box.y0 >= box.y1) return;

  // The brush: solid up to r - soft, fading smoothly to nothing at r.
  const float f = clamp01(spot.feather);
  // Even with no feather the edge fades over 0.7 pixel. With r = 10, feather 0 gives inner 9.3 and
  // soft 0.7, while feather 0.5 gives inner 5 and soft 5.
  const float inner = std::fmin((1.0f - f) * r, r - 0.7f);
  const float soft = std::fmax(r - std::fmax(inner, 0.0f), 0.35f);
  const float o = clamp01(spot.opacity);
  constexpr float kTiny = 1.1920929e-7f;
  std::vector<float> mask(std::size_t{box.width()} * box.height());
  bool any = false;
  std::size_t m = 0;
  for (std::uint32_t y = box.y0; y < box.y1; ++y)
    for (std::uint32_t x = box.x0; x < box.x1; ++x, ++m) {
      const float cx = static_cast<float>(x) + 0.5f, cy = static_cast<float>(y) + 0.5f;
      float d = std::numeric_limits<float>::infinity();
      if (pts.size() == 1) {
        d = std::hypot(cx - pts[0][0], cy - pts[0][1]);
      } else {
        for (std::size_t k = 0; k + 1 < pts.size(); ++k) {
          const Point& a = pts[k];
          const Point& b = pts[k + 1];
          const float ex = b[0] - a[0], ey = b[1] - a[1], L = ex * ex + ey * ey;
          // t is the nearest position along the segment, held to its ends so that strokes get
          // round caps. Repeated points make L about zero and are measured as a single point,
          // which avoids the division.
          const float t = L <= kTiny ? 0.0f : clamp01(((cx - a[0]) * ex + (cy - a[1]) * ey) / L);
          // fmin ignores a NaN distance, so a segment with a NaN end drops out and the others
          // still count.
          d = std::fmin(d, std::hypot(cx - (a[0] + t * ex), cy - (a[1] + t * ey)));
        }
      }
      if (d < r) {
        const float s = clamp01((r - d) / soft);
        // Smoothstep scaled by opacity. With r = 10, soft = 5 and d = 7.5, s is 0.5 and the curve
        // gives 0.5; at opacity 0.8 the mask is 0.4.
        mask[m] = o * s * s * (3.0f - 2.0f * s);
        any = any || mask[m] > kLeastMask;
      }
    }
  // Leaving here spares the fill, which for Remove is the expensive step.
  if (!any) return;

  const float dx = spot.source[0] * Wf, dy = spot.source[1] * Hf;
  std::vector<float> fill;
  switch (spot.kind) {
    case RetouchKind::Clone: fill = clone_fill(frame, box, dx, dy); break;
    case RetouchKind::Heal: fill = heal_fill(frame, box, r, dx, dy); break;
    case RetouchKind::Remove: {
      // The stroke's longer side, brush included, as a share of the short side. A 480 pixel stroke
      // with r = 60 on a short side of 3000 gives 0.2; the guide is used only when this reaches
      // its threshold.
      const float extent = (2.0f * r + std::fmax(maxX - minX, maxY - minY)) / short_side;
      inpaint::Guide* g = guide && extent >= guide->second ? guide->first : nullptr;
      fill = cached_remove_fill(frame, box, mask, g, r, cache, key);
      break;
    }
  }
  // The blend below indexes three floats per mask pixel, so a fill of another size leaves the
  // frame as it was.
  if (fill.size() != mask.size() * 3) return;

  m = 0;
  for (std::uint32_t y = box.y0; y < box.y1; ++y) {
    std::uint8_t* p = frame.at(box.x0, y);
    for (std::uint32_t x = box.x0; x < box.x1; ++x, ++m, p += 3) {
      const float w = mask[m];
      if (!(w > kLeastMask)) continue;
      for (int c = 0; c < 3; ++c) {
        const float v = static_cast<float>(p[c]) / 255.0f;
        // Adding 0.5 makes the cast round to nearest. For v = 0.2, w = 0.5 and fill 0.6 the blend
        // is 0.4, which is stored as 102.
        const float out = clamp01(v + w * (fill[m * 3 + c] - v)) * 255.0f + 0.5f;
        p[c] = static_cast<std::uint8_t>(std::fmin(std::fmax(out, 0.0f), 255.0f));
      }
    }
  }
}

}  // namespace

// Returns a copy and keeps the entry, moving its key to the recent end of the list. There is no
// locking in here; cached_remove_fill holds the mutex around the call.
std::optional<std::vector<float>> Fills::take(std::uint64_t key) {
  const auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  recency_.remove(key);
  recency_.push_back(key);
  return it->second;
}

void Fills::store(std::uint64_t key, std::vector<float> fill) {
  const auto [it, fresh] = map_.insert_or_assign(key, std::move(fill));
  // Only a new key is appended, so each key stands in the list once and the list's size matches
  // the map's. Replacing an existing value does not refresh its place.
  if (fresh) recency_.push_back(key);
  // The front is the least recently used key. With a capacity of 0 the entry just stored is
  // evicted at once.
  while (recency_.size() > capacity_) {
    map_.erase(recency_.front());
    recency_.pop_front();
  }
}

void Fills::clear() {
  map_.clear();
  recency_.clear();
}

// Each active spot's key hashes the previous active spot's key with its own settings. Editing the
// second of four active spots changes keys two, three and four, while the first keeps its cached
// fill. Any new setting that alters painted pixels must be hashed here too, or stale fills would
// be reused.
std::vector<std::optional<std::uint64_t>> spot_keys(std::uint64_t frame_key, const GuideSetting& guide,
                                                    const std::vector<Spot>& spots) {
  lx_core::hash::SipHasher13 start;
  start.write_u64(frame_key);
  if (guide) {
    start.write_u64(1);
    start.write_f32(guide->second);
  } else {
    start.write_u64(0);
  }
  std::uint64_t previous = start.finish();
  std::vector<std::optional<std::uint64_t>> keys(spots.size());
  for (std::size_t i = 0; i < spots.size(); ++i) {
    const Spot& s = spots[i];
    if (!active(s)) continue;
    lx_core::hash::SipHasher13 h;
    h.write_u64(previous);
    h.write_u32(s.id);
    h.write_u8(static_cast<std::uint8_t>(s.kind));
    for (const Point& p : s.points) {
      h.write_f32(p[0]);
      h.write_f32(p[1]);
    }
    h.write_f32(s.radius);
    h.write_f32(s.feather);
    h.write_f32(s.opacity);
    h.write_f32(s.source[0]);
    h.write_f32(s.source[1]);
    previous = h.finish();
    keys[i] = previous;
  }
  return keys;
}

void apply_cached(RgbImage& frame, const std::vector<Spot>& spots, const std::optional<FillsKey>& cache,
                  const GuideSetting& guide) {
  if (spots.empty()) return;
  // Keys are needed even without a cache, because an empty key is what marks a spot to skip.
  const std::vector<std::optional<std::uint64_t>> keys = spot_keys(cache ? cache->key : 0, guide, spots);
  if (frame.width < kLeastFrame || frame.height < kLeastFrame || frame.data.size() < frame.pixel_count() * 3) return;
  // Order matters: each spot reads the frame as the earlier ones left it, which is what the
  // chained keys assume.
  for (std::size_t i = 0; i < spots.size(); ++i)
    if (keys[i]) paint_spot(frame, spots[i], *keys[i], cache, guide);
}

// The box must lie inside the frame, as nothing is clamped here; callers clip it first.
std::vector<float> patch(const RgbImage& frame, const Box& box) {
  std::vector<float> out;
  out.reserve(std::size_t{box.width()} * box.height() * 3);
  for (std::uint32_t y = box.y0; y < box.y1; ++y) {
    const std::uint8_t* p = frame.at(box.x0, y);
    for (std::uint32_t i = 0; i < box.width() * 3; ++i) out.push_back(static_cast<float>(p[i]) / 255.0f);
  }
  return out;
}

float sample(const RgbImage& frame, int channel, float x, float y) {
  // Subtracting 0.5 turns a pixel-centre coordinate into an index: x = 3.5 reads pixel 3 exactly,
  // and x = 3.75 mixes in a quarter of pixel 4. The frame must not be empty, or width - 1 would
  // wrap.
  const float fx = std::fmin(std::fmax(x - 0.5f, 0.0f), static_cast<float>(frame.width - 1));
  const float fy = std::fmin(std::fmax(y - 0.5f, 0.0f), static_cast<float>(frame.height - 1));
  const auto xa = static_cast<std::uint32_t>(fx), ya = static_cast<std::uint32_t>(fy);
  const std::uint32_t xb = std::min(xa + 1, frame.width - 1), yb = std::min(ya + 1, frame.height - 1);
  const float tx = fx - static_cast<float>(xa), ty = fy - static_cast<float>(ya);
  const auto at = [&](std::uint32_t px, std::uint32_t py) {
    return static_cast<float>(frame.at(px, py)[channel]) / 255.0f;
  };
  return bilinear::steps(at(xa, ya), at(xb, ya), at(xa, yb), at(xb, yb), tx, ty);
}

std::vector<float> blur_patch(const std::vector<float>& values, std::uint32_t width, std::uint32_t height,
                              std::uint32_t k) {
  // An empty or too short plane comes back unblurred, so the passes below never read past its end.
  if (width == 0 || height == 0 || values.size() < std::size_t{width} * height) return values;
  std::vector<float> across(values.size()), out(values.size());
  box::mean_rows(values.data(), across.data(), width, height, k);
  box::mean_cols(across.data(), out.data(), width, height, k);
  return out;
}

std::vector<float> remove_fill(const RgbImage& frame, const Box& box, const std::vector<float>& mask,
                               inpaint::Guide* guide, float r) {
  // The fill gets up to 4 r of surroundings on each side to work from, 40 pixels for r = 10, less
  // where the frame ends.
  const auto margin = static_cast<std::uint32_t>(std::ceil(std::fmax(4.0f * r, 0.0f)));
  const Box window{box.x0 - std::min(box.x0, margin), box.y0 - std::min(box.y0, margin),
                   std::min(box.x1 + margin, frame.width), std::min(box.y1 + margin, frame.height)};
  const std::uint32_t ow = window.width(), oh = window.height();
  const std::vector<float> pixels = patch(frame, window);
  std::vector<std::uint8_t> hole(std::size_t{ow} * oh, 0);
  std::size_t m = 0;
  for (std::uint32_t y = box.y0; y < box.y1; ++y)
    for (std::uint32_t x = box.x0; x < box.x1; ++x, ++m)
      if (m < mask.size() && mask[m] > kHoleMask) hole[std::size_t{y - window.y0} * ow + (x - window.x0)] = 1;
  const std::vector<float> filled = inpaint::fill_guided(pixels, ow, oh, hole, guide);
  std::vector<float> out;
  out.reserve(std::size_t{box.width()} * box.height() * 3);
  for (std::uint32_t y = box.y0; y < box.y1; ++y) {
    // Cuts the box back out of the larger window, so the result lines up with the mask pixel for
    // pixel.
    const float* row = filled.data() + (std::size_t{y - window.y0} * ow + (box.x0 - window.x0)) * 3;
    out.insert(out.end(), row, row + std::size_t{box.width()} * 3);
  }
  return out;
}

namespace testing {
// The previous override is kept and put back on destruction, so nested overrides work as long as
// they end in reverse order.
RemoveFillOverride::RemoveFillOverride(RemoveFill fill) : before_(g_override.exchange(fill, std::memory_order_acq_rel)) {}
RemoveFillOverride::~RemoveFillOverride() { g_override.store(before_, std::memory_order_release); }
}  // namespace testing

}  // namespace lx_image::retouch
