// The YOND denoiser (see yond.hpp). All pixel arithmetic is single
// precision; every per-pixel loop runs on the data-parallel pool writing its
// own rows, and the stage runs on the components one after another on the
// calling thread, so results do not depend on the thread count.
#include "lx_image/yond.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kernels.hpp"
#include "planes.hpp"
#include "scratch.hpp"
#include "lx_core/log.hpp"
#include "lx_image/denoise.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"

namespace lx_image::yond {
namespace {

using noise::Nlf;
using noise::Plane;

constexpr std::string_view kTarget = "lx_image::yond";

// Per scale of the starlet: the detail's standard deviation for unit white
// noise, and the shrinkage gain.
constexpr float kScaleSigma[6] = {0.8908f, 0.2007f, 0.0856f, 0.0413f, 0.0205f, 0.0103f};
// The gain falls with scale, so coarse detail is shrunk more gently than its noise level alone
// would ask for.
constexpr float kScaleGain[6] = {1.0f, 0.6f, 0.36f, 0.22f, 0.13f, 0.08f};
// The strength of a component: its weight times this.
constexpr float kStrength = 1.03f;
// Chroma-like components are shrunk this much harder than the first.
constexpr float kChromaWeight = 2.6f;
// Below this noise level at mid-grey (about 1.2 steps of 255) a frame is
// clean enough to leave alone.
constexpr float kCleanLevel = 0.0047058826f;

// These are the lengths of the rows (1, 0, -1), (1, 1, 1) and (1, -2, 1) of the RGB transform in
// shrink_coupled. Dividing by them makes it orthonormal, so unit noise in the planes stays unit
// noise in the components.
const float kSqrt2 = std::numbers::sqrt2_v<float>;
const float kSqrt3 = std::numbers::sqrt3_v<float>;
const float kSqrt6 = std::sqrt(6.0f);

std::uint32_t rows_of(const Plane& p) { return static_cast<std::uint32_t>(p.height); }

// Runs fn(i0, i1) over the values of a plane, one task per band of rows.
template <class Fn>
void for_values(const Plane& p, std::size_t work_per_value, Fn&& fn) {
  const std::size_t w = p.width;
  parallel::for_rows(rows_of(p), w * work_per_value,
                     [&](std::uint32_t y0, std::uint32_t y1) { fn(std::size_t{y0} * w, std::size_t{y1} * w); });
}

// The variance model is alpha times signal plus sigma_sq, taken here at signal 0.5 and turned into
// a standard deviation: alpha 0.0002 with sigma_sq 0 gives 0.01. The floor of 0 keeps a negative
// fit from reaching the square root.
float level_of(const Nlf& n) { return std::sqrt(std::max(0.5f * n.alpha + n.sigma_sq, 0.0f)); }

// Whether a network's answer has the planes' count and shapes.
bool same_shape(std::span<const Plane> a, std::span<const Plane> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!a[i].same_shape(b[i])) return false;
  return true;
}

// The garrote on the 5 x 5 local energy of d (edges repeated), in place:
// row sums of five squares into `rows`, then five rows of those.
void shrink_in_place(float* d, float* rows, std::uint32_t w, std::uint32_t h, float threshold) {
  // The work takes two passes because the second overwrites d while it needs energies from
  // neighbouring rows. Those are complete in the rows buffer by then, so no band depends on values
  // another band has already shrunk. The buffer must hold w * h floats.
  parallel::for_rows(h, std::size_t{w} * 3, [&](std::uint32_t y0, std::uint32_t y1) {
    // Two spare cells at either end hold the repeated edge value, so the five-wide sum needs no
    // special case at the borders.
    std::vector<float> sq(std::size_t{w} + 4);
    for (std::uint32_t y = y0; y < y1; ++y) {
      kernels::square(d + std::size_t{y} * w, sq.data() + 2, w);
      sq[0] = sq[1] = sq[2];
      sq[w + 2] = sq[w + 3] = sq[w + 1];
      kernels::sum5(sq.data(), rows + std::size_t{y} * w, w);
    }
  });
  // The kernel weighs sums of squares, so it gets the threshold squared as well.
  const float t2 = threshold * threshold;
  parallel::for_rows(h, std::size_t{w} * 3, [&](std::uint32_t y0, std::uint32_t y1) {
    const auto row = [&](std::int64_t y) {
      return rows + static_cast<std::size_t>(std::clamp<std::int64_t>(y, 0, h - 1)) * w;
    };
    for (std::uint32_t y = y0; y < y1; ++y)
      kernels::energy_garrote(d + std::size_t{y} * w, row(y - 2), row(y - 1), row(y), row(y + 1), row(y + 2), t2, w);
  });
}

// Structure the stage removed with the noise comes back where the second
// and third scales of the stabilised luminance carry clearly more energy
// than unit noise would (1.6 to 3 times), scaled by the detail gain.
void hand_back_detail(std::span<const Plane> s, std::vector<Plane>& d, float detail) {
  // The gain is 0.5 at detail 0 and reaches 1.5 at 100, so a setting of 0 still hands something
  // back; a negative one gives 0. The caller guarantees that s is not empty and that d has as many
  // planes.
  const float g = detail_gain(detail);
  const Plane& first = s[0];
  const std::size_t n = first.data.size(), count = s.size();
  const auto w = static_cast<std::uint32_t>(first.width), h = static_cast<std::uint32_t>(first.height);
  for (const Plane& p : s)
    if (p.data.size() != n) return;
  for (const Plane& p : d)
    if (p.data.size() != n) return;
  // Dividing by the root of the count keeps unit noise at unit level: four independent planes sum
  // to variance 4, and halving the sum brings it back to 1. The comparisons with kScaleSigma
  // values below rely on that.
  const float norm = 1.0f / std::sqrt(static_cast<float>(count));
  scratch::Floats l = scratch::floats(n), c1 = scratch::floats(n), c2 = scratch::floats(n), c3 = scratch::floats(n),
                  tmp = scratch::floats(n);
  planes::for_values(w, h, count, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) {
      float sum = 0.0f;
      for (std::size_t k = 0; k < count; ++k) sum += s[k].data[i];
      l.data()[i] = sum * norm;
    }
  });
  // Each call smooths the result of the one before with doubled spacing. The second scale is then
  // the difference between c1 and c2, the third that between c2 and c3.
  planes::atrous(l.data(), tmp.data(), c1.data(), w, h, 1);
  planes::atrous(c1.data(), tmp.data(), c2.data(), w, h, 2);
  planes::atrous(c2.data(), tmp.data(), c3.data(), w, h, 4);
  // E2 as a plane (into l, no longer needed), E3 row by row with the rest.
  float* e2 = l.data();
  planes::mean_square(c1.data(), c2.data(), e2, w, h);
  parallel::for_rows(h, std::size_t{w} * (2 * count + 12), [&](std::uint32_t y0, std::uint32_t y1) {
    planes::mean_square_rows(c2.data(), c3.data(), w, h, y0, y1, [&](std::uint32_t y, const float* e3) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::size_t i = std::size_t{y} * w + x;
        float r = 0.0f;
        // The amount the stage removed at this pixel, averaged over the planes, is what may be
        // handed back.
        for (std::size_t k = 0; k < count; ++k) r += s[k].data[i] - d[k].data[i];
        r /= static_cast<float>(count);
        // 0.2007 and 0.0856 are the unit-noise deviations of these two scales. A local level of
        // 1.6 times that gives weight 0, 2.3 times gives 0.5 and 3 times gives 1.
        const float a = num::smoothstep01((std::sqrt(e2[i]) / 0.2007f - 1.6f) / 1.4f);
        const float b = num::smoothstep01((std::sqrt(e3[x]) / 0.0856f - 1.6f) / 1.4f);
        // Both scales must stand out, so a strong response in just one of them hands back little.
        const float m = std::min(a, b);
        // The cap at 1 matters for gains up to 1.5: no more than the removed amount returns. Since
        // every plane receives the same addition, differences between planes, and so the denoised
        // colour, stay as they are.
        const float add = std::min(m * g, 1.0f) * r;
        for (std::size_t p = 0; p < count; ++p) d[p].data[i] += add;
      }
    });
  });
}

