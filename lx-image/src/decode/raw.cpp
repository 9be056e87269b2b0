// RAW files through LibRaw (thread-safe build): metadata, embedded previews
// and the development with our own colour path.
//
// Each call maps the file read-only, gives LibRaw its own decoder object on
// the heap (the object is large) and releases both before returning; nothing
// is shared between calls. LibRaw's processing is asked only to demosaic
// (patterned pixel grouping) in the camera's own colour space with unit
// multipliers and no brightening; white balance, the colour matrix, the
// highlight handling and the sRGB encoding are ours (raw_color). When our
// path cannot run, LibRaw develops the file completely instead.
//
// What LibRaw 0.20 cannot do, and how it shows: JPEG XL-compressed raw data
// (DNG 1.7) is refused before decoding with a RAW decoder error, so the
// sibling or the embedded preview is used; LibRaw offers one embedded
// preview per file (its pick), so that is the one we take.
#include <libraw/libraw.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <expected>
#include <memory>

#include <omp.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "decode/exif.hpp"
#include "decode/file_bytes.hpp"
#include "decode/raw_decoder.hpp"
#include "lx_core/color_temperature.hpp"
#include "lx_core/log.hpp"
#include "lx_core/model/edit.hpp"
#include "lx_core/text.hpp"
#include "lx_image/decode.hpp"
#include "lx_image/learn.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/raw_color.hpp"
#include "lx_image/yond.hpp"
#include "scratch.hpp"

