// Image pyramids: see lx_image/stack/pyramid.hpp.
#include "lx_image/stack/pyramid.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "lx_image/parallel.hpp"

namespace lx_image::stack::pyramid {

std::size_t mirror(std::ptrdiff_t i, std::size_t n) noexcept {
  const auto sn = static_cast<std::ptrdiff_t>(n);
  if (i < 0) i = -i;
  if (i >= sn) i = 2 * sn - 2 - i;
  return static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(i, 0, sn - 1));
}

Img::Img(std::size_t w, std::size_t h, std::size_t c) : BasicPlane{Samples(w * h * c), w, h, c} {
  parallel::for_rows(static_cast<std::uint32_t>(h), w * c, [&](std::uint32_t y0, std::uint32_t y1) {
    std::fill(data.data() + y0 * w * c, data.data() + std::size_t{y1} * w * c, 0.0f);
  });
}

Img Img::map_pixels(const std::function<float(std::span<const float>)>& fn) const {
  Img out = unfilled(width, height, 1);
  const std::size_t c = channels;
  parallel::for_rows(static_cast<std::uint32_t>(height), width * c, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::size_t p = y0 * width; p < std::size_t{y1} * width; ++p)
      out.data[p] = fn(std::span<const float>(data.data() + p * c, c));
  });
  return out;
}

