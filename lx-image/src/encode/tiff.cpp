// TIFF encoding through libtiff, into memory (TIFFClientOpenExt over a
// growing byte list). libtiff's errors reach a handler bound to this one
// file, so parallel encodes never mix their messages.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <tiffio.h>

#include "lx_image/encode.hpp"

namespace lx_image::encode {
namespace {

using lx_core::settings::TiffCompression;

// Writes an RGB frame as a single-image TIFF into a byte vector. libtiff sees the sink as a
// seekable file through the callbacks below, and its first error message is kept there too. The
// encoder opens this file, sets the tags, writes the rows from top to bottom, then the directory,
// and closes it before taking the bytes. The sink must outlive the TIFF handle, because closing
// can still write to it.
struct TiffSink {
  std::vector<std::uint8_t> bytes;
  std::uint64_t pos = 0;
  std::string error;
};

tsize_t sink_read(thandle_t h, tdata_t buf, tsize_t n) {
  auto* s = static_cast<TiffSink*>(h);
  // Reading at or past the end gives 0, as a file does. Near the end the read is short: 20 bytes
  // asked at position 90 of 100 give 10.
  if (n <= 0 || s->pos >= s->bytes.size()) return 0;
  const std::uint64_t k = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), s->bytes.size() - s->pos);
  std::memcpy(buf, s->bytes.data() + s->pos, k);
  s->pos += k;
  return static_cast<tsize_t>(k);
}
tsize_t sink_write(thandle_t h, tdata_t buf, tsize_t n) {
  auto* s = static_cast<TiffSink*>(h);
  if (n <= 0) return 0;
  const std::uint64_t end = s->pos + static_cast<std::uint64_t>(n);
  // Grows only when the write passes the end. libtiff also goes back to patch offsets: 4 bytes at
  // position 4 of a 1000-byte file overwrite in place. A gap left by seeking past the end is
  // filled with zeros.
  if (end > s->bytes.size()) s->bytes.resize(end);
  std::memcpy(s->bytes.data() + s->pos, buf, static_cast<std::size_t>(n));
  s->pos = end;
  return n;
}
toff_t sink_seek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<TiffSink*>(h);
  const std::uint64_t base = whence == SEEK_SET ? 0 : (whence == SEEK_CUR ? s->pos : s->bytes.size());
  // off is unsigned, so a negative offset arrives wrapped and the addition wraps it back: -4 from
  // an end of 100 gives 96. Seeking past the end does not change the size; only a write does.
  s->pos = base + off;
  return s->pos;
}
// There is nothing to release: the bytes belong to the sink and are still needed after the close.
int sink_close(thandle_t) { return 0; }
toff_t sink_size(thandle_t h) { return static_cast<TiffSink*>(h)->bytes.size(); }
// Returning 0 tells libtiff that no mapping is available, so it uses the read callback.
int sink_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void sink_unmap(thandle_t, tdata_t, toff_t) {}

int on_error(TIFF*, void* user, const char* module, const char* text, va_list ap) {
  auto* s = static_cast<TiffSink*>(user);
  // Only the first message is kept; later ones are often just consequences of it.
  if (s->error.empty()) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, text, ap);
    s->error = module != nullptr ? fmt::format("{}: {}", module, buf) : std::string(buf);
  }
  // A non-zero result marks the error as handled, so libtiff does not pass it on to the
  // process-wide handlers.
  return 1;
}
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Closes the handle on the early returns. tiff() sets t to null after its own close, so the handle
// is not closed twice.
struct Closer {
  TIFF* t;
  ~Closer() {
    if (t != nullptr) TIFFClose(t);
  }
};

std::uint16_t compression_tag(TiffCompression c) {
  switch (c) {
    case TiffCompression::None:
      return COMPRESSION_NONE;
    case TiffCompression::Lzw:
      return COMPRESSION_LZW;
    case TiffCompression::Deflate:
      return COMPRESSION_ADOBE_DEFLATE;
  }
  return COMPRESSION_NONE;
}

