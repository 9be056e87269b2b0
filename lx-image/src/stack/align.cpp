// Frame alignment: see lx_image/stack/align.hpp.
//
// Determinism: every pass keeps one Sums per row and adds them in row order,
// and the shift search scores all candidates before a sequential scan picks
// the best, so the homography is the same bits for any thread count.
#include "lx_image/stack/align.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "bilinear.hpp"
#include "lx_image/luma.hpp"
#include "lx_image/parallel.hpp"
#include "lx_image/stack/merge.hpp"

namespace lx_image::stack::align {

using pyramid::Img;

// Adds every field, though pass fills only the upper triangle of the hessian; align mirrors it
// once the total is complete.
Sums& Sums::operator+=(const Sums& o) {
  for (std::size_t i = 0; i < 64; ++i) hessian[i] += o.hessian[i];
  for (std::size_t i = 0; i < 8; ++i) {
    image_proj[i] += o.image_proj[i];
    template_proj[i] += o.template_proj[i];
  }
  ei += o.ei;
  cross += o.cross;
  et += o.et;
  sum_t += o.sum_t;
  sum_i += o.sum_i;
  count += o.count;
  return *this;
}

// Turns a frame into the log plane and validity mask that align works on. In logs a constant
// exposure factor is nearly a constant offset, which the mean subtraction in pass and the centred
// correlation in coarse_shift cancel.
Signal align_signal(const Img& frame) {
  Img y =
      frame.map_pixels([](std::span<const float> v) { return v.size() >= 3 ? luma::rec709(v[0], v[1], v[2]) : v[0]; });
  Signal s{Img(y.width, y.height, 1), std::vector<std::uint8_t>(y.pixels())};
  parallel::for_rows(static_cast<std::uint32_t>(y.height), y.width, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::size_t p = std::size_t{y0} * y.width; p < std::size_t{y1} * y.width; ++p) {
      const float v = y.data[p];
      s.mask[p] = v >= 0.02f && v < 0.97f;  // too dark or nearly clipped pixels say nothing
      // Masked-out pixels get a value too, since interpolation, gradients and downsampling read
      // them beside valid ones. The 0.001 keeps the log finite where the decoded value is 0.
      s.plane.data[p] = std::log(merge::decode(std::clamp(v, 0.0f, 1.0f)) + 0.001f);
    }
  });
  return s;
}

// Bilinear value at (u, v), or nothing outside the pixel centres. The negated test also refuses
// NaN, which a homography with a zero denominator can produce, before the casts to an index.
std::optional<float> sample(const Img& plane, double u, double v) {
  const std::size_t w = plane.width, h = plane.height;
  if (!(u >= 0 && v >= 0 && u <= static_cast<double>(w - 1) && v <= static_cast<double>(h - 1))) return std::nullopt;
  const auto x0 = static_cast<std::size_t>(std::floor(u)), y0 = static_cast<std::size_t>(std::floor(v));
  // On the last column or row the second neighbour is clamped onto the first, and its weight is 0
  // there anyway.
  const std::size_t x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
  const auto fx = static_cast<float>(u - static_cast<double>(x0)), fy = static_cast<float>(v - static_cast<double>(y0));
  // With fx 0.25 and fy 0.5 the lower pair weighs 0.125 (x1) and 0.375 (x0), and the upper pair
  // the same.
  return (fx * plane.at(x1, y1) + (1 - fx) * plane.at(x0, y1)) * fy +
         (1 - fy) * (fx * plane.at(x1, y0) + (1 - fx) * plane.at(x0, y0));
}

