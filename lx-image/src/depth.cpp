// Depth lens blur: the parts of the scene behind the focus depth blur more
// the farther they are, the subject and everything in front stay sharp.
//
// Blurring is done in linear light on a grid of k x k cells, with k chosen
// so the largest disc spans at most 12 cells; seven levels of growing disc
// radius are made with row prefix sums, and every cell takes the level its
// own blur weight asks for. The cost per pixel is therefore flat in the
// blur size.
#include "lx_image/depth.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <vector>

#include "lx_image/engine/srgb.hpp"
#include "lx_image/parallel.hpp"

namespace lx_image::depth {
namespace {
std::atomic<testing::LensBlur> g_override{nullptr};

constexpr int kLevels = 6;            // levels 1 ... 6 above the cells themselves
constexpr float kLargestShare = 0.025f;  // the largest radius at full amount, of the long side
constexpr float kLeastRadius = 0.75f;    // below this nothing visible would blur
constexpr float kCellsAcross = 12.0f;    // the largest disc's radius in cells, at most

struct Span {
  int dy;
  int half;
};

// One level: every cell's colour averaged over a disc of cells, each cell
// weighted by g (its own blur), or plainly when the disc holds no weight.
void disc_blur(const std::vector<float>& colours, const std::vector<float>& g, std::uint32_t cw, std::uint32_t ch,
               const std::vector<Span>& disc, std::vector<float>& out) {
  constexpr int K = 7;  // g*R, g*G, g*B, g, R, G, B
  const std::size_t stride = std::size_t{cw + 1} * K;
  std::vector<double> prefix(stride * ch);
  parallel::for_rows(ch, cw * K, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y) {
      double* p = prefix.data() + y * stride;
      std::fill_n(p, K, 0.0);
      for (std::uint32_t x = 0; x < cw; ++x) {
        const std::size_t i = std::size_t{y} * cw + x;
        const double w = g[i], r = colours[i * 3], gg = colours[i * 3 + 1], b = colours[i * 3 + 2];
        const double add[K] = {w * r, w * gg, w * b, w, r, gg, b};
        for (int k = 0; k < K; ++k) p[(x + 1) * K + k] = p[x * K + k] + add[k];
      }
    }
  });
  parallel::for_rows(ch, cw * disc.size() * K, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y)
      for (std::uint32_t x = 0; x < cw; ++x) {
        double sum[K] = {};
        std::int64_t count = 0;
        for (const Span& s : disc) {
          const auto row = static_cast<std::uint32_t>(std::clamp<std::int64_t>(std::int64_t{y} + s.dy, 0, ch - 1));
          const auto a = static_cast<std::uint32_t>(std::clamp<std::int64_t>(std::int64_t{x} - s.half, 0, cw));
          const auto b = static_cast<std::uint32_t>(std::clamp<std::int64_t>(std::int64_t{x} + s.half + 1, 0, cw));
          const double* p = prefix.data() + row * stride;
          for (int k = 0; k < K; ++k) sum[k] += p[b * K + k] - p[a * K + k];
          count += b - a;
        }
        float* o = out.data() + (std::size_t{y} * cw + x) * 3;
        if (sum[3] > 0.001) {
          for (int c = 0; c < 3; ++c) o[c] = static_cast<float>(sum[c] / sum[3]);
        } else {
          const double n = static_cast<double>(std::max<std::int64_t>(count, 1));
          for (int c = 0; c < 3; ++c) o[c] = static_cast<float>(sum[4 + c] / n);
        }
      }
  });
}

}  // namespace

