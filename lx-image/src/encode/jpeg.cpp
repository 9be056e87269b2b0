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

// How a frame is cut into bands of MCU rows for encoding: each band
// `band_rows` MCU rows of `mcu` pixel rows (the last one shorter).
struct Bands {
  std::uint32_t mcu = 0, band_rows = 0, bands = 0, mcus_per_row = 0;
  std::uint32_t rows() const { return band_rows * mcu; }  // pixel rows of a whole band
};

// The bands a w x h frame is encoded in, as many as a few per worker, each
// within a restart interval's 16-bit count; nullopt when banding does not
// apply.
std::optional<Bands> bands_for(std::uint32_t w, std::uint32_t h, bool full_chroma) {
  const unsigned threads = parallel::concurrency();
  if (threads < 2 || std::size_t{w} * h < kBandedPixels) return std::nullopt;
  Bands b;
  b.mcu = full_chroma ? 8 : 16;
  const std::uint32_t mcu_rows = (h + b.mcu - 1) / b.mcu;
  b.mcus_per_row = (w + b.mcu - 1) / b.mcu;
  b.band_rows = std::max<std::uint32_t>(4, (mcu_rows + 2 * threads - 1) / (2 * threads));
  b.band_rows = std::min<std::uint32_t>(b.band_rows, 65535 / b.mcus_per_row);
  if (b.band_rows == 0) return std::nullopt;
  b.bands = (mcu_rows + b.band_rows - 1) / b.band_rows;
  if (b.bands < 2) return std::nullopt;
  return b;
}

// The bands' own streams joined into one baseline stream of the whole
// frame (`height` rows) with a restart marker between bands. Each band
// starts its DC prediction afresh, exactly as decoding restarts after a
// restart marker, and with the standard Huffman tables every band is coded
// alike: the file decodes to the same pixels as one encoded in a single
// pass. nullopt when a band's stream is not as libjpeg writes it.
std::optional<std::vector<std::uint8_t>> joined(const std::vector<std::vector<std::uint8_t>>& parts,
                                                std::uint32_t height, const Bands& b) {
  const auto head = scan_of(parts[0]);
  if (!head) return std::nullopt;
  std::vector<std::uint8_t> out(parts[0].begin(), parts[0].begin() + static_cast<std::ptrdiff_t>(head->first));
  // The frame header names the whole height.
  for (std::size_t i = 2; i + 7 <= out.size();) {
    const std::size_t len = (std::size_t{out[i + 2]} << 8) | out[i + 3];
    if (out[i + 1] == 0xC0 || out[i + 1] == 0xC1) {
      out[i + 5] = static_cast<std::uint8_t>(height >> 8);
      out[i + 6] = static_cast<std::uint8_t>(height & 0xFF);
    }
    i += 2 + len;
  }
  const std::uint32_t interval = b.band_rows * b.mcus_per_row;
  const std::uint8_t dri[] = {0xFF, 0xDD, 0x00, 0x04, static_cast<std::uint8_t>(interval >> 8),
                              static_cast<std::uint8_t>(interval & 0xFF)};
  out.insert(out.end(), std::begin(dri), std::end(dri));
  out.insert(out.end(), parts[0].begin() + static_cast<std::ptrdiff_t>(head->first),
             parts[0].begin() + static_cast<std::ptrdiff_t>(head->second));
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const std::vector<std::uint8_t>& part = parts[k];
    const auto scan = scan_of(part);
    if (!scan || part.size() < scan->second + 2 || part[part.size() - 2] != 0xFF || part.back() != 0xD9)
      return std::nullopt;
    out.insert(out.end(), part.begin() + static_cast<std::ptrdiff_t>(scan->second), part.end() - 2);
    if (k + 1 < parts.size()) {
      out.push_back(0xFF);
      out.push_back(static_cast<std::uint8_t>(0xD0 + k % 8));
    }
  }
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

