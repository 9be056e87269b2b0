// Feature detection and matching: see lx_image/stack/features.hpp.
#include "lx_image/stack/features.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "bilinear.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"

namespace lx_image::stack::features {

using pyramid::Img;

namespace {

// Finds corner features in a one-channel image at up to three scales and pairs them between two
// images. detect() drives the first half: at each level it blurs, takes gradients, scores corners,
// thins them to that level's quota with spread(), and describes each survivor by an 8 x 8 patch
// turned to the local gradient. match_features() then compares two such lists by descriptor alone
// and keeps pairs that choose each other. Nothing is kept between calls, and each parallel strip
// writes its own rows or slots, so the order of the results does not depend on how the work is
// split.
constexpr float kShare[3] = {0.55f, 0.30f, 0.15f};

}  // namespace

// Separable Gaussian: rows into mid, then columns of mid into out. The radius covers three sigma,
// so sigma 1.5 gives r = 5 and 11 taps. Needs a one-channel image of at least one pixel and sigma
// above 0, because sigma divides the exponent.
Img blur(const Img& image, float sigma) {
  const int r = std::max(static_cast<int>(std::ceil(3.0f * sigma)), 1);
  std::vector<float> k(2 * r + 1);
  float sum = 0;
  for (int i = -r; i <= r; ++i) {
    k[i + r] = std::exp(-static_cast<float>(i * i) / (2.0f * sigma * sigma));
    sum += k[i + r];
  }
  // Makes the taps sum to 1, so that a flat area keeps its level instead of being brightened or
  // darkened by the cut-off tails.
  for (float& v : k) v /= sum;
  const std::size_t w = image.width, h = image.height;
  const std::size_t taps = k.size();
  Img mid(w, h, 1), out(w, h, 1);
  // Each sample adds its taps in the same order as a plain clamped loop
  // would, so the result is that loop's to the bit; the loops only run so
  // that the compiler vectorises them: across a row padded by its edge
  // samples, and down the rows a whole row at a time (a walk down the
  // columns missed the cache at every tap).
  parallel::for_rows(static_cast<std::uint32_t>(h), w * taps, [&](std::uint32_t y0, std::uint32_t y1) {
    std::vector<float> padded(w + 2 * static_cast<std::size_t>(r));
    for (std::size_t y = y0; y < y1; ++y) {
      const std::span<const float> src = image.row(y);
      std::fill_n(padded.begin(), r, src[0]);
      std::copy(src.begin(), src.end(), padded.begin() + r);
      std::fill_n(padded.begin() + r + static_cast<std::ptrdiff_t>(w), r, src[w - 1]);
      float* dst = mid.row(y).data();
      std::fill_n(dst, w, 0.0f);
      for (std::size_t i = 0; i < taps; ++i) {
        const float ki = k[i];
        // in[x] is source sample x + i - r, already clamped by the padding: with r = 3, tap 0 at x
        // = 0 reads padded[0], a copy of src[0].
        const float* in = padded.data() + i;
        for (std::size_t x = 0; x < w; ++x) dst[x] += ki * in[x];
      }
    }
  });
  parallel::for_rows(static_cast<std::uint32_t>(h), w * taps, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      float* dst = out.row(y).data();
      std::fill_n(dst, w, 0.0f);
      for (int i = -r; i <= r; ++i) {
        // The sum has to be signed: row 1 with i = -3 is -2 and clamps to row 0, whereas an
        // unsigned value would wrap round and clamp to the bottom row.
        const auto yy = std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(y) + i, 0, static_cast<std::ptrdiff_t>(h) - 1);
        const float ki = k[static_cast<std::size_t>(i + r)];
        const float* in = mid.row(static_cast<std::size_t>(yy)).data();
        for (std::size_t x = 0; x < w; ++x) dst[x] += ki * in[x];
      }
    }
  });
  return out;
}

// Central differences, halved to give the slope per pixel. On the border the missing neighbour is
// the pixel itself, so a ramp of slope 1 reads 1 inside but 0.5 at the edge, and an image one
// pixel wide has zero gx.
std::pair<Img, Img> gradients(const Img& image) {
  const std::size_t w = image.width, h = image.height;
  Img gx(w, h, 1), gy(w, h, 1);
  parallel::for_rows(static_cast<std::uint32_t>(h), w * 2, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const std::span<const float> I = image.row(y), above = image.row(y > 0 ? y - 1 : 0),
                                   below = image.row(std::min(y + 1, h - 1));
      const std::span<float> dx = gx.row(y), dy = gy.row(y);
      for (std::size_t x = 0; x < w; ++x) {
        const std::size_t xa = x > 0 ? x - 1 : 0, xb = std::min(x + 1, w - 1);
        dx[x] = 0.5f * (I[xb] - I[xa]);
        dy[x] = 0.5f * (below[x] - above[x]);
      }
    }
  });
  return {std::move(gx), std::move(gy)};
}

