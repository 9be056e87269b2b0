#include "lx_image/raw_color.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"
#include "raw_color/render_rows.hpp"
#include "scratch.hpp"

namespace lx_image::raw_color {
namespace {

bool positive_finite(float v) { return std::isfinite(v) && v > 0.0f; }

// Step 1 of cam_to_srgb: the D65 matrix, else the first other one; it must
// have nine values.
std::optional<Mat3> pick_matrix(const RawImage& image) {
  const ColorMatrix* chosen = nullptr;
  for (const auto& m : image.color_matrices)
    if (m.illuminant == kD65) {
      chosen = &m;
      break;
    }
  if (chosen == nullptr && !image.color_matrices.empty()) chosen = &image.color_matrices.front();
  if (chosen == nullptr || chosen->values.size() != 9) return std::nullopt;
  Mat3 m{};
  std::copy(chosen->values.begin(), chosen->values.end(), m.begin());
  return m;
}

Mat3 multiply(const Mat3& a, const Mat3& b) {
  Mat3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      float s = 0.0f;
      for (int k = 0; k < 3; ++k) s += a[i * 3 + k] * b[k * 3 + j];
      r[i * 3 + j] = s;
    }
  return r;
}

}  // namespace

std::optional<float> sensor_ceiling(const Samples& samples, float wf) {
  std::vector<std::uint32_t> hist(65536, 0);
  std::size_t n = 0;
  // Blocks of samples counted on the pool, each into its own histogram,
  // added into the one histogram as each finishes (integer counts: the
  // same in any order).
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  std::mutex merge;
  std::visit(
      [&](auto span) {
        n = span.size();
        using T = typename decltype(span)::value_type;
        const std::size_t blocks = (n + kBlock - 1) / kBlock;
        parallel::for_rows(static_cast<std::uint32_t>(blocks), parallel::kStripWork,
                           [&](std::uint32_t b0, std::uint32_t b1) {
                             std::vector<std::uint32_t> part(65536, 0);
                             for (const T v : span.subspan(b0 * kBlock, std::min(n, b1 * kBlock) - b0 * kBlock)) {
                               if constexpr (std::is_same_v<std::remove_const_t<T>, std::uint16_t>) {
                                 ++part[v];
                               } else {
                                 if (std::isfinite(v) && v >= 0.0f)
                                   ++part[static_cast<std::size_t>(std::min(std::floor(v), 65535.0f))];
                               }
                             }
                             const std::lock_guard lock(merge);
                             for (std::size_t i = 0; i < part.size(); ++i) hist[i] += part[i];
                           });
      },
      samples);
  if (n == 0) return std::nullopt;
  const float start = std::floor(std::max(wf * 0.5f, 1.0f));
  const std::uint32_t s = start >= 65535.0f ? 65535u : static_cast<std::uint32_t>(start);
  std::uint32_t peak = 65535;
  if (s < 65535) {
    peak = s;
    for (std::uint32_t b = s; b <= 65535; ++b)
      if (hist[b] >= hist[peak]) peak = b;  // the highest bin wins ties
  }
  const std::uint32_t f = hist[peak];
  if (f < n / 5000) return std::nullopt;
  const std::uint32_t lo = peak >= 8 ? peak - 8 : 0;
  const std::uint32_t hi = std::min<std::uint32_t>(peak + 8, 65535);
  double sum = 0.0;
  int count = 0;
  for (std::uint32_t b = lo; b <= hi; ++b)
    if (b != peak) {
      sum += hist[b];
      ++count;
    }
  const double mean = count > 0 ? sum / count : 0.0;
  if (20.0 * std::max(mean, 1.0) > f) return std::nullopt;
  std::uint64_t tail = 0;
  for (std::uint32_t b = std::min<std::uint32_t>(peak + 9, 65535); b <= 65535; ++b) tail += hist[b];
  if (tail > f / 20) return std::nullopt;
  return static_cast<float>(peak);
}

