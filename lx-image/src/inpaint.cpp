// Guided patch filling: every hole pixel is matched to a fully known 7 x 7
// patch elsewhere in the window by a randomised nearest-patch search
// (propagation from neighbours plus a shrinking random search), and the
// hole is rebuilt from the matched patches by weighted voting, coarse to
// fine over a pyramid.
//
// Determinism: all randomness is a fixed mixing of positions and pass
// numbers, every per-pixel stage reads only what the stage before it wrote
// (search passes are double-buffered), and the few reductions run on the
// calling thread in a fixed order, so the answer does not depend on threads.
#include "lx_image/inpaint.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include "lx_core/log.hpp"
#include "lx_core/random.hpp"
#include "lx_image/parallel.hpp"
#include "lx_image/plane.hpp"
#include "planes.hpp"

namespace lx_image::inpaint {
namespace {

// Fills the marked holes of a three-channel float window with colours taken from its known pixels.
// fill_guided builds a pyramid of Levels, gets a first estimate from the guide or from diffuse,
// and walks from the starting level down to full size. On each level a Work object refers to the
// shared estimate, alternates search with rebuild, and leaves a map of matches that the next finer
// level inherits. Known pixels come through unchanged, because each stage writes hole pixels
// alone.
constexpr std::string_view kTarget = "lx_image::inpaint";
constexpr std::uint32_t kPatch = 3;  // half the 7 x 7 patch
// The smallest side that holds one whole patch: with 7 pixels, the centre can be at 3 and nowhere
// else.
constexpr std::uint32_t kLeastSide = 7;
constexpr std::uint32_t kLevelsUpTo = 8;
// Compared with the shorter side before each halving, so a side of 200 gives 200, 100, 50, 25 and
// stops. The cap of 8 levels comes into play from a shorter side of 6144 upwards.
constexpr std::uint32_t kHalveWhileAtLeast = 48;
constexpr float kUnbounded = std::numeric_limits<float>::max();

// The first draw of the stream seeded by a position.
std::uint64_t draw(std::uint64_t seed) { return lx_core::random::SplitMix64(seed).next(); }

// A level of the pyramid: its picture, three channels, and which of its
// pixels are holes.
struct Level : Plane {
  Level() : Plane{{}, 0, 0, 3} {}
  std::vector<std::uint8_t> hole;
};

// Averages the known pixels of each 2 x 2 block, so hole colours never leak into the mean. One
// hole beside 0.2, 0.4 and 0.6 gives 0.4, but the coarse pixel still counts as a hole. A known
// coarse pixel therefore stands for four known fine ones. An odd last row or column is dropped.
Level halve(const Level& f) {
  Level c;
  c.width = f.width / 2, c.height = f.height / 2;
  c.data.assign(std::size_t{c.width} * c.height * 3, 0.0f);
  c.hole.assign(std::size_t{c.width} * c.height, 0);
  for (std::uint32_t y = 0; y < c.height; ++y)
    for (std::uint32_t x = 0; x < c.width; ++x) {
      float sum[3] = {};
      int known = 0;
      bool any_hole = false;
      for (std::uint32_t by = 0; by < 2; ++by)
        for (std::uint32_t bx = 0; bx < 2; ++bx) {
          const std::size_t i = std::size_t{2 * y + by} * f.width + 2 * x + bx;
          if (f.hole[i]) {
            any_hole = true;
            continue;
          }
          for (int k = 0; k < 3; ++k) sum[k] += f.data[i * 3 + k];
          ++known;
        }
      const std::size_t o = std::size_t{y} * c.width + x;
      if (known > 0)
        for (int k = 0; k < 3; ++k) c.data[o * 3 + k] = sum[k] / static_cast<float>(known);
      c.hole[o] = any_hole ? 1 : 0;
    }
  return c;
}

// Plain 2 x 2 means, holes or not (the guide's answer on its way down).
std::vector<float> shrink(const std::vector<float>& px, std::uint32_t w, std::uint32_t h) {
  // The sides round down just as in the Level version of halve, so the guide's picture keeps the
  // same pixel indices as the level it is copied into.
  std::vector<float> out(std::size_t{w / 2} * (h / 2) * 3);
  planes::halve(px.data(), w, h, 3, out.data());
  return out;
}

// Runs body(i) for i in [0, n) on the pool.
template <class Body>
void each(std::size_t n, std::size_t work, Body body) {
  // The items are handed out as if they were rows, so n has to fit in 32 bits. Bodies may run at
  // the same time, so each should write nothing but the results of its own i.
  parallel::for_rows(static_cast<std::uint32_t>(n), parallel::Options{0, work}, [&](std::uint32_t a, std::uint32_t b) {
    for (std::uint32_t i = a; i < b; ++i) body(i);
  });
}

// The search state of one level. It keeps references, so the level and the estimate must outlive
// it, and rebuild writes straight into the caller's estimate. Entry i of match and cost_of belongs
// to the pixel holes[i]; seed or inherit has to size and fill both before search or rebuild runs.
struct Work {
  const Level& level;
  std::vector<float>& est;  // the current estimate, three per pixel
  std::vector<std::uint32_t> holes;
  std::vector<std::int64_t> index;  // position in holes, or -1
  // Centres of patches that lie inside the picture and contain no hole, listed for random picks;
  // is_valid holds the same set as one flag per pixel for quick lookups.
  std::vector<std::uint32_t> valid;
  std::vector<std::uint8_t> is_valid;
  std::vector<std::uint32_t> match;
  std::vector<float> cost_of;