// Samples between pixels, with positions outside the image taking the nearest edge value. The
// clamp comes before the casts because converting a negative float to an unsigned integer is
// undefined.
float bilinear(const Img& image, float x, float y) {
  const std::size_t w = image.width, h = image.height;
  x = std::clamp(x, 0.0f, static_cast<float>(w - 1));
  y = std::clamp(y, 0.0f, static_cast<float>(h - 1));
  const auto x0 = static_cast<std::size_t>(std::floor(x)), y0 = static_cast<std::size_t>(std::floor(y));
  const std::size_t x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
  const float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0);
  // The name before :: is looked up among namespaces and types only, so this reaches the namespace
  // bilinear and not the function being defined.
  return bilinear::weights(image.at(x0, y0), image.at(x1, y0), image.at(x0, y1), image.at(x1, y1), fx, fy);
}

// Scores each pixel by determinant over trace of the blurred gradient products: sxx = syy = 4 with
// sxy = 0 gives 16 / 8 = 2, while a straight edge with syy = 0 gives 0. Returns sub-pixel peaks,
// strongest first. gx and gy must have the same size.
std::vector<Corner> corners(const Img& gx, const Img& gy) {
  const std::size_t w = gx.width, h = gx.height, n = w * h;
  Img xx(w, h, 1), yy(w, h, 1), xy(w, h, 1);
  parallel::for_rows(static_cast<std::uint32_t>(h), w * 3, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::size_t p = std::size_t{y0} * w; p < std::size_t{y1} * w; ++p) {
      xx.data[p] = gx.data[p] * gx.data[p];
      yy.data[p] = gy.data[p] * gy.data[p];
      xy.data[p] = gx.data[p] * gy.data[p];
    }
  });
  const Img sxx = blur(xx, 1.5f), syy = blur(yy, 1.5f), sxy = blur(xy, 1.5f);
  std::vector<float> resp(n);
  parallel::for_rows(static_cast<std::uint32_t>(h), w * 4, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::size_t p = std::size_t{y0} * w; p < std::size_t{y1} * w; ++p) {
      const float tr = sxx.data[p] + syy.data[p];
      resp[p] = tr > 1e-12f ? (sxx.data[p] * syy.data[p] - sxy.data[p] * sxy.data[p]) / tr : 0.0f;
    }
  });
  float top = 0;
  for (float v : resp) top = std::max(top, v);
  // The threshold follows the strongest response within fixed limits: top = 0.01 gives 2e-5. The
  // lower limit keeps faint texture in a flat image from passing, the upper one stops a single
  // very strong corner from hiding the rest.
  const float t = std::clamp(0.002f * top, 7.68935e-6f, 1.5378701e-4f);
  // Peaks keep 31 pixels from every border, so 63 is the smallest side with a candidate. The test
  // also keeps h - 62 and w - 32 below from wrapping.
  if (w < 63 || h < 63) return {};
  // One list per row lets strips append without sharing, and joining the lists gives raster order.
  std::vector<std::vector<Corner>> rows(h);
  parallel::for_rows(static_cast<std::uint32_t>(h - 62), w * 9, [&](std::uint32_t r0, std::uint32_t r1) {
    for (std::size_t y = r0 + 31; y < std::size_t{r1} + 31; ++y)
      for (std::size_t x = 31; x <= w - 32; ++x) {
        const float R = resp[y * w + x];
        // Written as a negation so that a NaN response is dropped as well.
        if (!(R >= t)) continue;
        bool peak = true;
        for (int dy = -1; dy <= 1 && peak; ++dy)
          for (int dx = -1; dx <= 1; ++dx)
            if ((dx || dy) && !(R > resp[(y + dy) * w + x + dx])) {
              peak = false;
              break;
            }
        if (!peak) continue;
        Corner c{static_cast<float>(x), static_cast<float>(y), R};
        const float l = resp[y * w + x - 1], r = resp[y * w + x + 1];
        const float dxx = l - 2 * R + r;
        // Moves the peak to the top of the parabola through three samples. For l = 1, R = 3, r = 2
        // the curvature is -3 and the shift 0.5 * (1 - 2) / -3 = 0.17, towards the larger
        // neighbour.
        if (std::fabs(dxx) > 1e-12f) c.x += std::clamp(0.5f * (l - r) / dxx, -0.5f, 0.5f);
        const float u = resp[(y - 1) * w + x], d = resp[(y + 1) * w + x];
        const float dyy = u - 2 * R + d;
        if (std::fabs(dyy) > 1e-12f) c.y += std::clamp(0.5f * (u - d) / dyy, -0.5f, 0.5f);
        rows[y].push_back(c);
      }
  });
  std::vector<Corner> out;
  for (auto& r : rows) out.insert(out.end(), r.begin(), r.end());
  std::stable_sort(out.begin(), out.end(),
                   [](const Corner& a, const Corner& b) { return num::total_key(a.response) > num::total_key(b.response); });
  return out;
}

