// The image codecs behind decode_file / decode_bytes / header_dims:
// libjpeg-turbo, libpng, libtiff and libwebp, chosen by the leading bytes.
//
// libjpeg and libpng report fatal errors by longjmp; the functions that
// call setjmp hold only plain C objects and pointers to objects owned by
// their callers, so no destructor is ever skipped. Every decoder refuses
// frames above kMaxPixels before allocating, so a corrupt header cannot
// ask for gigabytes.
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <optional>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <jpeglib.h>
#include <jerror.h>
#include <unistd.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>

#include "decode/file_bytes.hpp"
#include "lx_core/files.hpp"
#include "lx_core/log.hpp"
#include "lx_core/text.hpp"
#include "lx_image/decode.hpp"
#include "lx_image/metadata.hpp"
#include "lx_image/parallel.hpp"
#include "lx_image/resize.hpp"

namespace lx_image::decode {
namespace {

// 2^28 pixels (268 megapixels): above any camera, below what would exhaust
// memory on a desktop.
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 28;

constexpr std::string_view kTarget = "lx_image::decode";

enum class Kind { Jpeg, Png, Tiff, Webp, Unknown };

Kind sniff(const std::uint8_t* d, std::size_t n) {
  if (n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return Kind::Jpeg;
  if (n >= 8 && std::memcmp(d, "\x89PNG\r\n\x1a\n", 8) == 0) return Kind::Png;
  if (n >= 4 && ((d[0] == 'I' && d[1] == 'I' && d[2] == 42 && d[3] == 0) ||
                 (d[0] == 'M' && d[1] == 'M' && d[2] == 0 && d[3] == 42)))
    return Kind::Tiff;
  if (n >= 12 && std::memcmp(d, "RIFF", 4) == 0 && std::memcmp(d + 8, "WEBP", 4) == 0) return Kind::Webp;
  return Kind::Unknown;
}

Error too_large(std::uint64_t w, std::uint64_t h) {
  return Error::codec(fmt::format("{}x{} is too large to decode", w, h));
}

// ---- JPEG -----------------------------------------------------------------

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
  char warning[JMSG_LENGTH_MAX];  // libjpeg's first warning, empty without one
};

void jpeg_on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->text);
  std::longjmp(err->jump, 1);
}
// libjpeg hands over its first warning only (data that ends early or is
// corrupt: it fills in what is missing and goes on).
void jpeg_on_message(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  if (err->warning[0] == '\0') (*cinfo->err->format_message)(cinfo, err->warning);
}

// The decompressor's errors and warnings go to `err`; the caller's setjmp
// on err->jump must follow before any libjpeg call that can fail.
void report_to(jpeg_decompress_struct* cinfo, JpegError* err) {
  cinfo->err = jpeg_std_error(&err->mgr);
  err->mgr.error_exit = jpeg_on_error;
  err->mgr.output_message = jpeg_on_message;
}

