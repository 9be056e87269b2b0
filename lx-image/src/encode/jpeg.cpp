// JPEG encoding through libjpeg(-turbo)'s classic interface, which lets us
// set the sampling factors and the Huffman optimisation directly.
//
// libjpeg reports fatal errors through error_exit, which must not return;
// we leave with longjmp back into a frame that holds only plain C objects,
// so no C++ destructor is skipped.
#include "lx_image/encode.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <jpeglib.h>

#include "lx_image/parallel.hpp"

namespace lx_image::encode {
namespace {

struct ErrorManager {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->text);
  std::longjmp(err->jump, 1);
}

void on_message(j_common_ptr) {}  // warnings are not worth a line of output

// Returns 0 and fills *out / *out_size (malloc'd) on success, else 1 with
// the reason in err->text. Only plain C objects live in this frame.
int compress(const std::uint8_t* pixels, std::uint32_t w, std::uint32_t h, int quality, bool full_chroma,
             bool optimize, ErrorManager* err, unsigned char** out, unsigned long* out_size) {
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&err->mgr);
  err->mgr.error_exit = on_error;
  err->mgr.output_message = on_message;
  if (setjmp(err->jump)) {
    jpeg_destroy_compress(&cinfo);
    return 1;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, out_size);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.comp_info[0].h_samp_factor = full_chroma ? 1 : 2;
  cinfo.comp_info[0].v_samp_factor = full_chroma ? 1 : 2;
  for (int c = 1; c < 3; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  cinfo.optimize_coding = optimize ? TRUE : FALSE;
  cinfo.restart_interval = 0;
  cinfo.write_JFIF_header = FALSE;  // no application segments at this stage
  cinfo.dct_method = JDCT_ISLOW;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels + std::size_t{cinfo.next_scanline} * w * 3);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return 0;
}

// One encoding of the whole frame, or of a band of its rows.
std::expected<std::vector<std::uint8_t>, std::string> encode_rows(const std::uint8_t* pixels, std::uint32_t w,
                                                                  std::uint32_t h, int quality, bool full_chroma,
                                                                  bool optimize) {
  ErrorManager err{};
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  const int rc = compress(pixels, w, h, quality, full_chroma, optimize, &err, &out, &out_size);
  if (rc != 0) {
    std::free(out);
    return std::unexpected(fmt::format("jpeg encode failed: {}", err.text));
  }
  std::vector<std::uint8_t> bytes(out, out + out_size);
  std::free(out);
  return bytes;
}

// Where a libjpeg stream's scan data starts: the offset of its SOS marker
// and the first byte after the SOS segment; nullopt when malformed.
std::optional<std::pair<std::size_t, std::size_t>> scan_of(const std::vector<std::uint8_t>& b) {
  std::size_t i = 2;
  while (i + 4 <= b.size() && b[i] == 0xFF) {
    const std::size_t len = (std::size_t{b[i + 2]} << 8) | b[i + 3];
    if (b[i + 1] == 0xDA) return std::pair{i, i + 2 + len};
    i += 2 + len;
  }
  return std::nullopt;
}

// Frames of at least this many pixels are encoded in bands at once.
constexpr std::size_t kBandedPixels = 1'000'000;

