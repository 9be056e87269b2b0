// The float image of every merge, and the Burt-Adelson pyramid operations on
// it: the separable 5-tap binomial reduce (down) and expand (up), the
// Gaussian and Laplacian pyramids and the collapse of a Laplacian pyramid.
//
// Both kernels read past an edge through one mirror rule: index -1 reads 1,
// index n reads n - 2 (the edge sample is not repeated), and the result is
// clamped so that axes of one or two samples work too. Sums run from zero in
// tap order in 32-bit floats, each output row computed from its inputs
// alone, so results are the same bits for any thread count.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "lx_image/plane.hpp"
#include "lx_image/samples.hpp"

namespace lx_image::stack::pyramid {

// An image's samples: frame-sized blocks on huge pages, elements made
// without a value left unwritten (lx_image/samples.hpp). An image is the one
// float image shape (lx_image/plane.hpp) on that storage.
using Samples = lx_image::samples::Vector<float>;

struct Img : BasicPlane<Samples> {
  // Empty, with no channels.
  Img() : BasicPlane{{}, 0, 0, 0} {}
  // Zero-filled.
  Img(std::size_t w, std::size_t h, std::size_t c);
  Img(std::size_t w, std::size_t h, std::size_t c, Samples samples) : BasicPlane{std::move(samples), w, h, c} {}
  template <class A>
  Img(std::size_t w, std::size_t h, std::size_t c, const std::vector<float, A>& samples)
      : BasicPlane{Samples(samples.begin(), samples.end()), w, h, c} {}
  // Samples left unwritten, for a maker that writes every one of them.
  static Img unfilled(std::size_t w, std::size_t h, std::size_t c) { return Img(w, h, c, Samples(w * h * c)); }

  // A one-channel image whose pixel p is fn(the channels of pixel p).
  Img map_pixels(const std::function<float(std::span<const float>)>& fn) const;

  bool operator==(const Img&) const = default;
};

// The mirror rule for a tap at index i on an axis of n samples.
std::size_t mirror(std::ptrdiff_t i, std::size_t n) noexcept;

// max(1, ceil(w/2)) x max(1, ceil(h/2)), weights 1/16, 1/4, 3/8, 1/4, 1/16.
Img down(const Img& image);
// Exactly width x height; even outputs 1/8, 3/4, 1/8, odd ones 1/2, 1/2.
Img up(const Img& image, std::size_t width, std::size_t height);
// fine - up(coarse, fine's size), sample by sample, in place: a Laplacian
// level made from two Gaussian levels without a third plane.
void subtract_expanded(Img& fine, const Img& coarse);
// max(n, 1) levels, level 0 the image (taken by value: a caller that hands
// over its image spares the copy).
std::vector<Img> gaussian(Img image, std::size_t levels);
// n >= 1 levels: G_k - up(G_k+1) and the coarsest Gaussian level last.
std::vector<Img> laplacian(Img image, std::size_t levels);
// The image a Laplacian pyramid came from; `levels` must not be empty (taken
// by value: a caller that hands the pyramid over spares its copy).
Img collapse(std::vector<Img> levels);

}  // namespace lx_image::stack::pyramid