  Work(const Level& l, std::vector<float>& estimate) : level(l), est(estimate) {
    const std::uint32_t w = l.width, h = l.height;
    index.assign(std::size_t{w} * h, -1);
    for (std::uint32_t i = 0; i < w * h; ++i)
      if (l.hole[i]) {
        index[i] = static_cast<std::int64_t>(holes.size());
        holes.push_back(i);
      }
    // Summed hole counts, so each 7 x 7 window is checked in four reads.
    std::vector<std::uint32_t> sat(std::size_t{w + 1} * (h + 1), 0);
    // The table has an extra row and column of zeros at the top and left, so windows that touch
    // the border need no special case.
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
        sat[std::size_t{y + 1} * (w + 1) + x + 1] = l.hole[std::size_t{y} * w + x] + sat[std::size_t{y} * (w + 1) + x + 1] +
                                                    sat[std::size_t{y + 1} * (w + 1) + x] - sat[std::size_t{y} * (w + 1) + x];
    is_valid.assign(std::size_t{w} * h, 0);
    if (w < kLeastSide || h < kLeastSide) return;
    for (std::uint32_t y = kPatch; y + kPatch < h; ++y)
      for (std::uint32_t x = kPatch; x + kPatch < w; ++x) {
        const std::uint32_t x0 = x - kPatch, x1 = x + kPatch + 1, y0 = y - kPatch, y1 = y + kPatch + 1;
        // The upper bounds are exclusive: centre 3 covers 0 to 6, read at 0 and 7. An intermediate
        // difference may wrap below zero, but unsigned arithmetic still brings the final count out
        // right.
        const std::uint32_t n = sat[std::size_t{y1} * (w + 1) + x1] - sat[std::size_t{y0} * (w + 1) + x1] -
                                sat[std::size_t{y1} * (w + 1) + x0] + sat[std::size_t{y0} * (w + 1) + x0];
        if (n == 0) {
          is_valid[std::size_t{y} * w + x] = 1;
          valid.push_back(y * w + x);
        }
      }
  }

  // Depends on i alone, so a hole pixel gets the same pick whichever thread asks. valid must not
  // be empty, as its size is the divisor; fill_guided skips such levels.
  std::uint32_t random_source(std::size_t i) const { return valid[draw(i) % valid.size()]; }

  // Takes signed coordinates because candidates are made by adding offsets and may be negative or
  // past the edge. The range tests come first and guard the is_valid lookup.
  bool usable(std::int64_t X, std::int64_t Y) const {
    const std::int64_t w = level.width, h = level.height;
    return X >= kPatch && X < w - kPatch && Y >= kPatch && Y < h - kPatch && is_valid[static_cast<std::size_t>(Y * w + X)];
  }

  // Squared colour difference between the estimate around t and the level's own pixels around c,
  // taken at 16 of the 49 patch positions. A difference of 0.1 in every channel gives 48 x 0.01 =
  // 0.48. Once the sum reaches bound the rest is skipped, so such a result means "no better" and
  // is not a full cost.
  float cost(std::uint32_t t, std::uint32_t c, float bound) const {
    const std::int64_t w = level.width, h = level.height;
    const std::int64_t x = t % w, y = t / w, cx = c % w, cy = c / w;
    static constexpr int kOffsets[4] = {-3, -1, 1, 3};
    float sum = 0.0f;
    for (int dy : kOffsets)
      for (int dx : kOffsets) {
        // A hole may touch the border, so the target side repeats edge pixels. The source side
        // needs no clamp, since a valid centre is at least 3 pixels from each edge.
        const std::size_t ti = static_cast<std::size_t>(std::clamp<std::int64_t>(y + dy, 0, h - 1) * w +
                                                        std::clamp<std::int64_t>(x + dx, 0, w - 1));
        const std::size_t si = static_cast<std::size_t>((cy + dy) * w + cx + dx);
        for (int k = 0; k < 3; ++k) {
          const float d = est[ti * 3 + k] - level.data[si * 3 + k];
          sum += d * d;
        }
        if (sum >= bound) return sum;
      }
    return sum;
  }

