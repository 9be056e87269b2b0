// The image encoders: one finished 8-bit RGB frame in, the whole file's
// bytes out, or one error text. No file input or output, no state, no lock:
// any number may run at once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "lx_core/settings/export_options.hpp"
#include "lx_image/image.hpp"

namespace lx_image::encode {

// A baseline sequential JPEG of the frame. Quality 0 is taken as 1 and
// values above 100 as 100. `full_chroma` chooses 4:4:4 sampling (else 4:2:0);
// `optimize_huffman` computes Huffman tables for this image (else the
// standard tables). No application segments are written unless `jfif`
// asks for the JFIF header (version 1.01, no unit, density 1:1), which
// browsers and viewers expect of a stand-alone JPEG. A side of 65536
// pixels or more fails with "{w}×{h} is past JPEG's 65535-pixel limit -
// export this one as TIFF or PNG"; an encoder failure (a zero side, a
// buffer shorter than width * height * 3) with "jpeg encode failed: {reason}".
std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const RgbImage& frame, std::uint8_t quality,
                                                                  bool full_chroma, bool optimize_huffman,
                                                                  bool jfif = false);

// encode_jpeg(frame, quality, full_chroma, false) of a frame given a row at
// a time, top to bottom, for a frame never whole in memory: the same bytes,
// holding only the rows of the band being encoded (a frame too small to be
// encoded in bands is held whole). Rows past the height are ignored;
// finish() fails as encode_jpeg would, and with "jpeg encode failed: the
// pixel buffer is shorter than the image" when rows are missing.
class JpegRows {
 public:
  JpegRows(std::uint32_t width, std::uint32_t height, std::uint8_t quality, bool full_chroma);
  JpegRows(JpegRows&&) noexcept;
  ~JpegRows();
  JpegRows(const JpegRows&) = delete;
  JpegRows& operator=(const JpegRows&) = delete;
  // The next row, width x 3 bytes.
  void add(const std::uint8_t* row);
  std::expected<std::vector<std::uint8_t>, std::string> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A PNG of the frame: 8 bits per sample, adaptive row filters, the
// compression level chosen; grey, RGB or RGBA as the frame is. An encoder
// failure (a zero side, a short buffer) fails with "png encode failed:
// {reason}".
std::expected<std::vector<std::uint8_t>, std::string> png(const RgbImage& frame,
                                                          lx_core::settings::PngCompression compression);
std::expected<std::vector<std::uint8_t>, std::string> png(const GrayImage& frame,
                                                          lx_core::settings::PngCompression compression);
std::expected<std::vector<std::uint8_t>, std::string> png(const RgbaImage& frame,
                                                          lx_core::settings::PngCompression compression);
// 16 bits per sample (depth maps).
std::expected<std::vector<std::uint8_t>, std::string> png(const Gray16Image& frame,
                                                          lx_core::settings::PngCompression compression);

// A little-endian baseline TIFF of 8-bit RGB strips of about a million
// bytes, resolution 1/1 without a unit and no software, date or
// description tag. Compression none (Predictor 1), LZW or Deflate at level
// 6 (both with horizontal differencing, Predictor 2). Failures: "tiff:
// {reason}" when the file cannot be started, "tiff encode failed:
// {reason}" while it is written.
std::expected<std::vector<std::uint8_t>, std::string> tiff(const RgbImage& frame,
                                                           lx_core::settings::TiffCompression compression);

// A lossless WebP (one VP8L chunk, no alpha, no metadata). libwebp allows
// at most 16383 pixels a side; larger frames and every other failure give
// "webp encode failed: {reason}".
std::expected<std::vector<std::uint8_t>, std::string> webp_lossless(const RgbImage& frame);

}  // namespace lx_image::encode