// Central differences inside (divided by 2) and one-sided ones at the borders (divided by 1), so
// the results have the plane's own size and can be sampled wherever the plane can.
std::pair<Img, Img> gradients(const Img& plane) {
  const std::size_t w = plane.width, h = plane.height;
  Img gx(w, h, 1), gy(w, h, 1);
  parallel::for_rows(static_cast<std::uint32_t>(h), w * 2, [&](std::uint32_t r0, std::uint32_t r1) {
    for (std::size_t y = r0; y < r1; ++y) {
      const std::size_t ya = y > 0 ? y - 1 : 0, yb = std::min(y + 1, h - 1);
      // A plane one row high has no vertical distance; dividing by 1 gives a gradient of 0 instead
      // of 0 / 0. dx does the same for a single column.
      const float dy = yb - ya == 0 ? 1.0f : static_cast<float>(yb - ya);
      const std::span<float> row_x = gx.row(y), row_y = gy.row(y);
      for (std::size_t x = 0; x < w; ++x) {
        const std::size_t xa = x > 0 ? x - 1 : 0, xb = std::min(x + 1, w - 1);
        const float dx = xb - xa == 0 ? 1.0f : static_cast<float>(xb - xa);
        row_x[x] = (plane.at(xb, y) - plane.at(xa, y)) / dx;
        row_y[x] = (plane.at(x, yb) - plane.at(x, ya)) / dy;
      }
    }
  });
  return {std::move(gx), std::move(gy)};
}

// Gaussian elimination with row pivoting on copies of the inputs, then back substitution. The
// whole matrix must be filled, not just its upper triangle.
std::optional<std::array<double, 8>> solve8(const std::array<double, 64>& matrix, const std::array<double, 8>& rhs) {
  std::array<double, 64> a = matrix;
  std::array<double, 8> b = rhs;
  for (int c = 0; c < 8; ++c) {
    int pivot = c;
    double best = -1;
    for (int r = c; r < 8; ++r)
      if (std::fabs(a[r * 8 + c]) >= best) {  // the last of equal magnitudes
        best = std::fabs(a[r * 8 + c]);
        pivot = r;
      }
    // Refuses a nearly singular matrix, and also a column whose candidates are all NaN, as best is
    // then still -1.
    if (!(best >= 1e-12)) return std::nullopt;
    if (pivot != c) {
      for (int k = 0; k < 8; ++k) std::swap(a[c * 8 + k], a[pivot * 8 + k]);
      std::swap(b[c], b[pivot]);
    }
    // Clears column c below the pivot; columns left of c are already eliminated, so k starts at c.
    for (int r = c + 1; r < 8; ++r) {
      const double f = a[r * 8 + c] / a[c * 8 + c];
      for (int k = c; k < 8; ++k) a[r * 8 + k] -= f * a[c * 8 + k];
      b[r] -= f * b[c];
    }
  }
  std::array<double, 8> x{};
  // Solves from the last row upwards, as each row needs the unknowns to its right.
  for (int i = 7; i >= 0; --i) {
    double s = b[i];
    for (int j = i + 1; j < 8; ++j) s -= a[i * 8 + j] * x[j];
    x[i] = s / a[i * 8 + i];
  }
  return x;
}

// Carries a homography to coordinates s times larger: offsets grow by s, perspective terms shrink
// by s, the linear part stays. With s 2 an offset of 3 becomes 6 and a term of 0.002 becomes
// 0.001. Dividing by the last entry keeps it at 1, which pass relies on.
Homography rescale(const Homography& h, double s) {
  Homography r{h[0], h[1], h[2] * s, h[3], h[4], h[5] * s, h[6] / s, h[7] / s, h[8]};
  const double d = r[8];
  for (double& v : r) v /= d;
  return r;
}