  void seed() {
    match.resize(holes.size());
    each(holes.size(), 16, [&](std::size_t i) { match[i] = random_source(i); });
    rescore();
  }

  // Passes kUnbounded so that the sums are full costs, which search can compare against and
  // rebuild can turn into weights.
  void rescore() {
    cost_of.resize(holes.size());
    each(holes.size(), 64, [&](std::size_t i) { cost_of[i] = cost(holes[i], match[i], kUnbounded); });
  }

  void inherit(const std::vector<std::int64_t>& coarse, std::uint32_t cw, std::uint32_t ch) {
    match.resize(holes.size());
    const std::int64_t w = level.width;
    each(holes.size(), 16, [&](std::size_t i) {
      const std::uint32_t x = holes[i] % level.width, y = holes[i] / level.width;
      // With an odd side the last fine pixel has no coarse partner: for width 25 the coarse width
      // is 12, and x = 24 would give 12, so it is held at 11.
      const std::int64_t q = coarse[std::size_t{std::min(y >> 1, ch - 1)} * cw + std::min(x >> 1, cw - 1)];
      if (q >= 0) {
        // Doubles the coarse source and keeps the pixel's own parity, so neighbours get
        // neighbouring sources. If coarse (5, 3) matched (20, 8), fine (11, 6) starts from (41,
        // 16) and fine (10, 6) from (40, 16).
        const std::int64_t cx = 2 * (q % cw) + (x & 1), cy = 2 * (q / cw) + (y & 1);
        static constexpr int kTry[9][2] = {{0, 0}, {-1, 0}, {1, 0}, {0, -1}, {0, 1}, {-1, -1}, {1, 1}, {1, -1}, {-1, 1}};
        for (const auto& t : kTry)
          if (usable(cx + t[0], cy + t[1])) {
            match[i] = static_cast<std::uint32_t>((cy + t[1]) * w + cx + t[0]);
            return;
          }
      }
      // Reached when the map holds -1, as can happen for a hole in a dropped odd row or column
      // whose clamped coarse pixel is known.
      match[i] = random_source(i);
    });
    rescore();
  }