namespace lx_image::decode {
namespace {

constexpr std::string_view kTarget = "lx_image::decode";

std::string show(const Path& p) { return lx_core::text::utf8_lossy(p.native()); }

std::string libraw_text(int rc) { return libraw_strerror(rc); }

// LibRaw's own reports about one file (it would print them on standard
// error): logged under the RAW decoder's target and counted, so that a file
// whose image data is cut or corrupted fails instead of developing into a
// blank or noisy frame.
constexpr std::string_view kDecoderTarget = "libraw";

struct Reports {
  std::string file;
  int data_errors = 0;
};

void on_data_error(void* data, const char*, const int offset) {
  auto* r = static_cast<Reports*>(data);
  ++r->data_errors;
  // LibRaw's own words: an offset of -1 means the data ended early.
  if (offset < 0) lx_core::log::warn(kDecoderTarget, "{}: Unexpected end of file", r->file);
  else lx_core::log::warn(kDecoderTarget, "{}: data corrupted at {}", r->file, offset);
}

void on_memory_error(void* data, const char*, const char* where) {
  lx_core::log::warn(kDecoderTarget, "{}: Out of memory in {}", static_cast<Reports*>(data)->file,
                     where != nullptr ? where : "?");
}

// One opened RAW file: the mapping and LibRaw's decoder over it.
struct RawFile {
  std::unique_ptr<detail::MappedFile> map;
  std::unique_ptr<detail::Decoder> lr;
  std::unique_ptr<Reports> reports;  // LibRaw holds its address
  RawFile() = default;
  RawFile(RawFile&&) = default;
  ~RawFile() {
    if (lr) lr->recycle();
  }
};

Result<RawFile> open_raw(const Path& path) {
  // Debian's LibRaw is built with OpenMP: a parallel region run from a pool
  // thread starts a team of helper threads that then lives as long as that
  // thread, one team per worker. Photos are already developed in parallel
  // one per task, so LibRaw's regions run on the calling thread alone (the
  // setting belongs to this thread only).
  omp_set_num_threads(1);
  RawFile f;
  f.map = std::make_unique<detail::MappedFile>(path);
  if (!f.map->ok()) return std::unexpected(Error::io_errno(path, f.map->error()));
  if (f.map->size() == 0) return std::unexpected(Error::raw_decode(libraw_text(LIBRAW_FILE_UNSUPPORTED)));
  f.lr = std::make_unique<detail::Decoder>();
  f.reports = std::make_unique<Reports>(Reports{show(path)});
  f.lr->set_dataerror_handler(on_data_error, f.reports.get());
  f.lr->set_memerror_handler(on_memory_error, f.reports.get());
  // LibRaw then applies a DNG's default crop itself (sizes and output).
  f.lr->imgdata.params.raw_processing_options |= LIBRAW_PROCESSING_USE_DNG_DEFAULT_CROP;
  const int rc = f.lr->open_buffer(const_cast<std::uint8_t*>(f.map->data()), f.map->size());
  if (rc != LIBRAW_SUCCESS) return std::unexpected(Error::raw_decode(libraw_text(rc)));
  return f;
}

// A decode step's result, failing also when LibRaw reported damaged data
// along the way (it goes on decoding such data, filling in what it lacks).
Result<void> decoded(const RawFile& f, int rc, const Path& path) {
  if (rc != LIBRAW_SUCCESS) return std::unexpected(Error::raw_decode(libraw_text(rc)));
  if (f.reports->data_errors > 0 || f.lr->error_count() > 0)
    return std::unexpected(Error::raw_decode(fmt::format("{}: the raw image data is damaged", show(path))));
  return {};
}

// LibRaw keeps the EXIF orientation in its own flip code (bit 0 mirror
// left-right, bit 1 mirror top-bottom, bit 2 transpose); 0 also stands for
// "nothing recorded".
std::optional<std::uint16_t> exif_from_flip(int flip) {
  switch (flip) {
    case 1: return 2;
    case 3: return 3;
    case 2: return 4;
    case 4: return 5;
    case 6: return 6;
    case 7: return 7;
    case 5: return 8;
    default: return std::nullopt;
  }
}

std::optional<std::uint16_t> orientation_of(const LibRaw& lr, const Path& path) {
  if (auto o = exif_from_flip(lr.imgdata.sizes.flip)) return o;
  return jpeg_orientation(path);
}

// The decoder's image as our colour path reads it (samples only after unpack).
raw_color::RawImage view_of(const LibRaw& lr) {
  const auto& d = lr.imgdata;
  raw_color::RawImage v;
  v.width = d.sizes.raw_width;
  v.height = d.sizes.raw_height;
  const std::size_t pixels = std::size_t{v.width} * v.height;
  if (d.rawdata.raw_image != nullptr)
    v.samples = std::span<const std::uint16_t>(d.rawdata.raw_image, pixels);
  else if (d.rawdata.color4_image != nullptr)
    v.samples = std::span<const std::uint16_t>(&d.rawdata.color4_image[0][0], pixels * 4);
  else if (d.rawdata.color3_image != nullptr)
    v.samples = std::span<const std::uint16_t>(&d.rawdata.color3_image[0][0], pixels * 3);
  else if (d.rawdata.float_image != nullptr)
    v.samples = std::span<const float>(d.rawdata.float_image, pixels);
  else
    v.samples = std::span<const std::uint16_t>();
  if (d.color.maximum > 0) v.white_levels.push_back(d.color.maximum);
  v.black_level = static_cast<float>(d.color.black + d.color.cblack[0]);
  v.make = d.idata.make;
  if (d.sizes.width > 0 && d.sizes.height > 0)
    v.active_area = raw_color::Rect{d.sizes.left_margin, d.sizes.top_margin, d.sizes.width, d.sizes.height};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 3; ++c) v.xyz_to_cam[r][c] = static_cast<float>(d.color.cam_xyz[r][c]);
  const int rows = d.idata.colors == 4 ? 4 : 3;
  const auto add = [&](std::uint16_t illuminant, const float (*m)[3]) {
    raw_color::ColorMatrix cm;
    cm.illuminant = illuminant;
    bool any = false;
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < 3; ++c) {
        cm.values.push_back(m[r][c]);
        any = any || m[r][c] != 0.0f;
      }
    if (any) v.color_matrices.push_back(std::move(cm));
  };
  if (d.idata.dng_version != 0) {
    for (const auto& dc : d.color.dng_color) add(dc.illuminant, dc.colormatrix);
  }
  if (v.color_matrices.empty()) {
    // LibRaw's own camera table holds D65 matrices (XYZ to camera).
    float m[4][3];
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 3; ++c) m[r][c] = static_cast<float>(d.color.cam_xyz[r][c]);
    add(raw_color::kD65, m);
  }
  bool no_xyz = true;
  for (const auto& row : v.xyz_to_cam)
    for (float x : row) no_xyz = no_xyz && x == 0.0f;
  if (no_xyz && !v.color_matrices.empty()) {
    // LibRaw leaves cam_xyz empty for DNGs: take the file's own matrix (D65
    // first, as the colour path picks it).
    const raw_color::ColorMatrix* m = &v.color_matrices.front();
    for (const auto& cm : v.color_matrices)
      if (cm.illuminant == raw_color::kD65) {
        m = &cm;
        break;
      }
    for (std::size_t i = 0; i < m->values.size() && i < 12; ++i) v.xyz_to_cam[i / 3][i % 3] = m->values[i];
  }
  for (int c = 0; c < 4; ++c) v.wb_coeffs[c] = d.color.cam_mul[c];
  return v;
}