// Tries every whole-pixel shift up to R each way and returns the one with the highest centred
// correlation: anchor pixel (x, y) then lies at (x + dx, y + dy) in the frame. Cost grows with the
// fourth power of the side, so align calls it on the coarsest level only.
std::pair<std::int32_t, std::int32_t> coarse_shift(const Img& anchor, const std::vector<std::uint8_t>& mask,
                                                   const Img& frame) {
  const auto w = static_cast<std::int64_t>(anchor.width), h = static_cast<std::int64_t>(anchor.height);
  const std::int64_t R = std::max<std::int64_t>(2, std::max(w, h) / 6);
  const std::int64_t side = 2 * R + 1;
  const auto fw = static_cast<std::int64_t>(frame.width), fh = static_cast<std::int64_t>(frame.height);
  // A shift must leave at least a quarter of the anchor's pixels both overlapping and unmasked;
  // otherwise a small overlap could win by chance.
  const std::int64_t need = (w * h) / 4;
  std::vector<double> scores(static_cast<std::size_t>(side * side));
  // The rows handed out here are candidate shifts, each writing only its own score.
  parallel::for_rows(static_cast<std::uint32_t>(scores.size()), anchor.pixels(), [&](std::uint32_t c0, std::uint32_t c1) {
    for (std::uint32_t k = c0; k < c1; ++k) {
      // For an 80 x 60 anchor R is 13 and side 27, so k runs over 729 shifts: k 0 is (-13, -13)
      // and k 364 is (0, 0).
      const std::int64_t dy = static_cast<std::int64_t>(k) / side - R, dx = static_cast<std::int64_t>(k) % side - R;
      double n = 0, sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
      // The bounds keep both y and y + dy inside their planes: dy -2 starts at y 2. The x loop
      // does the same with dx.
      for (std::int64_t y = std::max<std::int64_t>(0, -dy); y < std::min(h, fh - dy); ++y)
        for (std::int64_t x = std::max<std::int64_t>(0, -dx); x < std::min(w, fw - dx); ++x) {
          const std::size_t p = static_cast<std::size_t>(y * w + x);
          if (!mask[p]) continue;
          const double a = anchor.data[p];
          const double b = frame.data[static_cast<std::size_t>((y + dy) * fw + x + dx)];
          n += 1;
          sa += a;
          sb += b;
          saa += a * a;
          sbb += b * b;
          sab += a * b;
        }
      // The floor of 1e-12 prevents a division by zero on flat areas and a root of a product that
      // rounding made negative.
      scores[k] = n < static_cast<double>(need)
                      ? std::numeric_limits<double>::lowest()
                      : (sab - sa * sb / n) / std::sqrt(std::max((sbb - sb * sb / n) * (saa - sa * sa / n), 1e-12));
    }
  });
  std::size_t best = scores.size();
  double top = std::numeric_limits<double>::lowest();
  // The strict comparison keeps the first of equal scores and passes over rejected shifts, which
  // hold the starting value of top. If nothing beats it, the shift is (0, 0).
  for (std::size_t k = 0; k < scores.size(); ++k)
    if (scores[k] > top) {
      top = scores[k];
      best = k;
    }
  if (best == scores.size()) return {0, 0};
  return {static_cast<std::int32_t>(static_cast<std::int64_t>(best) % side - R),
          static_cast<std::int32_t>(static_cast<std::int64_t>(best) / side - R)};
}