// The frame encoded as bands of MCU rows on the data-parallel pool and
// joined into one baseline stream with a restart marker between bands.
// Each band starts its DC prediction afresh, exactly as decoding restarts
// after a restart marker, and with the standard Huffman tables every band
// is coded alike: the file decodes to the same pixels as one encoded in a
// single pass. nullopt when banding does not apply.
std::optional<std::expected<std::vector<std::uint8_t>, std::string>> encode_banded(const RgbImage& frame, int quality,
                                                                                  bool full_chroma) {
  const unsigned threads = parallel::concurrency();
  if (threads < 2 || frame.pixel_count() < kBandedPixels) return std::nullopt;
  const std::uint32_t mcu = full_chroma ? 8 : 16;
  const std::uint32_t mcu_rows = (frame.height + mcu - 1) / mcu;
  const std::uint32_t mcus_per_row = (frame.width + mcu - 1) / mcu;
  // A few bands per worker, each within a restart interval's 16-bit count.
  std::uint32_t band_rows = std::max<std::uint32_t>(4, (mcu_rows + 2 * threads - 1) / (2 * threads));
  band_rows = std::min<std::uint32_t>(band_rows, 65535 / mcus_per_row);
  if (band_rows == 0) return std::nullopt;
  const std::uint32_t bands = (mcu_rows + band_rows - 1) / band_rows;
  if (bands < 2) return std::nullopt;

  std::vector<std::expected<std::vector<std::uint8_t>, std::string>> parts(bands);
  parallel::for_rows(bands, parallel::Options{0, parallel::kStripWork}, [&](std::uint32_t b0, std::uint32_t b1) {
    for (std::uint32_t b = b0; b < b1; ++b) {
      const std::uint32_t y0 = b * band_rows * mcu;
      const std::uint32_t rows = std::min(frame.height - y0, band_rows * mcu);
      parts[b] = encode_rows(frame.data.data() + std::size_t{y0} * frame.width * 3, frame.width, rows, quality,
                             full_chroma, false);
    }
  });
  for (auto& p : parts)
    if (!p) return std::move(p);

  const auto head = scan_of(*parts[0]);
  if (!head) return std::nullopt;
  std::vector<std::uint8_t> out(parts[0]->begin(), parts[0]->begin() + static_cast<std::ptrdiff_t>(head->first));
  // The frame header names the whole height.
  for (std::size_t i = 2; i + 7 <= out.size();) {
    const std::size_t len = (std::size_t{out[i + 2]} << 8) | out[i + 3];
    if (out[i + 1] == 0xC0 || out[i + 1] == 0xC1) {
      out[i + 5] = static_cast<std::uint8_t>(frame.height >> 8);
      out[i + 6] = static_cast<std::uint8_t>(frame.height & 0xFF);
    }
    i += 2 + len;
  }
  const std::uint32_t interval = band_rows * mcus_per_row;
  const std::uint8_t dri[] = {0xFF, 0xDD, 0x00, 0x04, static_cast<std::uint8_t>(interval >> 8),
                              static_cast<std::uint8_t>(interval & 0xFF)};
  out.insert(out.end(), std::begin(dri), std::end(dri));
  out.insert(out.end(), parts[0]->begin() + static_cast<std::ptrdiff_t>(head->first),
             parts[0]->begin() + static_cast<std::ptrdiff_t>(head->second));
  for (std::uint32_t b = 0; b < bands; ++b) {
    const std::vector<std::uint8_t>& part = *parts[b];
    const auto scan = scan_of(part);
    if (!scan || part.size() < scan->second + 2 || part[part.size() - 2] != 0xFF || part.back() != 0xD9)
      return std::nullopt;
    out.insert(out.end(), part.begin() + static_cast<std::ptrdiff_t>(scan->second), part.end() - 2);
    if (b + 1 < bands) {
      out.push_back(0xFF);
      out.push_back(static_cast<std::uint8_t>(0xD0 + b % 8));
    }
  }
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

}  // namespace

static std::expected<std::vector<std::uint8_t>, std::string> encode_plain(const RgbImage& frame, std::uint8_t quality,
                                                                          bool full_chroma, bool optimize_huffman) {
  if (frame.width >= 65536 || frame.height >= 65536)
    return std::unexpected(fmt::format("{}×{} is past JPEG's 65535-pixel limit - export this one as TIFF or PNG",
                                       frame.width, frame.height));
  if (frame.empty()) return std::unexpected(std::string("jpeg encode failed: the image has no pixels"));
  if (frame.data.size() < frame.pixel_count() * 3)
    return std::unexpected(std::string("jpeg encode failed: the pixel buffer is shorter than the image"));
  const int q = quality == 0 ? 1 : (quality > 100 ? 100 : quality);
  // Tables computed for the image need the whole image in one pass.
  if (!optimize_huffman)
    if (auto banded = encode_banded(frame, q, full_chroma)) return std::move(*banded);
  return encode_rows(frame.data.data(), frame.width, frame.height, q, full_chroma, optimize_huffman);
}

namespace {
// The JFIF APP0 segment put right after the start-of-image marker.
std::vector<std::uint8_t> with_jfif(std::vector<std::uint8_t> jpeg) {
  static constexpr std::uint8_t kApp0[] = {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00,
                                           0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
  jpeg.insert(jpeg.begin() + 2, std::begin(kApp0), std::end(kApp0));
  return jpeg;
}
}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const RgbImage& frame, std::uint8_t quality,
                                                                  bool full_chroma, bool optimize_huffman, bool jfif) {
  auto plain = encode_plain(frame, quality, full_chroma, optimize_huffman);
  if (!plain || !jfif) return plain;
  return with_jfif(std::move(*plain));
}


}  // namespace lx_image::encode
