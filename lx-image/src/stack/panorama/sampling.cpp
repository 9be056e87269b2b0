// The small sampling helpers the layout, the stitcher and the spread share:
// see lx_image/stack/panorama.hpp.
#include <cmath>

#include "bilinear.hpp"
#include "lx_image/luma.hpp"
#include "lx_image/parallel.hpp"
#include "lx_image/stack/panorama.hpp"

namespace lx_image::stack::panorama {

std::optional<std::array<float, 3>> sample_rgb(const Img& image, double x, double y) {
  if (image.width == 0 || image.height == 0) return std::nullopt;
  const auto wm = static_cast<double>(image.width - 1), hm = static_cast<double>(image.height - 1);
  if (!(x >= 0) || !(y >= 0) || x > wm || y > hm) return std::nullopt;
  const auto x0 = static_cast<std::size_t>(std::floor(x)), y0 = static_cast<std::size_t>(std::floor(y));
  const std::size_t x1 = std::min(x0 + 1, image.width - 1), y1 = std::min(y0 + 1, image.height - 1);
  const auto fx = static_cast<float>(x - static_cast<double>(x0)), fy = static_cast<float>(y - static_cast<double>(y0));
  const std::size_t c = image.channels;
  const auto p = [&](std::size_t a, std::size_t b, std::size_t ch) { return image.data[(a + image.width * b) * c + ch]; };
  std::array<float, 3> out{};
  for (std::size_t ch = 0; ch < 3; ++ch)
    out[ch] = bilinear::weights(p(x0, y0, ch), p(x1, y0, ch), p(x0, y1, ch), p(x1, y1, ch), fx, fy);
  return out;
}

Img gray(const Img& image) {
  Img out(image.width, image.height, 1);
  const std::size_t c = image.channels;
  parallel::for_rows(static_cast<std::uint32_t>(image.height), image.width * 3, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::size_t p = std::size_t{y0} * image.width; p < std::size_t{y1} * image.width; ++p) {
      const float* s = image.data.data() + p * c;
      out.data[p] = luma::rec709(s[0], s[1], s[2]);
    }
  });
  return out;
}

std::vector<Point> border(std::size_t width, std::size_t height, std::size_t n) {
  std::vector<Point> out;
  out.reserve(4 * n);
  const double wm = static_cast<double>(width) - 1, hm = static_cast<double>(height) - 1;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(n);
    out.push_back({t * wm, 0});
    out.push_back({wm, t * hm});
    out.push_back({wm - t * wm, hm});
    out.push_back({0, hm - t * hm});
  }
  return out;
}

std::vector<Correspondence> sample(std::span<const Correspondence> pairs) {
  const std::size_t n = pairs.size();
  if (n <= 40) return {pairs.begin(), pairs.end()};
  std::vector<Correspondence> out;
  out.reserve(40);
  for (std::size_t k = 0; k < 40; ++k) out.push_back(pairs[k * n / 40]);
  return out;
}

}  // namespace lx_image::stack::panorama
