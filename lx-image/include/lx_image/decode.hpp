// Loading photographs: a catalogue photo is a pair of optional files, a
// camera RAW and a sibling image (usually the camera's JPEG). The loaders
// turn such a pair into one decoded frame, not yet upright, plus what the
// rest of the system needs to know about it.
//
// Two policies:
//  - load_for_render_with: quality first. The RAW is developed by our own
//    RAW path; the sibling stands in only when that fails. When both exist
//    and their shapes disagree, the RAW orientation is corrected by
//    comparing content with the camera JPEG.
//  - load_for_proxy: speed first. The camera's embedded preview, then the
//    sibling when it is larger, then a RAW development.
//
// Everything here is synchronous, keeps no state between calls and may run
// on any number of threads at once (LibRaw is used through its thread-safe
// build, one decoder object per call).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "lx_core/model/dials.hpp"
#include "lx_image/error.hpp"
#include "lx_image/image.hpp"
#include "lx_image/raw_color.hpp"

namespace lx_core::model {
struct EditParams;
}

namespace lx_image::yond {
class Network;  // the optional network stage of the mosaic denoiser
}

namespace lx_image::decode {

using Path = std::filesystem::path;
using OptPath = std::optional<Path>;

enum class LoadSource : std::uint8_t { Developed = 0, EmbeddedPreview = 1, Decoded = 2 };

// As-shot white balance: temperature in kelvin (1800 ... 20000) and tint.
struct WhiteBalance {
  float temperature = 0.0f;
  float tint = 0.0f;
  bool operator==(const WhiteBalance&) const = default;
};

struct Loaded {
  DynamicImage image;                     // not yet upright
  // The size of the photograph as stored, when `image` came reduced (see
  // decode_file_reduced); absent when `image` has that size.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> stored_size;
  std::optional<WhiteBalance> asshot_wb;  // the camera's, when usable
  std::uint16_t orientation = 1;          // EXIF orientation still to apply
  bool mosaic_denoised = false;           // the RAW development denoised the mosaic
  LoadSource source = LoadSource::Decoded;
  // The development's memory booking (see DevelopBooking), given back when
  // the last holder of the frame lets it go.
  std::shared_ptr<void> booking;
};

// The mosaic-denoise setting of one render (absent: no mosaic denoise).
struct RawDenoise {
  std::shared_ptr<yond::Network> network;  // optional network stage
  float strength = 0.0f;                   // the edit's denoise, 0 ... 100 in practice
  float detail = 0.0f;                     // the edit's denoise_detail
  lx_core::model::DenoiseMethod method = lx_core::model::DenoiseMethod::Wavelet;

