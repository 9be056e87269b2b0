#include "census.hpp"

#include <algorithm>
#include <memory>

#include "lx_core/simd_targets.hpp"
#include "lx_image/numeric.hpp"

namespace lx_ml::detail {

namespace {

// Luma times 10000: the edge between two luma bins (255 / 16), the
// highlight limit (254), and how close to an edge S must come before the f32
// formula decides (S is within 1 of 10000 x the f32 luma; 2 leaves room).
constexpr std::uint32_t kBinSpan = 159375;
constexpr std::uint32_t kHighlight = 2540000;
constexpr std::uint32_t kMargin = 2;

// A remainder within kMargin of either end of its span.
constexpr bool near(std::uint32_t rest, std::uint32_t span) noexcept { return rest <= kMargin || rest >= span - kMargin; }
constexpr bool near_highlight(std::uint32_t s) noexcept { return s - (kHighlight - kMargin) <= 2 * kMargin; }

// The hot loops are compiled twice (lx_core/simd_targets.hpp); integer
// arithmetic only.

// Pixels [x0, x1) of an RGB row: S per pixel into `sums`, the channel sums
// into `cell`; answers how many have all three channels below 2.
LX_CLONES(LX_V3_TARGET)
std::uint32_t rgb_pass(const std::uint8_t* __restrict p, std::uint32_t x0, std::uint32_t x1,
                       std::uint32_t* __restrict sums, std::array<std::uint64_t, 3>& cell) {
  const std::uint8_t* q = p + std::size_t{x0} * 3;
  std::uint32_t* out = sums + x0;
  const std::size_t n = x1 - x0;
  for (std::size_t i = 0; i < n; ++i) out[i] = 2126u * q[3 * i] + 7152u * q[3 * i + 1] + 722u * q[3 * i + 2];
  std::uint32_t shadows = 0;
  // 32-bit channel sums over blocks that cannot overflow them (65536 x 255).
  for (std::size_t b0 = 0; b0 < n; b0 += 65536) {
    const std::size_t b1 = std::min(n, b0 + 65536);
    std::uint32_t sr = 0, sg = 0, sb = 0, dark = 0;
    for (std::size_t i = b0; i < b1; ++i) {
      const std::uint32_t r = q[3 * i], g = q[3 * i + 1], b = q[3 * i + 2];
      sr += r;
      sg += g;
      sb += b;
      dark += (r | g | b) < 2 ? 1u : 0u;  // all three below 2
    }
    cell[0] += sr;
    cell[1] += sg;
    cell[2] += sb;
    shadows += dark;
  }
  return shadows;
}

// From S: the rounded luma, the luma bin, the highlight count (added to
// `highlights`) and which pixels lie too near a boundary to trust S;
// answers how many do.
LX_CLONES(LX_V3_TARGET)
std::uint32_t sums_pass(const std::uint32_t* sums, std::uint32_t w, std::uint8_t* bin256, std::uint8_t* bin16,
                        std::uint8_t* unsure_at, std::uint32_t& highlights) {
  std::uint32_t high = 0, unsure = 0;
  for (std::uint32_t x = 0; x < w; ++x) {
    const std::uint32_t s = sums[x];
    const std::uint32_t half = s + 5000u;
    const std::uint32_t rounded = half / 10000u;
    const std::uint32_t from_half = half - rounded * 10000u;  // 0: S sits on a half
    const std::uint32_t t = s / kBinSpan;
    const std::uint32_t from_edge = s - t * kBinSpan;
    bin256[x] = static_cast<std::uint8_t>(rounded);
    bin16[x] = static_cast<std::uint8_t>(t < 15 ? t : 15);
    high += s >= kHighlight ? 1u : 0u;
    const std::uint8_t close = near(from_half, 10000u) | near(from_edge, kBinSpan) | near_highlight(s);
    unsure_at[x] = close;
    unsure += close;
  }
  highlights += high;
  return unsure;
}

}  // namespace

Census census(const lx_image::RgbImage& image, lx_image::GrayImage* grey) {
  Census c;
  const std::uint32_t w = image.width, h = image.height;
  if (grey) *grey = lx_image::GrayImage(w, h);
  if (image.empty() || image.data.size() < image.pixel_count() * 3) return c;
  c.pixels = image.pixel_count();

  std::array<std::uint32_t, 5> edge{};  // the grid column x starts at
  for (std::uint32_t x = 0; x < w; ++x) ++c.columns[std::min<std::uint64_t>(4ull * x / w, 3)];
  for (std::uint32_t gx = 1; gx <= 4; ++gx) edge[gx] = edge[gx - 1] + static_cast<std::uint32_t>(c.columns[gx - 1]);

  // Per row, first an integer pass: S = 2126 R + 7152 G + 722 B is the luma
  // times 10000 exactly, and the f32 luma differs from S / 10000 by less
  // than 0.0001. So S gives the grey value, the rounded luma, the clip test
  // and the luma bin, except within a hair of their boundaries (luma x.5,
  // 254 and the bin edges 255 k / 16), where the f32 formula decides
  // (a test holds every one of the 2^24 colours to the formula). Then the
  // histogram increments, spread over four copies so that runs of equal
  // values do not wait on each other.
  const auto sums = std::make_unique_for_overwrite<std::uint32_t[]>(w);
  const auto bin256 = std::make_unique_for_overwrite<std::uint8_t[]>(w);
  const auto bin16 = std::make_unique_for_overwrite<std::uint8_t[]>(w);
  const auto unsure_at = std::make_unique_for_overwrite<std::uint8_t[]>(w);
  std::array<std::array<std::uint32_t, 256>, 4> luma_counts{};
  std::array<std::array<std::uint32_t, 16>, 4> bin_counts{};
  const auto flush = [&] {
    for (const auto& part : luma_counts)
      for (int i = 0; i < 256; ++i) c.luma[i] += part[i];
    for (const auto& part : bin_counts)
      for (int i = 0; i < 16; ++i) c.bins[i] += part[i];
    luma_counts = {};
    bin_counts = {};
  };
  std::uint64_t counted = 0;  // since the last flush; the copies hold 32-bit counts
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint32_t gy = static_cast<std::uint32_t>(std::min<std::uint64_t>(4ull * y / h, 3));
    ++c.rows[gy];
    const std::uint8_t* p = image.row(y);
    std::uint32_t shadows = 0;
    for (std::uint32_t gx = 0; gx < 4; ++gx) {
      auto& cell = c.cells[gy * 4 + gx];
      shadows += rgb_pass(p, edge[gx], edge[gx + 1], sums.get(), cell);
    }
    if (grey) {
      std::uint8_t* g = grey->row(y);
      for (std::uint32_t x = 0; x < w; ++x) g[x] = static_cast<std::uint8_t>(sums[x] / 10000u);
    }
    std::uint32_t highlights = 0;
    const std::uint32_t unsure = sums_pass(sums.get(), w, bin256.get(), bin16.get(), unsure_at.get(), highlights);
    if (unsure) {
      // Near a boundary: the f32 formula, pixel by pixel.
      for (std::uint32_t x = 0; x < w; ++x) {
        if (!unsure_at[x]) continue;
        const std::uint32_t s = sums[x];
        const float l = luma(p[3 * x], p[3 * x + 1], p[3 * x + 2]);
        highlights -= s >= kHighlight ? 1u : 0u;
        highlights += l >= 254.0f ? 1u : 0u;
        bin256[x] = lx_image::num::to_u8(l);
        const auto t = static_cast<std::uint32_t>(l / 255.0f * 16.0f);
        bin16[x] = static_cast<std::uint8_t>(t < 15 ? t : 15);
      }
    }
    c.highlights += highlights;
    c.shadows += shadows;
    std::uint32_t x = 0;
    for (; x + 4 <= w; x += 4) {
      for (std::uint32_t k = 0; k < 4; ++k) {
        ++luma_counts[k][bin256[x + k]];
        ++bin_counts[k][bin16[x + k]];
      }
    }
    for (; x < w; ++x) {
      ++luma_counts[0][bin256[x]];
      ++bin_counts[0][bin16[x]];
    }
    counted += w;
    if (counted > (1u << 30)) {
      flush();
      counted = 0;
    }
  }
  flush();
  return c;
}

}  // namespace lx_ml::detail