void lens_blur(RgbImage& frame, const Mask& depth, float focus, float amount) {
  if (const testing::LensBlur blur = g_override.load(std::memory_order_acquire)) {
    blur(frame, depth, focus, amount);
    return;
  }
  const std::uint32_t W = frame.width, H = frame.height;
  if (frame.empty() || depth.width != W || depth.height != H || frame.data.size() < frame.pixel_count() * 3 ||
      depth.data.size() < depth.pixel_count())
    return;
  const float r = std::fmin(std::fmax(amount / 100.0f, 0.0f), 1.0f) * kLargestShare * static_cast<float>(std::max(W, H));
  if (!(r >= kLeastRadius)) return;

  const std::array<float, 256>& linear = engine::decode_table();
  const float f = std::fmin(std::fmax(focus, 0.0f), 1.0f);
  std::array<float, 256> coc{};
  for (int c = 0; c < 256; ++c)
    coc[c] = std::fmin(std::fmax((f - static_cast<float>(c) / 255.0f) / std::fmax(f, 0.05f), 0.0f), 1.0f);

  const auto k = std::max(static_cast<std::uint32_t>(std::ceil(r / kCellsAcross)), 1u);
  const float rc = r / static_cast<float>(k);
  const std::uint32_t cw = (W + k - 1) / k, ch = (H + k - 1) / k;
  const std::size_t cells = std::size_t{cw} * ch;

  // Cell means of the linear colours and of the blur weight.
  std::vector<double> sums(cells * 4, 0.0);
  std::vector<std::uint32_t> counts(cells, 0);
  for (std::uint32_t y = 0; y < H; ++y) {
    const std::uint8_t* p = frame.row(y);
    const std::uint8_t* d = depth.row(y);
    const std::size_t base = std::size_t{y / k} * cw;
    for (std::uint32_t x = 0; x < W; ++x, p += 3) {
      const std::size_t i = base + x / k;
      sums[i * 4] += linear[p[0]];
      sums[i * 4 + 1] += linear[p[1]];
      sums[i * 4 + 2] += linear[p[2]];
      sums[i * 4 + 3] += coc[d[x]];
      ++counts[i];
    }
  }
  std::vector<float> C(cells * 3), w(cells);
  for (std::size_t i = 0; i < cells; ++i) {
    const double n = std::max(counts[i], 1u);
    for (int c = 0; c < 3; ++c) C[i * 3 + c] = static_cast<float>(sums[i * 4 + c] / n);
    w[i] = static_cast<float>(sums[i * 4 + 3] / n);
  }

  std::array<std::vector<float>, kLevels + 1> level;
  level[0] = C;
  std::vector<float> g(cells);
  for (int M = 1; M <= kLevels; ++M) {
    const float share = static_cast<float>(M) / kLevels;
    const float theta = (share - 1.0f / kLevels) * 0.5f;
    for (std::size_t i = 0; i < cells; ++i) g[i] = std::fmin(std::fmax((w[i] - theta) * 4.0f, 0.0f), 1.0f);
    const float rho = share * rc;
    const int reach = static_cast<int>(std::ceil(std::fmax(rho, 0.5f)));
    std::vector<Span> disc;
    const float outer = (rho + 0.5f) * (rho + 0.5f);
    for (int dy = -reach; dy <= reach; ++dy) {
      const float left = outer - static_cast<float>(dy * dy);
      if (left >= 0.0f) disc.push_back({dy, static_cast<int>(std::floor(std::sqrt(left)))});
    }
    level[M].resize(cells * 3);
    disc_blur(C, g, cw, ch, disc, level[M]);
  }

  // Each cell's colour for its own blur weight, between two levels.
  std::vector<float> mixed(cells * 3);
  for (std::size_t i = 0; i < cells; ++i) {
    const float t = w[i] * kLevels;
    const int m = std::min(static_cast<int>(std::floor(t)), kLevels - 1);
    const float frac = t - static_cast<float>(m);
    for (int c = 0; c < 3; ++c) {
      const float lo = level[m][i * 3 + c], hi = level[m + 1][i * 3 + c];
      mixed[i * 3 + c] = lo + (hi - lo) * frac;
    }
  }

  const engine::LevelTables& encode = engine::level_tables();
  const float kf = static_cast<float>(k);
  parallel::for_rows(H, W, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y) {
      std::uint8_t* p = frame.row(y);
      const std::uint8_t* d = depth.row(y);
      const float v = std::clamp((static_cast<float>(y) + 0.5f) / kf - 0.5f, 0.0f, static_cast<float>(ch - 1));
      const auto va = static_cast<std::uint32_t>(v);
      const std::uint32_t vb = std::min(va + 1, ch - 1);
      const float tv = v - static_cast<float>(va);
      for (std::uint32_t x = 0; x < W; ++x, p += 3) {
        const float t = std::fmin(coc[d[x]] * kLevels, 1.0f);
        if (t <= 0.0f) continue;  // sharp: the bytes stay exactly as they are
        const float u = std::clamp((static_cast<float>(x) + 0.5f) / kf - 0.5f, 0.0f, static_cast<float>(cw - 1));
        const auto ua = static_cast<std::uint32_t>(u);
        const std::uint32_t ub = std::min(ua + 1, cw - 1);
        const float tu = u - static_cast<float>(ua);
        for (int c = 0; c < 3; ++c) {
          const auto at = [&](std::uint32_t cx, std::uint32_t cy) { return mixed[(std::size_t{cy} * cw + cx) * 3 + c]; };
          const float top = at(ua, va) + (at(ub, va) - at(ua, va)) * tu;
          const float bottom = at(ua, vb) + (at(ub, vb) - at(ua, vb)) * tu;
          const float sampled = top + (bottom - top) * tv;
          const float own = linear[p[c]];
          p[c] = encode.level(own + (sampled - own) * t);
        }
      }
    }
  });
}

namespace testing {
LensBlurOverride::LensBlurOverride(LensBlur blur) : before_(g_override.exchange(blur, std::memory_order_acq_rel)) {}
LensBlurOverride::~LensBlurOverride() { g_override.store(before_, std::memory_order_release); }
}  // namespace testing
}  // namespace lx_image::depth