// Thins corners so that they cover the image instead of crowding in its strongest part. Each gets
// the squared distance to the nearest clearly stronger corner, and the quota goes to the largest
// distances. The input must be in descending response, since only earlier entries are searched for
// stronger ones.
std::vector<Corner> spread(const std::vector<Corner>& sorted, std::size_t quota) {
  if (quota == 0) return {};
  // The search compares pairs, so its cost grows with the square of the pool; weaker corners
  // beyond twelve times the quota are not considered.
  const std::size_t pool = std::min(sorted.size(), 12 * quota);
  std::vector<float> radius(pool, std::numeric_limits<float>::infinity());
  parallel::for_rows(static_cast<std::uint32_t>(pool), pool, [&](std::uint32_t i0, std::uint32_t i1) {
    for (std::size_t i = i0; i < i1; ++i) {
      float best = std::numeric_limits<float>::infinity();
      for (std::size_t j = 0; j < i; ++j) {
        // Only a corner well above this one counts: 0.95 is not suppressed by 1.0, but 0.85 is.
        // The first corner has no rival and keeps an infinite radius.
        if (!(sorted[i].response < 0.9f * sorted[j].response)) continue;
        const float dx = sorted[i].x - sorted[j].x, dy = sorted[i].y - sorted[j].y;
        const float d = dx * dx + dy * dy;
        if (d < best) best = d;  // a NaN distance is passed over
      }
      radius[i] = best;
    }
  });
  std::vector<std::size_t> order(pool);
  for (std::size_t i = 0; i < pool; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return num::total_key(radius[a]) > num::total_key(radius[b]); });
  order.resize(std::min(quota, pool));
  // Sorting the chosen indices brings back the input's order, strongest first, after the sort by
  // radius.
  std::sort(order.begin(), order.end());
  std::vector<Corner> out;
  for (std::size_t i : order) out.push_back(sorted[i]);
  return out;
}