void read_header(jpeg_decompress_struct* cinfo, const std::uint8_t* data, std::size_t size) {
  jpeg_create_decompress(cinfo);
  jpeg_mem_src(cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(cinfo, TRUE);
}

// A decompressor's source that reads a regular file a piece at a time, so
// that a decode holds 64 KB of the file rather than all of it. Data that
// ends early, or a read that fails, ends as the memory source ends: with
// libjpeg's warning and an end-of-image marker, the rest filled in.
struct FileSource {
  jpeg_source_mgr mgr{};
  int fd = -1;
  JOCTET buffer[64 << 10];
};

// The next piece of the file into the buffer: its length, 0 at the end,
// negative when the read failed.
ssize_t read_piece(FileSource* s) {
  ssize_t n;
  do n = ::read(s->fd, s->buffer, sizeof s->buffer);
  while (n < 0 && errno == EINTR);
  return n;
}

boolean file_fill(j_decompress_ptr cinfo) {
  auto* s = reinterpret_cast<FileSource*>(cinfo->src);
  ssize_t n = read_piece(s);
  if (n <= 0) {
    WARNMS(cinfo, JWRN_JPEG_EOF);
    s->buffer[0] = 0xFF;
    s->buffer[1] = JPEG_EOI;
    n = 2;
  }
  s->mgr.next_input_byte = s->buffer;
  s->mgr.bytes_in_buffer = static_cast<std::size_t>(n);
  return TRUE;
}

void file_skip(j_decompress_ptr cinfo, long count) {
  jpeg_source_mgr* src = cinfo->src;
  if (count <= 0) return;
  while (count > static_cast<long>(src->bytes_in_buffer)) {
    count -= static_cast<long>(src->bytes_in_buffer);
    (void)file_fill(cinfo);
  }
  src->next_input_byte += count;
  src->bytes_in_buffer -= static_cast<std::size_t>(count);
}

void file_nothing(j_decompress_ptr) {}

// read_header from the file behind `source`, its first bytes already in
// its buffer.
void read_header(jpeg_decompress_struct* cinfo, FileSource* source) {
  jpeg_create_decompress(cinfo);
  source->mgr.init_source = file_nothing;
  source->mgr.fill_input_buffer = file_fill;
  source->mgr.skip_input_data = file_skip;
  source->mgr.resync_to_restart = jpeg_resync_to_restart;
  source->mgr.term_source = file_nothing;
  cinfo->src = &source->mgr;
  jpeg_read_header(cinfo, TRUE);
}

// Where a baseline JPEG's restart intervals lie, when each is a whole
// number of MCU rows: the entropy data of interval i is [starts[i],
// ends[i]), with the restart marker that closes it (if any) at ends[i].
struct Restarts {
  std::vector<std::uint8_t> header;     // SOI and the segments a decoder needs, through SOS
  std::size_t height_at = 0;            // the frame header's height in `header`
  std::vector<std::size_t> starts, ends;
  std::uint32_t rows_per_interval = 0;  // stored rows
  std::uint32_t height = 0;             // the stored height
};

struct JpegOut {
  samples::Vector<std::uint8_t> pixels;
  std::uint32_t width = 0, height = 0;
  std::uint32_t stored_width = 0, stored_height = 0;  // before any reduction
  int components = 0;  // 1 grey, 3 RGB, 4 CMYK (converted afterwards)
  bool adobe_inverted = false;
  bool too_large = false;
  // Set when the rows went through the resampler instead of into `pixels`.
  std::optional<resize::RgbRowFeed> feed;
  // More than 1 when the decode is left to that many bands (jpeg_band):
  // nothing was decoded yet; `scale_denom` and `fit` say how.
  unsigned bands = 1;
  unsigned scale_denom = 1;
  resize::Size fit;
  // Set when the bands can start at restart markers (restarts_of).
  std::optional<Restarts> restarts;
  // When given, a resampling feed hands its rows to it instead of keeping
  // a frame, and `streamed` says it did.
  const resize::RgbRowFeed::RowSink* sink = nullptr;
  bool streamed = false;
  // How much larger than the long edge the scaled decode stays
  // (reduction_for).
  double margin = kReducedMargin;
  // Whether the scaled frame is resampled to fit the long edge; when not it
  // comes out at the scaled decode's own size.
  bool fit_to_edge = true;
};

// A lone large JPEG's previews wait on its decoding, which libjpeg does on
// one thread while the other cores idle. Its rows can be decoded in bands
// at once, each band by its own decompressor that first passes over the
// data before it (entropy decoding only, which is about a third of a
// band's cost) and then decodes and resamples its own rows. Later bands
// pass over more, so they are made shorter: with band k starting at a_k of
// the frame, all end together when a_k = (1 - r^k) / (1 - r^n) for n bands
// and r = 1 - (cost of passing over a row) / (cost of decoding and
// resampling it). With r near 0.7, six bands end within a tenth of one
// pass over the whole data, the least a band can take; more bands gain
// little and pass over much more.
constexpr unsigned kMostBands = 6;
constexpr double kPassOverShare = 0.3;
// Each band makes at least this many output rows, so that the rows it
// decodes twice (those its first output rows share with the band above)
// stay few.
constexpr std::uint32_t kLeastBandRows = 64;
// Large JPEG decodes under way in the process: a batch of photographs
// already keeps every core busy, so bands are only cut from the cores that
// no other decode has.
std::atomic<unsigned> decodes_under_way{0};
// For tests: every reduced JPEG decode reads its file a piece at a time.
std::atomic<bool> streamed_jpeg_files{false};

// `more` counts decodes about to start beside those under way.
unsigned bands_for_free_cores(unsigned most = kMostBands, unsigned more = 0) {
  const unsigned under_way = std::max(decodes_under_way.load(std::memory_order_relaxed) + more, 1u);
  return std::clamp(parallel::concurrency() / under_way, 1u, most);
}

// The first output row of band k of n over `rows` rows.
std::uint32_t band_start(unsigned k, unsigned n, std::uint32_t rows) {
  const double r = 1.0 - kPassOverShare;
  const double a = (1.0 - std::pow(r, k)) / (1.0 - std::pow(r, n));
  return static_cast<std::uint32_t>(std::lround(a * rows));
}

// A JPEG whose restart intervals are whole rows of MCUs (cameras and our
// own encoder write such files) needs no pass over the data above a band:
// each band is decoded from a stream of its own, the file's header with
// the band's height and the intervals from the one above the band (the
// rows an upsampler reads across a band's edge) to the one below it, the
// restart markers numbered afresh. Restarting resets the DC predictions
// and the bit reader, so every interval decodes to the same samples as in
// the whole stream. nullopt when the file is not laid out so, or its
// markers are not all there in order: the bands then pass over the data.
// `scan` is where the scan's data starts, as the decoder found it.
std::optional<Restarts> restarts_of(const jpeg_decompress_struct& cinfo, const std::uint8_t* data, std::size_t size,
                                    std::size_t scan) {
  if (cinfo.restart_interval == 0 || cinfo.arith_code || cinfo.progressive_mode ||
      cinfo.comps_in_scan != cinfo.num_components || cinfo.max_h_samp_factor <= 0 || cinfo.max_v_samp_factor <= 0)
    return std::nullopt;
  const std::uint32_t mcu_w = 8u * static_cast<std::uint32_t>(cinfo.max_h_samp_factor);
  const std::uint32_t mcu_h = 8u * static_cast<std::uint32_t>(cinfo.max_v_samp_factor);
  const std::uint32_t mcus_per_row = (cinfo.image_width + mcu_w - 1) / mcu_w;
  const std::uint32_t mcu_rows = (cinfo.image_height + mcu_h - 1) / mcu_h;
  if (cinfo.restart_interval % mcus_per_row != 0) return std::nullopt;
  Restarts r;
  r.rows_per_interval = cinfo.restart_interval / mcus_per_row * mcu_h;
  r.height = cinfo.image_height;
  const std::size_t intervals = (std::size_t{mcu_rows} * mcus_per_row + cinfo.restart_interval - 1) / cinfo.restart_interval;
  // The header: the segments the decoder reads (tables, frame, restart
  // interval; JFIF and Adobe for the colour transform) and the scan's,
  // without the metadata a band does not need.
  const auto segments = metadata::JpegFile::leading_segments(std::span(data, scan));
  if (!segments || segments->tail.size() < 2 || segments->tail[0] != 0xFF || segments->tail[1] != 0xDA)
    return std::nullopt;
  r.header = {0xFF, 0xD8};
  for (const auto& seg : segments->segments) {
    const bool frame = seg.marker == 0xC0 || seg.marker == 0xC1;
    if (!frame && seg.marker != 0xC4 && seg.marker != 0xDB && seg.marker != 0xDD && seg.marker != 0xE0 &&
        seg.marker != 0xEE)
      continue;
    if (frame) {
      if (seg.data.size() < 5) return std::nullopt;
      r.height_at = r.header.size() + 5;
    }
    const std::size_t len = seg.data.size() + 2;
    r.header.insert(r.header.end(), {0xFF, seg.marker, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
    r.header.insert(r.header.end(), seg.data.begin(), seg.data.end());
  }
  if (r.height_at == 0) return std::nullopt;
  r.header.insert(r.header.end(), segments->tail.begin(), segments->tail.end());
  std::size_t i = scan;
  // The intervals, each closed by the next restart marker in turn; the
  // last one by the end of the image.
  r.starts.push_back(i);
  for (;;) {
    const auto* ff = static_cast<const std::uint8_t*>(std::memchr(data + i, 0xFF, size - i));
    if (ff == nullptr || ff + 1 >= data + size) return std::nullopt;
    i = static_cast<std::size_t>(ff - data);
    const std::uint8_t next = data[i + 1];
    if (next == 0x00 || next == 0xFF) {  // a stuffed byte, or fill before a marker
      i += next == 0x00 ? 2 : 1;
      continue;
    }
    r.ends.push_back(i);
    if (next == 0xD9) break;
    if (next != 0xD0 + (r.starts.size() - 1) % 8) return std::nullopt;
    i += 2;
    r.starts.push_back(i);
  }
  if (r.starts.size() != intervals) return std::nullopt;
  return r;
}

// One band of a decode by restart intervals: the source rows `feed` takes,
// at the scale the whole decode chose, from a stream of just the intervals
// around them. 0 on success; 1 with err->text set; `stream` holds the
// band's stream while it is decoded.
int jpeg_restart_band(const Restarts& r, const std::uint8_t* data, unsigned scale_denom, resize::RgbRowFeed* feed,
                      std::vector<std::uint8_t>* stream, JpegError* err) {
  const auto [first, end] = feed->source_rows();
  const std::uint32_t scaled = r.rows_per_interval / scale_denom;  // output rows per interval
  const std::size_t count = r.starts.size();
  const std::size_t s = first / scaled > 0 ? first / scaled - 1 : 0;
  const std::size_t e = std::min<std::size_t>(count, (end + scaled - 1) / scaled + 1);
  stream->assign(r.header.begin(), r.header.end());
  const std::uint32_t top = static_cast<std::uint32_t>(s) * r.rows_per_interval;
  const std::uint32_t height = std::min<std::uint32_t>(r.height, static_cast<std::uint32_t>(e) * r.rows_per_interval) - top;
  (*stream)[r.height_at] = static_cast<std::uint8_t>(height >> 8);
  (*stream)[r.height_at + 1] = static_cast<std::uint8_t>(height & 0xFF);
  for (std::size_t k = s; k < e; ++k) {
    stream->insert(stream->end(), data + r.starts[k], data + r.ends[k]);
    if (k + 1 < e) {
      stream->push_back(0xFF);
      stream->push_back(static_cast<std::uint8_t>(0xD0 + (k - s) % 8));
    }
  }
  stream->push_back(0xFF);
  stream->push_back(0xD9);

  jpeg_decompress_struct cinfo;
  report_to(&cinfo, err);
  if (setjmp(err->jump)) {
    jpeg_destroy_decompress(&cinfo);
    return 1;
  }
  read_header(&cinfo, stream->data(), stream->size());
  cinfo.out_color_space = JCS_RGB;
  cinfo.scale_num = 1;
  cinfo.scale_denom = scale_denom;
  jpeg_start_decompress(&cinfo);
  const std::uint32_t offset = static_cast<std::uint32_t>(s) * scaled;
  if (first > offset) jpeg_skip_scanlines(&cinfo, first - offset);
  while (cinfo.output_scanline + offset < end) {
    JSAMPROW row = feed->next_row();
    jpeg_read_scanlines(&cinfo, &row, 1);
    feed->commit();
  }
  jpeg_abort_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return 0;
}

// 0 on success; 1 with err->text set. Only C objects live in this frame
// (the resampler fed with the rows belongs to `out`, the caller's).
// `long_edge` > 0 asks for the reduced decode of decode_file_reduced.
// With `file` the data comes from it instead (`data` is not read), and
// is decoded on this thread alone.
int jpeg_decode(const std::uint8_t* data, std::size_t size, FileSource* file, std::uint32_t long_edge, JpegError* err,
                JpegOut* out) {
  jpeg_decompress_struct cinfo;
  report_to(&cinfo, err);
  if (setjmp(err->jump)) {
    jpeg_destroy_decompress(&cinfo);
    return 1;
  }
  if (file != nullptr)
    read_header(&cinfo, file);
  else
    read_header(&cinfo, data, size);
  const std::size_t scan = file != nullptr ? 0 : static_cast<std::size_t>(cinfo.src->next_input_byte - data);
  if (cinfo.num_components == 1) {
    cinfo.out_color_space = JCS_GRAYSCALE;
  } else if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) {
    cinfo.out_color_space = JCS_CMYK;
    out->adobe_inverted = cinfo.saw_Adobe_marker;
  } else {
    cinfo.out_color_space = JCS_RGB;
  }
  if (std::uint64_t{cinfo.image_width} * cinfo.image_height > kMaxPixels) {
    out->too_large = true;
    out->width = cinfo.image_width;
    out->height = cinfo.image_height;
    jpeg_destroy_decompress(&cinfo);
    return 1;
  }
  out->stored_width = cinfo.image_width;
  out->stored_height = cinfo.image_height;
  cinfo.scale_num = 1;
  cinfo.scale_denom = reduction_for(cinfo.image_width, cinfo.image_height, long_edge, out->margin);
  jpeg_start_decompress(&cinfo);
  out->width = cinfo.output_width;
  out->height = cinfo.output_height;
  out->components = cinfo.output_components;
  const resize::Size fit = resize::long_edge_size(cinfo.image_width, cinfo.image_height, long_edge);
  if (out->fit_to_edge && long_edge > 0 && out->components == 3 &&
      (fit.width < cinfo.image_width || fit.height < cinfo.image_height)) {
    // A progressive file is read whole before its first row comes out, so
    // every band would read all of it: it is decoded on one thread.
    out->bands = jpeg_has_multiple_scans(&cinfo)
                     ? 1
                     : std::min(out->bands, std::max<unsigned>(1, fit.height / kLeastBandRows));
    if (out->bands > 1) {
      // Decoded by the bands instead (jpeg_bands).
      out->scale_denom = cinfo.scale_denom;
      out->fit = fit;
      out->restarts = restarts_of(cinfo, data, size, scan);
      jpeg_destroy_decompress(&cinfo);
      return 0;
    }
    // Each row goes straight into the resampler, which keeps only the rows
    // its filter still needs: the frame is never whole in memory.
    if (out->sink != nullptr) {
      out->feed.emplace(cinfo.output_width, cinfo.output_height, fit.width, fit.height, *out->sink);
      out->streamed = true;
    } else {
      out->feed.emplace(cinfo.output_width, cinfo.output_height, fit.width, fit.height);
    }
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW row = out->feed->next_row();
      jpeg_read_scanlines(&cinfo, &row, 1);
      out->feed->commit();
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return 0;
  }
  out->pixels.resize(std::size_t{out->width} * out->height * static_cast<std::size_t>(out->components), 0);
  const std::size_t stride = std::size_t{out->width} * static_cast<std::size_t>(out->components);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out->pixels.data() + std::size_t{cinfo.output_scanline} * stride;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return 0;
}

// One band of a banded decode: the source rows `feed` takes, passing over
// the rows before them, at the scale the whole decode chose. 0 on success;
// 1 with err->text set. The band that reaches the last row finishes the
// data, as a whole decode does, so it meets every warning one would.
int jpeg_band(const std::uint8_t* data, std::size_t size, unsigned scale_denom, resize::RgbRowFeed* feed, bool last,
              JpegError* err) {
  jpeg_decompress_struct cinfo;
  report_to(&cinfo, err);
  if (setjmp(err->jump)) {
    jpeg_destroy_decompress(&cinfo);
    return 1;
  }
  read_header(&cinfo, data, size);
  cinfo.out_color_space = JCS_RGB;
  cinfo.scale_num = 1;
  cinfo.scale_denom = scale_denom;
  jpeg_start_decompress(&cinfo);
  const auto [first, end] = feed->source_rows();
  if (first > 0) jpeg_skip_scanlines(&cinfo, first);
  while (cinfo.output_scanline < end) {
    JSAMPROW row = feed->next_row();
    jpeg_read_scanlines(&cinfo, &row, 1);
    feed->commit();
  }
  if (last) {
    if (cinfo.output_scanline < cinfo.output_height)
      jpeg_skip_scanlines(&cinfo, cinfo.output_height - cinfo.output_scanline);
    jpeg_finish_decompress(&cinfo);
  } else {
    jpeg_abort_decompress(&cinfo);
  }
  jpeg_destroy_decompress(&cinfo);
  return 0;
}

// Bands that start at restart markers take no pass over the data above
// them, so they can be as many as the free cores, of equal height.
constexpr unsigned kMostRestartBands = 32;

// The bands of a lone large JPEG decoded at once from its restart
// intervals into the resampled frame. False when that gave a warning (or
// failed), which bands cut apart may not give as the whole decode would:
// the caller decodes the file the other way.
bool jpeg_restart_bands(const std::uint8_t* data, const JpegOut& out, RgbImage& frame, JpegError* err) {
  const Restarts& r = *out.restarts;
  const unsigned n = std::min({bands_for_free_cores(kMostRestartBands), static_cast<unsigned>(r.starts.size()),
                               std::max<unsigned>(1, frame.height / kLeastBandRows)});
  if (n < 2) return false;
  std::vector<std::uint32_t> cuts(n + 1);
  for (unsigned k = 0; k <= n; ++k) cuts[k] = static_cast<std::uint32_t>(std::uint64_t{frame.height} * k / n);
  std::vector<resize::RgbRowFeed> feeds = resize::RgbRowFeed::ranges(out.width, out.height, frame, cuts);
  std::vector<JpegError> errs(n);
  std::vector<int> failed(n, 0);
  parallel::for_rows(n, parallel::Options{0, parallel::kStripWork}, [&](std::uint32_t k0, std::uint32_t k1) {
    std::vector<std::uint8_t> stream;
    for (std::uint32_t k = k0; k < k1; ++k) {
      errs[k] = JpegError{};
      failed[k] = jpeg_restart_band(r, data, out.scale_denom, &feeds[k], &stream, &errs[k]);
    }
  });
  for (unsigned k = 0; k < n; ++k)
    if (failed[k] != 0 || errs[k].warning[0] != '\0') return false;
  std::memcpy(err->warning, errs[0].warning, sizeof err->warning);
  return true;
}

// The bands of a lone large JPEG decoded at once into the resampled frame;
// the first failing band's error (the earliest in the data) or the last
// band's warning, as the whole decode would give them.
int jpeg_bands(const std::uint8_t* data, std::size_t size, JpegOut& out, RgbImage& frame, JpegError* err) {
  if (out.restarts && jpeg_restart_bands(data, out, frame, err)) return 0;
  const unsigned n = out.bands;
  std::vector<JpegError> errs(n);
  std::vector<int> failed(n, 0);
  std::vector<std::uint32_t> cuts(n + 1);
  for (unsigned k = 0; k <= n; ++k) cuts[k] = band_start(k, n, frame.height);
  std::vector<resize::RgbRowFeed> feeds = resize::RgbRowFeed::ranges(out.width, out.height, frame, cuts);
  parallel::for_rows(n, parallel::Options{0, parallel::kStripWork}, [&](std::uint32_t k0, std::uint32_t k1) {
    for (std::uint32_t k = k0; k < k1; ++k) {
      errs[k] = JpegError{};
      failed[k] = jpeg_band(data, size, out.scale_denom, &feeds[k], k + 1 == n, &errs[k]);
    }
  });
  for (unsigned k = 0; k < n; ++k)
    if (failed[k] != 0) {
      std::memcpy(err->text, errs[k].text, sizeof err->text);
      return 1;
    }
  std::memcpy(err->warning, errs[n - 1].warning, sizeof err->warning);
  return 0;
}

// `damage` receives libjpeg's warning when the data was damaged but still
// gave a whole frame; `stored` (when given) the size before any reduction.
// With `file` the data comes from it (see jpeg_decode).
// With `sink` (only with `file`), rows that go through the resampler go to
// it, and `streamed` is set.
Result<DynamicImage> decode_jpeg(const std::uint8_t* data, std::size_t size, std::uint32_t long_edge, double margin,
                                 std::string* damage, std::pair<std::uint32_t, std::uint32_t>* stored,
                                 FileSource* file = nullptr, const resize::RgbRowFeed::RowSink* sink = nullptr,
                                 bool* streamed = nullptr, bool fit_to_edge = true) {
  JpegError err{};
  JpegOut out;
  out.margin = margin;
  out.fit_to_edge = fit_to_edge;
  if (file != nullptr) out.sink = sink;
  struct UnderWay {
    UnderWay() { decodes_under_way.fetch_add(1, std::memory_order_relaxed); }
    ~UnderWay() { decodes_under_way.fetch_sub(1, std::memory_order_relaxed); }
  };
  std::optional<UnderWay> under_way;
  if (long_edge > 0) {
    under_way.emplace();
    out.bands = file != nullptr ? 1 : bands_for_free_cores();
  }
  if (jpeg_decode(data, size, file, long_edge, &err, &out) != 0) {
    if (out.too_large) return std::unexpected(too_large(out.width, out.height));
    return std::unexpected(Error::codec(fmt::format("jpeg: {}", err.text)));
  }
  RgbImage banded;
  if (out.fit.width != 0) {
    banded = RgbImage(out.fit.width, out.fit.height);
    if (jpeg_bands(data, size, out, banded, &err) != 0)
      return std::unexpected(Error::codec(fmt::format("jpeg: {}", err.text)));
  }
  if (damage != nullptr && err.warning[0] != '\0') *damage = err.warning;
  if (stored != nullptr) *stored = {out.stored_width, out.stored_height};
  if (out.streamed) {
    if (streamed != nullptr) *streamed = true;
    return RgbImage();
  }
  if (out.feed) return out.feed->take();
  if (out.fit.width != 0) return banded;
  if (out.components == 1) return GrayImage(out.width, out.height, std::move(out.pixels));
  if (out.components == 3) return RgbImage(out.width, out.height, std::move(out.pixels));
  if (out.components == 4) {
    // CMYK as Photoshop writes it (inverted when an Adobe marker is present).
    RgbImage rgb(out.width, out.height);
    const std::size_t n = rgb.pixel_count();
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* p = out.pixels.data() + i * 4;
      for (int c = 0; c < 3; ++c) {
        const unsigned v = out.adobe_inverted ? p[c] : 255u - p[c];
        const unsigned k = out.adobe_inverted ? p[3] : 255u - p[3];
        rgb.data[i * 3 + c] = static_cast<std::uint8_t>((v * k + 127) / 255);
      }
    }
    return rgb;
  }
  return std::unexpected(Error::codec("jpeg: unsupported number of components"));
}

// ---- PNG ------------------------------------------------------------------

struct PngIn {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
  char text[256];
};

void png_read_mem(png_structp png, png_bytep out, png_size_t n) {
  auto* in = static_cast<PngIn*>(png_get_io_ptr(png));
  if (n > in->size - in->pos) png_error(png, "unexpected end of file");
  std::memcpy(out, in->data + in->pos, n);
  in->pos += n;
}
void png_on_error(png_structp png, png_const_charp msg) {
  auto* in = static_cast<PngIn*>(png_get_io_ptr(png));
  std::snprintf(in->text, sizeof in->text, "%s", msg);
  png_longjmp(png, 1);
}
void png_on_warning(png_structp, png_const_charp) {}

struct PngOut {
  std::vector<std::uint8_t> pixels;
  std::vector<png_bytep> rows;
  std::uint32_t width = 0, height = 0;
  int channels = 0, depth = 8;
  bool too_large = false;
};

int png_decode(PngIn* in, PngOut* out) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, in, png_on_error, png_on_warning);
  if (png == nullptr) return 1;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return 1;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return 1;
  }
  png_set_read_fn(png, in, png_read_mem);
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info);
  const png_uint_32 h = png_get_image_height(png, info);
  if (std::uint64_t{w} * h > kMaxPixels) {
    out->too_large = true;
    out->width = w;
    out->height = h;
    png_destroy_read_struct(&png, &info, nullptr);
    return 1;
  }
  const int color = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_swap(png);  // host order (little-endian)
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  out->width = w;
  out->height = h;
  out->channels = png_get_channels(png, info);
  out->depth = png_get_bit_depth(png, info);
  const std::size_t stride = png_get_rowbytes(png, info);
  out->pixels.resize(stride * h);
  out->rows.resize(h);
  for (png_uint_32 y = 0; y < h; ++y) out->rows[y] = out->pixels.data() + stride * y;
  png_read_image(png, out->rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return 0;
}

