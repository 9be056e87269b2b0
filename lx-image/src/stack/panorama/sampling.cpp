// The small sampling helpers the layout, the stitcher and the spread share:
// see lx_image/stack/panorama.hpp.
#include <cmath>

#include "bilinear.hpp"
#include "lx_image/luma.hpp"
#include "lx_image/parallel.hpp"
#include "lx_image/stack/panorama.hpp"

namespace lx_image::stack::panorama {

// Reads colour between pixels, makes grey images, and picks evenly spread points along a frame's
// edge or from a list of pairs.
std::optional<std::array<float, 3>> sample_rgb(const Img& image, double x, double y) {
  const std::size_t c = image.channels;
  return bilinear::rgb_clamped(image.width, image.height, x, y, [&](std::size_t a, std::size_t b, std::size_t ch) {
    return image.data[(a + image.width * b) * c + ch];
  });
}

// Reads three samples from each pixel, so the image needs at least three channels. Each strip
// writes only its own rows.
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
  // Each side starts at its corner and stops short of the next, so no corner is repeated when the
  // frame has some width and height. The sides are interleaved: the points do not come in walking
  // order.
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
  // Even steps through the list: 100 pairs give indices 0, 2, 5, 7 and so on up to 97.
  for (std::size_t k = 0; k < 40; ++k) out.push_back(pairs[k * n / 40]);
  return out;
}

}  // namespace lx_image::stack::panorama
