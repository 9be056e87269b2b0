// Our own colour path for RAW files: the sensor's true saturation level, the
// Panasonic black-level correction, daylight white balance from the camera
// matrix, the camera-to-sRGB matrix, and the rendering of a demosaiced
// three-colour intermediate into 16-bit sRGB with a soft floor against
// negative colours, a highlight desaturation guided by a blurred clipping
// measure, and a highlight shoulder.
//
// The working space is linear sRGB with a D65 white; all arithmetic is
// single precision. Nothing here fails or logs: a function answers none when
// its inputs allow no result and the RAW development takes its fallback.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "lx_image/image.hpp"

namespace lx_image::raw_color {

using Mat3 = std::array<float, 9>;            // row-major
using Multipliers = std::array<float, 3>;     // red, green (1), blue
using Rgb = std::array<float, 3>;

// sRGB (linear, D65) to XYZ.
inline constexpr Mat3 kSrgbToXyz = {0.4124564f, 0.3575761f, 0.1804375f,  //
                                    0.2126729f, 0.7151522f, 0.0721750f,  //
                                    0.0193339f, 0.1191920f, 0.9503041f};

// The EXIF light-source code of D65.
inline constexpr std::uint16_t kD65 = 21;

struct Rect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// One colour matrix of the decoder: XYZ-to-camera, camera rows, XYZ columns,
// row-major; usable with exactly 9 values.
struct ColorMatrix {
  std::uint16_t illuminant = 0;
  std::vector<float> values;
};

// The raw samples, one per photosite, row-major: 16-bit integers or floats.
using Samples = std::variant<std::span<const std::uint16_t>, std::span<const float>>;

// What the colour path reads of the decoder's image.
struct RawImage {
  std::uint32_t width = 0, height = 0;  // the sensor
  Samples samples;
  std::vector<std::uint32_t> white_levels;
  std::optional<float> black_level;      // the first black-level value
  std::string make;
  std::optional<Rect> active_area;
  std::array<std::array<float, 3>, 4> xyz_to_cam{};  // four rows of three
  std::vector<ColorMatrix> color_matrices;           // in the decoder's order
  std::array<float, 4> wb_coeffs{};                  // as shot: red, green, blue, fourth
};

// The level at which the sensor really saturates: a spike of the histogram
// above half the file's white level `wf` with a thin tail, else none.
std::optional<float> sensor_ceiling(const Samples& samples, float wf);

// Panasonic files record a black level fifteen counts low: the corrected
// level when at most 2 % of the active area lies below it.
std::optional<float> panasonic_black(const RawImage& image);

std::optional<Multipliers> daylight_from_matrix(const Mat3& xyz_to_cam);
std::optional<Multipliers> daylight_multipliers(const RawImage& image);
// The camera-to-sRGB matrix M (sRGB = M * camera).
std::optional<Mat3> cam_to_srgb(const RawImage& image);

// One camera pixel (0 black, 1 white) to linear sRGB in [0, 1).
Rgb to_linear_srgb(const Rgb& camera, const Multipliers& g, const Mat3& m, float clip_measure);

// The demosaiced intermediate (width * height camera pixels, interleaved)
// rendered into 16-bit sRGB; none when it holds fewer pixels than that.
// Every pixel goes through to_linear_srgb and the sRGB encoding as vector
// code: each 16-bit sample lies within a few units of what the per-pixel
// functions give (their exp, ln and power are libm's, the rendering's its
// own), the same for any thread count.
std::optional<Rgb16Image> render(std::uint32_t width, std::uint32_t height, std::span<const float> pixels,
                                 const Multipliers& g, const Mat3& m);
// The same over the RAW decoder's own layout of the intermediate: four
// 16-bit samples per camera pixel, the first three used, 65535 white. Gives
// the bytes of render over floats holding v / 65535.
//
// The frame is rendered in bands of rows. `read(y0, y1)`, when given, is
// called on the calling thread once rows y0 ... y1 - 1 of the intermediate
// are read for the last time, so that the caller may release them: the
// intermediate, the measure plane and the frame then never all stand whole
// at once.
using RowsRead = std::function<void(std::uint32_t y0, std::uint32_t y1)>;
std::optional<Rgb16Image> render(std::uint32_t width, std::uint32_t height,
                                 std::span<const std::uint16_t[4]> pixels, const Multipliers& g, const Mat3& m,
                                 const RowsRead& read = {});

// Two running-sum box passes (horizontal, then vertical) of radius r, edges
// repeated, in place (nothing happens to a plane shorter than width * height).
void box_blur(std::vector<float>& plane, std::uint32_t width, std::uint32_t height, std::uint32_t radius);

// (A^T A)^-1 A^T for A of `rows` rows of three (row-major), by Gauss-Jordan
// elimination: three rows of `rows` values.
std::vector<float> pseudo_inverse(std::span<const float> a, std::size_t rows);

}  // namespace lx_image::raw_color
