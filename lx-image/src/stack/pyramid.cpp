// Image pyramids: see lx_image/stack/pyramid.hpp.
#include "lx_image/stack/pyramid.hpp"

#include <algorithm>
#include <cstdint>

#include "lx_image/parallel.hpp"

namespace lx_image::stack::pyramid {

std::size_t mirror(std::ptrdiff_t i, std::size_t n) noexcept {
  const auto sn = static_cast<std::ptrdiff_t>(n);
  if (i < 0) i = -i;
  if (i >= sn) i = 2 * sn - 2 - i;
  return static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(i, 0, sn - 1));
}

Img Img::map_pixels(const std::function<float(std::span<const float>)>& fn) const {
  Img out(width, height, 1);
  const std::size_t c = channels;
  parallel::for_rows(static_cast<std::uint32_t>(height), width * c, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::size_t p = y0 * width; p < std::size_t{y1} * width; ++p)
      out.data[p] = fn(std::span<const float>(data.data() + p * c, c));
  });
  return out;
}

namespace {

constexpr float kReduce[5] = {0.0625f, 0.25f, 0.375f, 0.25f, 0.0625f};

// One reduce pass along x: src of sw x h into dst of dw x h.
void reduce_rows(const Img& src, Img& dst) {
  const std::size_t c = src.channels, sw = src.width, dw = dst.width;
  parallel::for_rows(static_cast<std::uint32_t>(src.height), sw * c, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const float* s = src.data.data() + y * sw * c;
      float* d = dst.data.data() + y * dw * c;
      for (std::size_t j = 0; j < dw; ++j) {
        std::size_t idx[5];
        for (int t = 0; t < 5; ++t) idx[t] = mirror(static_cast<std::ptrdiff_t>(2 * j) + t - 2, sw);
        for (std::size_t k = 0; k < c; ++k) {
          float acc = 0.0f;
          for (int t = 0; t < 5; ++t) acc += kReduce[t] * s[idx[t] * c + k];
          d[j * c + k] = acc;
        }
      }
    }
  });
}

// One reduce pass along y.
void reduce_cols(const Img& src, Img& dst) {
  const std::size_t row = src.width * src.channels, sh = src.height;
  parallel::for_rows(static_cast<std::uint32_t>(dst.height), row * 5, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::size_t j = y0; j < y1; ++j) {
      const float* r[5];
      for (int t = 0; t < 5; ++t)
        r[t] = src.data.data() + mirror(static_cast<std::ptrdiff_t>(2 * j) + t - 2, sh) * row;
      float* d = dst.data.data() + j * row;
      for (std::size_t i = 0; i < row; ++i) {
        float acc = 0.0f;
        for (int t = 0; t < 5; ++t) acc += kReduce[t] * r[t][i];
        d[i] = acc;
      }
    }
  });
}

// The expand taps of output index i on an axis of n source samples.
struct UpTaps {
  std::size_t idx[3];
  float w[3];
  int count;
};
UpTaps up_taps(std::size_t i, std::size_t n) {
  const auto k = static_cast<std::ptrdiff_t>(i / 2);
  if (i % 2 == 0) return {{mirror(k - 1, n), mirror(k, n), mirror(k + 1, n)}, {0.125f, 0.75f, 0.125f}, 3};
  return {{mirror(k, n), mirror(k + 1, n), 0}, {0.5f, 0.5f, 0.0f}, 2};
}

}  // namespace

Img down(const Img& image) {
  const std::size_t w = std::max<std::size_t>(1, (image.width + 1) / 2);
  const std::size_t h = std::max<std::size_t>(1, (image.height + 1) / 2);
  Img mid(w, image.height, image.channels);
  reduce_rows(image, mid);
  Img out(w, h, image.channels);
  reduce_cols(mid, out);
  return out;
}

Img up(const Img& image, std::size_t width, std::size_t height) {
  const std::size_t c = image.channels, sw = image.width;
  Img mid(width, image.height, c);
  parallel::for_rows(static_cast<std::uint32_t>(image.height), width * c, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const float* s = image.data.data() + y * sw * c;
      float* d = mid.data.data() + y * width * c;
      for (std::size_t i = 0; i < width; ++i) {
        const UpTaps t = up_taps(i, sw);
        for (std::size_t k = 0; k < c; ++k) {
          float acc = 0.0f;
          for (int q = 0; q < t.count; ++q) acc += t.w[q] * s[t.idx[q] * c + k];
          d[i * c + k] = acc;
        }
      }
    }
  });
  Img out(width, height, c);
  const std::size_t row = width * c;
  parallel::for_rows(static_cast<std::uint32_t>(height), row * 3, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const UpTaps t = up_taps(y, image.height);
      float* d = out.data.data() + y * row;
      const float* r0 = mid.data.data() + t.idx[0] * row;
      const float* r1 = mid.data.data() + t.idx[1] * row;
      const float* r2 = mid.data.data() + t.idx[2] * row;
      if (t.count == 3) {
        for (std::size_t i = 0; i < row; ++i) {
          float acc = 0.0f;
          acc += t.w[0] * r0[i];
          acc += t.w[1] * r1[i];
          acc += t.w[2] * r2[i];
          d[i] = acc;
        }
      } else {
        for (std::size_t i = 0; i < row; ++i) {
          float acc = 0.0f;
          acc += t.w[0] * r0[i];
          acc += t.w[1] * r1[i];
          d[i] = acc;
        }
      }
    }
  });
  return out;
}

std::vector<Img> gaussian(const Img& image, std::size_t levels) {
  std::vector<Img> out;
  out.reserve(std::max<std::size_t>(levels, 1));
  out.push_back(image);
  while (out.size() < levels) out.push_back(down(out.back()));
  return out;
}

namespace {
// a op= b sample by sample, in parallel over rows.
template <class Op>
void combine(Img& a, const Img& b, Op op) {
  const std::size_t row = a.width * a.channels;
  parallel::for_rows(static_cast<std::uint32_t>(a.height), row, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::size_t i = y0 * row; i < std::size_t{y1} * row; ++i) a.data[i] = op(a.data[i], b.data[i]);
  });
}
}  // namespace

std::vector<Img> laplacian(const Img& image, std::size_t levels) {
  std::vector<Img> g = gaussian(image, levels);
  for (std::size_t k = 0; k + 1 < g.size(); ++k) {
    const Img e = up(g[k + 1], g[k].width, g[k].height);
    combine(g[k], e, [](float a, float b) { return a - b; });
  }
  return g;
}

Img collapse(const std::vector<Img>& levels) {
  Img run = levels.back();
  for (std::size_t k = levels.size() - 1; k-- > 0;) {
    run = up(run, levels[k].width, levels[k].height);
    combine(run, levels[k], [](float a, float b) { return a + b; });
  }
  return run;
}

}  // namespace lx_image::stack::pyramid