bool positive_finite(float v) { return std::isfinite(v) && v > 0.0f; }

// The frame LibRaw's processing produced.
Result<DynamicImage> processed_frame(LibRaw& lr) {
  int rc = 0;
  libraw_processed_image_t* img = lr.dcraw_make_mem_image(&rc);
  if (img == nullptr) return std::unexpected(Error::raw_decode(rc != 0 ? libraw_text(rc) : "develop produced no image"));
  std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> hold(img, LibRaw::dcraw_clear_mem);
  const std::uint32_t w = img->width, h = img->height;
  const std::size_t n = std::size_t{w} * h;
  if (img->type != LIBRAW_IMAGE_BITMAP || n == 0) return std::unexpected(Error::raw_decode("develop produced no image"));
  const auto fill = [&](auto image) -> DynamicImage {
    using T = typename decltype(image)::Sample;
    const std::size_t count = std::min<std::size_t>(image.data.size(), img->data_size / sizeof(T));
    std::memcpy(image.data.data(), img->data, count * sizeof(T));
    return image;
  };
  if (img->bits == 16) {
    if (img->colors == 3) return fill(Rgb16Image(w, h));
    if (img->colors == 1) return fill(Gray16Image(w, h));
  } else if (img->bits == 8) {
    if (img->colors == 3) return fill(RgbImage(w, h));
    if (img->colors == 1) return fill(GrayImage(w, h));
  }
  return std::unexpected(Error::raw_decode("develop produced no image"));
}

// The demosaiced intermediate as LibRaw holds it after processing, when
// that is exactly what its memory image would copy out: three colours, no
// turn, rows of the shown width, and a linear curve (16 bits, gamma 1 with
// unit slope and no brightening: LibRaw's curve is then v -> v). Otherwise
// (and with LibRaw's own loops) none, and the memory image is made.
std::optional<std::span<const std::uint16_t[4]>> intermediate(const LibRaw& lr) {
  if (!detail::Decoder::own_loops()) return std::nullopt;
  const auto& d = lr.imgdata;
  const bool linear = d.params.output_bps == 16 && d.params.gamm[0] == 1.0 && d.params.gamm[1] == 1.0 &&
                      d.params.no_auto_bright != 0 && d.params.bright == 1.0f;
  if (d.image == nullptr || d.idata.colors != 3 || d.sizes.flip != 0 || !linear || d.sizes.width == 0 ||
      d.sizes.height == 0 || d.sizes.iwidth != d.sizes.width || d.sizes.iheight != d.sizes.height)
    return std::nullopt;
  return std::span<const std::uint16_t[4]>(d.image, std::size_t{d.sizes.width} * d.sizes.height);
}

// LibRaw's processing with the asked demosaic; when that refuses the data
// (LibRaw 0.20's X-Trans interpolation does for some 6 x 6 DNGs), once more
// with plain bilinear interpolation, which works on any pattern.
// A failed processing leaves LibRaw unusable, so the file is opened and
// unpacked again (the output parameters survive recycle()).
int process(RawFile& file, const Path& path) {
  detail::Decoder& lr = *file.lr;
  lr.prepare_image();
  int rc = lr.dcraw_process();
  if (rc != LIBRAW_SUCCESS && lr.imgdata.params.user_qual != 0) {
    lx_core::log::debug(kTarget, "{}: demosaic failed ({}); interpolating bilinearly instead", show(path),
                        libraw_text(rc));
    lr.recycle();
    rc = lr.open_buffer(const_cast<std::uint8_t*>(file.map->data()), file.map->size());
    if (rc == LIBRAW_SUCCESS) rc = lr.unpack();
    if (rc != LIBRAW_SUCCESS) return rc;
    lr.imgdata.params.user_qual = 0;
    rc = lr.dcraw_process();
  }
  return rc;
}

// The name of the 2 x 2 pattern at a sensor position ("RGGB"), and whether a
// site carries green. LibRaw's colour of a site is that of its visible
// coordinates (sensor position less the margins); its filters word repeats
// every 8 rows and 2 columns, so the offset keeps both non-negative.
struct Pattern {
  const LibRaw& lr;
  int color(std::uint32_t row, std::uint32_t col) const {
    const auto& s = lr.imgdata.sizes;
    const int shift_r = (s.top_margin / 8 + 1) * 8, shift_c = (s.left_margin / 8 + 1) * 8;
    return const_cast<LibRaw&>(lr).COLOR(static_cast<int>(row) + shift_r - s.top_margin,
                                         static_cast<int>(col) + shift_c - s.left_margin);
  }
  char name_of(int c) const { return lr.imgdata.idata.cdesc[c & 3]; }
  std::string name(std::uint32_t row, std::uint32_t col) const {
    std::string n;
    for (std::uint32_t r = 0; r < 2; ++r)
      for (std::uint32_t c = 0; c < 2; ++c) n += name_of(color(row + r, col + c));
    return n;
  }
};