  // A setting when the edit as rendered asks for the yond denoise with a
  // positive strength, else none.
  static std::optional<RawDenoise> from_params(const lx_core::model::EditParams& edit);
};

// Books the working memory of one RAW development of `megapixels` (the
// sensor's size) before it starts; the booking lasts while the returned
// token is held. Whoever keeps the memory plan supplies it.
using DevelopBooking = std::function<std::shared_ptr<void>(double megapixels)>;

// --- loading policies ---------------------------------------------------
// `long_edge` > 0 names, for a photograph without a RAW, the long edge the
// frame will be reduced to: the sibling then comes already resampled to it
// (decode_file_reduced, keeping kReducedMargin), with its stored size in
// `stored_size`. A RAW is always developed whole.
Result<Loaded> load_for_render_with(const OptPath& raw, const OptPath& sibling,
                                    const std::optional<RawDenoise>& denoise, std::uint32_t long_edge = 0);
// `book` (when given) is asked before the RAW itself is developed, never for
// an embedded preview or a sibling. `long_edge` > 0 names the long edge the
// frame will be reduced to: a decoded sibling or the RAW's embedded JPEG
// preview then comes already resampled to it (decode_file_reduced or
// decode_bytes_reduced with a preview's kPreviewMargin), with its stored
// size in `stored_size`.
Result<Loaded> load_for_proxy(const OptPath& raw, const OptPath& sibling, const DevelopBooking& book = {},
                              std::uint32_t long_edge = 0);

// The RAW developed by our own colour path (the decoder's own development
// when ours cannot run).
Result<Loaded> develop_raw_with(const Path& raw, const std::optional<RawDenoise>& denoise);

// --- embedded previews ----------------------------------------------------
struct EmbeddedPreview {
  DynamicImage frame;
  bool needs_orientation = true;  // the RAW's orientation must still be applied
  // The preview's size as stored, when `frame` came reduced.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> stored_size;
};
// The camera's preview inside the RAW (LibRaw's largest), when its long
// edge is at least 1024 pixels. `long_edge` > 0 names a preview's long edge
// the frame will be reduced to: a JPEG preview then comes resampled to it
// (decode_bytes_reduced with kPreviewMargin), with its stored size.
Result<std::optional<EmbeddedPreview>> embedded_preview(const Path& raw, std::uint32_t long_edge = 0);
// The camera's own rendering, upright; absent without a usable preview.
Result<std::optional<DynamicImage>> camera_rendering(const Path& raw);

// --- orientation and sizes (never fail) -----------------------------------
std::optional<std::uint16_t> raw_orientation(const Path& path);
// The EXIF orientation of a TIFF, JPEG, HEIF, WebP or PNG file, found by its
// leading bytes; any value the field holds (not limited to 1 ... 8).
std::optional<std::uint16_t> jpeg_orientation(const Path& path);
// The size once upright, without decoding pixels.
std::optional<std::pair<std::uint32_t, std::uint32_t>> upright_dims(const Path& path);
std::optional<WhiteBalance> asshot_wb(const Path& raw);
// The as-shot white balance of a decoder image (its coefficients through the
// pseudo-inverse of its XYZ-to-camera matrix).
std::optional<WhiteBalance> asshot_from_raw(const raw_color::RawImage& image);

// Orientations 5 ... 8 swap width and height.
constexpr bool is_rotated(std::uint16_t orientation) noexcept { return orientation >= 5 && orientation <= 8; }

// The frame turned by an EXIF orientation (rotation clockwise first, then the
// mirror); any value outside 1 ... 8 leaves it unchanged.
DynamicImage apply_orientation(DynamicImage frame, std::uint16_t orientation);
template <class T, unsigned C>
Image<T, C> apply_orientation(Image<T, C> frame, std::uint16_t orientation);
// Row y of the frame apply_orientation(frame, orientation) would make, into
// `out` (its width x 3 bytes), without turning the whole frame.
void upright_row(const RgbImage& frame, std::uint16_t orientation, std::uint32_t y, std::uint8_t* out) noexcept;

// The frame resized to exactly 32 x 32 with the triangle filter, as 8-bit
// luma values in row order (1,024 values 0 ... 255).
std::vector<float> thumb_luma(const DynamicImage& frame);

// Pearson correlation of two luma thumbnails; the lowest finite float when
// their lengths differ or are zero, 0 when either is flat.
float luma_correlation(const std::vector<float>& a, const std::vector<float>& b);

// --- the image codecs -------------------------------------------------------
// A JPEG, PNG, TIFF or WebP file decoded whole (the kind found by its leading
// bytes). Open failures and decode failures are image errors.
Result<DynamicImage> decode_file(const Path& path);
// The same for bytes in memory.
Result<DynamicImage> decode_bytes(const std::uint8_t* data, std::size_t size);

// How much larger than the long edge asked a reduced decode stays. At 2 the
// frames of the real test photographs and of a generated 24 MP frame keep
// an SSIM of at least 0.995 against those of a whole decode; at the
// smallest reduction that merely covers the long edge they fell to 0.98 ...
// 0.994, and at 1.5 a grainy generated frame to 0.992. A render's source
// (an export's) is developed further, so it keeps this margin.
inline constexpr double kReducedMargin = 2.0;
// The margin of a preview's decode: the coarsest reduction that still covers
// the long edge. A preview is encoded at once, and its own JPEG encoding
// loses several times what the scaled decode does: a 24 MP camera frame's
// 2560 px proxy file from the half-size decode stands within 0.001 ... 0.004
// of the SSIM (0.96 ... 0.98) and 0.2 ... 0.6 dB of the PSNR (42 ... 44 dB)
// that the whole decode's proxy file keeps against the whole decode's
// unencoded proxy, at under two thirds of the work.
inline constexpr double kPreviewMargin = 1.0;

// A file decoded and resampled (three-lobe Lanczos) to the 8-bit RGB frame
// resize::to_long_edge would make of the whole frame for `long_edge`; a
// frame no larger than that (or long_edge 0) is decode_file's frame. A JPEG
// at least 2 x `margin` times larger is decoded at 1/2, 1/4 or 1/8 of
// its size by libjpeg-turbo's scaled inverse DCT (see reduction_for), and a
// colour JPEG's rows go through the resampler as they are decoded, so its
// frame is never whole in memory: a fraction of a whole decode's work and
// memory. A JPEG decoded beside as many others as there are cores (an
// ingest) is also read from its file a piece at a time, not whole.
struct Reduced {
  DynamicImage frame;
  std::uint32_t stored_width = 0, stored_height = 0;  // the size as stored
  bool rows_to_sink = false;  // decode_file_rows handed the rows on: `frame` is empty
};
// The reduction (1, 2, 4 or 8) a JPEG of width x height is decoded at for
// `long_edge`: the largest that still leaves `margin` x long_edge on the
// long side, 1 (whole) for long_edge 0 or a source too small.
std::uint32_t reduction_for(std::uint32_t width, std::uint32_t height, std::uint32_t long_edge,
                            double margin = kReducedMargin);
Result<Reduced> decode_file_reduced(const Path& path, std::uint32_t long_edge, double margin = kReducedMargin);
// The same for bytes in memory (a RAW's embedded preview); damage is not
// logged, as decode_bytes logs none.
Result<Reduced> decode_bytes_reduced(const std::uint8_t* data, std::size_t size, std::uint32_t long_edge,
                                     double margin = kReducedMargin);
// decode_file_reduced for a frame used as its rows come (previews made
// without the frame whole in memory): when the rows go through the
// resampler on this thread, as those of a sequential colour JPEG larger
// than `long_edge` decoded beside as many others as there are cores do (or
// `beside_others` says the caller's work runs beside enough of its kind to
// keep the cores busy, or under testing::stream_jpeg_files), each row of the
// resampled frame goes to `sink` in order and the answer has rows_to_sink
// set and an empty frame (the sink also hears the resampled frame's size
// with each row); otherwise `sink` is never called and the answer
// is decode_file_reduced's.
Result<Reduced> decode_file_rows(const Path& path, std::uint32_t long_edge,
                                 const std::function<void(std::uint32_t y, const std::uint8_t* row, std::uint32_t width,
                                                          std::uint32_t height)>& sink,
                                 bool beside_others = false, double margin = kReducedMargin);
namespace testing {
// Every reduced decode of a JPEG reads its file a piece at a time, as it
// does beside as many decodes as there are cores (false: only then).
void stream_jpeg_files(bool on) noexcept;
}  // namespace testing
// Whether decode_file_reduced of this file to a smaller long edge never
// holds the whole frame: a sequential colour JPEG, whose rows go through the
// resampler as they are decoded. Every other file (progressive, grey or CMYK
// JPEGs, PNG, TIFF, WebP) is decoded whole first, as is one that cannot be
// read.
bool reduces_as_it_decodes(const Path& path);
// A file decoded for a frame whose long side is to be `long_edge`, left for
// the caller to resample as it will: a JPEG at the coarsest of the scaled
// inverse DCTs whose frame still covers the long edge (reduction_for with
// kPreviewMargin), every other file (and any file for long_edge 0) whole,
// as decode_file decodes it, with the size as stored. A 2560-pixel preview
// needed for 1024 pixels comes at 1280, a quarter of the pixels to decode
// and resample.
Result<Reduced> decode_file_covering(const Path& path, std::uint32_t long_edge);
// Width and height from the header only.
Result<std::pair<std::uint32_t, std::uint32_t>> header_dims(const Path& path);

}  // namespace lx_image::decode