template <class T, unsigned C>
Image<T, C> from_bytes(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& bytes) {
  Image<T, C> image(w, h);
  std::memcpy(image.data.data(), bytes.data(), std::min(bytes.size(), image.data.size() * sizeof(T)));
  return image;
}

Result<DynamicImage> decode_png(const std::uint8_t* data, std::size_t size) {
  PngIn in{data, size, 0, {}};
  PngOut out;
  if (png_decode(&in, &out) != 0) {
    if (out.too_large) return std::unexpected(too_large(out.width, out.height));
    return std::unexpected(Error::codec(fmt::format("png: {}", in.text[0] ? in.text : "cannot read the file")));
  }
  const auto w = out.width, h = out.height;
  if (out.depth == 16) {
    switch (out.channels) {
      case 1: return from_bytes<std::uint16_t, 1>(w, h, out.pixels);
      case 2: return from_bytes<std::uint16_t, 2>(w, h, out.pixels);
      case 3: return from_bytes<std::uint16_t, 3>(w, h, out.pixels);
      case 4: return from_bytes<std::uint16_t, 4>(w, h, out.pixels);
    }
  } else if (out.depth == 8) {
    switch (out.channels) {
      case 1: return from_bytes<std::uint8_t, 1>(w, h, out.pixels);
      case 2: return from_bytes<std::uint8_t, 2>(w, h, out.pixels);
      case 3: return from_bytes<std::uint8_t, 3>(w, h, out.pixels);
      case 4: return from_bytes<std::uint8_t, 4>(w, h, out.pixels);
    }
  }
  return std::unexpected(Error::codec("png: unsupported pixel layout"));
}