  void search(int pass) {
    // Neighbours are read from these copies while the results go to match and cost_of. Reading the
    // live arrays would make the answer depend on which thread got there first. It also means that
    // a good match spreads by one pixel per pass.
    const std::vector<std::uint32_t> before = match;
    const std::vector<float> before_cost = cost_of;
    const std::int64_t w = level.width, h = level.height;
    static constexpr int kEven[4][2] = {{-1, 0}, {0, -1}, {1, 0}, {0, 1}};
    static constexpr int kOdd[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    // Both orders try the same four neighbours. As a candidate must be strictly cheaper to win,
    // the order decides which of several equally cheap ones is kept.
    const auto& order = pass % 2 == 0 ? kEven : kOdd;
    each(holes.size(), 256, [&](std::size_t i) {
      const std::int64_t x = holes[i] % w, y = holes[i] / w;
      std::uint32_t best = before[i];
      float best_cost = before_cost[i];
      auto attempt = [&](std::int64_t X, std::int64_t Y) {
        if (!usable(X, Y)) return;
        const auto c = static_cast<std::uint32_t>(Y * w + X);
        // The best cost so far serves as the bound, so a poor candidate is dropped early. A
        // cut-off sum is at least the bound, fails the strict test below and is never stored.
        const float v = cost(holes[i], c, best_cost);
        if (v < best_cost) best = c, best_cost = v;
      };
      for (const auto& o : order) {
        const std::int64_t nx = x + o[0], ny = y + o[1];
        if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
        const std::int64_t n = index[static_cast<std::size_t>(ny * w + nx)];
        if (n < 0) continue;
        const std::uint32_t s = before[static_cast<std::size_t>(n)];
        // Shifts the neighbour's source back by the offset, so that both pixels would copy from
        // one continuous area. If the left neighbour matched (40, 12), this pixel tries (41, 12).
        attempt(s % w - o[0], s / w - o[1]);
      }
      // The radius starts at the longer side and halves down to 1: a side of 100 gives 100, 50,
      // 25, 12, 6, 3, 1. Each try is centred on the best source at that moment, so it moves along
      // with any improvement.
      std::int64_t R = std::max(w, h);
      for (std::uint64_t k = 0; R > 0; ++k, R /= 2) {
        // Step, pass and position occupy separate bit ranges of the seed, so no two draws within a
        // round of passes share one.
        const std::uint64_t z =
            draw((k << 48) ^ ((static_cast<std::uint64_t>(pass) << 32) + static_cast<std::uint64_t>(y * w + x)));
        const auto span = static_cast<std::uint64_t>(2 * R + 1);
        // One draw serves both axes, the second from higher bits. With R = 3 the span is 7, and
        // the offsets run from -3 to 3. A spot that is not usable is skipped and not drawn again.
        attempt(best % w + static_cast<std::int64_t>(z % span) - R,
                best / w + static_cast<std::int64_t>((z >> 21) % span) - R);
      }
      match[i] = best;
      cost_of[i] = best_cost;
    });
  }

  // Rebuilds every hole pixel from the matched patches that cover it: their
  // weighted mean (vote) or the best single one (pick).
  void rebuild(bool pick) {
    double total = 0.0;
    for (float c : cost_of) total += c;
    // A tenth of the mean cost softens the weights, and the small constant keeps them finite when
    // every cost is 0. At a mean of 0.5, b is about 0.05: a perfect match weighs about 20 and an
    // average one about 1.8.
    const float b = holes.empty() ? 1e-6f : static_cast<float>(0.1 * total / static_cast<double>(holes.size()) + 1e-6);
    const std::vector<float> old = est;
    const std::int64_t w = level.width, h = level.height;
    each(holes.size(), 49 * 4, [&](std::size_t i) {
      const std::int64_t x = holes[i] % w, y = holes[i] / w;
      const float* was = old.data() + std::size_t{holes[i]} * 3;
      double sum[3] = {}, weights = 0.0;
      float best_cost = kUnbounded, best[3] = {was[0], was[1], was[2]};
      for (int dy = -3; dy <= 3; ++dy)
        for (int dx = -3; dx <= 3; ++dx) {
          // Looks for the hole pixel whose patch covers this one at offset (dx, dy). For x = 20
          // and dx = 2 the centre is 18; if its source is at x = 60, the colour comes from 62.
          // Offset (0, 0) is the pixel itself, so there is at least one contributor.
          const std::int64_t nx = x - dx, ny = y - dy;
          if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
          const std::int64_t n = index[static_cast<std::size_t>(ny * w + nx)];
          if (n < 0) continue;
          const std::uint32_t s = match[static_cast<std::size_t>(n)];
          // Reads the level's picture and not the estimate. The source patch is free of holes, so
          // the colour is that of a known pixel of this level.
          const float* src = level.data.data() + static_cast<std::size_t>((s / w + dy) * w + s % w + dx) * 3;
          const float c = cost_of[static_cast<std::size_t>(n)];
          if (pick) {
            // Copies one source colour whole, which avoids the blur of averaging. On equal costs
            // the first in scan order stays.
            if (c < best_cost) best_cost = c, best[0] = src[0], best[1] = src[1], best[2] = src[2];
          } else {
            const double wt = 1.0 / (static_cast<double>(c) + b);
            for (int k = 0; k < 3; ++k) sum[k] += wt * src[k];
            weights += wt;
          }
        }
      float* out = est.data() + std::size_t{holes[i]} * 3;
      if (pick) {
        std::copy_n(best, 3, out);
      } else if (weights > 0.0) {
        for (int k = 0; k < 3; ++k) out[k] = static_cast<float>(sum[k] / weights);
      }
    });
  }
};

// Hole pixels of `level` from the finished estimate of the coarser level,
// bilinearly; known pixels are the level's own.
std::vector<float> from_coarser(const Level& fine, const std::vector<float>& coarse, std::uint32_t cw,
                                std::uint32_t ch) {
  std::vector<float> est = fine.data;
  const auto pos = [](std::uint32_t i, std::uint32_t nf, std::uint32_t nc) {
    // Lines up pixel centres, not corners. From 24 to 48 pixels, fine pixel 5 lands at 5.5 x 0.5 -
    // 0.5 = 2.25, a quarter of the way from coarse 2 to 3. Pixel 0 would land at -0.25 and is
    // clamped to 0.
    const float u = std::clamp((static_cast<float>(i) + 0.5f) * static_cast<float>(nc) / static_cast<float>(nf) - 0.5f,
                               0.0f, static_cast<float>(nc - 1));
    const auto a = static_cast<std::uint32_t>(u);
    return std::tuple{a, std::min(a + 1, nc - 1), u - static_cast<float>(a)};
  };
  parallel::for_rows(fine.height, fine.width, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y) {
      const auto [ya, yb, ty] = pos(y, fine.height, ch);
      for (std::uint32_t x = 0; x < fine.width; ++x) {
        const std::size_t i = std::size_t{y} * fine.width + x;
        if (!fine.hole[i]) continue;
        const auto [xa, xb, tx] = pos(x, fine.width, cw);
        for (int k = 0; k < 3; ++k) {
          const auto at = [&](std::uint32_t cx, std::uint32_t cy) { return coarse[(std::size_t{cy} * cw + cx) * 3 + k]; };
          const float top = at(xa, ya) * (1.0f - tx) + at(xb, ya) * tx;
          const float bottom = at(xa, yb) * (1.0f - tx) + at(xb, yb) * tx;
          est[i * 3 + k] = top * (1.0f - ty) + bottom * ty;
        }
      }
    }
  });
  return est;
}

// The smooth start without a guide: holes set to the mean of the known
// pixels, then relaxed towards their four neighbours.
std::vector<float> diffuse(const Level& l) {
  std::vector<float> est = l.data;
  double sum[3] = {};
  std::size_t known = 0;
  std::vector<std::uint32_t> holes;
  for (std::uint32_t i = 0; i < l.width * l.height; ++i) {
    if (l.hole[i]) {
      holes.push_back(i);
      continue;
    }
    for (int k = 0; k < 3; ++k) sum[k] += l.data[std::size_t{i} * 3 + k];
    ++known;
  }
  // Without a known pixel there is no mean to take, and the division below would be by zero.
  if (known == 0) return est;
  for (std::uint32_t i : holes)
    for (int k = 0; k < 3; ++k) est[std::size_t{i} * 3 + k] = static_cast<float>(sum[k] / static_cast<double>(known));
  // Half the longer side, kept between 8 and 96: a side of 40 gets 20 passes, a side of 300 gets
  // 96.
  const std::uint32_t passes = std::min(std::max(static_cast<std::uint32_t>(l.long_side()) / 2, 8u), 96u);
  // Starts as a full copy because the passes write hole pixels alone; after each swap the known
  // pixels must be right in either buffer.
  std::vector<float> next = est;
  for (std::uint32_t pass = 0; pass < passes; ++pass) {
    each(holes.size(), 16, [&](std::size_t j) {
      const std::uint32_t i = holes[j], x = i % l.width, y = i / l.width;
      float s[3] = {};
      int n = 0;
      auto add = [&](std::uint32_t at) {
        for (int k = 0; k < 3; ++k) s[k] += est[std::size_t{at} * 3 + k];
        ++n;
      };
      if (x > 0) add(i - 1);
      if (x + 1 < l.width) add(i + 1);
      if (y > 0) add(i - l.width);
      if (y + 1 < l.height) add(i + l.width);
      for (int k = 0; k < 3; ++k) next[std::size_t{i} * 3 + k] = s[k] / static_cast<float>(n);
    });
    std::swap(est, next);
  }
  return est;
}

}  // namespace

