// The decoder's own loops; see raw_decoder.hpp. Each is LibRaw's loop of
// the same name done row by row on the pool, with LibRaw's integer
// arithmetic (int sums, arithmetic shifts, the same clamps), so the bytes
// are LibRaw's.
#include "decode/raw_decoder.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lx_image/parallel.hpp"
#include "scratch.hpp"
#include "simd.hpp"

namespace lx_image::decode::detail {
namespace {

std::atomic<bool> ours{true};


// LibRaw's int val *= float over n pixels of four samples: the product
// truncated to an int, then clamped to 0 ... 65535. A product beyond the
// int range (only for a white level of a few counts) converts to INT_MIN
// there, which the clamp makes 0. Clamped as a float first, so the loop
// vectorises; the same values.
LX_KERNEL_BODY void scale_body(std::uint16_t* p, std::size_t n, const float* mul) noexcept {
  for (std::size_t i = 0; i < n * 4; i += 4)
    for (std::size_t c = 0; c < 4; ++c) {
      const float product = static_cast<float>(p[i + c]) * mul[c];
      const float clamped = product >= 2147483648.0f ? 0.0f : (product > 65535.0f ? 65535.0f : product);
      p[i + c] = static_cast<std::uint16_t>(static_cast<int>(clamped));
    }
}
void scale_base(std::uint16_t* p, std::size_t n, const float* mul) noexcept { scale_body(p, n, mul); }
LX_KERNEL_AVX2 void scale_avx2(std::uint16_t* p, std::size_t n, const float* mul) noexcept { scale_body(p, n, mul); }

void scale_samples(std::uint16_t* p, std::size_t n, const float* mul) noexcept {
  if (simd::avx2())
    scale_avx2(p, n, mul);
  else
    scale_base(p, n, mul);
}

}  // namespace

Decoder::Decoder() : LibRaw(LIBRAW_OPTIONS_NONE) { callbacks.interpolate_bayer_cb = &Decoder::interpolate_bayer; }

void Decoder::use_own_loops(bool on) noexcept { ours.store(on, std::memory_order_relaxed); }

bool Decoder::own_loops() noexcept { return ours.load(std::memory_order_relaxed); }

void Decoder::prepare_image() {
  const auto& s = imgdata.sizes;
  if (!ours.load(std::memory_order_relaxed) || imgdata.image != nullptr || s.width == 0 || s.height == 0) return;
  const std::size_t pixels = std::size_t{s.width} * s.height;
  if (pixels < std::size_t{1} << 20) return;  // small frames fault little
  auto* image = static_cast<std::uint16_t(*)[4]>(calloc(pixels, sizeof(*imgdata.image)));
  if (image == nullptr) return;  // LibRaw will try (and report) itself
  scratch::advise_huge_pages(image, pixels * sizeof(*image));
  parallel::for_rows(s.height, std::size_t{s.width} * 4, [&](std::uint32_t y0, std::uint32_t y1) {
    std::memset(image + std::size_t{y0} * s.width, 0, std::size_t{y1 - y0} * s.width * sizeof(*image));
  });
  imgdata.image = image;
}

void Decoder::release_samples() noexcept {
  auto& raw = imgdata.rawdata;
  // What recycle() would free, freed as it frees it; every view of the
  // samples points into that one block.
  if (raw.raw_alloc != nullptr) free(raw.raw_alloc);
  raw.raw_alloc = nullptr;
  raw.raw_image = nullptr;
  raw.color3_image = nullptr;
  raw.color4_image = nullptr;
  raw.float_image = nullptr;
  raw.float3_image = nullptr;
  raw.float4_image = nullptr;
}

void Decoder::scale_colors_loop(float scale_mul[4]) {
  const auto& c = imgdata.color;
  const bool no_black_left = c.cblack[0] == 0 && c.cblack[1] == 0 && c.cblack[2] == 0 && c.cblack[3] == 0 &&
                             (c.cblack[4] == 0 || c.cblack[5] == 0);
  if (!ours.load(std::memory_order_relaxed) || !no_black_left || imgdata.image == nullptr) {
    LibRaw::scale_colors_loop(scale_mul);
    return;
  }
  const float mul[4] = {scale_mul[0], scale_mul[1], scale_mul[2], scale_mul[3]};
  const std::size_t width = imgdata.sizes.iwidth;
  std::uint16_t* const samples = &imgdata.image[0][0];
  parallel::for_rows(imgdata.sizes.iheight, width * 4, [&](std::uint32_t y0, std::uint32_t y1) {
    scale_samples(samples + y0 * width * 4, (y1 - y0) * width, mul);
  });
}

void Decoder::convert_to_rgb_loop(float out_cam[3][4]) {
  // In the camera's own colours the loop only counts the histogram that
  // the brightening of the output reads; without brightening it is unused.
  if (ours.load(std::memory_order_relaxed) && libraw_internal_data.internal_output_params.raw_color != 0 &&
      imgdata.params.no_auto_bright != 0)
    return;
  LibRaw::convert_to_rgb_loop(out_cam);
}

// LibRaw calls this instead of its interpolation of a mosaic; the choice it
// would have made is kept for every case but ours (the development asks for
// patterned pixel grouping, and bilinear when that failed).
void Decoder::interpolate_bayer(void* self) {
  auto& d = *static_cast<Decoder*>(static_cast<LibRaw*>(self));
  const int quality = d.imgdata.params.user_qual;
  if (quality == 0)
    d.lin_interpolate();
  else if (quality == 1 || d.imgdata.idata.colors > 3)
    d.vng_interpolate();
  else if (quality == 2 && d.bayer_ppg_applies())
    d.bayer_ppg();
  else if (quality == 2)
    d.ppg_interpolate();
  else
    d.ahd_interpolate();
}

bool Decoder::bayer_ppg_applies() const {
  if (!ours.load(std::memory_order_relaxed)) return false;
  const auto& s = imgdata.sizes;
  const unsigned f = imgdata.idata.filters;
  if (imgdata.image == nullptr || imgdata.idata.colors != 3 || s.iwidth != s.width || s.iheight != s.height ||
      s.width < 8 || s.height < 8)
    return false;
  // A 2 x 2 pattern repeats its byte; every cell has two greens (1) on a
  // diagonal and red (0) and blue (2) on the other.
  if (((f >> 8) & 0xFF) != (f & 0xFF) || ((f >> 16) & 0xFF) != (f & 0xFF) || ((f >> 24) & 0xFF) != (f & 0xFF))
    return false;
  const auto fc = [f](int row, int col) { return static_cast<int>((f >> ((((row << 1) & 14) | (col & 1)) << 1)) & 3); };
  const int a = fc(0, 0), b = fc(0, 1), c = fc(1, 0), e = fc(1, 1);
  const bool greens_on_main = a == 1 && e == 1 && b + c == 2 && b != 1;
  const bool greens_on_anti = b == 1 && c == 1 && a + e == 2 && a != 1;
  return greens_on_main || greens_on_anti;
}

namespace {

// Patterned pixel grouping over planes of one row each, for every x in
// [x0, x1) (the callers keep the results at the sites they belong to). A
// plane holds a row's own values (each site's colour: its mosaic sample)
// or its greens, as ints; every step is LibRaw's integer arithmetic, as
// selections, so the loops vectorise.

LX_KERNEL_BODY int clamp_between(int v, int a, int b) noexcept {
  const int lo = a < b ? a : b, hi = a < b ? b : a;
  return v < lo ? lo : (v > hi ? hi : v);
}

// The green of a red or blue site from the own values of rows r - 3 ...
// r + 3 (m[3] is row r): the guess along the row or the column, whichever
// has the smaller gradient (the row on a tie), limited to the two greens
// beside it in that direction.
LX_KERNEL_BODY void green_body(const int* const* m, int* __restrict out, int x0, int x1) noexcept {
  const int* __restrict u3 = m[0];
  const int* __restrict u2 = m[1];
  const int* __restrict u1 = m[2];
  const int* __restrict c = m[3];
  const int* __restrict d1 = m[4];
  const int* __restrict d2 = m[5];
  const int* __restrict d3 = m[6];
  for (int x = x0; x < x1; ++x) {
    const int gh = (c[x - 1] + c[x] + c[x + 1]) * 2 - c[x - 2] - c[x + 2];
    const int dh = (std::abs(c[x - 2] - c[x]) + std::abs(c[x + 2] - c[x]) + std::abs(c[x - 1] - c[x + 1])) * 3 +
                   (std::abs(c[x + 3] - c[x + 1]) + std::abs(c[x - 3] - c[x - 1])) * 2;
    const int gv = (u1[x] + c[x] + d1[x]) * 2 - u2[x] - d2[x];
    const int dv = (std::abs(u2[x] - c[x]) + std::abs(d2[x] - c[x]) + std::abs(u1[x] - d1[x])) * 3 +
                   (std::abs(d3[x] - d1[x]) + std::abs(u3[x] - u1[x])) * 2;
    const bool vertical = dh > dv;
    out[x] = clamp_between((vertical ? gv : gh) >> 2, vertical ? d1[x] : c[x + 1], vertical ? u1[x] : c[x - 1]);
  }
}

LX_KERNEL_BODY int clip(int v) noexcept { return v < 0 ? 0 : (v > 65535 ? 65535 : v); }

// For row r from the own values (u, c, d: rows r - 1, r, r + 1) and the
// greens (gu, gc, gd): at a green site the colour of its row neighbours
// (across) and of its column neighbours (down); at a red or blue site the
// other of the two from the diagonal with the smaller gradient, or from
// both when the gradients agree.
LX_KERNEL_BODY void colour_body(const int* __restrict u, const int* __restrict c, const int* __restrict d,
                                const int* __restrict gu, const int* __restrict gc, const int* __restrict gd,
                                int* __restrict across, int* __restrict down, int* __restrict diagonal, int x0,
                                int x1) noexcept {
  for (int x = x0; x < x1; ++x) {
    across[x] = clip((c[x - 1] + c[x + 1] + 2 * gc[x] - gc[x - 1] - gc[x + 1]) >> 1);
    down[x] = clip((u[x] + d[x] + 2 * gc[x] - gu[x] - gd[x]) >> 1);
    const int diff0 = std::abs(u[x - 1] - d[x + 1]) + std::abs(gu[x - 1] - gc[x]) + std::abs(gd[x + 1] - gc[x]);
    const int guess0 = u[x - 1] + d[x + 1] + 2 * gc[x] - gu[x - 1] - gd[x + 1];
    const int diff1 = std::abs(u[x + 1] - d[x - 1]) + std::abs(gu[x + 1] - gc[x]) + std::abs(gd[x - 1] - gc[x]);
    const int guess1 = u[x + 1] + d[x - 1] + 2 * gc[x] - gu[x + 1] - gd[x - 1];
    const int one = clip((diff0 > diff1 ? guess1 : guess0) >> 1);
    diagonal[x] = diff0 != diff1 ? one : clip((guess0 + guess1) >> 2);
  }
}

void green_base(const int* const* m, int* out, int x0, int x1) noexcept { green_body(m, out, x0, x1); }
LX_KERNEL_AVX2 void green_avx2(const int* const* m, int* out, int x0, int x1) noexcept { green_body(m, out, x0, x1); }
void colour_base(const int* u, const int* c, const int* d, const int* gu, const int* gc, const int* gd, int* a,
                 int* b, int* g, int x0, int x1) noexcept {
  colour_body(u, c, d, gu, gc, gd, a, b, g, x0, x1);
}
LX_KERNEL_AVX2 void colour_avx2(const int* u, const int* c, const int* d, const int* gu, const int* gc, const int* gd,
                                int* a, int* b, int* g, int x0, int x1) noexcept {
  colour_body(u, c, d, gu, gc, gd, a, b, g, x0, x1);
}

// A ring of row planes: row y in slot y % slots, each `width` ints.
class Rows {
 public:
  Rows(int slots, int width) : slots_(slots), width_(width), data_(static_cast<std::size_t>(slots) * width) {}
  int* operator[](int y) { return data_.data() + static_cast<std::size_t>(y % slots_) * width_; }