// ---- TIFF -----------------------------------------------------------------

struct TiffMem {
  const std::uint8_t* data;
  std::uint64_t size;
  std::uint64_t pos;
  std::string error;
};

tsize_t tiff_read(thandle_t h, tdata_t buf, tsize_t n) {
  auto* m = static_cast<TiffMem*>(h);
  if (n <= 0 || m->pos >= m->size) return 0;
  const std::uint64_t k = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), m->size - m->pos);
  std::memcpy(buf, m->data + m->pos, k);
  m->pos += k;
  return static_cast<tsize_t>(k);
}
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<TiffMem*>(h);
  std::uint64_t base = whence == SEEK_SET ? 0 : (whence == SEEK_CUR ? m->pos : m->size);
  m->pos = base + off;
  return m->pos;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffMem*>(h)->size; }
int tiff_map(thandle_t h, tdata_t* base, toff_t* size) {
  auto* m = static_cast<TiffMem*>(h);
  *base = const_cast<std::uint8_t*>(m->data);
  *size = m->size;
  return 1;
}
void tiff_unmap(thandle_t, tdata_t, toff_t) {}

int tiff_on_error(TIFF*, void* user, const char* module, const char* fmt_text, va_list ap) {
  auto* m = static_cast<TiffMem*>(user);
  if (m->error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt_text, ap);
    m->error = module != nullptr ? fmt::format("{}: {}", module, text) : std::string(text);
  }
  return 1;
}
int tiff_on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  TIFF* t;
  ~TiffCloser() {
    if (t != nullptr) TIFFClose(t);
  }
};