// The mosaic denoise's preconditions: the area to denoise, or the reason
// text when it cannot run.
std::expected<raw_color::Rect, std::string> mosaic_area(const LibRaw& lr, const raw_color::RawImage& view,
                                                        const RawDenoise& d) {
  const auto& idata = lr.imgdata.idata;
  if (idata.filters == 0 || idata.colors != 3) return std::unexpected(std::string("not a colour filter array"));
  if (idata.filters == 9) {  // LibRaw's code for a 6 x 6 (X-Trans) pattern
    std::string name;
    for (const auto& row : idata.xtrans)
      for (const char c : row) name += idata.cdesc[c & 3];
    return std::unexpected(fmt::format("the pattern is {} and not Bayer", name));
  }
  // LibRaw's filters word repeats a 2 x 2 pattern when its bytes are equal.
  const unsigned f = idata.filters;
  const bool two_by_two = f >= 1000 && ((f >> 8) & 0xFF) == (f & 0xFF) && ((f >> 16) & 0xFF) == (f & 0xFF) &&
                          ((f >> 24) & 0xFF) == (f & 0xFF);
  if (!two_by_two) {
    std::string name;
    for (int row = 0; row < 2; ++row)
      for (int col = 0; col < 2; ++col) name += idata.cdesc[(f >> ((((row << 1) & 14) | (col & 1)) << 1)) & 3];
    return std::unexpected(fmt::format("the pattern is {} and not Bayer", name));
  }
  raw_color::Rect area{0, 0, view.width, view.height};
  if (view.active_area && view.active_area->width >= 32 && view.active_area->height >= 32)
    area = {view.active_area->x, view.active_area->y, view.active_area->width & ~1u, view.active_area->height & ~1u};
  // LibRaw scales inside its own processing, so the mosaic stays 16-bit
  // here and is scaled below; it must be held as one 16-bit sample per site.
  if (lr.imgdata.rawdata.raw_image == nullptr)
    return std::unexpected(std::string("the mosaic is not held as 16-bit samples"));
  const std::size_t count = std::visit([](auto span) { return span.size(); }, view.samples);
  if (count != std::size_t{view.width} * view.height)
    return std::unexpected(fmt::format("{}x{} does not match {} samples", view.width, view.height, count));
  if (std::uint64_t{area.x} + area.width > view.width || std::uint64_t{area.y} + area.height > view.height)
    return std::unexpected(fmt::format("the active area {}x{} at {},{} does not fit a {}x{} sensor", area.width,
                                       area.height, area.x, area.y, view.width, view.height));
  if (d.method != lx_core::model::DenoiseMethod::Yond)
    return std::unexpected(fmt::format("{} does not work on the mosaic", lx_core::model::display_name(d.method)));
  return area;
}