 private:
  int slots_, width_;
  std::vector<int> data_;
};

}  // namespace

void Decoder::bayer_ppg() {
  const int width = imgdata.sizes.width, height = imgdata.sizes.height;
  const unsigned filters = imgdata.idata.filters;
  std::uint16_t(*const image)[4] = imgdata.image;
  const auto fc = [filters](int row, int col) {
    return static_cast<int>((filters >> ((((row << 1) & 14) | (col & 1)) << 1)) & 3);
  };
  const auto pixel = [&](int y, int x) { return image + static_cast<std::size_t>(y) * width + x; };
  // Row y's own values, and its greens.
  const auto own = [&](int y, int* out) {
    const int c0 = fc(y, 0), c1 = fc(y, 1);
    const std::uint16_t(*row)[4] = pixel(y, 0);
    for (int x = 0; x + 1 < width; x += 2) {
      out[x] = row[x][c0];
      out[x + 1] = row[x + 1][c1];
    }
    if (width % 2 != 0) out[width - 1] = row[width - 1][c0];
  };
  const auto greens = [&](int y, int* out) {
    const std::uint16_t(*row)[4] = pixel(y, 0);
    for (int x = 0; x < width; ++x) out[x] = row[x][1];
  };
  const bool avx2 = simd::avx2();
  // Strips of 64 rows: the rows above and below a strip that it reads
  // again cost little beside its own.
  const parallel::Options strips{0, parallel::kStripWork / 64};

  // The border of three pixels: each missing colour the mean of the 3 x 3
  // neighbours of that colour (LibRaw's border_interpolate(3)); then the
  // green of every red and blue site inside from the gradients.
  parallel::for_rows(static_cast<std::uint32_t>(height), strips, [&](std::uint32_t y0, std::uint32_t y1) {
    for (int row = static_cast<int>(y0); row < static_cast<int>(y1); ++row) {
      const bool inner_row = row >= 3 && row < height - 3;
      for (int col = 0; col < width; ++col) {
        if (col == 3 && inner_row) col = width - 3;
        unsigned sum[8] = {};
        for (int y = row - 1; y != row + 2; ++y)
          for (int x = col - 1; x != col + 2; ++x)
            if (y >= 0 && y < height && x >= 0 && x < width) {
              const int f = fc(y, x);
              sum[f] += pixel(y, x)[0][f];
              ++sum[f + 4];
            }
        const int f = fc(row, col);
        for (int c = 0; c < 3; ++c)
          if (c != f && sum[c + 4] != 0) pixel(row, col)[0][c] = static_cast<std::uint16_t>(sum[c] / sum[c + 4]);
      }
    }
    const int first = std::max(static_cast<int>(y0), 3), last = std::min(static_cast<int>(y1), height - 3);
    if (first >= last) return;
    Rows rows(8, width);
    std::vector<int> out(static_cast<std::size_t>(width));
    for (int y = first - 3; y < first + 3; ++y) own(y, rows[y]);
    for (int row = first; row < last; ++row) {
      own(row + 3, rows[row + 3]);
      const int* m[7] = {rows[row - 3], rows[row - 2], rows[row - 1], rows[row], rows[row + 1], rows[row + 2], rows[row + 3]};
      if (avx2)
        green_avx2(m, out.data(), 3, width - 3);
      else
        green_base(m, out.data(), 3, width - 3);
      for (int col = 3 + (fc(row, 3) & 1); col < width - 3; col += 2)
        pixel(row, col)[0][1] = static_cast<std::uint16_t>(out[static_cast<std::size_t>(col)]);
    }
  });

  // Red and blue of every green site from its row and column neighbours;
  // then the missing one of red and blue at the other sites from the
  // diagonal with the smaller gradient (their mean when the two agree).
  parallel::for_rows(static_cast<std::uint32_t>(height), strips, [&](std::uint32_t y0, std::uint32_t y1) {
    const int first = std::max(static_cast<int>(y0), 1), last = std::min(static_cast<int>(y1), height - 1);
    if (first >= last) return;
    Rows values(4, width), green(4, width);
    std::vector<int> across(static_cast<std::size_t>(width)), down(across.size()), diagonal(across.size());
    for (int y = first - 1; y < first + 1; ++y) {
      own(y, values[y]);
      greens(y, green[y]);
    }
    for (int row = first; row < last; ++row) {
      own(row + 1, values[row + 1]);
      greens(row + 1, green[row + 1]);
      if (avx2)
        colour_avx2(values[row - 1], values[row], values[row + 1], green[row - 1], green[row], green[row + 1],
                    across.data(), down.data(), diagonal.data(), 1, width - 1);
      else
        colour_base(values[row - 1], values[row], values[row + 1], green[row - 1], green[row], green[row + 1],
                    across.data(), down.data(), diagonal.data(), 1, width - 1);
      const int green_col = 1 + (fc(row, 2) & 1), across_colour = fc(row, green_col + 1);
      for (int col = green_col; col < width - 1; col += 2) {
        pixel(row, col)[0][across_colour] = static_cast<std::uint16_t>(across[static_cast<std::size_t>(col)]);
        pixel(row, col)[0][2 - across_colour] = static_cast<std::uint16_t>(down[static_cast<std::size_t>(col)]);
      }
      for (int col = 1 + (fc(row, 1) & 1); col < width - 1; col += 2)
        pixel(row, col)[0][2 - fc(row, col)] = static_cast<std::uint16_t>(diagonal[static_cast<std::size_t>(col)]);
    }
  });
}

}  // namespace lx_image::decode::detail
