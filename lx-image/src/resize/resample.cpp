// Separable resampling: per-axis weight tables built once, then a
// horizontal pass into float rows and a vertical pass over them.
//
// Output rows are processed in chunks: a chunk resamples horizontally only
// the input rows its vertical windows reach (per-task scratch), so memory
// stays a few megabytes whatever the frame. Neighbouring chunks redo the
// horizontal pass on the rows they share (about a fifth extra at a 2.3x
// downscale) in exchange for no whole-frame intermediate.
#include "lx_image/resize.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <type_traits>
#include <vector>

#include "lx_image/numeric.hpp"

namespace lx_image::resize {
namespace {

// Output rows per chunk: large enough that the rows shared with the next
// chunk are a small part of the horizontal work.
constexpr std::uint32_t kChunkRows = 32;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

double filter_support(Filter f) {
  switch (f) {
    case Filter::Triangle: return 1.0;
    case Filter::CatmullRom: return 2.0;
    case Filter::Lanczos3: return 3.0;
  }
  return 1.0;
}

double filter_value(Filter f, double x) {
  x = std::fabs(x);
  switch (f) {
    case Filter::Triangle: return x < 1.0 ? 1.0 - x : 0.0;
    case Filter::CatmullRom: {
      // Keys' cubic with a = -0.5.
      if (x < 1.0) return (1.5 * x - 2.5) * x * x + 1.0;
      if (x < 2.0) return ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0;
      return 0.0;
    }
    case Filter::Lanczos3: return x < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
  }
  return 0.0;
}

// The weights of one axis: output i reads inputs start[i] .. start[i] +
// count[i] - 1 with weights[i * taps ...].
struct Axis {
  std::vector<std::uint32_t> start;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;
  std::uint32_t taps = 0;
};

Axis make_axis(std::uint32_t in, std::uint32_t out, Filter filter) {
  Axis a;
  a.start.resize(out);
  a.count.resize(out);
  if (in == out) {
    // The same size: each output is its input (no smoothing of a kept axis).
    a.taps = 1;
    a.weights.assign(out, 1.0f);
    for (std::uint32_t i = 0; i < out; ++i) {
      a.start[i] = i;
      a.count[i] = 1;
    }
    return a;
  }
  const double scale = static_cast<double>(in) / out;
  const double filter_scale = std::max(scale, 1.0);
  const double support = filter_support(filter) * filter_scale;
  a.taps = static_cast<std::uint32_t>(std::ceil(support)) * 2 + 1;
  a.weights.assign(std::size_t{out} * a.taps, 0.0f);
  std::vector<double> w(a.taps);
  for (std::uint32_t i = 0; i < out; ++i) {
    const double center = (i + 0.5) * scale;
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(center - support + 0.5)));
    auto hi = static_cast<std::int64_t>(std::min<double>(in, std::floor(center + support + 0.5)));
    hi = std::min<std::int64_t>(hi, lo + a.taps);
    double sum = 0.0;
    std::uint32_t n = 0;
    for (std::int64_t x = lo; x < hi; ++x, ++n) {
      w[n] = filter_value(filter, (static_cast<double>(x) - center + 0.5) / filter_scale);
      sum += w[n];
    }
    if (n == 0) {  // cannot happen for in >= 1, kept for safety: nearest input
      a.start[i] = static_cast<std::uint32_t>(std::min<double>(in - 1, std::floor(center)));
      a.count[i] = 1;
      a.weights[std::size_t{i} * a.taps] = 1.0f;
      continue;
    }
    a.start[i] = static_cast<std::uint32_t>(lo);
    a.count[i] = n;
    for (std::uint32_t k = 0; k < n; ++k)
      a.weights[std::size_t{i} * a.taps + k] = static_cast<float>(sum != 0.0 ? w[k] / sum : (k == 0 ? 1.0 : 0.0));
  }
  return a;
}

template <class T>
T store(float v) noexcept {
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    return num::to_u8(v);
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return num::to_u16(v);
  } else {
    return v;
  }
}

template <class T, unsigned C>
void horizontal_row(const T* src, std::uint32_t src_w, const Axis& ax, float* in_row, float* out) {
  const std::size_t n = std::size_t{src_w} * C;
  for (std::size_t i = 0; i < n; ++i) in_row[i] = static_cast<float>(src[i]);
  const std::size_t out_w = ax.start.size();
  for (std::size_t x = 0; x < out_w; ++x) {
    const float* w = ax.weights.data() + x * ax.taps;
    const float* s = in_row + std::size_t{ax.start[x]} * C;
    float acc[C] = {};
    const std::uint32_t count = ax.count[x];
    for (std::uint32_t k = 0; k < count; ++k)
      for (unsigned c = 0; c < C; ++c) acc[c] += w[k] * s[k * C + c];
    for (unsigned c = 0; c < C; ++c) out[x * C + c] = acc[c];
  }
}

}  // namespace