std::optional<float> panasonic_black(const RawImage& image) {
  std::string make = image.make;
  for (char& c : make) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (make != "panasonic" || !image.black_level || !image.active_area) return std::nullopt;
  const auto* samples = std::get_if<std::span<const std::uint16_t>>(&image.samples);
  if (samples == nullptr) return std::nullopt;
  const float b = *image.black_level + 15.0f;
  const Rect& a = *image.active_area;
  const std::uint64_t y1 = std::min<std::uint64_t>(std::uint64_t{a.y} + a.height, image.height);
  const std::uint64_t x1 = std::min<std::uint64_t>(std::uint64_t{a.x} + a.width, image.width);
  std::uint64_t below = 0, all = 0;
  for (std::uint64_t y = a.y; y < y1; ++y)
    for (std::uint64_t x = a.x; x < x1; ++x) {
      const std::uint64_t i = y * image.width + x;
      if (i >= samples->size()) break;  // a short list is never read past its end
      ++all;
      if (static_cast<float>((*samples)[i]) < b) ++below;
    }
  if (all == 0) return std::nullopt;
  if (static_cast<double>(below) / static_cast<double>(all) <= 0.02) return b;
  return std::nullopt;
}

std::optional<Multipliers> daylight_from_matrix(const Mat3& xyz_to_cam) {
  float s[3];
  for (int c = 0; c < 3; ++c) {
    float v = 0.0f;
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) v += xyz_to_cam[c * 3 + j] * kSrgbToXyz[j * 3 + k];
    if (!positive_finite(v)) return std::nullopt;
    s[c] = v;
  }
  const float r = s[1] / s[0], b = s[1] / s[2];
  const auto ok = [](float v) { return v != 0.0f && std::isfinite(v) && v >= 0.05f && v <= 20.0f; };
  if (!ok(r) || !ok(b)) return std::nullopt;
  return Multipliers{r, 1.0f, b};
}

std::optional<Multipliers> daylight_multipliers(const RawImage& image) {
  const auto m = pick_matrix(image);
  if (!m) return std::nullopt;
  return daylight_from_matrix(*m);
}

std::vector<float> pseudo_inverse(std::span<const float> a, std::size_t rows) {
  // AtA (3 x 3), then Gauss-Jordan on [AtA | I].
  double ata[3][6] = {};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      float s = 0.0f;
      for (std::size_t r = 0; r < rows; ++r) s += a[r * 3 + i] * a[r * 3 + j];
      ata[i][j] = s;
      ata[i][j + 3] = i == j ? 1.0 : 0.0;
    }
  float g[3][6];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 6; ++j) g[i][j] = static_cast<float>(ata[i][j]);
  for (int col = 0; col < 3; ++col) {
    int pivot = col;
    for (int r = col + 1; r < 3; ++r)
      if (std::fabs(g[r][col]) > std::fabs(g[pivot][col])) pivot = r;
    if (pivot != col)
      for (int j = 0; j < 6; ++j) std::swap(g[col][j], g[pivot][j]);
    const float p = g[col][col];  // no singularity test: a zero pivot gives non-finite values
    for (int j = 0; j < 6; ++j) g[col][j] /= p;
    for (int r = 0; r < 3; ++r) {
      if (r == col) continue;
      const float f = g[r][col];
      for (int j = 0; j < 6; ++j) g[r][j] -= f * g[col][j];
    }
  }
  std::vector<float> out(3 * rows, 0.0f);
  for (int i = 0; i < 3; ++i)
    for (std::size_t r = 0; r < rows; ++r) {
      float s = 0.0f;
      for (int k = 0; k < 3; ++k) s += g[i][k + 3] * a[r * 3 + k];
      out[i * rows + r] = s;
    }
  return out;
}

std::optional<Mat3> cam_to_srgb(const RawImage& image) {
  const auto xyz_to_cam = pick_matrix(image);
  if (!xyz_to_cam) return std::nullopt;
  Mat3 a = multiply(*xyz_to_cam, kSrgbToXyz);
  for (int r = 0; r < 3; ++r) {
    const float sum = a[r * 3] + a[r * 3 + 1] + a[r * 3 + 2];
    for (int c = 0; c < 3; ++c) a[r * 3 + c] = sum == 0.0f ? 0.0f : a[r * 3 + c] / sum;
  }
  const std::vector<float> inv = pseudo_inverse(a, 3);
  Mat3 m{};
  std::copy(inv.begin(), inv.end(), m.begin());
  return m;
}

