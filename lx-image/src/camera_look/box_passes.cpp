// Integer box passes; see box_passes.hpp.
#include "camera_look/box_passes.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "lx_image/parallel.hpp"

namespace lx_image::camera_look::box_passes {
namespace {

// floor(n / d) for the numerators of one pass, by a multiply and a shift
// when the largest numerator allows it (Granlund and Montgomery: with
// m = ceil(2^48 / d) the quotient is exact for every n <= most as long as
// most * d < 2^48), else by a plain division.
class Divider {
 public:
  Divider(std::uint64_t d, std::uint64_t most) : d_(d), m_(((std::uint64_t{1} << 48) + d - 1) / d) {
    fast_ = d < (std::uint64_t{1} << 24) && most < (std::uint64_t{1} << 48) / d;
  }
  std::uint64_t operator()(std::uint64_t n) const noexcept { return fast_ ? (n * m_) >> 48 : n / d_; }
  // The same with the choice made once, outside a pass's inner loop.
  template <bool Fast>
  std::uint64_t divide(std::uint64_t n) const noexcept {
    if constexpr (Fast)
      return (n * m_) >> 48;
    else
      return n / d_;
  }
  bool fast() const noexcept { return fast_; }

 private:
  std::uint64_t d_;
  std::uint64_t m_;
  bool fast_ = false;
};

template <class T>
Divider divider_for(std::uint32_t r) {
  const std::uint64_t d = 2 * std::uint64_t{r} + 1;
  return Divider(d, std::uint64_t{std::numeric_limits<T>::max()} * d + r);
}

// Columns handled together by one task of the column pass, and the rows of
// one task: each row read is one contiguous run long enough that walking
// down the plane does not cost a page-table lookup per few samples.
constexpr std::uint32_t kColumnBlock = 1024;
constexpr std::uint32_t kRowBand = 64;

}  // namespace

template <class T>
void blur_rows(const T* src, T* dst, std::uint32_t w, std::uint32_t h, std::uint32_t r) {
  if (w == 0 || h == 0) return;
  const Divider div = divider_for<T>(r);
  const std::int64_t last = w - 1;
  const auto pass = [&]<bool Fast>() {
    parallel::for_rows(h, w, [&](std::uint32_t y0, std::uint32_t y1) {
      for (std::uint32_t y = y0; y < y1; ++y) {
        const T* in = src + std::size_t{y} * w;
        T* out = dst + std::size_t{y} * w;
        std::uint64_t sum = 0;
        for (std::int64_t k = -static_cast<std::int64_t>(r); k <= static_cast<std::int64_t>(r); ++k)
          sum += in[std::clamp<std::int64_t>(k, 0, last)];
        for (std::int64_t j = 0; j <= last; ++j) {
          out[j] = static_cast<T>(div.template divide<Fast>(sum + r));
          sum += in[std::min<std::int64_t>(j + r + 1, last)];
          sum -= in[std::max<std::int64_t>(j - r, 0)];
        }
      }
    });
  };
  if (div.fast())
    pass.template operator()<true>();
  else
    pass.template operator()<false>();
}

template <class T>
void blur_cols(const T* src, T* dst, std::uint32_t w, std::uint32_t h, std::uint32_t r) {
  if (w == 0 || h == 0) return;
  const Divider div = divider_for<T>(r);
  const std::int64_t last = h - 1;
  // Tasks are bands of rows across blocks of columns: each starts its
  // running sums afresh at its band's first row, so any cut gives the same
  // integers.
  const std::uint32_t blocks = (w + kColumnBlock - 1) / kColumnBlock;
  const std::uint32_t bands = (h + kRowBand - 1) / kRowBand;
  const auto pass = [&]<bool Fast>() {
    parallel::for_rows(blocks * bands, std::size_t{kRowBand} * kColumnBlock, [&](std::uint32_t t0, std::uint32_t t1) {
      std::vector<std::uint64_t> sums(kColumnBlock);
      for (std::uint32_t task = t0; task < t1; ++task) {
        const std::uint32_t x0 = (task % blocks) * kColumnBlock;
        const std::uint32_t n = std::min(kColumnBlock, w - x0);
        const std::int64_t y0 = std::int64_t{task / blocks} * kRowBand;
        const std::int64_t y1 = std::min<std::int64_t>(y0 + kRowBand, h);
        std::fill(sums.begin(), sums.begin() + n, 0);
        for (std::int64_t k = y0 - static_cast<std::int64_t>(r); k <= y0 + static_cast<std::int64_t>(r); ++k) {
          const T* in = src + std::size_t(std::clamp<std::int64_t>(k, 0, last)) * w + x0;
          for (std::uint32_t i = 0; i < n; ++i) sums[i] += in[i];
        }
        for (std::int64_t y = y0; y < y1; ++y) {
          T* out = dst + std::size_t(y) * w + x0;
          const T* add = src + std::size_t(std::min<std::int64_t>(y + r + 1, last)) * w + x0;
          const T* sub = src + std::size_t(std::max<std::int64_t>(y - r, 0)) * w + x0;
          for (std::uint32_t i = 0; i < n; ++i) {
            out[i] = static_cast<T>(div.template divide<Fast>(sums[i] + r));
            sums[i] += add[i];
            sums[i] -= sub[i];
          }
        }
      }
    });
  };
  if (div.fast())
    pass.template operator()<true>();
  else
    pass.template operator()<false>();
}

template <class T>
void blur(T* plane, T* scratch, std::uint32_t w, std::uint32_t h, std::uint32_t r, int times) {
  for (int i = 0; i < times; ++i) {
    blur_rows(plane, scratch, w, h, r);
    blur_cols(scratch, plane, w, h, r);
  }
}

template void blur_rows<std::uint8_t>(const std::uint8_t*, std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t);
template void blur_rows<std::uint16_t>(const std::uint16_t*, std::uint16_t*, std::uint32_t, std::uint32_t,
                                       std::uint32_t);
template void blur_cols<std::uint8_t>(const std::uint8_t*, std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t);
template void blur_cols<std::uint16_t>(const std::uint16_t*, std::uint16_t*, std::uint32_t, std::uint32_t,
                                       std::uint32_t);
template void blur<std::uint8_t>(std::uint8_t*, std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t, int);
template void blur<std::uint16_t>(std::uint16_t*, std::uint16_t*, std::uint32_t, std::uint32_t, std::uint32_t, int);

}  // namespace lx_image::camera_look::box_passes