// Runs the YOND denoise on the mosaic in place, before LibRaw's processing:
// the area's samples are scaled to floats (each site's black at 0, white at
// 1), denoised, and written back rounded and clamped. Whether the mosaic
// denoise took place (also when it found nothing worth removing); when it
// cannot run, the reason is logged and the rendered frame is denoised
// instead.
bool denoise_mosaic(LibRaw& lr, const raw_color::RawImage& view, const RawDenoise& d, const Path& path) {
  const auto area = mosaic_area(lr, view, d);
  if (!area) {
    lx_core::log::debug(kTarget, "{}: no mosaic denoise ({}); the rendered frame will be used instead", show(path),
                        area.error());
    return false;
  }
  const auto& sizes = lr.imgdata.sizes;
  const auto& color = lr.imgdata.color;
  const auto& params = lr.imgdata.params;
  const Pattern pattern{lr};
  const std::uint32_t x0 = area->x, y0 = area->y, w = area->width, h = area->height;

  // The levels LibRaw's processing will use: a corrected black or white
  // level (user_black, user_sat) replaces the file's; each colour adds its
  // own black and a repeating black pattern may add more.
  const float white = params.user_sat > 0 ? static_cast<float>(params.user_sat) : static_cast<float>(color.maximum);
  const float base = params.user_black >= 0 ? static_cast<float>(params.user_black) : static_cast<float>(color.black);
  float per_colour[4];
  for (int c = 0; c < 4; ++c)
    per_colour[c] = static_cast<float>(params.user_cblack[c] > -1000000 ? params.user_cblack[c] : color.cblack[c]);
  const unsigned pr = color.cblack[4], pc = color.cblack[5];
  const auto black_at = [&](std::uint32_t row, std::uint32_t col) {
    float b = base + per_colour[pattern.color(row, col) & 3];
    if (pr > 0 && pc > 0 && pr * pc <= LIBRAW_CBLACK_SIZE - 6) {
      // The pattern starts at the visible area's corner.
      const std::uint32_t vr = (row % pr + pr - sizes.top_margin % pr) % pr;
      const std::uint32_t vc = (col % pc + pc - sizes.left_margin % pc) % pc;
      b += static_cast<float>(color.cblack[6 + vr * pc + vc]);
    }
    return b;
  };
  // Sites of the area's first 2 x 2 cell, indexed by sensor parity (column first).
  std::array<bool, 4> greens{};
  std::array<float, 4> black{}, range{};
  for (std::uint32_t r = 0; r < 2; ++r)
    for (std::uint32_t c = 0; c < 2; ++c) {
      const std::size_t i = 2 * ((x0 + c) & 1) + ((y0 + r) & 1);
      greens[i] = pattern.name_of(pattern.color(y0 + r, x0 + c)) == 'G';
    }

  std::uint16_t* raw = lr.imgdata.rawdata.raw_image;
  const std::size_t stride = sizes.raw_pitch / sizeof(std::uint16_t);
  std::vector<float> mosaic(std::size_t{w} * h);
  // Black and range per row parity and column parity of the area (a black
  // pattern longer than the cell is read per site).
  const bool patterned = pr > 2 || pc > 2;
  for (std::uint32_t r = 0; r < 2; ++r)
    for (std::uint32_t c = 0; c < 2; ++c) {
      black[r * 2 + c] = black_at(y0 + r, x0 + c);
      range[r * 2 + c] = std::max(white - black[r * 2 + c], 1.0f);
    }
  const auto level = [&](std::uint32_t y, std::uint32_t x, float& b, float& span) {
    if (patterned) {
      b = black_at(y0 + y, x0 + x);
      span = std::max(white - b, 1.0f);
    } else {
      b = black[(y & 1) * 2 + (x & 1)];
      span = range[(y & 1) * 2 + (x & 1)];
    }
  };
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint16_t* src = raw + (std::size_t{y0} + y) * stride + x0;
    float* dst = mosaic.data() + std::size_t{y} * w;
    for (std::uint32_t x = 0; x < w; ++x) {
      float b, span;
      level(y, x, b, span);
      dst[x] = (static_cast<float>(src[x]) - b) / span;
    }
  }

  const auto start = std::chrono::steady_clock::now();
  const float s = std::min(std::max(d.strength / 100.0f, 0.0f), 1.0f);
  const yond::Starlet stage(5, s / 0.6f * 2.4f);
  const yond::Denoiser denoiser = d.network ? yond::Denoiser::with_network(d.strength, *d.network, stage)
                                            : yond::Denoiser::classical(stage);
  const auto report = yond::denoise_bayer(mosaic, w, h, y0, d.detail, x0, greens, denoiser);
  const std::string_view method = lx_core::model::display_name(d.method);
  if (!report) {
    lx_core::log::debug(kTarget, "mosaic denoise ({}, {:.0f}) found nothing worth removing", method, d.strength);
    return true;
  }
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint16_t* dst = raw + (std::size_t{y0} + y) * stride + x0;
    const float* src = mosaic.data() + std::size_t{y} * w;
    for (std::uint32_t x = 0; x < w; ++x) {
      float b, span;
      level(y, x, b, span);
      dst[x] = num::to_u16(src[x] * span + b);
    }
  }
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  lx_core::log::debug(kTarget, "mosaic denoise ({}, {:.0f}, {}) on {}x{} of {}x{} {} in {:.3f}ms: {}", method,
                      d.strength, d.network ? "network" : "classical stage", w, h, view.width, view.height,
                      pattern.name(y0, x0), took.count(), noise::debug_text(report->used()));
  return true;
}

}  // namespace

std::optional<RawDenoise> RawDenoise::from_params(const lx_core::model::EditParams& edit) {
  const auto rendered = edit.as_rendered();
  if (rendered->denoise > 0.0f && rendered->denoise_method == lx_core::model::DenoiseMethod::Yond)
    return RawDenoise{nullptr, rendered->denoise, rendered->denoise_detail, lx_core::model::DenoiseMethod::Yond};
  return std::nullopt;
}

