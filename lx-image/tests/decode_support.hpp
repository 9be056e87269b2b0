// Helpers of the decoding tests: a scratch folder per test, files written
// from bytes or frames, and the sampling factors of a JPEG.
#pragma once

#include <jpeglib.h>
#include <tiffio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lx_image/encode.hpp"
#include "lx_image/image.hpp"

namespace lx_image::test {

class ScratchDir {
 public:
  ScratchDir() {
    static std::atomic<int> n{0};
    path_ = std::filesystem::temp_directory_path() /
            ("lx_image_test_" + std::to_string(::getpid()) + "_" + std::to_string(n.fetch_add(1)));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_bytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<std::uint8_t> jpeg_of(const RgbImage& frame, std::uint8_t quality = 90) {
  auto bytes = encode::encode_jpeg(frame, quality, true, false);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// A JPEG written by libjpeg itself, in forms our encoder never writes:
// progressive, of the luma alone, or with restart markers every
// `restart_rows` rows of blocks or every `restart_interval` blocks.
struct LibjpegForm {
  bool progressive = false;
  bool grey = false;
  int quality = 75;
  unsigned restart_rows = 0, restart_interval = 0;
};
inline std::vector<std::uint8_t> libjpeg_of(const RgbImage& frame, const LibjpegForm& form = {}) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = frame.width;
  cinfo.image_height = frame.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, form.quality, TRUE);
  if (form.grey) jpeg_set_colorspace(&cinfo, JCS_GRAYSCALE);
  if (form.progressive) jpeg_simple_progression(&cinfo);
  cinfo.restart_in_rows = static_cast<int>(form.restart_rows);
  cinfo.restart_interval = form.restart_interval;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<std::uint8_t*>(frame.row(cinfo.next_scanline));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<std::uint8_t> bytes(out, out + size);
  std::free(out);
  return bytes;
}

// libjpeg's own decompressor over `bytes`, its header read (libjpeg's
// default error handling: a damaged fixture ends the test program).
struct LibjpegReader {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  explicit LibjpegReader(const std::vector<std::uint8_t>& bytes) {
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
  }
  ~LibjpegReader() { jpeg_destroy_decompress(&cinfo); }
  LibjpegReader(const LibjpegReader&) = delete;
  LibjpegReader& operator=(const LibjpegReader&) = delete;
};

// The JPEG decoded to RGB by libjpeg itself at 1/`scale_denom` of its size.
inline RgbImage libjpeg_decoded(const std::vector<std::uint8_t>& bytes, unsigned scale_denom = 1) {
  LibjpegReader reader(bytes);
  jpeg_decompress_struct& cinfo = reader.cinfo;
  cinfo.out_color_space = JCS_RGB;
  cinfo.scale_num = 1;
  cinfo.scale_denom = scale_denom;
  jpeg_start_decompress(&cinfo);
  RgbImage frame(cinfo.output_width, cinfo.output_height);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = frame.at(0, cinfo.output_scanline);
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  return frame;
}

// An 8-bit RGB TIFF of the frame (uncompressed unless asked, one strip
// unless asked, with an Orientation field when given).
inline void write_tiff(const std::filesystem::path& p, const RgbImage& f, std::uint16_t compression = COMPRESSION_NONE,
                       std::optional<std::uint16_t> orientation = std::nullopt, std::uint32_t rows_per_strip = 0) {
  TIFF* t = TIFFOpen(p.c_str(), "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, f.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, f.height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows_per_strip == 0 ? f.height : rows_per_strip);
  if (orientation) TIFFSetField(t, TIFFTAG_ORIENTATION, *orientation);
  for (std::uint32_t y = 0; y < f.height; ++y) TIFFWriteScanline(t, const_cast<std::uint8_t*>(f.row(y)), y, 0);
  TIFFClose(t);
}

// A JPEG with an APP1 EXIF segment carrying only an Orientation field.
inline std::vector<std::uint8_t> tiff_exif_block(std::uint16_t orientation) {
  // Little-endian TIFF header, IFD0 with one SHORT entry, no next IFD.
  return {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0,
          static_cast<std::uint8_t>(orientation & 0xFF), static_cast<std::uint8_t>(orientation >> 8), 0, 0, 0, 0, 0, 0};
}

inline std::vector<std::uint8_t> with_exif_orientation(std::vector<std::uint8_t> jpeg, std::uint16_t orientation) {
  std::vector<std::uint8_t> payload = {'E', 'x', 'i', 'f', 0, 0};
  const auto tiff = tiff_exif_block(orientation);
  payload.insert(payload.end(), tiff.begin(), tiff.end());
  const std::size_t len = payload.size() + 2;
  std::vector<std::uint8_t> seg = {0xFF, 0xE1, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  seg.insert(seg.end(), payload.begin(), payload.end());
  jpeg.insert(jpeg.begin() + 2, seg.begin(), seg.end());
  return jpeg;
}

struct Sampling {
  int luma_h = 0, luma_v = 0, chroma_h = 0, chroma_v = 0;
  bool progressive = false;
};

inline Sampling jpeg_sampling(const std::vector<std::uint8_t>& bytes) {
  const LibjpegReader reader(bytes);
  const jpeg_decompress_struct& cinfo = reader.cinfo;
  return {cinfo.comp_info[0].h_samp_factor, cinfo.comp_info[0].v_samp_factor, cinfo.comp_info[1].h_samp_factor,
          cinfo.comp_info[1].v_samp_factor, cinfo.progressive_mode != 0};
}

// The shared real-file fixtures: beside the clone, or beside a folder above
// it (a worktree sits one level deeper than the main clone).
inline std::filesystem::path fixtures_dir() {
  const std::filesystem::path configured(QUILLMERE_FIXTURES_DIR);
  if (std::filesystem::exists(configured)) return configured;
  for (std::filesystem::path p = std::filesystem::path(QUILLMERE_SOURCE_DIR); p.has_relative_path(); p = p.parent_path())
    if (std::filesystem::exists(p / "shared" / "fixtures")) return p / "shared" / "fixtures";
  return configured;
}

}  // namespace lx_image::test