// One pass: stabilise, denoise, hand back detail, map back.
std::vector<Plane> round(std::span<const Plane> planes, const noise::InvTable& table, const Nlf& model,
                         const Coupling& coupling, const Denoiser& denoiser, float detail) {
  const noise::Vst f(model);
  std::vector<Plane> s;
  s.reserve(planes.size());
  for (const Plane& p : planes) {
    Plane out = p.zeros_like();
    for_values(p, 8, [&](std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i) {
        const float v = p.data[i];
        // The bias is taken out on the way in, so the way back at the end is the plain inverse
        // with no table. Negative samples look up the bias at 0.
        out.data[i] = f.forward(v) - table.bias(std::max(v, 0.0f));
      }
    });
    s.push_back(std::move(out));
  }

  std::vector<Plane> d;
  if (denoiser.network == nullptr) {
    d = shrink_coupled(s, coupling, *denoiser.stage);
  } else {
    // The network gets a copy, because the swap below would disturb the order that the fallback
    // and the detail step expect in s.
    std::vector<Plane> sent = s;
    // split_bayer numbers planes as 2 * column + row, so planes 1 and 2 trade places here and
    // trade back in the answer.
    if (sent.size() == 4) std::swap(sent[1], sent[2]);  // row-major order of the 2 x 2 cell
    // The strength is clamped to 0 to 100 and scaled so that 30 matches the classical strength:
    // 0.3 / 0.6 * 2 * 1.03 = 1.03. At 100 it is about 3.43.
    const float sigma = std::min(1.0f, std::max(0.0f, denoiser.strength / 100.0f)) / 0.6f * 2.0f * kStrength;
    auto answer = denoiser.network->denoise(sent, sigma, f.forward(0.0f), f.forward(1.0f));
    if (!answer) {
      lx_core::log::warn(kTarget, "YOND network could not run ({}); using the classical stage", answer.error());
    } else if (!same_shape(*answer, sent)) {
      lx_core::log::warn(kTarget, "YOND network returned {} planes of the wrong shape; using the classical stage",
                         answer->size());
    } else {
      d = std::move(*answer);
      if (d.size() == 4) std::swap(d[1], d[2]);
    }
    // An answer of the wrong shape leaves d empty, so this one test sends every failed outcome to
    // the classical stage.
    if (!answer || d.empty()) d = shrink_coupled(s, coupling, *denoiser.stage);
  }

  // This has to happen before the inverse, while noise still has unit level, because the
  // thresholds inside are fixed multiples of unit noise.
  if (d.size() == s.size() && !s.empty() && s[0].width >= 16 && s[0].height >= 16) hand_back_detail(s, d, detail);

  for (Plane& p : d)
    for_values(p, 4, [&](std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i) p.data[i] = f.inverse(p.data[i]);
    });
  return d;
}

}  // namespace