TIFF* tiff_open(TiffMem* mem) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(opts, tiff_on_error, mem);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_on_warning, mem);
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(kMaxPixels * 8));
  TIFF* t = TIFFClientOpenExt("memory", "rm", mem, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size, tiff_map,
                              tiff_unmap, opts);
  TIFFOpenOptionsFree(opts);
  return t;
}

Error tiff_error(const TiffMem& mem, const char* fallback) {
  return Error::codec(fmt::format("tiff: {}", mem.error.empty() ? fallback : mem.error));
}

Result<DynamicImage> decode_tiff(const std::uint8_t* data, std::size_t size) {
  TiffMem mem{data, size, 0, {}};
  TiffCloser tif{tiff_open(&mem)};
  if (tif.t == nullptr) return std::unexpected(tiff_error(mem, "cannot open the file"));
  std::uint32_t w = 0, h = 0;
  std::uint16_t bits = 8, spp = 1, planar = PLANARCONFIG_CONTIG, photometric = PHOTOMETRIC_MINISBLACK,
                format = SAMPLEFORMAT_UINT, compression = COMPRESSION_NONE;
  TIFFGetField(tif.t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif.t, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tif.t, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif.t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif.t, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif.t, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif.t, TIFFTAG_COMPRESSION, &compression);
  if (TIFFGetField(tif.t, TIFFTAG_PHOTOMETRIC, &photometric) == 0) photometric = PHOTOMETRIC_MINISBLACK;
  if (w == 0 || h == 0) return std::unexpected(tiff_error(mem, "the image has no pixels"));
  if (std::uint64_t{w} * h > kMaxPixels) return std::unexpected(too_large(w, h));

  // Plain strips of 8- or 16-bit grey or RGB (with or without alpha) keep
  // their depth; everything else goes through libtiff's RGBA reader.
  const bool plain = !TIFFIsTiled(tif.t) && planar == PLANARCONFIG_CONTIG && format == SAMPLEFORMAT_UINT &&
                     (bits == 8 || bits == 16) &&
                     ((photometric == PHOTOMETRIC_MINISBLACK && (spp == 1 || spp == 2)) ||
                      (photometric == PHOTOMETRIC_RGB && (spp == 3 || spp == 4))) &&
                     compression != COMPRESSION_OJPEG && compression != COMPRESSION_JPEG;
  if (plain) {
    const std::size_t stride = std::size_t{w} * spp * (bits / 8);
    if (static_cast<std::size_t>(TIFFScanlineSize64(tif.t)) != stride)
      return std::unexpected(tiff_error(mem, "unexpected scanline size"));
    // Scanlines go straight into the frame's samples (stride bytes a row).
    auto read = [&]<class T, unsigned C>() -> Result<DynamicImage> {
      Image<T, C> image(w, h);
      auto* bytes = reinterpret_cast<std::uint8_t*>(image.data.data());
      for (std::uint32_t y = 0; y < h; ++y)
        if (TIFFReadScanline(tif.t, bytes + stride * y, y, 0) < 0)
          return std::unexpected(tiff_error(mem, "cannot read a scanline"));
      return image;
    };
    if (bits == 16) {
      switch (spp) {
        case 1: return read.operator()<std::uint16_t, 1>();
        case 2: return read.operator()<std::uint16_t, 2>();
        case 3: return read.operator()<std::uint16_t, 3>();
        default: return read.operator()<std::uint16_t, 4>();
      }
    }
    switch (spp) {
      case 1: return read.operator()<std::uint8_t, 1>();
      case 2: return read.operator()<std::uint8_t, 2>();
      case 3: return read.operator()<std::uint8_t, 3>();
      default: return read.operator()<std::uint8_t, 4>();
    }
  }
  // The RGBA reader would honour the Orientation tag itself; the callers
  // apply the EXIF orientation, so it must read the stored order.
  TIFFSetField(tif.t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  char why[1024] = {};
  if (TIFFRGBAImageOK(tif.t, why) == 0) return std::unexpected(Error::codec(fmt::format("tiff: {}", why)));
  std::vector<std::uint32_t> raster(std::size_t{w} * h);
  if (TIFFReadRGBAImageOriented(tif.t, w, h, raster.data(), ORIENTATION_TOPLEFT, 0) == 0)
    return std::unexpected(tiff_error(mem, "cannot read the image"));
  std::uint16_t extra = 0;
  std::uint16_t* extra_types = nullptr;
  TIFFGetField(tif.t, TIFFTAG_EXTRASAMPLES, &extra, &extra_types);
  const bool alpha = extra > 0;
  const std::size_t n = raster.size();
  if (alpha) {
    RgbaImage out(w, h);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t p = raster[i];
      out.data[i * 4] = static_cast<std::uint8_t>(TIFFGetR(p));
      out.data[i * 4 + 1] = static_cast<std::uint8_t>(TIFFGetG(p));
      out.data[i * 4 + 2] = static_cast<std::uint8_t>(TIFFGetB(p));
      out.data[i * 4 + 3] = static_cast<std::uint8_t>(TIFFGetA(p));
    }
    return out;
  }
  RgbImage out(w, h);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t p = raster[i];
    out.data[i * 3] = static_cast<std::uint8_t>(TIFFGetR(p));
    out.data[i * 3 + 1] = static_cast<std::uint8_t>(TIFFGetG(p));
    out.data[i * 3 + 2] = static_cast<std::uint8_t>(TIFFGetB(p));
  }
  return out;
}