// The frame encoded as its bands on the data-parallel pool and joined;
// nullopt when banding does not apply.
std::optional<std::expected<std::vector<std::uint8_t>, std::string>> encode_banded(const RgbImage& frame, int quality,
                                                                                  bool full_chroma) {
  const auto b = bands_for(frame.width, frame.height, full_chroma);
  if (!b) return std::nullopt;
  std::vector<std::expected<std::vector<std::uint8_t>, std::string>> parts(b->bands);
  parallel::for_rows(b->bands, parallel::Options{0, parallel::kStripWork}, [&](std::uint32_t b0, std::uint32_t b1) {
    for (std::uint32_t k = b0; k < b1; ++k) {
      const std::uint32_t y0 = k * b->rows();
      const std::uint32_t rows = std::min(frame.height - y0, b->rows());
      parts[k] = encode_rows(frame.data.data() + std::size_t{y0} * frame.width * 3, frame.width, rows, quality,
                             full_chroma, false);
    }
  });
  std::vector<std::vector<std::uint8_t>> streams;
  streams.reserve(parts.size());
  for (auto& p : parts) {
    if (!p) return std::move(p);
    streams.push_back(std::move(*p));
  }
  auto out = joined(streams, frame.height, *b);
  if (!out) return std::nullopt;
  return std::move(*out);
}

// The checks of every encoding, before any work: nullopt when the frame
// may be encoded.
std::optional<std::string> refused(std::uint32_t w, std::uint32_t h, bool empty, std::size_t bytes) {
  if (w >= 65536 || h >= 65536)
    return fmt::format("{}×{} is past JPEG's 65535-pixel limit - export this one as TIFF or PNG", w, h);
  if (empty) return std::string("jpeg encode failed: the image has no pixels");
  if (bytes < std::size_t{w} * h * 3) return std::string("jpeg encode failed: the pixel buffer is shorter than the image");
  return std::nullopt;
}

int clamped_quality(std::uint8_t quality) { return quality == 0 ? 1 : (quality > 100 ? 100 : quality); }

}  // namespace

static std::expected<std::vector<std::uint8_t>, std::string> encode_plain(const RgbImage& frame, std::uint8_t quality,
                                                                          bool full_chroma, bool optimize_huffman) {
  if (auto no = refused(frame.width, frame.height, frame.empty(), frame.data.size())) return std::unexpected(*no);
  const int q = clamped_quality(quality);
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


struct JpegRows::State {
  std::uint32_t width = 0, height = 0;
  int quality = 0;
  bool full_chroma = true;
  std::optional<std::string> failure;
  std::optional<Bands> bands;
  std::vector<std::uint8_t> rows;  // the band (or the frame) under way
  std::uint32_t at = 0;            // rows given so far
  std::vector<std::vector<std::uint8_t>> parts;
};

JpegRows::JpegRows(std::uint32_t width, std::uint32_t height, std::uint8_t quality, bool full_chroma)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.width = width;
  s.height = height;
  s.quality = clamped_quality(quality);
  s.full_chroma = full_chroma;
  s.failure = refused(width, height, width == 0 || height == 0, std::size_t{width} * height * 3);
  if (s.failure) return;
  s.bands = bands_for(width, height, full_chroma);
  s.rows.reserve(std::size_t{width} * 3 * (s.bands ? s.bands->rows() : height));
}

JpegRows::JpegRows(JpegRows&&) noexcept = default;
JpegRows::~JpegRows() = default;

void JpegRows::add(const std::uint8_t* row) {
  State& s = *state_;
  if (s.failure || s.at >= s.height) return;
  s.rows.insert(s.rows.end(), row, row + std::size_t{s.width} * 3);
  ++s.at;
  if (!s.bands || (s.at % s.bands->rows() != 0 && s.at != s.height)) return;
  auto part = encode_rows(s.rows.data(), s.width, static_cast<std::uint32_t>(s.rows.size() / (std::size_t{s.width} * 3)),
                          s.quality, s.full_chroma, false);
  s.rows.clear();
  if (!part) {
    s.failure = std::move(part.error());
    return;
  }
  s.parts.push_back(std::move(*part));
}

std::expected<std::vector<std::uint8_t>, std::string> JpegRows::finish() {
  State& s = *state_;
  if (s.failure) return std::unexpected(*s.failure);
  if (s.at != s.height) return std::unexpected(std::string("jpeg encode failed: the pixel buffer is shorter than the image"));
  if (!s.bands) return encode_rows(s.rows.data(), s.width, s.height, s.quality, s.full_chroma, false);
  if (auto out = joined(s.parts, s.height, *s.bands)) return std::move(*out);
  return std::unexpected(std::string("jpeg encode failed: a band's stream is not as libjpeg writes it"));
}

}  // namespace lx_image::encode