// ---------------------------------------------------------------- the stage

noise::Plane Starlet::denoise(const Plane& plane, float strength) const {
  // Unusable input comes back unchanged. The negated comparisons also catch a NaN strength or k.
  if (!(strength > 0.0f) || !(k > 0.0f) || plane.data.size() != plane.width * plane.height || plane.data.empty())
    return plane;
  const auto w = static_cast<std::uint32_t>(plane.width), h = static_cast<std::uint32_t>(plane.height);
  // The tables of noise levels and gains have six entries, so further scales are cut off here.
  const std::size_t n = plane.data.size(), scales_used = std::min<std::size_t>(scales, 6);
  scratch::Floats a = scratch::floats(n), b = scratch::floats(n), tmp = scratch::floats(n), d = scratch::floats(n),
                  rows = scratch::floats(n), acc = scratch::floats(n);
  // c points at the current smooth plane: the input at first, then a and b in turn. The buffer
  // being written is thus never the one being read, and the input itself is not touched.
  const float* c = plane.data.data();
  for (std::size_t j = 0; j < scales_used; ++j) {
    float* next = (j % 2 == 0) ? a.data() : b.data();
    // The spacing doubles per scale, from 1 to 32 at the sixth, and the detail taken out at this
    // scale lands in d.
    planes::atrous(c, tmp.data(), next, w, h, 1u << j, d.data());
    const float t = kScaleSigma[j] * k * kScaleGain[j] * strength;
    if (t > 0.0f) shrink_in_place(d.data(), rows.data(), w, h, t);
    planes::for_values(w, h, 1, [&](std::size_t i0, std::size_t i1) {
      // The first scale is copied instead of added, so the scratch buffer needs no clearing.
      if (j == 0) std::copy(d.data() + i0, d.data() + i1, acc.data() + i0);
      else kernels::add(acc.data() + i0, d.data() + i0, acc.data() + i0, i1 - i0);
    });
    c = next;
  }
  Plane out = plane.zeros_like();
  // Without any scale acc is never written, so the sum below would read undefined contents.
  if (scales_used == 0) {
    out.data = plane.data;
    return out;
  }
  planes::for_values(w, h, 2, [&](std::size_t i0, std::size_t i1) {
    // The last smooth plane plus the shrunk details rebuilds the image; had nothing been shrunk,
    // this would return the input up to rounding.
    kernels::add(acc.data() + i0, c + i0, out.data.data() + i0, i1 - i0);
  });
  return out;
}