namespace {

constexpr float kReduce[5] = {0.0625f, 0.25f, 0.375f, 0.25f, 0.0625f};

// Output rows per strip of down and up. Each strip first runs the x pass
// over the source rows it reads, into its own scratch (a source row shared
// with the next strip is passed twice, the same way), then the y pass: the
// full-size intermediate of the two passes is never made, and every output
// row is still computed from its inputs alone.
constexpr std::size_t kStripRows = 16;
constexpr std::size_t kStripRowWork = parallel::kStripWork / kStripRows;

// The x pass of the reduce over one row: sw samples of c channels at s into
// dw at d. Sums run from zero in tap order; inside the row the five taps are
// plain neighbours, at its ends they go through the mirror rule.
void reduce_row(const float* s, std::size_t sw, float* d, std::size_t dw, std::size_t c) {
  auto mirrored = [&](std::size_t j) {
    std::size_t idx[5];
    for (int t = 0; t < 5; ++t) idx[t] = mirror(static_cast<std::ptrdiff_t>(2 * j) + t - 2, sw);
    for (std::size_t k = 0; k < c; ++k) {
      float acc = 0.0f;
      for (int t = 0; t < 5; ++t) acc += kReduce[t] * s[idx[t] * c + k];
      d[j * c + k] = acc;
    }
  };
  // Outputs 1 ... last with 2j + 2 < sw read no mirrored tap.
  const std::size_t inner_end = sw >= 3 ? std::min(dw, (sw - 1) / 2) : 1;
  if (dw > 0) mirrored(0);
  for (std::size_t j = 1; j < inner_end; ++j) {
    const float* p = s + (2 * j - 2) * c;
    for (std::size_t k = 0; k < c; ++k) {
      float acc = 0.0f;
      acc += kReduce[0] * p[k];
      acc += kReduce[1] * p[c + k];
      acc += kReduce[2] * p[2 * c + k];
      acc += kReduce[3] * p[3 * c + k];
      acc += kReduce[4] * p[4 * c + k];
      d[j * c + k] = acc;
    }
  }
  for (std::size_t j = std::max<std::size_t>(inner_end, 1); j < dw; ++j) mirrored(j);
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

// The source rows [first, last] that the y taps of output rows [y0, y1)
// read; `taps`(y, each) calls each(r) for every row r that output row y reads.
template <class Taps>
std::pair<std::size_t, std::size_t> rows_read(std::size_t y0, std::size_t y1, Taps&& taps) {
  std::size_t first = static_cast<std::size_t>(-1), last = 0;
  for (std::size_t y = y0; y < y1; ++y)
    taps(y, [&](std::size_t r) {
      first = std::min(first, r);
      last = std::max(last, r);
    });
  return {first, last};
}

// up written into `into` (width x height, the image's channels): each
// sample d is set by op(d, the expanded value).
template <class Op>
void expand_into(const Img& image, Img& into, Op op) {
  const std::size_t c = image.channels, sw = image.width, sh = image.height, width = into.width;
  const std::size_t row = width * c;
  std::vector<UpTaps> across(width);
  for (std::size_t i = 0; i < width; ++i) across[i] = up_taps(i, sw);
  parallel::for_rows(static_cast<std::uint32_t>(into.height), kStripRowWork, [&](std::uint32_t y0, std::uint32_t y1) {
    const auto [first, last] = rows_read(y0, y1, [&](std::size_t y, auto each) {
      const UpTaps t = up_taps(y, sh);
      for (int q = 0; q < t.count; ++q) each(t.idx[q]);
    });
    Samples mid((last - first + 1) * row);  // every row written by the x pass
    for (std::size_t y = first; y <= last; ++y) {
      const float* s = image.data.data() + y * sw * c;
      float* d = mid.data() + (y - first) * row;
      for (std::size_t i = 0; i < width; ++i) {
        const UpTaps& t = across[i];
        for (std::size_t k = 0; k < c; ++k) {
          float acc = 0.0f;
          for (int q = 0; q < t.count; ++q) acc += t.w[q] * s[t.idx[q] * c + k];
          d[i * c + k] = acc;
        }
      }
    }
    for (std::size_t y = y0; y < y1; ++y) {
      const UpTaps t = up_taps(y, sh);
      float* d = into.data.data() + y * row;
      const float* r0 = mid.data() + (t.idx[0] - first) * row;
      const float* r1 = mid.data() + (t.idx[1] - first) * row;
      if (t.count == 3) {
        const float* r2 = mid.data() + (t.idx[2] - first) * row;
        for (std::size_t i = 0; i < row; ++i) {
          float acc = 0.0f;
          acc += t.w[0] * r0[i];
          acc += t.w[1] * r1[i];
          acc += t.w[2] * r2[i];
          op(d[i], acc);
        }
      } else {
        for (std::size_t i = 0; i < row; ++i) {
          float acc = 0.0f;
          acc += t.w[0] * r0[i];
          acc += t.w[1] * r1[i];
          op(d[i], acc);
        }
      }
    }
  });
}

}  // namespace

Img down(const Img& image) {
  const std::size_t c = image.channels, sw = image.width, sh = image.height;
  const std::size_t w = std::max<std::size_t>(1, (sw + 1) / 2);
  const std::size_t h = std::max<std::size_t>(1, (sh + 1) / 2);
  const std::size_t row = w * c;
  Img out = Img::unfilled(w, h, c);
  auto taps = [&](std::size_t j, auto each) {
    for (int t = 0; t < 5; ++t) each(mirror(static_cast<std::ptrdiff_t>(2 * j) + t - 2, sh));
  };
  parallel::for_rows(static_cast<std::uint32_t>(h), kStripRowWork, [&](std::uint32_t y0, std::uint32_t y1) {
    const auto [first, last] = rows_read(y0, y1, taps);
    Samples mid((last - first + 1) * row);  // every row written by the x pass
    for (std::size_t y = first; y <= last; ++y)
      reduce_row(image.data.data() + y * sw * c, sw, mid.data() + (y - first) * row, w, c);
    for (std::size_t j = y0; j < y1; ++j) {
      const float* r[5];
      for (int t = 0; t < 5; ++t) r[t] = mid.data() + (mirror(static_cast<std::ptrdiff_t>(2 * j) + t - 2, sh) - first) * row;
      float* d = out.data.data() + j * row;
      for (std::size_t i = 0; i < row; ++i) {
        float acc = 0.0f;
        for (int t = 0; t < 5; ++t) acc += kReduce[t] * r[t][i];
        d[i] = acc;
      }
    }
  });
  return out;
}

Img up(const Img& image, std::size_t width, std::size_t height) {
  Img out = Img::unfilled(width, height, image.channels);
  expand_into(image, out, [](float& d, float e) { d = e; });
  return out;
}

void subtract_expanded(Img& fine, const Img& coarse) {
  expand_into(coarse, fine, [](float& d, float e) { d = d - e; });
}

std::vector<Img> gaussian(Img image, std::size_t levels) {
  std::vector<Img> out;
  out.reserve(std::max<std::size_t>(levels, 1));
  out.push_back(std::move(image));
  while (out.size() < levels) out.push_back(down(out.back()));
  return out;
}

std::vector<Img> laplacian(Img image, std::size_t levels) {
  std::vector<Img> g = gaussian(std::move(image), levels);
  for (std::size_t k = 0; k + 1 < g.size(); ++k) subtract_expanded(g[k], g[k + 1]);
  return g;
}

Img collapse(std::vector<Img> levels) {
  for (std::size_t k = levels.size() - 1; k-- > 0;) {
    expand_into(levels[k + 1], levels[k], [](float& d, float e) { d = e + d; });
    levels[k + 1] = Img();
  }
  return std::move(levels.front());
}

}  // namespace lx_image::stack::pyramid
