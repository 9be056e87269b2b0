// Plain conversions between the decoded pixel kinds.
#include "lx_image/image.hpp"

#include <limits>
#include <type_traits>

#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"

namespace lx_image {
namespace {

// Converts decoded images to RGB or RGBA with 8-bit or 16-bit samples, and masks to and from RGB.
// The public functions unwrap the variant with std::visit and pass the concrete image to to_rgb,
// which arranges the channels and sends each sample through convert_sample. Sample types are
// settled at compile time, so a pair without a branch stops at the static_assert instead of
// converting wrongly.
template <class Out, class In>
Out convert_sample(In v) noexcept {
  if constexpr (std::is_same_v<Out, In>) {
    return v;
  } else if constexpr (std::is_same_v<Out, std::uint8_t> && std::is_same_v<In, std::uint16_t>) {
    // Adding 128, half of 257 rounded down, makes the division round: 128 gives 0, 129 gives 1 and
    // 65535 gives 255.
    return static_cast<std::uint8_t>((std::uint32_t{v} + 128) / 257);  // round(v / 257)
  } else if constexpr (std::is_same_v<Out, std::uint16_t> && std::is_same_v<In, std::uint8_t>) {
    // 257 maps 255 to exactly 65535, and the branch above turns each such value back into the byte
    // it came from.
    return static_cast<std::uint16_t>(v * 257);
  } else if constexpr (std::is_same_v<Out, std::uint8_t> && std::is_same_v<In, float>) {
    return num::to_u8(num::clamp(v, 0.0f, 1.0f) * 255.0f);
  } else {
    static_assert(std::is_same_v<Out, std::uint16_t> && std::is_same_v<In, float>);
    // A NaN fails this comparison and becomes 0, so the scaled value below stays within 0 to
    // 65535.
    float c = v > 0.0f ? v : 0.0f;
    c = c < 1.0f ? c : 1.0f;
    return num::to_u16(c * 65535.0f);
  }
}

// Grey into all three colour channels; with OC = 4 the alpha channel is
// the input's own, or opaque when it has none.
template <class Out, unsigned OC = 3, class T, unsigned C>
Image<Out, OC> to_rgb(const Image<T, C>& in) {
  static_assert(OC == 3 || OC == 4);
  const std::size_t n = in.pixel_count();
  // A buffer too short for its stated size is not read at all; the caller gets an image of the
  // same size with nothing converted into it.
  if (in.data.size() < n * C) return Image<Out, OC>(in.width, in.height);
  auto out = Image<Out, OC>::unfilled(in.width, in.height);  // every sample is written below
  constexpr Out opaque = std::numeric_limits<Out>::max();
  parallel::for_rows(in.height, std::size_t{in.width} * OC, [&](std::uint32_t y0, std::uint32_t y1) {
    const std::size_t w = in.width;
    for (std::uint32_t y = y0; y < y1; ++y) {
      const T* src = in.row(y);
      Out* dst = out.row(y);
      for (std::size_t x = 0; x < w; ++x) {
        if constexpr (C >= 3) {
          for (unsigned c = 0; c < 3; ++c) dst[x * OC + c] = convert_sample<Out>(src[x * C + c]);
        } else {
          const Out g = convert_sample<Out>(src[x * C]);
          dst[x * OC] = g;
          dst[x * OC + 1] = g;
          dst[x * OC + 2] = g;
        }
        // Two-channel input is grey plus alpha, so its last sample is the alpha, as with four
        // channels. With OC = 3 the alpha is dropped without blending.
        if constexpr (OC == 4) {
          if constexpr (C == 2 || C == 4)
            dst[x * 4 + 3] = convert_sample<Out>(src[x * C + C - 1]);
          else
            dst[x * 4 + 3] = opaque;
        }
      }
    }
  });
  return out;
}

}  // namespace

std::uint32_t width_of(const DynamicImage& image) noexcept {
  return std::visit([](const auto& i) { return i.width; }, image);
}
std::uint32_t height_of(const DynamicImage& image) noexcept {
  return std::visit([](const auto& i) { return i.height; }, image);
}

RgbImage to_rgb8(const DynamicImage& image) {
  return std::visit([](const auto& i) { return to_rgb<std::uint8_t>(i); }, image);
}

RgbaImage to_rgba8(const DynamicImage& image) {
  return std::visit([](const auto& i) { return to_rgb<std::uint8_t, 4>(i); }, image);
}

Rgb16Image to_rgb16(const DynamicImage& image) {
  return std::visit([](const auto& i) { return to_rgb<std::uint16_t>(i); }, image);
}

RgbImage mask_to_rgb(const Mask& mask) { return to_rgb<std::uint8_t>(mask); }

// Keeps the first of every three samples, so (10, 20, 30) gives 10. That is enough for a frame
// from mask_to_rgb, which repeats the grey in all three.
Mask first_channel(const RgbImage& frame) {
  Mask out(frame.width, frame.height);
  const std::size_t n = frame.pixel_count();
  for (std::size_t i = 0; i < n; ++i) out.data[i] = frame.data[i * 3];
  return out;
}

}  // namespace lx_image