namespace {

// Gives the mask as 0 and 1 samples, so that pyramid::down can filter it exactly as it filters the
// plane.
Img mask_plane(const std::vector<std::uint8_t>& mask, std::size_t w, std::size_t h) {
  Img m(w, h, 1);
  for (std::size_t p = 0; p < m.data.size(); ++p) m.data[p] = mask[p] ? 1.0f : 0.0f;
  return m;
}

// Keeps a coarse pixel only if its filtered mask is above 0.99, so that masked pixels have next to
// no share in it; the small margin also absorbs rounding.
std::vector<std::uint8_t> coarse_mask(const std::vector<std::uint8_t>& mask, std::size_t w, std::size_t h) {
  const Img d = pyramid::down(mask_plane(mask, w, h));
  std::vector<std::uint8_t> out(d.pixels());
  for (std::size_t p = 0; p < out.size(); ++p) out[p] = d.data[p] > 0.99f;
  return out;
}

// Nearest index in 0 to n - 1, for n of at least 1: 3.5 gives 4. v must not be NaN; pass calls
// this only after sample has accepted the position.
std::size_t round_clamped(double v, std::size_t n) {
  const double r = std::round(v);  // halves away from zero
  return static_cast<std::size_t>(std::clamp(r, 0.0, static_cast<double>(n - 1)));
}

// One pass over the anchor rows of a level; `means` null: the means pass.
Sums pass(const Signal& a, const Img& f, const std::vector<std::uint8_t>& fmask, const Homography& H,
          const Img* gx, const Img* gy, double mean_t, double mean_i) {
  // A null gx selects the means pass, which totals only the two sums and the count. The second
  // pass needs those means and must run with the same H, so that both cover the same pixels.
  const std::size_t w = a.plane.width, h = a.plane.height;
  std::vector<Sums> rows(h);
  parallel::for_rows(static_cast<std::uint32_t>(h), w * 8, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      Sums s;
      for (std::size_t x = 0; x < w; ++x) {
        const std::size_t p = y * w + x;
        if (!a.mask[p]) continue;
        const double X = static_cast<double>(x), Y = static_cast<double>(y);
        // Takes H[8] as 1: align starts it so, its steps change only the first eight entries, and
        // rescale normalises again.
        const double ww = H[6] * X + H[7] * Y + 1.0;
        const double u = (H[0] * X + H[1] * Y + H[2]) / ww, v = (H[3] * X + H[4] * Y + H[5]) / ww;
        const std::optional<float> I = sample(f, u, v);
        if (!I) continue;
        if (!fmask[round_clamped(v, f.height) * f.width + round_clamped(u, f.width)]) continue;
        const double T = a.plane.data[p];
        if (gx == nullptr) {
          s.sum_t += T;
          s.sum_i += *I;
          s.count += 1;
          continue;
        }
        const double t = T - mean_t, i = static_cast<double>(*I) - mean_i;
        // Dereferenced unchecked, as the gradients have the size of f and sample has just accepted
        // (u, v) there.
        const double gxv = *sample(*gx, u, v), gyv = *sample(*gy, u, v);
        const double sv = u * gxv + v * gyv;
        // The derivative of the sampled value by each of the eight free entries of H. With gxv
        // 0.5, gyv 0, ww 1, X 10, Y 4 and u 12, sv is 6 and the row is 5, 2, 0.5, 0, 0, 0, -60,
        // -24.
        const double J[8] = {gxv * X / ww, gxv * Y / ww, gxv / ww,      gyv * X / ww,
                             gyv * Y / ww, gyv / ww,     -sv * X / ww, -sv * Y / ww};
        for (int r = 0; r < 8; ++r) {
          for (int c = r; c < 8; ++c) s.hessian[r * 8 + c] += J[r] * J[c];
          s.image_proj[r] += J[r] * i;
          s.template_proj[r] += J[r] * t;
        }
        s.ei += i * i;
        s.cross += i * t;
        s.et += t * t;
        s.count += 1;
      }
      rows[y] = s;
    }
  });
  Sums total;
  for (const Sums& s : rows) total += s;
  return total;
}

}  // namespace