Rgb to_linear_srgb(const Rgb& c, const Multipliers& g, const Mat3& m, float q) {
  const float a[3] = {c[0] * g[0], c[1] * g[1], c[2] * g[2]};
  Rgb v;
  for (int i = 0; i < 3; ++i) v[i] = m[i * 3] * a[0] + m[i * 3 + 1] * a[1] + m[i * 3 + 2] * a[2];
  float mx = -std::numeric_limits<float>::infinity();
  for (float x : v)
    if (x > mx) mx = x;  // NaN never compares greater: passed over
  if (mx > 0.0f) {
    const float s = 0.05f * mx;
    for (int i = 0; i < 3; ++i) {
      const float base = 0.35f * std::max(a[i], 0.0f);
      float d = v[i] - base;
      if (d <= 20.0f * s) d = s * std::log(1.0f + std::exp(d / s));  // softplus floor
      v[i] = std::max(base + d, 0.0f);
    }
  } else {
    v = {0.0f, 0.0f, 0.0f};
  }
  if (q > 0.8f) {
    const float t = num::clamp((q - 0.8f) / (1.0f - 0.8f), 0.0f, 1.0f);
    const float w = t * t * (3.0f - 2.0f * t);
    const float top = std::max({v[0], v[1], v[2]});
    for (float& x : v) x = x + (top - x) * w;
  }
  constexpr float knee = 0.85f;
  constexpr float room = 1.0f - knee;
  for (float& x : v) x = x <= knee ? std::max(x, 0.0f) : knee + room * (1.0f - std::exp(-(x - knee) / room));
  return v;
}