void garrote(std::vector<float>& detail, std::size_t width, std::size_t height, float threshold) {
  if (width == 0 || height == 0 || detail.size() != width * height) return;
  scratch::Floats rows = scratch::floats(detail.size());
  shrink_in_place(detail.data(), rows.data(), static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                  threshold);
}

// ---------------------------------------------------------------- coupling

Coupling Coupling::for_bayer(std::array<bool, 4> greens, std::span<const Plane> planes) {
  // Counting goes on past two while storing stops there, so a pattern with three greens stays
  // inside the arrays and is still recognised and refused below.
  int g[2], o[2], ng = 0, no = 0;
  for (int i = 0; i < 4; ++i) {
    if (greens[i]) {
      if (ng < 2) g[ng] = i;
      ++ng;
    } else {
      if (no < 2) o[no] = i;
      ++no;
    }
  }
  if (ng != 2 || no != 2 || planes.size() != 4) return independent();
  for (const Plane& p : planes)
    if (p.data.empty()) return independent();

  std::array<float, 4> m{};
  bool usable = true;
  for (int i = 0; i < 4; ++i) {
    float sum = 0.0f;
    for (float v : planes[i].data) sum += v;
    m[i] = sum / static_cast<float>(planes[i].data.size());
    usable = usable && std::isfinite(m[i]) && m[i] > 0.0f;
  }
  // 2 is the length of (1, 1, 1, 1), the direction used when a mean is zero, negative or not
  // finite.
  float len = 2.0f;
  if (usable) {
    len = std::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2] + m[3] * m[3]);
  } else {
    m = {1.0f, 1.0f, 1.0f, 1.0f};
  }
  if (!(len >= 0.001f) || !std::isfinite(len)) return independent();

  Coupling c;
  c.form = Form::Bayer;
  c.greens = greens;
  // The first axis points along the mean colour of the frame, and the other three are made
  // perpendicular to it. An area with that colour, however bright, therefore appears in component
  // 0 alone. With equal means the axis is 0.5 in all four places.
  for (int i = 0; i < 4; ++i) c.basis[0][i] = m[i] / len;
  std::array<float, 4> v[3] = {{}, {}, {}};
  v[0][g[0]] = 1.0f, v[0][g[1]] = -1.0f;                                        // green against green
  v[1][o[0]] = 1.0f, v[1][o[1]] = -1.0f;                                        // the other two colours
  v[2][g[0]] = 1.0f, v[2][g[1]] = 1.0f, v[2][o[0]] = -1.0f, v[2][o[1]] = -1.0f;  // green against the rest
  // Gram-Schmidt: each direction loses its projection on the axes already fixed, basis[0] to
  // basis[r], and is then scaled to length 1 as basis[r + 1]. With equal means the green
  // difference is already perpendicular, so its entries become 0.707 and -0.707.
  for (int r = 0; r < 3; ++r) {
    std::array<float, 4>& x = v[r];
    for (int u = 0; u <= r; ++u) {
      const auto& b = c.basis[u];
      const float coef = x[0] * b[0] + x[1] * b[1] + x[2] * b[2] + x[3] * b[3];
      for (int i = 0; i < 4; ++i) x[i] -= coef * b[i];
    }
    const float n = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2] + x[3] * x[3]);
    // A direction that all but vanishes cannot be scaled to a unit vector, and a NaN length fails
    // the negated test too; both end in independent planes.
    if (!(n >= 0.001f) || !std::isfinite(n)) return independent();
    for (int i = 0; i < 4; ++i) c.basis[r + 1][i] = x[i] / n;
  }
  return c;
}

