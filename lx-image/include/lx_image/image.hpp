// The few pixel types of the image library.
//
// Frames are converted at the edges: decoders hand over a DynamicImage in
// whatever kind the codec produced, the develop chain works on 8-bit RGB
// (RgbImage, sRGB-encoded), operators that need light work on the linear
// float frame (engine::LinearImage), and masks are one byte per pixel
// (0 not covered ... 255 fully covered).
//
// Invariant of every Image: data.size() == width * height * Channels,
// row-major, channels interleaved. Width or height 0 means no pixels. The
// samples live in the library's pixel buffers (lx_image/samples.hpp): a
// frame its maker writes whole is made `unfilled`, without a pass of zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "lx_image/samples.hpp"

namespace lx_image {

template <class T, unsigned Channels>
struct Image {
  using Sample = T;
  static constexpr unsigned channels = Channels;

  std::uint32_t width = 0;
  std::uint32_t height = 0;
  samples::Vector<T> data;

  Image() = default;
  // A frame of that size with every sample 0.
  Image(std::uint32_t w, std::uint32_t h) : width(w), height(h), data(std::size_t{w} * h * Channels, T{}) {}
  Image(std::uint32_t w, std::uint32_t h, samples::Vector<T> samples)
      : width(w), height(h), data(std::move(samples)) {}
  // The samples copied from any other vector.
  template <class A>
  Image(std::uint32_t w, std::uint32_t h, const std::vector<T, A>& samples)
      : width(w), height(h), data(samples.begin(), samples.end()) {}
  // A frame of that size whose samples are undefined: for a maker that
  // writes every one of them (its pages are first touched there).
  static Image unfilled(std::uint32_t w, std::uint32_t h) {
    return Image(w, h, samples::Vector<T>(std::size_t{w} * h * Channels));
  }

  // A frame of that size with every pixel set to `pixel`.
  static Image filled(std::uint32_t w, std::uint32_t h, std::span<const T, Channels> pixel) {
    Image image = unfilled(w, h);
    for (std::size_t i = 0; i < image.data.size(); i += Channels)
      for (unsigned c = 0; c < Channels; ++c) image.data[i + c] = pixel[c];
    return image;
  }

  std::size_t pixel_count() const noexcept { return std::size_t{width} * height; }
  bool empty() const noexcept { return width == 0 || height == 0; }
  std::size_t row_stride() const noexcept { return std::size_t{width} * Channels; }

  T* row(std::uint32_t y) noexcept { return data.data() + y * row_stride(); }
  const T* row(std::uint32_t y) const noexcept { return data.data() + y * row_stride(); }
  T* at(std::uint32_t x, std::uint32_t y) noexcept { return row(y) + std::size_t{x} * Channels; }
  const T* at(std::uint32_t x, std::uint32_t y) const noexcept { return row(y) + std::size_t{x} * Channels; }

  bool operator==(const Image&) const = default;
};

// The working frame: 8-bit RGB, sRGB-encoded.
using RgbImage = Image<std::uint8_t, 3>;
using RgbaImage = Image<std::uint8_t, 4>;
using Rgb16Image = Image<std::uint16_t, 3>;
using Rgba16Image = Image<std::uint16_t, 4>;
using GrayImage = Image<std::uint8_t, 1>;
using GrayAlphaImage = Image<std::uint8_t, 2>;
using Gray16Image = Image<std::uint16_t, 1>;
using GrayAlpha16Image = Image<std::uint16_t, 2>;
using Rgb32FImage = Image<float, 3>;
using Rgba32FImage = Image<float, 4>;

// One byte per pixel: 0 not covered ... 255 fully covered.
using Mask = GrayImage;

// A decoded frame in the kind its codec produced (not yet upright).
using DynamicImage = std::variant<GrayImage, GrayAlphaImage, RgbImage, RgbaImage, Gray16Image, GrayAlpha16Image,
                                  Rgb16Image, Rgba16Image, Rgb32FImage, Rgba32FImage>;

std::uint32_t width_of(const DynamicImage& image) noexcept;
std::uint32_t height_of(const DynamicImage& image) noexcept;

// The plain conversions of decoded frames (no dither): grey is copied into
// all three channels, alpha is dropped, 16-bit samples become round(v / 257),
// float samples clamp(v, 0, 1) scaled to the target range and rounded half
// away from zero (NaN reads as 0).
RgbImage to_rgb8(const DynamicImage& image);
Rgb16Image to_rgb16(const DynamicImage& image);
// The same with straight alpha: the frame's own, else opaque (255).
RgbaImage to_rgba8(const DynamicImage& image);

// A one-channel mask as an RGB frame with the value in every channel, and back
// (the first channel).
RgbImage mask_to_rgb(const Mask& mask);
Mask first_channel(const RgbImage& frame);

}  // namespace lx_image