// Finds the homography that takes anchor pixels to frame positions. Both signals are reduced to a
// small level, a shift search there gives the start, and each level from coarse to fine refines it
// with steps that raise the correlation. The score is the finest level's correlation, 0 if no full
// pass ran there.
Aligned align(const Signal& anchor, const Signal& frame) {
  std::vector<Signal> A{anchor}, F{frame};
  // Only the anchor's size ends the loop; the frame is reduced as many times, so that level l of
  // one pairs with level l of the other.
  while (std::min(A.back().plane.width, A.back().plane.height) > 80) {
    const Signal& a = A.back();
    const Signal& f = F.back();
    // Both new levels are built before either push_back, which may reallocate and leave a and f
    // dangling.
    Signal na{pyramid::down(a.plane), coarse_mask(a.mask, a.plane.width, a.plane.height)};
    Signal nf{pyramid::down(f.plane), coarse_mask(f.mask, f.plane.width, f.plane.height)};
    A.push_back(std::move(na));
    F.push_back(std::move(nf));
  }
  const std::size_t L = A.size() - 1;
  const auto [dx, dy] = coarse_shift(A[L].plane, A[L].mask, F[L].plane);
  Homography H{1, 0, static_cast<double>(dx), 0, 1, static_cast<double>(dy), 0, 0, 1};
  double score = 0.0;
  // Counts from L down to 0; the test comes before the decrement, so the unsigned index does not
  // wrap inside the body.
  for (std::size_t l = L + 1; l-- > 0;) {
    int budget = l == 0 ? 15 : 40;
    double level_score = 0.0;
    const auto [gx, gy] = gradients(F[l].plane);
    for (;;) {
      // The means are taken anew on each round, because every step of H changes which pixels
      // overlap.
      const Sums m = pass(A[l], F[l].plane, F[l].mask, H, nullptr, nullptr, 0, 0);
      // Also keeps the divisions by count below away from zero. The level then ends with the H and
      // score it has so far.
      if (m.count < 64) break;
      const Sums s = pass(A[l], F[l].plane, F[l].mask, H, &gx, &gy, m.sum_t / m.count, m.sum_i / m.count);
      // Correlation for H as it stands before this round's step.
      level_score = s.cross / std::max(std::sqrt(s.ei) * std::sqrt(s.et), 1e-12);
      std::array<double, 64> hess = s.hessian;
      for (int r = 0; r < 8; ++r)
        for (int c = 0; c < r; ++c) hess[r * 8 + c] = hess[c * 8 + r];
      // Both solutions share one matrix: a fits the frame's residual and b the anchor's. If it is
      // singular, H keeps the steps already taken.
      const auto a = solve8(hess, s.image_proj);
      const auto b = solve8(hess, s.template_proj);
      if (!a || !b) break;
      double pt_a = 0, pi_a = 0;
      for (int k = 0; k < 8; ++k) {
        pt_a += s.template_proj[k] * (*a)[k];
        pi_a += s.image_proj[k] * (*a)[k];
      }
      const double lambda_d = s.cross - pt_a;
      if (lambda_d <= 0) break;  // the correlation would be driven down
      // Scales the anchor's values to the frame's contrast. The step lambda * b - a is thus the
      // least-squares move towards lambda * t - i, and a difference in gain does not pull on H.
      const double lambda = (s.ei - pi_a) / lambda_d;
      double len = 0;
      for (int k = 0; k < 8; ++k) {
        const double d = lambda * (*b)[k] - (*a)[k];
        H[k] += d;
        len += d * d;
      }
      // A step this short over all eight entries counts as converged; otherwise the budget allows
      // 15 steps at full size and 40 on the coarser levels.
      if (std::sqrt(len) < 1e-6) break;
      if (--budget == 0) break;
    }
    if (l == 0) score = level_score;
    else H = rescale(H, 2.0);
  }
  return {H, score};
}

namespace {

// The bilinear warp of a frame whose sample i reads as at(i). Every sample
// of the picture and of its coverage is written once, uncovered ones as 0.
template <class At>
std::pair<Img, pyramid::Samples> warp_samples(At at, std::size_t fw, std::size_t fh, std::size_t c, const Homography& H,
                                              std::size_t width, std::size_t height) {
  Img out = Img::unfilled(width, height, c);
  pyramid::Samples coverage(width * height);
  parallel::for_rows(static_cast<std::uint32_t>(height), width * c, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::size_t y = y0; y < y1; ++y)
      for (std::size_t x = 0; x < width; ++x) {
        const double X = static_cast<double>(x), Y = static_cast<double>(y);
        // Divides by the full denominator with H[8], so unlike in pass the homography need not be
        // normalised.
        const double w = H[6] * X + H[7] * Y + H[8];
        const double u = (H[0] * X + H[1] * Y + H[2]) / w, v = (H[3] * X + H[4] * Y + H[5]) / w;
        float* o = out.px(x, y);
        // A NaN or infinite position fails this test too and counts as uncovered, so the casts
        // below see only indices inside the frame.
        if (!(u >= 0 && v >= 0 && u <= static_cast<double>(fw - 1) && v <= static_cast<double>(fh - 1))) {
          std::fill_n(o, c, 0.0f);
          coverage[y * width + x] = 0.0f;
          continue;
        }
        const auto x0 = static_cast<std::size_t>(std::floor(u)), yy0 = static_cast<std::size_t>(std::floor(v));
        const std::size_t x1 = std::min(x0 + 1, fw - 1), yy1 = std::min(yy0 + 1, fh - 1);
        const auto fx = static_cast<float>(u - static_cast<double>(x0));
        const auto fy = static_cast<float>(v - static_cast<double>(yy0));
        // Indices of the first channel of the four neighbours; k then steps through the channels.
        // With fw 100, c 3, x0 2 and yy0 1, p00 is 306, p10 309 and p01 606.
        const std::size_t p00 = (yy0 * fw + x0) * c, p10 = (yy0 * fw + x1) * c;
        const std::size_t p01 = (yy1 * fw + x0) * c, p11 = (yy1 * fw + x1) * c;
        for (std::size_t k = 0; k < c; ++k)
          o[k] = bilinear::weights(at(p00 + k), at(p10 + k), at(p01 + k), at(p11 + k), fx, fy);
        coverage[y * width + x] = 1.0f;
      }
  });
  return {std::move(out), std::move(coverage)};
}