std::vector<Plane> shrink_coupled(std::span<const Plane> planes, const Coupling& given, const Stage& stage) {
  Coupling coupling = given;
  // Only the green positions are taken from the given coupling. The planes here are stabilised, so
  // their means differ from those the caller measured, and the basis is rebuilt to match. This may
  // itself yield the independent form, which is why the test for it comes later.
  if (coupling.form == Coupling::Form::Bayer) coupling = Coupling::for_bayer(given.greens, planes);
  if (coupling.form == Coupling::Form::Rgb && planes.size() < 3) coupling = Coupling::independent();

  if (coupling.form == Coupling::Form::Independent) {
    std::vector<Plane> out;
    for (const Plane& p : planes) out.push_back(stage.denoise(p, kStrength));
    return out;
  }

  // The loops below index every plane over the range of the first, so the planes must be of equal
  // size. In the RGB form planes after the third are not part of the result.
  const Plane& first = planes[0];
  const std::size_t k = coupling.form == Coupling::Form::Bayer ? 4 : 3;
  std::vector<Plane> comp;
  for (std::size_t i = 0; i < k; ++i) comp.push_back(first.zeros_like());
  if (coupling.form == Coupling::Form::Bayer) {
    const auto& u = coupling.basis;
    for_values(first, 16, [&](std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i)
        for (std::size_t r = 0; r < 4; ++r)
          comp[r].data[i] = u[r][0] * planes[0].data[i] + u[r][1] * planes[1].data[i] + u[r][2] * planes[2].data[i] +
                            u[r][3] * planes[3].data[i];
    });
  } else {
    for_values(first, 9, [&](std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i) {
        const float r = planes[0].data[i], g = planes[1].data[i], b = planes[2].data[i];
        // A grey pixel of 1, 1, 1 becomes 1.732, 0, 0, so brightness gathers in the first
        // component and colour in the other two.
        comp[0].data[i] = (r + g + b) / kSqrt3;
        comp[1].data[i] = (r - b) / kSqrt2;
        comp[2].data[i] = (r - 2.0f * g + b) / kSqrt6;
      }
    });
  }
  std::vector<Plane> den;
  // The first component runs at 1.03 and the others at 2.6 * 1.03, about 2.68, so colour noise is
  // removed harder than brightness noise.
  for (std::size_t i = 0; i < k; ++i) den.push_back(stage.denoise(comp[i], (i == 0 ? 1.0f : kChromaWeight) * kStrength));

  // Back to planes of the first result's size, written over the components
  // when those have it (they are not needed any more).
  std::vector<Plane> out = std::move(comp);
  for (Plane& p : out)
    if (!p.same_shape(den[0])) p = den[0].zeros_like();
  for (const Plane& d : den)
    if (d.data.size() != den[0].data.size()) return den;  // a stage that broke its contract: nothing to combine
  if (coupling.form == Coupling::Form::Bayer) {
    const auto& u = coupling.basis;
    for_values(den[0], 16, [&](std::size_t i0, std::size_t i1) {
      // The indices of u are swapped against the forward step: the inverse of an orthonormal
      // matrix is its transpose, so no inversion is needed.
      for (std::size_t i = i0; i < i1; ++i)
        for (std::size_t j = 0; j < 4; ++j)
          out[j].data[i] = u[0][j] * den[0].data[i] + u[1][j] * den[1].data[i] + u[2][j] * den[2].data[i] +
                           u[3][j] * den[3].data[i];
    });
  } else {
    for_values(den[0], 9, [&](std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i) {
        // The same transpose written out for RGB. Green has no c1 term because the second row of
        // the transform has a 0 there.
        const float c0 = den[0].data[i] / kSqrt3, c1 = den[1].data[i] / kSqrt2, c2 = den[2].data[i] / kSqrt6;
        out[0].data[i] = c0 + c1 + c2;
        out[1].data[i] = c0 - 2.0f * c2;
        out[2].data[i] = c0 - c1 + c2;
      }
    });
  }
  return out;
}