// Returns the whole window, three floats per pixel. The input comes back as it is when a side is
// under 7, a buffer has the wrong length or nothing is marked as a hole. A null guide, or one that
// fails, leads to the unguided start.
std::vector<float> fill_guided(const std::vector<float>& pixels, std::uint32_t W, std::uint32_t H,
                               const std::vector<std::uint8_t>& hole, Guide* guide) {
  const std::size_t n = std::size_t{W} * H;
  if (W < kLeastSide || H < kLeastSide || pixels.size() != n * 3 || hole.size() != n ||
      std::none_of(hole.begin(), hole.end(), [](std::uint8_t b) { return b != 0; }))
    return pixels;

  const auto started = std::chrono::steady_clock::now();
  std::optional<Guide::Guess> answer;
  if (guide != nullptr) {
    auto guess = guide->guess(pixels, W, H, hole);
    if (!guess) {
      lx_core::log::warn(kTarget, "inpainting guide failed ({}); filling unguided", guess.error());
    } else if (guess->rgb.size() != n * 3 || !std::isfinite(guess->detail)) {
      lx_core::log::warn(kTarget, "inpainting guide answered {} pixels at detail {} for a {}x{} window; filling unguided",
                         guess->rgb.size() / 3, guess->detail, W, H);
    } else {
      answer = std::move(*guess);
    }
  }

  std::vector<Level> levels(1);
  levels[0].data = pixels, levels[0].width = W, levels[0].height = H;
  levels[0].hole.resize(n);
  // Any nonzero mark becomes 1, so that the summed table in Work counts pixels.
  for (std::size_t i = 0; i < n; ++i) levels[0].hole[i] = hole[i] != 0 ? 1 : 0;
  while (std::min(levels.back().width, levels.back().height) >= kHalveWhileAtLeast && levels.size() < kLevelsUpTo)
    levels.push_back(halve(levels.back()));
  const auto L = static_cast<std::uint32_t>(levels.size());

  std::uint32_t s = L - 1;
  std::vector<float> est;
  if (answer) {
    // Picks the first level where one pixel spans at least detail window pixels: 1 or less gives
    // level 0, 3 and 4 give 2, 5 gives 3. The coarsest level is the limit. Levels coarser than s
    // are not visited.
    s = answer->detail <= 1.0f ? 0u
                               : std::min(L - 1, static_cast<std::uint32_t>(std::ceil(std::log2(answer->detail))));
    std::uint64_t hole_px = 0;
    for (std::uint8_t b : hole) hole_px += b;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    lx_core::log::debug(kTarget,
                        "inpainting guide: {}x{} window, {} hole px, answer detail {:.2f}, took over at pyramid level "
                        "{} of {}, {} ms",
                        W, H, hole_px, answer->detail, s, L, ms.count());
    std::vector<float> shrunk = std::move(answer->rgb);
    std::uint32_t sw = W, sh = H;
    for (std::uint32_t k = 0; k < s; ++k) {
      shrunk = shrink(shrunk, sw, sh);
      sw /= 2, sh /= 2;
    }
    const Level& l = levels[s];
    // Known pixels keep the level's own colours; the guide's picture supplies the holes alone.
    est = l.data;
    for (std::size_t i = 0; i < l.hole.size(); ++i)
      if (l.hole[i]) std::copy_n(shrunk.begin() + static_cast<std::ptrdiff_t>(i * 3), 3, est.begin() + static_cast<std::ptrdiff_t>(i * 3));
  } else {
    est = diffuse(levels[s]);
  }

  std::optional<std::vector<std::int64_t>> matches;  // the match map of the level just finished
  // Testing before the decrement lets the unsigned counter visit s down to 0 and then stop.
  for (std::uint32_t li = s + 1; li-- > 0;) {
    const Level& l = levels[li];
    if (li != s) est = from_coarser(l, est, levels[li + 1].width, levels[li + 1].height);
    Work work(l, est);
    // With no hole to fill or no clean patch to copy from, the estimate stands as it is. The map
    // is dropped because its size would not fit what the next level expects, and that level then
    // seeds afresh.
    if (work.holes.empty() || work.valid.empty()) {
      matches.reset();
      continue;
    }
    if (!matches) {
      work.seed();
    } else {
      work.inherit(*matches, levels[li + 1].width, levels[li + 1].height);
      // Replaces the smooth upsampled colours with votes from the inherited matches. This changes
      // the estimate, so the costs are taken again before the first search compares against them.
      work.rebuild(false);
      work.rescore();
    }
    // Level 0 has the most pixels and runs 2 rounds, 12 search passes, against 30 on the other
    // levels.
    const int iterations = li == 0 ? 2 : 5;
    for (int it = 0; it < iterations; ++it) {
      for (int pass = 0; pass < 6; ++pass) work.search(pass);
      // Votes everywhere except in the last round at full size, where each hole pixel takes a
      // single source colour.
      work.rebuild(li == 0 && it == iterations - 1);
    }
    // Spreads the matches from hole order to one entry per pixel, since inherit looks them up by
    // position; -1 marks pixels that had none.
    std::vector<std::int64_t> map(std::size_t{l.width} * l.height, -1);
    for (std::size_t i = 0; i < work.holes.size(); ++i) map[work.holes[i]] = work.match[i];
    matches = std::move(map);
  }
  return est;
}

}  // namespace lx_image::inpaint