std::optional<WhiteBalance> asshot_from_raw(const raw_color::RawImage& image) {
  const float c0 = image.wb_coeffs[0], c1 = image.wb_coeffs[1], c2 = image.wb_coeffs[2];
  if (!positive_finite(c0) || !positive_finite(c1) || !positive_finite(c2)) return std::nullopt;
  const float n[3] = {c1 / c0, 1.0f, c1 / c2};
  float a[12];
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 3; ++c) a[r * 3 + c] = image.xyz_to_cam[r][c];
  const std::vector<float> m = raw_color::pseudo_inverse(a, 4);  // 3 rows of 4
  float xyz[3];
  for (int i = 0; i < 3; ++i) xyz[i] = m[i * 4] * n[0] + m[i * 4 + 1] * n[1] + m[i * 4 + 2] * n[2];
  if (!std::isfinite(xyz[0]) || !std::isfinite(xyz[1]) || !std::isfinite(xyz[2]) || !(xyz[1] > 0.0f))
    return std::nullopt;
  const auto [t, tint] = lx_core::cct::neutral_xyz_to_cct_tint(xyz[0], xyz[1], xyz[2]);
  return WhiteBalance{t, tint};
}

std::optional<WhiteBalance> asshot_wb(const Path& raw) {
  auto f = open_raw(raw);
  if (!f) return std::nullopt;
  return asshot_from_raw(view_of(*f->lr));
}