// ---------------------------------------------------------------- the run

float detail_gain(float detail) noexcept { return detail < 0.0f ? 0.0f : std::min(detail, 100.0f) / 100.0f + 0.5f; }

// The level is the deviation measured after stabilising, which is 1 for a fitting model. If it
// cannot be measured, or is close enough to 1, the model is returned as it came.
Nlf checked_against_the_frame(std::span<const Plane> planes, const Nlf& model) {
  const auto level = noise::stabilised_level(planes, model);
  if (!level) return model;
  const auto fixed = corrected(model, *level);
  if (!fixed) return model;
  const float c = std::min(std::max(*level, 0.1f), 2.0f);
  lx_core::log::debug(kTarget,
                      "the transform reached {:.3f} rather than unit variance, so the fit was wrong by {:.1f}x in "
                      "variance; using {} instead of {}",
                      *level, 1.0f / (c * c), noise::debug_text(*fixed), noise::debug_text(model));
  return *fixed;
}

std::optional<Nlf> corrected(const Nlf& model, float level) noexcept {
  // The band is even as a ratio, 1 / 1.35 to 1.35; inside it the model needs no correction.
  if (level >= 0.7407407f && level < 1.35f) return std::nullopt;
  // Variance goes with the square of the level, so 1.5 multiplies both terms by 2.25. The clamp
  // limits one correction to factors between 0.01 and 4.
  const float c = std::min(std::max(level, 0.1f), 2.0f), k = c * c;
  return Nlf{model.alpha * k, model.sigma_sq * k};
}

bool refit_accepted(float level0, float level1) noexcept {
  // A level0 of 0 makes this infinite or NaN, which is harmless in floating point, and the tests
  // below reject it.
  const float ratio = level1 / level0;
  return level0 * level0 > 0.0f && level1 * level1 > 0.0f && ratio >= 0.45f && ratio < 2.2f;
}

// Works in two passes: fit a noise model, make a classical pilot, refit the model against the
// pilot, then denoise again with the better model. An empty result means that the planes were not
// changed. The classical stage is required even with a network, since it makes the pilot and
// stands in when the network fails.
std::optional<FitReport> denoise_planes(std::vector<Plane>& planes, const Coupling& coupling,
                                        const Denoiser& denoiser, float detail) {
  if (denoiser.stage == nullptr) return std::nullopt;
  auto first = noise::fit(planes);
  if (!first) return std::nullopt;
  const Nlf nlf0 = checked_against_the_frame(planes, *first);
  const float level0 = level_of(nlf0);
  if (!(level0 >= kCleanLevel)) return std::nullopt;
  const noise::InvTable table0 = noise::InvTable::build(nlf0.alpha, nlf0.sigma_sq);
  // The pilot serves as the estimate of the clean signal for the refit, so it uses the classical
  // stage whatever the caller chose.
  std::vector<Plane> pilot = round(planes, table0, nlf0, coupling, Denoiser::classical(*denoiser.stage), 0.0f);

  FitReport report{nlf0, std::nullopt};
  if (auto refitted = noise::refit(planes, pilot)) {
    const Nlf nlf1 = checked_against_the_frame(planes, *refitted);
    if (refit_accepted(level0, level_of(nlf1))) report.refined = nlf1;
  }
  if (report.refined) {
    const noise::InvTable table1 = noise::InvTable::build(report.refined->alpha, report.refined->sigma_sq);
    // The second pass starts from the noisy planes again, not from the pilot, so nothing is
    // denoised twice.
    planes = round(planes, table1, *report.refined, coupling, denoiser, detail);
  } else if (denoiser.network == nullptr && !(detail > 0.0f)) {
    // At detail 0 without a network, another round with the same model would only repeat the
    // pilot, so it is used directly.
    planes = std::move(pilot);
  } else {
    planes = round(planes, table0, nlf0, coupling, denoiser, detail);
  }
  return report;
}