// ---- WebP -----------------------------------------------------------------

Result<DynamicImage> decode_webp(const std::uint8_t* data, std::size_t size) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, size, &features) != VP8_STATUS_OK)
    return std::unexpected(Error::codec("webp: cannot read the header"));
  const auto w = static_cast<std::uint32_t>(features.width);
  const auto h = static_cast<std::uint32_t>(features.height);
  if (features.width <= 0 || features.height <= 0) return std::unexpected(Error::codec("webp: the image has no pixels"));
  if (std::uint64_t{w} * h > kMaxPixels) return std::unexpected(too_large(w, h));
  if (features.has_alpha) {
    RgbaImage out(w, h);
    if (WebPDecodeRGBAInto(data, size, out.data.data(), out.data.size(), static_cast<int>(w * 4)) == nullptr)
      return std::unexpected(Error::codec("webp: cannot decode the image"));
    return out;
  }
  RgbImage out(w, h);
  if (WebPDecodeRGBInto(data, size, out.data.data(), out.data.size(), static_cast<int>(w * 3)) == nullptr)
    return std::unexpected(Error::codec("webp: cannot decode the image"));
  return out;
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

Error unknown_format() { return Error::codec("the file is not a JPEG, PNG, TIFF or WebP image"); }

Result<DynamicImage> decode_any(const std::uint8_t* data, std::size_t size, std::uint32_t long_edge, double margin,
                                std::string* damage, std::pair<std::uint32_t, std::uint32_t>* stored,
                                bool fit_to_edge = true) {
  switch (sniff(data, size)) {
    case Kind::Jpeg:
      return decode_jpeg(data, size, long_edge, margin, damage, stored, nullptr, nullptr, nullptr, fit_to_edge);
    case Kind::Png: return decode_png(data, size);
    case Kind::Tiff: return decode_tiff(data, size);
    case Kind::Webp: return decode_webp(data, size);
    case Kind::Unknown: break;
  }
  return std::unexpected(unknown_format());
}