// Strips of about a million bytes; a row longer than that is a strip alone.
std::uint32_t rows_per_strip(std::uint32_t width) {
  // Three bytes per pixel, counted in 64 bits because a very wide row would wrap in 32.
  const std::uint64_t row = std::uint64_t{3} * width;
  if (row >= 1'000'000) return 1;
  // Rounds up: a width of 6000 makes rows of 18,000 bytes, and 1,017,999 / 18,000 gives 56 rows,
  // or 1,008,000 bytes.
  return static_cast<std::uint32_t>((1'000'000 + row - 1) / row);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> tiff(const RgbImage& frame, TiffCompression compression) {
  if (frame.data.size() < frame.pixel_count() * 3)
    return std::unexpected(std::string("tiff encode failed: the pixel buffer is shorter than the image"));
  TiffSink sink;
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  // The handlers are set before opening so that a failure to open also leaves its message in the
  // sink.
  TIFFOpenOptionsSetErrorHandlerExtR(opts, on_error, &sink);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, on_warning, &sink);
  // "l": little-endian; no memory mapping of a file that is being written.
  Closer tif{TIFFClientOpenExt("memory", "wlm", &sink, sink_read, sink_write, sink_seek, sink_close, sink_size,
                               sink_map, sink_unmap, opts)};
  // The options are needed only during the open call, so they can go before its result is checked.
  TIFFOpenOptionsFree(opts);
  if (tif.t == nullptr) return std::unexpected(fmt::format("tiff: {}", sink.error.empty() ? "cannot start the file" : sink.error));

  // Prefers libtiff's own message; the fallback serves when none was recorded.
  auto failed = [&](const char* fallback) {
    return std::unexpected(fmt::format("tiff encode failed: {}", sink.error.empty() ? fallback : sink.error));
  };
  // The horizontal predictor stores each sample as its difference from the same channel one pixel
  // to the left, so red values 100, 102, 103 become 100, 2, 1, which LZW and Deflate pack better.
  const std::uint16_t predictor = compression == TiffCompression::None ? PREDICTOR_NONE : PREDICTOR_HORIZONTAL;
  const std::uint32_t strip_rows = rows_per_strip(frame.width);
  // The chain stops at the first refused tag. TIFFSetField is variadic, so the compiler does not
  // convert arguments to the type a tag expects: the resolutions must be written as 1.0, not 1.
  bool ok = TIFFSetField(tif.t, TIFFTAG_IMAGEWIDTH, frame.width) == 1 &&
            TIFFSetField(tif.t, TIFFTAG_IMAGELENGTH, frame.height) == 1 &&
            TIFFSetField(tif.t, TIFFTAG_BITSPERSAMPLE, 8) == 1 &&
            TIFFSetField(tif.t, TIFFTAG_SAMPLESPERPIXEL, 3) == 1 &&
            TIFFSetField(tif.t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) == 1 &&
            TIFFSetField(tif.t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1 &&
            TIFFSetField(tif.t, TIFFTAG_COMPRESSION, compression_tag(compression)) == 1 &&
            TIFFSetField(tif.t, TIFFTAG_ROWSPERSTRIP, strip_rows) == 1 &&
            TIFFSetField(tif.t, TIFFTAG_XRESOLUTION, 1.0) == 1 && TIFFSetField(tif.t, TIFFTAG_YRESOLUTION, 1.0) == 1 &&
            TIFFSetField(tif.t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_NONE) == 1;
  // Uncompressed strips have no predictor codec, so libtiff does not know
  // the tag; it is declared for this file alone and written as 1 (none).
  if (ok && compression == TiffCompression::None) {
    static const TIFFFieldInfo kPredictor[] = {
        {TIFFTAG_PREDICTOR, 1, 1, TIFF_SHORT, FIELD_CUSTOM, 1, 0, const_cast<char*>("Predictor")}};
    // Success is 0 here, while TIFFSetField returns 1.
    ok = TIFFMergeFieldInfo(tif.t, kPredictor, 1) == 0;
  }
  // Has to follow the compression tag, since choosing LZW or Deflate is what makes libtiff know
  // the predictor tag.
  ok = ok && TIFFSetField(tif.t, TIFFTAG_PREDICTOR, predictor) == 1;
  // The balanced level of 1-9.
  if (ok && compression == TiffCompression::Deflate) ok = TIFFSetField(tif.t, TIFFTAG_ZIPQUALITY, 6) == 1;
  if (!ok) return failed("the encoder refused a tag");

  const std::size_t stride = frame.row_stride();
  std::vector<std::uint8_t> row(stride);  // libtiff's predictor may change the buffer it is given
  for (std::uint32_t y = 0; y < frame.height; ++y) {
    std::memcpy(row.data(), frame.row(y), stride);
    // Rows go in ascending order, as compressed strips cannot be written at random. The last
    // argument, the sample plane, does not matter when the channels are interleaved.
    if (TIFFWriteScanline(tif.t, row.data(), y, 0) != 1) return failed("a row could not be written");
  }
  if (TIFFWriteDirectory(tif.t) != 1) return failed("the directory could not be written");
  // Closed here and not left to Closer: TIFFClose may still write and returns nothing, so a late
  // failure shows only in sink.error, which is checked before the bytes are moved out.
  TIFFClose(tif.t);
  tif.t = nullptr;
  if (!sink.error.empty()) return failed("");
  return std::move(sink.bytes);
}

}  // namespace lx_image::encode