namespace {

// box_blur on a plane of width * height floats. The vertical pass runs on
// strips of columns at once, each down the whole frame with its own running
// sums (so every column adds and subtracts exactly as a pass over whole rows
// does), in place: a strip keeps the last r + 1 source rows it has
// overwritten in a ring.
void blur_plane(float* plane, std::uint32_t width, std::uint32_t height, std::uint32_t radius) {
  if (width == 0 || height == 0) return;
  const std::int64_t r = radius;
  const float inv = 1.0f / static_cast<float>(2 * r + 1);
  const std::int64_t w = width, h = height;
  parallel::for_rows(height, std::size_t{width}, [&](std::uint32_t y0, std::uint32_t y1) {
    std::vector<float> row(width);
    for (std::uint32_t y = y0; y < y1; ++y) {
      float* p = plane + std::size_t{y} * width;
      std::copy(p, p + width, row.begin());
      const auto at = [&](std::int64_t x) { return row[static_cast<std::size_t>(std::clamp<std::int64_t>(x, 0, w - 1))]; };
      float sum = 0.0f;
      for (std::int64_t k = -r; k <= r; ++k) sum += at(k);
      // Where both ends of the window lie inside the row, no clamping.
      const std::int64_t inner0 = std::min(r, w), inner1 = std::max(inner0, w - r - 1);
      std::int64_t x = 0;
      for (; x < inner0; ++x) {
        p[x] = sum * inv;
        sum += at(x + r + 1) - at(x - r);
      }
      const float* in = row.data();
      for (; x < inner1; ++x) {
        p[x] = sum * inv;
        sum += in[x + r + 1] - in[x - r];
      }
      for (; x < w; ++x) {
        p[x] = sum * inv;
        sum += at(x + r + 1) - at(x - r);
      }
    }
  });
  constexpr std::uint32_t kStrip = 128;
  const std::uint32_t strips = (width + kStrip - 1) / kStrip;
  const std::size_t ring_rows = static_cast<std::size_t>(r) + 1;
  parallel::for_rows(strips, std::size_t{height} * kStrip, [&](std::uint32_t s0, std::uint32_t s1) {
    std::vector<float> sums(kStrip), ring(ring_rows * kStrip);
    for (std::uint32_t s = s0; s < s1; ++s) {
      const std::int64_t x0 = std::int64_t{s} * kStrip;
      const std::int64_t n = std::min<std::int64_t>(kStrip, w - x0);
      const auto source = [&](std::int64_t y) { return plane + std::clamp<std::int64_t>(y, 0, h - 1) * w + x0; };
      std::fill(sums.begin(), sums.end(), 0.0f);
      for (std::int64_t k = -r; k <= r; ++k) {
        const float* src = source(k);
        for (std::int64_t x = 0; x < n; ++x) sums[x] += src[x];
      }
      for (std::int64_t y = 0; y < h; ++y) {
        float* out = plane + y * w + x0;
        // The source row y, kept before it is overwritten.
        float* kept = ring.data() + static_cast<std::size_t>(y % static_cast<std::int64_t>(ring_rows)) * kStrip;
        std::copy(out, out + n, kept);
        for (std::int64_t x = 0; x < n; ++x) out[x] = sums[x] * inv;
        // Row y + r + 1 (clamped) lies below y and is still the source's,
        // except on the last row, whose sums are not used again.
        const float* entering = source(y + r + 1);
        const std::int64_t leaving = std::clamp<std::int64_t>(y - r, 0, h - 1);
        const float* left = ring.data() + static_cast<std::size_t>(leaving % static_cast<std::int64_t>(ring_rows)) * kStrip;
        for (std::int64_t x = 0; x < n; ++x) sums[x] += entering[x] - left[x];
      }
    }
  });
}

// Rows of a band of the rendering: about 4 MB of 16-bit output at 6000
// pixels a row, enough work for every thread of the pool.
constexpr std::uint32_t kBandRows = 128;

// render over an intermediate of `Stride` samples per camera pixel, band
// by band (each band's rows in parallel). The measure plane stays whole: an intermediate of four
// samples a pixel given back band by band already shrinks faster than the
// frame grows.
template <class Sample, std::size_t Stride>
std::optional<Rgb16Image> render_samples(std::uint32_t width, std::uint32_t height, const Sample* pixels,
                                         std::size_t count, const Multipliers& g, const Mat3& m,
                                         const RowsRead& read) {
  const std::size_t n = std::size_t{width} * height;
  if (count < n) return std::nullopt;
  // Outside the scratch pool: a plane of the whole frame, needed once, that
  // the pool would keep resident between developments.
  const scratch::Floats::Buffer q(n > 0 ? scratch::allocate(n) : nullptr);
  float* measure = q.get();
  parallel::for_rows(height, std::size_t{width} * 3, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y)
      rows::measure(pixels + std::size_t{y} * width * Stride, measure + std::size_t{y} * width, width);
  });
  const std::uint32_t radius = std::max<std::uint32_t>(1, std::max(width, height) / 32 / 25);
  blur_plane(measure, width, height, radius);
  blur_plane(measure, width, height, radius);
  // Unfilled: each band's pages are first touched where it is rendered.
  Rgb16Image out = Rgb16Image::unfilled(width, height);
  for (std::uint32_t b0 = 0; b0 < height; b0 += kBandRows) {
    const std::uint32_t b1 = std::min(height, b0 + kBandRows);
    parallel::for_rows(b1 - b0, std::size_t{width} * 3, [&](std::uint32_t y0, std::uint32_t y1) {
      for (std::uint32_t y = b0 + y0; y < b0 + y1; ++y)
        rows::render(pixels + std::size_t{y} * width * Stride, measure + std::size_t{y} * width, out.row(y), width,
                     g, m);
    });
    if (read) read(b0, b1);
  }
  return out;
}

}  // namespace

void box_blur(std::vector<float>& plane, std::uint32_t width, std::uint32_t height, std::uint32_t radius) {
  if (plane.size() < std::size_t{width} * height) return;
  blur_plane(plane.data(), width, height, radius);
}

std::optional<Rgb16Image> render(std::uint32_t width, std::uint32_t height, std::span<const float> pixels,
                                 const Multipliers& g, const Mat3& m) {
  return render_samples<float, 3>(width, height, pixels.data(), pixels.size() / 3, g, m, {});
}

std::optional<Rgb16Image> render(std::uint32_t width, std::uint32_t height,
                                 std::span<const std::uint16_t[4]> pixels, const Multipliers& g, const Mat3& m,
                                 const RowsRead& read) {
  return render_samples<std::uint16_t, 4>(width, height, pixels.empty() ? nullptr : &pixels[0][0], pixels.size(),
                                          g, m, read);
}

}  // namespace lx_image::raw_color