std::optional<std::uint16_t> raw_orientation(const Path& path) {
  if (auto f = open_raw(path)) {
    if (auto o = exif_from_flip(f->lr->imgdata.sizes.flip)) return o;
  }
  return jpeg_orientation(path);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> upright_dims(const Path& path) {
  std::pair<std::uint32_t, std::uint32_t> size;
  std::uint16_t orientation = 1;
  if (!learn::is_raw(path)) {
    auto dims = header_dims(path);
    if (!dims) return std::nullopt;
    size = *dims;
    orientation = jpeg_orientation(path).value_or(1);
  } else {
    auto f = open_raw(path);
    if (!f) return std::nullopt;
    const auto& s = f->lr->imgdata.sizes;
    if (s.width == 0 || s.height == 0) return std::nullopt;
    size = {s.width, s.height};
    orientation = orientation_of(*f->lr, path).value_or(1);
  }
  if (is_rotated(orientation)) std::swap(size.first, size.second);
  return size;
}

Result<std::optional<EmbeddedPreview>> embedded_preview(const Path& raw, std::uint32_t long_edge) {
  auto f = open_raw(raw);
  if (!f) return std::unexpected(f.error());
  LibRaw& lr = *f->lr;
  // LibRaw 0.20 may offer the sensor data itself as the "thumbnail" (a
  // monochrome DNG without preview) and then crashes unpacking it: only a
  // thumbnail of its own size and bytes is asked for.
  const auto& t = lr.imgdata.thumbnail;
  if (t.tlength == 0 || t.twidth == 0 || t.theight == 0 ||
      (t.twidth == lr.imgdata.sizes.raw_width && t.theight == lr.imgdata.sizes.raw_height))
    return std::optional<EmbeddedPreview>();
  if (lr.unpack_thumb() != LIBRAW_SUCCESS) return std::optional<EmbeddedPreview>();
  int rc = 0;
  libraw_processed_image_t* thumb = lr.dcraw_make_mem_thumb(&rc);
  if (thumb == nullptr) return std::optional<EmbeddedPreview>();
  std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> hold(thumb, LibRaw::dcraw_clear_mem);
  std::optional<DynamicImage> frame;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> stored;
  if (thumb->type == LIBRAW_IMAGE_JPEG && long_edge > 0) {
    if (auto d = decode_bytes_reduced(thumb->data, thumb->data_size, long_edge, kPreviewMargin)) {
      if (d->stored_width != width_of(d->frame) || d->stored_height != height_of(d->frame))
        stored = std::pair{d->stored_width, d->stored_height};
      frame = std::move(d->frame);
    }
  } else if (thumb->type == LIBRAW_IMAGE_JPEG) {
    if (auto d = decode_bytes(thumb->data, thumb->data_size)) frame = std::move(*d);
  } else if (thumb->type == LIBRAW_IMAGE_BITMAP && thumb->bits == 8 && (thumb->colors == 3 || thumb->colors == 1)) {
    const std::size_t n = std::size_t{thumb->width} * thumb->height * thumb->colors;
    if (n > 0 && n <= thumb->data_size) {
      samples::Vector<std::uint8_t> px(thumb->data, thumb->data + n);
      if (thumb->colors == 3) frame = RgbImage(thumb->width, thumb->height, std::move(px));
      else frame = GrayImage(thumb->width, thumb->height, std::move(px));
    }
  }
  if (!frame) return std::optional<EmbeddedPreview>();
  const std::uint32_t pw = stored ? stored->first : width_of(*frame), ph = stored ? stored->second : height_of(*frame);
  if (std::max(pw, ph) < 1024) return std::optional<EmbeddedPreview>();
  lx_core::log::debug(kTarget, "{}: embedded camera rendering {}x{}", show(raw), pw, ph);
  const std::uint32_t sw = lr.imgdata.sizes.raw_width, sh = lr.imgdata.sizes.raw_height;
  if (sw == 0 || sh == 0) {
    lx_core::log::debug(kTarget, "{}: no sensor size to check preview orientation: {}", show(raw),
                        "the decoder reports no sensor size");
    return std::optional<EmbeddedPreview>(EmbeddedPreview{std::move(*frame), true, stored});
  }
  const bool needs = (pw < ph) == (sw < sh);
  if (!needs)
    lx_core::log::debug(kTarget,
                        "{}: embedded preview {}x{} is already rotated relative to the {}x{} sensor, leaving its "
                        "orientation alone",
                        show(raw), pw, ph, sw, sh);
  return std::optional<EmbeddedPreview>(EmbeddedPreview{std::move(*frame), needs, stored});
}

Result<std::optional<DynamicImage>> camera_rendering(const Path& raw) {
  auto preview = embedded_preview(raw);
  if (!preview) return std::unexpected(preview.error());
  if (!*preview) return std::optional<DynamicImage>();
  const std::uint16_t o = (*preview)->needs_orientation ? raw_orientation(raw).value_or(1) : 1;
  return std::optional<DynamicImage>(apply_orientation(std::move((*preview)->frame), o));
}

Result<Loaded> develop_raw_with(const Path& path, const std::optional<RawDenoise>& denoise) {
  const detail::RawDirectories directories = detail::raw_directories(path);
  // LibRaw 0.20 predates JPEG XL raw data; refuse it before it decodes noise.
  if (directories.jpeg_xl)
    return std::unexpected(
        Error::raw_decode(fmt::format("{}: JPEG XL-compressed raw data cannot be decoded", show(path))));
  const bool black_is_zero = directories.photometric == std::uint16_t{1};
  // LibRaw 0.20 refuses a black-is-zero (monochrome) DNG or reads it as a
  // colour mosaic; our own directory walk tells first.
  const auto cannot_scale = [&] {
    return std::unexpected(
        Error::raw_decode(fmt::format("{}: this sensor's photometric interpretation cannot be scaled", show(path))));
  };
  if (black_is_zero) return cannot_scale();
  auto opened = open_raw(path);
  if (!opened) return std::unexpected(opened.error());
  LibRaw& lr = *opened->lr;
  if (lr.imgdata.idata.colors == 1) return cannot_scale();
  if (auto unpacked = decoded(*opened, lr.unpack(), path); !unpacked) return std::unexpected(unpacked.error());
  // The file's pages are read again from the page cache if LibRaw ever
  // opens the file anew; until then they need not count as ours.
  scratch::release_pages(opened->map->data(), opened->map->size());
  const raw_color::RawImage view = view_of(lr);
  Loaded out;
  out.source = LoadSource::Developed;
  out.asshot_wb = asshot_from_raw(view);
  out.orientation = orientation_of(lr, path).value_or(1);

  auto& params = lr.imgdata.params;
  // White level: the sensor's real saturation when the file mislabels it.
  const float wf = view.white_levels.empty() ? 65535.0f : static_cast<float>(view.white_levels.front());
  if (const auto c = raw_color::sensor_ceiling(view.samples, wf); c && *c != wf) {
    lx_core::log::debug(kTarget, "{}: sensor saturates at {}, file said {}; using the sensor's", show(path), *c, wf);
    params.user_sat = static_cast<int>(*c);
  }
  if (const auto b = raw_color::panasonic_black(view)) {
    const std::string old = view.black_level ? fmt::format("Some({})", *view.black_level) : std::string("None");
    lx_core::log::debug(kTarget, "{}: black level {} -> {} (Panasonic's tags are fifteen counts low)", show(path), old,
                        *b);
    params.user_black = static_cast<int>(std::clamp(*b, 0.0f, 65535.0f));
    for (int c = 0; c < 4; ++c) params.user_cblack[c] = 0;
  }
  if (denoise) out.mosaic_denoised = denoise_mosaic(lr, view, *denoise, path);

  // Demosaic only: camera colours, unit multipliers, linear, no rotation.
  params.user_flip = 0;
  params.user_qual = 2;  // patterned pixel grouping
  params.output_color = 0;
  params.use_camera_wb = 0;
  params.use_auto_wb = 0;
  params.use_camera_matrix = 0;
  for (int c = 0; c < 4; ++c) params.user_mul[c] = 1.0f;
  params.no_auto_bright = 1;
  params.gamm[0] = 1.0;
  params.gamm[1] = 1.0;
  params.output_bps = 16;
  params.highlight = 0;
  params.adjust_maximum_thr = 0.0f;

  const bool three_colour = lr.imgdata.idata.colors == 3;
  std::optional<raw_color::Multipliers> mult;
  const float c0 = view.wb_coeffs[0], c1 = view.wb_coeffs[1], c2 = view.wb_coeffs[2];
  if (positive_finite(c0) && positive_finite(c1) && positive_finite(c2)) {
    const float r = c0 / c1, b = c2 / c1;
    if (r >= 0.05f && r <= 20.0f && b >= 0.05f && b <= 20.0f) mult = raw_color::Multipliers{r, 1.0f, b};
  }
  if (!mult) {
    mult = raw_color::daylight_multipliers(view);
    if (mult)
      lx_core::log::debug(kTarget, "{}: no usable as-shot white balance ({}); using a daylight one from the camera matrix",
                          show(path), fmt::format("[{}]", fmt::join(view.wb_coeffs, ", ")));
  }
  const auto matrix = raw_color::cam_to_srgb(view);
  lx_core::log::debug(kTarget, "{}: raw wb [{}] -> multipliers {}, matrix {}", show(path),
                      fmt::join(view.wb_coeffs, ", "),
                      mult ? fmt::format("Some([{}])", fmt::join(*mult, ", ")) : std::string("None"),
                      matrix ? "yes" : "none");

  if (three_colour && mult && matrix) {
    if (auto processed = decoded(*opened, process(*opened, path), path); !processed)
      return std::unexpected(processed.error());
    if (const auto camera = intermediate(lr)) {
      // LibRaw's own buffer, read where it lies; the sensor samples are done
      // with, and each band of the buffer is given back once rendered.
      opened->lr->release_samples();
      const std::uint32_t width = lr.imgdata.sizes.width;
      const auto release = [&](std::uint32_t y0, std::uint32_t y1) {
        scratch::release_pages(lr.imgdata.image + std::size_t{y0} * width, std::size_t{y1 - y0} * width * 8);
      };
      // The intermediate holds exactly width x height pixels, so the
      // rendering cannot refuse it (and there are no samples left to fall
      // back on).
      auto rendered = raw_color::render(width, lr.imgdata.sizes.height, *camera, *mult, *matrix, release);
      if (!rendered) return std::unexpected(Error::raw_decode("develop produced no image"));
      out.image = std::move(*rendered);
      return out;
    } else {
      auto frame = processed_frame(lr);
      if (!frame) return std::unexpected(frame.error());
      if (auto* rgb16 = std::get_if<Rgb16Image>(&*frame)) {
        std::vector<float> camera(rgb16->data.size());
        for (std::size_t i = 0; i < camera.size(); ++i) camera[i] = rgb16->data[i] * (1.0f / 65535.0f);
        if (auto rendered = raw_color::render(rgb16->width, rgb16->height, camera, *mult, *matrix)) {
          out.image = std::move(*rendered);
          return out;
        }
      }
    }
  } else {
    std::string reasons;
    if (!three_colour) reasons += "not a three-colour intermediate; ";
    if (!matrix) reasons += "no colour matrix; ";
    if (!mult) reasons += "no usable white balance";
    lx_core::log::info(kTarget, "{}: using the RAW decoder's own colour pipeline ({})", show(path), reasons);
  }

  // The decoder's own development: camera white balance, its matrix, sRGB.
  params.output_color = 1;
  params.use_camera_wb = 1;
  params.use_camera_matrix = 1;
  for (int c = 0; c < 4; ++c) params.user_mul[c] = 0.0f;
  params.gamm[0] = 1.0 / 2.4;
  params.gamm[1] = 12.92;
  if (auto processed = decoded(*opened, process(*opened, path), path); !processed)
    return std::unexpected(processed.error());
  auto frame = processed_frame(lr);
  if (!frame) return std::unexpected(frame.error());
  out.image = std::move(*frame);
  return out;
}

}  // namespace lx_image::decode