template <class T, unsigned C>
Image<T, C> resample(const Image<T, C>& src, std::uint32_t w, std::uint32_t h, Filter filter,
                     const parallel::Options& options) {
  w = std::max<std::uint32_t>(w, 1);
  h = std::max<std::uint32_t>(h, 1);
  Image<T, C> out(w, h);
  if (src.empty() || src.data.size() < src.pixel_count() * C) return out;
  if (w == src.width && h == src.height) return src;

  const Axis ax = make_axis(src.width, w, filter);
  const Axis ay = make_axis(src.height, h, filter);
  const std::size_t out_stride = std::size_t{w} * C;

  parallel::Options opts = options;
  opts.row_work = out_stride * (ay.taps + 4);
  parallel::for_rows(h, opts, [&](std::uint32_t y0, std::uint32_t y1) {
    std::vector<float> in_row(src.row_stride());
    std::vector<float> scratch;
    std::vector<float> acc(out_stride);
    for (std::uint32_t c0 = y0; c0 < y1; c0 += kChunkRows) {
      const std::uint32_t c1 = std::min(y1, c0 + kChunkRows);
      // Input rows this chunk's windows reach (starts rise with the row).
      const std::uint32_t r0 = ay.start[c0];
      std::uint32_t r1 = r0;
      for (std::uint32_t y = c0; y < c1; ++y) r1 = std::max(r1, ay.start[y] + ay.count[y]);
      scratch.resize(std::size_t{r1 - r0} * out_stride);
      for (std::uint32_t r = r0; r < r1; ++r)
        horizontal_row<T, C>(src.row(r), src.width, ax, in_row.data(), scratch.data() + (r - r0) * out_stride);
      for (std::uint32_t y = c0; y < c1; ++y) {
        const float* wy = ay.weights.data() + std::size_t{y} * ay.taps;
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (std::uint32_t k = 0; k < ay.count[y]; ++k) {
          const float wk = wy[k];
          const float* s = scratch.data() + std::size_t{ay.start[y] + k - r0} * out_stride;
          float* a = acc.data();
          for (std::size_t i = 0; i < out_stride; ++i) a[i] += wk * s[i];
        }
        T* dst = out.row(y);
        for (std::size_t i = 0; i < out_stride; ++i) dst[i] = store<T>(acc[i]);
      }
    }
  });
  return out;
}

#define LX_RESAMPLE(T, C) \
  template Image<T, C> resample(const Image<T, C>&, std::uint32_t, std::uint32_t, Filter, const parallel::Options&);
LX_RESAMPLE(std::uint8_t, 1)
LX_RESAMPLE(std::uint8_t, 2)
LX_RESAMPLE(std::uint8_t, 3)
LX_RESAMPLE(std::uint8_t, 4)
LX_RESAMPLE(std::uint16_t, 1)
LX_RESAMPLE(std::uint16_t, 2)
LX_RESAMPLE(std::uint16_t, 3)
LX_RESAMPLE(std::uint16_t, 4)
LX_RESAMPLE(float, 1)
LX_RESAMPLE(float, 3)
LX_RESAMPLE(float, 4)
#undef LX_RESAMPLE

RgbImage rgb(const RgbImage& frame, std::uint32_t w, std::uint32_t h) {
  return resample(frame, w, h, Filter::Lanczos3);
}

Size long_edge_size(std::uint32_t width, std::uint32_t height, std::uint32_t long_edge) noexcept {
  const std::uint32_t m = std::max(width, height);
  if (long_edge >= m) return {width, height};
  const float s = static_cast<float>(long_edge) / static_cast<float>(m);
  const auto side = [s](std::uint32_t v) {
    return std::max<std::uint32_t>(1, num::to_u32(static_cast<float>(v) * s));
  };
  return {side(width), side(height)};
}

DynamicImage to_long_edge(const DynamicImage& frame, std::uint32_t long_edge) {
  const std::uint32_t w = width_of(frame);
  const std::uint32_t h = height_of(frame);
  if (long_edge >= std::max(w, h)) return frame;
  const Size size = long_edge_size(w, h, long_edge);
  if (const auto* rgb8 = std::get_if<RgbImage>(&frame)) return rgb(*rgb8, size.width, size.height);
  return rgb(to_rgb8(frame), size.width, size.height);
}

}  // namespace lx_image::resize