std::optional<FitReport> denoise_rgb(std::span<float> rgb, std::uint32_t width, std::uint32_t height,
                                     const Stage& stage, float detail) {
  const std::size_t n = std::size_t{width} * height;
  if (width < 32 || height < 32 || rgb.size() != 3 * n) return std::nullopt;
  std::vector<Plane> planes(3, Plane::zeros(width, height));
  for_values(planes[0], 3, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i)
      for (int c = 0; c < 3; ++c) planes[c].data[i] = rgb[3 * i + c];
  });
  auto report = denoise_planes(planes, Coupling::rgb(), Denoiser::classical(stage), detail);
  // The samples are written back on success alone; otherwise the caller's buffer keeps its
  // contents.
  if (report)
    for_values(planes[0], 3, [&](std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i)
        for (int c = 0; c < 3; ++c) rgb[3 * i + c] = planes[c].data[i];
    });
  return report;
}

// The parities of top and left tie the plane number to the position in the sensor's cell, wherever
// the area starts. With top 1 and left 0 the first sample goes to plane 1. An odd last row or
// column belongs to no plane.
std::vector<Plane> split_bayer(std::span<const float> mosaic, std::size_t width, std::size_t height, std::size_t top,
                               std::size_t left) {
  const std::size_t w2 = width / 2, h2 = height / 2;
  std::vector<Plane> planes(4, Plane::zeros(w2, h2));
  if (mosaic.size() != width * height) return planes;
  for (std::size_t y = 0; y < h2; ++y)
    for (std::size_t r = 0; r < 2; ++r)
      for (std::size_t c = 0; c < 2; ++c) {
        float* dst = planes[2 * ((left + c) & 1) + ((top + r) & 1)].data.data() + y * w2;
        const float* src = mosaic.data() + (2 * y + r) * width + c;
        for (std::size_t x = 0; x < w2; ++x) dst[x] = src[2 * x];
      }
  return planes;
}

// The exact reverse of split_bayer, provided that top and left are the same. An odd last row or
// column keeps its old values. All sizes are checked before the first write, so a mismatch cannot
// leave a half-merged mosaic.
void merge_bayer(std::span<const Plane> planes, std::span<float> mosaic, std::size_t width, std::size_t height,
                 std::size_t top, std::size_t left) {
  const std::size_t w2 = width / 2, h2 = height / 2;
  if (mosaic.size() != width * height || planes.size() != 4) return;
  for (const Plane& p : planes)
    if (p.data.size() != w2 * h2) return;
  for (std::size_t y = 0; y < h2; ++y)
    for (std::size_t r = 0; r < 2; ++r)
      for (std::size_t c = 0; c < 2; ++c) {
        const float* src = planes[2 * ((left + c) & 1) + ((top + r) & 1)].data.data() + y * w2;
        float* dst = mosaic.data() + (2 * y + r) * width + c;
        for (std::size_t x = 0; x < w2; ++x) dst[2 * x] = src[x];
      }
}

std::optional<FitReport> denoise_bayer(std::span<float> mosaic, std::size_t width, std::size_t height,
                                       std::size_t top, float detail, std::size_t left, std::array<bool, 4> greens,
                                       const Denoiser& denoiser) {
  if (width < 32 || height < 32 || mosaic.size() != width * height) return std::nullopt;
  std::vector<Plane> planes = split_bayer(mosaic, width, height, top, left);
  // This decides the form for the whole run: if the pattern or the means are unsuitable, the
  // planes stay independent in both passes. The basis itself is recomputed on the stabilised
  // planes in shrink_coupled.
  const Coupling coupling = Coupling::for_bayer(greens, planes);
  auto report = denoise_planes(planes, coupling, denoiser, detail);
  if (report) merge_bayer(planes, mosaic, width, height, top, left);
  return report;
}

}  // namespace lx_image::yond