std::vector<Feature> detect(const Img& image, std::size_t budget) {
  std::vector<Feature> out;
  Img level = image;
  float scale = 1;
  for (int L = 0; L < 3; ++L) {
    const Img B = blur(level, 1.0f);
    const auto [gx, gy] = gradients(B);
    std::vector<Corner> found = corners(gx, gy);
    // A budget of 1000 gives 550, 300 and 150 corners. Whatever a level leaves unused is not
    // passed on to the next.
    const float q = kShare[L] * static_cast<float>(budget);
    const std::size_t quota = q > 0 ? static_cast<std::size_t>(q) : 0;
    if (found.size() > quota) found = spread(found, quota);
    // The direction comes from a much wider blur than the corner search, so that fine detail sways
    // it less; the patch is read from a middle one.
    const Img O = blur(level, 4.5f);
    const auto [ox, oy] = gradients(O);
    const Img P = blur(level, 2.0f);
    std::vector<std::optional<Feature>> described(found.size());
    parallel::for_rows(static_cast<std::uint32_t>(found.size()), 64 * 8, [&](std::uint32_t c0, std::uint32_t c1) {
      for (std::size_t k = c0; k < c1; ++k) {
        const Corner& c = found[k];
        const float g0 = bilinear(ox, c.x, c.y), g1 = bilinear(oy, c.x, c.y);
        const float m = std::sqrt(g0 * g0 + g1 * g1);
        // Without a gradient there is no direction to turn the patch to, and the division below
        // would fail. The slot stays empty and is left out when the results are gathered.
        if (m < 1e-9f) continue;
        const float cs = g0 / m, sn = g1 / m;
        Feature f;
        for (int i = 0; i < 8; ++i)
          for (int j = 0; j < 8; ++j) {
            // Offsets run from -17.5 to 17.5 in steps of 5. A turned grid corner lies at most
            // 24.75 pixels away, inside the 31-pixel margin that corners() leaves.
            const float u = (static_cast<float>(j) - 3.5f) * 5.0f, v = (static_cast<float>(i) - 3.5f) * 5.0f;
            const float sx = std::clamp(c.x + u * cs - v * sn, 0.0f, static_cast<float>(level.width - 1));
            const float sy = std::clamp(c.y + u * sn + v * cs, 0.0f, static_cast<float>(level.height - 1));
            f.descriptor[i * 8 + j] = bilinear(P, sx, sy);
          }
        float sum = 0;
        for (float v : f.descriptor) sum += v;
        const float mean = sum * (1.0f / 64.0f);
        float var = 0;
        for (float v : f.descriptor) var += (v - mean) * (v - mean);
        const float sd = std::sqrt(var * (1.0f / 64.0f));
        if (sd < 1e-6f) continue;
        // Zero mean and unit deviation cancel a change of brightness or contrast between images.
        // Patches with almost no variation were skipped above, as this would only magnify their
        // noise.
        for (float& v : f.descriptor) v = (v - mean) / sd;
        // Returns to the pixels of the input image: x = 100 on the third level, where scale is 4,
        // becomes 400.
        f.x = c.x * scale;
        f.y = c.y * scale;
        described[k] = f;
      }
    });
    for (auto& f : described)
      if (f) out.push_back(*f);
    // Half of a side below 120 is at most 60, less than the 63 that corners() needs. This level's
    // own features are already stored.
    if (std::min(level.width, level.height) < 120) break;
    level = pyramid::down(level);
    scale *= 2;
  }
  return out;
}

// Returns (index in a, index in b) in ascending order of a. A pair must be each other's nearest,
// so no feature of b occurs twice, and must also be clearly better than the runner-up.
std::vector<std::pair<std::size_t, std::size_t>> match_features(const std::vector<Feature>& a,
                                                                const std::vector<Feature>& b) {
  if (a.empty() || b.empty()) return {};
  auto dist = [](const Feature& p, const Feature& q) {
    float s = 0;
    for (int k = 0; k < 64; ++k) {
      const float d = p.descriptor[k] - q.descriptor[k];
      s += d * d;
    }
    return s;
  };
  // For every b, its nearest a, with ties going to the lower index. It has to be complete before
  // the second pass, which looks up arbitrary entries.
  std::vector<std::size_t> reverse(b.size());
  parallel::for_rows(static_cast<std::uint32_t>(b.size()), a.size() * 64, [&](std::uint32_t j0, std::uint32_t j1) {
    for (std::size_t j = j0; j < j1; ++j) {
      float best = std::numeric_limits<float>::infinity();
      std::size_t at = 0;
      for (std::size_t i = 0; i < a.size(); ++i) {
        const float d = dist(a[i], b[j]);
        if (d < best) {
          best = d;
          at = i;
        }
      }
      reverse[j] = at;
    }
  });
  std::vector<std::ptrdiff_t> pick(a.size(), -1);
  parallel::for_rows(static_cast<std::uint32_t>(a.size()), b.size() * 64, [&](std::uint32_t i0, std::uint32_t i1) {
    for (std::size_t i = i0; i < i1; ++i) {
      float best = std::numeric_limits<float>::infinity(), second = best;
      std::size_t at = 0;
      for (std::size_t j = 0; j < b.size(); ++j) {
        const float d = dist(a[i], b[j]);
        if (d < best) {
          second = best;
          best = d;
          at = j;
        } else if (d < second) {
          second = d;
        }
      }
      // Distances are squared, so 0.49 means the best must be under 0.7 of the second. Two
      // identical candidates give 0 > 0 and no match; a lone candidate is measured against
      // infinity and passes.
      if (0.49f * second > best && reverse[at] == i) pick[i] = static_cast<std::ptrdiff_t>(at);
    }
  });
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (pick[i] >= 0) out.emplace_back(i, static_cast<std::size_t>(pick[i]));
  return out;
}

}  // namespace lx_image::stack::features