// A JPEG decoded for `long_edge` from its file a piece at a time (a decode
// beside as many others as there are cores is not cut into bands, which
// would need the whole data at hand): an ingest of large JPEGs no longer
// holds every file it decodes whole beside the frames. Absent when the file
// cannot be opened or read or is no JPEG: the whole-file path then answers
// as it always has.
std::optional<Result<DynamicImage>> decode_jpeg_file(const Path& path, std::uint32_t long_edge, double margin,
                                                     std::string* damage,
                                                     std::pair<std::uint32_t, std::uint32_t>* stored,
                                                     const resize::RgbRowFeed::RowSink* sink, bool* streamed) {
  auto file = lx_core::files::open_regular(path);
  if (!file) return std::nullopt;
  const auto source = std::make_unique<FileSource>();
  source->fd = file->fd();
  const ssize_t n = read_piece(source.get());
  if (n <= 0 || sniff(source->buffer, static_cast<std::size_t>(n)) != Kind::Jpeg) return std::nullopt;
  source->mgr.next_input_byte = source->buffer;
  source->mgr.bytes_in_buffer = static_cast<std::size_t>(n);
  return decode_jpeg(nullptr, 0, long_edge, margin, damage, stored, source.get(), sink, streamed);
}

}  // namespace

namespace testing {
void stream_jpeg_files(bool on) noexcept { streamed_jpeg_files.store(on, std::memory_order_relaxed); }
}  // namespace testing

// Only 8, 4 and 2: libjpeg-turbo's fast scaled inverse DCTs. Its other
// eighths are slower here than a whole decode.
std::uint32_t reduction_for(std::uint32_t width, std::uint32_t height, std::uint32_t long_edge, double margin) {
  if (long_edge == 0) return 1;
  const std::uint64_t m = std::max(width, height);
  for (const std::uint32_t d : {8u, 4u, 2u}) {
    const std::uint64_t reduced = (m + d - 1) / d;  // libjpeg rounds the scaled size up
    if (static_cast<double>(reduced) >= margin * long_edge) return d;
  }
  return 1;
}

Result<DynamicImage> decode_bytes(const std::uint8_t* data, std::size_t size) {
  return decode_any(data, size, 0, kReducedMargin, nullptr, nullptr);
}

namespace {

// A frame decoded for `long_edge` (0: whole) with its size as stored (0 x 0
// when it is the frame's own) as reduced decodes answer it: what did not
// come through the resampler while decoding (other formats, grey and CMYK
// JPEGs) is resampled now.
Reduced fitted(DynamicImage frame, std::pair<std::uint32_t, std::uint32_t> stored, std::uint32_t long_edge) {
  Reduced out;
  out.stored_width = stored.first != 0 ? stored.first : width_of(frame);
  out.stored_height = stored.second != 0 ? stored.second : height_of(frame);
  out.frame = std::move(frame);
  const resize::Size fit = resize::long_edge_size(out.stored_width, out.stored_height, long_edge);
  if (long_edge > 0 && (width_of(out.frame) != fit.width || height_of(out.frame) != fit.height)) {
    if (const auto* rgb = std::get_if<RgbImage>(&out.frame))
      out.frame = resize::rgb(*rgb, fit.width, fit.height);
    else
      out.frame = resize::rgb(to_rgb8(out.frame), fit.width, fit.height);
  }
  return out;
}

// With `fit_to_edge` false the frame is left at the size it decoded at (a
// JPEG's scaled decode covering the long edge, any other file whole).
Result<Reduced> reduced(const Path& path, std::uint32_t long_edge, double margin,
                        const resize::RgbRowFeed::RowSink* sink, bool beside_others, bool fit_to_edge = true) {
  std::string damage;
  std::pair<std::uint32_t, std::uint32_t> stored{0, 0};
  std::optional<Result<DynamicImage>> decoded;
  bool streamed = false;
  if (fit_to_edge && long_edge > 0 &&
      (beside_others || streamed_jpeg_files.load(std::memory_order_relaxed) || bands_for_free_cores(kMostBands, 1) == 1))
    decoded = decode_jpeg_file(path, long_edge, margin, &damage, &stored, sink, &streamed);
  if (!decoded) {
    auto bytes = lx_core::files::read_file(path);
    if (!bytes) {
      const auto* io = bytes.error().get_if<lx_core::Error::Io>();
      return std::unexpected(Error::codec(io ? io->source.message() : bytes.error().to_string()));
    }
    decoded = decode_any(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size(), long_edge, margin, &damage,
                         &stored, fit_to_edge);
  }
  Result<DynamicImage>& frame = *decoded;
  if (!frame) return std::unexpected(std::move(frame.error()));
  // The frame is still whole (the decoder fills what is missing), so it is
  // used; the photographer learns from the log which file is damaged.
  if (!damage.empty())
    lx_core::log::warn(kTarget, "{} is damaged ({}); the picture may be incomplete",
                       lx_core::text::utf8_lossy(path.native()), damage);
  if (streamed) {
    Reduced out;
    out.stored_width = stored.first;
    out.stored_height = stored.second;
    out.rows_to_sink = true;
    return out;
  }
  return fitted(std::move(*frame), stored, fit_to_edge ? long_edge : 0);
}

}  // namespace