// compact checks with this very factor and the readers multiply by it, so a sample that passed
// comes back equal. Dividing by 65535 in one place could differ in the last bit.
constexpr float kLevel16 = 1.0f / 65535.0f;

}  // namespace

// H takes output pixels to frame positions, the direction align returns, so width and height are
// normally the anchor's and may differ from the frame's.
std::pair<Img, pyramid::Samples> warp(const Img& frame, const Homography& H, std::size_t width, std::size_t height) {
  const float* d = frame.data.data();
  return warp_samples([d](std::size_t i) { return d[i]; }, frame.width, frame.height, frame.channels, H, width, height);
}

// Stores the frame in 16 bits a sample only if nothing is lost, else returns nothing and the
// caller still needs the float frame. A sample of 0.5 becomes level 32768, which reads back as
// about 0.5000076, so that frame is refused.
std::optional<Compact> compact(const Img& frame) {
  Compact out{lx_image::samples::Vector<std::uint16_t>(frame.data.size()), frame.width, frame.height, frame.channels};
  const std::size_t row = frame.width * frame.channels;
  std::atomic<bool> exact = true;
  parallel::for_rows(static_cast<std::uint32_t>(frame.height), row, [&](std::uint32_t y0, std::uint32_t y1) {
    bool all = true;
    for (std::size_t i = y0 * row; i < std::size_t{y1} * row; ++i) {
      const float v = frame.data[i];
      // Rounded half up: a level comes back as itself either way, and what
      // is no level fails the check whatever its rounding.
      out.samples[i] = v >= 0.0f && v <= 1.0f ? static_cast<std::uint16_t>(v * 65535.0f + 0.5f) : 0;
      all = all && static_cast<float>(out.samples[i]) * kLevel16 == v;
    }
    // The flag only ever changes to false, so the order in which threads store it does not matter.
    if (!all) exact.store(false, std::memory_order_relaxed);
  });
  if (!exact) return std::nullopt;
  return out;
}

// The inverse of compact; levels must hold width * height * channels samples.
Img expanded(std::span<const std::uint16_t> levels, std::size_t width, std::size_t height, std::size_t channels) {
  Img out = Img::unfilled(width, height, channels);
  const std::size_t row = width * channels;
  parallel::for_rows(static_cast<std::uint32_t>(height), row, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::size_t i = y0 * row; i < std::size_t{y1} * row; ++i) out.data[i] = static_cast<float>(levels[i]) * kLevel16;
  });
  return out;
}

// Converts just the samples each output pixel reads, with the factor expanded uses, so the result
// equals warping the expanded frame without holding that frame in memory.
std::pair<Img, pyramid::Samples> warp(const Compact& frame, const Homography& H, std::size_t width, std::size_t height) {
  const std::uint16_t* d = frame.samples.data();
  return warp_samples([d](std::size_t i) { return static_cast<float>(d[i]) * kLevel16; }, frame.width, frame.height,
                      frame.channels, H, width, height);
}

}  // namespace lx_image::stack::align
