// The decoder's own loops; see raw_decoder.hpp. Each is LibRaw's loop of
// the same name done row by row on the pool, with LibRaw's integer
// arithmetic (int sums, arithmetic shifts, the same clamps), so the bytes
// are LibRaw's.
#include "decode/raw_decoder.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "lx_image/parallel.hpp"
#include "simd.hpp"

namespace lx_image::decode::detail {
namespace {

std::atomic<bool> ours{true};

int clip16(int v) { return std::clamp(v, 0, 65535); }

// LibRaw's ULIM: x limited to the range between y and z, whichever is lower.
int between(int x, int y, int z) { return y < z ? std::clamp(x, y, z) : std::clamp(x, z, y); }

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

void Decoder::bayer_ppg() {
  const int width = imgdata.sizes.width, height = imgdata.sizes.height;
  const unsigned filters = imgdata.idata.filters;
  std::uint16_t(*const image)[4] = imgdata.image;
  const auto fc = [filters](int row, int col) {
    return static_cast<int>((filters >> ((((row << 1) & 14) | (col & 1)) << 1)) & 3);
  };
  const int dir[5] = {1, width, -1, -width, 1};
  const std::size_t row_work = static_cast<std::size_t>(width) * 4;

  // The border of three pixels: each missing colour the mean of the 3 x 3
  // neighbours of that colour (LibRaw's border_interpolate(3)); then the
  // green of every red and blue site inside from the gradients.
  parallel::for_rows(static_cast<std::uint32_t>(height), row_work, [&](std::uint32_t y0, std::uint32_t y1) {
    for (int row = static_cast<int>(y0); row < static_cast<int>(y1); ++row) {
      const bool inner_row = row >= 3 && row < height - 3;
      for (int col = 0; col < width; ++col) {
        if (col == 3 && inner_row) col = width - 3;
        unsigned sum[8] = {};
        for (int y = row - 1; y != row + 2; ++y)
          for (int x = col - 1; x != col + 2; ++x)
            if (y >= 0 && y < height && x >= 0 && x < width) {
              const int f = fc(y, x);
              sum[f] += image[static_cast<std::size_t>(y) * width + x][f];
              ++sum[f + 4];
            }
        const int f = fc(row, col);
        for (int c = 0; c < 3; ++c)
          if (c != f && sum[c + 4] != 0)
            image[static_cast<std::size_t>(row) * width + col][c] = static_cast<std::uint16_t>(sum[c] / sum[c + 4]);
      }
      if (!inner_row) continue;
      for (int col = 3 + (fc(row, 3) & 1), c = fc(row, col); col < width - 3; col += 2) {
        std::uint16_t(*const pix)[4] = image + static_cast<std::size_t>(row) * width + col;
        int diff[2], guess[2];
        for (int i = 0; i < 2; ++i) {
          const int d = dir[i];
          guess[i] = (pix[-d][1] + pix[0][c] + pix[d][1]) * 2 - pix[-2 * d][c] - pix[2 * d][c];
          diff[i] = (std::abs(pix[-2 * d][c] - pix[0][c]) + std::abs(pix[2 * d][c] - pix[0][c]) +
                     std::abs(pix[-d][1] - pix[d][1])) * 3 +
                    (std::abs(pix[3 * d][1] - pix[d][1]) + std::abs(pix[-3 * d][1] - pix[-d][1])) * 2;
        }
        const int i = diff[0] > diff[1] ? 1 : 0;
        const int d = dir[i];
        pix[0][1] = static_cast<std::uint16_t>(between(guess[i] >> 2, pix[d][1], pix[-d][1]));
      }
    }
  });

  // Red and blue of every green site from its row and column neighbours;
  // then the missing one of red and blue at the other sites from the
  // diagonal with the smaller gradient (their mean when the two agree).
  parallel::for_rows(static_cast<std::uint32_t>(height), row_work, [&](std::uint32_t y0, std::uint32_t y1) {
    const int first = std::max(static_cast<int>(y0), 1), last = std::min(static_cast<int>(y1), height - 1);
    for (int row = first; row < last; ++row) {
      for (int col = 1 + (fc(row, 2) & 1), c = fc(row, col + 1); col < width - 1; col += 2) {
        std::uint16_t(*const pix)[4] = image + static_cast<std::size_t>(row) * width + col;
        for (int i = 0; i < 2; c = 2 - c, ++i) {
          const int d = dir[i];
          pix[0][c] = static_cast<std::uint16_t>(
              clip16((pix[-d][c] + pix[d][c] + 2 * pix[0][1] - pix[-d][1] - pix[d][1]) >> 1));
        }
      }
      for (int col = 1 + (fc(row, 1) & 1), c = 2 - fc(row, col); col < width - 1; col += 2) {
        std::uint16_t(*const pix)[4] = image + static_cast<std::size_t>(row) * width + col;
        int diff[2], guess[2];
        for (int i = 0; i < 2; ++i) {
          const int d = dir[i] + dir[i + 1];
          diff[i] = std::abs(pix[-d][c] - pix[d][c]) + std::abs(pix[-d][1] - pix[0][1]) +
                    std::abs(pix[d][1] - pix[0][1]);
          guess[i] = pix[-d][c] + pix[d][c] + 2 * pix[0][1] - pix[-d][1] - pix[d][1];
        }
        if (diff[0] != diff[1])
          pix[0][c] = static_cast<std::uint16_t>(clip16(guess[diff[0] > diff[1] ? 1 : 0] >> 1));
        else
          pix[0][c] = static_cast<std::uint16_t>(clip16((guess[0] + guess[1]) >> 2));
      }
    }
  });
}

}  // namespace lx_image::decode::detail