Result<Reduced> decode_file_reduced(const Path& path, std::uint32_t long_edge, double margin) {
  return reduced(path, long_edge, margin, nullptr, false);
}

Result<Reduced> decode_bytes_reduced(const std::uint8_t* data, std::size_t size, std::uint32_t long_edge,
                                     double margin) {
  std::pair<std::uint32_t, std::uint32_t> stored{0, 0};
  auto frame = decode_any(data, size, long_edge, margin, nullptr, &stored);
  if (!frame) return std::unexpected(std::move(frame.error()));
  return fitted(std::move(*frame), stored, long_edge);
}

Result<Reduced> decode_file_rows(const Path& path, std::uint32_t long_edge, const resize::RgbRowFeed::RowSink& sink,
                                 bool beside_others, double margin) {
  return reduced(path, long_edge, margin, &sink, beside_others);
}

Result<Reduced> decode_file_covering(const Path& path, std::uint32_t long_edge) {
  return reduced(path, long_edge, kPreviewMargin, nullptr, false, false);
}

Result<DynamicImage> decode_file(const Path& path) {
  auto whole = decode_file_reduced(path, 0);
  if (!whole) return std::unexpected(std::move(whole.error()));
  return std::move(whole->frame);
}

namespace {

// What a JPEG's first start-of-frame says.
struct JpegFrame {
  std::uint8_t marker = 0;  // 0xC0 baseline, 0xC1 extended, 0xC2 progressive, ...
  std::uint32_t width = 0, height = 0;
  unsigned components = 0;
};

// Walks a JPEG's markers up to its first start-of-frame.
std::optional<JpegFrame> jpeg_frame(const detail::RandomAccess& file) {
  std::uint64_t pos = 2;
  std::uint8_t seg[9];
  for (int guard = 0; guard < 1000; ++guard) {
    if (!file.read(pos, seg, 4)) return std::nullopt;
    if (seg[0] != 0xFF) return std::nullopt;
    const std::uint8_t marker = seg[1];
    if (marker == 0xFF) {  // fill byte
      pos += 1;
      continue;
    }
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      pos += 2;
      continue;
    }
    const std::uint32_t length = (std::uint32_t{seg[2]} << 8) | seg[3];
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      if (!file.read(pos + 4, seg, 5)) return std::nullopt;
      JpegFrame f;
      f.marker = marker;
      f.height = (std::uint32_t{seg[1]} << 8) | seg[2];
      f.width = (std::uint32_t{seg[3]} << 8) | seg[4];
      if (file.read(pos + 9, seg, 1)) f.components = seg[0];  // 0: the frame header ends before it
      return f;
    }
    if (marker == 0xD9 || marker == 0xDA || length < 2) return std::nullopt;
    pos += 2 + length;
  }
  return std::nullopt;
}

}  // namespace

bool reduces_as_it_decodes(const Path& path) {
  detail::RandomAccess file(path);
  if (!file.ok()) return false;
  std::uint8_t head[16] = {};
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof head, file.size()));
  if (!file.read(0, head, n) || sniff(head, n) != Kind::Jpeg) return false;
  const auto f = jpeg_frame(file);
  // Sequential Huffman-coded colour: the frames jpeg_decode feeds to the
  // resampler row by row (a progressive file is read whole first).
  return f && (f->marker == 0xC0 || f->marker == 0xC1) && f->components == 3;
}

Result<std::pair<std::uint32_t, std::uint32_t>> header_dims(const Path& path) {
  detail::RandomAccess file(path);
  if (!file.ok()) return std::unexpected(Error::codec(std::error_code(file.error(), std::generic_category()).message()));
  std::uint8_t head[64] = {};
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof head, file.size()));
  if (!file.read(0, head, n)) return std::unexpected(Error::codec("cannot read the header"));
  const auto bad = [] { return std::unexpected(Error::codec("cannot read the size from the header")); };
  switch (sniff(head, n)) {
    case Kind::Jpeg: {
      const auto f = jpeg_frame(file);
      if (!f || f->width == 0 || f->height == 0) return bad();
      return std::pair{f->width, f->height};
    }
    case Kind::Png: {
      if (n < 24 || std::memcmp(head + 12, "IHDR", 4) != 0) return bad();
      const std::uint32_t w = be32(head + 16), h = be32(head + 20);
      if (w == 0 || h == 0) return bad();
      return std::pair{w, h};
    }
    case Kind::Webp: {
      std::uint8_t buf[4096];
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, file.size()));
      if (!file.read(0, buf, k)) return bad();
      int w = 0, h = 0;
      if (WebPGetInfo(buf, k, &w, &h) == 0 || w <= 0 || h <= 0) return bad();
      return std::pair{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
    }
    case Kind::Tiff: {
      // libtiff reads the first directory only, not the strips.
      TiffMem mem{nullptr, 0, 0, {}};
      TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
      TIFFOpenOptionsSetErrorHandlerExtR(opts, tiff_on_error, &mem);
      TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_on_warning, &mem);
      TiffCloser tif{TIFFOpenExt(path.c_str(), "r", opts)};
      TIFFOpenOptionsFree(opts);
      if (tif.t == nullptr) return std::unexpected(tiff_error(mem, "cannot open the file"));
      std::uint32_t w = 0, h = 0;
      TIFFGetField(tif.t, TIFFTAG_IMAGEWIDTH, &w);
      TIFFGetField(tif.t, TIFFTAG_IMAGELENGTH, &h);
      if (w == 0 || h == 0) return bad();
      return std::pair{w, h};
    }
    case Kind::Unknown: break;
  }
  return std::unexpected(unknown_format());
}

}  // namespace lx_image::decode
